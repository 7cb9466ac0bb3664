"""InterfaceBase: identity by name and module, ordering, hashing and
adaptation through __conform__, __adapt__ and the adapter hooks."""

import gc
import weakref

import pytest


@pytest.fixture
def IB(speedups):
    return speedups.InterfaceBase


# ---- identity and hashing -------------------------------------------------

def test_init_sets_name_and_module_and_resets_the_specification_fields(IB):
    iface = IB()
    assert (iface.__name__, iface.__module__) == (None, None)
    iface = IB("IFoo", __module__="pkg")
    iface._implied, iface.__sro__ = {}, ()
    computed = hash(iface)
    iface.__init__(__name__="IBar")
    assert (iface.__name__, iface.__module__) == ("IBar", None)
    with pytest.raises(AttributeError):
        iface._implied
    assert hash(iface) == computed
    with pytest.raises(TypeError, match=r"InterfaceBase.__init__\(\)"):
        IB("a", "b", "c")


def test_module_is_set_through_ibmodule_only(IB):
    iface = IB("IFoo", "pkg")
    with pytest.raises(AttributeError):
        iface.__module__ = "other"
    iface.__ibmodule__ = "other"
    assert iface.__module__ == "other"
    del iface.__name__
    with pytest.raises(AttributeError):
        iface.__name__


def test_hash_is_that_of_name_and_module_and_computed_once(IB):
    iface = IB("IFoo", "pkg")
    assert hash(iface) == hash(("IFoo", "pkg"))
    iface.__name__ = "IBar"
    assert hash(iface) == hash(("IFoo", "pkg"))
    with pytest.raises(TypeError):
        hash(IB(["unhashable"], "pkg"))


@pytest.mark.parametrize("unset, message", [
    (("__ibmodule__",), "__module__"),
    (("__name__",), "__name__"),
    (("__name__", "__ibmodule__"), "__module__"),
])
def test_hash_of_an_unset_name_or_module_fails(IB, unset, message):
    iface = IB("IFoo", "pkg")
    for name in unset:
        delattr(iface, name)
    with pytest.raises(AttributeError, match=f"^{message}$"):
        hash(iface)


# ---- comparison ---------------------------------------------------------------

def test_interfaces_order_by_name_then_module_and_None_sorts_last(IB):
    a, b, b2 = IB("A", "z"), IB("B", "a"), IB("B", "b")
    assert sorted([b2, None, b, a]) == [a, b, b2, None]
    assert a < b < b2
    assert b2 > b
    assert a <= IB("A", "z")
    assert a != b
    assert a < None
    assert a <= None
    assert a != None  # noqa: E711
    assert not (a > None)
    assert not (a >= None)
    assert not (a == None)  # noqa: E711
    assert IB("A", "z") == a
    assert hash(IB("A", "z")) == hash(a)


def test_an_interface_against_itself(IB):
    iface = IB("IFoo", "pkg")
    assert iface == iface
    assert iface <= iface
    assert iface >= iface
    assert not iface != iface
    assert not iface < iface
    assert not iface > iface
    unnamed = IB()
    assert unnamed == unnamed
    with pytest.raises(TypeError):
        unnamed < unnamed


def test_any_object_with_the_same_name_and_module_is_equal(IB):
    def IFoo():
        pass

    class IBar:
        pass

    assert IB("IFoo", __name__) == IFoo
    assert IB("IBar", __name__) == IBar
    assert IB("IFoo", "elsewhere") != IFoo
    assert IB("IFoo", __name__).__eq__(3) is NotImplemented
    assert IB("IFoo", __name__) != 3


def test_unset_fields_compare_as_not_implemented(IB):
    named, unnamed = IB("IFoo", "pkg"), IB("IFoo", "pkg")
    del unnamed.__name__
    assert named.__eq__(unnamed) is NotImplemented
    assert unnamed.__lt__(named) is NotImplemented
    assert named != unnamed


def test_errors_of_the_other_side_pass_through(IB):
    class Loud:
        __module__ = "pkg"

        @property
        def __name__(self):
            raise RuntimeError("no name today")

    with pytest.raises(RuntimeError, match="no name today"):
        IB("IFoo", "pkg") == Loud()


# ---- adaptation ---------------------------------------------------------------

def test_an_object_that_provides_the_interface_is_itself(vi, ifaces, hooks):
    base, derived, _ = ifaces

    @vi.implementer(derived)
    class C:
        pass

    ob = C()
    hooks.append(lambda iface, ob: pytest.fail("hook consulted"))
    assert base(ob) is ob
    assert derived(ob) is ob
    assert base.__adapt__(ob) is ob


def test_conform_answers_first(vi, ifaces, hooks):
    base, _, _ = ifaces
    answers = []

    class Conforming:
        def __conform__(self, iface):
            answers.append(iface)
            return ("conformed", iface)

    hooks.append(lambda iface, ob: pytest.fail("hook consulted"))
    ob = Conforming()
    assert base(ob) == ("conformed", base)
    assert answers == [base]
    assert type(base).conform_calls[-1][0] is base


def test_a_conform_of_None_or_answering_None_goes_on(ifaces, hooks):
    base, _, _ = ifaces
    hooks.append(lambda iface, ob: ("hooked", ob))
    for conform in (None, staticmethod(lambda iface: None)):
        ob = type("C", (), {"__conform__": conform})()
        assert base(ob) == ("hooked", ob)


def test_conform_errors_pass_through(ifaces):
    base, _, _ = ifaces

    class Failing:
        @property
        def __conform__(self):
            raise LookupError("conform broke")

    with pytest.raises(LookupError, match="conform broke"):
        base(Failing())


def test_nothing_adapts_gives_could_not_adapt_or_the_alternate(ifaces, hooks):
    base, _, _ = ifaces
    ob = object()
    with pytest.raises(TypeError) as info:
        base(ob)
    assert info.value.args == ("Could not adapt", ob, base)
    assert base(ob, None) is None
    assert base(ob, alternate=5) == 5
    assert base(obj=ob, alternate="x") == "x"
    assert base.__adapt__(ob) is None
    with pytest.raises(TypeError):
        base()
    with pytest.raises(TypeError):
        base(ob, 1, 2)


def test_hooks_are_tried_in_order_and_the_first_answer_wins(speedups, ifaces, hooks):
    base, _, _ = ifaces
    tried = []
    hooks.append(lambda iface, ob: tried.append(1))
    hooks.append(lambda iface, ob: tried.append(2) or ("second", iface, ob))
    hooks.append(lambda iface, ob: pytest.fail("third hook consulted"))
    assert base(7) == ("second", base, 7)
    assert tried == [1, 2]

    hooks.insert(0, lambda iface, ob: (_ for _ in ()).throw(KeyError("hook broke")))
    with pytest.raises(KeyError, match="hook broke"):
        base(7)


def test_the_module_list_is_consulted_even_when_the_attribute_is_rebound(speedups, ifaces,
                                                                        hooks):
    base, _, _ = ifaces
    original = speedups.adapter_hooks
    try:
        speedups.adapter_hooks = [lambda iface, ob: "from the new list"]
        with pytest.raises(TypeError):
            base(1)
        original.append(lambda iface, ob: "from the module's list")
        assert base(1) == "from the module's list"
    finally:
        speedups.adapter_hooks = original


def test_a_hook_that_empties_the_list_does_not_upset_the_loop(speedups, ifaces, hooks):
    base, _, _ = ifaces

    def clearing(iface, ob):
        # Drops every hook, itself included, while it runs.
        del hooks[:]
        return None

    hooks.extend([clearing, lambda iface, ob: "unreached", lambda iface, ob: "unreached"])
    assert base(1, "alternate") == "alternate"
    assert hooks == []


def test_custom_adapt_is_called_only_when_the_class_asks_for_it(vi, hooks):
    class Custom(vi.InterfaceClass):
        _CALL_CUSTOM_ADAPT = False

        def __adapt__(self, ob):
            return ("custom", ob)

    class Inheriting(Custom):
        pass

    assert Custom("ICustom")(1) == ("custom", 1)
    hooks.append(lambda iface, ob: ("native", ob))
    assert Inheriting("IInheriting")(1) == ("native", 1)


def test_a_non_specification_providedBy_is_asked_by_calling_it(vi, ifaces):
    base, _, _ = ifaces
    answers = {base: True}

    class Judge:
        extends = None

        def __call__(self, iface):
            return answers.get(iface, 0)

    ob = type("O", (), {"__providedBy__": Judge()})()
    assert base(ob) is ob
    with pytest.raises(TypeError, match="Could not adapt"):
        vi.InterfaceClass("IElse")(ob)


def test_a_cycle_through_name_and_module_is_collected(IB):
    iface = IB()
    iface.__name__ = iface
    iface.__ibmodule__ = [iface]
    ref = weakref.ref(iface)
    del iface
    gc.collect()
    assert ref() is None
