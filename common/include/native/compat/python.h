// C API calls newer than the interpreter these modules are built for (3.13),
// written in terms of the calls 3.13 has. Each block is gated by the version
// that brought the call and disappears by itself on an interpreter that has it.
// Last, the one private field a module must touch, for the versions whose
// headers it was checked against: elsewhere it is missing, and the module
// that needs it does not build.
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

#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030E0000  // 3.12, 3.13
#ifdef __cplusplus
namespace native {

// A thread state left behind by an operating-system thread that has exited
// can only be deleted from another thread, and PyThreadState_Delete unbinds
// a thread state from the GIL-state API as if it were the calling thread's
// own: it clears the *calling* thread's binding. Clearing the orphan's
// binding flag first leaves the caller's binding alone. The flag is private
// (the interpreter has no call for this): the layout is the one these
// versions' headers declare, which the assertion holds them to.
inline void disown_gilstate_binding(PyThreadState *orphan) noexcept {
    static_assert(sizeof(PyThreadState::_status) == sizeof(unsigned int),
                  "the thread state's status word is not the one this was written for");
    orphan->_status.bound_gilstate = 0;
}

}  // namespace native
#endif
#endif  // 3.12, 3.13
