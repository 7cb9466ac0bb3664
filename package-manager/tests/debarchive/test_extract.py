"""TarFile.extractall: the machine's packages come out as dpkg-deb -x writes
them; hostile archives write nothing outside the target; a failed
extraction leaves the target as it was."""

import gzip
import hashlib
import os
import stat
import tarfile
from pathlib import Path

import pytest
from archive_builders import ARCHIVES, cache_sample, entry, run, tar_bytes

# A spread of the cache, and packages that hold absolute symbolic links.
SAMPLE = cache_sample(12) + sorted(p for name in ("kmod_*", "libc6-i386_*", "libsepol-dev_*")
                                   for p in ARCHIVES.glob(name))[:3]


def tree(root, directory_times=True):
    """Everything below root (root itself left out): type, mode, owner,
    size, time, link target and data digest of each path."""
    found = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            kind = stat.S_IFMT(st.st_mode)
            detail = None
            if stat.S_ISLNK(st.st_mode):
                detail = os.readlink(path)
            elif stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    detail = hashlib.file_digest(f, "sha256").hexdigest()
            elif stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode):
                detail = (os.major(st.st_rdev), os.minor(st.st_rdev))
            when = int(st.st_mtime) if directory_times or not stat.S_ISDIR(st.st_mode) else None
            found[os.path.relpath(path, root)] = (kind, stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid,
                                                  st.st_size if stat.S_ISREG(st.st_mode) else 0, when, detail)
    return found


def check_as_dpkg_deb_extracts(debarchive, deb, folder):
    """Extracts deb with extractall and with dpkg-deb -x into empty folders
    and compares the trees."""
    ours, theirs = folder / "ours", folder / "theirs"
    ours.mkdir()
    theirs.mkdir()
    run("dpkg-deb", "-x", deb, theirs)
    package = debarchive.DebFile(str(deb))
    assert package.data.extractall(str(ours)) is True
    # tar puts the links of a directory in place after it set the directory's
    # time, so those times are read from the archive instead.
    assert tree(ours, directory_times=False) == tree(theirs, directory_times=False)
    times = {}
    package.data.go(lambda m, d: times.setdefault(m.name.rstrip("/"), m.mtime) if m.isdir() else None)
    for name, mtime in times.items():
        if name not in ("", "."):
            assert (name, os.lstat(ours / name).st_mtime) == (name, mtime)


@pytest.mark.parametrize("deb", SAMPLE, ids=lambda p: p.name)
def test_packages_extract_as_dpkg_deb_does(debarchive, deb, tmp_path):
    check_as_dpkg_deb_extracts(debarchive, deb, tmp_path)


@pytest.mark.skipif(os.environ.get("DEBARCHIVE_EVERY_PACKAGE") != "1",
                    reason="slow: set DEBARCHIVE_EVERY_PACKAGE=1 to extract every cached package")
def test_every_cached_package_extracts_as_dpkg_deb_does(debarchive, tmp_path):
    debs = sorted(ARCHIVES.glob("*.deb"))
    for i, deb in enumerate(debs):
        folder = tmp_path / str(i)
        folder.mkdir()
        check_as_dpkg_deb_extracts(debarchive, deb, folder)
        run("rm", "-rf", folder)
    print(f"{len(debs)} packages extracted as dpkg-deb -x extracts them")


def test_extracting_twice_replaces_what_the_first_wrote(debarchive, package_tree, build_deb, tmp_path):
    package = debarchive.DebFile(str(build_deb(package_tree, "xz")))
    target = tmp_path / "twice"
    target.mkdir()
    assert package.data.extractall(str(target)) is True
    first = tree(target)
    (target / "usr" / "bin" / "tool").write_text("changed")
    assert package.data.extractall(str(target)) is True
    assert tree(target) == first


# Hostile archives ---------------------------------------------------------------------

# (id, what is planted below the target first, the archive's entries, the
# exception extractall raises or None). OUT stands for the absolute path of
# the folder beside the target that must stay as it was. Symbolic links are
# made as the archive gives them, wherever they point: nothing is ever
# written through one.
OUT = "@OUT@"
HOSTILE = [
    ("absolute name", {}, [entry(f"{OUT}/abs", data=b"x")], PermissionError),
    ("dot-dot", {}, [entry("../outside/up", data=b"x")], PermissionError),
    ("inner dot-dot", {}, [entry("a/../../outside/up", data=b"x")], PermissionError),
    ("dot-dot directory", {}, [entry("../outside/made/", tarfile.DIRTYPE)], PermissionError),
    ("the target itself as a file", {}, [entry("./", data=b"x")], PermissionError),
    ("symlink out, then a file through it", {},
     [entry("s", tarfile.SYMTYPE, linkname=OUT), entry("s/x", data=b"x")], OSError),
    ("symlink inside, then a file through it", {},
     [entry("sub/", tarfile.DIRTYPE), entry("s", tarfile.SYMTYPE, linkname="sub"), entry("s/x", data=b"x")],
     OSError),
    ("symlink out, then a hard link through it", {},
     [entry("s", tarfile.SYMTYPE, linkname=OUT), entry("h", tarfile.LNKTYPE, linkname="s/secret")], OSError),
    ("planted symlink, then a file through it", {"p": OUT}, [entry("p/x", data=b"x")], OSError),
    ("planted symlink replaced by a file", {"p": f"{OUT}/secret"}, [entry("p", data=b"mine")], None),
    ("planted fifo replaced by a file", {"f": "fifo"}, [entry("f", data=b"mine")], None),
    ("relative symlink out", {}, [entry("s", tarfile.SYMTYPE, linkname="../outside")], None),
    ("deeper symlink out", {}, [entry("d/s", tarfile.SYMTYPE, linkname="../../outside/secret")], None),
    ("absolute symlink", {}, [entry("s", tarfile.SYMTYPE, linkname=f"{OUT}/secret")], None),
    ("climbing through a self link", {},
     [entry("self", tarfile.SYMTYPE, linkname="."), entry("l", tarfile.SYMTYPE, linkname="self/../outside")],
     None),
    ("symlink that stays inside", {}, [entry("d/s", tarfile.SYMTYPE, linkname="../x")], None),
    ("hard link out", {}, [entry("h", tarfile.LNKTYPE, linkname="../outside/secret")], PermissionError),
    ("absolute hard link", {}, [entry("h", tarfile.LNKTYPE, linkname=f"{OUT}/secret")], PermissionError),
    ("hard link through a planted symlink", {"p": OUT}, [entry("h", tarfile.LNKTYPE, linkname="p/secret")],
     OSError),
    ("hard link through an archive symlink", {},
     [entry("sub/", tarfile.DIRTYPE), entry("s", tarfile.SYMTYPE, linkname="sub"),
      entry("sub/f", data=b"x"), entry("h", tarfile.LNKTYPE, linkname="s/f")], OSError),
    ("hard link to an absolute symlink", {},
     [entry("d/e/s", tarfile.SYMTYPE, linkname=f"{OUT}/secret"), entry("h", tarfile.LNKTYPE, linkname="d/e/s")],
     None),
    ("hard link to a deeper symlink", {},
     [entry("d/e/s", tarfile.SYMTYPE, linkname="../../x"), entry("h", tarfile.LNKTYPE, linkname="d/e/s")],
     None),
    ("device entries", {},
     [entry("dev/null", tarfile.CHRTYPE, mode=0o666, devmajor=1, devminor=3),
      entry("dev/sda", tarfile.BLKTYPE, mode=0o660, devmajor=8, devminor=0),
      entry("dev/pipe", tarfile.FIFOTYPE, mode=0o600)], None),
]


def resolve(text, outside):
    return text.replace(OUT, str(outside))


def snapshot(sandbox, root):
    """Everything in the sandbox but the target, with its data."""
    found = {}
    for folder, dirs, files in os.walk(sandbox):
        if os.path.abspath(folder).startswith(str(root)):
            continue
        for name in dirs + files:
            path = os.path.join(folder, name)
            if path == str(root):
                continue
            st = os.lstat(path)
            found[path] = (st.st_mode, st.st_nlink, st.st_size, st.st_mtime_ns,
                           open(path, "rb").read() if stat.S_ISREG(st.st_mode) else None)
    return found


@pytest.mark.parametrize("case", HOSTILE, ids=[c[0] for c in HOSTILE])
def test_hostile_archives_write_nothing_outside(debarchive, tmp_path, case):
    _, planted, entries, error = case
    sandbox = tmp_path / "sandbox"
    outside = sandbox / "outside"
    root = sandbox / "root"
    outside.mkdir(parents=True)
    root.mkdir()
    (outside / "secret").write_text("keep")
    for name, what in planted.items():
        if what == "fifo":
            os.mkfifo(root / name)
        else:
            os.symlink(resolve(what, outside), root / name)
    for info, _ in entries:
        info.name = resolve(info.name, outside)
        info.linkname = resolve(info.linkname, outside)
    path = tmp_path / "hostile.tar"
    path.write_bytes(tar_bytes(entries))
    before, planted_tree = snapshot(sandbox, root), tree(root)
    reader = debarchive.TarFile(str(path), comp="")
    if error is None:
        assert reader.extractall(str(root)) is True
    else:
        with pytest.raises(error):
            reader.extractall(str(root))
        # Refused, the extraction is undone.
        assert tree(root) == planted_tree
    assert snapshot(sandbox, root) == before
    assert (outside / "secret").read_text() == "keep"


def test_devices_are_made_by_root(debarchive, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("device files need root")
    path = tmp_path / "dev.tar"
    path.write_bytes(tar_bytes([entry("null", tarfile.CHRTYPE, mode=0o640, devmajor=1, devminor=3),
                                entry("pipe", tarfile.FIFOTYPE, mode=0o604)]))
    target = tmp_path / "t"
    target.mkdir()
    assert debarchive.TarFile(str(path), comp="").extractall(str(target)) is True
    null = os.lstat(target / "null")
    assert stat.S_ISCHR(null.st_mode)
    assert os.major(null.st_rdev) == 1
    assert os.minor(null.st_rdev) == 3
    assert stat.S_IMODE(null.st_mode) == 0o640
    assert stat.S_ISFIFO(os.lstat(target / "pipe").st_mode)


def test_unprivileged_extraction(debarchive, tmp_path, nobodys_directory, run_isolated):
    """As another user: devices and FIFOs are skipped with a warning, a
    read-only directory is still filled, files belong to the caller."""
    path = tmp_path / "mixed.tar"
    path.write_bytes(tar_bytes([
        entry("ro/", tarfile.DIRTYPE, mode=0o555, mtime=1400000000),
        entry("ro/file", data=b"inside", uid=1234, gid=1234),
        entry("ro/null", tarfile.CHRTYPE, devmajor=1, devminor=3),
        entry("pipe", tarfile.FIFOTYPE),
    ]))
    result = run_isolated(f"""
        import debarchive, apt_pkg, os, warnings
        reader = debarchive.TarFile({str(path)!r}, comp="")
        os.setgroups([])
        os.setgid(65534)
        os.setuid(65534)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            print(reader.extractall({nobodys_directory!r}))
        for w in caught:
            print(w.category is apt_pkg.Warning, w.message)
    """)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "True"
    assert len(lines) == 2
    assert lines[1].startswith("True W:Not extracting ro/null: ")
    assert ", W:Not extracting pipe: " in lines[1]
    ro = os.path.join(nobodys_directory, "ro")
    assert stat.S_IMODE(os.stat(ro).st_mode) == 0o555
    assert os.stat(ro).st_mtime == 1400000000
    assert os.stat(os.path.join(ro, "file")).st_uid == 65534
    assert sorted(os.listdir(nobodys_directory)) == ["ro"]
    assert os.listdir(ro) == ["file"]


def test_directories_get_their_metadata_after_their_contents(debarchive, tmp_path):
    path = tmp_path / "dirs.tar"
    path.write_bytes(tar_bytes([entry("d/", tarfile.DIRTYPE, mode=0o750, mtime=1300000000),
                                entry("d/e/", tarfile.DIRTYPE, mode=0o700, mtime=1300000001),
                                entry("d/e/f", data=b"x", mtime=1300000002)]))
    target = tmp_path / "t"
    target.mkdir()
    target.chmod(0o711)
    assert debarchive.TarFile(str(path), comp="").extractall(str(target)) is True
    assert stat.S_IMODE((target / "d").stat().st_mode) == 0o750
    assert (target / "d").stat().st_mtime == 1300000000
    assert (target / "d" / "e").stat().st_mtime == 1300000001
    assert (target / "d" / "e" / "f").stat().st_mtime == 1300000002
    assert stat.S_IMODE(target.stat().st_mode) == 0o711


def test_missing_parents_are_made(debarchive, tmp_path):
    path = tmp_path / "bare.tar"
    path.write_bytes(tar_bytes([entry("a/b/c/file", data=b"deep")]))
    target = tmp_path / "t"
    target.mkdir()
    assert debarchive.TarFile(str(path), comp="").extractall(str(target)) is True
    assert (target / "a" / "b" / "c" / "file").read_bytes() == b"deep"


def test_hard_links_share_the_file(debarchive, tmp_path):
    path = tmp_path / "links.tar"
    path.write_bytes(tar_bytes([entry("./d/f", data=b"shared"), entry("g", tarfile.LNKTYPE, linkname="./d/f"),
                                entry("same", data=b"s"), entry("same", tarfile.LNKTYPE, linkname="same")]))
    target = tmp_path / "t"
    target.mkdir()
    assert debarchive.TarFile(str(path), comp="").extractall(str(target)) is True
    assert (target / "g").stat().st_ino == (target / "d" / "f").stat().st_ino
    assert (target / "same").read_bytes() == b"s"  # a link to itself keeps the file


def test_the_working_directory_stays(debarchive, tmp_path, monkeypatch, apt_pkg):
    good = tmp_path / "good.tar"
    good.write_bytes(tar_bytes([entry("f", data=b"x")]))
    bad = tmp_path / "bad.tar"
    bad.write_bytes(b"no tar" * 200)
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    (tmp_path / "t").mkdir()
    assert debarchive.TarFile(str(good), comp="").extractall(str(tmp_path / "t")) is True
    assert os.getcwd() == str(work)
    with pytest.raises(apt_pkg.Error):
        debarchive.TarFile(str(bad), comp="").extractall(str(tmp_path / "t"))
    assert os.getcwd() == str(work)
    assert debarchive.TarFile(str(good), comp="").extractall() is True
    assert (work / "f").read_bytes() == b"x"


def test_a_missing_target_directory(debarchive, tmp_path):
    good = tmp_path / "good.tar"
    good.write_bytes(tar_bytes([entry("f", data=b"x")]))
    with pytest.raises(FileNotFoundError) as info:
        debarchive.TarFile(str(good), comp="").extractall(str(tmp_path / "missing"))
    assert info.value.filename == str(tmp_path / "missing")


def test_a_cut_archive_leaves_nothing(debarchive, apt_pkg, tmp_path):
    data = tar_bytes([entry("whole", data=b"w"), entry("cut", data=os.urandom(100_000))])
    path = tmp_path / "cut.tar"
    path.write_bytes(data[:60_000])
    target = tmp_path / "t"
    target.mkdir()
    with pytest.raises(apt_pkg.Error):
        debarchive.TarFile(str(path), comp="").extractall(str(target))
    assert os.listdir(target) == []


def test_a_failed_write_is_reported_and_removed(debarchive, tmp_path, under_file_size_limit):
    path = tmp_path / "big.tar"
    path.write_bytes(tar_bytes([entry("big", data=bytes(300_000))]))
    target = tmp_path / "t"
    target.mkdir()
    printed = under_file_size_limit(f"debarchive.TarFile({str(path)!r}, comp='').extractall({str(target)!r})")
    assert printed == ["27", f"{target}/big"]  # EFBIG
    assert os.listdir(target) == []


@pytest.mark.parametrize("bad, error", [(3, TypeError), ("t\0x", ValueError)])
def test_rootdir_must_be_a_path(debarchive, tmp_path, bad, error):
    good = tmp_path / "good.tar"
    good.write_bytes(tar_bytes([entry("f", data=b"x")]))
    with pytest.raises(error):
        debarchive.TarFile(str(good), comp="").extractall(bad)


@pytest.fixture
def used_target(tmp_path):
    """A target that holds files, a symbolic link and directories already."""
    target = tmp_path / "used"
    (target / "keep" / "deeper").mkdir(parents=True)
    (target / "keep" / "f").write_bytes(b"old")
    (target / "l").symlink_to("keep/f")
    (target / "keep" / "deeper" / "g").write_bytes(b"old g")
    return target


REPLACING = [entry("keep/", tarfile.DIRTYPE, mode=0o700), entry("keep/f", data=b"new"), entry("l", data=b"a file"),
             entry("new/dir/file", data=b"x" * 5000), entry("keep/deeper/g", tarfile.SYMTYPE, linkname="/x"),
             entry("fresh/", tarfile.DIRTYPE), entry("fresh/h", tarfile.LNKTYPE, linkname="keep/f")]


@pytest.mark.parametrize("how", ["a refused entry", "a damaged stream"])
def test_a_failed_extraction_puts_the_target_back(debarchive, apt_pkg, tmp_path, used_target, how):
    """Everything the extraction made goes again and everything it replaced
    comes back, where the failure is found only after the last entry too."""
    if how == "a refused entry":
        data, comp = tar_bytes(REPLACING + [entry("bad", tarfile.LNKTYPE, linkname="../outside")]), ""
        error = PermissionError
    else:
        data, comp = bytearray(gzip.compress(tar_bytes(REPLACING), mtime=0)), "gzip"
        data[-6] ^= 0xFF  # the check value, read only once every entry is out
        error = apt_pkg.Error
    path = tmp_path / "replacing.tar"
    path.write_bytes(bytes(data))
    before = tree(used_target)
    with pytest.raises(error):
        debarchive.TarFile(str(path), comp=comp).extractall(str(used_target))
    assert tree(used_target) == before


def test_a_whole_extraction_keeps_nothing_it_replaced(debarchive, tmp_path, used_target):
    path = tmp_path / "replacing.tar"
    path.write_bytes(tar_bytes(REPLACING))
    assert debarchive.TarFile(str(path), comp="").extractall(str(used_target)) is True
    found = tree(used_target)
    assert not [name for name in found if ".debarchive-" in name]
    assert (used_target / "keep" / "f").read_bytes() == b"new"
    assert (used_target / "l").read_bytes() == b"a file"
    assert os.readlink(used_target / "keep" / "deeper" / "g") == "/x"
    assert (used_target / "fresh" / "h").stat().st_ino == (used_target / "keep" / "f").stat().st_ino
    # Its time is the archive's, though the file it held was replaced.
    assert (used_target / "keep").stat().st_mtime == 1600000000


@pytest.mark.parametrize("outcome", ["whole", "refused"])
def test_an_entry_named_as_what_was_moved_aside(debarchive, tmp_path, run_isolated, outcome):
    """An archive may hold the very hidden name a replaced file was moved
    to: that entry is kept, and the replaced file still goes, or comes back."""
    target = tmp_path / "t"
    target.mkdir()
    (target / "f").write_bytes(b"old")
    result = run_isolated(f"""
        import debarchive, io, os, sys, tarfile
        sys.path.insert(0, {str(Path(__file__).parent)!r})
        from archive_builders import entry, tar_bytes
        # A fresh process moves its first file aside under this name.
        aside = f".debarchive-{{os.getpid()}}-1"
        entries = [entry("f", data=b"new"), entry(aside, data=b"an entry")]
        if {outcome!r} == "refused":
            entries.append(entry("bad", tarfile.LNKTYPE, linkname="../x"))
        open({str(tmp_path / "a.tar")!r}, "wb").write(tar_bytes(entries))
        try:
            print(debarchive.TarFile({str(tmp_path / "a.tar")!r}, comp="").extractall({str(target)!r}))
        except PermissionError:
            print("refused")
        print(aside)
    """)
    assert result.returncode == 0, result.stderr
    said, aside = result.stdout.split()
    if outcome == "whole":
        assert said == "True"
        assert sorted(os.listdir(target)) == sorted(["f", aside])
        assert (target / aside).read_bytes() == b"an entry"
        assert (target / "f").read_bytes() == b"new"
    else:
        assert said == "refused"
        assert os.listdir(target) == ["f"]
        assert (target / "f").read_bytes() == b"old"
