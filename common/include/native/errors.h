// Error-return helpers. Entry points return NULL or -1 with an exception set;
// C++ exceptions never cross into the interpreter.
#pragma once

#include <Python.h>

#include <cstdarg>
#include <exception>
#include <new>
#include <type_traits>

namespace native {

// The value an entry point of return type T gives back on failure: NULL for
// pointers, false for a bool ("it worked"), -1 for the other numbers.
template <typename T>
constexpr T error_value() noexcept {
    if constexpr (std::is_pointer_v<T>)
        return nullptr;
    else if constexpr (std::is_same_v<T, bool>)
        return false;
    else
        return static_cast<T>(-1);
}

// Sets the Python exception that matches the C++ exception in flight.
// Call only from inside a catch block.
inline void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

// Runs body and turns any C++ exception into a Python one and the error value:
//   return native::guarded([&] { ... return result; });
template <typename F>
auto guarded(F &&body) noexcept -> decltype(body()) {
    using R = decltype(body());
    try {
        return body();
    } catch (...) {
        set_error_from_current_exception();
        if constexpr (!std::is_void_v<R>)
            return error_value<R>();
    }
}

// Sets an exception and yields the error value, for one-line failure returns:
//   return native::fail<PyObject *>(PyExc_TypeError, "expected %s", name);
// The compiler checks the format as printf's. A message that formats objects
// with the interpreter's own conversions (%R %S %U %A %V) calls PyErr_Format.
template <typename T>
[[gnu::format(printf, 2, 3)]] T fail(PyObject *type, const char *format, ...) noexcept {
    va_list arguments;
    va_start(arguments, format);
    PyErr_FormatV(type, format, arguments);
    va_end(arguments);
    return error_value<T>();
}

}  // namespace native
