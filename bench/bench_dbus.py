"""The D-Bus binding: marshalling a{sv} and byte arrays into messages and back,
and round trips to a private bus daemon.

Anchors: json.dumps/json.loads of the same dict, bytes(bytearray(...)) copies
of the same bytes, and a small C library doing the same libdbus work (built
beside the module, loaded with ctypes).
"""

import atexit
import contextlib
import ctypes
import json
import os
import subprocess
from pathlib import Path

import _relaycore as r
import relay_testbus
from run import Case

BUILD_DIR = Path(os.environ.get("NATIVE_BUILD_DIR", Path(__file__).parent.parent / "build"))
ENTRIES = 10_000
BLOB = bytes(range(256)) * (16 * 1024 * 1024 // 256)


def mixed_dict():
    values = []
    for i in range(ENTRIES):
        values.append([i, "value%d" % i, i * 0.5, bool(i & 1)][i % 4])
    return {"key%d" % i: v for i, v in enumerate(values)}


def c_library():
    lib = ctypes.CDLL(str(BUILD_DIR / "lib" / "librelay_bench.so"))
    lib.relay_bench_dict.argtypes = [ctypes.c_int]
    lib.relay_bench_bytes.argtypes = [ctypes.c_char_p, ctypes.c_int]
    return lib


def dict_round_trip(d):
    m = r.MethodCallMessage(None, "/", None, "M")
    m.append(d, signature="a{sv}")
    return m.get_args_list()


def bytes_round_trip(blob):
    m = r.MethodCallMessage(None, "/", None, "M")
    m.append(blob, signature="ay")
    return m.get_args_list(byte_arrays=True)


PINGS = 5_000


def private_daemon():
    """A bus daemon of our own for the round trips; stopped when the run ends."""
    running = contextlib.ExitStack()
    atexit.register(running.close)
    return running.enter_context(relay_testbus.private_bus(stderr=subprocess.DEVNULL))


def ping_message():
    return r.MethodCallMessage(r.BUS_DAEMON_NAME, r.BUS_DAEMON_PATH, r.PEER_IFACE, "Ping")


def blocking_pings(conn):
    for _ in range(PINGS):
        conn.send_message_with_reply_and_block(ping_message())


def pending_pings(conn, loop):
    import relay_testloop
    replies = []
    for _ in range(PINGS):
        conn.send_message_with_reply(ping_message(), replies.append)
        count = len(replies)
        while len(replies) == count:
            relay_testloop.iterate(loop, 1.0)
    return replies


def ping_cases(lib):
    import relay_testloop
    address = private_daemon()
    lib.relay_bench_ping.argtypes = [ctypes.c_char_p, ctypes.c_int]
    blocking = r.Connection._new_for_bus(address)
    loop = relay_testloop.new_loop()
    dispatched = r.Connection._new_for_bus(address, loop)
    return [
        Case("5k Peer.Ping blocking: C libdbus vs ours",
             lambda: lib.relay_bench_ping(address.encode(), PINGS),
             lambda: blocking_pings(blocking), repeats=3),
        Case("5k Peer.Ping pending calls + poll loop: C vs ours",
             lambda: lib.relay_bench_ping(address.encode(), PINGS),
             lambda: pending_pings(dispatched, loop), repeats=3),
    ]


def cases():
    d = mixed_dict()
    lib = c_library()
    return [
        Case("a{sv} 10k: json dumps+loads vs ours", lambda: json.loads(json.dumps(d)),
             lambda: dict_round_trip(d), number=5),
        Case("a{sv} 10k: C libdbus vs ours", lambda: lib.relay_bench_dict(ENTRIES),
             lambda: dict_round_trip(d), number=5),
        Case("ay 16 MiB: bytes(bytearray) copies vs ours", lambda: bytes(bytearray(BLOB)),
             lambda: bytes_round_trip(BLOB), number=3),
        Case("ay 16 MiB: C libdbus vs ours", lambda: lib.relay_bench_bytes(BLOB, len(BLOB)),
             lambda: bytes_round_trip(BLOB), number=3),
    ] + ping_cases(lib)
