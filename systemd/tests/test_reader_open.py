"""The _reader module, and opening and closing readers."""

import errno
import os

import pytest


def test_module_constants_and_types(reader_module):
    r = reader_module
    assert (r.NOP, r.APPEND, r.INVALIDATE) == (0, 1, 2)
    assert (r.LOCAL_ONLY, r.RUNTIME_ONLY, r.SYSTEM, r.CURRENT_USER, r.OS_ROOT) == (1, 2, 4, 8, 16)
    assert r.SYSTEM == r.SYSTEM_ONLY == 4
    assert r.__version__ == "235"
    assert r.__doc__ == "Class to reads the systemd journal similar to journalctl."
    assert r._Reader.__name__ == "_Reader"
    assert r._Reader.__module__ == "_reader"
    assert r._Reader.__doc__.startswith("_Reader([flags | path | files | namespace]) -> ...")
    assert r.Monotonic.__name__ == "Monotonic"
    assert r.Monotonic.__module__ == "journal"
    assert r._Reader._next.__doc__.startswith("next([skip]) -> bool")
    assert r._Reader._get_all.__doc__.startswith("_get_all() -> dict")
    assert r._Reader._get_monotonic.__doc__.startswith("get_monotonic() -> (timestamp, bootid)")
    assert r._Reader.closed.__doc__ == "True iff journal is closed"


def test_subclass_and_fresh_object_without_init(reader_module):
    class Sub(reader_module._Reader):
        pass

    fresh = Sub.__new__(Sub)
    assert fresh.closed
    # A never-opened reader refuses calls through libsystemd, it never crashes.
    with pytest.raises(OSError) as info:
        fresh.fileno()
    assert info.value.errno == errno.EINVAL
    assert fresh._get_all() == {}
    assert fresh.close() is None


def test_local_journal_opens_with_default_flags(reader_module):
    with reader_module._Reader() as r:
        assert not r.closed
        assert isinstance(r.get_usage(), int)
        assert isinstance(r.has_runtime_files(), bool)
    assert r.closed


def test_open_files_by_path_and_descriptor(reader_module, sample_journal, tmp_path,
                                           write_journal, sample_export):
    other = write_journal(tmp_path / "other.journal", [dict(
        realtime=1600000000000000, monotonic=1, boot="11" * 16,
        fields=[(b"MESSAGE", b"other")])])

    def messages(r):
        out = []
        while r._next():
            out.append(r._get("MESSAGE"))
        return out

    expected = [b"other"] + [e["MESSAGE"][0] for e in sample_export]
    with reader_module._Reader(0, files=[sample_journal, str(other)]) as r:
        assert messages(r) == expected
    fds = [os.open(p, os.O_RDONLY) for p in (sample_journal, other)]
    try:
        with reader_module._Reader(0, files=fds) as r:
            assert messages(r) == expected
    finally:
        # The descriptors pass to the reader, which closes them with the journal.
        for fd in fds:
            try:
                os.close(fd)
            except OSError:
                pass


def test_given_descriptors_closed_by_the_caller_are_left_alone(run_isolated, sample_journal):
    # The reader closes the descriptors it was opened from with the journal.
    # libsystemd aborts the process when one of its descriptors is closed
    # already and crashes on a number given twice: it reads copies, and the
    # reader closes each of the caller's descriptors only while it still names
    # its file. Run in a child, as what this guards against ends the process.
    result = run_isolated(f"""
        import fcntl, os
        from systemd import _reader

        path = {str(sample_journal)!r}

        def is_open(fd):
            try:
                fcntl.fcntl(fd, fcntl.F_GETFD)
                return True
            except OSError:
                return False

        def messages(r):
            out = []
            while r._next():
                out.append(r._get("MESSAGE"))
            return out

        fd = os.open(path, os.O_RDONLY)
        with _reader._Reader(0, files=[fd, fd, fd]) as r:
            print(len(messages(r)), is_open(fd))
        print(is_open(fd))

        fd = os.open(path, os.O_RDONLY)
        r = _reader._Reader(0, files=[fd])
        os.close(fd)
        print(len(messages(r)))
        r.close()

        # The number went to another file meanwhile: that file stays open.
        fd = os.open(path, os.O_RDONLY)
        r = _reader._Reader(0, files=[fd])
        os.close(fd)
        other = os.open("/etc/passwd", os.O_RDONLY)
        print(other == fd)
        r.close()
        print(is_open(other))
        os.close(other)

        # A failed open leaves the caller's descriptors open and no copy behind.
        before = set(os.listdir("/proc/self/fd"))
        fd = os.open(path, os.O_RDONLY)
        other = os.open("/etc/passwd", os.O_RDONLY)
        for files in ([fd, other], [fd, 987654], [fd, "x"]):
            try:
                _reader._Reader(0, files=files)
            except (OSError, TypeError) as e:
                print(type(e).__name__, getattr(e, "errno", None), is_open(fd), is_open(other))
        os.close(fd)
        os.close(other)
        print(sorted(set(os.listdir("/proc/self/fd")) - before))
        """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:9] == [
        "5 True", "False", "5", "True", "True",
        "OSError 74 True True", "OSError 9 True True", "TypeError None True True", "[]"]


def test_open_directory_by_path_and_descriptor(reader_module, sample_journal):
    folder = sample_journal.parent
    with reader_module._Reader(0, path=folder) as r:
        assert r._next()
        assert r._get("MESSAGE") == b"first"
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        with reader_module._Reader(0, path=fd) as r:
            assert r._next()
            assert r._get("MESSAGE") == b"first"
    finally:
        os.close(fd)


def test_empty_files_sequence_opens_an_empty_reader(reader_module):
    for files in ([], ()):
        r = reader_module._Reader(0, files=files)
        assert not r.closed
        assert r._next() is False
        r.close()


@pytest.mark.parametrize("kwargs, exc, message", [
    (dict(path="/tmp", files=["x"]), ValueError,
     "path and files cannot be specified simultaneously"),
    (dict(flags=0, path=2 ** 40), OverflowError, "Value too large"),
    (dict(flags=0, files=[2 ** 40]), OverflowError, "Value too large"),
    (dict(flags=0, files=[3, "/x.journal"]), TypeError, None),
    (dict(flags=0, files=5), TypeError, None),
    (dict(flags=0, files=["a\0b"]), ValueError, None),
    (dict(flags=0, path=object()), TypeError, None),
    (dict(flags=0, namespace=3.5), TypeError, None),
    (dict(flags="x"), TypeError, None),
    (dict(flags=1 << 20), ValueError, "Opening the journal failed"),
    (dict(flags=1, files=[]), ValueError, "Opening the journal failed"),
])
def test_bad_arguments(reader_module, kwargs, exc, message):
    with pytest.raises(exc) as info:
        reader_module._Reader(**kwargs)
    if message:
        assert str(info.value) == message


def test_missing_directory_is_an_oserror(reader_module, tmp_path):
    with pytest.raises(FileNotFoundError) as info:
        reader_module._Reader(0, path=tmp_path / "missing")
    assert info.value.errno == errno.ENOENT
    assert info.value.filename is None


def test_close_is_idempotent_and_context_manager_returns_self(reader_module, sample_journal):
    r = reader_module._Reader(0, files=[sample_journal])
    with r as entered:
        assert entered is r
    assert r.closed
    assert r.close() is None
    assert r.__exit__(None, None, None) is None
    with pytest.raises(OSError):
        r._next()


def _open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def test_second_init_closes_the_old_handle(reader_module, sample_journal):
    r = reader_module._Reader(0, files=[sample_journal])
    r.fileno()
    before = _open_descriptors()
    for _ in range(20):
        r.__init__(0, files=[sample_journal])
        r.fileno()
    assert _open_descriptors() == before
    assert r._next()
    assert r._get("MESSAGE") == b"first"
    # A failed re-open leaves a closed reader, not the old one.
    with pytest.raises(ValueError):
        r.__init__(1 << 20)
    assert r.closed
    r.close()


@pytest.mark.parametrize("subclass", [False, True])
def test_dropped_reader_closes_its_journal(reader_module, sample_journal, subclass):
    cls = type("Sub", (reader_module._Reader,), {}) if subclass else reader_module._Reader
    before = _open_descriptors()
    for _ in range(20):
        cls(0, files=[sample_journal]).fileno()
    assert _open_descriptors() == before


def test_namespace_opens_that_namespaces_files(private_namespace, sample_journal):
    machine = open("/etc/machine-id").read().strip()
    folder = f"/run/log/journal/{machine}.tests"
    result = private_namespace(f"""
        from systemd import _reader
        with _reader._Reader(namespace="tests") as r:
            messages = []
            while r._next():
                messages.append(r._get("MESSAGE"))
        print(messages)
        with _reader._Reader(namespace="absent") as r:
            print(r._next())
        """, setup=f"mkdir -p {folder} && cp {sample_journal} {folder}/system.journal")
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:2] == [
        str([b"first", b"second", b"third", b"fourth", b"fifth"]), "False"]


def _combinations(*flags):
    out = {0}
    for f in flags:
        out |= {c | f for c in out}
    return sorted(out)


@pytest.mark.parametrize("where, allowed, refused", [
    ("local", _combinations(1, 2, 4, 8), [16, 16 | 1]),
    ("path", _combinations(4, 8, 16), [1, 2]),
    ("files", [0], [1, 4, 16]),
    ("namespace", _combinations(1, 2, 4, 8), [16]),
])
def test_flag_combinations(reader_module, sample_journal, where, allowed, refused):
    arguments = {"local": {}, "path": {"path": sample_journal.parent},
                 "files": {"files": [sample_journal]}, "namespace": {"namespace": "tests"}}[where]
    for flags in allowed:
        reader_module._Reader(flags, **arguments).close()
    for flags in refused:
        with pytest.raises(ValueError, match="^Opening the journal failed$"):
            reader_module._Reader(flags, **arguments)


def test_reader_imports_datetime_and_login_imports_nothing(run_isolated):
    result = run_isolated("""
        import sys
        before = set(sys.modules)
        from systemd import login
        print(sorted(set(sys.modules) - before - {"systemd", "systemd.login"}))
        from systemd import _reader
        print("datetime" in sys.modules or "_datetime" in sys.modules)
        """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:2] == ["[]", "True"]
