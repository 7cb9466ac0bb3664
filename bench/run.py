"""Runs every benchmark and prints each one's ratio to its anchor.

A benchmark is a module ``bench/bench_<name>.py`` with a function ``cases()``
returning ``Case`` tuples: a label, the anchor (the thing we are measured
against, e.g. a pure-Python equivalent) and the subject (our module doing the
same work). Both are timed in the same run, each as the median of several
repeats, and the ratio printed is anchor time / subject time: above 1 means we
are faster.

    ./run bench [NAME...]
"""

import importlib.util
import statistics
import sys
import time
from pathlib import Path
from typing import Callable, NamedTuple


class Case(NamedTuple):
    label: str
    anchor: Callable[[], object]
    subject: Callable[[], object]
    number: int = 1       # calls per timed repeat
    repeats: int = 7


def median_seconds(fn, number, repeats):
    fn()  # warm caches and lazy imports
    samples = []
    for _ in range(repeats):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        samples.append((time.perf_counter() - start) / number)
    return statistics.median(samples)


def load(path):
    spec = importlib.util.spec_from_file_location(path.stem, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def main(names):
    here = Path(__file__).parent
    sys.path.insert(0, str(here))
    paths = sorted(here.glob("bench_*.py"))
    if names:
        paths = [p for p in paths if p.stem.removeprefix("bench_") in names]
    if not paths:
        print("no benchmarks")
        return 0
    print(f"{'benchmark':48} {'anchor':>12} {'ours':>12} {'ratio':>8}")
    for path in paths:
        try:
            cases = load(path).cases()
        except ImportError as exc:  # that subsystem was not built (ONLY=...)
            print(f"{path.stem.removeprefix('bench_')}: skipped ({exc})")
            continue
        for case in cases:
            anchor = median_seconds(case.anchor, case.number, case.repeats)
            ours = median_seconds(case.subject, case.number, case.repeats)
            label = f"{path.stem.removeprefix('bench_')}: {case.label}"
            print(f"{label:48} {anchor * 1e3:10.3f}ms {ours * 1e3:10.3f}ms {anchor / ours:7.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
