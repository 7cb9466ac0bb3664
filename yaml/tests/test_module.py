"""Module start-up: one module object per process, the bound package classes
looked up at each use, the version functions and the function names."""

import sys

import pytest


def test_version_functions_report_libyaml(ym):
    major, minor, patch = ym.get_version()
    assert [type(n) for n in (major, minor, patch)] == [int, int, int]
    assert ym.get_version_string() == f"{major}.{minor}.{patch}"


@pytest.mark.parametrize("call, message", [
    (lambda ym: ym.get_version(1), "get_version() takes no arguments (1 given)"),
    (lambda ym: ym.get_version_string(x=1), "get_version_string() takes no keyword arguments"),
])
def test_version_functions_take_no_arguments(ym, call, message):
    with pytest.raises(TypeError) as info:
        call(ym)
    assert str(info.value) == message


def test_package_classes_are_bound(ym):
    import yaml
    assert ym.yaml is yaml
    assert ym.ScalarToken is yaml.tokens.ScalarToken
    assert ym.MappingNode is yaml.nodes.MappingNode
    assert ym.ReaderError is yaml.reader.ReaderError
    names = [n for n in dir(ym) if n.endswith(("Token", "Event", "Node", "Error"))]
    assert len(names) == 42


def test_function_and_type_names(ym):
    assert ym.Mark.__reduce__.__name__ == "__reduce_native__"
    assert ym.CParser.__setstate__.__name__ == "__setstate_native__"
    assert ym.CParser.get_token.__qualname__ == "CParser.get_token"
    assert ym.get_version.__module__ == "yaml._yaml"
    assert ym.CEmitter.__module__ == "yaml._yaml"
    assert ym.CEmitter.__name__ == "CEmitter"
    assert ym.get_version.__doc__ is None


def test_reimport_gives_the_same_module(run_isolated):
    result = run_isolated("""
        import sys, yaml._yaml as first
        first.ScalarToken = "rebound"
        del sys.modules["yaml._yaml"]
        import yaml._yaml as second
        print(first is second, second.ScalarToken)
    """)
    assert result.stdout.split() == ["True", "rebound"], result.stderr


def test_rebound_global_changes_what_the_parser_builds(run_isolated):
    result = run_isolated("""
        import yaml._yaml as ym
        class Mine(ym.ScalarToken):
            pass
        ym.ScalarToken = Mine
        p = ym.CParser("a")
        tokens = [p.get_token() for _ in range(3)]
        print(type(tokens[1]).__name__, p.check_token(Mine))
        del ym.ScalarToken
        try:
            ym.CParser("b").get_token(), ym.CParser("b").raw_scan()
            p = ym.CParser("b"); p.get_token(); p.get_token()
        except NameError as e:
            print(e)
    """)
    assert result.stdout.splitlines() == ["Mine False", "name 'ScalarToken' is not defined"], result.stderr


def test_errors_carry_a_traceback_entry_of_the_module(ym):
    with pytest.raises(TypeError) as info:
        ym.CParser(42)
    names = [entry.name for entry in info.traceback]
    assert "yaml._yaml.CParser.__init__" in names


def test_second_interpreter_is_refused(run_isolated):
    result = run_isolated("""
        import yaml._yaml
        import _interpreters
        interp = _interpreters.create("legacy")
        err = _interpreters.exec(interp, "import yaml._yaml")
        print(err.type.__name__ if err else None)
        print(err.msg if err else None)
        import yaml._yaml as again
        print(again.CParser("a: 1").raw_parse())
    """)
    lines = result.stdout.splitlines()
    assert lines[0] == "ImportError", result.stderr
    assert lines[1] == ("Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.")
    assert lines[2] == "8"


def test_failed_set_up_keeps_the_module_to_its_interpreter(run_isolated):
    # The owner is recorded when set-up starts: a failed set-up lets its own
    # interpreter try again, never another one.
    result = run_isolated("""
        import _interpreters
        import yaml.nodes
        saved = yaml.nodes.MappingNode
        del yaml.nodes.MappingNode
        try:
            import yaml._yaml
        except AttributeError:
            print("failed")
        interp = _interpreters.create("legacy")
        err = _interpreters.exec(interp, "import yaml._yaml")
        print(err.type.__name__ if err else None)
        print(err.msg if err else None)
        yaml.nodes.MappingNode = saved
        import yaml._yaml
        print(yaml._yaml.CParser("a: 1").raw_parse())
    """)
    assert result.stdout.splitlines() == [
        "failed", "ImportError",
        "Interpreter change detected - this module can only be loaded into one interpreter per "
        "process.",
        "8"], result.stderr


def test_package_without_a_class_fails_the_import_and_can_retry(run_isolated):
    result = run_isolated("""
        import yaml.nodes
        saved = yaml.nodes.MappingNode
        del yaml.nodes.MappingNode
        import traceback
        try:
            import yaml._yaml
        except AttributeError as e:
            names = [frame.name for frame in traceback.extract_tb(e.__traceback__)]
            print("AttributeError", "init yaml._yaml" in names)
        yaml.nodes.MappingNode = saved
        import yaml._yaml
        print(yaml._yaml.MappingNode is saved)
    """)
    assert result.stdout.split() == ["AttributeError", "True", "True"], result.stderr
