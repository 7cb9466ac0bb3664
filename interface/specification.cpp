// SpecificationBase, ClassProvidesBase and ObjectSpecificationDescriptor:
// the native bases of the package's specifications and of the descriptors
// that hand out a class's or an object's specification.
#include "speedups.h"

#include "native/errors.h"
#include "native/pyref.h"

#include <cstddef>

namespace vesk {

using native::PyRef;

// ---- SpecificationBase ---------------------------------------------------

int spec_traverse_fields(SpecObject *self, visitproc visit, void *arg) {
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

int SpecificationBase_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    return spec_traverse_fields(reinterpret_cast<SpecObject *>(self), visit, arg);
}

int SpecificationBase_clear(PyObject *self) {
    spec_clear_fields(reinterpret_cast<SpecObject *>(self));
    return 0;
}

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
    PyRef found = PyRef::steal(look_up(module, arg));
    if (!found)
        return nullptr;
    const _vesk_speedups_state *state = state_of(module);
    if (state->SpecificationBase && is_specification(state, found.get()))
        return answer(implied_contains(found.get(), self));
    return PyObject_CallOneArg(found.get(), self);
}

PyMethodDef SpecificationBase_methods[] = {
    {"providedBy", tested_by<providedBy>, METH_O,
     "Test whether an interface is implemented by the specification"},
    {"implementedBy", tested_by<implementedBy>, METH_O,
     "Test whether the specification is implemented by a class or factory.\n"
     "Raise TypeError if argument is neither a class nor a callable."},
    {"isOrExtends", SpecificationBase_isOrExtends, METH_O,
     "Test whether a specification is or extends another"},
    {nullptr, nullptr, 0, nullptr},
};

#define SPEC_MEMBER(name, field) \
    {name, Py_T_OBJECT_EX, offsetof(SpecObject, field), 0, ""}

PyMemberDef SpecificationBase_members[] = {
    SPEC_MEMBER("_implied", _implied),
    SPEC_MEMBER("_dependents", _dependents),
    SPEC_MEMBER("_bases", _bases),
    SPEC_MEMBER("_v_attrs", _v_attrs),
    SPEC_MEMBER("__iro__", iro),
    SPEC_MEMBER("__sro__", sro),
    {nullptr, 0, 0, 0, nullptr},
};

#undef SPEC_MEMBER

PyType_Slot SpecificationBase_slots[] = {
    {Py_tp_doc, const_cast<char *>("Base type for Specification objects")},
    {Py_tp_call, reinterpret_cast<void *>(SpecificationBase_call)},
    {Py_tp_traverse, reinterpret_cast<void *>(SpecificationBase_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(SpecificationBase_clear)},
    {Py_tp_dealloc, reinterpret_cast<void *>(SpecificationBase_dealloc)},
    {Py_tp_methods, SpecificationBase_methods},
    {Py_tp_members, SpecificationBase_members},
    {0, nullptr},
};

}  // namespace

void SpecificationBase_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    PyObject_ClearWeakRefs(self);
    SpecificationBase_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Spec SpecificationBase_spec = {
    "_vesk_speedups.SpecificationBase",
    sizeof(SpecObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_MANAGED_WEAKREF,
    SpecificationBase_slots,
};

// ---- ObjectSpecificationDescriptor -----------------------------------------

namespace {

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
        if (!cls)
            return native::fail<PyObject *>(PyExc_TypeError, "__get__(None, None) is invalid");
        PyObject *module = module_of(self);
        return module ? getObjectSpecification(module, cls) : nullptr;
    }
    // The instance's own __provides__ is the common answer and needs no state.
    PyObject *provides = nullptr;
    if (PyObject_GetOptionalAttr(inst, str(Name::provides), &provides) < 0)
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
    {Py_tp_doc, const_cast<char *>("Object Specification Descriptor")},
    {Py_tp_descr_get, reinterpret_cast<void *>(ObjectSpecificationDescriptor_get)},
    {Py_tp_traverse, reinterpret_cast<void *>(ObjectSpecificationDescriptor_traverse)},
    {Py_tp_dealloc, reinterpret_cast<void *>(ObjectSpecificationDescriptor_dealloc)},
    {0, nullptr},
};

}  // namespace

PyType_Spec ObjectSpecificationDescriptor_spec = {
    "_vesk_speedups.ObjectSpecificationDescriptor",
    sizeof(PyObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    ObjectSpecificationDescriptor_slots,
};

// ---- ClassProvidesBase -----------------------------------------------------

namespace {

ClassProvidesObject *as_class_provides(PyObject *self) {
    return reinterpret_cast<ClassProvidesObject *>(self);
}

int ClassProvidesBase_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(as_class_provides(self)->_cls);
    Py_VISIT(as_class_provides(self)->_implements);
    return SpecificationBase_traverse(self, visit, arg);
}

int ClassProvidesBase_clear(PyObject *self) {
    Py_CLEAR(as_class_provides(self)->_cls);
    Py_CLEAR(as_class_provides(self)->_implements);
    return SpecificationBase_clear(self);
}

void ClassProvidesBase_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    ClassProvidesBase_clear(self);
    SpecificationBase_dealloc(self);
}

PyObject *ClassProvidesBase_get(PyObject *self, PyObject *inst, PyObject *cls) {
    ClassProvidesObject *provides = as_class_provides(self);
    if (!provides->_cls)
        return native::fail<PyObject *>(PyExc_AttributeError, "_cls");
    PyObject *owner = cls ? cls : inst ? reinterpret_cast<PyObject *>(Py_TYPE(inst)) : nullptr;
    // Visible only through the defining class and its instances, never
    // through a subclass.
    if (owner != provides->_cls)
        return native::fail<PyObject *>(PyExc_AttributeError, "__provides__");
    if (!inst)
        return Py_NewRef(self);
    if (!provides->_implements)
        return native::fail<PyObject *>(PyExc_AttributeError, "_implements");
    return Py_NewRef(provides->_implements);
}

PyMemberDef ClassProvidesBase_members[] = {
    {"_cls", Py_T_OBJECT_EX, offsetof(ClassProvidesObject, _cls), 0, "Defining class."},
    {"_implements", Py_T_OBJECT_EX, offsetof(ClassProvidesObject, _implements), 0,
     "Result of implementedBy."},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot ClassProvidesBase_slots[] = {
    {Py_tp_doc, const_cast<char *>("C Base class for ClassProvides")},
    {Py_tp_descr_get, reinterpret_cast<void *>(ClassProvidesBase_get)},
    {Py_tp_traverse, reinterpret_cast<void *>(ClassProvidesBase_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(ClassProvidesBase_clear)},
    {Py_tp_dealloc, reinterpret_cast<void *>(ClassProvidesBase_dealloc)},
    {Py_tp_members, ClassProvidesBase_members},
    {0, nullptr},
};

}  // namespace

PyType_Spec ClassProvidesBase_spec = {
    "_vesk_speedups.ClassProvidesBase",
    sizeof(ClassProvidesObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    ClassProvidesBase_slots,
};

}  // namespace vesk
