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


def tool_env():
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    return env


def export_text(n):
    out = bytearray()
    for i in range(n):
        out += b"__REALTIME_TIMESTAMP=%d\n" % (1700000000000000 + i * 1000)
        out += b"__MONOTONIC_TIMESTAMP=%d\n" % (1000000 + i * 1000)
        out += b"_BOOT_ID=0123456789abcdef0123456789abcdef\n"
        out += b"MESSAGE=Request %d served in %d ms\n" % (i, i % 97)
        out += b"PRIORITY=%d\n" % (i % 8)
        out += b"_PID=%d\n" % (1000 + i % 50)
        out += b"_COMM=server%d\n" % (i % 5)
        out += b"SYSLOG_IDENTIFIER=server\n"
        out += b"_SYSTEMD_UNIT=server@%d.service\n" % (i % 5)
        out += b"CODE_FILE=src/serve.c\n"
        out += b"CODE_LINE=%d\n" % (100 + i % 300)
        out += b"\n"
    return bytes(out)


def make_journal(folder):
    remote = next(p for p in ("/usr/lib/systemd/systemd-journal-remote",
                              "/lib/systemd/systemd-journal-remote") if os.path.exists(p))
    path = folder / "bench.journal"
    subprocess.run([remote, f"--output={path}", "-"], input=export_text(ENTRIES),
                   check=True, capture_output=True, env=tool_env())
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
