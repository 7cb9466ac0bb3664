"""TarFile walks and TarMember records, against the stdlib's reading of the
same archives; the walk's error reporting and its guard against a callback
moving the descriptor under it."""

import gzip
import lzma
import os
import tarfile
import warnings
from pathlib import Path, PurePosixPath

import pytest
from archive_builders import entry, tar_bytes

LONG = "deep/" * 30 + "name-longer-than-one-hundred-bytes.txt"

ENTRIES = [
    entry("./", tarfile.DIRTYPE, mode=0o755),
    entry("./usr/", tarfile.DIRTYPE, mode=0o755, mtime=1500000000),
    entry("./usr/file", data=b"contents\n" * 100, mode=0o640, uid=1001, gid=1002),
    entry("./usr/empty", data=b""),
    entry("./usr/link", tarfile.SYMTYPE, linkname="file"),
    entry("./usr/hard", tarfile.LNKTYPE, linkname="./usr/file"),
    entry("./usr/fifo", tarfile.FIFOTYPE, mode=0o600),
    entry("./usr/null", tarfile.CHRTYPE, mode=0o666, devmajor=1, devminor=3),
    entry("./usr/disk", tarfile.BLKTYPE, mode=0o660, devmajor=8, devminor=1),
    entry(LONG, data=bytes(range(256)) * 9),
]

KINDS = {
    tarfile.REGTYPE: "isfile", tarfile.DIRTYPE: "isdir", tarfile.SYMTYPE: "issym", tarfile.LNKTYPE: "islnk",
    tarfile.FIFOTYPE: "isfifo", tarfile.CHRTYPE: "ischr", tarfile.BLKTYPE: "isblk",
}
PREDICATES = ["isblk", "ischr", "isdev", "isdir", "isfifo", "isfile", "islnk", "isreg", "issym"]


def strip_dot(name):
    """The reader's names: a leading "./" goes unless nothing follows it."""
    return name[2:] if name.startswith("./") and len(name) > 2 else name


def walk(reader, *args):
    seen = []
    assert reader.go(lambda member, data: seen.append((member, data)), *args) is True
    return seen


def described(member, data):
    return (member.name, member.linkname, member.mode, member.uid, member.gid, member.size, member.mtime,
            member.major, member.minor, [p for p in PREDICATES if getattr(member, p)()], data)


def expected(name, info, data):
    """What a walk reports of an entry written as name that the stdlib reads as info."""
    kind = KINDS[info.type]
    predicates = {kind, "isreg" if kind == "isfile" else kind}
    if kind in ("isfifo", "ischr", "isblk"):
        predicates.add("isdev")
    return (strip_dot(name), info.linkname, info.mode, info.uid, info.gid,
            info.size if info.type == tarfile.REGTYPE else 0, info.mtime, info.devmajor, info.devminor,
            sorted(predicates), data if data is not None else b"")


@pytest.fixture
def plain_tar(tmp_path):
    path = tmp_path / "plain.tar"
    path.write_bytes(tar_bytes(ENTRIES))
    return str(path)


@pytest.mark.parametrize("compress, comp", [
    (lambda b: b, ""), (gzip.compress, "gzip"), (lzma.compress, "xz"), (gzip.compress, None),
], ids=["none", "gzip", "xz", "default gzip"])
def test_go_agrees_with_the_stdlib(debarchive, tmp_path, compress, comp):
    path = tmp_path / "entries.tar"
    path.write_bytes(compress(tar_bytes(ENTRIES)))
    reader = debarchive.TarFile(str(path)) if comp is None else debarchive.TarFile(str(path), comp=comp)
    seen = [described(m, d) for m, d in walk(reader)]
    with tarfile.open(path) as oracle:
        infos = oracle.getmembers()
        wanted = [expected(written.name, info, oracle.extractfile(info).read() if info.isreg() else None)
                  for (written, _), info in zip(ENTRIES, infos, strict=True)]
    assert seen == wanted


def test_a_member_filter(debarchive, plain_tar):
    reader = debarchive.TarFile(plain_tar, comp="")
    assert [m.name for m, _ in walk(reader, "")] == [strip_dot(i.name) for i, _ in ENTRIES]
    only = walk(reader, "usr/file")
    assert [(m.name, d) for m, d in only] == [("usr/file", ENTRIES[2][1])]
    with pytest.raises(LookupError) as info:
        reader.go(lambda m, d: None, "usr/none")
    assert str(info.value) == "There is no member named 'usr/none'"


def test_a_raising_callback_stops_the_walk(debarchive, plain_tar):
    calls = []

    def callback(member, data):
        calls.append(member.name)
        if len(calls) == 2:
            raise KeyError("stop here")
        return False  # ignored: only an exception stops the walk

    reader = debarchive.TarFile(plain_tar, comp="")
    with pytest.raises(KeyError, match="stop here"):
        reader.go(callback)
    assert calls == ["./", "usr/"]
    assert len(walk(reader)) == len(ENTRIES)  # the next walk starts afresh


def test_extractdata(debarchive, plain_tar):
    reader = debarchive.TarFile(plain_tar, comp="")
    assert reader.extractdata("usr/file") == ENTRIES[2][1]
    assert reader.extractdata(LONG) == ENTRIES[-1][1]
    assert reader.extractdata(b"usr/empty") == b""
    with pytest.raises(LookupError) as info:
        reader.extractdata("usr/none")
    assert str(info.value) == "There is no member named 'usr/none'"


def test_extractdata_returns_the_last_of_equal_names(debarchive, tmp_path):
    path = tmp_path / "twice.tar"
    path.write_bytes(tar_bytes([entry("same", data=b"first"), entry("other", data=b"x"),
                                entry("same", data=b"second")]))
    assert debarchive.TarFile(str(path), comp="").extractdata("same") == b"second"


def test_members_outlive_the_walk(debarchive, plain_tar):
    members = walk(debarchive.TarFile(plain_tar, comp=""))
    link = members[4][0]
    assert (link.name, link.linkname, link.issym()) == ("usr/link", "file", True)
    assert repr(link) == "<debarchive.TarMember object: name:'usr/link'>"
    assert members[2][0].isfile() == members[2][0].isreg()


@pytest.mark.parametrize("bad", [3, None, "a\0b", b"a\0b"])
def test_member_names_must_be_paths_without_nul(debarchive, plain_tar, bad):
    reader = debarchive.TarFile(plain_tar, comp="")
    error = TypeError if bad is None or isinstance(bad, int) else ValueError
    with pytest.raises(error):
        reader.extractdata(bad)
    with pytest.raises(error):
        reader.go(lambda m, d: None, bad)


def test_tarfile_from_descriptor_and_file_object(debarchive, plain_tar):
    fd = os.open(plain_tar, os.O_RDONLY)
    try:
        reader = debarchive.TarFile(fd, comp="")
        assert reader.extractdata("usr/file") == ENTRIES[2][1]
        assert repr(reader) == f"<debarchive.TarFile object: {fd!r}>"
        del reader
        os.fstat(fd)
    finally:
        os.close(fd)
    with open(plain_tar, "rb") as f:
        assert debarchive.TarFile(f, comp="").extractdata("usr/file") == ENTRIES[2][1]
    assert repr(debarchive.TarFile(plain_tar)) == f"<debarchive.TarFile object: {plain_tar!r}>"


def test_paths_may_be_path_like(debarchive, tmp_path, plain_tar):
    reader = debarchive.TarFile(Path(plain_tar), comp="")
    assert reader.extractdata(PurePosixPath("usr/file")) == ENTRIES[2][1]
    assert [m.name for m, _ in walk(reader, PurePosixPath("usr/file"))] == ["usr/file"]
    target = tmp_path / "target"
    target.mkdir()
    assert reader.extractall(target) is True
    assert (target / "usr" / "file").read_bytes() == ENTRIES[2][1]


def test_tar_data_at_an_offset(debarchive, tmp_path):
    data = tar_bytes(ENTRIES)
    path = tmp_path / "offset.bin"
    path.write_bytes(b"P" * 1000 + data)
    reader = debarchive.TarFile(str(path), 1000, len(data), "")
    assert reader.extractdata("usr/file") == ENTRIES[2][1]
    with pytest.raises(ValueError):
        debarchive.TarFile(str(path), -1)
    with pytest.raises(ValueError):
        debarchive.TarFile(str(path), 0, -2)


def test_an_archive_shorter_than_its_size_is_cut_short(debarchive, apt_pkg, tmp_path):
    """Given its size, an archive is read that far: a file that ends
    earlier holds a cut archive, even where a tar entry ends."""
    data = gzip.compress(tar_bytes(ENTRIES))
    path = tmp_path / "short.bin"
    path.write_bytes(data)
    assert len(walk(debarchive.TarFile(str(path), 0, len(data)))) == len(ENTRIES)
    with pytest.raises(apt_pkg.Error, match="cut short"):
        debarchive.TarFile(str(path), 0, len(data) + 10).go(lambda m, d: None)


def test_a_file_without_tar_data(debarchive, apt_pkg, tmp_path):
    path = tmp_path / "text"
    path.write_bytes(b"this is no tar archive\n" * 100)
    reader = debarchive.TarFile(str(path), comp="")
    with pytest.raises(apt_pkg.Error):
        reader.go(lambda m, d: None)
    with pytest.raises(apt_pkg.Error):
        reader.extractall(str(tmp_path))


def test_a_path_that_cannot_be_opened(debarchive, apt_pkg):
    with pytest.raises(apt_pkg.Error) as info:
        debarchive.TarFile("/nonexistent/dir/x.tar")
    assert str(info.value).startswith("E:")


def test_construction_type_errors(debarchive):
    with pytest.raises(TypeError):
        debarchive.TarFile()
    with pytest.raises(TypeError):
        debarchive.TarFile(object())
    with pytest.raises(TypeError):
        debarchive.TarFile("x", "not a number")


def test_an_unknown_decompressor(debarchive, apt_pkg, plain_tar):
    reader = debarchive.TarFile(plain_tar, comp="no-such-compressor")
    with pytest.raises(apt_pkg.Error):
        reader.go(lambda m, d: None)


def test_a_failed_walk_is_no_data(debarchive, apt_pkg, tmp_path, plain_tar):
    """The entry was read, but the archive is damaged after it: extractdata
    raises instead of passing the data off as a whole archive's."""
    data = bytearray(tar_bytes([entry("first", data=b"kept"), entry("second", data=b"lost")]))
    data[1024 + 148:1024 + 156] = b"0000000\0"  # the second header's checksum
    path = tmp_path / "damaged.tar"
    path.write_bytes(bytes(data))
    reader = debarchive.TarFile(str(path), comp="")
    with pytest.raises(apt_pkg.Error):
        reader.extractdata("first")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        # Nothing of the failed walk is left behind for a later call.
        assert debarchive.TarFile(plain_tar, comp="").go(lambda m, d: None) is True


def cut_after_header(entries, index):
    """A tar of those entries cut short right after the header of entry
    index, whose size field keeps claiming its data (4096 bytes)."""
    data = bytearray(tar_bytes(entries))
    start = 512 * index  # every entry before it is one header block and one data block
    data[start + 124:start + 136] = b"00000010000\0"
    data[start + 148:start + 156] = b" " * 8
    data[start + 148:start + 156] = b"%06o\0 " % sum(data[start:start + 512])
    return bytes(data[:start + 512])


@pytest.mark.parametrize("entries, call", [
    ([entry("first", data=b"kept"), entry("second", data=b"")], lambda r, out: r.extractdata("first")),
    ([entry("first", data=b"kept"), entry("second", data=b"")], lambda r, out: r.go(lambda m, d: None, "first")),
    ([entry("first", data=b"kept"), entry("d/", tarfile.DIRTYPE)], lambda r, out: r.extractall(out)),
], ids=["extractdata of an earlier entry", "go with a filter", "extractall, a directory claiming data"])
def test_data_cut_short_is_an_error_whatever_is_kept(debarchive, apt_pkg, tmp_path, entries, call):
    """The data of an entry that nothing keeps is read through all the same,
    so that an archive cut short is never taken for a whole one."""
    path = tmp_path / "cut.tar"
    path.write_bytes(cut_after_header(entries, 2))
    out = tmp_path / "out"
    out.mkdir()
    with pytest.raises(apt_pkg.Error, match="ends inside the data of (second|d/)"):
        call(debarchive.TarFile(str(path), comp=""), str(out))


def test_warnings_of_a_walk_are_issued_once(debarchive, apt_pkg, tmp_path, plain_tar):
    odd = entry("odd", data=b"")
    odd[0].type = b"Z"  # a type the reader does not know: read as a file, with a warning
    path = tmp_path / "odd.tar"
    path.write_bytes(tar_bytes([entry("first", data=b"data"), odd]))
    reader = debarchive.TarFile(str(path), comp="")
    with pytest.warns(apt_pkg.Warning, match="^W:"):
        assert reader.extractdata("first") == b"data"
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert debarchive.TarFile(plain_tar, comp="").go(lambda m, d: None) is True


def test_a_walk_over_a_pipe_fails_instead_of_reading_on(debarchive, apt_pkg, plain_tar):
    read, write = os.pipe()
    try:
        os.write(write, open(plain_tar, "rb").read()[:4096])
        reader = debarchive.TarFile(read, comp="")
        with pytest.raises(apt_pkg.Error):
            reader.go(lambda m, d: None)
    finally:
        os.close(read)
        os.close(write)


def test_entry_too_large_for_memory(debarchive, tmp_path, run_isolated):
    """More than memory holds, less than the reader's own limit (128 GiB)."""
    info = tarfile.TarInfo("huge")
    info.size = 120 << 30
    header = info.tobuf(tarfile.GNU_FORMAT)
    path = tmp_path / "huge.tar"
    path.write_bytes(header + bytes(1024))
    options = os.environ.get("ASAN_OPTIONS", "")
    result = run_isolated(f"""
        import debarchive
        try:
            debarchive.TarFile({str(path)!r}, comp="").extractdata("huge")
        except MemoryError as e:
            print(e)
    """, env={"ASAN_OPTIONS": options + ":allocator_may_return_null=1:max_allocation_size_mb=4096"})
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "The member huge was too large to read into memory"


# A walk's descriptor is its own until the walk is over -----------------------------

@pytest.fixture
def package(package_tree, build_deb, debarchive):
    return debarchive.DebFile(str(build_deb(package_tree, "gzip")))


@pytest.mark.parametrize("inner", [
    lambda pkg, path: pkg.data.go(lambda m, d: None),
    lambda pkg, path: pkg.data.extractdata("usr/bin/tool"),
    lambda pkg, path: pkg.control.go(lambda m, d: None),
    lambda pkg, path: pkg.control.extractall(path),
    lambda pkg, path: pkg.extractdata("debian-binary"),
    lambda pkg, path: pkg.extract("debian-binary", path),
], ids=["same tar", "same tar extractdata", "other tar", "other tar extractall", "ar member",
        "ar extract"])
def test_a_nested_walk_of_the_same_descriptor_is_refused(debarchive, package, tmp_path, inner):
    calls = []

    def callback(member, data):
        calls.append(member.name)
        inner(package, str(tmp_path))

    with pytest.raises(RuntimeError, match="being walked"):
        package.data.go(callback)
    assert len(calls) == 1
    # The claim ends with the walk: everything works again.
    assert package.data.go(lambda m, d: None) is True
    assert package.extractdata("debian-binary") == b"2.0\n"


def test_opening_a_walked_descriptor_is_refused(debarchive, package_tree, build_deb):
    deb = build_deb(package_tree, "xz")
    fd = os.open(deb, os.O_RDONLY)
    try:
        package = debarchive.DebFile(fd)
        with pytest.raises(RuntimeError):
            package.data.go(lambda m, d: debarchive.DebFile(fd))
    finally:
        os.close(fd)


def test_walks_of_other_archives_from_a_callback(debarchive, package_tree, build_deb):
    first = debarchive.DebFile(str(build_deb(package_tree, "gzip")))
    second = debarchive.DebFile(str(build_deb(package_tree, "xz")))
    inner = []
    first.data.go(lambda m, d: inner.append(second.data.extractdata("usr/bin/tool")), "usr/bin/tool")
    assert inner == [first.data.extractdata("usr/bin/tool")]
