// The small conversions of arguments every type uses, with the
// interpreter's own wording in their errors.
#include "args.h"

#include <climits>

#include "native/pyref.h"

namespace yamlbind {

using native::PyRef;

namespace {

// An int from an int or through the type's __int__, whose result must be an int.
PyObject *as_integer(PyObject *obj) {
    if (PyLong_Check(obj)) return Py_NewRef(obj);
    PyNumberMethods *number = Py_TYPE(obj)->tp_as_number;
    if (!number || !number->nb_int) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return nullptr;
    }
    PyObject *result = number->nb_int(obj);
    if (result && !PyLong_Check(result)) {
        PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                     Py_TYPE(result)->tp_name);
        Py_DECREF(result);
        return nullptr;
    }
    return result;
}

}  // namespace

bool to_c_int(PyObject *obj, int *out) {
    PyRef value = PyRef::steal(as_integer(obj));
    if (!value) return false;
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(value.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    if (overflow || v < INT_MIN || v > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return false;
    }
    *out = (int)v;
    return true;
}

bool to_size_t(PyObject *obj, size_t *out) {
    PyRef value = PyRef::steal(as_integer(obj));
    if (!value) return false;
    // Negative values get "can't convert negative value to size_t".
    size_t v = PyLong_AsSize_t(value.get());
    if (v == (size_t)-1 && PyErr_Occurred()) return false;
    *out = v;
    return true;
}

}  // namespace yamlbind
