"""Private apt configurations: over the machine's own package data, or over a
root of their own.

write_private_root: the tests, the demo and the benchmark read the machine's
index lists, dpkg status file and sources.list through it and never change
them: its parts directory and main file are empty and its Dir::Cache is a
folder of its own, so the binary cache files libapt-pkg writes land there.
Point APT_CONFIG at the file it returns before the first apt_pkg.init().

write_fixture_root: a root with its own dpkg status file, automatic-install
marks, preferences and local repositories, built with dpkg-deb and
dpkg-scanpackages and read in with apt-get update. Every path libapt-pkg
reads or writes lies in the root, so marking, solving and apt-get -s on it
never see or touch the machine's package state.

LoopbackServer: a root's repositories over HTTP from 127.0.0.1, for the
downloads of the tests and the benchmark.
"""

import contextlib
import hashlib
import os
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path


def write_private_root(root):
    """Fills the existing, empty folder root; returns the path of its apt.conf."""
    root = Path(root)
    (root / "parts").mkdir()
    (root / "cache").mkdir()
    (root / "main.conf").write_text("")
    config = root / "apt.conf"
    config.write_text(
        f'Dir::Etc::parts "{root / "parts"}";\n'
        f'Dir::Etc::main "{root / "main.conf"}";\n'
        f'Dir::Cache "{root / "cache"}";\n'
        'Dir::Cache::pkgcache "pkgcache.bin";\n'
        'Dir::Cache::srcpkgcache "srcpkgcache.bin";\n'
    )
    return config


def tool_env():
    """The environment for the packaging tools: without a sanitizer preload."""
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def stanza(fields):
    """A control-file stanza from a dict of fields, in the dict's order."""
    lines = []
    for name, value in fields.items():
        first, *rest = str(value).split("\n")
        lines.append(f"{name}: {first}")
        lines += [f" {line}" if line else " ." for line in rest]
    return "\n".join(lines) + "\n"


def package(name, version, architecture="all", **fields):
    """The fields of one binary package; keyword names take dashes for
    underscores (pre_depends= is Pre-Depends)."""
    result = {"Package": name, "Version": version, "Architecture": architecture,
              "Maintainer": "Fixture Maintainer <fixture@example.org>"}
    for key, value in fields.items():
        result["-".join(part.capitalize() for part in key.split("_"))] = value
    result.setdefault("Description", f"the {name} fixture package\nBuilt for the tests.")
    return result


class Archive:
    """A flat repository of a root: its suite, release fields and packages;
    optionally source stanzas (field dicts, listed in a Sources index) and
    files for the packages to hold ({name: {path: text}})."""

    def __init__(self, suite, packages, origin="Fixture", label="Fixture", not_automatic=False, sources=(),
                 payloads=None):
        self.suite = suite
        self.packages = list(packages)
        self.origin = origin
        self.label = label
        self.not_automatic = not_automatic
        self.sources = list(sources)
        self.payloads = dict(payloads or {})


def build_deb(fields, folder, files=None):
    """A .deb with its control file and the given files ({path: text}) but no
    maintainer scripts, made with dpkg-deb."""
    name = f"{fields['Package']}_{fields['Version'].replace(':', '%3a')}_{fields['Architecture']}"
    tree = folder / "build" / name
    (tree / "DEBIAN").mkdir(parents=True)
    (tree / "DEBIAN" / "control").write_text(stanza(fields))
    for path, text in (files or {}).items():
        (tree / path).parent.mkdir(parents=True, exist_ok=True)
        (tree / path).write_text(text)
    deb = folder / f"{name}.deb"
    subprocess.run(["dpkg-deb", "--root-owner-group", "-Znone", "--build", str(tree), str(deb)],
                   check=True, capture_output=True, env=tool_env())
    return deb


def write_archive(folder, archive):
    """Builds the archive's .debs, indexes them with dpkg-scanpackages and
    writes the release file that lists the index."""
    folder.mkdir(parents=True)
    with ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as pool:
        list(pool.map(lambda fields: build_deb(fields, folder, archive.payloads.get(fields["Package"])),
                      archive.packages))
    index = subprocess.run(["dpkg-scanpackages", "--multiversion", "."], cwd=folder, check=True,
                           capture_output=True, env=tool_env()).stdout
    (folder / "Packages").write_bytes(index)
    release = {"Origin": archive.origin, "Label": archive.label, "Suite": archive.suite,
               "Codename": archive.suite, "Date": "Mon, 01 Jan 2024 00:00:00 UTC"}
    if archive.not_automatic:
        release["NotAutomatic"] = "yes"
    indexes = {"Packages": index}
    if archive.sources:
        indexes["Sources"] = "\n".join(stanza(fields) for fields in archive.sources).encode()
        (folder / "Sources").write_bytes(indexes["Sources"])
    text = stanza(release)
    for field, digest in (("MD5Sum", hashlib.md5), ("SHA256", hashlib.sha256)):
        text += f"{field}:\n" + "".join(f" {digest(data).hexdigest()} {len(data)} {name}\n"
                                        for name, data in indexes.items())
    (folder / "Release").write_text(text)


def installed(fields, status="install ok installed"):
    """A dpkg status stanza for a package's fields."""
    fields = dict(fields)
    result = {"Package": fields.pop("Package"), "Status": status}
    result.update(fields)
    return stanza(result)


def fixture_settings(root):
    """Every option that points libapt-pkg into the root, as (name, value)."""
    root = Path(root)
    return [
        ("Dir", f"{root}/"),
        ("Dir::State", f"{root}/var/lib/apt/"),
        ("Dir::State::lists", f"{root}/var/lib/apt/lists/"),
        ("Dir::State::status", f"{root}/var/lib/dpkg/status"),
        ("Dir::State::extended_states", f"{root}/var/lib/apt/extended_states"),
        ("Dir::Cache", f"{root}/var/cache/apt/"),
        ("Dir::Cache::archives", f"{root}/var/cache/apt/archives/"),
        ("Dir::Cache::pkgcache", ""),
        ("Dir::Cache::srcpkgcache", ""),
        ("Dir::Etc", f"{root}/etc/apt/"),
        ("Dir::Etc::main", f"{root}/etc/apt/apt.conf"),
        ("Dir::Etc::parts", f"{root}/etc/apt/apt.conf.d"),
        ("Dir::Etc::sourcelist", f"{root}/etc/apt/sources.list"),
        ("Dir::Etc::sourceparts", f"{root}/etc/apt/sources.list.d"),
        ("Dir::Etc::preferences", f"{root}/etc/apt/preferences"),
        ("Dir::Etc::preferencesparts", f"{root}/etc/apt/preferences.d"),
        ("Dir::Log", f"{root}/var/log/apt/"),
        ("APT::Sandbox::User", "root"),
        ("Acquire::Languages", "none"),
    ]


def write_fixture_root(root, archives, installed_packages=(), auto_installed=(), held=(), preferences="",
                       preference_parts=None, machine_id=None):
    """Fills the existing, empty folder root with a system of its own and
    returns the path of its apt.conf (libapt-pkg finds the machine id, when
    given, as etc/machine-id in the root). archives: Archive objects;
    installed_packages: field dicts of what dpkg's status file lists as
    installed; auto_installed: names marked as installed automatically; held:
    names on hold in dpkg's selections; preferences and preference_parts (a
    dict of file names and texts) the pins of etc/apt/preferences and of
    etc/apt/preferences.d."""
    root = Path(root)
    for folder in ("etc/apt/apt.conf.d", "etc/apt/sources.list.d", "etc/apt/preferences.d",
                   "var/lib/apt/lists/partial", "var/lib/dpkg", "var/cache/apt/archives/partial",
                   "var/log/apt", "repo"):
        (root / folder).mkdir(parents=True)
    (root / "etc/apt/apt.conf").write_text("")
    (root / "etc/apt/preferences").write_text(preferences)
    for name, text in (preference_parts or {}).items():
        (root / "etc/apt/preferences.d" / name).write_text(text)
    if machine_id is not None:
        (root / "etc/machine-id").write_text(machine_id + "\n")
    (root / "var/lib/dpkg/status").write_text("\n".join(
        installed(p, "hold ok installed" if p["Package"] in held else "install ok installed")
        for p in installed_packages))
    (root / "var/lib/apt/extended_states").write_text(
        "\n".join(stanza({"Package": name, "Architecture": "amd64", "Auto-Installed": "1"})
                  for name in auto_installed))
    sources = []
    for archive in archives:
        folder = root / "repo" / archive.suite
        write_archive(folder, archive)
        sources.append(f"deb [trusted=yes] file:{folder} ./\n")
        if archive.sources:
            sources.append(f"deb-src [trusted=yes] file:{folder} ./\n")
    (root / "etc/apt/sources.list").write_text("".join(sources))
    config = root / "apt.conf"
    config.write_text("".join(f'{name} "{value}";\n' for name, value in fixture_settings(root)))
    subprocess.run(["apt-get", "update", "-qq"], check=True, capture_output=True,
                   env={**tool_env(), "APT_CONFIG": str(config)})
    return config


@contextlib.contextmanager
def configured(apt_pkg, settings):
    """The (name, value) settings in the process's configuration, with the
    package system set up again on them, until the block ends; then the
    earlier values and system again. A list value replaces the option's
    list. With fixture_settings(root), caches opened in the block are the
    root's."""
    config = apt_pkg.config
    saved = [(name, config.exists(name), config.find(name), config.value_list(name)) for name, _ in settings]
    try:
        for name, value in settings:
            if isinstance(value, (list, tuple)):
                config.clear(name)
                for item in value:
                    config.set(f"{name}::", item)
            else:
                config.set(name, value)
        apt_pkg.init_system()
        yield
    finally:
        for (name, existed, value, items), (_, new) in zip(reversed(saved), reversed(settings)):
            if isinstance(new, (list, tuple)):
                config.clear(name)
                if existed:
                    config.set(name, value)
                for item in items:
                    config.set(f"{name}::", item)
            elif existed:
                config.set(name, value)
            else:
                config.clear(name)
        apt_pkg.init_system()


def bench_archive(count):
    """An archive of count packages in chains of dependencies, with a virtual
    package provided twice and a conflict between two alternatives, and the
    names of the count packages a user would ask for."""
    packages = [package("bench-base", "1.0", installed_size="100"),
                package("bench-mta-a", "1.0", provides="bench-mta", conflicts="bench-mta"),
                package("bench-mta-b", "1.0", provides="bench-mta", conflicts="bench-mta")]
    wanted = []
    for i in range(count):
        name = f"bench-app{i:04d}"
        depends = [f"bench-lib{i:04d} (>= 1.0)", "bench-base"]
        if i % 10 == 0:
            depends.append("bench-mta")
        if i > 0:
            depends.append(f"bench-lib{i - 1:04d}")
        packages.append(package(name, "1.0", depends=", ".join(depends), installed_size=str(10 + i)))
        packages.append(package(f"bench-lib{i:04d}", "1.0", recommends=f"bench-doc{i:04d}"))
        packages.append(package(f"bench-doc{i:04d}", "1.0"))
        wanted.append(name)
    return Archive("bench", packages), wanted


def write_bench_root(root, count):
    """A fixture root whose one archive is bench_archive(count); returns its
    apt.conf and the names to install."""
    archive, wanted = bench_archive(count)
    return write_fixture_root(root, [archive]), wanted


# Serves a folder on 127.0.0.1 with HTTP/1.1 (so that the library's method
# pipelines its requests), on a port of the system's choosing, which it
# prints. Paths under /slow/ are answered after a pause, those under
# /trickle/ at once but with their body in pieces, a pause after each.
SERVER = r"""
import http.server, os, sys, time

class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path.startswith("/slow/"):
            time.sleep(0.3)
            self.path = self.path[len("/slow"):]
        elif self.path.startswith("/trickle/"):
            with open(self.path[len("/trickle/"):], "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            step = len(body) // 4 + 1
            for start in range(0, len(body), step):
                self.wfile.write(body[start:start + step])
                self.wfile.flush()
                time.sleep(0.1)
            return
        super().do_GET()

os.chdir(sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
"""


class LoopbackServer:
    """An HTTP server over a folder, in a process of its own."""

    def __init__(self, folder):
        self.process = subprocess.Popen([sys.executable, "-c", SERVER, str(folder)], stdout=subprocess.PIPE,
                                        text=True, env=tool_env())
        self.port = int(self.process.stdout.readline())
        self.base = f"http://127.0.0.1:{self.port}"

    def url(self, path=""):
        return f"{self.base}/{path}"

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.process.stdout.close()


def temporary_fixture_root(*args, **kwargs):
    """write_fixture_root in a new temporary folder: (the TemporaryDirectory,
    the apt.conf path)."""
    folder = tempfile.TemporaryDirectory(prefix="apt-fixture-")
    return folder, write_fixture_root(folder.name, *args, **kwargs)
