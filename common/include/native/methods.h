// Method and attribute tables, typed by the functions they name.
//
// Each entry builder is named after its calling convention and takes the
// function as a template argument; the function's signature is checked
// against that convention, so a table entry cannot disagree with what the
// interpreter will pass, and no call site casts a function pointer:
//
//     PyMethodDef reader_methods[] = {
//         native::noargs<reader_close>("close", close_doc),
//         native::onearg<reader_seek_cursor>("seek_cursor", seek_doc),
//         native::fastcall_keywords<reader_wait>("wait", wait_doc),
//         native::end_of_methods,
//     };
//     PyGetSetDef reader_getset[] = {
//         native::read_only<reader_get_closed>("closed", closed_doc),
//         native::read_write<reader_get_threshold, reader_set_threshold>("data_threshold"),
//         native::end_of_getset,
//     };
//
// The object parameter may be the record the function works on (self.h). A
// METH_NOARGS function may leave off its unused argument, a getter or setter
// its closure. `flags` adds METH_CLASS, METH_STATIC or METH_COEXIST.
#pragma once

#include <Python.h>

#include "native/self.h"

namespace native {
namespace detail {

// The table stores every convention as PyCFunction; the interpreter casts it
// back by the entry's flags. Going through void (*)() keeps the compiler's
// function-cast check quiet for exactly this one sanctioned cast.
template <typename Fn>
PyCFunction as_table_entry(Fn fn) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

}  // namespace detail

// METH_NOARGS: PyObject *f(Self *self[, PyObject *unused]).
template <auto F>
constexpr PyMethodDef noargs(const char *name, const char *doc = nullptr, int flags = 0) noexcept {
    return {name, detail::Entry<F, PyCFunction, true>::pointer, METH_NOARGS | flags, doc};
}

// METH_O: PyObject *f(Self *self, PyObject *arg).
template <auto F>
constexpr PyMethodDef onearg(const char *name, const char *doc = nullptr, int flags = 0) noexcept {
    return {name, detail::Entry<F, PyCFunction>::pointer, METH_O | flags, doc};
}

// METH_VARARGS: PyObject *f(Self *self, PyObject *args).
template <auto F>
constexpr PyMethodDef varargs(const char *name, const char *doc = nullptr, int flags = 0) noexcept {
    return {name, detail::Entry<F, PyCFunction>::pointer, METH_VARARGS | flags, doc};
}

// METH_VARARGS | METH_KEYWORDS: PyObject *f(Self *self, PyObject *args, PyObject *kwargs).
template <auto F>
PyMethodDef keywords(const char *name, const char *doc = nullptr, int flags = 0) noexcept {
    return {name, detail::as_table_entry(detail::Entry<F, PyCFunctionWithKeywords>::pointer),
            METH_VARARGS | METH_KEYWORDS | flags, doc};
}

// METH_FASTCALL: PyObject *f(Self *self, PyObject *const *args, Py_ssize_t nargs).
template <auto F>
PyMethodDef fastcall(const char *name, const char *doc = nullptr, int flags = 0) noexcept {
    return {name, detail::as_table_entry(detail::Entry<F, PyCFunctionFast>::pointer),
            METH_FASTCALL | flags, doc};
}

// METH_FASTCALL | METH_KEYWORDS:
// PyObject *f(Self *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames).
template <auto F>
PyMethodDef fastcall_keywords(const char *name, const char *doc = nullptr, int flags = 0) noexcept {
    return {name, detail::as_table_entry(detail::Entry<F, PyCFunctionFastWithKeywords>::pointer),
            METH_FASTCALL | METH_KEYWORDS | flags, doc};
}

// METH_METHOD | METH_FASTCALL | METH_KEYWORDS, for methods that need the class
// that defined them: PyObject *f(Self *self, PyTypeObject *defining_class,
// PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames).
template <auto F>
PyMethodDef defining_class_method(const char *name, const char *doc = nullptr,
                                  int flags = 0) noexcept {
    return {name, detail::as_table_entry(detail::Entry<F, PyCMethod>::pointer),
            METH_METHOD | METH_FASTCALL | METH_KEYWORDS | flags, doc};
}

inline constexpr PyMethodDef end_of_methods = {nullptr, nullptr, 0, nullptr};

// A read-only attribute: PyObject *get(Self *self[, void *closure]).
template <auto Get>
constexpr PyGetSetDef read_only(const char *name, const char *doc = nullptr,
                                void *closure = nullptr) noexcept {
    return {name, detail::Entry<Get, getter, true>::pointer, nullptr, doc, closure};
}

// A read-write attribute: the getter above and
// int set(Self *self, PyObject *value[, void *closure]), value NULL on deletion.
template <auto Get, auto Set>
constexpr PyGetSetDef read_write(const char *name, const char *doc = nullptr,
                                 void *closure = nullptr) noexcept {
    return {name, detail::Entry<Get, getter, true>::pointer,
            detail::Entry<Set, setter, true>::pointer, doc, closure};
}

inline constexpr PyGetSetDef end_of_getset = {nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace native
