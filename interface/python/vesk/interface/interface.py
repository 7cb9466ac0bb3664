"""Specifications and interfaces on the native bases."""

from vesk.interface import _vesk_speedups

SpecificationBase = _vesk_speedups.SpecificationBase
InterfaceBase = _vesk_speedups.InterfaceBase
adapter_hooks = _vesk_speedups.adapter_hooks


def _resolution_order(spec):
    # Depth first over the bases, each specification kept at its last place,
    # so that a shared base comes after everything that extends it.
    found = [spec]
    for base in spec.__bases__:
        found.extend(base.__sro__)
    seen = set()
    order = []
    for item in reversed(found):
        if id(item) not in seen:
            seen.add(id(item))
            order.append(item)
    order.reverse()
    return order


class Specification(SpecificationBase):
    """A specification: itself and everything its bases extend."""

    def __init__(self, bases=()):
        self._dependents = None
        self._v_attrs = None
        self.__bases__ = tuple(bases)

    @property
    def __bases__(self):
        return self._bases

    @__bases__.setter
    def __bases__(self, bases):
        self._bases = tuple(bases)
        self.changed(self)

    def changed(self, originally_changed=None):
        order = _resolution_order(self)
        self.__sro__ = tuple(order)
        self.__iro__ = tuple(s for s in order if isinstance(s, InterfaceClass))
        self._implied = {s: () for s in order}

    def extends(self, other, strict=True):
        return other in self._implied and (not strict or other is not self)

    def interfaces(self):
        yield from self.__iro__


class _InterfaceMeta(type):
    """Keeps an interface class's own module apart from its instances'.

    An interface's __module__ is its native field; a class statement would
    bind __module__ in the class dict and hide that field, so the class dict
    holds the field's descriptor and the class's module is kept beside it.
    """

    def __new__(mcls, name, bases, namespace):
        namespace["__class_module__"] = namespace.get("__module__")
        namespace["__module__"] = InterfaceBase.__dict__["__module__"]
        return super().__new__(mcls, name, bases, namespace)

    @property
    def __module__(cls):
        return cls.__dict__.get("__class_module__")


class InterfaceClass(InterfaceBase, Specification, metaclass=_InterfaceMeta):
    """An interface: a named specification that adapts objects when called."""

    conform_calls = []

    def __init__(self, name, bases=(), attrs=None, __module__="vesk.interface"):
        InterfaceBase.__init__(self, name, __module__)
        Specification.__init__(self, bases)
        self.__attrs = dict(attrs or {})

    def _call_conform(self, conform):
        type(self).conform_calls.append((self, conform))
        return conform(self)

    def names(self):
        return self.__attrs.keys()

    def __repr__(self):
        return f"<{type(self).__name__} {self.__module__}.{self.__name__}>"


Interface = InterfaceClass("Interface", __module__="vesk.interface")
