// Scoped ownership of what libsystemd hands out, for both modules.
#pragma once

#include <Python.h>

#include <stdlib.h>

#include <memory>

#include "pyutil.h"

namespace sdpy {

struct FreeDeleter {
    void operator()(void *p) const noexcept { free(p); }
};
// A block from libsystemd's or the C library's allocator.
template <typename T>
using Malloced = std::unique_ptr<T, FreeDeleter>;

struct StrvDeleter {
    void operator()(char **v) const noexcept { strv_free(v); }
};
// A NULL-terminated vector whose strings are owned too.
using Strv = std::unique_ptr<char *[], StrvDeleter>;

// Marks an object as inside a libsystemd call that runs without the
// interpreter lock, and releases the lock for the scope. The flag is only
// read and written with the lock held: it is set before the release and
// cleared after the lock is back, so every other thread sees it while the
// call is running and refuses to touch the handle (see check_idle).
template <typename Object>
class UnlockedCall {
public:
    explicit UnlockedCall(Object *self) noexcept : self_(self) {
        self_->busy = true;
        state_ = PyEval_SaveThread();
    }
    UnlockedCall(const UnlockedCall &) = delete;
    UnlockedCall &operator=(const UnlockedCall &) = delete;
    ~UnlockedCall() {
        PyEval_RestoreThread(state_);
        self_->busy = false;
    }

private:
    Object *self_;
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
