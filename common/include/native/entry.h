// Entries from C into Python.
//
// A C library calls back into a module (a GLib closure or destroy notify, a
// libdbus filter, a libffi closure) on any thread, with or without the
// interpreter lock, maybe while this thread has a Python exception on its way
// up. Each such entry runs inside a CallbackEntry, which
//   - takes the lock (PyGILState_Ensure) and gives it back on the way out,
//   - sets aside an exception already pending and puts it back afterwards,
//   - turns a C++ exception of the body into a Python one (MemoryError for
//     std::bad_alloc), and
//   - hands what the body raised to the entry's error policy (OnError): it
//     never reaches the C caller by accident.
//
// A callback that is an entry from its first line is written for the entry,
// which it takes as its first parameter, and the library is given
// native::callback of it, a function of the signature the library calls:
//
//     gboolean source_check(native::CallbackEntry &, GSource *source) { ... }
//     GSourceFuncs funcs = {.check = native::callback<source_check>, ...};
//
// Such a body has no signature the library could call, so a callback that
// leaves out its entry does not compile. A callback that must do something
// before the lock is taken opens the entry itself and runs the rest inside:
//
//     native::CallbackEntry entry(native::OnError::unraisable);
//     entry.run([&] { ... });
#pragma once

#include <Python.h>

#include <type_traits>
#include <utility>

#include "native/errors.h"

namespace native {

// What becomes of an exception an entry raised and did not handle.
enum class OnError {
    // Printed with PyErr_Print.
    print,
    // Reported with PyErr_WriteUnraisable, naming the entry's context.
    unraisable,
    // Left pending for the Python code that made the C call this entry comes
    // from, when that code looks for it on return (it made the call inside an
    // ErrorCheckedCall). Otherwise, or when an exception was already pending
    // on entry (it comes first), reported as unraisable.
    pending,
};

namespace detail {

// Whether the innermost C call this thread is waiting in was made by code
// that looks for a Python error once it returns. Every entry starts its
// Python code with no such call. (Static TLS of the module: read on every
// entry, it must cost no look-up of its own.)
inline thread_local bool caller_checks_errors __attribute__((tls_model("initial-exec"))) = false;

}  // namespace detail

// Around a C call after which the caller raises a pending Python error: an
// entry of policy `pending` reached from inside the call leaves its error for
// the caller.
class ErrorCheckedCall {
public:
    ErrorCheckedCall() noexcept : saved_(std::exchange(detail::caller_checks_errors, true)) {}
    ErrorCheckedCall(const ErrorCheckedCall &) = delete;
    ErrorCheckedCall &operator=(const ErrorCheckedCall &) = delete;
    ~ErrorCheckedCall() { detail::caller_checks_errors = saved_; }

private:
    bool saved_;
};

class CallbackEntry {
public:
    explicit CallbackEntry(OnError policy = OnError::print) noexcept
        : state_(PyGILState_Ensure()), set_aside_(PyErr_GetRaisedException()),
          caller_checks_(std::exchange(detail::caller_checks_errors, false)), policy_(policy) {}
    CallbackEntry(const CallbackEntry &) = delete;
    CallbackEntry &operator=(const CallbackEntry &) = delete;
    ~CallbackEntry() {
        if (PyErr_Occurred()) {
            if (policy_ == OnError::print)
                PyErr_Print();
            else if (policy_ == OnError::unraisable || !caller_checks_ || set_aside_)
                PyErr_WriteUnraisable(context_);
        }
        if (set_aside_)
            PyErr_SetRaisedException(set_aside_);
        detail::caller_checks_errors = caller_checks_;
        Py_XDECREF(context_);
        PyGILState_Release(state_);
    }

    // Whether this thread had an exception pending when C called back.
    bool had_pending() const noexcept { return set_aside_ != nullptr; }
    // What an unraisable report of the entry's exception names.
    void failed_in(PyObject *context) noexcept { Py_XSETREF(context_, Py_XNewRef(context)); }

    // Runs body inside the entry; a C++ exception it throws becomes a Python
    // one for the policy, and fallback the result.
    template <typename F>
        requires std::is_void_v<std::invoke_result_t<F &>>
    void run(F &&body) noexcept {
        try {
            body();
        } catch (...) {
            set_error_from_current_exception();
        }
    }
    template <typename F, typename R = std::invoke_result_t<F &>>
        requires(!std::is_void_v<R>)
    R run(F &&body, R fallback = R()) noexcept {
        try {
            return body();
        } catch (...) {
            set_error_from_current_exception();
            return fallback;
        }
    }

private:
    PyGILState_STATE state_;
    PyObject *set_aside_;
    PyObject *context_ = nullptr;
    bool caller_checks_;
    OnError policy_;
};

namespace detail {

template <auto Body, OnError Policy, auto Gate, typename Fn = decltype(Body)>
struct Callback;

template <auto Body, OnError Policy, auto Gate, typename R, typename... Args>
struct Callback<Body, Policy, Gate, R (*)(CallbackEntry &, Args...)> {
    static R call(Args... args) noexcept {
        if constexpr (!std::is_null_pointer_v<decltype(Gate)>) {
            if (!Gate())
                return R();
        }
        CallbackEntry entry(Policy);
        if constexpr (std::is_void_v<R>)
            entry.run([&] { Body(entry, args...); });
        else
            return entry.run([&] { return Body(entry, args...); });
    }
};

template <auto Body, OnError Policy, auto Gate, typename R, typename... Args>
struct Callback<Body, Policy, Gate, R (*)(CallbackEntry &, Args...) noexcept>
    : Callback<Body, Policy, Gate, R (*)(CallbackEntry &, Args...)> {};

}  // namespace detail

// The C callback that runs Body(entry, arguments...) inside an entry of the
// policy; on a C++ exception it returns the zero of its result. Gate, when
// given, is asked first: false returns that zero without entering (a module
// that takes no lock once the interpreter is finalizing says so here).
template <auto Body, OnError Policy = OnError::print, auto Gate = nullptr>
inline constexpr auto callback = &detail::Callback<Body, Policy, Gate>::call;

}  // namespace native
