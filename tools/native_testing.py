"""pytest plugin shared by every subsystem's tests.

Loaded with ``-p native_testing``. It gives the fixtures every suite needs
(``build_dir``, ``stage_dir``, ``run_isolated``) and guards the session: a run
fails when any imported module comes from outside the standard library, the
staged build tree, pytest's own folder or the test folders, so that no test can
pass against a third-party package of the machine instead of our own module.
"""

import os
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

BUILD_DIR = Path(os.environ.get("NATIVE_BUILD_DIR", "build")).resolve()
STAGE_DIR = BUILD_DIR / "stage"
PYTEST_PATH = BUILD_DIR / "pytest-path"
REPO_ROOT = Path(os.environ.get("NATIVE_REPO_ROOT", Path(__file__).parent.parent)).resolve()
SANITIZED = os.environ.get("NATIVE_SANITIZED") == "1"


def _stdlib_roots():
    paths = sysconfig.get_paths()
    return {Path(paths[key]).resolve() for key in ("stdlib", "platstdlib")}


def _is_within(path, root):
    try:
        path.relative_to(root)
        return True
    except ValueError:
        return False


class IsolationGuard:
    def __init__(self):
        self.roots = _stdlib_roots() | {STAGE_DIR.resolve(), PYTEST_PATH.resolve()}
        # pytest-path holds links into the system's dist-packages: follow each.
        if PYTEST_PATH.is_dir():
            self.roots |= {entry.resolve() for entry in PYTEST_PATH.iterdir()}
        self.site_roots = {Path(p).resolve() for p in (sysconfig.get_paths()["purelib"],
                                                        sysconfig.get_paths()["platlib"])}
        self.test_files = set()

    def allowed(self, path):
        path = Path(path).resolve()
        if path in self.test_files or path.name == "conftest.py":
            return True
        if any(_is_within(path, root) for root in self.site_roots):
            return False
        if any(_is_within(path, root) for root in self.roots):
            return True
        # This plugin, and the subsystems' own test folders (helpers and data
        # beside the tests).
        if not _is_within(path, REPO_ROOT):
            return False
        parts = path.relative_to(REPO_ROOT).parts
        return parts[0] == "tools" or "tests" in parts

    def intruders(self):
        found = []
        for name, module in list(sys.modules.items()):
            location = getattr(module, "__file__", None)
            if location and not self.allowed(location):
                found.append(f"{name} from {location}")
        return sorted(found)


_guard = IsolationGuard()


def pytest_collection_modifyitems(session, config, items):
    _guard.test_files |= {Path(str(item.fspath)).resolve() for item in items}


def pytest_sessionfinish(session, exitstatus):
    intruders = _guard.intruders()
    if intruders:
        session.config.pluginmanager.get_plugin("terminalreporter").write_line(
            "isolation guard: modules imported from outside the stdlib, the staged tree, "
            "pytest and the test folders:\n  " + "\n  ".join(intruders), red=True)
        session.exitstatus = pytest.ExitCode.TESTS_FAILED


@pytest.fixture(scope="session")
def build_dir():
    return BUILD_DIR


@pytest.fixture(scope="session")
def stage_dir():
    return STAGE_DIR


def run_isolated(code, *, timeout=120, env=None, check=False, **kwargs):
    """Runs a snippet in a fresh interpreter with the staged tree importable.

    For process-wide state and for anything that could abort: the caller asserts
    on the returned CompletedProcess (returncode, stdout, stderr as text).
    """
    full_env = dict(os.environ)
    full_env.update(env or {})
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                            capture_output=True, text=True, timeout=timeout,
                            env=full_env, **kwargs)
    if check and result.returncode != 0:
        raise AssertionError(f"snippet failed ({result.returncode}):\n{result.stderr}")
    return result


@pytest.fixture(name="run_isolated")
def run_isolated_fixture():
    return run_isolated


@pytest.fixture
def sweep_allocations(build_dir, tmp_path):
    """sweep_allocations(sweep, points=0): runs an allocation-failure sweep
    (allocfail) over the path against this build, failing each of its
    allocations in turn (or as many as points, spread over them). The result's
    findings are what a test asserts on; result.describe(result.findings)
    tells them."""
    from allocfail import run_sweep

    def sweep(path, points=0):
        result = run_sweep(path, build=build_dir, points=points, out=tmp_path)
        assert result.error is None, result.error
        return result
    return sweep


@pytest.fixture(scope="session")
def declared_sweeps():
    """The paths the subsystems declare for the allocation-failure sweep, in
    their tests/alloc_sweep.py, by sweep name."""
    from allocfail import repo_root
    from allocfail.__main__ import discover
    return {sweep.name: sweep for _, sweep in discover(repo_root())}
