"""Package records of the machine's cache (read only), against the records
apt-cache prints, and the reader's refusals."""

import pytest


@pytest.fixture(scope="module")
def records(apt_pkg, cache):
    return apt_pkg.PackageRecords(cache)


def sections(apt_pkg, text, tmp_path_factory):
    path = tmp_path_factory.mktemp("records") / "stanzas"
    path.write_text(text)
    return list(apt_pkg.TagFile(str(path)))


def version_files(cache):
    """Every (package file, index, package, version) of the cache, in the
    order of the index files, so that the reader walks each file forward."""
    entries = [(f, i, pkg, ver) for pkg in cache.packages for ver in pkg.version_list for f, i in ver.file_list]
    entries.sort(key=lambda e: (e[0].id, e[1]))
    return entries


def shown_file(ver):
    """The entry of file_list apt-cache shows a version's record from: its
    first index that is no status file, else its first; as (file, index)."""
    return next((entry for entry in ver.file_list if not entry[0].not_source), ver.file_list[0])


def same_entry(a, b):
    return (a[0].id, a[1]) == (b[0].id, b[1])


def test_every_version_file_reads_its_own_stanza(apt_pkg, cache, run_tool, tmp_path_factory):
    """apt-cache dumpavail prints the candidates' records from the file
    apt-cache show takes them from: those must equal field for field (but
    for the Status field of dpkg's records, which it leaves out)."""
    available = {(s["Package"], s["Version"], s["Architecture"]): s
                 for s in sections(apt_pkg, run_tool("apt-cache", "dumpavail").stdout, tmp_path_factory)}
    records = apt_pkg.PackageRecords(cache)
    compared = 0
    for pkgfile, index, pkg, ver in version_files(cache):
        assert records.lookup((pkgfile, index)) is True
        assert (records["Package"], records["Version"]) == (pkg.name, ver.ver_str)
        expected = available.get((pkg.name, ver.ver_str, ver.arch))
        if expected is not None and same_entry(shown_file(ver), (pkgfile, index)):
            stanza = apt_pkg.TagSection(records.record)
            assert {k: stanza[k] for k in stanza.keys() if k != "Status"} == {k: expected[k] for k in expected.keys()}
            compared += 1
    assert compared > len(available) * 0.9


def shown_stanzas(apt_pkg, cache, run_tool, tmp_path_factory):
    """apt-cache show of a sample: every 150th real package by name and the
    first 150 installed ones."""
    names = sorted(p.name for p in cache.packages if p.has_versions and p.architecture == "amd64")
    installed = [p.name for p in cache.packages if p.current_ver is not None][:150]
    sample = sorted(set(names[::150]) | set(installed))
    out = run_tool("apt-cache", "show", *sample, check=False).stdout
    return sections(apt_pkg, out, tmp_path_factory)


def test_record_fields_equal_apt_cache_show(apt_pkg, cache, records, run_tool, tmp_path_factory):
    shown = shown_stanzas(apt_pkg, cache, run_tool, tmp_path_factory)
    assert len(shown) > 200
    for stanza in shown:
        arch = stanza["Architecture"]
        pkg = cache[stanza["Package"]] if arch == "all" else cache[stanza["Package"], arch]
        ver = next(v for v in pkg.version_list if v.ver_str == stanza["Version"])
        records.lookup(shown_file(ver))
        field = lambda name: stanza.get(name, "")  # noqa: E731
        source = field("Source").split(" ")
        description = field("Description")
        assert (records.name, records.filename, records.maintainer, records.homepage) == \
            (field("Package"), field("Filename"), field("Maintainer"), field("Homepage"))
        assert (records.source_pkg, records.source_ver) == (source[0], source[1].strip("()") if len(source) > 1 else "")
        assert (records.md5_hash, records.sha1_hash, records.sha256_hash) == \
            (field("MD5sum"), field("SHA1"), field("SHA256"))
        # apt-cache shows the description of the version's description
        # record, which the machine's indexes keep to its first line.
        assert records.short_desc == description.split("\n")[0]
        assert records.long_desc == records["Description"]
        # The fields apt-cache does not rewrite, as the stanza has them.
        for name in stanza.keys():
            if name not in ("Description", "Description-md5"):
                assert records[name] == stanza[name], (stanza["Package"], name)


def test_hashes_are_the_records_hash_fields(apt_pkg, cache, records):
    ver = cache["apt"].version_list[0]
    records.lookup(shown_file(ver))
    hashes = records.hashes
    assert isinstance(hashes, apt_pkg.HashStringList)
    assert hashes.find("SHA256").hashvalue == records["SHA256"]
    assert hashes.file_size == ver.size


def test_record_without_hashes_gives_empty_hashes(apt_pkg, cache, records):
    """dpkg's status file has no hash fields: "" as indexing the record gives."""
    ver = cache["apt"].current_ver
    status = next(entry for entry in ver.file_list if entry[0].not_source)
    records.lookup(status)
    assert (records.md5_hash, records.sha1_hash, records.sha256_hash) == ("", "", "")
    assert records["SHA256"] == ""
    assert len(records.hashes) == 0


@pytest.mark.parametrize("attribute, text", [
    ("filename", "FileName"), ("source_pkg", "SourcePkg"), ("source_ver", "SourceVer"),
    ("maintainer", "Maintainer"), ("name", "Name"), ("homepage", "Homepage"), ("short_desc", "ShortDesc"),
    ("long_desc", "LongDesc"), ("record", "Record"), ("hashes", "Hashes"), ("md5_hash", "MD5Hash"),
    ("sha1_hash", "SHA1Hash"), ("sha256_hash", "SHA256Hash"),
])
def test_unpositioned_reader_names_what_is_missing(apt_pkg, cache, attribute, text):
    with pytest.raises(AttributeError, match=f"^{text}$"):
        getattr(apt_pkg.PackageRecords(cache), attribute)


def test_unpositioned_mapping_raises_contains(apt_pkg, cache):
    records = apt_pkg.PackageRecords(cache)
    with pytest.raises(AttributeError, match="^__contains__$"):
        records["Package"]
    with pytest.raises(AttributeError, match="^__contains__$"):
        "Package" in records


def test_missing_field_reads_empty_and_is_not_in(cache, records):
    records.lookup(cache["apt"].version_list[0].file_list[0])
    assert records["No-Such-Field"] == ""
    assert "No-Such-Field" not in records
    assert "Package" in records


@pytest.mark.parametrize("key", [1, b"Package", None])
def test_keys_must_be_str(cache, records, key):
    records.lookup(cache["apt"].version_list[0].file_list[0])
    with pytest.raises(TypeError, match="^Argument must be str.$"):
        records[key]
    with pytest.raises(TypeError, match="^Argument must be str.$"):
        key in records


def test_lookup_refuses_what_is_no_record_of_the_file(apt_pkg, cache, records):
    ver = cache["apt"].current_ver
    (first, index), (other, _) = ver.file_list[0], ver.file_list[-1]
    assert first != other
    records.lookup((first, index))
    for bad in [(other, index), (first, -1), (first, 1 << 40)]:
        with pytest.raises(IndexError):
            records.lookup(bad)
        # A failed lookup keeps the record the reader was on.
        assert records["Package"] == "apt"
    for bad in [first, (first,), (index, first), (first, "1")]:
        with pytest.raises(TypeError):
            records.lookup(bad)


def test_lookup_refuses_files_of_another_cache(apt_pkg, cache, records, open_root, marking_root):
    ver = open_root(marking_root)["plain"].version_list[0]
    with pytest.raises(IndexError):
        records.lookup(ver.file_list[0])
