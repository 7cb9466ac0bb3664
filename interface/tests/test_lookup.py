"""The lookup caches of LookupBase and VerifyingBase: what is cached under
which key, when the uncached Python methods run, and the generation check."""

import gc
import weakref

import pytest


def recorder(base, answer=None):
    """A lookup whose uncached methods record their arguments and answer `answer`."""

    class Recorder(base):
        def __init__(self):
            self.calls = []
            self.answer = answer

        def _uncached_lookup(self, *args):
            self.calls.append(("lookup", *args))
            return self.answer

        def _uncached_lookupAll(self, *args):
            self.calls.append(("lookupAll", *args))
            return self.answer

        def _uncached_subscriptions(self, *args):
            self.calls.append(("subscriptions", *args))
            return self.answer

    return Recorder()


@pytest.fixture
def lookup(speedups):
    return recorder(speedups.LookupBase, answer="factory")


def test_lookup_of_one_specification_and_lookup1_share_one_entry(lookup, ifaces):
    base, derived, _ = ifaces
    assert lookup.lookup([base], derived) == "factory"
    assert lookup.lookup1(base, derived) == "factory"
    assert lookup.lookup((base,), derived) == "factory"
    assert lookup.calls == [("lookup", (base,), derived)]


def test_lookup1_misses_pass_a_one_element_tuple(lookup, ifaces):
    base, derived, _ = ifaces
    lookup.lookup1(base, derived)
    assert lookup.lookup([base], derived) == "factory"
    assert lookup.calls == [("lookup", (base,), derived)]


def test_several_required_specifications_are_keyed_by_their_tuple(lookup, ifaces):
    base, derived, other = ifaces
    lookup.lookup([base, other], derived)
    lookup.lookup((base, other), derived)
    lookup.lookup([], derived)
    lookup.lookup((), derived)
    assert lookup.calls == [("lookup", (base, other), derived), ("lookup", (), derived)]


@pytest.mark.parametrize("first, second, passed", [
    ({"name": ""}, {}, ("",)),
    ({}, {"name": ""}, ()),
])
def test_the_empty_name_and_no_name_share_entries(lookup, ifaces, first, second, passed):
    base, derived, _ = ifaces
    lookup.lookup1(base, derived, **first)
    lookup.lookup1(base, derived, **second)
    assert lookup.calls == [("lookup", (base,), derived, *passed)]


def test_names_keep_their_own_entries(lookup, ifaces):
    base, derived, _ = ifaces

    class Name(str):
        pass

    for name in ("a", "b", "a", Name("b"), ""):
        lookup.lookup1(base, derived, name)
    assert [call[3:] for call in lookup.calls] == [("a",), ("b",), ("",)]


@pytest.mark.parametrize("call", [
    lambda l, i: l.lookup([i], i, None),
    lambda l, i: l.lookup1(i, i, 3),
    lambda l, i: l.queryAdapter(object(), i, b"name"),
    lambda l, i: l.adapter_hook(i, object(), name=None),
])
def test_a_name_that_is_not_a_str_is_refused_before_any_look_up(lookup, ifaces, call):
    with pytest.raises(ValueError, match="^name is not a string$"):
        call(lookup, ifaces[0])
    assert lookup.calls == []


def test_a_None_answer_is_cached_and_the_default_is_not(speedups, ifaces):
    base, derived, _ = ifaces
    lookup = recorder(speedups.LookupBase, answer=None)
    assert lookup.lookup1(base, derived, "", "dflt") == "dflt"
    assert lookup.lookup([base], derived, "", "other") == "other"
    assert lookup.lookup1(base, derived) is None
    assert lookup.lookup1(base, derived, default=None) is None
    assert len(lookup.calls) == 1


@pytest.mark.parametrize("method", ["lookupAll", "subscriptions"])
def test_lookupAll_and_subscriptions_key_by_the_required_tuple(lookup, ifaces, method):
    base, derived, _ = ifaces
    look_up = getattr(lookup, method)
    assert look_up([base], derived) == "factory"
    assert look_up((base,), derived) == "factory"
    look_up(required=(base, derived), provided=derived)
    assert lookup.calls == [(method, (base,), derived), (method, (base, derived), derived)]


def test_changed_drops_every_cache(lookup, ifaces):
    base, derived, _ = ifaces
    calls = [lambda: lookup.lookup1(base, derived), lambda: lookup.lookup1(base, derived, "n"),
             lambda: lookup.lookupAll([base], derived),
             lambda: lookup.subscriptions([base], derived)]
    for call in calls * 2:
        call()
    assert len(lookup.calls) == 4
    assert lookup.changed(object()) is None
    for call in calls * 2:
        call()
    assert len(lookup.calls) == 8


def test_errors_are_passed_on_and_nothing_is_cached(speedups, ifaces):
    base, derived, _ = ifaces

    class Failing(speedups.LookupBase):
        count = 0

        def _uncached_lookup(self, required, provided, *name):
            self.count += 1
            raise LookupError("registry broke")

    lookup = Failing()
    for _ in range(2):
        with pytest.raises(LookupError, match="registry broke"):
            lookup.lookup1(base, derived)
    assert lookup.count == 2
    with pytest.raises(TypeError):
        lookup.lookup1(base, [])  # an unhashable provided
    with pytest.raises(TypeError):
        lookup.lookup(3, derived)  # a required that is not a sequence
    with pytest.raises(AttributeError):
        speedups.LookupBase().lookupAll([base], derived)


def test_a_changed_from_inside_the_uncached_method_is_survived(speedups, ifaces):
    base, derived, _ = ifaces

    class Reentrant(speedups.LookupBase):
        calls = 0

        def _uncached_lookup(self, required, provided):
            self.calls += 1
            self.changed(None)
            return "answer"

    lookup = Reentrant()
    assert lookup.lookup1(base, derived) == "answer"
    assert lookup.lookup1(base, derived) == "answer"
    assert lookup.calls == 2  # the first answer landed in a dropped cache


def test_argument_errors_name_the_method_where_the_format_does(speedups, lookup):
    with pytest.raises(TypeError, match=r"^LookupBase\.lookup\(\) missing"):
        lookup.lookup(1)
    with pytest.raises(TypeError, match=r"^LookupBase\.lookupAll\(\) takes"):
        lookup.lookupAll(1, 2, 3)
    with pytest.raises(TypeError, match=r"^function missing"):
        lookup.subscriptions(1)
    with pytest.raises(TypeError, match=r"^LookupBase\.adapter_hook\(\) got an unexpected"):
        lookup.adapter_hook(1, 2, bogus=3)
    verifying = recorder(speedups.VerifyingBase)
    with pytest.raises(TypeError, match=r"^function takes at most 4 arguments"):
        verifying.lookup(1, 2, 3, 4, 5)
    assert lookup.lookup(required=[1], provided=2, name="", default="d") == "factory"


# ---- adapter hooks over the cache --------------------------------------------

@pytest.fixture
def adapting(vi, ifaces, registry):
    base, derived, _ = ifaces

    @vi.implementer(base)
    class Adaptee:
        pass

    made = []

    def factory(ob):
        made.append(ob)
        return ("adapter", ob)

    registry.register([base], derived, "", factory)
    registry.register([base], derived, "none", lambda ob: None)
    return registry, Adaptee, made


def test_queryAdapter_and_adapter_hook_agree_and_cache_the_factory(adapting, ifaces):
    registry, Adaptee, made = adapting
    _, derived, other = ifaces
    ob = Adaptee()
    assert registry.queryAdapter(ob, derived) == ("adapter", ob)
    assert registry.adapter_hook(derived, ob) == ("adapter", ob)
    assert registry.adapter_hook(derived, Adaptee(), "") == ("adapter", made[-1])
    assert len(registry._v_lookup.uncached) == 1
    assert len(made) == 3
    assert registry.queryAdapter(ob, other) is None
    assert registry.queryAdapter(ob, other, "", "dflt") == "dflt"


def test_a_hit_after_the_caches_were_dropped_uses_the_new_factory(adapting, ifaces):
    registry, Adaptee, _ = adapting
    derived = ifaces[1]
    ob = Adaptee()
    assert registry.adapter_hook(derived, ob) == ("adapter", ob)
    registry.register([ifaces[0]], derived, "", lambda ob: ("replaced", ob))  # drops the caches
    assert registry.adapter_hook(derived, ob) == ("replaced", ob)
    assert registry.queryAdapter(ob, derived) == ("replaced", ob)
    assert len(registry._v_lookup.uncached) == 2


def test_a_verifying_hit_after_a_base_registry_changed_uses_the_new_factory(vi, verifying_registries,
                                                                            ifaces):
    registry, first_base, _ = verifying_registries
    base, derived, _ = ifaces

    @vi.implementer(base)
    class Adaptee:
        pass

    ob = Adaptee()
    first_base.register([base], derived, "", lambda ob: ("first", ob))
    assert registry.adapter_hook(derived, ob) == ("first", ob)
    assert registry.queryAdapter(ob, derived) == ("first", ob)
    # A new generation of a base registry, unknown to the verifying one's own
    # lookup until its check runs.
    first_base._adapters[((base,), derived, "")] = lambda ob: ("again", ob)
    first_base._generation += 1
    assert registry.queryAdapter(ob, derived) == ("again", ob)
    assert registry._v_lookup.changed_calls == [None, None]


def test_a_factory_that_returns_None_gives_the_default(adapting, ifaces):
    registry, Adaptee, _ = adapting
    derived = ifaces[1]
    assert registry.queryAdapter(Adaptee(), derived, "none") is None
    assert registry.adapter_hook(derived, Adaptee(), "none", "dflt") == "dflt"


def test_a_super_object_is_adapted_as_the_object_it_is_bound_to(adapting, ifaces):
    registry, Adaptee, made = adapting

    class Sub(Adaptee):
        pass

    ob = Sub()
    assert registry.adapter_hook(ifaces[1], super(Sub, ob)) == ("adapter", ob)
    assert made == [ob]


def test_the_registry_serves_as_an_adapter_hook(speedups, adapting, ifaces, hooks):
    registry, Adaptee, _ = adapting
    hooks.append(registry.adapter_hook)
    ob = Adaptee()
    assert ifaces[1](ob) == ("adapter", ob)


# ---- VerifyingBase ---------------------------------------------------------------

def test_stable_generations_answer_from_the_caches(verifying_registries, ifaces):
    registry, _, _ = verifying_registries
    base, derived, _ = ifaces
    lookup = registry._v_lookup
    for _ in range(3):
        registry.lookup1(base, derived)
        registry.lookupAll([base], derived)
    assert lookup.changed_calls == [None]
    assert [c[0] for c in lookup.uncached] == ["lookup", "lookupAll"]


def test_a_new_generation_of_a_base_registry_is_noticed(verifying_registries, ifaces):
    registry, first_base, second_base = verifying_registries
    base, derived, _ = ifaces
    lookup = registry._v_lookup
    assert registry.lookup1(base, derived) is None
    second_base.register([base], derived, "", "from the base")
    assert registry.lookup1(base, derived) == "from the base"
    assert lookup.changed_calls == [None, None]
    # The registry itself, first in ro, is not watched by the check.
    registry._generation += 1
    registry.lookup1(base, derived)
    assert lookup.changed_calls == [None, None]


def test_a_registry_without_bases_is_checked_against_empty_snapshots(speedups, ifaces):
    from vesk.interface.adapter import VerifyingAdapterRegistry
    registry = VerifyingAdapterRegistry()
    base, derived, _ = ifaces
    for _ in range(3):
        registry._generation += 1
        registry.lookup1(base, derived)
    assert registry._v_lookup.changed_calls == [None]


def test_verifying_checks_run_after_the_arguments_and_before_the_name(speedups, ifaces):
    lookup = recorder(speedups.VerifyingBase)
    lookup._registry = type("R", (), {"ro": []})()
    changes = []
    lookup.changed = lambda arg: changes.append(arg)  # instances may override by name
    with pytest.raises(TypeError):
        lookup.lookup1(1)
    assert changes == []
    with pytest.raises(ValueError, match="name is not a string"):
        lookup.lookup1(1, 2, 3)
    assert changes == [None]


def test_verifying_changed_takes_a_snapshot_of_the_base_generations(speedups):
    bases = [type("Reg", (), {"_generation": g})() for g in range(3)]
    lookup = recorder(speedups.VerifyingBase, answer="x")
    lookup._registry = type("R", (), {"ro": iter(bases)})()
    assert lookup.changed("ignored") is None
    lookup.lookup1(1, 2)
    lookup.lookup1(1, 2)
    assert len(lookup.calls) == 1
    bases[1]._generation = "new"
    lookup._registry.ro = bases
    lookup.lookup1(1, 2)
    assert len(lookup.calls) == 2
    lookup._registry.ro = [bases[0], object()]
    with pytest.raises(AttributeError):
        lookup.changed(None)
    with pytest.raises(AttributeError):
        lookup.lookup1(1, 2)  # no snapshot now, and changed fails again


def test_a_cycle_through_the_caches_is_collected(speedups, ifaces):
    from vesk.interface.adapter import AdapterRegistry, VerifyingAdapterRegistry
    lookup = recorder(speedups.LookupBase)
    lookup.answer = lookup
    lookup.lookup1(1, 2)
    lookup.lookupAll([1], 2)
    registry = VerifyingAdapterRegistry((AdapterRegistry(), AdapterRegistry()))
    registry.lookup1(ifaces[0], ifaces[1])
    refs = [weakref.ref(lookup), weakref.ref(registry._v_lookup)]
    del lookup, registry
    gc.collect()
    assert [r() for r in refs] == [None, None]
