"""Bad arguments from Python raise exceptions; they never crash the process."""

import pytest

FUZZ = """
import gc, random, warnings
import _ligo_backend as b
warnings.simplefilter("ignore")
random.seed(1234)
P = b.new_primitive_type
i, c, d, ld, bo, w = P("int"), P("char"), P("double"), P("long double"), P("_Bool"), P("wchar_t")
ip, cp, vp = b.new_pointer_type(i), b.new_pointer_type(c), b.new_pointer_type(b.new_void_type())
s = b.new_struct_type("struct s")
b.complete_struct_or_union(s, [("a", i), ("b", c, 3), ("v", b.new_array_type(ip, None))])
u = b.new_union_type("union u")
b.complete_struct_or_union(u, [("x", i), ("y", d)])
e = b.new_enum_type("enum e", ("A", "B"), (0, 5), i)
types = [i, c, d, ld, bo, w, ip, cp, vp, s, u, e, b.new_struct_type("struct inc"), b.new_void_type(),
         b.new_pointer_type(s), b.new_pointer_type(u), b.new_array_type(ip, 3), b.new_array_type(ip, None),
         b.new_array_type(cp, None), b.new_pointer_type(vp), b.new_pointer_type(b.new_struct_type("struct o"))]
values = [0, 1, -1, 2**64, -2**63 - 1, 1.5, float("nan"), "", "a", "ab", "\\U0001F600", b"", b"a", b"abc",
          bytearray(4), [], [1], [1, 2, 3], (1,), {"a": 1}, {"zz": 1}, None, object(), 3j, True,
          b.FFI.NULL, memoryview(b"abcd"), [[1], [2]], {"v": [1, 2]}, {"v": 3}, [1, 0, [1, 2]]]
for t in types:
    for v in (None, 0, 2, [1], b"x", "x"):
        try:
            values.append(b.newp(t) if v is None else b.newp(t, v))
        except Exception:
            pass
        try:
            x = b.cast(t, v if v is not None else 0)
            if t.kind in ("primitive", "enum") or not v:
                values.append(x)
        except Exception:
            pass
objs = types + values
funcs = [b.newp, b.cast, b.sizeof, b.alignof, b.typeof, b.typeoffsetof, b.getcname, b.string,
         b.unpack, b.newp_handle, b.from_handle, b.from_buffer, b.memmove, b.release, b.rawaddressof,
         b.new_pointer_type, b.new_array_type, b.new_enum_type, b.complete_struct_or_union, b.buffer,
         b.new_primitive_type, b.new_struct_type, b.new_union_type, b._get_common_types,
         b.new_function_type, b.callback, b.get_errno, b.set_errno, b._testfunc]
small = (b.unpack, b.buffer, b.rawaddressof, b.memmove, b.string)
for n in range(30000):
    f = random.choice(funcs)
    args = [random.choice(objs) for _ in range(random.randint(0, 4))]
    if f in small:  # sizes and offsets are the caller's word: keep them within the memory
        args = [a if not isinstance(a, int) or a < 2 else 1 for a in args]
    try:
        f(*args)
    except Exception:
        pass
ops = [lambda x: x[0], lambda x: x[1], lambda x: x[-1], lambda x: x[0:1], lambda x: len(x), lambda x: int(x),
       lambda x: float(x), lambda x: bool(x), lambda x: hash(x), lambda x: repr(x), lambda x: list(x),
       lambda x: x + 1, lambda x: x - x, lambda x: x == x, lambda x: x < 1, lambda x: x.a, lambda x: x.v,
       lambda x: x.__dir__(), lambda x: complex(x), lambda x: setattr(x, "b", 9), lambda x: setattr(x, "v", [1] * 9),
       lambda x: x.__setitem__(0, 1), lambda x: x.__setitem__(slice(0, 1), [1]), lambda x: x.__enter__(),
       lambda x: x.__exit__(None, None, None), lambda x: b.buffer(x)[:], lambda x: x(), lambda x: x(1, 2)]
for v in values:
    for op in ops:
        try:
            op(v)
        except Exception:
            pass
del values, objs
gc.collect()
print("survived")
"""


def test_random_bad_arguments_raise_instead_of_crashing(run_isolated):
    r = run_isolated(FUZZ, timeout=300)
    assert r.returncode == 0, r.stderr[-3000:]
    assert r.stdout.strip() == "survived"


PRELUDE = """
import _ligo_backend as b
ip = b.new_pointer_type(b.new_primitive_type("int"))
cp = b.new_pointer_type(b.new_primitive_type("char"))
"""


# Empty copies and computed addresses may start from a null base or lie far
# from any memory: nothing is reached, so nothing may be reported.
@pytest.mark.parametrize("code", [
    "n = b.cast(ip, 0)\nassert b.typeof(n[-1:1]).cname == 'int[]'\nn[2:2] = n[0:0]\nn[3:3] = []",
    "b.cast(cp, 0)[2:2] = b''",
    "buf = b.buffer(b.newp(cp))\nbuf[0:0] = b.cast(cp, 0)\nb.buffer(b.cast(cp, 0), 0)[0:0] = b''",
    "s = b.new_struct_type('struct s')\nb.complete_struct_or_union(s, [('a', b.new_primitive_type('int'))])\n"
    "for base in (b.newp(b.new_pointer_type(s)), b.cast(b.new_pointer_type(s), 0)):\n"
    "    for offset in (-1, 2**62, -2**62):\n"
    "        b.rawaddressof(ip, base, offset)",
])
def test_empty_copies_and_far_addresses_touch_nothing(run_isolated, code):
    r = run_isolated(PRELUDE + code + "\nprint('ok')")
    assert r.returncode == 0, r.stderr[-3000:]
    assert r.stdout.strip() == "ok"


def run_clean(run_isolated, code, timeout=120):
    r = run_isolated(PRELUDE + code + "\nprint('ok')", timeout=timeout)
    assert r.returncode == 0, r.stderr[-3000:]
    assert r.stdout.strip().splitlines()[-1:] == ["ok"]


# Any index of a plain pointer gives the address C would compute, wrapping
# like C; an item type of unknown size is refused without an address being
# made from it. Nothing here may raise a sanitizer report.
@pytest.mark.parametrize("code", [
    "a = b.newp(b.new_array_type(ip, 2), [7, 8])\nq = b.cast(ip, a)\n"
    "assert q[2**62] == 7\nassert q[-2**62 + 1] == 8\nq[2**62] = 9\nassert a[0] == 9",
    "vp = b.new_pointer_type(b.new_void_type())\nfor k in (5, -5, 2**63 - 1):\n"
    "    try: b.cast(vp, 1)[k]\n    except TypeError: pass\n"
    "    else: raise AssertionError(k)\n",
    "op = b.new_pointer_type(b.new_struct_type('struct opaque'))\nfor k in (3, -3):\n"
    "    try: b.cast(op, 1)[k] = 0\n    except TypeError: pass\n"
    "    else: raise AssertionError(k)\n",
])
def test_pointer_indexes_wrap_as_addresses_do(run_isolated, code):
    run_clean(run_isolated, code)


# A pointer's slice has a length and a byte size that sizeof(), buffer(),
# iteration and copies compute with: one whose byte size cannot be a
# Py_ssize_t is refused when the slice is made.
@pytest.mark.parametrize("code", [
    "q = b.cast(ip, b.newp(b.new_array_type(ip, 4)))\nassert b.sizeof(q[0:2**60]) == 2**62",
    "q = b.cast(ip, b.newp(b.new_array_type(ip, 4)))\nassert b.sizeof(q[-2**60:0]) == 2**62",
    *[f"q = b.cast(ip, b.newp(b.new_array_type(ip, 4)))\ntry:\n    {expr}\nexcept OverflowError as e:\n"
      f"    assert str(e) == 'array size would overflow a Py_ssize_t', e\nelse:\n    raise AssertionError()"
      for expr in ["q[0:2**61]", "b.sizeof(q[0:2**62])", "b.buffer(q[0:2**62])", "iter(q[0:2**62])",
                   "q[-2**63 + 1:2**63 - 1]", "q[-2**63 + 1:2**63 - 1] = []", "q[0:2**62] = q[0:2**62]"]],
])
def test_pointer_slices_must_have_a_byte_size(run_isolated, code):
    run_clean(run_isolated, code)


VAR_STRUCT = """
i = b.new_primitive_type("int")
S = b.new_struct_type("struct s")
b.complete_struct_or_union(S, [("n", i), ("a", b.new_array_type(ip, None))])
Sp = b.new_pointer_type(S)
L = [1, 2, 3]
class Grow:
    # Runs in the filling pass, after the sizing pass measured L.
    def __int__(self):
        L.extend([9] * 1000)
        return 1
def refused(action):
    try:
        action()
    except IndexError as e:
        assert str(e).startswith("too many initializers for 'int[]'"), e
    else:
        raise AssertionError("written past the memory")
"""


# The variable-length array at the end of a struct gets no more items than
# the memory holding it has room for, wherever that room is known: what
# newp() sized, what an owning pointer allocated, an item's own size inside
# an array (a call's temporary included), a callback's return slot.
@pytest.mark.parametrize("action", [
    "lambda: b.newp(Sp, [Grow(), L])",
    "lambda: b.newp(Sp, {'n': Grow(), 'a': L})",
    "lambda: b.newp(b.new_pointer_type(W), {'x': Grow(), 's': {'a': L}})",
    "lambda: p.__setitem__(0, {'a': [1] * 1000})",
    "lambda: setattr(w, 's', {'a': [1] * 1000})",
    "lambda: b.newp(b.new_array_type(Sp, 2), [{'a': [1] * 100}, {}])",
    "lambda: arr.__setitem__(0, {'a': [1] * 100})",
    "lambda: arr.__setitem__(slice(0, 1), [{'a': [1] * 100}])",
    "lambda: abs_([{'a': [7] * 1000}])",
    "lambda: b.callback(b.new_function_type((), S), lambda: None, {'a': [1] * 1000})",
])
def test_variable_length_arrays_stay_inside_their_memory(run_isolated, action):
    run_clean(run_isolated, VAR_STRUCT + f"""
W = b.new_struct_type("struct w")
b.complete_struct_or_union(W, [("x", i), ("s", S)])
p = b.newp(Sp, {{"a": [1]}})
w = b.newp(b.new_pointer_type(W), {{"s": {{"a": 2}}}})
arr = b.newp(b.new_array_type(Sp, 2))
abs_ = b.load_library("libc.so.6").load_function(b.new_function_type((Sp,), i), "abs")
refused({action})
p[0] = {{"a": [5]}}
assert p.a[0] == 5
w.s = {{"a": [6, 7]}}
assert [w.s.a[0], w.s.a[1]] == [6, 7]
""")


# Chains of objects that keep the next one alive, as long as Python code
# cares to make them, go away without one C frame per link.
@pytest.mark.parametrize("link", [
    "b.newp_handle(vp, x)",
    "b.gcp(x, lambda y: None)",
    "b.buffer(b.from_buffer(ca, x))",
])
def test_long_chains_of_keepers_are_freed(run_isolated, link):
    run_clean(run_isolated, f"""
vp = b.new_pointer_type(b.new_void_type())
ca = b.new_array_type(cp, None)
x = b.buffer(b.newp(b.new_array_type(cp, 8))) if {link!r}.startswith("b.buffer") else b.newp(ip, 1)
for k in range(300000):
    x = {link}
del x
""", timeout=300)


# Structs of huge array fields passed or returned by value: their types are
# built at once in little memory (the memory limit turns an unbounded build
# into a MemoryError), and passing one, which would copy it onto the stack, is
# refused at the call.
HUGE_STRUCTS = {
    "int *[2**31-1]": "b.new_array_type(b.new_pointer_type(ip), 2**31 - 1)",
    "char[2**31][2**31]": "b.new_array_type(b.new_pointer_type(b.new_array_type(cp, 2**31)), 2**31)",
}


@pytest.mark.parametrize("field", HUGE_STRUCTS)
def test_by_value_structs_of_huge_arrays(run_isolated, field):
    run_clean(run_isolated, f"""
import os, resource, time
if os.environ.get("NATIVE_SANITIZED") != "1":
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
started = time.monotonic()
S = b.new_struct_type("struct big")
b.complete_struct_or_union(S, [("n", b.new_primitive_type("int")), ("a", {HUGE_STRUCTS[field]})])
returning = b.new_function_type((), S, 0)
taking = b.new_function_type((S,), b.new_primitive_type("int"))
try:
    b.cast(taking, b._testfunc(0))(None)
except NotImplementedError as e:
    assert "copied onto the calling thread's stack" in str(e), e
else:
    raise AssertionError("passed by value")
assert time.monotonic() - started < 10
""", timeout=60)


# An ABI-mode module's tables reach the same build through ffi.typeof: a
# few hundred bytes that name struct s { int *a[2**31-1]; } and a function
# type returning it.
def test_abi_tables_of_a_huge_by_value_struct(run_isolated):
    from abi_tables import Tables, op, prim
    t = Tables()
    ptr = t.type(op("PTR", t.type(prim(7))))
    fn = t.function(t.struct("s", [("a", t.array(ptr, 2**31 - 1))]), [])
    t.typedef("fn_t", t.type(op("PTR", fn)))
    r = run_isolated(f"""
import os, resource, time
import _ligo_backend as b
if os.environ.get("NATIVE_SANITIZED") != "1":
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
ffi = b.FFI(module_name="tables", **{t.kwargs()!r})
started = time.monotonic()
print(ffi.typeof("fn_t"), ffi.sizeof("struct s"))
print(time.monotonic() - started < 10)
""", timeout=60)
    assert r.returncode == 0, r.stderr[-3000:]
    assert r.stdout.splitlines() == [f"<ctype 'struct s(*)()'> {8 * (2**31 - 1)}", "True"]


# A custom allocator's result that says how big it is must hold the request.
@pytest.mark.parametrize("result, ok", [
    ("ffi.new('char[]', 1)", False),
    ("ffi.new('char[3]')", False),
    ("ffi.new('int *')", False),
    ("ffi.from_buffer(bytearray(7))", False),
    ("ffi.gc(ffi.new('char[]', 2), lambda p: None)", False),
    ("ffi.new('char[]', 8)", True),
    ("ffi.from_buffer(bytearray(8))", True),
    ("ffi.cast('char *', own(ffi.new('char[]', 8)))", True),  # a plain pointer: the allocator's word
])
def test_allocator_result_smaller_than_asked_is_refused(run_isolated, result, ok):
    run_clean(run_isolated, f"""
ffi = b.FFI()
keep = []
def own(x):
    keep.append(x)
    return x
new = ffi.new_allocator(lambda n: own({result}))
try:
    x = new("long long *", 2**62)
except MemoryError as e:
    assert not {ok}, e
    assert str(e).startswith("alloc() returned ") and str(e).endswith(" bytes, but 8 are needed"), e
else:
    assert {ok}
    assert x[0] == 2**62
""")
