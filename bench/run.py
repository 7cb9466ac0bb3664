"""Runs the subsystems' benchmarks and prints each case's ratio to its anchor.

Each subsystem keeps its benchmark beside its code, as
``<subsystem>/bench/bench_<name>.py``: a module with a function ``cases()``
returning ``harness.Case``s. A file whose module was not built (ImportError
while loading it or building its cases) is skipped.

    ./run bench [SUBSYSTEM...] [--json FILE] [--compare OLD.json] [-k TEXT]
                [--budget SECONDS] [--cpu N|none] [--random-layout]
    bench/run.py --diff OLD.json NEW.json

SUBSYSTEM is a folder name, as ONLY takes them (ONLY, when set, is the
default). --json writes the figures, --compare prints them beside an earlier
run's, --diff sets two saved runs side by side without running anything, -k
keeps the cases whose label contains TEXT.
"""

import argparse
import ctypes
import gc
import importlib.util
import json
import os
import platform
import subprocess
import sys
import tempfile
import time
import traceback
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import harness  # noqa: E402

# Two runs whose medians differ by more than this are not the same figure.
DRIFT = 0.15

LABEL_WIDTH = 60


def repo_root():
    return Path(os.environ.get("NATIVE_REPO_ROOT") or HERE.parent)


def discover(root):
    """{subsystem folder: its benchmark files}, in folder order."""
    found = {}
    for path in sorted(root.glob("*/bench/bench_*.py")):
        found.setdefault(path.parent.parent.name, []).append(path)
    return found


def load(path):
    spec = importlib.util.spec_from_file_location(path.stem, path)
    module = importlib.util.module_from_spec(spec)
    sys.path.insert(0, str(path.parent))
    try:
        spec.loader.exec_module(module)
    finally:
        sys.path.remove(str(path.parent))
    return module


def pin(cpu):
    """Keeps the process (and what it starts) on one processor: no migrations
    between the two sides of a pair. Returns the processor, or None."""
    if cpu == "none" or not hasattr(os, "sched_setaffinity"):
        return None
    allowed = sorted(os.sched_getaffinity(0))
    chosen = int(cpu) if cpu is not None else allowed[-1]
    if chosen not in allowed:
        raise SystemExit(f"--cpu {chosen}: not one of this process's processors {allowed}")
    os.sched_setaffinity(0, {chosen})
    return chosen


ADDR_NO_RANDOMIZE = 0x0040000


def fixed_layout():
    """Turns off address-space randomisation for the processes started from
    here on, and fixes their hash seed. A case's figure can move by a fifth
    from one process to the next with where its objects land (which slots of
    a dict an address hashes to, which cache lines collide) and with the
    order string hashes give dicts; with both fixed, a run repeats the
    previous one. True when randomisation could be turned off."""
    os.environ["PYTHONHASHSEED"] = "0"
    try:
        personality = ctypes.CDLL(None, use_errno=True).personality
        personality.argtypes = [ctypes.c_ulong]
        current = personality(0xFFFFFFFF)
        return current != -1 and personality(current | ADDR_NO_RANDOMIZE) != -1
    except (OSError, AttributeError):
        return False


def header(settings, cpu, layout):
    where = f"pinned to processor {cpu}" if cpu is not None else "not pinned"
    load1, load5, _ = os.getloadavg()
    return (
        "ratio = our time ÷ the anchor's time for the same work: smaller is better, under 1 we are faster;\n"
        "a goal reads: the ratio must be at or under it.\n"
        f"Each ratio is the median of {settings.min_pairs} or more interleaved pairs (anchor, ours, anchor, "
        "ours, … after a warm-up\nof each), the pairs' min–max beside it; times are each side's median per "
        "operation. Each benchmark\nfile runs in a process of its own "
        f"({layout}); gc off while timing;\n{where}; load {load1:.1f}/{load5:.1f}.\n\n"
        f"{'case':{LABEL_WIDTH}} {'anchor':>9} {'ours':>9} {'ratio':>6}  {'min–max':13} goal")


def row(fig):
    spread = f"{harness.ratio(fig.min)}–{harness.ratio(fig.max)}"
    goal = "" if fig.goal is None else f"≤ {fig.goal:g} {'met' if fig.met else 'missed'}"
    return (f"  {fig.label:{LABEL_WIDTH - 2}} {harness.seconds(fig.anchor):>9} "
            f"{harness.seconds(fig.subject):>9} {harness.ratio(fig.median):>6}  {spread:13} {goal}").rstrip()


def run_file(subsystem, path, settings, match):
    """Times one benchmark file's cases, printing each figure as it comes:
    (figures, problems)."""
    figures, problems = [], []
    try:
        cases = load(path).cases()
    except ImportError as exc:  # that subsystem was not built (ONLY=...)
        print(f"  skipped {path.name}: {exc}", flush=True)
        return figures, problems
    except Exception:
        problems.append(f"{subsystem}/{path.name}: setting up failed")
        print(f"  {path.name}: setting up failed\n{traceback.format_exc()}", flush=True)
        return figures, problems
    if match:
        cases = [c for c in cases if match in c.label]
    # What the file built for its cases stays alive throughout: out of the
    # collector's way, so that a collection between pairs costs little.
    gc.collect()
    gc.freeze()
    for case in cases:
        try:
            fig = harness.measure(subsystem, case, settings)
        except Exception:
            problems.append(f"{subsystem}: {case.label}: failed")
            print(f"  {case.label}: failed\n{traceback.format_exc()}", flush=True)
            continue
        figures.append(fig.as_json())
        print(row(fig), flush=True)
    return figures, problems


def worker(argv):
    """run.py --worker SUBSYSTEM FILE SETTINGS OUT: one file's cases, timed
    in a process of their own; the figures and problems go to OUT as JSON."""
    subsystem, path, options, out = argv
    options = json.loads(options)
    settings = harness.Settings(**options["settings"])
    figures, problems = run_file(subsystem, Path(path), settings, options["match"])
    with open(out, "w") as f:
        json.dump({"figures": figures, "problems": problems}, f)
    return 0


def run_in_own_process(subsystem, path, settings, match):
    """Each file runs in a fresh interpreter, so that no file's figures depend
    on what the files before it left in the process (its heap, its imports,
    its collector's state), and a file timed alone times the same."""
    with tempfile.TemporaryDirectory(prefix="bench-run-") as folder:
        out = Path(folder) / "figures.json"
        options = json.dumps({"settings": settings._asdict(), "match": match})
        done = subprocess.run([sys.executable, str(Path(__file__).resolve()), "--worker", subsystem,
                               str(path), options, str(out)])
        if not out.exists():
            return [], [f"{subsystem}/{path.name}: ended with status {done.returncode}"]
        result = read_json(out)
    return result["figures"], result["problems"]


def key(fig):
    return f"{fig['subsystem']}: {fig['label']}"


def comparison(old, new, old_name, new_name):
    """Before and after, side by side: each case's median and spread."""
    before = {key(f): f for f in old["figures"]}
    after = {key(f): f for f in new["figures"]}
    names = list(after) + [n for n in before if n not in after]
    width = max(map(len, names), default=4)
    lines = [f"\nbefore: {old_name}\nafter:  {new_name}\n"
             f"{'case':{width}} {'before':>7} {'min–max':13} {'after':>7} {'min–max':13} change"]
    for name in names:
        b, a = before.get(name), after.get(name)
        cells = []
        for f in (b, a):
            if f is None:
                cells += ["-", ""]
            else:
                cells += [harness.ratio(f["median"]),
                          f"{harness.ratio(f['min'])}–{harness.ratio(f['max'])}"]
        change = ""
        if a and b:
            delta = a["median"] / b["median"] - 1
            change = f"{delta:+.0%}" + ("  beyond ±15 %" if abs(delta) > DRIFT else "")
        lines.append(f"{name:{width}} {cells[0]:>7} {cells[1]:13} {cells[2]:>7} {cells[3]:13} "
                     f"{change}".rstrip())
    return "\n".join(lines)


def read_json(path):
    with open(path) as f:
        return json.load(f)


def parse(argv):
    parser = argparse.ArgumentParser(prog="./run bench", description=__doc__.split("\n\n")[0])
    parser.add_argument("subsystems", nargs="*", metavar="SUBSYSTEM")
    parser.add_argument("--json", metavar="FILE", help="write the figures to FILE")
    parser.add_argument("--compare", metavar="OLD.json", help="print this run beside an earlier one")
    parser.add_argument("--diff", nargs=2, metavar=("OLD.json", "NEW.json"),
                        help="print two saved runs side by side; runs nothing")
    parser.add_argument("-k", dest="match", metavar="TEXT", help="only cases whose label has TEXT")
    parser.add_argument("--budget", type=float, default=harness.Settings().budget,
                        help="seconds of timed pairs per case (default %(default)s)")
    parser.add_argument("--cpu", help="processor to pin to, or none (default: the last allowed)")
    parser.add_argument("--random-layout", action="store_true",
                        help="keep address randomisation and a random hash seed (figures then vary "
                             "with the layout from run to run)")
    return parser.parse_args(argv)


def main(argv):
    args = parse(argv)
    if args.diff:
        print(comparison(read_json(args.diff[0]), read_json(args.diff[1]), *args.diff))
        return 0
    old = read_json(args.compare) if args.compare else None

    root = repo_root()
    found = discover(root)
    wanted = args.subsystems or os.environ.get("ONLY", "").split()
    unknown = [name for name in wanted if name not in found]
    if unknown:
        print(f"no benchmarks for {', '.join(unknown)}; there are: {', '.join(found)}", file=sys.stderr)
        return 2
    chosen = {name: paths for name, paths in found.items() if not wanted or name in wanted}

    settings = harness.Settings(budget=args.budget)
    cpu = pin(args.cpu)
    if args.random_layout:
        layout = "address randomisation on, random hash seed"
    else:
        layout = (f"address randomisation {'off' if fixed_layout() else 'on (could not turn it off)'}, "
                  "hash seed 0")
    print(header(settings, cpu, layout), flush=True)
    figures, problems = [], []
    started = time.monotonic()
    for subsystem, paths in chosen.items():
        print(subsystem, flush=True)
        for path in paths:
            more, trouble = run_in_own_process(subsystem, path, settings, args.match)
            figures += more
            problems += trouble
    elapsed = time.monotonic() - started

    missed = [f for f in figures if f["met"] is False]
    print(f"\n{len(figures)} cases in {elapsed:.0f} s; goals met {sum(f['met'] is True for f in figures)}, "
          f"missed {len(missed)}" + "".join(f"\n  missed: {key(f)}" for f in missed))
    for problem in problems:
        print(f"  {problem}")
    result = {
        "ratio": "subject seconds / anchor seconds: median, min and max of interleaved pairs",
        "times": "anchor and subject: each side's median seconds per operation",
        "when": time.strftime("%Y-%m-%d %H:%M:%S"),
        "python": platform.python_version(),
        "cpu": cpu,
        "layout": layout,
        "load": os.getloadavg(),
        "seconds": elapsed,
        "settings": settings._asdict(),
        "figures": figures,
    }
    if args.json:
        with open(args.json, "w") as f:
            json.dump(result, f, indent=1)
            f.write("\n")
    if old is not None:
        print(comparison(old, result, args.compare, "this run"))
    return 1 if problems else 0


if __name__ == "__main__":
    if sys.argv[1:2] == ["--worker"]:
        sys.exit(worker(sys.argv[2:]))
    sys.exit(main(sys.argv[1:]))
