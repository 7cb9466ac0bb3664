// Scoped ownership of what libsystemd hands out, for both modules.
#pragma once

#include <Python.h>

#include <stdlib.h>

#include <systemd/sd-journal.h>
#include <systemd/sd-login.h>

#include <memory>

#include "exported_helpers.h"
#include "native/handle.h"

namespace sdpy {

inline void free_block(void *p) noexcept { free(p); }

// An open journal and a login monitor: nothing else closes them.
using Journal = native::Handle<sd_journal, sd_journal_close>;
using LoginMonitor = native::Handle<sd_login_monitor, sd_login_monitor_unref>;
// A block from libsystemd's or the C library's allocator.
template <typename T>
using Malloced = native::Handle<T, free_block>;
// A NULL-terminated vector whose strings are owned too.
using Strv = native::Handle<char *, strv_free>;

namespace detail {
template <typename Member>
struct MemberOf;
template <typename Object, typename Type>
struct MemberOf<Type Object::*> {
    using Record = Object;
};
}  // namespace detail

// tp_new and tp_dealloc of an object record with a holder in it: the
// interpreter allocates and frees the record's memory, the holder is made in
// that memory (empty) as the object is, and destroyed, releasing what it
// holds, before the memory goes.
template <auto Holder>
PyObject *new_holding(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    using Record = typename detail::MemberOf<decltype(Holder)>::Record;
    PyObject *self = PyType_GenericNew(type, args, kwds);
    if (self)
        std::construct_at(&(reinterpret_cast<Record *>(self)->*Holder));
    return self;
}

template <auto Holder>
void dealloc_holding(typename detail::MemberOf<decltype(Holder)>::Record *self) {
    std::destroy_at(&(self->*Holder));
    Py_TYPE(self)->tp_free(self);
}

// Marks an object as in use by this thread for the scope, with the interpreter
// lock held throughout. The flag is only read and written with the lock held,
// and each claim follows a check_idle with no Python code in between, so only
// one claim holds it at a time and clearing it at the end releases that one.
// A scope that runs Python code (argument conversions) between its check and
// its libsystemd call claims the object across both, so that no other thread
// starts, and no callback reaches, a call on the handle meanwhile.
template <typename Object>
class Claim {
public:
    explicit Claim(Object *self) noexcept : self_(self) { self_->busy = true; }
    Claim(const Claim &) = delete;
    Claim &operator=(const Claim &) = delete;
    ~Claim() { self_->busy = false; }

private:
    Object *self_;
};

// Marks an object as inside a libsystemd call that runs without the
// interpreter lock, and releases the lock for the scope. The flag is set
// before the release and cleared after the lock is back, so every other
// thread sees it while the call is running and refuses to touch the handle
// (see check_idle). Inside a Claim, release the lock with a plain
// native::GilRelease instead: this scope would clear the claim's mark.
template <typename Object>
class UnlockedCall {
public:
    explicit UnlockedCall(Object *self) noexcept : claim_(self), state_(PyEval_SaveThread()) {}
    UnlockedCall(const UnlockedCall &) = delete;
    UnlockedCall &operator=(const UnlockedCall &) = delete;
    ~UnlockedCall() { PyEval_RestoreThread(state_); }

private:
    Claim<Object> claim_;  // made first and destroyed last: set before, cleared after
    PyThreadState *state_;
};

// False with RuntimeError set when another thread is inside an unlocked call
// on the object: libsystemd's handles are not thread-safe, so closing or using
// one under a running call would free or corrupt it.
template <typename Object>
inline bool check_idle(Object *self, const char *what) noexcept {
    if (!self->busy)
        return true;
    PyErr_Format(PyExc_RuntimeError, "%s is in use by another thread", what);
    return false;
}

}  // namespace sdpy
