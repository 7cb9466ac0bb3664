"""apt_pkg against libapt-pkg used from C++ and against apt-cache.

Every process here reads the machine's apt data through a private APT_CONFIG
whose Dir::Cache is a temporary folder, so the binary cache files land there
and the host's state is left alone. The C++ anchors are the test tree's
walker, run as a process: their times include a process start (a few ms; see
the "process start" case).
"""

import os
import random
import subprocess
import tempfile
from pathlib import Path

from apt_private_root import write_private_root
from run import Case

BUILD_DIR = Path(os.environ.get("NATIVE_BUILD_DIR", Path(__file__).parent.parent / "build"))
WALKER = BUILD_DIR / "package-manager-tests" / "apt_walker"


def run(*args):
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    subprocess.run([str(a) for a in args], check=True, stdout=subprocess.DEVNULL, env=env)


def walk(cache):
    count = 0
    for pkg in cache.packages:
        for ver in pkg.version_list:
            for groups in ver.depends_list.values():
                for group in groups:
                    for dep in group:
                        dep.target_pkg
                        count += 1
    return count


def read_sections(apt_pkg, path):
    fields = 0
    for section in apt_pkg.TagFile(str(path)):
        fields += len(section)
    return fields


def compare_all(apt_pkg, pairs):
    compare = apt_pkg.version_compare
    total = 0
    for a, b in pairs:
        r = compare(a, b)
        total += (r > 0) - (r < 0)
    return total


def version_pairs(cache, count):
    versions = [v.ver_str for p in cache.packages for v in p.version_list]
    rng = random.Random(42)
    return [(rng.choice(versions), rng.choice(versions)) for _ in range(count)]


def cases():
    root = Path(tempfile.mkdtemp(prefix="bench-apt-"))
    os.environ["APT_CONFIG"] = str(write_private_root(root))
    import apt_pkg

    apt_pkg.init()
    cache = apt_pkg.Cache(None)  # also writes the private binary cache
    lists = Path(apt_pkg.config.find_dir("Dir::State::Lists"))
    biggest = max((p for p in lists.iterdir() if "_Packages" in p.name), key=lambda p: p.stat().st_size)
    pairs = version_pairs(cache, 1_000_000)
    pairs_file = root / "pairs.txt"
    pairs_file.write_text("".join(f"{a} {b}\n" for a, b in pairs))

    return [
        Case("process start (C++ walker, init only)", lambda: run(WALKER, "noop"),
             lambda: run(WALKER, "noop"), repeats=5),
        Case("open the cache vs C++ open", lambda: run(WALKER, "open"),
             lambda: apt_pkg.Cache(None), repeats=5),
        Case("full walk vs apt-cache dump", lambda: run("apt-cache", "dump"),
             lambda: walk(cache), repeats=3),
        Case("full walk vs C++ walker (open+walk+print)", lambda: run(WALKER, "cache"),
             lambda: walk(apt_pkg.Cache(None)), repeats=3),
        Case(f"read {biggest.name[-40:]} vs C++ pkgTagFile", lambda: run(WALKER, "tags", biggest),
             lambda: read_sections(apt_pkg, biggest), repeats=3),
        Case("version_compare x 1e6 vs C++ loop", lambda: run(WALKER, "vercmp", pairs_file),
             lambda: compare_all(apt_pkg, pairs), repeats=3),
    ]
