"""Module initialisation, the C type descriptors, the unique-type cache and
the size, alignment, name and offset queries."""

import gc

import pytest


def test_module_attributes(backend):
    names = ["CLibrary", "CType", "CField", "_CDataBase", "__CDataOwn", "__CDataOwnGC",
             "__CDataFromBuf", "__CDataGCP", "__CData_iterator", "buffer", "FFI", "Lib",
             "__FFIGlobSupport"]
    for name in names:
        assert getattr(backend, name).__name__ == name
    assert backend.__version__ == "2.1.1"
    assert backend.FFI_DEFAULT_ABI == backend.FFI_CDECL
    assert (backend.RTLD_NOW, backend.FFI.RTLD_NOW, backend.RTLD_LAZY, backend.RTLD_GLOBAL) == (2, 2, 1, 256)
    assert backend._get_types() == (backend._CDataBase, backend.CType)
    assert backend.FFI.CData is backend._CDataBase
    assert backend.FFI.CType is backend.CType
    assert backend.FFI.buffer is backend.buffer
    assert backend._CDataBase.__dict__["__name__"] == "<cdata>"
    assert backend._CDataBase.__dict__["__module__"] == "_ligo_backend"
    d = {}
    backend._get_common_types(d)
    assert d == {"FILE": "struct _IO_FILE", "bool": "_Bool"}


def test_capsule_and_exported_copy_routine(backend):
    import ctypes
    assert type(backend._C_API).__name__ == "PyCapsule"
    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype, get_name.argtypes = ctypes.c_char_p, [ctypes.py_object]
    assert get_name(backend._C_API) == b"ligo"
    lib = ctypes.CDLL(backend.__file__)
    src, dst = ctypes.create_string_buffer(b"abcd"), ctypes.create_string_buffer(4)
    lib._ligo_memcpy(dst, src, ctypes.c_size_t(4))
    assert dst.raw == b"abcd"


def test_null_and_error(backend):
    null = backend.FFI.NULL
    assert repr(null) == "<cdata 'void *' NULL>"
    assert backend.typeof(null).cname == "void *"
    err = backend.FFI.error
    assert issubclass(err, Exception)
    assert (err.__module__, err.__name__) == ("ffi", "error")


@pytest.mark.parametrize("version, ok", [("3.13.0 (main)", True), ("3.1", True), ("3.9.7", False),
                                         ("2.7.18", False)])
def test_interpreter_version_check(run_isolated, version, ok):
    r = run_isolated(f"""
        import sys
        sys.version = {version!r}
        try:
            import _ligo_backend
            print("imported")
        except ImportError as e:
            print("refused:", e)
    """)
    assert r.returncode == 0, r.stderr
    expected = "imported" if ok else "refused: this module was compiled for Python 3.1"
    assert r.stdout.strip() == expected


def test_unique_cache_gives_one_live_object(backend, t):
    p = backend.new_pointer_type(t.int)
    assert backend.new_pointer_type(t.int) is p
    assert backend.new_primitive_type("int") is t.int
    assert backend.new_void_type() is t.void
    a = backend.new_array_type(p, 3)
    assert backend.new_array_type(p, 3) is a
    assert backend.new_array_type(p, 4) is not a
    assert backend.new_struct_type("struct s") is not backend.new_struct_type("struct s")


def test_unique_cache_forgets_dead_types(run_isolated):
    r = run_isolated("""
        import gc, weakref, _ligo_backend as b
        s = b.new_struct_type("struct tmp")
        p = b.new_pointer_type(s)
        ref = weakref.ref(p)
        del p
        gc.collect()
        assert ref() is None
        p2 = b.new_pointer_type(s)
        assert b.new_pointer_type(s) is p2
        # A primitive type goes as any other, and its name then makes a new one.
        ref = weakref.ref(b.new_primitive_type("unsigned short"))
        gc.collect()
        assert ref() is None
        us = b.new_primitive_type("unsigned short")
        assert b.new_primitive_type("unsigned short") is us and us.cname == "unsigned short"
        ip = b.new_pointer_type(b.new_primitive_type("int"))
        for i in range(1000):
            b.new_array_type(ip, i)
        print("ok")
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


def test_unique_cache_forgets_types_the_collector_frees(run_isolated):
    # Slicing a pointer caches its open array type on it, and the array type
    # refers back to the pointer type: only the cycle collector frees them.
    r = run_isolated("""
        import gc, weakref, _ligo_backend as b
        s = b.new_struct_type("struct cyc")
        b.complete_struct_or_union(s, [("x", b.new_primitive_type("int"))])
        p = b.new_pointer_type(s)
        b.newp(b.new_array_type(p, 2))[0:1]
        refs = [weakref.ref(p), weakref.ref(b.new_array_type(p, None))]
        del p
        gc.collect()
        print([ref() is None for ref in refs])
        again = b.new_pointer_type(s)
        print(b.new_pointer_type(s) is again, b.new_array_type(again, None).item is s)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["[True,", "True]", "True", "True"]


def test_pointer_type_rebuilt_after_it_died_is_a_whole_new_type(backend, t):
    import weakref
    s = t.struct("struct rebuilt", [("x", t.int)])
    first = backend.new_pointer_type(s)
    ref = weakref.ref(first)
    del first
    assert ref() is None
    again = backend.new_pointer_type(s)
    assert backend.new_pointer_type(s) is again
    assert (again.kind, again.cname, again.item) == ("pointer", "struct rebuilt *", s)
    assert backend.newp(again, {"x": 7}).x == 7
    # A pointer to it keeps it alive through its item, and the pair goes
    # together; both then come back new.
    pp = backend.new_pointer_type(backend.new_pointer_type(t.char16_t))
    assert backend.new_pointer_type(t.char16_t) is pp.item
    refs = [weakref.ref(pp), weakref.ref(pp.item)]
    del pp
    assert [r() for r in refs] == [None, None]
    pp = backend.new_pointer_type(backend.new_pointer_type(t.char16_t))
    assert pp.cname == "char16_t * *"
    assert backend.new_pointer_type(pp.item) is pp


def test_weak_reference_callbacks_of_a_dying_pointer_type(backend):
    import weakref
    b = backend
    item = [b.new_struct_type("struct dying")]
    rebuilt = []

    def callback(_):
        # The dying type is out of the cache already: this builds a new one.
        rebuilt.append(b.new_pointer_type(item[0]))
        # and drops the last other reference to its item, which the dying
        # type releases after this returns.
        del item[0]

    p = b.new_pointer_type(item[0])
    ref = weakref.ref(p, callback)
    s_ref = weakref.ref(p.item)
    del p
    assert ref() is None
    [fresh] = rebuilt
    assert fresh.cname == "struct dying *"
    assert b.new_pointer_type(fresh.item) is fresh
    assert s_ref() is fresh.item
    del rebuilt[:], fresh
    assert s_ref() is None


def test_unique_cache_churn_against_a_model(backend, t):
    # Many keys of one, two and several words coming and going: each live
    # type is found again, and each dropped one comes back as a new object.
    import random
    import weakref
    b = backend
    rng = random.Random(7)
    items = [t.struct(f"struct churn{i}", [("x", t.int)]) for i in range(350)]
    pointers = [b.new_pointer_type(s) for s in items[300:]]  # kept throughout
    builders = [
        ("pointer", lambda i: b.new_pointer_type(items[i])),
        ("array", lambda i: b.new_array_type(pointers[i % 50], i)),
        ("function", lambda i: b.new_function_type(tuple(pointers[j] for j in range(i % 7)),
                                                   pointers[i // 7 % 50])),
    ]
    kept, dead = {}, {}
    for step in range(20000):
        kind, build = rng.choice(builders)
        key = (kind, rng.randrange(300))
        if key in kept:
            assert build(key[1]) is kept[key]
            if rng.random() < 0.5:
                dead[key] = weakref.ref(kept.pop(key))
                assert dead[key]() is None
        else:
            ct = build(key[1])
            if key in dead:
                assert dead.pop(key)() is None
            if rng.random() < 0.6:
                kept[key] = ct
            del ct
    for (kind, i), ct in kept.items():
        assert dict(builders)[kind](i) is ct


def test_unique_cache_across_threads(backend, t):
    import sys
    import threading
    b = backend
    shared = [t.struct(f"struct threaded{i}", [("x", t.int)]) for i in range(8)]
    failures = []

    def work(seed):
        held = {}
        for k in range(3000):
            s = shared[(seed + k) % len(shared)]
            p = b.new_pointer_type(s)
            if s in held and held[s] is not p:
                failures.append((seed, k))
            if k % 3 == 0:
                held[s] = p
            elif k % 3 == 1:
                held.pop(s, None)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=work, args=(n,)) for n in range(6)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
    finally:
        sys.setswitchinterval(interval)
    assert failures == []


def test_long_chain_of_pointer_types_is_freed(run_isolated):
    # Each level holds the only reference to the one below. Past the
    # interpreter's C recursion headroom the trashcan defers a level and hands
    # it back to the deallocator later: every level is freed and forgotten by
    # the cache once.
    r = run_isolated("""
        import weakref, _ligo_backend as b
        base = b.new_primitive_type("int")
        ct = base
        for i in range(12000):
            ct = b.new_pointer_type(ct)
        bottom = weakref.ref(b.new_pointer_type(base))
        del ct
        print(bottom() is None, b.new_pointer_type(b.new_pointer_type(base)).cname)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[0] == "True int * *"


# A struct whose fields lead back to it (through a pointer, an array of
# pointers, a function pointer's argument) is a cycle through its fields:
# the collector frees it once nothing else holds it, and a field held from
# outside keeps it whole.
@pytest.mark.parametrize("field", ["sp", "b.new_array_type(b.new_pointer_type(sp), 3)",
                                   "b.new_function_type((sp,), i)", "b.new_pointer_type(sp)"])
def test_structs_that_refer_to_themselves_are_collected(backend, field):
    import gc
    import weakref
    b, i = backend, backend.new_primitive_type("int")
    s = b.new_struct_type("struct self")
    sp = b.new_pointer_type(s)
    b.complete_struct_or_union(s, [("v", i), ("next", eval(field))])
    refs = [weakref.ref(s), weakref.ref(sp)]
    del s, sp
    gc.collect()
    assert [r() for r in refs] == [None, None]
    s = b.new_struct_type("struct held")
    sp = b.new_pointer_type(s)
    b.complete_struct_or_union(s, [("v", i), ("next", sp)])
    held = s.fields[1][1]
    ref = weakref.ref(s)
    del s, sp
    gc.collect()
    assert ref() is not None
    p = b.newp(held.type, {"v": 3, "next": b.cast(held.type, 0)})
    assert (p.v, b.typeof(p.next).cname) == (3, "struct held *")


@pytest.mark.parametrize("name, args, kwargs, exc, message", [
    ("new_primitive_type", (), {}, TypeError, "new_primitive_type() takes exactly 1 argument (0 given)"),
    ("new_primitive_type", ("a", "b"), {}, TypeError, "new_primitive_type() takes exactly 1 argument (2 given)"),
    ("new_primitive_type", (1,), {}, TypeError, "new_primitive_type() argument 1 must be str, not int"),
    ("new_primitive_type", ("in\0t",), {}, ValueError, "embedded null character"),
    ("new_primitive_type", ("int",), {"x": 1}, TypeError, "new_primitive_type() takes no keyword arguments"),
    ("new_primitive_type", ("integer",), {}, KeyError, "'integer'"),
    ("new_pointer_type", (), {}, TypeError, "new_pointer_type() takes exactly 1 argument (0 given)"),
    ("new_pointer_type", (1,), {}, TypeError, "new_pointer_type() argument 1 must be _ligo_backend.CType, not int"),
    ("new_pointer_type", (), {"item": 1}, TypeError, "new_pointer_type() takes no keyword arguments"),
    ("new_array_type", ("P",), {}, TypeError, "new_array_type() takes exactly 2 arguments (1 given)"),
    ("new_array_type", (1, 2), {}, TypeError, "new_array_type() argument 1 must be _ligo_backend.CType, not int"),
    ("new_array_type", ("P", 1, 2), {}, TypeError, "new_array_type() takes exactly 2 arguments (3 given)"),
    ("new_array_type", ("P", -1), {}, ValueError, "negative array length"),
    ("new_array_type", ("P", "x"), {}, TypeError, "'str' object cannot be interpreted as an integer"),
    ("newp", (), {}, TypeError, "newp() takes at least 1 argument (0 given)"),
    ("newp", ("P", 1, 2), {}, TypeError, "newp() takes at most 2 arguments (3 given)"),
])
def test_hand_parsed_arguments_are_refused_as_the_argument_parser_would(backend, t, name, args, kwargs,
                                                                         exc, message):
    args = tuple(t.intp if a == "P" else a for a in args)
    with pytest.raises(exc) as info:
        getattr(backend, name)(*args, **kwargs)
    assert str(info.value) == message


def test_void_type_is_not_a_primitive(backend):
    with pytest.raises(KeyError):
        backend.new_primitive_type("void")
    with pytest.raises(KeyError):
        backend.new_primitive_type("integer")


@pytest.mark.parametrize("make, name, kind", [
    (lambda b, t: t.int, "int", "primitive"),
    (lambda b, t: t._Bool, "_Bool", "primitive"),
    (lambda b, t: t.void, "void", "void"),
    (lambda b, t: t.intp, "int *", "pointer"),
    (lambda b, t: t.arr(t.int, 5), "int[5]", "array"),
    (lambda b, t: t.arr(t.int), "int[]", "array"),
    (lambda b, t: t.ptr(t.arr(t.int, 5)), "int(*)[5]", "pointer"),
    (lambda b, t: t.arr(t.ptr(t.arr(t.int, 5)), 3), "int(*[3])[5]", "array"),
    (lambda b, t: b.new_struct_type("struct foo"), "struct foo", "struct"),
    (lambda b, t: b.new_union_type("union bar"), "union bar", "union"),
    (lambda b, t: b.new_enum_type("enum e", ("A",), (1,), t.int), "enum e", "enum"),
])
def test_names_kinds_and_reprs(backend, t, make, name, kind):
    ct = make(backend, t)
    assert (ct.cname, ct.kind, repr(ct)) == (name, kind, f"<ctype '{name}'>")


def test_attributes_by_kind(backend, t):
    a = t.arr(t.int)
    assert (a.length, a.item) == (None, t.int)
    assert t.arr(t.int, 4).length == 4
    assert "item" in dir(t.intp)
    assert "fields" not in dir(t.intp)
    assert t.int.__dir__() == ["kind", "cname"]
    for attr in ("item", "length", "fields", "args", "result", "ellipsis", "abi", "elements", "relements"):
        with pytest.raises(AttributeError, match=f"^{attr}$"):
            getattr(t.int, attr)
    assert backend.new_struct_type("struct foo").fields is None


def test_getcname(backend, t):
    assert backend.getcname(t.intp, "x") == "int *x"
    assert backend.getcname(t.arr(t.int, 5), "(*)") == "int(*)[5]"


def test_pointer_flags_by_item(backend, t):
    # A bytes object is accepted where the item is a one-byte character.
    s = t.struct("struct pf", [("p", t.charp), ("q", t.ptr(t.char16_t))])
    x = backend.newp(t.ptr(s))
    x.p = backend.cast(t.charp, 0)
    with pytest.raises(TypeError):
        x.q = backend.cast(t.charp, 0)
    with pytest.raises(TypeError, match="implicit cast to 'char \\*' from a different pointer type"):
        x.p = backend.cast(t.intp, 0)
    x.p = backend.cast(t.ptr(t.unsigned_char), 0)
    x.p = backend.cast(t.voidp, 0)


def test_array_type_errors(backend, t):
    with pytest.raises(ValueError, match="^negative array length$"):
        backend.new_array_type(t.intp, -1)
    with pytest.raises(OverflowError, match="^array size would overflow a Py_ssize_t$"):
        backend.new_array_type(t.intp, 2**62)
    with pytest.raises(TypeError, match="^first arg must be a pointer ctype$"):
        backend.new_array_type(t.int, 3)
    with pytest.raises(ValueError, match=r"^array item of unknown size: 'void'$"):
        backend.new_array_type(t.voidp, 3)
    with pytest.raises(TypeError):
        backend.new_array_type(t.intp, "3")


def test_size_and_alignment_queries(backend, t):
    assert backend.sizeof(t.long_double) == backend.alignof(t.long_double) == 16
    assert backend.alignof(t.arr(t.double, 3)) == 8
    assert backend.sizeof(t.intp) == backend.alignof(t.intp) == 8
    with pytest.raises(ValueError, match="^ctype 'void' is of unknown alignment$"):
        backend.alignof(t.void)
    with pytest.raises(ValueError, match="^ctype 'struct foo' is of unknown size$"):
        backend.sizeof(backend.new_struct_type("struct foo"))
    with pytest.raises(TypeError, match="^expected a 'ctype' object$"):
        backend.alignof(backend.newp(t.intp))
    with pytest.raises(TypeError, match="^expected a 'cdata' or 'ctype' object$"):
        backend.sizeof(3)
    with pytest.raises(TypeError, match="^expected a 'cdata' object$"):
        backend.typeof(t.int)
    assert backend.sizeof(backend.newp(t.arr(t.int), 7)) == 28
    assert backend.typeof(backend.newp(t.intp)) is t.intp


def test_enum_types(backend, t):
    e = backend.new_enum_type("enum ab", ("A", "B", "C"), (1, 1, -5), t.int)
    assert e.elements == {1: "A", -5: "C"}
    assert e.relements == {"A": 1, "B": 1, "C": -5}
    assert (backend.sizeof(e), e.kind) == (4, "enum")
    assert repr(backend.cast(e, 1)) == "<cdata 'enum ab' 1: A>"
    assert repr(backend.cast(e, 7)) == "<cdata 'enum ab' 7>"
    assert backend.string(backend.cast(e, 1)) == "A"
    assert backend.string(backend.cast(e, 7)) == "7"
    with pytest.raises(OverflowError, match=r"^integer 1099511627776 does not fit 'int'$"):
        backend.new_enum_type("enum big", ("A",), (2**40,), t.int)
    with pytest.raises(ValueError, match="^tuple args must have the same size$"):
        backend.new_enum_type("enum x", ("A",), (), t.int)
    with pytest.raises(TypeError, match="^expected a primitive signed or unsigned base type$"):
        backend.new_enum_type("enum x", ("A",), (1,), t.double)
    with pytest.raises(TypeError, match="^enumerators must be a list of strings$"):
        backend.new_enum_type("enum x", (1,), (1,), t.int)


def test_typeoffsetof(backend, t):
    s = t.struct("struct tof", [("a", t.char), ("b", t.int), ("c", t.int, 3)])
    assert backend.typeoffsetof(s, "b") == (t.int, 4)
    assert backend.typeoffsetof(t.ptr(s), "b") == (t.int, 4)
    with pytest.raises(TypeError, match="^with a field name argument, expected a struct or union ctype$"):
        backend.typeoffsetof(t.ptr(s), "b", 1)
    with pytest.raises(KeyError):
        backend.typeoffsetof(s, "zz")
    with pytest.raises(TypeError, match="^not supported for bitfields$"):
        backend.typeoffsetof(s, "c")
    with pytest.raises(TypeError, match="^struct/union is opaque$"):
        backend.typeoffsetof(backend.new_struct_type("struct op"), "a")
    assert backend.typeoffsetof(t.arr(t.int), 3) == (t.int, 12)
    assert backend.typeoffsetof(t.intp, -2) == (t.int, -8)
    with pytest.raises(TypeError, match="^field name or array index expected$"):
        backend.typeoffsetof(t.intp, 1.5)
    with pytest.raises(TypeError, match="expected an array ctype or a pointer to non-opaque"):
        backend.typeoffsetof(t.voidp, 1)
    with pytest.raises(OverflowError, match="^array offset would overflow a Py_ssize_t$"):
        backend.typeoffsetof(t.intp, 2**62)


def test_ctypes_cannot_be_instantiated_and_survive_gc(backend, t):
    with pytest.raises(TypeError):
        backend.CType()
    s = backend.new_struct_type("struct cyc")
    backend.complete_struct_or_union(s, [("self", backend.new_pointer_type(s))])
    del s
    gc.collect()


def test_deeply_nested_initializers_raise_recursion_error(run_isolated):
    r = run_isolated("""
        import _ligo_backend as b
        ct = b.new_primitive_type("int")
        for i in range(50000):
            s = b.new_struct_type("struct s%d" % i)
            b.complete_struct_or_union(s, [("x", ct)])
            ct = s
        init = 1
        for i in range(50000):
            init = [init]
        try:
            b.newp(b.new_pointer_type(ct), init)
        except RecursionError:
            print("refused")
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "refused"


def test_exports_table(backend, t):
    import ctypes
    api = ctypes.pythonapi
    api.PyCapsule_GetPointer.restype = ctypes.c_void_p
    api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    table = (ctypes.c_void_p * 28).from_address(api.PyCapsule_GetPointer(backend._C_API, b"ligo"))
    assert table[0] is None

    def slot(n, restype, *argtypes):
        return ctypes.PYFUNCTYPE(restype, *argtypes)(table[n])

    int8 = slot(1, ctypes.c_int, ctypes.py_object)
    assert int8(127) == 127
    with pytest.raises(OverflowError, match="^integer 128 does not fit '8-bit int'$"):
        int8(128)
    with pytest.raises(TypeError, match="^an integer is required$"):
        int8(1.0)

    class Five:
        def __int__(self):
            return 5

    assert int8(Five()) == 5
    uint32 = slot(6, ctypes.c_uint, ctypes.py_object)
    with pytest.raises(OverflowError, match="^can't convert negative number to unsigned$"):
        uint32(-1)
    with pytest.raises(OverflowError, match="32-bit unsigned int"):
        uint32(2**32)
    to_bool = slot(22, ctypes.c_bool, ctypes.py_object)
    assert to_bool(True) is True
    with pytest.raises(OverflowError, match="'_Bool'"):
        to_bool(2)
    layout = slot(12, ctypes.py_object, ctypes.POINTER(ctypes.c_ssize_t))
    assert layout((ctypes.c_ssize_t * 4)(8, 4, 0, -1)) == [8, 4, 0]
    to_char16 = slot(26, ctypes.c_int, ctypes.py_object)
    with pytest.raises(TypeError, match="larger-than-0xFFFF character$"):
        to_char16("\U0001F600")
    assert to_char16("\u1234") == 0x1234
    from_char32 = slot(20, ctypes.py_object, ctypes.c_uint32)
    assert from_char32(0x1F600) == "\U0001F600"
    from_pointer = slot(10, ctypes.py_object, ctypes.c_void_p, ctypes.py_object)
    assert repr(from_pointer(None, t.intp)) == "<cdata 'int *' NULL>"
    save, restore = slot(14, None), slot(13, None)
    locate = ctypes.CDLL(None).__errno_location
    locate.restype = ctypes.POINTER(ctypes.c_int)
    errno = locate()
    errno[0] = 7
    save()
    errno[0] = 0
    restore()
    assert errno[0] == 7
