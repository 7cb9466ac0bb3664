"""Lifetimes of the owner-holding wrappers, collection of cycles through
them, path arguments, and repeated use without growth."""

import ctypes
import gc
import os
import sys
import weakref

import pytest


def test_tag_file_cycles_are_collected(apt_pkg, package_lists):
    class MyTagFile(apt_pkg.TagFile):
        pass

    class MySection(apt_pkg.TagSection):
        pass

    tagfile = MyTagFile(str(package_lists[-1]))
    tagfile.me = tagfile
    tagfile.kept = [next(tagfile), next(tagfile), tagfile.section]
    tagfile.step()
    section = MySection("Package: a\n")
    section.me = section
    refs = [weakref.ref(tagfile), weakref.ref(section)]
    del tagfile, section
    gc.collect()
    assert [r() for r in refs] == [None, None]


def test_sections_keep_their_tag_file_alive(apt_pkg, tmp_path):
    path = tmp_path / "Packages"
    path.write_text("Package: a\nVersion: 1\n\nPackage: b\n")
    tagfile = apt_pkg.TagFile(str(path))
    first = next(tagfile)
    second = next(tagfile)
    del tagfile
    gc.collect()
    assert first["Version"] == "1" and second["Package"] == "b"


def test_configuration_views_keep_their_tree(apt_pkg):
    cnf = apt_pkg.Configuration()
    cnf.set("A::B::C", "x")
    view = cnf.subtree("A").subtree("B")
    del cnf
    gc.collect()
    assert view.find("C") == "x"


@pytest.mark.parametrize("path, error", [
    (1, TypeError), (None, TypeError), (["x"], TypeError), ("\ud800", UnicodeEncodeError),
])
def test_path_arguments_refuse_other_types(apt_pkg, path, error):
    with pytest.raises(error):
        apt_pkg.FileLock(path)
    with pytest.raises(error):
        apt_pkg.get_lock(path)
    with pytest.raises(error):
        apt_pkg.HashStringList().verify_file(path)


def test_path_type_error_names_the_type(apt_pkg):
    with pytest.raises(TypeError, match="^expected str or bytes as path, not int$"):
        apt_pkg.read_config_file(apt_pkg.Configuration(), 1)


class MallInfo(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]


def allocated():
    """C heap bytes in use and Python blocks in use (the process's RSS also
    counts fragmentation, which says nothing about leaks)."""
    gc.collect()
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = MallInfo
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd, sys.getallocatedblocks()


@pytest.mark.skipif(os.environ.get("NATIVE_SANITIZED") == "1", reason="the sanitizer's allocator does not report through mallinfo")
def test_repeated_use_does_not_grow(apt_pkg, cache, tmp_path):
    path = tmp_path / "Packages"
    path.write_text("Package: a\nVersion: 1\n\nPackage: b\n")
    cnf = apt_pkg.Configuration()

    def round_trip():
        pkg = cache["apt"]
        ver = pkg.current_ver
        ver.depends_list, ver.depends_list_str, ver.file_list, ver.provides_list, repr(ver)
        pkg.rev_depends_list[0].all_targets()
        list(apt_pkg.Group(cache, "apt"))
        list(apt_pkg.TagFile(str(path)))
        apt_pkg.TagSection("Package: a\n").keys()
        apt_pkg.Hashes(b"data").hashes.find()
        cnf.set("A::B", "1")
        cnf.subtree("A").keys()
        apt_pkg.parse_depends("a | b, c (>= 1)")
        try:
            apt_pkg.read_config_file(cnf, str(tmp_path / "missing"))
        except apt_pkg.Error:
            pass
        try:
            cache["no-such-package"]
        except KeyError:
            pass

    for _ in range(300):
        round_trip()
    heap, blocks = allocated()
    for _ in range(3000):
        round_trip()
    heap_after, blocks_after = allocated()
    assert heap_after - heap < 256 * 1024
    assert blocks_after - blocks < 1000
