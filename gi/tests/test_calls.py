import hashlib
import os
import pathlib
import warnings

import pytest


# ---- Scalars --------------------------------------------------------------------

def test_scalar_calls(GLib):
    assert GLib.ascii_digit_value("7") == 7
    assert GLib.ascii_digit_value("x") == -1
    assert GLib.unichar_toupper("a") == "A"
    assert GLib.unichar_toupper("\U0010ffff") == "\U0010ffff"
    assert GLib.random_int_range(5, 6) == 5
    assert isinstance(GLib.get_monotonic_time(), int)


@pytest.mark.parametrize("call, error, message", [
    (lambda G: G.ascii_digit_value("ab"), TypeError, "Must be a single character"),
    (lambda G: G.ascii_digit_value("é"), TypeError, "Must be a single character"),
    (lambda G: G.ascii_digit_value([]), TypeError, "Must be number, not list"),
    (lambda G: G.unichar_toupper(1), TypeError, "Must be string, not int"),
    (lambda G: G.unichar_toupper("ab"), TypeError, "Must be a one character string, not 2 characters"),
    (lambda G: G.random_int_range(1, 2**40), OverflowError,
     "1099511627776 not in range -2147483648 to 2147483647"),
    (lambda G: G.random_int_range(1.5, None), TypeError, "Argument 1 does not allow None as a value"),
])
def test_scalar_errors(GLib, call, error, message):
    with pytest.raises(error, match=message):
        call(GLib)


@pytest.mark.parametrize("name, expected", [
    ("int8_min", -128), ("uint8_max", 255), ("int16_min", -32768), ("uint16_max", 65535),
    ("int32_min", -2**31), ("uint32_max", 2**32 - 1), ("int64_min", -2**63),
    ("uint64_max", 2**64 - 1), ("float_half", 0.5), ("double_third", 1 / 3),
    ("boolean_two", True), ("unichar_zero", ""), ("null_string", None),
])
def test_every_return_width(Fixture, name, expected):
    value = getattr(Fixture, name)()
    assert value == expected
    assert type(value) is type(expected)


def test_scalar_conversions(Fixture):
    assert Fixture.echo_uint8(b"\xff") == 255
    assert Fixture.echo_int8(b"\xff") == -1
    assert Fixture.echo_int8("a") == 97
    assert Fixture.echo_int8(3.9) == 3
    assert Fixture.echo_int8(True) == 1
    assert Fixture.echo_float(float("inf")) == float("inf")
    assert Fixture.add_int64(2**62, 2**62 - 1) == 2**63 - 1
    with pytest.raises(OverflowError, match="256 not in range 0 to 255"):
        Fixture.echo_uint8(256)
    with pytest.raises(OverflowError, match="not in range -3.4028234663852886e\\+38"):
        Fixture.echo_float(1e39)
    with pytest.raises(OverflowError, match="not in range -9223372036854775808 to 9223372036854775807"):
        Fixture.add_int64(2**63, 0)
    with pytest.raises(TypeError, match="Invalid unicode codepoint 1114112"):
        Fixture.unichar_invalid()


def test_pointers(Fixture):
    assert Fixture.pointer_echo(1234) == 1234
    assert Fixture.pointer_echo(None) == 0
    with pytest.raises(ValueError, match="Pointer arguments are restricted to integers, capsules, and None"):
        Fixture.pointer_echo("no")


# ---- Strings and file names -----------------------------------------------------

@pytest.mark.parametrize("path", ["/tmp/a b", b"/tmp/a b", pathlib.PurePosixPath("/tmp/a b")])
def test_file_names(GLib, path):
    assert GLib.filename_to_uri(path, None) == "file:///tmp/a%20b"


def test_strings(GLib, Fixture):
    assert GLib.markup_escape_text("<a&b>", -1) == "&lt;a&amp;b&gt;"
    assert Fixture.dup_upper("abc") == "ABC"
    with pytest.raises(TypeError, match="Must be string, not bytes"):
        Fixture.dup_upper(b"abc")
    with pytest.raises(TypeError):
        GLib.filename_to_uri(3, None)


# C reads a string up to its first NUL and a string vector up to its first
# NULL: text or items past them would be dropped without a word.
@pytest.mark.parametrize("call, error, message", [
    (lambda G: G.utf8_strup("a\0b", -1), ValueError, "^embedded null character$"),
    (lambda G: G.filename_to_uri("/a\0b", None), ValueError, "^embedded null byte$"),
    (lambda G: G.filename_to_uri(b"/a\0b", None), ValueError, "^embedded null byte$"),
    (lambda G: G.DateTime.__info__.find_method("new_now_utc\0x"), ValueError,
     "^embedded null character$"),
    (lambda G: G.build_filenamev(["a", None, "b"]), TypeError, "^Item 1: Must be string, not NoneType$"),
    (lambda G: G.build_filenamev(["a\0x", "b"]), ValueError, "^Item 0: embedded null byte$"),
    (lambda G: G.environ_getenv(["A=1", None], "A"), TypeError, "^Item 1: Must be string, not NoneType$"),
], ids=["utf8", "filename-str", "filename-bytes", "info-name", "filename-vector-none",
        "filename-vector-nul", "utf8-vector-none"])
def test_text_that_c_would_cut_short_is_refused(GLib, call, error, message):
    with pytest.raises(error, match=message):
        call(GLib)


def test_byte_arrays_with_lengths_carry_nuls(GLib):
    assert GLib.base64_encode(b"a\0b") == "YQBi"
    assert GLib.base64_encode([97, 0, 98]) == "YQBi"
    expected = hashlib.md5(b"a\0b").hexdigest()
    assert GLib.compute_checksum_for_data(GLib.ChecksumType.MD5, b"a\0b") == expected


def test_caller_allocated_buffer_that_cannot_be_sized(GLib):
    with pytest.raises(TypeError, match="Could not caller allocate argument 1 of callable GLib.unichar_to_utf8"):
        GLib.unichar_to_utf8("a")


# ---- Enums, flags, GTypes ---------------------------------------------------------

def test_enums_and_flags(GLib, Fixture):
    assert GLib.file_test("/", GLib.FileTest.IS_DIR | GLib.FileTest.EXISTS) is True
    assert GLib.file_test("/", GLib.FileTest.IS_REGULAR) is False
    error = GLib.file_error_from_errno(2)
    assert error is GLib.FileError.NOENT
    assert Fixture.color_next(Fixture.Color.RED) is Fixture.Color.GREEN
    assert Fixture.color_next(2) is Fixture.Color.RED
    assert Fixture.color_unknown() == 7
    assert type(Fixture.color_unknown()) is int
    assert Fixture.bits_value(Fixture.Bits.ONE | Fixture.Bits.FOUR) == 5
    assert Fixture.bits_value(64) == 64
    assert Fixture.bits_all() == 7
    with pytest.raises(TypeError, match="Expected a GiFixture.Color, but got int"):
        Fixture.color_next(9)
    with pytest.raises(TypeError, match="enum values must be strings or ints"):
        Fixture.color_next(1.5)


# Enum and flags arguments are stored in the width of their storage type
# (32 bits unsigned for these): a bigger integer cut to that width would pass
# as whatever its low bits name.
@pytest.mark.parametrize("call, message", [
    (lambda G: G.compute_checksum_for_string(2**40, "abc", -1), "^1099511627776 not in range 0 to 4294967295$"),
    (lambda G: G.compute_checksum_for_string(2**32 + 2, "abc", -1), "^4294967298 not in range 0 to 4294967295$"),
    (lambda G: G.compute_checksum_for_string(-1, "abc", -1), "^-1 not in range 0 to 4294967295$"),
    (lambda G: G.file_test("/", 2**32 + 4), "^4294967300 not in range 0 to 4294967295$"),
    (lambda G: G.file_test("/", -1), "^-1 not in range 0 to 4294967295$"),
], ids=["enum-2**40", "enum-2**32+2", "enum-negative", "flags-2**32+4", "flags-negative"])
def test_enum_and_flags_arguments_are_checked_whole(gi, GLib, call, message):
    assert GLib.ChecksumType.__info__.get_storage_type() == gi.TypeTag.UINT32
    assert GLib.FileTest.__info__.get_storage_type() == gi.TypeTag.UINT32
    with pytest.raises(OverflowError, match=message):
        call(GLib)


# GLib holds HIGH = 0x80000000 of this unsigned enum as the gint -2147483648,
# and so does its class: both forms name the member, each way.
@pytest.mark.parametrize("given", ["member", 2**31, -2**31], ids=["member", "unsigned", "signed"])
def test_an_unsigned_enum_value_above_the_signed_range(gi, Fixture, given):
    Big = Fixture.Big
    assert Big.__info__.get_storage_type() == gi.TypeTag.UINT32
    assert Fixture.big_name(Big.HIGH if given == "member" else given) == "high"


def test_an_unsigned_enum_value_comes_back_as_its_member(Fixture):
    assert Fixture.big_high() is Fixture.Big.HIGH
    assert Fixture.big_name(Fixture.Big.LOW) == "low"
    with pytest.raises(OverflowError, match="^-1 not in range 0 to 4294967295$"):
        Fixture.big_name(-1)
    with pytest.raises(TypeError, match="^Expected a GiFixture.Big, but got int$"):
        Fixture.big_name(2)


def test_largest_flags_value_still_passes(GLib):
    assert GLib.file_test("/", 2**32 - 1) is True


# A property converts through its introspected type (these two are stored
# unsigned); a GValue of an enum holds a gint.
@pytest.mark.parametrize("make, message", [
    (lambda gi, Gio: Gio.Application(flags=2**32 + 4), "^4294967300 not in range 0 to 4294967295$"),
    (lambda gi, Gio: Gio.Application(flags=-1), "^-1 not in range 0 to 4294967295$"),
    (lambda gi, Gio: Gio.Socket(family=2**32 + 2), "^4294967298 not in range 0 to 4294967295$"),
    (lambda gi, Gio: gi._gvalue_set(_enum_value(Gio), 2**32 + 2),
     "^4294967298 not in range -2147483648 to 2147483647$"),
], ids=["flags-2**32+4", "flags-negative", "enum-2**32+2", "gvalue-enum-2**32+2"])
def test_enum_and_flags_values_are_checked_whole(gi, Gio, make, message):
    with pytest.raises(OverflowError, match=message):
        make(gi, Gio)


def _enum_value(Gio):
    from gi.repository import GObject
    value = GObject.Value()
    value.init(Gio.SocketFamily.__gtype__)
    return value


def test_gtype_arguments(gi, GObject):
    gint = GObject.type_from_name("gint")
    assert int(gint) == 24
    assert GObject.type_name(gint) == "gint"
    assert GObject.type_name(int) == "gint"
    assert GObject.type_name("GObject") == "GObject"
    with pytest.raises(TypeError, match="Must be GObject.GType, not list"):
        GObject.type_name([])


# ---- Out values, keywords, omitted arguments ---------------------------------------

def test_out_values(GLib, Fixture):
    assert Fixture.out_one() == 42
    two = Fixture.out_two()
    assert two == (7, 2.5)
    assert two.first == 7
    assert two.second == 2.5
    assert repr(two) == "(first=7, second=2.5)"
    assert Fixture.out_with_return() == (1, 3)
    assert Fixture.inout_double(21) == 42
    ok, contents = GLib.file_get_contents(__file__)
    assert ok is True
    assert contents == pathlib.Path(__file__).read_bytes()
    assert GLib.shell_parse_argv("a 'b c'").argvp == ["a", "b c"]


def test_arrays_with_length(Fixture, GLib):
    assert Fixture.sum([1, 2, 3]) == 6
    assert Fixture.sum([]) == 0
    with pytest.raises(TypeError, match="Must be sequence, not int"):
        Fixture.sum(5)
    with pytest.raises(TypeError, match="length argument n_items has a direction other than its array's"):
        Fixture.bad_length([1])


def test_array_items_that_change_their_list(Fixture):
    items = []

    class Clearing:
        def __index__(self):
            items.clear()
            return 1

    items[:] = [Clearing(), Clearing(), 4]
    assert Fixture.sum(items) == 6


def test_out_pointer_just_past_an_array(GLib):
    # "end" points after the last byte of the buffer made from the argument
    # (a bytes object lent as it is, or a list copied into a block).
    assert GLib.utf8_validate(b"x" * 1000) == (True, "")
    assert GLib.utf8_validate([97, 98]) == (True, "")
    assert GLib.utf8_validate(bytearray(b"ab")) == (True, "")


def test_keywords_and_omitted_arguments(GLib):
    assert GLib.filename_to_uri(filename="/c") == "file:///c"
    assert GLib.filename_to_uri("/c", hostname=None) == "file:///c"
    with pytest.raises(TypeError, match=r"GLib.filename_to_uri\(\) takes exactly 2 arguments \(0 given\)"):
        GLib.filename_to_uri()
    with pytest.raises(TypeError, match=r"takes exactly 2 arguments \(3 given\)"):
        GLib.filename_to_uri("/a", None, 3)
    with pytest.raises(TypeError, match=r"takes exactly 2 non-keyword arguments \(0 given\)"):
        GLib.filename_to_uri(hostname=None)
    with pytest.raises(TypeError, match="got multiple values for keyword argument 'filename'"):
        GLib.filename_to_uri("/a", filename="/b")
    with pytest.raises(TypeError, match="got an unexpected keyword argument 'foo'"):
        GLib.filename_to_uri("/a", foo=1)


# ---- Errors, constructors, methods -------------------------------------------------

def test_gerror(GLib, tmp_path):
    from gi._error import GError
    with pytest.raises(GError) as caught:
        GLib.file_get_contents(str(tmp_path / "missing"))
    assert caught.value.domain == "g-file-error-quark"
    assert caught.value.code == int(GLib.FileError.NOENT)
    assert "missing" in caught.value.message


def test_gerror_matches_a_domain_by_name_or_quark(GLib, Gio, tmp_path):
    with pytest.raises(GLib.Error) as caught:
        Gio.File.new_for_path(str(tmp_path / "missing")).load_contents(None)
    code = int(Gio.IOErrorEnum.NOT_FOUND)
    assert caught.value.matches(Gio.io_error_quark(), code)
    assert caught.value.matches("g-io-error-quark", code)
    assert not caught.value.matches(GLib.file_error_quark(), code)
    assert not caught.value.matches(Gio.io_error_quark(), code + 1)


def test_gerror_whose_message_is_no_utf8_is_still_a_gerror(GLib, capfd):
    # GLib quotes the command line, whose 0xff byte is no UTF-8.
    with pytest.raises(GLib.Error) as caught:
        GLib.shell_parse_argv("ab\udcff'")
    assert caught.value.domain == "g-shell-error-quark"
    assert "ab\ufffd'" in caught.value.message
    assert capfd.readouterr().err == ""


def test_gerror_default_domain_is_the_bindings_own():
    from gi._error import GError
    assert GError().domain == "tarsi-error"
    assert GError("no luck").domain == "tarsi-error"


@pytest.mark.parametrize("call, expected", [
    ("regex.match(subject(), 0)[1]", "bob ['bob@host', 'bob', 'host'] host/bob"),
    ("regex.match_all(subject(), 0)[1]", "bob@hos ['bob@host', 'bob@hos', 'bob@ho', 'bob@h'] bob@ho/bob@hos"),
    # A copy is the same reference-counted match: it outlives the first wrapper.
    ("regex.match(subject(), 0)[1].copy()", "bob ['bob@host', 'bob', 'host'] host/bob"),
])
def test_a_match_keeps_reading_its_subject(run_isolated, call, expected):
    # GLib keeps the subject of a match without a copy: the string the call
    # was given must outlive the call for as long as the match is used.
    result = run_isolated(f"""
        import gc
        from gi.repository import GLib
        regex = GLib.Regex.new(r"(\\w+)@(\\w+)", 0, 0)
        def subject():
            return "".join(["mail: ", "bob@host", " x"])
        match = {call}
        gc.collect()
        junk = [str(i) * 40 for i in range(1000)]
        print(match.fetch(1), match.fetch_all(), match.expand_references(r"\\2/\\1"))
    """)
    assert result.stdout == expected + "\n", result.stderr


def test_constructor_returning_null(GLib):
    with pytest.raises(TypeError, match="constructor returned NULL"):
        GLib.DateTime.new_from_iso8601("x", None)
    when = GLib.DateTime.new_from_iso8601("2020-02-03T04:05:06Z", None)
    assert (when.get_year(), when.get_month(), when.get_day_of_month()) == (2020, 2, 3)


def test_constructor_checks(repo, GLib):
    info = repo.find_by_name("GLib", "DateTime").find_method("new_now_utc")

    class Other:
        pass

    class NamedBadly:
        __name__ = 3

    with pytest.raises(TypeError, match="DateTime constructor cannot be used to create instances of a subclass Other"):
        info(Other)
    with pytest.raises(TypeError):
        info()
    assert info(GLib.DateTime).get_year() > 2000


def test_boxed_methods(GLib):
    when = GLib.DateTime.new_utc(2021, 1, 2, 3, 4, 5.0)
    assert when.format("%Y-%m-%d") == "2021-01-02"
    later = when.add_days(1)
    assert later.get_day_of_month() == 3
    assert when.get_day_of_month() == 2
    assert later.compare(when) == 1
    data = GLib.Bytes.new(b"hello")
    assert data.get_size() == 5
    assert data.get_data() == b"hello"
    with pytest.raises(TypeError, match="argument self: Expected GLib.DateTime, but got"):
        GLib.DateTime.format(data, "%Y")


@pytest.mark.parametrize("make", [lambda Gio: Gio.Application(),
                                  lambda Gio: Gio.Application.__new__(Gio.Application)])
def test_objects_with_interfaces_have_a_dict(Gio, make):
    app = make(Gio)
    assert "register" in dir(app)
    assert app.__dict__ == {}
    app.extra = 1
    assert app.__dict__ == {"extra": 1}


def test_object_methods(gi, Fixture, Gio):
    thing = Fixture.Thing.new()
    thing.set_value(5)
    assert thing.get_value() == 5
    assert thing.self() is thing
    assert thing.copy_ref() is thing
    assert thing.refcount() == 1
    assert Fixture.Thing().get_value() == 0
    with pytest.raises(TypeError, match="Argument 0 does not allow None as a value"):
        Fixture.Thing.get_value(None)
    with pytest.raises(TypeError, match="argument self: Expected GiFixture.Thing, but got int"):
        Fixture.Thing.get_value(1)
    with pytest.raises(TypeError, match="constructor returned NULL"):
        Fixture.Thing.new_null()
    uninitialised = Fixture.Thing.__new__(Fixture.Thing)
    with pytest.raises(RuntimeError, match="is not initialized"):
        uninitialised.get_value()
    stream = Gio.MemoryInputStream.new()
    assert isinstance(stream, Gio.InputStream)


# The wrapper owns the object's reference, as it owns a boxed value.
@pytest.mark.parametrize("name", ["ref", "unref", "ref_sink", "force_floating"])
def test_objects_do_not_offer_their_lifetime_methods(GObject, Gio, name):
    assert not hasattr(GObject.Object, name)
    assert not hasattr(Gio.SimpleAction(name="a"), name)


def test_unref_cannot_free_an_object_under_its_wrapper(run_isolated):
    result = run_isolated("""
        from gi.repository import Gio
        action = Gio.SimpleAction(name="kept")
        for _ in range(3):
            try:
                action.unref()
            except AttributeError:
                pass
        print(action.get_name())
    """)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout == "kept\n"
    assert "CRITICAL" not in result.stderr


def test_function_info_binding(gi, repo, Fixture):
    info = repo.find_by_name("GiFixture", "Thing").find_method("get_value")
    thing = Fixture.Thing.new()
    assert Fixture.Thing.__dict__["get_value"] is Fixture.Thing.get_value
    bound = info.__get__(thing, Fixture.Thing)
    assert bound.__self__ is thing
    assert bound() == 0
    assert info.invoke(thing) == info(thing) == 0


def test_vfunc_on_a_real_implementor(gi, repo, Gio, GLib):
    stream = Gio.MemoryInputStream.new_from_bytes(GLib.Bytes.new(b"abcdef"))
    skip = repo.find_by_name("Gio", "InputStream").find_vfunc("skip")
    assert skip(Gio.MemoryInputStream.__gtype__, stream, 2, None) == 2
    bound = Gio.MemoryInputStream.do_skip
    assert bound.__self__ == Gio.MemoryInputStream.__gtype__
    assert bound(stream, 1, None) == 1
    assert stream.read_bytes(10, None).get_data() == b"def"
    with pytest.raises(TypeError, match="need the GType of the implementor class"):
        skip()
    with pytest.raises(AttributeError):
        skip.__get__(object(), object)


def test_deprecation_warned_once(run_isolated):
    result = run_isolated("""
        import warnings
        from gi.repository import GLib
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            assert GLib.format_size_for_display(2048) == "2.0 KB"
            assert GLib.format_size_for_display(1) == "1 byte"
        print([str(w.message) for w in caught if w.category is DeprecationWarning])
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip().startswith("['GLib.format_size_for_display is deprecated")
    assert result.stdout.count("deprecated") == 1


# ---- Callbacks --------------------------------------------------------------------

def test_callback_of_scope_call(Fixture):
    assert Fixture.apply(10, lambda value, *data: value * 2 + len(data)) == 20
    assert Fixture.apply(5, lambda value, data: value + data, 100) == 105
    assert Fixture.apply(1, lambda value, a, b: value + a + b, 2, 3) == 6
    with pytest.raises(TypeError, match="Callback needs to be a function or method not int"):
        Fixture.apply(1, 3)


def test_callback_that_raises_returns_zero(run_isolated, fixture_env):
    result = run_isolated(fixture_env + """
from gi.repository import GiFixture as F
def boom(value):
    raise ValueError("from the callback")
print(F.apply(1, boom))
""")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "0"
    assert "ValueError: from the callback" in result.stderr


def test_notified_callback_lives_until_destroyed(Fixture):
    import sys

    def triple(value, *data):
        return value * 3

    before = sys.getrefcount(triple)
    Fixture.store(triple)
    assert sys.getrefcount(triple) == before + 1
    assert Fixture.call_stored(4) == 12
    Fixture.drop_stored()
    assert sys.getrefcount(triple) == before


def test_notified_callback_that_drops_itself(run_isolated, fixture_env):
    result = run_isolated(fixture_env + """
import gc
from gi.repository import GiFixture as F
def once(value, *data):
    F.drop_stored()
    gc.collect()
    return value + 1
F.store(lambda value, *data: once(value))
print(F.call_stored(4))
""")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "5"


def test_main_loop_callbacks(GLib, Gio, tmp_path):
    called = []

    def idle(*data):
        called.append(data)
        return False

    GLib.idle_add(GLib.PRIORITY_DEFAULT, idle, "a", "b")
    path = tmp_path / "data.txt"
    path.write_bytes(b"payload")
    file = Gio.File.new_for_path(str(path))
    results = []

    def done(source, result, *data):
        results.append((source.read_finish(result).read_bytes(16, None).get_data(), data))

    file.read_async(GLib.PRIORITY_DEFAULT, None, done, "tag")
    context = GLib.MainContext.default()
    for _ in range(1000):
        if called and results:
            break
        context.iteration(True)
    assert called == [("a", "b")]
    assert results == [(b"payload", ("tag",))]


def test_finish_functions_are_found(repo, Gio, GLib):
    read_async = repo.find_by_name("Gio", "File").find_method("read_async")
    assert read_async.get_finish_func() == repo.find_by_name("Gio", "File").find_method("read_finish")
    assert repo.find_by_name("GLib", "file_get_contents").get_finish_func() is None


# ---- Fundamental instances ------------------------------------------------------------

def test_fundamental_wrapper(gi, GObject):
    spec = GObject.param_spec_boolean("flag", "Flag", "A flag", False, GObject.ParamFlags.READABLE)
    assert isinstance(spec, gi.Fundamental)
    assert type(spec).__name__ == "ParamSpecBoolean"
    assert (spec.get_name(), spec.get_nick(), spec.get_blurb()) == ("flag", "Flag", "A flag")
    assert spec == spec
    assert hash(spec) == hash(spec)
    assert repr(spec).startswith("<GParamBoolean at 0x")
    assert (spec == 1) is False
    with pytest.raises(TypeError, match="cannot instantiate abstract type GParam"):
        GObject.ParamSpec()
    with pytest.raises(TypeError, match="takes at most 0 arguments"):
        GObject.ParamSpecBoolean(1)

    class Bare(gi.Fundamental):
        pass

    with pytest.raises(TypeError, match="missing introspection information"):
        Bare()


def test_fundamental_references_are_balanced(run_isolated):
    result = run_isolated("""
        from gi.repository import GObject
        import sys
        spec = GObject.param_spec_boolean("flag", "Flag", "A flag", False, GObject.ParamFlags.READABLE)
        for _ in range(2000):
            GObject.param_spec_boolean("flag", "Flag", "A flag", False, GObject.ParamFlags.READABLE)
            spec.get_name()
        print("ok")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


# ---- Containers ----------------------------------------------------------------------

def test_lists_and_tables(Fixture, GLib, Gio):
    assert Fixture.list_sum([1, 2, 3]) == 6
    assert Fixture.list_sum(()) == 0
    # 64-bit elements keep all their bits on the way back.
    assert Fixture.int64_slist() == [2**40, -5]
    assert Fixture.hash_total({"ab": 2, "c": 5}) == 9
    assert GLib.uri_parse_params("a=1&b=2", -1, "&", GLib.UriParamsFlags.NONE) == {"a": "1", "b": "2"}
    assert all(isinstance(t, str) for t in Gio.content_types_get_registered())
    assert isinstance(GLib.get_system_data_dirs(), list)
    assert os.environ.get("PATH") is None or "PATH" in GLib.listenv()


@pytest.mark.parametrize("call, message", [
    (lambda F: F.list_sum([1, "x"]), "Item 1: Must be number, not str"),
    (lambda F: F.list_sum(3), "Must be sequence, not int"),
    (lambda F: F.hash_total({"a": 1, "b": "x"}), "Item 1: Must be number, not str"),
    (lambda F: F.hash_total(3), "Must be mapping, not int"),
])
def test_container_errors(Fixture, call, message):
    with pytest.raises(TypeError, match=message):
        call(Fixture)


def test_pointer_capsule(Fixture):
    import ctypes
    new_capsule = ctypes.pythonapi.PyCapsule_New
    new_capsule.restype = ctypes.py_object
    new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    capsule = new_capsule(0x1234, None, None)
    assert Fixture.pointer_echo(capsule) == 0x1234


# ---- Fields ---------------------------------------------------------------------------

def test_fields(Fixture):
    point = Fixture.Point()
    x, y, label = (Fixture.Point.__info__.find_field(n) for n in ("x", "y", "label"))
    x.set_value(point, 3)
    y.set_value(point, 4)
    assert x.get_value(point) == 3
    assert point.sum() == 7
    assert label.get_value(point) is None
    label.set_value(point, "hi")
    assert label.get_value(point) == "hi"
    rect = Fixture.Rect()
    info = Fixture.Rect.__info__
    size = Fixture.Size()
    Fixture.Size.__info__.find_field("w").set_value(size, 5)
    Fixture.Size.__info__.find_field("h").set_value(size, 6)
    info.find_field("size").set_value(rect, size)
    assert rect.area() == 30
    with pytest.raises(TypeError, match="cannot set a structure which has no well-defined ownership"):
        info.find_field("origin").set_value(rect, point)
    origin = info.find_field("origin").get_value(rect)
    x.set_value(origin, 9)
    del rect
    assert x.get_value(origin) == 9  # the embedded struct keeps its parent alive
    filled = Fixture.Rect()
    filled.fill()
    assert info.find_field("values").get_value(filled) == [4, 5, 6]
    with pytest.raises(TypeError, match="argument 1: Must be GiFixture.Point, not Rect"):
        x.get_value(filled)
    with pytest.raises(TypeError, match="Must be number, not str"):
        x.set_value(point, "3")
    with pytest.raises(TypeError):
        x.get_value()


def test_fields_of_boxed_values(repo, GLib):
    error_info = repo.find_by_name("GLib", "Error")
    code = error_info.find_field("code")
    assert code.get_flags() & 1


def test_signal_and_mismatched_vfunc_calls_fail_cleanly(repo, Gio):
    from gi._error import GError
    stream = Gio.MemoryInputStream.new()
    signal = repo.find_by_name("Gio", "Application").get_signals()[0]
    with pytest.raises(GError, match="not a function"):
        signal(stream)
    skip = repo.find_by_name("Gio", "InputStream").find_vfunc("skip")
    with pytest.raises(TypeError, match="GMemoryInputStream is not an instance of the implementor GFileInputStream"):
        skip(Gio.FileInputStream.__gtype__, stream, 1, None)
    for implementor, name in [(None, "void"), (Gio.File, "GFile"), (Gio.Application, "GApplication")]:
        with pytest.raises(TypeError, match=f"^{name} is not an implementor of GInputStream$"):
            skip(implementor, stream, 1, None)
    with pytest.raises(TypeError, match="Cannot invoke callback types"):
        repo.find_by_name("GLib", "SourceFunc")()


def test_objects_of_undescribed_types_get_their_interfaces(gi, Gio):
    file = Gio.File.new_for_path("/tmp/some/name")
    assert isinstance(file, Gio.File)
    assert isinstance(file, gi.GObject)
    assert type(file).__name__ == "GLocalFile"
    assert file.get_basename() == "name"
    assert file.get_parent().get_path() == "/tmp/some"
    assert type(file.get_parent()) is type(file)


def test_calls_from_several_threads(GLib, Fixture):
    import threading
    errors = []

    def work():
        try:
            for i in range(2000):
                assert GLib.markup_escape_text("<%d>" % i, -1) == "&lt;%d&gt;" % i
                assert Fixture.apply(i, lambda value, *data: value + 1) == i + 1
                assert Fixture.out_two() == (7, 2.5)
        except Exception as error:  # reported below
            errors.append(error)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []


def test_c_function_pointer_comes_back_callable(gi, Fixture):
    doubler = Fixture.get_doubler()
    assert isinstance(doubler, gi.CCallback)
    assert doubler(5) == 10
    assert doubler(6) == 12
    with pytest.raises(TypeError, match="takes exactly 1 argument"):
        doubler()


def test_construction_with_properties(gi, Gio, GObject):
    action = Gio.SimpleAction(name="quit", enabled=False)
    assert action.get_name() == "quit"
    assert action.get_enabled() is False
    assert isinstance(action, Gio.Action)
    app = Gio.Application(application_id="org.example.Test", flags=Gio.ApplicationFlags.NON_UNIQUE)
    assert app.get_application_id() == "org.example.Test"
    assert app.get_flags() == Gio.ApplicationFlags.NON_UNIQUE
    assert repr(action).startswith("<Gio.SimpleAction object at 0x")
    with pytest.raises(TypeError, match="gobject `GSimpleAction' doesn't support property `nosuch'"):
        Gio.SimpleAction(nosuch=1)
    with pytest.raises(TypeError, match="Must be string, not int"):
        Gio.SimpleAction(name=3)
    with pytest.raises(TypeError, match="takes exactly 0 arguments"):
        Gio.SimpleAction(1)
    with pytest.raises(TypeError, match="cannot create instance of abstract"):
        Gio.InputStream()
    unconstructed = GObject.Object.__new__(GObject.Object)
    assert repr(unconstructed).endswith("(uninitialized at 0x0)>")


def test_property_access(Gio):
    action = Gio.SimpleAction(name="quit", enabled=False)
    assert action.get_property("name") == "quit"
    assert action.get_property("enabled") is False
    assert action.get_property("state") is None
    action.set_property("enabled", True)
    assert action.get_enabled() is True
    with pytest.raises(TypeError, match="property 'name' can only be set in constructor"):
        action.set_property("name", "x")
    with pytest.raises(TypeError, match="object of type `GSimpleAction' does not have property `nosuch'"):
        action.get_property("nosuch")
    app = Gio.Application(application_id="org.example.T", flags=Gio.ApplicationFlags.NON_UNIQUE)
    assert app.get_property("flags") is Gio.ApplicationFlags.NON_UNIQUE
    stream = Gio.MemoryInputStream.new()
    assert Gio.BufferedInputStream(base_stream=stream).get_property("base-stream") is stream
    with pytest.raises(TypeError, match="Expected Gio.InputStream, but got int"):
        Gio.BufferedInputStream(base_stream=1)
    with pytest.raises(TypeError, match="is not initialized"):
        Gio.SimpleAction.__new__(Gio.SimpleAction).get_property("name")


# ---- Signals ---------------------------------------------------------------------------

def test_signals(gi, Gio):
    action = Gio.SimpleAction(name="quit", enabled=True)
    seen = []

    def on_activate(source, parameter, *extra):
        seen.append((source, parameter, extra))

    handler = action.connect("activate", on_activate, "x")
    assert isinstance(handler, int)
    assert handler > 0
    action.activate(None)
    assert seen == [(action, None, ("x",))]
    notes = []
    action.connect("notify::enabled", lambda obj, spec: notes.append(spec.get_name()))
    action.set_enabled(False)
    action.set_enabled(True)
    assert notes == ["enabled", "enabled"]
    assert action.emit("activate", None) is None
    assert len(seen) == 2
    assert action.handler_block_by_func(on_activate) == 1
    action.activate(None)
    assert len(seen) == 2
    assert action.handler_unblock_by_func(on_activate) == 1
    assert action.disconnect_by_func(on_activate) == 1
    action.activate(None)
    assert len(seen) == 2


@pytest.mark.parametrize("call, message", [
    (lambda a: a.emit("activate"), "1 parameters needed for signal activate; 0 given"),
    (lambda a: a.connect("nosuch", print), "unknown signal name: nosuch"),
    (lambda a: a.connect("activate"), "GObject.connect requires at least 2 arguments"),
    (lambda a: a.connect("activate", 5), "second argument must be callable"),
    (lambda a: a.connect_object("activate", print), "GObject.connect_object requires at least 3 arguments"),
    (lambda a: a.disconnect_by_func(len), "nothing connected to <built-in function len>"),
    (lambda a: a.emit(), "GObject.emit needs at least one arg"),
    (lambda a: a.emit("activate", 5), "could not convert type int to GVariant required for parameter 0"),
])
def test_signal_errors(Gio, call, message):
    action = Gio.SimpleAction(name="quit")
    with pytest.raises(TypeError, match=message):
        call(action)


def test_connect_object_with_a_non_gobject_warns(gi, Gio):
    action = Gio.SimpleAction(name="quit")
    got = []
    with pytest.warns(gi.TarsiDeprecationWarning):
        action.connect_object("activate", lambda obj, parameter: got.append(obj), 5)
    action.activate(None)
    assert got == [5]


def test_handler_exceptions_are_printed(run_isolated):
    result = run_isolated("""
        from gi.repository import Gio
        action = Gio.SimpleAction(name="quit")
        def boom(*args):
            raise ValueError("from a handler")
        action.connect("activate", boom)
        action.activate(None)
        print("went on")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "went on"
    assert "ValueError: from a handler" in result.stderr


def test_every_function_refuses_unconvertible_arguments(run_isolated):
    # Each function of the three namespaces gets an object() for each of its
    # arguments: every one must refuse with an exception, none may crash. A
    # GValue argument takes any object (it travels as a "PyObject" value).
    result = run_isolated("""
        import warnings
        warnings.simplefilter("ignore")
        import gi._gi as g
        from gi.repository import GLib, GObject, Gio
        r = g.Repository.get_default()
        value_info = r.find_by_name("GObject", "Value")
        bad = object()
        refused = ran = 0
        for ns in ("GLib", "GObject", "Gio"):
            for info in r.get_infos(ns):
                if not isinstance(info, g.FunctionInfo):
                    continue
                ins = [a for a in info.get_arguments() if a.get_direction() != 1]
                if not ins or any(a.get_type_info().get_tag() == g.TypeTag.BOOLEAN for a in ins):
                    continue
                if any(a.get_type_info().get_interface() == value_info for a in ins):
                    continue
                try:
                    info(*([bad] * len(ins)))
                    ran += 1
                except Exception:
                    refused += 1
        print(refused, ran)
    """, timeout=300)
    assert result.returncode == 0, result.stderr[-2000:]
    refused, ran = map(int, result.stdout.split())
    assert refused > 500
    assert ran == 0


def test_every_method_checks_its_instance(run_isolated):
    result = run_isolated("""
        import warnings
        warnings.simplefilter("ignore")
        import gi._gi as g
        from gi.repository import GLib, GObject, Gio
        r = g.Repository.get_default()
        bad = object()
        instances = (bad, Gio.MemoryInputStream.new(), GLib.DateTime.new_now_utc(), None, 0)
        refused = 0
        for ns in ("GLib", "GObject", "Gio"):
            for owner in r.get_infos(ns):
                if not isinstance(owner, (g.ObjectInfo, g.StructInfo, g.InterfaceInfo, g.UnionInfo)):
                    continue
                for method in owner.get_methods():
                    if not method.is_method() or method.get_name() in ("ref", "unref", "free"):
                        continue
                    n = len([a for a in method.get_arguments() if a.get_direction() != 1])
                    for first in instances:
                        try:
                            method(first, *([bad] * n))
                        except Exception:
                            refused += 1
        print(refused)
    """, timeout=300)
    assert result.returncode == 0, result.stderr[-2000:]
    assert int(result.stdout) > 5000
    assert "CRITICAL" not in result.stderr


def test_length_arguments_are_hidden(Fixture):
    # The length comes first: the positions after it move down by one.
    assert Fixture.sum_after([1, 2, 3], 10) == 16
    assert Fixture.sum_after(items=[4], bonus=1) == 5
    assert Fixture.range(4) == [0, 1, 2, 3]
    assert Fixture.range(0) == []


def test_glib_array_calls(GLib):
    assert GLib.base64_encode(b"hello") == "aGVsbG8="
    assert GLib.base64_decode("aGVsbG8=") == b"hello"
    assert GLib.compute_checksum_for_data(GLib.ChecksumType.MD5, b"abc") == "900150983cd24fb0d6963f7d28e17f72"
    assert GLib.build_filenamev(["a", "b"]) == "a/b"
    assert GLib.environ_getenv(["A=1", "B=2"], "B") == "2"
    assert GLib.environ_setenv(["A=1"], "B", "2", True) == ["A=1", "B=2"]
