"""Fixtures of the package-manager tests.

Everything reads the machine's own apt data (the index lists, the dpkg status
file, sources.list) through the private configuration apt_private_root writes,
and never changes it. APT_CONFIG is set before the first apt_pkg.init(), and
subprocesses (the C++ walker, run_isolated snippets) get it too.
"""

import os
import subprocess
import textwrap
from pathlib import Path

import pytest
from apt_private_root import write_private_root


@pytest.fixture(scope="session", autouse=True)
def apt_config(tmp_path_factory):
    root = tmp_path_factory.mktemp("aptroot")
    config = write_private_root(root)
    os.environ["APT_CONFIG"] = str(config)
    return config


def tool_env():
    """The environment for external programs: without the sanitizer preload."""
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


@pytest.fixture(scope="session")
def run_tool(apt_config):
    def run(*args, check=True, **kwargs):
        return subprocess.run([str(a) for a in args], capture_output=True, text=True,
                              env=tool_env(), check=check, **kwargs)
    return run


@pytest.fixture(scope="session")
def walker(build_dir):
    path = build_dir / "package-manager-tests" / "apt_walker"
    assert path.exists(), path
    return path


@pytest.fixture(scope="session")
def apt_pkg(apt_config, stage_dir):
    import apt_pkg as module
    # The module under test is the build's, never one installed on the machine.
    assert Path(module.__file__).resolve().parent == stage_dir.resolve()
    module.init()
    return module


@pytest.fixture(scope="session")
def cache(apt_pkg):
    return apt_pkg.Cache(progress=None)


@pytest.fixture(scope="session")
def package_lists(apt_pkg):
    """The machine's Packages lists and the dpkg status file."""
    lists = Path(apt_pkg.config.find_dir("Dir::State::Lists"))
    found = sorted(p for p in lists.iterdir() if "_Packages" in p.name)
    status = Path(apt_pkg.config.find_file("Dir::State::status"))
    return found + [status]


@pytest.fixture
def isolated(run_isolated, apt_config):
    """Runs a snippet in a fresh interpreter with apt_pkg imported, asserting
    a clean exit, and returns its standard output."""
    def run(code, expect_ok=True):
        result = run_isolated("import apt_pkg\n" + textwrap.dedent(code))
        if expect_ok:
            assert result.returncode == 0, result.stderr
        return result
    return run
