"""Containers and struct-like values across calls: C arrays, GArray,
GPtrArray, GByteArray, GList, GSList and GHashTable, GValues, closures,
structs, unions and caller-allocated out values, against the marshalling test
library that gobject-introspection ships (its functions check what they are
given and return fixed values), the fixture library and GLib itself."""

import ctypes
import os
import warnings

import pytest
from native_testing import measure_isolated

SANITIZED = os.environ.get("NATIVE_SANITIZED") == "1"


@pytest.fixture(scope="module")
def failed_checks(marshalling_dir, Marshalling):
    """The library's count of failed value checks (they report, not abort)."""
    library = ctypes.CDLL(str(marshalling_dir / "libgimarshallingtests.so"))
    return ctypes.c_int.in_dll(library, "gimt_failed_assertions")


@pytest.fixture
def M(Marshalling, failed_checks):
    before = failed_checks.value
    yield Marshalling
    assert failed_checks.value == before, "the C side saw a wrong value (its checks are on stderr)"


def structs(kind, *values):
    """Structs of a kind whose long_ fields hold the values."""
    made = []
    for value in values:
        item = kind()
        item.long_ = value
        made.append(item)
    return made


TABLE = {"-1": "1", "0": "0", "1": "-1", "2": "-2"}
UCS4 = "const \u2665 utf8"

# ---- Values C gives: returns and out arguments, every transfer ---------------------

RETURNS = [
    ("array_fixed_int_return", [-1, 0, 1, 2]),
    ("array_fixed_short_return", [-1, 0, 1, 2]),
    ("array_fixed_out", [-1, 0, 1, 2]),
    ("array_return", [-1, 0, 1, 2]),
    ("array_out", [-1, 0, 1, 2]),
    ("array_bool_out", [True, False, True, True]),
    ("array_unichar_out", list(UCS4)),
    ("array_zero_terminated_return", ["0", "1", "2"]),
    ("array_zero_terminated_return_null", []),
    ("array_zero_terminated_return_unichar", list(UCS4)),
    ("array_zero_terminated_out", ["0", "1", "2"]),
    ("gstrv_return", ["0", "1", "2"]),
    ("gstrv_out", ["0", "1", "2"]),
    ("garray_int_none_return", [-1, 0, 1, 2]),
    ("garray_uint64_none_return", [0, 2**64 - 1]),
    ("garray_utf8_none_return", ["0", "1", "2"]),
    ("garray_utf8_container_return", ["0", "1", "2"]),
    ("garray_utf8_full_return", ["0", "1", "2"]),
    ("garray_utf8_none_out", ["0", "1", "2"]),
    ("garray_utf8_container_out", ["0", "1", "2"]),
    ("garray_utf8_full_out", ["0", "1", "2"]),
    ("garray_utf8_full_out_caller_allocated", ["0", "1", "2"]),
    ("gptrarray_utf8_none_return", ["0", "1", "2"]),
    ("gptrarray_utf8_container_return", ["0", "1", "2"]),
    ("gptrarray_utf8_full_return", ["0", "1", "2"]),
    ("gptrarray_utf8_none_out", ["0", "1", "2"]),
    ("gptrarray_utf8_container_out", ["0", "1", "2"]),
    ("gptrarray_utf8_full_out", ["0", "1", "2"]),
    ("bytearray_full_return", b"\x001\xff3"),
    ("glist_int_none_return", [-1, 0, 1, 2]),
    ("glist_uint32_none_return", [0, 2**32 - 1]),
    ("glist_utf8_none_return", ["0", "1", "2"]),
    ("glist_utf8_container_return", ["0", "1", "2"]),
    ("glist_utf8_full_return", ["0", "1", "2"]),
    ("glist_utf8_none_out", ["0", "1", "2"]),
    ("glist_utf8_container_out", ["0", "1", "2"]),
    ("glist_utf8_full_out", ["0", "1", "2"]),
    ("gslist_int_none_return", [-1, 0, 1, 2]),
    ("gslist_utf8_none_return", ["0", "1", "2"]),
    ("gslist_utf8_container_return", ["0", "1", "2"]),
    ("gslist_utf8_full_return", ["0", "1", "2"]),
    ("gslist_utf8_none_out", ["0", "1", "2"]),
    ("gslist_utf8_container_out", ["0", "1", "2"]),
    ("gslist_utf8_full_out", ["0", "1", "2"]),
    ("ghashtable_int_none_return", {-1: 1, 0: 0, 1: -1, 2: -2}),
    ("ghashtable_utf8_none_return", TABLE),
    ("ghashtable_utf8_container_return", TABLE),
    ("ghashtable_utf8_full_return", TABLE),
    ("ghashtable_utf8_none_out", TABLE),
    ("ghashtable_utf8_container_out", TABLE),
    ("ghashtable_utf8_full_out", TABLE),
    ("gvalue_return", 42),
    ("gvalue_out", 42),
    ("gvalue_int64_out", 2**63 - 1),
    ("gvalue_out_caller_allocates", 42),
    ("return_gvalue_flat_array", [42, "42", True]),
    ("filename_list_return", []),
]


@pytest.mark.parametrize("name, expected", RETURNS, ids=[name for name, _ in RETURNS])
def test_values_c_gives(M, name, expected):
    assert getattr(M, name)() == expected


def test_array_with_its_length_and_another_out(M):
    assert M.array_return_etc(9, 5) == ([9, 0, 1, 5], 14)
    assert M.array_out_etc(-5, 9) == ([-5, 0, 1, 9], 4)


# ---- Values C checks: in arguments ----------------------------------------------------

def variants(GLib):
    return [GLib.Variant.new_int32(27), GLib.Variant.new_string("Hello")]


IN_CALLS = [
    ("array_fixed_int_in", lambda M: M.array_fixed_int_in([-1, 0, 1, 2])),
    ("array_fixed_short_in", lambda M: M.array_fixed_short_in((-1, 0, 1, 2))),
    ("array_in", lambda M: M.array_in([-1, 0, 1, 2])),
    ("array_in-tuple", lambda M: M.array_in((-1, 0, 1, 2))),
    ("array_in-range", lambda M: M.array_in(range(-1, 3))),
    ("array_in_len_before", lambda M: M.array_in_len_before([-1, 0, 1, 2])),
    ("array_in_len_zero_terminated", lambda M: M.array_in_len_zero_terminated([-1, 0, 1, 2])),
    ("array_in_guint64_len", lambda M: M.array_in_guint64_len([-1, 0, 1, 2])),
    ("array_in_guint8_len", lambda M: M.array_in_guint8_len([-1, 0, 1, 2])),
    ("array_string_in", lambda M: M.array_string_in(["foo", "bar"])),
    ("array_uint8_in-bytes", lambda M: M.array_uint8_in(b"abcd")),
    ("array_uint8_in-bytearray", lambda M: M.array_uint8_in(bytearray(b"abcd"))),
    ("array_uint8_in-list", lambda M: M.array_uint8_in([97, 98, 99, 100])),
    ("array_int64_in", lambda M: M.array_int64_in([-1, 0, 1, 2])),
    ("array_uint64_in", lambda M: M.array_uint64_in([2**64 - 1, 0, 1, 2])),
    ("array_unichar_in-str", lambda M: M.array_unichar_in(UCS4)),
    ("array_unichar_in-list", lambda M: M.array_unichar_in(list(UCS4))),
    ("array_bool_in", lambda M: M.array_bool_in([True, False, True, True])),
    ("array_enum_in", lambda M: M.array_enum_in([M.Enum.VALUE1, M.Enum.VALUE2, M.Enum.VALUE3])),
    ("array_flags_in", lambda M: M.array_flags_in([M.Flags.VALUE1, M.Flags.VALUE2, M.Flags.VALUE3])),
    ("array_struct_in", lambda M: M.array_struct_in(structs(M.BoxedStruct, 1, 2, 3))),
    ("array_struct_take_in", lambda M: M.array_struct_take_in(structs(M.BoxedStruct, 1, 2, 3))),
    ("array_struct_value_in", lambda M: M.array_struct_value_in(structs(M.BoxedStruct, 1, 2, 3))),
    ("array_simple_struct_in", lambda M: M.array_simple_struct_in(structs(M.SimpleStruct, 1, 2, 3))),
    ("multi_array_key_value_in", lambda M: M.multi_array_key_value_in(["one", "two", "three"], [1, 2, 3])),
    ("array_in_nonzero_nonlen", lambda M: M.array_in_nonzero_nonlen(1, b"abcd")),
    ("array_zero_terminated_in", lambda M: M.array_zero_terminated_in(["0", "1", "2"])),
    ("array_in_utf8_two_in", lambda M: M.array_in_utf8_two_in([-1, 0, 1, 2], "1", "2")),
    ("array_in_utf8_two_in_out_of_order", lambda M: M.array_in_utf8_two_in_out_of_order("1", [-1, 0, 1, 2], "2")),
    ("utf8_as_uint8array_in", lambda M: M.utf8_as_uint8array_in(UCS4.encode())),
    ("gstrv_in", lambda M: M.gstrv_in(["0", "1", "2"])),
    ("garray_int_none_in", lambda M: M.garray_int_none_in([-1, 0, 1, 2])),
    ("garray_uint64_none_in", lambda M: M.garray_uint64_none_in([0, 2**64 - 1])),
    ("garray_utf8_none_in", lambda M: M.garray_utf8_none_in(["0", "1", "2"])),
    ("garray_bool_none_in", lambda M: M.garray_bool_none_in([True, False, True, True])),
    ("garray_unichar_none_in", lambda M: M.garray_unichar_none_in(UCS4)),
    ("gptrarray_utf8_none_in", lambda M: M.gptrarray_utf8_none_in(["0", "1", "2"])),
    ("bytearray_none_in", lambda M: M.bytearray_none_in(b"\x001\xff3")),
    ("glist_int_none_in", lambda M: M.glist_int_none_in([-1, 0, 1, 2])),
    ("glist_uint32_none_in", lambda M: M.glist_uint32_none_in([0, 2**32 - 1])),
    ("glist_utf8_none_in", lambda M: M.glist_utf8_none_in(["0", "1", "2"])),
    ("gslist_int_none_in", lambda M: M.gslist_int_none_in([-1, 0, 1, 2])),
    ("gslist_utf8_none_in", lambda M: M.gslist_utf8_none_in(("0", "1", "2"))),
    ("ghashtable_int_none_in", lambda M: M.ghashtable_int_none_in({-1: 1, 0: 0, 1: -1, 2: -2})),
    ("ghashtable_utf8_none_in", lambda M: M.ghashtable_utf8_none_in(TABLE)),
    ("gvalue_in", lambda M: M.gvalue_in(42)),
    ("gvalue_in_enum", lambda M: M.gvalue_in_enum(M.GEnum.VALUE3)),
    ("gvalue_in_flags", lambda M: M.gvalue_in_flags(M.Flags.VALUE3)),
    ("gvalue_flat_array", lambda M: M.gvalue_flat_array([42, "42", True])),
    ("gclosure_in", lambda M: M.gclosure_in(lambda: 42)),
]


@pytest.mark.parametrize("call", [call for _, call in IN_CALLS], ids=[name for name, _ in IN_CALLS])
def test_values_c_checks(M, call):
    assert call(M) is None


INOUT_CALLS = [
    ("array_fixed_inout", lambda M: M.array_fixed_inout([-1, 0, 1, 2]), [2, 1, 0, -1]),
    ("array_inout", lambda M: M.array_inout([-1, 0, 1, 2]), [-2, -1, 0, 1, 2]),
    ("array_inout_etc", lambda M: M.array_inout_etc(-1, [-1, 0, 1, 2], 4), ([-1, -1, 0, 1, 4], 3)),
    ("array_zero_terminated_inout", lambda M: M.array_zero_terminated_inout(["0", "1", "2"]), ["-1", "0", "1", "2"]),
    ("gstrv_inout", lambda M: M.gstrv_inout(["0", "1", "2"]), ["-1", "0", "1", "2"]),
] + [
    (f"{kind}_utf8_{transfer}_inout", (lambda name: lambda M: getattr(M, name)(["0", "1", "2"]))(
        f"{kind}_utf8_{transfer}_inout"), ["-2", "-1", "0", "1"])
    for kind in ("garray", "gptrarray", "glist", "gslist") for transfer in ("none", "container", "full")
] + [
    (f"ghashtable_utf8_{transfer}_inout", (lambda name: lambda M: getattr(M, name)(dict(TABLE)))(
        f"ghashtable_utf8_{transfer}_inout"), {"-1": "1", "0": "0", "1": "1"})
    for transfer in ("none", "container", "full")
] + [
    ("gvalue_inout", lambda M: M.gvalue_inout(42), "42"),
    ("gvalue_round_trip", lambda M: M.gvalue_round_trip(42), 42),
    ("gvalue_copy", lambda M: M.gvalue_copy("text"), "text"),
]


@pytest.mark.parametrize("call, expected", [(c, e) for _, c, e in INOUT_CALLS], ids=[n for n, _, _ in INOUT_CALLS])
def test_values_both_ways(M, call, expected):
    assert call(M) == expected


def test_variant_arrays_in_every_transfer(M, GLib):
    # The variants come back as wrappers that hold their own references.
    for name in ("array_gvariant_container_in", "array_gvariant_full_in"):
        first, second = getattr(M, name)(variants(GLib))
        assert first.get_int32() == 27
        assert second.get_string() == ("Hello", 5)


# ---- Structs, boxed values and unions ------------------------------------------------

def test_structs_c_gives(M):
    assert M.simple_struct_returnv().long_ == 6
    assert M.pointer_struct_returnv().long_ == 42
    assert M.boxed_struct_returnv().long_ == 42
    assert M.boxed_struct_returnv().g_strv == ["0", "1", "2"]
    assert M.boxed_struct_out().long_ == 42
    assert M.union_returnv().long_ == 42


def test_structs_c_checks(M):
    M.simple_struct_returnv().inv()
    M.simple_struct_returnv().method()
    M.pointer_struct_returnv().inv()
    M.boxed_struct_returnv().inv()
    M.union_returnv().inv()
    M.union_returnv().method()
    assert M.boxed_struct_inout(M.boxed_struct_returnv()).long_ == 0


@pytest.mark.parametrize("name, expected", [
    ("array_fixed_out_struct", [(7, 6), (6, 7)]),
    ("array_zero_terminated_return_struct", [(42, 0), (43, 0), (44, 0)]),
    ("garray_boxed_struct_full_return", [(42, 0), (43, 0), (44, 0)]),
    ("gptrarray_boxed_struct_full_return", [(42, 0), (43, 0), (44, 0)]),
])
def test_arrays_of_structs_c_gives(M, name, expected):
    structs = getattr(M, name)()
    first = [(s.long_, getattr(s, "int8", 0)) for s in structs]
    assert first == expected


def test_struct_arrays_are_copies_of_their_own(M):
    # Items by value in an array C frees come out as copies: still intact
    # once the array is gone.
    structs = M.garray_boxed_struct_full_return()
    assert [s.long_ for s in structs] == [42, 43, 44]


def test_boxed_value_of_another_type_is_refused(M):
    with pytest.raises(TypeError, match=r"argument self: Expected GIMarshallingTests.BoxedStruct, "
                                        r"but got gi.repository.GIMarshallingTests.SimpleStruct"):
        M.BoxedStruct.inv(M.SimpleStruct())


def test_gvalue_given_as_a_value_wrapper_is_changed_in_place(M, GObject):
    value = GObject.Value()
    value.init(int)
    value.set_int(42)
    M.gvalue_in_with_modification(value)
    assert value.get_int() == 24


def test_template_handler_closure_calls_its_function_with_the_partials_arguments(M, failed_checks):
    # A handler a template binds calls its function with the partial's
    # arguments; its keywords (swap_data) are not the function's.
    # gclosure_in invokes the closure and checks on the C side that it
    # returned 42, a check that counts rather than aborts.
    import functools
    calls = []

    def add(a, b):
        calls.append((a, b))
        return a + b

    handler = functools.partial(add, 40, 2, swap_data=None)
    handler.__gtk_template__ = True
    before = failed_checks.value
    M.gclosure_in(handler)
    assert calls == [(40, 2)]
    assert failed_checks.value == before, "C did not get 40 + 2 back from the closure"


def test_closure_c_returns_is_wrapped(M):
    assert type(M.gclosure_return()).__name__ == "Closure"


def test_struct_of_a_union_member_is_the_union(Fixture):
    size = Fixture.Size()
    size.w = 7
    assert Fixture.shape_width(size) == 7
    assert Fixture.shape_width(Fixture.Shape()) == 0
    with pytest.raises(TypeError, match="argument shape: Expected GiFixture.Shape, but got"):
        Fixture.shape_width(Fixture.Rect())


def test_class_struct_from_its_class(Fixture, Gio, GObject):
    assert Fixture.class_n_properties(Fixture.Thing) == 1
    assert GObject.ObjectClass.find_property(Gio.SimpleAction, "enabled").get_name() == "enabled"
    with pytest.raises(TypeError, match=r'Unable to retrieve a GObject type class from "type"\.'):
        Fixture.class_n_properties(Fixture.Point)
    with pytest.raises(TypeError, match="could not get typecode from object"):
        Fixture.class_n_properties(5)


def test_struct_c_takes_by_value_is_refused(M):
    with pytest.raises(NotImplementedError, match="GObject.Value passed by value is not supported"):
        M.gvalue_flat_array_round_trip(42, "42", True)


# ---- Caller-allocated out values -------------------------------------------------

def test_caller_allocated_structs_come_back_owned(GLib, GObject):
    query = GObject.type_query(GObject.Object.__gtype__)
    assert query.type_name == "GObject"
    assert query.class_size > 0
    signal = GObject.signal_query(GObject.signal_lookup("notify", GObject.Object.__gtype__))
    assert signal.signal_name == "notify"
    assert signal.n_params == 1
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        ok, when = GLib.TimeVal.from_iso8601("2020-01-01T00:00:01Z")
    assert ok is True
    assert when.tv_sec == 1577836801


def test_caller_allocated_array_sized_by_an_in_argument(GLib):
    context = GLib.MainContext.new()
    assert context.acquire() is True
    try:
        ready, priority = context.prepare()
        needed, timeout, fds = context.query(priority, 4)
    finally:
        context.release()
    assert needed >= 1  # the context's own wake-up descriptor
    assert len(fds) == 4
    assert fds[0].fd >= 0
    assert all(type(fd).__name__ == "PollFD" for fd in fds)


def test_caller_allocated_foreign_struct(Fixture):
    assert Fixture.foreign_fill() == (5, 6)


def test_out_array_sized_by_an_in_argument(Fixture):
    assert Fixture.squares(4) == [0, 1, 4, 9]
    assert Fixture.squares(0) == []
    with pytest.raises(ValueError, match="negative array length -1"):
        Fixture.squares(-1)


# ---- What C is handed, and refusals ---------------------------------------------

@pytest.mark.parametrize("call, error, message", [
    (lambda M: M.array_fixed_int_in([-1, 0, 1]), ValueError, r"^Must contain 4 items, not 3$"),
    (lambda M: M.array_in(5), TypeError, r"^Must be sequence, not int$"),
    (lambda M: M.array_in({1: 2}), TypeError, r"^Must be sequence, not dict$"),
    (lambda M: M.array_in("abc"), TypeError,
     r"^Unable to marshal str as an array, use \.encode\(\) to convert to bytes$"),
    (lambda M: M.array_in([1, "x"]), TypeError, r"^Item 1: Must be number, not str$"),
    (lambda M: M.array_fixed_short_in([-1, 0, 1, 2**20]), OverflowError,
     r"^Item 3: 1048576 not in range -32768 to 32767$"),
    (lambda M: M.array_in_guint8_len(list(range(300))), OverflowError,
     r"^Unable to marshal C Py_ssize_t 300 to guint8$"),
    (lambda M: M.array_zero_terminated_in(["0", None, "2"]), TypeError, r"^Item 1: Must be string, not NoneType$"),
    (lambda M: M.garray_utf8_none_in(["0", 1]), TypeError, r"^Item 1: Must be string, not int$"),
    (lambda M: M.gptrarray_utf8_none_in(["0", 1]), TypeError, r"^Item 1: Must be string, not int$"),
    (lambda M: M.gslist_utf8_none_in(["0", 1]), TypeError, r"^Item 1: Must be string, not int$"),
    (lambda M: M.ghashtable_utf8_none_in({"a": 1}), TypeError, r"^Item 0: Must be string, not int$"),
    (lambda M: M.ghashtable_double_in({"a": 0.5}), NotImplementedError, r"^Unsupported type gdouble$"),
    (lambda M: M.gclosure_in(5), TypeError, r"^Must be callable, not int$"),
], ids=["fixed-size", "not-a-sequence", "a-mapping", "str", "item", "item-range", "length-width",
        "none-in-string-vector", "garray-item", "gptrarray-item", "gslist-item", "hash-value",
        "hash-double", "closure"])
def test_refused_values(M, call, error, message):
    with pytest.raises(error, match=message):
        call(M)


# Two arrays with one length argument: C would read as many items from the
# shorter one as the longer one has.
@pytest.mark.parametrize("keys, values", [
    (["one", "two"], [1, 2, 3]),
    (["one", "two", "three"], [1]),
    ([], [1, 2, 3]),
])
def test_arrays_sharing_a_length_must_agree(M, keys, values):
    with pytest.raises(ValueError, match=r"the arrays sharing the length argument length have \d+ and \d+ items"):
        M.multi_array_key_value_in(keys, values)


def test_bytes_are_lent_and_copied_where_c_keeps_them(GLib, M):
    data = bytes(range(256)) * 4
    assert GLib.base64_decode(GLib.base64_encode(data)) == data
    # Zero-terminated: a copy followed by its NUL.
    assert GLib.compute_checksum_for_data(GLib.ChecksumType.SHA256, b"") == (
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")


class Entries:
    """A mapping by its keys() and values(), which may repeat a key."""

    def __init__(self, keys, values):
        self._keys, self._values = keys, values

    def keys(self):
        return list(self._keys)

    def values(self):
        return list(self._values)

    def __len__(self):
        return len(self._keys)

    def __getitem__(self, key):
        raise KeyError(key)


def test_item_records_release_what_they_made_when_a_later_item_fails(Fixture):
    # The strings converted before the failing item are freed by their own
    # records, and the table with them, exactly once (the sanitizer run checks).
    with pytest.raises(TypeError, match="Item 2: Must be number, not str"):
        Fixture.hash_total(Entries(["ab", "c", "d"], [2, 5, "x"]))


def test_keys_that_collide_in_c_are_released_once(Fixture):
    # The later entry wins; the earlier string key, out of the table, is
    # freed once whether the call is made or not.
    assert Fixture.hash_total(Entries(["ab", "ab", "c"], [1, 2, 3])) == 7
    with pytest.raises(TypeError, match="Item 3: Must be number, not str"):
        Fixture.hash_total(Entries(["ab", "ab", "c", "d"], [1, 2, 3, "x"]))


def test_containers_whose_free_functions_own_their_items(Fixture):
    # C set a free function on the container as well: the items are released
    # once, by the binding, and the container without them.
    assert Fixture.owned_strings() == ["one", "two"]
    assert Fixture.owned_string_garray() == ["three", "four"]


# Elements that are containers convert through their own records; a table
# made from Python owns its inner tables as it owns its strings, so that a
# callee that takes it frees everything by unreffing it (the sanitizer run
# checks that nothing is freed twice).
@pytest.mark.parametrize("call, expected", [
    (lambda F: F.nested_describe({"outer": {"k": "v"}, "b": {"y": "2", "x": "1"}}), "b{x=1,y=2};outer{k=v}"),
    (lambda F: F.nested_describe({"n": None, "e": {}}), "e{};n{NULL}"),
    (lambda F: F.nested_take({"outer": {"k": "v"}}), "outer{k=v}"),
    (lambda F: F.nested_table(), {"outer": {"k": "v"}}),
    (lambda F: F.nested_table_kept(), {"outer": {"k": "v"}}),
    (lambda F: F.lists_describe([[1, 2], (3,), []]), "[1,2][3][]"),
    (lambda F: F.lists_take([[1, 2], [3]]), "[1,2][3]"),
    (lambda F: F.lists_new(), [[1, 2], [3], []]),
], ids=["table-none", "table-empty-inner", "table-full", "table-returned-full", "table-returned-none",
        "lists-none", "lists-full", "lists-returned-full"])
def test_containers_of_containers(Fixture, call, expected):
    assert call(Fixture) == expected


@pytest.mark.parametrize("call, message", [
    (lambda F: F.nested_describe({"a": {"k": "v"}, "b": {"k": 1}}), "^Item 1: Item 0: Must be string, not int$"),
    (lambda F: F.nested_describe({"a": 3}), "^Item 0: Must be mapping, not int$"),
    (lambda F: F.lists_take([[1], [2, "x"]]), "^Item 1: Item 1: Must be number, not str$"),
])
def test_containers_of_containers_refuse_a_bad_inner_item(Fixture, call, message):
    # What the items before the bad one made is released once.
    with pytest.raises(TypeError, match=message):
        call(Fixture)


# ---- GLib calls ----------------------------------------------------------------

def test_glib_calls_with_arrays_and_lists(GLib, Gio):
    assert GLib.Regex.split_simple(r"\s*,\s*", "a , b,c", 0, 0) == ["a", "b", "c"]
    assert GLib.Uri.parse_params("a=1&b=x%20y", -1, "&", GLib.UriParamsFlags.NONE) == {"a": "1", "b": "x y"}
    types = Gio.content_types_get_registered()
    assert "text/plain" in types
    assert GLib.shell_parse_argv("a 'b c' \"d\"").argvp == ["a", "b c", "d"]
    assert GLib.environ_getenv(GLib.get_environ(), "PATH") == os.environ.get("PATH")


def test_byte_arrays(GLib):
    assert GLib.ByteArray.new() == b""
    assert GLib.ByteArray.new_take(b"xyz") == b"xyz"
    assert GLib.ByteArray.new_take(bytearray(b"xy")) == b"xy"
    assert GLib.ByteArray.free_to_bytes(b"abc").get_data() == b"abc"
    assert GLib.Bytes.new(b"abc").unref_to_array() == b"abc"
    # The stolen data is a guint8 pointer without an array annotation: the
    # first byte, read where it points, and the buffer freed.
    assert GLib.ByteArray.steal(b"abc") == (97, 3)


def test_number_passed_by_address(GLib):
    # "gint *atomic" takes the address of a value of its own.
    assert GLib.atomic_int_get(5) == 5
    assert GLib.atomic_int_add(5, 2) == 5


# ---- Field values -------------------------------------------------------------

def field(owner, name):
    return next(f for f in owner.__info__.get_fields() if f.get_name() == name)


def test_fields_of_structs_and_unions(M, Fixture):
    union = M.Union()
    long_ = field(M.Union, "long_")
    long_.set_value(union, 42)
    assert long_.get_value(union) == 42
    union.inv()  # C reads what the field holds
    place = Fixture.Place()
    place.set_limit(3, 4)
    limit = field(Fixture.Place, "limit").get_value(place)
    assert (limit.w, limit.h) == (3, 4)
    field(Fixture.Place, "kind").set_value(place, 9)
    assert field(Fixture.Place, "kind").get_value(place) == 9


def test_array_field_with_its_length_field(Fixture):
    blob = Fixture.Blob()
    blob.fill()
    assert field(Fixture.Blob, "bytes").get_value(blob) == b"\x01\x02\x03"
    field(Fixture.Blob, "n").set_value(blob, 2)
    assert field(Fixture.Blob, "bytes").get_value(blob) == b"\x01\x02"


def test_negative_length_field_is_refused(Fixture):
    blob = Fixture.Blob()
    blob.fill()
    field(Fixture.Blob, "n").set_value(blob, -1)
    with pytest.raises(ValueError, match="negative array length -1"):
        field(Fixture.Blob, "bytes").get_value(blob)


@pytest.mark.parametrize("call, error, message", [
    (lambda F: field(F.Place, "shape").get_value(F.Place()), NotImplementedError,
     "^getting an union is not supported yet$"),
    (lambda F: field(F.Place, "shape").set_value(F.Place(), F.Shape()), NotImplementedError,
     "^setting an union is not supported yet$"),
    (lambda F: field(F.Place, "limit").set_value(F.Place(), F.Size()), RuntimeError, "^field is not writable$"),
    (lambda F: field(F.Place, "kind").get_value(F.Size()), TypeError, "^argument 1: Must be GiFixture.Place, not Size$"),
])
def test_field_refusals(Fixture, call, error, message):
    with pytest.raises(error, match=message):
        call(Fixture)


# ---- Nothing leaks across transfers ------------------------------------------------

def test_container_calls_leave_memory_flat(marshalling_dir, fixture_env):
    growth = measure_isolated(fixture_env + f"""
import gc
r.prepend_search_path({str(marshalling_dir)!r})
r.prepend_library_path({str(marshalling_dir)!r})
from gi.repository import GLib, GIMarshallingTests as M, GiFixture as F

strings = ["0", "1", "2"]
table = {{"-1": "1", "0": "0", "1": "-1", "2": "-2"}}
nested = {{"a": {{"k": "v", "l": "w"}}, "b": {{}}}}
def work():
    for kind in ("garray", "gptrarray", "glist", "gslist"):
        for transfer in ("none", "container", "full"):
            getattr(M, kind + "_utf8_" + transfer + "_return")()
            getattr(M, kind + "_utf8_" + transfer + "_inout")(strings)
    for transfer in ("none", "container", "full"):
        getattr(M, "ghashtable_utf8_" + transfer + "_return")()
        getattr(M, "ghashtable_utf8_" + transfer + "_inout")(table)
    M.gstrv_return(); M.gstrv_inout(strings); M.bytearray_full_return()
    M.array_zero_terminated_inout(strings); M.gvalue_out_caller_allocates(); M.gvalue_in(42)
    M.garray_utf8_full_out_caller_allocated(); M.gvalue_flat_array([42, "42", True])
    F.owned_strings(); F.owned_string_garray(); F.foreign_fill(); F.squares(8)
    F.nested_describe(nested); F.nested_take(nested); F.nested_table(); F.nested_table_kept()
    F.lists_describe([[1, 2], [3]]); F.lists_take([[1, 2], [3]]); F.lists_new()
    GLib.base64_encode(b"abc"); GLib.ByteArray.free_to_bytes(b"abc"); GLib.ByteArray.steal(b"abc")
    try:
        F.hash_total({{"a": 1, "b": "x"}})
    except TypeError:
        pass

""", warm=2000, rounds=2000 if SANITIZED else 20000, timeout=600)
    if not SANITIZED:
        assert growth["resident"] < 2048, growth
