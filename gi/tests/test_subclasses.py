"""Python subclasses of GObject types: their GTypes, signals and properties,
the bridges of their virtual functions, and instances made from Python and
from C."""

import gc
import sys
import warnings

import pytest

READWRITE, CONSTRUCT, CONSTRUCT_ONLY = 3, 4, 8
STATIC_STRINGS = 0xE0
RUN_FIRST, RUN_LAST = 1, 2


@pytest.fixture(scope="module")
def Holder(GObject):
    """A class factory: properties kept in a dict by do_set_property."""
    def make(properties, **namespace):
        def do_set_property(self, spec, value):
            self.__dict__.setdefault("values", {})[spec.get_name()] = value

        def do_get_property(self, spec):
            return self.values[spec.get_name()]

        namespace.setdefault("do_set_property", do_set_property)
        namespace.setdefault("do_get_property", do_get_property)
        return type("Holder", (GObject.Object,), dict(namespace, __gproperties__=properties))
    return make


# ---- Registration ------------------------------------------------------------------------

def test_names_are_module_qualified_and_numbered_on_a_clash(GObject):
    made = []
    for _ in range(3):
        class Clashing(GObject.Object):
            pass
        made.append(Clashing)
    base = made[0].__module__.replace(".", "+") + "+Clashing"
    assert [k.__gtype__.name for k in made] == [base, base + "-v2", base + "-v3"]


def test_a_class_is_registered_once_under_its_own_name(gi, GObject):
    class Explicit(GObject.Object):
        __gtype_name__ = "TestSubclassesExplicit"

    gtype = Explicit.__gtype__
    assert gtype.name == "TestSubclassesExplicit"
    assert gtype.parent == GObject.Object.__gtype__
    assert gtype.pytype is Explicit
    assert gi.type_register(Explicit) is Explicit
    assert Explicit.__gtype__ == gtype


def test_registration_errors(gi, GObject):
    with pytest.raises(TypeError, match="^argument must be a Fundamental or GObject subclass$"):
        gi.type_register(type("Plain", (object,), {}))
    with pytest.raises(TypeError):
        gi.type_register(5)
    with pytest.warns(gi.Warning, match="GObject"):
        with pytest.raises(RuntimeError, match=r"^could not create new GType: GObject \(subclass of GObject\)$"):
            class Taken(GObject.Object):
                __gtype_name__ = "GObject"


def test_the_tables_leave_the_class_dictionary(GObject):
    class Tables(GObject.Object):
        __gsignals__ = {"tables-changed": (RUN_LAST, None, ())}
        __gproperties__ = {"level": (int, "Level", "How high", 0, 10, 5, READWRITE)}

    assert "__gsignals__" not in Tables.__dict__
    assert "__gproperties__" not in Tables.__dict__


def test_class_init_hooks_of_ancestors_run_first(client, gi, GObject):
    class Hooked(GObject.Object):
        pass

    calls = client.add_class_init_hook(Hooked)
    calls.clear()
    client.add_class_init_hook(GObject.Object)

    class Derived(Hooked):
        pass

    # The GObject hook, then Hooked's: both see the new class.
    assert calls == [(Derived.__gtype__.name, Derived)] * 2


def test_a_failing_class_init_hook_fails_the_registration(client, GObject):
    class Refusing(GObject.Object):
        pass

    client.add_class_init_hook(Refusing, True)
    with pytest.raises(ValueError, match="^refused by the client$"):
        class Refused(Refusing):
            pass


def test_install_metaclass_replaces_and_checks(run_isolated):
    result = run_isolated("""
        import sys
        from gi import _gi, types
        class Meta(types.GObjectMeta):
            pass
        before = sys.getrefcount(types.GObjectMeta)
        _gi._install_metaclass(Meta)
        print(type(_gi.GObject) is Meta, before - sys.getrefcount(types.GObjectMeta))
        for bad in (5, int):
            try:
                _gi._install_metaclass(bad)
            except TypeError as error:
                print(error)
    """)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "True 2"  # both references to the old metaclass went
    assert lines[1:] == ["the metaclass must be a subclass of type without fields of its own"] * 2


# ---- Signals ----------------------------------------------------------------------------

def test_new_signals_run_class_handlers_and_handlers(GObject):
    calls = []

    class Signalling(GObject.Object):
        __gsignals__ = {"poked": (RUN_FIRST, None, ()), "doubled": (RUN_LAST, int, (int, str))}

        def do_poked(self):
            calls.append("class")

        def do_doubled(self, number, text):
            calls.append(text)
            return number * 2

    obj = Signalling()
    obj.connect("poked", lambda o: calls.append("handler"))
    obj.emit("poked")
    assert calls == ["class", "handler"]
    assert obj.emit("doubled", 4, "x") == 8
    assert calls[-1] == "x"


@pytest.mark.parametrize("override", ["override", None])
def test_overriding_a_signal_routes_its_class_closure(GObject, Holder, override):
    seen = []
    Notified = Holder({"level": (int, "", "", 0, 10, 1, READWRITE)},
                      __gsignals__={"notify": override},
                      do_notify=lambda self, spec: seen.append(spec.get_name()))
    obj = Notified()
    # GLib emits notify only to an object with a handler or a notify function.
    obj.connect("notify", lambda *args: seen.append("handler"))
    obj.props.level = 3
    assert seen == ["level", "handler"]


@pytest.mark.parametrize("signals, error, message", [
    ({"bad": 5}, TypeError, r"^value for __gsignals__\['bad'\] not in correct format$"),
    ({"bad": "other"}, TypeError, r"^value for __gsignals__\['bad'\] not in correct format$"),
    ({"bad": (0, None)}, TypeError, r"^value for __gsignals__\['bad'\] not in correct format$"),
    ({"bad": (0, None, 5)}, TypeError, r"^third element of __gsignals__\['bad'\] tuple must be a sequence$"),
    ({"bad": (0, None, (), 5)}, TypeError, r"^accumulator for __gsignals__\['bad'\] must be callable$"),
    ({"bad": (0, None, (object(),))}, TypeError, "^could not get typecode from object$"),
    ({"bad": (0, object(), ())}, TypeError, "^could not get typecode from object$"),
    ({"nosuch": "override"}, TypeError, "^could not look up nosuch$"),
    ({"x" * 200: "override"}, TypeError, "^could not look up x{109}$"),  # cut at 128 bytes
    ({5: (0, None, ())}, TypeError, "^__gsignals__ keys must be strings$"),
    (5, TypeError, "^__gsignals__ attribute not a dict!$"),
])
def test_signal_table_errors(GObject, signals, error, message):
    with pytest.raises(error, match=message):
        class Broken(GObject.Object):
            __gsignals__ = signals


def test_a_signal_glib_refuses(gi, GObject):
    with pytest.warns(gi.Warning, match="notify"):
        with pytest.raises(RuntimeError, match="^could not create signal for notify$"):
            class Again(GObject.Object):
                __gsignals__ = {"notify": (RUN_LAST, None, (int,))}


def test_accumulator_collects_and_stops_emission(GObject):
    hints = []

    def collect(hint, so_far, value, limit):
        hints.append(hint)
        total = so_far + value
        return total < limit, total

    class Accumulating(GObject.Object):
        __gsignals__ = {"count": (RUN_LAST, int, (), collect, 5)}

        def do_count(self):
            return 100

    obj = Accumulating()
    calls = []
    for _ in range(4):
        obj.connect("count", lambda o: calls.append(1) or 2)
    assert obj.emit("count") == 6
    assert len(calls) == 3  # the third total reached the limit: no fourth, no class handler
    signal_id, detail, run_type = hints[0]
    assert signal_id == GObject.signal_lookup("count", Accumulating.__gtype__)
    assert detail is None
    assert isinstance(run_type, int)


def test_accumulator_of_the_wrong_shape_stops_emission(GObject, capsys):
    class Wrong(GObject.Object):
        __gsignals__ = {"count": (RUN_LAST, int, (), lambda hint, so_far, value: [True, value])}

    obj = Wrong()
    calls = []
    for _ in range(2):
        obj.connect("count", lambda o: calls.append(1) or 1)
    obj.emit("count")
    assert calls == [1]
    assert "TypeError: accumulator function must return a (bool, object) tuple" in capsys.readouterr().err


# ---- Properties -------------------------------------------------------------------------

def _variant(GLib, number):
    return GLib.Variant.new_int32(number)


@pytest.mark.parametrize("kind, middle, default, new", [
    (int, (0, 10, 5), 5, 7),
    ("guint", (0, 10, 5), 5, 9),
    ("glong", (-5, 5, -2), -2, 4),
    ("gulong", (0, 9, 3), 3, 8),
    ("gint64", (-2 ** 40, 2 ** 40, 2 ** 39), 2 ** 39, -3),
    ("guint64", (0, 2 ** 63, 2 ** 62), 2 ** 62, 5),
    ("gfloat", (0.0, 1.0, 0.5), 0.5, 0.25),
    (float, (0.0, 10.0, 2.5), 2.5, 7.5),
    (bool, (True,), True, False),
    (str, ("hi",), "hi", "bye"),
    (str, (None,), None, "set"),
    ("gchar", (b"a", b"z", b"m"), "m", "d"),
    ("guchar", (b"a", b"z", b"m"), b"m", b"d"),
    ("GType", (), "void", "gint"),
    ("GStrv", (), [], ["a", "b"]),
])
def test_property_kinds_defaults_and_values(gi, Holder, kind, middle, default, new):
    kind = gi.GType.from_name(kind) if isinstance(kind, str) else kind
    Kinds = Holder({"p": (kind, "nick", "blurb") + middle + (READWRITE | CONSTRUCT,)})
    obj = Kinds()
    if kind == gi.GType.from_name("GType"):
        default, new = gi.GType.from_name(default), gi.GType.from_name(new)
    assert obj.props.p == default
    obj.props.p = new
    assert obj.props.p == new


def test_enum_flags_object_and_variant_properties(Holder, GObject, Gio, GLib):
    Kinds = Holder({
        "kind": (Gio.FileType, "", "", Gio.FileType.DIRECTORY, READWRITE | CONSTRUCT),
        "named": (Gio.FileType, "", "", "regular", READWRITE | CONSTRUCT),
        "bits": (GLib.IOCondition, "", "", GLib.IOCondition.IN, READWRITE | CONSTRUCT),
        "object": (GObject.Object, "", "", READWRITE | CONSTRUCT),
        "variant": ("GVariant", "", "", _variant(GLib, 3), READWRITE | CONSTRUCT),
    })
    obj = Kinds()
    assert obj.props.kind is Gio.FileType.DIRECTORY
    assert obj.props.named is Gio.FileType.REGULAR
    assert obj.props.bits == GLib.IOCondition.IN
    assert obj.props.object is None
    assert obj.props.variant.get_int32() == 3
    other = GObject.Object()
    obj.props.object = other
    assert obj.props.object is other


def test_int_range_and_default(gi, Holder):
    Ranged = Holder({"level": (int, "Level", "How high", 0, 10, 5, READWRITE | CONSTRUCT)})
    spec = Ranged.props.level
    assert spec.get_name() == "level"
    assert spec.get_nick() == "Level"
    assert spec.get_blurb() == "How high"
    assert spec.get_default_value() == 5
    obj = Ranged()
    with pytest.warns(gi.Warning, match="out of range"):
        obj.props.level = 11  # GLib refuses it before it reaches Python
    assert obj.props.level == 5


@pytest.mark.parametrize("properties, error, message", [
    (5, TypeError, "^__gproperties__ attribute not a dict!$"),
    ({5: (int, "", "", 0, 1, 0, READWRITE)}, TypeError, "^__gproperties__ keys must be strings$"),
    ({"p": [int, "", "", READWRITE]}, TypeError, "^__gproperties__ values must be tuples$"),
    ({"p": (int, "", "")}, TypeError, "^__gproperties__ values must be at least 4 elements long$"),
    ({"p": (int, "", "", 0, 1, 0, "rw")}, TypeError,
     "^last element in __gproperties__ value tuple must be an int$"),
    ({"p": (object(), "", "", READWRITE)}, TypeError, "^could not get typecode from object$"),
    ({"p": (int, "", "", 0, 1, READWRITE)}, TypeError, None),  # too few range items
    ({"p": (None, "", "", READWRITE)}, TypeError, "^could not create param spec for type void$"),
    ({"p": ("GVariant", "", "", 3, READWRITE)}, TypeError,
     "^the default of variant property 'p' must be a GLib.Variant or None$"),
])
def test_property_table_errors(GObject, properties, error, message):
    with pytest.raises(error, match=message):
        class Broken(GObject.Object):
            __gproperties__ = properties


def test_a_spec_glib_refuses(gi, GObject):
    with pytest.warns(gi.Warning):
        with pytest.raises(TypeError, match="^could not create param spec for type gint$"):
            class OutOfRange(GObject.Object):
                __gproperties__ = {"p": (int, "", "", 0, 10, 20, READWRITE)}


def test_property_texts_are_copied_whatever_the_flags_say(gi, Holder):
    name, nick = "".join(["co", "pied"]), "".join(["ni", "ck"])
    Copied = Holder({name: (int, nick, None, 0, 1, 0, READWRITE | STATIC_STRINGS)})
    del name, nick
    gc.collect()
    [spec] = gi.list_properties(Copied)
    assert spec.get_name() == "copied"
    assert spec.get_nick() == "nick"


def test_props_on_class_and_instance(Holder):
    Named = Holder({"some-name": (int, "", "", 0, 10, 1, READWRITE | CONSTRUCT),
                    "other": (str, "", "", "x", READWRITE | CONSTRUCT)})
    assert Named.props.some_name.get_name() == "some-name"
    assert len(Named.props) == 2
    assert sorted(s.get_name() for s in Named.props) == ["other", "some-name"]
    obj = Named()
    assert sorted(dir(obj.props)) == ["other", "some_name"]
    obj.props.some_name = 4
    assert getattr(obj.props, "some-name") == 4
    assert obj.get_property("some-name") == 4
    assert obj.get_properties("some-name", "other") == (4, "x")
    with pytest.raises(TypeError, match="^cannot set GOject properties without an instance$"):
        Named.props.other = "y"


def test_notifications_come_at_the_thaw(Holder):
    Noisy = Holder({"a": (int, "", "", 0, 10, 0, READWRITE), "b": (int, "", "", 0, 10, 0, READWRITE)})
    obj = Noisy()
    seen = []
    obj.connect("notify", lambda o, spec: seen.append(spec.get_name()))
    with pytest.raises(TypeError, match="doesn't support property `nosuch'"):
        obj.set_properties(a=1, nosuch=2)
    assert seen == ["a"]
    obj.freeze_notify()
    obj.props.a = 2
    obj.props.b = 3
    assert seen == ["a"]
    obj.thaw_notify()
    assert sorted(seen[1:]) == ["a", "b"]


# ---- Instances: construction, the bridges, dispose ------------------------------------------

@pytest.fixture
def Recorded(GObject):
    calls = []

    class Recorded(GObject.Object):
        __gproperties__ = {"level": (int, "", "", 0, 10, 1, READWRITE | CONSTRUCT)}

        def __init__(self, **properties):
            calls.append(("init", self.__dict__.get("level")))
            super().__init__(**properties)

        def do_set_property(self, spec, value):
            calls.append(("set", value))
            self.level = value

        def do_get_property(self, spec):
            return self.level

        def do_constructed(self):
            calls.append(("constructed", self.level))

    Recorded.calls = calls
    return Recorded


def test_construction_from_python_sets_properties_before_constructed(Recorded):
    obj = Recorded(level=3)
    assert Recorded.calls == [("init", None), ("set", 3), ("constructed", 3)]
    assert obj.props.level == 3
    assert obj.__grefcount__ == 1


def test_an_instance_c_creates_gets_its_wrapper_and_init_once(client, Recorded):
    obj = client.new_object(Recorded, {"level": 4})
    assert type(obj) is Recorded
    assert Recorded.calls == [("init", None), ("set", 4), ("constructed", 4)]
    assert obj.__grefcount__ == 1
    assert client.get_property(obj, "level") == 4
    assert obj.level == 4  # the attributes the first wrapper had


def test_new_creates_with_keyword_properties(gi, Recorded):
    obj = gi.new(Recorded, level=2)
    assert type(obj) is Recorded
    assert Recorded.calls == [("init", None), ("set", 2), ("constructed", 2)]
    assert obj.__grefcount__ == 1


def test_new_returns_the_wrapper_construction_kept_with_a_reference_of_its_own(gi, GObject):
    kept = []

    class Keeper(GObject.Object):
        def __init__(self):
            kept.append(self)
            super().__init__()

    obj = gi.new(Keeper)
    assert obj is kept[0]
    assert sys.getrefcount(obj) == 3  # obj, the list, the call's argument
    assert obj.__grefcount__ == 1


def test_new_sinks_a_floating_object(gi, GObject):
    class Floating(GObject.InitiallyUnowned):
        pass

    obj = gi.new(Floating)
    assert obj.is_floating() is False
    assert obj.__grefcount__ == 1


def test_instance_init_hook_runs_for_the_instantiated_class(GObject):
    calls = []

    class Base(GObject.Object):
        def __dontuse_ginstance_init__(self):
            calls.append((type(self).__name__, self.__grefcount__))

    class Leaf(Base):
        pass

    Leaf()
    assert calls == [("Leaf", 2)]  # once, with a normal reference held for it


def test_do_dispose_runs_once(GObject, Gio):
    disposed = []

    class Disposing(GObject.Object):
        def do_dispose(self):
            disposed.append(type(self).__name__)

    obj = Disposing()
    obj.run_dispose()
    del obj
    gc.collect()
    assert disposed == ["Disposing"]
    Disposing()  # by the wrapper's finalizer
    assert disposed == ["Disposing"] * 2
    store = Gio.ListStore(item_type=GObject.Object)
    store.append(Disposing())  # by the last unreference, in C
    gc.collect()
    store.remove_all()
    assert disposed == ["Disposing"] * 3


class Unraisable:
    """Collects what is reported as unraisable while it is entered (pytest
    puts a hook of its own in place for each test's run)."""

    def __enter__(self):
        self.caught, self.saved = [], sys.unraisablehook
        sys.unraisablehook = self.caught.append
        return self.caught

    def __exit__(self, *exc):
        sys.unraisablehook = self.saved


def test_an_exception_of_do_constructed_reaches_the_python_caller_only(gi, client, GObject):
    class Failing(GObject.Object):
        def do_constructed(self):
            raise ValueError("no construction")

    with Unraisable() as unraisable:
        with pytest.raises(ValueError, match="^no construction$"):
            Failing()
        with pytest.raises(ValueError, match="^no construction$"):
            gi.new(Failing)
        assert unraisable == []
        obj = client.new_object(Failing)  # C looks for no Python error
    assert type(obj) is Failing
    assert [type(u.exc_value) for u in unraisable] == [ValueError]


def test_an_exception_of_do_get_property_read_from_c_is_unraisable(client, Holder):
    def fails(self, spec):
        raise KeyError("no value")

    Failing = Holder({"level": (int, "", "", 0, 10, 6, READWRITE)}, do_get_property=fails)
    obj = Failing()
    with Unraisable() as unraisable:
        assert client.get_property(obj, "level") == 0  # the value as GLib made it
    assert [type(u.exc_value) for u in unraisable] == [KeyError]
    with pytest.raises(KeyError):
        obj.props.level


def test_a_class_without_property_methods_is_told_which_one_it_lacks(GObject, capsys):
    class Bare(GObject.Object):
        __gproperties__ = {"level": (int, "", "", 0, 10, 6, READWRITE)}

    obj = Bare()
    with pytest.raises(AttributeError, match="'do_get_property'"):
        obj.props.level
    obj.props.level = 3
    assert "'do_set_property'" in capsys.readouterr().err
    bridged = {"do_get_property", "do_set_property", "do_constructed", "do_dispose",
               "do_notify", "do_finalize"}
    assert not bridged & {name for name in vars(GObject.Object) if name.startswith("do_")}


def test_errors_of_do_set_property_are_printed(Holder, capsys):
    def fails(self, spec, value):
        raise ValueError("refused")

    Failing = Holder({"level": (int, "", "", 0, 10, 0, READWRITE)}, do_set_property=fails)
    Failing().props.level = 3
    assert "ValueError: refused" in capsys.readouterr().err


def test_an_instance_made_while_another_is_made_is_not_that_one(gi, client, GObject):
    class Inner(GObject.Object):
        pass

    made = []
    Runner = client.class_for_gtype(client.client_gtypes()["runner"])
    outer = Runner(hook=lambda: made.append(gi.new(Inner)))
    assert type(made[0]) is Inner
    assert made[0] is not outer
    assert outer.__grefcount__ == 1
    assert made[0].__grefcount__ == 1


# ---- Interfaces and virtual functions -------------------------------------------------------

@pytest.fixture(scope="module")
def Model(GObject, Gio):
    class Model(GObject.Object, Gio.ListModel):
        def __init__(self, items=()):
            super().__init__()
            self.items = list(items)

        def do_get_n_items(self):
            return len(self.items)

        def do_get_item(self, position):
            return self.items[position] if position < len(self.items) else None

        def do_get_item_type(self):
            return GObject.Object.__gtype__

    return Model


def test_a_python_list_model_used_from_c(Model, GObject, Gio, client):
    items = [GObject.Object() for _ in range(3)]
    model = Model(items)
    assert Gio.ListModel.get_n_items(model) == 3
    assert Gio.ListModel.get_item(model, 1) is items[1]
    assert Gio.ListModel.get_item(model, 7) is None
    assert model.get_item_type() == GObject.Object.__gtype__
    assert client.list_model_items(model) == items + [None]
    assert [item.__grefcount__ for item in items] == [1, 1, 1]


def test_interface_vfuncs_of_a_fresh_process_are_hooked_up(run_isolated):
    # The first classes of the process: what the bounds check of an
    # interface's slot compares with must not depend on what ran before.
    result = run_isolated("""
        from gi.repository import GObject, Gio
        class Model(GObject.Object, Gio.ListModel):
            def do_get_item_type(self): return GObject.Object.__gtype__
            def do_get_n_items(self): return 3
            def do_get_item(self, i): return None
        class Ready(GObject.Object, Gio.Initable):
            def do_init(self, cancellable): return True
        print(Gio.ListModel.get_n_items(Model()), Ready().init(None))
    """)
    assert result.stdout == "3 True\n", result.stderr


def test_a_python_initable_error_reaches_the_c_caller(GObject, Gio, GLib, client):
    class Refusing(GObject.Object, Gio.Initable):
        def do_init(self, cancellable):
            raise GLib.Error("not today", "test-domain", 3)

    obj = Refusing()
    assert client.initable_init(obj) == ("test-domain", 3, "not today")
    with pytest.raises(GLib.Error) as caught:
        obj.init(None)
    assert (caught.value.domain, caught.value.code, caught.value.message) == ("test-domain", 3, "not today")


# A virtual function that can throw gives its C caller an error for any
# exception, so that the Python caller gets GLib.Error, never a bare failure.
@pytest.mark.parametrize("make, call, message", [
    ("initable", lambda Gio, cls: cls().init(None), "ValueError: no luck"),
    ("initable", lambda Gio, cls: Gio.Initable.newv(cls.__gtype__, [], None), "ValueError: no luck"),
    ("stream-raises", lambda Gio, cls: cls().read_bytes(4, None), "KeyError: 'k'"),
    ("stream-returns-text", lambda Gio, cls: cls().read_bytes(4, None), "TypeError: Must be number, not str"),
], ids=["init", "newv", "read-raises", "read-result-does-not-convert"])
def test_any_exception_of_a_throwing_vfunc_reaches_the_caller_as_a_gerror(GObject, Gio, GLib, make, call,
                                                                          message, capfd):
    if make == "initable":
        class Failing(GObject.Object, Gio.Initable):
            def do_init(self, cancellable):
                raise ValueError("no luck")
    else:
        class Failing(Gio.InputStream):
            def do_read_fn(self, buffer, count, cancellable):
                if make == "stream-raises":
                    raise KeyError("k")
                return "x"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        with pytest.raises(GLib.Error) as caught:
            call(Gio, Failing)
    assert (caught.value.domain, caught.value.code, caught.value.message) == ("tarsi-error", 0, message)
    assert capfd.readouterr().err == ""


def test_an_interface_without_python_support_warns(run_isolated):
    # Fresh: the native client gives its interface support elsewhere.
    result = run_isolated("""
        import warnings
        from gi.repository import GObject
        import _tarsel_client as client
        namespace = {}
        client.register_types(namespace)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            class Unsupported(GObject.Object, namespace["Iface"]):
                pass
        print([str(w.message) for w in caught], Unsupported.__gtype__.interfaces)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "['Interface type ClientIface has no Python implementation support'] []\n"


def test_hook_up_errors(gi, GObject, Gio, GLib, Model):
    class NotAModel(GObject.Object):
        pass

    get_item = next(v for v in Gio.ListModel.__info__.get_vfuncs() if v.get_name() == "get_item")
    with pytest.raises(RuntimeError, match="^Couldn't find GType of implementor of interface GListModel"):
        gi.hook_up_vfunc_implementation(get_item, NotAModel.__gtype__, len)
    with pytest.raises(TypeError, match="^gint is not a classed type"):
        gi.hook_up_vfunc_implementation(get_item, gi.GType.from_name("gint"), len)
    function = gi.Repository.get_default().find_by_name("GLib", "get_monotonic_time")
    with pytest.raises(TypeError, match="is no virtual function of an object or interface"):
        gi.hook_up_vfunc_implementation(function, NotAModel.__gtype__, len)
    method = next(m for m in Gio.ListModel.__info__.get_methods() if m.get_name() == "items_changed")
    assert gi.hook_up_vfunc_implementation(method, Model.__gtype__, len) is None  # no such slot
    assert Model().get_n_items() == 0


def test_a_slot_past_the_class_structure_is_never_written(gi, GObject, Gio):
    class Small(GObject.Object):
        pass

    activate = next(v for v in Gio.Application.__info__.get_vfuncs() if v.get_name() == "activate")
    with pytest.raises(RuntimeError, match="^virtual function activate lies at offset .* outside the .* bytes"):
        gi.hook_up_vfunc_implementation(activate, Small.__gtype__, len)


# ---- bind_property --------------------------------------------------------------------------

@pytest.fixture
def Pair(Holder):
    return Holder({"level": (int, "", "", 0, 100, 1, READWRITE | CONSTRUCT),
                   "other_level": (int, "", "", 0, 100, 1, READWRITE | CONSTRUCT)})


def test_bind_property_with_transforms(Pair, GObject):
    source, target = Pair(), Pair()
    seen = []

    def double(binding, value, *data):
        seen.append(data)
        return None if value == 7 else value * 2

    binding = source.bind_property("level", target, "other_level", GObject.BindingFlags.SYNC_CREATE,
                                   double, None, "extra")
    assert type(binding).__name__ == "Binding"
    assert target.props.other_level == 2
    source.props.level = 5
    assert target.props.other_level == 10
    source.props.level = 7  # None: this one is skipped
    assert target.props.other_level == 10
    assert seen[0] == ("extra",)
    binding.unbind()
    source.props.level = 3
    assert target.props.other_level == 10


def test_a_failing_transformation_is_printed(Pair, GObject, capsys):
    source, target = Pair(), Pair()
    source.bind_property("level", target, "level", 0, lambda b, v: "text")
    source.props.level = 4
    assert "ValueError: can't convert value" in capsys.readouterr().err
    assert target.props.level == 1


def test_bind_property_errors(Pair, gi, GObject):
    source, target = Pair(), Pair()
    with pytest.raises(TypeError, match="^Second argument must be a GObject$"):
        source.bind_property("level", 5, "level")
    with pytest.raises(TypeError, match="^transform_to must be callable or None$"):
        source.bind_property("level", target, "level", 0, 5)
    with pytest.raises(TypeError, match="^transform_from must be callable or None$"):
        source.bind_property("level", target, "level", 0, None, 5)
    function = lambda binding, value: value  # noqa: E731
    before = sys.getrefcount(function)
    with pytest.warns(gi.Warning):
        with pytest.raises(TypeError, match=r"^Cannot create binding from <.*>\.level to <.*>\.nosuch$"):
            source.bind_property("level", target, "nosuch", 0, function)
    assert sys.getrefcount(function) == before  # the refused binding keeps nothing
