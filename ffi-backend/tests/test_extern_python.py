"""extern "Python" functions of a compiled module (tests/cmodules/extern_python.c)
and the exports table as compiled code calls it: attaching Python functions
with ffi.def_extern(), calls before and after, from other threads and from a
subinterpreter, and every slot of the table called from C."""

import ctypes
import importlib
import threading

import pytest

import abi_tables
from unraisable import unraisable_reports

NOT_ATTACHED = ('extern "Python": function {}() called, but no code was attached to it yet with '
                '@ffi.def_extern().  Returning 0.')


@pytest.fixture(scope="module")
def module(backend):
    import ligo_test_extern
    return ligo_test_extern


@pytest.fixture(scope="module")
def ffi(module):
    return module.ffi


@pytest.fixture(scope="module")
def lib(module):
    return module.lib


@pytest.fixture(scope="module")
def exports_table(backend):
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    table = (ctypes.c_void_p * 28).from_address(get(backend._C_API, b"ligo"))
    return tuple(word or 0 for word in table)


# ---- binding ----

@pytest.mark.parametrize("name, count", [
    ("ligo_test_extern", 26),           # tag 0x2601, extern "Python" flag set
    ("ligo_test_extern_v2800_1", 26),
    ("ligo_test_extern_v2801_0", 28),
    ("ligo_test_extern_v28ff_0", 28),
])
def test_each_version_row_gets_its_slots_and_reaches_python(exports_table, name, count):
    m = importlib.import_module(name)
    words = m.lib.slot_words()
    assert words[:count] == exports_table[:count]
    assert words[count:] == (1,) * (28 - count)  # the module's mark for a slot never written
    assert words[0] == 0
    assert 0 not in words[1:count]
    m.ffi.def_extern("py_add")(lambda a, b: a - b)
    assert m.lib.call_add(7, 2) == 5


# ---- attaching and calling ----

def test_calls_before_any_def_extern_say_so_and_return_zero(run_isolated):
    r = run_isolated("""
        import ligo_test_extern as m
        lib = m.lib
        print(lib.call_add(2, 3), lib.call_mirror(1, 2, 3), lib.call_scale(1.5, 2.0), lib.call_half(3.0),
              lib.call_len(b"abc"), lib.call_note(1), lib.py_add(4, 5), sep=";")
        m.ffi.def_extern("py_note")(print)
        lib.call_note(7)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "0;(0, 0);0.0;0.0;0;None;0\n7\n"
    assert r.stderr.splitlines() == [NOT_ATTACHED.format(name) for name in (
        "py_add", "py_mirror", "py_scale", "py_half", "py_len", "py_note", "py_add")]


def test_attached_function_runs_whoever_calls_the_c_function(ffi, lib):
    @ffi.def_extern()
    def py_add(a, b):
        return a * 10 + b

    assert lib.call_add(2, 3) == 23           # the lock released around the C call
    assert lib.call_add_holding(4, 5) == 45   # the lock held
    assert lib.py_add(6, 7) == 67             # the stub through its function pointer


@pytest.mark.parametrize("name, fn, call, expected", [
    ("py_scale", lambda d, f: d * f, lambda lib: lib.call_scale(1.5, 0.25), 0.375),
    ("py_mirror", lambda p, k: [p.y * k, p.x], lambda lib: lib.call_mirror(1, 2, 3), (6, 1)),
    ("py_half", lambda v: float(v) / 2, lambda lib: lib.call_half(3.0), 1.5),
    ("py_len", lambda s: next(i for i in range(99) if s[i] == b"\0"), lambda lib: lib.call_len(b"hello"), 5),
    ("py_step", lambda i: i * 2, lambda lib: lib.call_many(10), 90),
])
def test_arguments_and_results_of_each_kind(ffi, lib, name, fn, call, expected):
    ffi.def_extern(name)(fn)
    assert call(lib) == expected


def test_struct_and_long_double_arguments_arrive_as_cdata(backend, ffi, lib):
    seen = []
    ffi.def_extern("py_mirror")(lambda p, k: seen.append(backend.typeof(p).cname) or p)
    ffi.def_extern("py_half")(lambda v: seen.append(backend.typeof(v).cname) or v)
    assert lib.call_mirror(8, 9, 0) == (8, 9)
    assert lib.call_half(2.5) == 2.5
    assert seen == ["struct point", "long double"]


def test_void_function(ffi, lib):
    notes = []
    ffi.def_extern("py_note")(notes.append)
    assert lib.call_note(11) is None
    assert notes == [11]


def test_def_extern_by_explicit_name_and_again_replaces(ffi, lib):
    def first(a, b):
        return 1

    def second(a, b):
        return 2

    assert ffi.def_extern("py_add")(first) is first
    assert lib.call_add(0, 0) == 1
    ffi.def_extern(name="py_add")(second)
    assert lib.call_add(0, 0) == 2
    assert lib.call_add_holding(0, 0) == 2


@pytest.mark.parametrize("name", ["no_such_function", "call_add", "point_t", "py_ad", "py_add_"])
def test_def_extern_of_a_name_that_is_not_extern_python(ffi, name):
    with pytest.raises(ffi.error) as info:
        ffi.def_extern(name)(lambda: 0)
    assert str(info.value) == f"ffi.def_extern('{name}'): no 'extern \"Python\"' function with this name"


def test_def_extern_takes_the_function_name_by_default(ffi):
    with pytest.raises(ffi.error, match=r"^ffi.def_extern\('<lambda>'\)"):
        ffi.def_extern()(lambda a, b: 0)


@pytest.mark.parametrize("kwargs, fn, error, message", [
    (dict(name="py_add", onerror=3), max, TypeError, "expected a callable object for 'onerror', not int"),
    (dict(name="py_add"), 42, TypeError, "expected a callable object, not int"),
    (dict(name="py_note", error=1), max, TypeError, "callback with the return type 'void' must return None"),
    (dict(name="py_add", error=2**40), max, OverflowError, "integer 1099511627776 does not fit 'int'"),
    (dict(name=5), max, TypeError, "must be str or None, not int"),
    (dict(name="py_add\0x"), max, ValueError, "embedded null character"),
])
def test_refused_def_extern_keeps_what_was_attached(ffi, lib, kwargs, fn, error, message):
    ffi.def_extern("py_add")(lambda a, b: a + b)
    ffi.def_extern("py_note")(lambda x: None)
    with pytest.raises(error, match=message):
        ffi.def_extern(**kwargs)(fn)
    assert lib.call_add(20, 22) == 42


def test_abi_mode_tables_have_nothing_to_attach_to():
    t = abi_tables.Tables()
    fn = t.function(abi_tables.prim(7), [])
    t.global_("f", abi_tables.op("PY_EXTERN", t.type(abi_tables.op("PTR", fn))))
    ffi = t.ffi()
    with pytest.raises(ffi.error, match=r"^ffi.def_extern\('f'\): the module has no record of this function$"):
        ffi.def_extern("f")(lambda: 0)


# ---- failures inside the Python function ----

def test_raising_function_returns_its_error_value_and_is_reported(ffi, lib):
    def py_add(a, b):
        raise ValueError("no")

    with unraisable_reports() as seen:
        ffi.def_extern(error=-7)(py_add)
        assert lib.call_add(1, 2) == -7
        ffi.def_extern()(py_add)
        assert lib.call_add_holding(1, 2) == 0
    assert seen == [("Exception ignored from ligo callback %r" % (py_add,), ValueError)] * 2


def test_result_that_does_not_fit_and_onerror(ffi, lib):
    handled = []

    def onerror(exc_type, exc, tb):
        handled.append(exc_type)
        return 99

    with unraisable_reports() as seen:
        ffi.def_extern("py_add", error=-1)(lambda a, b: 2**40)
        assert lib.call_add(1, 2) == -1
        ffi.def_extern("py_add", error=-1, onerror=onerror)(lambda a, b: 2**40)
        assert lib.call_add(1, 2) == 99
    assert len(seen) == 1
    assert seen[0][0].endswith(", trying to convert the result back to C")
    assert handled == [OverflowError]


def test_an_exception_the_caller_left_set_survives_the_call(ffi, lib):
    calls = []
    ffi.def_extern("py_add")(lambda a, b: calls.append(a))  # None: reported, returns 0
    with unraisable_reports() as seen, pytest.raises(ValueError, match="^pending$"):
        lib.call_with_pending_error(3)
    assert calls == [3]
    assert [t for _, t in seen] == [TypeError]


# ---- threads and errno ----

def test_calls_from_a_thread_the_interpreter_has_never_seen(ffi, lib):
    threads = set()

    @ffi.def_extern()
    def py_add(a, b):
        threads.add(threading.get_ident())
        return a + b

    assert lib.call_on_thread(100, 1) == sum(range(100)) + 100
    assert len(threads) == 1
    assert threading.get_ident() not in threads


def test_python_threads_calling_at_once(ffi, lib):
    ffi.def_extern("py_add")(lambda a, b: a + b)
    results = []

    def work(k):
        results.append(sum(lib.call_add(k, i) for i in range(300)))

    workers = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert sorted(results) == [300 * k + sum(range(300)) for k in range(4)]


def test_errno_crosses_the_entry_both_ways(ffi, lib):
    @ffi.def_extern()
    def py_errno():
        seen = ffi.errno
        ffi.errno = 5
        return seen

    assert lib.call_errno(42) == (42, 5)


# ---- subinterpreters ----

def test_each_subinterpreter_attaches_its_own_functions(run_isolated):
    pytest.importorskip("_testcapi")
    r = run_isolated('''
        import _testcapi
        import ligo_test_extern as m
        m.ffi.def_extern("py_add")(lambda a, b: a + b)
        print(m.lib.call_add(2, 3), flush=True)
        assert _testcapi.run_in_subinterp("""if 1:
            import ligo_test_extern as m
            print(m.lib.call_add_holding(2, 3), flush=True)
            m.ffi.def_extern("py_add")(lambda a, b: a * b)
            print(m.lib.call_add_holding(2, 3), m.lib.call_add(2, 4), flush=True)
        """) == 0
        print(m.lib.call_add(2, 3), m.lib.call_add_holding(2, 4), flush=True)
    ''')
    assert r.returncode == 0, r.stderr
    assert r.stdout == "5\n0\n6 8\n5 6\n"
    assert r.stderr == ('extern "Python": function py_add() called, but @ffi.def_extern() was not called '
                        'in the current subinterpreter.  Returning 0.\n')


# ---- the exports table, called from C ----

@pytest.fixture(scope="module")
def slots(backend):
    """The Lib of a module given all 28 slots."""
    return importlib.import_module("ligo_test_extern_v2801_0").lib


def test_a_slot_the_module_was_not_given_is_not_called(lib):
    with pytest.raises(ValueError, match="^no slot 26 here$"):
        lib.call_slot(26, "a")


class Five:
    def __int__(self):
        return 5


U32, U64 = 2**32 - 1, 2**64 - 1
NEGATIVE = (OverflowError, "can't convert negative number to unsigned")
NOT_AN_INTEGER = (TypeError, "an integer is required")


def does_not_fit(value, name):
    return (OverflowError, f"integer {value} does not fit '{name}'")


def one_char(ctype, what):
    return (TypeError, f"initializer for ctype '{ctype}' must be a unicode string of length 1, not {what}")


SLOT_CASES = [
    (1, 127, 127, None), (1, -128, -128, None), (1, 128, -1, does_not_fit(128, "8-bit int")),
    (1, 1.0, -1, NOT_AN_INTEGER), (1, "7", -1, NOT_AN_INTEGER), (1, Five(), 5, None),
    (2, 255, 255, None), (2, 256, -1, does_not_fit(256, "8-bit unsigned int")), (2, -1, -1, NEGATIVE),
    (3, -32768, -32768, None), (3, 32768, -1, does_not_fit(32768, "16-bit int")),
    (4, 65535, 65535, None), (4, 65536, -1, does_not_fit(65536, "16-bit unsigned int")),
    (5, -2**31, -2**31, None), (5, 2**31, -1, does_not_fit(2**31, "32-bit int")),
    (6, U32, U32, None), (6, -1, U32, NEGATIVE), (6, 2**32, U32, does_not_fit(2**32, "32-bit unsigned int")),
    (6, 2.5, U32, NOT_AN_INTEGER),
    (7, -2**63, -2**63, None), (7, 2**63, -1, (OverflowError, "")), (7, Five(), 5, None),
    (8, U64, U64, None), (8, -1, U64, NEGATIVE), (8, 2**64, U64, (OverflowError, "")),
    (9, b"A", 65, None), (9, b"\xff", 255, None),
    (9, "A", -1, (TypeError, "initializer for ctype 'char' must be a bytes of length 1, not str")),
    (22, True, 1, None), (22, 0, 0, None), (22, 2, 1, does_not_fit(2, "_Bool")), (22, -1, 1, does_not_fit(-1, "_Bool")),
    (22, 0.0, 1, NOT_AN_INTEGER), (22, 2**64, 1, (OverflowError, "")),
    (19, "\U0001F600", 0x1F600, None), (19, "ab", U32, one_char("char32_t", "unicode string of length 2")),
    (19, b"a", U32, one_char("char32_t", "bytes")),
    (26, "\u1234", 0x1234, None), (26, "\U0001F600", 0xFFFF, one_char("char16_t", "larger-than-0xFFFF character")),
    (26, "", 0xFFFF, one_char("char16_t", "unicode string of length 0")), (26, 3, 0xFFFF, one_char("char16_t", "int")),
    (21, 1.5, 1.5, None), (21, 7, 7.0, None), (21, "x", -1.0, (TypeError, "must be real number, not str")),
    (15, 65, b"A", None), (15, 0, b"\0", None),
    (20, 0x1F600, "\U0001F600", None), (27, 0xD800, "\ud800", None), (27, 0x41, "A", None),
    (12, [8, 4, 0, -1], [8, 4, 0], None), (12, [-1], [], None), (12, [5, -3, 7, -1], [5], None),
]


@pytest.mark.parametrize("slot, arg, result, error", SLOT_CASES)
def test_value_slots(slots, slot, arg, result, error):
    got, exc = slots.call_slot(slot, arg)
    assert got == result
    if error is None:
        assert exc is None
    else:
        assert type(exc) is error[0]
        assert error[1] in str(exc)


def test_character_slots_take_cdata_of_their_size(backend, t, slots):
    assert slots.call_slot(9, backend.cast(t.char, 200)) == (200, None)
    assert slots.call_slot(26, backend.cast(t.char16_t, 0xABCD)) == (0xABCD, None)
    assert slots.call_slot(19, backend.cast(t.char32_t, 0x10FFFF)) == (0x10FFFF, None)
    got, exc = slots.call_slot(26, backend.cast(t.char32_t, 65))
    assert (got, type(exc)) == (0xFFFF, TypeError)


def test_long_double_slot_takes_a_long_double_cdata_as_it_is(backend, t, slots):
    assert slots.call_slot(21, backend.cast(t.long_double, 2.75)) == (2.75, None)
    assert slots.call_slot(21, backend.cast(t.double, 0.5)) == (0.5, None)


def address(backend, t, cdata):
    return int(backend.cast(t.intptr_t, cdata))


def test_pointer_slots(backend, t, slots):
    p = backend.newp(t.intp, 41)
    at = address(backend, t, p)
    made, exc = slots.call_slot(10, at, t.intp)
    assert exc is None
    assert backend.typeof(made) is t.intp
    assert made[0] == 41
    assert slots.call_slot(11, p, t.intp) == (at, None)
    got, exc = slots.call_slot(11, 3, t.intp)
    assert got == 0
    assert type(exc) is TypeError


def test_to_pointer_slot_gives_a_file_object_as_a_stream(backend, t, slots, libc, tmp_path):
    FILE = backend.new_struct_type("FILE")
    fputs = libc.fn("fputs", [t.charp, t.ptr(FILE)], t.int)
    path = tmp_path / "out.txt"
    with open(path, "w") as f:
        f.write("one ")
        stream, exc = slots.call_slot(11, f, t.ptr(FILE))
        assert exc is None
        assert stream != 0
        assert fputs(b"two\n", backend.cast(t.ptr(FILE), stream)) >= 0
    assert path.read_text() == "one two\n"
    with open(path) as f:
        got, exc = slots.call_slot(11, f, t.intp)
    assert got == 0
    assert type(exc) is TypeError


def test_conversion_slots_read_and_write_memory(backend, t, slots):
    p = backend.newp(t.intp, -5)
    at = address(backend, t, p)
    assert slots.call_slot(16, at, t.int) == (-5, None)
    assert slots.call_slot(17, at, t.int, 1234) == (0, None)
    assert p[0] == 1234
    got, exc = slots.call_slot(17, at, t.int, "x")
    assert (got, type(exc)) == (-1, TypeError)
    assert p[0] == 1234
    arr = backend.newp(t.arr(t.int, 3))
    assert slots.call_slot(24, address(backend, t, arr), t.arr(t.int, 3), [7, 8, 9]) == (0, None)
    assert list(arr) == [7, 8, 9]
    got, exc = slots.call_slot(24, address(backend, t, arr), t.arr(t.int, 3), [1, 2, 3, 4])
    assert (got, type(exc)) == (-1, IndexError)


def test_struct_result_slot_copies_into_an_owning_cdata(backend, t, slots):
    point = t.struct("struct xpoint", [("x", t.int), ("y", t.int)])
    p = backend.newp(t.ptr(point), [3, 4])
    copy, exc = slots.call_slot(18, address(backend, t, p), point)
    assert exc is None
    p.x = 0
    assert (copy.x, copy.y) == (3, 4)
    assert backend.typeof(copy) is point


def test_pointer_argument_size_slot(backend, t, slots):
    size, _ = slots.call_slot(23, t.intp, [1, 2, 3])[0]
    assert size == 12
    data = b"xyz"
    (size, slot), exc = slots.call_slot(23, t.charp, data)
    assert (size, exc) == (0, None)
    assert ctypes.string_at(slot) == data


def test_errno_slots_carry_the_saved_errno(ffi, slots):
    slots.call_slot(14, 9)
    assert ffi.errno == 9
    ffi.errno = 4
    assert slots.call_slot(13) == 4
