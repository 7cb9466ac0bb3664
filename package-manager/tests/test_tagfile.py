"""Tag files, sections and the field edits applied when writing."""

import io
import os

import pytest

TEXT = "Package: a\nVersion: 1\nDescription: short\n long line\nEssential: yes\n"


def walker_counts(run_tool, walker, paths):
    out = run_tool(walker, "tags", *paths).stdout
    return {line.rsplit(" ", 2)[0]: tuple(map(int, line.rsplit(" ", 2)[1:])) for line in out.splitlines()}


def test_every_section_of_the_machines_lists_is_read(apt_pkg, run_tool, walker, package_lists):
    expected = walker_counts(run_tool, walker, package_lists)
    for path in package_lists:
        sections = fields = 0
        with apt_pkg.TagFile(str(path)) as tagfile:
            for section in tagfile:
                sections += 1
                fields += len(section)
        assert (sections, fields) == expected[str(path)], path
        assert sections > 0


def test_stepping_reads_the_same_sections(apt_pkg, package_lists):
    status = package_lists[-1]
    names = [s["Package"] for s in apt_pkg.TagFile(str(status))]
    tagfile = apt_pkg.TagFile(str(status))
    stepped = []
    while tagfile.step():
        stepped.append(tagfile.section["Package"])
    assert stepped == names


def test_status_file_agrees_with_dpkg_query(apt_pkg, run_tool, package_lists):
    out = run_tool("dpkg-query", "-W", "-f=${Package} ${Version}\n").stdout
    expected = {tuple(line.split(" ", 1)) for line in out.splitlines()}
    status = apt_pkg.TagFile(str(package_lists[-1]))
    assert {(s["Package"], s.find("Version", "")) for s in status} >= expected


def test_section_fields(apt_pkg):
    s = apt_pkg.TagSection(TEXT)
    assert s.keys() == ["Package", "Version", "Description", "Essential"]
    assert len(s) == 4
    assert s["Package"] == "a"
    assert s["Description"] == "short\n long line"
    assert s.find("Version") == "1"
    assert s.get("Version") == "1"
    assert s.find("Missing") is None
    assert s.find("Missing", "d") == "d"
    assert s.find_raw("Version") == "Version: 1\n"
    assert s.find_flag("Essential") is True
    assert s.find_flag("Missing") is False
    assert apt_pkg.TagSection("Essential: no\n").find_flag("Essential") is False
    assert "Package" in s
    assert "Missing" not in s
    assert str(s) == TEXT
    assert s.bytes() == len(TEXT)
    with pytest.raises(KeyError) as info:
        s["Missing"]
    assert info.value.args == ("Missing",)


def fields(section):
    return [(key, section[key]) for key in section.keys()]


@pytest.mark.parametrize("text", [
    "Package: a\nVersion: 1",
    "Package: a\nVersion: 1\n",
    "Package: a\r\nVersion: 1\r\n",
    "Package: a\r\nVersion: 1",
    "Package: a\nVersion: 1\n\nPackage: b\n",
], ids=["no final newline", "final newline", "crlf", "crlf without final line end", "two sections"])
def test_section_text_needs_no_blank_line_at_its_end(apt_pkg, text):
    assert fields(apt_pkg.TagSection(text)) == [("Package", "a"), ("Version", "1")]


@pytest.mark.parametrize("content", [
    b"Package: a\r\nVersion: 1\r\n\r\nPackage: b\r\nVersion: 2\r\n",
    b"Package: a\r\nVersion: 1\r\n\r\nPackage: b\r\nVersion: 2\r\n\r\n",
    b"Package: a\r\nVersion: 1\r\n\r\nPackage: b\r\nVersion: 2",
    b"Package: a\nVersion: 1\n\nPackage: b\nVersion: 2",
], ids=["crlf", "crlf ending in a blank line", "crlf without final line end", "lf without final line end"])
def test_iteration_yields_what_stepping_reads(apt_pkg, tmp_path, content):
    path = tmp_path / "Packages"
    path.write_bytes(content)
    tagfile = apt_pkg.TagFile(str(path))
    stepped = []
    while tagfile.step():
        stepped.append(fields(tagfile.section))
    assert stepped == [[("Package", "a"), ("Version", "1")], [("Package", "b"), ("Version", "2")]]
    assert [fields(s) for s in apt_pkg.TagFile(str(path))] == stepped


def test_section_in_bytes_mode(apt_pkg):
    s = apt_pkg.TagSection(TEXT.encode(), bytes=True)
    assert s["Package"] == b"a"
    assert s.find("Missing", "d") == b"d"
    assert s.keys() == ["Package", "Version", "Description", "Essential"]
    assert str(s) == TEXT


@pytest.mark.parametrize("key", [1, None, b"Package"])
def test_section_refuses_non_str_keys(apt_pkg, key):
    s = apt_pkg.TagSection(TEXT)
    with pytest.raises(TypeError, match=r"^Argument must be str\.$"):
        key in s
    with pytest.raises(TypeError, match=r"^Argument must be str\.$"):
        s[key]


def test_section_text_errors(apt_pkg):
    with pytest.raises(ValueError, match="^Input contains NUL byte$"):
        apt_pkg.TagSection("Package: a\0b\n")
    # A buffer without a terminating NUL is read up to its length only.
    view = memoryview(b"Package: a\nVersion: 1\nXXXX")[:22]
    assert apt_pkg.TagSection(bytes(view))["Version"] == "1"


def test_iterated_sections_survive_later_steps(apt_pkg, tmp_path):
    path = tmp_path / "Packages"
    path.write_text("Package: a\n\nPackage: b\n\nPackage: c\n")
    sections = list(apt_pkg.TagFile(str(path)))
    assert [s["Package"] for s in sections] == ["a", "b", "c"]
    empty = tmp_path / "empty"
    empty.write_text("")
    assert list(apt_pkg.TagFile(str(empty))) == []


def test_sections_let_go_during_iteration_read_as_new_ones(apt_pkg, tmp_path):
    # Fewer fields after more, so that a section filled again that kept
    # anything of its last text would show it.
    path = tmp_path / "Packages"
    path.write_text("Package: a\nVersion: 1\nDepends: x\nTag: t\n\nPackage: b\n\nPackage: c\nVersion: 3\n\n"
                    "Package: d\nVersion: 4\nX: y\n")
    def read(section):
        return fields(section), str(section), len(section), section.bytes()
    held = list(apt_pkg.TagFile(str(path)))
    assert len({id(s) for s in held}) == 4
    expected = [read(s) for s in held]
    assert [f[0] for f in expected] == [
        [("Package", "a"), ("Version", "1"), ("Depends", "x"), ("Tag", "t")], [("Package", "b")],
        [("Package", "c"), ("Version", "3")], [("Package", "d"), ("Version", "4"), ("X", "y")]]
    assert [read(s) for s in apt_pkg.TagFile(str(path))] == expected
    # Some held, some let go, mid-way.
    tagfile = apt_pkg.TagFile(str(path), bytes=True)
    first, second = next(tagfile), next(tagfile)
    del first
    third, fourth = next(tagfile), next(tagfile)
    assert [s["Package"] for s in (second, third, fourth)] == [b"b", b"c", b"d"]
    assert list(tagfile) == []
    # Once the file is read, the current section is empty however the
    # sections went; a jump fills it again.
    for tagfile, keep in ((apt_pkg.TagFile(str(path)), False), (apt_pkg.TagFile(str(path)), True)):
        sections = [s for s in tagfile if keep]
        current = tagfile.section
        assert (len(current), str(current), current.keys(), current.bytes()) == (0, "", [], 0)
        assert not tagfile.step()
        assert tagfile.jump(0) and fields(tagfile.section) == expected[0][0]
        assert [read(s) for s in sections] == (expected if keep else [])


def test_step_refills_the_current_section(apt_pkg, tmp_path):
    path = tmp_path / "Packages"
    path.write_text("Package: a\n\nPackage: b\n")
    tagfile = apt_pkg.TagFile(os.fsencode(path))
    assert tagfile.step()
    held = tagfile.section
    offset = tagfile.offset()
    assert tagfile.step()
    assert held["Package"] == "b"
    assert offset > 0
    assert tagfile.jump(0)
    assert tagfile.section["Package"] == "a"
    # The next step reads the record jumped to again, then goes on.
    assert tagfile.step()
    assert tagfile.section["Package"] == "a"
    assert tagfile.step()
    assert tagfile.section["Package"] == "b"
    assert not tagfile.step()


def test_tag_file_from_file_objects(apt_pkg, tmp_path):
    path = tmp_path / "Packages"
    path.write_bytes("Package: caf\u00e9\nX: \xe9\n".encode("latin-1"))
    with open(path, encoding="latin-1") as f:
        assert [s["Package"] for s in apt_pkg.TagFile(f)] == ["caf\u00e9"]
    with open(path, "rb") as f:
        assert [s["X"] for s in apt_pkg.TagFile(f, bytes=True)] == [b"\xe9"]
    fd = os.open(path, os.O_RDONLY)
    try:
        with pytest.raises(UnicodeDecodeError):
            [s["X"] for s in apt_pkg.TagFile(fd)]
        os.fstat(fd)  # the descriptor is the caller's and stays open
    finally:
        os.close(fd)
    with pytest.raises(TypeError, match=r"^Argument must be string, fd or have a fileno\(\) method$"):
        apt_pkg.TagFile(1.5)
    with pytest.raises(TypeError):
        apt_pkg.TagFile(io.StringIO("Package: a\n"))


def test_tag_file_of_a_missing_path_raises(apt_pkg, tmp_path):
    with pytest.raises(apt_pkg.Error):
        apt_pkg.TagFile(str(tmp_path / "missing"))


def test_write_with_order_and_rewrites(apt_pkg, tmp_path):
    s = apt_pkg.TagSection("Version: 1\nPackage: a\nOld: x\nGone: y\nKeep: z\n")
    out = tmp_path / "out"
    with open(out, "w") as f:
        assert s.write(f, ["Package", "Version"], [
            apt_pkg.TagRemove("Gone"), apt_pkg.TagRename("Old", "New"),
            apt_pkg.TagRewrite("Keep", "changed")]) is True
    written = apt_pkg.TagSection(out.read_text())
    assert written.keys()[:2] == ["Package", "Version"]
    assert "Gone" not in written
    assert "Old" not in written
    assert written["New"] == "x"
    assert written["Keep"] == "changed"
    with open(out, "w") as f:
        with pytest.raises(TypeError, match="^Wrong type for tag in list$"):
            s.write(f, [], ["Gone"])
        with pytest.raises(TypeError, match=r"^Argument must be str\.$"):
            s.write(f, [1], [])
        with pytest.raises(ValueError, match="^embedded null character$"):
            s.write(f, ["Pack\0age"], [])
        with pytest.raises(TypeError, match=r"^Argument must be string, fd or have a fileno\(\) method$"):
            s.write("path", [], [])


@pytest.mark.parametrize("make, message", [
    (lambda m: m.TagRemove(""), "Tag name may not be empty."),
    (lambda m: m.TagRename("", ""), "Old tag name may not be empty."),
    (lambda m: m.TagRename("a", ""), "New tag name may not be empty."),
    (lambda m: m.TagRewrite("", "x"), "Tag name may not be empty."),
    (lambda m: m.TagRewrite("a", ""), "New value may not be empty."),
])
def test_tag_constructors_refuse_empty_arguments(apt_pkg, make, message):
    with pytest.raises(ValueError) as info:
        make(apt_pkg)
    assert str(info.value) == message


def test_tag_attributes(apt_pkg):
    tag = apt_pkg.TagRename(old_name="a", new_name="b")
    assert (tag.action, tag.name, tag.data) == (apt_pkg.Tag.RENAME, "a", "b")
    assert apt_pkg.TagRemove("x").action == apt_pkg.TagRemove.REMOVE
    with pytest.raises(TypeError):
        apt_pkg.Tag()


def test_exit_closes_and_lets_the_exception_through(apt_pkg, tmp_path):
    path = tmp_path / "Packages"
    path.write_text("Package: a\n")
    with pytest.raises(KeyError):
        with apt_pkg.TagFile(str(path)) as tagfile:
            raise KeyError("inner")
    assert tagfile.__exit__(None, None, None) is False
    with pytest.raises(TypeError):
        tagfile.__exit__(None)


def test_unparsable_section_is_refused_and_echoed(isolated):
    result = isolated("""
        try:
            apt_pkg.TagSection("Package a")
        except ValueError as e:
            print(e)
    """)
    assert result.stdout.strip() == "Unable to parse section data"
    assert "Package a\n" in result.stderr
