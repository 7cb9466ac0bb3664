"""``python -m leakcheck [SUBSYSTEM|WORKLOAD...]``: the leak check of the
modules (see the package's docstring) against the sanitizer build in
NATIVE_BUILD_DIR, the runtime to preload given in NATIVE_LEAK_PRELOAD.
Prints a line per workload, then each finding with its stack; exit status 1
on a finding or a suppression that could hide one of ours.

    --jobs N    runs at once (default: half the processors)
    --list      the workloads, one a line
    --no-mixed  leave out the run of every workload together
"""

import argparse
import os
import sys
from pathlib import Path

from allocfail import default_jobs, repo_root
from allocfail.__main__ import discover, pick

from . import LARGE, SMALL, Checker, check_suppressions, describe, workload

KNOWN = Path(__file__).with_name("known.txt")


def known_findings():
    """workload name -> why its leak is known (known.txt)."""
    found = {}
    for line in KNOWN.read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            name, _, why = line.partition(" ")
            found[name] = why.strip()
    return found


def main(argv=None):
    parser = argparse.ArgumentParser(prog="./run leak-check", description="Growing leaks of the modules.")
    parser.add_argument("names", nargs="*", metavar="SUBSYSTEM|WORKLOAD")
    parser.add_argument("--jobs", type=int, default=default_jobs())
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--no-mixed", action="store_true")
    parser.add_argument("--from", dest="source", type=Path, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    root = repo_root()
    if args.source:
        from allocfail.__main__ import load_sweeps
        found = [("given", s) for s in load_sweeps(args.source)]
    else:
        found = discover(root)
    sweeps = pick(found, args.names)
    if args.list:
        print("\n".join(s.name for s in sweeps))
        return 0
    build = Path(os.environ.get("NATIVE_BUILD_DIR", root / "build-asan"))
    preload = os.environ.get("NATIVE_LEAK_PRELOAD", "")
    if "libasan" not in preload:
        sys.exit("NATIVE_LEAK_PRELOAD must name the sanitizer runtime (./run leak-check sets it)")
    checker = Checker(build, root, preload=preload, jobs=args.jobs)
    try:
        loads = [workload(s, checker.fixture(s)) for s in sweeps]
        known = known_findings()
        groups = [(w[0], [w]) for w in loads]
        mixed = [w for w in loads if w[0] not in known]
        if not args.no_mixed and len(mixed) > 1:
            groups.append(("mixed", mixed))
        findings, leaks, pairs = checker.check(groups)
    finally:
        checker.close()
    bad = check_suppressions(build, leaks, checker.roots)
    reported = [f for f in findings if f.label in known]
    findings = [f for f in findings if f.label not in known]
    failed = {f.label for f in findings}
    print(f"{'workload':24} at {SMALL} / {LARGE} rounds")
    for small, large in pairs:
        verdict = "LEAKS" if small.label in failed else "known" if small.label in known else "flat"
        print(f"{small.label:24} {verdict:5} {describe(small, large, checker.roots)}")
    for finding in reported:
        print(f"\nknown, reported ({known[finding.label]}): {finding}")
    for finding in findings:
        print(f"\n{finding}")
    for entry in bad:
        print(f"\nsuppression refused: {entry}")
    print(f"\nleak-check: {len(groups) - len(failed)} passed, {len(failed)} failed")
    return 1 if findings or bad else 0


if __name__ == "__main__":
    sys.exit(main())
