"""What the tests of the acting side share: downloads, source lists, CD-ROMs,
source records and installation run on a fixture root of their own.

The root's repository is reached over file: and copy: and over HTTP from a
loopback server the tests start (a process of its own: a fetch that keeps the
interpreter lock would starve a server thread). Installs go into the root
itself, with dpkg pointed at it (--root, --admindir, --log); its packages
have no maintainer scripts. guard() refuses to act unless the configured
status file and archive directory lie inside the root, and host_state()
checks that the machine's package state and locks are as they were.
"""

import hashlib
from pathlib import Path

import pytest
from apt_private_root import Archive, LoopbackServer, package

HOST_STATE = ["/var/lib/dpkg/status", "/var/lib/dpkg/lock", "/var/lib/dpkg/lock-frontend",
              "/var/lib/dpkg/updates", "/var/cache/apt/archives/lock", "/var/lib/apt/lists/lock",
              "/var/log/dpkg.log", "/var/log/apt/history.log", "/var/log/apt/term.log"]

GREETING = "hello from the fixture root\n"

def digests(data):
    return hashlib.md5(data).hexdigest(), hashlib.sha256(data).hexdigest()


# The files of the fixture source package, beside the archive's .debs.
SOURCE_FILES = {"hello-src_1.0.dsc": b"Format: 3.0 (native)\nSource: hello-src\n",
                "hello-src_1.0.tar.xz": b"not really a tarball\n"}


def source_stanza(name, version, build_depends, **fields):
    result = {"Package": name, "Binary": "hello-fixture, hello-lib", "Version": version,
              "Maintainer": "Fixture Maintainer <fixture@example.org>", "Architecture": "any",
              "Section": "misc", "Format": "3.0 (native)", "Directory": "."}
    if build_depends is not None:
        result["Build-Depends"] = build_depends
    for key, value in fields.items():
        result["-".join(part.capitalize() for part in key.split("_"))] = value
    files = {name_: digests(data) + (len(data),) for name_, data in SOURCE_FILES.items()}
    result["Files"] = "".join(f"\n{md5} {size} {f}" for f, (md5, _, size) in files.items())
    result["Checksums-Sha256"] = "".join(f"\n{sha} {size} {f}" for f, (_, sha, size) in files.items())
    return result


# Build-dependency texts whose architecture, restriction or version list
# never closes: libapt-pkg's parser would read past the field.
HOSTILE = {"hostile-restriction": "a, b <!nocheck", "hostile-arch": "a [amd64", "hostile-version": "a (>= 1"}


def acting_archive():
    packages = [package("hello-lib", "1.0"),
                package("hello-fixture", "1.0", depends="hello-lib", section="misc", priority="optional")]
    packages += [package(f"small{i:03d}", "1.0") for i in range(8)]
    sources = [
        source_stanza("hello-src", "1.0", "debhelper-compat (= 13), libfoo-dev | libbar-dev (>= 1), "
                      "only-amd64 [amd64], not-here [!amd64], nocheck-dep <!nocheck>",
                      build_depends_indep="docs-tool (>> 2)", build_conflicts="bad-tool"),
        source_stanza("hello-src", "1.1", "debhelper-compat (= 13)"),
        source_stanza("plain-src", "1.0", None),
    ]
    sources += [source_stanza(name, "1.0", text) for name, text in HOSTILE.items()]
    payloads = {"hello-fixture": {"usr/share/hello-fixture/greeting.txt": GREETING}}
    return Archive("main", packages, sources=sources, payloads=payloads)


def root_options(root, **extra):
    """What points the library's installs and CD-ROM reads into the root, on
    top of the fixture root's own settings."""
    root = Path(root)
    options = {
        "DPkg::Options": [f"--root={root}", f"--admindir={root}/var/lib/dpkg", f"--log={root}/var/log/dpkg.log"],
        "Dpkg::Use-Pty": "false",
        "DPkg::ApportFailureReport": "false",
        "Acquire::http::Proxy": "DIRECT",
        "Acquire::cdrom::mount": f"{root}/cdrom/",
        "Acquire::cdrom::AutoDetect": "false",
        "APT::CDROM::NoMount": "true",
    }
    options.update(extra)
    return options


def prepare(root):
    """What the root needs beyond the fixture root: dpkg's folders, the
    source package's files and the HTTP and copy: source lists."""
    root = Path(root)
    for folder in ("var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers"):
        (root / folder).mkdir(parents=True, exist_ok=True)
    for name, data in SOURCE_FILES.items():
        (root / "repo/main" / name).write_bytes(data)


def write_sources(root, lines, name):
    path = Path(root) / "etc/apt" / name
    path.write_text("".join(f"{line}\n" for line in lines))
    return path


def guard(apt_pkg, root, installs=False):
    """Refuses to go on unless what the library would change lies inside the
    root: its status file and archive directory, and for installs dpkg's
    root."""
    root = Path(root).resolve()
    places = {"Dir::State::status": apt_pkg.config.find_file("Dir::State::status"),
              "Dir::Cache::Archives": apt_pkg.config.find_dir("Dir::Cache::Archives")}
    for name, place in places.items():
        if not Path(place).resolve().is_relative_to(root):
            raise RuntimeError(f"refusing to act: {name} is {place}, outside the private root {root}")
    if installs and f"--root={root}" not in apt_pkg.config.value_list("DPkg::Options"):
        raise RuntimeError(f"refusing to install: dpkg is not pointed at the private root {root}")


def snapshot(paths=HOST_STATE):
    state = {}
    for path in map(Path, paths):
        try:
            info = path.stat()
        except FileNotFoundError:
            state[str(path)] = None
            continue
        digest = hashlib.sha256(path.read_bytes()).hexdigest() if path.is_file() else None
        state[str(path)] = (info.st_mtime_ns, info.st_size, digest)
    return state


@pytest.fixture(scope="module", autouse=True)
def host_state():
    """The machine's package state and locks, unchanged by a test module."""
    before = snapshot()
    yield
    assert snapshot() == before


@pytest.fixture(scope="session")
def acting_root(make_root):
    root = make_root("acting", [acting_archive()])
    prepare(root.path)
    return root


@pytest.fixture(scope="session")
def loopback(acting_root):
    server = LoopbackServer(acting_root.path / "repo")
    yield server
    server.close()


@pytest.fixture
def acting(apt_pkg, open_root, acting_root):
    """act(**options) -> the root's Cache, with the configuration pointed at
    the root (and the options on top) while the test runs."""
    def act(**options):
        cache = open_root(acting_root, root_options(acting_root.path, **options))
        guard(apt_pkg, acting_root.path)
        return cache
    return act
