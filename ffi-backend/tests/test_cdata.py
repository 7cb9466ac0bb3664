"""C data objects: representations, lifetimes and the operations they share."""

import gc
import math

import pytest


def test_representations(backend, t):
    assert repr(backend.cast(t.intp, 0)) == "<cdata 'int *' NULL>"
    assert repr(backend.cast(t.int, 42)) == "<cdata 'int' 42>"
    assert repr(backend.cast(t.long_double, 1.5)) == "<cdata 'long double' 1.500000E+00>"
    a = backend.newp(t.arr(t.int, 4))
    assert repr(a) == "<cdata 'int[4]' owning 16 bytes>"
    assert repr(a[0:3]) == "<cdata 'int[]' sliced length 3>"
    s = t.struct("struct r", [("x", t.int)])
    p = backend.newp(t.ptr(s))
    assert repr(p) == "<cdata 'struct r *' owning 4 bytes>"
    view = backend.cast(t.ptr(s), p)
    assert repr(view[0]).startswith("<cdata 'struct r &' 0x")
    assert repr(backend.cast(t.char, b"A")) == "<cdata 'char' b'A'>"


def test_pointer_arithmetic(backend, t):
    a = backend.newp(t.arr(t.int, 10))
    p = backend.cast(t.intp, a)
    q = p + 3
    assert int(backend.cast(t.prim("intptr_t"), q)) - int(backend.cast(t.prim("intptr_t"), p)) == 12
    assert (1 + p) == (p + 1)
    assert q - p == 3
    assert (q - 1) - p == 2
    assert p - a == 0
    assert (a + 2) - p == 2
    with pytest.raises(TypeError):
        1 - p
    with pytest.raises(TypeError, match=r"^cannot subtract cdata 'int\[10\]' and cdata 'int \*'$"):
        a - p
    odd = backend.cast(t.intp, int(backend.cast(t.prim("intptr_t"), p)) + 10)
    with pytest.raises(ValueError, match="not a multiple of the item size"):
        odd - p
    v = backend.cast(t.voidp, p)
    assert (v + 5) - v == 5
    with pytest.raises(TypeError, match=r"^cannot add a cdata 'int' and a number$"):
        backend.cast(t.int, 1) + 1
    with pytest.raises(TypeError, match=r"^ctype 'struct inc \*' points to items of unknown size$"):
        backend.cast(t.ptr(backend.new_struct_type("struct inc")), 0) + 1
    with pytest.raises(TypeError):
        p + p


def test_number_conversions(backend, t):
    assert int(backend.cast(t.char, b"A")) == 65
    b = int(backend.cast(t._Bool, 1))
    assert b == 1
    assert type(b) is int
    assert int(backend.cast(t.double, 2.9)) == 2
    assert int(backend.cast(t.signed_char, -3)) == -3
    assert int(backend.cast(t.wchar_t, -1)) == -1
    assert float(backend.cast(t.float, 1.5)) == 1.5
    assert float(backend.cast(t.long_double, 0.25)) == 0.25
    c = backend.cast(t.prim("_ligo_double_complex_t"), 1 + 2j)
    assert complex(c) == 1 + 2j
    assert bool(c)
    assert complex(backend.cast(t.prim("_ligo_float_complex_t"), 3j)) == 3j
    with pytest.raises(TypeError, match=r"^int\(\) not supported on cdata 'int \*'$"):
        int(backend.cast(t.intp, 0))
    with pytest.raises(TypeError, match=r"^float\(\) not supported on cdata 'int'$"):
        float(backend.cast(t.int, 1))
    with pytest.raises(TypeError, match=r"^complex\(\) not supported on cdata 'int'$"):
        backend.cast(t.int, 1).__complex__()
    assert bool(backend.cast(t.double, math.nan))
    assert not bool(backend.cast(t.double, 0.0))
    assert not bool(backend.cast(t.int, 0))
    assert not bool(backend.cast(t.intp, 0))
    assert bool(backend.cast(t.intp, 8))


def test_comparison_and_hash(backend, t):
    five = backend.cast(t.int, 5)
    assert five == 5
    assert hash(five) == hash(5)
    assert five < 6
    assert five != 4
    assert backend.cast(t.char, b"x") == b"x"
    a = backend.newp(t.arr(t.int, 2))
    p = backend.cast(t.intp, a)
    v = backend.cast(t.voidp, a)
    assert p == v
    assert hash(p) == hash(v)
    assert p != p + 1
    assert p < p + 1
    assert (p == 5) is False
    with pytest.raises(NotImplementedError, match="^cannot use <cdata 'long double'> in a comparison$"):
        backend.cast(t.long_double, 1.0) == 1.0


def test_indexing(backend, t):
    owned = backend.newp(t.intp, 7)
    assert owned[0] == 7
    with pytest.raises(IndexError, match=r"^cdata 'int \*' can only be indexed by 0$"):
        owned[1]
    a = backend.newp(t.arr(t.int, 3), [1, 2, 3])
    p = backend.cast(t.intp, a) + 1
    assert (p[-1], p[0], p[1]) == (1, 2, 3)
    p[1] = 30
    assert list(a) == [1, 2, 30]
    with pytest.raises(IndexError, match=r"^index too large for cdata 'int\[3\]' \(expected 3 < 3\)$"):
        a[3]
    with pytest.raises(IndexError, match="^negative index$"):
        a[-1]
    with pytest.raises(TypeError, match=r"^'del x\[n\]' not supported for cdata objects$"):
        del a[0]
    with pytest.raises(TypeError, match=r"^cdata of type 'int' cannot be indexed$"):
        backend.cast(t.int, 0)[0]
    with pytest.raises(TypeError, match=r"^cdata of type 'int' has no len\(\)$"):
        len(backend.cast(t.int, 0))
    with pytest.raises(IndexError):
        a[2**70]


@pytest.mark.parametrize("expr", ["null[0]", "null[0] = 1", "snull.x", "snull.x = 1", "anull[0]",
                                  "list(anull)", "null[0:2] = [1, 2]"])
def test_null_access_is_refused(backend, t, expr):
    s = t.struct("struct nul", [("x", t.int)])
    env = {"null": backend.cast(t.intp, 0), "snull": backend.cast(t.ptr(s), 0),
           "anull": backend.cast(t.arr(t.int, 3), 0)}
    with pytest.raises(RuntimeError, match="^cannot dereference null pointer from cdata '.*'$"):
        exec(expr, env)


def test_items_of_a_void_pointer_cannot_be_assigned(backend, t):
    p = backend.newp_handle(t.voidp, object())
    for store in (lambda: p.__setitem__(0, 1), lambda: p.__setitem__(slice(0, 1), [1])):
        with pytest.raises(TypeError, match="^'void' is opaque$"):
            store()


def test_slicing(backend, t):
    a = backend.newp(t.arr(t.int, 3), [1, 2, 3])
    s = a[0:3]
    assert (len(s), list(s), backend.typeof(s).cname) == (3, [1, 2, 3], "int[]")
    assert backend.typeof(a[1:2]) is backend.typeof(s)
    with pytest.raises(IndexError, match=r"^index too large \(expected 4 <= 3\)$"):
        a[0:4]
    with pytest.raises(IndexError, match="^slice with step not supported$"):
        a[0:2:1]
    with pytest.raises(IndexError, match="^slice start must be specified$"):
        a[:2]
    with pytest.raises(IndexError, match="^slice stop must be specified$"):
        a[1:]
    with pytest.raises(IndexError, match=r"^slice start > stop$"):
        a[2:1]
    a[0:2] = [10, 20]
    assert list(a) == [10, 20, 3]
    with pytest.raises(ValueError, match="^got more than 3 values to unpack$"):
        a[0:3] = [1, 2, 3, 4]
    with pytest.raises(ValueError, match="^need 3 values to unpack, got 2$"):
        a[0:3] = iter([7, 8])
    c = backend.newp(t.arr(t.char, 3))
    c[0:3] = b"abc"
    assert bytes(backend.buffer(c)) == b"abc"
    with pytest.raises(ValueError, match="^need a string of length 3, got 2$"):
        c[0:3] = b"ab"
    b = backend.newp(t.arr(t.int, 3), [4, 5, 6])
    a[0:3] = b[0:3]
    assert list(a) == [4, 5, 6]


def test_iteration(backend, t):
    a = backend.newp(t.arr(t.double), [1.5, 2.5])
    it = iter(a)
    assert type(it).__name__ == "__CData_iterator"
    assert iter(it) is it
    assert list(it) == [1.5, 2.5]
    assert list(it) == []
    with pytest.raises(TypeError, match=r"^cdata 'int \*' does not support iteration$"):
        iter(backend.cast(t.intp, 0))


def test_fields(backend, t):
    s = t.struct("struct foo", [("x", t.int), ("b", t.int, 3), ("u", t.unsigned_int, 3)])
    p = backend.newp(t.ptr(s), {"x": 1})
    p.b = -1
    p.u = 7
    assert (p.x, p.b, p.u) == (1, -1, 7)
    with pytest.raises(AttributeError, match=r"^cdata 'struct foo \*' has no field 'zz'$"):
        p.zz
    with pytest.raises(AttributeError, match=r"^cdata 'struct foo \*' has no field 'zz'$"):
        p.zz = 1
    with pytest.raises(AttributeError, match="^cannot delete struct field$"):
        del p.x
    with pytest.raises(AttributeError, match=r"^cdata 'int' has no attribute 'x'$"):
        backend.cast(t.int, 0).x
    opaque = backend.cast(t.ptr(backend.new_struct_type("struct inc")), 0)
    with pytest.raises(AttributeError, match=r"points to an opaque type: cannot read fields$"):
        opaque.x
    with pytest.raises(AttributeError, match=r"points to an opaque type: cannot write fields$"):
        opaque.x = 1
    assert opaque.__dir__() == []
    assert p.__dir__() == ["x", "b", "u"]
    assert p[0] is p[0]
    # a field named like a method wins over the method
    e = t.struct("struct ent", [("__enter__", t.int)])
    assert backend.newp(t.ptr(e), [3]).__enter__ == 3


def test_variable_length_struct_fields(backend, t):
    s = t.struct("struct vl", [("n", t.int), ("items", t.arr(t.int))])
    p = backend.newp(t.ptr(s), [3, [10, 20, 30]])
    assert (backend.sizeof(p), len(p.items), list(p.items)) == (8, 3, [10, 20, 30])
    assert backend.sizeof(p[0]) == 16
    assert repr(p) == "<cdata 'struct vl *' owning 16 bytes>"
    p.items = [1, 2]
    assert list(p.items) == [1, 2, 30]
    with pytest.raises(IndexError, match=r"^too many initializers for 'int\[\]' \(got 4\)$"):
        p.items = [1, 2, 3, 4]
    with pytest.raises(IndexError):
        p[0].items = backend.newp(t.arr(t.int), 4)
    view = backend.cast(t.ptr(s), p)
    assert backend.typeof(view.items) is t.intp
    q = backend.newp(t.ptr(s), {"n": 1, "items": 5})
    assert len(q.items) == 5
    assert list(q.items) == [0] * 5


def test_context_manager_and_release_rule(backend, t):
    s = t.struct("struct cm", [("x", t.int)])
    p = backend.newp(t.ptr(s), [4])
    with p as same:
        assert same is p
    assert p.x == 4
    with pytest.raises(ValueError, match="^only 'cdata' object from ffi.new"):
        with backend.cast(t.intp, 0):
            pass
    with pytest.raises(ValueError, match="^only 'cdata' object from ffi.new"):
        backend.release(p[0])


def test_gc_destructor_runs_once_and_errors_are_unraisable(backend, t, run_isolated):
    calls = []
    x = backend.newp(t.arr(t.int), 3)
    g = backend.gcp(x, calls.append)
    assert len(g) == 3
    assert backend.typeof(g) is backend.typeof(x)
    backend.release(g)
    backend.release(g)
    del g
    gc.collect()
    assert calls == [x]
    r = run_isolated("""
        import sys, _ligo_backend as b
        seen = []
        sys.unraisablehook = lambda u: seen.append((u.err_msg, type(u.exc_value).__name__))
        def boom(x):
            raise KeyError("x")
        ct = b.new_pointer_type(b.new_primitive_type("int"))
        g = b.gcp(b.newp(ct), boom)
        del g
        assert sys.exc_info() == (None, None, None)
        print(seen[0][0] == "Exception ignored from callback for ffi.gc <cdata 'int *' owning 4 bytes>",
              seen[0][1])
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["True", "KeyError"]


def test_gc_destructor_removal(backend, t):
    calls = []
    x = backend.newp(t.intp)
    g = backend.gcp(x, calls.append)
    assert backend.gcp(g, None) is None
    del g
    gc.collect()
    assert calls == []
    with pytest.raises(TypeError, match="^Can remove destructor only on a object previously returned by ffi.gc"):
        backend.gcp(x, None)


def test_gc_destructor_in_a_cycle(backend, t):
    calls = []

    class Holder:
        pass

    h = Holder()
    h.g = backend.gcp(backend.newp(t.intp), lambda target, h=h: calls.append(1))
    del h
    gc.collect()
    assert len(calls) == 1


def test_handles(backend, t):
    obj = object()
    h = backend.newp_handle(t.voidp, obj)
    assert backend.from_handle(h) is obj
    assert backend.from_handle(backend.cast(t.voidp, h)) is obj
    addr = int(backend.cast(t.prim("uintptr_t"), h))
    assert addr == id(h)
    assert repr(h).startswith("<cdata 'void *' handle to <object object at")
    with pytest.raises(TypeError, match=r"^needs 'void \*', got 'int \*'$"):
        backend.newp_handle(t.intp, obj)
    with pytest.raises(RuntimeError, match=r"^cannot use from_handle\(\) on NULL pointer$"):
        backend.from_handle(backend.FFI.NULL)
    with pytest.raises(TypeError, match=r"out of new_handle\(\), got 'int \*'$"):
        backend.from_handle(backend.cast(t.intp, 0))
    with pytest.raises(TypeError, match="^expected a 'cdata' object$"):
        backend.from_handle(3)


def test_from_handle_of_a_dead_or_foreign_address_is_refused(run_isolated):
    r = run_isolated("""
        import gc, _ligo_backend as b
        vp = b.new_pointer_type(b.new_void_type())
        h = b.newp_handle(vp, [1])
        raw = b.cast(vp, h)
        del h
        gc.collect()
        for addr in (raw, b.cast(vp, 12345), b.cast(vp, b.newp(b.new_pointer_type(b.new_primitive_type("int"))))):
            try:
                b.from_handle(addr)
            except RuntimeError as e:
                print(str(e).startswith("ffi.from_handle() detected that the address passed points to garbage"))
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["True"] * 3


def test_views_do_not_keep_owners_but_owners_do(backend, t):
    import weakref
    a = backend.newp(t.arr(t.int, 4))
    ref = weakref.ref(a)
    s = a[0:2]
    del a
    gc.collect()
    assert ref() is None
    assert len(s) == 2
