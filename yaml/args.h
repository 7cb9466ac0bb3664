// Argument parsing and the small conversions every type uses, with the
// interpreter's own wording in their errors.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstring>

#include "native/args.h"
#include "native/pyref.h"

namespace yamlbind {

// The module's parameter lists: their errors count positional arguments
// ("emit() takes exactly 1 positional argument (0 given)", native/args.h).
template <typename... Names>
constexpr native::Parameters<sizeof...(Names)> parameters(const char *function, std::size_t required,
                                                         Names... names) {
    return {native::Wording::positional_count, function, required, names...};
}
// A method that takes no arguments.
inline bool no_args(const char *function, Py_ssize_t nargs, PyObject *kwnames) {
    return parameters(function, 0).check(nargs, kwnames);
}
// A method that takes positional arguments only.
inline bool no_keywords(const char *function, PyObject *kwnames) {
    return native::no_keywords(function, kwnames, native::Wording::positional_count);
}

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

// Whether two exact str hold the same text. Equal texts are stored alike
// (the same kind), so this is a comparison of their data.
inline bool same_text(PyObject *a, PyObject *b) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(a);
    return a == b ||
           (length == PyUnicode_GET_LENGTH(b) && PyUnicode_KIND(a) == PyUnicode_KIND(b) &&
            memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), length * PyUnicode_KIND(a)) == 0);
}
// Python's a == b judged by the truth of its result; -1 on error. Two exact
// str are compared in place: their == runs no code of anyone's.
inline int python_equal(PyObject *a, PyObject *b) {
    if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) return same_text(a, b);
    native::PyRef result = native::PyRef::steal(PyObject_RichCompare(a, b, Py_EQ));
    return result ? truth(result.get()) : -1;
}

}  // namespace yamlbind
