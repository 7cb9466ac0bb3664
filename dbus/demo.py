"""The D-Bus binding at work on a private bus daemon of its own.

Starts a dbus-daemon on a temporary socket, talks to it, exports an object,
calls that object from the machine's busctl while a small poll loop
dispatches, and shows values going through a message and back.
"""

import subprocess
import time

import _relaycore as r
import relay_testbus
import relay_testloop


def main():
    with relay_testbus.private_bus(stderr=subprocess.DEVNULL) as address:
        run(address)


def run(address):
    loop = relay_testloop.new_loop()
    conn = r.Connection._new_for_bus(address, loop)
    print("connected as", conn.get_unique_name())

    call = r.MethodCallMessage(r.BUS_DAEMON_NAME, r.BUS_DAEMON_PATH, r.BUS_DAEMON_IFACE,
                               "RequestName")
    call.append("org.example.Demo", 0, signature="su")
    [code] = conn.send_message_with_reply_and_block(call).get_args_list()
    print("RequestName org.example.Demo ->", repr(code))

    def on_message(c, msg):
        if not msg.is_method_call("org.example.Demo", "Describe"):
            return r.HANDLER_RESULT_NOT_YET_HANDLED
        args = msg.get_args_list()
        reply = r.MethodReturnMessage(msg)
        reply.append({"received": r.Array(args, signature="v"), "from": msg.get_sender()},
                     signature="a{sv}")
        c.send_message(reply)
    conn._register_object_path("/org/example/Demo", on_message)
    tool = subprocess.Popen(["busctl", f"--address={address}", "call", "org.example.Demo",
                             "/org/example/Demo", "org.example.Demo", "Describe", "sib",
                             "hello", "42", "true"], stdout=subprocess.PIPE, text=True,
                            env=relay_testbus.clean_env())
    deadline = time.monotonic() + 10
    while tool.poll() is None and time.monotonic() < deadline:
        relay_testloop.iterate(loop, 0.05)
    print("busctl call ... Describe sib hello 42 true ->", tool.stdout.read().strip())

    message = r.SignalMessage("/org/example/Demo", "org.example.Demo", "Values")
    values = [r.Int16(-3), {"nested": [(1, "one"), (2, "two")]}, r.Double(2.5, variant_level=2),
              r.ByteArray(b"\x00\x01")]
    message.append(*values)
    print("guessed signature:", message.get_signature())
    for value in message.get_args_list(byte_arrays=True):
        print("  read back:", repr(value))
    conn._unregister_object_path("/org/example/Demo")
    conn.close()


if __name__ == "__main__":
    main()
