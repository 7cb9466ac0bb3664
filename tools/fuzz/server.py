"""The fork server of one target: ``python -m fuzz.server --target NAME ...``.

It imports the driver (and with it the module under test) once, then forks a
worker per batch. The worker mutates and runs inputs; before each run it puts
the input into a page shared with the server, so that when the worker dies
(signal, sanitizer report, Python-level finding) or stalls (hang, runaway
memory) the server still holds the input that did it. The server then checks
that the input fails alone, minimises it in further children, saves it and
forks the next batch: one finding never ends the run. At the end it prints
one JSON line with the target's figures.
"""

import argparse
import faulthandler
import gc
import hashlib
import json
import mmap
import os
import random
import re
import select
import signal
import struct
import sys
import time
import traceback
from pathlib import Path

from . import Mismatch, _clean_up
from .drivers import find, load_target, read_inputs
from .minimise import minimise
from .mutate import Mutator, load_dictionary
from .signature import FINDING_EXIT, classify, symbolize

HEADER = 64
# seq (inputs started), input length, done flag, skipped (known library
# hangs), novel, repeats (inputs holding a hang found in this run)
_COUNTERS = struct.Struct("<QQQQQQ")
# Outcomes kept as corpus entries per run, and the largest input kept.
QUEUE_LIMIT = 2000
QUEUE_MAX_INPUT = 1 << 14
REPORT_TAIL = 1 << 18
STDERR_LIMIT = 32 << 20
DESCRIBE_LIMIT = 8000


class Shared:
    """The page the worker and the server share: counters and the input in
    flight."""

    def __init__(self, max_len):
        self.mm = mmap.mmap(-1, HEADER + max_len)

    def put(self, seq, data):
        self.mm[HEADER:HEADER + len(data)] = data
        struct.pack_into("<QQ", self.mm, 0, seq, len(data))

    def counters(self):
        return _COUNTERS.unpack_from(self.mm, 0)

    def set_counts(self, skipped, novel, done, repeats=0):
        struct.pack_into("<QQQQ", self.mm, 16, done, skipped, novel, repeats)

    def current(self):
        _, length, *_ = self.counters()
        return bytes(self.mm[HEADER:HEADER + length])

    def reset(self):
        _COUNTERS.pack_into(self.mm, 0, 0, 0, 0, 0, 0, 0)


_QUOTED = re.compile(r"'[^']*'|\"[^\"]*\"")
_NUMBER = re.compile(r"0x[0-9a-fA-F]+|\d+")


def shape(text, limit=80):
    """A message without the input's own text: quotes and numbers blanked."""
    return _NUMBER.sub("N", _QUOTED.sub("Q", text))[:limit]


def outcome_key(outcome):
    return hashlib.sha1(repr(outcome).encode("utf-8", "backslashreplace")).hexdigest()[:16]


def finding_line(exc, driver_path):
    """The signature detail of a Python-level finding."""
    if isinstance(exc, Mismatch):
        return f"{type(exc).__name__} {exc}"
    where = "?"
    for frame in traceback.extract_tb(exc.__traceback__):
        if frame.filename == str(driver_path) or "/fuzz/" in frame.filename:
            where = f"{os.path.basename(frame.filename)}:{frame.name}"
    return f"{type(exc).__name__} {where} {shape(str(exc))}"


def run_one(target, data, driver_path):
    """Runs one input the way a worker does; returns the outcome, or prints
    the finding and leaves the process with FINDING_EXIT."""
    try:
        return target.run(data)
    except target.expected as exc:
        # SystemError itself says the interpreter was handed an inconsistent
        # result; a library's own error class may derive from it.
        if type(exc) is SystemError:
            _report_and_exit(exc, driver_path)
        return (type(exc).__name__, shape(str(exc)))
    except BaseException as exc:  # noqa: B902 - every other exception is a finding
        _report_and_exit(exc, driver_path)


def _report_and_exit(exc, driver_path):
    try:
        sys.stderr.write("FUZZ-FINDING " + finding_line(exc, driver_path).replace("\n", " ") + "\n")
        traceback.print_exception(exc, file=sys.stderr)
        sys.stderr.flush()
    finally:
        os._exit(FINDING_EXIT)


def _child_stdio(stderr_fd):
    devnull = os.open(os.devnull, os.O_RDWR)
    os.dup2(devnull, 0)
    os.dup2(devnull, 1)
    os.dup2(stderr_fd, 2)
    os.close(devnull)
    # A stalled worker is asked for its Python stack before it is killed.
    faulthandler.register(signal.SIGUSR2, file=sys.stderr, all_threads=False)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    signal.signal(signal.SIGINT, signal.SIG_DFL)


class Server:
    def __init__(self, args):
        self.args = args
        self.root = Path(args.root).resolve()
        self.driver = find(self.root, args.target)
        self.out = Path(args.out) / self.driver.name
        self.queue_dir = self.out / "queue"
        self.findings_dir = self.out / "findings"
        for folder in (self.queue_dir, self.findings_dir):
            folder.mkdir(parents=True, exist_ok=True)
        self.target = load_target(self.driver)
        if self.target.setup:
            self.target.setup()
        self.tokens = load_dictionary(self.driver.dictionary)
        self.corpus = read_inputs(self.driver.seeds) + read_inputs(self.driver.cases)
        self.seen = set()
        self._load_queue()
        if not self.corpus:
            self.corpus = [b""]
        self.shared = Shared(self.target.max_len)
        self.stderr_path = self.out / "worker.stderr"
        self.check_path = self.out / "check.stderr"
        build = os.environ.get("NATIVE_BUILD_DIR")
        self.roots = sorted({str(self.root)} | set(args.source_root or []) |
                            ({str(Path(build).resolve())} if build else set()))
        self.findings = {}
        self.found_hangs = []
        self.child = None
        self.started = time.monotonic()
        self.hard_deadline = float("inf")
        self.totals = {"inputs": 0, "skipped": 0, "novel": 0, "batches": 0, "failures": 0,
                       "restarts": 0, "hang_repeats": 0}

    def _load_queue(self):
        """Takes in what workers added to the queue (after every batch: plain
        string work, since the queue can hold thousands of files)."""
        for name in sorted(os.listdir(self.queue_dir)):
            key = name[:-4]
            if name.endswith(".bin") and key not in self.seen:
                self.seen.add(key)
                with open(os.path.join(self.queue_dir, name), "rb") as f:
                    self.corpus.append(f.read())

    # ---- children ----

    def _supervise(self, pid, started):
        """Waits for a child; stops it when its input stalls or it grows too
        big. Returns (wait status, 'hang' | 'oom' | None)."""
        pidfd = os.pidfd_open(pid)
        last_seq, last_change = -1, started
        page = os.sysconf("SC_PAGE_SIZE")
        try:
            while True:
                ready, _, _ = select.select([pidfd], [], [], 0.25)
                if ready:
                    return os.waitpid(pid, 0)[1], None
                now = time.monotonic()
                seq = self.shared.counters()[0]
                if seq != last_seq:
                    last_seq, last_change = seq, now
                elif now - last_change > self.target.hang_seconds:
                    return self._stop(pid), "hang"
                try:
                    with open(f"/proc/{pid}/statm") as f:
                        rss = int(f.read().split()[1]) * page
                except (OSError, IndexError, ValueError):
                    rss = 0
                if rss > self.target.rss_limit_mb << 20:
                    return self._stop(pid), "oom"
        finally:
            os.close(pidfd)

    def _stop(self, pid):
        try:
            os.kill(pid, signal.SIGUSR2)
            time.sleep(0.25)
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        return os.waitpid(pid, 0)[1]

    def _fork(self, stderr_path, body):
        sys.stdout.flush()
        sys.stderr.flush()
        # The collector of a child would touch every object the server holds
        # and copy its page: what exists now is left out of collections.
        gc.freeze()
        # Appending, so that the worker can empty the file under itself.
        fd = os.open(stderr_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_APPEND, 0o644)
        self.shared.reset()
        pid = os.fork()
        if pid == 0:
            try:
                _child_stdio(fd)
                body()
            finally:
                os._exit(0)
        os.close(fd)
        self.child = pid
        return pid

    def _tail(self, path):
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            size = f.tell()
            f.seek(max(0, size - REPORT_TAIL))
            return f.read().decode("utf-8", "replace")

    def _batch(self, seed, until):
        target, shared = self.target, self.shared

        def body():
            rng = random.Random(seed)
            corpus = list(self.corpus)
            mutator = Mutator(rng, corpus, self.tokens, target.max_len, target.generate,
                              target.mutate, target.generate_share)
            seen = self.seen
            seq = skipped = novel = 0
            known = target.known_hang if target.known_hangs else None
            # A hang found in this run costs seconds each time it comes back:
            # inputs holding a found hang's input are not run again.
            found_hangs = [h for h in self.found_hangs if h]
            repeats = 0
            driver_path = self.driver.path
            while True:
                if not seq & 31:
                    if time.monotonic() > until:
                        break
                    # Libraries that echo what they refuse fill the report
                    # file; only the end of it is ever read.
                    if not seq & 1023 and os.fstat(2).st_size > STDERR_LIMIT:
                        os.ftruncate(2, 0)
                data = mutator.next()
                if known is not None and known(data):
                    skipped += 1
                    shared.set_counts(skipped, novel, 0, repeats)
                    continue
                if found_hangs and any(h in data for h in found_hangs):
                    repeats += 1
                    shared.set_counts(skipped, novel, 0, repeats)
                    continue
                seq += 1
                shared.put(seq, data)
                outcome = run_one(target, data, driver_path)
                if outcome is None or len(data) > QUEUE_MAX_INPUT or len(seen) >= QUEUE_LIMIT:
                    continue
                key = outcome_key(outcome)
                if key not in seen:
                    seen.add(key)
                    corpus.append(data)
                    novel += 1
                    (self.queue_dir / f"{key}.bin").write_bytes(data)
                    shared.set_counts(skipped, novel, 0, repeats)
            shared.set_counts(skipped, novel, 1, repeats)
            sys.stderr.flush()
            os._exit(0)

        started = time.monotonic()
        pid = self._fork(self.stderr_path, body)
        status, stalled = self._supervise(pid, started)
        seq, _, done, skipped, novel, repeats = self.shared.counters()
        self.totals["inputs"] += seq
        self.totals["skipped"] += skipped
        self.totals["novel"] += novel
        self.totals["hang_repeats"] += repeats
        self.totals["batches"] += 1
        clean = not stalled and os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0 and done
        if not clean:
            self.totals["failures"] += 1
            self._finding(self.shared.current(), status, self._tail(self.stderr_path), stalled)
        self._load_queue()

    def check(self, data):
        """Runs one input alone in a fresh child: (signature or None, report,
        wait status, stalled)."""
        target = self.target

        def body():
            self.shared.put(1, data)
            run_one(target, data, self.driver.path)
            struct.pack_into("<Q", self.shared.mm, 16, 1)
            os._exit(0)

        pid = self._fork(self.check_path, body)
        status, stalled = self._supervise(pid, time.monotonic())
        done = self.shared.counters()[2]
        if not stalled and os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0 and done:
            return None, "", status, None
        report = self._tail(self.check_path)
        return classify(status, report, self.roots, stalled), report, status, stalled

    # ---- findings ----

    def _finding(self, data, status, report, stalled):
        raw = classify(status, report, self.roots, stalled)
        for known, record in self.findings.items():
            if raw.same_fault(known):
                record["count"] += 1
                return
        found_after = time.monotonic() - self.started
        print(f"[{self.driver.name}] finding after {found_after:.1f} s: {raw} ({len(data)} bytes)",
              file=sys.stderr, flush=True)
        alone, alone_report, alone_status, alone_stalled = self.check(data)
        reproducible = raw.same_fault(alone)
        if not reproducible and raw.kind in ("hang", "oom"):
            # A worker that grew over a whole batch (the sanitizer's
            # allocator keeps freed memory for a while) or a stall that an
            # input alone does not repeat is load, not a fault of the input.
            self.totals["restarts"] += 1
            print(f"[{self.driver.name}] not repeated alone: the worker is restarted", file=sys.stderr,
                  flush=True)
            return
        minimised, tries = data, 0
        if reproducible:
            report, status, stalled = alone_report, alone_status, alone_stalled
            # Minimising may not stretch the run past its hard end.
            budget = max(5.0, min(self.args.minimise_seconds, self.hard_deadline - time.monotonic()))
            minimised, tries = minimise(data, lambda c: raw.same_fault(self.check(c)[0]),
                                        max_tries=self.args.minimise_tries, budget_seconds=budget)
            final, final_report, final_status, final_stalled = self.check(minimised)
            if raw.same_fault(final):
                report, status, stalled = final_report, final_status, final_stalled
            else:
                minimised = data
        report = symbolize(report)
        shown = classify(status, report, self.roots, stalled)
        path = self._save(shown, data, minimised, report, reproducible, tries)
        if raw.kind == "hang":
            self.found_hangs.append(minimised)
        self.findings[raw] = {
            "signature": str(shown), "kind": shown.kind, "file": str(path),
            "size": len(minimised), "original_size": len(data), "count": 1,
            "reproducible": reproducible, "input": minimised[:600].decode("latin-1"),
            "found_after": round(found_after, 2),
        }
        print(f"[{self.driver.name}] saved {path} ({len(minimised)} bytes after {tries} tries)",
              file=sys.stderr, flush=True)

    def _save(self, signature, original, minimised, report, reproducible, tries):
        base = self.findings_dir / signature.slug
        path = base.with_suffix(".bin")
        if not path.exists() or len(path.read_bytes()) > len(minimised):
            path.write_bytes(minimised)
        base.with_suffix(".orig.bin").write_bytes(original)
        describe = self._describe(minimised) if self.target.describe else ""
        if len(describe) > DESCRIBE_LIMIT:
            describe = (f"(a reproducer of {len(describe):,} characters: replay the saved input as "
                        f"below, or call the driver's describe() on it)")
        lines = [
            f"target: {self.driver.name}",
            f"signature: {signature}",
            f"input: {path} ({len(minimised)} bytes, {len(original)} before minimising, {tries} tries)",
            f"reproducible alone: {'yes' if reproducible else 'no (it failed only after earlier inputs)'}",
            f"replay: ./run fuzz {self.driver.name} --replay {path}",
            f"input (repr): {minimised[:2000]!r}{' ...' if len(minimised) > 2000 else ''}",
        ]
        if describe:
            lines += ["", "reproducer:", describe]
        lines += ["", "report:", _report_excerpt(report)]
        base.with_suffix(".txt").write_text("\n".join(lines) + "\n")
        return path

    def _describe(self, data):
        """The driver's reproducer text, made in a child: describing may run
        the module under test, which must never happen in this process."""
        read_end, write_end = os.pipe()
        sys.stdout.flush()
        sys.stderr.flush()
        pid = os.fork()
        if pid == 0:
            os.close(read_end)
            try:
                _child_stdio(os.open(os.devnull, os.O_WRONLY))
                # What describe() prints arrives even when the input ends the
                # process on the way (a driver that replays the input prints
                # each step before it runs it).
                os.dup2(write_end, 1)
                try:
                    text = self.target.describe(data)
                except BaseException as exc:  # noqa: B902 - reported as the text
                    text = f"(describe failed: {exc!r})"
                sys.stdout.write(text or "")
                sys.stdout.flush()
            finally:
                os._exit(0)
        os.close(write_end)
        chunks = []
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            ready, _, _ = select.select([read_end], [], [], 1.0)
            if ready:
                chunk = os.read(read_end, 1 << 16)
                if not chunk:
                    break
                chunks.append(chunk)
        os.close(read_end)
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        status = os.waitpid(pid, 0)[1]
        text = b"".join(chunks).decode("utf-8", "replace")
        if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
            text += "\n(describing the input ended the process too)"
        return text

    # ---- the run ----

    def run(self):
        args = self.args
        start = self.started = time.monotonic()
        deadline = start + args.seconds
        self.hard_deadline = deadline + args.minimise_seconds
        rng = random.Random(args.seed)
        while time.monotonic() < deadline - 0.05:
            until = min(deadline, time.monotonic() + args.batch_seconds)
            self._batch(rng.getrandbits(63), until)
        elapsed = time.monotonic() - start
        summary = dict(self.totals)
        summary.update({
            "target": self.driver.name, "subsystem": self.driver.subsystem,
            "seconds": round(elapsed, 1), "rate": round(self.totals["inputs"] / max(elapsed, 1e-9), 1),
            "findings": list(self.findings.values()),
            "known_hangs": [{"name": h.name, "reason": h.reason} for h in self.target.known_hangs],
        })
        return summary


def _report_excerpt(report, limit=120):
    lines = report.splitlines()
    for i, line in enumerate(lines):
        if ("ERROR: AddressSanitizer" in line or "runtime error" in line or line.startswith(
                ("FUZZ-FINDING", "Fatal Python error", "Current thread", "Thread 0x", "Stack"))):
            return "\n".join(lines[max(0, i - 5):i + limit])
    return "\n".join(lines[-limit:])


def main(argv=None):
    parser = argparse.ArgumentParser(prog="fuzz.server")
    parser.add_argument("--root", required=True)
    parser.add_argument("--target", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--batch-seconds", type=float, default=10)
    parser.add_argument("--minimise-seconds", type=float, default=60)
    parser.add_argument("--minimise-tries", type=int, default=600)
    parser.add_argument("--source-root", action="append")
    args = parser.parse_args(argv)
    if args.seed is None:
        args.seed = int.from_bytes(os.urandom(8), "little")
    server = Server(args)

    def terminate(*_):
        if server.child:
            try:
                os.kill(server.child, signal.SIGKILL)
            except ProcessLookupError:
                pass
        _clean_up()
        os._exit(143)
    signal.signal(signal.SIGTERM, terminate)
    summary = server.run()
    summary["seed"] = args.seed
    print(json.dumps(summary), flush=True)


if __name__ == "__main__":
    main()
