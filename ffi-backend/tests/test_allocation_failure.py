"""The backend when memory runs out: the allocation-failure sweep fails each
allocation of a path in turn, in fresh interpreters, and every run must end
in MemoryError or go on, never in SystemError or another exception."""


def test_import_fails_with_memory_error(sweep_allocations, declared_sweeps):
    # The zombie ring's lock that could not be allocated was SystemError; the
    # version check's own failure read as ImportError "compiled for Python 3.1".
    result = sweep_allocations(declared_sweeps["ffi-import"])
    assert not result.findings, result.describe(result.findings)
    assert [(o.n, o.detail) for o in result.outcomes if o.kind == "exception"] == []
