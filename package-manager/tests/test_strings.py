"""Version comparison, dependency parsing and the string utilities."""

import os
import time

import pytest

VERSION_PAIRS = [
    ("1.0", "1.0"), ("1.0", "1.1"), ("1.1", "1.0"), ("1.0~rc1", "1.0"), ("1.0", "1.0+b1"),
    ("1:0.9", "2.0"), ("0:1.0", "1.0"), ("1.0-1", "1.0-2"), ("1.0-10", "1.0-9"),
    ("2.6.2", "2.6.10"), ("1.0a", "1.0"), ("1.0~~", "1.0~"), ("1.0.0", "1.0"),
    ("7.6p2-4", "7.6-0"), ("1.2.3-1ubuntu1", "1.2.3-1"), ("10", "9"), ("a", "b"),
    ("1.0+dfsg-1", "1.0-1"), ("2:1", "1:9"), ("1.0-1~bpo1", "1.0-1"),
]


def dpkg_relation(run_tool, a, op, b):
    return run_tool("dpkg", "--compare-versions", a, op, b, check=False).returncode == 0


@pytest.mark.parametrize("a, b", VERSION_PAIRS)
def test_version_compare_agrees_with_dpkg(apt_pkg, run_tool, a, b):
    result = apt_pkg.version_compare(a, b)
    if dpkg_relation(run_tool, a, "lt", b):
        assert result < 0
    elif dpkg_relation(run_tool, a, "eq", b):
        assert result == 0
    else:
        assert result > 0


@pytest.mark.parametrize("op, dpkg_op", [
    ("<", "lt"), ("<<", "lt"), ("<=", "le"), ("=", "eq"), (">=", "ge"), (">", "gt"), (">>", "gt"),
])
def test_check_dep_agrees_with_dpkg(apt_pkg, run_tool, op, dpkg_op):
    for a, b in VERSION_PAIRS[:8]:
        assert apt_pkg.check_dep(a, op, b) == dpkg_relation(run_tool, a, dpkg_op, b), (a, op, b)


def test_version_compare_takes_bytes_with_their_length(apt_pkg):
    assert apt_pkg.version_compare(b"1.0", "1.0") == 0
    assert apt_pkg.check_dep("1", "<=", "2") is True


@pytest.mark.parametrize("op", ["x", "<<<", "=>x", ""])
def test_check_dep_refuses_bad_operators(apt_pkg, op):
    with pytest.raises(ValueError, match="^Bad comparison operation$"):
        apt_pkg.check_dep("1", op, "2")


def test_functions_needing_the_system_refuse_before_init(isolated):
    out = isolated("""
        for call in (lambda: apt_pkg.version_compare("1", "2"),
                     lambda: apt_pkg.upstream_version("1:2-3"),
                     lambda: apt_pkg.check_dep("1", "<", "2"),
                     lambda: apt_pkg.pkgsystem_lock(),
                     lambda: apt_pkg.SystemLock(),
                     lambda: apt_pkg.Cache(None)):
            try:
                call()
            except ValueError as e:
                print(e)
        try:
            apt_pkg.check_dep("1", "x", "2")
        except ValueError as e:
            print(e)
    """).stdout.splitlines()
    assert out == ["_system not initialized"] * 6 + ["Bad comparison operation"]


def test_upstream_version(apt_pkg):
    assert apt_pkg.upstream_version("1:2.6.2-3+b1") == "2.6.2"


@pytest.mark.parametrize("text, kwargs, expected", [
    ("a | b, c (>= 1)", {}, [[("a", "", ""), ("b", "", "")], [("c", "1", ">=")]]),
    ("", {}, []),
    ("foo (<< 2.0~)", {}, [[("foo", "2.0~", "<")]]),
    ("foo (= 1), bar (>> 3) | baz", {}, [[("foo", "1", "=")], [("bar", "3", ">"), ("baz", "", "")]]),
    ("python3:any (>= 3.9)", {}, [[("python3", "3.9", ">=")]]),
    ("python3:any (>= 3.9)", {"strip_multi_arch": False}, [[("python3:any", "3.9", ">=")]]),
])
def test_parse_depends(apt_pkg, text, kwargs, expected):
    assert apt_pkg.parse_depends(text, **kwargs) == expected


@pytest.mark.parametrize("text, arch, expected", [
    ("a [amd64], b [!amd64]", "amd64", [[("a", "", "")]]),
    ("a [i386] | b [armhf], c", "amd64", [[("c", "", "")]]),
    ("a <!nocheck>, b", "amd64", [[("a", "", "")], [("b", "", "")]]),
    ("a (>= 2) [amd64]", "arm64", []),
])
def test_parse_src_depends_applies_architecture_lists(apt_pkg, text, arch, expected):
    assert apt_pkg.parse_src_depends(text, architecture=arch) == expected


@pytest.mark.parametrize("text", ["a (", "a (>= 1", "a [amd64"])
def test_parse_depends_refuses_malformed_text(apt_pkg, text):
    with pytest.raises(ValueError, match="^Problem Parsing Dependency$"):
        apt_pkg.parse_depends(text)


# Texts the library's parser misreads, as expressions (the long ones are
# built in the subprocess). Groups that never close make it read past the end
# of the text (a crash for the long ones); a run of blanks inside a list
# makes it cut a string of negative length.
MISREAD_TEXTS = [
    '"a <n " + "x" * 100000',
    '"c [amd64 (t (tt " + "x" * 100000',
    '"c [amd64 (" + "x" * 10',
    '"c [a (t (tt " + "x " * 10',
    '"a [amd64] <!nocheck"',
    '"a, b [i386"',
    '"a [  amd64]"',
    '"a [\\t ]"',
    '"a <!nocheck  >"',
]


def test_parse_depends_refuses_text_its_parser_misreads(isolated):
    out = isolated(f"""
        apt_pkg.init()
        for text in [{", ".join(MISREAD_TEXTS)}]:
            for parse in (apt_pkg.parse_depends, apt_pkg.parse_src_depends):
                try:
                    parse(text, architecture="amd64")
                except Exception as e:
                    print(type(e).__name__, e)
                else:
                    print("parsed")
    """).stdout.splitlines()
    assert out == ["ValueError Problem Parsing Dependency"] * (2 * len(MISREAD_TEXTS))


def test_parse_depends_refuses_none_as_architecture(apt_pkg):
    with pytest.raises(TypeError):
        apt_pkg.parse_depends("a", True, None)


def test_get_architectures_starts_with_the_native_one(apt_pkg, run_tool):
    native = run_tool("dpkg", "--print-architecture").stdout.strip()
    assert apt_pkg.get_architectures()[0] == native


@pytest.mark.parametrize("call, expected", [
    (lambda m: m.size_to_str(1000), "1000 "),
    (lambda m: m.size_to_str(12345678), "12.3 M"),
    (lambda m: m.size_to_str(1.5e9), "1500 M"),
    (lambda m: m.time_to_str(3661), "1h 1min 1s"),
    (lambda m: m.time_to_str(90061), "1d 1h 1min 1s"),
    (lambda m: m.time_to_str(2 ** 64 + 5), "5s"),
    (lambda m: m.uri_to_filename("http://deb.debian.org/debian/dists/bookworm/InRelease"),
     "deb.debian.org_debian_dists_bookworm_InRelease"),
    (lambda m: m.string_to_bool("yes"), 1),
    (lambda m: m.string_to_bool("off"), 0),
    (lambda m: m.string_to_bool("maybe"), -1),
    (lambda m: m.str_to_time("Thu, 01 Jan 1970 00:00:10 GMT"), 10),
    (lambda m: m.str_to_time("no date"), None),
    (lambda m: m.time_rfc1123(0), "Thu, 01 Jan 1970 00:00:00 GMT"),
    (lambda m: m.base64_encode(b"hello"), "aGVsbG8="),
    (lambda m: m.quote_string("a b%", "%"), "a%20b%25"),
    (lambda m: m.dequote_string("a%20b%25"), "a b%"),
    (lambda m: m.check_domain_list("alioth.debian.org", "debian.net,debian.org"), True),
    (lambda m: m.check_domain_list("example.com", "debian.net,debian.org"), False),
    (lambda m: m.gettext("no translation here"), "no translation here"),
])
def test_string_functions(apt_pkg, call, expected):
    assert call(apt_pkg) == expected


def test_size_to_str_refuses_other_types(apt_pkg):
    with pytest.raises(TypeError, match="^Only understand integers and floats$"):
        apt_pkg.size_to_str("1")
    with pytest.raises(OverflowError):
        apt_pkg.size_to_str(10 ** 400)


def test_base64_refuses_nul_bytes(apt_pkg):
    with pytest.raises(ValueError):
        apt_pkg.base64_encode(b"a\0b")


def test_str_to_time_round_trips(apt_pkg):
    now = int(time.time())
    assert apt_pkg.str_to_time(apt_pkg.time_rfc1123(now)) == now


def test_open_maybe_clear_signed_file(apt_pkg, tmp_path):
    signed = tmp_path / "Release"
    signed.write_text("-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\nOrigin: Test\n"
                      "-----BEGIN PGP SIGNATURE-----\n\nAAAA\n-----END PGP SIGNATURE-----\n")
    fd = apt_pkg.open_maybe_clear_signed_file(str(signed))
    with os.fdopen(fd) as f:
        assert f.read().rstrip("\n") == "Origin: Test"
    with pytest.raises(apt_pkg.Error):
        apt_pkg.open_maybe_clear_signed_file(str(tmp_path / "missing"))


# What a wrong call of the version, dependency and string functions raises:
# the interpreter's argument parser's texts, whichever way the arguments are
# taken in.
ARGUMENT_ERRORS = [
    ("version_compare", ("1",), {}, TypeError, "function takes exactly 2 arguments (1 given)"),
    ("version_compare", ("1", "2", "3"), {}, TypeError, "function takes exactly 2 arguments (3 given)"),
    ("version_compare", (1, "2"), {}, TypeError, "a bytes-like object is required, not 'int'"),
    ("version_compare", ("1", None), {}, TypeError, "a bytes-like object is required, not 'NoneType'"),
    ("version_compare", (bytearray(b"1"), "2"), {}, TypeError,
     "argument 1 must be read-only bytes-like object, not bytearray"),
    ("version_compare", ("1", memoryview(b"2")), {}, TypeError,
     "argument 2 must be read-only bytes-like object, not memoryview"),
    ("version_compare", (), {"a": "1", "b": "2"}, TypeError, "version_compare() takes no keyword arguments"),
    ("version_compare", ("\ud800", "1"), {}, UnicodeEncodeError, None),
    ("check_dep", ("1", "<"), {}, TypeError, "function takes exactly 3 arguments (2 given)"),
    ("check_dep", (1, "<", "2"), {}, TypeError, "argument 1 must be str, not int"),
    ("check_dep", ("1", None, "2"), {}, TypeError, "argument 2 must be str, not None"),
    ("check_dep", ("1", "<", b"2"), {}, TypeError, "argument 3 must be str, not bytes"),
    ("check_dep", ("1\0", "<", "2"), {}, ValueError, "embedded null character"),
    ("check_dep", ("1", "<", "2"), {"x": 1}, TypeError, "check_dep() takes no keyword arguments"),
    ("upstream_version", (), {}, TypeError, "function takes exactly 1 argument (0 given)"),
    ("upstream_version", (b"1:2-3",), {}, TypeError, "argument 1 must be str, not bytes"),
    ("upstream_version", ("a\0",), {}, ValueError, "embedded null character"),
    ("parse_depends", (), {}, TypeError, "parse_depends() missing required argument 's' (pos 1)"),
    ("parse_depends", (), {"strip_multi_arch": 0}, TypeError,
     "parse_depends() missing required argument 's' (pos 1)"),
    ("parse_depends", ("a", True, None), {}, TypeError, "parse_depends() argument 3 must be str, not None"),
    ("parse_depends", ("a",), {"architecture": None}, TypeError,
     "parse_depends() argument 3 must be str, not None"),
    ("parse_depends", ("a", 256), {}, OverflowError, "unsigned byte integer is greater than maximum"),
    ("parse_depends", ("a", -1), {}, OverflowError, "unsigned byte integer is less than minimum"),
    ("parse_depends", ("a", 2 ** 70), {}, OverflowError, "Python int too large to convert to C long"),
    ("parse_depends", ("a", "x"), {}, TypeError, "'str' object cannot be interpreted as an integer"),
    ("parse_depends", ("a", True, "a\0"), {}, ValueError, "embedded null character"),
    ("parse_depends", (1,), {}, TypeError, "a bytes-like object is required, not 'int'"),
    ("parse_depends", ("a", True, "amd64", 4), {}, TypeError, "parse_depends() takes at most 3 arguments (4 given)"),
    ("parse_depends", (), {"s": "a", "x": 1, "y": 2, "z": 3}, TypeError,
     "parse_depends() takes at most 3 keyword arguments (4 given)"),
    ("parse_depends", ("a",), {"s": "b"}, TypeError,
     "argument for parse_depends() given by name ('s') and position (1)"),
    ("parse_depends", ("a",), {"bogus": 1}, TypeError, "parse_depends() got an unexpected keyword argument 'bogus'"),
    # A conversion fault comes before one of the keywords' placing.
    ("parse_depends", (1,), {"s": "b"}, TypeError, "a bytes-like object is required, not 'int'"),
    ("parse_depends", ("a",), {"architecture": None, "bogus": 1}, TypeError,
     "parse_depends() argument 3 must be str, not None"),
    ("parse_src_depends", (bytearray(b"a"),), {}, TypeError,
     "parse_src_depends() argument 1 must be read-only bytes-like object, not bytearray"),
    ("parse_src_depends", ("a", 1, 2), {}, TypeError, "parse_src_depends() argument 3 must be str, not int"),
    ("dequote_string", (), {}, TypeError, "function takes exactly 1 argument (0 given)"),
    ("dequote_string", (1,), {}, TypeError, "argument 1 must be str, not int"),
    ("quote_string", ("a",), {}, TypeError, "function takes exactly 2 arguments (1 given)"),
    ("quote_string", ("a", None), {}, TypeError, "argument 2 must be str, not None"),
    ("string_to_bool", ("yes\0",), {}, ValueError, "embedded null character"),
    ("string_to_bool", ("yes",), {"x": 1}, TypeError, "string_to_bool() takes no keyword arguments"),
    ("uri_to_filename", (b"http://a/b",), {}, TypeError, "argument 1 must be str, not bytes"),
    ("str_to_time", (0,), {}, TypeError, "argument 1 must be str, not int"),
    ("check_domain_list", ("a", "b", "c"), {}, TypeError, "function takes exactly 2 arguments (3 given)"),
    ("base64_encode", ("abc",), {}, TypeError, "a bytes-like object is required, not 'str'"),
    ("base64_encode", (b"a\0b",), {}, ValueError, "embedded null byte"),
    ("base64_encode", (bytearray(b"a"),), {}, TypeError, "argument 1 must be read-only bytes-like object, not bytearray"),
    ("time_to_str", ("1",), {}, TypeError, "argument 1 must be int, not str"),
    ("time_to_str", (1.5,), {}, TypeError, "argument 1 must be int, not float"),
    ("time_to_str", (), {}, TypeError, "function takes exactly 1 argument (0 given)"),
    ("time_rfc1123", ("1",), {}, TypeError, "'str' object cannot be interpreted as an integer"),
    ("time_rfc1123", (2 ** 64,), {}, OverflowError, "int too big to convert"),
    ("size_to_str", (1, 2), {}, TypeError, "function takes exactly 1 argument (2 given)"),
]


@pytest.mark.parametrize("name, args, kwargs, error, text", ARGUMENT_ERRORS,
                         ids=[f"{e[0]}-{i}" for i, e in enumerate(ARGUMENT_ERRORS)])
def test_wrong_calls_raise_the_parsers_texts(apt_pkg, name, args, kwargs, error, text):
    with pytest.raises(error) as raised:
        getattr(apt_pkg, name)(*args, **kwargs)
    assert type(raised.value) is error
    if text is not None:
        assert str(raised.value) == text


@pytest.mark.parametrize("call, expected", [
    (lambda m: m.version_compare(b"1.0\0x", b"1.0\0y"), -1),
    (lambda m: m.version_compare(b"", ""), 0),
    (lambda m: m.parse_depends(b"a, b"), [[("a", "", "")], [("b", "", "")]]),
    (lambda m: m.parse_depends(b"a\0b"), [[("a", "", "")]]),
    (lambda m: m.parse_depends("a:any", 0), [[("a:any", "", "")]]),
    (lambda m: m.parse_depends("a:any", strip_multi_arch=False), [[("a:any", "", "")]]),
    (lambda m: m.parse_depends(s="a (>= 1)", architecture="amd64"), [[("a", "1", ">=")]]),
    (lambda m: m.parse_src_depends(s="a (>= 2) [i386]", architecture="amd64"), []),
    (lambda m: m.parse_src_depends("a [i386], b", True, "amd64"), [[("b", "", "")]]),
    (lambda m: m.check_dep("1", ">", "1"), False),
    (lambda m: m.time_to_str(-1), "213503982334601d 7h 0min 15s"),
    (lambda m: m.time_rfc1123(-1), "Wed, 31 Dec 1969 23:59:59 GMT"),
    (lambda m: m.size_to_str(True), "1 "),
])
def test_arguments_convert_as_the_parser_converts_them(apt_pkg, call, expected):
    assert call(apt_pkg) == expected
