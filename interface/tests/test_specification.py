"""Specifications and the declaration look-ups: implementedBy, providedBy,
getObjectSpecification and the descriptors that give out specifications."""

import gc
import weakref

import pytest


@pytest.fixture
def fallback(speedups, declarations):
    """The arguments implementedByFallback receives during the test."""
    # Declarations of the root classes, which the fallback reaches for bases.
    speedups.implementedBy(object)
    speedups.implementedBy(type)
    del declarations.fallback_calls[:]
    yield declarations.fallback_calls
    del declarations.fallback_calls[:]


@pytest.fixture
def builtins_table(declarations):
    table = declarations.BuiltinImplementationSpecifications
    saved = dict(table)
    yield table
    table.clear()
    table.update(saved)


def make_spec(speedups, *implied):
    spec = type("Spec", (speedups.SpecificationBase,), {})()
    spec._implied = {s: () for s in (spec, *implied)}
    return spec


# ---- implementedBy -------------------------------------------------------

def test_own_implemented_of_the_Implements_kind_is_taken_as_it_is(speedups, declarations,
                                                                  fallback):
    class Sub(declarations.Implements):
        pass

    for spec in (declarations.Implements(), Sub()):
        cls = type("C", (), {"__implemented__": spec})
        assert speedups.implementedBy(cls) is spec
    assert fallback == []


def test_other_own_implemented_goes_straight_to_the_fallback(speedups, fallback,
                                                             builtins_table):
    cls = type("C", (), {"__implemented__": "not a specification"})
    builtins_table[cls] = "never read"
    spec = speedups.implementedBy(cls)
    assert fallback == [cls]
    assert spec.__name__ == "C"


def test_inherited_implemented_is_not_taken_and_builtins_are_looked_up(
        speedups, declarations, fallback, builtins_table):
    base = type("Base", (), {"__implemented__": declarations.Implements()})
    listed, unlisted = type("Listed", (base,), {}), type("Unlisted", (base,), {})
    builtins_table[listed] = marker = declarations.Implements()
    assert speedups.implementedBy(listed) is marker
    assert fallback == []
    assert speedups.implementedBy(unlisted) is not base.__implemented__
    assert fallback == [unlisted]


def test_static_builtin_types_are_read_through_their_own_dict(speedups, fallback,
                                                              builtins_table):
    builtins_table.pop(int, None)
    first = speedups.implementedBy(int)
    assert speedups.implementedBy(int) is first
    assert builtins_table[int] is first
    assert fallback == [int]


def test_super_objects_always_go_to_the_fallback(speedups, vi, ifaces, fallback):
    base, _, _ = ifaces

    @vi.implementer(base)
    class C:
        pass

    class D(C):
        pass

    proxy = super(D, D())
    del fallback[:]
    assert speedups.implementedBy(proxy).isOrExtends(base)
    assert speedups.providedBy(proxy).isOrExtends(base)
    assert fallback == [proxy, proxy]


class SuperKind(super):
    """What an object that claims to be a super object says its class is."""


class ClassProperty:
    __class__ = property(lambda self: SuperKind)


class ClassAttribute:
    __class__ = SuperKind


class ClassByGetattribute:
    def __getattribute__(self, name):
        return SuperKind if name == "__class__" else object.__getattribute__(self, name)


class ClassOfItsOwn:
    pass


# isinstance(ob, super) also asks ob.__class__: an object whose class says it
# is a super object's class is one for providedBy, which then goes to
# implementedBy of the object (here the fallback, since the object itself is
# not of a super type). The stand-in's fallback reads what a super object has.
@pytest.mark.parametrize("cls, claims", [
    (ClassProperty, True), (ClassAttribute, True), (ClassByGetattribute, True), (ClassOfItsOwn, False),
], ids=["property", "class-attribute", "getattribute", "plain"])
def test_an_object_whose_class_claims_super_is_taken_for_a_super_object(speedups, vi, ifaces, fallback,
                                                                        cls, claims):
    base = ifaces[0]
    implemented = vi.implementer(base)(type(cls.__name__, (cls,), {"__self_class__": object,
                                                                    "__thisclass__": object}))
    ob = implemented()
    assert isinstance(ob, super) is claims
    del fallback[:]
    spec = speedups.providedBy(ob)
    if claims:
        assert fallback == [ob]
        assert spec.__name__ == "super"
    else:
        assert fallback == []
        assert spec is speedups.implementedBy(implemented)


def test_factories_use_their_dict_attribute(speedups, declarations, fallback):
    def factory():
        pass

    factory.__implemented__ = spec = declarations.Implements()
    assert speedups.implementedBy(factory) is spec

    class Mapping:
        __dict__ = {}

        def __call__(self):
            pass

    assert speedups.implementedBy(Mapping()).__name__.startswith("<")
    assert len(fallback) == 1


def test_fallback_errors_and_namespace_errors_pass_through(speedups, fallback):
    with pytest.raises(TypeError, match="ImplementedBy called for non-factory"):
        speedups.implementedBy(3)

    class Broken:
        @property
        def __dict__(self):
            raise RuntimeError("no namespace")

    with pytest.raises(RuntimeError, match="no namespace"):
        speedups.implementedBy(Broken())

    class Strict(dict):
        def __getitem__(self, key):
            raise LookupError("strict")

    class StrictNamespace:
        __dict__ = Strict()

    with pytest.raises(LookupError, match="strict"):
        speedups.implementedBy(StrictNamespace())


# ---- providedBy and getObjectSpecification ---------------------------------

def test_instances_provide_what_their_class_implements(speedups, vi, ifaces):
    base, derived, other = ifaces

    @vi.implementer(derived)
    class C:
        pass

    ob = C()
    spec = speedups.providedBy(ob)
    assert spec is speedups.implementedBy(C)
    assert spec.isOrExtends(base)
    assert not spec.isOrExtends(other)
    vi.alsoProvides(ob, other)
    assert speedups.providedBy(ob).isOrExtends(other)
    assert not speedups.providedBy(C()).isOrExtends(other)


def test_a_providedBy_with_extends_is_returned_as_it_is(speedups):
    class Duck:
        def extends(self, other):
            return False

    duck = Duck()
    ob = type("O", (), {"__providedBy__": duck})()
    assert speedups.providedBy(ob) is duck


def test_provides_shared_with_the_class_means_the_class_implementation(speedups, declarations):
    shared = declarations.Implements()
    own = declarations.Implements()
    cls = type("C", (), {"__providedBy__": "no extends", "__provides__": shared})
    ob = cls()
    assert speedups.providedBy(ob) is speedups.implementedBy(cls)
    ob.__provides__ = own
    assert speedups.providedBy(ob) is own


def test_objects_without_providedBy_use_getObjectSpecification(speedups, declarations):
    cls = type("Plain", (), {})
    ob = cls()
    ob.__provides__ = "not a specification"
    assert speedups.providedBy(ob) is speedups.implementedBy(cls)
    ob.__provides__ = spec = declarations.Implements()
    assert speedups.getObjectSpecification(ob) is spec


def test_an_object_without_class_provides_the_empty_specification(speedups, declarations):
    class Classless:
        def __getattribute__(self, name):
            raise AttributeError(name)

    assert speedups.getObjectSpecification(Classless()) is declarations._empty
    assert speedups.providedBy(Classless()) is declarations._empty


# ---- the descriptors ---------------------------------------------------------

def test_object_specification_descriptor(speedups, vi, ifaces, declarations):
    base, _, other = ifaces

    @vi.implementer(base)
    class C:
        pass

    descriptor = declarations.objectSpecificationDescriptor
    ob = C()
    assert C.__providedBy__ is speedups.getObjectSpecification(C)
    assert ob.__providedBy__ is speedups.implementedBy(C)
    plain = type("Plain", (), {})()
    # Without an owner class the instance's own class is used.
    assert descriptor.__get__(plain) is speedups.implementedBy(type(plain))
    vi.directlyProvides(plain, other)
    assert descriptor.__get__(plain) is plain.__provides__
    with pytest.raises(TypeError):
        descriptor.__get__(None, None)


def test_class_provides_is_seen_only_through_its_own_class(speedups, vi, ifaces):
    base, _, _ = ifaces

    @vi.implementer(base)
    class C:
        pass

    class Sub(C):
        pass

    provides = C.__dict__["__provides__"]
    assert C.__provides__ is provides
    assert C().__provides__ is provides._implements is speedups.implementedBy(C)
    assert provides.__get__(C()) is provides._implements
    for target in (Sub, Sub()):
        with pytest.raises(AttributeError, match="^__provides__$"):
            target.__provides__
    assert type(provides)._cls.__doc__ == "Defining class."
    assert type(provides)._implements.__doc__ == "Result of implementedBy."


def test_unset_class_provides_fields_fail_cleanly(speedups):
    holder = type("Holder", (speedups.ClassProvidesBase,), {})()
    with pytest.raises(AttributeError):
        holder.__get__(None, int)
    holder._cls = int
    assert holder.__get__(None, int) is holder
    with pytest.raises(AttributeError):
        holder.__get__(3, int)


# ---- SpecificationBase -------------------------------------------------------

def test_isOrExtends_and_calling_test_the_implied_keys(speedups):
    base = make_spec(speedups)
    derived = make_spec(speedups, base)
    assert derived.isOrExtends(base)
    assert derived(base)
    assert derived(derived)
    assert not base.isOrExtends(derived)
    assert base(derived, ignored=1) is False
    with pytest.raises(TypeError):
        base()
    with pytest.raises(TypeError):
        base.isOrExtends([])  # unhashable


def test_specification_fields_are_plain_attributes(speedups):
    spec = speedups.SpecificationBase()
    for name in ("_implied", "_dependents", "_bases", "_v_attrs", "__iro__", "__sro__"):
        with pytest.raises(AttributeError):
            getattr(spec, name)
        setattr(spec, name, name)
        assert getattr(spec, name) == name
        delattr(spec, name)
        with pytest.raises(AttributeError):
            getattr(spec, name)
    assert weakref.ref(spec)() is spec


@pytest.mark.parametrize("implied, error", [
    (None, AttributeError),
    ([1, 2], TypeError),
    (frozenset(), TypeError),
])
def test_a_missing_or_foreign_implied_is_refused(speedups, implied, error):
    spec = speedups.SpecificationBase()
    if implied is not None:
        spec._implied = implied
    for test in (spec.isOrExtends, spec):
        with pytest.raises(error):
            test(1)


def test_specification_implementedBy_and_providedBy(speedups, vi, ifaces, builtins_table):
    base, derived, other = ifaces

    @vi.implementer(derived)
    class C:
        pass

    assert base.implementedBy(C) is True
    assert other.implementedBy(C) is False
    assert base.providedBy(C()) is True
    assert other.providedBy(C()) is False
    # A look-up result that is not a specification is called with the
    # specification, and its answer returned as it is.
    listed = type("Listed", (), {})
    builtins_table[listed] = lambda spec: ("asked", spec)
    assert base.implementedBy(listed) == ("asked", base)


def test_a_cycle_through_implied_is_collected(speedups):
    spec = speedups.SpecificationBase()
    spec._implied = {spec: spec}
    spec.__sro__ = (spec,)
    ref = weakref.ref(spec)
    del spec
    gc.collect()
    assert ref() is None
