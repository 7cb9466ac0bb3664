"""Foreign-function backend: C data access and type building against the
stdlib ctypes doing the same work in the same run."""

import ctypes

import _ligo_backend as b

from run import Case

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

    def types_ours():
        for i in range(100):
            b.new_pointer_type(c_int)
            b.new_pointer_type(point)
            s = b.new_struct_type("struct s")
            b.complete_struct_or_union(s, [("a", c_int), ("b", c_double)])

    def types_ctypes():
        for i in range(100):
            ctypes.POINTER(ctypes.c_int)
            ctypes.POINTER(CPoint)

            class S(ctypes.Structure):
                _fields_ = [("a", ctypes.c_int), ("b", ctypes.c_double)]

    return [
        Case("struct field write/read (x1000)", field_loop(theirs_point), field_loop(ours_point), number=20),
        Case("int[1000] index write+read", index_loop(theirs_array), index_loop(ours_array), number=20),
        Case("newp int[1000] and int[100] (x100)", newp_ctypes, newp_ours, number=20),
        Case("pointer and struct types (x100)", types_ctypes, types_ours, number=5),
    ]
