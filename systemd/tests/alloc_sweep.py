"""The paths the allocation-failure sweep runs for systemd._reader and
systemd.login (./run alloc-sweep systemd)."""

from allocfail import Sweep

BOOT = "0123456789abcdef0123456789abcdef"


def journal(folder):
    from systemd._journal_writer import write_journal
    path = folder / "sweep.journal"
    entries = [(b"web.service", 6, b"listening on :80"), (b"db.service", 3, b"disk almost full"),
               (b"web.service", 4, b"slow request")]
    records = [dict(realtime=1700000000000000 + n * 1000000, monotonic=1000000 + n * 1000, boot=BOOT,
                    fields=[(b"_SYSTEMD_UNIT", unit), (b"PRIORITY", b"%d" % priority), (b"MESSAGE", message)])
               for n, (unit, priority, message) in enumerate(entries)]
    write_journal(path, records).check_returncode()
    return {"journal": str(path)}


SWEEPS = [
    Sweep("journal-import", prepare="import systemd", body="from systemd import _reader"),
    Sweep("journal-read", setup=journal, prepare="from systemd import _reader", body="""
        with _reader._Reader(0, files=[FIXTURE["journal"]]) as r:
            while r._next():
                r._get_all()
                r._get_realtime()
            r.query_unique("_SYSTEMD_UNIT")
            r.add_match("_SYSTEMD_UNIT=web.service")
            r.add_disjunction()
            r.add_match("PRIORITY=3")
            r.seek_head()
            while r._next():
                r._get("MESSAGE")
            r.flush_matches()
            r.seek_tail()
            r._previous()
            r._get_monotonic()
            cursor = r._get_cursor()
            r.test_cursor(cursor)
            r.seek_cursor(cursor)
    """),
    Sweep("login", prepare="import systemd", body="""
        from systemd import login
        login.seats(), login.sessions(), login.machine_names(), login.uids()
        try:
            with login.Monitor() as m:
                m.get_events()
                m.fileno()
        except OSError:
            pass
    """),
]
