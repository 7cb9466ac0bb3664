"""Whose a bad end is: ours, or a fault below us that our code cannot mend.

A run that ended badly is put down to something other than our code when

- it matches a known fault of the interpreter or the C library (KNOWN, each
  with the reason and how it was shown to be theirs), or
- it died inside one call our code made into a library (the interpreter
  included): the failed allocation and the death have the same innermost
  frame of ours, the same call still running, and the frame it died in is
  not ours. The library allocated, failed and fell over before it returned.
  The C library's frames are passed over as the machinery that delivers a
  signal, so a death in a libc function our code called directly (memcpy of
  a pointer it did not check) stays ours.

Everything else is ours: the run came back to our code after the failure
and went wrong there, or died in one of our frames.
"""

import os
from dataclasses import dataclass
from typing import Callable

from .outcome import SHIM


@dataclass(frozen=True)
class KnownFault:
    name: str
    reason: str
    matches: Callable


def _innermost(frames, text):
    return bool(frames) and text in frames[0].text


def _among(frames, *texts):
    return all(any(text in f.text for f in frames) for text in texts)


# Each was shown on this machine's interpreter and C library with ctypes
# alone, no module of ours loaded, or, for a wrapped library, with a C++
# program linking only that library under the same shim.
KNOWN = [
    KnownFault(
        "interpreter: PyDict_SetDefault reports success after a failed resize",
        "CPython 3.13.0's dict_setdefault_ref_lock_held goes on when the resize for a new key "
        "fails: it returns the default with MemoryError set and counts the key it did not "
        "store, so the caller carries on (SystemError: ... returned a result with an exception "
        "set) and the dict crashes a later resize or collection; type creation adds its "
        "members and slots this way",
        lambda o: _among(o.allocation, "dict_setdefault_ref_lock_held", "dictresize")),
    KnownFault(
        "interpreter: PyType_FromSpec fails without an exception",
        "CPython 3.13.0 returns NULL from PyType_FromSpec with no exception set when the copy of "
        "the type's name (typeobject.c:4563) cannot be allocated; import then reports it as "
        "SystemError. Only that SystemError is the interpreter's: a caller that crashes on the "
        "missing exception (adding a traceback to it, handing NULL to ctypes) is at fault itself",
        lambda o: o.kind == "system-error" and _innermost(o.allocation, "_PyType_FromMetaclass_impl")
        and "typeobject.c:4563" in o.allocation[0].text),
    KnownFault(
        "libapt-pkg: a tag file reader made without its buffer",
        "libapt-pkg 6.0's pkgTagFile::Init goes on when the malloc of its buffer fails, with no "
        "exception and no error on the stack, so pkgRecords is made as if whole and its first "
        "Lookup into that file reads through the missing buffer (FileFd::Read); a program making "
        "pkgRecords and looking records up, libapt-pkg alone, crashes the same way",
        lambda o: o.kind == "crash" and _innermost(o.allocation, "_ZN10pkgTagFile4Init")
        and _among(o.crash, "_ZN6FileFd4Read")),
    KnownFault(
        "C library: no memory for thread-local storage",
        "glibc ends the process when it cannot allocate a loaded module's thread_local block on "
        "its first use in a thread (status 127) or register a thread_local's destructor",
        lambda o: "cannot allocate memory for thread-local data" in o.stderr
        or "failed to register TLS destructor" in o.stderr),
]

# The frames that deliver a fatal signal or a report, never where the process
# died: the C library's raise and abort, the C++ runtime's terminate,
# faulthandler, the sanitizer runtimes (their interceptors included), and the
# shim, which stands in front of free.
_SIGNAL_MACHINERY = ("libc.so", "libstdc++.so", "libgcc_s.so", "faulthandler", "libasan.so", "libubsan.so",
                     SHIM)


def crash_frame(outcome):
    """The innermost frame on the stack at the signal that is not the
    machinery delivering it: where the process was when it died."""
    for frame in outcome.crash:
        if not any(part in frame.object or part in frame.text for part in _SIGNAL_MACHINERY):
            return frame
    return None


def _from_innermost_ours(frames):
    for i, frame in enumerate(frames):
        if frame.ours:
            return [f.pc for f in frames[i:]]
    return None


def assign_blame(outcome):
    if not outcome.kind or outcome.blame != "ours":
        return
    for fault in KNOWN:
        if fault.matches(outcome):
            outcome.blame = fault.name
            return
    died = crash_frame(outcome)
    if died is None or died.ours:
        return
    at_death, at_failure = _from_innermost_ours(outcome.crash), _from_innermost_ours(outcome.allocation)
    if not at_death or not at_failure:
        return
    # Both listings stop at the same depth: the one at the signal has the
    # machinery's frames inside, so its outer end may be cut sooner.
    common = min(len(at_death), len(at_failure))
    if at_death[:common] == at_failure[:common]:
        outcome.blame = f"inside {os.path.basename(died.object)}, called from our code"
