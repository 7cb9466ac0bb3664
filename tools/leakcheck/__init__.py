"""The leak check: each module's workloads run at two sizes in fresh
interpreters under LeakSanitizer, and only what grows with the work counts.

A workload is a path a subsystem declares for the allocation sweep
(``<subsystem>/tests/alloc_sweep.py``): its set-up and prepare once, then its
body again and again. Each runs alone at SMALL and at LARGE rounds, and all of
them together (the mixed run) at the same two sizes. Two measures:

* LeakSanitizer, its runtime preloaded into the child interpreter alone (the
  child drops it from its environment before its code starts anything): of
  its report, only the stacks through our sources count, a stack counts once
  its objects leaked at LARGE outnumber those at SMALL (what is made once and
  kept, a cache or a type, leaks the same at both), and suppressions.txt
  names functions of the interpreter and the wrapped libraries only, each
  refused when it names a symbol our modules define or a frame of our sources.
* The objects the collector tracks and the blocks the interpreter's allocator
  holds (tracemalloc), after the warm-up and after the rounds, since the
  sanitizer cannot see a leaked reference to a live Python object: a growth
  that is larger at LARGE than at SMALL by more than noise is a reference leak.
"""

import contextlib
import json
import os
import re
import subprocess
import sys
import tempfile
import textwrap
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path

SMALL, LARGE = 10, 50
WARM = 5
SUPPRESSIONS = Path(__file__).with_name("suppressions.txt")
# What a leak of one object every few rounds adds between SMALL and LARGE;
# below it is noise (free lists, caches filling, type caches and dict keys
# made once in a while, the allocator's bookkeeping).
MIN_OBJECTS = (LARGE - SMALL) // 4
MIN_BLOCKS = (LARGE - SMALL) // 2
_MARK = "leak-check: "

CHILD = """\
import os
# The sanitizer runtime belongs to this interpreter alone: nothing it starts
# (dbus-daemon, apt's methods, journalctl) may load it.
os.environ.pop("LD_PRELOAD", None)
WORKLOADS = {workloads!r}
ROUNDS = {rounds}
_spaces = []
for _name, _fixture, _prepare, _body in WORKLOADS:
    _space = {{"__name__": "__main__", "FIXTURE": _fixture}}
    exec(compile(_prepare, _name + " (prepare)", "exec"), _space)
    _spaces.append((_space, compile(_body, _name, "exec")))


def work():
    for _space, _code in _spaces:
        exec(_code, _space)


def measure(work, warm, rounds):
    import gc
    import tracemalloc
    for _ in range(warm):
        work()
    gc.collect()
    objects = len(gc.get_objects())
    tracemalloc.start()
    blocks, traced = len(tracemalloc.take_snapshot().traces), tracemalloc.get_traced_memory()[0]
    for _ in range(rounds):
        work()
    gc.collect()
    grown = {{"objects": len(gc.get_objects()) - objects,
              "blocks": len(tracemalloc.take_snapshot().traces) - blocks,
              "traced": tracemalloc.get_traced_memory()[0] - traced}}
    tracemalloc.stop()
    return grown


import json
print({mark!r} + json.dumps(measure(work, {warm}, ROUNDS)), flush=True)
"""


@dataclass(frozen=True)
class Frame:
    function: str
    location: str  # file:line, or the object and offset when unsymbolised

    def in_sources(self, roots):
        path = self.location.rsplit(":", 2)[0]
        return any(path.startswith(root) for root in roots) and "/tests/" not in path


@dataclass
class Leak:
    kind: str          # "Direct" or "Indirect"
    size: int
    objects: int
    frames: tuple

    @property
    def key(self):
        return (self.kind, tuple(f.function for f in self.frames))

    def describe(self):
        return "\n".join(f"    #{i} {f.function} {f.location}" for i, f in enumerate(self.frames))


_HEAD = re.compile(r"^(Direct|Indirect) leak of (\d+) byte\(s\) in (\d+) object\(s\) allocated from:")
_FRAME = re.compile(r"^\s*#\d+ 0x[0-9a-f]+ in (.+?) (\S+)$|^\s*#\d+ 0x[0-9a-f]+ \((\S+)\)$")


def parse_report(text):
    """The leaks of one LeakSanitizer report."""
    leaks, current = [], None
    for line in text.splitlines():
        head = _HEAD.match(line)
        if head:
            current = Leak(head[1], int(head[2]), int(head[3]), ())
            leaks.append(current)
            continue
        frame = _FRAME.match(line) if current is not None else None
        if frame:
            current.frames += (Frame(frame[1], frame[2]) if frame[1] else Frame("??", frame[3]),)
        elif current is not None and not line.strip():
            current = None
    return leaks


@dataclass
class Run:
    label: str
    rounds: int
    returncode: int = 0
    growth: dict = field(default_factory=dict)
    leaks: list = field(default_factory=list)
    stderr: str = ""


@dataclass
class Finding:
    label: str
    what: str
    detail: str

    def __str__(self):
        return f"{self.label}: {self.what}\n{self.detail}"


def source_roots(root):
    root = str(Path(root).resolve())
    return (root + "/",)


def ours(leak, roots):
    return any(f.in_sources(roots) for f in leak.frames)


def compare(label, small, large, roots):
    """The findings of one workload's two runs."""
    found = []
    for run in (small, large):
        if run.returncode != 0 or not run.growth:
            found.append(Finding(label, f"the run of {run.rounds} rounds failed ({run.returncode})",
                                 run.stderr[-3000:]))
    if found:
        return found
    at_small = {}
    for leak in small.leaks:
        if ours(leak, roots):
            at_small[leak.key] = at_small.get(leak.key, 0) + leak.objects
    at_large = {}
    for leak in large.leaks:
        if ours(leak, roots):
            previous = at_large.get(leak.key)
            at_large[leak.key] = (leak if previous is None else
                                  Leak(leak.kind, leak.size + previous.size, leak.objects + previous.objects,
                                       leak.frames))
    for key, leak in sorted(at_large.items(), key=lambda item: -item[1].size):
        before = at_small.get(key, 0)
        if leak.objects > before:
            found.append(Finding(label, f"{leak.kind.lower()} leak growing with the work: {before} objects "
                                        f"after {small.rounds} rounds, {leak.objects} ({leak.size} bytes) "
                                        f"after {large.rounds}", leak.describe()))
    for measure, floor, unit in (("objects", MIN_OBJECTS, "objects the collector tracks"),
                                 ("blocks", MIN_BLOCKS, "blocks the interpreter's allocator holds")):
        grown = large.growth[measure] - small.growth[measure]
        if grown > floor:
            found.append(Finding(label, f"reference leak: {small.growth[measure]} more {unit} after "
                                        f"{small.rounds} rounds, {large.growth[measure]} after {large.rounds}",
                                 "    (a reference our code takes and never gives back)"))
    return found


def defined_symbols(build):
    """The symbols our shipped modules define (demangled)."""
    names = set()
    for module in Path(build, "stage").rglob("*.so"):
        out = subprocess.run(["nm", "-C", "--defined-only", str(module)], capture_output=True, text=True).stdout
        for line in out.splitlines():
            parts = line.split(" ", 2)
            if len(parts) == 3:
                names.add(parts[2])
    return names


def suppression_patterns(path=SUPPRESSIONS):
    entries = []
    for line in path.read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            kind, _, pattern = line.partition(":")
            entries.append((kind, pattern))
    return entries


def _matches(pattern, text):
    """LeakSanitizer's matching: '*' any text, the pattern found anywhere."""
    regex = ".*".join(re.escape(part) for part in pattern.split("*"))
    return re.search(regex, text) is not None


def check_suppressions(build, leaks, roots, path=SUPPRESSIONS):
    """The suppressions that could hide a leak of ours: an entry that is no
    'leak:' of a function, names a whole library, or matches a symbol our
    modules define or a frame of our sources in any stack seen."""
    bad = []
    symbols = defined_symbols(build)
    frames = {f for leak in leaks for f in leak.frames if f.in_sources(roots)}
    for kind, pattern in suppression_patterns(path):
        if kind != "leak" or pattern.endswith(".so") or ".so." in pattern or "/" in pattern:
            bad.append(f"{kind}:{pattern}: not one function (a leak is suppressed when any frame matches)")
            continue
        hits = sorted(s for s in symbols if _matches(pattern, s))[:3]
        hits += sorted({f"{f.function} {f.location}" for f in frames if _matches(pattern, f.function)})[:3]
        if hits:
            bad.append(f"leak:{pattern}: matches our code: {', '.join(hits)}")
    return bad


class Checker:
    def __init__(self, build, root, python=sys.executable, preload="", out=None, jobs=4):
        self.build, self.root, self.python, self.preload = Path(build), Path(root), python, preload
        self.out = Path(out or self.build / "leak-check")
        self.out.mkdir(parents=True, exist_ok=True)
        self.jobs = jobs
        self.roots = source_roots(root)
        self.stack = contextlib.ExitStack()

    def close(self):
        self.stack.close()

    def fixture(self, sweep):
        if not sweep.setup:
            return {}
        scratch = Path(self.stack.enter_context(tempfile.TemporaryDirectory(prefix=f"leak-{sweep.name}-")))
        made = sweep.setup(scratch)
        return self.stack.enter_context(made) if hasattr(made, "__enter__") else made

    def environment(self, logs):
        env = dict(os.environ)
        env["LD_PRELOAD"] = self.preload
        env.pop("PYTHONMALLOC", None)  # pymalloc's arenas: the sanitizer sees C allocations, tracemalloc the rest
        env["ASAN_OPTIONS"] = ":".join([
            "detect_leaks=1", "leak_check_at_exit=1", "exitcode=23", "abort_on_error=0",
            "detect_odr_violation=0",
            "fast_unwind_on_malloc=0", "malloc_context_size=40", "print_suppressions=0",
            f"suppressions={SUPPRESSIONS}", f"log_path={logs}/lsan"])
        env["LSAN_OPTIONS"] = f"suppressions={SUPPRESSIONS}:print_suppressions=0"
        env["PYTHONHASHSEED"] = "0"
        return env

    def run(self, label, workloads, rounds):
        folder = self.out / label / str(rounds)
        folder.mkdir(parents=True, exist_ok=True)
        for old in folder.glob("lsan*"):
            old.unlink()
        script = folder / "workload.py"
        script.write_text(CHILD.format(workloads=workloads, rounds=rounds, warm=WARM, mark=_MARK))
        proc = subprocess.run([self.python, str(script)], capture_output=True, text=True,
                              env=self.environment(folder), cwd=folder, timeout=1200)
        run = Run(label, rounds, stderr=proc.stderr)
        head, _, line = proc.stdout.rpartition(_MARK)
        if line:
            run.growth = json.loads(line)
        for report in folder.glob("lsan*"):
            run.leaks += parse_report(report.read_text(errors="replace"))
        # A leak report ends the interpreter with the sanitizer's exit code.
        run.returncode = 0 if proc.returncode in (0, 23) and run.growth else proc.returncode
        return run

    def check(self, groups):
        """groups: (label, [(name, fixture, prepare, body), ...]); runs every
        group at both sizes, returns the findings and every leak seen."""
        jobs = [(label, workloads, rounds) for label, workloads in groups for rounds in (SMALL, LARGE)]
        with ThreadPoolExecutor(self.jobs) as pool:
            runs = list(pool.map(lambda job: self.run(*job), jobs))
        found, leaks, pairs = [], [], []
        for i in range(0, len(runs), 2):
            small, large = runs[i], runs[i + 1]
            found += compare(small.label, small, large, self.roots)
            leaks += small.leaks + large.leaks
            pairs.append((small, large))
        return found, leaks, pairs


def describe(small, large, roots):
    """What a workload's two runs measured, for its line."""
    if not (small.growth and large.growth):
        return "did not run"
    once = len({leak.key for leak in large.leaks if ours(leak, roots)})
    return (f"objects +{small.growth['objects']}/+{large.growth['objects']}, "
            f"blocks +{small.growth['blocks']}/+{large.growth['blocks']} "
            f"({small.growth['traced']}/{large.growth['traced']} B), "
            f"{once} stacks of ours kept")


def workload(sweep, fixture):
    return (sweep.name, fixture, textwrap.dedent(sweep.prepare).strip(), textwrap.dedent(sweep.body).strip())
