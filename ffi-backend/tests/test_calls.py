"""Function types and their call descriptions, calls through function-pointer
cdata (the sample C functions' table, variadic calls, pointer arguments) and
the saved errno."""

import os
import threading

import pytest


@pytest.fixture(scope="module")
def samples(backend, t):
    """The sample functions' records, as structs of the backend."""
    s = lambda name, fields: t.struct(name, fields)  # noqa: E731
    ns = type("Samples", (), {})()
    ns.small = s("struct small", [("a1", t.unsigned_char), ("a2", t.short)])
    ns.int_pair = s("struct int_pair", [("a1", t.int), ("a2", t.int)])
    ns.double = s("struct double", [("a1", t.double)])
    ns.int_triple = s("struct int_triple", [("a1", t.int), ("a2", t.int), ("a3", t.int)])
    ns.float = s("struct float", [("a1", t.float)])
    ns.float_int = s("struct float_int", [("a1", t.float), ("a2", t.int)])
    ns.float_pair = s("struct float_pair", [("a1", t.float), ("a2", t.float)])
    ns.int_float = s("struct int_float", [("a1", t.int), ("a2", t.float)])
    ns.ten_ints = s("struct ten_ints", [(n, t.int) for n in "abcdefghij"])
    ns.int_array = s("struct int_array", [("a", t.arr(t.int, 10))])
    return ns


def sample(backend, t, index, args, result, ellipsis=False):
    return backend.cast(t.fn(args, result, ellipsis), backend._testfunc(index))


def fields(cd, names):
    return tuple(getattr(cd, n) for n in names)


# ---- function types ----

@pytest.mark.parametrize("build, name", [
    (lambda t: t.fn([t.int, t.charp], t.int), "int(*)(int, char *)"),
    (lambda t: t.fn([t.int], t.void, True), "void(*)(int, ...)"),
    (lambda t: t.fn([], t.int), "int(*)()"),
    (lambda t: t.fn([], t.int, True), "int(*)(...)"),
    (lambda t: t.fn([t.voidp], t.charp), "char *(*)(void *)"),
    (lambda t: t.fn([t.int], t.ptr(t.arr(t.int, 5))), "int(*(*)(int))[5]"),
    (lambda t: t.ptr(t.fn([t.int], t.int)), "int(* *)(int)"),
    (lambda t: t.arr(t.fn([t.int], t.int), 2), "int(*[2])(int)"),
])
def test_function_type_names(t, build, name):
    assert build(t).cname == name


def test_function_type_attributes_and_cache(backend, t):
    f = t.fn([t.int, t.arr(t.int, 3)], t.long)
    assert f.kind == "function"
    assert f.args == (t.int, t.intp)
    assert f.result is t.long
    assert f.ellipsis is False
    assert f.abi == backend.FFI_DEFAULT_ABI
    assert backend.sizeof(f) == 8
    assert t.fn([t.int, t.intp], t.long) is f
    assert t.fn([t.int], t.long, True) is not t.fn([t.int], t.long)
    assert t.fn([t.int], t.long, True).ellipsis is True


@pytest.mark.parametrize("result, message", [
    (lambda b, t: b.new_struct_type("struct later"), "result type 'struct later' is not yet initialized"),
    (lambda b, t: t.arr(t.int, 3), "invalid result type: 'int[3]'"),
    (lambda b, t: t.arr(t.int), "invalid result type: 'int[]'"),
])
def test_refused_result_types(backend, t, result, message):
    with pytest.raises(TypeError) as e:
        t.fn([t.int], result(backend, t))
    assert str(e.value) == message


def test_argument_errors(backend, t):
    with pytest.raises(TypeError, match="^expected a tuple of ctypes$"):
        backend.new_function_type((t.int, 1), t.int)
    with pytest.raises(TypeError, match=r"^ctype 'void' has incomplete type$"):
        t.fn([t.void], t.int)
    with pytest.raises(TypeError, match=r"^ctype 'struct opaque' has incomplete type$"):
        t.fn([backend.new_struct_type("struct opaque")], t.int)
    with pytest.raises(SystemError, match="^libffi failed to build this function type$"):
        backend.new_function_type((t.int,), t.int, 0, 999)
    with pytest.raises(TypeError):
        backend.new_function_type([t.int], t.int)


PASSED_BY_VALUE_REFUSALS = [
    ("union", lambda b, t: t.struct("union u", [("x", t.int), ("y", t.float)], union=True),
     "ctype 'union u' not supported as argument by libffi.  Unions are only supported as argument"),
    ("bit field", lambda b, t: t.struct("struct bits", [("x", t.int, 3), ("y", t.int)]),
     "It is a struct with bit fields, which libffi does not support"),
    ("zero-length array", lambda b, t: t.struct("struct zero", [("n", t.int), ("a", t.arr(t.int, 0))]),
     "It is a struct with a zero-length array, which libffi does not support"),
    ("open array", lambda b, t: t.struct("struct open", [("n", t.int), ("a", t.arr(t.int))]),
     "It is a struct with a zero-length array, which libffi does not support"),
    ("anonymous member", lambda b, t: t.struct("struct anon", [
        ("n", t.int), ("", t.struct("struct inner", [("x", t.int)]))]),
     "It is a struct declared with \"...;\", but the C calling convention may depend on the missing "
     "fields; or, it contains anonymous struct/unions"),
    ("packed", lambda b, t: t.struct("struct packed", [("c", t.char), ("n", t.int)], -1, -1, 8),
     "It is a 'packed' structure, with a different layout than expected by libffi"),
]


@pytest.mark.parametrize("kind, build, text", PASSED_BY_VALUE_REFUSALS, ids=[r[0] for r in PASSED_BY_VALUE_REFUSALS])
def test_by_value_refusals_come_at_call_time(backend, t, kind, build, text):
    st = build(backend, t)
    f = t.fn([st], t.int)
    assert f.ellipsis is True  # no call description: the refusal is kept for the call
    with pytest.raises(NotImplementedError) as e:
        backend.cast(f, backend._testfunc(0))(None)
    assert text in str(e.value)
    g = t.fn([t.int], st)  # as a result it is refused the same way
    with pytest.raises(NotImplementedError) as e:
        backend.cast(g, backend._testfunc(0))(1)
    assert text.replace("argument", "return value") in str(e.value)


def test_complex_types_are_refused(backend, t):
    c = t.prim("_ligo_double_complex_t")
    fp = backend.cast(t.fn([c], t.int), backend._testfunc(0))
    with pytest.raises(NotImplementedError, match=r"^ctype '_ligo_double_complex_t' \(size 16\) not "
                                                  r"supported as argument \(the support for complex"):
        fp(1j)


# ---- the sample functions ----

SMALL = PAIR = ("a1", "a2")


def test_sample_table(backend, t, samples):
    S = samples
    p = lambda ct, v: backend.newp(t.ptr(ct), v)  # noqa: E731
    calls = [
        (0, [t.char, t.char], t.char, (b"\xc8", b"\x64"), b",", None),
        (1, [t.int, t.long], t.long, (-7, 2**40), 2**40 - 7, None),
        (2, [t.long_long, t.long_long], t.long_long, (2**62, 2**62), -2**63, None),
        (3, [t.float, t.double], t.double, (0.5, 0.25), 0.75, None),
        (4, [t.float, t.double], t.float, (0.1, 0.2), 0.30000001192092896, None),
        (7, [S.small], t.short, (p(S.small, [200, -300])[0],), -100, None),
        (10, [t.int], S.small, (300,), (44, 24464), SMALL),
        (11, [t.int], S.int_pair, (-7,), (-7, 49), PAIR),
        (12, [t.int], S.double, (9,), (9.0,), ("a1",)),
        (13, [t.int], S.int_triple, (-3,), (-3, 9, -27), ("a1", "a2", "a3")),
        (14, [t.int], S.float, (5,), (5.0,), ("a1",)),
        (15, [t.int], S.float_int, (6,), (6.0, 36), PAIR),
        (16, [t.int], S.float_pair, (7,), (7.0, -7.0), PAIR),
        (17, [t.int], S.int_float, (8,), (8, 64.0), PAIR),
        (18, [t.ptr(S.int_float)], t.int, (p(S.int_float, [3, -1.5]),), 1, None),
        (20, [t.ptr(S.small)], t.short, (p(S.small, [255, 1]),), 256, None),
        (21, [S.ten_ints], t.int, (p(S.ten_ints, list(range(1, 11)))[0],),
         sum((k + 1) << k for k in range(10)), None),
        (23, [t.charp], t.int, (b"A",), 65000, None),
        (23, [t.charp], t.int, (b"\xff",), 255000, None),
        (23, [t.charp], t.int, (backend.cast(t.charp, 0),), -42, None),
    ]
    for index, args, result, values, expected, names in calls:
        got = sample(backend, t, index, args, result)(*values)
        if names:
            assert backend.typeof(got) is result
            got = fields(got, names)
        assert got == expected, index


def test_sample_struct_of_arrays_by_value(backend, t, samples):
    f = sample(backend, t, 22, [samples.int_array, samples.int_array], samples.int_array)
    a = backend.newp(t.ptr(samples.int_array), [list(range(10))])
    b_ = backend.newp(t.ptr(samples.int_array), [[2 * k for k in range(10)]])
    r = f(a[0], b_[0])
    assert list(r.a) == [-k for k in range(10)]
    assert repr(r) == "<cdata 'struct int_array' owning 40 bytes>"


def test_sample_pointer_and_static_result(backend, t):
    f = sample(backend, t, 6, [t.intp], t.intp)
    r = f([1234])  # a list for an int * parameter: a temporary holding its items
    assert r[0] == 234
    assert f(backend.newp(t.intp, 1000))[0] == 0
    assert sample(backend, t, 6, [t.intp], t.intp)(backend.newp(t.intp, 5))[0] == -995


def test_sample_long_double(backend, t):
    f = sample(backend, t, 19, [t.long_double, t.int], t.long_double)
    assert float(f(0.25, 1)) == 0.9375
    assert float(f(0.25, 0)) == 0.25
    assert float(f(0.25, -3)) == 0.25
    assert backend.typeof(f(1.0, 2)) is t.long_double


def test_sample_stderr_and_bad_index(backend):
    import ctypes
    assert backend._testfunc(8) == ctypes.c_void_p.in_dll(ctypes.CDLL(None), "stderr").value
    for bad in (-1, 24, 2**20):
        with pytest.raises(ValueError) as e:
            backend._testfunc(bad)
        assert e.value.args == ()
    with pytest.raises(TypeError):
        backend._testfunc("1")


def test_test_buffer_exporters(backend, t):
    class Exporter:
        pass

    backend._testbuff(Exporter, 8)
    view = memoryview(Exporter())
    assert (view.tobytes(), view.readonly) == (b"GTB", False)
    assert backend.buffer(backend.from_buffer(t.arr(t.char), Exporter(), True))[:] == b"GTB"
    backend._testbuff(Exporter, 8 | 16)  # read-only wins
    with pytest.raises(BufferError):
        backend.from_buffer(t.arr(t.char), Exporter(), True)
    assert memoryview(Exporter()).tobytes() == b"ROB"
    assert backend.buffer(backend.from_buffer(t.arr(t.char), Exporter()))[:] == b"ROB"
    with pytest.raises(TypeError, match="^type 'int' has no table of buffer functions$"):
        backend._testbuff(int, 8)
    with pytest.raises(TypeError):
        backend._testbuff(Exporter(), 8)
    with pytest.raises(TypeError):
        backend._testbuff(Exporter)


# ---- the call slot ----

def test_call_errors(backend, t):
    f = sample(backend, t, 5, [t.int], t.void)
    with pytest.raises(TypeError, match=r"^'void\(\*\)\(int\)' expects 1 arguments, got 2$"):
        f(1, 2)
    with pytest.raises(TypeError, match="^a cdata function cannot be called with keyword arguments$"):
        f(x=1)
    with pytest.raises(RuntimeError, match=r"^cannot call null pointer pointer from cdata 'int\(\*\)\(int\)'$"):
        backend.cast(t.fn([t.int], t.int), 0)(1)
    with pytest.raises(TypeError, match="^cdata 'int' is not callable$"):
        backend.cast(t.int, 5)()
    with pytest.raises(TypeError, match=r"^'int\(\*\)\(int, \.\.\.\)' expects at least 1 arguments, got 0$"):
        sample(backend, t, 9, [t.int], t.int, True)()
    with pytest.raises(OverflowError):
        sample(backend, t, 1, [t.int, t.long], t.long)(2**31, 0)


def test_variadic_calls(backend, t):
    f = sample(backend, t, 9, [t.int], t.int, True)
    i = lambda v: backend.cast(t.int, v)  # noqa: E731
    assert f(3, i(10), i(0), i(20)) == 10 - 66666666 + 20
    assert f(0) == 0
    assert f(-5, i(1)) == 0
    # a char cdata goes as an int, as C promotes it
    assert f(2, backend.cast(t.char, b"\x05"), backend.cast(t.short, -3)) == 2
    with pytest.raises(TypeError, match=r"^argument 2 passed in the variadic part needs to be a cdata "
                                        r"object \(got int\)$"):
        f(1, 5)


def test_variadic_float_goes_as_a_4_byte_float(backend, t, load_c):
    lib = load_c(r"""
        #include <stdarg.h>
        #include <string.h>
        /* the first variadic argument's register, its low 4 bytes as a float */
        float low_float(int n, ...) {
            va_list ap; va_start(ap, n);
            double d = va_arg(ap, double); va_end(ap);
            float f; memcpy(&f, &d, sizeof f); return f;
        }
        double as_double(int n, ...) {
            va_list ap; va_start(ap, n);
            double d = va_arg(ap, double); va_end(ap); return d;
        }
    """)
    low = lib.fn("low_float", [t.int], t.float, True)
    whole = lib.fn("as_double", [t.int], t.double, True)
    assert low(1, backend.cast(t.float, 1.5)) == 1.5
    assert whole(1, backend.cast(t.double, 1.5)) == 1.5


@pytest.mark.parametrize("value", [[1, 2, 3], (4, 5), [], [-1] * 200])
def test_list_and_tuple_arguments_get_zeroed_temporaries(t, load_c, value):
    lib = load_c("""
        int sum(int *p, int n) { int s = 0; for (int i = 0; i < n; i++) s += p[i]; return s; }
        int first(int *p) { return p[0]; }
        int two_sums(int *p, int n, int *q, int m) { return sum(p, n) * 1000 + sum(q, m); }
    """)
    assert lib.fn("sum", [t.intp, t.int], t.int)(value, len(value)) == sum(value)
    assert lib.fn("first", [t.intp], t.int)(value) == (value[0] if value else 0)
    both = lib.fn("two_sums", [t.intp, t.int, t.intp, t.int], t.int)
    assert both(value, len(value), [7] * 300, 300) == sum(value) * 1000 + 2100


def test_bytes_and_str_arguments(backend, t, libc):
    strlen = libc.fn("strlen", [t.charp], t.size_t)
    assert strlen(b"hello") == 5
    assert strlen(b"") == 0
    ustrlen = libc.fn("strlen", [t.ptr(t.unsigned_char)], t.size_t)
    assert ustrlen(b"\xff\xfe") == 2
    wcslen = libc.fn("wcslen", [t.ptr(t.wchar_t)], t.size_t)
    assert wcslen("ab") == 2
    assert wcslen("\U0001F600x") == 2
    with pytest.raises(TypeError, match=r"^initializer for ctype 'char \*' must be a bytes or list or "
                                        r"tuple, not str$"):
        strlen("hello")
    with pytest.raises(TypeError, match=r"^initializer for ctype 'int \*' must be a cdata pointer, not bytes$"):
        sample(backend, t, 6, [t.intp], t.intp)(b"abcd")
    bools = libc.fn("strlen", [t.ptr(t._Bool)], t.size_t)
    assert bools(b"\x01\x01") == 2
    with pytest.raises(ValueError, match=r"an array of _Bool can only contain \\x00 or \\x01"):
        bools(b"\x02")


def test_bytes_argument_is_passed_without_a_copy(backend, t, libc):
    data = b"abcdef"
    memchr = libc.fn("memchr", [t.voidp, t.int, t.size_t], t.charp)
    found = memchr(data, ord("d"), len(data))
    assert backend.string(found) == b"def"
    assert int(backend.cast(t.intptr_t, found)) - 3 == int(backend.cast(t.intptr_t, memchr(data, ord("a"), 6)))


def test_file_argument(backend, t, libc, tmp_path):
    FILE = backend.new_struct_type("FILE")
    fputs = libc.fn("fputs", [t.charp, t.ptr(FILE)], t.int)
    path = tmp_path / "out.txt"
    with open(path, "w") as f:
        f.write("first ")
        assert fputs(b"from C\n", f) >= 0
    assert path.read_text() == "first from C\n"


def test_exports_slot_23_sizes_pointer_arguments(backend, t):
    import ctypes
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    slots = (ctypes.c_void_p * 28).from_address(get(backend._C_API, b"ligo"))
    size = ctypes.CFUNCTYPE(ctypes.c_ssize_t, ctypes.py_object, ctypes.py_object,
                            ctypes.c_void_p)(slots[23])
    slot = ctypes.c_void_p()
    assert size(t.intp, [1, 2, 3], ctypes.addressof(slot)) == 12
    assert size(t.intp, [], ctypes.addressof(slot)) == 1
    assert size(t.ptr(t.wchar_t), "ab", ctypes.addressof(slot)) == 12
    assert size(t.charp, b"xyz", ctypes.addressof(slot)) == 0
    assert ctypes.string_at(slot.value) == b"xyz"


# ---- errno ----

def test_errno_is_carried_into_and_out_of_calls(backend, t, libc):
    add15 = sample(backend, t, 5, [], t.void)
    backend.set_errno(5)
    add15()
    assert backend.get_errno() == 20
    open_ = libc.fn("open", [t.charp, t.int], t.int)
    assert open_(b"/nonexistent/at/all", os.O_RDONLY) == -1
    try:
        os.stat("/etc/passwd/x")  # Python code that sets C's errno (to ENOTDIR) meanwhile
    except OSError:
        pass
    assert backend.get_errno() == 2
    with pytest.raises(OverflowError, match="^errno value too large$"):
        backend.set_errno(2**31)
    with pytest.raises(TypeError):
        backend.set_errno("1")


def test_errno_is_per_thread(backend, t):
    add15 = sample(backend, t, 5, [], t.void)
    backend.set_errno(1)
    seen = []

    def other():
        seen.append(backend.get_errno())
        backend.set_errno(100)
        add15()
        seen.append(backend.get_errno())

    th = threading.Thread(target=other)
    th.start()
    th.join()
    assert seen == [0, 115]
    assert backend.get_errno() == 1


def test_thread_started_before_the_import_has_its_own_zeroed_thread_locals(run_isolated):
    # The module's thread-locals live in the static TLS block: a thread that
    # was already running when the module was loaded gets them initialised
    # too, zero, and apart from every other thread's.
    r = run_isolated("""
        import threading
        go, done = threading.Event(), threading.Event()
        seen = []

        def early():
            go.wait()
            seen.append(b.get_errno())
            b.set_errno(100)
            add15()
            seen.append(b.get_errno())
            # a nested initialiser counts its depth in a thread-local
            point = b.new_struct_type("struct p")
            b.complete_struct_or_union(point, [("x", c_int), ("y", c_int)])
            rows = b.new_array_type(b.new_pointer_type(point), 2)
            filled = b.newp(rows, [[1, 2], {"y": 4}])
            seen.append(filled[1].y)
            done.set()

        th = threading.Thread(target=early)
        th.start()
        import _ligo_backend as b
        c_int = b.new_primitive_type("int")
        add15 = b.cast(b.new_function_type((), b.new_void_type(), 0), b._testfunc(5))
        b.set_errno(3)
        go.set()
        th.join()
        print(seen, b.get_errno())
    """, check=True)
    assert r.stdout.split("\n")[0] == "[0, 115, 4] 3"


# ---- structs and scalars by value, against gcc ----

@pytest.fixture(scope="module")
def by_value(backend, t, c_library):
    import call_oracle
    import layout_oracle
    structs, scalars = call_oracle.generate(seed=7, n_structs=120, n_scalars=60)
    # Long arrays make structs too large for registers, which are described
    # to libffi compactly.
    structs += call_oracle.generate(seed=8, n_structs=40, n_scalars=0, array_lengths=(10, 60))[0]
    lib = backend.load_library(c_library(call_oracle.c_source(structs, scalars)))
    builder = layout_oracle.Builder(backend)
    for d in structs:
        builder.build(d)
    return call_oracle, lib, builder, structs, scalars


def test_structs_by_value_agree_with_gcc(backend, t, by_value):
    oracle, lib, builder, structs, _ = by_value
    by_name = {d.c_name: d for d in structs}
    numbers = oracle.Numbers(backend)
    u64 = t.unsigned_long_long
    wrong = []
    for d in structs:
        st = builder.known[d.c_name]
        fn = lambda name, args, result: lib.load_function(t.fn(args, result), f"{name}_{d.name}")  # noqa: E731
        make, total, expect = fn("make", [t.int], st), fn("sum", [st], u64), fn("expect", [t.int], u64)
        two = fn("two", [st, t.int, st], u64)
        maker = t.fn([t.int], st)
        summer = t.fn([st, t.int], u64)
        sum_cb, pass_cb = fn("sum_cb", [maker, t.int], u64), fn("pass_cb", [summer, t.int], u64)
        from_python = backend.callback(maker, lambda s: make(s))
        sum_in_python = backend.callback(summer, lambda v, s: oracle.checksum(numbers.of_struct(v, d, by_name)))
        for s in (1, 2):
            want = expect(s)
            r = make(s)
            got = {
                "returned": oracle.checksum(numbers.of_struct(r, d, by_name)),
                "passed": total(r),
                "two passed": two(r, 5, r),
                "returned by a callback": sum_cb(from_python, s),
                "passed to a callback": pass_cb(sum_in_python, s),
            }
            wanted = {how: want for how in got}
            wanted["two passed"] = (want * 8 + 5) & oracle.MASK
            wrong += [(d.name, d.fields, how, s) for how in got if got[how] != wanted[how]]
    assert wrong == []


def test_scalar_arguments_agree_with_gcc(backend, t, by_value):
    oracle, lib, _, _, scalars = by_value
    numbers = oracle.Numbers(backend)
    types = {name: t.prim(name) for name in oracle.LEAVES if name != "char *"}
    types["char *"] = t.charp
    u64 = t.unsigned_long_long
    wrong = []
    for f in scalars:
        argtypes = [types[c] for c in f.types]
        direct = lib.load_function(t.fn(argtypes, u64), f.name)
        via = lib.load_function(t.fn([t.fn(argtypes, u64), t.int], u64), "call_" + f.name)
        for s in (3, 4):
            want = oracle.checksum(oracle.expected_number(c, s, j) for j, c in enumerate(f.types))
            args = [numbers.argument(c, s, j, types) for j, c in enumerate(f.types)]
            seen = backend.callback(t.fn(argtypes, u64), lambda *a: oracle.checksum(
                numbers.of(v, c) for v, c in zip(a, f.types)))
            if direct(*args) != want:
                wrong.append((f.name, "direct", s))
            if via(seen, s) != want:
                wrong.append((f.name, "to a callback", s))
    assert wrong == []
