"""Python values into message bodies and back: signatures given and guessed."""

import os
import sys
import types

import pytest

import _relaycore as r
from dbus.exceptions import DBusException

UNUSABLE = ("Message object is uninitialized, or has become unusable due to error while "
            "appending arguments")


def message():
    return r.MethodCallMessage(None, "/", None, "M")


def round_trip(*values, signature=None, **read):
    m = message()
    m.append(*values, signature=signature)
    return m, m.get_args_list(**read)


# (signature, value, expected type of what is read back)
CASES = [
    ("y", 200, r.Byte), ("y", b"\x07", r.Byte), ("b", True, r.Boolean), ("b", 0, r.Boolean),
    ("n", -32768, r.Int16), ("q", 65535, r.UInt16), ("i", -5, r.Int32),
    ("u", 4294967295, r.UInt32), ("x", -2**63, r.Int64), ("t", 2**64 - 1, r.UInt64),
    ("d", 1.25, r.Double), ("d", 3, r.Double), ("s", "h\u00e9llo", r.String),
    ("s", b"bytes", r.String), ("o", "/a/b", r.ObjectPath), ("g", "a{sv}", r.Signature),
    ("ai", [1, 2, 3], r.Array), ("as", [], r.Array), ("aai", [[1], [], [2, 3]], r.Array),
    ("a{sv}", {"a": 1, "b": "x"}, r.Dictionary), ("a{is}", {1: "one"}, r.Dictionary),
    ("a{oa{sv}}", {"/p": {"k": [1.5]}}, r.Dictionary), ("(is)", (1, "x"), r.Struct),
    ("(i(sd)ay)", (1, ("x", 2.0), [1, 2]), r.Struct), ("a(ii)", [(1, 2), (3, 4)], r.Array),
    ("v", 5, r.Int32), ("v", "text", r.String), ("v", [1, 2], r.Array),
    ("av", [1, "a", (1.5,)], r.Array), ("ay", b"\x00\xffab", r.Array),
    ("a{ss}", r.Dictionary({}, signature="ss"), r.Dictionary),
    ("a{si}", types.MappingProxyType({"a": 1}), r.Dictionary),
    ("a{s(id)}", {"k": (1, 2.5)}, r.Dictionary), ("a{sai}", {"k": [1, 2]}, r.Dictionary),
    ("a{ta{sv}}", {7: {"x": 1.5}}, r.Dictionary), ("a{sv}", {"k": (1, "x")}, r.Dictionary),
    ("as", ["\x01\x7f", "\u00e9\ufffe", "\U0010ffff"], r.Array),
]


@pytest.mark.parametrize("signature, value, kind", CASES,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(CASES)])
def test_round_trip(signature, value, kind):
    m, [back] = round_trip(value, signature=signature)
    assert type(back) is kind
    expected = value
    if isinstance(value, bytes) and signature == "y":
        expected = value[0]
    elif isinstance(value, bytes) and signature == "s":
        expected = value.decode()
    elif isinstance(value, bytes):
        expected = list(value)
    assert back == expected
    assert m.get_signature() == signature
    # What was read back guesses to the same signature, variants included.
    again = message()
    again.append(back)
    assert again.get_signature() == signature
    assert again.get_args_list() == [back]


def test_variant_levels_read_back():
    m, args = round_trip(r.Int32(5, variant_level=1), r.String("s", variant_level=2),
                         r.Array([1], variant_level=1), signature="vvv")
    assert [a.variant_level for a in args] == [1, 2, 1]
    assert args[2].signature == "i"
    assert args[2][0].variant_level == 0
    assert repr(args[0]) == "dbus.Int32(5, variant_level=1)"
    # Guessing honours the level: a level-2 value goes back into two variants.
    again = message()
    again.append(*args)
    assert again.get_signature() == "vvv"
    assert again.get_args_list() == args
    assert [a.variant_level for a in again.get_args_list()] == [1, 2, 1]


def test_dict_of_variants():
    _, [d] = round_trip({"a": 1, "b": r.Int16(2)}, signature="a{sv}")
    assert d.signature == "sv"
    assert all(type(k) is r.String for k in d)
    assert all(k.variant_level == 0 for k in d)
    assert all(v.variant_level == 1 for v in d.values())
    assert type(d["b"]) is r.Int16


def str_with_own_hash(text, calls):
    class Key(str):
        def __hash__(self):
            calls.append("hash")
            return str.__hash__(self)

        def __eq__(self, other):
            calls.append("eq")
            return str.__eq__(self, other)
    return Key(text)


class DoubledDict(dict):
    def __getitem__(self, key):
        return 2 * dict.__getitem__(self, key)


class DoubledDictionary(r.Dictionary):
    def __getitem__(self, key):
        return 2 * dict.__getitem__(self, key)


@pytest.mark.parametrize("make, expected", [
    (dict, {"a": 1, "b": 2}),
    (r.Dictionary, {"a": 1, "b": 2}),
    (DoubledDict, {"a": 2, "b": 4}),
    (DoubledDictionary, {"a": 2, "b": 4}),
])
def test_dict_values_are_what_looking_up_each_key_gives(make, expected):
    _, [d] = round_trip(make({"a": 1, "b": 2}), signature="a{si}")
    assert d == expected
    assert list(d) == ["a", "b"]


def test_dict_key_with_its_own_hash_is_looked_up():
    calls = []
    key = str_with_own_hash("k", calls)
    d = {"a": 1, key: 2}
    calls.clear()
    _, [back] = round_trip(d, signature="a{si}")
    assert back == {"a": 1, "k": 2}
    assert "hash" in calls  # written as iterating and looking up give it


class Hook:
    """A number whose conversion runs Python code (at an i position)."""
    def __init__(self, number, action):
        self.number, self.action = number, action

    def __index__(self):
        self.action()
        return self.number


def changing_dict(cls, change):
    d = cls()
    if change == "grows":
        d["a"] = Hook(1, lambda: d.__setitem__("z", 9))
    elif change == "shrinks":
        d["a"] = Hook(1, lambda: d.pop("b"))
    elif change == "swaps a key":
        d["a"] = Hook(1, lambda: (d.pop("b"), d.__setitem__("c", 3)))
    else:  # swaps keys until more are met than it had
        def second():
            d.pop("a")
            d["e"] = 5

        def first():
            d.pop("b")
            d["c"] = Hook(3, second)
        d["a"] = Hook(1, first)
    d["b"] = 2
    return d


class PlainSubclass(dict):
    pass


@pytest.mark.parametrize("change", ["grows", "shrinks", "swaps a key", "swaps keys"])
def test_dict_changed_while_written_as_its_iterator_sees_it(change):
    def outcome(cls):
        m = message()
        try:
            m.append(changing_dict(cls, change), signature="a{si}")
        except RuntimeError as e:
            return str(e)
        return m.get_args_list()
    # A subclass of dict is iterated and looked up key by key.
    assert outcome(dict) == outcome(r.Dictionary) == outcome(PlainSubclass)


class IntPath(int):
    __dbus_object_path__ = "/int/path"


@pytest.mark.parametrize("value, kind, back", [
    (7, r.Int32, 7), ("s", r.String, "s"), (1.5, r.Double, 1.5), (True, r.Boolean, True),
    (b"by", r.String, "by"), (type("I", (int,), {})(3), r.Int32, 3),
    (type("S", (str,), {})("t"), r.String, "t"), (type("F", (float,), {})(2.5), r.Double, 2.5),
    (IntPath(4), r.ObjectPath, "/int/path"), (r.Double(0.5, variant_level=2), r.Double, 0.5),
])
def test_scalars_in_variants(value, kind, back):
    for signature, wrap, unwrap in (("v", lambda v: v, lambda a: a),
                                    ("av", lambda v: [v], lambda a: a[0]),
                                    ("a{sv}", lambda v: {"k": v}, lambda a: a["k"])):
        _, [arg] = round_trip(wrap(value), signature=signature)
        got = unwrap(arg)
        assert type(got) is kind
        assert got == back
        assert got.variant_level == (getattr(value, "variant_level", 0) or 1)


TEXTS = ["", "a", "plain ascii \x01\x7f", "caf\u00e9", "\u65e5\u672c", "\U0010ffff x",
         "k" * 10_000]


@pytest.mark.parametrize("text", TEXTS, ids=range(len(TEXTS)))
def test_strings_read_back_are_whole_strs(text):
    _, [s, v] = round_trip(text, text, signature="sv")
    for back, level in ((s, 0), (v, 1)):
        assert type(back) is r.String
        assert back.variant_level == level
        assert back == text
        assert hash(back) == hash(text)
        assert {text: 1}[back] == 1
        assert str(back) == text
        assert type(str(back)) is str
        assert back.encode() == text.encode()
        assert len(back) == len(text)
        assert back.isascii() == text.isascii()
        assert back[1:3] + "!" == text[1:3] + "!"
        assert back.upper() == text.upper()
        assert repr(back) == repr(r.String(text, variant_level=level))
        assert sys.getsizeof(back) == sys.getsizeof(r.String(text))


def test_paths_and_signatures_read_back():
    _, [p, g, vp, vg] = round_trip("/a/b_1", "a{sv}(ii)", r.ObjectPath("/x", variant_level=1),
                                   r.Signature("s", variant_level=2), signature="ogvv")
    assert [type(x) for x in (p, g, vp, vg)] == [r.ObjectPath, r.Signature] * 2
    assert (p, g, vp, vg) == ("/a/b_1", "a{sv}(ii)", "/x", "s")
    assert [x.variant_level for x in (p, g, vp, vg)] == [0, 0, 1, 2]
    assert hash(p) == hash("/a/b_1")
    assert list(g) == ["a{sv}", "(ii)"]


def test_levels_of_values_read_inside_a_dict():
    _, [d] = round_trip({"d": r.Double(2.5, variant_level=2), "b": r.Boolean(1, variant_level=1),
                         "s": r.Struct((1, "x"), variant_level=1)}, signature="a{sv}")
    assert [(type(v), v.variant_level) for v in d.values()] == [
        (r.Double, 2), (r.Boolean, 1), (r.Struct, 1)]
    assert d["s"] == (1, "x")


def test_struct_members_and_level():
    _, [s] = round_trip((1, "x"), signature="(is)")
    assert s.signature is None
    assert [type(x) for x in s] == [r.Int32, r.String]
    _, [v] = round_trip(r.Struct((1, "x"), variant_level=2), signature="v")
    assert type(v) is r.Struct
    assert v.variant_level == 2


def test_byte_arrays_option():
    _, [plain] = round_trip(b"\x01\x02", signature="ay")
    assert plain == [1, 2]
    assert all(type(b) is r.Byte for b in plain)
    assert plain.signature == "y"
    _, [whole] = round_trip(b"\x01\x02", signature="ay", byte_arrays=True)
    assert type(whole) is r.ByteArray
    assert whole == b"\x01\x02"
    _, [empty] = round_trip(b"", signature="ay", byte_arrays=True)
    assert type(empty) is r.ByteArray
    assert empty == b""
    _, [inside] = round_trip(r.ByteArray(b"ab", variant_level=1), signature="v",
                             byte_arrays=True)
    assert type(inside) is r.ByteArray
    assert inside.variant_level == 1
    # A ByteArray at av: each byte becomes a variant holding a byte.
    _, [each] = round_trip(r.ByteArray(b"ab"), signature="av")
    assert each == [97, 98]
    assert all(type(b) is r.Byte for b in each)
    assert all(b.variant_level == 1 for b in each)


def test_reads_are_repeatable():
    m = message()
    m.append({"a": [1, 2]}, (1.5, "x"), signature="a{sai}(ds)")
    assert m.get_args_list() == m.get_args_list()
    with pytest.raises(TypeError, match="^get_args_list takes no positional arguments$"):
        m.get_args_list(1)
    with pytest.raises(TypeError):
        m.get_args_list(other=1)
    assert message().get_args_list() == []


def test_unix_fd_round_trip():
    read_end, write_end = os.pipe()
    try:
        m, [fd] = round_trip(read_end, signature="h")
        assert type(fd) is r.UnixFd
        taken = fd.take()
        assert taken not in (read_end, write_end)
        os.close(taken)
        [again] = m.get_args_list()
        os.close(again.take())
        m2, [fd2] = round_trip(r.UnixFd(write_end), signature="h")
        os.close(fd2.take())
    finally:
        os.close(read_end)
        os.close(write_end)


def test_numbers_read_back_exactly():
    _, args = round_trip(2**32 - 1, -1, True, False, signature="unbb")
    assert args == [4294967295, -1, True, False]
    assert [type(a) for a in args] == [r.UInt32, r.Int16, r.Boolean, r.Boolean]


@pytest.mark.parametrize("args, expected", [
    ((), ""), ((1, "x", 1.5), "isd"), ((True,), "b"), ((r.Int16(1, variant_level=1),), "v"),
    (([1],), "ai"), (({"a": 1},), "a{si}"), (((1, "x"),), "(is)"), ((b"x",), "s"),
    ((r.ByteArray(b"x"),), "ay"), ((r.Array([1, 2], signature="s"),), "as"),
    ((r.Array(signature="x"),), "ax"), ((r.Dictionary(signature="sv"),), "a{sv}"),
    ((r.Struct((1, 2), signature="x"),), "(ii)"), ((r.ObjectPath("/"), r.Signature("i")), "og"),
    ((r.Byte(1), r.UInt64(1), r.Int64(1), r.UInt32(1), r.UInt16(1), r.Boolean(1)), "ytxuqb"),
    ((type("P", (), {"__dbus_object_path__": "/x"})(),), "o"),
    ((r.UnixFd(0),), "h"), (([[1.5]],), "aad"),
])
def test_guess_signature(args, expected):
    sig = r.Message.guess_signature(*args)
    assert sig == expected
    assert type(sig) is r.Signature
    assert message().guess_signature(*args) == expected


@pytest.mark.parametrize("arg, exc, text", [
    ([], ValueError, "Unable to guess signature from an empty list"),
    ({}, ValueError, "Unable to guess signature from an empty dict"),
    ((), ValueError, "D-Bus structs cannot be empty"),
    (None, TypeError, "Don't know which D-Bus type to use to encode type \"NoneType\""),
    (type("P", (), {"__dbus_object_path__": 5})(), TypeError,
     "__dbus_object_path__ must be a string"),
])
def test_guess_failures(arg, exc, text):
    with pytest.raises(exc) as info:
        r.Message.guess_signature(arg)
    assert str(info.value) == text
    m = message()
    with pytest.raises(exc):
        m.append(arg)
    assert m.get_args_list() == []  # guessing failures leave the message usable


def assert_unusable(m):
    with pytest.raises(DBusException) as info:
        m.get_args_list()
    assert str(info.value) == UNUSABLE


@pytest.mark.parametrize("values, signature, exc, text", [
    ((256,), "y", ValueError, "256 outside range for a byte value"),
    ((b"ab",), "y", ValueError, "Expected a length-1 bytes but found 2 bytes"),
    ((1,), "ii", TypeError, "More items found in D-Bus signature than in Python arguments"),
    ((1, 2), "i", TypeError, "Fewer items found in D-Bus signature than in Python arguments"),
    (((1,),), "(ii)", TypeError,
     "More items found in struct's D-Bus signature than in Python arguments "),
    (((1, 2, 3),), "(ii)", TypeError,
     "Fewer items found in struct's D-Bus signature than in Python arguments "),
    ((b"\xff",), "s", UnicodeError,
     "String parameters to be sent over D-Bus must be valid UTF-8 with no noncharacter code "
     "points"),
    ((type("P", (), {"__dbus_object_path__": 5})(),), "o", TypeError,
     "__dbus_object_path__ must be a string"),
    (("x",), "h", TypeError, None),
    ((2**31,), "h", ValueError, "out of int range: 2147483648"),
    ((2**15,), "n", OverflowError, "Value 32768 out of range for Int16"),
    ((-1,), "q", OverflowError, "Value -1 out of range for UInt16"),
    ((2**31,), "i", OverflowError, "Value 2147483648 out of range for Int32"),
    ((2**32,), "u", OverflowError, "Value 4294967296 out of range for UInt32"),
    ((2**64,), "t", OverflowError, None),
    (("1.5",), "d", TypeError, None),
    ((5,), "s", TypeError, "Expected a string or unicode object"),
    (("a\0b",), "s", ValueError, None),
    ((5,), "ai", TypeError, None),
    (([1, "x"],), "ai", TypeError, None),
    (({"a": "x"},), "a{si}", TypeError, None),
    # A dict asks for a mapping: a sequence's items are no keys.
    (([0, 1],), "a{uu}", TypeError, "Expected a mapping for the D-Bus dict a{uu}, not list"),
    (((1,),), "a{uu}", TypeError, "Expected a mapping for the D-Bus dict a{uu}, not tuple"),
    (({"k": [0]},), "a{sa{uu}}", TypeError, "Expected a mapping for the D-Bus dict a{uu}, not list"),
])
def test_write_failures_discard_the_message(values, signature, exc, text):
    m = message()
    with pytest.raises(exc) as info:
        m.append(*values, signature=signature)
    if text is not None:
        assert str(info.value) == text
    assert_unusable(m)


def test_corrupt_or_empty_signature_leaves_message_usable():
    m = message()
    with pytest.raises(ValueError, match="^Corrupt type signature$"):
        m.append(1, signature="a")
    assert m.append(1, 2, signature="") is None
    assert m.get_args_list() == []
    assert m.get_signature() == ""


def test_truth_test_failure_fails_the_append():
    class Bad:
        def __bool__(self):
            raise ZeroDivisionError("truth")
    m = message()
    with pytest.raises(ZeroDivisionError):
        m.append(Bad(), signature="b")
    assert_unusable(m)


def test_variant_nesting_on_the_wire():
    m, [v] = round_trip(r.Int32(7, variant_level=2), signature="v")
    assert v == 7
    assert v.variant_level == 2
    m, [v] = round_trip(1, signature="v")
    assert v.variant_level == 1
    assert type(v) is r.Int32


def test_object_path_attribute_is_written():
    holder = type("P", (), {"__dbus_object_path__": "/x"})()
    _, [p] = round_trip(holder, signature="o")
    assert p == "/x"
    assert type(p) is r.ObjectPath


@pytest.fixture
def closed_fd():
    fd = os.open(os.devnull, os.O_RDONLY)
    os.close(fd)
    return fd


@pytest.mark.parametrize("which, text", [
    ("minus_one", "int is outside fd range"),
    ("most_negative", "int is outside fd range"),
    ("closed", "Invalid file descriptor"),
])
def test_unusable_descriptor_is_refused_as_unix_fd_refuses_it(closed_fd, which, text):
    fd = {"minus_one": -1, "most_negative": -2**31, "closed": closed_fd}[which]
    with pytest.raises(ValueError) as made:
        r.UnixFd(fd)
    m = message()
    with pytest.raises(ValueError) as appended:
        m.append(fd, signature="h")
    assert str(appended.value) == text
    assert str(made.value) == text
    assert_unusable(m)


MiB = 1024 * 1024
# Strings of 2**20 - 5 bytes take 2**20 bytes each in an array (length, text,
# NUL), so 64 of them fill an array exactly to libdbus's limit.
FULL = ["x" * (MiB - 5)] * 64
ONE_OVER = FULL[:-1] + ["x" * (MiB - 4)]
ARRAY_LIMIT = "is longer than D-Bus allows (67108864 bytes)"


@pytest.mark.parametrize("value, signature, length", [
    ([0] * 17_000_000, "ai", 68_000_000),
    (ONE_OVER, "as", 64 * MiB + 1),
    ((ONE_OVER,), "(as)", 64 * MiB + 1),
    (r.Array(ONE_OVER, signature="s"), "v", 64 * MiB + 1),
    ({"k": ONE_OVER}, "a{sv}", 64 * MiB + 17),  # the dict's array, longer still
    ([["x" * (40 * MiB)]] * 2, "aas", 2 * (4 + 4 + 40 * MiB + 1) + 3),
], ids=["ai_17M_items", "as_one_byte_over", "in_struct", "in_variant", "in_dict", "outer_aas"])
def test_array_over_the_limit_is_refused_at_append(bus, value, signature, length):
    m = r.SignalMessage("/org/example/Big", "org.example.Big", "Data")
    with pytest.raises(ValueError) as info:
        m.append(value, signature=signature)
    assert str(info.value) == f"Array of {length} bytes {ARRAY_LIMIT}"
    assert_unusable(m)
    ping = r.MethodCallMessage(r.BUS_DAEMON_NAME, r.BUS_DAEMON_PATH, r.PEER_IFACE, "Ping")
    assert bus.send_message_with_reply_and_block(ping, 10).get_type() == 2


def test_array_at_the_limit_is_appended():
    m, [back] = round_trip(FULL, signature="as")
    assert len(back) == 64
    assert m.get_signature() == "as"


@pytest.mark.parametrize("appends", [[("ayayay", 3)], [("ayay", 2), ("ay", 1)]],
                         ids=["one_append", "third_of_three"])
def test_message_over_the_limit_is_refused_at_append(bus, appends):
    blob = bytes(60 * MiB)
    m = r.SignalMessage("/org/example/Big", "org.example.Big", "Data")
    *fitting, (signature, count) = appends
    for fits, n in fitting:
        m.append(*[blob] * n, signature=fits)
    with pytest.raises(ValueError) as info:
        m.append(*[blob] * count, signature=signature)
    text = str(info.value)
    assert text.startswith("Message of ")
    assert text.endswith(" bytes is longer than D-Bus allows (134217728 bytes)")
    assert int(text.split()[2]) > 3 * 60 * MiB
    assert_unusable(m)
    ping = r.MethodCallMessage(r.BUS_DAEMON_NAME, r.BUS_DAEMON_PATH, r.PEER_IFACE, "Ping")
    assert bus.send_message_with_reply_and_block(ping, 10).get_type() == 2


def test_long_path_counts_toward_the_message_limit():
    m = r.SignalMessage("/org/example/Big", "org.example.Big", "Data")
    m.set_path("/" + "p" * (70 * MiB))
    with pytest.raises(ValueError) as info:
        m.append(bytes(60 * MiB), signature="ay")
    assert str(info.value).endswith(" bytes is longer than D-Bus allows (134217728 bytes)")
    assert int(str(info.value).split()[2]) > 130 * MiB
