"""The D-Bus binding: marshalling a{sv} and byte arrays into messages and back,
and round trips to a private bus daemon.

Anchors: json.dumps/json.loads of the same dict, bytes(bytearray(...)) copies
of the same bytes, and libdbus doing the same work in C
(dbus/bench/relay_bench.c, loaded with ctypes): the same messages built and
read back; the same pings on a connection opened beforehand, blocking, or as
pending calls that a poll loop runs until each reply is in; the same
NameHasOwner calls, all sent before the first reply is waited for, with the
replies read as a poll loop dispatches them or as each call is blocked on.
"""

import atexit
import contextlib
import ctypes
import json
import subprocess

import _relaycore as r
import relay_testbus
from harness import Case, bench_library

ENTRIES = 10_000
BLOB = bytes(range(256)) * (16 * 1024 * 1024 // 256)


def steady_heap():
    """The 16 MiB buffers either side allocates come from fresh pages or from
    memory the process reuses, as glibc's malloc decides from what the process
    did before; pinning that choice keeps the figure to the copying, the same
    from one run to the next."""
    libc = ctypes.CDLL(None)
    m_trim_threshold, m_mmap_threshold = -1, -3
    assert libc.mallopt(m_mmap_threshold, 32 << 20) == 1
    assert libc.mallopt(m_trim_threshold, 256 << 20) == 1


def mixed_dict():
    values = []
    for i in range(ENTRIES):
        values.append([i, "value%d" % i, i * 0.5, bool(i & 1)][i % 4])
    return {"key%d" % i: v for i, v in enumerate(values)}


def c_library():
    lib = bench_library("relay_bench")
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


CALLS = 10_000


def name_has_owner_message():
    m = r.MethodCallMessage(r.BUS_DAEMON_NAME, r.BUS_DAEMON_PATH, r.BUS_DAEMON_IFACE,
                            "NameHasOwner")
    m.append(r.BUS_DAEMON_NAME, signature="s")
    return m


def send_calls(conn, replies):
    """CALLS NameHasOwner calls sent at once, each reply to go to replies."""
    return [conn.send_message_with_reply(name_has_owner_message(), replies.append)
            for _ in range(CALLS)]


def owners(replies):
    """The replies that say the name has an owner, each reply read."""
    return sum(1 for reply in replies if reply.get_args_list()[0])


def pipelined_calls_dispatched(conn, loop):
    """The calls sent at once, then the poll loop run until every reply is in."""
    import relay_testloop
    replies = []
    send_calls(conn, replies)
    while len(replies) < CALLS:
        relay_testloop.iterate(loop, 1.0)
    return owners(replies)


def pipelined_calls_blocking(conn):
    """The calls sent at once, then each waited for in turn."""
    replies = []
    for call in send_calls(conn, replies):
        call.block()
    return owners(replies)


def ping_cases(lib):
    import relay_testloop
    address = private_daemon()
    lib.relay_bench_connect.argtypes = [ctypes.c_char_p]
    lib.relay_bench_connect.restype = ctypes.c_void_p
    lib.relay_bench_disconnect.argtypes = [ctypes.c_void_p]
    lib.relay_bench_disconnect.restype = None
    for name in ("relay_bench_ping", "relay_bench_ping_pending"):
        getattr(lib, name).argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.relay_bench_name_has_owner.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
    c_conn = lib.relay_bench_connect(address.encode())
    assert c_conn
    atexit.register(lib.relay_bench_disconnect, c_conn)
    blocking = r.Connection._new_for_bus(address)
    loop = relay_testloop.new_loop()
    dispatched = r.Connection._new_for_bus(address, loop)
    assert lib.relay_bench_ping(c_conn, 10) == 10
    assert lib.relay_bench_ping_pending(c_conn, 10) == 10
    assert len(pending_pings(dispatched, loop)) == PINGS
    assert lib.relay_bench_name_has_owner(c_conn, 10, 0) == 10
    assert lib.relay_bench_name_has_owner(c_conn, 10, 1) == 10
    assert pipelined_calls_dispatched(dispatched, loop) == CALLS
    assert pipelined_calls_blocking(blocking) == CALLS
    return [
        Case("5k Peer.Ping blocking vs C libdbus",
             lambda: lib.relay_bench_ping(c_conn, PINGS), lambda: blocking_pings(blocking)),
        Case("5k Peer.Ping pending calls + poll loop vs C libdbus",
             lambda: lib.relay_bench_ping_pending(c_conn, PINGS),
             lambda: pending_pings(dispatched, loop)),
        Case("10k NameHasOwner at once, replies by poll loop, vs C",
             lambda: lib.relay_bench_name_has_owner(c_conn, CALLS, 0),
             lambda: pipelined_calls_dispatched(dispatched, loop), goal=1.1, per=CALLS),
        Case("10k NameHasOwner at once, replies by block(), vs C",
             lambda: lib.relay_bench_name_has_owner(c_conn, CALLS, 1),
             lambda: pipelined_calls_blocking(blocking), goal=1.1, per=CALLS),
    ]


def cases():
    steady_heap()
    d = mixed_dict()
    lib = c_library()
    return [
        Case("a{sv} 10k in and out vs json dumps+loads", lambda: json.loads(json.dumps(d)),
             lambda: dict_round_trip(d)),
        Case("a{sv} 10k in and out vs C libdbus", lambda: lib.relay_bench_dict(ENTRIES),
             lambda: dict_round_trip(d), goal=1.5),
        Case("ay 16 MiB in and out vs bytes(bytearray) copies", lambda: bytes(bytearray(BLOB)),
             lambda: bytes_round_trip(BLOB)),
        Case("ay 16 MiB in and out vs C libdbus", lambda: lib.relay_bench_bytes(BLOB, len(BLOB)),
             lambda: bytes_round_trip(BLOB)),
    ] + ping_cases(lib)
