"""The module itself: its types, its per-module state, its loading in fresh
module objects and interpreters, and the declarations it takes on first use."""

import ctypes
import gc
import importlib.util
import weakref

import pytest

TYPES = [
    ("SpecificationBase", "Base type for Specification objects", "object"),
    ("ObjectSpecificationDescriptor", "Object Specification Descriptor", "object"),
    ("ClassProvidesBase", None, "SpecificationBase"),
    ("InterfaceBase", "Interface base type providing __call__ and __adapt__",
     "SpecificationBase"),
    ("LookupBase", "Base class for adapter registries", "object"),
    ("VerifyingBase", "Base class for verifying adapter registries.", "LookupBase"),
]


@pytest.mark.parametrize("name, doc, base", TYPES)
def test_types_carry_their_names_docs_and_bases(speedups, name, doc, base):
    cls = getattr(speedups, name)
    assert (cls.__module__ if name != "InterfaceBase" else "_vesk_speedups",
            cls.__qualname__) == ("_vesk_speedups", name)
    assert repr(cls).endswith(f"{name}'>")
    if doc:
        assert cls.__doc__ == doc
    assert cls.__base__.__name__ == base


@pytest.mark.parametrize("name", [t[0] for t in TYPES])
def test_types_are_subclassable_and_tracked_by_the_collector(speedups, name):
    sub = type("Sub", (getattr(speedups, name),), {})
    ob = sub()
    assert gc.is_tracked(ob)
    ref = weakref.ref(ob)
    del ob
    assert ref() is None


def test_module_functions_take_exactly_one_argument(speedups):
    assert speedups.__doc__.endswith("\n\n")
    for name in ("implementedBy", "providedBy", "getObjectSpecification"):
        with pytest.raises(TypeError):
            getattr(speedups, name)()
        with pytest.raises(TypeError):
            getattr(speedups, name)(int, int)
    assert speedups.implementedBy.__doc__.splitlines() == [
        "Interfaces implemented by a class or factory.",
        "Raises TypeError if argument is neither a class nor a callable."]


def test_adapt_docstring_is_exported_by_the_shared_library(speedups):
    library = ctypes.CDLL(speedups.__file__)
    text = (ctypes.c_char * 31).in_dll(library, "IB__adapt____doc__").value
    assert text == b"Adapt an object to the receiver"
    assert speedups.InterfaceBase.__adapt__.__doc__ == text.decode()


def fresh_module(speedups):
    spec = importlib.util.find_spec(speedups.__name__)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_a_second_module_object_gets_its_own_types_and_hooks(speedups, declarations):
    other = fresh_module(speedups)
    for name, _, _ in TYPES:
        assert getattr(other, name) is not getattr(speedups, name)
    assert other.adapter_hooks is not speedups.adapter_hooks
    # Its functions work on their own state, declarations included.
    assert other.implementedBy(int) is speedups.implementedBy(int)
    spec = type("Spec", (other.SpecificationBase,), {})()
    spec._implied = {spec: ()}
    assert spec.isOrExtends(spec)


def test_an_unreachable_module_object_is_collected_with_its_types(speedups):
    other = fresh_module(speedups)
    refs = [weakref.ref(other), weakref.ref(other.InterfaceBase)]
    iface = other.InterfaceBase("I", "m")
    iface._implied = {iface: ()}
    del other, iface
    gc.collect()
    assert [r() for r in refs] == [None, None]


SUBINTERPRETER_BODY = """
from vesk.interface import _vesk_speedups as s
import vesk.interface as vi
I = vi.InterfaceClass("I", __module__="m")
@vi.implementer(I)
class C: pass
assert I(C()) is not None
assert s.implementedBy(int) is not None
"""


def test_interpreters_sharing_the_lock_load_their_own_module(run_isolated):
    # The attribute names are shared by the whole process, so only
    # interpreters that share the interpreter lock may load the module.
    result = run_isolated(f"""
import _interpreters
from vesk.interface import _vesk_speedups as main
legacy = _interpreters.create("legacy")
print(_interpreters.run_string(legacy, {SUBINTERPRETER_BODY!r}))
_interpreters.destroy(legacy)
isolated = _interpreters.create("isolated")
failure = _interpreters.run_string(isolated, "import vesk.interface._vesk_speedups")
print(failure.type.__name__)
_interpreters.destroy(isolated)
""")
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["None", "ImportError"]


DECLARATIONS_STUB = """
import sys, types
stub = types.ModuleType("vesk.interface.declarations")
stub.BuiltinImplementationSpecifications = {}
stub._empty = object()
stub.implementedByFallback = lambda cls: ("fallback", cls)
sys.modules["vesk.interface.declarations"] = stub
from vesk.interface import _vesk_speedups as s
"""


def test_missing_declarations_fail_each_call_until_they_appear(run_isolated):
    result = run_isolated(DECLARATIONS_STUB + """
for _ in range(2):
    try:
        s.implementedBy(int)
    except AttributeError as e:
        print("AttributeError", "Implements" in str(e))
stub.Implements = type("Implements", (), {})
print(s.implementedBy(int))
""")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["AttributeError True"] * 2 + [
        "('fallback', <class 'int'>)"]


def test_an_Implements_that_is_not_a_class_is_refused_and_not_kept(run_isolated):
    result = run_isolated(DECLARATIONS_STUB + """
stub.Implements = "not a class"
try:
    s.getObjectSpecification(3)
except TypeError as e:
    print(e)
stub.Implements = type("Implements", (), {})
print(s.getObjectSpecification(3))
""")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "vesk.interface.declarations.Implements is not a type",
        "('fallback', <class 'int'>)"]
