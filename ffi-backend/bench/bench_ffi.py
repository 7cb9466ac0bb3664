"""Foreign-function backend: C data access and type building against the
stdlib ctypes doing the same work in the same run.

Type look-ups that hit the backend's type cache (new_pointer_type of int,
new_primitive_type("int")) are set against ctypes.POINTER(c_int), itself a
cache hit, and against the least a cache hit can cost from Python: a call of
a Python function doing one dict look-up. The cache never keeps a type alive:
a pointer type whose result is dropped is built anew by the next call, which
is set against the same ctypes.POINTER hit (ctypes keeps what it built).
Building new types (a struct, a pointer to it and an array of it) is set
against ctypes building the same.
"""

import ctypes
import weakref
from itertools import repeat

import _ligo_backend as b

from harness import Case

N = 1000


def cases():
    c_int = b.new_primitive_type("int")
    c_double = b.new_primitive_type("double")
    int_ptr = b.new_pointer_type(c_int)
    point = b.new_struct_type("struct point")
    b.complete_struct_or_union(point, [("x", c_int), ("y", c_int), ("d", c_double)])
    point_ptr = b.new_pointer_type(point)
    ours_point = b.newp(point_ptr)

    class CPoint(ctypes.Structure):
        _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("d", ctypes.c_double)]

    theirs_point = CPoint()

    # One loop body for both sides: only the object it works on differs (bound
    # as a default so that the loop reads a local, as a hand-written one would).
    def field_loop(p):
        def run(p=p):
            for i in range(N):
                p.x = i
                p.y = p.x
                p.d = 0.5
                p.d
        return run

    int_array = b.new_array_type(int_ptr, N)
    ours_array = b.newp(int_array)
    CIntArray = ctypes.c_int * N
    theirs_array = CIntArray()

    def index_loop(a):
        def run(a=a):
            for i in range(N):
                a[i] = i
            for i in range(N):
                a[i]
        return run

    open_int_array = b.new_array_type(int_ptr, None)

    def newp_ours():
        for _ in range(100):
            b.newp(int_array)
            b.newp(open_int_array, 100)

    def newp_ctypes():
        for _ in range(100):
            CIntArray()
            (ctypes.c_int * 100)()

    # N calls of fn(*args), in a loop that costs the same on either side;
    # `keeps` stays alive as long as the loop (the type a hit finds, whatever
    # other cases a filter leaves out).
    def calls(fn, *args, keeps=None):
        def run(fn=fn, args=args, keeps=keeps):
            for _ in repeat(None, N):
                fn(*args)
        return run

    cache = {"int": int_ptr}
    key = "int"
    hits = [
        ("new_pointer_type(int)", calls(b.new_pointer_type, c_int, keeps=int_ptr)),
        ('new_primitive_type("int")', calls(b.new_primitive_type, "int")),
    ]
    anchors = [
        ("ctypes.POINTER(c_int)", calls(ctypes.POINTER, ctypes.c_int), 1.5),
        ("lambda: cache[key]", calls(lambda: cache[key]), 3),
    ]
    assert b.new_pointer_type(c_int) is int_ptr
    assert b.new_primitive_type("int") is c_int
    # No one keeps 'unsigned short *': each call builds it and drops it. The
    # floor of that is a call that makes and drops one collector-tracked
    # object and does nothing else: zip() with no iterables.
    c_ushort = b.new_primitive_type("unsigned short")
    assert weakref.ref(b.new_pointer_type(c_ushort))() is None

    def types_ours():
        for _ in range(100):
            s = b.new_struct_type("struct s")
            b.complete_struct_or_union(s, [("a", c_int), ("b", c_double)])
            b.new_array_type(b.new_pointer_type(s), 10)

    def types_ctypes():
        for _ in range(100):
            class S(ctypes.Structure):
                _fields_ = [("a", ctypes.c_int), ("b", ctypes.c_double)]

            ctypes.POINTER(S)
            S * 10

    return [
        Case("struct fields: 2 writes, 2 reads vs ctypes", field_loop(theirs_point), field_loop(ours_point),
             per=N),
        Case(f"int[{N}]: an item written, then read vs ctypes", index_loop(theirs_array),
             index_loop(ours_array), per=N),
        Case(f"newp int[{N}] and int[100] vs ctypes", newp_ctypes, newp_ours, per=100),
    ] + [
        Case(f"{hit} hit vs {anchor}", anchor_loop, hit_loop, goal=goal, per=N)
        for hit, hit_loop in hits for anchor, anchor_loop, goal in anchors
    ] + [
        Case("new_pointer_type(T), result dropped, vs ctypes.POINTER(c_int)",
             calls(ctypes.POINTER, ctypes.c_int), calls(b.new_pointer_type, c_ushort), goal=2.5, per=N),
        Case("floor: zip() makes and drops one tracked object, vs ctypes.POINTER(c_int)",
             calls(ctypes.POINTER, ctypes.c_int), calls(zip), per=N),
    ] + [
        Case("new struct, pointer and array types vs ctypes", types_ctypes, types_ours, per=100),
    ]
