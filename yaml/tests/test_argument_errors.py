"""The argument errors of every method and function of the module, text for
text: a wrong count, an unknown keyword, a value given twice. Each call is
written as Python code over `y` (the module), `parser`, `emitter` and `mark`."""

import io

import pytest

COUNT = "{}() takes exactly {} positional argument{} ({} given)"
UNEXPECTED = "{}() got an unexpected keyword argument '{}'"
TWICE = "{}() got multiple values for keyword argument '{}'"

PARSER_NO_ARGUMENTS = ["raw_scan", "get_token", "peek_token", "raw_parse", "get_event", "peek_event",
                       "check_node", "get_node", "get_single_node", "dispose"]
EMITTER_NO_ARGUMENTS = ["open", "close", "dispose"]


def no_argument_cases(target, methods):
    for method in methods:
        yield f"{target}.{method}(1)", COUNT.format(method, 0, "s", 1)
        yield f"{target}.{method}(x=1)", UNEXPECTED.format(method, "x")


def one_argument_cases(call, function, parameter):
    yield f"{call}()", COUNT.format(function, 1, "", 0)
    yield f"{call}(1, 2)", COUNT.format(function, 1, "", 2)
    yield f"{call}(x=1)", UNEXPECTED.format(function, "x")
    yield f"{call}(1, {parameter}=1)", TWICE.format(function, parameter)


CASES = [
    *no_argument_cases("parser", PARSER_NO_ARGUMENTS),
    *no_argument_cases("emitter", EMITTER_NO_ARGUMENTS),
    *no_argument_cases("mark", ["get_snippet"]),
    ("parser.__reduce__(1)", COUNT.format("__reduce_native__", 0, "s", 1)),
    ("emitter.__reduce__(x=1)", UNEXPECTED.format("__reduce_native__", "x")),
    ("mark.__reduce__(1)", COUNT.format("__reduce_native__", 0, "s", 1)),
    ("mark.__reduce__(x=1)", UNEXPECTED.format("__reduce_native__", "x")),
    ("parser.check_token(x=1)", UNEXPECTED.format("check_token", "x")),
    ("parser.check_event(x=1)", UNEXPECTED.format("check_event", "x")),
    *one_argument_cases("emitter.emit", "emit", "event_object"),
    *one_argument_cases("emitter.serialize", "serialize", "node"),
    *one_argument_cases("parser.__setstate__", "__setstate_native__", "state"),
    *one_argument_cases("emitter.__setstate__", "__setstate_native__", "state"),
    *one_argument_cases("mark.__setstate__", "__setstate_native__", "state"),
    *one_argument_cases("y.CParser", "__init__", "stream"),
    ("y.CParser(stream='a', x=1)", UNEXPECTED.format("__init__", "x")),
    ("y.CEmitter()", "__init__() takes at least 1 positional argument (0 given)"),
    ("y.CEmitter(canonical=1)", "__init__() takes at least 1 positional argument (0 given)"),
    ("y.CEmitter(*range(12))", "__init__() takes at most 11 positional arguments (12 given)"),
    ("y.CEmitter(io.StringIO(), colour=1)", UNEXPECTED.format("__init__", "colour")),
    ("y.CEmitter(io.StringIO(), stream=1)", TWICE.format("__init__", "stream")),
    ("y.Mark('f', 0, 0, 0, None)", COUNT.format("__init__", 6, "s", 5)),
    ("y.Mark('f', 0, 0, 0, None, None, None)", COUNT.format("__init__", 6, "s", 7)),
    ("y.Mark(name='f')", COUNT.format("__init__", 6, "s", 1)),
    ("y.Mark('f', 0, 0, 0, x=1)", UNEXPECTED.format("__init__", "x")),
    ("y.Mark('f', 0, 0, 0, None, None, name=1)", TWICE.format("__init__", "name")),
    ("y._restore_Mark()", COUNT.format("_restore_Mark", 3, "s", 0)),
    ("y._restore_Mark(1, 2, 3, 4)", COUNT.format("_restore_Mark", 3, "s", 4)),
    ("y._restore_Mark(1, checksum=2)", COUNT.format("_restore_Mark", 3, "s", 2)),
    ("y._restore_Mark(1, 2, x=3)", UNEXPECTED.format("_restore_Mark", "x")),
    ("y._restore_Mark(1, 2, mark_type=3)", TWICE.format("_restore_Mark", "mark_type")),
    ("y.get_version(1)", "get_version() takes no arguments (1 given)"),
    ("y.get_version_string(x=1)", "get_version_string() takes no keyword arguments"),
]


@pytest.mark.parametrize("call, message", CASES)
def test_argument_error_texts(ym, call, message):
    names = {"y": ym, "io": io, "parser": ym.CParser("a: 1\n"), "emitter": ym.CEmitter(io.StringIO()),
             "mark": ym.Mark("f", 0, 0, 0, None, None)}
    with pytest.raises(TypeError) as info:
        eval(call, names)
    assert str(info.value) == message


def test_an_optional_parameter_may_come_by_name(ym):
    assert ym.Mark("f", 0, 0, 0, None, pointer=1).pointer == 1
