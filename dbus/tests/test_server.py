"""Servers: listening, handing new peer connections to _on_new_connection."""

import pytest

import _relaycore as r


class Server(r._Server):
    def __init__(self, *args, **kwargs):
        self.connections = []

    def _on_new_connection(self, conn):
        self.connections.append(conn)


def test_peer_connection_from_dbus_send(tmp_path, loop, pump, run_tool):
    server = Server(f"unix:tmpdir={tmp_path}", r.Connection, loop)
    address = server.get_address()
    assert address.startswith("unix:")
    assert server.get_is_connected()
    assert len(server.get_id()) == 32
    tool = run_tool("dbus-send", f"--peer={address}", "--print-reply", "/org/example/Obj",
                    "org.example.Iface.Hello", "string:hi", "int32:3")
    pump(lambda: server.connections)
    conn = server.connections[0]
    assert type(conn) is r.Connection
    assert conn.get_is_connected()

    def on_message(c, msg):
        reply = r.MethodReturnMessage(msg)
        reply.append("got " + msg.get_args_list()[0], msg.get_args_list()[1] * 2)
        c.send_message(reply)
    conn._register_object_path("/org/example/Obj", on_message)
    pump(conn.get_is_authenticated)
    assert conn.get_peer_unix_process_id() == tool.pid
    pump(lambda: tool.poll() is not None)
    out = tool.stdout.read()
    assert tool.returncode == 0, tool.stderr.read()
    assert 'string "got hi"' in out
    assert "int32 6" in out
    conn._unregister_object_path("/org/example/Obj")
    server.disconnect()
    assert not server.get_is_connected()
    server.disconnect()


def test_connection_subclass_and_auth_mechanisms(tmp_path, loop, pump, run_tool):
    class Peer(r.Connection):
        def __init__(self, conn, mainloop):
            self.made_with = mainloop

    mechanisms = (m for m in ["EXTERNAL"])
    server = Server(f"unix:tmpdir={tmp_path}", Peer, mainloop=loop, auth_mechanisms=mechanisms)
    tool = run_tool("dbus-send", f"--peer={server.get_address()}", "/", "org.example.I.M")
    pump(lambda: server.connections)
    assert type(server.connections[0]) is Peer
    assert server.connections[0].made_with is loop
    pump(lambda: tool.poll() is not None)
    assert tool.returncode == 0, tool.stderr.read()


def test_bare_server_prints_attribute_error(tmp_path, loop, pump, run_tool, capfd):
    server = r._Server(f"unix:tmpdir={tmp_path}", r.Connection, loop)
    tool = run_tool("dbus-send", f"--peer={server.get_address()}", "--print-reply", "/",
                    "org.example.I.M")
    pump(lambda: "_on_new_connection" in capfd.readouterr().err or tool.poll() is not None)
    tool.wait(timeout=10)
    assert tool.returncode != 0  # no Connection was made for it


@pytest.mark.parametrize("conn_class", [object(), int, "Connection"])
def test_connection_class_must_be_a_connection_type(tmp_path, loop, conn_class):
    with pytest.raises(TypeError,
                       match="^connection_class must be dbus.connection.Connection or a subtype$"):
        r._Server(f"unix:tmpdir={tmp_path}", conn_class, loop)


def test_listen_failure_and_auth_refusals(tmp_path, loop):
    from dbus.exceptions import DBusException
    with pytest.raises(DBusException) as info:
        r._Server("nonsense:", r.Connection, loop)
    assert info.value._dbus_error_name.startswith("org.freedesktop.DBus.Error.")
    with pytest.raises(TypeError):
        r._Server(f"unix:tmpdir={tmp_path}", r.Connection, loop, [1])
    with pytest.raises(TypeError, match="^Expecting sequence for auth_mechanisms parameter$"):
        r._Server(f"unix:tmpdir={tmp_path}", r.Connection, loop, 5)


def test_server_needs_a_main_loop(run_isolated, tmp_path):
    result = run_isolated(f"""
import _relaycore as r
path = {str(tmp_path / "sock")!r}
try:
    r._Server("unix:path=" + path, r.Connection)
except RuntimeError as e:
    print(e)
# The address was released again: listening on it works now.
s = r._Server("unix:path=" + path, r.Connection, r.NULL_MAIN_LOOP)
print(s.get_is_connected())
""")
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:2] == [
        "To run a D-Bus server, you need to either pass mainloop=... to the constructor or call "
        "dbus.set_default_main_loop(...)", "True"]


class _Refused(Exception):
    pass


class _RaisingPeer(r.Connection):
    def __new__(cls, *args):
        raise _Refused("no connection for this peer")


class _NotAConnection(r.Connection):
    def __new__(cls, *args):
        return object()


def _open_descriptors():
    import os
    return set(os.listdir("/proc/self/fd"))


@pytest.mark.parametrize("conn_class", [_RaisingPeer, _NotAConnection])
def test_peer_nothing_took_over_is_disconnected(tmp_path, loop, pump, capfd, conn_class):
    # The new connection is private: when the class makes no Connection for it
    # (an error keeps the wrapper alive in its traceback), it is closed at once
    # instead of staying open, with its socket, past its last reference.
    server = Server(f"unix:tmpdir={tmp_path}", conn_class, loop)
    before = _open_descriptors()
    for _ in range(3):
        peer = r.Connection(server.get_address(), loop)
        assert pump(lambda: not peer.get_is_connected())
        peer.close()
        del peer
    assert _open_descriptors() - before == set()
    # A class that made some other object still hands it to the server.
    assert len(server.connections) == (0 if conn_class is _RaisingPeer else 3)
    assert not any(isinstance(c, r.Connection) for c in server.connections)
    err = capfd.readouterr().err
    assert "was dropped without closing the connection" not in err
    server.disconnect()
