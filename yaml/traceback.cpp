// Traceback entries for exceptions leaving the module's functions, so a
// traceback shows where in the binding an error passed through.
#include "traceback.h"

#include <Python.h>
#include <frameobject.h>

#include <string>
#include <unordered_map>

#include "module.h"
#include "native/pyref.h"

namespace yamlbind {

using native::PyRef;

namespace {

// One empty code record per function name, made on first use.
PyCodeObject *code_for(const std::string &funcname) {
    static std::unordered_map<std::string, PyCodeObject *> codes;
    auto found = codes.find(funcname);
    if (found != codes.end()) return found->second;
    PyCodeObject *code = PyCode_NewEmpty("yaml/_yaml", funcname.c_str(), 1);
    if (code) codes.emplace(funcname, code);
    return code;
}

}  // namespace

void add_traceback_named(const char *funcname) {
    PyObject *exc = PyErr_GetRaisedException();
    if (!exc) return;
    PyFrameObject *frame = nullptr;
    try {
        PyCodeObject *code = code_for(funcname);
        PyObject *globals = state.dict;
        PyRef fallback;
        if (!globals) {
            fallback = PyRef::steal(PyDict_New());
            globals = fallback.get();
        }
        if (code && globals) frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
    } catch (...) {
        frame = nullptr;
    }
    // A failure to build the entry must not replace the error being reported.
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
    if (frame) {
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
}

void add_traceback(const char *qualname) { add_traceback(qualname, nullptr); }

void add_traceback(const char *owner, const char *method) {
    try {
        std::string name = "yaml._yaml.";
        name += owner;
        if (method) {
            name += '.';
            name += method;
        }
        add_traceback_named(name.c_str());
    } catch (...) {
        // Out of memory for the name: the error itself still stands.
    }
}

}  // namespace yamlbind
