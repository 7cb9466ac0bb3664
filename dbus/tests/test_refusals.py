"""Requests libdbus would abort the process on are refused with Python exceptions.

Each case runs in a fresh interpreter, so an abort shows as a failed exit status
rather than taking the test run down.
"""

import textwrap

import pytest

PRELUDE = """
import _relaycore as r
from dbus.exceptions import DBusException
def msg():
    return r.MethodCallMessage(None, "/", None, "M")
"""

CASES = {
    "reply_to_unsent_call": ("r.MethodReturnMessage(msg())", "ValueError"),
    "error_for_unsent_call": ("r.ErrorMessage(msg(), 'org.x.Error', 'text')", "ValueError"),
    "zero_reply_serial": ("msg().set_reply_serial(1 << 32)", "ValueError"),
    "invalid_path_at_o": ("msg().append('not/a/path', signature='o')", "ValueError"),
    "path_object_with_bad_path": (
        "msg().append(type('P', (), {'__dbus_object_path__': 'x//'})(), signature='o')",
        "ValueError"),
    "invalid_signature_at_g": ("msg().append('a', signature='g')", "ValueError"),
    "oversized_byte_array": ("msg().append(bytes(64 * 1024 * 1024 + 1), signature='ay')",
                             "ValueError"),
    "list_holding_itself": ("x = []; x.append(x); msg().append(x)", "ValueError"),
    "list_holding_itself_in_variant": ("x = []; x.append(x); msg().append(x, signature='v')",
                                       "ValueError"),
    "array_of_variants_holding_itself": (
        "x = r.Array(signature='v'); x.append(x); msg().append(x)", "ValueError"),
    "dict_holding_itself": ("d = {}; d['k'] = d; msg().append(d, signature='a{sv}')",
                            "ValueError"),
    "forty_nested_lists": ("x = [1]\nfor _ in range(40): x = [x]\nmsg().append(x)",
                           "ValueError"),
    "huge_variant_level": ("msg().append(r.Int32(1, variant_level=10**6))", "ValueError"),
    "variant_level_65": ("msg().append(r.Int32(1, variant_level=65), signature='v')",
                         "ValueError"),
    "deep_struct_signature": ("msg().append(signature='(' * 40 + 'i' + ')' * 40)",
                              "ValueError"),
    "deep_array_signature_in_variant": (
        "msg().append(r.Array([], signature='a' * 32 + 'i'), signature='v')", "ValueError"),
    "variants_beyond_total_depth": (
        "x = 1\nfor _ in range(70): x = r.Array([x], signature='v')\nmsg().append(x)",
        "ValueError"),
    "byte_without_argument": ("r.Byte()", "TypeError"),
    "error_text_not_utf8": ("r.ErrorMessage(msg(), 'org.x.E', '\\udcff')", "UnicodeEncodeError"),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_refused_with_exception(run_isolated, name):
    code, expected = CASES[name]
    snippet = (PRELUDE + "try:\n" + textwrap.indent(code, "    ") + "\n"
               "except Exception as e:\n    print(type(e).__name__, e)\n"
               "else:\n    print('no exception')\n")
    result = run_isolated(snippet)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split()[0] == expected, result.stdout


def test_deepest_allowed_nesting_still_works(run_isolated):
    result = run_isolated(PRELUDE + """
m = msg()
m.append([[[[1]]]] , r.Int32(3, variant_level=60), signature='aaaaiv')
x = 1
for _ in range(31): x = [x]
m.append(x)
print(m.get_args_list()[1].variant_level, m.get_signature()[-32:])
""")
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["60", "a" * 31 + "i"]


def test_sent_and_received_messages_refuse_changes(run_isolated, bus_address):
    result = run_isolated(PRELUDE + f"""
conn = r.Connection._new_for_bus({bus_address!r})
sent = r.MethodCallMessage("org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetId")
received = conn.send_message_with_reply_and_block(sent)
for change in (lambda: sent.set_member("X"), lambda: sent.append(1),
               lambda: sent.set_auto_start(0), lambda: received.append("x"),
               lambda: received.set_interface("a.b"), lambda: received.set_reply_serial(9)):
    try:
        change()
    except DBusException as e:
        print("refused")
conn.close()
""")
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["refused"] * 6


def test_wrapper_type_cannot_be_made_from_python():
    import _relaycore as r
    for type_ in (r._LibDBusConnection, r.PendingCall, r.NativeMainLoop, r._SignatureIter):
        with pytest.raises(TypeError):
            type_()


def test_body_signature_over_the_limit_is_refused_before_writing(run_isolated):
    # Appending beyond the 255 characters of the body's signature never returns
    # in libdbus: a run that hangs fails by its timeout.
    result = run_isolated(PRELUDE + """
m = msg()
m.append(*[1] * 200)
try:
    m.append(*[2] * 56)
except ValueError as e:
    print(e)
m.append(*[3] * 55)
args = m.get_args_list()
print(len(m.get_signature()), args[199], args[200])
""", timeout=30)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "Signature of 256 characters is longer than D-Bus allows (255 characters)"
    assert lines[1] == "255 1 3"


def test_copy_of_a_received_message_keeps_the_signature_limit(run_isolated, bus_address):
    result = run_isolated(PRELUDE + f"""
conn = r.Connection._new_for_bus({bus_address!r})
reply = conn.send_message_with_reply_and_block(r.MethodCallMessage(
    "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId"))
copy = reply.copy()
try:
    copy.append(*[1] * 255)
except ValueError as e:
    print(e)
copy.append(*[1] * 254)
print(copy.get_signature()[:2], len(copy.get_signature()))
conn.close()
""", timeout=30)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "Signature of 256 characters is longer than D-Bus allows (255 characters)"
    assert lines[1] == "si 255"
