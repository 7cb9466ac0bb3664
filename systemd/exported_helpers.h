// The helper set both modules are built with: errno translation, deadline
// conversion, a path converter, string-vector freeing and a reference clean-up.
// Every module carries its own copy and exports these under their C names.
#pragma once

#include <Python.h>

#include <stdint.h>

#include "native/export.h"

extern "C" {

// r >= 0 is returned as is. A negative errno becomes ValueError with
// invalid_message (for -EINVAL when one is given), MemoryError for -ENOMEM, or
// the OSError subclass of that errno (with path as its file name); returns -1.
NATIVE_EXPORT int set_error(int r, const char *path, const char *invalid_message);

// An absolute CLOCK_MONOTONIC deadline in microseconds ((uint64_t)-1: none) as
// an int of milliseconds left for poll(): -1 for none, 0 when past.
NATIVE_EXPORT PyObject *absolute_timeout(uint64_t t);

// "O&" converter: None gives NULL, anything else the interpreter's path bytes.
NATIVE_EXPORT int Unicode_FSConverter(PyObject *obj, PyObject **result);

// Free the strings of a NULL-terminated vector (strv_free also the vector).
NATIVE_EXPORT char **strv_clear(char **v);
NATIVE_EXPORT char **strv_free(char **v);

// For __attribute__((cleanup)): drops the reference *p holds, if any.
NATIVE_EXPORT void cleanup_Py_DECREFp(PyObject **p);

}  // extern "C"
