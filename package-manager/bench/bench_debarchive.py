"""debarchive against libapt-pkg's own readers, dpkg-deb with tar, and the
stdlib's tarfile.

The C++ anchors (package-manager/bench/debarchive_bench.cpp) are loaded with
ctypes into the process that runs debarchive and do the same work as the
Python side: walking a generated 20,000-entry tar archive with every entry's
data copied out (Python hands each entry to a callback that counts it), and
opening every .deb of the machine's archive cache as DebFile does. The walk
is also set against tarfile reading the same entries' data. Extracting a
real package's data archive is set against what a user would run for it:
`dpkg-deb -x` into an empty folder (one command), and beside it
`dpkg-deb --fsys-tarfile | tar -x` (two processes started per call) and
tarfile's extraction with its "data" filter, where each side extracts over
what its previous call left, as a re-run does. The largest xz-compressed
package is extracted on two processors, against `dpkg-deb -x`, which decodes
xz with several threads as the module does.

Everything reads the machine's packages and writes only below a temporary
folder; the private APT_CONFIG keeps libapt-pkg's configuration away from the
host's.
"""

import ctypes
import gc
import gzip
import io
import os
import random
import shutil
import subprocess
import tarfile
import tempfile
from pathlib import Path

from apt_private_root import write_private_root
from harness import Case, bench_library

ARCHIVES = Path("/var/cache/apt/archives")
ENTRIES = 20_000
# The cases' temporary folder, alive until the process ends (whichever cases
# -k keeps), then removed by its finalizer.
FOLDERS = []
WORDS = [b"package", b"archive", b"member", b"data", b"control", b"version", b"depends", b"\n", b" "]


def tool_env():
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def c_library():
    lib = bench_library("debarchive_bench")
    lib.deb_bench_walk.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    lib.deb_bench_walk.restype = ctypes.c_long
    lib.deb_bench_open_all.argtypes = [ctypes.POINTER(ctypes.c_char_p), ctypes.c_long]
    lib.deb_bench_open_all.restype = ctypes.c_long
    return lib


def generated_tar(path):
    """A gzip-compressed tar of ENTRIES entries: a directory for every 20
    files, the files of a few hundred bytes of text."""
    rng = random.Random(25)
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for i in range(ENTRIES):
            if i % 20 == 0:
                info = tarfile.TarInfo(f"./dir{i // 20:04d}/")
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                tar.addfile(info)
                continue
            data = b"".join(rng.choice(WORDS) for _ in range(rng.randrange(0, 120)))
            info = tarfile.TarInfo(f"./dir{i // 20:04d}/file{i:05d}.txt")
            info.size = len(data)
            info.mode = 0o644
            tar.addfile(info, io.BytesIO(data))
    path.write_bytes(gzip.compress(buffer.getvalue(), 6))


def walk(debarchive, path):
    counted = [0, 0]

    def count(member, data):
        counted[0] += 1
        counted[1] += len(data)

    debarchive.TarFile(path).go(count)
    return counted[0]


def tarfile_walk(path):
    entries = 0
    with tarfile.open(path, "r:gz") as tar:
        for member in tar:
            data = tar.extractfile(member).read() if member.isreg() else b""
            entries += 1
            len(data)
    return entries


def entries_of(debarchive, deb):
    entries = [0]

    def count(member, data):
        entries[0] += 1

    debarchive.DebFile(str(deb)).data.go(count)
    return entries[0]


def files_listed(debarchive, deb):
    """The regular files a package lists in its md5sums (read from the small
    control archive alone), 0 when it has none."""
    try:
        return debarchive.DebFile(str(deb)).control.extractdata("md5sums").count(b"\n")
    except LookupError:
        return 0


def pick_package(debarchive):
    """The package of 1 to 4 MiB with the most files: extraction, not
    decompression, is what it times."""
    sized = [p for p in ARCHIVES.glob("*.deb") if 1 << 20 <= p.stat().st_size <= 4 << 20]
    deb = min(sized, key=lambda p: (-files_listed(debarchive, p), p.name))
    return deb, entries_of(debarchive, deb)


def largest_xz_package(debarchive):
    for deb in sorted(ARCHIVES.glob("*.deb"), key=lambda p: -p.stat().st_size):
        if "data.tar.xz" in debarchive.ArArchive(str(deb)):
            return deb


class EmptyFolders:
    """A new empty folder for each extraction, removed again between the
    timed pairs (the harness runs the collector there, with its callbacks),
    so that neither side's time holds the removal of the last tree."""

    def __init__(self, parent):
        self.parent = parent
        self.used = []
        gc.callbacks.append(self.remove)

    def new(self):
        folder = Path(tempfile.mkdtemp(dir=self.parent))
        self.used.append(folder)
        return folder

    def remove(self, phase, info):
        if phase == "start":
            for folder in self.used:
                shutil.rmtree(folder, ignore_errors=True)
            self.used.clear()


def on_processors(processors, fn):
    """fn run with the process (and what it starts) on those processors."""
    def run():
        before = os.sched_getaffinity(0)
        os.sched_setaffinity(0, processors)
        try:
            return fn()
        finally:
            os.sched_setaffinity(0, before)
    return run


def two_processors():
    """The processor the run is pinned to and a neighbour."""
    first = max(os.sched_getaffinity(0))
    return {first, first - 1 if first > 0 else first + 1}


def cases():
    root = tempfile.TemporaryDirectory(prefix="bench-debarchive-")
    FOLDERS.append(root)
    folder = Path(root.name)
    (folder / "apt").mkdir()
    os.environ["APT_CONFIG"] = str(write_private_root(folder / "apt"))
    import debarchive

    lib = c_library()
    tar_path = folder / "entries.tar.gz"
    generated_tar(tar_path)
    tar_name = str(tar_path)

    debs = sorted(ARCHIVES.glob("*.deb"))
    encoded = [str(p).encode() for p in debs]
    c_paths = (ctypes.c_char_p * len(encoded))(*encoded)

    def open_all():
        for path in debs:
            debarchive.DebFile(str(path))
        return len(debs)

    def c_walk():
        return lib.deb_bench_walk(tar_name.encode(), b"gzip")

    # Both sides of each case read the same things.
    assert walk(debarchive, tar_name) == c_walk() == tarfile_walk(tar_name) == ENTRIES
    assert lib.deb_bench_open_all(c_paths, len(encoded)) == open_all() == len(debs)

    deb, entries = pick_package(debarchive)
    package = debarchive.DebFile(str(deb))
    member = next(m for m in package.getmembers() if m.name.startswith("data.tar"))
    compression = member.name.rsplit(".", 1)[-1]
    ours, theirs, stdlib = folder / "ours", folder / "theirs", folder / "stdlib"
    for target in (ours, theirs, stdlib):
        target.mkdir()
    pipeline = f"dpkg-deb --fsys-tarfile {deb} | tar -x -C {theirs}"
    empty = EmptyFolders(folder)

    def dpkg_tar():
        subprocess.run(pipeline, shell=True, check=True, env=tool_env())

    def dpkg_extract(deb):
        return lambda: subprocess.run(["dpkg-deb", "-x", str(deb), str(empty.new())], check=True, env=tool_env())

    def extract():
        return package.data.extractall(str(ours))

    def extract_fresh(package):
        return lambda: package.data.extractall(str(empty.new()))

    def tarfile_extract():
        with open(deb, "rb") as f:
            f.seek(member.start)
            with tarfile.open(fileobj=f, mode=f"r|{compression}") as tar:
                tar.extractall(stdlib, filter="data")

    dpkg_tar()
    extract()
    tarfile_extract()
    assert sorted(os.listdir(ours)) == sorted(os.listdir(theirs)) == sorted(os.listdir(stdlib))

    big = largest_xz_package(debarchive)
    big_package = debarchive.DebFile(str(big))
    processors = two_processors()

    size = deb.stat().st_size >> 20
    name = deb.name.split("_")[0]
    big_name, big_size = big.name.split("_")[0], big.stat().st_size >> 20
    return [
        Case(f"TarFile.go, {ENTRIES}-entry tar.gz, a callback vs C++ ExtractTar loop", c_walk,
             lambda: walk(debarchive, tar_name), goal=1.5, per=ENTRIES),
        Case(f"TarFile.go, {ENTRIES}-entry tar.gz, a callback vs tarfile", lambda: tarfile_walk(tar_name),
             lambda: walk(debarchive, tar_name), goal=0.3, per=ENTRIES),
        Case(f"TarFile.extractall {name} ({size} MiB, {entries} entries) vs dpkg-deb -x, empty folders",
             dpkg_extract(deb), extract_fresh(package), number=1, goal=1.2),
        Case(f"TarFile.extractall {name} vs dpkg-deb | tar -x over the last tree", dpkg_tar, extract, goal=1.2),
        # Both decompress with liblzma, which no side can beat: no goal here.
        Case(f"TarFile.extractall {name} vs tarfile extractall(filter='data')", tarfile_extract, extract),
        Case(f"TarFile.extractall {big_name} ({big_size} MiB, xz), 2 processors vs dpkg-deb -x",
             on_processors(processors, dpkg_extract(big)), on_processors(processors, extract_fresh(big_package)),
             number=1, goal=1.2),
        Case(f"DebFile of all {len(debs)} cached .debs vs C++ ARArchive + ExtractTar",
             lambda: lib.deb_bench_open_all(c_paths, len(encoded)), open_all, goal=1.5, per=len(debs)),
    ]
