"""Runs saved inputs through a target once each, in this process:
``python -m fuzz.replay --target NAME FILE...``.

Exit status 0 when every input ran clean (an expected exception is clean);
a Python-level finding prints its FUZZ-FINDING line and traceback and exits
with status 3; a crash or sanitizer report ends the process as it would in
a worker. The regression tests run one input per process this way.
"""

import argparse
import os
import sys
import time
from pathlib import Path

from .drivers import find, load_target
from .server import run_one


def default_root():
    return Path(os.environ.get("NATIVE_REPO_ROOT", Path(__file__).resolve().parents[2]))


def main(argv=None):
    parser = argparse.ArgumentParser(prog="fuzz.replay")
    parser.add_argument("--root", default=None)
    parser.add_argument("--target", required=True)
    parser.add_argument("files", nargs="+")
    args = parser.parse_args(argv)
    driver = find(Path(args.root) if args.root else default_root(), args.target)
    target = load_target(driver)
    if target.setup:
        target.setup()
    for name in args.files:
        data = Path(name).read_bytes()
        hang = target.known_hang(data)
        if hang:
            print(f"{name}: skipped, a known hang of the library ({hang.name}): {hang.reason}")
            continue
        started = time.monotonic()
        outcome = run_one(target, data, driver.path)
        print(f"{name}: clean in {time.monotonic() - started:.3f} s ({outcome!r:.200})", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
