// Argument parsing and the small conversions every type uses, with the
// interpreter's own wording in their errors.
#pragma once

#include <Python.h>

#include <cstddef>

namespace yamlbind {

// Positional-or-keyword parsing with the interpreter's wording. `names` lists
// every parameter; the first `required` of them must be given. Fills `out`
// with borrowed references (nullptr for an omitted optional one).
bool parse_args(const char *function, PyObject *const *args, Py_ssize_t nargs,
                PyObject *kwnames, const char *const *names, Py_ssize_t required,
                Py_ssize_t total, PyObject **out);
// The same for tuple-and-dict calls (type initialisers).
bool parse_tuple_args(const char *function, PyObject *args, PyObject *kwargs,
                      const char *const *names, Py_ssize_t required, Py_ssize_t total,
                      PyObject **out);
// A method that takes no arguments.
bool no_args(const char *function, Py_ssize_t nargs, PyObject *kwnames);
// A method that takes positional arguments only.
bool no_keywords(const char *function, PyObject *kwnames);

// C int conversion of the emitter's settings: int or __int__, else
// "an integer is required".
bool to_c_int(PyObject *obj, int *out);
// size_t conversion of the Mark fields.
bool to_size_t(PyObject *obj, size_t *out);
// Truth test; -1 on error.
inline int truth(PyObject *obj) {
    if (obj == Py_True) return 1;
    if (obj == Py_False || obj == Py_None) return 0;
    return PyObject_IsTrue(obj);
}

}  // namespace yamlbind
