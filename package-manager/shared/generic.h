// The helper set shared by the package-manager modules: the owner-holding
// wrapper every libapt-pkg value lives in, the translation of libapt-pkg's
// error stack, and the argument conversions. Each module links its own build
// of it (see helpers.cmake).
#pragma once

#include <Python.h>

#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "native/export.h"
#include "native/pyref.h"

class GlobalError;

// apt_pkg.Error and apt_pkg.Warning. apt_pkg creates them at start-up; a
// module that reuses them takes them from apt_pkg and stores them here.
extern NATIVE_EXPORT PyObject *PyRookError;
extern NATIVE_EXPORT PyObject *PyRookWarning;

// One libapt-pkg value (or a pointer to a heap object) tied to the Python
// object whose lifetime covers the storage it refers to.
template <class T>
struct OwnerWrapper {
    PyObject_HEAD
    PyObject *owner;  // strong reference or NULL
    bool no_delete;   // true: the value is borrowed and never released here
    T wrapped_value;
};

// No type check: callers have established the object's type before.
template <class T>
NATIVE_EXPORT T &GetCpp(PyObject *self) {
    return reinterpret_cast<OwnerWrapper<T> *>(self)->wrapped_value;
}

template <class T>
inline PyObject *GetOwner(PyObject *self) {
    return reinterpret_cast<OwnerWrapper<T> *>(self)->owner;
}

namespace pm_detail {

// Releases what the wrapper owns. Raw pointers held as values (workers, item
// descriptions) are never deleted: destroying a pointer value does nothing.
template <class T>
inline void release_value(OwnerWrapper<T> *w) {
    if (w->no_delete)
        return;
    if constexpr (std::is_pointer_v<T>) {
        delete w->wrapped_value;
        w->wrapped_value = nullptr;
    } else {
        w->wrapped_value.~T();
    }
}

}  // namespace pm_detail

template <class T>
NATIVE_EXPORT int CppTraverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(reinterpret_cast<OwnerWrapper<T> *>(self)->owner);
    return 0;
}

// The value goes before the owner: a value whose destructor touches the
// storage its owner keeps alive must not outlive that owner. A value
// released here is marked borrowed so the deallocator leaves it alone.
template <class T>
NATIVE_EXPORT int CppClear(PyObject *self) {
    auto *w = reinterpret_cast<OwnerWrapper<T> *>(self);
    if (w->owner != nullptr) {
        if constexpr (std::is_pointer_v<T> || !std::is_trivially_destructible_v<T>) {
            if (!w->no_delete) {
                pm_detail::release_value(w);
                w->no_delete = true;
            }
        }
    }
    Py_CLEAR(w->owner);
    return 0;
}

// tp_dealloc for a value held in place.
template <class T>
NATIVE_EXPORT void CppDealloc(PyObject *self) {
    auto *w = reinterpret_cast<OwnerWrapper<T> *>(self);
    if (PyType_IS_GC(Py_TYPE(self)))
        PyObject_GC_UnTrack(self);
    if (!w->no_delete)
        w->wrapped_value.~T();
    Py_CLEAR(w->owner);
    Py_TYPE(self)->tp_free(self);
}

// tp_dealloc for a heap object held by pointer.
template <class T>
NATIVE_EXPORT void CppDeallocPtr(PyObject *self) {
    auto *w = reinterpret_cast<OwnerWrapper<T> *>(self);
    if (PyType_IS_GC(Py_TYPE(self)))
        PyObject_GC_UnTrack(self);
    pm_detail::release_value(w);
    Py_CLEAR(w->owner);
    Py_TYPE(self)->tp_free(self);
}

// Allocates a wrapper of `type` and constructs its value in place from args.
// Returns NULL with an exception set when allocation fails; a constructor
// that throws leaves nothing constructed and rethrows.
template <class T, class... Args>
OwnerWrapper<T> *WrapperNew(PyTypeObject *type, PyObject *owner, Args &&...args) {
    auto *w = reinterpret_cast<OwnerWrapper<T> *>(type->tp_alloc(type, 0));
    if (w == nullptr)
        return nullptr;
    try {
        new (&w->wrapped_value) T(std::forward<Args>(args)...);
    } catch (...) {
        if (PyType_IS_GC(type))
            PyObject_GC_UnTrack(w);
        type->tp_free(w);
        throw;
    }
    w->owner = owner;
    Py_XINCREF(owner);
    return w;
}

// Allocates a wrapper of `type` owning the heap object make() returns. The
// wrapper is made first, so a failed allocation constructs nothing; when
// make() throws, the wrapper goes again with a NULL pointer to delete.
template <class T, class Make>
PyObject *WrapperNewPtr(PyTypeObject *type, PyObject *owner, Make make) {
    OwnerWrapper<T *> *w = WrapperNew<T *>(type, owner, nullptr);
    if (w == nullptr)
        return nullptr;
    native::PyRef self = native::PyRef::steal(reinterpret_cast<PyObject *>(w));
    w->wrapped_value = make();
    return self.release();
}

// The body of every Py<Name>_FromCpp: copies the value into a new wrapper.
template <class T>
PyObject *CppFromValue(PyTypeObject *type, const T &value, bool Delete, PyObject *Owner) {
    OwnerWrapper<T> *w = WrapperNew<T>(type, Owner, value);
    if (w == nullptr)
        return nullptr;
    w->no_delete = !Delete;
    return reinterpret_cast<PyObject *>(w);
}

// Turns what libapt-pkg's error stack holds into apt_pkg.Error (any error
// pending) or the warning apt_pkg.Warning (warnings only). Consumes result.
// A NULL result with nothing pending at all still raises apt_pkg.Error, so a
// failure is never reported without an exception.
NATIVE_EXPORT PyObject *HandleErrors(PyObject *result = nullptr);

// Keeps the messages a library call pushes off the global error stack, for
// calls whose outcome is reported by their result alone. Messages pending
// before the call are left as they were.
class ErrorStackScope {
public:
    ErrorStackScope();
    ~ErrorStackScope();
    ErrorStackScope(const ErrorStackScope &) = delete;
    ErrorStackScope &operator=(const ErrorStackScope &) = delete;

private:
    GlobalError *const error_;  // the calling thread's, looked up once
};

// A path argument (str in the file-system encoding, or bytes), for "O&".
struct NATIVE_EXPORT PyRook_Filename {
    PyObject *holder = nullptr;
    const char *c_path = nullptr;

    PyRook_Filename() = default;
    PyRook_Filename(const PyRook_Filename &) = delete;
    PyRook_Filename &operator=(const PyRook_Filename &) = delete;
    ~PyRook_Filename() { Py_XDECREF(holder); }

    int init(PyObject *object);
    static int Converter(PyObject *object, void *out);
    operator const char *() const { return c_path; }
};

// A list of str as a new[]-allocated array of the items' UTF-8 texts (owned
// by the str objects, so valid while the list holds them), NULL-terminated
// when NullTerm. NULL with an exception on failure, with nothing left
// allocated: TypeError for an item that is no str, ValueError for one with
// an embedded NUL.
NATIVE_EXPORT const char **ListToCharChar(PyObject *list, bool NullTerm = false);

// A C string array as a list of str; size 0 means NULL-terminated.
NATIVE_EXPORT PyObject *CharCharToList(const char **list, size_t size = 0);

// str from a possibly NULL C string (NULL reads as "").
inline PyObject *CppPyString(const char *text) {
    return PyUnicode_FromString(text != nullptr ? text : "");
}
inline PyObject *CppPyString(const std::string &text) {
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}
// str from libapt-pkg's own text (its messages, and the fields it read from
// source lists, Release and Packages files), which need not be UTF-8: bytes
// that are not become U+FFFD rather than failing the call.
inline PyObject *CppPyStringReplaced(const char *text, size_t length) {
    return PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(length), "replace");
}
inline PyObject *CppPyStringReplaced(const char *text) {
    return text != nullptr ? CppPyStringReplaced(text, strlen(text)) : CppPyStringReplaced("", 0);
}
inline PyObject *CppPyStringReplaced(const std::string &text) {
    return CppPyStringReplaced(text.data(), text.size());
}
PyObject *CppPyPath(const std::string &text);  // file-system encoding
