"""What a benchmark file writes its cases with, and how a case is timed.

A case times the same work twice: the anchor (what we are measured against: a
C loop over the same library, the stdlib doing the same job) and the subject
(our module doing it). The two are timed in interleaved pairs, anchor then
subject then anchor again, so that whatever else the machine does at a moment
weighs on both sides of a pair alike. A pair's ratio is subject time ÷ anchor
time; a case's figure is the median of its pairs' ratios, with their min and
max as its spread. Smaller is better: under 1 we are faster than the anchor.

The cyclic garbage collector is off while a pair is timed and runs between
pairs, as timeit keeps it off; the objects a benchmark file builds for its
cases are frozen out of its way first (see run.py).
"""

import ctypes
import gc
import itertools
import math
import os
import statistics
import time
from pathlib import Path
from typing import Callable, NamedTuple


class Case(NamedTuple):
    """One figure: the anchor and the subject doing the same work.

    number is the calls per timed sample; by default it is chosen after the
    warm-up so that a sample lasts about Settings.sample. goal, when the case
    has one, is the ratio the subject must stay at or under. per is how many
    operations one call of either side does (its inner loop's count): the
    times are reported per operation."""
    label: str
    anchor: Callable[[], object]
    subject: Callable[[], object]
    number: int | None = None
    goal: float | None = None
    per: int = 1


class Settings(NamedTuple):
    budget: float = 2.0     # seconds of timed pairs a case gets once it has min_pairs
    min_pairs: int = 9
    max_pairs: int = 101
    sample: float = 0.02    # seconds a calibrated sample aims at


class Figure(NamedTuple):
    subsystem: str
    label: str
    median: float           # median of the pairs' ratios (subject ÷ anchor)
    min: float
    max: float
    anchor: float           # median seconds per operation of each side
    subject: float
    pairs: int
    goal: float | None = None
    per: int = 1

    @property
    def met(self):
        return None if self.goal is None else self.median <= self.goal

    def as_json(self):
        return {**self._asdict(), "met": self.met}


def timed(fn, number, clock):
    """Seconds per call of fn over number calls."""
    if number == 1:
        start = clock()
        fn()
        return clock() - start
    calls = itertools.repeat(None, number)
    start = clock()
    for _ in calls:
        fn()
    return (clock() - start) / number


def calibrated(fn, target, clock):
    """The calls per sample that make a sample last about target seconds."""
    once = timed(fn, 1, clock)
    if once <= 0:
        return 1000
    return max(1, min(1_000_000, math.ceil(target / once)))


def time_pairs(case, settings=Settings(), clock=time.perf_counter):
    """The (anchor, subject) seconds per call of each timed pair, in order."""
    case.anchor()   # warm-up: lazy imports, first-touch pages, caches
    case.subject()
    anchor_number = case.number or calibrated(case.anchor, settings.sample, clock)
    subject_number = case.number or calibrated(case.subject, settings.sample, clock)
    enabled = gc.isenabled()
    pairs = []
    try:
        gc.collect()
        gc.disable()
        started = clock()
        while len(pairs) < settings.max_pairs and (
                len(pairs) < settings.min_pairs or clock() - started < settings.budget):
            anchor = timed(case.anchor, anchor_number, clock)
            subject = timed(case.subject, subject_number, clock)
            pairs.append((anchor, subject))
            gc.collect()
    finally:
        if enabled:
            gc.enable()
    return pairs


def figure(subsystem, case, pairs):
    ratios = [subject / anchor if anchor > 0 else math.inf for anchor, subject in pairs]
    return Figure(subsystem, case.label, statistics.median(ratios), min(ratios), max(ratios),
                  statistics.median(a for a, _ in pairs) / case.per,
                  statistics.median(s for _, s in pairs) / case.per, len(pairs), case.goal, case.per)


def measure(subsystem, case, settings=Settings(), clock=time.perf_counter):
    return figure(subsystem, case, time_pairs(case, settings, clock))


def significant(value):
    """value to three significant digits, trailing zeros kept: 1.00, 12.0, 255."""
    return f"{value:#.3g}".rstrip(".") if value < 1000 else f"{value:.0f}"


def seconds(value):
    for unit, scale in (("s", 1), ("ms", 1e-3), ("µs", 1e-6)):
        if value >= scale:
            return f"{significant(value / scale)} {unit}"
    return f"{significant(value / 1e-9)} ns"


ratio = significant


def build_dir():
    """The build folder the staged modules come from."""
    return Path(os.environ.get("NATIVE_BUILD_DIR", Path(__file__).resolve().parent.parent / "build"))


def bench_lib_dir():
    """Where the subsystems' bench/CMakeLists.txt build the anchors and floors:
    the tests' side of the build (test-stage/bench-lib), never beside what ships."""
    return build_dir() / "test-stage" / "bench-lib"


def bench_library(name):
    """A subsystem's anchor library (built by its bench/CMakeLists.txt)."""
    return ctypes.CDLL(str(bench_lib_dir() / f"lib{name}.so"))
