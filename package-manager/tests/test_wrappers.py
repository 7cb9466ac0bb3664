"""Lifetimes of the owner-holding wrappers, collection of cycles through
them, path arguments, and repeated use without growth."""

import gc
import os
import weakref

import pytest
from native_testing import measure_growth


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
    assert first["Version"] == "1"
    assert second["Package"] == "b"


@pytest.fixture
def no_collector():
    """Reference counting alone: what is not freed at once stays."""
    gc.collect()
    gc.disable()
    yield
    gc.enable()


@pytest.fixture
def two_sections(tmp_path):
    path = tmp_path / "Packages"
    path.write_text("Package: a\nVersion: 1\n\nPackage: b\nVersion: 2\n")
    return str(path)


@pytest.fixture
def weak_tag_file(apt_pkg):
    class WeakTagFile(apt_pkg.TagFile):
        """A TagFile that a weak reference can watch."""
    return WeakTagFile


@pytest.mark.parametrize("use", [
    lambda tagfile: None,
    lambda tagfile: tagfile.step(),
    lambda tagfile: tagfile.section,
    lambda tagfile: next(tagfile),
    lambda tagfile: list(tagfile),
], ids=["unused", "stepped", "section read", "iterated once", "iterated through"])
def test_dropped_tag_file_goes_at_once(no_collector, weak_tag_file, two_sections, use):
    tagfile = weak_tag_file(two_sections)
    use(tagfile)
    ref = weakref.ref(tagfile)
    del tagfile
    assert ref() is None


@pytest.mark.parametrize("then", [lambda tagfile: None, lambda tagfile: next(tagfile)],
                         ids=["still current", "replaced by iteration"])
def test_held_stepped_section_keeps_the_tag_file_until_it_goes(no_collector, weak_tag_file, two_sections, then):
    tagfile = weak_tag_file(two_sections)
    tagfile.step()
    section = tagfile.section
    then(tagfile)
    ref = weakref.ref(tagfile)
    del tagfile
    assert ref() is not None
    assert section["Package"] == "a"
    del section
    assert ref() is None


def test_held_iterated_section_owns_its_text(no_collector, weak_tag_file, two_sections):
    tagfile = weak_tag_file(two_sections)
    section = next(tagfile)
    ref = weakref.ref(tagfile)
    del tagfile
    assert ref() is None
    assert section["Version"] == "1"


@pytest.mark.parametrize("in_cycle", [False, True], ids=["freed by count", "freed by the collector"])
def test_tag_file_reached_again_after_its_section_took_it_over(no_collector, weak_tag_file, two_sections,
                                                               in_cycle):
    tagfile = weak_tag_file(two_sections)
    tagfile.step()
    first = tagfile.section
    ref = weakref.ref(tagfile)
    del tagfile
    again = ref()
    assert again.step()
    second = again.section
    if in_cycle:
        again.me = again
    del again, first
    gc.collect()
    assert ref() is None
    # The TagFile is gone; the section it filled last reads a copy of its own.
    assert second["Package"] == "b"
    assert second.keys() == ["Package", "Version"]


def test_finalizer_called_by_hand_leaves_a_working_tag_file(apt_pkg, two_sections):
    tagfile = apt_pkg.TagFile(two_sections)
    assert tagfile.step()
    held = tagfile.section
    tagfile.__del__()
    assert tagfile.step()
    assert tagfile.section["Package"] == "b"
    assert held["Package"] == "a"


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


def assert_does_not_grow(round_trip, warm_up, runs):
    """runs more calls of round_trip, after warm_up of them, leave no more
    than a quarter MiB of C heap and a thousand Python blocks behind (the
    process's RSS also counts fragmentation, which says nothing about leaks)."""
    growth = measure_growth(round_trip, warm_up, runs)
    assert growth["heap"] < 256 * 1024, growth
    assert growth["blocks"] < 1000, growth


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

    assert_does_not_grow(round_trip, 300, 3000)


@pytest.mark.skipif(os.environ.get("NATIVE_SANITIZED") == "1", reason="the sanitizer's allocator does not report through mallinfo")
def test_repeated_decisions_do_not_grow(apt_pkg, cache, open_root, marking_root):
    mine = open_root(marking_root)
    records = apt_pkg.PackageRecords(mine)
    app = mine["app"]
    entry = app.version_list[0].file_list[0]

    def round_trip():
        depcache = apt_pkg.DepCache(mine)
        depcache.init()
        with apt_pkg.ActionGroup(depcache):
            depcache.mark_install(app)
            depcache.mark_delete(mine["plain"], True)
        fix = apt_pkg.ProblemResolver(depcache)
        fix.protect(app)
        fix.resolve(True)
        fix.keep_phased_updates()
        depcache.get_candidate_ver(app), depcache.phasing_applied(app), depcache.usr_size
        policy = apt_pkg.Policy(mine)
        policy.create_pin("Version", "app", "1.0", 990)
        policy.get_priority(app.version_list[0]), policy.get_candidate_ver(app)
        depcache.policy.get_priority(entry[0])
        records.lookup(entry)
        records.record, records.hashes, records.short_desc, records.sha256_hash, records["Depends"]
        for call, argument, error in ((depcache.mark_install, cache["apt"], apt_pkg.CacheMismatchError),
                                      (policy.get_priority, app, TypeError), (records.lookup, (entry[0], -1), IndexError)):
            try:
                call(argument)
            except error:
                pass

    assert_does_not_grow(round_trip, 100, 1000)
