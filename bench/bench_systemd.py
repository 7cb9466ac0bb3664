"""Reading every field of every entry of a 50,000-entry journal file.

Two anchors doing the same walk: journalctl writing the file in export format
to /dev/null, and a small C loop over sd_journal_next and the entry's data
(built here with the C compiler, called through ctypes)."""

import atexit
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

from run import Case

from systemd import _reader
from systemd._journal_writer import tool_env, write_journal

ENTRIES = 50_000

C_LOOP = r"""
#include <systemd/sd-journal.h>

long walk(const char *path) {
    const char *paths[] = {path, 0};
    sd_journal *j;
    if (sd_journal_open_files(&j, paths, 0) < 0)
        return -1;
    sd_journal_set_data_threshold(j, 0);
    long bytes = 0;
    while (sd_journal_next(j) > 0) {
        const void *data;
        size_t length;
        SD_JOURNAL_FOREACH_DATA(j, data, length)
            bytes += (long)length;
    }
    sd_journal_close(j);
    return bytes;
}
"""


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


def make_journal(folder):
    path = folder / "bench.journal"
    write_journal(path, bench_entries(ENTRIES)).check_returncode()
    return path


def build_c_loop(folder):
    import ctypes
    source = folder / "walk.c"
    source.write_text(C_LOOP)
    library = folder / "walk.so"
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", str(library), str(source),
                    "-lsystemd"], check=True, env=tool_env())
    walk = ctypes.CDLL(str(library)).walk
    walk.argtypes = [ctypes.c_char_p]
    walk.restype = ctypes.c_long
    return walk


def cases():
    folder = Path(tempfile.mkdtemp(prefix="bench-journal-"))
    atexit.register(shutil.rmtree, folder, True)
    path = make_journal(folder)
    walk = build_c_loop(folder)
    journalctl = shutil.which("journalctl")

    def ours():
        r = _reader._Reader(0, files=[str(path)])
        r.data_threshold = 0
        count = 0
        while r._next():
            r._get_all()
            count += 1
        r.close()
        assert count == ENTRIES

    def export():
        with open(os.devnull, "wb") as sink:
            subprocess.run([journalctl, "--file", str(path), "-o", "export"], stdout=sink,
                           check=True, env=tool_env())

    def c_loop():
        assert walk(str(path).encode()) > 0

    return [
        Case("50k entries, all fields, vs journalctl -o export", export, ours, repeats=5),
        Case("50k entries, all fields, vs C loop", c_loop, ours, repeats=5),
    ]
