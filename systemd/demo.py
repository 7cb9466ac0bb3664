"""The journal reader and the login module at work. A small journal file is
written by the journal's own remote writer (systemd-journal-remote), then read,
filtered, seeked and watched through systemd._reader, which calls libsystemd's
sd-journal; systemd.login lists this machine's logins through sd-login and
watches them, changing nothing."""

import select
import shutil
import subprocess
import tempfile
from datetime import datetime, timezone
from pathlib import Path

from systemd import _reader, login
from systemd._journal_writer import tool_env, write_journal

BOOT = "0123456789abcdef0123456789abcdef"
CHANGES = {_reader.NOP: "NOP (nothing new)", _reader.APPEND: "APPEND (entries were added)",
           _reader.INVALIDATE: "INVALIDATE (files were added or removed)"}


def write(path, entries, first=0):
    records = [dict(realtime=1700000000000000 + n * 1000000, monotonic=1000000 + n * 1000,
                    boot=BOOT, fields=[(b"_SYSTEMD_UNIT", unit),
                                       (b"PRIORITY", b"%d" % priority),
                                       (b"MESSAGE", message)])
               for n, (unit, priority, message) in enumerate(entries, first)]
    write_journal(path, records).check_returncode()


def wallclock(usec):
    return datetime.fromtimestamp(usec / 1e6, timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC")


def show_journal(folder):
    path = folder / "demo.journal"
    write(path, [(b"web.service", 6, b"listening on :80"),
                 (b"db.service", 3, b"disk almost full"),
                 (b"web.service", 4, b"slow request"),
                 (b"db.service", 6, b"checkpoint done")])
    print("The journal, through systemd._reader over libsystemd's sd-journal:")
    print(f"systemd-journal-remote wrote 4 entries to {path.name}.")

    with _reader._Reader(0, files=[str(path)]) as r:
        print("_Reader(files=[...]) opened it; _next() and _get_all() read every entry:")
        while r._next():
            fields = r._get_all()
            print(f"  {wallclock(r._get_realtime())}  {fields['_SYSTEMD_UNIT'].decode():12}"
                  f" priority {fields['PRIORITY'].decode()}  {fields['MESSAGE'].decode()}")
        units = sorted(v.decode() for v in r.query_unique("_SYSTEMD_UNIT"))
        print("query_unique('_SYSTEMD_UNIT'), the values the field takes in the file:", units)

        r.add_match("_SYSTEMD_UNIT=web.service")
        r.add_disjunction()
        r.add_match("PRIORITY=3")
        r.seek_head()
        print("with the matches _SYSTEMD_UNIT=web.service OR PRIORITY=3, libsystemd yields:")
        while r._next():
            print("  ", r._get("MESSAGE").decode())
        r.flush_matches()

        r.seek_tail()
        r._previous()
        timestamp, boot = r._get_monotonic()
        cursor = r._get_cursor()
        print(f"seek_tail() and _previous() reach the last entry: {timestamp} us after the boot"
              f" {boot.hex()};\n  its cursor names it again: test_cursor(cursor) is"
              f" {r.test_cursor(cursor)}")

        r.wait(0)
        write(path, [(b"web.service", 6, b"a new request")], first=4)
        change = r.wait(2_000_000)
        print("the writer appends a fifth entry; wait() wakes up with", CHANGES[change])
        r.seek_cursor(cursor)
        r._next(2)
        print("seek_cursor(cursor) and _next(2) read it:", r._get("MESSAGE").decode())

    journalctl = shutil.which("journalctl")
    if journalctl:
        listed = subprocess.run([journalctl, "--file", str(path), "-o", "cat"], env=tool_env(),
                                capture_output=True, text=True).stdout.splitlines()
        print(f"journalctl --file lists the same {len(listed)} messages:", listed)


def show_logins():
    lists = {"seats": login.seats(), "sessions": login.sessions(),
             "machines": login.machine_names(), "uids": login.uids()}
    print("\nLogins, through systemd.login over libsystemd's sd-login (read-only):")
    print("the login records under /run/systemd:",
          ", ".join(f"{name} {value}" for name, value in lists.items()))
    if not any(lists.values()):
        print("  (all empty: no login manager keeps records on this machine)")
    try:
        with login.Monitor() as m:
            events = m.get_events()
            names = [n for n in ("POLLIN", "POLLPRI", "POLLOUT") if events & getattr(select, n)]
            print(f"login.Monitor() watches them: descriptor {m.fileno()} to poll for"
                  f" {' | '.join(names) or events}; closed again")
    except OSError as e:
        print("login.Monitor() cannot watch them here:", e)


def main():
    folder = Path(tempfile.mkdtemp(prefix="journal-demo-"))
    try:
        show_journal(folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    show_logins()


if __name__ == "__main__":
    main()
