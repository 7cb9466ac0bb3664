// The generic parts of the engine's native classes: records with typed fields
// and unset markers, their descriptors, garbage-collector support, exact-class
// construction and the pickling members.
#include "engine.h"

namespace sift {

// Builds, reads, clears and pickles records whose layout comes from a ClassSpec table. Allocation
// puts each field in an unset state, a marker for ints and bools and null for object pointers, and
// the getter and fields_all_set tell that state from a real value. The same FieldSpec rows drive
// traversal, clearing, properties and the name tuple that quern_getstate walks, so a new field
// needs only a correct row. create_class fills the spec's slot, which native_new and quern_setup
// compare against, so it has to run before either of them.
PyObject *native_alloc(const ClassSpec &spec, PyTypeObject *type) {
    PyObject *self = type->tp_alloc(type, 0);
    if (!self)
        return nullptr;
    reinterpret_cast<NativeObject *>(self)->vtable = spec.vtable;
    reinterpret_cast<NativeObject *>(self)->complete = false;
    for (int i = 0; i < spec.field_count; i++) {
        const FieldSpec &f = spec.fields[i];
        switch (f.kind) {
        case FieldKind::Int:
            field<IntField>(self, f.offset) = IntField{IntField::kUnset, nullptr};
            break;
        // Zero is the stored form of False, so a bool needs a marker of its own to read as not yet
        // assigned.
        case FieldKind::Bool:
            field<char>(self, f.offset) = kBoolUnset;
            break;
        default:
            field<PyObject *>(self, f.offset) = nullptr;
            break;
        }
    }
    return self;
}

PyObject *native_new(const ClassSpec &spec, PyTypeObject *type, PyObject *args,
                     PyObject *kwds) {
    // Only the exact class passes. create_class sets the BASETYPE flag, so a Python subclass can
    // be defined, and the refusal comes here when it is instantiated with its own type.
    if (type != *spec.slot) {
        PyErr_SetString(PyExc_TypeError, "interpreted classes cannot inherit from compiled");
        return nullptr;
    }
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    Py_ssize_t nkw = kwds ? PyDict_GET_SIZE(kwds) : 0;
    if (nargs || nkw) {
        // With keywords alone, the first one in the dict is named. Otherwise the total is
        // reported, so one positional and two keyword arguments read as "3 given".
        if (nargs == 0) {
            Py_ssize_t pos = 0;
            PyObject *name, *value;
            PyDict_Next(kwds, &pos, &name, &value);
            PyErr_Format(PyExc_TypeError, "'%S' is an invalid keyword argument for __init__()",
                         name);
        } else {
            PyErr_Format(PyExc_TypeError, "__init__() takes at most 0 arguments (%zd given)",
                         nargs + nkw);
        }
        return nullptr;
    }
    // The PyRef owns the record, so a failing initialiser releases it on return. Deallocation
    // copes with fields that are still unset.
    PyRef self = PyRef::steal(native_alloc(spec, type));
    if (!self)
        return nullptr;
    if (spec.init && spec.init(self.get()) < 0)
        return nullptr;
    // Set only after the initialiser has succeeded; until then the flag keeps the false written by
    // native_alloc.
    reinterpret_cast<NativeObject *>(self.get())->complete = true;
    return self.release();
}

// Stops at the first unset field in table order and raises for that one, so on false an exception
// is pending and later fields were not looked at.
bool fields_all_set(PyObject *self, const ClassSpec &spec) {
    for (int i = 0; i < spec.field_count; i++) {
        const FieldSpec &f = spec.fields[i];
        bool set = true;
        switch (f.kind) {
        case FieldKind::Int: set = field<IntField>(self, f.offset).is_set(); break;
        case FieldKind::Bool: set = field<char>(self, f.offset) != kBoolUnset; break;
        case FieldKind::Str:
        case FieldKind::StrOrNone: set = field<PyObject *>(self, f.offset) != nullptr; break;
        }
        if (!set) {
            attribute_undefined(f.name, Py_TYPE(self));
            return false;
        }
    }
    return true;
}

int native_traverse(PyObject *self, visitproc visit, void *arg, const ClassSpec &spec) {
    // An instance of a heap type owns a reference to its type. Unless it is visited, a cycle
    // running through the class could not be collected.
    Py_VISIT(Py_TYPE(self));
    for (int i = 0; i < spec.field_count; i++) {
        const FieldSpec &f = spec.fields[i];
        // An int holds a reference only in its big part, and a bool holds none. These visits must
        // match the references that native_clear drops; Py_VISIT passes over null.
        if (f.kind == FieldKind::Int)
            Py_VISIT(field<IntField>(self, f.offset).big);
        else if (f.kind != FieldKind::Bool)
            Py_VISIT(field<PyObject *>(self, f.offset));
    }
    return 0;
}

// Serves both the cycle collector and native_dealloc, so it may run twice on one record. Py_CLEAR
// nulls each pointer before releasing it, which makes the second pass harmless. Small ints and
// bools keep their values.
int native_clear(PyObject *self, const ClassSpec &spec) {
    for (int i = 0; i < spec.field_count; i++) {
        const FieldSpec &f = spec.fields[i];
        if (f.kind == FieldKind::Int) {
            IntField &v = field<IntField>(self, f.offset);
            if (v.big) {
                Py_CLEAR(v.big);
                // Restores the pair that native_alloc writes, so the field reads as undefined and
                // not as a number left beside the dropped object.
                v.small = IntField::kUnset;
            }
        } else if (f.kind != FieldKind::Bool) {
            Py_CLEAR(field<PyObject *>(self, f.offset));
        }
    }
    return 0;
}

// The order matters. The type is read while self is still valid, untracking keeps the collector
// away from a record being torn down, and the type's reference goes last because tp_free is
// reached through it.
void native_dealloc(PyObject *self, const ClassSpec &spec) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    native_clear(self, spec);
    type->tp_free(self);
    Py_DECREF(type);
}

namespace {

// The closure is the field's own FieldSpec row. Each case breaks out when its field is unset, and
// all of them share the one error exit below the switch.
PyObject *get_field(PyObject *self, void *closure) {
    const FieldSpec &f = *static_cast<const FieldSpec *>(closure);
    switch (f.kind) {
    case FieldKind::Int: {
        const IntField &v = field<IntField>(self, f.offset);
        if (!v.is_set())
            break;
        return v.to_object();
    }
    case FieldKind::Bool: {
        // An unset bool reads as undefined rather than through its marker.
        char v = field<char>(self, f.offset);
        if (v == kBoolUnset)
            break;
        return PyBool_FromLong(v);
    }
    default: {
        PyObject *v = field<PyObject *>(self, f.offset);
        if (!v)
            break;
        return Py_NewRef(v);
    }
    }
    attribute_undefined(f.name, Py_TYPE(self));
    return nullptr;
}

int set_field(PyObject *self, PyObject *value, void *closure) {
    const FieldSpec &f = *static_cast<const FieldSpec *>(closure);
    // A null value is how Python passes a deletion. Refusing it means a field cannot be put back
    // to unset through its property.
    if (!value) {
        PyErr_Format(PyExc_AttributeError, "'%.200s' object attribute '%.200s' cannot be deleted",
                     short_name(Py_TYPE(self)), f.name);
        return -1;
    }
    switch (f.kind) {
    case FieldKind::Int:
        // bool is a subclass of int, so True passes this check, while a Bool field refuses the int
        // 1.
        if (!PyLong_Check(value)) {
            type_mismatch("int", value);
            return -1;
        }
        return field<IntField>(self, f.offset).assign(value) ? 0 : -1;
    case FieldKind::Bool:
        if (!PyBool_Check(value)) {
            type_mismatch("bool", value);
            return -1;
        }
        field<char>(self, f.offset) = value == Py_True;
        return 0;
    case FieldKind::Str:
        if (!PyUnicode_Check(value)) {
            type_mismatch("str", value);
            return -1;
        }
        break;
    case FieldKind::StrOrNone:
        if (!PyUnicode_Check(value) && value != Py_None) {
            type_mismatch("str or None", value);
            return -1;
        }
        break;
    }
    // Both string kinds end here, after their checks, so a refused value leaves the old one in
    // place. The new pointer is stored before the old one is released, since that release can run
    // code that reads the field.
    Py_XSETREF(field<PyObject *>(self, f.offset), Py_NewRef(value));
    return 0;
}

}  // namespace

// The caller's array needs field_count + 1 entries, the last for the end marker. Each row's
// address becomes a closure, so the spec's table must live as long as the class.
void fill_getsets(const ClassSpec &spec, PyGetSetDef *out) {
    for (int i = 0; i < spec.field_count; i++) {
        out[i] = native::read_write<get_field, set_field>(
            spec.fields[i].name, nullptr, const_cast<FieldSpec *>(&spec.fields[i]));
    }
    out[spec.field_count] = native::end_of_getset;
}

int create_class(PyObject *globals, const ClassSpec &spec, PyType_Slot *slots, PyObject *base,
                 unsigned flags) {
    PyType_Spec type_spec{spec.dotted, (int)spec.basic_size, 0,
                          (unsigned)(Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE |
                                     Py_TPFLAGS_HAVE_GC | flags),
                          slots};
    // Without a base this stays null, which is no error; the test below tells that case from a
    // failed tuple.
    PyRef bases = PyRef::steal(base ? PyTuple_Pack(1, base) : nullptr);
    if (base && !bases)
        return -1;
    PyRef type = PyRef::steal(PyType_FromSpecWithBases(&type_spec, bases.get()));
    if (!type)
        return -1;
    PyRef attrs = PyRef::steal(PyTuple_New(spec.field_count));
    if (!attrs)
        return -1;
    for (int i = 0; i < spec.field_count; i++) {
        PyObject *name = PyUnicode_InternFromString(spec.fields[i].name);
        if (!name)
            return -1;
        // The tuple takes over the reference to the name, so nothing is released here. If a later
        // name fails, freeing the tuple frees those already placed.
        PyTuple_SET_ITEM(attrs.get(), i, name);
    }
    // Lists this spec's own fields only; names from a base are not added.
    if (PyObject_SetAttr(type.get(), names::dunder_quern_attrs, attrs.get()) < 0)
        return -1;
    // The slot holds its own reference, apart from the one in globals. Running this again replaces
    // the earlier class.
    Py_XSETREF(*spec.slot, (PyTypeObject *)type.new_ref());
    PyRef short_name = PyRef::steal(PyUnicode_FromString(spec.name));
    if (!short_name || PyDict_SetItem(globals, short_name.get(), type.get()) < 0)
        return -1;
    // The base's __init_subclass__ hook, as class creation runs it.
    PyRef super = PyRef::steal(
        PyObject_CallFunctionObjArgs((PyObject *)&PySuper_Type, type.get(), type.get(), nullptr));
    // super(type, type) starts its lookup after the new class. Each step yields null if the one
    // before failed, so a single test at the end covers all three.
    PyRef hook = PyRef::steal(super ? PyObject_GetAttr(super.get(), names::dunder_init_subclass)
                                    : nullptr);
    PyRef done = PyRef::steal(hook ? PyObject_CallNoArgs(hook.get()) : nullptr);
    return done ? 0 : -1;
}

// Collects the readable attributes into a dict. With two fields of which one is unset, the state
// has one entry.
PyObject *quern_getstate(PyObject *self, PyObject *) {
    PyRef attrs = PyRef::steal(PyObject_GetAttr((PyObject *)Py_TYPE(self),
                                                names::dunder_quern_attrs));
    if (!attrs)
        return nullptr;
    // The attribute can be rebound from Python, and the tuple macros below do no checking.
    if (!PyTuple_Check(attrs.get())) {
        PyErr_SetString(PyExc_TypeError, "__quern_attrs__ is not a tuple");
        return nullptr;
    }
    PyRef state = PyRef::steal(PyDict_New());
    if (!state)
        return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(attrs.get()); i++) {
        PyObject *name = PyTuple_GET_ITEM(attrs.get(), i);
        PyRef value = PyRef::steal(PyObject_GetAttr(self, name));
        if (!value) {
            // Only an AttributeError skips a name; any other exception ends the pickling.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError))
                return nullptr;
            PyErr_Clear();
            continue;
        }
        if (PyDict_SetItem(state.get(), name, value.get()) < 0)
            return nullptr;
    }
    return state.release();
}

// Assigns through the normal attribute path, so set_field's type checks apply to the fields. A
// failure part way leaves the earlier assignments in place, and names not in the dict are left
// alone.
PyObject *quern_setstate(PyObject *self, PyObject *state) {
    if (!PyDict_Check(state)) {
        type_mismatch("dict", state);
        return nullptr;
    }
    Py_ssize_t pos = 0;
    PyObject *name, *value;
    while (PyDict_Next(state, &pos, &name, &value)) {
        // PyDict_Next lends its references, and a setter may run code that changes the dict, so
        // both are held across the call.
        PyRef hold_name = PyRef::borrow(name), hold_value = PyRef::borrow(value);
        if (PyObject_SetAttr(self, name, value) < 0)
            return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *quern_setup(const ClassSpec &spec, PyObject *cls) {
    // Given the class itself, a bare record without its initialiser; any other
    // argument is refused.
    if (cls != (PyObject *)*spec.slot) {
        PyErr_Format(PyExc_TypeError, "__internal_quern_setup expects the class %s",
                     spec.dotted);
        return nullptr;
    }
    // No initialiser runs, so the fields stay unset until quern_setstate or an assignment fills
    // them.
    return native_alloc(spec, *spec.slot);
}

}  // namespace sift
