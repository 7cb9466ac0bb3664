"""Downloads: Acquire, its items, descriptions and workers, and the reports a
Python progress object receives, fetching the fixture root's archives over
file:, copy: and loopback HTTP."""

import gc
import hashlib
import re
import subprocess
import sys
import threading
import time
import warnings
import weakref
from pathlib import Path

import pytest
from acting_root import acting, acting_root, host_state, loopback  # noqa: F401

ITEM_GONE = "Acquire() has been shut down or the AcquireFile() object has been deallocated."
DESC_GONE = "Acquire has been shutdown"


class Recorder:
    """A progress object that writes down what it is told."""

    def __init__(self, pulse_result=True):
        self.calls = []
        self.pulse_result = pulse_result
        self.kept = []

    def start(self):
        self.calls.append(("start",))

    def stop(self):
        self.calls.append(("stop",))

    def pulse(self, acquire):
        self.calls.append(("pulse",))
        self.acquire = acquire
        return self.pulse_result

    def fetch(self, desc):
        self.calls.append(("fetch", desc.uri))

    def done(self, desc):
        self.calls.append(("done", desc.uri))
        self.kept.append(desc)

    def fail(self, desc):
        self.calls.append(("fail", desc.uri))
        self.kept.append(desc)

    def ims_hit(self, desc):
        self.calls.append(("ims_hit", desc.uri))

    def named(self, name):
        return [call[1:] for call in self.calls if call[0] == name]


class StatusRecorder:
    """A progress object with none of the item methods: it is told by code."""

    def __init__(self):
        self.full = []
        self.short = []

    def update_status_full(self, uri, descr, short_descr, code, file_size, partial_size):
        self.full.append((uri, descr, short_descr, code, file_size, partial_size))

    def update_status(self, uri, descr, short_descr, code):
        self.short.append((uri, descr, short_descr, code))

    def codes(self, uri):
        return [code for u, _, _, code in self.short if u == uri]


@pytest.fixture(scope="module")
def debs(acting_root, apt_pkg):
    """(file name, SHA256, size) of the archive's packages, as its index lists them."""
    index = acting_root.path / "repo/main/Packages"
    return {section["Package"]: (Path(section["Filename"]).name, section["SHA256"], int(section["Size"]))
            for section in apt_pkg.TagFile(str(index))}


@pytest.fixture
def base(acting_root, loopback):
    """The archive's folder as a URI of each scheme."""
    folder = acting_root.path / "repo/main"
    return {"file": f"file:{folder}/", "copy": f"copy:{folder}/", "http": loopback.url("main/"),
            "slow": loopback.url("slow/main/"), "trickle": loopback.url("trickle/main/")}


def queue(apt_pkg, acquire, base, debs, names, destdir, hash_of=None):
    files = []
    for name in names:
        filename, sha256, size = debs[name]
        digest = hash_of(sha256) if hash_of else f"SHA256:{sha256}"
        files.append(apt_pkg.AcquireFile(acquire, base + filename, hash=digest, size=size, descr=name,
                                         short_descr=name, destdir=str(destdir)))
    return files


def test_an_empty_queue_runs_to_continue(apt_pkg, acting):
    acting()
    assert apt_pkg.Acquire().run() == apt_pkg.Acquire.RESULT_CONTINUE
    assert apt_pkg.Acquire(None).run() == apt_pkg.Acquire.RESULT_CONTINUE


@pytest.mark.parametrize("scheme", ["file", "copy", "http"])
def test_files_arrive_checked_against_their_hashes(apt_pkg, acting, base, debs, tmp_path, scheme):
    acting()
    progress = Recorder()
    acquire = apt_pkg.Acquire(progress)
    names = ["hello-fixture", "hello-lib", "small000"]
    files = queue(apt_pkg, acquire, base[scheme], debs, names, tmp_path)
    assert acquire.total_needed == sum(debs[n][2] for n in names)
    assert acquire.run() == apt_pkg.Acquire.RESULT_CONTINUE
    for name, item in zip(names, files):
        assert item.status == apt_pkg.AcquireItem.STAT_DONE
        assert item.complete
        assert hashlib.sha256(Path(item.destfile).read_bytes()).hexdigest() == debs[name][1]
    uris = [base[scheme] + debs[n][0] for n in names]
    assert sorted(u for (u,) in progress.named("done")) == sorted(uris)
    assert progress.calls[0] == ("start",)
    assert progress.calls[-1] == ("stop",)


def test_a_wrong_hash_fails_the_item(apt_pkg, acting, base, debs, tmp_path):
    acting()
    progress = Recorder()
    acquire = apt_pkg.Acquire(progress)
    [bad] = queue(apt_pkg, acquire, base["http"], debs, ["small001"], tmp_path, hash_of=lambda h: "SHA256:" + "0" * 64)
    [good] = queue(apt_pkg, acquire, base["http"], debs, ["small002"], tmp_path)
    assert acquire.run() == apt_pkg.Acquire.RESULT_CONTINUE
    assert bad.status == apt_pkg.AcquireItem.STAT_AUTH_ERROR
    assert "Hash Sum mismatch" in bad.error_text
    assert good.status == apt_pkg.AcquireItem.STAT_DONE
    assert progress.named("fail") == [(base["http"] + debs["small001"][0],)]


def test_codes_reach_an_object_without_item_methods(apt_pkg, acting, base, debs, tmp_path):
    acting()
    progress = StatusRecorder()
    acquire = apt_pkg.Acquire(progress)
    files = queue(apt_pkg, acquire, base["http"], debs, ["small003"], tmp_path)
    files += queue(apt_pkg, acquire, base["http"], debs, ["small004"], tmp_path, hash_of=lambda h: "SHA256:" + "1" * 64)
    missing = apt_pkg.AcquireFile(acquire, base["http"] + "no-such.deb", descr="missing", short_descr="m",
                                  destdir=str(tmp_path))
    acquire.run()
    good_uri = base["http"] + debs["small003"][0]
    bad_uri = base["http"] + debs["small004"][0]
    assert progress.codes(good_uri)[-1] == 0
    assert 1 in progress.codes(good_uri)
    assert progress.codes(bad_uri)[-1] == 2
    assert progress.codes(missing.desc_uri) == [2]
    assert "404" in missing.error_text
    # The full form carries the sizes as well.
    full = [entry for entry in progress.full if entry[0] == good_uri and entry[3] == 0]
    assert full == [(good_uri, "small003", "small003", 0, debs["small003"][2], 0)]


@pytest.mark.parametrize("result, expected", [
    (None, 0), (True, 0), (1, 0), ("yes", 0), (2.5, 0), (False, 2), (0, 2),
], ids=repr)
def test_pulse_result_decides_whether_the_download_goes_on(apt_pkg, acting, base, debs, tmp_path, result, expected):
    acting()
    acquire = apt_pkg.Acquire(Recorder(pulse_result=result))
    files = queue(apt_pkg, acquire, base["slow"], debs, ["small005"], tmp_path)
    assert acquire.run(10000) == expected


def test_an_object_of_the_old_interface_cancels_at_the_first_pulse(apt_pkg, acting, base, debs, tmp_path):
    acting()
    progress = Recorder()
    progress.updateStatus = None
    acquire = apt_pkg.Acquire(progress)
    files = queue(apt_pkg, acquire, base["slow"], debs, ["small006"], tmp_path)
    assert acquire.run(10000) == apt_pkg.Acquire.RESULT_CANCELLED
    assert progress.named("pulse") == []


def ticks_during(run, look=lambda: None):
    """What look() gave each time a second thread got to run Python while
    run() ran."""
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(look())
            time.sleep(0.001)

    thread = threading.Thread(target=tick)
    thread.start()
    time.sleep(0.05)
    before = len(ticks)
    run()
    during = ticks[before:]
    stop.set()
    thread.join()
    return during


@pytest.mark.parametrize("progress", ["recorder", "none"])
def test_other_threads_run_while_a_progress_object_downloads(apt_pkg, acting, base, debs, tmp_path, progress):
    acting()
    acquire = apt_pkg.Acquire(Recorder() if progress == "recorder" else None)
    files = queue(apt_pkg, acquire, base["slow"], debs, ["small007"], tmp_path)
    assert len(ticks_during(acquire.run)) > 20


def size_of(path):
    try:
        return path.stat().st_size
    except FileNotFoundError:
        return None


def test_without_a_progress_object_the_lock_is_kept(apt_pkg, acting, base, debs, tmp_path):
    """Another thread may run as run() begins and as it ends, however long
    those take on a loaded machine, but never while the body arrives, which
    the server sends in pieces with pauses between them."""
    acting()
    acquire = apt_pkg.Acquire()
    filename, _, size = debs["small007"]
    [file] = queue(apt_pkg, acquire, base["trickle"], debs, ["small007"], tmp_path)
    seen = ticks_during(acquire.run, lambda: size_of(tmp_path / filename))
    assert file.status == apt_pkg.AcquireItem.STAT_DONE
    assert set(seen) <= {None, size}


def test_reports_kept_past_their_run_raise(apt_pkg, acting, base, debs, tmp_path):
    acting()
    progress = Recorder()
    acquire = apt_pkg.Acquire(progress)
    [file] = queue(apt_pkg, acquire, base["http"], debs, ["hello-lib"], tmp_path)
    acquire.run()
    [desc] = progress.kept
    with pytest.raises(ValueError, match=f"^{DESC_GONE}$"):
        desc.uri
    item = desc.owner
    assert isinstance(item, apt_pkg.AcquireItem)
    assert item.status == apt_pkg.AcquireItem.STAT_DONE
    acquire.shutdown()
    for wrapper in (item, file):
        with pytest.raises(ValueError, match=f"^{re.escape(ITEM_GONE)}$"):
            wrapper.status
    with pytest.raises(ValueError):
        repr(file)
    assert acquire.items == []
    del file, item, desc
    gc.collect()


def test_items_are_listed_as_new_plain_item_objects(apt_pkg, acting, base, debs, tmp_path):
    acting()
    acquire = apt_pkg.Acquire()
    [file] = queue(apt_pkg, acquire, base["http"], debs, ["small000"], tmp_path)
    first, second = acquire.items[0], acquire.items[0]
    assert type(first) is apt_pkg.AcquireItem
    assert first is not second
    assert first.desc_uri == file.desc_uri
    file.id = 7
    assert first.id == 7
    assert repr(first).startswith("<apt_pkg.AcquireItem object:Status: 0 Complete: 0 Local: 0 IsTrusted: ")
    assert f"DescURI: '{file.desc_uri}' ID:7 ErrorText: ''>" in repr(first)


def test_item_id_takes_integers_only(apt_pkg, acting, base, debs, tmp_path):
    acting()
    [file] = queue(apt_pkg, apt_pkg.Acquire(), base["http"], debs, ["small000"], tmp_path)
    with pytest.raises(TypeError, match="^value must be integer.$"):
        file.id = "7"
    with pytest.raises(OverflowError):
        file.id = -1
    with pytest.raises(TypeError):
        del file.id


def test_mode_warns_and_names_the_subprocess(apt_pkg, acting, base, debs, tmp_path):
    acting()
    [file] = queue(apt_pkg, apt_pkg.Acquire(), base["http"], debs, ["small000"], tmp_path)
    with pytest.warns(DeprecationWarning, match="active_subprocess"):
        assert file.mode == file.active_subprocess
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning):
            file.mode


@pytest.mark.parametrize("hash_value, message", [
    (None, "'hash' value must be an apt_pkg.HashStringList or a string"),
    (5, "'hash' value must be an apt_pkg.HashStringList or a string"),
])
def test_a_hash_of_another_kind_is_refused(apt_pkg, acting, hash_value, message):
    acting()
    with pytest.raises(TypeError, match=message):
        apt_pkg.AcquireFile(apt_pkg.Acquire(), "http://127.0.0.1/x", hash=hash_value)


def test_an_empty_hash_or_a_hash_list_is_taken(apt_pkg, acting, base, debs, tmp_path):
    acting()
    acquire = apt_pkg.Acquire()
    filename, sha256, size = debs["small001"]
    (tmp_path / "a").mkdir()
    unchecked = apt_pkg.AcquireFile(acquire, base["http"] + filename, hash="", destdir=str(tmp_path / "a"))
    listed = apt_pkg.HashStringList()
    listed.append(apt_pkg.HashString("SHA256", sha256))
    checked = apt_pkg.AcquireFile(acquire, base["http"] + filename, hash=listed, size=size,
                                  destfile=str(tmp_path / "b.deb").encode())
    assert acquire.run() == 0
    assert unchecked.status == checked.status == apt_pkg.AcquireItem.STAT_DONE
    assert (tmp_path / "b.deb").read_bytes() == Path(unchecked.destfile).read_bytes()


def test_the_owner_must_be_an_acquire(apt_pkg, acting):
    acting()
    with pytest.raises(TypeError):
        apt_pkg.AcquireFile(object(), "http://127.0.0.1/x")


def test_workers_and_their_items_during_and_after_a_run(apt_pkg, acting, base, debs, tmp_path):
    acting()
    seen = []

    class Watcher(Recorder):
        def pulse(self, acquire):
            for worker in acquire.workers:
                item = worker.current_item
                seen.append((worker, worker.status, item and item.uri, worker.total_size))
                if item is not None:
                    self.kept.append(item)
            return True

    acquire_progress = Watcher()
    acquire = apt_pkg.Acquire(acquire_progress)
    files = queue(apt_pkg, acquire, base["trickle"], debs, ["small002"], tmp_path)
    acquire.run(10000)
    assert seen
    assert all(isinstance(status, str) for _, status, _, _ in seen)
    current = [(uri, size) for _, _, uri, size in seen if uri is not None]
    assert (base["trickle"] + debs["small002"][0], debs["small002"][2]) in current
    worker = seen[0][0]
    with pytest.raises(ValueError, match="AcquireWorker"):
        worker.status
    desc = acquire_progress.kept[0]
    assert desc.owner.desc_uri == base["trickle"] + debs["small002"][0]
    with pytest.raises(ValueError, match=f"^{DESC_GONE}$"):
        desc.uri


def test_a_run_refuses_to_run_or_shut_down_again_inside(apt_pkg, acting, base, debs, tmp_path):
    acting()
    errors = []

    class Meddler(Recorder):
        def pulse(self, acquire):
            for call in (acquire.run, acquire.shutdown):
                try:
                    call()
                except RuntimeError as exc:
                    errors.append(str(exc))
            return True

    acquire = apt_pkg.Acquire(Meddler())
    [file] = queue(apt_pkg, acquire, base["slow"], debs, ["small003"], tmp_path)
    assert acquire.run(10000) == 0
    assert file.status == apt_pkg.AcquireItem.STAT_DONE
    assert errors
    assert set(errors) == {"Acquire() object: not while it runs."}


def test_another_thread_is_kept_off_a_running_download(apt_pkg, acting, base, debs, tmp_path):
    acting()
    started = threading.Event()
    outcome = []

    class Starter(Recorder):
        def start(self):
            started.set()

    acquire = apt_pkg.Acquire(Starter())
    [file] = queue(apt_pkg, acquire, base["slow"], debs, ["small004"], tmp_path)

    def meddle():
        started.wait()
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                acquire.items
                file.status
            except RuntimeError as exc:
                outcome.append(str(exc))
                return
            time.sleep(0.001)

    thread = threading.Thread(target=meddle)
    thread.start()
    acquire.run(10000)
    thread.join()
    assert outcome == ["Acquire() object: a download on another thread is working on it."]


def lock_is_free(path):
    code = ("import fcntl, sys\nf = open(sys.argv[1], 'w')\n"
            "fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)\n")
    return subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True).returncode == 0


class WeakAcquire:
    """Made in the tests: apt_pkg.Acquire itself takes no weak references."""

    def __new__(cls, apt_pkg, *args):
        return type("Watched", (apt_pkg.Acquire,), {})(*args)


def test_an_acquire_with_a_progress_object_goes_with_it(apt_pkg, acting, base, debs, tmp_path):
    acting()
    progress = Recorder()
    acquire = WeakAcquire(apt_pkg, progress)
    acquire.get_lock(str(tmp_path))
    files = queue(apt_pkg, acquire, base["http"], debs, ["small005"], tmp_path)
    acquire.run()
    assert progress.acquire is acquire  # pulse() got the very object: a cycle through the adaptor
    assert not lock_is_free(tmp_path / "lock")
    refs = [weakref.ref(progress), weakref.ref(acquire)]
    del progress, acquire, files
    gc.collect()
    assert [ref() for ref in refs] == [None, None]
    assert lock_is_free(tmp_path / "lock")


def test_get_lock_fails_with_the_library_error(apt_pkg, acting, tmp_path):
    acting()
    with pytest.raises(apt_pkg.Error):
        apt_pkg.Acquire().get_lock(str(tmp_path / "missing" / "deeper"))


def test_a_file_in_a_cycle_is_collected(apt_pkg, acting, base, debs, tmp_path):
    acting()

    class Held(apt_pkg.AcquireFile):
        pass

    acquire = WeakAcquire(apt_pkg, Recorder())
    file = Held(acquire, base["http"] + debs["small006"][0], destdir=str(tmp_path))
    file.me = file
    acquire_ref, file_ref = weakref.ref(acquire), weakref.ref(file)
    del file
    gc.collect()
    assert file_ref() is None
    assert acquire_ref().items == []
    del acquire
    gc.collect()
    assert acquire_ref() is None


class Raising(Recorder):
    """A Recorder whose method `where` raises `error` once it recorded the call."""

    def __init__(self, where, error):
        super().__init__()
        self.where, self.error = where, error

    def _raise_in(self, name):
        if name == self.where:
            raise self.error

    def start(self):
        super().start()
        self._raise_in("start")

    def stop(self):
        super().stop()
        self._raise_in("stop")

    def pulse(self, acquire):
        result = super().pulse(acquire)
        self._raise_in("pulse")
        return result

    def fetch(self, desc):
        super().fetch(desc)
        self._raise_in("fetch")

    def done(self, desc):
        super().done(desc)
        self._raise_in("done")


@pytest.fixture
def silent_server():
    """An HTTP address whose server takes the connection and never answers."""
    import socket
    with socket.create_server(("127.0.0.1", 0)) as listener:
        yield f"http://127.0.0.1:{listener.getsockname()[1]}/"


# An exception from a download report cancels the download, as pulse()
# answering False does: run() raises it once the library has stopped, long
# before a server that never answers would time out, or a slow body arrives.
# stop() is still told.
@pytest.mark.parametrize("where, server, error", [
    ("start", "silent", RuntimeError("in start")),
    ("fetch", "trickle", RuntimeError("in fetch")),
    ("pulse", "silent", KeyboardInterrupt()),
    ("done", "http", RuntimeError("in done")),
    ("stop", "http", RuntimeError("in stop")),
])
def test_an_exception_from_a_report_cancels_the_download(apt_pkg, acting, base, silent_server, debs, tmp_path,
                                                         where, server, error):
    acting()
    progress = Raising(where, error)
    acquire = apt_pkg.Acquire(progress)
    files = queue(apt_pkg, acquire, silent_server if server == "silent" else base[server], debs, ["small007"],
                  tmp_path)
    started = time.monotonic()
    with pytest.raises(type(error)) as raised:
        acquire.run(10000)
    assert raised.value is error
    assert time.monotonic() - started < 10
    assert progress.named(where)
    assert progress.calls[-1] == ("stop",)
    if where in ("start", "fetch", "pulse"):
        assert files[0].status != apt_pkg.AcquireItem.STAT_DONE
        assert progress.named("done") == []
