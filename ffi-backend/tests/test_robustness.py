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
