"""Hashes, HashString, HashStringList and the one-digest functions."""

import errno
import hashlib
import os
import threading
import warnings

import pytest

EMPTY_MD5 = hashlib.md5(b"").hexdigest()


@pytest.fixture(scope="module")
def deb_file(tmp_path_factory, run_tool):
    """A real .deb, built with dpkg-deb from a small tree."""
    root = tmp_path_factory.mktemp("deb")
    tree = root / "tree"
    (tree / "DEBIAN").mkdir(parents=True)
    (tree / "usr/share/doc/hello-test").mkdir(parents=True)
    (tree / "usr/share/doc/hello-test/README").write_text("hello\n" * 1000)
    (tree / "DEBIAN/control").write_text(
        "Package: hello-test\nVersion: 1.0\nArchitecture: all\nMaintainer: Test <t@example.org>\n"
        "Description: test package\n")
    deb = root / "hello-test_1.0_all.deb"
    run_tool("dpkg-deb", "--root-owner-group", "--build", tree, deb)
    return deb


def sha256sum_of(run_tool, path):
    return run_tool("sha256sum", path).stdout.split()[0]


def digests(hashes):
    return {h.hashtype: h.hashvalue for h in hashes.hashes}


def test_hashes_of_a_deb_match_sha256sum_and_hashlib(apt_pkg, deb_file, run_tool):
    data = deb_file.read_bytes()
    expected = {"MD5Sum": hashlib.md5(data).hexdigest(), "SHA1": hashlib.sha1(data).hexdigest(),
                "SHA256": sha256sum_of(run_tool, deb_file), "SHA512": hashlib.sha512(data).hexdigest()}
    with open(deb_file, "rb") as f:
        from_file = digests(apt_pkg.Hashes(f))
    # The library lists the size among the digests.
    assert from_file.pop("Checksum-FileSize") == str(len(data))
    assert from_file == expected
    from_bytes = digests(apt_pkg.Hashes(data))
    from_bytes.pop("Checksum-FileSize")
    assert from_bytes == expected
    fd = os.open(deb_file, os.O_RDONLY)
    try:
        from_fd = digests(apt_pkg.Hashes(object=fd))
        from_fd.pop("Checksum-FileSize")
        assert from_fd == expected
    finally:
        os.close(fd)


def test_hashes_accumulate_over_init_calls(apt_pkg):
    h = apt_pkg.Hashes(b"abc")
    h.__init__(b"def")
    assert digests(h)["SHA256"] == hashlib.sha256(b"abcdef").hexdigest()
    assert digests(apt_pkg.Hashes())["MD5Sum"] == EMPTY_MD5


@pytest.mark.parametrize("bad", ["text", None, 1.5])
def test_hashes_refuse_what_is_neither_bytes_nor_file(apt_pkg, bad):
    with pytest.raises(TypeError, match=r"^__init__\(\) only understand bytes and files$"):
        apt_pkg.Hashes(bad)


def test_hashes_of_a_closed_descriptor_raise_from_errno(apt_pkg, tmp_path):
    fd = os.open(tmp_path, os.O_RDONLY)
    os.close(fd)
    with pytest.raises(apt_pkg.Error) as info:
        apt_pkg.Hashes(fd)
    assert info.value.args[0] == errno.EBADF


def test_hashing_a_file_releases_the_interpreter_lock(apt_pkg, tmp_path):
    big = tmp_path / "big"
    with open(big, "wb") as f:
        f.truncate(96 * 1024 * 1024)
    count = 0
    done = threading.Event()

    def spin():
        nonlocal count
        while not done.is_set():
            count += 1

    thread = threading.Thread(target=spin)
    thread.start()
    try:
        with open(big, "rb") as f:
            before = count
            apt_pkg.Hashes(f)
            during = count - before
    finally:
        done.set()
        thread.join()
    assert during > 1000


@pytest.mark.parametrize("name, digest", [
    ("md5sum", hashlib.md5), ("sha1sum", hashlib.sha1), ("sha256sum", hashlib.sha256),
    ("sha512sum", hashlib.sha512),
])
def test_deprecated_digest_functions(apt_pkg, deb_file, name, digest):
    func = getattr(apt_pkg, name)
    with pytest.warns(DeprecationWarning, match=f"^apt_pkg.{name} is deprecated, use apt_pkg.Hashes$"):
        assert func(b"") == digest(b"").hexdigest()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with open(deb_file, "rb") as f:
            assert func(f) == digest(deb_file.read_bytes()).hexdigest()
        with pytest.raises(TypeError, match="^Only understand strings and files$"):
            func("text")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning):
            func(b"")


def test_hash_string_forms_compare_equal(apt_pkg):
    a = apt_pkg.HashString("MD5Sum", EMPTY_MD5)
    b = apt_pkg.HashString(f"MD5Sum:{EMPTY_MD5}")
    assert a == b
    assert a <= b
    assert a >= b
    assert not a < b
    assert not a > b
    assert not a != b
    assert a != apt_pkg.HashString("MD5Sum", "0" * 32)
    assert (a.hashtype, a.hashvalue, str(a)) == ("MD5Sum", EMPTY_MD5, f"MD5Sum:{EMPTY_MD5}")
    assert repr(a) == f'<apt_pkg.HashString object: "MD5Sum:{EMPTY_MD5}">'
    assert not a.usable
    assert apt_pkg.HashString("SHA256", "0" * 64).usable
    with pytest.raises(TypeError, match="^Expected HashString$"):
        a == str(a)


def test_hash_string_subclass_repr(apt_pkg):
    class Mine(apt_pkg.HashString):
        pass
    assert repr(Mine("SHA1", "ab")) == '<Mine object: "SHA1:ab">'


def test_verify_file_leaves_no_stale_message(apt_pkg, deb_file, run_tool, tmp_path):
    good = apt_pkg.HashString("SHA256", sha256sum_of(run_tool, deb_file))
    assert good.verify_file(str(deb_file)) is True
    assert good.verify_file(str(tmp_path / "missing")) is False
    # A later call that translates errors must not see the lookup's message.
    cnf = apt_pkg.Configuration()
    (tmp_path / "ok.conf").write_text('A "1";\n')
    assert apt_pkg.read_config_file(cnf, str(tmp_path / "ok.conf")) is None


def test_hash_string_list(apt_pkg, deb_file, run_tool):
    lst = apt_pkg.HashStringList()
    assert len(lst) == 0
    assert not lst.usable
    with pytest.raises(IndexError, match="^Out of range: 0$"):
        lst[0]
    with pytest.raises(KeyError):
        lst.find("SHA256")
    sha256 = sha256sum_of(run_tool, deb_file)
    lst.append(apt_pkg.HashString("MD5Sum", hashlib.md5(deb_file.read_bytes()).hexdigest()))
    lst.append(apt_pkg.HashString("SHA256", sha256))
    assert len(lst) == 2
    assert lst.usable
    assert lst[-1].hashvalue == sha256
    assert lst.find().hashtype == "SHA256"
    assert lst.find("MD5Sum").hashtype == "MD5Sum"
    assert lst.verify_file(str(deb_file)) is True
    assert [h.hashtype for h in lst] == ["MD5Sum", "SHA256"]
    with pytest.raises(TypeError):
        apt_pkg.HashStringList(1)


def test_file_size_assignment(apt_pkg):
    lst = apt_pkg.HashStringList()
    assert lst.file_size == 0
    lst.file_size = 2 ** 64 - 1
    assert lst.file_size == 2 ** 64 - 1
    with pytest.raises(OverflowError):
        lst.file_size = -1
    with pytest.raises(TypeError, match="^The file_size value must be an integer or long$"):
        lst.file_size = "1"
    with pytest.raises(TypeError):
        del lst.file_size
