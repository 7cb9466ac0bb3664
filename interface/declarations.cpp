// The declaration look-ups: what a class implements and what an object
// provides, with the objects of vesk.interface.declarations they fall back on.
#include "speedups.h"

#include "native/compat/python.h"
#include "native/methods.h"
#include "native/pyref.h"

namespace vesk {

using native::PyRef;

namespace {

// Whether the pending error is an AttributeError, which it then clears.
bool clear_attribute_error() {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        return false;
    PyErr_Clear();
    return true;
}

// isinstance(ob, super) by the full protocol, which also reads ob.__class__
// when the type test fails. An object whose type reads attributes generically
// and inherits object's own __class__ (a data descriptor, so no instance dict
// hides it) can only answer its type there: for it the type test is the whole
// answer, and the read is skipped.
int is_super(PyObject *ob) {
    PyTypeObject *type = Py_TYPE(ob);
    if (PyType_IsSubtype(type, &PySuper_Type))
        return 1;
    // The descriptor objects are per interpreter; the table entry behind
    // them is the interpreter's one static record.
    static const PyGetSetDef *const object_class = [] {
        PyObject *found = native::type_lookup(&PyBaseObject_Type, names::dunder_class);
        return found && Py_IS_TYPE(found, &PyGetSetDescr_Type)
                   ? reinterpret_cast<PyGetSetDescrObject *>(found)->d_getset
                   : nullptr;
    }();
    if (object_class && type->tp_getattro == PyObject_GenericGetAttr) {
        PyObject *found = native::type_lookup(type, names::dunder_class);
        if (found && Py_IS_TYPE(found, &PyGetSetDescr_Type) &&
            reinterpret_cast<PyGetSetDescrObject *>(found)->d_getset == object_class)
            return 0;
    }
    return PyObject_IsInstance(ob, reinterpret_cast<PyObject *>(&PySuper_Type));
}

PyObject *implementedByFallback(_vesk_speedups_state *state, PyObject *cls) {
    return PyObject_CallOneArg(state->implementedByFallback, cls);
}

// The item key of a mapping (a class namespace, the table of built-in
// specifications): 1 with a new reference, 0 when absent, -1 with an error.
// Any mapping serves; a dict is read directly.
int mapping_item(PyObject *mapping, PyObject *key, PyObject **result) {
    if (PyDict_CheckExact(mapping))
        return PyDict_GetItemRef(mapping, key, result);
    *result = PyObject_GetItem(mapping, key);
    if (*result)
        return 1;
    if (!PyErr_ExceptionMatches(PyExc_KeyError))
        return -1;
    PyErr_Clear();
    return 0;
}

}  // namespace

_vesk_speedups_state *_load_declarations(PyObject *module) {
    _vesk_speedups_state *state = state_of(module);
    // After the module's clear the flag may still be set over empty fields.
    if (state->declarations_loaded && state->BuiltinImplementationSpecifications &&
        state->_empty && state->implementedByFallback && state->Implements)
        return state;

    PyRef declarations = PyRef::steal(PyImport_ImportModule("vesk.interface.declarations"));
    if (!declarations)
        return nullptr;
    PyRef builtins = PyRef::steal(
        PyObject_GetAttrString(declarations.get(), "BuiltinImplementationSpecifications"));
    if (!builtins)
        return nullptr;
    PyRef empty = PyRef::steal(PyObject_GetAttrString(declarations.get(), "_empty"));
    if (!empty)
        return nullptr;
    PyRef fallback =
        PyRef::steal(PyObject_GetAttrString(declarations.get(), "implementedByFallback"));
    if (!fallback)
        return nullptr;
    PyRef implements = PyRef::steal(PyObject_GetAttrString(declarations.get(), "Implements"));
    if (!implements)
        return nullptr;
    if (!PyType_Check(implements.get())) {
        PyErr_SetString(PyExc_TypeError, "vesk.interface.declarations.Implements is not a type");
        return nullptr;
    }

    // The imports above run Python code, which may have filled the fields
    // meanwhile: the values taken now replace those.
    Py_XSETREF(state->BuiltinImplementationSpecifications, builtins.release());
    Py_XSETREF(state->_empty, empty.release());
    Py_XSETREF(state->implementedByFallback, fallback.release());
    Py_XSETREF(state->Implements, implements.release());
    state->declarations_loaded = 1;
    return state;
}

int implied_contains(PyObject *spec, PyObject *key) {
    PyObject *implied = reinterpret_cast<SpecObject *>(spec)->_implied;
    if (!implied) {
        PyErr_SetString(PyExc_AttributeError, "_implied");
        return -1;
    }
    // `_implied` is an ordinary attribute that may be given anything; only a
    // dict may reach the dict API.
    if (!PyDict_Check(implied)) {
        PyErr_Format(PyExc_TypeError, "_implied must be a dict, not %.200s",
                     Py_TYPE(implied)->tp_name);
        return -1;
    }
    // Hold the dict: comparing keys runs Python code that may replace it.
    PyRef held = PyRef::borrow(implied);
    return PyDict_Contains(held.get(), key);
}

PyObject *implementedBy(PyObject *module, PyObject *cls) {
    _vesk_speedups_state *state = _load_declarations(module);
    if (!state)
        return nullptr;

    if (PyObject_TypeCheck(cls, &PySuper_Type))
        return implementedByFallback(state, cls);

    PyRef ns;
    if (PyType_Check(cls)) {
        // Since 3.12 a static built-in type keeps its dict elsewhere: only
        // this call reaches it.
        ns = PyRef::steal(PyType_GetDict(reinterpret_cast<PyTypeObject *>(cls)));
    }
    if (!ns) {
        if (PyErr_Occurred())
            return nullptr;
        ns = PyRef::steal(PyObject_GetAttr(cls, names::dunder_dict));
        if (!ns) {
            if (clear_attribute_error())
                return implementedByFallback(state, cls);
            return nullptr;
        }
    }

    PyObject *item = nullptr;
    int found = mapping_item(ns.get(), names::dunder_implemented, &item);
    ns.reset();
    if (found < 0)
        return nullptr;
    if (found > 0) {
        PyRef spec = PyRef::steal(item);
        PyTypeObject *implements = reinterpret_cast<PyTypeObject *>(state->Implements);
        if (Py_TYPE(item) == implements || PyType_IsSubtype(Py_TYPE(item), implements))
            return spec.release();
        return implementedByFallback(state, cls);
    }

    PyObject *listed = nullptr;
    int listed_found = mapping_item(state->BuiltinImplementationSpecifications, cls, &listed);
    if (listed_found < 0)
        return nullptr;
    if (listed_found > 0)
        return listed;
    return implementedByFallback(state, cls);
}

PyObject *getObjectSpecification(PyObject *module, PyObject *ob) {
    _vesk_speedups_state *state = _load_declarations(module);
    if (!state)
        return nullptr;

    PyObject *provides = nullptr;
    if (PyObject_GetOptionalAttr(ob, names::dunder_provides, &provides) < 0)
        return nullptr;
    if (provides) {
        PyRef held = PyRef::steal(provides);
        if (!usable(module))
            return nullptr;
        int is_spec =
            PyObject_IsInstance(provides, reinterpret_cast<PyObject *>(state->SpecificationBase));
        if (is_spec < 0)
            return nullptr;
        if (is_spec)
            return held.release();
    }

    PyObject *cls = nullptr;
    if (PyObject_GetOptionalAttr(ob, names::dunder_class, &cls) < 0)
        return nullptr;
    if (!cls) {
        // The Python code above may have emptied the state meanwhile.
        state = _load_declarations(module);
        return state ? Py_NewRef(state->_empty) : nullptr;
    }
    PyRef held_cls = PyRef::steal(cls);
    return implementedBy(module, cls);
}

PyObject *providedBy(PyObject *module, PyObject *ob) {
    int super_object = is_super(ob);
    if (super_object < 0) {
        if (!clear_attribute_error())
            return nullptr;
        return implementedBy(module, ob);
    }
    if (super_object)
        return implementedBy(module, ob);

    PyObject *provided_by = nullptr;
    if (PyObject_GetOptionalAttr(ob, names::dunder_providedBy, &provided_by) < 0)
        return nullptr;
    if (!provided_by)
        return getObjectSpecification(module, ob);
    PyRef result = PyRef::steal(provided_by);

    const _vesk_speedups_state *state = state_of(module);
    if (state->SpecificationBase && is_specification(state, provided_by))
        return result.release();
    PyObject *extends = nullptr;
    int has_extends = PyObject_GetOptionalAttrString(provided_by, "extends", &extends);
    Py_XDECREF(extends);
    if (has_extends < 0)
        PyErr_Clear();  // an error while testing counts as not having it
    if (has_extends > 0)
        return result.release();
    result.reset();

    PyRef cls = PyRef::steal(PyObject_GetAttr(ob, names::dunder_class));
    if (!cls)
        return nullptr;

    PyObject *own = nullptr;
    if (PyObject_GetOptionalAttr(ob, names::dunder_provides, &own) < 0)
        return nullptr;
    if (!own)
        return implementedBy(module, cls.get());
    PyRef object_provides = PyRef::steal(own);

    PyObject *class_provides = nullptr;
    if (PyObject_GetOptionalAttr(cls.get(), names::dunder_provides, &class_provides) < 0)
        return nullptr;
    if (!class_provides)
        return object_provides.release();
    PyRef held_class_provides = PyRef::steal(class_provides);
    // An object whose __provides__ is only its class's own provides what
    // the class implements.
    if (own == class_provides)
        return implementedBy(module, cls.get());
    return object_provides.release();
}

namespace {

PyObject *module_implementedBy(PyObject *module, PyObject *cls) {
    return usable(module) ? implementedBy(module, cls) : nullptr;
}

PyObject *module_getObjectSpecification(PyObject *module, PyObject *ob) {
    return usable(module) ? getObjectSpecification(module, ob) : nullptr;
}

PyObject *module_providedBy(PyObject *module, PyObject *ob) {
    return usable(module) ? providedBy(module, ob) : nullptr;
}

}  // namespace

PyMethodDef module_functions[] = {
    native::onearg<module_implementedBy>(
        "implementedBy",
        "Interfaces implemented by a class or factory.\n"
        "Raises TypeError if argument is neither a class nor a callable."),
    native::onearg<module_getObjectSpecification>("getObjectSpecification",
                                                  "Get an object's interfaces (internal api)"),
    native::onearg<module_providedBy>("providedBy", "Get an object's interfaces"),
    native::end_of_methods,
};

}  // namespace vesk
