"""apt_pkg against libapt-pkg's own loops in the same process, and apt-cache.

The C++ anchors (package-manager/bench/apt_bench.cpp) are loaded with ctypes
into the process that runs apt_pkg: one configuration, one system, one page
cache, no process start timed. Each walks what its Python side walks: opening
the cache; every package's name, every version's string and every
dependency's target name; every section of the largest Packages file; a
million version comparisons (100 rounds over the same 10,000 pairs, read
beforehand; times are per comparison). The comparison loop is also
timed over operator.is_, the Python loop's own floor: what version_compare
costs on top of it is the binding's share. Hashes digests a generated file
against hashlib taking the same four digests of it, and against libapt-pkg
doing it in C++. Opening and walking the cache is also set against
`apt-cache dump`, which a user would run for it (a process of its own that
prints more than the walk reads).

The walk and the TagFile iteration are also set against their floors
(package-manager/bench/apt_floor.cpp, loaded with ctypes.PyDLL): libapt-pkg's
loop making the Python objects apt_pkg must hand out, of the wrappers' records
and sizes and tracked by the collector, with no interpreter loop and no
attribute look-up. The walk's floor makes per package a Package, its name
(each made once per cache, as Package.name keeps them) and its version list;
per version its string and its depends_list dict of or-group lists of
Dependency objects; per dependency its target Package and that one's name.
The TagFile floor comes in two: the C++ loop stepping into a new section
object for each section, and the same where each section owns a copy of its
text that it is scanned over again, as each section iteration hands out must
(it stays valid after the next step, and libapt-pkg reads a section's fields
only through a scan of its text).

Every process here reads the machine's apt data through a private APT_CONFIG
whose Dir::Cache is a temporary folder, so the binary cache files land there
and the host's state is left alone.
"""

import ctypes
import hashlib
import operator
import os
import random
import subprocess
import tempfile
import weakref
from pathlib import Path

from apt_private_root import write_private_root
from harness import Case, bench_library

# Comparisons: ROUNDS over the same PAIRS, few enough to stay in the caches on
# both sides. A million distinct pairs made either side's figure hang on how
# much of the processor's cache the machine's other work left it, and the
# Python loop, which reaches its strings at random, hangs on it far more.
PAIRS = 10_000
ROUNDS = 100
HASHED = 32 * 1024 * 1024


def run(*args):
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    subprocess.run([str(a) for a in args], check=True, stdout=subprocess.DEVNULL, env=env)


def c_library():
    lib = bench_library("apt_bench")
    lib.apt_bench_open.restype = ctypes.c_void_p
    lib.apt_bench_close.argtypes = [ctypes.c_void_p]
    lib.apt_bench_close.restype = None
    lib.apt_bench_open_close.restype = ctypes.c_long
    lib.apt_bench_walk.argtypes = [ctypes.c_void_p]
    lib.apt_bench_walk.restype = ctypes.c_long
    lib.apt_bench_tags.argtypes = [ctypes.c_char_p]
    lib.apt_bench_tags.restype = ctypes.c_long
    lib.apt_bench_pairs.argtypes = [ctypes.c_char_p]
    lib.apt_bench_pairs.restype = ctypes.c_void_p
    lib.apt_bench_pairs_free.argtypes = [ctypes.c_void_p]
    lib.apt_bench_pairs_free.restype = None
    lib.apt_bench_vercmp.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.apt_bench_vercmp.restype = ctypes.c_long
    lib.apt_bench_hashes.argtypes = [ctypes.c_char_p]
    lib.apt_bench_hashes.restype = ctypes.c_long
    return lib


def floor_library():
    """The floors (apt_floor.cpp), called with the interpreter lock held."""
    floor = ctypes.PyDLL(bench_library("apt_floor")._name)
    floor.apt_floor_walk.argtypes = [ctypes.c_void_p, ctypes.py_object]
    floor.apt_floor_walk.restype = ctypes.c_long
    floor.apt_floor_tags.argtypes = [ctypes.c_char_p, ctypes.py_object, ctypes.c_int]
    floor.apt_floor_tags.restype = ctypes.c_long
    return floor


def walk(cache):
    dependencies = 0
    for pkg in cache.packages:
        pkg.name
        for ver in pkg.version_list:
            ver.ver_str
            for groups in ver.depends_list.values():
                for group in groups:
                    for dep in group:
                        dep.target_pkg.name
                        dependencies += 1
    return dependencies


def read_sections(apt_pkg, path):
    fields = 0
    for section in apt_pkg.TagFile(str(path)):
        fields += len(section)
    return fields


def compare_all(compare, pairs, rounds=1):
    total = 0
    for _ in range(rounds):
        for a, b in pairs:
            r = compare(a, b)
            total += (r > 0) - (r < 0)
    return total


def version_pairs(cache, count):
    versions = [v.ver_str for p in cache.packages for v in p.version_list]
    rng = random.Random(42)
    return [(rng.choice(versions), rng.choice(versions)) for _ in range(count)]


def hashlib_digests(path):
    digests = [hashlib.md5(), hashlib.sha1(), hashlib.sha256(), hashlib.sha512()]
    buffer = memoryview(bytearray(1 << 20))
    with open(path, "rb", buffering=0) as f:
        while size := f.readinto(buffer):
            chunk = buffer[:size]
            for d in digests:
                d.update(chunk)
    return [d.hexdigest() for d in digests]


def apt_digests(apt_pkg, path):
    with open(path, "rb") as f:
        return apt_pkg.Hashes(f)


def cases():
    root = tempfile.TemporaryDirectory(prefix="bench-apt-")
    folder = Path(root.name)
    os.environ["APT_CONFIG"] = str(write_private_root(folder))
    import apt_pkg

    apt_pkg.init()
    cache = apt_pkg.Cache(None)  # also writes the private binary cache
    lib = c_library()
    opened = lib.apt_bench_open()
    assert opened
    lists = Path(apt_pkg.config.find_dir("Dir::State::Lists"))
    biggest = max((p for p in lists.iterdir() if "_Packages" in p.name), key=lambda p: p.stat().st_size)
    pairs = version_pairs(cache, PAIRS)
    pairs_file = folder / "pairs.txt"
    pairs_file.write_text("".join(f"{a} {b}\n" for a, b in pairs))
    c_pairs = lib.apt_bench_pairs(str(pairs_file).encode())
    hashed = folder / "hashed.bin"
    hashed.write_bytes(random.Random(1).randbytes(HASHED))

    def c_walk(root=root):  # the folder lives as long as the cases
        return lib.apt_bench_walk(opened)

    floor = floor_library()
    c_biggest = str(biggest).encode()

    def floor_walk():
        return floor.apt_floor_walk(opened, cache)

    def c_tags():
        return lib.apt_bench_tags(c_biggest)

    def c_compare(rounds=ROUNDS):
        return lib.apt_bench_vercmp(c_pairs, rounds)

    weakref.finalize(c_walk, lib.apt_bench_close, opened)
    weakref.finalize(c_compare, lib.apt_bench_pairs_free, c_pairs)

    # Both sides of each case read the same things.
    assert walk(cache) == c_walk() == floor_walk()
    assert lib.apt_bench_open_close() == cache.package_count
    assert read_sections(apt_pkg, biggest) == c_tags() == floor.apt_floor_tags(c_biggest, cache, 0) \
        == floor.apt_floor_tags(c_biggest, cache, 1)
    assert compare_all(apt_pkg.version_compare, pairs) == c_compare(1)
    digests = {h.hashtype: h.hashvalue for h in apt_digests(apt_pkg, hashed).hashes}
    assert [digests[k] for k in ("MD5Sum", "SHA1", "SHA256", "SHA512")] == hashlib_digests(hashed)
    assert lib.apt_bench_hashes(str(hashed).encode()) == HASHED

    mib = HASHED >> 20
    return [
        Case("open the cache vs C++ open", lib.apt_bench_open_close, lambda: apt_pkg.Cache(None)),
        Case("walk pkgs, versions, deps, target names vs C++ walk", c_walk, lambda: walk(cache), goal=5),
        Case("  walk: floor (C++ making the objects) vs C++ walk", c_walk, floor_walk),
        Case("  walk vs the floor", floor_walk, lambda: walk(cache), goal=1.5),
        Case("open + walk vs apt-cache dump (a process, prints more)",
             lambda: run("apt-cache", "dump"), lambda: walk(apt_pkg.Cache(None))),
        Case(f"TagFile {biggest.name.split('_')[-1]} ({biggest.stat().st_size >> 20} MiB) vs C++ pkgTagFile",
             c_tags, lambda: read_sections(apt_pkg, biggest)),
        Case("  floor: C++ loop stepping into a section object each vs C++ loop", c_tags,
             lambda: floor.apt_floor_tags(c_biggest, cache, 0)),
        Case("  floor: each section owning a copy of its text, scanned again vs C++ loop", c_tags,
             lambda: floor.apt_floor_tags(c_biggest, cache, 1)),
        Case("  TagFile vs that floor (what iteration must make)", lambda: floor.apt_floor_tags(c_biggest, cache, 1),
             lambda: read_sections(apt_pkg, biggest), goal=1.3),
        Case("version_compare of a pair vs C++ loop", c_compare,
             lambda: compare_all(apt_pkg.version_compare, pairs, ROUNDS), per=PAIRS * ROUNDS),
        Case("  that loop over operator.is_ (its floor) vs C++ loop", c_compare,
             lambda: compare_all(operator.is_, pairs, ROUNDS), per=PAIRS * ROUNDS),
        Case("  version_compare vs that loop over operator.is_",
             lambda: compare_all(operator.is_, pairs, ROUNDS),
             lambda: compare_all(apt_pkg.version_compare, pairs, ROUNDS), per=PAIRS * ROUNDS, goal=1.4),
        Case(f"Hashes of a {mib} MiB file vs hashlib, same 4 digests", lambda: hashlib_digests(hashed),
             lambda: apt_digests(apt_pkg, hashed)),
        Case(f"Hashes of a {mib} MiB file vs C++ Hashes::AddFD",
             lambda: lib.apt_bench_hashes(str(hashed).encode()), lambda: apt_digests(apt_pkg, hashed)),
    ]
