// Argument parsing and the small conversions every type uses, with the
// interpreter's own wording in their errors.
#include "args.h"

#include <climits>

#include "native/pyref.h"

namespace yamlbind {

using native::PyRef;

namespace {

void raise_count(const char *function, Py_ssize_t required, Py_ssize_t total, Py_ssize_t given) {
    const char *more_or_less;
    Py_ssize_t expected;
    if (required == total) {
        more_or_less = "exactly";
        expected = required;
    } else if (given < required) {
        more_or_less = "at least";
        expected = required;
    } else {
        more_or_less = "at most";
        expected = total;
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 function, more_or_less, expected, expected == 1 ? "" : "s", given);
}

// Places one keyword argument; false with TypeError set.
bool place_keyword(const char *function, PyObject *key, PyObject *value,
                   const char *const *names, Py_ssize_t nargs, Py_ssize_t total, PyObject **out) {
    if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function);
        return false;
    }
    for (Py_ssize_t i = 0; i < total; i++) {
        if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) {
            if (i < nargs || out[i]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                             function, key);
                return false;
            }
            out[i] = value;
            return true;
        }
    }
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, key);
    return false;
}

bool check_required(const char *function, Py_ssize_t required, Py_ssize_t total, PyObject **out) {
    for (Py_ssize_t i = 0; i < required; i++) {
        if (!out[i]) {
            raise_count(function, required, total, i);
            return false;
        }
    }
    return true;
}

}  // namespace

bool parse_args(const char *function, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                const char *const *names, Py_ssize_t required, Py_ssize_t total, PyObject **out) {
    if (nargs > total) {
        raise_count(function, required, total, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < total; i++) out[i] = i < nargs ? args[i] : nullptr;
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; k++) {
            if (!place_keyword(function, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], names,
                               nargs, total, out))
                return false;
        }
    } else if (nargs < required) {
        raise_count(function, required, total, nargs);
        return false;
    }
    return check_required(function, required, total, out);
}

bool parse_tuple_args(const char *function, PyObject *args, PyObject *kwargs,
                      const char *const *names, Py_ssize_t required, Py_ssize_t total,
                      PyObject **out) {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs > total) {
        raise_count(function, required, total, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < total; i++) out[i] = i < nargs ? PyTuple_GET_ITEM(args, i) : nullptr;
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!place_keyword(function, key, value, names, nargs, total, out)) return false;
        }
    } else if (nargs < required) {
        raise_count(function, required, total, nargs);
        return false;
    }
    return check_required(function, required, total, out);
}

bool no_args(const char *function, Py_ssize_t nargs, PyObject *kwnames) {
    if (nargs > 0) {
        raise_count(function, 0, 0, nargs);
        return false;
    }
    return no_keywords(function, kwnames);
}

bool no_keywords(const char *function, PyObject *kwnames) {
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function,
                     PyTuple_GET_ITEM(kwnames, 0));
        return false;
    }
    return true;
}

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
