"""``python -m fuzz [TARGET...] [--seconds N] [--jobs N]``: runs each target's
fork server against the build in NATIVE_BUILD_DIR (``./run fuzz`` sets up the
sanitizer build and its environment first), several targets at a time, and
prints per target the inputs run, inputs per second and findings. Exit status
1 when anything was found; each finding's saved input is printed.

    --list              the targets, one a line
    --replay FILE...    run saved inputs through the one target named
    --out DIR           where queues and findings go (default: <build>/fuzz)
    --coverage          the coverage-guided targets under libFuzzer instead
                        (the clang tree in NATIVE_FUZZ_BUILD_DIR)
"""

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

from .drivers import discover


def repo_root():
    return Path(os.environ.get("NATIVE_REPO_ROOT", Path(__file__).resolve().parents[2])).resolve()


def source_root(build):
    """The source tree the build was configured from (its sanitizer reports
    name those paths)."""
    cache = Path(build) / "CMakeCache.txt"
    if cache.exists():
        for line in cache.read_text().splitlines():
            if line.startswith("CMAKE_HOME_DIRECTORY:"):
                return line.split("=", 1)[1]
    return None


def pick(drivers, names):
    if not names:
        return drivers
    by_name = {d.name: d for d in drivers}
    unknown = [n for n in names if n not in by_name and not any(d.subsystem == n for d in drivers)]
    if unknown:
        sys.exit(f"unknown fuzz target(s): {', '.join(unknown)}; known: {', '.join(by_name)}")
    return [d for d in drivers if d.name in names or d.subsystem in names]


def run_servers(root, drivers, args, out):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(root / "tools"), env.get("PYTHONPATH")]))
    extra = []
    build = env.get("NATIVE_BUILD_DIR")
    src = source_root(build) if build else None
    if src:
        extra += ["--source-root", src]
    if args.seed is not None:
        extra += ["--seed", str(args.seed)]
    pending = list(drivers)
    running = {}
    results = []
    while pending or running:
        while pending and len(running) < args.jobs:
            driver = pending.pop(0)
            log_dir = out / driver.name
            log_dir.mkdir(parents=True, exist_ok=True)
            log = open(log_dir / "server.log", "w")
            command = [sys.executable, "-m", "fuzz.server", "--root", str(root), "--target", driver.name,
                       "--out", str(out), "--seconds", str(args.seconds),
                       "--minimise-seconds", str(args.minimise_seconds)] + extra
            proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=log, env=env, text=True)
            running[proc] = (driver, log, time.monotonic())
        time.sleep(0.2)
        for proc in [p for p in running if p.poll() is not None]:
            driver, log, started = running.pop(proc)
            log.close()
            output = proc.stdout.read()
            summary = None
            for line in output.splitlines():
                if line.startswith("{"):
                    summary = json.loads(line)
            if summary is None or proc.returncode != 0:
                text = (out / driver.name / "server.log").read_text()[-4000:]
                summary = {"target": driver.name, "subsystem": driver.subsystem, "inputs": 0, "rate": 0,
                           "seconds": round(time.monotonic() - started, 1), "skipped": 0,
                           "findings": [{"signature": f"the fork server failed ({proc.returncode})",
                                         "kind": "server", "file": str(out / driver.name / "server.log"),
                                         "input": text, "count": 1, "size": 0}]}
            results.append(summary)
            print(line_for(summary), flush=True)
    return results


def line_for(s):
    found = len(s["findings"])
    skipped = f", {s['skipped']} skipped as known library hangs" if s.get("skipped") else ""
    return (f"{s['target']:<18} {s['inputs']:>11,} inputs {s['rate']:>9,.0f}/s "
            f"{found} finding{'s' if found != 1 else ''}{skipped}")


def print_findings(results):
    any_found = False
    for s in results:
        for f in s["findings"]:
            any_found = True
            after = f" first after {f['found_after']} s," if "found_after" in f else ""
            print(f"\n== {s['target']}: {f['signature']} ({after} seen {f['count']} time(s))")
            if f.get("kind") == "server":
                print(f["input"])
                continue
            print(f"   saved input: {f['file']} ({f['size']} bytes, from {f.get('original_size', '?')})")
            report = Path(f["file"]).with_suffix(".txt")
            if report.exists():
                print(f"   report: {report}")
            data = f["input"].encode("latin-1")
            print(f"   input: {data!r}{' ...' if f['size'] > len(data) else ''}")
            if not f.get("reproducible", True):
                print("   (it did not fail alone: it needed the inputs before it in the batch)")
    return any_found


def replay(root, drivers, args):
    if len(drivers) != 1:
        sys.exit("--replay takes exactly one target")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(root / "tools"), env.get("PYTHONPATH")]))
    status = 0
    for name in args.replay:
        result = subprocess.run([sys.executable, "-m", "fuzz.replay", "--root", str(root),
                                 "--target", drivers[0].name, name], env=env)
        if result.returncode != 0:
            print(f"{name}: failed with status {result.returncode}")
            status = 1
    return status


def main(argv=None):
    parser = argparse.ArgumentParser(prog="./run fuzz", description="Fuzz the modules' parsers.")
    parser.add_argument("targets", nargs="*", metavar="TARGET")
    parser.add_argument("--seconds", type=float, default=60, help="per target (default 60)")
    parser.add_argument("--jobs", type=int, default=os.cpu_count(), help="targets run at once")
    parser.add_argument("--minimise-seconds", type=float, default=60)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--out", default=None)
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--replay", nargs="+", metavar="FILE")
    parser.add_argument("--coverage", action="store_true")
    args = parser.parse_args(argv)
    root = repo_root()
    drivers = pick(discover(root), args.targets)
    if args.list:
        for d in drivers:
            if not args.coverage or d.coverage_guided:
                print(d.name)
        return 0
    if args.replay:
        return replay(root, drivers, args)
    if args.coverage:
        from .coverage import run_coverage
        return run_coverage(root, [d for d in drivers if d.coverage_guided], args)
    build = os.environ.get("NATIVE_BUILD_DIR", str(root / "build-asan"))
    out = Path(args.out or Path(build) / "fuzz").resolve()
    out.mkdir(parents=True, exist_ok=True)
    print(f"fuzzing {len(drivers)} target(s) for {args.seconds:g} s each, {args.jobs} at a time; "
          f"output in {out}", flush=True)
    results = run_servers(root, drivers, args, out)
    total = sum(s["inputs"] for s in results)
    print(f"{'total':<18} {total:>11,} inputs")
    (out / "summary.json").write_text(json.dumps(results, indent=1))
    if print_findings(results):
        print("\nfindings are kept under", out, "(<target>/findings/); once mended, copy the input to "
              "<subsystem>/tests/fuzz-cases/<target>/ as a regression case.")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
