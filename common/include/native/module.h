// Module set-up: every addition to a module or a type is checked, so that a
// failed one (an allocation, as a rule) ends the init function with its own
// error, never with the SystemError of an init that failed without one.
//
//     if (native::add_object(module, "Error", PyRef::borrow(error_class)) < 0 ||
//         native::add_object(module, "__version__", PyRef::steal(PyUnicode_FromString("1.2"))) < 0 ||
//         native::add_int_constants(module, {{"READ", 1}, {"WRITE", 2}}) < 0 ||
//         native::add_string_constants(module, {{"PATH", "/"}}) < 0)
//         return nullptr;
#pragma once

#include <Python.h>

#include <cstddef>
#include <initializer_list>

#include "native/pyref.h"

namespace native {

// Adds value to module under name; 0, or -1 with the error set. An empty
// value is the failed call that made it, whose error stays.
inline int add_object(PyObject *module, const char *name, PyRef value) noexcept {
    if (!value)
        return -1;
    return PyModule_AddObjectRef(module, name, value.get());
}

// One int constant of a module or type, and one str constant of a module.
struct IntConstant {
    const char *name;
    long long value;
};
struct StringConstant {
    const char *name;
    const char *value;  // UTF-8
};

namespace detail {

inline int add_int_constants(PyObject *module, const IntConstant *table, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; i++) {
        if (add_object(module, table[i].name, PyRef::steal(PyLong_FromLongLong(table[i].value))) < 0)
            return -1;
    }
    return 0;
}

// Into a ready type's own dict, whose attribute cache is reset afterwards.
inline int add_int_constants(PyTypeObject *type, const IntConstant *table, std::size_t count) noexcept {
    int result = 0;
    for (std::size_t i = 0; i < count && result == 0; i++) {
        PyRef value = PyRef::steal(PyLong_FromLongLong(table[i].value));
        if (!value || PyDict_SetItemString(type->tp_dict, table[i].name, value.get()) < 0)
            result = -1;
    }
    PyType_Modified(type);
    return result;
}

inline int add_string_constants(PyObject *module, const StringConstant *table, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; i++) {
        if (add_object(module, table[i].name, PyRef::steal(PyUnicode_FromString(table[i].value))) < 0)
            return -1;
    }
    return 0;
}

}  // namespace detail

// Adds each constant of the table to a module, or to a ready type; 0, or -1
// with the error of the first that failed.
template <typename Target, std::size_t N>
int add_int_constants(Target *target, const IntConstant (&table)[N]) noexcept {
    return detail::add_int_constants(target, table, N);
}
template <typename Target>
int add_int_constants(Target *target, std::initializer_list<IntConstant> table) noexcept {
    return detail::add_int_constants(target, table.begin(), table.size());
}
template <std::size_t N>
int add_string_constants(PyObject *module, const StringConstant (&table)[N]) noexcept {
    return detail::add_string_constants(module, table, N);
}
inline int add_string_constants(PyObject *module, std::initializer_list<StringConstant> table) noexcept {
    return detail::add_string_constants(module, table.begin(), table.size());
}

}  // namespace native
