"""Writes a small journal file, then reads, filters, seeks and watches it with
systemd._reader, and lists logins with systemd.login (read-only)."""

import shutil
import tempfile
from pathlib import Path

from systemd import _reader, login
from systemd._journal_writer import write_journal

BOOT = "0123456789abcdef0123456789abcdef"


def write(path, entries):
    records = [dict(realtime=1700000000000000 + n * 1000000, monotonic=1000000 + n * 1000,
                    boot=BOOT, fields=[(b"_SYSTEMD_UNIT", unit),
                                       (b"PRIORITY", b"%d" % priority),
                                       (b"MESSAGE", message)])
               for n, (unit, priority, message) in enumerate(entries)]
    write_journal(path, records).check_returncode()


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
