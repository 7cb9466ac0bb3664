// The D-Bus signature of a Python value, for Message.guess_signature and for
// what append writes without a signature or inside a variant.
#include "append.h"

#include <string>
#include <utility>

namespace relay {

namespace {

// The variant level a value carries, or -1 with an exception set.
long variant_level_of(PyObject *obj) {
    if (PyObject_TypeCheck(obj, &StringType))
        return reinterpret_cast<StringObject *>(obj)->variant_level;
    if (PyObject_TypeCheck(obj, &FloatBaseType))
        return reinterpret_cast<FloatBaseObject *>(obj)->variant_level;
    if (PyObject_TypeCheck(obj, &ArrayType))
        return reinterpret_cast<ArrayObject *>(obj)->variant_level;
    if (PyObject_TypeCheck(obj, &DictionaryType))
        return reinterpret_cast<DictionaryObject *>(obj)->variant_level;
    if (PyObject_TypeCheck(obj, &LongBaseType) || PyObject_TypeCheck(obj, &BytesBaseType) ||
        PyObject_TypeCheck(obj, &StrBaseType) || PyObject_TypeCheck(obj, &StructType))
        return registry_variant_level(obj);
    return 0;
}

bool guess_member(PyObject *obj, std::string &out, int depth) {
    if (depth >= kMaxTotalDepth) {
        PyErr_SetString(PyExc_ValueError, kTooDeep);
        return false;
    }
    return guess(obj, out, nullptr, depth + 1);
}

// The signature of an int: its value type's, or Int32's for any other int.
const char *integer_signature(PyObject *obj) {
    static const std::pair<PyTypeObject *, const char *> kinds[] = {
        {&UInt64Type, "t"}, {&Int64Type, "x"},  {&UInt32Type, "u"}, {&Int32Type, "i"},
        {&UInt16Type, "q"}, {&Int16Type, "n"},  {&ByteType, "y"},   {&BooleanType, "b"},
    };
    for (auto [type, signature] : kinds) {
        if (PyObject_TypeCheck(obj, type))
            return signature;
    }
    return "i";
}

// The signature of an int, str, Unix fd, float or bytes (a ByteArray's is an
// array's), or null for any other object.
const char *scalar_signature(PyObject *obj) {
    if (PyLong_Check(obj))
        return integer_signature(obj);
    if (PyUnicode_Check(obj))
        return PyObject_TypeCheck(obj, &ObjectPathType)  ? "o"
               : PyObject_TypeCheck(obj, &SignatureType) ? "g"
                                                         : "s";
    if (PyObject_TypeCheck(obj, &UnixFdType))
        return "h";
    if (PyFloat_Check(obj))
        return "d";
    if (PyBytes_Check(obj))
        return PyObject_TypeCheck(obj, &ByteArrayType) ? "ay" : "s";
    return nullptr;
}

// The element or entry signature an Array or Dictionary was given, appended
// between prefix and suffix: 1 when there is one, 0 when there is none (None,
// or another container), -1 with an exception set.
int append_declared_signature(PyObject *signature, const char *prefix, const char *suffix,
                              std::string &out) {
    if (!signature || !PyUnicode_Check(signature))
        return 0;
    const char *text = PyUnicode_AsUTF8(signature);
    if (!text)
        return -1;
    out += prefix;
    out += text;
    out += suffix;
    return 1;
}

bool guess_struct(PyObject *tuple, std::string &out, int depth) {
    Py_ssize_t n = PyTuple_GET_SIZE(tuple);
    if (n == 0) {
        PyErr_SetString(PyExc_ValueError, "D-Bus structs cannot be empty");
        return false;
    }
    out += '(';
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyRef item = PyRef::borrow(PyTuple_GET_ITEM(tuple, i));
        if (!guess_member(item.get(), out, depth))
            return false;
    }
    out += ')';
    return true;
}

// An array of the type of the list's first element.
bool guess_array(PyObject *list, std::string &out, int depth) {
    if (PyObject_TypeCheck(list, &ArrayType)) {
        int declared = append_declared_signature(reinterpret_cast<ArrayObject *>(list)->signature,
                                                 "a", "", out);
        if (declared != 0)
            return declared > 0;
    }
    if (PyList_GET_SIZE(list) == 0) {
        PyErr_SetString(PyExc_ValueError, "Unable to guess signature from an empty list");
        return false;
    }
    out += 'a';
    PyRef item = PyRef::borrow(PyList_GET_ITEM(list, 0));
    return guess_member(item.get(), out, depth);
}

// A dict of the types of the dict's first key and its value.
bool guess_dict(PyObject *dict, std::string &out, int depth) {
    if (PyObject_TypeCheck(dict, &DictionaryType)) {
        int declared = append_declared_signature(
            reinterpret_cast<DictionaryObject *>(dict)->signature, "a{", "}", out);
        if (declared != 0)
            return declared > 0;
    }
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    if (!PyDict_Next(dict, &pos, &key, &value)) {
        PyErr_SetString(PyExc_ValueError, "Unable to guess signature from an empty dict");
        return false;
    }
    PyRef held_key = PyRef::borrow(key), held_value = PyRef::borrow(value);
    out += "a{";
    if (!guess_member(key, out, depth) || !guess_member(value, out, depth))
        return false;
    out += '}';
    return true;
}

}  // namespace

PyObject *lookup_dbus_object_path_attr(PyObject *obj) {
    PyObject *value = nullptr;
    // The optional lookup spares making and clearing an AttributeError for
    // every plain value, which is most of them.
    if (PyObject_GetOptionalAttr(obj, names::dbus_object_path, &value) < 0) {
        if (PyErr_ExceptionMatches(PyExc_SystemExit) ||
            PyErr_ExceptionMatches(PyExc_KeyboardInterrupt))
            return nullptr;
        PyErr_Clear();
    }
    PyRef path = PyRef::steal(value);
    if (!path)
        Py_RETURN_NONE;
    if (PyUnicode_Check(value) || PyBytes_Check(value))
        return path.release();
    return native::fail<PyObject *>(PyExc_TypeError, "__dbus_object_path__ must be a string");
}

bool guess(PyObject *obj, std::string &out, long *level_slot, int depth) {
    if (const char *simple = builtin_scalar_signature(obj)) {
        if (level_slot)
            *level_slot = 0;
        out += simple;
        return true;
    }
    long level = variant_level_of(obj);
    if (level < 0)
        return false;
    if (level_slot) {
        *level_slot = level;
    } else if (level > 0) {
        out += 'v';
        return true;
    }
    if (obj == Py_True || obj == Py_False) {
        out += 'b';
        return true;
    }
    PyRef path = PyRef::steal(lookup_dbus_object_path_attr(obj));
    if (!path)
        return false;
    if (path.get() != Py_None) {
        out += 'o';
        return true;
    }
    if (const char *scalar = scalar_signature(obj)) {
        out += scalar;
        return true;
    }
    if (PyTuple_Check(obj))
        return guess_struct(obj, out, depth);
    if (PyList_Check(obj))
        return guess_array(obj, out, depth);
    if (PyDict_Check(obj))
        return guess_dict(obj, out, depth);
    PyErr_Format(PyExc_TypeError, "Don't know which D-Bus type to use to encode type \"%s\"",
                 Py_TYPE(obj)->tp_name);
    return false;
}

}  // namespace relay
