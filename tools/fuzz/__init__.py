"""The house fuzzing framework: what a driver declares.

A driver is one file ``<subsystem>/fuzz/<target>.py`` (the target is named
after the file, ``_`` read as ``-``) that defines ``TARGET = Target(...)``.
Beside it: ``<subsystem>/fuzz/<target>.dict`` (tokens of the format, in the
usual ``name="value"`` dictionary syntax with ``\\xNN`` escapes) and
``<subsystem>/fuzz/seeds/<target>/`` (a small seed corpus). Saved findings
that were mended live under ``<subsystem>/tests/fuzz-cases/<target>/``, are
replayed by the subsystem's tests and seed the next runs.

Every input is bytes. A target's ``run(data)`` feeds them to the module under
test; an exception of a type in ``expected`` is an ordinary outcome of bad
input, anything else (``SystemError``, a ``Mismatch`` raised by an oracle, an
unexpected type) is a finding, as are crashes, sanitizer reports, hangs and
runaway memory, which the engine sees from outside the worker process.
"""

import atexit
import glob
import os
import shutil
import tempfile
from dataclasses import dataclass, field
from typing import Callable, Optional, Sequence

# The process that imported the framework: a fork server, whose workers
# share its scratch files (one worker runs at a time) and leave them to it.
_owner = os.getpid()
_owned_dirs = []


class Mismatch(AssertionError):
    """Raised by a driver when an oracle disagrees with the module: the text
    names what disagreed (it is the finding's signature, so keep it free of
    the input's own bytes)."""


@dataclass(frozen=True)
class KnownHang:
    """An input shape known to make a wrapped library spend unbounded time,
    with the reason; inputs it matches are skipped and counted, never run."""
    name: str
    reason: str
    matches: Callable[[bytes], bool]


@dataclass
class Target:
    run: Callable[[bytes], object]
    # Exceptions bad input may raise; SystemError is never one of them.
    expected: tuple = (ValueError, TypeError)
    # rng -> bytes: a new input built with the format's structure.
    generate: Optional[Callable] = None
    # (rng, data) -> bytes: a mutation that knows the format.
    mutate: Optional[Callable] = None
    max_len: int = 4096
    # An input running longer than this is a hang.
    hang_seconds: float = 5.0
    # A worker process growing past this many MiB is a finding.
    rss_limit_mb: int = 2048
    known_hangs: Sequence[KnownHang] = field(default_factory=tuple)
    # data -> a Python snippet that replays the input without the framework
    # (run in a child process: it may print the snippet as it goes instead).
    describe: Optional[Callable[[bytes], str]] = None
    # Called once in the fork server before any worker starts (imports,
    # library set-up shared by every input).
    setup: Optional[Callable[[], None]] = None
    # Share of inputs made by generate() rather than by mutating the corpus.
    generate_share: float = 0.3

    def known_hang(self, data):
        for hang in self.known_hangs:
            if hang.matches(data):
                return hang
        return None


class Choices:
    """Structured values drawn from an input's bytes, so that a structure-aware
    driver still takes plain bytes (which the engine can mutate, minimise and
    save) and reads the same structure from the same bytes every time. When
    the bytes run out every draw gives its smallest value."""

    def __init__(self, data):
        self.data = data
        self.pos = 0

    def byte(self):
        if self.pos >= len(self.data):
            return 0
        value = self.data[self.pos]
        self.pos += 1
        return value

    def below(self, n):
        """An integer in [0, n)."""
        if n <= 1:
            return 0
        if n <= 256:
            return self.byte() % n
        return (self.byte() | self.byte() << 8 | self.byte() << 16) % n

    def pick(self, items):
        return items[self.below(len(items))]

    def chance(self, percent):
        return self.byte() % 100 < percent

    def take(self, n):
        chunk = self.data[self.pos:self.pos + n]
        self.pos += len(chunk)
        return chunk

    def rest(self):
        return self.take(len(self.data) - self.pos)

    @property
    def exhausted(self):
        return self.pos >= len(self.data)


def scratch_path(name):
    """A file a driver may rewrite for every input: in memory where the
    machine has a tmpfs, one per fork server, removed when it ends."""
    folder = "/dev/shm" if os.access("/dev/shm", os.W_OK) else tempfile.gettempdir()
    return os.path.join(folder, f"fuzz-{_owner}-{name}")


def scratch_dir(prefix):
    """A folder for the fork server's life (made before the workers fork)."""
    path = tempfile.mkdtemp(prefix=f"fuzz-{prefix}-")
    _owned_dirs.append(path)
    return path


@atexit.register
def _clean_up():
    if os.getpid() != _owner:
        return
    folder = os.path.dirname(scratch_path("x"))
    for path in glob.glob(os.path.join(folder, f"fuzz-{_owner}-*")):
        try:
            os.unlink(path)
        except OSError:
            pass
    for path in _owned_dirs:
        shutil.rmtree(path, ignore_errors=True)


__all__ = ["Target", "KnownHang", "Mismatch", "Choices", "scratch_path", "scratch_dir"]
