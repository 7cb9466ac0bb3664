"""Compiled modules over static type tables (the C test modules beside these
tests): binding them, realizing their tables, and their Lib objects."""

import importlib
import sys

import pytest


@pytest.fixture(scope="module")
def basic(backend):
    import ligo_test_basic
    return ligo_test_basic


@pytest.fixture(scope="module")
def ffi(basic):
    return basic.ffi


@pytest.fixture(scope="module")
def lib(basic):
    return basic.lib


# ---- binding ----

@pytest.mark.parametrize("module, slots", [
    ("ligo_test_v2601_0", 25),
    ("ligo_test_v2800_0", 25),
    ("ligo_test_v2800_1", 26),
    ("ligo_test_v2801_0", 28),
    ("ligo_test_v2801_1", 28),
    ("ligo_test_v28ff_0", 28),
])
def test_version_rows_copy_their_slots(backend, module, slots):
    m = importlib.import_module(module)
    assert m.lib.slots_filled() == slots
    assert sys.modules[module] is m
    assert sys.modules[module + ".lib"] is m.lib


@pytest.mark.parametrize("module, tag", [("ligo_test_v2600_0", "0x2600"), ("ligo_test_v2900_0", "0x2900")])
def test_unknown_version_tags(backend, module, tag):
    with pytest.raises(ImportError) as info:
        importlib.import_module(module)
    assert str(info.value) == (
        f"ligo extension module '{module}' uses an unknown version tag {tag}. This module might need a more "
        "recent version of ligo than the one currently installed, which is 2.1.1")
    assert module not in sys.modules


def test_descriptor_address_must_not_be_null(backend):
    with pytest.raises(ValueError, match="cannot be NULL"):
        backend._init_ligo_1_0_external_module(0)
    with pytest.raises(TypeError):
        backend._init_ligo_1_0_external_module("0")


def test_lib_is_importable_by_its_dotted_name(basic):
    assert importlib.import_module("ligo_test_basic.lib") is basic.lib
    from ligo_test_basic.lib import add
    assert add(1, 2) == 3


def test_compiled_ffi_refuses_init_and_lists_its_tables(ffi):
    with pytest.raises(ValueError, match="more than once"):
        ffi.__init__()
    assert ffi.list_types() == (
        ["anon_t", "color_t", "e_t", "myint", "point_t"],
        ["bad_offset", "bad_size", "flags", "node", "opaque_s", "packed_s", "point"],
        ["num"])


@pytest.mark.parametrize("include, cause", [
    ("ligo_test_no_such_module", ModuleNotFoundError),
    ("ligo_test_nolib", AttributeError),
    ("ligo_test_notlib", None),
])
def test_failing_include(backend, include, cause):
    module = "ligo_test_include_" + include
    with pytest.raises(ImportError) as info:
        importlib.import_module(module)
    assert str(info.value) == f"while loading {module}: failed to import ffi, lib from {include}"
    assert type(info.value.__cause__) is (cause or type(None))
    assert module not in sys.modules
    assert module + ".lib" not in sys.modules


def test_external_struct_two_includes_deep_is_one_object(backend):
    import ligo_test_base
    import ligo_test_derived
    import ligo_test_mid
    shared = ligo_test_derived.ffi.typeof("struct shared")
    assert shared is ligo_test_base.ffi.typeof("struct shared")
    assert ligo_test_mid.ffi.typeof("struct shared") is shared
    assert ligo_test_derived.ffi.typeof("shared_p").item is shared
    assert ligo_test_derived.ffi.offsetof("struct shared", "b") == 8
    assert ligo_test_derived.ffi.integer_const("BASE_K") == 7


def test_name_of_an_include_is_cached_in_every_lib_on_the_way(backend):
    import gc

    import ligo_test_base
    import ligo_test_derived
    import ligo_test_mid

    def cached(lib):
        return [name for ob in gc.get_referents(lib) if isinstance(ob, dict) for name in ob]

    assert ligo_test_derived.lib.twice(4) == 8
    for m in (ligo_test_derived, ligo_test_mid, ligo_test_base):
        assert "twice" in cached(m.lib)
    assert ligo_test_derived.lib.MID_K == 8
    assert ligo_test_base.lib.__dict__ == {"BASE_K": 7, "twice": ligo_test_base.lib.twice}
    with pytest.raises(AttributeError, match="ligo library 'ligo_test_derived' has no function"):
        ligo_test_derived.lib.nosuch


# ---- realizing the tables ----

def test_struct_layout_from_the_compiler(ffi):
    assert ffi.sizeof("struct point") == 8
    assert ffi.offsetof("point_t", "y") == 4
    assert ffi.typeof("point_t") is ffi.typeof("struct point")
    assert ffi.sizeof("struct packed_s") == 5
    assert ffi.offsetof("struct packed_s", "i") == 1
    assert ffi.sizeof("union num") == 8
    flags = dict(ffi.typeof("struct flags").fields)
    assert (flags["a"].bitsize, flags["b"].bitsize, flags["c"].offset) == (3, 5, 4)
    anon = ffi.typeof("anon_t")
    assert anon.cname == "anon_t"
    assert ffi.offsetof(anon, "l") == 8


def test_lazy_struct_reads_its_fields_on_first_need_and_holds_its_ffi(ffi):
    before = sys.getrefcount(ffi)
    node = ffi.typeof("struct node")
    assert sys.getrefcount(ffi) == before + 1  # held while the fields are pending
    assert ffi.typeof("struct node *").item is node
    n = ffi.new("struct node *", [5])
    assert n.value == 5
    assert n.next == ffi.NULL
    assert sys.getrefcount(ffi) == before
    assert ffi.sizeof(node) == 16


@pytest.mark.parametrize("struct, message", [
    ("bad_offset", "struct bad_offset: wrong offset for field 'b' (cdef says 4, but C compiler says 8). fix it or "
                   "use \"...;\" as the last field in the cdef for struct bad_offset to make it flexible"),
    ("bad_size", "struct bad_size: wrong size for field 'a' (cdef says 4, but C compiler says 8). fix it or use "
                 "\"...;\" as the last field in the cdef for struct bad_size to make it flexible"),
])
def test_tables_that_disagree_with_the_compiler(ffi, struct, message):
    for _ in range(2):  # the fields stay pending: the same error again
        with pytest.raises(ffi.error) as info:
            ffi.new(f"struct {struct} *")
        assert str(info.value) == message


def test_opaque_struct(ffi):
    assert ffi.typeof("struct opaque_s *").item.fields is None
    with pytest.raises(ffi.error, match="don't know the size"):
        ffi.sizeof("struct opaque_s")


def test_enums_and_typedefs(ffi, lib):
    color = ffi.typeof("enum color")
    assert color is ffi.typeof("color_t")
    assert color.elements == {0: "RED", 5: "GREEN", 6: "BLUE"}
    assert color.kind == "enum"
    assert ffi.typeof("enum neg").elements == {-3: "MINUS"}
    assert ffi.typeof("e_t").cname == "e_t"
    assert ffi.typeof("myint") is ffi.typeof("int")
    assert ffi.string(ffi.cast("enum color", 5)) == "GREEN"


def test_integer_constants(ffi, lib):
    assert lib.BIG_U == 0xFFFFFFFFFFFFFFF0
    assert lib.NEG == -42
    assert lib.N == 10
    assert ffi.integer_const("BIG_U") == 0xFFFFFFFFFFFFFFF0
    assert ffi.integer_const("MINUS") == -3
    assert ffi.typeof("int[N]").length == 10
    with pytest.raises(ffi.error, match=r"^the C compiler says 'DISAGREE' is equal to 2147483648 \(0x80000000\), "
                                        "but the cdef disagrees$"):
        lib.DISAGREE
    with pytest.raises(ffi.error, match="^the C compiler says 'DISAGREE_NEG' is equal to -7, but the cdef disagrees$"):
        ffi.integer_const("DISAGREE_NEG")
    with pytest.raises(ffi.error) as info:
        ffi.typeof("int[BIG_U]")
    assert str(info.value).startswith("integer constant too large\n")
    with pytest.raises(ffi.error) as info:
        ffi.typeof("int[NEG]")
    assert str(info.value).startswith("expected a positive integer constant\n")


# ---- the Lib ----

def test_functions(ffi, lib):
    assert lib.add(2, 3) == 5
    assert lib.neg(4) == -4
    origin = lib.get_origin()
    assert (origin.x, origin.y) == (1, 2)
    assert lib.add.__doc__ == "int add(int, int);\n\nLIGO C function from ligo_test_basic.lib"
    assert lib.add is lib.add
    with pytest.raises(OverflowError):
        lib.add(2**40, 1)


def test_functions_stand_for_their_function_pointers(ffi, lib):
    fnptr = ffi.addressof(lib, "add")
    assert ffi.addressof(lib, "add") is fnptr
    assert ffi.typeof(fnptr) is ffi.typeof("int(*)(int, int)")
    assert ffi.typeof(lib.add) is ffi.typeof("int(*)(int, int)")
    assert fnptr(20, 22) == 42
    assert ffi.cast("int(*)(int, int)", lib.add) == fnptr
    assert int(ffi.cast("intptr_t", lib.add)) == int(ffi.cast("intptr_t", fnptr))
    table = ffi.new("int(*[2])(int, int)", [lib.add])
    assert table[0] == fnptr
    with pytest.raises(TypeError):
        ffi.new("int(*[1])(int, int)", [lib.neg])
    with pytest.raises(TypeError):
        ffi.new("int(*[1])(int, int)", [len])
    # Without a direct C entry the built-in itself stands for the function.
    assert ffi.addressof(lib, "no_c_entry") is lib.no_c_entry
    assert lib.no_c_entry() == 5


def test_non_integer_constants(ffi, lib):
    assert lib.PI == 3.25
    assert (lib.ORIGIN.x, lib.ORIGIN.y) == (3, 4)
    with pytest.raises(AttributeError, match="^cannot take the address of the constant 'N'$"):
        ffi.addressof(lib, "N")


def test_global_variables(ffi, lib):
    assert lib.counter == 7
    lib.counter = 9
    assert lib.counter == 9
    p = ffi.addressof(lib, "counter")
    p[0] = 12
    assert lib.counter == 12
    assert lib.dval == 1.5
    with pytest.raises(TypeError):
        lib.counter = "x"
    with pytest.raises(OverflowError):
        lib.counter = 2**40
    assert lib.counter == 12


def test_variable_through_its_address_function(ffi, lib):
    ffi.errno = 0
    assert lib.thread_var == 11
    assert ffi.errno == 33  # the address function's errno is kept for the thread
    lib.thread_var = 4
    assert lib.thread_var == 4
    for _ in range(2):
        with pytest.raises(ffi.error, match="^global variable 'null_var' is at address NULL$"):
            lib.null_var
    with pytest.raises(ffi.error, match="at address NULL"):
        ffi.addressof(lib, "null_var")


def test_variable_of_the_wrong_size(ffi, lib):
    for _ in range(2):
        with pytest.raises(ffi.error, match="^global variable 'wrong_size_var' should be 4 bytes according to the "
                                            "cdef, but is actually 8$"):
            lib.wrong_size_var


def test_names_and_special_attributes(lib):
    variables = {"counter", "dval", "null_var", "thread_var", "wrong_size_var"}
    assert set(dir(lib)) - set(lib.__all__) == variables
    assert lib.__all__[:3] == ["BIG_U", "BLUE", "DISAGREE"]
    assert lib.__name__ == "ligo_test_basic.lib"
    assert lib.__class__ is type(sys)
    assert lib.__loader__ is None
    assert lib.__spec__ is None
    assert repr(lib) == "<Lib object for 'ligo_test_basic'>"
    with pytest.raises(AttributeError, match="^ligo library 'ligo_test_basic' has no function, constant or global "
                                             "variable named 'nosuch'$"):
        lib.nosuch


def test_assignment_and_deletion_errors(lib):
    with pytest.raises(AttributeError, match="^cannot write to function or constant 'add'$"):
        lib.add = 1
    with pytest.raises(AttributeError, match="^cannot write to function or constant 'N'$"):
        lib.N = 1
    for name in ("add", "counter"):
        with pytest.raises(AttributeError, match="^C attribute cannot be deleted$"):
            delattr(lib, name)
    with pytest.raises(AttributeError, match="has no function, constant or global variable named 'nosuch'"):
        del lib.nosuch


def test_lib_has_no_constructor(lib):
    with pytest.raises(TypeError):
        type(lib)()


def test_extern_python_entry(ffi, lib):
    fn = lib.cb_extern
    assert ffi.typeof(fn) is ffi.typeof("int(*)(int, int)")
    assert fn(3, 4) == 12
    decorator = ffi.def_extern("cb_extern")
    with pytest.raises(ffi.error, match=r"^ffi.def_extern\('cb_extern'\): the module has no record of this function$"):
        decorator(lambda a, b: 0)
    with pytest.raises(ffi.error, match="no 'extern \"Python\"' function with this name"):
        ffi.def_extern()(lambda a, b: 0)
