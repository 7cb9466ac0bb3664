"""ArArchive and ArMember: members agree with ar(1) on the machine's own
packages; look-ups, reading and extraction of archives written here."""

import gc
import os
import stat
import weakref
from pathlib import Path, PurePosixPath

import pytest
from archive_builders import ar_archive, ar_header, cache_sample, entry, run, tar_bytes

SAMPLE = cache_sample(30)


@pytest.fixture
def write_ar(tmp_path):
    def write(members, name="archive.ar", **header):
        path = tmp_path / name
        path.write_bytes(ar_archive(members, **header))
        return str(path)
    return write


@pytest.mark.parametrize("deb", SAMPLE, ids=lambda p: p.name)
def test_members_agree_with_ar(debarchive, deb):
    archive = debarchive.ArArchive(str(deb))
    names = run("ar", "t", deb).decode().split()
    assert archive.getnames() == names
    whole = deb.read_bytes()
    for name in names:
        expected = run("ar", "p", deb, name)
        member = archive[name]
        assert member.size == len(expected)
        assert whole[member.start:member.start + member.size] == expected
        assert archive.extractdata(name) == expected


def test_member_attributes(debarchive, write_ar):
    path = write_ar([("first", b"abc"), ("second", b"")], mtime=1234567890, uid=1001, gid=1002, mode=0o100640)
    member = debarchive.ArArchive(path).getmember("first")
    assert (member.name, member.size, member.mtime) == ("first", 3, 1234567890)
    assert (member.uid, member.gid, member.mode) == (1001, 1002, 0o100640)
    assert member.start == 8 + 60
    assert repr(member) == "<debarchive.ArMember object: name:'first'>"


def test_each_lookup_makes_a_new_member(debarchive, write_ar):
    archive = debarchive.ArArchive(write_ar([("only", b"x")]))
    one, two = archive["only"], archive.getmember(b"only")
    assert one is not two
    assert one != two
    assert (one.start, one.size) == (two.start, two.size)


def test_members_come_in_archive_order(debarchive, write_ar):
    archive = debarchive.ArArchive(write_ar([("c", b"1"), ("a", b"2"), ("b", b"3")]))
    assert archive.getnames() == ["c", "a", "b"]
    assert [m.name for m in archive] == ["c", "a", "b"]
    assert [m.name for m in archive.getmembers()] == ["c", "a", "b"]


def test_a_name_finds_its_first_member(debarchive, write_ar, tmp_path):
    """As the installer reads a package: of two members of one name, the
    first is the one every look-up gives."""
    tar = tar_bytes([entry("inside", data=b"first tar")])
    archive = debarchive.ArArchive(write_ar([("same", b"first"), ("t.tar", tar), ("same", b"second"),
                                             ("t.tar", tar_bytes([entry("inside", data=b"second tar")]))]))
    assert archive.extractdata("same") == b"first"
    assert archive["same"].start == archive.getmembers()[0].start
    assert archive.gettar("t.tar", "").extractdata("inside") == b"first tar"
    target = tmp_path / "t"
    target.mkdir()
    assert archive.extract("same", str(target)) is True
    assert (target / "same").read_bytes() == b"first"


def test_names_that_are_not_utf8(debarchive, write_ar):
    archive = debarchive.ArArchive(write_ar([(b"#1/caf\xe9xy", b"ok")]))
    # getnames decodes strictly, a member's name with the file-system encoding.
    with pytest.raises(UnicodeDecodeError):
        archive.getnames()
    (member,) = archive.getmembers()
    assert os.fsencode(member.name) == b"caf\xe9xy"
    assert archive.extractdata(b"caf\xe9xy") == b"ok"


def test_empty_archive(debarchive, write_ar, tmp_path):
    archive = debarchive.ArArchive(write_ar([]))
    assert archive.getmembers() == []
    assert archive.getnames() == []
    assert list(archive) == []
    assert "anything" not in archive
    target = tmp_path / "target"
    target.mkdir()
    assert archive.extractall(str(target)) is True
    assert list(target.iterdir()) == []


@pytest.mark.parametrize("call", [
    lambda a: a.getmember("missing"),
    lambda a: a["missing"],
    lambda a: a.extractdata("missing"),
    lambda a: a.extract("missing"),
    lambda a: a.gettar("missing", "gzip"),
], ids=["getmember", "subscript", "extractdata", "extract", "gettar"])
def test_missing_member_is_lookup_error(debarchive, write_ar, call):
    archive = debarchive.ArArchive(write_ar([("present", b"x")]))
    with pytest.raises(LookupError) as info:
        call(archive)
    assert str(info.value) == "No member named 'missing'"


@pytest.mark.parametrize("name, error", [
    (3, TypeError), (None, TypeError), ("pre\0sent", ValueError), (b"pre\0sent", ValueError),
])
@pytest.mark.parametrize("call", [
    lambda a, n: a.getmember(n), lambda a, n: a[n], lambda a, n: n in a,
    lambda a, n: a.extractdata(n), lambda a, n: a.extract(n), lambda a, n: a.gettar(n, ""),
], ids=["getmember", "subscript", "contains", "extractdata", "extract", "gettar"])
def test_names_must_be_paths_without_nul(debarchive, write_ar, name, error, call):
    archive = debarchive.ArArchive(write_ar([("pre", b"x")]))
    with pytest.raises(error):
        call(archive, name)


def test_open_by_path_descriptor_and_file(debarchive, write_ar):
    path = write_ar([("m", b"data")])
    assert debarchive.ArArchive(str(path)).extractdata("m") == b"data"
    assert debarchive.ArArchive(os.fsencode(path)).extractdata("m") == b"data"
    fd = os.open(path, os.O_RDONLY)
    try:
        archive = debarchive.ArArchive(fd)
        assert archive.extractdata("m") == b"data"
        del archive
        os.fstat(fd)  # still open: the descriptor is the caller's
    finally:
        os.close(fd)
    with open(path, "rb") as f:
        assert debarchive.ArArchive(f).extractdata("m") == b"data"


def test_file_object_outlives_archive_and_tar(debarchive, tmp_path):
    tar = tar_bytes([entry("hello", data=b"hi")])
    path = tmp_path / "a.ar"
    path.write_bytes(ar_archive([("t.tar", tar)]))
    f = open(path, "rb", buffering=0)
    alive = weakref.ref(f)
    archive = debarchive.ArArchive(f)
    reader = archive.gettar("t.tar", "")
    del f, archive
    assert alive() is not None
    assert reader.extractdata("hello") == b"hi"
    del reader
    assert alive() is None


@pytest.mark.parametrize("content, message", [
    (None, "E:"),
    (b"not an archive at all", "E:"),
    (b"!<arch>\n" + b"x" * 30, "E:"),
], ids=["missing", "no signature", "damaged header"])
def test_unreadable_archives_are_apt_errors(debarchive, apt_pkg, tmp_path, content, message):
    path = tmp_path / "bad.ar"
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(apt_pkg.Error) as info:
        debarchive.ArArchive(str(path))
    assert str(info.value).startswith(message)


@pytest.mark.parametrize("file", [3.5, object(), [b"x"]], ids=["float", "object", "list"])
def test_unusable_file_arguments_are_type_errors(debarchive, file):
    with pytest.raises(TypeError):
        debarchive.ArArchive(file)


def test_member_past_two_gib_is_read_from_its_place(debarchive, tmp_path):
    """A sparse archive whose first member is 2 GiB and more: the second one
    starts past every 32-bit offset."""
    hole = (1 << 31) + 4096
    tail = tar_bytes([entry("far/away", data=b"found it")])
    path = tmp_path / "sparse.ar"
    with open(path, "wb") as f:
        f.write(b"!<arch>\n" + ar_header("hole", hole))
        f.seek(hole, os.SEEK_CUR)
        f.write(ar_header("note", 6) + b"beyond" + ar_header("tail.tar", len(tail)) + tail)
    archive = debarchive.ArArchive(str(path))
    assert archive["hole"].size == hole
    assert archive["note"].start == 8 + 60 + hole + 60
    assert archive.extractdata("note") == b"beyond"
    reader = archive.gettar("tail.tar", "")
    assert reader.extractdata("far/away") == b"found it"
    start = archive["tail.tar"].start
    assert debarchive.TarFile(str(path), start, comp="").extractdata("far/away") == b"found it"


# extract and extractall -------------------------------------------------------------

def test_extract_writes_mode_owner_and_time(debarchive, write_ar, tmp_path):
    # Owner before mode: a root chown after the chmod would clear set-uid.
    path = write_ar([("tool", b"#!/bin/sh\n")], mode=0o104750, uid=1234, gid=2345, mtime=1111111111)
    target = tmp_path / "out"
    target.mkdir()
    old = os.umask(0o077)
    try:
        assert debarchive.ArArchive(path).extract("tool", str(target)) is True
    finally:
        os.umask(old)
    st = (target / "tool").lstat()
    assert stat.S_IMODE(st.st_mode) == 0o4750
    assert st.st_mtime == 1111111111
    if os.geteuid() == 0:
        assert (st.st_uid, st.st_gid) == (1234, 2345)
    assert (target / "tool").read_bytes() == b"#!/bin/sh\n"


def test_extract_without_target_writes_into_the_working_directory(debarchive, write_ar, tmp_path, monkeypatch):
    archive = debarchive.ArArchive(write_ar([("here", b"x")]))
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    assert archive.extract("here") is True
    assert (work / "here").read_bytes() == b"x"


def test_extractall_into_a_missing_directory(debarchive, write_ar, tmp_path):
    archive = debarchive.ArArchive(write_ar([("first", b"1"), ("second", b"2")]))
    missing = tmp_path / "missing"
    with pytest.raises(FileNotFoundError) as info:
        archive.extractall(str(missing))
    assert info.value.filename == f"{missing}/{archive.getnames()[0]}"


def test_unprivileged_extract_keeps_the_callers_ownership(debarchive, write_ar, nobodys_directory, run_isolated):
    path = write_ar([("owned", b"x")], uid=1234, gid=1234)
    result = run_isolated(f"""
        import debarchive, os
        archive = debarchive.ArArchive({path!r})
        os.setgroups([])
        os.setgid(65534)
        os.setuid(65534)
        print(archive.extract("owned", {nobodys_directory!r}))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "True"
    st = os.stat(os.path.join(nobodys_directory, "owned"))
    assert (st.st_uid, st.st_gid) == (65534, 65534)


@pytest.mark.parametrize("name", ["../up", "#1/../../bs", "#1/a/../../bc", "#1//abs/xyz", "#1/./../xyz"])
def test_extract_refuses_names_leading_out(debarchive, write_ar, tmp_path, name):
    archive = debarchive.ArArchive(write_ar([(name, b"no")]))
    target = tmp_path / "a" / "b"
    target.mkdir(parents=True)
    (member,) = archive.getnames()
    with pytest.raises(PermissionError):
        archive.extract(member, str(target))
    with pytest.raises(PermissionError):
        archive.extractall(str(target))
    assert sorted(p.relative_to(tmp_path).as_posix() for p in tmp_path.rglob("*")) == \
        ["a", "a/b", "archive.ar"]


def test_extract_writes_below_subdirectories_that_exist(debarchive, write_ar, tmp_path):
    archive = debarchive.ArArchive(write_ar([("#1/./sub/ff", b"ab")]))
    (tmp_path / "t" / "sub").mkdir(parents=True)
    assert archive.extract("./sub/ff", str(tmp_path / "t")) is True
    assert (tmp_path / "t" / "sub" / "ff").read_bytes() == b"ab"


@pytest.mark.parametrize("plant", ["symlink to file", "symlink to directory", "fifo", "hard link"])
def test_extract_replaces_what_is_there_without_writing_through_it(debarchive, write_ar, tmp_path, plant):
    outside = tmp_path / "outside"
    outside.mkdir()
    secret = outside / "secret"
    secret.write_text("keep")
    target = tmp_path / "target"
    target.mkdir()
    archive = debarchive.ArArchive(write_ar([("name", b"new"), ("#1/name/xyz", b"x!")]))
    place = target / "name"
    if plant == "symlink to file":
        place.symlink_to(secret)
    elif plant == "symlink to directory":
        place.symlink_to(outside)
    elif plant == "fifo":
        os.mkfifo(place)
    else:
        os.link(secret, place)
    with pytest.raises(OSError):
        archive.extract("name/xyz", str(target))  # never through the planted entry
    assert archive.extract("name", str(target)) is True
    assert place.lstat().st_nlink == 1
    assert place.read_bytes() == b"new"
    assert secret.read_text() == "keep"
    assert sorted(p.name for p in outside.iterdir()) == ["secret"]
    assert sorted(p.name for p in target.iterdir()) == ["name"]


def test_extract_does_not_replace_a_directory(debarchive, write_ar, tmp_path):
    archive = debarchive.ArArchive(write_ar([("name", b"new"), ("#1/name/xyz", b"x!")]))
    (tmp_path / "t" / "name").mkdir(parents=True)
    with pytest.raises(IsADirectoryError):
        archive.extract("name", str(tmp_path / "t"))
    assert archive.extract("name/xyz", str(tmp_path / "t")) is True
    assert sorted(p.name for p in (tmp_path / "t" / "name").iterdir()) == ["xyz"]


def test_extract_of_a_truncated_member_leaves_no_file(debarchive, apt_pkg, tmp_path):
    path = tmp_path / "cut.ar"
    path.write_bytes(b"!<arch>\n" + ar_header("cut", 200000) + b"x" * 70000)
    target = tmp_path / "t"
    target.mkdir()
    with pytest.raises(apt_pkg.Error):
        debarchive.ArArchive(str(path)).extract("cut", str(target))
    assert list(target.iterdir()) == []


def test_extract_loops_over_short_writes(debarchive, write_ar, tmp_path, under_file_size_limit):
    """Past a file-size limit a write is short and the next one fails: the
    copy reports that failure (EFBIG) and removes the file."""
    path = write_ar([("big", bytes(200_000))])
    target = tmp_path / "t"
    target.mkdir()
    printed = under_file_size_limit(f"debarchive.ArArchive({path!r}).extract('big', {str(target)!r})")
    assert printed == ["27", f"{target}/big"]  # EFBIG
    assert list(target.iterdir()) == []


def test_extractall_writes_all_members_or_none(debarchive, write_ar, tmp_path, under_file_size_limit):
    """A member that cannot be written leaves the target as it was: the
    members before it are not put in place, and a file they would have
    replaced keeps its bytes."""
    path = write_ar([("small", b"new"), ("big", bytes(200_000)), ("later", b"3")])
    target = tmp_path / "t"
    target.mkdir()
    (target / "small").write_bytes(b"old")
    printed = under_file_size_limit(f"debarchive.ArArchive({path!r}).extractall({str(target)!r})")
    assert printed == ["27", f"{target}/big"]
    assert sorted(p.name for p in target.iterdir()) == ["small"]
    assert (target / "small").read_bytes() == b"old"


@pytest.mark.parametrize("members", [
    [("good", b"1"), ("../bad", b"2"), ("later", b"3")],
    [("good", b"1"), ("#1/missing/xy", b"22")],
    [("good", b"1"), ("sub", b"2")],
], ids=["a name leading out", "a directory that is not there", "a name that is a directory"])
def test_extractall_checks_every_name_before_writing(debarchive, write_ar, tmp_path, members):
    archive = debarchive.ArArchive(write_ar(members))
    target = tmp_path / "t"
    (target / "sub").mkdir(parents=True)
    with pytest.raises(OSError):
        archive.extractall(str(target))
    assert sorted(p.name for p in target.iterdir()) == ["sub"]


def test_paths_may_be_path_like(debarchive, write_ar, tmp_path):
    archive = debarchive.ArArchive(Path(write_ar([("m", b"data")])))
    assert archive.getmember(PurePosixPath("m")).size == 4
    assert PurePosixPath("m") in archive
    assert archive.extractdata(PurePosixPath("m")) == b"data"
    assert archive.extract(PurePosixPath("m"), tmp_path) is True
    assert (tmp_path / "m").read_bytes() == b"data"
    assert archive.gettar(PurePosixPath("m"), "") is not None


def test_gettar_reads_a_member_as_tar(debarchive, write_ar):
    tar = tar_bytes([entry("inside", data=b"payload")])
    archive = debarchive.ArArchive(write_ar([("t.tar", tar)]))
    reader = archive.gettar("t.tar", "")
    assert isinstance(reader, debarchive.TarFile)
    assert repr(reader).startswith("<debarchive.TarFile object: <debarchive.__FileFd object at ")
    assert reader.extractdata("inside") == b"payload"


def test_cycles_through_the_file_object_are_collected(debarchive, tmp_path):
    tar = tar_bytes([entry("inside", data=b"x")])
    path = tmp_path / "cycle.ar"
    path.write_bytes(ar_archive([("t.tar", tar)]))
    fd = os.open(path, os.O_RDONLY)

    class Source:
        def fileno(self):
            return fd

    try:
        source = Source()
        collected = weakref.ref(source)
        source.archive = debarchive.ArArchive(source)
        source.member = source.archive["t.tar"]
        source.tar = source.archive.gettar("t.tar", "")
        del source
        gc.collect()
        assert collected() is None
    finally:
        os.close(fd)
