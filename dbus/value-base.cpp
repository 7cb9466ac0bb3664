// The variant-level registry and the four base value types. Objects whose base
// (int, bytes, str, tuple) has no room for a field of ours keep their variant
// level in a dict keyed by their identity; float keeps it in a field.
#include "relaycore.h"

namespace relay {

namespace {

PyObject *identity_key(PyObject *obj) { return PyLong_FromVoidPtr(obj); }

// Parses the keyword-only variant_level of the common constructor.
bool parse_variant_level(PyObject *kwargs, long *level) {
    static const char *kwlist[] = {"variant_level", nullptr};
    *level = 0;
    if (kwargs && !PyArg_ParseTupleAndKeywords(empty_tuple, kwargs, "|l:__new__",
                                               const_cast<char **>(kwlist), level))
        return false;
    if (*level < 0) {
        PyErr_SetString(PyExc_ValueError, "variant_level must be non-negative");
        return false;
    }
    return true;
}

bool check_positional(PyObject *args) {
    if (PyTuple_GET_SIZE(args) > 1) {
        PyErr_SetString(PyExc_TypeError, "__new__ takes at most one positional parameter");
        return false;
    }
    return true;
}

// The common constructor for the bases whose level lives in the registry.
PyObject *registry_value_new(PyTypeObject *base, PyTypeObject *type, PyObject *args,
                             PyObject *kwargs) {
    long level;
    if (!check_positional(args) || !parse_variant_level(kwargs, &level))
        return nullptr;
    PyRef self = PyRef::steal(base->tp_new(type, args, nullptr));
    if (!self || !store_variant_level(self.get(), level))
        return nullptr;
    return self.release();
}

PyObject *registry_value_repr(PyObject *self, reprfunc base_repr) {
    PyRef parent = PyRef::steal(base_repr(self));
    if (!parent)
        return nullptr;
    PyRef level_obj = PyRef::steal(PyObject_GetAttr(self, str_variant_level));
    if (!level_obj)
        return nullptr;
    long level = PyLong_AsLong(level_obj.get());
    if (level == -1 && PyErr_Occurred())
        return nullptr;
    return value_repr(self, parent.get(), level);
}

void registry_value_dealloc(PyObject *self, destructor base_dealloc) {
    forget_registry_entry(variant_levels, self);
    base_dealloc(self);
}

PyObject *long_base_repr(PyObject *self) { return registry_value_repr(self, PyLong_Type.tp_repr); }
PyObject *bytes_base_repr(PyObject *self) {
    return registry_value_repr(self, PyBytes_Type.tp_repr);
}
PyObject *str_base_repr(PyObject *self) {
    return registry_value_repr(self, PyUnicode_Type.tp_repr);
}

void long_base_dealloc(PyObject *self) { registry_value_dealloc(self, PyLong_Type.tp_dealloc); }
void bytes_base_dealloc(PyObject *self) { registry_value_dealloc(self, PyBytes_Type.tp_dealloc); }
void str_base_dealloc(PyObject *self) { registry_value_dealloc(self, PyUnicode_Type.tp_dealloc); }

PyObject *bytes_base_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    return registry_value_new(&PyBytes_Type, type, args, kwargs);
}

PyObject *float_base_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    long level;
    if (!check_positional(args) || !parse_variant_level(kwargs, &level))
        return nullptr;
    PyObject *self = PyFloat_Type.tp_new(type, args, nullptr);
    if (self)
        reinterpret_cast<FloatBaseObject *>(self)->variant_level = level;
    return self;
}

PyObject *float_base_repr(PyObject *self) {
    PyRef parent = PyRef::steal(PyFloat_Type.tp_repr(self));
    if (!parent)
        return nullptr;
    return value_repr(self, parent.get(), reinterpret_cast<FloatBaseObject *>(self)->variant_level);
}

PyMemberDef float_base_members[] = {
    {"variant_level", Py_T_LONGLONG, offsetof(FloatBaseObject, variant_level), Py_READONLY,
     "How many variants wrap the value on the wire (0: none)."},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject registry_base(const char *name, Py_ssize_t size, PyTypeObject *base, const char *doc) {
    PyTypeObject t = blank_type();
    t.tp_name = name;
    t.tp_basicsize = size;
    t.tp_getattro = variant_level_getattro;
    t.tp_setattro = readonly_setattro;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    t.tp_doc = doc;
    t.tp_base = base;
    return t;
}

}  // namespace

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
    long level = PyLong_AsLong(value);
    Py_DECREF(value);
    return level;
}

void forget_registry_entry(PyObject *registry, PyObject *obj) {
    if (PyDict_GET_SIZE(registry) == 0)
        return;
    PyObject *saved = PyErr_GetRaisedException();
    PyObject *key = identity_key(obj);
    if (!key || PyDict_Pop(registry, key, nullptr) < 0)
        PyErr_WriteUnraisable(obj);
    Py_XDECREF(key);
    PyErr_SetRaisedException(saved);
}

PyObject *variant_level_getattro(PyObject *obj, PyObject *name) {
    if (PyUnicode_Check(name) && PyUnicode_Compare(name, str_variant_level) == 0) {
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
    return registry_value_new(&PyLong_Type, type, args, kwargs);
}

PyObject *str_base_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    return registry_value_new(&PyUnicode_Type, type, args, kwargs);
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

PyTypeObject LongBaseType = [] {
    PyTypeObject t = registry_base("_relaycore._LongBase", 0, &PyLong_Type,
                                   "Base class for integer types with a variant level.");
    t.tp_basicsize = PyLong_Type.tp_basicsize;
    t.tp_itemsize = PyLong_Type.tp_itemsize;
    t.tp_dealloc = long_base_dealloc;
    t.tp_repr = long_base_repr;
    // int's own str is object's, which would call our repr.
    t.tp_str = PyLong_Type.tp_repr;
    t.tp_new = long_base_new;
    return t;
}();

PyTypeObject BytesBaseType = [] {
    PyTypeObject t = registry_base("_relaycore._BytesBase", 0, &PyBytes_Type,
                                   "Base class for bytes types with a variant level.");
    t.tp_basicsize = PyBytes_Type.tp_basicsize;
    t.tp_itemsize = PyBytes_Type.tp_itemsize;
    t.tp_dealloc = bytes_base_dealloc;
    t.tp_repr = bytes_base_repr;
    t.tp_str = PyBytes_Type.tp_str;
    t.tp_new = bytes_base_new;
    return t;
}();

PyTypeObject StrBaseType = [] {
    PyTypeObject t = registry_base("_relaycore._StrBase", 0, &PyUnicode_Type,
                                   "Base class for str types with a variant level.");
    t.tp_basicsize = PyUnicode_Type.tp_basicsize;
    t.tp_itemsize = PyUnicode_Type.tp_itemsize;
    t.tp_dealloc = str_base_dealloc;
    t.tp_repr = str_base_repr;
    t.tp_str = PyUnicode_Type.tp_str;
    t.tp_new = str_base_new;
    return t;
}();

PyTypeObject FloatBaseType = [] {
    PyTypeObject t = blank_type();
    t.tp_name = "_relaycore._FloatBase";
    t.tp_basicsize = sizeof(FloatBaseObject);
    t.tp_repr = float_base_repr;
    t.tp_str = PyFloat_Type.tp_repr;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    t.tp_doc = "Base class for float subclasses with a variant_level attribute.";
    t.tp_members = float_base_members;
    t.tp_base = &PyFloat_Type;
    t.tp_new = float_base_new;
    return t;
}();

}  // namespace relay
