"""Foreign-function backend: calling C functions and being called back, against
the stdlib ctypes doing the same work in the same run.

Each C function is declared once on both sides (a function type of ours, argtypes
and restype for ctypes) and called in the same loop: labs, cos, strlen of a
bytes object and zlib's crc32 with its three arguments. qsort sorts the same
1000 ints with a Python comparator on either side. The foreign-thread case has
a C thread of ligo_bench.c call a Python callback 1000 times: the interpreter
has never seen that thread, so ctypes makes and drops a thread state for every
call where the backend keeps one for the thread's life. The extern "Python"
cases have a compiled test module's C function (call_many of
tests/cmodules/extern_python.c) call an extern "Python" function 100,000 times,
against ligo_bench.c's loop calling a ctypes callback as often: once with the
interpreter lock released around the loop on either side (as a compiled
module's wrapper and ctypes.CDLL do), so that every call takes the lock back,
and once with it held throughout (call_many_holding, ctypes.PyDLL).
"""

import ctypes
import random
from itertools import repeat

import _ligo_backend as b
import ligo_test_extern  # a compiled module of the tests, staged beside the backend

from harness import Case, bench_lib_dir, build_dir

N = 1000
SORTED = 1000
ON_THREAD = 1000
EXTERN = 100_000


def calls(fn, *args):
    """N calls of fn(*args), in a loop that costs the same on either side."""
    def run(fn=fn, args=args):
        for _ in repeat(None, N):
            fn(*args)
    return run


def cases():
    P = b.new_primitive_type
    c_int, c_long, c_double, size_t = P("int"), P("long"), P("double"), P("size_t")
    c_uint, c_ulong = P("unsigned int"), P("unsigned long")
    voidp = b.new_pointer_type(b.new_void_type())
    charp = b.new_pointer_type(P("char"))
    ucharp = b.new_pointer_type(P("unsigned char"))
    intp = b.new_pointer_type(c_int)
    fn = lambda args, result: b.new_function_type(tuple(args), result)  # noqa: E731

    libc, libm, libz = (b.load_library(name) for name in ("libc.so.6", "libm.so.6", "libz.so.1"))
    ours = {
        "labs": libc.load_function(fn([c_long], c_long), "labs"),
        "cos": libm.load_function(fn([c_double], c_double), "cos"),
        "strlen": libc.load_function(fn([charp], size_t), "strlen"),
        "crc32": libz.load_function(fn([c_ulong, ucharp, c_uint], c_ulong), "crc32"),
    }
    clibc, clibm, clibz = (ctypes.CDLL(name) for name in ("libc.so.6", "libm.so.6", "libz.so.1"))
    theirs = {"labs": clibc.labs, "cos": clibm.cos, "strlen": clibc.strlen, "crc32": clibz.crc32}
    for name, (args, result) in {
        "labs": ([ctypes.c_long], ctypes.c_long),
        "cos": ([ctypes.c_double], ctypes.c_double),
        "strlen": ([ctypes.c_char_p], ctypes.c_size_t),
        "crc32": ([ctypes.c_ulong, ctypes.c_char_p, ctypes.c_uint], ctypes.c_ulong),
    }.items():
        theirs[name].argtypes, theirs[name].restype = args, result

    text = b"a line of text to measure"
    data = bytes(range(64))
    arguments = {"labs": (-5,), "cos": (0.5,), "strlen": (text,), "crc32": (0, data, len(data))}
    for name, args in arguments.items():
        assert ours[name](*args) == theirs[name](*args), name

    # qsort: the same numbers, copied in before each sort on either side.
    values = [random.Random(1).randint(-10**6, 10**6) for _ in range(SORTED)]
    cmp_t = fn([intp, intp], c_int)
    qsort = libc.load_function(fn([voidp, size_t, size_t, cmp_t], b.new_void_type()), "qsort")
    our_array = b.newp(b.new_array_type(intp, SORTED), values)
    our_source = b.newp(b.new_array_type(intp, SORTED), values)
    our_compare = b.callback(cmp_t, lambda x, y: x[0] - y[0])

    CMP = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int))
    cqsort = clibc.qsort
    cqsort.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t, CMP]
    cqsort.restype = None
    their_array = (ctypes.c_int * SORTED)(*values)
    their_source = (ctypes.c_int * SORTED)(*values)
    their_compare = CMP(lambda x, y: x[0] - y[0])

    def sort_ours():
        b.memmove(our_array, our_source, 4 * SORTED)
        qsort(our_array, SORTED, 4, our_compare)

    def sort_theirs():
        ctypes.memmove(their_array, their_source, 4 * SORTED)
        cqsort(their_array, SORTED, 4, their_compare)

    sort_ours()
    sort_theirs()
    assert list(our_array) == list(their_array) == sorted(values)

    # Callbacks from a thread the interpreter has never seen.
    bench_lib = str(bench_lib_dir() / "libligo_bench.so")
    on_thread_t = fn([c_int], b.new_void_type())
    our_bench = b.load_library(bench_lib)
    run_ours = our_bench.load_function(fn([on_thread_t, c_int], c_int), "ligo_bench_call_on_new_thread")
    seen = []

    def note(i):
        seen.append(i)

    def noop(i):
        pass

    our_note, our_noop = b.callback(on_thread_t, note), b.callback(on_thread_t, noop)
    ON_THREAD_FN = ctypes.CFUNCTYPE(None, ctypes.c_int)
    run_theirs = ctypes.CDLL(bench_lib).ligo_bench_call_on_new_thread
    run_theirs.argtypes, run_theirs.restype = [ON_THREAD_FN, ctypes.c_int], ctypes.c_int
    their_note, their_noop = ON_THREAD_FN(note), ON_THREAD_FN(noop)
    assert run_ours(our_note, 3) == 0
    assert run_theirs(their_note, 3) == 0
    assert seen == [0, 1, 2] * 2

    # extern "Python": the same Python function behind either loop.
    def step(i):
        return i

    ligo_test_extern.ffi.def_extern("py_step")(step)
    STEP_FN = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int)
    their_step = STEP_FN(step)
    extern_loops = []  # (the lock, our loop, theirs)
    for lock, call_many, dll in (("released", ligo_test_extern.lib.call_many, ctypes.CDLL),
                                 ("held", ligo_test_extern.lib.call_many_holding, ctypes.PyDLL)):
        sum_calls = dll(bench_lib).ligo_bench_sum_calls
        sum_calls.argtypes, sum_calls.restype = [STEP_FN, ctypes.c_int], ctypes.c_longlong
        assert call_many(EXTERN) == sum_calls(their_step, EXTERN) == sum(range(EXTERN))
        extern_loops.append((lock, call_many, sum_calls))

    return [
        Case(f"{name}{'(bytes)' if name == 'strlen' else ''}: a C call vs ctypes", calls(theirs[name], *args),
             calls(ours[name], *args), goal=0.6, per=N)
        for name, args in arguments.items()
    ] + [
        Case(f"qsort of {SORTED} ints, Python comparator vs ctypes", sort_theirs, sort_ours, goal=0.6),
        Case(f"{ON_THREAD} callbacks from a new C thread vs ctypes", lambda: run_theirs(their_noop, ON_THREAD),
             lambda: run_ours(our_noop, ON_THREAD), goal=0.3, per=ON_THREAD),
    ] + [
        Case(f"{EXTERN} extern \"Python\" calls, lock {lock}, vs ctypes",
             lambda f=sum_calls: f(their_step, EXTERN), lambda f=call_many: f(EXTERN), goal=0.5, per=EXTERN)
        for lock, call_many, sum_calls in extern_loops
    ]
