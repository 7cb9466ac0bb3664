// The container value types: Array (list), Dictionary (dict) and Struct (tuple).
#include "relaycore.h"

#include <cstring>

namespace relay {

namespace {

// The variant_level keyword of Array and Dictionary creation.
bool creation_level(PyObject *kwargs, int64_t *level) {
    *level = 0;
    // A call without keywords arrives with a null kwargs, and level keeps the 0 stored above.
    if (!kwargs)
        return true;
    PyObject *value;
    // PyDict_GetItemRef gives 1 when the key is there, 0 when it is not and -1 on an error. A
    // missing keyword therefore succeeds with level 0, and only -1 makes this return false.
    int found = PyDict_GetItemRef(kwargs, names::variant_level, &value);
    if (found <= 0)
        return found == 0;
    // The lookup handed over a strong reference; held drops it on every path below.
    PyRef held = PyRef::steal(value);
    long long number = PyLong_AsLongLong(value);
    // -1 is both the error marker and a possible argument, so only a set exception means failure.
    // A real -1 goes on to the ValueError below.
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

// The text belongs to the str object, so callers must keep signature alive while they use it. Null
// means that an exception is set.
const char *signature_text(PyObject *signature) {
    if (!PyUnicode_Check(signature)) {
        PyErr_SetString(PyExc_TypeError, "str expected");
        return nullptr;
    }
    return PyUnicode_AsUTF8(signature);
}

// Puts the base type's own repr inside the constructor form: for an Array of 1 and 2 without a
// signature, dbus.Array([1, 2], signature=None). The level is added only above 0. A null signature
// is shown as None.
PyObject *repr_with_signature(PyObject *self, reprfunc base_repr, PyObject *signature,
                              long level) {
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

// ---- Array and Dictionary --------------------------------------------------------
// One construction on two bases: Obj is the record, Base the list or dict type.

template <class Obj, PyTypeObject *Base>
PyObject *container_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    // Runs before container_init and settles variant_level for good; calling __init__ again can
    // replace the signature but not the level.
    PyRef self = PyRef::steal(Base->tp_new(type, args, kwargs));
    if (!self)
        return nullptr;
    auto *container = reinterpret_cast<Obj *>(self.get());
    // None goes in at once, so the signature attribute is readable even on an object whose
    // __init__ has not run. If the level is then refused, self is released and container_dealloc
    // drops this reference.
    container->signature = Py_NewRef(Py_None);
    if (!creation_level(kwargs, &container->variant_level))
        return nullptr;
    return self.release();
}

// __init__(contents, signature, variant_level): the signature is checked
// before the base takes the contents and stored only after, so a refused
// signature leaves the object as it was.
template <class Obj, PyTypeObject *Base>
int container_init(PyObject *self, PyObject *args, PyObject *kwargs, const char *const *kwlist,
                   bool (*check)(const char *signature)) {
    // Without contents the base is initialised from an empty tuple, which gives an empty list or
    // dict. level is parsed only so that the keyword is accepted here; container_new has already
    // read it from kwargs.
    PyObject *contents = empty_tuple, *signature = nullptr, *level = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOO:__init__", kwlist,
                                     &contents, &signature, &level))
        return -1;
    PyRef sig = signature_argument(signature);
    if (!sig)
        return -1;
    // None means that the signature is to be guessed later, so there is nothing to check.
    if (sig.get() != Py_None) {
        const char *text = signature_text(sig.get());
        if (!text || !check(text))
            return -1;
    }
    // The base gets the contents alone and no keywords. This matters for dict, whose initialiser
    // would store signature and variant_level as entries.
    PyRef base_args = PyRef::steal(PyTuple_Pack(1, contents));
    if (!base_args || Base->tp_init(self, base_args.get(), nullptr) < 0)
        return -1;
    // The new signature is in place before the old reference is dropped, so code run by that drop
    // never finds a dangling field. release() passes sig's reference to the object.
    Py_XSETREF(reinterpret_cast<Obj *>(self)->signature, sig.release());
    return 0;
}

// The order matters: leave the garbage collector first, so that it can't visit a half-cleared
// object, then drop the added field, and let the base free its items and the memory last.
template <class Obj, PyTypeObject *Base>
void container_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    Py_CLEAR(reinterpret_cast<Obj *>(self)->signature);
    Base->tp_dealloc(self);
}

template <class Obj, PyTypeObject *Base>
PyObject *container_repr(PyObject *self) {
    auto *container = reinterpret_cast<Obj *>(self);
    return repr_with_signature(self, Base->tp_repr, container->signature,
                               container->variant_level);
}

bool check_array_signature(const char *text) {
    return check_single_signature(
        text, "There must be exactly one complete type in an Array's signature parameter");
}

// strchr also finds the terminating null of its string, so without the test of c an empty
// signature would count as a basic type.
bool is_basic_type_code(char c) { return c && strchr("bdghinoqstuxy", c) != nullptr; }

// Splits the signature after its first character, which works because a basic type is one
// character long. For "sv" the key is "s" and "v" is checked as the value type; "(i)s" fails on
// its bracket. An empty text fails the first test too, so text + 1 never goes past the terminator.
bool check_dict_signature(const char *text) {
    if (!is_basic_type_code(text[0])) {
        PyErr_SetString(PyExc_ValueError,
                        "The key type in a Dictionary's signature must be a primitive type");
        return false;
    }
    return check_single_signature(
        text + 1,
        "There must be exactly two complete types in a Dictionary's signature parameter");
}

int array_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    static const char *const kwlist[] = {"iterable", "signature", "variant_level", nullptr};
    return container_init<ArrayObject, &PyList_Type>(self, args, kwargs, kwlist,
                                                     check_array_signature);
}

int dict_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    static const char *const kwlist[] = {"mapping_or_iterable", "signature", "variant_level",
                                         nullptr};
    return container_init<DictionaryObject, &PyDict_Type>(self, args, kwargs, kwlist,
                                                          check_dict_signature);
}

// Both fields are read-only from Python: the signature has to pass the check in container_init,
// and the level the one in creation_level.
PyMemberDef array_members[] = {
    {"signature", Py_T_OBJECT_EX, offsetof(ArrayObject, signature), Py_READONLY,
     "The Signature of one element, or None to guess it from the first."},
    {"variant_level", Py_T_LONGLONG, offsetof(ArrayObject, variant_level), Py_READONLY,
     "How many variants wrap the value on the wire (0: none)."},
    {nullptr, 0, 0, 0, nullptr},
};

PyMemberDef dict_members[] = {
    {"signature", Py_T_OBJECT_EX, offsetof(DictionaryObject, signature), Py_READONLY,
     "The Signature of the key type and the value type, or None to guess them."},
    {"variant_level", Py_T_LONGLONG, offsetof(DictionaryObject, variant_level), Py_READONLY,
     "How many variants wrap the value on the wire (0: none)."},
    {nullptr, 0, 0, 0, nullptr},
};

// ---- Struct -----------------------------------------------------------------------------

PyObject *struct_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    // A tuple can't be changed once built, so all the work is done here and there is no __init__
    // counterpart. The one positional argument is the iterable of the fields.
    static const char *kwlist[] = {"signature", "variant_level", nullptr};
    if (PyTuple_GET_SIZE(args) != 1)
        return native::fail<PyObject *>(PyExc_TypeError,
                                        "__new__ takes exactly one positional parameter");
    PyObject *signature = nullptr;
    long level = 0;
    // Parsing against an empty tuple makes signature and variant_level keyword-only.
    if (kwargs && !PyArg_ParseTupleAndKeywords(empty_tuple, kwargs, "|Ol:__new__",
                                               kwlist, &signature, &level))
        return nullptr;
    if (level < 0)
        return native::fail<PyObject *>(PyExc_ValueError, "variant_level must be non-negative");
    PyRef self = PyRef::steal(PyTuple_Type.tp_new(type, args, nullptr));
    if (!self)
        return nullptr;
    // The length is known only once the iterable has been consumed. From here on a failure
    // releases self, so struct_dealloc can run before one or both registry entries exist.
    if (PyTuple_GET_SIZE(self.get()) < 1)
        return native::fail<PyObject *>(PyExc_ValueError, "D-Bus structs may not be empty");
    if (!store_variant_level(self.get(), level))
        return nullptr;
    PyRef sig = signature_argument(signature);
    if (!sig)
        return nullptr;
    // A tuple's items follow its header, which leaves no fixed place for extra fields. The
    // signature is kept in struct_signatures under the object's address instead, and None is
    // recorded like any other value.
    PyRef key = PyRef::steal(PyLong_FromVoidPtr(self.get()));
    if (!key || PyDict_SetItem(struct_signatures, key.get(), sig.get()) < 0)
        return nullptr;
    return self.release();
}

// Both entries must go before the memory does. Python may reuse the address for another Struct,
// which would otherwise find the old object's level or signature.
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
    // PyDict_GetItemRef already returns a new reference, so value is passed on as it is. An
    // address without an entry reads as None.
    PyObject *value;
    int found = PyDict_GetItemRef(struct_signatures, key.get(), &value);
    if (found < 0)
        return nullptr;
    return found ? value : Py_NewRef(Py_None);
}

PyObject *struct_getattro(PyObject *self, PyObject *name) {
    if (PyUnicode_Check(name) && PyUnicode_Compare(name, names::signature) == 0)
        return struct_signature(self);
    // PyUnicode_Compare returns -1 for "less than" as well as for an error, so the pending
    // exception has to be looked for before the lookup goes on.
    if (PyErr_Occurred())
        return nullptr;
    return variant_level_getattro(self, name);
}

PyObject *struct_repr(PyObject *self) {
    PyRef signature = PyRef::steal(struct_signature(self));
    if (!signature)
        return nullptr;
    // A negative level reports a failed lookup, as levels themselves start at 0.
    long level = registry_variant_level(self);
    if (level < 0)
        return nullptr;
    return repr_with_signature(self, PyTuple_Type.tp_repr, signature.get(), level);
}

}  // namespace

PyTypeObject ArrayType = native::static_type({
    .tp_name = "dbus.Array",
    .tp_basicsize = sizeof(ArrayObject),
    .tp_dealloc = container_dealloc<ArrayObject, &PyList_Type>,
    .tp_repr = container_repr<ArrayObject, &PyList_Type>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "dbus.Array(iterable=(), signature=None, variant_level=0)\n\nA list sent as a "
              "D-Bus array; signature is the type of one element.",
    .tp_members = array_members,
    .tp_base = &PyList_Type,
    .tp_init = array_init,
    .tp_new = container_new<ArrayObject, &PyList_Type>,
});

PyTypeObject DictionaryType = native::static_type({
    .tp_name = "dbus.Dictionary",
    .tp_basicsize = sizeof(DictionaryObject),
    .tp_dealloc = container_dealloc<DictionaryObject, &PyDict_Type>,
    .tp_repr = container_repr<DictionaryObject, &PyDict_Type>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "dbus.Dictionary(mapping_or_iterable=(), signature=None, variant_level=0)\n\nA "
              "dict sent as a D-Bus array of dict entries; signature is the key type followed "
              "by the value type.",
    .tp_members = dict_members,
    .tp_base = &PyDict_Type,
    .tp_init = dict_init,
    .tp_new = container_new<DictionaryObject, &PyDict_Type>,
});

// No tp_basicsize is given, since the record adds nothing to a tuple. signature is no member
// either: struct_getattro answers for it from the registry.
PyTypeObject StructType = native::static_type({
    .tp_name = "dbus.Struct",
    .tp_dealloc = struct_dealloc,
    .tp_repr = struct_repr,
    .tp_getattro = struct_getattro,
    .tp_setattro = readonly_setattro,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "dbus.Struct(iterable, signature=None, variant_level=0)\n\nA tuple sent as a "
              "D-Bus struct; it may not be empty.",
    .tp_base = &PyTuple_Type,
    .tp_new = struct_new,
});

}  // namespace relay
