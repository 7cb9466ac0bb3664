"""GValues from and to Python, by the fundamental type of the value's type."""

import pytest


@pytest.fixture
def value_of(gi, GObject):
    """A GValue initialised to the named GType (or a GType object)."""
    def make(gtype):
        value = GObject.Value()
        value.init(gi.GType.from_name(gtype) if isinstance(gtype, str) else gtype)
        return value
    return make


@pytest.fixture
def round_trip(gi, value_of):
    def convert(gtype, given):
        value = value_of(gtype)
        gi._gvalue_set(value, given)
        return gi._gvalue_get(value)
    return convert


# ---- Every fundamental type both ways --------------------------------------------------

@pytest.mark.parametrize("gtype, given, expected", [
    ("gchar", "a", "a"), ("gchar", 65, "A"),
    ("guchar", 65, b"A"), ("guchar", "\u00c8", b"\xc8"), ("guchar", 255, b"\xff"),
    ("gboolean", 1, True), ("gboolean", "", False), ("gboolean", [0], True),
    ("gint", -2**31, -2**31), ("gint", 2**31 - 1, 2**31 - 1),
    ("guint", 2**32 - 1, 2**32 - 1), ("guint", 0, 0),
    ("glong", -2**63, -2**63), ("gulong", 2**64 - 1, 2**64 - 1),
    ("gint64", 2**63 - 1, 2**63 - 1), ("guint64", 2**64 - 1, 2**64 - 1),
    ("gfloat", 0.5, 0.5), ("gfloat", 3, 3.0), ("gdouble", 1e300, 1e300), ("gdouble", 7, 7.0),
    ("gchararray", "text", "text"), ("gchararray", None, None), ("gchararray", 5, "5"),
    ("gchararray", "\u00e9t\u00e9", "\u00e9t\u00e9"),
    ("GStrv", ["a", "b"], ["a", "b"]), ("GStrv", ("x",), ["x"]), ("GStrv", [], []),
    ("GString", "some text", "some text"),
    ("gpointer", None, None),
], ids=lambda v: repr(v)[:20])
def test_scalar_values_both_ways(round_trip, gtype, given, expected):
    result = round_trip(gtype, given)
    assert result == expected
    assert type(result) is type(expected)


def test_a_char_that_is_no_utf8_is_no_str(round_trip):
    with pytest.raises(UnicodeDecodeError):
        round_trip("gchar", -56)


@pytest.mark.parametrize("gtype, given, error, message", [
    ("gint", 2**31, OverflowError, "2147483648 not in range -2147483648 to 2147483647"),
    ("gint", -2**31 - 1, OverflowError, "-2147483649 not in range -2147483648 to 2147483647"),
    ("gint", None, TypeError, "Must be number, not NoneType"),
    ("guint", -1, OverflowError, "-1 not in range 0 to 4294967295"),
    ("guint", 2**32, OverflowError, "4294967296 not in range 0 to 4294967295"),
    ("glong", 2**63, OverflowError, "9223372036854775808 not in range -9223372036854775808 to 9223372036854775807"),
    ("gulong", -1, OverflowError, "-1 not in range 0 to 18446744073709551615"),
    ("gint64", -2**63 - 1, OverflowError,
     "-9223372036854775809 not in range -9223372036854775808 to 9223372036854775807"),
    ("guint64", 2**64, OverflowError, "18446744073709551616 not in range 0 to 18446744073709551615"),
    ("gchar", 200, OverflowError, "200 not in range -128 to 127"),
    ("gchar", "\u00c8", OverflowError, "200 not in range -128 to 127"),
    ("guchar", 256, OverflowError, "256 not in range 0 to 255"),
    ("guchar", "ab", TypeError, "Must be a one character string, not 2 characters"),
    ("gfloat", 1e39, OverflowError, r"1e\+39 not in range -3.4028234663852886e\+38 to 3.4028234663852886e\+38"),
    ("gdouble", "x", TypeError, "Must be number, not str"),
    ("GStrv", ["a", 1], TypeError, "Item 1: Must be string, not int"),
    # C would read None as the end of the vector and drop what follows.
    ("GStrv", ["a", None, "b"], TypeError, "Item 1: Must be string, not NoneType"),
    ("gchararray", "a\0b", ValueError, "embedded null character"),
], ids=lambda v: repr(v)[:24])
def test_values_that_do_not_fit(gi, value_of, gtype, given, error, message):
    value = value_of(gtype)
    with pytest.raises(error, match=f"^{message}$"):
        gi._gvalue_set(value, given)


@pytest.mark.parametrize("gtype, given, message", [
    ("GObject", 5, "Expected GObject"),
    ("gpointer", 5, "Expected pointer"),
    ("GBytes", 5, "Expected Boxed"),
    ("GVariant", 5, "Expected Variant"),
    ("GParam", 5, "Fundamental type is required"),
    ("GListModel", 5, "GObject is required"),
], ids=["object", "pointer", "boxed", "variant", "param", "interface"])
def test_values_of_the_wrong_kind(gi, value_of, GLib, Gio, gtype, given, message):
    GLib.Bytes.__gtype__, Gio.ListModel.__gtype__  # registered with GLib on first use
    with pytest.raises(TypeError, match=f"^{message}$"):
        gi._gvalue_set(value_of(gtype), given)


@pytest.fixture(scope="module")
def Names(gi, GObject):
    strv = gi.GType.from_name("GStrv")

    class Names(GObject.Object):
        __gproperties__ = {"names": (strv, "", "", 3)}
        __gsignals__ = {"named": (2, None, (strv,))}

        def do_set_property(self, spec, value):
            self.kept = value

        def do_get_property(self, spec):
            return self.kept

    return Names


# C reads None in a string list as its end and drops what follows: every way a
# list of strings reaches C refuses it.
@pytest.mark.parametrize("call, message", [
    (lambda Gio, obj, names: Gio.ThemedIcon.new_from_names(names), "^Item 1: Must be string, not NoneType$"),
    (lambda Gio, obj, names: Gio.ThemedIcon(names=names), "^Item 1: Must be string, not NoneType$"),
    (lambda Gio, obj, names: setattr(obj.props, "names", names), "^could not convert .* to type 'GStrv'"),
    (lambda Gio, obj, names: obj.emit("named", names), "^could not convert type list to GStrv"),
], ids=["array-with-length", "introspected-property", "property", "signal"])
def test_none_in_a_string_list_is_refused(Gio, Names, call, message):
    obj = Names(names=["kept"])
    seen = []
    obj.connect("named", lambda obj, names: seen.append(names))
    with pytest.raises(TypeError, match=message):
        call(Gio, obj, ["a", None, "b"])
    assert obj.props.names == ["kept"]
    assert seen == []


def test_a_strv_that_is_no_sequence_converts_to_nothing(gi, value_of):
    with pytest.raises(TypeError, match="could not convert 5 to a GValue of type GStrv"):
        gi._gvalue_set(value_of("GStrv"), 5)


# ---- Objects, boxed values, GTypes, enums -------------------------------------------------

def test_object_values(gi, value_of, GObject, Gio):
    item = GObject.Object()
    value = value_of("GObject")
    gi._gvalue_set(value, item)
    assert gi._gvalue_get(value) is item
    gi._gvalue_set(value, None)
    assert gi._gvalue_get(value) is None
    model = value_of(Gio.ListModel.__gtype__)
    store = Gio.ListStore()
    gi._gvalue_set(model, store)
    assert gi._gvalue_get(model) is store
    with pytest.raises(TypeError, match="^Invalid GObject type for assignment$"):
        gi._gvalue_set(model, item)
    with pytest.raises(TypeError, match="^Expected GObject$"):
        gi._gvalue_set(value_of(Gio.Application.__gtype__), item)


def test_boxed_values(gi, value_of, GLib):
    data = GLib.Bytes.new(b"bytes")
    value = value_of("GBytes")
    gi._gvalue_set(value, data)
    back = gi._gvalue_get(value)
    assert type(back) is GLib.Bytes
    assert back.get_data() == b"bytes"
    gi._gvalue_set(value, None)
    assert gi._gvalue_get(value) is None


def test_gtype_and_enum_values(gi, value_of, Gio):
    value = value_of("GType")
    gi._gvalue_set(value, Gio.ListStore)
    assert gi._gvalue_get(value) == Gio.ListStore.__gtype__
    family = value_of(Gio.SocketFamily.__gtype__)
    gi._gvalue_set(family, Gio.SocketFamily.IPV6)
    assert gi._gvalue_get(family) is Gio.SocketFamily.IPV6
    flags = value_of(Gio.ApplicationFlags.__gtype__)
    gi._gvalue_set(flags, Gio.ApplicationFlags.IS_SERVICE | Gio.ApplicationFlags.NON_UNIQUE)
    assert gi._gvalue_get(flags) == Gio.ApplicationFlags.IS_SERVICE | Gio.ApplicationFlags.NON_UNIQUE


def test_python_objects_travel_as_themselves(gi, value_of):
    anything = object()
    value = value_of("PyObject")
    gi._gvalue_set(value, anything)
    assert gi._gvalue_get(value) is anything


def test_param_spec_values(gi, value_of, GObject):
    spec = GObject.param_spec_int("n", "N", "A number", 0, 10, 5, GObject.ParamFlags.READABLE)
    value = value_of("GParam")
    gi._gvalue_set(value, spec)
    back = gi._gvalue_get(value)
    assert back == spec
    assert back.get_name() == "n"


def test_variant_values(gi, value_of, GLib):
    value = value_of("GVariant")
    gi._gvalue_set(value, GLib.Variant.new_int32(42))
    back = gi._gvalue_get(value)
    assert back.get_int32() == 42
    gi._gvalue_set(value, None)
    assert gi._gvalue_get(value) is None


# ---- Nested values and arrays --------------------------------------------------------------

def test_a_gvalue_holds_a_gvalue_of_the_python_type(gi, value_of, GObject):
    value = value_of("GValue")
    gi._gvalue_set(value, 3)
    assert gi._gvalue_get(value) == 3
    inner = value_of("gchararray")
    gi._gvalue_set(inner, "inner")
    gi._gvalue_set(value, inner)
    assert gi._gvalue_get(value) == "inner"


def test_value_arrays(gi, value_of):
    value = value_of("GValueArray")
    gi._gvalue_set(value, [1, "a", None])
    assert gi._gvalue_get(value) == [1, "a", None]
    gi._gvalue_set(value, [])
    assert gi._gvalue_get(value) == []


def test_value_arrays_of_unconvertible_items(gi, value_of):
    value = value_of("GValueArray")
    with pytest.raises(TypeError, match="^could not convert .* to a GValue of type GValueArray$"):
        gi._gvalue_set(value, [1, type("NoGType", (), {})()])


def test_garrays_of_values(gi, GLib, value_of):
    # GLib registers GArray on first use; the typelib's type function does so.
    value = value_of(GLib.Array.__gtype__)
    gi._gvalue_set(value, [1, "two", 3.5])
    assert isinstance(gi._gvalue_get(value), gi.GBoxed)


# ---- The module functions -------------------------------------------------------------------

@pytest.mark.parametrize("call", [
    lambda gi, GLib: gi._gvalue_get(GLib.Bytes.new(b"")),
    lambda gi, GLib: gi._gvalue_get_type(5),
    lambda gi, GLib: gi._gvalue_set(GLib.Bytes.new(b""), 1),
], ids=["get", "get_type", "set"])
def test_only_gvalues_are_accepted(gi, GLib, call):
    with pytest.raises(TypeError, match=r"^Expected GValue argument.$"):
        call(gi, GLib)


def test_gvalue_type_and_an_uninitialised_value(gi, GObject, value_of):
    assert gi._gvalue_get_type(value_of("gint")).name == "gint"
    empty = GObject.Value()
    assert gi._gvalue_get_type(empty) == gi.TYPE_INVALID
    with pytest.raises(TypeError, match="^Invalid type$"):
        gi._gvalue_get(empty)
    with pytest.raises(TypeError, match="^a GValue of no type holds no value$"):
        gi._gvalue_set(empty, 1)


def test_gvalue_arguments(GObject):
    assert GObject.strdup_value_contents(3) == "3"
    assert GObject.strdup_value_contents("x") == '"x"'
    value = GObject.Value()
    value.init(int)
    value.set_int(-7)
    assert value.get_int() == -7
    assert GObject.strdup_value_contents(value) == "-7"
