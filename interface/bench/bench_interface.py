"""Cache hits of the interface speed-ups against the same work in Python.

Each native look-up is timed against two anchors in the same run: the same
cached look-up written in pure Python over dicts (below), and the bare
``d[p][r]`` dict look-up that a cache hit cannot beat. Beside the hits with a
goal, the floor: the same hit done in C with nothing around it (vesk_floor.cpp,
built into the bench folder of the build), against the same bare look-up, so
that the table shows how far each hit is from what its work costs.
"""

import importlib.machinery
import importlib.util

from harness import Case, bench_lib_dir

from vesk.interface import InterfaceClass, implementer
from vesk.interface.adapter import AdapterRegistry

LOOPS = 20_000

_marker = object()


# ---- the pure-Python equivalents ------------------------------------------------

class PySpecification:
    def __init__(self, *bases):
        self._implied = {self: ()}
        for base in bases:
            self._implied.update(base._implied)


class PyInterface(PySpecification):
    def __init__(self, name, module, *bases):
        self.__name__, self.__ibmodule__ = name, module
        self._hash = hash((name, module))
        super().__init__(*bases)

    def __hash__(self):
        return self._hash

    def __call__(self, obj, alternate=_marker):
        conform = getattr(obj, "__conform__", None)
        if conform is not None:
            adapter = conform(self)
            if adapter is not None:
                return adapter
        adapter = self.__adapt__(obj)
        if adapter is not None:
            return adapter
        if alternate is not _marker:
            return alternate
        raise TypeError("Could not adapt", obj, self)

    def __adapt__(self, obj):
        spec = py_providedBy(obj)
        if self in spec._implied:
            return obj
        return None


class PyObjectSpecificationDescriptor:
    def __get__(self, inst, cls):
        if inst is None:
            return py_getObjectSpecification(cls)
        provides = getattr(inst, "__provides__", None)
        if provides is not None:
            return provides
        return py_implementedBy(cls)


def py_implementedBy(cls):
    spec = cls.__dict__.get("__implemented__")
    if spec is None:
        raise TypeError("no declaration", cls)
    return spec


def py_getObjectSpecification(ob):
    provides = getattr(ob, "__provides__", None)
    if isinstance(provides, PySpecification):
        return provides
    return py_implementedBy(type(ob))


def py_providedBy(ob):
    if isinstance(ob, super):
        return py_implementedBy(ob)
    r = getattr(ob, "__providedBy__", None)
    if r is None:
        return py_getObjectSpecification(ob)
    if isinstance(r, PySpecification) or hasattr(r, "extends"):
        return r
    return py_implementedBy(type(ob))


class PyLookup:
    def __init__(self, uncached):
        self._cache = {}
        self._uncached = uncached

    def lookup1(self, required, provided, name="", default=None):
        if not isinstance(name, str):
            raise ValueError("name is not a string")
        cache = self._cache.get(provided)
        if cache is None:
            cache = self._cache[provided] = {}
        if name:
            cache = cache.setdefault(name, {})
        try:
            result = cache[required]
        except KeyError:
            result = cache[required] = self._uncached((required,), provided, name)
        return default if result is None else result

    def adapter_hook(self, provided, object, name="", default=None):
        factory = self.lookup1(py_providedBy(object), provided, name)
        if factory is not None:
            adapted = factory(object)
            if adapted is not None:
                return adapted
        return default

    def queryAdapter(self, object, provided, name="", default=None):
        return self.adapter_hook(provided, object, name, default)


# ---- the two worlds, set up alike -------------------------------------------

def factory(ob):
    return ob


IBase = InterfaceClass("IBase", __module__="bench")
IAdapted = InterfaceClass("IAdapted", __module__="bench")


@implementer(IBase)
class Native:
    pass


registry = AdapterRegistry()
registry.register([IBase], IAdapted, "", factory)
native_ob = Native()

PyIBase = PyInterface("IBase", "bench")
PyIAdapted = PyInterface("IAdapted", "bench")


class Plain:
    __implemented__ = PySpecification(PyIBase)
    __providedBy__ = PyObjectSpecificationDescriptor()


py_ob = Plain()
py_lookup = PyLookup(lambda required, provided, name: factory)

bare = {IAdapted: {IBase: factory}}


def _floor_module():
    name = "_vesk_floor"
    path = bench_lib_dir() / f"{name}{importlib.machinery.EXTENSION_SUFFIXES[0]}"
    loader = importlib.machinery.ExtensionFileLoader(name, str(path))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(name, loader))
    loader.exec_module(module)
    return module


# The goals, ours ÷ the bare look-up, of the hits that have one.
GOALS = {"providedBy(ob)": 1.5, "adapter_hook hit": 2.5, "queryAdapter hit": 2.5, "IFace(ob)": 2.5}


def cases():
    from vesk.interface import providedBy
    from vesk.interface.interface import SpecificationBase

    spec = providedBy(native_ob)
    floor = _floor_module()
    floor.setup(SpecificationBase, {IAdapted: {spec: factory}})
    floor_provided_by, floor_hook, floor_adapt = floor.provided_by, floor.adapter_hook, floor.adapt
    assert floor_provided_by(native_ob) is spec
    assert floor_hook(IAdapted, native_ob) is registry.adapter_hook(IAdapted, native_ob) is native_ob
    assert floor_adapt(IBase, native_ob) is IBase(native_ob) is native_ob
    floors = {
        "adapter_hook hit": lambda: [floor_hook(IAdapted, native_ob) for _ in range(LOOPS)],
        "providedBy(ob)": lambda: [floor_provided_by(native_ob) for _ in range(LOOPS)],
        "IFace(ob)": lambda: [floor_adapt(IBase, native_ob) for _ in range(LOOPS)],
    }
    py_spec = py_providedBy(py_ob)
    lookup1, adapter_hook, queryAdapter = (registry.lookup1, registry.adapter_hook,
                                           registry.queryAdapter)
    pairs = [
        ("lookup1 hit",
         lambda: [py_lookup.lookup1(py_spec, PyIAdapted) for _ in range(LOOPS)],
         lambda: [lookup1(spec, IAdapted) for _ in range(LOOPS)]),
        ("adapter_hook hit",
         lambda: [py_lookup.adapter_hook(PyIAdapted, py_ob) for _ in range(LOOPS)],
         lambda: [adapter_hook(IAdapted, native_ob) for _ in range(LOOPS)]),
        ("queryAdapter hit",
         lambda: [py_lookup.queryAdapter(py_ob, PyIAdapted) for _ in range(LOOPS)],
         lambda: [queryAdapter(native_ob, IAdapted) for _ in range(LOOPS)]),
        ("providedBy(ob)",
         lambda: [py_providedBy(py_ob) for _ in range(LOOPS)],
         lambda: [providedBy(native_ob) for _ in range(LOOPS)]),
        ("IFace(ob)",
         lambda: [PyIBase(py_ob) for _ in range(LOOPS)],
         lambda: [IBase(native_ob) for _ in range(LOOPS)]),
    ]
    bare_loop = lambda: [bare[IAdapted][IBase] for _ in range(LOOPS)]  # noqa: E731
    result = []
    for label, python, native in pairs:
        result.append(Case(f"{label} vs pure-Python cache", python, native, per=LOOPS))
        result.append(Case(f"{label} vs bare d[p][r]", bare_loop, native, goal=GOALS.get(label), per=LOOPS))
        if label in floors:
            result.append(Case(f"  {label} done in C (the floor) vs bare d[p][r]", bare_loop, floors[label],
                               per=LOOPS))
    return result
