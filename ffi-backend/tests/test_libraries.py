"""Loaded libraries: opening by soname, path, handle or the running program,
functions and variables found by name, closing, and calls into the C
library, the maths library and zlib, checked against Python's own answers."""

import math
import random
import zlib

import pytest


# ---- CLibrary ----

def test_running_program(backend, t):
    for lib in (backend.load_library(), backend.load_library(None)):
        assert repr(lib) == "<clibrary '<None>'>"
        assert lib.load_function(t.fn([t.long], t.long), "labs")(-3) == 3


def test_missing_library_text(backend):
    with pytest.raises(OSError) as e:
        backend.load_library("libnothere.so.9")
    assert str(e.value) == ("cannot load library 'libnothere.so.9': libnothere.so.9: cannot open shared "
                            "object file: No such file or directory")


@pytest.mark.parametrize("arg, error", [(b"libm.so.6", TypeError), (42, TypeError), ("lib\0m.so.6", ValueError)])
def test_bad_names(backend, arg, error):
    with pytest.raises(error):
        backend.load_library(arg)


def test_linker_script_is_no_library(backend):
    # libm.so is a linker script for the compiler: the loader takes the soname.
    import os
    if not any(os.path.exists(f"{d}/libm.so") for d in ("/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu")):
        pytest.skip("no libm.so here")
    with pytest.raises(OSError, match="^cannot load library 'libm.so': .*invalid ELF header"):
        backend.load_library("libm.so")
    assert repr(backend.load_library("libm.so.6")) == "<clibrary 'libm.so.6'>"


def test_handles_from_c(backend, t, libc):
    dlopen = libc.fn("dlopen", [t.charp, t.int], t.voidp)
    handle = dlopen(b"libm.so.6", backend.RTLD_NOW)
    lib = backend.load_library(handle)
    assert repr(lib) == "<clibrary '0x%x'>" % int(backend.cast(t.intptr_t, handle))
    cos = lib.load_function(t.fn([t.double], t.double), "cos")
    del lib  # a wrapped handle is the caller's: dropping the library leaves it open
    assert backend.load_library(handle).load_function(t.fn([t.double], t.double), "cos")(0.0) == 1.0
    assert cos(0.0) == 1.0
    again = backend.load_library(handle, 12345)  # flags are ignored for a handle
    again.close_lib()  # this one is closed whatever the ownership: our dlopen's reference
    with pytest.raises(RuntimeError, match=r"^cannot call dlopen\(NULL\)$"):
        backend.load_library(backend.cast(t.voidp, 0))
    with pytest.raises(TypeError, match=r"^dlopen\(\) takes a file name or 'void \*' handle, not 'int \*'$"):
        backend.load_library(backend.newp(t.intp))


def test_closed_library(backend, t):
    lib = backend.load_library("libm.so.6")
    cos = lib.load_function(t.fn([t.double], t.double), "cos")
    lib.close_lib()
    lib.close_lib()
    assert repr(lib) == "<clibrary 'libm.so.6'>"
    message = "^library 'libm.so.6' has already been closed$"
    with pytest.raises(ValueError, match=message):
        lib.load_function(t.fn([t.double], t.double), "cos")
    with pytest.raises(ValueError, match=message):
        lib.read_variable(t.int, "signgam")
    with pytest.raises(ValueError, match=message):
        lib.write_variable(t.int, "signgam", 1)
    assert cos(0.0) == 1.0  # the maths library stays loaded: the interpreter uses it too


# What load_function finds keeps its library open, as long as it lives:
# a library object dropped at once leaves its functions callable. An
# explicit close_lib() still closes.
def test_what_a_library_gives_keeps_it_open(run_isolated, c_library):
    path = c_library("int f(int x) { return x + 1; }\nint v = 5;\n")
    r = run_isolated(f"""
        import gc
        import _ligo_backend as b
        i = b.new_primitive_type("int")
        f_t = b.new_function_type((i,), i)
        def mapped():
            with open("/proc/self/maps") as maps:
                return {path!r} in maps.read()
        f = b.load_library({path!r}).load_function(f_t, "f")
        v = b.load_library({path!r}).load_function(b.new_array_type(b.new_pointer_type(i), None), "v")
        gc.collect()
        print(f(1), v[0], mapped())
        del f, v
        gc.collect()
        print(mapped())
        lib = b.load_library({path!r})
        g = lib.load_function(f_t, "f")
        lib.close_lib()
        print(mapped())
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["2 5 True", "False", "False"]


def test_load_function_errors(backend, t, libc):
    with pytest.raises(TypeError, match="^function or pointer or array cdata expected, got 'int'$"):
        libc.load_function(t.int, "optind")
    with pytest.raises(AttributeError) as e:
        libc.load_function(t.fn([], t.int), "no_such_function_here")
    assert str(e.value).startswith("function/symbol 'no_such_function_here' not found in library "
                                   "'libc.so.6': ")
    assert "undefined symbol: no_such_function_here" in str(e.value)
    p = libc.load_function(t.arr(t.int), "optind")
    assert backend.typeof(p) is t.intp
    assert p[0] == libc.read_variable(t.int, "optind")


def test_variables(backend, t, libc):
    with pytest.raises(KeyError) as e:
        libc.read_variable(t.int, "no_such_variable_here")
    assert "variable 'no_such_variable_here' not found in library 'libc.so.6': " in str(e.value)
    with pytest.raises(KeyError):
        libc.write_variable(t.int, "no_such_variable_here", 1)
    saved = libc.read_variable(t.int, "opterr")
    try:
        libc.write_variable(t.int, "opterr", 7)
        assert libc.read_variable(t.int, "opterr") == 7
        assert libc.load_function(t.intp, "opterr")[0] == 7
        with pytest.raises(OverflowError):
            libc.write_variable(t.int, "opterr", 2**40)
        assert libc.read_variable(t.int, "opterr") == 7
    finally:
        libc.write_variable(t.int, "opterr", saved)
    environ = libc.read_variable(t.ptr(t.charp), "environ")
    assert b"=" in backend.string(environ[0])


def test_symbol_at_address_zero_is_not_found(backend, t, load_c):
    lib = load_c("""
        __asm__(".globl at_zero\\n.set at_zero, 0\\n");
        int present = 5;
    """)
    assert lib.read_variable(t.int, "present") == 5
    with pytest.raises(KeyError) as e:
        lib.read_variable(t.int, "at_zero")
    assert str(e.value).endswith(": symbol resolves to NULL\"")


def test_loader_flags(backend, t, c_library, run_isolated):
    lazy = c_library("""
        extern int nowhere_to_be_found(void);
        int calls_the_missing_one(void) { return nowhere_to_be_found(); }
        int answer(void) { return 42; }
    """)
    with pytest.raises(OSError, match="undefined symbol: nowhere_to_be_found"):
        backend.load_library(lazy)  # flags 0 open with RTLD_NOW
    with pytest.raises(OSError, match="undefined symbol: nowhere_to_be_found"):
        backend.load_library(lazy, backend.RTLD_GLOBAL)
    assert backend.load_library(lazy, backend.RTLD_LAZY).load_function(t.fn([], t.int), "answer")() == 42
    r = run_isolated("""
        import _ligo_backend as b
        ft = b.new_function_type((), b.new_pointer_type(b.new_primitive_type("char")))
        def visible():
            try:
                b.load_library().load_function(ft, "zlibVersion")
                return True
            except AttributeError:
                return False
        try:
            b.load_library("libz.so.1", b.RTLD_NOLOAD)
            print("already loaded")
        except OSError:
            pass
        before = visible()
        local = b.load_library("libz.so.1")
        after_local = visible()
        b.load_library("libz.so.1", b.RTLD_GLOBAL)
        print(before, after_local, visible(), repr(b.load_library("libz.so.1", b.RTLD_NOLOAD)))
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["False", "False", "True", "<clibrary", "'libz.so.1'>"]


# ---- the C library ----

def test_strlen_and_strtol(backend, t, libc):
    strlen = libc.fn("strlen", [t.charp], t.size_t)
    assert [strlen(s) for s in (b"", b"a", b"hello world", b"x" * 5000)] == [0, 1, 11, 5000]
    strtol = libc.fn("strtol", [t.charp, t.ptr(t.charp), t.int], t.long)
    end = backend.newp(t.ptr(t.charp))
    for text, base, value, rest in [(b"  123abc", 10, 123, b"abc"), (b"ff!", 16, 255, b"!"),
                                    (b"-0x7fz", 0, -127, b"z"), (b"nothing", 10, 0, b"nothing")]:
        assert strtol(text, end, base) == value
        assert backend.string(end[0]) == rest
    backend.set_errno(0)
    assert strtol(b"99999999999999999999999", end, 10) == 2**63 - 1
    assert backend.get_errno() == 34  # ERANGE


def test_snprintf_agrees_with_python_formatting(backend, t, libc):
    snprintf = libc.fn("snprintf", [t.charp, t.size_t, t.charp], t.int, True)
    buf = backend.newp(t.arr(t.char, 128))
    rng = random.Random(5)
    formats = ["%d", "%5d", "%-4d|", "%x", "%o", "%+d", "%g", "%.3f", "%e", "%10.4f", "%.0f"]
    for _ in range(200):
        fmt = " ".join(rng.sample(formats, 3))
        values = []
        for spec in fmt.split():
            if spec[-1] in "dxo" or spec.endswith("|"):
                values.append(rng.randint(-10**6, 10**6) if spec[-1] != "x" and spec[-1] != "o"
                              else rng.randint(0, 10**6))
            else:
                values.append(rng.uniform(-1e6, 1e6))
        args = [backend.cast(t.int if isinstance(v, int) else t.double, v) for v in values]
        n = snprintf(buf, 128, fmt.encode(), *args)
        expected = fmt % tuple(values)
        assert (n, backend.string(buf)) == (len(expected), expected.encode()), fmt


def test_div_and_lldiv_structs(backend, t, libc):
    div_t = t.struct("struct div_t", [("quot", t.int), ("rem", t.int)])
    lldiv_t = t.struct("struct lldiv_t", [("quot", t.long_long), ("rem", t.long_long)])
    div = libc.fn("div", [t.int, t.int], div_t)
    lldiv = libc.fn("lldiv", [t.long_long, t.long_long], lldiv_t)
    rng = random.Random(3)
    for _ in range(300):
        a, b_ = rng.randint(-2**31 + 1, 2**31 - 1), rng.choice([-1, 1]) * rng.randint(1, 2**20)
        q = abs(a) // abs(b_) * (1 if (a < 0) == (b_ < 0) else -1)
        r = div(a, b_)
        assert (r.quot, r.rem) == (q, a - q * b_)
        A, B = rng.randint(-2**63 + 1, 2**63 - 1), rng.choice([-1, 1]) * rng.randint(1, 2**40)
        Q = abs(A) // abs(B) * (1 if (A < 0) == (B < 0) else -1)
        R = lldiv(A, B)
        assert (R.quot, R.rem) == (Q, A - Q * B)


def test_optind_variable(backend, t, libc):
    saved = libc.read_variable(t.int, "optind")
    assert saved >= 0
    try:
        libc.write_variable(t.int, "optind", 3)
        assert libc.read_variable(t.int, "optind") == 3
    finally:
        libc.write_variable(t.int, "optind", saved)


# ---- the maths library ----

def test_maths(backend, t, libm):
    cos = libm.fn("cos", [t.double], t.double)
    pow_ = libm.fn("pow", [t.double, t.double], t.double)
    rng = random.Random(9)
    for _ in range(200):
        x, y = rng.uniform(-50, 50), rng.uniform(-3, 3)
        assert cos(x) == math.cos(x)
        assert pow_(abs(x), y) == math.pow(abs(x), y)
    frexp = libm.fn("frexp", [t.double, t.intp], t.double)
    e = backend.newp(t.intp)
    for x in (8.0, 0.3, -1e300, 5e-324):
        assert (frexp(x, e), e[0]) == math.frexp(x)
    cosf = libm.fn("cosf", [t.float], t.float)
    assert cosf(0.0) == 1.0


def test_long_double_in_and_out(backend, t, libm):
    ld = t.long_double
    nextafterl = libm.fn("nextafterl", [ld, ld], ld)
    fdiml = libm.fn("fdiml", [ld, ld], ld)
    ldexpl = libm.fn("ldexpl", [ld, t.int], ld)
    sqrtl = libm.fn("sqrtl", [ld], ld)
    above_one = nextafterl(1.0, 2.0)
    assert backend.typeof(above_one) is ld
    # 1 + 2**-63: only a 64-bit mantissa carried in and out has it
    assert float(fdiml(above_one, 1.0)) == 2.0**-63
    huge = ldexpl(1.0, 16000)  # beyond double, within long double
    assert float(ldexpl(fdiml(huge, ldexpl(huge, -1)), -15999)) == 1.0
    assert float(sqrtl(2.0)) == math.sqrt(2.0)


# ---- zlib ----

DATA = [b"", b"a", b"hello, world" * 100, bytes(range(256)) * 40,
        bytes(random.Random(1).getrandbits(8) for _ in range(10000))]


@pytest.mark.parametrize("data", DATA, ids=[str(len(d)) for d in DATA])
def test_zlib_checksums(backend, t, libz, data):
    uchar_p = t.ptr(t.unsigned_char)
    crc32 = libz.fn("crc32", [t.unsigned_long, uchar_p, t.unsigned_int], t.unsigned_long)
    adler32 = libz.fn("adler32", [t.unsigned_long, uchar_p, t.unsigned_int], t.unsigned_long)
    assert crc32(0, data, len(data)) == zlib.crc32(data)
    assert adler32(1, data, len(data)) == zlib.adler32(data)
    assert crc32(zlib.crc32(b"prefix"), data, len(data)) == zlib.crc32(b"prefix" + data)


@pytest.mark.parametrize("data", DATA, ids=[str(len(d)) for d in DATA])
def test_zlib_compress2_then_python_decompress(backend, t, libz, data):
    uchar_p = t.ptr(t.unsigned_char)
    bound = libz.fn("compressBound", [t.unsigned_long], t.unsigned_long)(len(data))
    compress2 = libz.fn("compress2", [uchar_p, t.ptr(t.unsigned_long), uchar_p, t.unsigned_long, t.int], t.int)
    dest = backend.newp(t.arr(t.unsigned_char), bound)
    dest_len = backend.newp(t.ptr(t.unsigned_long), bound)
    assert compress2(dest, dest_len, data, len(data), 9) == 0
    assert zlib.decompress(backend.buffer(dest)[:dest_len[0]]) == data


def z_stream_type(backend, t):
    voidp = t.voidp
    alloc_t = t.fn([voidp, t.unsigned_int, t.unsigned_int], voidp)
    free_t = t.fn([voidp, voidp], t.void)
    uchar_p = t.ptr(t.unsigned_char)
    z = t.struct("struct z_stream_s", [
        ("next_in", uchar_p), ("avail_in", t.unsigned_int), ("total_in", t.unsigned_long),
        ("next_out", uchar_p), ("avail_out", t.unsigned_int), ("total_out", t.unsigned_long),
        ("msg", t.charp), ("state", voidp), ("zalloc", alloc_t), ("zfree", free_t), ("opaque", voidp),
        ("data_type", t.int), ("adler", t.unsigned_long), ("reserved", t.unsigned_long)])
    return z, alloc_t, free_t


def test_zlib_stream_with_python_allocators(backend, t, libz):
    z, alloc_t, free_t = z_stream_type(backend, t)
    zp = t.ptr(z)
    version = libz.fn("zlibVersion", [], t.charp)()
    assert backend.string(version).decode() == zlib.ZLIB_RUNTIME_VERSION
    deflate_init = libz.fn("deflateInit_", [zp, t.int, t.charp, t.int], t.int)
    inflate_init = libz.fn("inflateInit_", [zp, t.charp, t.int], t.int)
    deflate = libz.fn("deflate", [zp, t.int], t.int)
    inflate = libz.fn("inflate", [zp, t.int], t.int)
    deflate_end = libz.fn("deflateEnd", [zp], t.int)
    inflate_end = libz.fn("inflateEnd", [zp], t.int)
    blocks = {}
    counts = {"alloc": 0, "free": 0}

    def zalloc(opaque, items, size):
        counts["alloc"] += 1
        block = backend.newp(t.arr(t.char), items * size)
        blocks[int(backend.cast(t.intptr_t, block))] = block
        return block

    def zfree(opaque, address):
        counts["free"] += 1
        del blocks[int(backend.cast(t.intptr_t, address))]

    allocators = backend.callback(alloc_t, zalloc), backend.callback(free_t, zfree)
    data = b"".join(b"line %d of a text that repeats itself\n" % (i % 50) for i in range(2000))
    out = backend.newp(t.arr(t.unsigned_char), len(data) + 100)
    s = backend.newp(zp, {"zalloc": allocators[0], "zfree": allocators[1]})
    assert deflate_init(s, 6, version, backend.sizeof(z)) == 0
    s.next_in, s.avail_in = backend.from_buffer(t.arr(t.unsigned_char), data), len(data)
    s.next_out, s.avail_out = out, len(out)
    assert deflate(s, 4) == 1  # Z_FINISH -> Z_STREAM_END
    compressed = backend.buffer(out)[:s.total_out]
    assert deflate_end(s) == 0
    assert zlib.decompress(compressed) == data
    assert counts["alloc"] > 0
    assert counts["free"] == counts["alloc"]

    back = backend.newp(t.arr(t.unsigned_char), len(data))
    s = backend.newp(zp, {"zalloc": allocators[0], "zfree": allocators[1]})
    assert inflate_init(s, version, backend.sizeof(z)) == 0
    s.next_in, s.avail_in = backend.from_buffer(t.arr(t.unsigned_char), compressed), len(compressed)
    s.next_out, s.avail_out = back, len(back)
    assert inflate(s, 0) == 1
    assert inflate_end(s) == 0
    assert backend.buffer(back)[:] == data
    assert blocks == {}
