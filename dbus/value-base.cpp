// The variant-level registry and the four base value types. Objects whose base
// (int, bytes, str, tuple) has no room for a field of ours keep their variant
// level in a dict keyed by their identity; float keeps it in a field.
#include "relaycore.h"

namespace relay {

namespace {

PyObject *identity_key(PyObject *obj) { return PyLong_FromVoidPtr(obj); }

// The constructor, repr and deallocator of the bases whose objects are Base's
// own, with the level in the registry.
template <PyTypeObject *Base>
PyObject *registry_value_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    long level;
    if (!parse_value_arguments(args, kwargs, &level))
        return nullptr;
    PyRef self = PyRef::steal(Base->tp_new(type, args, nullptr));
    if (!self || !store_variant_level(self.get(), level))
        return nullptr;
    return self.release();
}

template <PyTypeObject *Base>
PyObject *registry_value_repr(PyObject *self) {
    PyRef parent = PyRef::steal(Base->tp_repr(self));
    if (!parent)
        return nullptr;
    PyRef level_obj = PyRef::steal(PyObject_GetAttr(self, names::variant_level));
    if (!level_obj)
        return nullptr;
    long level = PyLong_AsLong(level_obj.get());
    if (level == -1 && PyErr_Occurred())
        return nullptr;
    return value_repr(self, parent.get(), level);
}

template <PyTypeObject *Base>
void registry_value_dealloc(PyObject *self) {
    forget_registry_entry(variant_levels, self);
    Base->tp_dealloc(self);
}

PyMemberDef float_base_members[] = {
    {"variant_level", Py_T_LONGLONG, offsetof(FloatBaseObject, variant_level), Py_READONLY,
     "How many variants wrap the value on the wire (0: none)."},
    {nullptr, 0, 0, 0, nullptr},
};

// A base whose objects are Base's own, with the level in the registry. Its str
// is given: int's own is object's, which would call our repr.
template <PyTypeObject *Base>
PyTypeObject registry_base(const char *name, const char *doc, reprfunc str) {
    return native::static_type({
        .tp_name = name,
        .tp_basicsize = Base->tp_basicsize,
        .tp_itemsize = Base->tp_itemsize,
        .tp_dealloc = registry_value_dealloc<Base>,
        .tp_repr = registry_value_repr<Base>,
        .tp_str = str,
        .tp_getattro = variant_level_getattro,
        .tp_setattro = readonly_setattro,
        .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
        .tp_doc = doc,
        .tp_base = Base,
        .tp_new = registry_value_new<Base>,
    });
}

}  // namespace

bool parse_variant_level(PyObject *kwargs, long *level) {
    static const char *kwlist[] = {"variant_level", nullptr};
    *level = 0;
    if (kwargs && !PyArg_ParseTupleAndKeywords(empty_tuple, kwargs, "|l:__new__",
                                               kwlist, level))
        return false;
    if (*level < 0) {
        PyErr_SetString(PyExc_ValueError, "variant_level must be non-negative");
        return false;
    }
    return true;
}

bool parse_value_arguments(PyObject *args, PyObject *kwargs, long *level) {
    if (PyTuple_GET_SIZE(args) > 1) {
        PyErr_SetString(PyExc_TypeError, "__new__ takes at most one positional parameter");
        return false;
    }
    return parse_variant_level(kwargs, level);
}

// ---- the registry -------------------------------------------------------------

bool store_variant_level(PyObject *obj, long level) {
    PyRef key = PyRef::steal(identity_key(obj));
    if (!key)
        return false;
    if (level > 0) {
        PyRef value = PyRef::steal(PyLong_FromLong(level));
        return value && PyDict_SetItem(variant_levels, key.get(), value.get()) == 0;
    }
    return PyDict_Pop(variant_levels, key.get(), nullptr) >= 0;
}

long registry_variant_level(PyObject *obj) {
    if (PyDict_GET_SIZE(variant_levels) == 0)
        return 0;
    PyRef key = PyRef::steal(identity_key(obj));
    if (!key)
        return -1;
    PyObject *value;
    int found = PyDict_GetItemRef(variant_levels, key.get(), &value);
    if (found <= 0)
        return found;
    return PyLong_AsLong(PyRef::steal(value).get());
}

namespace {

// Deletes obj's entry, found among the keys the registry holds: nothing is
// allocated, and deleting a key that is there cannot fail.
void drop_entry_by_scan(PyObject *registry, PyObject *obj) {
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (PyDict_Next(registry, &position, &key, &value)) {
        if (PyLong_AsVoidPtr(key) == obj) {
            PyRef held = PyRef::borrow(key);
            PyDict_DelItem(registry, key);
            return;
        }
    }
}

}  // namespace

// A deallocator's step. It leaves no entry behind, or a later object at the
// same address would inherit it, and it hands the dying object to nothing
// that could take a reference: reported as the context of an unraisable
// error, the object was resurrected by the hook and then freed twice. When
// the key cannot be made (no memory), the entry is looked for by a scan.
void forget_registry_entry(PyObject *registry, PyObject *obj) {
    if (PyDict_GET_SIZE(registry) == 0)
        return;
    PyObject *saved = PyErr_GetRaisedException();
    PyRef key = PyRef::steal(identity_key(obj));
    if (!key || PyDict_Pop(registry, key.get(), nullptr) < 0) {
        PyErr_Clear();
        drop_entry_by_scan(registry, obj);
    }
    PyErr_SetRaisedException(saved);
}

PyObject *variant_level_getattro(PyObject *obj, PyObject *name) {
    if (PyUnicode_Check(name) && PyUnicode_Compare(name, names::variant_level) == 0) {
        long level = registry_variant_level(obj);
        return level < 0 ? nullptr : PyLong_FromLong(level);
    }
    if (PyErr_Occurred())
        return nullptr;
    return PyObject_GenericGetAttr(obj, name);
}

int readonly_setattro(PyObject *, PyObject *, PyObject *) {
    PyErr_SetString(PyExc_AttributeError, "Object is immutable");
    return -1;
}

PyObject *value_repr(PyObject *self, PyObject *base_repr, long level) {
    if (level > 0)
        return PyUnicode_FromFormat("%s(%U, variant_level=%ld)", Py_TYPE(self)->tp_name, base_repr,
                                    level);
    return PyUnicode_FromFormat("%s(%U)", Py_TYPE(self)->tp_name, base_repr);
}

PyObject *long_base_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    return registry_value_new<&PyLong_Type>(type, args, kwargs);
}

PyObject *str_base_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    return registry_value_new<&PyUnicode_Type>(type, args, kwargs);
}

uint32_t check_uint32_range(PyObject *obj) {
    PyRef number = PyRef::steal(PyNumber_Long(obj));
    if (!number)
        return UINT32_MAX;
    unsigned long long value = PyLong_AsUnsignedLongLong(number.get());
    if (value == (unsigned long long)-1 && PyErr_Occurred())
        return UINT32_MAX;
    if (value > UINT32_MAX) {
        PyErr_Format(PyExc_OverflowError, "Value %llu out of range for UInt32", value);
        return UINT32_MAX;
    }
    return static_cast<uint32_t>(value);
}

// ---- the base types -------------------------------------------------------------

PyTypeObject LongBaseType = registry_base<&PyLong_Type>(
    "_relaycore._LongBase", "Base class for integer types with a variant level.",
    PyLong_Type.tp_repr);

PyTypeObject BytesBaseType = registry_base<&PyBytes_Type>(
    "_relaycore._BytesBase", "Base class for bytes types with a variant level.",
    PyBytes_Type.tp_str);

PyTypeObject StrBaseType = registry_base<&PyUnicode_Type>(
    "_relaycore._StrBase", "Base class for str types with a variant level.",
    PyUnicode_Type.tp_str);

PyTypeObject FloatBaseType = native::static_type({
    .tp_name = "_relaycore._FloatBase",
    .tp_basicsize = sizeof(FloatBaseObject),
    .tp_repr = field_value_repr<FloatBaseObject, &PyFloat_Type>,
    .tp_str = PyFloat_Type.tp_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "Base class for float subclasses with a variant_level attribute.",
    .tp_members = float_base_members,
    .tp_base = &PyFloat_Type,
    .tp_new = field_value_new<FloatBaseObject, &PyFloat_Type>,
});

}  // namespace relay
