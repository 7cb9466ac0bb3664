"""The D-Bus binding at work on a private bus daemon of its own.

Starts a dbus-daemon on a temporary socket, talks to it, exports an object,
calls that object from the machine's busctl while a small poll loop
dispatches, and sends a signal with guessed types that comes back from the
bus through a match rule.
"""

import subprocess
import time

import _relaycore as r
import relay_testbus
import relay_testloop


def main():
    with relay_testbus.private_bus(stderr=subprocess.DEVNULL) as address:
        print("started a private dbus-daemon listening on", address)
        run(address)


def call_bus(conn, method, *args, signature=None):
    """Calls a method of the bus daemon itself and waits for its reply."""
    call = r.MethodCallMessage(r.BUS_DAEMON_NAME, r.BUS_DAEMON_PATH, r.BUS_DAEMON_IFACE, method)
    if args:
        call.append(*args, signature=signature)
    return conn.send_message_with_reply_and_block(call).get_args_list()


def pump(loop, until, timeout=10.0):
    """Lets the poll loop dispatch incoming messages until until() is true."""
    deadline = time.monotonic() + timeout
    while not until() and time.monotonic() < deadline:
        relay_testloop.iterate(loop, 0.05)


def run(address):
    loop = relay_testloop.new_loop()
    conn = r.Connection._new_for_bus(address, loop)
    print("Hello: the bus named our connection", conn.get_unique_name())

    [code] = call_bus(conn, "RequestName", "org.example.Demo", 0, signature="su")
    owner = "REQUEST_NAME_REPLY_PRIMARY_OWNER: the name is ours"
    print(f"RequestName('org.example.Demo'): the bus answered {code!r}",
          f"({owner})" if code == r.REQUEST_NAME_REPLY_PRIMARY_OWNER else "")

    seen = []

    def on_message(c, msg):
        if not msg.is_method_call("org.example.Demo", "Describe"):
            return r.HANDLER_RESULT_NOT_YET_HANDLED
        args = msg.get_args_list()
        seen.append((msg.get_sender(), args))
        reply = r.MethodReturnMessage(msg)
        reply.append({"received": r.Array(args, signature="v"), "from": msg.get_sender()},
                     signature="a{sv}")
        c.send_message(reply)
    conn._register_object_path("/org/example/Demo", on_message)
    print("exported /org/example/Demo; busctl, another process, now calls its Describe method")
    tool = subprocess.Popen(["busctl", f"--address={address}", "call", "org.example.Demo",
                             "/org/example/Demo", "org.example.Demo", "Describe", "sib",
                             "hello", "42", "true"], stdout=subprocess.PIPE, text=True,
                            env=relay_testbus.clean_env())
    pump(loop, lambda: tool.poll() is not None)
    for sender, args in seen:
        print(f"  our handler ran for the call from {sender} with {args!r}")
    print("  busctl printed our a{sv} reply:", tool.stdout.read().strip())

    # A signal we send comes back to us: the bus routes it to every
    # connection whose match rule selects it, ours included.
    call_bus(conn, "AddMatch", "type='signal',interface='org.example.Demo',member='Values'")
    received = []

    def on_signal(c, msg):
        if msg.is_signal("org.example.Demo", "Values"):
            received.append(msg)
        return r.HANDLER_RESULT_NOT_YET_HANDLED
    conn.add_message_filter(on_signal)
    signal = r.SignalMessage("/org/example/Demo", "org.example.Demo", "Values")
    signal.append(r.Int16(-3), {"nested": [(1, "one"), (2, "two")]},
                  r.Double(2.5, variant_level=2), r.ByteArray(b"\x00\x01"))
    print("signal Values built without a signature: append guessed", signal.get_signature())
    print("  (Int16 -> n, a dict of lists of tuples -> a{sa(is)}, a Double inside two variants"
          " -> v, ByteArray -> ay)")
    serial = conn.send_message(signal)
    pump(loop, lambda: received)
    for msg in received:
        print(f"  the bus sent it back to us (serial {serial}, sender {msg.get_sender()});"
              " its arguments read back as:")
        for value in msg.get_args_list(byte_arrays=True):
            print("    ", repr(value))
    conn.remove_message_filter(on_signal)
    conn._unregister_object_path("/org/example/Demo")
    conn.close()
    print("closed the connection; the daemon stops with the demo")


if __name__ == "__main__":
    main()
