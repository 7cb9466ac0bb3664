"""The backend when memory runs out: the allocation-failure sweep fails each
allocation of a path in turn, in fresh interpreters, and every run must end
in MemoryError or go on, never in SystemError or another exception."""

from pathlib import Path

from allocfail.__main__ import load_sweeps

DECLARED = {s.name: s for s in load_sweeps(Path(__file__).with_name("alloc_sweep.py"))}


def test_import_fails_with_memory_error(sweep_allocations):
    # The zombie ring's lock that could not be allocated was SystemError; the
    # version check's own failure read as ImportError "compiled for Python 3.1".
    result = sweep_allocations(DECLARED["ffi-import"])
    assert not result.findings, result.describe(result.findings)
    assert [(o.n, o.detail) for o in result.outcomes if o.kind == "exception"] == []
