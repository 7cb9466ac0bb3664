// The text value types: String, ObjectPath, Signature (with its iterator) and
// Double, the float type.
#include "relaycore.h"

#include "native/compat/python.h"

namespace relay {

namespace {

// Py_T_LONGLONG reads a long long at this offset, so the field's type in StringObject has to stay
// in step with it.
PyMemberDef string_members[] = {
    {"variant_level", Py_T_LONGLONG, offsetof(StringObject, variant_level), Py_READONLY,
     "How many variants wrap the value on the wire (0: none)."},
    {nullptr, 0, 0, 0, nullptr},
};

// Parses the arguments once to check the path, then passes the same arguments on for str_base_new
// to build the value. The level parsed here is not used further.
PyObject *object_path_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"object_path", "variant_level", nullptr};
    const char *path;
    long level = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|l:__new__", kwlist,
                                     &path, &level))
        return nullptr;
    if (!check_object_path(path))
        return nullptr;
    return str_base_new(type, args, kwargs);
}

// Works like object_path_new, and its first keyword is object_path too. The level is accepted as
// an object of whatever type and not examined here.
PyObject *signature_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"object_path", "variant_level", nullptr};
    const char *text;
    PyObject *level = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|O:__new__", kwlist,
                                     &text, &level))
        return nullptr;
    // signature_iter depends on this check, because libdbus may only iterate over a valid
    // signature.
    if (!check_signature(text, "Corrupt type signature"))
        return nullptr;
    return str_base_new(type, args, kwargs);
}

// The libdbus iterator points into the text without copying it, so the Python iterator owns a
// UTF-8 copy for as long as it runs.
PyObject *signature_iter(PyObject *self) {
    PyRef text = PyRef::steal(PyUnicode_AsUTF8String(self));
    if (!text)
        return nullptr;
    auto *it = PyObject_New(SignatureIterObject, &SignatureIterType);
    if (!it)
        return nullptr;
    // PyObject_New leaves the fields uninitialised. A null text means exhausted, which is how an
    // empty signature starts out.
    it->text = nullptr;
    if (PyBytes_GET_SIZE(text.get()) > 0) {
        it->text = text.release();
        dbus_signature_iter_init(&it->iter, PyBytes_AS_STRING(it->text));
    }
    return reinterpret_cast<PyObject *>(it);
}

void signature_iter_dealloc(SignatureIterObject *it) {
    Py_CLEAR(it->text);
    PyObject_Free(it);
}

// Reads the current complete type, then advances. For "a{sv}i" the first call gives "a{sv}" and
// the second "i"; the second also finds the end and clears the text, so the third stops.
PyObject *signature_iter_next(SignatureIterObject *it) {
    // Null without an exception set tells Python that the iteration is over.
    if (!it->text)
        return nullptr;
    // libdbus allocates this string for the caller, so it has to be freed on each way out.
    LibdbusText sig = LibdbusText::steal(dbus_signature_iter_get_signature(&it->iter));
    if (!sig)
        return PyErr_NoMemory();
    PyObject *result =
        PyObject_CallFunction(reinterpret_cast<PyObject *>(&SignatureType), "s", sig.get());
    // Returns before advancing, so after a failure the iterator still stands on the same type.
    if (!result)
        return nullptr;
    if (!dbus_signature_iter_next(&it->iter))
        Py_CLEAR(it->text);
    return result;
}

}  // namespace

PyObject *new_ascii_str(PyTypeObject *type, const char *text, Py_ssize_t length) {
    return native::new_ascii_str_of_subtype(type, text, length);
}

// Keeps its variant level in a field of its own, which variant_level_of reads directly; ObjectPath
// and Signature derive from StrBaseType, whose level comes from registry_variant_level.
PyTypeObject StringType = native::static_type({
    .tp_name = "dbus.String",
    .tp_basicsize = sizeof(StringObject),
    .tp_repr = field_value_repr<StringObject, &PyUnicode_Type>,
    .tp_str = PyUnicode_Type.tp_str,
    .tp_getattro = PyObject_GenericGetAttr,
    .tp_setattro = readonly_setattro,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "dbus.String(value=\"\", *, variant_level=0)\n\nA str sent as a D-Bus string.",
    .tp_members = string_members,
    .tp_base = &PyUnicode_Type,
    .tp_new = field_value_new<StringObject, &PyUnicode_Type>,
});

PyTypeObject ObjectPathType = native::static_type({
    .tp_name = "dbus.ObjectPath",
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "dbus.ObjectPath(object_path, *, variant_level=0)\n\nA str sent as a D-Bus "
              "object path; it must be a valid path such as /com/example/App.",
    .tp_base = &StrBaseType,
    .tp_new = object_path_new,
});

// tp_iter replaces str's iteration by character: "a{sv}i" yields two items, not six.
PyTypeObject SignatureType = native::static_type({
    .tp_name = "dbus.Signature",
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "dbus.Signature(object_path, *, variant_level=0)\n\nA str holding a valid "
              "D-Bus signature; iterating it yields one Signature per complete type.",
    .tp_iter = signature_iter,
    .tp_base = &StrBaseType,
    .tp_new = signature_new,
});

// Instances come from signature_iter, which sets up the text and the libdbus iterator together.
PyTypeObject SignatureIterType = native::static_type({
    .tp_name = "_relaycore._SignatureIter",
    .tp_basicsize = sizeof(SignatureIterObject),
    .tp_dealloc = native::with_self<signature_iter_dealloc>,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_iter = PyObject_SelfIter,
    .tp_iternext = native::with_self<signature_iter_next>,
});

PyTypeObject DoubleType = native::static_type({
    .tp_name = "dbus.Double",
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "dbus.Double(value=0.0, *, variant_level=0)\n\nA float sent as a D-Bus "
              "double.",
    .tp_base = &FloatBaseType,
});

}  // namespace relay
