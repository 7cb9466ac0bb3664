"""The engine when memory runs out: the allocation-failure sweep fails each
allocation of a path in turn, in fresh interpreters, and every run must end
in an exception or go on, never in a crash."""

import pytest

from allocfail import Sweep

# The interpreter's PyType_FromSpec fails without an exception when it cannot
# copy the type's name. A traceback entry added to no exception (the mess
# detector's classes) and a NULL handed back to ctypes without one (the
# coherence module's key types) crashed the process; both are SystemError now,
# which the sweep puts down to the interpreter.
IMPORTS = [
    Sweep("charset-import-md", body="import glyphsift.md"),
    Sweep("charset-import-cd", prepare="import glyphsift.md", body="import glyphsift.cd"),
]


@pytest.mark.parametrize("sweep", IMPORTS, ids=[s.name for s in IMPORTS])
def test_import_survives_a_type_made_without_an_exception(sweep_allocations, sweep):
    result = sweep_allocations(sweep)
    assert not result.findings, result.describe(result.findings)
