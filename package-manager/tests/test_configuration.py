"""The configuration tree, its views and the readers that fill it.

Everything here works on new Configuration objects; what touches the global
configuration runs in a fresh interpreter.
"""

import pytest


@pytest.fixture
def tree(apt_pkg):
    cnf = apt_pkg.Configuration()
    cnf.set("A", "1")
    cnf.set("B::C", "2")
    return cnf


def test_lookups_with_defaults(apt_pkg):
    cnf = apt_pkg.Configuration()
    assert (cnf.find("X"), cnf.find_i("X"), cnf.find_b("X")) == ("", 0, False)
    assert (cnf.find("X", "d"), cnf.get("X", "d"), cnf.find_i("X", 7), cnf.find_b("X", 1)) == ("d", "d", 7, True)
    cnf.set("Dir", "/srv/root")
    cnf.set("Dir::Etc", "etc")
    cnf.set("N", "42")
    cnf.set("Yes", "true")
    assert cnf.find_dir("Dir::Etc") == "/srv/root/etc/"
    assert cnf.find_file("Dir::Etc") == "/srv/root/etc"
    assert (cnf.find_i("N"), cnf.find_b("Yes")) == (42, True)
    assert cnf.exists("N")
    assert not cnf.exists("M")


def test_listing(tree):
    assert tree.list() == ["A", "B"]
    assert tree.list("B") == ["B::C"]
    assert tree.list("A") == []
    assert tree.value_list("B") == ["2"]
    assert tree.keys() == ["A", "B", "B::C"]
    assert tree.keys("B") == ["B", "B::C"]
    assert "A \"1\";" in tree.dump()
    assert "B::C \"2\";" in tree.dump()


def test_subtree_views(apt_pkg, tree):
    view = tree.subtree("B")
    assert view.my_tag() == "B"
    assert apt_pkg.Configuration().my_tag() == ""
    assert view.find("C") == "2"
    view.set("D", "3")
    assert tree.find("B::D") == "3"
    with pytest.raises(KeyError):
        tree.subtree("Missing")
    del tree
    assert view["C"] == "2"  # the view keeps its tree alive


def test_view_of_a_cleared_item_is_refused(apt_pkg, tree):
    # Clearing an item empties it and deletes everything below it.
    tree.set("B::C::D", "3")
    view = tree.subtree("B::C")
    inner = view.subtree("D")
    outer = tree.subtree("B")
    tree.clear("B")
    assert tree.exists("B")
    assert not tree.exists("B::C")
    for use in (lambda: view.find("D"), lambda: view["D"], lambda: "D" in view,
                lambda: inner.find("x"), lambda: view.keys(), lambda: view.subtree("D")):
        with pytest.raises(ValueError):
            use()
    tree.set("B::C::D", "new")
    assert outer.find("C::D") == "new"


def test_mapping_protocol(apt_pkg, tree):
    assert tree["A"] == "1"
    tree["E"] = "5"
    assert tree.find("E") == "5"
    del tree["E"]
    assert tree.find("E") == ""
    del tree["B"]
    assert "B::C" not in tree
    assert "A" in tree
    with pytest.raises(KeyError) as info:
        tree["Missing"]
    assert info.value.args == ("Missing",)
    for bad in (lambda: tree.__setitem__("A", 1), lambda: tree.__setitem__(1, "x"),
                lambda: tree[1], lambda: tree.__delitem__(1)):
        with pytest.raises(TypeError):
            bad()
    with pytest.raises(TypeError):
        tree.set("A", 1)
    with pytest.raises(TypeError):
        1 in tree


def test_read_config_file_and_dir(apt_pkg, tmp_path):
    (tmp_path / "main.conf").write_text('APT { Get { Assume-Yes "true"; }; };\nList { "a"; "b"; };\n')
    parts = tmp_path / "parts"
    parts.mkdir()
    (parts / "10first").write_text('Order "first";\n')
    (parts / "20second").write_text('Order "second";\n')
    (tmp_path / "isc.conf").write_text('zone "example" { type "master"; };\n')
    cnf = apt_pkg.Configuration()
    assert apt_pkg.read_config_file(cnf, str(tmp_path / "main.conf")) is None
    assert cnf.find_b("APT::Get::Assume-Yes") is True
    assert cnf.value_list("List") == ["a", "b"]
    assert apt_pkg.read_config_dir(cnf, str(parts).encode()) is None
    assert cnf["Order"] == "second"
    assert apt_pkg.read_config_file_isc(cnf, str(tmp_path / "isc.conf")) is None
    assert cnf.find("zone::example::type") == "master"
    (tmp_path / "bad.conf").write_text('A "unterminated\n')
    with pytest.raises(apt_pkg.Error):
        apt_pkg.read_config_file(cnf, str(tmp_path / "bad.conf"))
    with pytest.raises(TypeError, match=r"^argument 1: expected Configuration\.$"):
        apt_pkg.read_config_file({}, str(tmp_path / "main.conf"))


@pytest.mark.parametrize("name", ["read_config_file", "read_config_file_isc"])
def test_reading_a_directory_as_a_file_fails(isolated, tmp_path, name):
    # Run apart: a reader that loops on the directory would hang the suite.
    result = isolated(f"""
        try:
            apt_pkg.{name}(apt_pkg.Configuration(), {str(tmp_path)!r})
        except apt_pkg.Error as e:
            print(e)
    """)
    assert result.stdout.strip() == f"E:Unable to read {tmp_path} - read (21: Is a directory)"


def test_parse_commandline(apt_pkg):
    cnf = apt_pkg.Configuration()
    options = [("h", "help", "help"), ("q", "quiet", "quiet", "IntLevel"),
               ("c", "config-file", "conf", "hasarg"), ("o", "option", "", "ArbItem"),
               ("y", None, "yes", "Boolean")]
    rest = apt_pkg.parse_commandline(cnf, options, ["prog", "-q", "-q", "--config-file", "x.conf",
                                                   "-o", "Foo::Bar=baz", "-y", "file1", "file2"])
    assert rest == ["file1", "file2"]
    assert cnf.find_i("quiet") == 2
    assert cnf["conf"] == "x.conf"
    assert cnf["Foo::Bar"] == "baz"
    assert cnf.find_b("yes") is True
    with pytest.raises(apt_pkg.Error):
        apt_pkg.parse_commandline(cnf, options, ["prog", "--no-such-option"])
    with pytest.raises(ValueError, match="^argv is an empty sequence$"):
        apt_pkg.parse_commandline(cnf, options, [])
    with pytest.raises(TypeError, match=r"^Argument must be str\.$"):
        apt_pkg.parse_commandline(cnf, options, ["prog", 1])
    with pytest.raises(TypeError):
        apt_pkg.parse_commandline(cnf, ["h"], ["prog"])
    with pytest.raises(TypeError):
        apt_pkg.parse_commandline(cnf, [("hh", "help", "help")], ["prog"])


@pytest.mark.parametrize("program", ["", '"', "'", '""', "\n", '"\r', "\r\n"])
def test_parse_commandline_refuses_a_program_name_of_nothing_the_library_keeps(apt_pkg, program):
    # The library trims quotes and line breaks off the name, then reads its
    # last character before checking its length.
    with pytest.raises(ValueError, match="must name the program"):
        apt_pkg.parse_commandline(apt_pkg.Configuration(), [], [program])


@pytest.mark.parametrize("program", [" ", "\t", '"a', "a'", "x\n"])
def test_parse_commandline_takes_other_odd_program_names(apt_pkg, program):
    assert apt_pkg.parse_commandline(apt_pkg.Configuration(), [], [program, "file"]) == ["file"]


@pytest.mark.parametrize("options, argv", [
    ([("o", "option", "X", "HasArg")], ["prog", "-o", "a\0b"]),
    ([("o", "option", "X", "HasArg")], ["prog", "fi\0le"]),
    ([("o", "option", "X", "HasArg")], ["pr\0og"]),
    ([("o", "opt\0ion", "X", "HasArg")], ["prog", "--opt", "a"]),
    ([("o", "option", "X\0Y", "HasArg")], ["prog", "-o", "a"]),
    ([("o", "option", "X", "Has\0Arg")], ["prog", "-o", "a"]),
], ids=["option value", "file", "program name", "long option", "configuration name", "type"])
def test_parse_commandline_refuses_embedded_nul(apt_pkg, options, argv):
    cnf = apt_pkg.Configuration()
    with pytest.raises(ValueError, match="^embedded null character$"):
        apt_pkg.parse_commandline(cnf, options, argv)
    assert cnf.keys() == []


def test_list_subclass_argv_is_read_from_its_own_items(apt_pkg):
    # A __getitem__ handing out fresh strings must not leave the library
    # reading text whose owner is already gone.
    class FreshItems(list):
        def __getitem__(self, index):
            return "".join(list(super().__getitem__(index)))

    cnf = apt_pkg.Configuration()
    argv = FreshItems(["prog", "--config-file", "fresh-" + "x" * 200, "left-" + "y" * 200])
    rest = apt_pkg.parse_commandline(cnf, [("c", "config-file", "conf", "hasarg")], argv)
    assert cnf["conf"] == "fresh-" + "x" * 200
    assert rest == ["left-" + "y" * 200]


def test_global_config_is_shared_and_initialised(isolated, apt_config):
    out = isolated("""
        apt_pkg.init_config()
        print(apt_pkg.config.find_file("Dir::Etc::main"))
        apt_pkg.config["Test::Value"] = "x"
        view = apt_pkg.config.subtree("Test")
        print(view.find("Value"))
        print(len(apt_pkg.config.keys()) > 10)
    """).stdout.split()
    assert out == [str(apt_config.parent / "main.conf"), "x", "True"]
