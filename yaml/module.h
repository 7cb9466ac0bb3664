// The module's process-wide state and the module globals every part calls:
// the bound package classes are looked up at each use, so that a rebound
// global changes what the parser builds.
#pragma once

#include <Python.h>

#include "native/single_interpreter.h"

namespace yamlbind {

// The module keeps all of its state process-wide: one module object per
// process, in the first interpreter that imports it.
struct State {
    native::SingleInterpreter guard;  // owns the finished module
    bool setting_up = false;          // an execution step is running
    PyObject *dict = nullptr;         // the module's dict
    PyObject *builtins = nullptr;
    PyObject *plain_implicit = nullptr;   // (True, False)
    PyObject *quoted_implicit = nullptr;  // (False, True)
    PyObject *both_implicit = nullptr;    // (True, True)
    PyObject *no_implicit = nullptr;      // (False, False)
    PyTypeObject *Mark_type = nullptr;
    PyTypeObject *CParser_type = nullptr;
    PyTypeObject *CEmitter_type = nullptr;
};

extern State state;

// The module global of that name, else the builtin, else NameError.
PyObject *lookup_global(PyObject *name);
// Calls the global of that name (one of the bound package classes).
PyObject *call_global(PyObject *name, PyObject *const *args, size_t nargs);
// Raises what calling the global of that name makes (an exception class).
void raise_global(PyObject *name, PyObject *const *args, size_t nargs);
// Raises an exception instance or class the way `raise` does.
void raise_object(PyObject *error);

// The (plain, quoted) implicit pair as one of the shared constant tuples.
inline PyObject *implicit_pair(bool plain, bool quoted) {
    return plain ? (quoted ? state.both_implicit : state.plain_implicit)
                 : (quoted ? state.quoted_implicit : state.no_implicit);
}

}  // namespace yamlbind
