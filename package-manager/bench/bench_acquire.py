"""apt_pkg.Acquire fetching 200 small files against the library's own
apt-get download of the same 200 packages.

Both sides fetch the .debs of one fixture repository from the same loopback
HTTP server (a process of its own), each into an empty folder, and both check
every file against the SHA256 its index lists: apt-get download reads them
from the root's lists, the Python side hands them to AcquireFile. The Python
side reports to a Python progress object. apt-get is a process of its own,
which opens the root's cache before it fetches: what a user would run for the
same download.
"""

import hashlib
import os
import shutil
import subprocess
import tempfile
import weakref
from pathlib import Path

from apt_private_root import Archive, LoopbackServer, package, tool_env, write_fixture_root
from harness import Case

COUNT = 200


class Progress:
    """Counts what it is told, as a front end would before drawing it."""

    def __init__(self):
        self.fetched = self.failed = self.pulses = 0

    def start(self):
        self.fetched = self.failed = self.pulses = 0

    def stop(self):
        pass

    def fetch(self, desc):
        pass

    def done(self, desc):
        self.fetched += 1

    def fail(self, desc):
        self.failed += 1

    def ims_hit(self, desc):
        pass

    def pulse(self, acquire):
        self.pulses += 1
        return True


def fresh(folder):
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir()
    return folder


def cases():
    root = tempfile.TemporaryDirectory(prefix="bench-acquire-")
    path = Path(root.name)
    names = [f"fetch{i:03d}" for i in range(COUNT)]
    write_fixture_root(path, [Archive("fetch", [package(name, "1.0") for name in names])])
    server = LoopbackServer(path / "repo")
    (path / "etc/apt/sources.list").write_text(f"deb [trusted=yes] {server.url('fetch')} ./\n")
    config = path / "apt.conf"
    env = {**tool_env(), "APT_CONFIG": str(config)}
    subprocess.run(["apt-get", "update", "-qq"], check=True, capture_output=True, env=env)
    os.environ["APT_CONFIG"] = str(config)
    import apt_pkg

    apt_pkg.init()
    index = path / "repo/fetch/Packages"
    debs = [(Path(s["Filename"]).name, s["SHA256"], int(s["Size"])) for s in apt_pkg.TagFile(str(index))]
    expected = {name: sha256 for name, sha256, _ in debs}
    theirs, ours = path / "theirs", path / "ours"
    progress = Progress()

    def anchor(root=root, server=server):  # both live as long as the cases
        folder = fresh(theirs)
        subprocess.run(["apt-get", "download", "-q", *names], cwd=folder, check=True, env=env,
                       stdout=subprocess.DEVNULL)
        return folder

    def subject():
        folder = fresh(ours)
        acquire = apt_pkg.Acquire(progress)
        files = [apt_pkg.AcquireFile(acquire, server.url(f"fetch/{name}"), hash=f"SHA256:{sha256}", size=size,
                                     destdir=str(folder)) for name, sha256, size in debs]
        result = acquire.run()
        assert result == apt_pkg.Acquire.RESULT_CONTINUE
        assert progress.fetched == len(files)
        return folder

    weakref.finalize(anchor, server.close)

    # Both sides fetch the same files, checked against the same hashes.
    for folder in (anchor(), subject()):
        fetched = {p.name: hashlib.sha256(p.read_bytes()).hexdigest() for p in folder.iterdir() if p.is_file()}
        assert fetched == expected
    assert progress.failed == 0

    return [
        Case(f"Acquire {COUNT} files via loopback HTTP vs apt-get download", anchor, subject,
             goal=1.2),
    ]
