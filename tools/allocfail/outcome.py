"""What one run with one failed allocation came to.

A run ends in one of these kinds. The first four are what a module may do
when memory runs out; the rest are findings, unless blame.py puts the run
down to a fault below our code:

    clean         it went on and exited normally (the failure was absorbed)
    memory-error  a MemoryError reached the top
    exception     another exception reached the top (listed for review)
    glib-abort    GLib's documented end of a process whose g_malloc or
                  GSlice allocation failed
    system-error  SystemError: a function failed without an exception set,
                  or returned a result with one set
    terminate     a C++ exception left a frame that could not pass it on
                  (std::terminate)
    crash         a fatal signal: a segfault, a bus error, an illegal
                  instruction
    abort         any other abort: a failed assertion, a fatal error of the
                  interpreter, a library's own abort, a breakpoint trap
    sanitizer     an AddressSanitizer or UndefinedBehaviorSanitizer report
    hang          still running when its time was up
    exit          a non-zero exit status without a Python traceback
"""

import re
import signal
from dataclasses import dataclass, field

ACCEPTED = ("clean", "memory-error", "exception", "glib-abort")
FINDINGS = ("system-error", "terminate", "crash", "abort", "sanitizer", "hang", "exit")

_TERMINATE = re.compile(r"^terminate called (after throwing an instance of '([^']*)'|"
                        r"without an active exception|recursively)", re.M)
_ASAN = re.compile(r"ERROR: AddressSanitizer: (.+?)(?: on | at |$)", re.M)
_UBSAN = re.compile(r"^(\S+?):(\d+):\d+: runtime error: (.*)$", re.M)
# g_malloc's g_error, whatever the log domain prints before it, GSlice's own
# message, and the thread layer's for the allocation of a GPrivate's key.
_GLIB_OUT_OF_MEMORY = re.compile(r"(GLib(-\w+)?[-:]ERROR.*failed to allocate \d+ bytes|"
                                 r"\*\*\*MEMORY-ERROR\*\*\*: .*GSlice: failed to allocate|"
                                 r"GLib \(gthread-posix\.c\): Unexpected error from C library during "
                                 r"'malloc')")
_GLIB_ERROR = re.compile(r"^.*(GLib(-\w+)?[-:]ERROR|\*\*\*MEMORY-ERROR\*\*\*).*$", re.M)
_SYSTEM_ERROR = re.compile(r"^SystemError: (.*)$", re.M)
_FATAL = re.compile(r"^Fatal Python error: (.*)$", re.M)
_ASSERT = re.compile(r"^(.*Assertion .* failed.*)$", re.M)
# faulthandler names the signal it caught with these; they are not the
# interpreter's own fatal errors.
_FAULTHANDLER_NAMES = {"Segmentation fault", "Aborted", "Bus error", "Floating-point exception",
                       "Illegal instruction"}
_EXCEPTION_LINE = re.compile(r"^([A-Za-z_][\w.]*)(: (.*))?$")
_CRASH_SIGNALS = {signal.SIGSEGV, signal.SIGBUS, signal.SIGILL, signal.SIGFPE}


@dataclass
class Frame:
    text: str    # as the shim wrote it, or named by symbolize_frames()
    object: str  # the object file the program counter lies in
    pc: int = 0
    ours: bool = False


_FRAME = re.compile(r"^\s*#\d+ 0x([0-9a-f]+)\s+(?:in .+ )?\((.+)\+0x[0-9a-f]+\)$")


def sanitizer_frames(stderr, roots):
    """The first stack of a sanitizer's report (unsymbolized, as the runs ask
    for: the frames read as the shim's do)."""
    start = stderr.find("runtime error:") if "runtime error:" in stderr else stderr.find("ERROR: AddressSanitizer")
    lines = []
    for line in stderr[max(start, 0):].splitlines()[1:]:
        if _FRAME.match(line):
            lines.append(line)
        elif lines:
            break
    return parse_frames(lines, roots)


SHIM = "liballocfail.so"


def parse_frames(lines, roots):
    """Frames from report lines; those of objects under roots are ours, but
    for the shim's own (a sanitizer's report shows them)."""
    frames = []
    for line in lines:
        m = _FRAME.match(line)
        pc, path = (int(m.group(1), 16), m.group(2)) if m else (0, "?")
        ours = any(path.startswith(root) for root in roots) and not path.endswith(SHIM)
        frames.append(Frame(line.strip(), path, pc, ours))
    return frames


@dataclass
class Outcome:
    n: int
    kind: str             # one of ACCEPTED or FINDINGS, or "unreached"
    detail: str = ""      # the exception, the signal, the message
    reached: bool = True  # whether the run got to its Nth allocation
    call: str = ""        # the failed call and its size, from the shim's report
    allocation: list = field(default_factory=list)  # its Frames, innermost first
    signal: str = ""      # the fatal signal the shim saw, if any
    crash: list = field(default_factory=list)       # the Frames at that signal
    stderr: str = ""
    # Who a finding is down to: "ours", or why not (a known fault of the
    # interpreter or the C library, a wrapped library's own failure).
    blame: str = "ours"
    extra: dict = field(default_factory=dict)

    @property
    def finding(self):
        """Whether the run ended badly and our code is to blame."""
        return self.kind in FINDINGS and self.blame == "ours"

    @property
    def elsewhere(self):
        """Whether it ended badly for a cause outside our code."""
        return self.kind in FINDINGS and self.blame != "ours"

    def __str__(self):
        return f"{self.kind}: {self.detail}" if self.detail else self.kind


def _last_exception(stderr):
    """The exception line that ends the last traceback in stderr."""
    start = stderr.rfind("Traceback (most recent call last):")
    if start < 0:
        return None
    found = None
    for line in stderr[start:].splitlines()[1:]:
        if not line or line.startswith((" ", "\t", "During handling", "The above exception")):
            continue
        if _EXCEPTION_LINE.match(line):
            found = line
    return found


def _fatal_error(stderr):
    for message in _FATAL.findall(stderr):
        if message.strip() not in _FAULTHANDLER_NAMES:
            return message.strip()
    return None


def classify(n, returncode, stderr, timed_out=False):
    """The kind and detail of a run from its exit status (negative: the
    signal that ended it) and its standard error."""
    def outcome(kind, detail=""):
        return Outcome(n, kind, detail, stderr=stderr)

    if timed_out:
        return outcome("hang", "still running when its time was up")
    m = _TERMINATE.search(stderr)
    if m:
        return outcome("terminate", f"std::terminate: {m.group(2) or m.group(1)}")
    m = _ASAN.search(stderr)
    if m:
        return outcome("sanitizer", f"AddressSanitizer {m.group(1)}")
    m = _UBSAN.search(stderr)
    if m:
        return outcome("sanitizer", f"UndefinedBehaviorSanitizer at {m.group(1)}:{m.group(2)}: {m.group(3)}")
    if returncode < 0:
        sig = signal.Signals(-returncode)
        if _GLIB_OUT_OF_MEMORY.search(stderr):
            return outcome("glib-abort", _GLIB_OUT_OF_MEMORY.search(stderr).group(0))
        if sig in _CRASH_SIGNALS:
            return outcome("crash", sig.name)
        for reason in (_fatal_error(stderr), (_ASSERT.search(stderr) or [None])[0],
                       (_GLIB_ERROR.search(stderr) or [None])[0]):
            if reason:
                return outcome("abort", f"{sig.name}: {reason.strip()}")
        return outcome("abort", sig.name)
    m = _SYSTEM_ERROR.search(stderr)
    if m:
        return outcome("system-error", f"SystemError: {m.group(1)}")
    if returncode == 0:
        return outcome("clean")
    last = _last_exception(stderr)
    if last is None:
        return outcome("exit", f"exit status {returncode}")
    if last.split(":")[0] == "MemoryError":
        return outcome("memory-error", last)
    return outcome("exception", last)


def read_trace(text, pid, roots):
    """From a tracing count's report (ALLOCFAIL_TRACE), each counted
    allocation's frames up to the end of the innermost run of ours, by N."""
    traced, frames = {}, None
    for line in text.splitlines():
        if line.startswith("  "):
            if frames is not None:
                frames.append(line)
            continue
        words = line.split()
        frames = None
        if len(words) >= 3 and words[0] == "counted-at" and words[2] == str(pid):
            frames = traced[int(words[1])] = []
    return {n: parse_frames(lines, roots) for n, lines in traced.items()}


def read_report(text, pid, roots):
    """From the shim's report, the lines process pid wrote (a child the
    snippet starts inherits the shim): whether the allocation was failed, the
    failed call, its frames, the fatal signal, the frames at it, and the count
    at disarming (None when the run did not get there). roots: the folders
    whose objects are ours.

        failed N PID CALL SIZE      crash SIGNAL PID      counted N PID
          #0 0x... (object+0x...)     #0 ...
    """
    failed, call, allocation, sig, crash, counted = False, "", [], "", [], None
    section = None
    for line in text.splitlines():
        if line.startswith("  "):
            if section is not None:
                section.append(line)
            continue
        section = None
        words = line.split()
        if len(words) < 3 or words[2] != str(pid):
            continue
        if words[0] == "failed":
            failed, call, allocation = True, " ".join(words[3:]), []
            section = allocation
        elif words[0] == "crash":
            sig, crash = words[1], []
            section = crash
        elif words[0] == "counted":
            counted = int(words[1])
    return failed, call, parse_frames(allocation, roots), sig, parse_frames(crash, roots), counted
