"""Real journal files from export-format text, written by the journal's own
remote writer. Shared by the tests, the demo and the benchmark."""

import os
import re
import struct
import subprocess
from pathlib import Path

_LIBEXEC = ("/usr/lib/systemd", "/lib/systemd")

# Values the export format must carry in its binary form: any control
# character other than a tab (a newline included).
_NEEDS_BINARY = re.compile(rb"[\x00-\x08\x0a-\x1f]")


def tool_env():
    """The environment for programs started from here: without the sanitizer
    runtimes the interpreter may be run under."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    return env


def journal_remote():
    """The path of systemd-journal-remote, or None where it is not installed."""
    for folder in _LIBEXEC:
        path = Path(folder) / "systemd-journal-remote"
        if path.exists():
            return str(path)
    return None


def export_text(entries):
    """Journal export format of entries: each a dict with `fields` (a list of
    (name, value) bytes pairs, names may repeat), `realtime`, `monotonic`
    (microseconds) and `boot` (32 hex digits)."""
    out = bytearray()
    for e in entries:
        out += b"__REALTIME_TIMESTAMP=%d\n" % e["realtime"]
        out += b"__MONOTONIC_TIMESTAMP=%d\n" % e["monotonic"]
        out += b"_BOOT_ID=%s\n" % e["boot"].encode()
        for name, value in e["fields"]:
            if _NEEDS_BINARY.search(value):
                out += name + b"\n" + struct.pack("<Q", len(value)) + value + b"\n"
            else:
                out += name + b"=" + value + b"\n"
        out += b"\n"
    return bytes(out)


def write_journal(path, entries, remote=None, timeout=60):
    """Writes (or appends to) the journal file at path; returns the writer's
    CompletedProcess, for the caller to check."""
    return subprocess.run([remote or journal_remote(), f"--output={path}", "-"],
                          input=export_text(entries), capture_output=True, env=tool_env(),
                          timeout=timeout)
