// The container value types: Array (list), Dictionary (dict) and Struct (tuple).
#include "relaycore.h"

#include <cstring>

namespace relay {

namespace {

// The variant_level keyword of Array and Dictionary creation.
bool creation_level(PyObject *kwargs, int64_t *level) {
    *level = 0;
    if (!kwargs)
        return true;
    PyObject *value;
    int found = PyDict_GetItemRef(kwargs, str_variant_level, &value);
    if (found <= 0)
        return found == 0;
    PyRef held = PyRef::steal(value);
    long long number = PyLong_AsLongLong(value);
    if (number == -1 && PyErr_Occurred())
        return false;
    if (number < 0) {
        PyErr_SetString(PyExc_ValueError, "variant_level must be non-negative");
        return false;
    }
    *level = number;
    return true;
}

// None stays None; a Signature is used as it is; anything else goes through
// the Signature constructor.
PyRef signature_argument(PyObject *signature) {
    if (!signature || signature == Py_None)
        return PyRef::borrow(Py_None);
    if (PyObject_TypeCheck(signature, &SignatureType))
        return PyRef::borrow(signature);
    return PyRef::steal(
        PyObject_CallOneArg(reinterpret_cast<PyObject *>(&SignatureType), signature));
}

const char *signature_text(PyObject *signature) {
    if (!PyUnicode_Check(signature)) {
        PyErr_SetString(PyExc_TypeError, "str expected");
        return nullptr;
    }
    return PyUnicode_AsUTF8(signature);
}

PyObject *container_repr(PyObject *self, reprfunc base_repr, PyObject *signature, long level) {
    PyRef parent = PyRef::steal(base_repr(self));
    if (!parent)
        return nullptr;
    PyRef sig_repr = PyRef::steal(PyObject_Repr(signature ? signature : Py_None));
    if (!sig_repr)
        return nullptr;
    if (level > 0)
        return PyUnicode_FromFormat("%s(%U, signature=%U, variant_level=%ld)",
                                    Py_TYPE(self)->tp_name, parent.get(), sig_repr.get(), level);
    return PyUnicode_FromFormat("%s(%U, signature=%U)", Py_TYPE(self)->tp_name, parent.get(),
                                sig_repr.get());
}

// ---- Array ---------------------------------------------------------------------

PyObject *array_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    PyRef self = PyRef::steal(PyList_Type.tp_new(type, args, kwargs));
    if (!self)
        return nullptr;
    auto *array = reinterpret_cast<ArrayObject *>(self.get());
    array->signature = Py_NewRef(Py_None);
    if (!creation_level(kwargs, &array->variant_level))
        return nullptr;
    return self.release();
}

int array_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"iterable", "signature", "variant_level", nullptr};
    PyObject *iterable = empty_tuple, *signature = nullptr, *level = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOO:__init__", const_cast<char **>(kwlist),
                                     &iterable, &signature, &level))
        return -1;
    PyRef sig = signature_argument(signature);
    if (!sig)
        return -1;
    if (sig.get() != Py_None) {
        const char *text = signature_text(sig.get());
        if (!text)
            return -1;
        if (!dbus_signature_validate_single(text, nullptr)) {
            PyErr_SetString(PyExc_ValueError,
                            "There must be exactly one complete type in an Array's signature "
                            "parameter");
            return -1;
        }
    }
    PyRef list_args = PyRef::steal(PyTuple_Pack(1, iterable));
    if (!list_args || PyList_Type.tp_init(self, list_args.get(), nullptr) < 0)
        return -1;
    auto *array = reinterpret_cast<ArrayObject *>(self);
    Py_XSETREF(array->signature, sig.release());
    return 0;
}

void array_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    Py_CLEAR(reinterpret_cast<ArrayObject *>(self)->signature);
    PyList_Type.tp_dealloc(self);
}

PyObject *array_repr(PyObject *self) {
    auto *array = reinterpret_cast<ArrayObject *>(self);
    return container_repr(self, PyList_Type.tp_repr, array->signature, array->variant_level);
}

PyMemberDef array_members[] = {
    {"signature", Py_T_OBJECT_EX, offsetof(ArrayObject, signature), Py_READONLY,
     "The Signature of one element, or None to guess it from the first."},
    {"variant_level", Py_T_LONGLONG, offsetof(ArrayObject, variant_level), Py_READONLY,
     "How many variants wrap the value on the wire (0: none)."},
    {nullptr, 0, 0, 0, nullptr},
};

// ---- Dictionary ----------------------------------------------------------------------

PyObject *dict_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    PyRef self = PyRef::steal(PyDict_Type.tp_new(type, args, kwargs));
    if (!self)
        return nullptr;
    auto *dict = reinterpret_cast<DictionaryObject *>(self.get());
    dict->signature = Py_NewRef(Py_None);
    if (!creation_level(kwargs, &dict->variant_level))
        return nullptr;
    return self.release();
}

bool is_basic_type_code(char c) { return c && strchr("bdghinoqstuxy", c) != nullptr; }

int dict_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"mapping_or_iterable", "signature", "variant_level", nullptr};
    PyObject *mapping = empty_tuple, *signature = nullptr, *level = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOO:__init__", const_cast<char **>(kwlist),
                                     &mapping, &signature, &level))
        return -1;
    PyRef sig = signature_argument(signature);
    if (!sig)
        return -1;
    if (sig.get() != Py_None) {
        const char *text = signature_text(sig.get());
        if (!text)
            return -1;
        if (!is_basic_type_code(text[0])) {
            PyErr_SetString(PyExc_ValueError,
                            "The key type in a Dictionary's signature must be a primitive type");
            return -1;
        }
        if (!dbus_signature_validate_single(text + 1, nullptr)) {
            PyErr_SetString(PyExc_ValueError,
                            "There must be exactly two complete types in a Dictionary's "
                            "signature parameter");
            return -1;
        }
    }
    PyRef dict_args = PyRef::steal(PyTuple_Pack(1, mapping));
    if (!dict_args || PyDict_Type.tp_init(self, dict_args.get(), nullptr) < 0)
        return -1;
    auto *dict = reinterpret_cast<DictionaryObject *>(self);
    Py_XSETREF(dict->signature, sig.release());
    return 0;
}

void dict_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    Py_CLEAR(reinterpret_cast<DictionaryObject *>(self)->signature);
    PyDict_Type.tp_dealloc(self);
}

PyObject *dict_repr(PyObject *self) {
    auto *dict = reinterpret_cast<DictionaryObject *>(self);
    return container_repr(self, PyDict_Type.tp_repr, dict->signature, dict->variant_level);
}

PyMemberDef dict_members[] = {
    {"signature", Py_T_OBJECT_EX, offsetof(DictionaryObject, signature), Py_READONLY,
     "The Signature of the key type and the value type, or None to guess them."},
    {"variant_level", Py_T_LONGLONG, offsetof(DictionaryObject, variant_level), Py_READONLY,
     "How many variants wrap the value on the wire (0: none)."},
    {nullptr, 0, 0, 0, nullptr},
};

// ---- Struct -----------------------------------------------------------------------------

PyObject *struct_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"signature", "variant_level", nullptr};
    if (PyTuple_GET_SIZE(args) != 1)
        return native::fail<PyObject *>(PyExc_TypeError,
                                        "__new__ takes exactly one positional parameter");
    PyObject *signature = nullptr;
    long level = 0;
    if (kwargs && !PyArg_ParseTupleAndKeywords(empty_tuple, kwargs, "|Ol:__new__",
                                               const_cast<char **>(kwlist), &signature, &level))
        return nullptr;
    if (level < 0)
        return native::fail<PyObject *>(PyExc_ValueError, "variant_level must be non-negative");
    PyRef self = PyRef::steal(PyTuple_Type.tp_new(type, args, nullptr));
    if (!self)
        return nullptr;
    if (PyTuple_GET_SIZE(self.get()) < 1)
        return native::fail<PyObject *>(PyExc_ValueError, "D-Bus structs may not be empty");
    if (!store_variant_level(self.get(), level))
        return nullptr;
    PyRef sig = signature_argument(signature);
    if (!sig)
        return nullptr;
    PyRef key = PyRef::steal(PyLong_FromVoidPtr(self.get()));
    if (!key || PyDict_SetItem(struct_signatures, key.get(), sig.get()) < 0)
        return nullptr;
    return self.release();
}

void struct_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    forget_registry_entry(variant_levels, self);
    forget_registry_entry(struct_signatures, self);
    PyTuple_Type.tp_dealloc(self);
}

PyObject *struct_signature(PyObject *self) {
    PyRef key = PyRef::steal(PyLong_FromVoidPtr(self));
    if (!key)
        return nullptr;
    PyObject *value;
    int found = PyDict_GetItemRef(struct_signatures, key.get(), &value);
    if (found < 0)
        return nullptr;
    return found ? value : Py_NewRef(Py_None);
}

PyObject *struct_getattro(PyObject *self, PyObject *name) {
    if (PyUnicode_Check(name) && PyUnicode_Compare(name, str_signature) == 0)
        return struct_signature(self);
    if (PyErr_Occurred())
        return nullptr;
    return variant_level_getattro(self, name);
}

PyObject *struct_repr(PyObject *self) {
    PyRef signature = PyRef::steal(struct_signature(self));
    if (!signature)
        return nullptr;
    long level = registry_variant_level(self);
    if (level < 0)
        return nullptr;
    return container_repr(self, PyTuple_Type.tp_repr, signature.get(), level);
}

}  // namespace

PyTypeObject ArrayType = [] {
    PyTypeObject t = blank_type();
    t.tp_name = "dbus.Array";
    t.tp_basicsize = sizeof(ArrayObject);
    t.tp_dealloc = array_dealloc;
    t.tp_repr = array_repr;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    t.tp_doc = "dbus.Array(iterable=(), signature=None, variant_level=0)\n\nA list sent as a "
               "D-Bus array; signature is the type of one element.";
    t.tp_members = array_members;
    t.tp_base = &PyList_Type;
    t.tp_init = array_init;
    t.tp_new = array_new;
    return t;
}();

PyTypeObject DictionaryType = [] {
    PyTypeObject t = blank_type();
    t.tp_name = "dbus.Dictionary";
    t.tp_basicsize = sizeof(DictionaryObject);
    t.tp_dealloc = dict_dealloc;
    t.tp_repr = dict_repr;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    t.tp_doc = "dbus.Dictionary(mapping_or_iterable=(), signature=None, variant_level=0)\n\nA "
               "dict sent as a D-Bus array of dict entries; signature is the key type followed "
               "by the value type.";
    t.tp_members = dict_members;
    t.tp_base = &PyDict_Type;
    t.tp_init = dict_init;
    t.tp_new = dict_new;
    return t;
}();

PyTypeObject StructType = [] {
    PyTypeObject t = blank_type();
    t.tp_name = "dbus.Struct";
    t.tp_dealloc = struct_dealloc;
    t.tp_repr = struct_repr;
    t.tp_getattro = struct_getattro;
    t.tp_setattro = readonly_setattro;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    t.tp_doc = "dbus.Struct(iterable, signature=None, variant_level=0)\n\nA tuple sent as a "
               "D-Bus struct; it may not be empty.";
    t.tp_base = &PyTuple_Type;
    t.tp_new = struct_new;
    return t;
}();

}  // namespace relay
