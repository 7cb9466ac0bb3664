"""Syntax checks of object paths and of member, interface, error and bus names."""

import pytest

import _relaycore as r

LONG = "a" * 255


@pytest.mark.parametrize("path, message", [
    ("/", None),
    ("/a/b_1/C", None),
    ("/" + "x/" * 500 + "y", None),
    ("", "Invalid object path '': does not start with '/'"),
    ("a/b", "Invalid object path 'a/b': does not start with '/'"),
    ("/a//b", "Invalid object path '/a//b': contains substring '//'"),
    ("/a/", "Invalid object path '/a/': ends with '/' and is not just '/'"),
    ("/a-b", "Invalid object path '/a-b': contains invalid character '-'"),
    ("/a.b", "Invalid object path '/a.b': contains invalid character '.'"),
])
def test_object_paths(path, message):
    check(r.validate_object_path, path, message)


@pytest.mark.parametrize("name, message", [
    ("Ping", None),
    ("_x1", None),
    (LONG, None),
    ("", "Invalid member name: may not be empty"),
    ("1a", "Invalid member name '1a': must not start with a digit"),
    ("a.b", "Invalid member name 'a.b': contains invalid character '.'"),
    ("a-b", "Invalid member name 'a-b': contains invalid character '-'"),
    (LONG + "a", f"Invalid member name '{LONG}a': too long (> 255 characters)"),
])
def test_member_names(name, message):
    check(r.validate_member_name, name, message)


INTERFACES = [
    ("org.example.Foo", None),
    ("a.b", None),
    ("_a._1", None),
    ("", "Invalid interface or error name: may not be empty"),
    ("org", "Invalid interface or error name 'org': must contain '.'"),
    ("org.example.", "Invalid interface or error name 'org.example.': must not end with '.'"),
    (".org", "Invalid interface or error name '.org': must not start with '.'"),
    ("org..x", "Invalid interface or error name 'org..x': contains substring '..'"),
    ("org.1x", "Invalid interface or error name 'org.1x': a digit may not follow '.'"),
    ("1org.x", "Invalid interface or error name '1org.x': must not start with a digit"),
    ("org.ex-ample", "Invalid interface or error name 'org.ex-ample': contains invalid "
                     "character '-'"),
    ("a." + "b" * 254, "Invalid interface or error name 'a." + "b" * 254 + "': too long "
                       "(> 255 characters)"),
]


@pytest.mark.parametrize("name, message", INTERFACES)
@pytest.mark.parametrize("function", [r.validate_interface_name, r.validate_error_name])
def test_interface_and_error_names(function, name, message):
    check(function, name, message)


@pytest.mark.parametrize("name, message", [
    (":1.42", None),
    (":1.a-b", None),
    ("com.example", None),
    ("-x.y", None),
    ("a_b.c-d", None),
    ("", "Invalid bus name: may not be empty"),
    (":", "Invalid bus name ':': must contain '.'"),
    (":1", "Invalid bus name ':1': must contain '.'"),
    (":.1", "Invalid bus name ':.1': must not start with '.'"),
    (":1..2", "Invalid bus name ':1..2': contains substring '..'"),
    (":1.2.", "Invalid bus name ':1.2.': must not end with '.'"),
    ("com.1x", "Invalid bus name 'com.1x': a digit may not follow '.' except in a unique "
               "name starting with ':'"),
    ("1com.x", "Invalid bus name '1com.x': must not start with a digit"),
    ("a", "Invalid bus name 'a': must contain '.'"),
    (".a.b", "Invalid bus name '.a.b': must not start with '.'"),
    ("a.b/c", "Invalid bus name 'a.b/c': contains invalid character '/'"),
    ("a." + "b" * 254, "Invalid bus name 'a." + "b" * 254 + "': too long (> 255 characters)"),
])
def test_bus_names(name, message):
    check(r.validate_bus_name, name, message)


@pytest.mark.parametrize("name, kwargs, message", [
    (":1.2", {"allow_unique": 0},
     "Invalid well-known bus name ':1.2':only unique names may start with ':'"),
    ("com.example", {"allow_well_known": False},
     "Invalid unique bus name 'com.example': unique names must start with ':'"),
    ("", {"allow_unique": 0, "allow_well_known": 0}, "Invalid bus name: may not be empty"),
    (":1.2", {"allow_well_known": 0}, None),
])
def test_bus_name_switches(name, kwargs, message):
    check(lambda n: r.validate_bus_name(n, **kwargs), name, message)


@pytest.mark.parametrize("function", [r.validate_object_path, r.validate_member_name,
                                      r.validate_interface_name, r.validate_bus_name])
def test_validators_refuse_non_str_and_nul(function):
    with pytest.raises(TypeError):
        function(b"/a")
    with pytest.raises(ValueError):
        function("/a\0b")


def test_non_ascii_is_an_invalid_character():
    with pytest.raises(ValueError, match="contains invalid character"):
        r.validate_member_name("caf\u00e9")


def check(function, value, message):
    if message is None:
        assert function(value) is None
    else:
        with pytest.raises(ValueError) as info:
            function(value)
        assert str(info.value) == message
