"""Fixtures of the package-manager tests.

Everything reads the machine's own apt data (the index lists, the dpkg status
file, sources.list) through the private configuration apt_private_root writes,
and never changes it. APT_CONFIG is set before the first apt_pkg.init(), and
subprocesses (the C++ walker, run_isolated snippets) get it too.

Marking and solving run on fixture roots instead: systems of their own (a
status file, local repositories) that apt_private_root builds. A test opens
one with open_root, which points the process's configuration at the root for
the test's duration; apt-get and apt-cache read the same root through its
APT_CONFIG and are the oracle.
"""

import contextlib
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import native_testing
import pytest

sys.path.insert(0, str(Path(__file__).parent))  # helper modules beside the tests

from apt_private_root import (Archive, configured, fixture_settings, package, tool_env, write_fixture_root,
                              write_private_root)


@pytest.fixture(scope="session", autouse=True)
def apt_config(tmp_path_factory):
    root = tmp_path_factory.mktemp("aptroot")
    config = write_private_root(root)
    os.environ["APT_CONFIG"] = str(config)
    return config


@pytest.fixture(scope="session")
def run_tool(apt_config):
    """Runs one of the machine's apt and dpkg tools on the private configuration."""
    return lambda *args, **kwargs: native_testing.run_tool(*args, env=tool_env(), **kwargs)


@pytest.fixture(scope="session")
def walker(build_dir):
    path = build_dir / "package-manager-tests" / "apt_walker"
    assert path.exists(), path
    return path


@pytest.fixture(scope="session")
def apt_pkg(apt_config, shipped_dir):
    import apt_pkg as module
    # The module under test is the build's, never one installed on the machine.
    assert Path(module.__file__).resolve().parent == shipped_dir.resolve()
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


class Simulation:
    """What apt-get -s printed: the packages it installs, removes and keeps
    back, and its exit status."""

    def __init__(self, result):
        self.returncode = result.returncode
        self.output = result.stdout + result.stderr
        lines = result.stdout.splitlines()
        self.installs = {line.split()[1] for line in lines if line.startswith("Inst ")}
        self.removals = {line.split()[1] for line in lines if line.startswith(("Remv ", "Purg "))}
        self.purges = {line.split()[1] for line in lines if line.startswith("Purg ")}
        self.kept_back = set()
        for block in re.findall(r"have been kept back:\n((?:  .*\n)+)", result.stdout):
            self.kept_back |= set(block.split())
        summary = re.search(r"(\d+) upgraded, (\d+) newly installed, (?:(\d+) reinstalled, )?(\d+) to remove",
                            result.stdout)
        self.counts = tuple(int(n or 0) for n in summary.groups()) if summary else None


class FixtureRoot:
    """A fixture root: its folder, its apt.conf, and the library's own tools
    run on it."""

    def __init__(self, path, config):
        self.path = Path(path)
        self.config = Path(config)
        self.settings = fixture_settings(self.path)

    def run(self, program, *args, options=(), check=True):
        flags = []
        for name, value in dict(options).items():
            items = value if isinstance(value, (list, tuple)) else None
            flags += [f"-o{name}::={item}" for item in items] if items is not None else [f"-o{name}={value}"]
        env = {**tool_env(), "APT_CONFIG": str(self.config)}
        return subprocess.run([program, *flags, *map(str, args)], capture_output=True, text=True, env=env,
                              check=check)

    def simulate(self, *args, options=()):
        return Simulation(self.run("apt-get", "-s", *args, options=options, check=False))


@pytest.fixture(scope="session")
def make_root(tmp_path_factory):
    def make(name, archives, **kwargs):
        path = tmp_path_factory.mktemp(name)
        return FixtureRoot(path, write_fixture_root(path, archives, **kwargs))
    return make


@pytest.fixture
def open_root(apt_pkg, cache):
    """open_root(root[, options]) -> Cache of the fixture root, with the
    options ({"APT::Machine-ID": ..., a list for a list option}) set too,
    while the test runs. The machine's cache is opened first, so that it
    never reads a fixture root."""
    with contextlib.ExitStack() as stack:
        def open_(root, options=()):
            stack.enter_context(configured(apt_pkg, root.settings + list(dict(options).items())))
            return apt_pkg.Cache(progress=None)
        yield open_


@pytest.fixture(scope="session")
def marking_root(make_root):
    """An installed system with upgrades that need new packages, conflicts,
    breaks, a hold, virtual packages, alternatives, recommendations,
    pre-dependencies, dependency loops, replacements and unsatisfiable
    dependencies; testing is an archive not installed from automatically."""
    installed = [
        package("libfoo", "1.0", installed_size="100"),
        package("app", "1.0", depends="libfoo (>= 1.0)", installed_size="50"),
        package("tool", "1.0"), package("legacy", "1.0"), package("brk", "1.0"),
        package("held", "1.0"), package("orphan", "1.0"), package("plain", "1.0", installed_size="10"),
        package("keepme", "1.0", depends="libkeep"), package("libkeep", "1.0"),
    ]
    stable = [
        package("libfoo", "2.0", installed_size="200"),
        package("app", "2.0", depends="libfoo (>= 2.0), newlib", installed_size="60"),
        package("newlib", "1.0", installed_size="30"),
        package("tool", "2.0", conflicts="legacy"), package("legacy", "1.0"),
        package("brk", "1.0"), package("brk", "2.0"), package("breaker", "1.0", breaks="brk (<< 2.0)"),
        package("held", "2.0"), package("plain", "2.0", installed_size="15"), package("orphan", "1.0"),
        package("keepme", "1.0", depends="libkeep"), package("libkeep", "1.0"),
        package("mail-client", "1.0", depends="mail-transport-agent"),
        package("mta-a", "1.0", provides="mail-transport-agent", conflicts="mail-transport-agent"),
        package("mta-b", "1.0", provides="mail-transport-agent", conflicts="mail-transport-agent"),
        package("web", "1.0", depends="httpd | webfs"), package("webfs", "1.0"),
        package("httpd-a", "1.0", provides="httpd"),
        package("rec", "1.0", recommends="rec-extra", suggests="rec-sugg"),
        package("rec-extra", "1.0"), package("rec-sugg", "1.0"),
        package("pre", "1.0", pre_depends="libfoo (>= 2.0)"),
        package("a-conf", "1.0", conflicts="b-conf"), package("b-conf", "1.0"),
        package("needs-missing", "1.0", depends="missing-pkg"),
        package("newtool", "1.0", breaks="tool (<< 2.0)"),
        package("pair-x", "1.0", depends="pair-y"), package("pair-y", "1.0", depends="pair-x"),
        package("replacer", "1.0", conflicts="plain", replaces="plain", provides="plain"),
        package("multi", "1.0"),
    ]
    testing = [package("multi", "2.0"), package("libfoo", "3.0", installed_size="300"),
               package("app", "3.0", depends="libfoo (>= 3.0)")]
    return make_root("marking", [Archive("stable", stable), Archive("testing", testing, not_automatic=True)],
                     installed_packages=installed, auto_installed=["libfoo", "orphan", "libkeep"], held=["held"])


PREFERENCES = """\
Package: pinned
Pin: version 1.0
Pin-Priority: 1001

Package: fromtesting
Pin: release a=testing
Pin-Priority: 900

Package: neg
Pin: release a=stable
Pin-Priority: -1

Package: origin-pinned
Pin: release o=Other
Pin-Priority: 50

Package: wild*
Pin: version 9.*
Pin-Priority: 700
"""


@pytest.fixture(scope="session")
def policy_root(make_root):
    """Pins by version, release, origin and wildcard in the preferences file,
    one more in preferences.d beside a file that is not read (its name has an
    extension pin files do not take)."""
    stable = [package("pinned", "1.0"), package("pinned", "2.0"), package("fromtesting", "1.0"),
              package("neg", "1.0"), package("origin-pinned", "1.0"), package("wild-a", "9.0"),
              package("wild-a", "10.0"), package("plain", "1.0"), package("dpin", "1.0"), package("dpin", "2.0")]
    testing = [package("pinned", "3.0"), package("fromtesting", "2.0"), package("neg", "2.0")]
    other = [package("origin-pinned", "2.0")]
    return make_root("policy", [Archive("stable", stable), Archive("testing", testing, not_automatic=True),
                                Archive("other", other, origin="Other", label="Other")],
                     installed_packages=[package("pinned", "2.0"), package("plain", "1.0")], preferences=PREFERENCES,
                     preference_parts={"extra": "Package: dpin\nPin: version 1.0\nPin-Priority: 990\n",
                                       "ignored.bak": "Package: dpin\nPin: version 2.0\nPin-Priority: 995\n"})


HALF_PHASED = [f"half{i:02d}" for i in range(20)]
MACHINE_ID = "5f2b0a9e3c7d41e8b6a0c9d8e7f61234"


def phasing_system(make_root, name, machine_id):
    installed = [package(n, "1.0") for n in ["zero", "whole", "secure", *HALF_PHASED]]
    stable = [package("zero", "2.0", phased_update_percentage="0"), package("whole", "2.0"),
              package("fresh", "1.0", phased_update_percentage="0"),
              *(package(n, "2.0", phased_update_percentage="50") for n in HALF_PHASED)]
    security = [package("secure", "2.0", phased_update_percentage="0")]
    return make_root(name, [Archive("stable", stable), Archive("stable-security", security)],
                     installed_packages=installed, machine_id=machine_id)


@pytest.fixture(scope="session")
def phasing_root(make_root):
    """Installed packages with updates phased at 0 and 50 percent, one not
    phased, and a phased security update; no machine id."""
    return phasing_system(make_root, "phasing", None)


@pytest.fixture(scope="session")
def phasing_root_with_id(make_root):
    """The same system with a machine id in etc/machine-id."""
    return phasing_system(make_root, "phasing-id", MACHINE_ID)


@pytest.fixture(scope="session")
def broken_root(make_root):
    """An installed package whose dependency is not installed, which the
    repository has."""
    return make_root("broken", [Archive("stable", [package("helper", "1.0"), package("needy", "1.0", depends="helper")])],
                     installed_packages=[package("needy", "1.0", depends="helper")])
