"""Modules used without a C compiler: type tables from byte strings, the
realize step over them, malformed tables, and libraries loaded with dlopen."""

import ctypes.util
import struct

import pytest

from abi_tables import (SU_EXTERNAL, SU_OPAQUE, SU_UNION, Tables, enum_record, field_record, global_record,
                        op, prim, struct_record, typedef_record, words)


@pytest.fixture(scope="module")
def FFI(backend):
    return backend.FFI


def point_tables():
    t = Tables()
    INT = t.type(prim(7))
    CHAR = t.type(prim(2))
    POINT = t.struct("point", [("x", INT), ("y", INT)])
    t.type(op("PTR", POINT))
    t.struct("mixed", [("c", CHAR), ("i", INT), ("bits", INT, 3)])
    t.struct("hidden", flags=SU_OPAQUE)
    t.struct("num", [("i", INT), ("c", CHAR)], flags=SU_UNION)
    t.typedef("point_t", POINT)
    t.enum("color", [("RED", 0), ("GREEN", 5), ("BLUE", 6)])
    t.enum("$anon_e", [("ONLY", -1)])
    t.constant("N", 3)
    return t


def test_tables_reach_the_realize_step():
    ffi = point_tables().ffi()
    assert ffi.list_types() == (["point_t"], ["hidden", "mixed", "point"], ["num"])
    assert ffi.typeof("point_t") is ffi.typeof("struct point")
    assert ffi.sizeof("struct point") == 8
    assert ffi.offsetof("struct mixed", "i") == 4
    assert ffi.typeof("struct mixed").fields[2][1].bitsize == 3
    assert ffi.sizeof("union num") == 4
    assert ffi.typeof("int[N]").length == 3
    p = ffi.new("point_t *", {"x": 1, "y": 2})
    assert (p.x, p.y) == (1, 2)


def test_enums_get_their_names_and_values():
    ffi = point_tables().ffi()
    color = ffi.typeof("enum color")
    assert color.cname == "enum color"
    assert color.elements == {0: "RED", 5: "GREEN", 6: "BLUE"}
    assert ffi.typeof("enum $anon_e").cname == "anon_e"
    assert ffi.integer_const("ONLY") == -1


def test_opaque_struct_has_no_size():
    ffi = point_tables().ffi()
    with pytest.raises(ffi.error, match="don't know the size of ctype 'struct hidden'"):
        ffi.sizeof("struct hidden")
    assert ffi.typeof("struct hidden *").item.fields is None


def test_words_are_big_endian_and_signed(FFI):
    ffi = FFI(_version=0x2601, _types=bytes.fromhex("00000105FFFFFF0B"),
              _typenames=(typedef_record("arr_t", 0), typedef_record("enum_t", 1)))
    # 0x105 is ARRAY of slot 1, whose length word is -245; as an opcode,
    # -245 is ENUM of index -1.
    with pytest.raises(ffi.error, match="^array length -245 out of range$"):
        ffi.typeof("arr_t")
    with pytest.raises(ffi.error, match="^enum index -1 out of range$"):
        ffi.typeof("enum_t")


@pytest.mark.parametrize("value", [-5, 0, 2**64 - 1, 2**63])
def test_constant_values_read_back(value):
    t = Tables()
    t.constant("K", value)
    assert t.ffi().integer_const("K") == value


def test_constant_must_be_an_integer(FFI):
    with pytest.raises(TypeError):
        FFI(_version=0x2601, _types=words(prim(7)), _globals=(global_record("K", op("INT_CONSTANT")), "x"))


@pytest.mark.parametrize("version", [0x2601, 0x28FF])
def test_accepted_versions(FFI, version):
    assert FFI(_version=version, _types=words(prim(7))).sizeof("int") == 4


@pytest.mark.parametrize("version", [0x2600, 0x2900, -1])
def test_unknown_versions(FFI, version):
    with pytest.raises(ImportError, match=f"^ligo out-of-line Python module 'm' has unknown version {version & 0xFFFFFFFFFFFFFFFF:#x}$"):
        FFI(module_name="m", _version=version, _types=words(prim(7)))


def test_init_runs_once(FFI):
    ffi = FFI()
    with pytest.raises(ValueError, match=r"^cannot call FFI.__init__\(\) more than once$"):
        ffi.__init__(_version=0x2601, _types=words(prim(7)))
    assert ffi.list_types() == ([], [], [])


def test_struct_of_an_included_ffi():
    base = Tables()
    INT = base.type(prim(7))
    base.struct("shared", [("a", INT), ("b", INT)])
    base.constant("BASE_K", 42)
    base_ffi = base.ffi()
    t = Tables()
    SHARED = t.struct("shared", flags=SU_EXTERNAL)
    t.type(op("PTR", SHARED))
    ffi = t.ffi(_includes=(base_ffi,))
    assert ffi.typeof("struct shared") is base_ffi.typeof("struct shared")
    assert ffi.integer_const("BASE_K") == 42
    missing = Tables()
    missing.struct("absent", flags=SU_EXTERNAL)
    other = missing.ffi(_includes=(base_ffi,))
    with pytest.raises(other.error, match="^'struct absent' should come from ffi.include\\(\\) but was not found$"):
        other.typeof("struct absent")


def test_opaque_in_the_include_but_not_here():
    base = Tables()
    base.struct("s", flags=SU_OPAQUE)
    t = Tables()
    t.struct("s", flags=SU_EXTERNAL)
    ffi = t.ffi(_includes=(base.ffi(),))
    with pytest.raises(NotImplementedError, match="'struct s' is opaque in the ffi.include\\(\\)"):
        ffi.typeof("struct s")


def include_chain(length, bottom):
    """length FFIs, each declaring struct s external and including the next."""
    ffi = bottom
    for _ in range(length):
        t = Tables()
        t.struct("s", flags=SU_EXTERNAL)
        t.constant("OWN", 1)
        ffi = t.ffi(_includes=(ffi,))
    return ffi


def bottom_ffi():
    t = Tables()
    t.struct("s", [("a", t.type(prim(7)))])
    t.constant("DEEP", 5)
    return t.ffi()


def test_includes_nested_deeply_are_searched_up_to_a_limit():
    assert include_chain(50, bottom_ffi()).sizeof("struct s") == 4
    assert include_chain(50, bottom_ffi()).integer_const("DEEP") == 5
    deep = include_chain(103, bottom_ffi())
    with pytest.raises(RuntimeError, match=r"^recursion overflow in ffi.include\(\) delegations$"):
        deep.typeof("struct s")
    with pytest.raises(RuntimeError, match=r"^recursion overflow in ffi.include\(\) delegations$"):
        deep.integer_const("DEEP")


def test_struct_completed_while_its_fields_are_realized():
    # a points to b, which holds an a by value: realizing a's fields lays b
    # out, which lays a out first.
    t = Tables()
    INT = t.type(prim(7))
    A = t.struct("a", [("p", 0), ("n", INT)])
    B = t.struct("b", [("x", A), ("m", INT)])
    BP = t.type(op("PTR", B))
    t.structs["a"][2][0] = ("p", BP)
    ffi = t.ffi()
    assert ffi.sizeof("struct a") == 16
    assert ffi.sizeof("struct b") == 24
    assert ffi.offsetof("struct b", "m") == 16


def test_what_the_tables_realized_goes_with_their_ffi():
    import gc
    import weakref
    t = Tables()
    t.struct("s", [("a", t.type(prim(7)))])
    ffi = t.ffi()
    ref = weakref.ref(ffi.typeof("struct s"))
    del ffi
    gc.collect()
    assert ref() is None


# ---- malformed tables: every one an error, none a crash ----

def realize(ffi, text):
    ct = ffi.typeof(text)
    if ct.kind in ("struct", "union"):
        ct.fields
    return ct


MALFORMED = {
    "pointer to a slot past the end": (
        dict(_types=words(op("PTR", 99)), _typenames=(typedef_record("t", 0),)), "t",
        "^type index 99 out of range$"),
    "typedef past the end": (
        dict(_types=words(prim(7)), _typenames=(typedef_record("t", 50),)), "t", "^type index 50 out of range$"),
    "negative typedef index": (
        dict(_types=words(prim(7)), _typenames=(typedef_record("t", -3),)), "t", "^type index -3 out of range$"),
    "array without its length word": (
        dict(_types=words(prim(7), op("ARRAY", 0)), _typenames=(typedef_record("t", 1),)), "t",
        "^type index 2 out of range$"),
    "negative array length": (
        dict(_types=words(prim(7), op("ARRAY", 0), -1), _typenames=(typedef_record("t", 1),)), "t",
        "^array length -1 out of range$"),
    "function without its end": (
        dict(_types=words(prim(7), op("PTR", 2), op("FUNCTION", 0), prim(7)), _typenames=(typedef_record("t", 1),)),
        "t", "function type without its end"),
    "record index past the struct table": (
        dict(_types=words(op("RECORD", 5)), _typenames=(typedef_record("t", 0),)), "t",
        "^struct/union index 5 out of range$"),
    "enum index past the enum table": (
        dict(_types=words(op("ENUM", 3)), _typenames=(typedef_record("t", 0),)), "t", "^enum index 3 out of range$"),
    "typedef opcode past the typedef table": (
        dict(_types=words(op("TYPEDEF", 9)), _typenames=(typedef_record("t", 0),)), "t",
        "^typedef index 9 out of range$"),
    "struct slot past the end": (
        dict(_types=words(prim(7)), _struct_unions=((struct_record("s", 40),),)), "struct s",
        "^type index 40 out of range$"),
    "field type past the end": (
        dict(_types=words(op("RECORD", 0)), _struct_unions=((struct_record("s", 0), field_record("a", op("SKIP", 7))),)),
        "struct s", "^type index 7 out of range$"),
    "enum slot past the end": (
        dict(_types=words(prim(7)), _enums=(enum_record("e", 12, 7, []),)), "enum e", "^type index 12 out of range$"),
    "enumerator without its global": (
        dict(_types=words(op("ENUM", 0)), _enums=(enum_record("e", 0, 7, ["A"]),)), "enum e",
        "^enumerator 'A' of 'enum e' has no entry in the type tables$"),
    "unsorted struct table": (
        dict(_types=words(op("RECORD", 0)), _typenames=(typedef_record("t", 0),),
             _struct_unions=((struct_record("c", 0),), (struct_record("a", 0),), (struct_record("b", 0),))),
        "t", "^lost a struct/union!$"),
}


@pytest.mark.parametrize("tables, text, message", MALFORMED.values(), ids=MALFORMED.keys())
def test_malformed_tables_raise_ffi_error(FFI, tables, text, message):
    ffi = FFI(_version=0x2601, **tables)
    with pytest.raises(ffi.error, match=message):
        realize(ffi, text)


@pytest.mark.parametrize("types, text, error, message", [
    (words(4), "t", NotImplementedError, "^op=4$"),
    (words(op("BITS", 0)), "t", NotImplementedError, "^op=19$"),
    (words(prim(52)), "t", NotImplementedError, "^prim=52$"),
    (words(prim(-1)), "t", None, "unexpected size"),
    (words(prim(-3)), "t", None, "'long double'"),
    (words(op("FUNCTION", 1), prim(7), op("FUNCTION_END", 4)), "t *", None, "^abi number 4 not supported$"),
])
def test_bad_opcodes(FFI, types, text, error, message):
    ffi = FFI(_version=0x2601, _types=types, _typenames=(typedef_record("t", 0),))
    with pytest.raises(error or ffi.error, match=message):
        ffi.typeof(text)


def test_field_opcode_must_be_skip_or_bits(FFI):
    ffi = FFI(_version=0x2601, _types=words(op("RECORD", 0), prim(7)),
              _struct_unions=((struct_record("s", 0), field_record("a", op("PTR", 1), 0)),))
    with pytest.raises(NotImplementedError, match="^field op=3$"):
        ffi.new("struct s *")


def test_a_failed_layout_is_tried_again(FFI):
    ffi = FFI(_version=0x2601, _types=words(op("RECORD", 0), op("RECORD", 1)),
              _struct_unions=((struct_record("a", 0), field_record("b", op("SKIP", 1))),
                              (struct_record("b", 1), field_record("a", op("SKIP", 0)))))
    for _ in range(2):
        with pytest.raises(ffi.error, match="contains itself"):
            ffi.typeof("struct a")


RECORDS = {
    "global too short": dict(_globals=(b"\0\0", 0)),
    "global not bytes": dict(_globals=(bytearray(global_record("g", op("INT_CONSTANT"))), 0)),
    "global of a bytes subclass": dict(_globals=(type("B", (bytes,), {})(global_record("g", 31)), 0)),
    "globals without their values": dict(_globals=(global_record("g", op("INT_CONSTANT")),)),
    "struct record too short": dict(_struct_unions=((b"\0\0\0\0\0\0",),)),
    "struct entry not a tuple": dict(_struct_unions=(struct_record("s", 0),)),
    "struct entry empty": dict(_struct_unions=((),)),
    "field record too short": dict(_struct_unions=((struct_record("s", 0), b"\0\0"),)),
    "bit-field record too short": dict(_struct_unions=((struct_record("s", 0), words(op("BITS", 0)) + b"\0"),)),
    "fields after an opaque struct": dict(_struct_unions=((struct_record("s", 0, SU_OPAQUE), field_record("a", prim(7))),)),
    "fields after an external struct": dict(_struct_unions=((struct_record("s", 0, SU_EXTERNAL),
                                                              field_record("a", prim(7))),)),
    "enum record too short": dict(_enums=(b"\0" * 7,)),
    "enum record a str": dict(_enums=("enum",)),
    "typedef record too short": dict(_typenames=(b"\0\0\0",)),
    "include not an FFI": dict(_includes=(object(),)),
}


@pytest.mark.parametrize("tables", RECORDS.values(), ids=RECORDS.keys())
def test_malformed_records_are_refused(FFI, tables):
    with pytest.raises(FFI.error):
        FFI(_version=0x2601, _types=words(prim(7)), **tables)


REFUSED_LATE = {
    "struct record too short": dict(_struct_unions=((b"\0" * 6,),)),
    "enum record too short": dict(_enums=(b"\0" * 7,)),
    "typedef record too short": dict(_typenames=(b"\0\0\0",)),
    "include not an FFI": dict(_includes=(object(),)),
}


@pytest.mark.parametrize("bad", REFUSED_LATE.values(), ids=REFUSED_LATE.keys())
def test_a_refused_init_leaves_an_ffi_without_tables(FFI, bad):
    """The FFI outlives its refused __init__; what was built before the bad
    record pointed into records only the call held."""
    import gc
    ffi = FFI.__new__(FFI)
    tables = {**point_tables().kwargs(), **bad}
    with pytest.raises(FFI.error):
        ffi.__init__(**tables)
    del tables
    gc.collect()
    assert ffi.list_types() == ([], [], [])
    with pytest.raises(AttributeError):
        ffi.integer_const("N")
    with pytest.raises(ffi.error, match="^undefined struct/union name"):
        ffi.typeof("struct point")
    assert ffi.sizeof("int") == 4


def test_texts_looked_up_before_init_are_read_again_with_the_tables(FFI):
    ffi = FFI.__new__(FFI)
    assert ffi.typeof("bool").cname == "_Bool"
    t = Tables()
    t.typedef("bool", t.type(prim(7)))
    ffi.__init__(**t.kwargs())
    assert ffi.typeof("bool").cname == "int"


def test_enum_record_without_enumerators(FFI):
    ffi = FFI(_version=0x2601, _types=words(op("ENUM", 0)), _enums=(words(0, 7) + b"e",))
    assert ffi.typeof("enum e").elements == {}


def test_truncated_records_fuzzed(FFI):
    """Every prefix of every record of a full table: refused or accepted,
    and what is accepted realizes or raises, never more."""
    full = point_tables().kwargs()
    for key in ("_globals", "_struct_unions", "_enums", "_typenames"):
        items = full[key]
        for i, item in enumerate(items):
            records = item if isinstance(item, tuple) else (item,)
            for k, rec in enumerate(records):
                if not isinstance(rec, bytes):
                    continue
                for cut in range(len(rec)):
                    short = records[:k] + (rec[:cut],) + records[k + 1:]
                    patched = items[:i] + ((short if isinstance(item, tuple) else short[0]),) + items[i + 1:]
                    try:
                        ffi = FFI(**{**full, key: patched})
                    except FFI.error:
                        continue
                    for text in ("struct point", "struct mixed", "union num", "enum color", "point_t", "int[N]"):
                        try:
                            realize(ffi, text)
                        except (FFI.error, NotImplementedError, TypeError, ValueError, OverflowError, KeyError):
                            pass


def test_random_words_never_crash(FFI):
    import random
    rng = random.Random(1234)
    opcodes = [1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21]
    for _ in range(400):
        n = rng.randint(1, 12)
        ws = [((rng.randint(-3, n + 2) << 8) | rng.choice(opcodes)) & 0xFFFFFFFF for _ in range(n)]
        ws = [w - (1 << 32) if w >= 1 << 31 else w for w in ws]
        ffi = FFI(_version=0x2601, _types=words(*ws),
                  _typenames=tuple(typedef_record(f"t{i}", i) for i in range(n)),
                  _struct_unions=((struct_record("s", rng.randint(-1, n)), field_record("a", op("SKIP", rng.randint(-1, n)))),),
                  _enums=(enum_record("e", rng.randint(-1, n), rng.choice([7, 8, -1, 60]), []),))
        for i in range(n):
            try:
                ffi.typeof(f"t{i}")
                ffi.sizeof(f"t{i}")
            except (FFI.error, NotImplementedError, TypeError, ValueError, OverflowError, RuntimeError):
                pass


# ---- dlopen and dlclose ----

def cached_names(lib):
    """The names a Lib has built so far: its attribute dict, as the
    collector sees it."""
    import gc
    return [name for ob in gc.get_referents(lib) if isinstance(ob, dict) for name in ob]


LIBC = ctypes.util.find_library("c")


def libc_tables():
    t = Tables()
    INT = t.type(prim(7))
    SIZE = t.type(prim(28))
    CHARP = t.type(op("PTR", t.type(prim(2))))
    STRLEN = t.function(SIZE, [CHARP])
    ABS = t.function(INT, [INT])
    t.global_("strlen", op("DL_FUNC", STRLEN))
    t.global_("abs", op("DL_FUNC", ABS))
    t.global_("optind", op("GLOBAL", INT))
    t.global_("optind_value", op("DLOPEN_CONST", INT))  # no such symbol
    t.global_("nosuch_function_here", op("DL_FUNC", ABS))
    t.global_("nosuch_var", op("GLOBAL", INT))
    t.constant("K", 12)
    return t


def test_dlopen_none_is_the_running_program(FFI):
    ffi = libc_tables().ffi()
    lib = ffi.dlopen(None)
    assert repr(lib) == "<Lib object for '<None>'>"
    assert lib.strlen(b"hello") == 5
    assert lib.abs(-3) == 3
    assert ffi.typeof(lib.strlen) is ffi.typeof("size_t(*)(char *)")
    assert lib.K == 12


@pytest.mark.skipif(not LIBC, reason="no C library to find")
def test_dlopen_by_path_and_variables(FFI):
    ffi = libc_tables().ffi()
    lib = ffi.dlopen(LIBC)
    saved = lib.optind
    try:
        lib.optind = 7
        assert lib.optind == 7
        assert ffi.addressof(lib, "optind")[0] == 7
    finally:
        lib.optind = saved
    ffi.dlclose(lib)


def test_missing_symbols(FFI):
    ffi = libc_tables().ffi()
    lib = ffi.dlopen(None)
    with pytest.raises(ffi.error, match="^symbol 'nosuch_function_here' not found in library '<None>': "):
        lib.nosuch_function_here
    with pytest.raises(ffi.error, match="^symbol 'nosuch_var' not found"):
        lib.nosuch_var
    with pytest.raises(ffi.error, match="^symbol 'optind_value' not found"):
        lib.optind_value


def test_dlclose_twice_and_the_closed_lib(FFI):
    ffi = libc_tables().ffi()
    lib = ffi.dlopen(None)
    assert lib.abs(-1) == 1
    ffi.dlclose(lib)
    ffi.dlclose(lib)
    with pytest.raises(ffi.error, match="^library '<None>' has been closed$"):
        lib.abs
    assert lib.K == 12


def test_a_function_keeps_its_library_loaded(FFI, c_library):
    import gc
    path = str(c_library("int f(int x) { return x + 1; }\n"))

    def mapped():
        with open("/proc/self/maps") as maps:
            return path in maps.read()
    t = Tables()
    INT = t.type(prim(7))
    t.global_("f", op("DL_FUNC", t.function(INT, [INT])))
    ffi = t.ffi()
    f = ffi.dlopen(path).f
    gc.collect()
    assert mapped()  # checked before the call: a call into unmapped code would crash the run
    assert f(1) == 2
    del f
    gc.collect()
    assert not mapped()


def test_dlopen_argument_forms(FFI):
    ffi = FFI()
    with pytest.raises(RuntimeError, match=r"^cannot call dlopen\(NULL\)$"):
        ffi.dlopen(ffi.cast("void *", 0))
    with pytest.raises(TypeError, match="^dlopen\\(\\) takes a file name or 'void \\*' handle, not 'int \\*'$"):
        ffi.dlopen(ffi.new("int *"))
    with pytest.raises(OSError, match="^cannot load library '/no/such/lib.so': "):
        ffi.dlopen("/no/such/lib.so")
    with pytest.raises(TypeError):
        ffi.dlclose(ffi)


def test_lib_attributes_of_an_abi_module(FFI):
    ffi = libc_tables().ffi()
    lib = ffi.dlopen(None)
    assert lib.__name__ == "<None>.lib"
    assert "optind" not in lib.__all__
    assert "strlen" in lib.__all__
    assert "optind" in dir(lib)
    with pytest.raises(AttributeError, match="^cannot write to function or constant 'strlen'$"):
        lib.strlen = 1
    with pytest.raises(AttributeError, match="^C attribute cannot be deleted$"):
        del lib.strlen
    with pytest.raises(AttributeError, match="^ligo library '<None>' has no function, constant or global variable named 'zzz'$"):
        lib.zzz
    with pytest.raises(AttributeError, match="has no function"):
        del lib.zzz


ENTRIES = {
    "builtin function without an entry point": (op("BUILTIN_NOARGS", 0), "has no entry point"),
    "non-integer constant without a getter": (op("CONSTANT", 1), "has no getter"),
    "variable without its address function": (op("GLOBAL_FN", 1), "has no address function"),
    "extern Python function of a non-function type": (op("PY_EXTERN", 1), "must have a function pointer type"),
    "global of a type past the end": (op("GLOBAL", 77), "^type index 77 out of range$"),
    "function of a type past the end": (op("DL_FUNC", 77), "^type index 77 out of range$"),
    "function of a non-function type": (op("DL_FUNC", 1), "is not a function in the type table"),
}


@pytest.mark.parametrize("type_op, message", ENTRIES.values(), ids=ENTRIES.keys())
def test_malformed_global_entries(FFI, type_op, message):
    ffi = FFI(_version=0x2601, _types=words(op("FUNCTION", 1), prim(7), op("FUNCTION_END", 0)),
              _globals=(global_record("abs", type_op), 0))
    lib = ffi.dlopen(None)
    with pytest.raises(ffi.error, match=message):
        lib.abs


def test_unknown_global_opcode(FFI):
    ffi = FFI(_version=0x2601, _types=words(prim(7)), _globals=(global_record("abs", op("PRIM", 0)), 0))
    with pytest.raises(NotImplementedError, match="^in lib_build_attr: op=1$"):
        ffi.dlopen(None).abs


def test_included_ffi_without_a_lib_gives_its_integer_constants(FFI):
    base = Tables()
    base.constant("B", 9)
    t = libc_tables()
    lib = t.ffi(_includes=(base.ffi(),)).dlopen(None)
    assert lib.B == 9
    assert cached_names(lib) == ["B"]
