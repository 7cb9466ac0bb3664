"""Struct and union layout, compared with what gcc lays out for the same
declarations, plus the layout engine's own rules and refusals."""

import re

import pytest

SL_MSVC_BITFIELDS = 0x1
SL_BIG_ENDIAN = 0x4
SL_PACKED = 0x8
SL_CHECK_POSITIONS = 0x80
CT_LAYOUT_FIXED = 0x1

# name, "struct" or "union", fields as (name, C type[, bit width]), pack
LAYOUTS = [
    ("mixed", "struct", [("a", "char"), ("b", "int"), ("c", "short"), ("d", "double"), ("e", "char")], 0),
    ("nested", "struct", [("a", "char"), ("s", "struct mixed"), ("z", "char")], 0),
    ("arrays", "struct", [("a", "char[3]"), ("b", "short[5]"), ("c", "long double"), ("d", "char")], 0),
    ("pointers", "struct", [("p", "char *"), ("c", "char"), ("q", "int *"), ("w", "wchar_t")], 0),
    ("flex", "struct", [("n", "int"), ("data", "double[]")], 0),
    ("flexchar", "struct", [("n", "short"), ("c", "char"), ("data", "int[]")], 0),
    ("u_basic", "union", [("i", "int"), ("c", "char"), ("d", "double")], 0),
    ("u_array", "union", [("a", "char[5]"), ("s", "short")], 0),
    ("u_nested", "union", [("m", "struct mixed"), ("x", "long long")], 0),
    ("in_union", "struct", [("c", "char"), ("u", "union u_array"), ("e", "char")], 0),
    ("bits_spill", "struct", [("a", "int", 3), ("b", "int", 30)], 0),
    ("bits_zero", "struct", [("a", "char"), ("", "int", 0), ("b", "char")], 0),
    ("bits_unsigned", "struct", [("a", "unsigned int", 1), ("b", "unsigned int", 31), ("c", "unsigned int", 1)], 0),
    ("bits_mixed", "struct", [("a", "char", 3), ("b", "short", 9), ("c", "char", 7),
                              ("d", "long long", 40), ("e", "int", 25)], 0),
    ("bits_full", "struct", [("a", "long long", 64), ("b", "unsigned char", 8), ("c", "signed char", 1)], 0),
    ("bits_unnamed", "struct", [("x", "char"), ("a", "int", 5), ("", "int", 3), ("b", "short", 12)], 0),
    ("bits_after", "struct", [("a", "char", 2), ("d", "double"), ("b", "unsigned short", 15)], 0),
    ("bits_signed_widths", "struct", [(f"s{w}", "int", w) for w in range(1, 33)], 0),
    ("bits_unsigned_widths", "struct", [(f"u{w}", "unsigned long long", w) for w in range(1, 65)], 0),
    ("bits_char_widths", "struct", [(f"c{w}", "unsigned char", w) for w in range(1, 9)], 0),
    ("bits_union", "union", [("a", "int", 3), ("b", "unsigned char", 7), ("c", "short")], 0),
    ("pack1", "struct", [("a", "char"), ("b", "int"), ("c", "double"), ("d", "short")], 1),
    ("pack2", "struct", [("a", "char"), ("b", "int"), ("c", "double"), ("d", "short")], 2),
    ("pack4", "struct", [("a", "char"), ("b", "long long"), ("c", "short"), ("d", "long double")], 4),
    ("pack1_nested", "struct", [("a", "char"), ("m", "struct mixed"), ("b", "short[3]")], 1),
    ("pack2_union", "union", [("a", "char[3]"), ("b", "double")], 2),
    ("pack1_bits", "struct", [("a", "char"), ("b", "int", 4), ("c", "short", 9), ("d", "char")], 1),
    ("pack2_bits", "struct", [("a", "char"), ("b", "int", 12), ("c", "int", 20), ("d", "char")], 2),
    ("pack4_bits", "struct", [("a", "short", 3), ("b", "long long", 40), ("c", "char")], 4),
    # MSVC bit-field rules, which gcc follows for ms_struct types
    ("ms_units", "struct", [("a", "char", 3), ("b", "int", 3)], 0, "msvc"),
    ("ms_mixed", "struct", [("a", "char"), ("b", "int", 5), ("c", "int", 10), ("d", "short", 4), ("e", "char")], 0, "msvc"),
    ("ms_wide", "struct", [("a", "int", 30), ("b", "int", 5), ("c", "long long", 40), ("d", "char", 2)], 0, "msvc"),
    ("ms_zero", "struct", [("a", "char"), ("", "int", 0), ("b", "char")], 0, "msvc"),
    ("ms_shared", "struct", [("a", "unsigned short", 4), ("b", "unsigned short", 4), ("c", "unsigned short", 9)], 0, "msvc"),
]


def c_source():
    out = ["#include <stdio.h>", "#include <stddef.h>", "#include <string.h>", "#include <wchar.h>"]
    body = []
    for name, kind, fields, pack, *rules in LAYOUTS:
        if pack:
            out.append(f"#pragma pack(push, {pack})")
        members = []
        for f in fields:
            fname, ctype = f[0], f[1]
            base, _, dims = ctype.partition("[")
            dims = "[" + dims if dims else ""
            bits = f" : {f[2]}" if len(f) > 2 else ""
            members.append(f"    {base} {fname}{dims}{bits};")
        attribute = " __attribute__((ms_struct))" if rules == ["msvc"] else ""
        out.append(f"{kind}{attribute} {name} {{\n" + "\n".join(members) + "\n};")
        if pack:
            out.append("#pragma pack(pop)")
        body.append(f'    printf("{name} %zu %zu\\n", sizeof({kind} {name}), _Alignof({kind} {name}));')
        for f in fields:
            if not f[0]:
                continue
            if len(f) > 2:
                body.append(
                    f"    {{ {kind} {name} v; memset(&v, 0, sizeof v); v.{f[0]} = -1;"
                    f" unsigned char *p = (unsigned char *)&v; int first = -1, count = 0;"
                    f" for (int i = 0; i < (int)sizeof v * 8; i++) if ((p[i / 8] >> (i % 8)) & 1)"
                    f" {{ if (first < 0) first = i; count++; }}"
                    f' printf("{name}.{f[0]} bits %d %d\\n", first, count); }}')
            else:
                body.append(f'    printf("{name}.{f[0]} at %zu\\n", offsetof({kind} {name}, {f[0]}));')
    out.append("int main(void) {\n" + "\n".join(body) + "\n    return 0;\n}")
    return "\n".join(out)


@pytest.fixture(scope="module")
def gcc_layout(c_probe):
    return c_probe(c_source()).splitlines()


@pytest.fixture(scope="module")
def our_layout(backend, t):
    known = {}

    def ctype_of(spelling):
        m = re.fullmatch(r"([^\[]+?)(\[(\d*)\])?", spelling)
        base, has_dim, dim = m.group(1).strip(), m.group(2), m.group(3)
        if base.endswith("*"):
            ct = t.ptr(ctype_of(base[:-1].strip()))
        elif base.startswith(("struct ", "union ")):
            ct = known[base]
        else:
            ct = t.prim(base)
        if has_dim:
            ct = t.arr(ct, int(dim) if dim else None)
        return ct

    lines = []
    for name, kind, fields, pack, *rules in LAYOUTS:
        items = [(f[0], ctype_of(f[1])) + ((f[2],) if len(f) > 2 else ()) for f in fields]
        sflags = SL_MSVC_BITFIELDS if rules == ["msvc"] else 0
        ct = t.struct(f"{kind} {name}", items, -1, -1, sflags, pack, union=(kind == "union"))
        known[f"{kind} {name}"] = ct
        lines.append(f"{name} {backend.sizeof(ct)} {backend.alignof(ct)}")
        by_name = dict(ct.fields)
        for f in fields:
            if not f[0]:
                continue
            cf = by_name[f[0]]
            if len(f) > 2:
                lines.append(f"{name}.{f[0]} bits {cf.offset * 8 + cf.bitshift} {cf.bitsize}")
            else:
                lines.append(f"{name}.{f[0]} at {cf.offset}")
    return lines


def test_layouts_match_gcc(gcc_layout, our_layout):
    assert our_layout == gcc_layout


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
    assert [n for n, _ in s.fields] == ["a"] and backend.sizeof(s) == 4
    p = backend.newp(t.ptr(s), [5])
    assert p.a == 5
    with pytest.raises(TypeError):
        backend.complete_struct_or_union(t.int, [])
    assert backend.sizeof(t.int) == 4


def test_bad_field_items_raise_type_error(backend, t):
    ct = backend.new_struct_type("struct items")
    for fields in ([["a", t.int]], [("a",)], [(1, t.int)], [("a", 5)]):
        with pytest.raises(TypeError):
            backend.complete_struct_or_union(ct, fields)
    assert ct.fields is None
