"""The engine when memory runs out: the allocation-failure sweep fails
allocations of a path, in fresh interpreters, and every run must end in an
exception or go on, never in a crash."""

import pytest

from allocfail import Sweep

# The interpreter's PyType_FromSpec fails without an exception when it cannot
# copy the type's name (the allocation at this place). A traceback entry
# added to no exception (the mess detector's classes) and a NULL handed back
# to ctypes without one (the coherence module's key types) crashed the
# process; both are SystemError now, which the sweep puts down to the
# interpreter.
TYPE_NAME_COPY = "typeobject.c:4563"

IMPORTS = [
    Sweep("charset-md-types", body="import glyphsift.md", within=(TYPE_NAME_COPY,)),
    Sweep("charset-cd-types", prepare="import glyphsift.md", body="import glyphsift.cd",
          within=(TYPE_NAME_COPY,)),
]


@pytest.mark.parametrize("sweep", IMPORTS, ids=[s.name for s in IMPORTS])
def test_import_survives_a_type_made_without_an_exception(sweep_allocations, sweep):
    result = sweep_allocations(sweep)
    assert not result.findings, result.describe(result.findings)
    assert result.tally() == {"system-error": len(result.points)}
