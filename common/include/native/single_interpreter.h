// The guard of a module whose state is process-wide and so holds objects of
// one interpreter: the first interpreter that starts setting the module up
// owns it for the life of the process, and every other one is refused.
//
//     native::SingleInterpreter guard;                  // process-wide
//
//     if (!guard.claim()) return nullptr;               // first thing in set-up
//     if (PyObject *done = guard.module()) return Py_NewRef(done);
//     ... set up; on failure return nullptr (the owner may try again) ...
//     guard.set_module(module);                         // once it succeeded
//
// Owners are told apart by interpreter id, never by address: a freed
// interpreter's address can be reused by the next one.
#pragma once

#include <Python.h>

#include <cstdint>

namespace native {

// The guard of a module whose process-wide state belongs to the main
// interpreter, the one that lives as long as the process: state made in a
// subinterpreter would dangle once that is destroyed. True in the main
// interpreter; in any other false, with ImportError naming the module.
//
//     if (!native::main_interpreter_only("name")) return nullptr;
inline bool main_interpreter_only(const char *module_name) noexcept {
    if (PyInterpreterState_Get() == PyInterpreterState_Main())
        return true;
    PyErr_Format(PyExc_ImportError,
                 "%s can only be loaded in the main interpreter: its state is shared by the whole process",
                 module_name);
    return false;
}

class SingleInterpreter {
public:
    constexpr SingleInterpreter() noexcept = default;
    SingleInterpreter(const SingleInterpreter &) = delete;
    SingleInterpreter &operator=(const SingleInterpreter &) = delete;

    // True when the calling interpreter owns the module, recording it as the
    // owner when none is yet. A set-up that failed half-way leaves the owner
    // recorded, so the same interpreter can try again. Any other interpreter
    // gets ImportError and false.
    bool claim() noexcept {
        int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
        if (id == -1 && PyErr_Occurred())
            return false;
        if (owner_ == -1)
            owner_ = id;
        if (owner_ == id)
            return true;
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return false;
    }

    // The module a finished set-up produced (borrowed), or nullptr.
    PyObject *module() const noexcept { return module_; }
    // Records the set-up's module; the guard keeps a reference for the process.
    void set_module(PyObject *module) noexcept { Py_XSETREF(module_, Py_NewRef(module)); }

private:
    int64_t owner_ = -1;
    PyObject *module_ = nullptr;
};

}  // namespace native
