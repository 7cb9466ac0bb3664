// C API calls newer than the interpreter these modules are built for (3.13),
// written in terms of the calls 3.13 has. Each block is gated by the version
// that brought the call and disappears by itself on an interpreter that has it.
#pragma once

#include <Python.h>

#if PY_VERSION_HEX < 0x030E0000  // 3.14

// The attribute of a module, importing the module first.
static inline PyObject *PyImport_ImportModuleAttrString(const char *module, const char *attr) {
    PyObject *mod = PyImport_ImportModule(module);
    if (!mod)
        return NULL;
    PyObject *result = PyObject_GetAttrString(mod, attr);
    Py_DECREF(mod);
    return result;
}

#endif  // 3.14
