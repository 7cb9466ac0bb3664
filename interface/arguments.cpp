// Argument unpacking for the fastcall methods of the registry bases.
//
// The cached look-ups are the package's hottest calls, so the common
// positional call takes its arguments straight from the vector; keywords and
// wrong counts go through the interpreter's own parser so that every message
// is exactly the one its format gives.
#include "speedups.h"

#include "native/pyref.h"

namespace vesk {

using native::PyRef;

bool unpack_arguments(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                      const char *format, const char *const *kwlist, Py_ssize_t min,
                      Py_ssize_t max, PyObject **out) {
    for (Py_ssize_t i = 0; i < max; ++i)
        out[i] = nullptr;
    if (!kwnames && nargs >= min && nargs <= max) {
        for (Py_ssize_t i = 0; i < nargs; ++i)
            out[i] = args[i];
        return true;
    }

    PyRef tuple = PyRef::steal(PyTuple_New(nargs));
    if (!tuple)
        return false;
    for (Py_ssize_t i = 0; i < nargs; ++i)
        PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(args[i]));
    PyRef kwargs;
    if (kwnames) {
        kwargs = PyRef::steal(PyDict_New());
        if (!kwargs)
            return false;
        Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < count; ++i) {
            if (PyDict_SetItem(kwargs.get(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0)
                return false;
        }
    }
    // The parsed objects are borrowed from the tuple and dict, whose items
    // are the caller's own arguments and so outlive this call.
    PyObject *parsed[4] = {nullptr, nullptr, nullptr, nullptr};
    if (!PyArg_ParseTupleAndKeywords(tuple.get(), kwargs.get(), format, kwlist, &parsed[0],
                                     &parsed[1], &parsed[2], &parsed[3]))
        return false;
    for (Py_ssize_t i = 0; i < max && i < 4; ++i)
        out[i] = parsed[i];
    return true;
}

}  // namespace vesk
