"""Waiting for journal changes, the poll interface, and use from threads."""

import select
import threading
import time

import pytest
from native_testing import wait_until

from journal_data import BOOT_A

NEW_ENTRY = [dict(realtime=1750000000000000, monotonic=9000000, boot=BOOT_A,
                  fields=[(b"MESSAGE", b"late"), (b"UNIT", b"z.service")])]


@pytest.fixture
def live_journal(tmp_path, write_journal, reader_module):
    """A reader over a file of its own, settled (the first wait after opening
    reports the initial load)."""
    path = write_journal(tmp_path / "live.journal", NEW_ENTRY)
    r = reader_module._Reader(0, files=[str(path)])
    r.wait(0)
    yield r, path
    r.close()


def test_wait_reports_nop_then_append_live(live_journal, write_journal, reader_module):
    r, path = live_journal
    assert r.wait(0) == reader_module.NOP
    r.seek_tail()
    assert r._previous()
    assert r._get("MESSAGE") == b"late"
    write_journal(path, NEW_ENTRY)
    assert r.wait(5_000_000) == reader_module.APPEND
    assert r._next()
    assert r._get("MESSAGE") == b"late"
    assert r.process() == reader_module.NOP


def test_new_file_in_a_watched_directory_invalidates(tmp_path, write_journal, reader_module):
    folder = tmp_path / "dir"
    folder.mkdir()
    with reader_module._Reader(0, path=folder) as r:
        r.wait(0)
        assert r.wait(0) == reader_module.NOP
        assert r._next() is False
        write_journal(folder / "new.journal", NEW_ENTRY)
        assert r.wait(5_000_000) == reader_module.INVALIDATE
        assert r._next()
        assert r._get("MESSAGE") == b"late"


def test_poll_interface(live_journal, write_journal, reader_module):
    r, path = live_journal
    fd = r.fileno()
    assert fd >= 0
    assert r.fileno() == fd
    assert isinstance(r.reliable_fd(), bool)
    assert r.get_events() & select.POLLIN
    timeout = r.get_timeout()
    if timeout is None:
        assert r.get_timeout_ms() == -1
    else:
        assert isinstance(timeout, int)
        assert r.get_timeout_ms() >= 0
    write_journal(path, NEW_ENTRY)
    poller = select.poll()
    poller.register(fd, r.get_events())
    assert poller.poll(5000)
    assert r.process() == reader_module.APPEND


def test_wait_with_a_timeout_returns_nop(live_journal, reader_module):
    r, _ = live_journal
    start = time.monotonic()
    assert r.wait(200_000) == reader_module.NOP
    assert time.monotonic() - start >= 0.15


def _wait_until_busy(r, seconds=10):
    def busy():
        try:
            r.get_events()
        except RuntimeError:
            return True
        return False
    return wait_until(busy, seconds)


def test_close_while_another_thread_waits_is_refused(live_journal, write_journal,
                                                    reader_module):
    r, path = live_journal
    results = []
    waiter = threading.Thread(target=lambda: results.append(r.wait(-1)))
    waiter.start()
    try:
        assert _wait_until_busy(r)
        for call in (r.close, r._next, lambda: r.__exit__(None, None, None),
                     lambda: r.__init__(0, files=[str(path)]), r._get_all):
            with pytest.raises(RuntimeError, match="^Reader is in use by another thread$"):
                call()
        assert not r.closed
    finally:
        write_journal(path, NEW_ENTRY)
        waiter.join(10)
    assert results == [reader_module.APPEND]
    r.close()
    assert r.closed


@pytest.mark.parametrize("call", ["wait", "close", "reopen", "next"])
def test_init_holds_the_reader_while_it_converts_its_arguments(live_journal, reader_module,
                                                               call):
    # A path's __fspath__ runs Python code in the middle of __init__, after the
    # old handle is closed and before the new one is stored: a call started
    # then, by another thread or by the callback itself, is refused.
    r, path = live_journal
    calls = {"wait": lambda: r.wait(0), "close": r.close, "next": r._next,
             "reopen": lambda: r.__init__(0, files=[str(path)])}
    outcomes = []

    def attempt():
        try:
            calls[call]()
            outcomes.append("ran")
        except RuntimeError as e:
            outcomes.append(str(e))

    class SlowPath:
        def __fspath__(self):
            attempt()
            other = threading.Thread(target=attempt)
            other.start()
            other.join()
            return str(path)

    r.__init__(0, files=[SlowPath()])
    assert outcomes == ["Reader is in use by another thread"] * 2
    assert not r.closed
    assert r._next()
    assert r._get("MESSAGE") == b"late"
    r.close()
    assert r.closed


def test_wait_releases_the_interpreter_lock(live_journal):
    r, _ = live_journal
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.01)

    t = threading.Thread(target=tick)
    t.start()
    try:
        r.wait(300_000)
    finally:
        stop.set()
        t.join()
    assert len(ticks) >= 5
