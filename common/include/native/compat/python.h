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

#ifdef __cplusplus
#include <cstring>

namespace native {

// An ASCII str of a subtype of str holding text: what str's constructor
// makes for a subtype (CPython's legacy layout: the object, and a block of
// its own for the characters, which are also its UTF-8), built in place so
// that it takes no temporary str. Elsewhere, through the constructor.
inline PyObject *new_ascii_str_of_subtype(PyTypeObject *type, const char *text, Py_ssize_t length) noexcept {
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED)  // 3.12, 3.13
    PyObject *self = type->tp_alloc(type, 0);
    if (!self)
        return nullptr;
    auto *ascii = reinterpret_cast<PyASCIIObject *>(self);
    ascii->length = length;
    ascii->hash = -1;
    ascii->state.interned = SSTATE_NOT_INTERNED;
    ascii->state.kind = PyUnicode_1BYTE_KIND;
    ascii->state.compact = 0;
    ascii->state.ascii = 1;
    ascii->state.statically_allocated = 0;
    auto *data = static_cast<char *>(PyObject_Malloc(static_cast<size_t>(length) + 1));
    if (!data) {
        Py_DECREF(self);  // with no characters yet, str's deallocator frees the object alone
        return PyErr_NoMemory();
    }
    std::memcpy(data, text, static_cast<size_t>(length));
    data[length] = '\0';
    reinterpret_cast<PyUnicodeObject *>(self)->data.any = data;
    auto *compact = reinterpret_cast<PyCompactUnicodeObject *>(self);
    compact->utf8_length = length;
    compact->utf8 = data;
    return self;
#else
    PyObject *plain = PyUnicode_DecodeASCII(text, length, nullptr);
    if (!plain)
        return nullptr;
    PyObject *args = PyTuple_Pack(1, plain);
    Py_DECREF(plain);
    if (!args)
        return nullptr;
    PyObject *self = PyUnicode_Type.tp_new(type, args, nullptr);
    Py_DECREF(args);
    return self;
#endif
}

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
