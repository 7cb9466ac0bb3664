// SpecificationBase, ClassProvidesBase and ObjectSpecificationDescriptor:
// the native bases of the package's specifications and of the descriptors
// that hand out a class's or an object's specification.
#include "speedups.h"

#include "native/errors.h"
#include "native/methods.h"
#include "native/pyref.h"
#include "native/type.h"

#include <cstddef>

namespace vesk {

using native::PyRef;

// ---- SpecificationBase ---------------------------------------------------

int spec_traverse_fields(SpecObject *self, visitproc visit, void *arg) {
    // Visits the fields but not the type, which is left to the calling traverse function so that
    // it is visited once. A new object field of SpecObject must be added both here and in
    // spec_clear_fields, or cycles through it cannot be collected.
    Py_VISIT(self->_implied);
    Py_VISIT(self->_dependents);
    Py_VISIT(self->_bases);
    Py_VISIT(self->_v_attrs);
    Py_VISIT(self->iro);
    Py_VISIT(self->sro);
    return 0;
}

void spec_clear_fields(SpecObject *self) {
    Py_CLEAR(self->_implied);
    Py_CLEAR(self->_dependents);
    Py_CLEAR(self->_bases);
    Py_CLEAR(self->_v_attrs);
    Py_CLEAR(self->iro);
    Py_CLEAR(self->sro);
}

namespace {

int SpecificationBase_traverse(SpecObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    return spec_traverse_fields(self, visit, arg);
}

int SpecificationBase_clear(SpecObject *self) {
    spec_clear_fields(self);
    return 0;
}

// Turns a three-way C result into a Python one: negative means an exception is already set and
// gives null, 0 gives False and 1 gives True.
PyObject *answer(int contained) {
    if (contained < 0)
        return nullptr;
    return PyBool_FromLong(contained);
}

PyObject *SpecificationBase_isOrExtends(PyObject *self, PyObject *spec) {
    return answer(implied_contains(self, spec));
}

PyObject *SpecificationBase_call(PyObject *self, PyObject *args, PyObject *) {
    // Keywords are ignored: only the one positional argument counts.
    PyObject *spec;
    // Exactly one positional argument is accepted; none or two raise TypeError. The object is
    // borrowed from args, which the caller keeps alive for the length of the call.
    if (!PyArg_ParseTuple(args, "O", &spec))
        return nullptr;
    return answer(implied_contains(self, spec));
}

// Whether self is in what look_up finds for its argument:
// by membership when that is a specification, else by calling it with self.
template <PyObject *(*look_up)(PyObject *, PyObject *)>
PyObject *tested_by(PyObject *self, PyObject *arg) {
    PyObject *module = module_of(self);
    if (!module)
        return nullptr;
    // look_up is providedBy or implementedBy, chosen at compile time, so both methods share this
    // body. It returns a new reference, or null with an exception set.
    PyRef found = PyRef::steal(look_up(module, arg));
    if (!found)
        return nullptr;
    const _vesk_speedups_state *state = state_of(module);
    // The type is tested for null again because look_up can run Python code, and the module's
    // clear may have emptied the state since module_of checked it.
    if (state->SpecificationBase && is_specification(state, found.get()))
        return answer(implied_contains(found.get(), self));
    // What was found is not a native specification, so it is asked through its own call. Its
    // result is returned as it is and need not be a bool.
    return PyObject_CallOneArg(found.get(), self);
}

PyMethodDef SpecificationBase_methods[] = {
    native::onearg<tested_by<providedBy>>(
        "providedBy", "Test whether an interface is implemented by the specification"),
    native::onearg<tested_by<implementedBy>>(
        "implementedBy",
        "Test whether the specification is implemented by a class or factory.\n"
        "Raise TypeError if argument is neither a class nor a callable."),
    native::onearg<SpecificationBase_isOrExtends>(
        "isOrExtends", "Test whether a specification is or extends another"),
    native::end_of_methods,
};

// A specification field as a plain, writable attribute.
constexpr PyMemberDef spec_member(const char *name, Py_ssize_t offset) {
    // With Py_T_OBJECT_EX a null field reads as AttributeError rather than None. Flags of 0 let
    // Python code assign or delete the attribute, so native code must expect any of these fields
    // to be null or of an unexpected type.
    return {name, Py_T_OBJECT_EX, offset, 0, ""};
}

PyMemberDef SpecificationBase_members[] = {
    spec_member("_implied", offsetof(SpecObject, _implied)),
    spec_member("_dependents", offsetof(SpecObject, _dependents)),
    spec_member("_bases", offsetof(SpecObject, _bases)),
    spec_member("_v_attrs", offsetof(SpecObject, _v_attrs)),
    spec_member("__iro__", offsetof(SpecObject, iro)),
    spec_member("__sro__", offsetof(SpecObject, sro)),
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot SpecificationBase_slots[] = {
    native::slot<Py_tp_doc>("Base type for Specification objects"),
    native::slot<Py_tp_call>(SpecificationBase_call),
    native::slot<Py_tp_traverse>(native::with_self<SpecificationBase_traverse>),
    native::slot<Py_tp_clear>(native::with_self<SpecificationBase_clear>),
    native::slot<Py_tp_dealloc>(native::with_self<SpecificationBase_dealloc>),
    native::slot<Py_tp_methods>(SpecificationBase_methods),
    native::slot<Py_tp_members>(SpecificationBase_members),
    native::end_of_slots,
};

}  // namespace

void SpecificationBase_dealloc(SpecObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    // Weak references are cleared while the fields are still set and the memory is valid. Doing so
    // is this function's duty because the type has Py_TPFLAGS_MANAGED_WEAKREF; without it, weak
    // references would be left pointing at freed memory.
    PyObject_ClearWeakRefs(&self->ob_base);
    SpecificationBase_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Spec SpecificationBase_spec = {
    .name = "_vesk_speedups.SpecificationBase",
    .basicsize = sizeof(SpecObject),
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC |
             Py_TPFLAGS_MANAGED_WEAKREF,
    .slots = SpecificationBase_slots,
};

// ---- ObjectSpecificationDescriptor -----------------------------------------

namespace {

// The descriptor has no fields of its own, so its type is the only reference to report. For the
// same reason there is no clear function.
int ObjectSpecificationDescriptor_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    return 0;
}

void ObjectSpecificationDescriptor_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject *ObjectSpecificationDescriptor_get(PyObject *self, PyObject *inst, PyObject *cls) {
    if (!inst) {
        // Access through a class arrives with a null inst, and the class is then treated as the
        // object whose specification is wanted. With neither inst nor cls there is nothing to
        // describe.
        if (!cls)
            return native::fail<PyObject *>(PyExc_TypeError, "__get__(None, None) is invalid");
        PyObject *module = module_of(self);
        return module ? getObjectSpecification(module, cls) : nullptr;
    }
    // The instance's own __provides__ is the common answer and needs no state.
    PyObject *provides = nullptr;
    // Only AttributeError counts as absence; other exceptions are passed on. If the class's
    // __provides__ is a ClassProvidesBase, its getter answers instances of the defining class with
    // _implements and raises AttributeError for instances of a subclass, which sends those on to
    // implementedBy below.
    if (PyObject_GetOptionalAttr(inst, names::dunder_provides, &provides) < 0)
        return nullptr;
    if (provides)
        return provides;
    PyObject *module = module_of(self);
    if (!module)
        return nullptr;
    // Called as __get__(inst) there is no owner: the instance's own class is.
    return implementedBy(module, cls ? cls : reinterpret_cast<PyObject *>(Py_TYPE(inst)));
}

PyType_Slot ObjectSpecificationDescriptor_slots[] = {
    native::slot<Py_tp_doc>("Object Specification Descriptor"),
    native::slot<Py_tp_descr_get>(ObjectSpecificationDescriptor_get),
    native::slot<Py_tp_traverse>(ObjectSpecificationDescriptor_traverse),
    native::slot<Py_tp_dealloc>(ObjectSpecificationDescriptor_dealloc),
    native::end_of_slots,
};

}  // namespace

PyType_Spec ObjectSpecificationDescriptor_spec = {
    .name = "_vesk_speedups.ObjectSpecificationDescriptor",
    .basicsize = sizeof(PyObject),
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .slots = ObjectSpecificationDescriptor_slots,
};

// ---- ClassProvidesBase -----------------------------------------------------

namespace {

int ClassProvidesBase_traverse(ClassProvidesObject *self, visitproc visit, void *arg) {
    Py_VISIT(self->_cls);
    Py_VISIT(self->_implements);
    // The type and the specification fields are reached through the base function, so neither is
    // visited here.
    return SpecificationBase_traverse(&self->spec, visit, arg);
}

int ClassProvidesBase_clear(ClassProvidesObject *self) {
    Py_CLEAR(self->_cls);
    Py_CLEAR(self->_implements);
    return SpecificationBase_clear(&self->spec);
}

void ClassProvidesBase_dealloc(ClassProvidesObject *self) {
    // Untracked first because the releases below can start a collection. SpecificationBase_dealloc
    // repeats the untracking and clearing, which do nothing the second time, then frees the memory
    // and drops the type. It must come last, as self is gone afterwards.
    PyObject_GC_UnTrack(self);
    ClassProvidesBase_clear(self);
    SpecificationBase_dealloc(&self->spec);
}

PyObject *ClassProvidesBase_get(ClassProvidesObject *provides, PyObject *inst, PyObject *cls) {
    // Must precede the owner comparison: with inst and cls both null the owner is null too, and
    // would match an unset _cls.
    if (!provides->_cls)
        return native::fail<PyObject *>(PyExc_AttributeError, "_cls");
    PyObject *owner = cls ? cls : inst ? reinterpret_cast<PyObject *>(Py_TYPE(inst)) : nullptr;
    // Visible only through the defining class and its instances, never
    // through a subclass.
    if (owner != provides->_cls)
        return native::fail<PyObject *>(PyExc_AttributeError, "__provides__");
    // For a defining class A, reading through A itself returns this object, while reading through
    // an instance of A returns the stored _implements. Both are new references.
    if (!inst)
        return Py_NewRef(&provides->spec.ob_base);
    if (!provides->_implements)
        return native::fail<PyObject *>(PyExc_AttributeError, "_implements");
    return Py_NewRef(provides->_implements);
}

// Both attributes can be assigned and deleted from Python and start out null, which is why the
// getter tests each one before using it.
PyMemberDef ClassProvidesBase_members[] = {
    {"_cls", Py_T_OBJECT_EX, offsetof(ClassProvidesObject, _cls), 0, "Defining class."},
    {"_implements", Py_T_OBJECT_EX, offsetof(ClassProvidesObject, _implements), 0,
     "Result of implementedBy."},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot ClassProvidesBase_slots[] = {
    native::slot<Py_tp_doc>("C Base class for ClassProvides"),
    native::slot<Py_tp_descr_get>(native::with_self<ClassProvidesBase_get>),
    native::slot<Py_tp_traverse>(native::with_self<ClassProvidesBase_traverse>),
    native::slot<Py_tp_clear>(native::with_self<ClassProvidesBase_clear>),
    native::slot<Py_tp_dealloc>(native::with_self<ClassProvidesBase_dealloc>),
    native::slot<Py_tp_members>(ClassProvidesBase_members),
    native::end_of_slots,
};

}  // namespace

// Created with SpecificationBase as its base, so a ClassProvidesObject must begin with its
// SpecObject: the base's methods and member offsets are applied to the same pointer.
PyType_Spec ClassProvidesBase_spec = {
    .name = "_vesk_speedups.ClassProvidesBase",
    .basicsize = sizeof(ClassProvidesObject),
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .slots = ClassProvidesBase_slots,
};

}  // namespace vesk
