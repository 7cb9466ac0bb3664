"""Callbacks: Python callables behind C function pointers, their errors, their
memory, and the threads they are called on."""

import gc
import random
import struct

import pytest

from unraisable import unraisable_reports


@pytest.fixture(scope="module")
def qsort(backend, t, libc):
    cmp_t = t.fn([t.intp, t.intp], t.int)
    return cmp_t, libc.fn("qsort", [t.voidp, t.size_t, t.size_t, cmp_t], t.void)


@pytest.mark.parametrize("n", [0, 1, 2, 7, 500])
def test_qsort_with_a_python_comparator_agrees_with_sorted(backend, t, qsort, n):
    cmp_t, qsort_fn = qsort
    values = [random.Random(n).randint(-50, 50) for _ in range(n)]
    arr = backend.newp(t.arr(t.int), values)
    calls = []

    def compare(a, b_):
        calls.append(1)
        return (a[0] > b_[0]) - (a[0] < b_[0])

    qsort_fn(arr, n, 4, backend.callback(cmp_t, compare))
    assert list(arr) == sorted(values)
    assert (len(calls) > 0) == (n > 1)


def test_callback_object(backend, t):
    f = t.fn([t.int], t.int)
    fn = lambda x: x + 1  # noqa: E731
    cb = backend.callback(f, fn)
    assert type(cb).__name__ == "__CDataOwnGC"
    assert backend.typeof(cb) is f
    assert repr(cb) == "<cdata 'int(*)(int)' calling %r>" % (fn,)
    assert cb(41) == 42  # called through its own C address
    info, = gc.get_referents(cb)
    assert info[:2] == (f, fn)
    assert info[2] == bytes(8)
    assert info[3] is None


@pytest.mark.parametrize("result, error, encoded", [
    ("short", -1, b"\xff" * 8),
    ("unsigned short", 65535, b"\xff\xff" + bytes(6)),
    ("int", -2, (-2).to_bytes(8, "little", signed=True)),
    ("char", b"\xff", b"\xff" + bytes(7)),
    ("double", 1.5, struct.pack("<d", 1.5)),
    ("float", 2.0, struct.pack("<f", 2.0) + bytes(4)),
    ("long double", 0.5, None),
])
def test_error_values_fill_the_whole_return_slot(backend, t, result, error, encoded):
    rt = t.prim(result)
    cb = backend.callback(t.fn([], rt), lambda: None, error)
    info, = gc.get_referents(cb)
    assert len(info[2]) == max(8, backend.sizeof(rt))
    if encoded is not None:
        assert info[2] == encoded


def test_argument_checks(backend, t):
    f = t.fn([t.int], t.int)
    with pytest.raises(TypeError, match="^expected a function ctype, got 'int'$"):
        backend.callback(t.int, lambda: 0)
    with pytest.raises(TypeError, match="^expected a callable object, not int$"):
        backend.callback(f, 5)
    with pytest.raises(TypeError, match="^expected a callable object for 'onerror', not int$"):
        backend.callback(f, abs, None, 5)
    with pytest.raises(TypeError, match="^callback with the return type 'void' must return None$"):
        backend.callback(t.fn([], t.void), abs, 0)
    with pytest.raises(OverflowError):
        backend.callback(t.fn([], t.short), abs, 2**20)
    with pytest.raises(NotImplementedError, match=r"^int\(\*\)\(int, \.\.\.\): callback with unsupported "
                                                  r"argument or return type or with '\.\.\.'$"):
        backend.callback(t.fn([t.int], t.int, True), abs)
    union = t.struct("union cbu", [("x", t.int)], union=True)
    with pytest.raises(NotImplementedError, match="with '...'"):
        backend.callback(t.fn([union], t.int), abs)
    with pytest.raises(TypeError):
        backend.callback(f, abs, None, None, None)


def test_result_out_of_range_returns_the_error_value(backend, t):
    cb = backend.callback(t.fn([t.int], t.int), lambda x: 2**40)
    with unraisable_reports() as seen:
        assert cb(1) == 0
    assert len(seen) == 1
    assert seen[0][0].startswith("Exception ignored from ligo callback <function ")
    assert seen[0][0].endswith(", trying to convert the result back to C")
    assert seen[0][1] is OverflowError


def boom(*args):
    raise ValueError("boom")


def test_raising_callback_and_onerror(backend, t):
    f = t.fn([t.int], t.int)
    with unraisable_reports() as seen:
        assert backend.callback(f, boom, -1)(5) == -1
    assert seen == [("Exception ignored from ligo callback %r" % (boom,), ValueError)]

    handled = []

    def onerror(exc_type, exc, tb):
        handled.append((exc_type, str(exc), tb is not None))
        return 42

    with unraisable_reports() as seen:
        assert backend.callback(f, boom, -1, onerror)(5) == 42
    assert seen == []
    assert handled == [(ValueError, "boom", True)]

    with unraisable_reports() as seen:
        assert backend.callback(f, boom, -1, lambda *a: None)(5) == -1
    assert seen == []

    def bad_onerror(*args):
        raise KeyError("again")

    with unraisable_reports() as seen:
        assert backend.callback(f, boom, 7, bad_onerror)(5) == 7
    assert seen == [("Exception ignored from ligo callback %r" % (boom,), ValueError),
                    ("Exception ignored during handling of the above exception by 'onerror'", KeyError)]

    with unraisable_reports() as seen:
        assert backend.callback(f, boom, 7, lambda *a: 2**40)(5) == 7
    assert [s[1] for s in seen] == [ValueError, OverflowError]


def test_void_callback_returning_a_value_is_reported(backend, t):
    cb = backend.callback(t.fn([t.int], t.void), lambda x: 1)
    with unraisable_reports() as seen:
        assert cb(1) is None
    assert seen[0][0].endswith(", trying to convert the result back to C")
    assert seen[0][1] is TypeError


def test_raising_callback_from_c_reports_through_the_hook(backend, t, qsort):
    cmp_t, qsort_fn = qsort
    arr = backend.newp(t.arr(t.int), [3, 1, 2])
    with unraisable_reports() as seen:
        qsort_fn(arr, 3, 4, backend.callback(cmp_t, boom, 0))
    assert len(seen) >= 1
    assert {s[1] for s in seen} == {ValueError}


@pytest.mark.parametrize("argtype, value", [
    ("char", b"\x80"), ("signed char", -128), ("unsigned char", 255), ("short", -32768),
    ("unsigned short", 65535), ("int", -2**31), ("unsigned int", 2**32 - 1), ("long", -2**63),
    ("unsigned long long", 2**64 - 1), ("float", 0.5), ("double", -1e300), ("_Bool", True),
])
def test_values_through_a_callback_and_back(backend, t, argtype, value):
    ct = t.prim(argtype)
    got = []
    cb = backend.callback(t.fn([ct], ct), lambda v: got.append(v) or v)
    assert cb(value) == value
    assert got == [value]


def test_long_double_and_pointers_through_a_callback(backend, t):
    ld = t.long_double
    cb = backend.callback(t.fn([ld, t.intp], ld), lambda x, p: float(x) * p[0])
    assert float(cb(1.5, backend.newp(t.intp, 4))) == 6.0
    same = backend.callback(t.fn([t.voidp], t.voidp), lambda p: p)
    null = backend.cast(t.voidp, 0)
    assert same(null) == null


def test_errno_inside_a_callback_is_the_callers(backend, t, load_c):
    lib = load_c("""
        #include <errno.h>
        int errno_through(int (*cb)(void)) { errno = 7; cb(); return errno; }
    """)
    seen = []

    def cb():
        seen.append(backend.get_errno())
        backend.set_errno(9)
        return 0

    through = lib.fn("errno_through", [t.fn([], t.int)], t.int)
    assert through(backend.callback(t.fn([], t.int), cb)) == 9
    assert seen == [7]


def test_a_freed_callback_address_may_be_reused_and_closures_are_returned(backend, t):
    f = t.fn([t.int], t.int)
    before = sum(1 for _ in open("/proc/self/maps"))
    for i in range(50000):
        cb = backend.callback(f, abs)
        del cb
    live = [backend.callback(f, lambda x, i=i: x + i) for i in range(1000)]
    assert [cb(1) for cb in live[::100]] == [1 + i for i in range(0, 1000, 100)]
    del live
    after = sum(1 for _ in open("/proc/self/maps"))
    assert after - before < 100


def test_callback_called_after_the_collector_cleared_it(run_isolated):
    r = run_isolated("""
        import gc, weakref
        import _ligo_backend as b
        i = b.new_primitive_type("int")
        intptr = b.new_primitive_type("intptr_t")
        f = b.new_function_type((i,), i)
        gc.disable()
        gc.collect()
        # cb -> info tuple -> d.get -> d -> cb: of these only cb and d can be
        # cleared, and cb, tracked before d (which its first tracked item
        # tracks), is cleared first. onerror holds x, which the collector does
        # not know: it is freed while cb is cleared, and its weak reference's
        # callback calls cb through its address, which keeps nothing alive.
        d = {}
        x = b.newp(b.new_pointer_type(i), 5)
        cb = b.callback(f, d.get, None, x.__repr__)
        d["cb"] = cb
        again = b.cast(f, int(b.cast(intptr, cb)))
        results = []
        ref = weakref.ref(x, lambda _: results.append(again(5)))
        del d, x, cb
        gc.collect()
        print(results)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["[0]"]
    assert r.stderr.splitlines() == [
        "ligo: a callback was called after the garbage collector cleared it; it returned 0"]


# ---- threads the interpreter has never seen ----

RUN_JOB = """
struct job { void (*fn)(int); int n; };
void *run_job(void *p) { struct job *j = p; for (int i = 0; i < j->n; i++) j->fn(i); return 0; }
"""

# Starts C threads with libc's pthread_create, through the backend's own
# calls; each runs a callback n times.
FOREIGN_THREADS = """
import threading, weakref
import _ligo_backend as b
P = b.new_primitive_type
i, ul = P("int"), P("unsigned long")
voidp = b.new_pointer_type(b.new_void_type())
start_t = b.new_function_type((voidp,), voidp)
cb_t = b.new_function_type((i,), b.new_void_type())
job_t = b.new_struct_type("struct job")
b.complete_struct_or_union(job_t, [("fn", cb_t), ("n", i)])
libc = b.load_library("libc.so.6")
create = libc.load_function(b.new_function_type((b.new_pointer_type(ul), voidp, start_t, voidp), i),
                            "pthread_create")
join = libc.load_function(b.new_function_type((ul, b.new_pointer_type(voidp)), i), "pthread_join")
helper = b.load_library(HELPER)
run_job = helper.load_function(start_t, "run_job")

def run_on_a_new_thread(fn, n):
    cb = b.callback(cb_t, fn)
    job = b.newp(b.new_pointer_type(job_t), {"fn": cb, "n": n})
    tid = b.newp(b.new_pointer_type(ul))
    assert create(tid, b.cast(voidp, 0), run_job, job) == 0
    assert join(tid[0], b.cast(b.new_pointer_type(voidp), 0)) == 0
"""


def test_a_foreign_thread_keeps_one_thread_state_until_the_next_one_comes(run_isolated, c_library):
    r = run_isolated(f"HELPER = {c_library(RUN_JOB)!r}\n" + FOREIGN_THREADS + """
import ctypes
get_dict = ctypes.pythonapi.PyThreadState_GetDict
get_dict.restype = ctypes.c_void_p  # a borrowed reference: py_object would steal it
thread_dict = lambda: ctypes.cast(get_dict(), ctypes.py_object).value
local = threading.local()

class Marker:
    pass

refs, log = [], []

def on_thread(k):
    calls = getattr(local, "calls", 0)  # thread-state storage: counts calls only if it is kept
    local.calls = calls + 1
    if k == 0:
        gone = [r() is None for r in refs]
        local.marker = Marker()
        refs.append(weakref.ref(local.marker))
        log.append(("gone at first entry", gone, "ligo.thread.canary" in thread_dict()))
    log.append((threading.get_ident(), calls))

run_on_a_new_thread(on_thread, 10)
first = [entry for entry in log if isinstance(entry[0], int)]
print(len({ident for ident, _ in first}), first[0][0] != threading.get_ident())
print([calls for _, calls in first])
print("kept after exit:", refs[0]() is not None)
log.clear()
run_on_a_new_thread(on_thread, 3)
print(log[0])
print([calls for ident, calls in log[1:]])
print("second kept:", refs[1]() is not None)
""")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "1 True",
        str(list(range(10))),
        "kept after exit: True",
        "('gone at first entry', [True], True)",
        "[0, 1, 2]",
        "second kept: True",
    ]
    assert r.stderr == ""


def test_foreign_threads_one_after_another(run_isolated, c_library):
    r = run_isolated(f"HELPER = {c_library(RUN_JOB)!r}\n" + FOREIGN_THREADS + """
import gc
total = []
for k in range(200):
    run_on_a_new_thread(lambda n: total.append(n), 5)
gc.collect()
print(len(total), len(threading.enumerate()) < 300)
""")
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["1000", "True"]


def test_python_threads_calling_back(backend, t, qsort):
    import threading
    cmp_t, qsort_fn = qsort
    results = []

    import ctypes
    get_dict = ctypes.pythonapi.PyThreadState_GetDict
    get_dict.restype = ctypes.c_void_p  # a borrowed reference: py_object would steal it
    canaries = []

    def compare(a, b_):
        canaries.append("ligo.thread.canary" in ctypes.cast(get_dict(), ctypes.py_object).value)
        return a[0] - b_[0]

    def work(seed):
        values = [random.Random(seed).randint(0, 99) for _ in range(50)]
        arr = backend.newp(t.arr(t.int), values)
        qsort_fn(arr, 50, 4, backend.callback(cmp_t, compare))
        results.append(list(arr) == sorted(values))

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert results == [True] * 8
    assert set(canaries) == {False}  # threads Python made have thread states of their own


def test_callbacks_work_where_writable_code_is_refused(run_isolated):
    r = run_isolated("""
        import _ligo_backend as b
        P = b.new_primitive_type
        i, ul, l, sz = P("int"), P("unsigned long"), P("long"), P("size_t")
        voidp = b.new_pointer_type(b.new_void_type())
        libc = b.load_library("libc.so.6")
        prctl = libc.load_function(b.new_function_type((i,), i, 1), "prctl")
        PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN = 65, 1
        if prctl(PR_SET_MDWE, b.cast(ul, PR_MDWE_REFUSE_EXEC_GAIN), b.cast(ul, 0), b.cast(ul, 0),
                 b.cast(ul, 0)) != 0:
            print("unsupported")
            raise SystemExit
        mmap = libc.load_function(b.new_function_type((voidp, sz, i, i, i, l), voidp), "mmap")
        rwx = mmap(b.cast(voidp, 0), 4096, 7, 0x22, -1, 0)
        print("rwx refused:", int(b.cast(P("intptr_t"), rwx)) == -1)
        cmp_t = b.new_function_type((b.new_pointer_type(i), b.new_pointer_type(i)), i)
        qsort = libc.load_function(b.new_function_type((voidp, sz, sz, cmp_t), b.new_void_type()), "qsort")
        callbacks = [b.callback(cmp_t, lambda x, y: y[0] - x[0]) for _ in range(300)]
        arr = b.newp(b.new_array_type(b.new_pointer_type(i), None), [3, 1, 2, 5, 4])
        qsort(arr, 5, 4, callbacks[-1])
        print(list(arr))
        with open("/proc/self/maps") as maps:
            print("writable and executable:", [line for line in maps if line.split()[1].startswith("rwx")])
    """)
    assert r.returncode == 0, r.stderr
    if r.stdout.strip() == "unsupported":
        pytest.skip("the kernel has no PR_SET_MDWE")
    assert r.stdout.splitlines() == ["rwx refused: True", "[5, 4, 3, 2, 1]", "writable and executable: []"]


# ---- foreign threads while the interpreter exits ----

SPINNERS = """
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
int Py_IsFinalizing(void);
typedef int (*fn_t)(int, int);
static fn_t target;
static void *spin(void *p) { (void)p; for (int i = 0;; i++) target(i, 1); return 0; }
/* n detached threads calling fn in a loop until the process ends. */
int start_spinners(fn_t fn, int n) {
    pthread_attr_t a;
    pthread_attr_init(&a);
    pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
    target = fn;
    for (int k = 0; k < n; k++) {
        pthread_t t;
        if (pthread_create(&t, &a, spin, 0))
            return -1;
    }
    return 0;
}
/* One call made once the interpreter is finalizing; its result is printed
 * by the time the process exits. */
static pthread_t late;
static void *call_late(void *p) {
    (void)p;
    while (!Py_IsFinalizing())
        usleep(100);
    dprintf(1, "late call: %d\\n", target(2, 3));
    return 0;
}
static void join_late(void) { pthread_join(late, 0); }
int call_once_finalizing(fn_t fn) {
    target = fn;
    if (pthread_create(&late, 0, call_late, 0))
        return -1;
    atexit(join_late);
    return 0;
}
"""

# The helper stays loaded to the end: the threads run its code while the
# interpreter tears the library objects down. A callback is valid only while
# it lives, and C code calls these to the very end: each keeps a reference
# that is never given back.
EXITING = """
import ctypes, sys, time
import _ligo_backend as b
i = b.new_primitive_type("int")
fn_t = b.new_function_type((i, i), i)
helper = b.load_library(HELPER, b.RTLD_NOW | b.RTLD_NODELETE)
start_spinners = helper.load_function(b.new_function_type((fn_t, i), i), "start_spinners")
call_once_finalizing = helper.load_function(b.new_function_type((fn_t,), i), "call_once_finalizing")

def entry(kind, body, error):
    if kind == "extern":
        import ligo_test_extern as m
        m.ffi.def_extern("py_add", error=error)(body)
        return m.lib.py_add
    cb = b.callback(fn_t, body, error)
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(cb))
    return cb
"""

KINDS = {"plain": "return c", "raising": "raise ValueError(c)", "extern": "return c"}


# Python code in the entry gives the lock up (the sleep) with the thread's
# first argument already dropped: ending such a thread at exit must leave the
# references it holds alone.
@pytest.mark.parametrize("kind", KINDS)
def test_exit_while_foreign_threads_are_inside_an_entry(run_isolated, c_library, kind):
    from concurrent.futures import ThreadPoolExecutor
    code = f"HELPER = {c_library(SPINNERS, '-pthread')!r}\n" + EXITING + f"""
def body(a, c):
    del a
    time.sleep(0.0005)
    {KINDS[kind]}
assert start_spinners(entry({kind!r}, body, None), 8) == 0
time.sleep(0.2)
"""
    with ThreadPoolExecutor(4) as pool:
        runs = list(pool.map(lambda _: run_isolated(code), range(8)))
    assert [r.returncode for r in runs] == [0] * 8, runs[0].stderr[-2000:]


@pytest.mark.parametrize("kind, printed, reported", [
    ("plain", "late call: -7", ""),
    ("extern", "late call: 0", 'extern "Python": function py_add() called, but got internal '
                               "exception (shutdown issue?).  Returning 0.\n"),
])
def test_an_entry_once_the_interpreter_is_finalizing_runs_no_python(run_isolated, c_library, kind,
                                                                    printed, reported):
    r = run_isolated(f"HELPER = {c_library(SPINNERS, '-pthread')!r}\n" + EXITING + f"""
def body(a, c):
    print("ran", flush=True)
    return c
assert call_once_finalizing(entry({kind!r}, body, -7)) == 0
""")
    assert r.returncode == 0, r.stderr
    assert r.stdout == printed + "\n"
    assert r.stderr == reported
