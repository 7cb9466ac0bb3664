"""Class and object declarations: what classes implement and objects provide.

The native speed-ups take BuiltinImplementationSpecifications, _empty,
implementedByFallback and Implements from here on first use.
"""

from vesk.interface import _vesk_speedups
from vesk.interface.interface import Specification

implementedBy = _vesk_speedups.implementedBy
providedBy = _vesk_speedups.providedBy
getObjectSpecification = _vesk_speedups.getObjectSpecification

# Classes whose specification cannot be stored on the class itself.
BuiltinImplementationSpecifications = {}

# Every argument implementedByFallback was called with, in order.
fallback_calls = []


class Declaration(Specification):
    """A specification made of the interfaces and specifications given."""

    def __init__(self, *bases):
        Specification.__init__(self, bases)

    def __repr__(self):
        return f"<{type(self).__name__} {getattr(self, '__name__', '?')}>"


class Implements(Declaration):
    """What the instances of one class or factory provide."""

    inherit = None

    @classmethod
    def named(cls, name, *bases):
        spec = cls(*bases)
        spec.__name__ = name
        return spec


class Provides(Declaration):
    """What one object provides directly, besides what its class implements."""

    def __init__(self, cls, *interfaces):
        self._cls = cls
        Declaration.__init__(self, *interfaces, implementedBy(cls))


class ClassProvides(Declaration, _vesk_speedups.ClassProvidesBase):
    """The __provides__ of a class: what the class itself provides."""

    def __init__(self, cls, metacls, *interfaces):
        self._cls = cls
        self._implements = implementedBy(cls)
        Declaration.__init__(self, *interfaces, implementedBy(metacls))


_empty = Declaration()
objectSpecificationDescriptor = _vesk_speedups.ObjectSpecificationDescriptor()


def _specification_for_class(cls, *interfaces):
    bases = [implementedBy(base) for base in cls.__bases__]
    spec = Implements.named(cls.__qualname__, *interfaces, *bases)
    spec.inherit = cls
    return spec


def _store(cls, spec):
    try:
        cls.__implemented__ = spec
    except TypeError:
        BuiltinImplementationSpecifications[cls] = spec


def implementedByFallback(cls):
    fallback_calls.append(cls)
    if isinstance(cls, super):
        # What the classes after the super object's own class implement.
        mro = cls.__self_class__.__mro__
        following = mro[mro.index(cls.__thisclass__) + 1:]
        return Implements.named("super", *(implementedBy(c) for c in following[:1]))
    spec = getattr(cls, "__dict__", {}).get("__implemented__")
    if isinstance(spec, Implements):
        return spec
    if not isinstance(cls, type):
        if callable(cls):
            return Implements.named(repr(cls))
        raise TypeError("ImplementedBy called for non-factory", cls)
    spec = _specification_for_class(cls)
    _store(cls, spec)
    return spec


def classImplements(cls, *interfaces):
    spec = _specification_for_class(cls, *interfaces)
    _store(cls, spec)
    if cls not in BuiltinImplementationSpecifications:
        cls.__providedBy__ = objectSpecificationDescriptor
        cls.__provides__ = ClassProvides(cls, type(cls))
    return spec


def implementer(*interfaces):
    def declare(cls):
        classImplements(cls, *interfaces)
        return cls
    return declare


def directlyProvides(ob, *interfaces):
    ob.__provides__ = Provides(type(ob), *interfaces)


def alsoProvides(ob, *interfaces):
    current = getattr(ob, "__provides__", None)
    already = tuple(current.__bases__[:-1]) if isinstance(current, Provides) else ()
    directlyProvides(ob, *already, *interfaces)
