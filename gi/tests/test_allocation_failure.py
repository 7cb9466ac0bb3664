"""A C++ allocation that fails inside the binding ends as Python's MemoryError
(or, in an entry from C, as its printed report), never as std::terminate nor
as an exception unwinding through GLib: with operator new made to fail at
each allocation in turn of a construction with properties and of a signal
emission into two Python handlers. And, through the allocation-failure
sweep, a failed allocation of any kind stays MemoryError."""

import dataclasses

import pytest

from allocfail import Sweep
from native_testing import SANITIZED

# Runs `call` with the nth C++ allocation failing, for n = 1, 2, ... until one
# run makes no allocation fail; prints each run's end, whether the armed
# allocation failed, and how many handlers ran.
SWEEP = """
import ctypes
from gi.repository import Gio, GLib
shim = ctypes.CDLL(None)
ran = []
{setup}
for n in range(1, 10000):
    ran.clear()
    shim.failing_new_arm(n)
    try:
        {call}
        end = "returned"
    except MemoryError:
        end = "MemoryError"
    fired = shim.failing_new_fired()
    shim.failing_new_arm(0)
    print(n, end, fired, len(ran), flush=True)
    if not fired:
        break
"""

# (set-up, the call, whether some of its allocations are made in an entry from C)
CASES = {
    "construction with properties": ("", "Gio.SimpleAction(name='run', enabled=True)", False),
    "signal into Python handlers": (
        "action = Gio.SimpleAction(name='run', parameter_type=GLib.VariantType.new('s'))\n"
        "action.connect('activate', lambda action, parameter: ran.append(1))\n"
        "action.connect('activate', lambda action, parameter: ran.append(2))\n"
        "value = GLib.Variant.new_string('now')",
        "action.activate(value)", True),
}


@pytest.fixture(scope="module")
def shim(build_dir):
    if SANITIZED:
        pytest.skip("the sanitizer's allocator comes first in the preload list and answers operator new")
    return build_dir / "gi-failing-new" / "libfailing_new.so"


@pytest.mark.parametrize("case", CASES)
def test_failed_cpp_allocations_end_in_memory_error(run_isolated, shim, case):
    setup, call, from_c = CASES[case]
    run = run_isolated(SWEEP.format(setup=setup, call=call), env={"LD_PRELOAD": str(shim)})
    assert run.returncode == 0, run.stderr
    assert "terminate" not in run.stderr
    ends = [line.split()[1:] for line in run.stdout.splitlines()]  # [end, failed, handlers run]
    assert len(ends) > 1  # some allocation was made to fail
    assert ends[-1][:2] == ["returned", "0"]
    assert {end for end, *_ in ends} <= {"MemoryError", "returned"}
    # A failure in a handler's entry is printed there: the emission goes on
    # to the other handler and the call returns.
    assert [each for each in ends if each[0] == "MemoryError" and each[2] != "0"] == []
    printed = [each for each in ends if each[:2] == ["returned", "1"]]
    assert run.stderr.count("MemoryError") == len(printed)
    assert bool(printed) == from_c
    assert all(handlers == "1" for *_, handlers in printed)


# The allocation-failure sweep (every allocation of our code failed in turn,
# in fresh interpreters): values whose class is found when the call plan is
# built, and a GError turned into its exception.
REPOSITORY = """
    from gi.repository import GLib
    from gi._error import GError
    GLib.DateTime, GLib.Bytes, GLib.MainContext, GLib.file_get_contents
"""

OUT_OF_MEMORY_SWEEPS = [
    # A struct's class that could not be looked up was left out of the plan:
    # TypeError "no Python class for GLib.DateTime" at the call.
    Sweep("gi-struct-classes", prepare=REPOSITORY, body="""
        GLib.DateTime.new_utc(2024, 2, 29, 12, 0, 0.0)
        GLib.Bytes.new(b"0123").get_size()
        GLib.MainContext.default()
    """),
    # RuntimeError "Converting the GError failed" in place of MemoryError.
    Sweep("gi-gerror", prepare=REPOSITORY, body="""
        try:
            GLib.file_get_contents("/nonexistent/gi-sweep")
        except GError:
            pass
    """),
]


@pytest.mark.parametrize("sweep", OUT_OF_MEMORY_SWEEPS, ids=[s.name for s in OUT_OF_MEMORY_SWEEPS])
def test_out_of_memory_is_memory_error(sweep_allocations, sweep):
    result = sweep_allocations(sweep)
    assert not result.findings, result.describe(result.findings)
    assert [(o.n, o.detail) for o in result.outcomes if o.kind == "exception"] == []


def test_import_out_of_memory_is_memory_error(sweep_allocations, declared_sweeps):
    # The check that GObject was registered went through PyDict_GetItemString,
    # which swallowed its own MemoryError: the import ended in SystemError.
    # The sweep fails the allocations of that look-up, by the call that made
    # it and by the call that makes it now.
    sweep = dataclasses.replace(declared_sweeps["gi-import"],
                                within=("PyDict_GetItemString", "PyDict_ContainsString"))
    result = sweep_allocations(sweep)
    assert not result.findings, result.describe(result.findings)
