"""Message objects: constructors, header fields, flags, copies and reprs."""

import pytest

import _relaycore as r
from dbus.exceptions import DBusException

UNUSABLE = ("Message object is uninitialized, or has become unusable due to error while "
            "appending arguments")


def call(dest=None, path="/", iface=None, method="Ping"):
    return r.MethodCallMessage(dest, path, iface, method)


def test_method_call_without_destination_or_interface():
    m = call()
    assert m.get_destination() is None
    assert m.get_interface() is None
    assert m.get_path() == "/"
    assert type(m.get_path()) is r.ObjectPath
    assert m.get_path_decomposed() == []
    assert m.get_member() == "Ping"
    assert m.get_type() == r.MESSAGE_TYPE_METHOD_CALL
    assert m.get_serial() == 0
    assert m.get_signature() == ""
    assert type(m.get_signature()) is r.Signature
    assert m.is_method_call("a.b", "Ping")
    assert not m.is_method_call("a.b", "Pong")


def test_constructor_checks_run_before_any_message_exists():
    m = r.MethodCallMessage.__new__(r.MethodCallMessage)
    with pytest.raises(ValueError, match="contains substring '//'"):
        m.__init__(None, "/a//b", None, "Ping")
    with pytest.raises(DBusException) as info:
        m.get_member()
    assert str(info.value) == UNUSABLE


@pytest.mark.parametrize("args, message", [
    (("a", "/", None, "Ping"), "Invalid bus name 'a': must contain '.'"),
    ((None, "/", "org", "Ping"), "Invalid interface or error name 'org': must contain '.'"),
    ((None, "/", None, "1x"), "Invalid member name '1x': must not start with a digit"),
])
def test_method_call_validation(args, message):
    with pytest.raises(ValueError) as info:
        r.MethodCallMessage(*args)
    assert str(info.value) == message


class Call(r.MethodCallMessage):
    def __init__(self, *args):
        self.given = args
        super().__init__(None, "/sub", None, "Ping")


class Text(str):
    pass


@pytest.mark.parametrize("make, path, member", [
    (lambda: r.MethodCallMessage(None, "/p", None, "M"), "/p", "M"),
    (lambda: r.MethodCallMessage(Text("org.x.Y"), Text("/p"), Text("a.b"), Text("M")), "/p", "M"),
    (lambda: r.MethodCallMessage(None, path="/p", interface=None, method="M"), "/p", "M"),
    (lambda: r.MethodCallMessage(destination=None, path="/k", interface="a.b", method="N"),
     "/k", "N"),
    (lambda: type("Plain", (r.MethodCallMessage,), {})(None, "/q", None, "M"), "/q", "M"),
    (lambda: Call(1, 2), "/sub", "Ping"),
])
def test_method_call_constructor_forms(make, path, member):
    m = make()
    assert (m.get_path(), m.get_member()) == (path, member)
    if isinstance(m, Call):
        assert m.given == (1, 2)  # a subclass's own __init__ runs


@pytest.mark.parametrize("args, kwargs, exc, text", [
    ((None, "/", None), {}, TypeError, "__init__() missing required argument 'method' (pos 4)"),
    ((1, "/", None, "M"), {}, TypeError, "__init__() argument 1 must be str or None, not int"),
    ((None, b"/", None, "M"), {}, TypeError, "__init__() argument 2 must be str, not bytes"),
    ((None, "/", None, "M", 5), {}, TypeError, "__init__() takes at most 4 arguments (5 given)"),
    ((None, "/", None), {"method": "M", "x": 1}, TypeError,
     "__init__() takes at most 4 arguments (5 given)"),
    ((None, "/", None, "M\0"), {}, ValueError, "embedded null character"),
    (("\ud800", "/", None, "M"), {}, UnicodeEncodeError, None),
    ((None, "/", None, "M-"), {}, ValueError,
     "Invalid member name 'M-': contains invalid character '-'"),
])
def test_method_call_argument_errors(args, kwargs, exc, text):
    with pytest.raises(exc) as info:
        r.MethodCallMessage(*args, **kwargs)
    if text is not None:
        assert str(info.value) == text


@pytest.mark.parametrize("kwargs, exc, text", [
    ({"signature": 5}, TypeError, "append() argument 1 must be str or None, not int"),
    ({"signature": b"i"}, TypeError, "append() argument 1 must be str or None, not bytes"),
    ({"sig": "i"}, TypeError, "append() got an unexpected keyword argument 'sig'"),
    ({"signature": "i", "x": 1}, TypeError, "append() takes at most 1 keyword argument (2 given)"),
    ({"signature": "i\0"}, ValueError, "embedded null character"),
    ({"signature": "\ud800"}, UnicodeEncodeError, None),
])
def test_append_signature_argument_errors(kwargs, exc, text):
    m = call()
    with pytest.raises(exc) as info:
        m.append(1, **kwargs)
    if text is not None:
        assert str(info.value) == text
    assert m.get_args_list() == []  # refused before anything was written


@pytest.mark.parametrize("signature, expected", [
    (None, "i"), ("i", "i"), (Text("u"), "u"), (r.Signature("x"), "x"),
])
def test_append_signature_forms(signature, expected):
    m = call()
    m.append(7, signature=signature)
    assert m.get_signature() == expected
    assert m.get_args_list() == [7]


@pytest.mark.parametrize("signature", ["a", "(i", "a{vs}", "i" * 256, "ii)", "yz"])
def test_append_refuses_signatures_libdbus_refuses(signature):
    m = call()
    with pytest.raises(ValueError, match="^Corrupt type signature$"):
        m.append(1, signature=signature)
    assert m.get_args_list() == []


def test_reprs():
    assert repr(call(iface=None, dest="org.x.Y", path="/a")) == (
        "<dbus.lowlevel.MethodCallMessage path: /a, iface: n/a, member: Ping dest: org.x.Y>")
    s = r.SignalMessage("/a", "org.x.Y", "Changed")
    assert repr(s) == ("<dbus.lowlevel.SignalMessage path: /a, iface: org.x.Y, member: Changed, "
                       "dest: (broadcast)>")
    assert s.get_type() == r.MESSAGE_TYPE_SIGNAL
    assert s.is_signal("org.x.Y", "Changed")
    assert "unusable" in repr(r.SignalMessage.__new__(r.SignalMessage))


@pytest.mark.parametrize("setter, getter, value, bad", [
    ("set_destination", "get_destination", "org.example.Dest", "no"),
    ("set_sender", "get_sender", ":1.7", ":"),
    ("set_interface", "get_interface", "org.example.I", "org"),
    ("set_error_name", "get_error_name", "org.example.Error", ".x"),
    ("set_member", "get_member", "Member", "a.b"),
])
def test_setters(setter, getter, value, bad):
    m = call(method="Orig")
    getattr(m, setter)(value)
    assert getattr(m, getter)() == value
    with pytest.raises(ValueError):
        getattr(m, setter)(bad)
    assert getattr(m, getter)() == value
    getattr(m, setter)(None)
    assert getattr(m, getter)() is None


def test_path_setter_and_testers():
    m = call(path="/a/b")
    assert m.get_path_decomposed() == ["a", "b"]
    m.set_path("/x/y")
    assert m.get_path() == "/x/y"
    assert m.has_path("/x/y")
    with pytest.raises(ValueError, match="does not start with '/'"):
        m.set_path("x")
    assert m.get_path() == "/x/y"
    m.set_path(None)
    assert m.get_path() is None
    assert m.get_path_decomposed() is None
    assert m.has_path(None)
    assert m.has_member("Ping")
    assert not m.has_interface("a.b")
    assert m.has_interface(None)
    m.set_destination("org.a.B")
    assert m.has_destination("org.a.B")
    assert m.has_signature("")


@pytest.mark.parametrize("flag", ["auto_start", "no_reply", "allow_interactive_authorization"])
def test_flags(flag):
    m = call()
    getattr(m, "set_" + flag)(5)
    assert getattr(m, "get_" + flag)() is True
    getattr(m, "set_" + flag)(0)
    assert getattr(m, "get_" + flag)() is False


def test_reply_serial():
    m = call()
    assert m.get_reply_serial() == 0
    m.set_reply_serial(2**32 + 5)
    assert m.get_reply_serial() == 5
    with pytest.raises(ValueError, match="^Reply serial must not be 0$"):
        m.set_reply_serial(2**32)


def test_copy_keeps_fields():
    m = call(dest="org.a.B", path="/p", iface="org.a.I", method="M")
    m.append(1, "x")
    c = m.copy()
    assert type(c) is r.MethodCallMessage
    assert c.get_serial() == 0
    assert (c.get_destination(), c.get_path(), c.get_interface(), c.get_member()) == (
        "org.a.B", "/p", "org.a.I", "M")
    assert c.get_args_list() == [1, "x"]


def test_plain_message_is_unusable():
    m = r.Message()
    for name in ["copy", "get_auto_start", "get_destination", "get_path", "get_path_decomposed",
                 "get_serial", "get_signature", "get_type", "get_args_list", "get_member"]:
        with pytest.raises(DBusException) as info:
            getattr(m, name)()
        assert str(info.value) == UNUSABLE
    with pytest.raises(DBusException):
        m.append(1)
    with pytest.raises(DBusException):
        m.set_member("x")
    with pytest.raises(DBusException):
        m.is_error("a.b")


def test_replies_need_a_sent_message():
    with pytest.raises(ValueError, match="serial is 0"):
        r.MethodReturnMessage(call())
    with pytest.raises(ValueError, match="serial is 0"):
        r.ErrorMessage(call(), "org.example.Error", "text")
    with pytest.raises(TypeError):
        r.MethodReturnMessage("not a message")
    with pytest.raises(DBusException):
        r.MethodReturnMessage(r.Message())
    with pytest.raises(ValueError):
        r.ErrorMessage(call(), "bad", None)


def test_constructor_replaces_message_and_keeps_it_on_failure():
    m = call(method="One")
    with pytest.raises(ValueError):
        m.__init__(None, "bad", None, "Two")
    assert m.get_member() == "One"
    m.__init__(None, "/", None, "Two")
    assert m.get_member() == "Two"
