"""Writes a small journal file, then reads, filters, seeks and watches it with
systemd._reader, and lists logins with systemd.login (read-only)."""

import os
import shutil
import subprocess
import tempfile
from pathlib import Path

from systemd import _reader, login

BOOT = "0123456789abcdef0123456789abcdef"


def export(entries):
    out = bytearray()
    for n, (unit, priority, message) in enumerate(entries):
        out += b"__REALTIME_TIMESTAMP=%d\n__MONOTONIC_TIMESTAMP=%d\n_BOOT_ID=%s\n" % (
            1700000000000000 + n * 1000000, 1000000 + n * 1000, BOOT.encode())
        out += b"_SYSTEMD_UNIT=%s\nPRIORITY=%d\nMESSAGE=%s\n\n" % (unit, priority, message)
    return bytes(out)


def write(path, entries):
    remote = next(p for p in ("/usr/lib/systemd/systemd-journal-remote",
                              "/lib/systemd/systemd-journal-remote") if os.path.exists(p))
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    subprocess.run([remote, f"--output={path}", "-"], input=export(entries), check=True,
                   capture_output=True, env=env)


def main():
    folder = Path(tempfile.mkdtemp(prefix="journal-demo-"))
    try:
        path = folder / "demo.journal"
        write(path, [(b"web.service", 6, b"listening on :80"),
                     (b"db.service", 3, b"disk almost full"),
                     (b"web.service", 4, b"slow request"),
                     (b"db.service", 6, b"checkpoint done")])

        with _reader._Reader(0, files=[str(path)]) as r:
            print("every entry:")
            while r._next():
                fields = r._get_all()
                print(f"  {r._get_realtime()} {fields['_SYSTEMD_UNIT'].decode():12}"
                      f" <{fields['PRIORITY'].decode()}> {fields['MESSAGE'].decode()}")
            print("units:", sorted(v.decode() for v in r.query_unique("_SYSTEMD_UNIT")))

            r.add_match("_SYSTEMD_UNIT=web.service")
            r.add_disjunction()
            r.add_match("PRIORITY=3")
            r.seek_head()
            print("web.service or priority 3:")
            while r._next():
                print("  ", r._get("MESSAGE").decode())
            r.flush_matches()

            r.seek_tail()
            r._previous()
            cursor = r._get_cursor()
            print("last entry:", r._get_monotonic(), "cursor ok:", r.test_cursor(cursor))

            r.wait(0)
            write(path, [(b"web.service", 6, b"a new request")])
            change = r.wait(2_000_000)
            print("after appending:", {_reader.NOP: "NOP", _reader.APPEND: "APPEND",
                                       _reader.INVALIDATE: "INVALIDATE"}[change])
            r.seek_cursor(cursor)
            r._next(2)
            print("new entry:", r._get("MESSAGE").decode())
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    print("seats:", login.seats(), "sessions:", login.sessions(),
          "machines:", login.machine_names(), "uids:", login.uids())
    try:
        with login.Monitor() as m:
            print("login monitor descriptor:", m.fileno(), "events:", m.get_events())
    except OSError as e:
        print("no login monitor here:", e)


if __name__ == "__main__":
    main()
