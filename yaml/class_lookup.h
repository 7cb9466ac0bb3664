// What attribute access on an instance finds on its class, and the calls of
// the resolver hooks that keep what they found while the class is unchanged.
#pragma once

#include <Python.h>

#include <cstddef>

#include "native/names.h"

namespace yamlbind {

// The first entry of that name along the class's method resolution order,
// borrowed (the class dicts hold it while the class is unchanged), or
// nullptr. Runs no Python code.
PyObject *class_attribute(PyTypeObject *type, PyObject *name);

// A resolver hook called as self.<name>(...) calls it. The function that
// look-up finds on self's class is kept while that class (version tag) is
// unchanged, when nothing else can answer the look-up: generic attribute
// access, instances without a dict of their own, and a plain function on the
// class. Every other object is called through the look-up itself.
class HookCall {
public:
    explicit constexpr HookCall(const native::Name &name) : name_(name) {}
    HookCall(const HookCall &) = delete;
    HookCall &operator=(const HookCall &) = delete;

    // args[0] is self, nargs counts it. A new reference, or nullptr.
    PyObject *call(PyObject *const *args, size_t nargs);

private:
    void look_up(PyTypeObject *type);

    const native::Name &name_;
    PyTypeObject *type_ = nullptr;  // compared only
    unsigned int version_ = 0;
    PyObject *function_ = nullptr;  // borrowed from the class, while version_ holds
};

}  // namespace yamlbind
