"""Text of libapt-pkg that is not UTF-8 (a message quoting what the library
read, a field of a Release or Packages file, a source list's URI) reaches
Python with replacement characters: errors stay apt_pkg.Error, warnings
apt_pkg.Warning, and the getters answer."""

import pytest
from apt_private_root import Archive, configured, package

REPLACED = "\ufffd"


@pytest.fixture(scope="module")
def latin1_root(make_root):
    """A root whose downloaded Release and Packages files carry Latin-1 bytes
    in their fields."""
    root = make_root("latin1", [Archive("stable", [package("cafe", "1.0", section="misc",
                                                           maintainer="Jose <jose@example.org>")])])
    edits = {"_Release": [(b"Origin: Fixture", b"Origin: Caf\xe9")],
             "_Packages": [(b"Section: misc", b"Section: m\xe9sc"), (b"Maintainer: Jose", b"Maintainer: Jos\xe9")]}
    for path in (root.path / "var/lib/apt/lists").iterdir():
        for suffix, pairs in edits.items():
            if path.name.endswith(suffix):
                data = path.read_bytes()
                for old, new in pairs:
                    assert old in data
                    data = data.replace(old, new)
                path.write_bytes(data)
    return root


def test_fields_of_release_and_packages_files(apt_pkg, open_root, latin1_root):
    cache = open_root(latin1_root)
    assert sorted(f.origin for f in cache.file_list) == ["", f"Caf{REPLACED}"]
    version = cache["cafe"].version_list[0]
    assert version.section == f"m{REPLACED}sc"
    records = apt_pkg.PackageRecords(cache)
    assert records.lookup(version.file_list[0])
    assert records.maintainer == f"Jos{REPLACED} <jose@example.org>"
    assert f"Maintainer: Jos{REPLACED} " in records.record


@pytest.fixture
def source_list(apt_pkg, tmp_path):
    """A SourceList read from the given text as the whole of the process's
    source configuration."""
    (tmp_path / "parts").mkdir()

    def read(text):
        path = tmp_path / "sources.list"
        path.write_bytes(text)
        with configured(apt_pkg, [("Dir::Etc::sourcelist", str(path)),
                                  ("Dir::Etc::sourceparts", str(tmp_path / "parts"))]):
            sources = apt_pkg.SourceList()
            sources.read_main_list()
            return sources, path
    return read


def test_source_list_uris(apt_pkg, source_list):
    sources, _ = source_list(b"deb [trusted=yes] file:/nowhere/caf\xe9 ./\n")
    [meta] = sources.list
    assert meta.uri == f"file:/nowhere/caf{REPLACED}/"
    assert all(f"caf{REPLACED}" in index.describe for index in meta.index_files)
    acquire = apt_pkg.Acquire()
    assert sources.get_indexes(acquire, True)
    assert acquire.items
    assert all(item.desc_uri.startswith(f"file:/nowhere/caf{REPLACED}/") for item in acquire.items)


def test_errors_and_warnings_quoting_what_was_read(apt_pkg, source_list, open_root, latin1_root, tmp_path):
    with pytest.raises(apt_pkg.Error) as e:
        source_list(b"deb\xa4 http://repo.invalid/debian fz main\n")
    assert str(e.value) == f"E:Type 'deb{REPLACED}' is not known on line 1 in source list {tmp_path}/sources.list"
    with pytest.raises(apt_pkg.Error, match=f"^W:Unable to read {tmp_path}/no{REPLACED}.conf - "):
        apt_pkg.read_config_file(apt_pkg.Configuration(), bytes(tmp_path) + b"/no\xa4.conf")
    pins = tmp_path / "pins"
    pins.write_bytes(b"Package: cafe\nPin: bogu\xe9 x\nPin-Priority: 5\n")
    depcache = apt_pkg.DepCache(open_root(latin1_root))
    with pytest.warns(apt_pkg.Warning, match=f"^W:Did not understand pin type bogu{REPLACED}$"):
        assert depcache.read_pinfile(str(pins)) is None
