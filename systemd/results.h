// Python results of libsystemd calls that return a negative errno on failure,
// for both modules.
#pragma once

#include <Python.h>

#include <stdint.h>

#include "exported_helpers.h"

namespace sdpy {

inline PyObject *none_or_error(int r, const char *invalid_message = nullptr) {
    if (set_error(r, nullptr, invalid_message) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

inline PyObject *bool_or_error(int r) {
    if (set_error(r, nullptr, nullptr) < 0)
        return nullptr;
    return PyBool_FromLong(r);
}

inline PyObject *int_or_error(int r) {
    if (set_error(r, nullptr, nullptr) < 0)
        return nullptr;
    return PyLong_FromLong(r);
}

// A CLOCK_MONOTONIC deadline in microseconds as libsystemd gives it, with
// (uint64_t)-1 for "none" as None.
inline PyObject *deadline_or_none(uint64_t t) {
    if (t == UINT64_MAX)
        Py_RETURN_NONE;
    return PyLong_FromUnsignedLongLong(t);
}

}  // namespace sdpy
