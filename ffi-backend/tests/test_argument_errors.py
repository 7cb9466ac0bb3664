"""Argument errors of the hand-parsed module functions that the table beside
the type tests leaves out: a wrong first argument to newp, keywords given
with positional arguments, and None, which the argument parser calls None."""

import pytest


@pytest.mark.parametrize("call, message", [
    ("b.newp(1)", "newp() argument 1 must be _ligo_backend.CType, not int"),
    ("b.newp(P, init=1)", "_ligo_backend.newp() takes no keyword arguments"),
    ("b.newp(P, 1, x=1)", "_ligo_backend.newp() takes no keyword arguments"),
    ("b.new_primitive_type(name='int')", "new_primitive_type() takes no keyword arguments"),
    ("b.new_pointer_type(P, P)", "new_pointer_type() takes exactly 1 argument (2 given)"),
    ("b.new_pointer_type(P, item=1)", "new_pointer_type() takes no keyword arguments"),
    ("b.new_array_type(P, length=1)", "new_array_type() takes no keyword arguments"),
    ("b.new_primitive_type(None)", "new_primitive_type() argument 1 must be str, not None"),
    ("b.new_pointer_type(None)", "new_pointer_type() argument 1 must be _ligo_backend.CType, not None"),
    ("b.new_array_type(None, 1)", "new_array_type() argument 1 must be _ligo_backend.CType, not None"),
    ("b.newp(None)", "newp() argument 1 must be _ligo_backend.CType, not None"),
])
def test_argument_error_texts(backend, t, call, message):
    with pytest.raises(TypeError) as info:
        eval(call, {"b": backend, "P": t.intp})
    assert str(info.value) == message
