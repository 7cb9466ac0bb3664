"""The allocation-failure sweep: runs a code path again and again in fresh
interpreters, failing one allocation each time, the first, the second and
so on, and says what each run came to (see outcome.py for the kinds).

The shim (build/lib/liballocfail.so, preloaded first) counts allocations
once the snippet has armed it, only those our code makes (a frame of an
object of the build tree among the innermost, before the interpreter's
evaluation loop: what Python code run from our code allocates is the
interpreter's), and fails the Nth. A sweep first runs its path once failing
nothing, to count, then runs it for each N chosen (every one, or as many as
asked spread evenly over the count), in parallel. Each run's end is
classified (outcome.py); a bad end is a finding unless it is put down to the
interpreter, the C library or a wrapped library (blame.py).

A subsystem declares its paths in ``<subsystem>/tests/alloc_sweep.py`` as
``SWEEPS = [Sweep(...), ...]``; ``./run alloc-sweep [subsystem...]`` sweeps
them, and a test may run one with ``run_sweep(sweep)`` and assert that
``result.findings`` is empty.
"""

import contextlib
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Optional

from .blame import assign_blame, crash_frame
from .outcome import (ACCEPTED, FINDINGS, SHIM, Frame, Outcome, classify, read_report, read_trace,
                      sanitizer_frames)

__all__ = ["Sweep", "SweepResult", "Runner", "run_sweep", "ACCEPTED", "FINDINGS", "Outcome"]

# The snippet's frame: the shim's switches are looked up before it is armed,
# the fixture's values are a literal, the body runs at the top level so that
# what escapes it is the interpreter's to print.
SCRIPT = """\
import ctypes as _allocfail_ctypes
_allocfail = _allocfail_ctypes.CDLL(None)
_allocfail_arm, _allocfail_disarm = _allocfail.allocfail_arm, _allocfail.allocfail_disarm
FIXTURE = {fixture!r}
{prepare}
_allocfail_arm()
{body}
_allocfail_disarm()
"""


@dataclass(frozen=True)
class Sweep:
    """One code path to sweep.

    body: the code whose allocations are failed, one at a time.
    prepare: code run before, unarmed (imports and objects the body uses).
    setup: run once in the sweeping process before any run, given a scratch
        folder: returns a dict (or is a context manager yielding one) that the
        snippet sees as FIXTURE (files it made, a bus address ...).
    timeout: seconds a run may take; by default ten times what the counting
        run took, and at least 30.
    env: set for its runs over the sweep's own settings; ALLOCFAIL_SCOPE=""
        counts every allocation after arming, not only our code's.
    within: functions (by their bare names, without scope or parameters) or
        places (file:line): only the allocations made inside one of them are
        failed, those one of whose frames, from the innermost to the end of
        the innermost run of ours, is one. A targeted sweep of a path whose
        other allocations are many; the counting run traces every
        allocation for it, and finding none is an error.
    """
    name: str
    body: str
    prepare: str = ""
    setup: Optional[Callable] = None
    timeout: Optional[float] = None
    env: dict = field(default_factory=dict)
    within: tuple = ()

    def script(self, fixture):
        return SCRIPT.format(fixture=fixture, prepare=textwrap.dedent(self.prepare).strip(),
                             body=textwrap.dedent(self.body).strip())


def repo_root():
    return Path(os.environ.get("NATIVE_REPO_ROOT", Path(__file__).resolve().parents[2])).resolve()


def default_build():
    return Path(os.environ.get("NATIVE_BUILD_DIR", repo_root() / "build"))


class Runner:
    """Runs one script under the shim with one N; N = 0 only counts."""

    def __init__(self, build=None, python=sys.executable):
        given = os.path.abspath(build or default_build())
        self.build = Path(given).resolve()
        self.python = python
        self.shim = self.build / "lib" / SHIM
        # Where our objects lie: objects are named by the path they were
        # loaded from, which may run through a link.
        self.roots = tuple(sorted({str(self.build), given}))
        if not self.shim.exists():
            raise FileNotFoundError(f"{self.shim} is not built")

    def environment(self, n, report, extra=None):
        env = dict(os.environ)
        preload = env.get("LD_PRELOAD", "")
        env["LD_PRELOAD"] = " ".join(filter(None, [str(self.shim), preload]))
        if "libasan" in preload:
            # The shim comes before the sanitizer runtime, on purpose; the
            # sanitizers' frames are left raw, to be named as the shim's are.
            env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"),
                                                         "verify_asan_link_order=0:symbolize=0"]))
            env["UBSAN_OPTIONS"] = ":".join(filter(None, [env.get("UBSAN_OPTIONS"), "symbolize=0"]))
        # Every allocation of the interpreter goes to malloc, and a run
        # allocates as the one before it did.
        env.update(PYTHONMALLOC="malloc", PYTHONHASHSEED="0", PYTHONFAULTHANDLER="1",
                   ALLOCFAIL_N=str(n), ALLOCFAIL_REPORT=str(report),
                   ALLOCFAIL_SCOPE=":".join(self.roots),
                   ALLOCFAIL_STOP="_PyEval_EvalFrameDefault")
        env.update(extra or {})
        return env

    def run(self, script, n, timeout, report_dir, extra_env=None):
        report = Path(report_dir) / f"{n}.report"
        report.unlink(missing_ok=True)
        env = self.environment(n, report, extra_env)
        started = time.monotonic()
        proc = subprocess.Popen([self.python, str(script)], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, cwd=report_dir)
        timed_out = False
        try:
            _, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            timed_out = True
            # SIGABRT: faulthandler prints the Python stacks, the shim the C one.
            proc.send_signal(signal.SIGABRT)
            try:
                _, err = proc.communicate(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                _, err = proc.communicate()
        err = err.decode("utf-8", "replace")
        outcome = classify(n, proc.returncode, err, timed_out)
        text = report.read_text(errors="replace") if report.exists() else ""
        failed, outcome.call, outcome.allocation, outcome.signal, outcome.crash, counted = read_report(
            text, proc.pid, self.roots)
        if outcome.kind == "sanitizer" and not outcome.crash:
            # The sanitizer ended the process itself, after its own report.
            outcome.crash = sanitizer_frames(err, self.roots)
        outcome.extra["counted"] = counted
        if env.get("ALLOCFAIL_TRACE") == "1":
            outcome.extra["trace"] = read_trace(text, proc.pid, self.roots)
        outcome.extra["seconds"] = time.monotonic() - started
        if n and not failed:
            outcome.reached = False
            if not outcome.finding:
                outcome.kind = "unreached"
        report.unlink(missing_ok=True)
        return outcome

    def reproducer(self, script, n, extra_env=None):
        """A shell command that runs the script failing allocation n, with
        the shim's report on standard error."""
        env = self.environment(n, "/dev/stderr", extra_env)
        names = ["LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONPATH", "PYTHONMALLOC", "PYTHONHASHSEED",
                 "PYTHONFAULTHANDLER", "ALLOCFAIL_N", "ALLOCFAIL_REPORT", "ALLOCFAIL_SCOPE",
                 "ALLOCFAIL_STOP"] + sorted(extra_env or {})
        settings = " ".join(f"{name}={shlex.quote(env[name])}" for name in names if name in env)
        return f"{settings} {shlex.quote(self.python)} {shlex.quote(str(script))}"


def choose_points(count, limit):
    """Every N up to count, or limit of them spread evenly (the first and the
    last included)."""
    if count <= 0:
        return []
    if not limit or count <= limit:
        return list(range(1, count + 1))
    if limit == 1:
        return [1]
    return sorted({1 + round(i * (count - 1) / (limit - 1)) for i in range(limit)})


@dataclass
class SweepResult:
    sweep: Sweep
    script: Path
    count: int = 0
    points: list = field(default_factory=list)
    outcomes: list = field(default_factory=list)
    error: Optional[str] = None
    runner: Optional[Runner] = None
    timeout: float = 30.0

    @property
    def findings(self):
        return [o for o in self.outcomes if o.finding]

    @property
    def elsewhere(self):
        """Bad ends put down to the interpreter, the C library or a wrapped
        library (blame.py): reported, not findings."""
        return [o for o in self.outcomes if o.elsewhere]

    def tally(self):
        counts = {}
        for o in self.outcomes:
            counts[o.kind] = counts.get(o.kind, 0) + 1
        return counts

    def summary(self):
        if self.error:
            return f"{self.sweep.name}: could not sweep: {self.error.splitlines()[0]}"
        tally = ", ".join(f"{n} {kind}" for kind, n in sorted(self.tally().items(), key=lambda kv: -kv[1]))
        elsewhere = f" ({len(self.elsewhere)} of them not ours)" if self.elsewhere else ""
        return f"{self.sweep.name}: {self.count} allocations, {len(self.points)} swept: {tally}{elsewhere}"

    def groups(self, outcomes=None):
        """Findings that look like one fault: the same kind and message at
        the same frame of ours (see anchor) and, for a crash, the same frame
        it died in."""
        found = {}
        for o in self.findings if outcomes is None else outcomes:
            site = crash_site(o) if o.kind == "crash" else ""
            found.setdefault((o.kind, _normalized(o.detail), anchor(o), site), []).append(o)
        return found

    def describe(self, outcomes):
        """A finding group for a person: the outcome, the points, our frames
        and the command that reproduces the first."""
        first = outcomes[0]
        points = ", ".join(str(o.n) for o in outcomes[:12]) + (" ..." if len(outcomes) > 12 else "")
        label = "FINDING" if first.finding else f"NOT OURS ({first.blame})"
        text = [f"{label} {self.sweep.name}: {first} at {len(outcomes)} point(s): N = {points}"]
        if not first.reached:
            text.append("  (the run did not reach its Nth allocation: it failed on its own)")
        text.append(f"  the failed allocation (N = {first.n}), {first.call or '?'}, our frames:")
        text += ["    " + f.text for f in _ours(first.allocation)[:8]]
        if first.crash:
            at = f"SIG{first.signal}" if first.signal else "the sanitizer's report"
            text.append(f"  the stack at {at}: it stopped in {crash_site(first)}; our frames:")
            text += ["    " + f.text for f in _ours(first.crash)[:10]]
        python_line = re.search(r'^\s*File "([^"]+)", line (\d+)', first.stderr, re.M)
        if python_line:
            text.append(f"  Python was at {os.path.basename(python_line.group(1))}:{python_line.group(2)}")
        tail = [line for line in first.stderr.strip().splitlines() if line.strip()][-6:]
        text.append("  standard error ends:")
        text += ["    " + line for line in tail]
        text.append(f"  every frame and the whole standard error: {self.save(first)}")
        text.append(f"  reproduce: {self.runner.reproducer(self.script, first.n, self.sweep.env)}")
        return "\n".join(text)

    def save(self, outcome):
        """Writes the run's whole story beside the snippet; returns the path."""
        path = self.script.parent / f"N-{outcome.n}.txt"
        parts = [f"{self.sweep.name} N = {outcome.n}: {outcome}",
                 f"failed allocation: {outcome.call}", *[f.text for f in outcome.allocation]]
        if outcome.crash:
            parts += [f"stack at SIG{outcome.signal or ' (the sanitizer)'}:", *[f.text for f in outcome.crash]]
        parts += ["standard error:", outcome.stderr]
        path.write_text("\n".join(parts) + "\n")
        return path


def _ours(frames):
    return [f for f in frames if f.ours] or [Frame("(none)", "")]


def anchor(outcome):
    """The frame of ours a finding is told by: for a crash the innermost (where
    it crashed, or called what crashed); otherwise the entry the failure went
    out through: the outer end of the innermost run of our frames, on the
    stack at the signal when there was one, else on the failed allocation's."""
    frames = outcome.crash if outcome.crash and outcome.kind != "system-error" else outcome.allocation
    ours = [f.ours for f in frames]
    if True not in ours:
        return "no frame of ours"
    first = ours.index(True)
    if outcome.kind in ("crash", "sanitizer"):
        return _function(frames[first].text)
    last = first
    while last + 1 < len(frames) and ours[last + 1]:
        last += 1
    return _function(frames[last].text)


def crash_site(outcome):
    frame = crash_frame(outcome)
    if frame is None:
        return "?"
    return _function(frame.text) + ("" if frame.ours else f" ({os.path.basename(frame.object)})")


def _normalized(detail):
    return re.sub(r"0x[0-9a-f]+", "0x?", detail)


def _function(frame):
    m = _NAMED_FRAME.match(frame)
    return m.group(1) if m else frame


def symbolize_frames(outcomes):
    """Names the raw frames of the outcomes' stacks, one addr2line call per
    object for them all."""
    name_frames([f for o in outcomes for f in o.allocation + o.crash])


def name_frames(frames):
    from fuzz.signature import symbolize
    named = symbolize("\n".join("  " + f.text for f in frames), inlines=True).splitlines()
    for frame, text in zip(frames, named):
        frame.text = text.strip()


def allocations_within(trace, wanted):
    """The Ns of a trace one of whose frames is a wanted function or place."""
    name_frames([f for frames in trace.values() for f in frames])
    wanted = set(wanted)
    return sorted(n for n, frames in trace.items() if any(_names(f) & wanted for f in frames))


def _names(frame):
    """A named frame's function, its bare name and its place (file:line)."""
    m = _NAMED_FRAME.match(frame.text)
    if not m:
        return set()
    function, place = m.group(1), m.group(2)
    return {function, _bare(function), os.path.basename(place)}


def _bare(function):
    """A demangled name without its parameter list and its scopes."""
    if function.endswith(")"):
        depth = 0
        for i in range(len(function) - 1, -1, -1):
            depth += {")": 1, "(": -1}.get(function[i], 0)
            if depth == 0:
                function = function[:i]
                break
    return function.rsplit("::", 1)[-1]


_NAMED_FRAME = re.compile(r"#\d+ 0x[0-9a-f]+ in (.+?) (\S+)( \[inlined: .*\])?$")


class Session:
    """Sweeps several paths with one pool of runs: every counting run first,
    then every point, results handed back per sweep as each completes."""

    def __init__(self, runner, out, jobs, points):
        self.runner = runner
        self.out = Path(out)
        self.jobs = jobs
        self.points = points
        self.stack = contextlib.ExitStack()

    def close(self):
        self.stack.close()

    def prepare(self, sweep):
        folder = self.out / sweep.name
        folder.mkdir(parents=True, exist_ok=True)
        fixture = {}
        if sweep.setup:
            scratch = Path(self.stack.enter_context(tempfile.TemporaryDirectory(prefix=f"{sweep.name}-")))
            made = sweep.setup(scratch)
            fixture = self.stack.enter_context(made) if hasattr(made, "__enter__") else made
        script = folder / "snippet.py"
        script.write_text(sweep.script(fixture))
        return SweepResult(sweep, script, runner=self.runner)

    def count(self, result):
        folder = result.script.parent
        timeout = result.sweep.timeout or 300
        within = result.sweep.within
        env = {**result.sweep.env, "ALLOCFAIL_TRACE": "1"} if within else result.sweep.env
        outcome = self.runner.run(result.script, 0, timeout, folder, env)
        counted = outcome.extra.get("counted")
        if outcome.kind != "clean" or counted is None:
            result.error = f"the run failing nothing ended in {outcome}:\n{outcome.stderr[-3000:]}"
            return result
        result.count = counted
        if within:
            chosen = allocations_within(outcome.extra["trace"], within)
            if not chosen:
                result.error = f"none of the {counted} allocations is made inside {', '.join(within)}"
                return result
            result.points = [chosen[i - 1] for i in choose_points(len(chosen), self.points)]
        else:
            result.points = choose_points(counted, self.points)
        result.timeout = result.sweep.timeout or max(30.0, 10 * outcome.extra["seconds"])
        return result

    def sweep(self, sweeps, report=None):
        """Sweeps them all; report(result) is called as each one is done.
        Returns the results in the order of sweeps."""
        results = [self.prepare(s) for s in sweeps]
        told = threading.Lock()

        def tell(result):
            if report:
                with told:
                    report(result)

        with ThreadPoolExecutor(max_workers=self.jobs) as pool:
            list(pool.map(self.count, results))
            pending = {id(r): len(r.points) for r in results}
            lock = threading.Lock()
            for r in results:
                if r.error or not r.points:
                    pending[id(r)] = 0
                    tell(r)

            def one(result, n):
                outcome = self.runner.run(result.script, n, result.timeout, result.script.parent,
                                          result.sweep.env)
                with lock:
                    result.outcomes.append(outcome)
                    pending[id(result)] -= 1
                    done = pending[id(result)] == 0
                if done:
                    result.outcomes.sort(key=lambda o: o.n)
                    bad = [o for o in result.outcomes if o.kind in FINDINGS]
                    symbolize_frames(bad)
                    for o in bad:
                        assign_blame(o)
                    tell(result)

            futures = [pool.submit(one, r, n) for r in results if not r.error for n in r.points]
            for f in futures:
                f.result()
        return results


def run_sweep(sweep, build=None, points=300, jobs=None, out=None):
    """Sweeps one path; the result's findings are what a test asserts on."""
    runner = Runner(build)
    session = Session(runner, out or runner.build / "allocfail", jobs or default_jobs(), points)
    try:
        [result] = session.sweep([sweep])
    finally:
        session.close()
    return result


def default_jobs():
    """Half the processors: the machine is shared."""
    return max(2, (os.cpu_count() or 2) // 2)
