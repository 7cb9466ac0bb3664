"""What a failed run was: its kind and a signature that names the fault and
not the input, so that the same fault found twice is one finding and a
minimised input can be checked to show the same fault.

Fuzz processes run with the sanitizers' own symbolization off (it costs a
fork-served child some 200 ms a report, against 10 ms without); a report's
frames are then ``(module+offset)``, which is enough to tell one fault from
another within a build, and symbolize() names them with addr2line for the
report a person reads.
"""

import os
import re
import shutil
import signal
import subprocess
from dataclasses import dataclass

# The worker's exit code after a Python-level finding; it has written a
# FINDING line and the traceback to its standard error first.
FINDING_EXIT = 3
FINDING_LINE = re.compile(r"^FUZZ-FINDING (\S+) (.*)$", re.M)

_ASAN = re.compile(r"ERROR: AddressSanitizer: ([\w-]+)")
_UBSAN = re.compile(r"^(\S+?):(\d+):\d+: runtime error: (.*)$", re.M)
_FRAME = re.compile(r"^\s*#\d+ 0x[0-9a-f]+ in (.+?) (\S+)$", re.M)
_RAW_FRAME = re.compile(r"^(\s*#\d+ 0x[0-9a-f]+)\s+\((\S+)\+(0x[0-9a-f]+)\)$", re.M)
_FATAL = re.compile(r"^Fatal Python error: (.*)$", re.M)
_ASSERT = re.compile(r"^(.*Assertion .* failed.*)$", re.M)
_TERMINATE = re.compile(r"terminate called after throwing an instance of '([^']*)'")
_PY_FRAME = re.compile(r'^\s*File "([^"]+)", line (\d+) in (\S+)', re.M)


@dataclass(frozen=True)
class Signature:
    kind: str    # crash, sanitizer, python, hang, oom
    detail: str  # what failed, for a person
    where: str   # what has to match for two failures to be the same fault

    def __str__(self):
        return f"{self.kind}: {self.detail}"

    def same_fault(self, other):
        return other is not None and self.kind == other.kind and self.where == other.where

    @property
    def slug(self):
        import hashlib
        digest = hashlib.sha1(f"{self.kind} {self.where}".encode()).hexdigest()[:10]
        return f"{self.kind}-{digest}"


def _our_frame(report, roots):
    """The first stack frame in our own code (sources or built modules), else
    the first outside the sanitizer runtime."""
    frames = [(function, where) for function, where in _FRAME.findall(report)]
    frames += [(None, f"{module}+{offset}") for _, module, offset in _RAW_FRAME.findall(report)]
    frames.sort(key=lambda f: report.find(f[1]))
    for function, where in frames:
        if any(where.startswith(root) for root in roots):
            return _frame_text(function, where)
    for function, where in frames:
        if not any(part in where for part in ("libasan", "libubsan", "sanitizer")):
            return _frame_text(function, where)
    return "?"


def _frame_text(function, where):
    if function is None:
        return os.path.basename(where)
    # C++ names of lambdas and templates run long: the file and line say it.
    if len(function) > 60:
        function = function[:57] + "..."
    return f"{function} ({os.path.basename(where)})"


def _python_frame(report):
    """The innermost Python frame of a faulthandler dump (the first listed)."""
    m = _PY_FRAME.search(report)
    if not m:
        return "?"
    return f"{os.path.basename(m.group(1))}:{m.group(2)} {m.group(3)}"


def classify(status, report, roots, stalled=None):
    """status: the worker's wait status; report: its standard error;
    stalled: 'hang' or 'oom' when the supervisor stopped it."""
    if stalled:
        frame = _python_frame(report)
        return Signature(stalled, f"input still running at {frame}" if stalled == "hang"
                         else f"memory past the limit at {frame}", frame)
    m = FINDING_LINE.search(report)
    if os.WIFEXITED(status) and os.WEXITSTATUS(status) == FINDING_EXIT and m:
        text = f"{m.group(1)} {m.group(2)}"
        return Signature("python", text, text)
    m = _ASAN.search(report)
    if m:
        frame = _our_frame(report, roots)
        # SEGV or overflow at one call site depends on how far the read ran:
        # the call site is the fault.
        return Signature("sanitizer", f"AddressSanitizer {m.group(1)} in {frame}", frame)
    m = _UBSAN.search(report)
    if m:
        message = re.sub(r"0x[0-9a-f]+|-?\d+", "N", m.group(3))
        place = f"{os.path.basename(m.group(1))}:{m.group(2)}"
        return Signature("sanitizer", f"UndefinedBehaviorSanitizer {place} {message}", place)
    for pattern, label in ((_FATAL, "Fatal Python error"), (_ASSERT, "assertion"),
                           (_TERMINATE, "C++ exception escaped")):
        m = pattern.search(report)
        if m:
            text = f"{label}: {m.group(1).strip()}"
            return Signature("crash", text, text)
    if os.WIFSIGNALED(status):
        name = signal.Signals(os.WTERMSIG(status)).name
        frame = _python_frame(report)
        return Signature("crash", f"{name} at {frame}", f"{name} {frame}")
    text = f"exit status {os.WEXITSTATUS(status)}"
    return Signature("crash", text, text)


def symbolize(report, inlines=False):
    """Names the (module+offset) frames of a report with addr2line. With
    inlines, a frame is named after the function it lies in and its line
    there, and the line of the innermost function inlined into it at that
    point follows."""
    tool = shutil.which("addr2line")
    frames = _RAW_FRAME.findall(report)
    if not tool or not frames:
        return report
    by_module = {}
    for _, module, offset in frames:
        by_module.setdefault(module, []).append(offset)
    names = {}
    for module, offsets in by_module.items():
        if not os.path.exists(module):
            continue
        offsets = sorted(set(offsets))
        flags = ["-a", "-i"] if inlines else []
        try:
            out = subprocess.run([tool, "-f", "-C", *flags, "-e", module] + offsets, capture_output=True,
                                 text=True, timeout=60).stdout.splitlines()
        except (OSError, subprocess.SubprocessError):
            continue
        for offset, chain in zip(offsets, _chains(out, inlines)):
            function, place = chain[-1]
            if function != "??":
                if place.startswith("??"):
                    place = f"({module}+{offset})"
                names[(module, offset)] = f"in {function} {place}"
                if len(chain) > 1:
                    names[(module, offset)] += f" [inlined: {os.path.basename(chain[0][1])}]"

    def replace(m):
        name = names.get((m.group(2), m.group(3)))
        return f"{m.group(1)} {name}" if name else m.group(0)
    return _RAW_FRAME.sub(replace, report)


def _chains(out, inlines):
    """addr2line's output as one list of (function, place) per address,
    innermost first: with -a each address's group starts with the address."""
    if not inlines:
        return [[(out[i], out[i + 1])] for i in range(0, len(out) - 1, 2)]
    chains = []
    for line in out:
        if line.startswith("0x"):
            chains.append([])
        elif chains and (not chains[-1] or len(chains[-1][-1]) == 2):
            chains[-1].append((line,))
        elif chains:
            chains[-1][-1] = (chains[-1][-1][0], line)
    return [[pair for pair in chain if len(pair) == 2] or [("??", "??:0")] for chain in chains]
