"""The allocation-failure sweep on a planted toy module (build/lib/allocfail_toy)
whose functions meet a failed allocation in each way the sweep tells apart:
the shim counts only the toy's allocations after the snippet arms it, fails
the Nth, and the classifier names each end and whose it is."""

import os
import subprocess
import sys

import pytest

from allocfail import Sweep, choose_points, run_sweep
from allocfail.__main__ import main as sweep_main
from allocfail.blame import assign_blame
from allocfail.outcome import Frame, Outcome, classify

SANITIZED = os.environ.get("NATIVE_SANITIZED") == "1"


def toy_sweep(build_dir, call, **kwargs):
    return Sweep(f"toy-{call.split('(')[0]}", body=f"allocfail_toy.{call}",
                 prepare=f"import sys\nsys.path.insert(0, {str(build_dir / 'lib')!r})\nimport allocfail_toy",
                 **kwargs)


@pytest.fixture
def sweep_toy(build_dir, tmp_path):
    def sweep(call, **kwargs):
        return run_sweep(toy_sweep(build_dir, call, **kwargs), build=build_dir, out=tmp_path, jobs=4)
    return sweep


def test_only_the_armed_allocations_of_our_code_are_counted(sweep_toy):
    # Importing the toy, the interpreter's own work for the call and its
    # argument are not counted: exactly the toy's three mallocs are, and each
    # failure is the MemoryError the toy raises.
    result = sweep_toy("checked(3)")
    assert result.error is None
    assert result.count == 3
    assert [(o.n, o.kind, o.call) for o in result.outcomes] == [
        (n, "memory-error", "malloc 64") for n in (1, 2, 3)]
    assert not result.findings


def test_a_sweep_within_a_function_fails_only_its_allocations(sweep_toy):
    # no_exception's allocation is counted but not failed: failed, it would
    # be a finding.
    result = sweep_toy("checked(3); allocfail_toy.no_exception()", within=("checked",))
    assert result.error is None, result.error
    assert (result.count, result.points) == (4, [1, 2, 3])
    assert [o.kind for o in result.outcomes] == ["memory-error"] * 3


def test_a_sweep_within_a_function_that_allocates_nothing_is_an_error(sweep_toy):
    result = sweep_toy("checked(3)", within=("no_exception",))
    assert result.error == "none of the 3 allocations is made inside no_exception"


# (toy call, what the run ends in, the toy's function on the stack at the end)
PLANTED = [
    ("unchecked()", {"crash", "sanitizer"}, "unchecked"),
    ("no_exception()", {"system-error"}, None),
    ("escaping_new()", {"terminate"}, "escaping_new"),
    ("waits()", {"hang"}, "waits"),
]


@pytest.mark.parametrize("call, kinds, function", PLANTED, ids=[p[0] for p in PLANTED])
def test_planted_faults_are_findings_with_our_frames(sweep_toy, call, kinds, function):
    result = sweep_toy(call, timeout=10 if SANITIZED else 3)
    # Unoptimised, the toy may allocate twice: each point is the same fault.
    assert result.findings and len(result.groups()) == 1, result.tally()
    finding = result.findings[0]
    assert finding.kind in kinds, finding.stderr
    assert finding.blame == "ours"
    assert any(f.ours and "allocfail_toy" in f.text for f in finding.allocation)
    if function:
        assert any(f.ours and function in f.text for f in finding.crash), [f.text for f in finding.crash]
    text = result.describe(result.findings)
    assert text.startswith(f"FINDING toy-{call.split('(')[0]}: ")
    assert "ALLOCFAIL_N=1 " in text


def test_glib_out_of_memory_abort_is_accepted(build_dir, tmp_path):
    # g_malloc through ctypes: no frame of ours, so every allocation after
    # arming is counted; ctypes' own end in exceptions, GLib's in its abort.
    sweep = Sweep("glib", prepare="import ctypes\nglib = ctypes.CDLL('libglib-2.0.so.0')\n"
                                  "glib.g_malloc.restype = ctypes.c_void_p",
                  body="glib.g_free(ctypes.c_void_p(glib.g_malloc(64)))", env={"ALLOCFAIL_SCOPE": ""})
    result = run_sweep(sweep, build=build_dir, out=tmp_path, jobs=4)
    assert "glib-abort" in result.tally()
    assert not result.findings, result.tally()


def test_the_command_fails_on_a_finding_and_prints_its_reproducer(build_dir, tmp_path, capsys):
    paths = tmp_path / "sweeps.py"
    paths.write_text("from allocfail import Sweep\n"
                     f"SWEEPS = [Sweep('toy', body='allocfail_toy.no_exception()', prepare='''"
                     f"import sys\nsys.path.insert(0, {str(build_dir / 'lib')!r})\nimport allocfail_toy''')]\n")
    status = sweep_main(["--from", str(paths), "--out", str(tmp_path / "out")])
    printed = capsys.readouterr().out
    assert status == 1, printed
    assert "FINDING toy: system-error: SystemError: <built-in function no_exception> returned NULL" in printed
    command = printed.split("reproduce: ", 1)[1].splitlines()[0]
    again = subprocess.run(command, shell=True, capture_output=True, text=True, timeout=60)
    assert "returned NULL without setting an exception" in again.stderr
    assert "failed 1 " in again.stderr  # the shim's report, on standard error


# (exit status, standard error, kind)
ENDINGS = [
    (0, "", "clean"),
    (1, "Traceback (most recent call last):\n  File \"x\", line 1\nMemoryError\n", "memory-error"),
    (1, "Traceback (most recent call last):\n  File \"x\", line 1\nKeyError: 'web'\n", "exception"),
    (1, "Traceback (most recent call last):\n  File \"x\", line 1\n"
        "SystemError: initialization of m failed without raising an exception\n", "system-error"),
    (0, "Exception ignored in: <x>\nSystemError: error return without exception set\n", "system-error"),
    (-6, "terminate called after throwing an instance of 'std::bad_alloc'\n", "terminate"),
    (-5, "(process:1): GLib-ERROR **: 12:00:00.000: ../glib/gmem.c:106: failed to allocate 24 bytes\n",
     "glib-abort"),
    (-6, "***MEMORY-ERROR***: [7]: GSlice: failed to allocate 496 bytes (alignment: 512): x\n", "glib-abort"),
    (-6, "GLib (gthread-posix.c): Unexpected error from C library during 'malloc': Success.  Aborting.\n",
     "glib-abort"),
    (-6, "(process:1): GLib-GObject-CRITICAL **: invalid\nFatal Python error: Aborted\n", "abort"),
    (-6, "Fatal Python error: _PyObject_AssertFailed: object has negative ref count\n", "abort"),
    (-11, "Fatal Python error: Segmentation fault\n", "crash"),
    (-6, "==1==ERROR: AddressSanitizer: heap-use-after-free on address 0x1\n", "sanitizer"),
    (127, "cannot allocate memory for thread-local data: ABORT\n", "exit"),
]


@pytest.mark.parametrize("status, stderr, kind", ENDINGS)
def test_classify(status, stderr, kind):
    assert classify(1, status, stderr).kind == kind


def frames(*specs):
    """Frames from (object, pc) pairs, innermost first; objects under /ours are ours."""
    return [Frame(f"#{i} {pc:#x} ({obj}+0x1)", obj, pc, obj.startswith("/ours")) for i, (obj, pc) in enumerate(specs)]


LIBC, LIB, OURS = "/lib/libc.so.6", "/lib/libwrapped.so", "/ours/module.so"
# (failed allocation's stack, stack at the signal, standard error, blame)
BLAMES = [
    # The library allocated, failed and died in the one call our code made.
    (frames((LIB, 1), (OURS, 10), (OURS, 20)), frames((LIBC, 5), (LIB, 2), (OURS, 10), (OURS, 20)), "",
     "inside libwrapped.so, called from our code"),
    # Our code went on after the failed call and died in another.
    (frames((LIB, 1), (OURS, 10), (OURS, 20)), frames((LIBC, 5), (LIB, 2), (OURS, 11), (OURS, 20)), "", "ours"),
    # It died in our frame.
    (frames((LIB, 1), (OURS, 10)), frames((LIBC, 5), (OURS, 10)), "", "ours"),
    (frames((OURS, 10)), [], "cannot allocate memory for thread-local data: ABORT",
     "C library: no memory for thread-local storage"),
]


@pytest.mark.parametrize("allocation, crash, stderr, blame", BLAMES)
def test_blame(allocation, crash, stderr, blame):
    outcome = Outcome(1, "crash", "SIGSEGV", allocation=allocation, crash=crash, signal="SEGV" if crash else "",
                      stderr=stderr)
    assign_blame(outcome)
    assert outcome.blame == blame
    assert outcome.finding == (blame == "ours")


# The interpreter's type creation failing without an exception is its fault
# when it ends in SystemError; a crash on the missing exception is the caller's.
TYPE_NAME_COPY = frames(("/lib/libpython3.13.so.1.0", 1), (OURS, 10))
TYPE_NAME_COPY[0].text = "#0 0x1 in _PyType_FromMetaclass_impl Objects/typeobject.c:4563"


@pytest.mark.parametrize("kind, blame", [
    ("system-error", "interpreter: PyType_FromSpec fails without an exception"), ("crash", "ours")])
def test_a_type_made_without_an_exception_excuses_only_the_system_error(kind, blame):
    outcome = Outcome(1, kind, allocation=TYPE_NAME_COPY, crash=frames((LIBC, 5), (OURS, 11)))
    assign_blame(outcome)
    assert outcome.blame == blame


@pytest.mark.parametrize("count, limit, points", [
    (0, 300, []), (3, 300, [1, 2, 3]), (5, 0, [1, 2, 3, 4, 5]), (1000, 3, [1, 501, 1000]), (10, 1, [1]),
])
def test_points_spread_over_the_count(count, limit, points):
    assert choose_points(count, limit) == points


def test_every_subsystem_declares_sweeps_that_compile():
    from allocfail import repo_root
    from allocfail.__main__ import discover
    found = discover(repo_root())
    names = [s.name for _, s in found]
    assert len(names) == len(set(names))
    assert {sub for sub, _ in found} >= {"charset", "dbus", "ffi-backend", "gi", "interface",
                                         "package-manager", "systemd", "yaml"}
    for _, sweep in found:
        compile(sweep.script({}), sweep.name, "exec")
