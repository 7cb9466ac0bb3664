"""Connections to the private bus: calls, replies, errors and the connection state."""

import math
import os

import pytest

import _relaycore as r
from dbus.exceptions import DBusException


def bus_call(method, *args, signature=None, iface=r.BUS_DAEMON_IFACE):
    m = r.MethodCallMessage(r.BUS_DAEMON_NAME, r.BUS_DAEMON_PATH, iface, method)
    if args:
        m.append(*args, signature=signature)
    return m


def test_daemon_methods(bus):
    unique = bus.get_unique_name()
    assert unique.startswith(":")
    reply = bus.send_message_with_reply_and_block(bus_call("GetId"))
    assert type(reply) is r.MethodReturnMessage
    [bus_id] = reply.get_args_list()
    assert type(bus_id) is r.String
    assert len(bus_id) == 32
    [names] = bus.send_message_with_reply_and_block(bus_call("ListNames")).get_args_list()
    assert unique in names
    assert "org.freedesktop.DBus" in names
    [code] = bus.send_message_with_reply_and_block(
        bus_call("RequestName", "org.example.Test", 0, signature="su")).get_args_list()
    assert code == r.REQUEST_NAME_REPLY_PRIMARY_OWNER
    assert type(code) is r.UInt32
    [owner] = bus.send_message_with_reply_and_block(
        bus_call("GetNameOwner", "org.example.Test")).get_args_list()
    assert owner == unique
    ping = bus.send_message_with_reply_and_block(bus_call("Ping", iface=r.PEER_IFACE))
    assert ping.get_args_list() == []
    assert ping.get_reply_serial() != 0
    [xml] = bus.send_message_with_reply_and_block(
        bus_call("Introspect", iface=r.INTROSPECTABLE_IFACE)).get_args_list()
    assert "<interface name=\"org.freedesktop.DBus\">" in xml


def test_error_reply_raises_with_its_name(bus):
    with pytest.raises(DBusException) as info:
        bus.send_message_with_reply_and_block(bus_call("GetNameOwner", "org.example.Nobody"))
    assert info.value._dbus_error_name == "org.freedesktop.DBus.Error.NameHasNoOwner"
    assert "org.example.Nobody" in str(info.value)


def test_connection_state(bus):
    assert bus.get_is_connected()
    assert bus.get_is_authenticated()
    assert isinstance(bus.get_unix_fd(), int)
    assert bus.get_peer_unix_user() in (None, os.getuid())
    assert bus.get_peer_unix_process_id() in (None, os.getpid())  # the daemon knows us; we may not know it
    assert bus._require_main_loop() is None
    bus.flush()
    with pytest.raises(ValueError, match="already has a unique name: ':"):
        bus.set_unique_name(":1.999")
    bus.close()
    assert not bus.get_is_connected()
    with pytest.raises(DBusException):
        bus.send_message_with_reply_and_block(bus_call("GetId"))
    with pytest.raises(DBusException,
                       match="^Connection is disconnected - unable to make method call$"):
        bus.send_message_with_reply(bus_call("GetId"), print)


@pytest.mark.parametrize("address, exc, text", [
    (5, TypeError, "connection or str expected"),
    ("nonsense", DBusException, None),
    (b"unix:path=/nonexistent/socket", DBusException, None),
])
def test_open_failures(address, exc, text):
    with pytest.raises(exc) as info:
        r.Connection(address)
    if text:
        assert str(info.value) == text
    else:
        assert info.value._dbus_error_name.startswith("org.freedesktop.DBus.Error.")


@pytest.mark.parametrize("bus_type", [r.BUS_SESSION, r.BUS_SYSTEM, r.BUS_STARTER])
def test_bus_types_reach_the_private_daemon(bus_address, loop, bus_type):
    conn = r.Connection._new_for_bus(bus_type, loop)
    conn.set_exit_on_disconnect(False)
    assert type(conn) is r.Connection
    assert conn.get_unique_name().startswith(":")
    conn.close()


@pytest.mark.parametrize("arg, exc, text", [
    (3, ValueError, "Unknown bus type 3"),
    (-1, ValueError, "Unknown bus type -1"),
    (1.0, TypeError, "A string address or an integer bus type is required"),
    (None, TypeError, "A string address or an integer bus type is required"),
])
def test_bus_type_refusals(arg, exc, text):
    with pytest.raises(exc) as info:
        r.Connection._new_for_bus(arg)
    assert str(info.value) == text


def test_subclass_from_new_for_bus(bus_address, loop):
    class Bus(r.Connection):
        pass
    conn = Bus._new_for_bus(bus_address, mainloop=loop)
    assert type(conn) is Bus
    conn.close()


@pytest.mark.parametrize("timeout, outcome", [
    (-0.5, "ok"), (-1, "ok"), (-1e9, "ok"), (1e-4, "NoReply"), (0.0, "NoReply"), (5.0, "ok"),
    (2147483.647, "ok"), (2147483.648, "Timeout too long"), (math.nan, "Timeout must not be NaN"),
])
def test_timeouts(bus, timeout, outcome):
    call = bus_call("Ping", iface=r.PEER_IFACE)
    if outcome == "ok":
        assert bus.send_message_with_reply_and_block(call, timeout).get_type() == 2
    elif outcome == "NoReply":
        # A call to ourselves is never answered while we block, so a short
        # timeout expires whatever the daemon's speed.
        unanswered = r.MethodCallMessage(bus.get_unique_name(), "/", "org.example.Silent", "Wait")
        with pytest.raises(DBusException) as info:
            bus.send_message_with_reply_and_block(unanswered, timeout)
        assert info.value._dbus_error_name == "org.freedesktop.DBus.Error.NoReply"
    else:
        with pytest.raises(ValueError, match=f"^{outcome}$"):
            bus.send_message_with_reply_and_block(call, timeout)
        with pytest.raises(ValueError, match=f"^{outcome}$"):
            bus.send_message_with_reply(call, None, timeout)


@pytest.mark.parametrize("args, kwargs, exc, text", [
    ((), {}, TypeError, "send_message_with_reply() missing required argument 'reply_handler' "
     "(pos 2)"),
    ((None, "x"), {}, TypeError, "must be real number, not str"),
    ((None, 1.0, "y"), {}, TypeError, "'str' object cannot be interpreted as an integer"),
    ((None,), {"bogus": 1}, TypeError,
     "send_message_with_reply() got an unexpected keyword argument 'bogus'"),
    ((None, 1.0, 0, 5), {}, TypeError,
     "send_message_with_reply() takes at most 4 arguments (5 given)"),
])
def test_send_with_reply_argument_errors(bus, args, kwargs, exc, text):
    with pytest.raises(exc) as info:
        bus.send_message_with_reply(bus_call("Ping", iface=r.PEER_IFACE), *args, **kwargs)
    assert str(info.value) == text


@pytest.mark.parametrize("args, kwargs", [
    ((), {"reply_handler": None}),
    ((None, 5.0), {}),
    ((None, 5.0, 1), {}),
    ((), {"reply_handler": None, "timeout_s": 5.0, "require_main_loop": 1}),
])
def test_send_with_reply_argument_forms(bus, args, kwargs):
    replies = []
    kwargs = dict(kwargs)
    if "reply_handler" in kwargs:
        kwargs["reply_handler"] = replies.append
    else:
        args = (replies.append,) + args[1:]
    pending = bus.send_message_with_reply(bus_call("Ping", iface=r.PEER_IFACE), *args, **kwargs)
    pending.block()
    assert [m.get_type() for m in replies] == [r.MESSAGE_TYPE_METHOD_RETURN]


def test_send_checks_the_message(bus):
    with pytest.raises(TypeError, match="^A dbus.lowlevel.Message instance is required$"):
        bus.send_message("not a message")
    with pytest.raises(DBusException, match="unusable"):
        bus.send_message(r.Message())
    serial = bus.send_message(bus_call("Ping", iface=r.PEER_IFACE))
    assert serial > 0


def without(message, setter):
    getattr(message, setter)(None)
    return message


def error_reply(bus):
    answered = bus_call("Ping", iface=r.PEER_IFACE)
    bus.send_message(answered)
    return r.ErrorMessage(answered, "org.example.Error", "text")


def signal(path="/org/example/S", interface="org.example.S"):
    return r.SignalMessage(path, interface, "Changed")


# Messages the protocol forbids, which a peer answers by dropping the
# connection: header fields a message type requires, removed by a setter, and
# the path and interface libdbus keeps for itself.
FORBIDDEN = {
    "call_without_member": (lambda bus: without(bus_call("GetId"), "set_member"),
                            "Cannot send a method call without a member"),
    "call_without_path": (lambda bus: without(bus_call("GetId"), "set_path"),
                          "Cannot send a method call without a path"),
    "signal_without_path": (lambda bus: without(signal(), "set_path"),
                            "Cannot send a signal without a path"),
    "signal_without_interface": (lambda bus: without(signal(), "set_interface"),
                                 "Cannot send a signal without an interface"),
    "signal_without_member": (lambda bus: without(signal(), "set_member"),
                              "Cannot send a signal without a member"),
    "error_without_name": (lambda bus: without(error_reply(bus), "set_error_name"),
                           "Cannot send an error without an error name"),
    "signal_on_local_path": (lambda bus: signal(path=r.LOCAL_PATH),
                             "Cannot send a message on the reserved path "
                             "/org/freedesktop/DBus/Local"),
    "call_on_local_interface": (lambda bus: bus_call("Ping", iface=r.LOCAL_IFACE),
                                "Cannot send a message with the reserved interface "
                                "org.freedesktop.DBus.Local"),
}

SENDS = {
    "send_message": lambda bus, m: bus.send_message(m),
    "send_message_with_reply": lambda bus, m: bus.send_message_with_reply(m, print),
    "send_message_with_reply_and_block": lambda bus, m: bus.send_message_with_reply_and_block(m),
}


@pytest.mark.parametrize("send", sorted(SENDS))
@pytest.mark.parametrize("case", sorted(FORBIDDEN))
def test_forbidden_message_is_refused_and_the_connection_stays(bus, case, send):
    make, text = FORBIDDEN[case]
    with pytest.raises(ValueError) as info:
        SENDS[send](bus, make(bus))
    assert str(info.value) == text
    ping = bus.send_message_with_reply_and_block(bus_call("Ping", iface=r.PEER_IFACE), 10)
    assert ping.get_type() == r.MESSAGE_TYPE_METHOD_RETURN
    assert bus.get_is_connected()


def test_sent_message_can_no_longer_change(bus):
    m = bus_call("Ping", iface=r.PEER_IFACE)
    bus.send_message(m)
    for change in (lambda: m.set_member("Other"), lambda: m.set_no_reply(1),
                   lambda: m.set_reply_serial(5), lambda: m.append(1),
                   lambda: m.set_destination(None), lambda: m.set_path("/x")):
        with pytest.raises(DBusException, match="can no longer be changed"):
            change()
    assert m.get_member() == "Ping"
    # A reply may now be built for it, and a copy is changeable again.
    assert type(r.MethodReturnMessage(m)) is r.MethodReturnMessage
    copy = m.copy()
    copy.set_member("Other")
    assert copy.get_member() == "Other"


def test_received_message_can_no_longer_change(bus):
    reply = bus.send_message_with_reply_and_block(bus_call("GetId"))
    with pytest.raises(DBusException, match="can no longer be changed"):
        reply.append("more")
    with pytest.raises(DBusException, match="can no longer be changed"):
        reply.set_sender(":1.1")
    assert len(reply.get_args_list()) == 1


def test_without_main_loop(run_isolated, bus_address):
    result = run_isolated(f"""
import _relaycore as r
conn = r.Connection._new_for_bus({bus_address!r})
for call in (lambda: conn._require_main_loop(),
             lambda: conn._register_object_path(5, None),
             lambda: conn.send_message_with_reply(r.Message(), None, require_main_loop=True)):
    try:
        call()
    except RuntimeError as e:
        print(str(e).startswith("To make asynchronous calls"))
pending = conn.send_message_with_reply(
    r.MethodCallMessage("org.freedesktop.DBus", "/", "org.freedesktop.DBus.Peer", "Ping"),
    lambda reply: print("reply", reply.get_type()))
print("before block")
pending.block()
print(pending.get_completed())
""")
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:6] == ["True", "True", "True", "before block", "reply 2",
                                             "True"]
