"""Struct and union layout, compared with what gcc lays out for the same
declarations, plus the layout engine's own rules and refusals.

The random comparison runs LAYOUT_ORACLE_CASES declarations per mode (400 by
default) from LAYOUT_ORACLE_SEED (1): set them for a longer run by hand."""

import os

import pytest

from layout_oracle import MODES, Decl, Mode, backend_layouts, compile_with_gcc, compiler, differences, \
    generate, refusal_is_sound

SL_MSVC_BITFIELDS = 0x1
SL_BIG_ENDIAN = 0x4
SL_PACKED = 0x8
SL_CHECK_POSITIONS = 0x80
CT_LAYOUT_FIXED = 0x1

MSVC = Mode("msvc")

# Hand-picked declarations: name, "struct" or "union", fields as (name, C type[, bit width]), mode
LAYOUTS = [Decl(*row) for row in [
    ("mixed", "struct", [("a", "char"), ("b", "int"), ("c", "short"), ("d", "double"), ("e", "char")]),
    ("nested", "struct", [("a", "char"), ("s", "struct mixed"), ("z", "char")]),
    ("arrays", "struct", [("a", "char[3]"), ("b", "short[5]"), ("c", "long double"), ("d", "char")]),
    ("pointers", "struct", [("p", "char *"), ("c", "char"), ("q", "int *"), ("w", "wchar_t")]),
    ("flex", "struct", [("n", "int"), ("data", "double[]")]),
    ("flexchar", "struct", [("n", "short"), ("c", "char"), ("data", "int[]")]),
    ("u_basic", "union", [("i", "int"), ("c", "char"), ("d", "double")]),
    ("u_array", "union", [("a", "char[5]"), ("s", "short")]),
    ("u_nested", "union", [("m", "struct mixed"), ("x", "long long")]),
    ("in_union", "struct", [("c", "char"), ("u", "union u_array"), ("e", "char")]),
    ("bits_spill", "struct", [("a", "int", 3), ("b", "int", 30)]),
    ("bits_zero", "struct", [("a", "char"), ("", "int", 0), ("b", "char")]),
    ("bits_unsigned", "struct", [("a", "unsigned int", 1), ("b", "unsigned int", 31), ("c", "unsigned int", 1)]),
    ("bits_mixed", "struct", [("a", "char", 3), ("b", "short", 9), ("c", "char", 7),
                              ("d", "long long", 40), ("e", "int", 25)]),
    ("bits_full", "struct", [("a", "long long", 64), ("b", "unsigned char", 8), ("c", "signed char", 1)]),
    ("bits_unnamed", "struct", [("x", "char"), ("a", "int", 5), ("", "int", 3), ("b", "short", 12)]),
    ("bits_after", "struct", [("a", "char", 2), ("d", "double"), ("b", "unsigned short", 15)]),
    ("bits_signed_widths", "struct", [(f"s{w}", "int", w) for w in range(1, 33)]),
    ("bits_unsigned_widths", "struct", [(f"u{w}", "unsigned long long", w) for w in range(1, 65)]),
    ("bits_char_widths", "struct", [(f"c{w}", "unsigned char", w) for w in range(1, 9)]),
    ("bits_union", "union", [("a", "int", 3), ("b", "unsigned char", 7), ("c", "short")]),
    ("pack1", "struct", [("a", "char"), ("b", "int"), ("c", "double"), ("d", "short")], Mode(pack=1)),
    ("pack2", "struct", [("a", "char"), ("b", "int"), ("c", "double"), ("d", "short")], Mode(pack=2)),
    ("pack4", "struct", [("a", "char"), ("b", "long long"), ("c", "short"), ("d", "long double")], Mode(pack=4)),
    ("pack1_nested", "struct", [("a", "char"), ("m", "struct mixed"), ("b", "short[3]")], Mode(pack=1)),
    ("pack2_union", "union", [("a", "char[3]"), ("b", "double")], Mode(pack=2)),
    ("pack1_bits", "struct", [("a", "char"), ("b", "int", 4), ("c", "short", 9), ("d", "char")], Mode(pack=1)),
    ("pack2_bits", "struct", [("a", "char"), ("b", "int", 12), ("c", "int", 20), ("d", "char")], Mode(pack=2)),
    ("pack4_bits", "struct", [("a", "short", 3), ("b", "long long", 40), ("c", "char")], Mode(pack=4)),
    ("pack8_across", "struct", [("a", "short", 8), ("pad", "char"), ("b", "int", 18)], Mode(pack=8)),
    ("pack1_unnamed_across", "struct", [("a", "char", 3), ("", "int", 30), ("b", "char")], Mode(pack=1)),
    ("packed_zero", "struct", [("a", "char"), ("", "int", 0), ("b", "char")], Mode(packed=True)),
    ("pack2_zero", "struct", [("a", "char"), ("", "long long", 0), ("b", "char")], Mode(pack=2)),
    ("packed_end", "struct", [("a", "char"), ("b", "int", 8)], Mode(packed=True)),
    # MSVC bit-field rules, which gcc follows for ms_struct types
    ("ms_units", "struct", [("a", "char", 3), ("b", "int", 3)], MSVC),
    ("ms_mixed", "struct", [("a", "char"), ("b", "int", 5), ("c", "int", 10), ("d", "short", 4), ("e", "char")], MSVC),
    ("ms_wide", "struct", [("a", "int", 30), ("b", "int", 5), ("c", "long long", 40), ("d", "char", 2)], MSVC),
    ("ms_zero", "struct", [("a", "char"), ("", "int", 0), ("b", "char")], MSVC),
    ("ms_zero_after_bits", "struct", [("a", "char", 3), ("", "int", 0), ("b", "char")], MSVC),
    ("ms_shared", "struct", [("a", "unsigned short", 4), ("b", "unsigned short", 4), ("c", "unsigned short", 9)], MSVC),
    ("ms_union", "union", [("a", "int", 3), ("b", "int", 3)], MSVC),
    ("ms_union_pack1", "union", [("a", "int", 3), ("b", "long long", 12)], Mode("msvc", pack=1)),
    ("ms_packed_zero", "struct", [("a", "short", 5), ("", "long long", 0), ("b", "char")], Mode("msvc", packed=True)),
]]


needs_gcc = pytest.mark.skipif(not compiler(), reason="no C compiler")


def assert_agrees_with_gcc(backend, decls, theirs):
    """Every declaration the backend lays out agrees with gcc; one it refuses
    is one gcc's own layout shows it cannot describe. The declarations
    compared, by name."""
    compared = []
    for d, gcc, ours in zip(decls, theirs, backend_layouts(backend, decls)):
        if isinstance(ours, NotImplementedError):
            assert refusal_is_sound(d, gcc, ours), f"{d}: {ours}"
        elif isinstance(ours, KeyError):
            continue  # it nests one refused above
        else:
            assert differences(d, gcc, ours) == [], d
            compared.append(d.name)
    return compared


@needs_gcc
def test_layouts_match_gcc(backend):
    compared = assert_agrees_with_gcc(backend, LAYOUTS, compile_with_gcc(LAYOUTS))
    assert compared == [d.name for d in LAYOUTS]


CASES = int(os.environ.get("LAYOUT_ORACLE_CASES", "400"))
SEED = int(os.environ.get("LAYOUT_ORACLE_SEED", "1"))


@pytest.fixture(scope="module")
def random_layouts():
    """Per mode: random declarations and gcc's layouts of them (one
    compilation for all, which gcc runs in chunks side by side)."""
    decls = {mode: generate(SEED, CASES, mode, prefix=str(mode).replace("-", "_") + "_") for mode in MODES}
    theirs = iter(compile_with_gcc([d for mode in MODES for d in decls[mode]]))
    return {mode: (decls[mode], [next(theirs) for _ in decls[mode]]) for mode in MODES}


@needs_gcc
@pytest.mark.parametrize("mode", MODES, ids=str)
def test_random_layouts_match_gcc(backend, random_layouts, mode):
    decls, theirs = random_layouts[mode]
    compared = assert_agrees_with_gcc(backend, decls, theirs)
    # Refused declarations (and those nesting them) aside, most are compared.
    assert len(compared) >= CASES * 3 // 4


PRIMITIVES = [
    "char", "short", "int", "long", "long long", "signed char", "unsigned char", "unsigned short",
    "unsigned int", "unsigned long", "unsigned long long", "float", "double", "long double",
    "_ligo_float_complex_t", "_ligo_double_complex_t", "wchar_t", "char16_t", "char32_t", "_Bool",
    "int8_t", "uint8_t", "int16_t", "uint16_t", "int32_t", "uint32_t", "int64_t", "uint64_t",
    "int_least8_t", "uint_least8_t", "int_least16_t", "uint_least16_t", "int_least32_t",
    "uint_least32_t", "int_least64_t", "uint_least64_t", "int_fast8_t", "uint_fast8_t",
    "int_fast16_t", "uint_fast16_t", "int_fast32_t", "uint_fast32_t", "int_fast64_t",
    "uint_fast64_t", "intptr_t", "uintptr_t", "intmax_t", "uintmax_t", "ptrdiff_t", "size_t", "ssize_t",
]
C_SPELLING = {"_ligo_float_complex_t": "float _Complex", "_ligo_double_complex_t": "double _Complex"}


def test_every_primitive_agrees_with_gcc(backend, c_probe):
    header = ("#include <stdio.h>\n#include <stdint.h>\n#include <stddef.h>\n#include <wchar.h>\n"
              "#include <uchar.h>\n#include <sys/types.h>\n")
    lines = [f'    printf("%zu %zu\\n", sizeof({C_SPELLING.get(n, n)}), _Alignof({C_SPELLING.get(n, n)}));'
             for n in PRIMITIVES]
    out = c_probe(header + "int main(void) {\n" + "\n".join(lines) + "\n    return 0;\n}").splitlines()
    ours = [f"{backend.sizeof(backend.new_primitive_type(n))} {backend.alignof(backend.new_primitive_type(n))}"
            for n in PRIMITIVES]
    assert dict(zip(PRIMITIVES, ours)) == dict(zip(PRIMITIVES, out))


def position(cf):
    """A field's first bit, counted from the start of its struct."""
    return cf.offset * 8 + max(cf.bitshift, 0)


@pytest.mark.parametrize("kind, fields, sflags, pack, positions, size", [
    # MSVC rules: a union's second bit field starts at the union's start too
    ("union", [("a", "int", 3), ("b", "int", 3)], SL_MSVC_BITFIELDS, 0, {"a": 0, "b": 0}, 4),
    # under a pack limit, a bit field crossing its unit goes on at the next bit
    ("struct", [("a", "short", 8), ("pad", "char"), ("b", "int", 18)], 0, 8, {"a": 0, "pad": 8, "b": 16}, 8),
    # an unnamed :0 aligns what follows to its type, packed or not
    ("struct", [("a", "char"), ("", "int", 0), ("b", "char")], SL_PACKED, 0, {"a": 0, "b": 32}, 5),
    ("struct", [("a", "char"), ("", "int", 0), ("b", "char")], 0, 1, {"a": 0, "b": 32}, 5),
], ids=["msvc-union", "pack8-crossing", "packed-zero-width", "pack1-zero-width"])
def test_positions_are_gccs(backend, t, kind, fields, sflags, pack, positions, size):
    items = [(f[0], t.prim(f[1])) + tuple(f[2:]) for f in fields]
    ct = t.struct(f"{kind} gcc_decides", items, -1, -1, sflags, pack, union=(kind == "union"))
    assert {name: position(cf) for name, cf in ct.fields} == positions
    assert backend.sizeof(ct) == size


def test_msvc_union_bit_fields_are_written_inside_the_union(backend, t):
    u = t.struct("union msw", [("a", t.int, 3), ("b", t.int, 3)], -1, -1, SL_MSVC_BITFIELDS, union=True)
    p = backend.newp(t.ptr(u))
    p.b = 3
    assert bytes(backend.buffer(p)) == b"\x03\x00\x00\x00"
    assert p.a == 3


# A packed struct ending in a bit field whose 4-byte unit starts at its last
# byte, placed at the end of a readable page followed by an unreadable one.
GUARD_PAGE = """
import ctypes, mmap, _ligo_backend as b
page = mmap.PAGESIZE
m = mmap.mmap(-1, 2 * page)
base = ctypes.addressof(ctypes.c_char.from_buffer(m))
mprotect = ctypes.CDLL(None).mprotect
mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
assert mprotect(base + page, page, 0) == 0
c, i = b.new_primitive_type("char"), b.new_primitive_type("int")
s = b.new_struct_type("struct tail")
b.complete_struct_or_union(s, [("a", c), ("b", i, 8)], None, -1, -1, {sflags}, {pack})
assert b.sizeof(s) == 2
p = b.from_buffer(b.new_pointer_type(s), memoryview(m)[page - 2:page])
m[page - 1] = 0x5a
print(p.b)
p.b = -3
print(p.b, m[page - 1], m[page - 2])
"""


@pytest.mark.parametrize("sflags, pack", [(0, 1), (SL_PACKED, 0)], ids=["pack1", "packed"])
def test_bit_field_at_the_end_touches_only_its_struct(run_isolated, sflags, pack):
    r = run_isolated(GUARD_PAGE.format(sflags=sflags, pack=pack))
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["90", "-3", "253", "0"]


BIG = 2**62


def chars(n):
    """A char[n] field type in the table below."""
    return ("char", n)


@pytest.mark.parametrize("fields, sflags", [
    ([("a", chars(BIG)), ("b", chars(BIG)), ("c", "int")], 0),
    ([("a", chars(2 * BIG - 1)), ("b", "int")], 0),
    ([("a", chars(2 * BIG - 1)), ("b", "char")], 0),
    ([("a", chars(2 * BIG - 2)), ("b", "int", 3)], 0),
    ([("a", chars(2 * BIG - 2)), ("b", "int", 3)], SL_MSVC_BITFIELDS),
    ([("a", chars(2 * BIG - 2)), ("", "int", 0), ("b", "char")], 0),
    ([("a", chars(2 * BIG - 8)), ("", "struct inner")], 0),
    ([("a", chars(2 * BIG - 1)), ("i", "int")], "union"),
], ids=["two-halves", "aligning", "plain", "gcc-bits", "msvc-bits", "zero-width", "anonymous", "union"])
def test_layout_past_a_py_ssize_t_overflows(backend, t, fields, sflags):
    inner = t.struct("struct inner", [("x", t.char), ("y", t.int)])

    def ctype(spelling):
        if spelling == "struct inner":
            return inner
        return t.arr(t.prim(spelling[0]), spelling[1]) if isinstance(spelling, tuple) else t.prim(spelling)

    union = sflags == "union"
    ct = (backend.new_union_type if union else backend.new_struct_type)("struct big")
    items = [(f[0], ctype(f[1])) + tuple(f[2:]) for f in fields]
    with pytest.raises(OverflowError, match="^size of 'struct big' would overflow a Py_ssize_t$"):
        backend.complete_struct_or_union(ct, items, None, -1, -1, 0 if union else sflags)
    assert ct.fields is None


def test_given_offset_past_a_py_ssize_t_overflows(backend, t):
    ct = backend.new_struct_type("struct big")
    with pytest.raises(OverflowError, match="^size of 'struct big' would overflow a Py_ssize_t$"):
        backend.complete_struct_or_union(ct, [("a", t.char, -1, 2 * BIG - 1), ("b", t.char)])
    assert ct.fields is None


def offsets(ct):
    return {name: cf.offset for name, cf in ct.fields}


def test_packing_rules(backend, t):
    fields = [("a", t.char), ("b", t.int)]
    plain = t.struct("struct p0", fields)
    assert (offsets(plain), backend.sizeof(plain), backend.alignof(plain)) == ({"a": 0, "b": 4}, 8, 4)
    packed = t.struct("struct p1", fields, -1, -1, 0, 1)
    assert (offsets(packed), backend.sizeof(packed), backend.alignof(packed)) == ({"a": 0, "b": 1}, 5, 1)
    two = t.struct("struct p2", fields, -1, -1, 0, 2)
    assert (offsets(two)["b"], backend.sizeof(two)) == (2, 6)


@pytest.mark.parametrize("pack", [3, 6, -2])
def test_pack_that_is_not_a_power_of_two_is_refused(backend, t, pack):
    ct = backend.new_struct_type("struct badpack")
    with pytest.raises(ValueError):
        backend.complete_struct_or_union(ct, [("a", t.int)], None, -1, -1, 0, pack)
    assert ct.fields is None
    backend.complete_struct_or_union(ct, [("a", t.int)])
    assert backend.sizeof(ct) == 4


@pytest.mark.parametrize("align", [3, 0, 6])
def test_given_alignment_that_is_not_a_power_of_two_is_refused(backend, t, align):
    ct = backend.new_struct_type("struct badalign")
    with pytest.raises(ValueError, match=f"^struct badalign cannot have an alignment of {align}: "
                                         "it must be a power of two$"):
        backend.complete_struct_or_union(ct, [("a", t.int)], None, -1, align)
    assert ct.fields is None
    backend.complete_struct_or_union(ct, [("a", t.int)], None, 8, 8)
    assert (backend.sizeof(ct), backend.alignof(ct)) == (8, 8)


def test_empty_struct_and_given_zero_size(backend, t):
    empty = t.struct("struct e", [])
    assert (backend.sizeof(empty), backend.alignof(empty)) == (1, 1)
    zero = t.struct("struct z", [], 0)
    assert backend.sizeof(zero) == 0


def test_msvc_and_big_endian_bit_fields(backend, t):
    gcc = t.struct("struct g", [("a", t.char), ("", t.int, 0), ("b", t.char)])
    assert (offsets(gcc)["b"], backend.sizeof(gcc), backend.alignof(gcc)) == (4, 5, 1)
    msvc = t.struct("struct m", [("a", t.char), ("", t.int, 0), ("b", t.char)], -1, -1, SL_MSVC_BITFIELDS)
    assert offsets(msvc)["b"] == 1
    msvc2 = t.struct("struct m2", [("a", t.char, 3), ("b", t.int, 3)], -1, -1, SL_MSVC_BITFIELDS)
    assert (offsets(msvc2)["b"], backend.sizeof(msvc2)) == (4, 8)
    big = t.struct("struct be", [("a", t.int, 3)], -1, -1, SL_BIG_ENDIAN)
    assert dict(big.fields)["a"].bitshift == 29


def test_big_endian_bit_fields_that_would_leave_a_packed_struct_are_refused(backend, t):
    # Numbered from the top of an 8-byte unit at offset 16, the bits sit in
    # bytes 22-23 as this machine reads the unit: past the struct's 20 bytes.
    s = backend.new_struct_type("struct bep")
    fields = [("a", t.uint64_t), ("b", t.uint64_t), ("c", t.uint64_t, 16), ("d", t.uint64_t, 16)]
    with pytest.raises(NotImplementedError, match="past the struct's 20 bytes"):
        backend.complete_struct_or_union(s, fields, None, -1, -1, SL_BIG_ENDIAN, 1)
    assert s.fields is None


def test_union_members_after_the_first_skip_list_init(backend, t):
    u = t.struct("union ic", [("i", t.int), ("c", t.char)], union=True)
    fields = dict(u.fields)
    assert (fields["i"].offset, fields["c"].offset, backend.sizeof(u)) == (0, 0, 4)
    assert (fields["i"].flags, fields["c"].flags) == (0, 1)


def test_variable_array_member(backend, t):
    s = t.struct("struct v", [("n", t.int), ("x", t.arr(t.int))])
    x = dict(s.fields)["x"]
    assert (x.bitshift, x.offset, backend.sizeof(s)) == (-2, 4, 4)
    bad = backend.new_struct_type("struct vbad")
    with pytest.raises(TypeError, match=r"^field 'struct vbad.x' has ctype 'int\[\]' of unknown size$"):
        backend.complete_struct_or_union(bad, [("x", t.arr(t.int)), ("n", t.int)])


def test_anonymous_member_fields_are_flattened(backend, t):
    inner = t.struct("union anon", [("i", t.int), ("f", t.float)], union=True)
    outer = t.struct("struct outer", [("c", t.char), ("", inner), ("z", t.char)])
    assert [(n, f.offset) for n, f in outer.fields] == [("c", 0), ("i", 4), ("f", 4), ("z", 8)]
    assert backend.sizeof(outer) == 12
    p = backend.newp(t.ptr(outer), [b"a", 7])
    assert (p.c, p.i, p.z) == (b"a", 7, b"\x00")


def test_given_positions(backend, t):
    fields = [("a", t.char, -1, 0), ("x", t.int, -1, 8)]
    loose = t.struct("struct pos", fields, 16, 8)
    assert (offsets(loose)["x"], backend.sizeof(loose), backend.alignof(loose)) == (8, 16, 8)
    strict = backend.new_struct_type("struct strict")
    with pytest.raises(backend.FFI.error) as info:
        backend.complete_struct_or_union(strict, fields, None, -1, -1, SL_CHECK_POSITIONS)
    assert str(info.value) == (
        "struct strict: wrong offset for field 'x' (cdef says 4, but C compiler says 8). fix it or "
        "use \"...;\" as the last field in the cdef for struct strict to make it flexible")
    assert strict.fields is None
    ok = t.struct("struct ok", [("a", t.char, -1, 0), ("x", t.int, -1, 4)], 8, 4, SL_CHECK_POSITIONS)
    assert backend.sizeof(ok) == 8
    for size, align, lead in [(12, 4, "wrong total size"), (4, 8, "wrong total alignment")]:
        ct = backend.new_struct_type("struct tot")
        with pytest.raises(backend.FFI.error, match=lead):
            backend.complete_struct_or_union(ct, [("x", t.int)], None, size, align, SL_CHECK_POSITIONS)
    small = backend.new_struct_type("struct small")
    with pytest.raises(TypeError, match=r"^struct small cannot be of size 2: there are fields at least up to 4$"):
        backend.complete_struct_or_union(small, [("x", t.int)], None, 2)


@pytest.mark.parametrize("fields, exc, message", [
    ([("a", "int", 0)], TypeError, "field 'struct f.a' is declared with :0"),
    ([("a", "double", 3)], TypeError, "field 'struct f.a' declared as 'double' cannot be a bit field"),
    ([("a", "char", 9)], TypeError,
     "bit field 'struct f.a' is declared 'char:9', which exceeds the width of the type"),
    ([("a", "int", 3, 0)], TypeError, "field 'struct f.a' is a bitfield, but a fixed offset is specified"),
    ([("a", "int"), ("a", "char")], KeyError, "duplicate field name 'a'"),
    ([("a", "void")], TypeError, "field 'struct f.a' has ctype 'void' of unknown size"),
])
def test_layout_refusals_leave_the_struct_incomplete(backend, t, fields, exc, message):
    ct = backend.new_struct_type("struct f")
    items = [(f[0], t.prim(f[1]) if f[1] != "void" else t.void) + tuple(f[2:]) for f in fields]
    with pytest.raises(exc) as info:
        backend.complete_struct_or_union(ct, items)
    assert (info.value.args[0]) == message
    assert ct.fields is None
    with pytest.raises(ValueError):
        backend.sizeof(ct)


def test_packed_bit_field_reusing_bits_is_not_implemented(backend, t):
    ct = backend.new_struct_type("struct pb")
    with pytest.raises(NotImplementedError, match="reuse some bits"):
        backend.complete_struct_or_union(ct, [("a", t.char, 3), ("b", t.int, 30)], None, -1, -1, SL_PACKED)


def test_completing_twice_or_a_non_struct_changes_nothing(backend, t):
    s = t.struct("struct once", [("a", t.int)])
    with pytest.raises(TypeError, match="^first arg must be a non-initialized struct or union ctype$"):
        backend.complete_struct_or_union(s, [("b", t.double)])
    assert [n for n, _ in s.fields] == ["a"]
    assert backend.sizeof(s) == 4
    p = backend.newp(t.ptr(s), [5])
    assert p.a == 5
    with pytest.raises(TypeError):
        backend.complete_struct_or_union(t.int, [])
    assert backend.sizeof(t.int) == 4


def test_a_field_list_changed_by_a_field_name_is_laid_out_as_given(run_isolated):
    # A str subclass's hash runs while the field is entered: emptying the
    # list then must neither crash nor lose the fields given.
    r = run_isolated("""
        import _ligo_backend as b
        i = b.new_primitive_type("int")
        class Name(str):
            def __hash__(self):
                fields.clear()
                return str.__hash__(self)
        fields = [(Name("a"), i), ("b", i), ("c", i)]
        s = b.new_struct_type("struct m")
        b.complete_struct_or_union(s, fields)
        print([n for n, _ in s.fields], b.sizeof(s))
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "['a', 'b', 'c'] 12"


def test_bad_field_items_raise_type_error(backend, t):
    ct = backend.new_struct_type("struct items")
    for fields in ([["a", t.int]], [("a",)], [(1, t.int)], [("a", 5)]):
        with pytest.raises(TypeError):
            backend.complete_struct_or_union(ct, fields)
    assert ct.fields is None
