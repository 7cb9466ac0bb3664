// What the parts of the interface speed-ups module share: the per-module state,
// the instance layouts of the six native bases and the declaration look-ups
// every type calls. The names they read are in names.h.
#pragma once

#include <Python.h>

#include <cstdint>

#include "names.h"

namespace vesk {

// One per module object; every object field holds a strong reference or is
// empty. The declarations fields are filled on first use, not at import, so
// that the package's Python modules can import this module first.
struct _vesk_speedups_state {
    PyTypeObject *SpecificationBase;
    PyTypeObject *ObjectSpecificationDescriptor;
    PyTypeObject *ClassProvidesBase;
    PyTypeObject *InterfaceBase;
    PyTypeObject *LookupBase;
    PyTypeObject *VerifyingBase;
    PyObject *adapter_hooks;
    PyObject *_empty;
    PyObject *implementedByFallback;
    PyObject *BuiltinImplementationSpecifications;
    PyObject *Implements;
    int32_t declarations_loaded;
};

// Instance layouts. The six specification fields are plain attributes the
// package's Python code fills; only `_implied` is read here.
struct SpecObject {
    PyObject_HEAD
    PyObject *_implied;
    PyObject *_dependents;
    PyObject *_bases;
    PyObject *_v_attrs;
    PyObject *iro;  // __iro__
    PyObject *sro;  // __sro__
};

struct ClassProvidesObject {
    SpecObject spec;
    PyObject *_cls;
    PyObject *_implements;
};

struct InterfaceObject {
    SpecObject spec;
    PyObject *name;    // __name__
    PyObject *module;  // __module__, also shown as __ibmodule__
    Py_hash_t cached_hash;
};

struct LookupObject {
    PyObject_HEAD
    PyObject *lookup_cache;
    PyObject *lookup_all_cache;
    PyObject *subscriptions_cache;
};

struct VerifyingObject {
    LookupObject lookup;
    PyObject *cached_ro;
    PyObject *cached_generations;
};

extern PyModuleDef vesk_speedups_module;
extern PyMethodDef module_functions[];

// The module object that defined the first class of type's MRO that this
// module defined (borrowed), or NULL with TypeError.
PyObject *_get_module(PyObject *type);

// The state of a module object made from this definition.
inline _vesk_speedups_state *state_of(PyObject *module) {
    return static_cast<_vesk_speedups_state *>(PyModule_GetState(module));
}

// The module of self's type, checked to still hold its types and hooks (the
// garbage collector's clear of the module empties them). NULL with an error.
PyObject *module_of(PyObject *self);

// Whether the module's state still holds its types and hooks; false with
// RuntimeError once the garbage collector has cleared the module.
bool usable(PyObject *module);

// Fills the declarations fields on first use; NULL with an error.
_vesk_speedups_state *_load_declarations(PyObject *module);

// Whether ob is an instance of the module's SpecificationBase or a subclass,
// without consulting metaclass instance-check hooks.
inline bool is_specification(const _vesk_speedups_state *state, PyObject *ob) {
    PyTypeObject *type = Py_TYPE(ob);
    return type == state->SpecificationBase || PyType_IsSubtype(type, state->SpecificationBase);
}

// Whether key is in spec's `_implied`: 1, 0, or -1 with an error when the
// field is unset or not a dict.
int implied_contains(PyObject *spec, PyObject *key);

// The declaration look-ups, each for the given module object; new reference
// or NULL with an error.
PyObject *implementedBy(PyObject *module, PyObject *cls);
PyObject *providedBy(PyObject *module, PyObject *ob);
PyObject *getObjectSpecification(PyObject *module, PyObject *ob);

// Type specifications and the helpers the subclass layouts reuse.
extern PyType_Spec SpecificationBase_spec;
extern PyType_Spec ObjectSpecificationDescriptor_spec;
extern PyType_Spec ClassProvidesBase_spec;
extern PyType_Spec InterfaceBase_spec;
extern PyType_Spec LookupBase_spec;
extern PyType_Spec VerifyingBase_spec;

int spec_traverse_fields(SpecObject *self, visitproc visit, void *arg);
void spec_clear_fields(SpecObject *self);
void SpecificationBase_dealloc(SpecObject *self);

}  // namespace vesk
