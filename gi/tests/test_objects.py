"""GObject wrappers: one per object, their lifetime, construction, repr and
comparison; weak references; properties through methods and props."""

import copy
import gc
import re

import pytest


@pytest.fixture
def store(Gio, GObject):
    return Gio.ListStore(item_type=GObject.Object)


# ---- One wrapper per object -------------------------------------------------------------

def test_the_same_object_gives_the_same_wrapper(store, GObject):
    item = GObject.Object()
    store.append(item)
    assert store.get_item(0) is item
    assert store.get_item(0) is store.get_item(0)


def test_attributes_survive_a_round_trip_through_c(store, GObject):
    item = GObject.Object()
    item.label = "kept"
    store.append(item)
    del item
    gc.collect()
    again = store.get_item(0)
    assert again.label == "kept"
    assert again.__dict__ == {"label": "kept"}


def test_a_python_subclass_stays_the_class_of_its_object(store, GObject):
    class Mine(GObject.Object):
        def hello(self):
            return "mine"

    store.append(Mine())
    gc.collect()
    again = store.get_item(0)
    assert type(again) is Mine
    assert again.hello() == "mine"


def test_wrapping_leaves_one_reference(store, GObject):
    item = GObject.Object()
    assert item.__grefcount__ == 1
    store.append(item)
    assert item.__grefcount__ == 2
    for i in range(100_000):
        store.get_item(0)
    assert item.__grefcount__ == 2
    store.remove_all()
    assert item.__grefcount__ == 1


def test_a_floating_reference_is_sunk(GObject):
    item = GObject.InitiallyUnowned()
    assert item.is_floating() is False
    assert item.__grefcount__ == 1


def test_gpointer_and_grefcount(gi, GObject):
    item = GObject.Object()
    assert type(item.__gpointer__).__name__ == "PyCapsule"
    empty = GObject.Object.__new__(GObject.Object)
    with pytest.raises(TypeError, match="^GObject instance is not yet created$"):
        empty.__grefcount__
    with pytest.raises(ValueError):
        empty.__gpointer__


# ---- Construction ----------------------------------------------------------------------

def test_construction_with_keyword_properties(gi, Gio, GObject):
    action = Gio.SimpleAction(name="quit", enabled=False)
    assert action.props.name == "quit"
    assert action.props.enabled is False
    # A second __init__ on a live wrapper does nothing, whatever it is given.
    action.__init__(1, 2, nosuch=3)
    assert action.props.name == "quit"
    with pytest.raises(TypeError, match="^gobject `GObject' doesn't support property `nosuch'$"):
        GObject.Object(nosuch=1)


def test_construction_converts_through_the_property_types(Gio, GLib):
    store = Gio.ListStore(item_type=Gio.Application)
    assert store.props.item_type == Gio.Application.__gtype__
    action = Gio.SimpleAction(name="pick", parameter_type=GLib.VariantType.new("s"))
    assert action.props.parameter_type.dup_string() == "s"
    icon = Gio.ThemedIcon(names=["one", "two"])
    assert icon.props.names == ["one", "two"]


# ---- repr, comparison, copies ----------------------------------------------------------

def test_repr(GObject):
    class Shown(GObject.Object):
        __module__ = "some.dotted.place"

    item = Shown()
    assert repr(item).startswith("<place.Shown object at 0x")
    # The object's type is the one registered for the class.
    assert re.search(r" \(some\+dotted\+place\+Shown(-v\d+)? at 0x[0-9a-f]+\)>$", repr(item))
    empty = GObject.Object.__new__(GObject.Object)
    assert repr(empty).endswith(" (uninitialized at 0x0)>")


def test_comparison_is_identity_of_the_objects(store, GObject):
    a, b = GObject.Object(), GObject.Object()
    store.append(a)
    assert a == store.get_item(0)
    assert a != b
    assert a.__eq__(1) is NotImplemented
    assert (a == 1) is False
    assert hash(a) == hash(store.get_item(0))


@pytest.mark.parametrize("make", [copy.copy, copy.deepcopy])
def test_objects_cannot_be_copied(GObject, make):
    with pytest.raises(TypeError, match="^GObject descendants' instances are non-copyable$"):
        make(GObject.Object())


# ---- Weak references ---------------------------------------------------------------------

def test_weak_reference_without_callback(GObject):
    item = GObject.Object()
    ref = item.weak_ref()
    assert ref() is item
    del item
    gc.collect()
    assert ref() is None
    with pytest.raises(ValueError, match="^weak ref already unreffed$"):
        ref.unref()
    with pytest.raises(TypeError):
        ref(1)


def test_weak_reference_callback_gets_its_arguments(GObject):
    calls = []
    item = GObject.Object()
    item.weak_ref(lambda *args: calls.append(args), "a", 2)  # not kept by the caller
    assert calls == []
    del item
    gc.collect()
    assert calls == [("a", 2)]


def test_unref_stops_the_callback(GObject):
    calls = []
    item = GObject.Object()
    ref = item.weak_ref(calls.append, "never")
    ref.unref()
    del item
    gc.collect()
    assert calls == []
    assert ref() is None


def test_weak_reference_callback_results_are_printed(run_isolated):
    result = run_isolated("""
        import gc, sys
        from gi.repository import GObject
        item = GObject.Object()
        item.weak_ref(lambda: 1)
        before = sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else 0
        del item
        gc.collect()
        print("done")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "done\n"
    assert ("TypeError: GObject weak notify callback returned a value of type int, should return None"
            in result.stderr)


def test_weak_reference_of_an_empty_wrapper(GObject):
    with pytest.raises(TypeError, match="is not initialized"):
        GObject.Object.__new__(GObject.Object).weak_ref()


# ---- Properties --------------------------------------------------------------------------

def test_property_methods(Gio):
    action = Gio.SimpleAction(name="quit", enabled=False)
    assert action.get_properties("name", "enabled") == ("quit", False)
    with pytest.raises(TypeError, match="^object of type `GSimpleAction' does not have property `nosuch'$"):
        action.get_properties("name", "nosuch")
    with pytest.raises(TypeError, match="^requires at least one argument$"):
        action.get_properties()
    with pytest.raises(TypeError, match="^Expected string argument for property.$"):
        action.get_properties(1)
    action.set_property("enabled", True)
    assert action.get_enabled() is True


def test_set_properties_notifies_once_it_returns(Gio):
    action = Gio.SimpleAction(name="quit", enabled=False)
    seen = []
    action.connect("notify", lambda obj, spec: seen.append(spec.get_name()))
    with pytest.raises(TypeError, match="^object `GSimpleAction' doesn't support property `nosuch'$"):
        action.set_properties(enabled=True, nosuch=1)
    assert action.get_enabled() is True
    assert seen == ["enabled"]
    action.set_properties(enabled=False)
    assert seen == ["enabled", "enabled"]


@pytest.mark.parametrize("make, name, value, message", [
    (lambda Gio: Gio.SimpleAction(name="a"), "name", "b", "^property 'name' can only be set in constructor$"),
    (lambda Gio: Gio.ThemedIcon(name="open"), "use-default-fallbacks", True,
     "^property 'use-default-fallbacks' can only be set in constructor$"),
    (lambda Gio: Gio.ListStore(), "n-items", 3, "^property 'n-items' is not writable$"),
    (lambda Gio: Gio.SimpleAction(name="a"), "state-type", None, "^property 'state-type' is not writable$"),
    (lambda Gio: Gio.SimpleAction(name="a"), "enabled", object(), None),
], ids=["construct-only", "construct-only-icon", "read-only", "read-only-boxed", "any-truth"])
def test_properties_that_cannot_be_set(Gio, make, name, value, message):
    obj = make(Gio)
    if message is None:
        obj.set_property(name, value)  # every object has a truth value
        return
    with pytest.raises(TypeError, match=message):
        obj.set_property(name, value)


def test_write_only_property_cannot_be_read(Gio):
    icon = Gio.ThemedIcon(name="open")
    with pytest.raises(TypeError, match="^property name is not readable$"):
        icon.get_property("name")
    assert icon.props.names == ["open"]


def test_property_values_convert_through_their_types(Gio, GObject, GLib):
    store = Gio.ListStore(item_type=GObject.Object)
    assert store.props.n_items == 0
    store.append(GObject.Object())
    assert store.props.n_items == 1
    action = Gio.SimpleAction.new_stateful("toggle", None, GLib.Variant.new_boolean(True))
    assert action.props.state_type.dup_string() == "b"
    assert action.props.state.get_boolean() is True
    action.props.state = GLib.Variant.new_boolean(False)
    assert action.get_state().get_boolean() is False
    with pytest.raises(TypeError, match="^expected GLib.Variant$"):
        action.props.state = 1


def test_unichar_property(Fixture):
    thing = Fixture.Thing()
    assert thing.props.letter == ""
    thing.props.letter = "é"
    assert thing.get_property("letter") == "é"
    with pytest.raises(TypeError, match="^Must be a one character string, not 2 characters$"):
        thing.props.letter = "ab"
    assert Fixture.Thing(letter="z").props.letter == "z"


def test_props_names_and_specs(gi, Gio, GObject):
    action = Gio.SimpleAction(name="a", parameter_type=None)
    assert action.props.state_type is None
    assert getattr(action.props, "state-type") is None
    spec = Gio.SimpleAction.props.state_type
    assert isinstance(spec, gi.Fundamental)
    assert spec.get_name() == "state-type"
    assert len(GObject.Object.props) == 0
    assert len(action.props) == 5
    assert sorted(dir(action.props)) == ["enabled", "name", "parameter_type", "state", "state_type"]
    iterator = iter(action.props)
    names = [s.get_name() for s in iterator]
    assert sorted(names) == ["enabled", "name", "parameter-type", "state", "state-type"]
    assert list(iterator) == []


def test_props_errors(gi, Gio):
    action = Gio.SimpleAction(name="a")
    with pytest.raises(TypeError, match="^properties cannot be deleted$"):
        del action.props.enabled
    with pytest.raises(TypeError, match="^cannot set GOject properties without an instance$"):
        Gio.SimpleAction.props.enabled = True
    with pytest.raises(AttributeError):
        action.props.nosuch
    with pytest.raises(AttributeError):
        action.props.nosuch = 1
    descriptor = gi.GObject.__dict__["props"]
    with pytest.raises(TypeError, match="^cannot use GObject property descriptor on non-GObject instances$"):
        descriptor.__get__(5, int)
    empty = Gio.SimpleAction.__new__(Gio.SimpleAction)
    with pytest.raises(TypeError, match="is not initialized"):
        empty.props.enabled
    with pytest.raises(TypeError, match="is not initialized"):
        empty.props.enabled = True


def _param_spec_refcount(holder):
    """The GLib reference count of the param spec a GValue holds (the
    GValue's address is in its repr)."""
    import ctypes
    address = int(re.search(r"\(GValue at (0x[0-9a-f]+)\)", repr(holder)).group(1), 16)
    pointer = ctypes.c_void_p.from_address(address + 8).value  # after the value's GType
    return ctypes.c_uint.from_address(pointer + 8 * 8).value  # after instance, name, flags, types, texts


def test_param_spec_wrappers_hold_one_reference(gi, GObject, Gio):
    holder = GObject.Value()
    holder.init(gi.GType.from_name("GParam"))
    gi._gvalue_set(holder, Gio.SimpleAction.props.enabled)
    gc.collect()
    before = _param_spec_refcount(holder)
    for _ in range(100):
        gi._gvalue_get(holder)
        Gio.SimpleAction.props.enabled
        list(Gio.SimpleAction.props)
    gc.collect()
    assert _param_spec_refcount(holder) == before


def test_wrappers_hold_one_reference_to_their_class(store, GObject, Gio):
    import sys

    class Mine(GObject.Object):
        pass

    store.append(Mine())
    built = type(Gio.File.new_for_path("/tmp/x"))
    gc.collect()
    before = sys.getrefcount(Mine), sys.getrefcount(built)
    for i in range(1000):
        store.get_item(0)  # a new wrapper each time: the last one died
        Gio.File.new_for_path(f"/tmp/{i}")
    gc.collect()
    assert (sys.getrefcount(Mine), sys.getrefcount(built)) == before


def test_no_python_runs_once_the_interpreter_is_finalising(run_isolated):
    result = run_isolated("""
        from gi.repository import GObject
        kept = GObject.Object()
        kept.connect("notify", lambda *args: print("notified"))
        kept.weak_ref(lambda: print("called back"))
        kept.payload = [kept]  # a cycle that only the interpreter's exit breaks
        print("exiting")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "exiting\n"
