// C API calls newer than the interpreter these modules are built for, given
// here in terms of the calls CPython 3.13 has. Each block disappears by itself
// on an interpreter that has the call.
#pragma once

#include <Python.h>

#include <stdint.h>
#include <string.h>

#if PY_VERSION_HEX < 0x030E0000  // 3.14

// Exact-range integer conversions.
static inline int PyLong_AsInt32(PyObject *obj, int32_t *value) {
    long v = PyLong_AsLong(obj);
    if (v == -1 && PyErr_Occurred())
        return -1;
    if (v < INT32_MIN || v > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int32_t");
        return -1;
    }
    *value = (int32_t)v;
    return 0;
}

static inline int PyLong_AsInt64(PyObject *obj, int64_t *value) {
    long long v = PyLong_AsLongLong(obj);
    if (v == -1 && PyErr_Occurred())
        return -1;
    *value = (int64_t)v;
    return 0;
}

static inline int PyLong_AsUInt32(PyObject *obj, uint32_t *value) {
    unsigned long v = PyLong_AsUnsignedLong(obj);
    if (v == (unsigned long)-1 && PyErr_Occurred())
        return -1;
    if (v > UINT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C uint32_t");
        return -1;
    }
    *value = (uint32_t)v;
    return 0;
}

static inline int PyLong_AsUInt64(PyObject *obj, uint64_t *value) {
    unsigned long long v = PyLong_AsUnsignedLongLong(obj);
    if (v == (unsigned long long)-1 && PyErr_Occurred())
        return -1;
    *value = (uint64_t)v;
    return 0;
}

static inline PyObject *PyLong_FromInt32(int32_t v) { return PyLong_FromLong(v); }
static inline PyObject *PyLong_FromUInt32(uint32_t v) { return PyLong_FromUnsignedLong(v); }
static inline PyObject *PyLong_FromInt64(int64_t v) { return PyLong_FromLongLong(v); }
static inline PyObject *PyLong_FromUInt64(uint64_t v) { return PyLong_FromUnsignedLongLong(v); }

// 1 if equal, 0 if not, -1 with TypeError unless both are str.
static inline int PyUnicode_Equal(PyObject *a, PyObject *b) {
    if (!PyUnicode_Check(a) || !PyUnicode_Check(b)) {
        PyErr_Format(PyExc_TypeError, "first and second argument must be str, not %s",
                     Py_TYPE(PyUnicode_Check(a) ? b : a)->tp_name);
        return -1;
    }
    return PyUnicode_Compare(a, b) == 0;
}

// 1 with a new reference in *item, 0 at the end, -1 with an exception.
static inline int PyIter_NextItem(PyObject *iter, PyObject **item) {
    *item = PyIter_Next(iter);
    if (*item)
        return 1;
    return PyErr_Occurred() ? -1 : 0;
}

static inline PyObject *PyImport_ImportModuleAttrString(const char *module, const char *attr) {
    PyObject *mod = PyImport_ImportModule(module);
    if (!mod)
        return NULL;
    PyObject *result = PyObject_GetAttrString(mod, attr);
    Py_DECREF(mod);
    return result;
}

static inline PyObject *PyBytes_Join(PyObject *sep, PyObject *iterable) {
    return PyObject_CallMethod(sep, "join", "O", iterable);
}

static inline Py_hash_t Py_HashBuffer(const void *ptr, Py_ssize_t len) {
    PyObject *bytes = PyBytes_FromStringAndSize((const char *)ptr, len);
    if (!bytes)
        return -1;
    Py_hash_t hash = PyObject_Hash(bytes);
    Py_DECREF(bytes);
    return hash;
}

#endif  // 3.14
