"""Source records of the fixture root's Sources index: fields, files and
build dependencies, with stanzas whose dependency lists never close."""

import hashlib

import pytest
from acting_root import HOSTILE, SOURCE_FILES, acting, acting_root, host_state  # noqa: F401


@pytest.fixture
def records(apt_pkg, acting):
    acting()
    return apt_pkg.SourceRecords()


def test_lookup_reads_the_stanza(records):
    assert records.lookup("hello-src") is True
    assert records.package == "hello-src"
    assert records.version == "1.0"
    assert records.maintainer == "Fixture Maintainer <fixture@example.org>"
    assert records.section == "misc"
    assert records.binaries == ["hello-fixture", "hello-lib"]
    assert records.record.startswith("Package: hello-src\n")
    assert records.index.label == "Debian Source Index"


def test_successive_lookups_visit_each_record_once(records):
    assert records.lookup("hello-src") is True
    assert records.version == "1.0"
    assert records.lookup("hello-src") is True
    assert records.version == "1.1"
    assert records.lookup("hello-src") is None
    with pytest.raises(AttributeError, match="^Version$"):
        records.version
    # The miss started the reader again.
    assert records.lookup("hello-src") is True
    assert records.version == "1.0"


def test_a_binary_name_finds_its_source(records):
    assert records.lookup("hello-lib") is True
    assert records.package == "hello-src"


def test_step_walks_every_record(records):
    names = []
    while records.step():
        names.append(records.package)
    assert names == ["hello-src", "hello-src", "plain-src", *HOSTILE]
    with pytest.raises(AttributeError, match="^Package$"):
        records.package


@pytest.mark.parametrize("name", ["package", "version", "maintainer", "section", "record", "binaries", "index",
                                  "build_depends", "files"])
def test_an_unpositioned_reader_names_the_field(records, name):
    assert records.lookup("no-such-source") is None
    expected = {"build_depends": "BuildDepends"}.get(name, name.capitalize())
    with pytest.raises(AttributeError, match=f"^{expected}$"):
        getattr(records, name)


def test_files_are_copies_with_their_hashes(apt_pkg, records):
    records.lookup("hello-src")
    files = records.files
    records.restart()
    records.lookup("plain-src")
    assert [(f.path, f.size, f.type) for f in files] == [
        ("./hello-src_1.0.dsc", len(SOURCE_FILES["hello-src_1.0.dsc"]), "dsc"),
        ("./hello-src_1.0.tar.xz", len(SOURCE_FILES["hello-src_1.0.tar.xz"]), "tar"),
    ]
    for f in files:
        data = SOURCE_FILES[f.path[2:]]
        assert f.hashes.find("SHA256").hashvalue == hashlib.sha256(data).hexdigest()
        assert f.hashes.find("MD5Sum").hashvalue == hashlib.md5(data).hexdigest()
        assert list(f) == [None, f.size, f.path, f.type]


def test_build_dependencies_by_field(records):
    records.lookup("hello-src")
    assert records.build_depends == {
        "Build-Depends": [[("debhelper-compat", "13", "=")],
                          [("libfoo-dev", "", ""), ("libbar-dev", "1", ">=")],
                          [("only-amd64", "", "")],
                          [("nocheck-dep", "", "")]],
        "Build-Depends-Indep": [[("docs-tool", "2", ">")]],
        "Build-Conflicts": [[("bad-tool", "", "")]],
    }


def test_build_dependencies_read_as_parse_src_depends_reads_them(apt_pkg, records):
    records.lookup("hello-src")
    section = apt_pkg.TagSection(records.record)
    for field, groups in records.build_depends.items():
        assert groups == apt_pkg.parse_src_depends(section[field])


def test_a_record_without_build_dependencies_has_none(records):
    records.lookup("plain-src")
    assert records.build_depends == {}


@pytest.mark.parametrize("name", sorted(HOSTILE))
def test_a_dependency_list_that_never_closes_is_refused(apt_pkg, records, name):
    assert records.lookup(name) is True
    with pytest.raises(apt_pkg.Error, match=f"Malformed Build-Depends field in source package {name}"):
        records.build_depends
    # The reader goes on with the next record.
    assert records.step() in (True, None)


def test_an_empty_file_entry(apt_pkg):
    entry = apt_pkg.SourceRecordFiles()
    assert (entry.path, entry.type, entry.size, len(entry.hashes)) == ("", "", 0, 0)
    assert len(entry) == 4
    assert entry[-1] == ""
    assert entry[0] is None
    with pytest.raises(IndexError, match="^index 4 out of range, consider using the properties instead$"):
        entry[4]


def test_no_arguments_are_taken(apt_pkg, acting):
    acting()
    with pytest.raises(TypeError):
        apt_pkg.SourceRecords(1)
    with pytest.raises(TypeError):
        apt_pkg.SourceRecordFiles(path="x")
