"""DebFile: the machine's packages agree with dpkg-deb, ar and tar; packages
built here under every compressor open; missing members are named."""

import gzip
import os
from pathlib import Path

import pytest
from archive_builders import ar_archive, cache_sample, entry, run, tar_bytes

SAMPLE = cache_sample(30)

# libapt-pkg's default compressors, in its order, as the message of a missing
# member lists their extensions.
EXTENSIONS = "{zstlz4gzxzbz2lzma}"


def names_of(tar_listing):
    """Entry names as the reader gives them: a leading "./" goes unless
    nothing follows it."""
    return [n[2:] if n.startswith("./") and len(n) > 2 else n for n in tar_listing.decode().splitlines()]


def walked(reader):
    seen = []
    reader.go(lambda member, data: seen.append((member.name, data)))
    return seen


@pytest.mark.parametrize("deb", SAMPLE, ids=lambda p: p.name)
def test_cache_packages_agree_with_dpkg_deb(debarchive, apt_pkg, deb):
    package = debarchive.DebFile(str(deb))
    assert package.getnames() == run("ar", "t", deb).decode().split()
    assert package.debian_binary == run("ar", "p", deb, "debian-binary")
    data = walked(package.data)
    assert [name for name, _ in data] == names_of(run("tar", "t", input=run("dpkg-deb", "--fsys-tarfile", deb)))
    control = walked(package.control)
    assert [name for name, _ in control] == names_of(run("tar", "t", input=run("dpkg-deb", "--ctrl-tarfile", deb)))
    ours = apt_pkg.TagSection(package.control.extractdata("control").decode())
    theirs = apt_pkg.TagSection(run("dpkg-deb", "-f", deb).decode())
    assert {k: ours[k] for k in ours.keys()} == {k: theirs[k] for k in theirs.keys()}


def tool_data(package):
    return dict(walked(package.data))


def expected_data(root):
    """What a walk of root's data archive gives for its regular files."""
    found = {}
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root)
            if not rel.startswith("DEBIAN") and not os.path.islink(path):
                found[rel] = open(path, "rb").read()
    return found


@pytest.mark.parametrize("compression, member", [
    ("gzip", "data.tar.gz"), ("xz", "data.tar.xz"), ("zstd", "data.tar.zst"), ("none", "data.tar"),
])
def test_packages_built_by_dpkg_deb(debarchive, package_tree, build_deb, compression, member):
    package = debarchive.DebFile(str(build_deb(package_tree, compression)))
    assert member in package.getnames()
    assert package.debian_binary == b"2.0\n"
    data = tool_data(package)
    for name, content in expected_data(package_tree).items():
        assert data[name] == content
    assert package.control.extractdata("control") == (package_tree / "DEBIAN" / "control").read_bytes()


@pytest.mark.parametrize("compress, extension", [
    (["bzip2", "-c"], ".bz2"), (["xz", "--format=lzma", "-c"], ".lzma"), (["lz4", "-c"], ".lz4"),
    (["gzip", "-c", "-n"], ".gz"), (None, ""),
], ids=["bzip2", "lzma", "lz4", "gzip", "plain"])
def test_packages_assembled_with_ar(debarchive, package_tree, assemble_deb, compress, extension):
    package = debarchive.DebFile(str(assemble_deb(package_tree, compress, extension)))
    assert "data.tar" + extension in package.getnames()
    data = tool_data(package)
    for name, content in expected_data(package_tree).items():
        assert data[name] == content
    assert package.control.extractdata("control") == (package_tree / "DEBIAN" / "control").read_bytes()


CONTROL = tar_bytes([entry("./control", data=b"Package: x\n")])
DATA = tar_bytes([entry("./f", data=b"data")])


@pytest.mark.parametrize("members, message", [
    ([("debian-binary", b"2.0\n")], f"E:Internal error, could not locate member control.tar.{EXTENSIONS}"),
    ([], f"E:Internal error, could not locate member control.tar.{EXTENSIONS}"),
    ([("debian-binary", b"2.0\n"), ("control.tar", CONTROL)],
     f"E:Internal error, could not locate member data.tar.{EXTENSIONS}"),
    ([("debian-binary", b"2.0\n"), ("control.tar", CONTROL), ("data.tar.foo", DATA)],
     f"E:Internal error, could not locate member data.tar.{EXTENSIONS}"),
    ([("control.tar", CONTROL), ("data.tar", DATA)], "No debian archive, missing debian-binary"),
], ids=["only debian-binary", "empty", "no data", "unknown extension", "no debian-binary"])
def test_missing_members_are_named(debarchive, apt_pkg, tmp_path, members, message):
    path = tmp_path / "partial.deb"
    path.write_bytes(ar_archive(members))
    with pytest.raises(apt_pkg.Error) as info:
        debarchive.DebFile(str(path))
    assert str(info.value) == message


VERSION = ("debian-binary", b"2.0\n")
GOOD_CONTROL = ("control.tar", CONTROL)
GOOD_DATA = ("data.tar", DATA)
OTHER_DATA = tar_bytes([entry("./f", data=b"other payload")])

LAYOUTS = [
    ("data before control", [VERSION, GOOD_DATA, GOOD_CONTROL], "member 'data.tar' comes before 'control.tar'"),
    ("control before debian-binary", [GOOD_CONTROL, VERSION, GOOD_DATA],
     "member 'control.tar' comes before 'debian-binary'"),
    ("an unknown member before data", [VERSION, GOOD_CONTROL, ("extra", b"x"), GOOD_DATA],
     "member 'extra' comes before 'data.tar'"),
    ("debian-binary twice", [VERSION, VERSION, GOOD_CONTROL, GOOD_DATA], "more than one debian-binary member"),
    ("two control members", [VERSION, GOOD_CONTROL, ("control.tar.gz", gzip.compress(CONTROL)), GOOD_DATA],
     "more than one control.tar member"),
    ("a second data member", [VERSION, GOOD_CONTROL, GOOD_DATA, ("data.tar.gz", gzip.compress(OTHER_DATA))],
     "more than one data.tar member"),
    ("the same data member twice", [VERSION, GOOD_CONTROL, GOOD_DATA, ("data.tar", OTHER_DATA)],
     "more than one data.tar member"),
]


@pytest.mark.parametrize("members, message", [c[1:] for c in LAYOUTS], ids=[c[0] for c in LAYOUTS])
def test_layouts_the_installer_would_read_otherwise_are_refused(debarchive, apt_pkg, tmp_path, members, message):
    """A package shows its reader the payload the installer installs, or
    nothing: what the installer refuses is refused, and so is a second data
    member, which it would pass over."""
    path = tmp_path / "odd.deb"
    path.write_bytes(ar_archive(members))
    with pytest.raises(apt_pkg.Error, match=message) as info:
        debarchive.DebFile(str(path))
    assert str(info.value).startswith("E:")


def test_members_for_extensions_may_lie_between_and_after(debarchive, tmp_path):
    path = tmp_path / "signed.deb"
    path.write_bytes(ar_archive([VERSION, ("_note", b"aside"), GOOD_CONTROL, ("_more", b"x"), GOOD_DATA,
                                 ("_gpgorigin", b"signature")]))
    package = debarchive.DebFile(path)
    assert package.getnames() == ["debian-binary", "_note", "control.tar", "_more", "data.tar", "_gpgorigin"]
    assert package.data.extractdata("f") == b"data"


def test_a_package_is_an_archive(debarchive, package_tree, build_deb):
    package = debarchive.DebFile(str(build_deb(package_tree, "xz")))
    assert isinstance(package, debarchive.ArArchive)
    assert package.getnames() == ["debian-binary", "control.tar.xz", "data.tar.xz"]
    assert package.debian_binary is package.debian_binary
    assert package.data is package.data


def test_control_and_data_walks_alternate(debarchive, package_tree, build_deb):
    package = debarchive.DebFile(str(build_deb(package_tree, "gzip")))
    tool = package.data.extractdata("usr/bin/tool")
    control = package.control.extractdata("control")
    assert package.data.extractdata("usr/bin/tool") == tool
    assert package.extractdata("debian-binary") == b"2.0\n"
    assert package.control.extractdata("control") == control
    assert [n for n, _ in walked(package.control)] == ["./", "control"]


def test_packages_from_descriptors_files_and_paths(debarchive, package_tree, build_deb):
    deb = build_deb(package_tree, "xz")
    assert debarchive.DebFile(Path(deb)).debian_binary == b"2.0\n"
    with open(deb, "rb") as f:
        package = debarchive.DebFile(f)
        assert package.control.extractdata("control").startswith(b"Package: sample\n")
    fd = os.open(deb, os.O_RDONLY)
    try:
        assert debarchive.DebFile(fd).debian_binary == b"2.0\n"
    finally:
        os.close(fd)


def test_a_package_that_is_no_archive(debarchive, apt_pkg, tmp_path):
    path = tmp_path / "nothing.deb"
    path.write_bytes(b"plain text\n")
    with pytest.raises(apt_pkg.Error):
        debarchive.DebFile(str(path))
