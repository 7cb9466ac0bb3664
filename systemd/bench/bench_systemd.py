"""The journal reader over a 50,000-entry journal file.

The C anchors (systemd/bench/journal_bench.c) do the same walks with
libsystemd alone: reading every field of every entry (the file opened and
closed each time, as the reader is), stepping through the entries with
_next() alone, and reading one field of each with _get("MESSAGE"). Reading
every field is also set against journalctl writing the file in export format
to /dev/null, the program a user would run for it, and against its floor: the
C loop making the objects the reader must hand out (a dict of str names and
bytes values per entry, the lock released around each step), which shows what
that work costs over libsystemd's own. Times are per entry.
"""

import ctypes
import os
import shutil
import subprocess
import tempfile
import weakref
from pathlib import Path

from harness import Case, bench_library

from systemd import _reader
from systemd._journal_writer import tool_env, write_journal

ENTRIES = 50_000


def bench_entries(n):
    return [dict(realtime=1700000000000000 + i * 1000, monotonic=1000000 + i * 1000,
                 boot="0123456789abcdef0123456789abcdef", fields=[
                     (b"MESSAGE", b"Request %d served in %d ms" % (i, i % 97)),
                     (b"PRIORITY", b"%d" % (i % 8)),
                     (b"_PID", b"%d" % (1000 + i % 50)),
                     (b"_COMM", b"server%d" % (i % 5)),
                     (b"SYSLOG_IDENTIFIER", b"server"),
                     (b"_SYSTEMD_UNIT", b"server@%d.service" % (i % 5)),
                     (b"CODE_FILE", b"src/serve.c"),
                     (b"CODE_LINE", b"%d" % (100 + i % 300))])
            for i in range(n)]


def c_library():
    lib = bench_library("journal_bench")
    lib.journal_bench_open.argtypes = [ctypes.c_char_p]
    lib.journal_bench_open.restype = ctypes.c_void_p
    lib.journal_bench_close.argtypes = [ctypes.c_void_p]
    lib.journal_bench_close.restype = None
    lib.journal_bench_walk.argtypes = [ctypes.c_char_p]
    lib.journal_bench_walk.restype = ctypes.c_long
    for name in ("journal_bench_next", "journal_bench_message"):
        getattr(lib, name).argtypes = [ctypes.c_void_p]
        getattr(lib, name).restype = ctypes.c_long
    return lib


def floor_walk(lib):
    """The floor of read_all, called with the interpreter lock held."""
    walk = ctypes.PyDLL(lib._name).journal_bench_walk_objects
    walk.argtypes = [ctypes.c_char_p]
    walk.restype = ctypes.c_long
    return walk


def open_reader(path):
    reader = _reader._Reader(0, files=[str(path)])
    reader.data_threshold = 0
    return reader


def read_all(path):
    reader = open_reader(path)
    count = 0
    while reader._next():
        reader._get_all()
        count += 1
    reader.close()
    return count


def step(reader):
    reader.seek_head()
    count = 0
    while reader._next():
        count += 1
    return count


def messages(reader):
    reader.seek_head()
    get = reader._get
    size = 0
    while reader._next():
        size += len(get("MESSAGE"))
    return size


def cases():
    folder = tempfile.TemporaryDirectory(prefix="bench-journal-")
    path = Path(folder.name) / "bench.journal"
    write_journal(path, bench_entries(ENTRIES)).check_returncode()
    c_path = str(path).encode()
    lib = c_library()
    floor = floor_walk(lib)
    journal = lib.journal_bench_open(c_path)
    assert journal
    reader = open_reader(path)
    journalctl = shutil.which("journalctl")

    def export(folder=folder):  # the folder lives as long as the cases
        with open(os.devnull, "wb") as sink:
            subprocess.run([journalctl, "--file", str(path), "-o", "export"], stdout=sink,
                           check=True, env=tool_env())

    def c_step():
        return lib.journal_bench_next(journal)

    weakref.finalize(c_step, lib.journal_bench_close, journal)

    assert read_all(path) == floor(c_path) == ENTRIES
    assert lib.journal_bench_walk(c_path) > 0
    assert step(reader) == c_step() == ENTRIES
    # MESSAGE= is part of what libsystemd hands back and not of the value.
    assert messages(reader) + ENTRIES * len("MESSAGE=") == lib.journal_bench_message(journal)

    return [
        Case("open, every field of every entry vs C loop", lambda: lib.journal_bench_walk(c_path),
             lambda: read_all(path), per=ENTRIES, goal=1.5),
        Case("open, every field of every entry vs journalctl -o export", export,
             lambda: read_all(path), per=ENTRIES),
        Case("open, every field: floor (C making the objects) vs C loop",
             lambda: lib.journal_bench_walk(c_path), lambda: floor(c_path), per=ENTRIES),
        Case("open, every field of every entry vs the floor", lambda: floor(c_path),
             lambda: read_all(path), per=ENTRIES),
        Case("_next() vs sd_journal_next loop", c_step, lambda: step(reader), per=ENTRIES),
        Case('_next(), _get("MESSAGE") vs sd_journal_get_data loop',
             lambda: lib.journal_bench_message(journal), lambda: messages(reader), per=ENTRIES),
    ]
