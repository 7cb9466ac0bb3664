"""Cache hits of the interface speed-ups against the same work in Python.

Each native look-up is timed against two anchors in the same run: the same
cached look-up written in pure Python over dicts (below), and the bare
``d[p][r]`` dict look-up that a cache hit cannot beat.
"""

from harness import Case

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


def cases():
    from vesk.interface import providedBy

    spec = providedBy(native_ob)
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
        result.append(Case(f"{label} vs bare d[p][r]", bare_loop, native, per=LOOPS))
    return result
