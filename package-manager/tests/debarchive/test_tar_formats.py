"""What tar writers write, read strictly: a stream cut short, a damaged one
or a damaged header is an error, whatever the walk keeps; ustar prefixes,
pax headers, negative times and sparse files read as the stdlib and GNU tar
read them."""

import io
import os
import tarfile
import warnings

import pytest
from archive_builders import COMPRESS, entry, run, set_field, tar_bytes

SMALL = tar_bytes([entry("a", data=b"x"), entry("d/", tarfile.DIRTYPE), entry("d/b", data=b"yy" * 300)])
SMALL_NAMES = ["a", "d/", "d/b"]


def names(reader):
    seen = []
    assert reader.go(lambda member, data: seen.append(member.name)) is True
    return seen


def assert_refused(debarchive, apt_pkg, path, comp, target, match=None):
    """Every way of reading the file refuses it; extractall leaves nothing."""
    for call in (lambda r: r.go(lambda m, d: None), lambda r: r.extractdata("a"),
                 lambda r: r.extractall(str(target))):
        with pytest.raises(apt_pkg.Error, match=match):
            call(debarchive.TarFile(str(path), comp=comp))
    assert os.listdir(target) == []


@pytest.fixture
def target(tmp_path):
    path = tmp_path / "target"
    path.mkdir()
    return path


def flipped(data, offset):
    data = bytearray(data)
    data[offset] ^= 0x55
    return bytes(data)


SHORT = [
    ("empty file", b"", "", "empty"),
    ("text shorter than a block", b"hello world\n", "", "inside a header"),
    ("a header cut short", SMALL[:511], "", "inside a header"),
    ("data cut short", SMALL[:1000], "", "inside the data of a"),
    ("empty gzip file", b"", "gzip", "cut short"),
    ("gzip magic alone", b"\x1f\x8b", "gzip", "cut short"),
    ("gzip without its trailer", COMPRESS["gzip"](SMALL)[:-8], "gzip", "cut short"),
    ("gzip with a wrong check value", flipped(COMPRESS["gzip"](SMALL), -6), "gzip", "damaged"),
    ("gzip with a wrong length", flipped(COMPRESS["gzip"](SMALL), -2), "gzip", "damaged"),
    ("gzip of nothing", COMPRESS["gzip"](b""), "gzip", "empty"),
    ("gzip with data after it", COMPRESS["gzip"](SMALL) + b"more", "gzip", "after the gzip stream"),
    ("xz without its footer", COMPRESS["xz"](SMALL)[:-12], "xz", "cut short"),
    ("zstd without its checksum", COMPRESS["zstd"](SMALL)[:-4], "zstd", "cut short"),
    ("bzip2 cut short", COMPRESS["bzip2"](SMALL)[:-4], "bzip2", "cut short"),
    ("lz4 without its end mark", COMPRESS["lz4"](SMALL)[:-8], "lz4", "cut short"),
    ("lzma cut short", COMPRESS["lzma"](SMALL)[:-5], "lzma", "cut short"),
]


@pytest.mark.parametrize("data, comp, message", [c[1:] for c in SHORT], ids=[c[0] for c in SHORT])
def test_short_and_damaged_streams_are_errors(debarchive, apt_pkg, tmp_path, target, data, comp, message):
    path = tmp_path / "input"
    path.write_bytes(data)
    assert_refused(debarchive, apt_pkg, path, comp, target, match=message)


@pytest.mark.parametrize("comp", sorted(COMPRESS))
def test_every_cut_of_a_compressed_archive_is_an_error(debarchive, apt_pkg, tmp_path, comp):
    """Wherever the stream is cut, inside a header, inside data or after
    the last tar block, the walk fails."""
    whole = COMPRESS[comp](SMALL)
    path = tmp_path / "cut"
    path.write_bytes(whole)
    assert names(debarchive.TarFile(str(path), comp=comp)) == SMALL_NAMES
    passed = []
    for cut in range(len(whole)):
        path.write_bytes(whole[:cut])
        try:
            debarchive.TarFile(str(path), comp=comp).go(lambda m, d: None)
        except apt_pkg.Error:
            continue
        passed.append(cut)
    assert passed == []


def test_a_real_packages_data_cut_anywhere_is_an_error(debarchive, apt_pkg, tmp_path, target, package_tree,
                                                       build_deb):
    data = run("dpkg-deb", "--fsys-tarfile", build_deb(package_tree, "none"))
    compressed = COMPRESS["gzip"](data)
    path = tmp_path / "data.tar.gz"
    for cut in (len(compressed) // 3, len(compressed) // 2, len(compressed) - 9, len(compressed) - 1):
        path.write_bytes(compressed[:cut])
        assert_refused(debarchive, apt_pkg, path, "gzip", target)


@pytest.mark.parametrize("cut, expected", [(1024, ["a"]), (1536, ["a", "d/"]), (3072, SMALL_NAMES),
                                           (3072 + 512, SMALL_NAMES), (3072 + 700, SMALL_NAMES)],
                         ids=["after a", "after d/", "after the data", "after an end block", "inside the padding"])
def test_a_plain_archive_may_end_where_an_entry_does(debarchive, tmp_path, cut, expected):
    """As tar itself reads them: the zero blocks that end an archive may be
    missing, and nothing after the first is read."""
    path = tmp_path / "plain.tar"
    path.write_bytes(SMALL[:cut])
    assert names(debarchive.TarFile(str(path), comp="")) == expected


@pytest.mark.parametrize("data, comp", [
    (COMPRESS["gzip"](SMALL[:1024]) + COMPRESS["gzip"](SMALL[1024:]), "gzip"),
    (COMPRESS["gzip"](SMALL) + bytes(100), "gzip"),
    (COMPRESS["xz"](SMALL[:2048]) + bytes(8) + COMPRESS["xz"](SMALL[2048:]), "xz"),
    (COMPRESS["zstd"](SMALL[:1024]) + COMPRESS["zstd"](SMALL[1024:]), "zstd"),
    (COMPRESS["bzip2"](SMALL[:1536]) + COMPRESS["bzip2"](SMALL[1536:]), "bzip2"),
    (COMPRESS["lz4"](SMALL[:512]) + COMPRESS["lz4"](SMALL[512:]), "lz4"),
], ids=["gzip members", "gzip and zero padding", "xz streams", "zstd frames", "bzip2 streams", "lz4 frames"])
def test_concatenated_streams_read_as_one(debarchive, tmp_path, data, comp):
    path = tmp_path / "joined"
    path.write_bytes(data)
    assert names(debarchive.TarFile(str(path), comp=comp)) == SMALL_NAMES


def test_a_damaged_header_is_an_error(debarchive, apt_pkg, tmp_path, target):
    path = tmp_path / "damaged.tar"
    path.write_bytes(flipped(SMALL, 1024 + 3))  # the name of d/b's header, its checksum kept
    assert_refused(debarchive, apt_pkg, path, "", target, match="checksum")


# Numeric fields -------------------------------------------------------------------

def base256(value, width):
    return (b"\x80" if value >= 0 else b"\xff") + (value % (1 << 8 * (width - 1))).to_bytes(width - 1, "big")


FIELDS = [
    ("size with garbage", 124, b"12x45\0", "size is not a valid number"),
    ("size of spaces and digits", 124, b"12 34\0", "size is not a valid number"),
    ("negative size", 124, base256(-5, 12), "negative or impossible size"),
    ("negative user id", 108, base256(-5, 8), "negative user id"),
    ("negative group id", 116, base256(-1, 8), "negative group id"),
    ("mode with garbage", 100, b"0644x\0", "mode is not a valid number"),
    ("time with garbage", 136, b"1x\0", "time is not a valid number"),
]


@pytest.mark.parametrize("offset, value, message", [c[1:] for c in FIELDS], ids=[c[0] for c in FIELDS])
def test_garbage_numeric_fields_are_refused(debarchive, apt_pkg, tmp_path, target, offset, value, message):
    path = tmp_path / "field.tar"
    path.write_bytes(bytes(set_field(bytearray(SMALL), 0, offset, value)))
    assert_refused(debarchive, apt_pkg, path, "", target, match=message)


def test_negative_times_are_read_as_such(debarchive, tmp_path, target):
    """A time before 1970, in base-256 as GNU tar writes it."""
    path = tmp_path / "old.tar"
    path.write_bytes(bytes(set_field(bytearray(SMALL), 0, 136, base256(-86400, 12))))
    assert tarfile.open(path).getmember("a").mtime == -86400
    seen = {}
    debarchive.TarFile(str(path), comp="").go(lambda m, d: seen.setdefault(m.name, m.mtime))
    assert seen["a"] == -86400
    assert debarchive.TarFile(str(path), comp="").extractall(str(target)) is True
    assert os.lstat(target / "a").st_mtime == -86400


# Names ------------------------------------------------------------------------------

LONG = "top/" + "p" * 70 + "/" + "q" * 80 + "/" + "r" * 40
LONG_LINK = "../" + "t" * 150


@pytest.mark.parametrize("fmt", [tarfile.USTAR_FORMAT, tarfile.PAX_FORMAT, tarfile.GNU_FORMAT],
                         ids=["ustar", "pax", "gnu"])
def test_long_names_agree_with_the_stdlib(debarchive, tmp_path, target, fmt):
    entries = [entry("top/", tarfile.DIRTYPE), entry(LONG, data=b"deep"), entry("caf\u00e9-" + "n" * 90, data=b"e")]
    if fmt != tarfile.USTAR_FORMAT:  # ustar cannot hold a long link target
        entries.append(entry("top/link", tarfile.SYMTYPE, linkname=LONG_LINK))
    path = tmp_path / "long.tar"
    path.write_bytes(tar_bytes(entries, fmt=fmt))
    seen = []
    debarchive.TarFile(str(path), comp="").go(lambda m, d: seen.append((m.name, m.linkname, d)))
    with tarfile.open(path, encoding="utf-8") as oracle:
        wanted = [(m.name + ("/" if m.isdir() else ""), m.linkname,
                   oracle.extractfile(m).read() if m.isreg() else b"") for m in oracle]
    assert seen == wanted
    assert debarchive.TarFile(str(path), comp="").extractall(str(target)) is True
    assert (target / LONG).read_bytes() == b"deep"
    assert sorted(os.listdir(target)) == sorted(["top", "caf\u00e9-" + "n" * 90])


def test_pax_records_stand_for_header_fields(debarchive, tmp_path):
    """size, uid, gid and mtime records replace the header's own fields;
    a global header's hold for every later entry without records of its own."""
    first, _ = entry("first", data=b"12345", uid=1, gid=2, mtime=1000)
    first.pax_headers = {"uid": "70000", "mtime": "-1.5", "size": "5"}
    first.size = 5
    second, _ = entry("second", data=b"zz")
    second.size = 2
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.PAX_FORMAT, pax_headers={"gid": "4242"}) as tar:
        tar.addfile(first, io.BytesIO(b"12345"))
        tar.addfile(second, io.BytesIO(b"zz"))
    data = bytearray(buffer.getvalue())
    # The header of "first" follows the global header and the pax header,
    # each one block of header and one of records: its size field says 0.
    set_field(data, 4 * 512, 124, b"00000000000\0")
    path = tmp_path / "pax.tar"
    path.write_bytes(bytes(data))
    seen = []
    debarchive.TarFile(str(path), comp="").go(lambda m, d: seen.append((m.name, m.uid, m.gid, m.mtime, d)))
    assert seen == [("first", 70000, 4242, -2, b"12345"), ("second", 0, 4242, 1600000000, b"zz")]


@pytest.mark.parametrize("records", [b"8 path=a\n", b"30 path=a\n", b"13 path=a\0b\n", b"x path=a\n"],
                         ids=["length too short", "length too long", "NUL in a name", "no length"])
def test_damaged_pax_headers_are_refused(debarchive, apt_pkg, tmp_path, target, records):
    header, _ = entry("./PaxHeaders/a", data=records)
    header.type = tarfile.XHDTYPE
    path = tmp_path / "pax.tar"
    path.write_bytes(tar_bytes([(header, records), entry("a", data=b"x")]))
    assert_refused(debarchive, apt_pkg, path, "", target, match="pax header")


# Sparse files and unknown kinds --------------------------------------------------------

@pytest.fixture
def sparse_files(tmp_path):
    folder = tmp_path / "sparse"
    folder.mkdir()
    with open(folder / "holes", "wb") as f:
        f.seek(1 << 20)
        f.write(b"A" * 5000)
        f.seek(3 << 20)
        f.write(b"B" * 100)
        f.truncate(5 << 20)
    with open(folder / "tail", "wb") as f:
        f.write(b"C" * 700)
        f.truncate(2 << 20)
    return folder


SPARSE = {"gnu": ["--format=gnu"], "pax 0.0": ["--format=pax", "--sparse-version=0.0"],
          "pax 0.1": ["--format=pax", "--sparse-version=0.1"], "pax 1.0": ["--format=pax", "--sparse-version=1.0"]}


@pytest.mark.parametrize("options", SPARSE.values(), ids=SPARSE.keys())
def test_sparse_files_read_whole(debarchive, tmp_path, target, sparse_files, options):
    path = tmp_path / "sparse.tar"
    run("tar", "-C", sparse_files, "-S", *options, "-cf", path, "holes", "tail")
    wanted = {name: (sparse_files / name).read_bytes() for name in ("holes", "tail")}
    seen = {}
    debarchive.TarFile(str(path), comp="").go(lambda m, d: seen.setdefault(m.name, (m.size, m.isfile(), d)))
    assert seen == {name: (len(data), True, data) for name, data in wanted.items()}
    assert debarchive.TarFile(str(path), comp="").extractall(str(target)) is True
    for name, data in wanted.items():
        assert (target / name).read_bytes() == data
        # The holes stay holes.
        assert os.lstat(target / name).st_blocks * 512 < len(data)


def test_a_sparse_map_that_does_not_fit_is_refused(debarchive, apt_pkg, tmp_path, target, sparse_files):
    path = tmp_path / "sparse.tar"
    run("tar", "-C", sparse_files, "-S", "--format=gnu", "-cf", path, "holes")
    data = bytearray(path.read_bytes())
    set_field(data, 0, 483, b"%011o\0" % (3 << 20))  # a real size that ends before the last run
    path.write_bytes(bytes(data))
    assert_refused(debarchive, apt_pkg, path, "", target, match="cannot be read faithfully")


def test_unknown_kinds_are_read_as_regular_files(debarchive, apt_pkg, tmp_path, target):
    odd, _ = entry("odd", data=b"content")
    odd.type = b"Q"
    path = tmp_path / "odd.tar"
    path.write_bytes(tar_bytes([(odd, b"content")]))
    seen = []
    with pytest.warns(apt_pkg.Warning, match="unknown tar type 'Q'"):
        debarchive.TarFile(str(path), comp="").go(lambda m, d: seen.append((m.name, m.isfile(), d)))
    assert seen == [("odd", True, b"content")]
    with pytest.warns(apt_pkg.Warning):
        assert debarchive.TarFile(str(path), comp="").extractall(str(target)) is True
    assert (target / "odd").read_bytes() == b"content"


def test_a_multi_block_xz_stream_reads_whole_and_fails_cut(debarchive, apt_pkg, tmp_path, target):
    """A stream written in blocks, as the package builder's threads write
    them, is decoded by several threads: it comes out whole and in order,
    and cut short it is an error all the same."""
    entries = [entry(f"f{i:03d}", data=os.urandom(300) * (i % 7 + 1)) for i in range(200)]
    compressed = run("xz", "-q", "-c", "-T4", "--block-size=64KiB", input=tar_bytes(entries))
    path = tmp_path / "blocks.tar.xz"
    path.write_bytes(compressed)
    seen = []
    debarchive.TarFile(str(path), comp="xz").go(lambda m, d: seen.append((m.name, d)))
    assert seen == [(info.name, data) for info, data in entries]
    for cut in (len(compressed) // 2, len(compressed) - 12):
        path.write_bytes(compressed[:cut])
        assert_refused(debarchive, apt_pkg, path, "xz", target)


def test_messages_about_names_that_are_not_utf8(debarchive, apt_pkg, tmp_path, target):
    """A name's undecodable bytes become replacement characters in the error
    or warning that names it, which is still apt_pkg's own."""
    odd, _ = entry("caf\udce9", data=b"x")
    odd.type = b"Q"
    path = tmp_path / "odd.tar"
    path.write_bytes(tar_bytes([(odd, b"x")], fmt=tarfile.GNU_FORMAT))
    with pytest.warns(apt_pkg.Warning, match="caf\ufffd"):
        assert debarchive.TarFile(str(path), comp="").extractall(str(target)) is True
    data = bytearray(path.read_bytes())
    path.write_bytes(bytes(set_field(data, 0, 124, b"1x\0")))
    with pytest.raises(apt_pkg.Error, match="caf\ufffd"):
        debarchive.TarFile(str(path), comp="").go(lambda m, d: None)


def test_warnings_turned_into_errors_undo_the_extraction(debarchive, apt_pkg, tmp_path, target):
    odd, _ = entry("odd", data=b"x")
    odd.type = b"Q"
    path = tmp_path / "odd.tar"
    path.write_bytes(tar_bytes([entry("first", data=b"1"), (odd, b"x")]))
    with warnings.catch_warnings():
        warnings.simplefilter("error", apt_pkg.Warning)
        with pytest.raises(apt_pkg.Warning):
            debarchive.TarFile(str(path), comp="").extractall(str(target))
    assert os.listdir(target) == []
