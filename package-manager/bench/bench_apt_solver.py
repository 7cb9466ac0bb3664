"""apt_pkg's dependency cache and solver against libapt-pkg doing the same in
the same process, and apt-get -s install.

The work is a user's install of many packages: open the cache, mark 200
packages for installation with their dependencies in one action group, run
the problem resolver. It runs on a root of its own (apt_private_root's bench
root: each of the 200 applications needs its library, its neighbour's
library and a common base, every library recommends a documentation
package, and every tenth application needs a virtual package that two
packages provide and conflict over), never on the machine's state. The C++
anchor (apt_bench_mark in apt_bench.cpp) is loaded with ctypes into this
process and does the same through libapt-pkg; apt-get -s install of the same
names is the user-facing anchor (a process of its own, which also prints its
plan).
"""

import ctypes
import os
import subprocess
import tempfile
import weakref
from pathlib import Path

import apt_pkg
from apt_private_root import tool_env, write_bench_root
from harness import Case, bench_library

COUNT = 200


def mark_and_resolve(names):
    cache = apt_pkg.Cache(None)
    depcache = apt_pkg.DepCache(cache)
    with apt_pkg.ActionGroup(depcache):
        for name in names:
            depcache.mark_install(cache[name])
    apt_pkg.ProblemResolver(depcache).resolve(True)
    return depcache.inst_count


def cases():
    folder = tempfile.TemporaryDirectory(prefix="bench-apt-solver-")
    config, names = write_bench_root(folder.name, COUNT)
    os.environ["APT_CONFIG"] = str(config)
    apt_pkg.init()

    lib = bench_library("apt_bench")
    lib.apt_bench_names.argtypes = [ctypes.c_char_p]
    lib.apt_bench_names.restype = ctypes.c_void_p
    lib.apt_bench_names_free.argtypes = [ctypes.c_void_p]
    lib.apt_bench_names_free.restype = None
    lib.apt_bench_mark.argtypes = [ctypes.c_void_p]
    lib.apt_bench_mark.restype = ctypes.c_long
    names_file = Path(folder.name) / "names"
    names_file.write_text("".join(f"{name}\n" for name in names))
    c_names = lib.apt_bench_names(str(names_file).encode())

    def c_mark(folder=folder):  # the root lives as long as the cases
        return lib.apt_bench_mark(c_names)

    weakref.finalize(c_mark, lib.apt_bench_names_free, c_names)
    env = {**tool_env(), "APT_CONFIG": str(config)}

    def apt_get():
        subprocess.run(["apt-get", "-s", "install", *names], env=env, check=True, stdout=subprocess.DEVNULL)

    # Both sides mark the same packages: the applications, their libraries
    # and documentation, the base and one provider of the virtual package.
    assert mark_and_resolve(names) == c_mark() == 3 * COUNT + 2

    return [
        Case(f"open, mark {COUNT} for install in an ActionGroup, resolve vs C++", c_mark,
             lambda: mark_and_resolve(names), goal=1.1),
        Case(f"  the same vs apt-get -s install of the {COUNT} (a process)", apt_get,
             lambda: mark_and_resolve(names)),
    ]
