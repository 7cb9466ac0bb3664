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

    def c_compare(rounds=ROUNDS):
        return lib.apt_bench_vercmp(c_pairs, rounds)

    weakref.finalize(c_walk, lib.apt_bench_close, opened)
    weakref.finalize(c_compare, lib.apt_bench_pairs_free, c_pairs)

    # Both sides of each case read the same things.
    assert walk(cache) == c_walk()
    assert lib.apt_bench_open_close() == cache.package_count
    assert read_sections(apt_pkg, biggest) == lib.apt_bench_tags(str(biggest).encode())
    assert compare_all(apt_pkg.version_compare, pairs) == c_compare(1)
    digests = {h.hashtype: h.hashvalue for h in apt_digests(apt_pkg, hashed).hashes}
    assert [digests[k] for k in ("MD5Sum", "SHA1", "SHA256", "SHA512")] == hashlib_digests(hashed)
    assert lib.apt_bench_hashes(str(hashed).encode()) == HASHED

    mib = HASHED >> 20
    return [
        Case("open the cache vs C++ open", lib.apt_bench_open_close, lambda: apt_pkg.Cache(None)),
        Case("walk pkgs, versions, deps, target names vs C++ walk", c_walk, lambda: walk(cache)),
        Case("open + walk vs apt-cache dump (a process, prints more)",
             lambda: run("apt-cache", "dump"), lambda: walk(apt_pkg.Cache(None))),
        Case(f"TagFile {biggest.name.split('_')[-1]} ({biggest.stat().st_size >> 20} MiB) vs C++ pkgTagFile",
             lambda: lib.apt_bench_tags(str(biggest).encode()), lambda: read_sections(apt_pkg, biggest)),
        Case("version_compare of a pair vs C++ loop", c_compare,
             lambda: compare_all(apt_pkg.version_compare, pairs, ROUNDS), per=PAIRS * ROUNDS),
        Case("  that loop over operator.is_ (its floor) vs C++ loop", c_compare,
             lambda: compare_all(operator.is_, pairs, ROUNDS), per=PAIRS * ROUNDS),
        Case(f"Hashes of a {mib} MiB file vs hashlib, same 4 digests", lambda: hashlib_digests(hashed),
             lambda: apt_digests(apt_pkg, hashed)),
        Case(f"Hashes of a {mib} MiB file vs C++ Hashes::AddFD",
             lambda: lib.apt_bench_hashes(str(hashed).encode()), lambda: apt_digests(apt_pkg, hashed)),
    ]
