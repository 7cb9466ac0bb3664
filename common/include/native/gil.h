// Scoped handling of the interpreter lock.
#pragma once

#include <Python.h>

namespace native {

// Releases the interpreter lock for the lifetime of the scope, around one
// blocking library call. No Python API may be used inside that scope.
class GilRelease {
public:
    GilRelease() noexcept : state_(PyEval_SaveThread()) {}
    GilRelease(const GilRelease &) = delete;
    GilRelease &operator=(const GilRelease &) = delete;
    ~GilRelease() { PyEval_RestoreThread(state_); }

private:
    PyThreadState *state_;
};

// Takes the interpreter lock on a thread that may or may not hold it, for a
// function that can be called without it and hands what it did, an error
// included, to its own caller (setting a GError's exception, say). A callback
// from a C library that runs Python code is an entry instead (entry.h).
class GilAcquire {
public:
    GilAcquire() noexcept : state_(PyGILState_Ensure()) {}
    GilAcquire(const GilAcquire &) = delete;
    GilAcquire &operator=(const GilAcquire &) = delete;
    ~GilAcquire() { PyGILState_Release(state_); }

private:
    PyGILState_STATE state_;
};

}  // namespace native
