"""Moving through a journal and reading entries, checked against journalctl."""

import errno
import sys

import pytest

from journal_data import BOOT_A, BOOT_B, parse_export


def entries_of(r):
    out = []
    while r._next():
        out.append(r._get_all())
    return out


def as_lists(fields):
    return {k: v if isinstance(v, list) else [v] for k, v in fields.items()}


def test_every_entry_agrees_with_journalctl(open_sample, sample_export):
    r = open_sample()
    r.data_threshold = 0
    count = 0
    while r._next():
        oracle = sample_export[count]
        fields = r._get_all()
        assert as_lists(fields) == {k: v for k, v in oracle.items() if not k.startswith("__")}
        assert r._get_realtime() == int(oracle["__REALTIME_TIMESTAMP"][0])
        mono = r._get_monotonic()
        assert mono.timestamp == mono[0] == int(oracle["__MONOTONIC_TIMESTAMP"][0])
        assert mono.bootid == mono[1] == bytes.fromhex(oracle["_BOOT_ID"][0].decode())
        assert len(mono.bootid) == 16
        assert r._get_cursor() == oracle["__CURSOR"][0].decode()
        count += 1
    assert count == len(sample_export) == 5


def test_repeated_fields_binary_values_and_single_values(open_sample):
    r = open_sample()
    assert r._next()
    fields = r._get_all()
    assert fields["REPEAT"] == [b"one", b"two"]
    # One-byte and empty values are shared objects: still three values.
    assert sorted(fields["FLAG"]) == [b"", b"1", b"2"]
    assert fields["BIN"] == b"x\x00y\nz\xff"
    assert fields["MESSAGE"] == b"first"
    assert type(fields["MESSAGE"]) is bytes
    assert r._get("REPEAT") == b"one"
    assert r._get("BIN") == b"x\x00y\nz\xff"


def wide_entry(width):
    """Fields past one batch of the reader's gathering, with a name that
    repeats on both sides of it."""
    fields = [(b"FIELD_%03d" % i, b"value %d" % i) for i in range(width)]
    fields[3:3] = [(b"REPEAT", b"early")]
    fields[width // 2:width // 2] = [(b"REPEAT", b"middle")]
    fields.append((b"REPEAT", b"late"))
    return dict(realtime=1700000000000000, monotonic=1000000, boot=BOOT_A, fields=fields)


@pytest.mark.parametrize("width", [30, 31, 32, 33, 100])
def test_wide_entries_agree_with_journalctl(reader_module, write_journal, journalctl, tmp_path,
                                            width):
    path = write_journal(tmp_path / "wide.journal", [wide_entry(width)])
    oracle = parse_export(journalctl("--file", path, "-o", "export"))[0]
    with reader_module._Reader(0, files=[str(path)]) as r:
        assert r._next()
        fields = r._get_all()
    assert as_lists(fields) == {k: v for k, v in oracle.items() if not k.startswith("__")}
    assert len(fields["REPEAT"]) == 3


def twin_entries(value_of):
    return [dict(realtime=1700000000000000 + i, monotonic=1000000 + i, boot=BOOT_A,
                 fields=[(b"MESSAGE", value_of(i)), (b"UNIT", value_of(i % 3))])
            for i in range(20)]


def test_remembered_fields_follow_the_file_not_the_address(reader_module, write_journal,
                                                           tmp_path):
    # Two files laid out alike whose values differ in their bytes alone: a
    # closed file's mapping may well come back at the same address for the
    # other, so a field is only handed out again when its bytes still match.
    values = {"a": lambda i: b"a-%04d" % i, "b": lambda i: b"b-%04d" % i}
    paths = {k: write_journal(tmp_path / f"{k}.journal", twin_entries(v))
             for k, v in values.items()}
    for which in "abab":
        for _ in range(3):
            with reader_module._Reader(0, files=[str(paths[which])]) as r:
                got = entries_of(r)
            assert [e["MESSAGE"] for e in got] == [values[which](i) for i in range(20)]
            assert [e["UNIT"] for e in got] == [values[which](i % 3) for i in range(20)]


def test_remembered_fields_are_let_go_when_the_last_journal_closes(reader_module, write_journal,
                                                                   tmp_path):
    path = str(write_journal(tmp_path / "a.journal", twin_entries(lambda i: b"a-%04d" % i)))
    with reader_module._Reader(0, files=[path]) as r:
        units = [e["UNIT"] for e in entries_of(r)]
        other = reader_module._Reader(0, files=[path])
    kept = next(u for i, u in enumerate(units) if any(u is v for v in units[:i]))  # handed out again
    held = sys.getrefcount(kept)
    other.close()
    assert sys.getrefcount(kept) == held - 1


@pytest.mark.parametrize("args, kwargs, exc, message", [
    ((1, 2), {}, TypeError, "next() takes at most 1 argument (2 given)"),
    ((), {"skip": 1}, TypeError, "_Reader._next() takes no keyword arguments"),
    ((1.0,), {}, TypeError, "'float' object cannot be interpreted as an integer"),
    (("1",), {}, TypeError, "'str' object cannot be interpreted as an integer"),
    ((2 ** 64,), {}, OverflowError, "int too big to convert"),
])
def test_next_argument_errors(open_sample, args, kwargs, exc, message):
    r = open_sample()
    for call in (r._next, lambda *a, **k: r._next(*a, **k)):
        with pytest.raises(exc) as info:
            call(*args, **kwargs)
        assert str(info.value) == message
    with pytest.raises(TypeError, match=r"^previous\(\) takes at most 1 argument \(2 given\)$"):
        r._previous(1, 2)


def test_get_errors(open_sample):
    r = open_sample()
    r._next()
    with pytest.raises(KeyError) as info:
        r._get("NOT_THERE")
    assert info.value.args == ("NOT_THERE",)
    with pytest.raises(ValueError, match="^field name is not valid$"):
        r._get("bad name")
    with pytest.raises(TypeError):
        r._get(b"MESSAGE")
    with pytest.raises(ValueError):
        r._get("MESS\0AGE")


def test_next_previous_and_skips(open_sample):
    r = open_sample()
    message = lambda: r._get("MESSAGE")  # noqa: E731
    assert r._next()
    assert message() == b"first"
    assert r._next(3)
    assert message() == b"fourth"
    assert r._previous(2)
    assert message() == b"second"
    assert r._next(-1)
    assert message() == b"first"
    assert r._previous() is False
    assert r._next(10) is True   # moved, if not that far
    assert message() == b"fifth"
    assert r._next() is False
    r.seek_head()
    assert r._next(2)
    assert message() == b"second"
    assert r._previous(3) is True
    assert message() == b"first"
    for call in (r._next, r._previous):
        with pytest.raises(ValueError, match="^skip must be nonzero$"):
            call(0)


def test_previous_calls_a_subclass_next(reader_module, sample_journal):
    calls = []

    class Sub(reader_module._Reader):
        def _next(self, skip=1):
            calls.append(skip)
            return super()._next(skip)

    with Sub(0, files=[sample_journal]) as r:
        r.seek_tail()
        assert r._previous(3) is True
        assert calls == [-3]


def test_previous_looks_next_up_under_one_interned_name(reader_module, sample_journal):
    """The interpreter's type attribute cache keeps every name it is asked
    for: a name made for each call would stay behind, a block a call."""
    names = []

    class Sub(reader_module._Reader):
        def __getattribute__(self, name):
            if name == "_next":
                names.append(name)
            return super().__getattribute__(name)

    with Sub(0, files=[sample_journal]) as r:
        r.seek_tail()
        assert r._previous() and r._previous()
    assert len(names) == 2 and names[0] is names[1] is sys.intern("_next")


@pytest.mark.parametrize("skip", [-(2 ** 63), 2 ** 63 - 1, -(2 ** 63) + 1, 2 ** 31])
def test_extreme_skip_counts_fail_cleanly(open_sample, skip):
    r = open_sample()
    r.seek_tail()
    try:
        result = r._next(skip)
    except OSError as e:
        assert e.errno == errno.ERANGE
    else:
        assert isinstance(result, bool)
    with pytest.raises(OverflowError):
        r._next(2 ** 63)
    with pytest.raises(OverflowError):
        r._previous(-(2 ** 63))   # negates to 2**63, which _next refuses


def test_previous_of_most_negative_count(run_isolated):
    # Would overflow when negated in C.
    result = run_isolated("""
        from systemd import _reader
        r = _reader._Reader(0, files=[])
        try:
            r._previous(-(2 ** 63))
        except OverflowError:
            print("overflow")
        try:
            print(r._next(-(2 ** 63)))
        except OSError as e:
            print("oserror", e.errno)
        """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split()[0] == "overflow"


def test_seeks(open_sample, sample_export):
    r = open_sample()
    message = lambda: r._get("MESSAGE")  # noqa: E731
    r.seek_tail()
    assert r._previous()
    assert message() == b"fifth"
    r.seek_head()
    assert r._next()
    assert message() == b"first"
    r.seek_realtime(1700000002000000)
    assert r._next()
    assert message() == b"third"
    r.seek_monotonic(500000, BOOT_B)
    assert r._next()
    assert message() == b"fourth"
    r.seek_monotonic(2000000, BOOT_A)
    assert r._next()
    assert message() == b"second"
    assert r._get_start() == 1700000000000000
    assert r._get_end() == 1700000004000000
    with pytest.raises(ValueError, match="^Invalid bootid$"):
        r.seek_monotonic(0, "not-a-boot-id")
    # Without a boot id the current boot is used: the sample has none of it.
    r.seek_monotonic(0)


def test_cursors_agree_with_journalctl(open_sample, sample_journal, journalctl, sample_export):
    r = open_sample()
    r._next(3)
    cursor = r._get_cursor()
    assert cursor == sample_export[2]["__CURSOR"][0].decode()
    assert r.test_cursor(cursor) is True
    r._next()
    assert r.test_cursor(cursor) is False
    r.seek_cursor(cursor)
    assert r._next()
    assert r.test_cursor(cursor)
    assert r._get("MESSAGE") == b"third"
    after = parse_export(journalctl("--file", sample_journal, "--after-cursor", cursor,
                                    "-o", "export"))
    assert [e["MESSAGE"][0] for e in after] == [b"fourth", b"fifth"]
    with pytest.raises(ValueError, match="^Invalid cursor$"):
        r.seek_cursor("garbage")
    with pytest.raises(OSError) as info:
        r.test_cursor("garbage")
    assert info.value.errno == errno.EINVAL


@pytest.mark.parametrize("matches, cli", [
    ([b"UNIT=a.service"], ["UNIT=a.service"]),
    ([b"UNIT=a.service", b"UNIT=c.service"], ["UNIT=a.service", "UNIT=c.service"]),
    ([b"UNIT=b.service", b"PRIORITY=6"], ["UNIT=b.service", "PRIORITY=6"]),
    ([b"UNIT=a.service", None, b"PRIORITY=3"], ["UNIT=a.service", "+", "PRIORITY=3"]),
    ([b"PRIORITY=6", "and", b"UNIT=c.service", None, b"UNIT=b.service"],
     ["PRIORITY=6", "UNIT=c.service", "UNIT=b.service"]),
    ([b"UNIT=nothing.service"], ["UNIT=nothing.service"]),
])
def test_matches_agree_with_journalctl(open_sample, sample_journal, journalctl, matches, cli):
    r = open_sample()
    for m in matches:
        if m is None:
            r.add_disjunction()
        elif m == "and":
            r.add_conjunction()
        else:
            r.add_match(m)
    ours = [e["MESSAGE"] for e in entries_of(r)]
    oracle = parse_export(journalctl("--file", sample_journal, "-o", "export", *cli))
    assert ours == [e["MESSAGE"][0] for e in oracle]
    r.flush_matches()
    r.seek_head()
    assert len(entries_of(r)) == 5


def test_add_match_forms_and_errors(open_sample):
    r = open_sample()
    r.add_match("UNIT=c.service", ignored="keywords")
    assert [e["MESSAGE"] for e in entries_of(r)] == [b"fifth"]
    r.flush_matches()
    r.seek_head()
    r.add_match(b"UNIT=c.service")
    assert [e["MESSAGE"] for e in entries_of(r)] == [b"fifth"]
    for bad in ("NOEQUALS", "=value", b""):
        with pytest.raises(ValueError, match="^Invalid match$"):
            r.add_match(bad)
    with pytest.raises(TypeError):
        r.add_match(5)
    with pytest.raises(TypeError):
        r.add_match()


def test_query_unique_agrees_with_journalctl(open_sample, sample_journal, journalctl):
    r = open_sample()
    r.add_match("UNIT=a.service")  # ignored by the query
    for field in ("UNIT", "PRIORITY", "REPEAT", "MESSAGE_ID", "ABSENT"):
        oracle = set(journalctl("--file", sample_journal, "-F", field).splitlines())
        assert r.query_unique(field) == oracle
    assert all(type(v) is bytes for v in r.query_unique("UNIT"))
    with pytest.raises(ValueError, match="^Invalid field name$"):
        r.query_unique("bad name")


def test_enumerate_fields(open_sample, sample_export):
    r = open_sample()
    names = r.enumerate_fields()
    expected = {k for e in sample_export for k in e if not k.startswith("__")}
    assert names == expected
    assert all(type(n) is str for n in names)


def test_data_threshold(open_sample):
    r = open_sample()
    assert r.data_threshold == 65536
    r._next(3)
    # The threshold is a hint to libsystemd: it may return more than asked.
    assert len(r._get("BIG")) >= 65536
    r.data_threshold = 0
    assert r.data_threshold == 0
    assert r._get("BIG") == b"0123456789" * 10000
    assert r._get_all()["BIG"] == b"0123456789" * 10000
    with pytest.raises(TypeError, match="^Data threshold must be an int$"):
        r.data_threshold = "10"
    with pytest.raises(AttributeError, match="^Cannot delete data threshold$"):
        del r.data_threshold
    with pytest.raises(OverflowError):
        r.data_threshold = 2 ** 70
    assert r.data_threshold == 0

    class Size(int):
        pass

    r.data_threshold = Size(100)
    assert r.data_threshold == 100


def test_runtime_and_persistent_files(open_sample):
    r = open_sample()
    # Both are told by where libsystemd found the files; the sample is neither
    # under /run nor under /var.
    assert r.has_runtime_files() is False
    assert type(r.has_persistent_files()) is bool


def test_reads_without_a_current_entry(open_sample):
    r = open_sample()
    assert r._get_all() == {}
    for call in (r._get_realtime, r._get_monotonic, r._get_cursor):
        with pytest.raises(OSError):
            call()
    with pytest.raises(OSError):
        r._get("MESSAGE")


def test_closed_reader_refuses_every_call(reader_module):
    r = reader_module._Reader(0, files=[])
    r.close()
    refused = [r.fileno, r.reliable_fd, r.get_events, r.get_timeout, r.get_timeout_ms,
               r.get_usage, r._next, r._previous, r._get_realtime, r._get_monotonic,
               r.add_disjunction, r.add_conjunction, r.seek_head, r.seek_tail,
               r._get_start, r._get_end, r.process, r._get_cursor, r.enumerate_fields,
               r.has_runtime_files, r.has_persistent_files, r.get_catalog,
               lambda: r._get("MESSAGE"), lambda: r.add_match("A=b"),
               lambda: r.seek_realtime(0), lambda: r.seek_monotonic(0, BOOT_A),
               lambda: r.wait(0), lambda: r.test_cursor("s=1"),
               lambda: r.query_unique("A"), lambda: r.seek_cursor("s=1"),
               lambda: r.data_threshold]
    for call in refused:
        with pytest.raises((OSError, ValueError)):
            call()
    assert r._get_all() == {}
    assert r.flush_matches() is None
    with pytest.raises(OSError):
        r.data_threshold = 5
