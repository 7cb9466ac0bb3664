"""The paths the allocation-failure sweep runs for the D-Bus binding
(./run alloc-sweep dbus)."""

import contextlib
import subprocess

from allocfail import Sweep


@contextlib.contextmanager
def private_bus(folder):
    import relay_testbus
    with relay_testbus.private_bus(stderr=subprocess.DEVNULL) as address:
        yield {"address": address}


SWEEPS = [
    Sweep("dbus-import", body="import _relaycore"),
    Sweep("dbus-message", prepare="import _relaycore as r", body="""
        call = r.MethodCallMessage("org.example.Demo", "/org/example/Demo", "org.example.Demo", "Describe")
        call.append("hello", 42, True, [1, 2, 3], {"key": r.Int16(-3)}, signature="sibaia{sv}")
        call.get_args_list()
        signal = r.SignalMessage("/org/example/Demo", "org.example.Demo", "Values")
        signal.append(r.Int16(-3), {"nested": [(1, "one"), (2, "two")]},
                      r.Double(2.5, variant_level=2), r.ByteArray(b"\\x00\\x01"))
        signal.get_signature()
        signal.get_args_list(byte_arrays=True)
        copy = call.copy()
        copy.append({"received": r.Array(["a", "b"], signature="v")}, signature="a{sv}")
        copy.get_args_list()
        r.Message.guess_signature(r.UInt64(1), ("x", 2.5), [r.Boolean(True)])
    """),
    Sweep("dbus-bus", setup=private_bus, prepare="""
        import _relaycore as r
        import relay_testloop
        loop = relay_testloop.new_loop()
    """, body="""
        conn = r.Connection._new_for_bus(FIXTURE["address"], loop)
        conn.get_unique_name()
        call = r.MethodCallMessage(r.BUS_DAEMON_NAME, r.BUS_DAEMON_PATH, r.BUS_DAEMON_IFACE, "ListNames")
        conn.send_message_with_reply_and_block(call).get_args_list()
        conn.close()
    """),
    Sweep("dbus-pending", setup=private_bus, prepare="""
        import _relaycore as r
        conn = r.Connection._new_for_bus(FIXTURE["address"])
        replies = []
    """, body="""
        call = r.MethodCallMessage(r.BUS_DAEMON_NAME, r.BUS_DAEMON_PATH, r.BUS_DAEMON_IFACE, "NameHasOwner")
        call.append(r.BUS_DAEMON_NAME, signature="s")
        pending = conn.send_message_with_reply(call, replies.append)
        pending.block()
        del pending
        # A reply that cannot be wrapped is dropped without calling the handler.
        for reply in replies:
            reply.get_args_list()
        replies.clear()
    """),
]
