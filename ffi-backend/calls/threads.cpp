// Thread states for threads the interpreter has never seen.
//
// A callback called from a thread that C code started gets a thread state on
// its first entry, and keeps it for every later entry on that thread: a small
// object in the thread state's dict, the canary, ties it to the operating
// system thread. When the thread exits, the thread key's destructor moves the
// canary onto the zombie ring (the thread state is orphaned then: no one may
// delete it from that thread any more); the next first entry of another new
// thread deletes the zombies' thread states under the interpreter lock.
#include "calls/calls.h"

#include "native/compat/python.h"
#include "native/type.h"

#include <pthread.h>

#include <cassert>
#include <cstdlib>

namespace ligo {

namespace {

struct ThreadLocalRecord;

struct ThreadCanaryObj {
    PyObject_HEAD
    ThreadCanaryObj *zombie_prev;  // both NULL while not a zombie
    ThreadCanaryObj *zombie_next;
    PyThreadState *tstate;
    ThreadLocalRecord *tls;  // NULL once the thread has exited
};

// What the thread key holds for a thread that has a canary.
struct ThreadLocalRecord {
    ThreadCanaryObj *local_thread_canary;
};

pthread_key_t thread_key;
bool thread_support_ready = false;

// The ring's links and the canary/record links are shared between exiting
// threads (which do not hold the interpreter lock) and threads that hold it.
PyThread_type_lock ligo_zombie_lock = nullptr;

// The ring's sentinel: only its links are used.
ThreadCanaryObj zombie_ring = {};

class ZombieLock {
public:
    ZombieLock() { PyThread_acquire_lock(ligo_zombie_lock, WAIT_LOCK); }
    ZombieLock(const ZombieLock &) = delete;
    ZombieLock &operator=(const ZombieLock &) = delete;
    ~ZombieLock() { PyThread_release_lock(ligo_zombie_lock); }
};

void unlink_zombie(ThreadCanaryObj *ob) {
    ob->zombie_prev->zombie_next = ob->zombie_next;
    ob->zombie_next->zombie_prev = ob->zombie_prev;
    ob->zombie_prev = nullptr;
    ob->zombie_next = nullptr;
}

void thread_canary_dealloc(ThreadCanaryObj *ob) {
    {
        ZombieLock locked;
        if (ob->zombie_next)
            unlink_zombie(ob);
        if (ob->tls) {
            assert(ob->tls->local_thread_canary == ob);
            ob->tls->local_thread_canary = nullptr;
        }
    }
    PyObject_Free(ob);
}

PyTypeObject ThreadCanary_Type = native::static_type({
    .tp_name = "_ligo_backend.thread_canary",
    .tp_basicsize = sizeof(ThreadCanaryObj),
    .tp_dealloc = native::with_self<thread_canary_dealloc>,
    .tp_flags = Py_TPFLAGS_DEFAULT,
});

// The thread key's destructor: runs in the exiting thread, without the
// interpreter lock.
void thread_canary_make_zombie(void *record) {
    auto *tls = static_cast<ThreadLocalRecord *>(record);
    {
        ZombieLock locked;
        if (ThreadCanaryObj *ob = tls->local_thread_canary) {
            ob->tls = nullptr;
            if (ob->zombie_next)
                Py_FatalError("ligo: ThreadCanaryObj is already a zombie");
            ob->zombie_next = &zombie_ring;
            ob->zombie_prev = zombie_ring.zombie_prev;
            zombie_ring.zombie_prev->zombie_next = ob;
            zombie_ring.zombie_prev = ob;
        }
    }
    free(tls);
}

// Deletes the thread states of exited threads. Clearing one drops its dict,
// and with it the canary, whose deallocator takes the lock itself.
void free_zombies() {
    for (;;) {
        PyThreadState *tstate;
        {
            ZombieLock locked;
            ThreadCanaryObj *ob = zombie_ring.zombie_next;
            if (ob == &zombie_ring)
                return;
            unlink_zombie(ob);
            tstate = ob->tstate;
            if (!tstate)
                Py_FatalError("ligo: invalid ThreadCanaryObj->tstate");
        }
        PyThreadState_Clear(tstate);
        native::disown_gilstate_binding(tstate);
        PyThreadState_Delete(tstate);
    }
}

// Ties the calling thread's new thread state to the thread's lifetime. When
// that cannot be done the thread state simply lives until the caller's
// release, as any other would.
void register_canary(PyThreadState *ts) {
    auto *tls = static_cast<ThreadLocalRecord *>(pthread_getspecific(thread_key));
    if (!tls) {
        tls = static_cast<ThreadLocalRecord *>(calloc(1, sizeof(ThreadLocalRecord)));
        if (!tls)
            return;
        if (pthread_setspecific(thread_key, tls) != 0) {
            free(tls);
            return;
        }
    }
    PyObject *dict = PyThreadState_GetDict();  // borrowed
    ThreadCanaryObj *ob = dict ? PyObject_New(ThreadCanaryObj, &ThreadCanary_Type) : nullptr;
    if (!ob) {
        PyErr_Clear();
        return;
    }
    ob->zombie_prev = nullptr;
    ob->zombie_next = nullptr;
    ob->tstate = ts;
    ob->tls = tls;
    if (PyDict_SetItemString(dict, "ligo.thread.canary", as_object(ob)) < 0) {
        PyErr_Clear();
        ob->tls = nullptr;  // so that its deallocator leaves the record alone
        Py_DECREF(ob);
        return;
    }
    Py_DECREF(ob);
    assert(Py_REFCNT(ob) == 1);
    {
        ZombieLock locked;
        tls->local_thread_canary = ob;
    }
    // One count more than the caller will release: the thread state outlives
    // this entry.
    [[maybe_unused]] PyGILState_STATE again = PyGILState_Ensure();
    assert(again == PyGILState_LOCKED);
}

}  // namespace

PyGILState_STATE gil_ensure() {
    if (PyGILState_GetThisThreadState())
        return PyGILState_Ensure();
    PyGILState_STATE state = PyGILState_Ensure();
    assert(state == PyGILState_UNLOCKED);
    PyThreadState *ts = PyGILState_GetThisThreadState();
    assert(ts);
    free_zombies();
    register_canary(ts);
    assert(PyGILState_GetThisThreadState() == ts);
    return state;
}

// Once per process: the key's destructor and the ring outlive any module
// object, and a second ring would strand the zombies of the first.
int init_thread_support() {
    if (thread_support_ready)
        return 0;
    if (PyType_Ready(&ThreadCanary_Type) < 0)
        return -1;
    if (pthread_key_create(&thread_key, thread_canary_make_zombie) != 0) {
        PyErr_SetString(PyExc_OSError, "pthread_key_create() failed");
        return -1;
    }
    zombie_ring.zombie_prev = &zombie_ring;
    zombie_ring.zombie_next = &zombie_ring;
    // The lock is a block of the interpreter's raw allocator: it fails only
    // for want of memory.
    ligo_zombie_lock = PyThread_allocate_lock();
    if (!ligo_zombie_lock) {
        pthread_key_delete(thread_key);
        PyErr_NoMemory();
        return -1;
    }
    thread_support_ready = true;
    return 0;
}

}  // namespace ligo
