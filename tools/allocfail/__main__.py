"""``python -m allocfail [SUBSYSTEM|SWEEP...]``: sweeps the paths the
subsystems declare in ``<subsystem>/tests/alloc_sweep.py`` (all of them by
default) against the build in NATIVE_BUILD_DIR, prints one line per sweep
and then each finding with the command that reproduces it. Exit status 1
when anything was found, 2 when a path could not be swept at all.

    --points N     allocations failed per path, spread over its count
                   (default 300; 0: every one)
    --jobs N       runs at once (default: half the processors)
    --from FILE    the sweeps of this file instead (a SWEEPS list)
    --list         the sweeps, one a line
    --out DIR      snippets and reports (default: <build>/allocfail)
"""

import argparse
import importlib.util
import sys
from pathlib import Path

from . import FINDINGS, Runner, Session, crash_site, default_jobs, repo_root


def load_sweeps(path):
    spec = importlib.util.spec_from_file_location(f"alloc_sweep_{path.parent.parent.name}", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return list(module.SWEEPS)


def discover(root):
    """(subsystem, sweep) for every subsystem's declared paths."""
    found = []
    for path in sorted(Path(root).glob("*/tests/alloc_sweep.py")):
        found += [(path.parent.parent.name, s) for s in load_sweeps(path)]
    return found


def pick(found, names):
    if not names:
        return [s for _, s in found]
    known = {s.name for _, s in found} | {sub for sub, _ in found}
    unknown = [n for n in names if n not in known]
    if unknown:
        sys.exit(f"unknown subsystem or sweep: {', '.join(unknown)}; known: {', '.join(sorted(known))}")
    return [s for sub, s in found if sub in names or s.name in names]


def main(argv=None):
    parser = argparse.ArgumentParser(prog="./run alloc-sweep",
                                     description="Fail each allocation of the modules' paths in turn.")
    parser.add_argument("names", nargs="*", metavar="SUBSYSTEM|SWEEP")
    parser.add_argument("--points", type=int, default=300)
    parser.add_argument("--jobs", type=int, default=default_jobs())
    parser.add_argument("--from", dest="source", type=Path)
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--out", type=Path)
    # The run script builds the sanitizer tree for this one and says so in
    # NATIVE_BUILD_DIR; nothing more to do here.
    parser.add_argument("--sanitize", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)

    found = ([("", s) for s in load_sweeps(args.source.resolve())] if args.source
             else discover(repo_root()))
    sweeps = pick(found, args.names)
    if args.list:
        for s in sweeps:
            print(s.name)
        return 0
    runner = Runner()
    out = (args.out or runner.build / "allocfail").resolve()
    print(f"sweeping {len(sweeps)} path(s), up to {args.points or 'every'} allocation(s) each, "
          f"{args.jobs} run(s) at a time; snippets and reports in {out}", flush=True)

    def report(result):
        found = len(result.groups())
        print(result.summary() + (f" -> {found} finding(s)" if found else ""), flush=True)

    session = Session(runner, out, args.jobs, args.points)
    try:
        results = session.sweep(sweeps, report)
    finally:
        session.close()

    status = 0
    for result in results:
        if result.error:
            print(f"\n== {result.sweep.name} could not be swept: {result.error}")
            status = 2
            continue
        groups = result.groups()
        if groups:
            status = max(status, 1)
            print(f"\n== {result.sweep.name}: {len(groups)} finding(s); the snippet, {result.script}:")
            print("    " + result.script.read_text().strip().replace("\n", "\n    "))
            for outcomes in groups.values():
                print()
                print(result.describe(outcomes))
        elsewhere = result.groups(result.elsewhere)
        if elsewhere:
            print(f"\n-- {result.sweep.name}: bad ends that are not ours (not findings):")
            for outcomes in elsewhere.values():
                first = outcomes[0]
                shown = ", ".join(str(o.n) for o in outcomes[:8]) + (" ..." if len(outcomes) > 8 else "")
                died = f"; died in {crash_site(first)}" if first.crash else ""
                print(f"   {len(outcomes):4} x {first}: {first.blame}{died} (N = {shown}; {result.save(first)})")
        others = {}
        for o in result.outcomes:
            if o.kind == "exception":
                others.setdefault(o.detail, []).append(o.n)
        if others:
            print(f"\n-- {result.sweep.name}: exceptions other than MemoryError (accepted; for review):")
            for detail, points in sorted(others.items(), key=lambda kv: -len(kv[1])):
                shown = ", ".join(map(str, points[:8])) + (" ..." if len(points) > 8 else "")
                print(f"   {len(points):4} x {detail[:150]}  (N = {shown})")
    found = sum(len(r.groups()) for r in results)
    elsewhere = sum(len(r.elsewhere) for r in results)
    runs = sum(len(r.outcomes) for r in results)
    print(f"\n{runs} runs over {len(results)} path(s): {found} finding(s) (runs ending in "
          f"{', '.join(FINDINGS)} in our code); {elsewhere} bad end(s) put down to the interpreter, "
          f"the C library or a wrapped library")
    return status


if __name__ == "__main__":
    sys.exit(main())
