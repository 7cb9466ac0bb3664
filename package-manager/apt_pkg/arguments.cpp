// The argument conversions of apt_pkg's fastcall functions.
#include "arguments.h"

#include <climits>
#include <cstring>

namespace aptargs {

namespace {

// The parser's reading of a buffer for "s#" and "y": NULL with its error set
// (the buffer protocol's own, or the parser's "must be ..." text).
const char *read_only_buffer(const Argument &argument, PyObject *value, Py_ssize_t &length) {
    PyBufferProcs *procs = Py_TYPE(value)->tp_as_buffer;
    if (procs != nullptr && procs->bf_releasebuffer != nullptr) {
        native::bad_argument(argument, "read-only bytes-like object", value);
        return nullptr;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(value, &view, PyBUF_SIMPLE) != 0)
        return nullptr;
    if (!PyBuffer_IsContiguous(&view, 'C')) {
        PyBuffer_Release(&view);
        native::bad_argument(argument, "contiguous buffer", value);
        return nullptr;
    }
    // Without a release of its own the buffer stays valid while the object
    // lives, which the caller's argument ensures for the call.
    const char *data = static_cast<const char *>(view.buf);
    length = view.len;
    PyBuffer_Release(&view);
    return data;
}

}  // namespace

bool text_and_length_slow(const Argument &argument, PyObject *value, const char *&out, Py_ssize_t &length) {
    if (PyUnicode_Check(value))
        out = PyUnicode_AsUTF8AndSize(value, &length);
    else
        out = read_only_buffer(argument, value, length);
    return out != nullptr;
}

bool bytes_without_nul(const Argument &argument, PyObject *value, const char *&out) {
    Py_ssize_t length;
    out = read_only_buffer(argument, value, length);
    if (out == nullptr)
        return false;
    if (strlen(out) != static_cast<size_t>(length)) {
        PyErr_SetString(PyExc_ValueError, "embedded null byte");
        out = nullptr;
        return false;
    }
    return true;
}

bool unsigned_byte(PyObject *value, unsigned char &out) {
    long number = PyLong_AsLong(value);
    if (number == -1 && PyErr_Occurred())
        return false;
    if (number < 0) {
        PyErr_SetString(PyExc_OverflowError, "unsigned byte integer is less than minimum");
        return false;
    }
    if (number > UCHAR_MAX) {
        PyErr_SetString(PyExc_OverflowError, "unsigned byte integer is greater than maximum");
        return false;
    }
    out = static_cast<unsigned char>(number);
    return true;
}

bool unsigned_long_mask(const Argument &argument, PyObject *value, unsigned long &out) {
    if (!PyLong_Check(value)) {
        native::bad_argument(argument, "int", value);
        return false;
    }
    out = PyLong_AsUnsignedLongMask(value);
    return !(out == static_cast<unsigned long>(-1) && PyErr_Occurred());
}

bool long_long(PyObject *value, long long &out) {
    out = PyLong_AsLongLong(value);
    return !(out == -1 && PyErr_Occurred());
}

}  // namespace aptargs
