"""The argument errors of the registries' look-up methods and of calling an
interface, text for text. A method whose format names it says "LookupBase.lookup()";
the others say "function" as the interpreter's parser does without a name."""

import pytest

PARAMETERS = {
    "lookup": ["required", "provided", "name", "default"],
    "lookup1": ["required", "provided", "name", "default"],
    "queryAdapter": ["object", "provided", "name", "default"],
    "adapter_hook": ["provided", "object", "name", "default"],
    "lookupAll": ["required", "provided"],
    "subscriptions": ["required", "provided"],
}
NAMED = {"lookup", "lookup1", "queryAdapter", "adapter_hook", "lookupAll"}


def method_cases(base):
    for method, params in PARAMETERS.items():
        named = base == "LookupBase" and method in NAMED
        function = f"{base}.{method}()" if named else "function"
        n = len(params)
        yield base, method, "()", f"{function} missing required argument '{params[0]}' (pos 1)"
        yield base, method, "(1)", f"{function} missing required argument '{params[1]}' (pos 2)"
        yield base, method, f"{tuple(range(n + 1))}", f"{function} takes at most {n} arguments ({n + 1} given)"
        yield base, method, f"({params[1]}=2)", f"{function} missing required argument '{params[0]}' (pos 1)"
        if n == 4:
            unexpected = f"{function if named else 'this function'} got an unexpected keyword argument 'bogus'"
            yield base, method, "(1, 2, bogus=3)", unexpected
            yield base, method, f"(1, {params[1]}=2, bogus=3)", unexpected
            twice = f"argument for {function} given by name ('{params[0]}') and position (1)"
            yield base, method, f"(1, 2, {params[0]}=3)", twice
        else:
            yield base, method, "(1, 2, bogus=3)", f"{function} takes at most 2 arguments (3 given)"


@pytest.mark.parametrize("base, method, arguments, message",
                         [*method_cases("LookupBase"), *method_cases("VerifyingBase")])
def test_lookup_argument_error_texts(speedups, base, method, arguments, message):
    class Registry(getattr(speedups, base)):
        _generation = 1

        class _registry:
            ro = ()

    with pytest.raises(TypeError) as info:
        eval(f"registry.{method}{arguments}", {"registry": Registry()})
    assert str(info.value) == message


@pytest.mark.parametrize("arguments, message", [
    ("()", "function missing required argument 'obj' (pos 1)"),
    ("(alternate=2)", "function missing required argument 'obj' (pos 1)"),
    ("(1, 2, 3)", "function takes at most 2 arguments (3 given)"),
    ("(obj=1, alternate=2, x=3)", "function takes at most 2 keyword arguments (3 given)"),
    ("(1, bogus=2)", "this function got an unexpected keyword argument 'bogus'"),
    ("(1, obj=2)", "argument for function given by name ('obj') and position (1)"),
])
@pytest.mark.parametrize("how", ["vectorcall", "tp_call"])
def test_interface_call_argument_error_texts(vi, arguments, message, how):
    iface = vi.InterfaceClass("IThing", __module__="tests")
    # The slot wrapper reaches the tuple-and-dict entry, a plain call the vector one.
    code = f"iface{arguments}" if how == "vectorcall" else f"type(iface).__call__(iface, {arguments[1:]}"
    with pytest.raises(TypeError) as info:
        eval(code, {"iface": iface})
    assert str(info.value) == message
