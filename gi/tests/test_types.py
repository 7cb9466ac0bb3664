"""GTypes, boxed values, pointers, structs, enums and flags, and the Python
classes that stand for GTypes."""

import ctypes
import enum

import pytest


BASETYPE = 1 << 10  # Py_TPFLAGS_BASETYPE


def _capsule(address):
    new = ctypes.pythonapi.PyCapsule_New
    new.restype = ctypes.py_object
    new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    return new(address, None, None)


# ---- gobject.GType -------------------------------------------------------------------

@pytest.mark.parametrize("make, name", [
    (lambda gi: int, "gint"), (lambda gi: bool, "gboolean"), (lambda gi: float, "gdouble"),
    (lambda gi: str, "gchararray"), (lambda gi: object, "PyObject"), (lambda gi: None, "void"),
    (lambda gi: "GObject", "GObject"), (lambda gi: gi.GObject, "GObject"),
    (lambda gi: gi.GType.from_name("gint64"), "gint64"),
], ids=["int", "bool", "float", "str", "object", "None", "name", "class", "wrapper"])
def test_what_a_gtype_is_made_from(gi, make, name):
    assert gi.GType(make(gi)).name == name


@pytest.mark.parametrize("bad, message", [
    (5, "could not get typecode from object"),
    ("NoSuchTypeName", "could not get typecode from object"),
    (type("C", (), {"__gtype__": 80}), "could not get typecode from object"),
    (0, "could not get typecode from object"),
], ids=["int-value", "unknown-name", "int-gtype-attribute", "zero"])
def test_objects_that_name_no_gtype(gi, bad, message):
    with pytest.raises(TypeError, match=message):
        gi.GType(bad)


def test_the_invalid_gtype_is_refused(gi):
    with pytest.raises(TypeError, match="the invalid GType 0 names no type"):
        gi.GType(gi.TYPE_INVALID)
    with pytest.raises(TypeError, match="the invalid GType 0 names no type"):
        gi.GType.from_name("gint").is_a(gi.TYPE_INVALID)


def test_gtype_wrappers_compare_by_value(gi):
    a, b = gi.GType.from_name("GObject"), gi.GType(gi.GType.from_name("GObject"))
    assert a == b
    assert hash(a) == hash(b) == 80
    assert a != gi.GType.from_name("gint")
    assert a.__eq__(80) is NotImplemented
    assert (a == 80) is False
    assert gi.GType.from_name("gint") < a
    assert repr(a) == "<GType GObject (80)>"
    assert repr(gi.TYPE_INVALID) == "<GType invalid (0)>"


def test_gtype_queries(gi, Gio):
    store = Gio.ListStore.__gtype__
    assert store.is_a(gi.GObject)
    assert store.is_a(Gio.ListModel)
    assert not store.is_a(int)
    assert Gio.ListModel.__gtype__.is_interface()
    assert not store.is_interface()
    assert store.is_classed() and store.is_instantiatable()
    assert Gio.InputStream.__gtype__.is_abstract()
    assert not store.is_abstract()
    assert gi.GType.from_name("GObject").is_derivable()
    assert gi.GType.from_name("GObject").is_deep_derivable()
    assert gi.GType.from_name("gint").is_value_type()
    assert gi.GType.from_name("gint").has_value_table()
    assert not gi.GType.from_name("GInterface").has_value_table()
    assert gi.GType.from_name("GParam").is_abstract()
    assert not gi.GType.from_name("GParam").is_value_abstract()
    assert store.parent == gi.GObject.__gtype__
    assert store.fundamental == gi.GObject.__gtype__
    assert store.depth == 2
    assert Gio.ListModel.__gtype__ in store.interfaces
    assert store in gi.GObject.__gtype__.children
    assert store.name == "GListStore"


def test_pytype_names_the_class_of_a_gtype(gi, Gio):
    gtype = Gio.ListStore.__gtype__
    assert gtype.pytype is Gio.ListStore
    with pytest.raises(TypeError, match="Value must be None or a type object"):
        gtype.pytype = 5
    assert gtype.pytype is Gio.ListStore
    other = Gio.AppLaunchContext.__gtype__
    before = other.pytype
    other.pytype = None
    assert other.pytype is None
    other.pytype = Gio.AppLaunchContext
    assert other.pytype is Gio.AppLaunchContext
    assert before is Gio.AppLaunchContext


# ---- gobject.GBoxed, gobject.GPointer and gobject.GInterface ----------------------------

@pytest.mark.parametrize("name", ["GBoxed", "GPointer", "GInterface"])
def test_base_wrappers_cannot_be_constructed(gi, name):
    with pytest.raises(NotImplementedError, match=f"^gobject.{name} can not be constructed$"):
        getattr(gi, name)()
    with pytest.raises(TypeError, match=rf"^{name}.__init__\(\) takes exactly 0 arguments \(1 given\)$"):
        getattr(gi, name)(1)


def test_boxed_copy_owns_a_value_of_its_own(GLib):
    data = GLib.VariantType.new("as")
    copy = data.copy()
    assert type(copy) is GLib.VariantType
    assert copy.dup_string() == "as"
    # A value of its own: wrappers compare by the address of their value.
    assert copy != data
    assert hash(copy) != hash(data)
    assert repr(data).startswith("<GLib.VariantType object at 0x")
    assert " (GVariantType at 0x" in repr(data)


def test_boxed_wrappers_compare_by_their_value(gi, GLib):
    when = GLib.DateTime.new_utc(2021, 1, 2, 3, 4, 5.0)
    assert when == when
    assert hash(when) == hash(when)
    assert (when == GLib.Bytes.new(b"x")) is False
    assert when.__eq__(1) is NotImplemented


def test_copy_of_a_boxed_without_gtype_is_refused(gi):
    empty = gi.GBoxed.__new__(gi.GBoxed)
    with pytest.raises(TypeError, match="a boxed value without a GType cannot be copied"):
        empty.copy()


def test_pointer_wrappers(gi, GObject):
    value = GObject.Value()
    value.init(gi.GType.from_name("gpointer"))
    gi._gvalue_set(value, _capsule(255))
    pointer = gi._gvalue_get(value)
    assert type(pointer) is gi.GPointer
    assert repr(pointer) == "<gpointer at 0xff>"
    assert hash(pointer) == hash(gi._gvalue_get(value))
    assert pointer == gi._gvalue_get(value)
    assert pointer.__eq__(5) is NotImplemented
    gi._gvalue_set(value, None)
    assert gi._gvalue_get(value) is None


# ---- gi.Struct and gi.Boxed ----------------------------------------------------------

def test_struct_construction(gi, Fixture, GLib):
    point = Fixture.Point()
    point.x, point.y = 3, 4
    assert point.sum() == 7
    assert repr(point).startswith("<GiFixture.Point object at 0x")
    assert "(void at 0x" in repr(point)
    with pytest.raises(TypeError, match="takes at most 0 arguments"):
        Fixture.Point(1)
    with pytest.raises(TypeError, match=r"^struct cannot be created directly; try using a constructor, "
                                        r"see: help\(GLib.Variant\)$"):
        GLib.Variant()

    class Bare(gi.Struct):
        pass

    with pytest.raises(TypeError, match="missing introspection information"):
        Bare()

    class Wrong(gi.Struct):
        __info__ = 5

    with pytest.raises(TypeError, match="attribute '__info__' must be StructInfo or gi.UnionInfo, not int"):
        Wrong()


def test_boxed_records(gi, GObject, GLib):
    value = GObject.Value()
    assert isinstance(value, gi.Boxed)
    value.init(str)
    gi._gvalue_set(value, "text")
    # The slice the binding allocated holds a GValue: it is unset, then freed.
    assert value._clear_boxed() is None
    assert value._clear_boxed() is None
    with pytest.raises(TypeError, match="is not initialized"):
        gi._gvalue_get(value)
    with pytest.warns(DeprecationWarning, match=r"Passing arguments to gi.types.Boxed.__init__\(\) is deprecated"):
        GObject.Value(1)
    with pytest.raises(TypeError, match="boxed cannot be created directly"):
        GLib.Bytes()


def test_struct_fields(GObject, Fixture):
    query = GObject.signal_query(GObject.signal_lookup("notify", GObject.Object))
    assert query.signal_name == "notify"
    assert query.n_params == 1
    assert query.itype == GObject.Object.__gtype__
    assert query.param_types == [GObject.ParamSpec.__gtype__]
    rect = Fixture.Rect()
    rect.size.w = 2
    assert rect.size.w == 2


def test_boxed_values_of_the_library(GLib):
    data = GLib.Bytes.new(b"\x00bytes")
    assert data.get_size() == 6
    assert data.get_data() == b"\x00bytes"
    text = GLib.VariantType.new("a{sv}")
    assert text.dup_string() == "a{sv}"
    assert text.is_array()
    assert text.element().dup_string() == "{sv}"


# ---- Foreign structs ---------------------------------------------------------------------

def test_foreign_structs_convert_through_their_module(gi, Fixture):
    import gi._gi_GiFixture as converters
    before = converters.counts()
    assert Fixture.foreign_sum((2, 5)) == 7
    assert Fixture.foreign_sum(None) == -1
    assert Fixture.foreign_new(1, 2) == (1, 2)
    assert Fixture.foreign_peek() == (3, 4)
    with pytest.raises(TypeError, match="a GiFixture.Foreign is a tuple"):
        Fixture.foreign_sum(3)
    after = converters.counts()
    assert after["to_c"] - before["to_c"] == 2
    assert after["from_c"] - before["from_c"] == 2
    assert after["release"] == before["release"]


def test_a_foreign_struct_the_wrapper_owns_goes_back_to_its_module(gi, Fixture):
    import gi._gi_GiFixture as converters
    before = converters.counts()["release"]
    record = Fixture.Foreign()
    record.x = 4
    assert record.x == 4
    del record
    assert converters.counts()["release"] == before + 1


def test_require_foreign(gi, Fixture):
    assert gi.require_foreign("GiFixture") is None
    assert gi.require_foreign("GiFixture", "Foreign") is None
    with pytest.raises(TypeError, match=r"^Couldn't find foreign struct converter for 'GiFixture.Nothing'$"):
        gi.require_foreign("GiFixture", symbol="Nothing")
    with pytest.raises(ImportError, match="gi._gi_NoSuchNamespace"):
        gi.require_foreign(namespace="NoSuchNamespace")
    assert gi.register_foreign() is None


def test_foreign_struct_without_a_module(run_isolated, fixture_env):
    result = run_isolated(fixture_env + """
import sys
sys.modules["gi._gi_GiFixture"] = None  # the converters' module cannot be imported
from gi.repository import GiFixture
try:
    GiFixture.foreign_sum((1, 2))
except KeyError as error:
    print(error)
""")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "'could not find foreign type Foreign'"


# ---- Enum and flags classes ----------------------------------------------------------

def test_enum_classes_of_gtypes(gi, Gio):
    family = Gio.SocketFamily
    assert issubclass(family, gi.GEnum)
    assert family.__gtype__.name == "GSocketFamily"
    assert family.__gtype__.pytype is family
    assert family.IPV4.value_name == "G_SOCKET_FAMILY_IPV4"
    assert family.IPV4.value_nick == "ipv4"
    assert family.__module__ == "gi.repository.Gio"
    assert not family.__flags__ & BASETYPE
    with pytest.raises(TypeError):
        class More(family):
            pass


def test_keys_come_from_nicks_before_names(gi, Gio):
    # GDBusMessageFlags' nick "no-reply-expected" gives NO_REPLY_EXPECTED;
    # the info's name of the same value gives the same key, and the GType's
    # value stays.
    flags = Gio.DBusMessageFlags
    assert flags.NO_REPLY_EXPECTED.first_value_nick == "no-reply-expected"
    assert int(flags.NO_REPLY_EXPECTED) == 1


def test_flags_value_names(Gio):
    flags = Gio.ApplicationFlags
    assert flags.NON_UNIQUE.value_names == ["G_APPLICATION_FLAGS_NONE", "G_APPLICATION_DEFAULT_FLAGS",
                                            "G_APPLICATION_NON_UNIQUE"]
    assert flags(0).value_names == ["G_APPLICATION_FLAGS_NONE", "G_APPLICATION_DEFAULT_FLAGS"]
    assert flags(5).value_nicks == ["flags-none", "default-flags", "is-service", "handles-open"]
    assert flags.NON_UNIQUE.first_value_nick == "non-unique"
    assert flags(0).first_value_name == "G_APPLICATION_FLAGS_NONE"


def test_enum_getters_check_the_class(gi):
    class Stray(gi.GEnum):
        ONE = 1

    with pytest.raises(ValueError, match="no GEnumValue found for 1"):
        Stray.ONE.value_name
    Stray.__gtype__ = 5
    with pytest.raises(TypeError, match="__gtype__ attribute not a typecode"):
        Stray.ONE.value_name
    Stray.__gtype__ = gi.GType.from_name("gint")
    with pytest.raises(TypeError, match="__gtype__ attribute not an enum typecode"):
        Stray.ONE.value_name


def test_enum_add_and_flags_add(gi, Gio, GLib):
    gtype = Gio.DataStreamByteOrder.__gtype__
    try:
        made = gi.enum_add(None, "Made", gtype, None)
        assert issubclass(made, gi.GEnum)
        assert made.BIG_ENDIAN.value_nick == "big-endian"
        assert made.__name__ == "Made"
        assert gtype.pytype is made
    finally:
        gtype.pytype = Gio.DataStreamByteOrder
    plain = gi.enum_add(None, "Plain", None, GLib.FileError.__info__)
    assert issubclass(plain, enum.IntEnum)
    assert plain.NOENT == GLib.FileError.NOENT
    # An EnumInfo of a plain enum gives flags_add no info.
    with pytest.raises(ValueError, match="cannot create enum without a GType or EnumInfo"):
        gi.flags_add(None, "Bad", None, GLib.FileError.__info__)


@pytest.mark.parametrize("call, error, message", [
    (lambda gi, Gio, GLib: gi.enum_add(1, "X", None, None), TypeError, "first argument must be module or None"),
    (lambda gi, Gio, GLib: gi.enum_add(None, "X", None, None), ValueError,
     "cannot create enum without a GType or EnumInfo"),
    (lambda gi, Gio, GLib: gi.enum_add(None, "X", int, None), TypeError,
     "Trying to register gtype 'gint' as enum when in fact it is of type 'gint'"),
    (lambda gi, Gio, GLib: gi.flags_add(None, "X", Gio.SocketFamily, None), TypeError,
     "Trying to register gtype 'GSocketFamily' as flags when in fact it is of type 'GEnum'"),
    (lambda gi, Gio, GLib: gi.enum_add(None, "X", Gio.SocketFamily, Gio.SocketType.__info__), ValueError,
     "gtype 'GSocketFamily' does not match EnumInfo 'SocketType'"),
    (lambda gi, Gio, GLib: gi.flags_add(None, "X", Gio.ApplicationFlags, Gio.DBusMessageFlags.__info__),
     ValueError, "gtype 'GApplicationFlags' does not match FlagsInfo 'DBusMessageFlags'"),
    (lambda gi, Gio, GLib: gi.enum_register(int, None), TypeError, "class is not a GEnum"),
    (lambda gi, Gio, GLib: gi.flags_register(int, "X"), TypeError, "class is not a GFlags"),
], ids=["module", "nothing", "not-enum", "not-flags", "enum-mismatch", "flags-mismatch", "register-enum",
        "register-flags"])
def test_enum_class_errors(gi, Gio, GLib, call, error, message):
    with pytest.raises(error, match=f"^{message}$"):
        call(gi, Gio, GLib)


def test_python_enums_registered_as_gtypes(gi, GObject):
    class Size(gi.GEnum):
        SMALL = 1
        BIG_ONE = 2

    class Mode(gi.GFlags):
        READ = 1
        WRITE = 2

    assert gi.enum_register(Size, None) is None
    assert gi.flags_register(Mode, "TestsMode") is None
    assert Size.__gtype__.name.endswith("test_types+Size")
    assert Size.__gtype__.pytype is Size
    assert Size.BIG_ONE.value_nick == "big-one"
    assert Mode.__gtype__.name == "TestsMode"
    assert (Mode.READ | Mode.WRITE).value_names == ["READ", "WRITE"]
    value = GObject.Value()
    value.init(Size.__gtype__)
    gi._gvalue_set(value, "big-one")
    assert gi._gvalue_get(value) is Size.BIG_ONE


@pytest.mark.parametrize("given, expected", [
    ("stream", 1), ("G_SOCKET_TYPE_DATAGRAM", 2), (3, 3),
])
def test_enum_values_from_names_nicks_and_numbers(gi, GObject, Gio, given, expected):
    value = GObject.Value()
    value.init(Gio.SocketType.__gtype__)
    gi._gvalue_set(value, given)
    assert gi._gvalue_get(value) == expected
    assert gi._gvalue_get(value) is Gio.SocketType(expected)


@pytest.mark.parametrize("given, expected", [
    (("is-service", "G_APPLICATION_HANDLES_OPEN"), 5), ((), 0), ("non-unique", 32), (6, 6),
])
def test_flags_values_from_names_tuples_and_numbers(gi, GObject, Gio, given, expected):
    value = GObject.Value()
    value.init(Gio.ApplicationFlags.__gtype__)
    gi._gvalue_set(value, given)
    assert gi._gvalue_get(value) == expected


@pytest.mark.parametrize("gtype, given, message", [
    ("GSocketType", "nonsense", "could not convert string"),
    ("GSocketType", 1.5, "enum values must be strings or ints"),
    ("GApplicationFlags", ("is-service", 1), "could not convert string"),
    ("GApplicationFlags", ["is-service"], "flag values must be strings, ints, longs, or tuples"),
])
def test_enum_and_flags_values_that_name_nothing(gi, GObject, Gio, gtype, given, message):
    # The types are Gio's, registered once their classes are loaded: load them
    # here, whichever tests ran before in this process.
    Gio.SocketType, Gio.ApplicationFlags
    value = GObject.Value()
    value.init(gi.GType.from_name(gtype))
    with pytest.raises(TypeError, match=f"^{message}$"):
        gi._gvalue_set(value, given)


def test_numbers_that_are_no_member_stay_numbers(gi, GObject, Gio):
    value = GObject.Value()
    value.init(Gio.SocketType.__gtype__)
    gi._gvalue_set(value, 99)
    result = gi._gvalue_get(value)
    assert result == 99
    assert type(result) is int


# ---- Python classes for GTypes ---------------------------------------------------------

def test_a_class_is_built_for_an_undescribed_gtype(gi, Gio, GObject):
    file = Gio.File.new_for_path("/tmp/some/name")
    built = type(file)
    assert built.__name__ == "GLocalFile"
    assert built.__module__ == "__gi__"
    assert built.__bases__[0] is GObject.Object
    assert Gio.File in built.__bases__
    assert built.__gtype__.name == "GLocalFile"
    assert built.__gtype__.pytype is built
    assert type(Gio.File.new_for_path("/other")) is built
    assert "Object GLocalFile" in built.__doc__


def test_the_gobject_class_is_registered(gi):
    assert gi.GObject.__module__ == "gi._gi"
    assert gi.GObject.__dict__["__doc__"] is gi.GObject.__dict__["__gdoc__"]
    assert gi.GObject.__doc__.startswith("Object GObject\n\n")


def test_documentation_lists_signals_and_properties(Gio):
    text = Gio.SimpleAction.__doc__
    assert text.startswith("Object GSimpleAction\n\n")
    assert "Signals from GSimpleAction:\n  activate (GVariant)\n  change-state (GVariant)\n\n" in text
    assert "  enabled -> gboolean: Enabled\n    If the action can be activated\n" in text
    assert text.endswith("Signals from GObject:\n  notify (GParam)\n\n")
    assert Gio.ListModel.__doc__ == "Interface GListModel\n\n"


# ---- Registered classes that are not of the wrapper's kind ---------------------------------

@pytest.mark.parametrize("gtype_name, value, message", [
    ("gpointer", lambda: _capsule(16), "^int isn't a GPointer$"),
    ("GBytes", lambda: None, "^int isn't a GBoxed$"),
], ids=["pointer", "boxed"])
def test_a_class_of_another_kind_is_refused(gi, GObject, GLib, gtype_name, value, message):
    gtype = GLib.Bytes.__gtype__ if gtype_name == "GBytes" else gi.GType.from_name(gtype_name)
    held = GObject.Value()
    held.init(gtype)
    gi._gvalue_set(held, value() if gtype_name == "gpointer" else GLib.Bytes.new(b"x"))
    before = gtype.pytype
    gtype.pytype = int
    try:
        with pytest.raises(RuntimeError, match=message):
            gi._gvalue_get(held)
    finally:
        gtype.pytype = before
    assert gi._gvalue_get(held) is not None
