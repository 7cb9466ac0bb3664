"""FFI objects: the declaration parser's results and messages as a user sees
them, the type cache, and the methods."""

import threading
import time

import pytest

from abi_tables import Tables, op, prim


@pytest.fixture
def ffi(backend):
    return backend.FFI()


@pytest.mark.parametrize("text, name", [
    ("int", "int"),
    ("unsigned", "unsigned int"),
    ("long unsigned long int", "unsigned long long"),
    ("signed char", "signed char"),
    ("long double", "long double"),
    ("const volatile short", "short"),
    ("bool", "_Bool"),
    ("FILE *", "FILE *"),
    ("struct _IO_FILE *", "FILE *"),
    ("size_t", "size_t"),
    ("char32_t *", "char32_t *"),
    ("int *[5]", "int *[5]"),
    ("int (*x)[5]", "int(*)[5]"),
    ("int x[2][3]", "int[2][3]"),
    ("int[0x10]", "int[16]"),
    ("int[010]", "int[8]"),
    ("int[]", "int[]"),
    ("int(*)(char, ...)", "int(*)(char, ...)"),
    ("int(*)(void)", "int(*)()"),
    ("int(*)(int[3], int(int))", "int(*)(int *, int(*)(int))"),
    ("int(__stdcall *)(int)", "int(*)(int)"),
    ("void *(*(*)(int))[4]", "void *(*(*)(int))[4]"),
])
def test_declaration_text_gives_the_type(ffi, text, name):
    assert ffi.getctype(text) == name


def test_calling_convention_gives_the_same_type(ffi):
    assert ffi.typeof("int(__stdcall *)(int)") is ffi.typeof("int(*)(int)")


@pytest.mark.parametrize("text, message, caret", [
    ("int foo bar", "unexpected symbol", 8),
    ("", "identifier expected", 0),
    ("nosuch_t", "undefined type name", 0),
    ("short long", "'long' after 'short'", 6),
    ("int[08]", "invalid number", 4),
    ("int[-1]", "expected a positive integer constant", 4),
    ("int[99999999999999999999]", "number too large", 4),
    ("struct nosuch *", "undefined struct/union name", 7),
    ("int(int", "expected ')'", 7),
])
def test_parse_error_shows_the_text_and_a_caret(ffi, text, message, caret):
    with pytest.raises(ffi.error) as info:
        ffi.typeof(text)
    assert str(info.value) == f"{message}\n{text}\n{' ' * caret}^"


def test_tabs_and_high_bytes_are_echoed_as_space_and_question_marks(ffi):
    with pytest.raises(ffi.error) as info:
        ffi.typeof("int\t*\u00e9")
    # é is two bytes of UTF-8, and the offset counts bytes.
    assert str(info.value) == "unexpected symbol\nint *??\n     ^"


def test_embedded_nul_is_not_the_end_of_the_text(ffi):
    with pytest.raises(ffi.error) as info:
        ffi.typeof("int\0 garbage")
    assert str(info.value).startswith("unexpected symbol\n")


@pytest.mark.parametrize("length, echoed", [(500, True), (501, False)])
def test_long_texts_are_not_echoed(ffi, length, echoed):
    text = "int x" + " " * (length - 7) + " y"
    assert len(text) == length
    with pytest.raises(ffi.error) as info:
        ffi.typeof(text)
    assert ("\n" in str(info.value)) is echoed
    assert str(info.value).startswith("unexpected symbol")


def test_complexity_limit(ffi):
    with pytest.raises(ffi.error, match="^internal type complexity limit reached$"):
        ffi.typeof("int" + "*" * 1200)


def test_realize_recursion_cap_and_its_counter_afterwards(ffi):
    # 1000 nested realizations are allowed: the int and 999 pointers.
    with pytest.raises(RuntimeError, match="^type-building recursion too deep or infinite"):
        ffi.typeof("int" + "*" * 1000)
    assert ffi.typeof("int" + "*" * 999).cname.count("*") == 999


def test_function_type_is_refused_where_a_pointer_is_expected(ffi):
    with pytest.raises(ffi.error, match=r"^the type 'int\(int\)' is a function type, not a pointer-to-function type$"):
        ffi.typeof("int(int)")
    with pytest.raises(ffi.error, match="is a function type"):
        ffi.typeof("int(int)(int)")


def test_type_cache_returns_the_same_object(ffi, backend):
    first = ffi.typeof("int *")
    assert ffi.typeof("int *") is first
    assert ffi.typeof("int*") is first
    assert ffi.typeof("int *") is backend.FFI().typeof("int *")


def test_empty_ffi_knows_primitives_only(ffi):
    assert ffi.list_types() == ([], [], [])
    assert ffi.sizeof("long long") == 8
    for text in ("foo_t", "struct s", "union u", "enum e"):
        with pytest.raises(ffi.error):
            ffi.typeof(text)


@pytest.mark.parametrize("method, arg, expected", [
    ("typeof", "ctype", "expected a string or cdata object, got '_ligo_backend.CType'"),
    ("typeof", b"int", "expected a string or cdata object, got 'bytes'"),
    ("sizeof", 5, "expected a string or ctype object or cdata object, got 'int'"),
])
def test_type_argument_kinds(ffi, method, arg, expected):
    if arg == "ctype":
        arg = ffi.typeof("int")
    with pytest.raises(TypeError) as info:
        getattr(ffi, method)(arg)
    assert str(info.value) == expected


def test_addressof_of_a_non_cdata(ffi):
    with pytest.raises(TypeError, match=r"^expected a cdata object, got 'int'$"):
        ffi.addressof(5)


# ---- the methods ----

def test_sizeof_and_alignof(ffi):
    assert ffi.sizeof(ffi.new("int[]", 10)) == 40
    assert ffi.sizeof("int[4]") == 16
    assert ffi.alignof("double") == 8
    assert ffi.alignof(ffi.new("short[2]")) == 2
    with pytest.raises(ffi.error, match=r"^don't know the size of ctype 'int\[\]'$"):
        ffi.sizeof("int[]")


def test_offsetof_walks_fields_pointers_and_indexes():
    t = Tables()
    INT = t.type(prim(7))
    INNER = t.struct("inner", [("a", INT), ("b", INT)])
    ARR = t.array(INNER, 3)
    INNERP = t.type(op("PTR", INNER))
    t.struct("outer", [("x", INT), ("items", ARR), ("p", INNERP)])
    ffi = t.ffi()
    assert ffi.offsetof("struct outer", "items", 2, "b") == 4 + 2 * 8 + 4
    assert ffi.offsetof("struct outer *", "x") == 0
    assert ffi.offsetof("int[10]", -1) == -4
    with pytest.raises(TypeError, match="^with a field name argument, expected a struct or union ctype$"):
        ffi.offsetof("struct outer", "p", "a")
    with pytest.raises(KeyError):
        ffi.offsetof("struct outer", "nosuch")
    with pytest.raises(OverflowError, match="would overflow"):
        ffi.offsetof("int[10]", 2**62)
    with pytest.raises(TypeError, match="^field name or array index expected$"):
        ffi.offsetof("int[10]", 1.5)
    with pytest.raises(TypeError, match="at least 2 arguments"):
        ffi.offsetof("int[10]")


def test_addressof_of_fields_and_items(ffi):
    t = Tables()
    INT = t.type(prim(7))
    t.struct("pair", [("a", INT), ("b", INT)])
    ffi = t.ffi()
    p = ffi.new("struct pair *")
    s = p[0]
    assert ffi.addressof(s) == p
    assert ffi.addressof(s, "b") == ffi.cast("int *", int(ffi.cast("intptr_t", p)) + 4)
    assert ffi.addressof(p, "b") == ffi.addressof(s, "b")
    arr = ffi.new("int[5]")
    assert ffi.typeof(ffi.addressof(arr, 3)) is ffi.typeof("int *")
    with pytest.raises(TypeError, match="^expected a cdata struct/union/array object$"):
        ffi.addressof(p)
    with pytest.raises(TypeError, match="^expected a cdata struct/union/array/pointer object$"):
        ffi.addressof(ffi.cast("int", 1), 1)
    with pytest.raises(TypeError, match="at least 1 argument"):
        ffi.addressof()


def test_cast_new_string_unpack_buffer(ffi):
    assert int(ffi.cast("unsigned char", 257)) == 1
    p = ffi.new("char[]", b"hello")
    assert ffi.string(p) == b"hello"
    assert ffi.string(p, maxlen=2) == b"he"
    assert ffi.unpack(p, 3) == b"hel"
    assert ffi.unpack(ffi.new("int[]", [1, 2, 3]), length=3) == [1, 2, 3]
    assert bytes(ffi.buffer(p)) == b"hello\0"
    assert ffi.new("int *", 7)[0] == 7


def test_from_buffer_defaults_to_char_array(ffi):
    data = bytearray(b"abcd")
    c = ffi.from_buffer(data)
    assert ffi.typeof(c) is ffi.typeof("char[]")
    ints = ffi.from_buffer("int[]", data, require_writable=True)
    ints[0] = 0
    assert data == b"\0\0\0\0"
    with pytest.raises(BufferError):
        ffi.from_buffer("int[]", b"abcd", require_writable=True)


@pytest.mark.parametrize("cdecl, replace_with, expected", [
    ("int", "x", "int x"),
    ("int[5]", "*p", "int(*p)[5]"),
    ("int", "[3]", "int[3]"),
    ("int *", "   ", "int *"),
    ("int", "  y  ", "int y"),
    ("int *", "", "int *"),
    ("int[5]", "\u00e9t\u00e9", "int \u00e9t\u00e9[5]"),
])
def test_getctype(ffi, cdecl, replace_with, expected):
    assert ffi.getctype(cdecl, replace_with) == expected


def test_errno_is_per_thread(ffi):
    ffi.errno = 12
    seen = []
    t = threading.Thread(target=lambda: seen.append(ffi.errno))
    t.start()
    t.join()
    assert seen == [0]
    assert ffi.errno == 12
    ffi.errno = -1
    assert ffi.errno == -1
    with pytest.raises(OverflowError, match="^errno value too large$"):
        ffi.errno = 2**31
    with pytest.raises(TypeError):
        ffi.errno = "x"
    with pytest.raises(SystemError):
        del ffi.errno


def test_init_once_runs_once_across_four_threads(ffi):
    calls = []

    def init():
        calls.append(1)
        time.sleep(0.05)
        return object()

    results = []
    threads = [threading.Thread(target=lambda: results.append(ffi.init_once(init, "tag"))) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(calls) == 1
    assert len(results) == 4
    assert all(r is results[0] for r in results)


def test_init_once_runs_again_after_a_failure(ffi):
    attempts = []

    def init():
        attempts.append(1)
        if len(attempts) == 1:
            raise ValueError("first")
        return "done"

    with pytest.raises(ValueError, match="first"):
        ffi.init_once(init, "t")
    assert ffi.init_once(init, "t") == "done"
    assert ffi.init_once(init, "t") == "done"
    assert len(attempts) == 2


def test_init_once_reentered_for_its_own_tag_raises(ffi):
    def init():
        return ffi.init_once(init, "same")

    with pytest.raises(RuntimeError, match="same tag"):
        ffi.init_once(init, "same")
    assert ffi.init_once(lambda: 5, "same") == 5


def test_init_once_needs_a_hashable_tag(ffi):
    with pytest.raises(TypeError):
        ffi.init_once(lambda: 1, [])


def test_gc_new_handle_from_handle(ffi):
    freed = []
    p = ffi.new("int *", 3)
    g = ffi.gc(p, lambda x: freed.append(x[0]))
    del g
    assert freed == [3]
    obj = object()
    h = ffi.new_handle(obj)
    assert ffi.typeof(h) is ffi.typeof("void *")
    assert ffi.from_handle(h) is obj
    assert ffi.from_handle(ffi.cast("void *", h)) is obj


def test_release_and_memmove(ffi):
    a = ffi.new("char[]", b"abc")
    b = bytearray(3)
    ffi.memmove(b, a, 3)
    assert b == b"abc"
    ffi.release(a)


def test_new_allocator_reaches_the_custom_allocator(ffi):
    blocks = []

    def alloc(size):
        blocks.append(size)
        return ffi.new("char[]", size)

    freed = []
    new = ffi.new_allocator(alloc, lambda p: freed.append(p), should_clear_after_alloc=False)
    assert new.__name__ == "allocator"
    p = new("int[4]", [1, 2, 3, 4])
    assert blocks == [16]
    assert list(p) == [1, 2, 3, 4]
    del p
    assert len(freed) == 1
    with pytest.raises(TypeError, match="^cannot pass 'free' without 'alloc'$"):
        ffi.new_allocator(free=lambda p: None)
    assert ffi.new_allocator()("int *", 5)[0] == 5


def test_callback_and_its_decorator(ffi):
    cb = ffi.callback("int(int, int)", lambda a, b: a * b)
    assert ffi.typeof(cb) is ffi.typeof("int(*)(int, int)")
    assert cb(6, 7) == 42
    decorator = ffi.callback("int(*)(int)", error=-1)
    assert decorator.__name__ == "callback_decorator"
    decorated = decorator(lambda a: a + 1)
    assert ffi.typeof(decorated) is ffi.typeof("int(*)(int)")
    assert decorated(1) == 2


def test_def_extern_returns_its_decorator(ffi):
    decorator = ffi.def_extern()
    assert decorator.__name__ == "def_extern_decorator"
    with pytest.raises(ffi.error, match="no 'extern \"Python\"' function with this name"):
        decorator(lambda: None)


def test_integer_const_and_list_types():
    t = Tables()
    INT = t.type(prim(7))
    t.constant("K", -5)
    t.constant("Z", 0)
    t.constant("U", 2**64 - 1)
    t.global_("v", op("GLOBAL", INT))
    t.struct("s", [("a", INT)])
    t.struct("$anon", [("a", INT)])
    t.struct("u", [("a", INT)], flags=1)
    t.typedef("myint", INT)
    ffi = t.ffi()
    assert ffi.integer_const("K") == -5
    assert ffi.integer_const("Z") == 0
    assert ffi.integer_const("U") == 2**64 - 1
    with pytest.raises(AttributeError, match="^integer constant 'nosuch' not found$"):
        ffi.integer_const("nosuch")
    with pytest.raises(ffi.error, match="must be fetched from its original 'lib' object"):
        ffi.integer_const("v")
    assert ffi.list_types() == (["myint"], ["s"], ["u"])


def test_ffi_class_attributes(backend, ffi):
    assert ffi.NULL == ffi.cast("void *", 0)
    assert ffi.error is backend.FFI.error
    assert ffi.CType is backend.CType
    assert ffi.RTLD_NOW == backend.RTLD_NOW


def test_ffi_can_be_subclassed(backend):
    class My(backend.FFI):
        pass

    assert My().sizeof("int") == 4
