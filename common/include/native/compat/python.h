// C API calls newer than the interpreter these modules are built for (3.13),
// written in terms of the calls 3.13 has. Each block is gated by the version
// that brought the call and disappears by itself on an interpreter that has it.
// Then the few private calls modules make on hot paths, for the version they
// were checked against: elsewhere the public calls that give the same answer,
// or, where there are none, nothing, and the module that needs it does not
// build. Last, the one private field a module must touch, on the same terms.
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

#ifdef __cplusplus
namespace native {

// What a type's MRO holds for name, descriptors not invoked: borrowed from
// the dict of the class that holds it, nullptr without an error when none
// does. The public way, for interpreters where the private call is unchecked.
inline PyObject *type_lookup_by_mro(PyTypeObject *type, PyObject *name) noexcept {
    PyObject *mro = type->tp_mro;
    if (!mro)
        return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); i++) {
        // Static built-in types keep their dict elsewhere than tp_dict.
        PyObject *dict = PyType_GetDict(reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i)));
        PyObject *found = dict ? PyDict_GetItemWithError(dict, name) : nullptr;
        Py_XDECREF(dict);
        if (found)
            return found;
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return nullptr;
        }
    }
    return nullptr;
}

#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000  // 3.13

// The type look-up the interpreter's attribute access makes, its cache
// included.
inline PyObject *type_lookup(PyTypeObject *type, PyObject *name) noexcept {
    return _PyType_Lookup(type, name);
}

// A dict with room for n items, as the interpreter's dict displays make it.
inline PyObject *dict_new_presized(Py_ssize_t n) noexcept { return _PyDict_NewPresized(n); }

// An object whose memory a free list kept, counted again as a new object
// with one reference (the allocator's and the reference tracer's view of it
// included).
inline void new_reference(PyObject *object) noexcept { _Py_NewReference(object); }

#else

inline PyObject *type_lookup(PyTypeObject *type, PyObject *name) noexcept {
    return type_lookup_by_mro(type, name);
}
inline PyObject *dict_new_presized(Py_ssize_t) noexcept { return PyDict_New(); }

#endif  // 3.13

}  // namespace native
#endif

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
