"""Source lists, their meta indexes and index files, on the fixture root."""

import gc
import re
import weakref

import pytest
from acting_root import acting, acting_root, host_state  # noqa: F401

META_GONE = "MetaIndex() object: its SourceList() has been read again and no longer holds it."
INDEX_GONE = "IndexFile() object: its SourceList() has been read again and no longer holds it."


@pytest.fixture
def source_list(apt_pkg, acting):
    acting()
    sources = apt_pkg.SourceList()
    assert sources.read_main_list() is True
    return sources


def test_a_new_source_list_is_empty(apt_pkg):
    assert apt_pkg.SourceList().list == []


def test_the_root_lists_its_repository(source_list, acting_root):
    uri = f"file:{acting_root.path}/repo/main/"
    # The deb and deb-src lines of one repository share its meta index.
    [meta] = source_list.list
    assert (meta.type, meta.uri, meta.dist, meta.is_trusted) == ("deb", uri, "./", True)
    assert repr(meta) == f"<apt_pkg.MetaIndex object: type='deb', uri:'{uri}' dist='./' is_trusted='1'>"


def test_index_files_describe_the_downloaded_lists(source_list, acting_root):
    lists = acting_root.path / "var/lib/apt/lists"
    seen = {}
    suffixes = {"Debian Package Index": "_Packages", "Debian Source Index": "_Sources"}
    for meta in source_list.list:
        for index in meta.index_files:
            if index.label not in suffixes:  # translations, which the root does not fetch
                assert not index.exists
                continue
            seen[index.label] = index
            assert index.exists
            assert index.is_trusted
            [name] = [p for p in lists.iterdir() if p.name.endswith(suffixes[index.label])]
            assert index.size == name.stat().st_size
            assert index.archive_uri("pool/x.deb") == meta.uri + "pool/x.deb"
            assert index.archive_uri(b"pool/x.deb") == meta.uri + "pool/x.deb"
    assert sorted(seen) == ["Debian Package Index", "Debian Source Index"]
    assert seen["Debian Package Index"].has_packages
    packages = seen["Debian Package Index"]
    assert repr(packages) == (f"<pkIndexFile object: Label:'Debian Package Index' Describe='{packages.describe}' "
                              f"Exists='1' HasPackages='1' Size='{packages.size}'  IsTrusted='1' "
                              f"ArchiveURI='{packages.archive_uri('')}'>")


def test_find_index_finds_each_package_file_of_the_cache(apt_pkg, acting):
    cache = acting()
    sources = apt_pkg.SourceList()
    sources.read_main_list()
    found = {}
    for package_file in cache.file_list:
        index = sources.find_index(package_file)
        found[package_file.filename] = index and index.describe
    status = [name for name, describe in found.items() if describe is None]
    assert len(status) == 1
    assert status[0].endswith("var/lib/dpkg/status")
    assert any(describe and "Packages" in describe for describe in found.values())


def test_a_found_index_keeps_its_source_list(apt_pkg, acting):
    cache = acting()

    class Watched(apt_pkg.SourceList):
        pass

    sources = Watched()
    sources.read_main_list()
    index = next(i for i in map(sources.find_index, cache.file_list) if i is not None)
    ref = weakref.ref(sources)
    del sources
    gc.collect()
    assert ref() is not None
    assert index.exists


def test_reading_again_retires_the_old_entries(apt_pkg, acting):
    cache = acting()
    source_list = apt_pkg.SourceList()
    source_list.read_main_list()
    meta = source_list.list[0]
    index = meta.index_files[0]
    found = next(i for i in map(source_list.find_index, cache.file_list) if i is not None)
    source_list.read_main_list()
    for retired, text in ((meta, META_GONE), (index, INDEX_GONE), (found, INDEX_GONE)):
        with pytest.raises(ValueError, match=f"^{re.escape(text)}$"):
            repr(retired)
    with pytest.raises(ValueError, match=f"^{re.escape(META_GONE)}$"):
        meta.index_files
    assert [m.type for m in source_list.list] == ["deb"]
    assert source_list.list[0].index_files[0].exists


def test_get_indexes_queues_changed_or_all_indexes(apt_pkg, source_list):
    changed, everything = apt_pkg.Acquire(), apt_pkg.Acquire()
    assert source_list.get_indexes(changed) is True
    assert source_list.get_indexes(everything, True) is True
    queued = [item.desc_uri for item in changed.items]
    assert queued
    assert len(everything.items) >= len(queued)


def test_wrong_arguments_are_refused(apt_pkg, source_list):
    with pytest.raises(TypeError):
        source_list.find_index("not a package file")
    with pytest.raises(TypeError):
        source_list.get_indexes(object())
    with pytest.raises(TypeError):
        apt_pkg.SourceList(1)
    with pytest.raises(TypeError):
        source_list.list[0].index_files[0].archive_uri(1)
