"""The module functions of gi._gi that create objects, signals and emission
hooks, list properties and register interfaces."""

import gc
import sys

import pytest

RUN_LAST = 2
TABLE = [
    "tarsel_new_full", "enum_add", "flags_add", "register_interface_info", "hook_up_vfunc_implementation",
    "variant_type_from_string", "source_new", "pyos_getsig", "pyos_setsig", "source_set_callback",
    "io_channel_read", "main_context_query", "require_foreign", "register_foreign", "type_register",
    "enum_register", "flags_register", "signal_new", "list_properties", "new", "add_emission_hook",
    "_install_metaclass", "_gvalue_get", "_gvalue_get_type", "_gvalue_set",
]


def test_the_table_of_module_functions(gi):
    functions = [name for name, value in vars(gi).items() if type(value).__name__ == "builtin_function_or_method"]
    assert functions == TABLE
    assert all(getattr(gi, name).__doc__ is None for name in TABLE)


# ---- new and tarsel_new_full -------------------------------------------------------------

def test_new_with_keyword_properties(gi, Gio):
    action = gi.new(Gio.SimpleAction, name="made", enabled=False)
    assert type(action) is Gio.SimpleAction
    assert action.get_name() == "made"
    assert action.__grefcount__ == 1
    assert gi.new("GObject").__grefcount__ == 1


@pytest.mark.parametrize("make, error, message", [
    (lambda gi, GObject, Gio: gi.new(Gio.InputStream), TypeError,
     "^cannot create instance of abstract \\(non-instantiable\\) type `GInputStream'$"),
    (lambda gi, GObject, Gio: gi.new(gi.GType.from_name("GParamInt")), TypeError,
     "^cannot create instance of abstract \\(non-instantiable\\) type `GParamInt'$"),
    (lambda gi, GObject, Gio: gi.new(GObject.Object, nosuch=1), TypeError,
     "^gobject `GObject' doesn't support property `nosuch'$"),
    (lambda gi, GObject, Gio: gi.new(5), TypeError, "^could not get typecode from object$"),
    (lambda gi, GObject, Gio: gi.new(), TypeError, None),
])
def test_new_refusals(gi, GObject, Gio, make, error, message):
    with pytest.raises(error, match=message):
        make(gi, GObject, Gio)


def test_new_with_an_unconvertible_property_leaves_no_object(gi, Gio):
    with pytest.raises(TypeError):
        gi.new(Gio.ListStore, item_type=5)


def test_tarsel_new_full(gi, GObject):
    import ctypes
    obj = GObject.Object()
    address = int(repr(obj).rsplit(" at ", 1)[1].rstrip(")>"), 16)
    assert gi.tarsel_new_full(address, False) is obj
    ref = ctypes.CDLL("libgobject-2.0.so.0").g_object_ref
    ref.argtypes, ref.restype = [ctypes.c_void_p], ctypes.c_void_p
    ref(address)  # a reference to hand over
    before = obj.__grefcount__
    assert gi.tarsel_new_full(address, True) is obj
    assert obj.__grefcount__ == before - 1
    with pytest.raises(TypeError, match="^pointer is not a GObject$"):
        gi.tarsel_new_full(0, False)
    with pytest.raises(TypeError, match="^first argument must be an integer$"):
        gi.tarsel_new_full("somewhere", False)


# ---- Signals and emission hooks -----------------------------------------------------------

def test_signal_new(gi, GObject):
    class Emitter(GObject.Object):
        def do_made_later(self, number):
            return number + 1

    signal_id = gi.signal_new("made-later", Emitter, RUN_LAST, int, (int,))
    assert signal_id == GObject.signal_lookup("made-later", Emitter.__gtype__)
    assert Emitter().emit("made-later", 4) == 5


@pytest.mark.parametrize("args, error, message", [
    (("x-signal", int, 0, None, ()), TypeError, "^argument 2 must be an object type or interface type$"),
    (("x-signal", "GObject", 0, None, 5), TypeError, "^argument 5 must be a sequence of GType codes$"),
    (("x-signal", "GObject", 0, None, (object(),)), TypeError, "^argument 5 must be a sequence of GType codes$"),
    (("x-signal", object(), 0, None, ()), TypeError, "^could not get typecode from object$"),
    (("x-signal", "GObject", 0, object(), ()), TypeError, "^could not get typecode from object$"),
])
def test_signal_new_refusals(gi, args, error, message):
    with pytest.raises(error, match=message):
        gi.signal_new(*args)


def test_signal_new_of_a_name_glib_refuses(gi, GObject):
    with pytest.warns(gi.Warning):
        with pytest.raises(RuntimeError, match="^could not create signal$"):
            gi.signal_new("notify", GObject.Object, RUN_LAST, None, ())


def test_emission_hooks(gi, GObject, Gio):
    calls = []

    def keep(store, position, removed, added, *extra):
        calls.append(("keep", position, extra))
        return True

    def once(*args):
        calls.append(("once",))
        return 1  # not the object True: the hook goes

    store = Gio.ListStore(item_type=GObject.Object)
    first = gi.add_emission_hook(Gio.ListModel, "items-changed", keep, "a", "b")
    second = gi.add_emission_hook(Gio.ListStore, "items-changed", once)
    assert first > 0
    assert second > first
    store.append(GObject.Object())
    store.append(GObject.Object())
    assert calls.count(("once",)) == 1
    assert calls[0] == ("keep", 0, ("a", "b"))
    assert calls.count(("keep", 1, ("a", "b"))) == 1
    GObject.signal_remove_emission_hook(GObject.signal_lookup("items-changed", Gio.ListModel.__gtype__), first)


def test_an_emission_hook_that_raises_goes(gi, GObject, Gio, capsys):
    calls = []

    def fails(*args):
        calls.append(1)
        raise ValueError("hook failed")

    store = Gio.ListStore(item_type=GObject.Object)
    gi.add_emission_hook(Gio.ListStore, "items-changed", fails)
    store.append(GObject.Object())
    store.append(GObject.Object())
    assert calls == [1]
    assert "ValueError: hook failed" in capsys.readouterr().err


def test_an_emission_hook_drops_its_data_when_it_goes(gi, GObject, Gio):
    def once(*args):
        return False

    extra = object()
    before = sys.getrefcount(extra)
    gi.add_emission_hook(Gio.ListStore, "items-changed", once, extra)
    assert sys.getrefcount(extra) == before + 1
    Gio.ListStore(item_type=GObject.Object).append(GObject.Object())
    gc.collect()
    assert sys.getrefcount(extra) == before


@pytest.mark.parametrize("args, message", [
    (("GObject", "notify"), "^gobject.add_emission_hook requires at least 3 arguments$"),
    (("GObject", "notify", 5), "^third argument must be callable$"),
    (("GObject", "nosuch", len), "^<module 'gi._gi' from .*>: unknown signal name: nosuch$"),
    ((int, "notify", len), "^<module 'gi._gi' from .*>: unknown signal name: notify$"),
    (("GObject", "notify", len), "^signal notify takes no emission hooks$"),
])
def test_emission_hook_refusals(gi, args, message):
    with pytest.raises(TypeError, match=message):
        gi.add_emission_hook(*args)


# ---- list_properties and register_interface_info -------------------------------------------

def test_list_properties(gi, GObject, Gio):
    assert gi.list_properties(GObject.Object) == ()
    names = sorted(spec.get_name() for spec in gi.list_properties(Gio.SimpleAction))
    assert names == ["enabled", "name", "parameter-type", "state", "state-type"]
    assert sorted(s.get_name() for s in gi.list_properties(Gio.Action)) == names  # the interface's own
    with pytest.raises(TypeError, match="^type must be derived from GObject or an interface$"):
        gi.list_properties(int)


def test_list_properties_leaves_each_spec_one_reference_per_wrapper(gi, Gio):
    import ctypes
    [spec] = [s for s in gi.list_properties(Gio.SimpleAction) if s.get_name() == "enabled"]
    address = int(repr(spec).rsplit(" at ", 1)[1].rstrip(">"), 16)

    def count():
        return ctypes.c_uint.from_address(address + 8 * 8).value  # after instance, name, flags, types, texts

    before = count()
    listed = [gi.list_properties(Gio.SimpleAction) for _ in range(10)]
    assert count() == before + 10
    del listed
    gc.collect()
    assert count() == before


def test_register_interface_info(gi, Gio):
    with pytest.raises(TypeError, match="^must be an interface$"):
        gi.register_interface_info(Gio.SimpleAction.__gtype__)
    with pytest.raises(TypeError):
        gi.register_interface_info("GObject")
    assert gi.register_interface_info(Gio.Action.__gtype__) is None
