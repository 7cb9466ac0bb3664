"""What runs when the poll loop dispatches: filters, object paths, pending calls."""

import os

import pytest
import relay_testloop

import _relaycore as r
from dbus.exceptions import DBusException

OBJ = "/org/example/Obj"
IFACE = "org.example.Iface"


def add_match(conn, rule):
    m = r.MethodCallMessage(r.BUS_DAEMON_NAME, r.BUS_DAEMON_PATH, r.BUS_DAEMON_IFACE, "AddMatch")
    m.append(rule)
    conn.send_message_with_reply_and_block(m)


def test_filters_receive_signals_from_busctl(bus, pump, run_tool, bus_address):
    add_match(bus, f"type='signal',interface='{IFACE}'")
    seen = []

    def on_message(conn, msg):
        if msg.is_signal(IFACE, "Changed"):
            seen.append((conn, msg))
        return r.HANDLER_RESULT_NOT_YET_HANDLED
    bus.add_message_filter(on_message)
    tool = run_tool("busctl", f"--address={bus_address}", "emit", "/org/example/Sender", IFACE,
                    "Changed", "sia{sv}ad(yb)", "hello", "7", "2", "k", "u", "42", "n", "s", "x",
                    "2", "1.5", "2.25", "255", "true")
    pump(lambda: seen)
    assert tool.wait(timeout=10) == 0, tool.stderr.read()
    conn, msg = seen[0]
    assert conn is bus
    assert type(msg) is r.SignalMessage
    assert msg.get_path() == "/org/example/Sender"
    assert msg.get_signature() == "sia{sv}ad(yb)"
    args = msg.get_args_list()
    assert args == ["hello", 7, {"k": 42, "n": "x"}, [1.5, 2.25], (255, True)]
    assert [type(a) for a in args] == [r.String, r.Int32, r.Dictionary, r.Array, r.Struct]
    assert type(args[2]["k"]) is r.UInt32
    assert args[2]["k"].variant_level == 1
    assert [type(x) for x in args[4]] == [r.Byte, r.Boolean]


def emit(conn, member, *args, signature=None):
    s = r.SignalMessage("/org/example/Self", IFACE, member)
    if args:
        s.append(*args, signature=signature)
    conn.send_message(s)


def test_filter_results_and_duplicates(bus, pump, capfd):
    add_match(bus, f"type='signal',interface='{IFACE}'")
    calls = []

    def counted(conn, msg):
        if msg.is_signal(IFACE, "Tick"):
            calls.append(msg.get_args_list()[0])
        return NotImplemented  # not yet handled: the next filter runs too
    results = iter([True, False, 3, "text", -1])

    def odd_results(conn, msg):
        if msg.is_signal(IFACE, "Tick"):
            return next(results)

    def raising(conn, msg):
        if msg.is_signal(IFACE, "Tick"):
            raise KeyError("from the filter")
    bus.add_message_filter(raising)
    bus.add_message_filter(odd_results)
    bus.add_message_filter(counted)
    bus.add_message_filter(counted)
    emit(bus, "Tick", 1)
    pump(lambda: len(calls) >= 2)
    assert calls == [1, 1]
    bus.remove_message_filter(counted)
    for i in range(2, 6):
        emit(bus, "Tick", i)
    pump(lambda: len(calls) >= 5)
    # False means handled: the filters after it never see tick 2.
    assert calls == [1, 1, 3, 4, 5]
    err = capfd.readouterr().err
    assert "KeyError: 'from the filter'" in err
    assert ("Integer return from D-Bus message handler callback should be a "
            "DBUS_HANDLER_RESULT_... constant, not 3") in err
    assert ("Return from D-Bus message handler callback should be None, NotImplemented or "
            "integer") in err
    assert "DBUS_HANDLER_RESULT_... constant, not -1" in err
    with pytest.raises(ValueError):
        bus.remove_message_filter(lambda c, m: None)


def echo_object(calls):
    def on_message(conn, msg):
        calls.append(msg)
        if not msg.is_method_call(IFACE, "Echo"):
            return r.HANDLER_RESULT_NOT_YET_HANDLED
        reply = r.MethodReturnMessage(msg)
        reply.append(*msg.get_args_list(), signature=msg.get_signature())
        conn.send_message(reply)
    return on_message


@pytest.mark.parametrize("tool", ["gdbus", "busctl"])
def test_object_path_answers_foreign_callers(bus, pump, run_tool, bus_address, tool):
    calls = []
    bus._register_object_path(OBJ, echo_object(calls))
    name = bus.get_unique_name()
    if tool == "gdbus":
        proc = run_tool("gdbus", "call", "--address", bus_address, "--dest", name,
                        "--object-path", OBJ, "--method", f"{IFACE}.Echo", "'hello'", "42")
    else:
        proc = run_tool("busctl", f"--address={bus_address}", "call", name, OBJ, IFACE, "Echo",
                        "si", "hello", "42")
    pump(lambda: proc.poll() is not None, timeout=20)
    out = proc.stdout.read()
    assert proc.returncode == 0, proc.stderr.read()
    assert "hello" in out
    assert "42" in out
    echo = [m for m in calls if m.get_member() == "Echo"][0]
    assert echo.get_args_list() == ["hello", 42]
    assert echo.get_sender() != name
    assert type(echo) is r.MethodCallMessage


def test_object_path_registration_rules(bus, pump):
    unregistered = []
    bus._register_object_path(OBJ, lambda c, m: None, on_unregister=unregistered.append)
    with pytest.raises(KeyError, match="there is already a handler"):
        bus._register_object_path(OBJ, lambda c, m: None)
    with pytest.raises(ValueError, match="does not start with '/'"):
        bus._register_object_path("bad", lambda c, m: None)
    with pytest.raises(TypeError, match="^path must be a str, bytes, or unicode object$"):
        bus._register_object_path(5, lambda c, m: None)
    bus._register_object_path(b"/org/example/Obj/child", lambda c, m: None)
    assert bus.list_exported_child_objects("/org/example") == ["Obj"]
    assert bus.list_exported_child_objects(OBJ) == ["child"]
    bus._unregister_object_path(OBJ)
    assert unregistered == []  # not called by _unregister_object_path
    with pytest.raises(KeyError, match="there is no such handler"):
        bus._unregister_object_path(OBJ)
    bus._register_object_path(OBJ, lambda c, m: None, fallback=1)
    bus._unregister_object_path(OBJ)


def call_self(bus, member, *args, path=OBJ):
    m = r.MethodCallMessage(bus.get_unique_name(), path, IFACE, member)
    if args:
        m.append(*args)
    return m


def test_fallback_handler_sees_paths_below(bus, pump):
    seen = []
    bus._register_object_path("/org/example", lambda c, m: seen.append(m.get_path()),
                              fallback=True)
    replies = []
    bus.send_message_with_reply(call_self(bus, "Any", path="/org/example/a/b"), replies.append,
                                timeout_s=2)
    pump(lambda: seen)
    assert seen == ["/org/example/a/b"]


def test_pending_call_handler_runs_once(bus, pump):
    replies = []
    bus._register_object_path(OBJ, echo_object([]))
    pending = bus.send_message_with_reply(call_self(bus, "Echo", "x", 1), replies.append)
    assert type(pending) is r.PendingCall
    assert not pending.get_completed()
    pump(lambda: replies)
    assert len(replies) == 1
    assert type(replies[0]) is r.MethodReturnMessage
    assert replies[0].get_args_list() == ["x", 1]
    assert pending.get_completed()
    pending.block()  # completed already: returns at once
    pending.cancel()
    assert len(replies) == 1
    with pytest.raises(TypeError):
        r.PendingCall()


def test_cancelled_call_never_runs_its_handler(bus, pump):
    replies = []
    bus._register_object_path(OBJ, echo_object([]))
    pending = bus.send_message_with_reply(call_self(bus, "Echo", "x"), replies.append)
    pending.cancel()
    marker = []
    bus.send_message_with_reply(call_self(bus, "Echo", "y"), marker.append)
    pump(lambda: marker)
    assert replies == []


def test_error_and_timeout_replies(bus, pump, capfd):
    replies = []
    bus._register_object_path(OBJ, lambda c, m: None)  # handles, never answers
    bus.send_message_with_reply(call_self(bus, "Silent"), replies.append, timeout_s=0.2)
    m = r.MethodCallMessage(r.BUS_DAEMON_NAME, r.BUS_DAEMON_PATH, r.BUS_DAEMON_IFACE, "Nope")
    bus.send_message_with_reply(m, replies.append)

    def raising(reply):
        raise ZeroDivisionError("in the reply handler")
    failing = bus.send_message_with_reply(call_self(bus, "Silent"), raising, timeout_s=0.1)
    pump(lambda: len(replies) == 2 and failing.get_completed())
    names = sorted(x.get_error_name() for x in replies)
    assert names == ["org.freedesktop.DBus.Error.NoReply",
                     "org.freedesktop.DBus.Error.UnknownMethod"]
    assert all(type(x) is r.ErrorMessage for x in replies)
    assert "ZeroDivisionError: in the reply handler" in capfd.readouterr().err


def test_block_returns_the_reply(bus):
    replies = []
    pending = bus.send_message_with_reply(
        r.MethodCallMessage(r.BUS_DAEMON_NAME, r.BUS_DAEMON_PATH, r.BUS_DAEMON_IFACE, "GetId"),
        replies.append)
    pending.block()
    assert pending.get_completed()
    assert len(replies) == 1
    assert len(replies[0].get_args_list()[0]) == 32


def test_unix_fds_between_two_connections(bus, bus_address, loop, pump):
    other = r.Connection._new_for_bus(bus_address, loop)
    received = []

    def on_message(conn, msg):
        received.append(msg.get_args_list())
        conn.send_message(r.MethodReturnMessage(msg))
    other._register_object_path(OBJ, on_message)
    read_end, write_end = os.pipe()
    try:
        m = r.MethodCallMessage(other.get_unique_name(), OBJ, IFACE, "TakeFd")
        m.append(r.UnixFd(write_end), "note", signature="hs")
        replies = []
        bus.send_message_with_reply(m, replies.append)
        pump(lambda: replies)
        [[fd, note]] = received
        assert type(fd) is r.UnixFd
        assert note == "note"
        mine = fd.take()
        os.write(mine, b"through the bus")
        os.close(mine)
        os.close(write_end)
        write_end = -1
        assert os.read(read_end, 100) == b"through the bus"
    finally:
        os.close(read_end)
        if write_end >= 0:
            os.close(write_end)
        other._unregister_object_path(OBJ)
        other.close()


def test_exceptions_in_path_handlers_are_printed(bus, pump, capfd):
    def on_message(conn, msg):
        raise LookupError("from the object")
    bus._register_object_path(OBJ, on_message)
    replies = []
    bus.send_message_with_reply(call_self(bus, "Boom"), replies.append, timeout_s=5)
    pump(lambda: replies)
    assert replies[0].get_error_name() == "org.freedesktop.DBus.Error.UnknownMethod"
    assert "LookupError: from the object" in capfd.readouterr().err


def test_dropped_connection_finds_no_python_object(bus_address, loop, pump, capfd):
    conn = r.Connection._new_for_bus(bus_address, loop)
    conn._register_object_path(OBJ, lambda c, m: None, on_unregister=lambda c: None)
    del conn
    err = capfd.readouterr().err
    # libdbus runs the unregistration callbacks as it finalizes the connection,
    # when the Connection object is gone already: at once, as nothing but the
    # Connection held the libdbus connection, the main loop included.
    assert "D-Bus connection does not have a Connection instance associated with it" in err


def test_busctl_monitor_sees_our_message(bus, pump, run_tool, bus_address):
    monitor = run_tool("busctl", f"--address={bus_address}", "monitor", "--json=short",
                       "--match", f"type='signal',interface='{IFACE}',member='Watched'")
    import time
    time.sleep(0.5)  # let the monitor register its match before the signal goes out
    emit(bus, "Watched", r.Array(["a", "b"], signature="s"), r.Int64(-3, variant_level=1),
         signature="asv")
    bus.flush()
    import json
    import select
    deadline = time.monotonic() + 10
    line = ""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([monitor.stdout], [], [], 0.2)
        if ready:
            line = monitor.stdout.readline()
            if "Watched" in line:
                break
    record = json.loads(line)
    assert record["member"] == "Watched"
    assert record["payload"]["type"] == "asv"
    assert record["payload"]["data"] == [["a", "b"], {"type": "x", "data": -3}]
