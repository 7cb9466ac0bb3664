"""pytest plugin shared by every subsystem's tests.

Loaded with ``-p native_testing`` (and ``-p xdist.plugin -n N`` to run in
parallel). It gives the fixtures every suite needs (``build_dir``,
``stage_dir``, ``shipped_dir``, ``run_isolated``, ``started_tools``), the
helpers the test trees share (the leak meter, running the machine's tools,
waiting for a condition), and guards the session: a run fails when any
imported module, in the controller or in any worker, comes from outside the
standard library, the build's trees, pytest's own folder or the test folders,
so that no test can pass against a third-party package of the machine instead
of our own module. With NATIVE_SUITE_COUNTS set, the run's counts are written
there as JSON, for the closing line over CTest and pytest.
"""

import inspect
import json
import os
import re
import subprocess
import sys
import sysconfig
import textwrap
import time
from pathlib import Path

import pytest

BUILD_DIR = Path(os.environ.get("NATIVE_BUILD_DIR", "build")).resolve()
# What ships (the extension modules alone) and the tree the tests import from
# (stand-ins, the tests' own modules, links to what ships).
SHIPPED_DIR = BUILD_DIR / "stage"
STAGE_DIR = BUILD_DIR / "test-stage"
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
        self.roots = _stdlib_roots() | {STAGE_DIR.resolve(), SHIPPED_DIR.resolve(), PYTEST_PATH.resolve()}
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
_intruders_of_workers = set()


def _is_worker(config):
    return hasattr(config, "workerinput")


_ADDRESS_IN_ID = re.compile(r" at 0x[0-9a-f]+")


def pytest_collection_modifyitems(session, config, items):
    _guard.test_files |= {Path(str(item.fspath)).resolve() for item in items}
    # Parallel workers must collect the same test ids: an id made from an
    # object's address differs in each.
    unstable = [item.nodeid for item in items if _ADDRESS_IN_ID.search(item.nodeid)]
    if unstable:
        raise pytest.UsageError("test ids that hold an object's address differ between runs "
                                "(give the parameters ids):\n  " + "\n  ".join(unstable))


@pytest.hookimpl(optionalhook=True)
def pytest_testnodedown(node, error):
    """A worker is done: keep what its guard found (xdist's hook)."""
    _intruders_of_workers.update(getattr(node, "workeroutput", {}).get("native_intruders", ()))


def pytest_sessionfinish(session, exitstatus):
    intruders = _guard.intruders()
    if _is_worker(session.config):
        # The controller reports for every worker.
        session.config.workeroutput["native_intruders"] = intruders
        return
    intruders = sorted(set(intruders) | _intruders_of_workers)
    if intruders:
        session.config.pluginmanager.get_plugin("terminalreporter").write_line(
            "isolation guard: modules imported from outside the stdlib, the staged trees, "
            "pytest and the test folders:\n  " + "\n  ".join(intruders), red=True)
        session.exitstatus = pytest.ExitCode.TESTS_FAILED
    counts_file = os.environ.get("NATIVE_SUITE_COUNTS")
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    if counts_file and reporter is not None:
        # The terminal's own tallies, which its summary line prints.
        counts = {key: len(reporter.stats.get(key, ())) for key in ("passed", "failed", "error", "skipped", "xfailed", "xpassed")}
        counts["isolation"] = intruders
        counts["exitstatus"] = int(session.exitstatus)
        Path(counts_file).write_text(json.dumps(counts))


@pytest.fixture(scope="session")
def build_dir():
    return BUILD_DIR


@pytest.fixture(scope="session")
def stage_dir():
    """The tree the tests import from (build/test-stage)."""
    return STAGE_DIR


@pytest.fixture(scope="session")
def shipped_dir():
    """What ships: the extension modules alone (build/stage)."""
    return SHIPPED_DIR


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


# ---- The leak meter ----------------------------------------------------------

def measure_growth(work, warm, rounds, counted=tuple):
    """Runs work() warm times, then rounds more, and says what the rounds left
    behind, after a collection each side: ``counted`` (what counted() gave
    before and after: reference counts that must come out equal), ``objects``
    (objects the collector tracks), ``heap`` (bytes of C heap in use by
    mallinfo2; None under the sanitizer, whose allocator it does not see),
    ``blocks`` (the interpreter's own allocator's blocks) and ``resident``
    (KiB of resident memory, which also counts fragmentation).

    Self-contained: LEAK_METER is its source, for a child interpreter.
    """
    import ctypes
    import gc
    import os
    import sys

    class MallInfo(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in
                    "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]

    def heap():
        if os.environ.get("NATIVE_SANITIZED") == "1":
            return None
        mallinfo2 = ctypes.CDLL(None).mallinfo2
        mallinfo2.restype = MallInfo
        info = mallinfo2()
        return info.uordblks + info.hblkhd

    def resident():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024

    def snapshot():
        gc.collect()
        return (counted(), len(gc.get_objects()), heap(), sys.getallocatedblocks(), resident())

    for _ in range(warm):
        work()
    before = snapshot()
    for _ in range(rounds):
        work()
    after = snapshot()
    grown = [None if b is None else a - b for b, a in zip(before[1:], after[1:])]
    return {"counted": [list(before[0]), list(after[0])], "objects": grown[0], "heap": grown[1],
            "blocks": grown[2], "resident": grown[3]}


LEAK_METER = textwrap.dedent(inspect.getsource(measure_growth))
_METER_MARK = "leak meter: "


def measure_isolated(code, *, warm, rounds, counted="", timeout=600, env=None):
    """measure_growth over the work() a snippet defines, in a fresh
    interpreter; counted is an expression list evaluated in the snippet.
    Returns measure_growth's dict, and the snippet's other output as "stdout"."""
    snippet = (textwrap.dedent(code) + "\n" + LEAK_METER +
               f"\nimport json as _json\nprint({_METER_MARK!r} + _json.dumps("
               f"measure_growth(work, {warm}, {rounds}, lambda: ({counted + ',' if counted else ''}))))\n")
    result = run_isolated(snippet, timeout=timeout, env=env)
    assert result.returncode == 0, result.stderr[-3000:]
    head, _, line = result.stdout.rpartition(_METER_MARK)
    growth = json.loads(line)
    growth["stdout"] = head
    return growth


# ---- The machine's tools -----------------------------------------------------

def tool_env(env=None):
    """The environment for a program the tests start: ours (or env) without
    the sanitizer preload, which belongs to the interpreter alone."""
    env = dict(os.environ if env is None else env)
    env.pop("LD_PRELOAD", None)
    return env


def run_tool(*argv, env=None, check=True, timeout=300, **kwargs):
    """Runs one of the machine's programs to its end, its output as text."""
    return subprocess.run([str(a) for a in argv], capture_output=True, text=True,
                          env=tool_env(env), check=check, timeout=timeout, **kwargs)


class StartedTools:
    """Programs started in the background, each ended when the test is."""

    def __init__(self):
        self.started = []

    def start(self, *argv, env=None, **kwargs):
        proc = subprocess.Popen([str(a) for a in argv], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=tool_env(env), **kwargs)
        self.started.append(proc)
        return proc

    def close(self):
        for proc in self.started:
            if proc.poll() is None:
                proc.kill()
            proc.communicate()


@pytest.fixture
def started_tools():
    tools = StartedTools()
    yield tools
    tools.close()


# ---- Waiting -----------------------------------------------------------------

def wait_until(condition, timeout=10.0, interval=0.01, step=None):
    """Calls step() (default: sleeps interval) until condition() is true;
    returns whether it came true within timeout seconds."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        if step is None:
            time.sleep(interval)
        else:
            step()
    return True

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
