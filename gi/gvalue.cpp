// GValues to and from Python, for properties and construction.
#include "call.h"

namespace gi {

// Stores a Python value into a GValue already initialised to the type a
// property wants; false with a Python error, or false alone when the value
// does not fit the type.
bool gvalue_from_pyobject(GValue *value, PyObject *object) {
    GType type = G_VALUE_TYPE(value);
    GIArgument arg{};
    // Converters attached to this exact type take priority over the switch. g_type_get_qdata does
    // not look at parent types, so a derived type needs an entry of its own. from_python reports
    // success as 0, which becomes true here.
    auto *converters = static_cast<GValueConverters *>(g_type_get_qdata(type, quarks.marshal));
    if (converters && converters->from_python)
        return converters->from_python(value, object) == 0;
    // Shortcut for the plain types: the result lands in arg, and the case must then read the union
    // member that matches its tag, such as v_int8 after GI_TYPE_TAG_INT8. On failure the case
    // returns before value is touched.
    auto basic = [&](GITypeTag tag) {
        return marshal_from_py_basic_type(object, tag, GI_TRANSFER_NOTHING, &arg, nullptr);
    };
    switch (G_TYPE_FUNDAMENTAL(type)) {
    case G_TYPE_BOOLEAN: if (!basic(GI_TYPE_TAG_BOOLEAN)) return false; g_value_set_boolean(value, arg.v_boolean); return true;
    case G_TYPE_CHAR: if (!basic(GI_TYPE_TAG_INT8)) return false; g_value_set_schar(value, arg.v_int8); return true;
    case G_TYPE_UCHAR: if (!basic(GI_TYPE_TAG_UINT8)) return false; g_value_set_uchar(value, arg.v_uint8); return true;
    case G_TYPE_INT: if (!basic(GI_TYPE_TAG_INT32)) return false; g_value_set_int(value, arg.v_int32); return true;
    case G_TYPE_UINT: if (!basic(GI_TYPE_TAG_UINT32)) return false; g_value_set_uint(value, arg.v_uint32); return true;
    case G_TYPE_LONG: if (!basic(GI_TYPE_TAG_INT64)) return false; g_value_set_long(value, static_cast<glong>(arg.v_int64)); return true;
    case G_TYPE_ULONG: if (!basic(GI_TYPE_TAG_UINT64)) return false; g_value_set_ulong(value, static_cast<gulong>(arg.v_uint64)); return true;
    case G_TYPE_INT64: if (!basic(GI_TYPE_TAG_INT64)) return false; g_value_set_int64(value, arg.v_int64); return true;
    case G_TYPE_UINT64: if (!basic(GI_TYPE_TAG_UINT64)) return false; g_value_set_uint64(value, arg.v_uint64); return true;
    case G_TYPE_FLOAT: if (!basic(GI_TYPE_TAG_FLOAT)) return false; g_value_set_float(value, arg.v_float); return true;
    case G_TYPE_DOUBLE: if (!basic(GI_TYPE_TAG_DOUBLE)) return false; g_value_set_double(value, arg.v_double); return true;
    case G_TYPE_STRING:
        if (!basic(GI_TYPE_TAG_UTF8))
            return false;
        // The value becomes the owner of this string without copying it and will release it with
        // g_free, so nothing here may free arg.v_string afterwards.
        g_value_take_string(value, arg.v_string);
        return true;
    case G_TYPE_ENUM: {
        gint v;
        if (enum_get_value(type, object, &v) != 0)
            return false;
        g_value_set_enum(value, v);
        return true;
    }
    case G_TYPE_FLAGS: {
        guint v;
        if (flags_get_value(type, object, &v) != 0)
            return false;
        g_value_set_flags(value, v);
        return true;
    }
    case G_TYPE_OBJECT:
    case G_TYPE_INTERFACE: {
        if (object == Py_None) {
            g_value_set_object(value, nullptr);
            return true;
        }
        if (!PyObject_TypeCheck(object, &GObjectType))
            return false;
        GObject *obj = reinterpret_cast<GObjectObject *>(object)->obj;
        // G_OBJECT_TYPE reads through the pointer, so the null test must come first. g_type_is_a
        // accepts the type itself, its subclasses and, for an interface type, objects that
        // implement it.
        if (!obj || !g_type_is_a(G_OBJECT_TYPE(obj), type))
            return false;
        // g_value_set_object takes a reference of its own, so the stored object stays alive if the
        // Python wrapper goes away.
        g_value_set_object(value, obj);
        return true;
    }
    case G_TYPE_BOXED: {
        // This must come before the None test: a value of this type holds a Python object, so None
        // is stored as the object Py_None and not as a null pointer.
        if (type == globals.pyobject_boxed_type) {
            g_value_set_boxed(value, object);
            return true;
        }
        if (object == Py_None) {
            g_value_set_boxed(value, nullptr);
            return true;
        }
        if (!PyObject_TypeCheck(object, &BoxedType) || !g_type_is_a(reinterpret_cast<BoxedObject *>(object)->gtype, type))
            return false;
        // The value gets its own copy, made with the type's copy function, so the wrapper keeps
        // what it holds.
        g_value_set_boxed(value, reinterpret_cast<BoxedObject *>(object)->boxed);
        return true;
    }
    case G_TYPE_VARIANT:
        if (object != Py_None)
            return false;
        g_value_set_variant(value, nullptr);
        return true;
    case G_TYPE_PARAM:
        if (object == Py_None) {
            g_value_set_param(value, nullptr);
            return true;
        }
        // The cast is valid only after the Python type check, and that check alone does not prove
        // that the instance is a param spec, hence the second test.
        if (!PyObject_TypeCheck(object, &FundamentalType) ||
            !G_IS_PARAM_SPEC(reinterpret_cast<FundamentalObject *>(object)->instance))
            return false;
        g_value_set_param(value, static_cast<GParamSpec *>(reinterpret_cast<FundamentalObject *>(object)->instance));
        return true;
    default:
        // G_TYPE_GTYPE expands to a function call, so it cannot be a case label. Its fundamental
        // type is the pointer type, which has no case above, so it arrives here.
        if (type == G_TYPE_GTYPE) {
            GType v = gtype_from_pyobject(object, true);
            if (!v)
                return false;
            g_value_set_gtype(value, v);
            return true;
        }
        return false;
    }
}

PyObject *member_of(GType type, PyObject *number) {
    PyRef klass = PyRef::steal(import_class_for_gtype(type));
    // A class that cannot be found is not an error: the exception is dropped and
    // enum_member_or_number is called with a null class.
    if (!klass)
        PyErr_Clear();
    return enum_member_or_number(klass.get(), number);
}

// Returns a new reference, or null with a Python error. copy_boxed is read only in the boxed
// branch.
PyObject *gvalue_to_pyobject(const GValue *value, bool copy_boxed) {
    GType type = G_VALUE_TYPE(value);
    auto *converters = static_cast<GValueConverters *>(g_type_get_qdata(type, quarks.marshal));
    if (converters && converters->to_python)
        return converters->to_python(value);
    switch (G_TYPE_FUNDAMENTAL(type)) {
    case G_TYPE_BOOLEAN: return PyBool_FromLong(g_value_get_boolean(value));
    case G_TYPE_CHAR: {
        char c = static_cast<char>(g_value_get_schar(value));
        // The length is passed because c has no terminator: 65 gives "A", and 0 gives a string of
        // one character, not an empty one.
        return PyUnicode_FromStringAndSize(&c, 1);
    }
    case G_TYPE_UCHAR: {
        char c = static_cast<char>(g_value_get_uchar(value));
        return PyBytes_FromStringAndSize(&c, 1);
    }
    case G_TYPE_INT: return PyLong_FromLong(g_value_get_int(value));
    case G_TYPE_UINT: return PyLong_FromUnsignedLong(g_value_get_uint(value));
    case G_TYPE_LONG: return PyLong_FromLong(g_value_get_long(value));
    case G_TYPE_ULONG: return PyLong_FromUnsignedLong(g_value_get_ulong(value));
    case G_TYPE_INT64: return PyLong_FromLongLong(g_value_get_int64(value));
    case G_TYPE_UINT64: return PyLong_FromUnsignedLongLong(g_value_get_uint64(value));
    case G_TYPE_FLOAT: return PyFloat_FromDouble(g_value_get_float(value));
    case G_TYPE_DOUBLE: return PyFloat_FromDouble(g_value_get_double(value));
    case G_TYPE_STRING: {
        const char *text = g_value_get_string(value);
        if (!text)
            Py_RETURN_NONE;
        return PyUnicode_FromString(text);
    }
    case G_TYPE_ENUM: {
        PyRef number = PyRef::steal(PyLong_FromLong(g_value_get_enum(value)));
        return number ? member_of(type, number.get()) : nullptr;
    }
    case G_TYPE_FLAGS: {
        // Flags are read as unsigned, so a value with the top bit set, 0x80000000, becomes
        // 2147483648 and not a negative number. Enums above are signed.
        PyRef number = PyRef::steal(PyLong_FromUnsignedLong(g_value_get_flags(value)));
        return number ? member_of(type, number.get()) : nullptr;
    }
    case G_TYPE_OBJECT:
    case G_TYPE_INTERFACE:
        return gobject_new_full(static_cast<GObject *>(g_value_get_object(value)), false, nullptr);
    case G_TYPE_POINTER:
        return pointer_new(type, g_value_get_pointer(value));
    case G_TYPE_BOXED: {
        gpointer boxed = g_value_get_boxed(value);
        if (type == globals.pyobject_boxed_type)
            return Py_NewRef(boxed ? static_cast<PyObject *>(boxed) : Py_None);
        if (!boxed)
            Py_RETURN_NONE;
        return gboxed_new(type, boxed, copy_boxed, copy_boxed);
    }
    case G_TYPE_PARAM: {
        GParamSpec *spec = g_value_get_param(value);
        if (!spec)
            Py_RETURN_NONE;
        PyRef klass = PyRef::steal(class_for_gtype(G_PARAM_SPEC_TYPE(spec)));
        if (!klass || !PyType_Check(klass.get()))
            return klass ? PyErr_Format(PyExc_TypeError, "unknown type %s", g_type_name(type)) : nullptr;
        // The class is chosen by the type of the spec itself, which can be narrower than the type
        // of the value.
        PyObject *wrapper = fundamental_new(reinterpret_cast<PyTypeObject *>(klass.get()), spec);
        if (wrapper) {
            auto *f = reinterpret_cast<FundamentalObject *>(wrapper);
            // g_value_get_param only lends the spec, so the wrapper needs a reference of its own.
            // It is added after the wrapper exists, which leaves nothing to undo when creation
            // fails.
            if (f->ref)
                f->ref(spec);
        }
        return wrapper;
    }
    case G_TYPE_VARIANT:
        if (!g_value_get_variant(value))
            Py_RETURN_NONE;
        return PyErr_Format(PyExc_TypeError, "unknown type %s", g_type_name(type));
    default:
        if (type == G_TYPE_GTYPE)
            return type_wrapper_new(g_value_get_gtype(value));
        // This must be tested before the general message, because g_type_name returns null for
        // type 0 and %s cannot take null.
        if (type == G_TYPE_INVALID)
            return PyErr_Format(PyExc_TypeError, "Invalid type");
        return PyErr_Format(PyExc_TypeError, "unknown type %s", g_type_name(type));
    }
}

}  // namespace gi
