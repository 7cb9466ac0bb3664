// GValues to and from Python, by the fundamental type of the value's type:
// signal and closure values, property values, value arrays, and the GValue
// wrappers Python code handles as gobject.GBoxed of G_TYPE_VALUE.
#include "types/types.h"

#include "call/call.h"
#include "repository/repository.h"

namespace gi {

namespace {

// GValueArray is deprecated in GLib, yet it is the type of some values.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
inline GValueArray *value_array_new(guint n) { return g_value_array_new(n); }
// GLib copies the appended value, so the caller still owns the one it passes and must unset it.
inline void value_array_append(GValueArray *array, const GValue *value) { g_value_array_append(array, value); }
inline GType value_array_type() { return g_value_array_get_type(); }
G_GNUC_END_IGNORE_DEPRECATIONS

// The spec type of value arrays by its name: its macros are deprecated.
GType value_array_spec_type() {
    static GType type = g_type_from_name("GParamValueArray");
    return type;
}
inline bool is_value_array_spec(GParamSpec *spec) { return G_TYPE_CHECK_INSTANCE_TYPE(spec, value_array_spec_type()); }
inline GParamSpecValueArray *as_value_array_spec(GParamSpec *spec) {
    return reinterpret_cast<GParamSpecValueArray *>(spec);
}

// The GType has to be exactly G_TYPE_VALUE. The contained pointer may still be null, which callers
// test for themselves.
bool is_gvalue_wrapper(PyObject *object) {
    return PyObject_TypeCheck(object, &BoxedType) &&
           reinterpret_cast<BoxedObject *>(object)->gtype == G_TYPE_VALUE;
}

// The result is borrowed: it belongs to the wrapper, so a caller must not unset or free it, nor
// keep it longer than the wrapper lives. Null is returned for an object of another kind and for a
// wrapper that holds no GValue yet.
GValue *wrapped_gvalue(PyObject *object) {
    if (!is_gvalue_wrapper(object)) {
        PyErr_SetString(PyExc_TypeError, "Expected GValue argument.");
        return nullptr;
    }
    auto *value = static_cast<GValue *>(reinterpret_cast<BoxedObject *>(object)->boxed);
    if (!value)
        uninitialized_error(PyExc_TypeError, object);
    return value;
}

// The GType an item of a sequence travels under: that of its Python type.
GType item_gtype(PyObject *item) {
    // None says nothing about the type it stands for. As a pointer value it becomes a null
    // pointer, which gvalue_from_pyobject accepts for G_TYPE_POINTER.
    if (item == Py_None)
        return G_TYPE_POINTER;
    // The lookup is made on the item's class, not on the item itself. Zero means that no GType was
    // found, and the sequence conversions then give up.
    return gtype_from_pyobject(reinterpret_cast<PyObject *>(Py_TYPE(item)), true);
}

// Ends a conversion whose value was set: a pending error unsets it.
int tail(GValue *value) {
    // After a failure here the value has no type left, while conversions that fail earlier leave
    // it initialised. A caller therefore cannot rely on either state after -1.
    if (!PyErr_Occurred())
        return 0;
    g_value_unset(value);
    return -1;
}

// Builds a GArray of GValues, one for each item, with the type taken from the item's class. The
// array goes into the value at the very end, so a failure leaves the value as it was; it returns
// -1 with the Python error cleared.
int garray_from_sequence(GValue *value, PyObject *sequence) {
    Py_ssize_t n = PySequence_Size(sequence);
    if (n < 0 || n > G_MAXUINT32) {
        PyErr_Clear();
        return -1;
    }
    // The size given here is reserved space and the length starts at zero. The clear function set
    // next thus runs on appended elements alone: if the third item fails, freeing the array unsets
    // the first two.
    OwnedGArray array = OwnedGArray::steal(g_array_sized_new(FALSE, TRUE, sizeof(GValue), static_cast<guint>(n)));
    g_array_set_clear_func(array.get(), reinterpret_cast<GDestroyNotify>(g_value_unset));
    for (Py_ssize_t i = 0; i < n; i++) {
        PyRef item = PyRef::steal(PySequence_GetItem(sequence, i));
        GType type = item ? item_gtype(item.get()) : 0;
        if (!type) {
            PyErr_Clear();
            return -1;
        }
        GValue element = G_VALUE_INIT;
        g_value_init(&element, type);
        // Some conversions can leave an exception pending without returning -1, so both signs of
        // failure are tested.
        if (gvalue_from_pyobject(&element, item.get()) < 0 || PyErr_Occurred()) {
            PyErr_Clear();
            unset_value(&element);
            return -1;
        }
        // The append copies the bytes of the struct and not what it points to. Unsetting element
        // after this would free contents the array still uses.
        g_array_append_val(array.get(), element);  // the array takes the value over
    }
    g_value_take_boxed(value, array.release());
    return 0;
}

// Builds a GValueArray under the limits of the spec, which may be null when just the value's type
// is known. Failures return -1 with no exception pending, and the value is changed only once the
// array is complete.
int value_array_from_sequence(GValue *value, PyObject *sequence, GParamSpec *spec) {
    Py_ssize_t n = PySequence_Size(sequence);
    if (n < 0) {
        PyErr_Clear();
        return -1;
    }
    GParamSpecValueArray *array_spec = spec ? as_value_array_spec(spec) : nullptr;
    // A fixed size of zero means that the length is free. With a fixed size of 3, a list of two
    // items is refused here before anything is allocated.
    if (array_spec && array_spec->fixed_n_elements && array_spec->fixed_n_elements != static_cast<guint>(n))
        return -1;
    // An element spec gives the items a common type. Without one, each item travels under the
    // GType of its own class, so a list may yield values of different types.
    GParamSpec *element_spec = array_spec ? array_spec->element_spec : nullptr;
    OwnedValueArray array = OwnedValueArray::steal(value_array_new(static_cast<guint>(n)));
    for (Py_ssize_t i = 0; i < n; i++) {
        PyRef item = PyRef::steal(PySequence_GetItem(sequence, i));
        if (!item) {
            PyErr_Clear();
            return -1;
        }
        GType type = element_spec ? G_PARAM_SPEC_VALUE_TYPE(element_spec) : item_gtype(item.get());
        if (!type) {
            PyErr_Clear();
            return -1;
        }
        // The GValue inside the wrapper is appended as it is, instead of being packed into another
        // GValue. As the append copies it, the wrapper keeps its own.
        if (type == G_TYPE_VALUE) {
            // Only a GValue's own wrapper contains a GValue to append.
            if (!is_gvalue_wrapper(item.get()) || !reinterpret_cast<BoxedObject *>(item.get())->boxed)
                return -1;
            value_array_append(array.get(),
                               static_cast<GValue *>(reinterpret_cast<BoxedObject *>(item.get())->boxed));
            continue;
        }
        // The append at the end of the pass copies the element, so this one has to be unset again
        // on each way out of the loop body. That differs from garray_from_sequence, where the
        // array takes the bytes over.
        ScopedValue element;
        g_value_init(element.get(), type);
        // Going through the element spec lets nested arrays keep their own limits and lets code
        // points be given as characters. Both would be lost if the type alone decided.
        int status = element_spec ? param_gvalue_from_pyobject(element.get(), item.get(), element_spec)
                                  : gvalue_from_pyobject(element.get(), item.get());
        if (status < 0 || PyErr_Occurred()) {
            PyErr_Clear();
            return -1;
        }
        value_array_append(array.get(), element.get());
    }
    g_value_take_boxed(value, array.release());
    return 0;
}

// Tries the possible sources in order, from the most direct to the most general. The order
// matters: a value that stores Python objects takes whatever it is given, so it comes before the
// tests that look at what the object is. None has been dealt with by gvalue_from_pyobject.
int boxed_from_pyobject(GValue *value, PyObject *object) {
    GType type = G_VALUE_TYPE(value);
    if (type == globals.pyobject_boxed_type) {
        g_value_set_boxed(value, object);
        return 0;
    }
    // This comes before the G_TYPE_VALUE case, so a GValue wrapper has its GValue copied rather
    // than wrapped in a second one. A wrapper of a derived type is accepted too, and
    // g_value_set_boxed makes a copy of what it holds.
    if (PyObject_TypeCheck(object, &BoxedType) && g_type_is_a(reinterpret_cast<BoxedObject *>(object)->gtype, type)) {
        g_value_set_boxed(value, reinterpret_cast<BoxedObject *>(object)->boxed);
        return 0;
    }
    // An ordinary Python object given for a GValue is packed into a new GValue whose type follows
    // from the object's class.
    if (type == G_TYPE_VALUE) {
        GType inner_type = gtype_from_pyobject(reinterpret_cast<PyObject *>(Py_TYPE(object)), true);
        if (!inner_type)
            return -1;
        // The memory must be zeroed, because g_value_init refuses a value that seems to have a
        // type already.
        GValue *inner = g_new0(GValue, 1);
        g_value_init(inner, inner_type);
        // The outer value takes ownership before the inner one is filled. If the conversion below
        // fails, the inner GValue is freed along with the outer value and needs no cleanup here.
        g_value_take_boxed(value, inner);
        return gvalue_from_pyobject(inner, object);
    }
    // The two array conversions clear their errors, so -1 from them comes without an exception.
    // Callers have to supply a message of their own if they want one.
    if (PySequence_Check(object) && type == value_array_type())
        return value_array_from_sequence(value, object, nullptr);
    if (PySequence_Check(object) && type == G_TYPE_ARRAY)
        return garray_from_sequence(value, object);
    // The length is passed along so that a NUL inside the text survives: "a", NUL, "b" is stored
    // as 3 bytes. It counts UTF-8 bytes and not characters, so "é" has a size of 2.
    if (PyUnicode_Check(object) && type == G_TYPE_GSTRING) {
        Py_ssize_t size;
        const char *text = PyUnicode_AsUTF8AndSize(object, &size);
        if (!text)
            return -1;
        GString *string = g_string_new_len(text, size);
        // The value stores a copy, so the local string is freed right after. The text it was made
        // from belongs to the str object and is not freed.
        g_value_set_boxed(value, string);
        g_string_free(string, TRUE);
        return 0;
    }
    // Registered converters serve boxed types with a Python form of their own, such as the string
    // vectors set up at the end of this file. They may also return -1 without setting an
    // exception.
    if (const GValueConverters *converters = gvalue_converters_for(type))
        return converters->from_python(value, object);
    // A capsule is accepted if it has no name. For a named one PyCapsule_GetPointer returns null
    // with an exception set; the 0 returned here is then turned into a failure by tail() in the
    // caller.
    if (PyCapsule_CheckExact(object)) {
        g_value_set_boxed(value, PyCapsule_GetPointer(object, nullptr));
        return 0;
    }
    PyErr_SetString(PyExc_TypeError, "Expected Boxed");
    return -1;
}

// Handles fundamental types that have no case of their own in gvalue_from_pyobject. A registered
// converter comes first; otherwise the object must wrap a matching instance, and the type's
// introspection data must name the C function that stores such an instance in a GValue.
int fundamental_from_pyobject(GValue *value, PyObject *object) {
    GType type = G_VALUE_TYPE(value);
    if (const GValueConverters *converters = gvalue_converters_for(type))
        return converters->from_python(value, object);
    if (!PyObject_TypeCheck(object, &FundamentalType)) {
        PyErr_SetString(PyExc_TypeError, "Fundamental type is required");
        return -1;
    }
    gpointer instance = reinterpret_cast<FundamentalObject *>(object)->instance;
    // The instance's real type is checked as well as the wrapper's class, since one wrapper class
    // serves unrelated fundamental types.
    if (!instance || !G_TYPE_CHECK_INSTANCE_TYPE(instance, type)) {
        PyErr_SetString(PyExc_TypeError, "Invalid fundamental type for assignment");
        return -1;
    }
    InfoRef info = InfoRef::steal(gi_repository_find_by_gtype(default_repository(), type));
    if (!info || gi_info_kind(info.get()) != InfoKind::object) {
        PyErr_SetString(PyExc_TypeError, "Unknown value type");
        return -1;
    }
    GIObjectInfoSetValueFunction set = gi_object_info_get_set_value_function_pointer(info.get());
    if (!set) {
        PyErr_SetString(PyExc_TypeError, "No set-value function for fundamental type");
        return -1;
    }
    set(value, instance);
    return tail(value);
}

// A number for a one-byte value: a str stands for its code point.
bool small_number(PyObject *object, GITypeTag tag, GIArgument *arg) {
    // The str "A" becomes the number 65 and then passes through the same conversion as an int, so
    // both forms obey the rule of the tag.
    if (!PyUnicode_Check(object))
        return marshal_from_py_basic_type(object, tag, GI_TRANSFER_NOTHING, arg, nullptr);
    gunichar c;
    if (!pyobject_to_unichar(object, &c))
        return false;
    PyRef number = PyRef::steal(PyLong_FromUnsignedLong(c));
    return number && marshal_from_py_basic_type(number.get(), tag, GI_TRANSFER_NOTHING, arg, nullptr);
}

// A number converted by the rule of a basic type and stored with the
// value's setter.
template <typename Set, typename Field>
int set_number(GValue *value, PyObject *object, GITypeTag tag, Set set, Field GIArgument::*field) {
    // The tag decides which member of the union is written and the field which one is read, so the
    // two must be chosen together, along with the setter. On failure the value is left untouched.
    GIArgument arg{};
    if (!marshal_from_py_basic_type(object, tag, GI_TRANSFER_NOTHING, &arg, nullptr))
        return -1;
    set(value, arg.*field);
    return 0;
}

// None, or a wrapper of an instance of the value's type.
int set_object(GValue *value, PyObject *object, const char *no_wrapper, const char *wrong_type) {
    // The two messages come from the caller, because object and interface values word their errors
    // differently.
    if (object == Py_None) {
        g_value_set_object(value, nullptr);
        return 0;
    }
    if (!PyObject_TypeCheck(object, &GObjectType)) {
        PyErr_SetString(PyExc_TypeError, no_wrapper);
        return -1;
    }
    GObject *obj = reinterpret_cast<GObjectObject *>(object)->obj;
    // The test uses the type of the instance itself. It also works for an interface value, since
    // g_type_is_a is true for a class that implements the interface.
    if (!obj || !g_type_is_a(G_OBJECT_TYPE(obj), G_VALUE_TYPE(value))) {
        PyErr_SetString(PyExc_TypeError, wrong_type);
        return -1;
    }
    g_value_set_object(value, obj);
    return tail(value);
}

PyObject *value_array_to_list(const GValue *value) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    auto *array = static_cast<GValueArray *>(g_value_get_boxed(value));
    // A value that holds no array gives an empty list, not None.
    guint n = array ? array->n_values : 0;
    PyRef list = PyRef::steal(PyList_New(n));
    if (!list)
        return nullptr;
    for (guint i = 0; i < n; i++) {
        PyObject *item = gvalue_to_pyobject(g_value_array_get_nth(array, i), false);
        if (!item)
            return nullptr;
        // The list takes over the reference to the item. Slots not filled yet are null, which the
        // list tolerates when it is dropped after an item failed.
        PyList_SET_ITEM(list.get(), i, item);
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    return list.release();
}

// Wraps a variant in the Python class found for G_TYPE_VARIANT, or in the plain Struct type when
// there is no such class and no error. A null variant gives None.
PyObject *variant_to_pyobject(GVariant *variant) {
    if (!variant)
        Py_RETURN_NONE;
    PyRef klass = PyRef::steal(import_class_for_gtype(G_TYPE_VARIANT));
    if (!klass) {
        if (PyErr_Occurred())
            return nullptr;
        klass = PyRef::borrow(reinterpret_cast<PyObject *>(&StructType));
    }
    // The object made below is written to as a StructObject, so a class with another memory layout
    // must be refused first.
    if (!PyType_Check(klass.get()) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(klass.get()), &StructType))
        return PyErr_Format(PyExc_TypeError, "must be a subtype of gi.Struct");
    auto *type = reinterpret_cast<PyTypeObject *>(klass.get());
    // Allocating directly bypasses the class's __new__ and __init__, which would expect arguments
    // for building a new variant.
    PyObject *self = type->tp_alloc(type, 0);
    if (!self)
        return nullptr;
    // The wrapper of a variant holds one reference of its own, which its
    // deallocator drops.
    auto *s = reinterpret_cast<StructObject *>(self);
    s->base.pointer = g_variant_ref(variant);
    s->base.gtype = G_TYPE_VARIANT;
    s->free_on_dealloc = FALSE;
    return self;
}

}  // namespace

// The value must be initialised already: its type, not the object, selects the conversion. Derived
// types share the case of their fundamental type. A return of -1 does not guarantee a pending
// exception, and the value may have been unset by then; gvalue_from_pyobject_quiet gives callers a
// uniform result.
int gvalue_from_pyobject(GValue *value, PyObject *object) {
    GType type = G_VALUE_TYPE(value);
    GIArgument arg{};
    switch (G_TYPE_FUNDAMENTAL(type)) {
    case G_TYPE_INTERFACE:
        // For an interface this asks whether GObject is among its prerequisites. Without that, an
        // implementing instance need not be a GObject and set_object could not store it.
        if (!g_type_is_a(type, G_TYPE_OBJECT)) {
            PyErr_SetString(PyExc_TypeError, "Unsupported conversion");
            return -1;
        }
        return set_object(value, object, "GObject is required", "Invalid GObject type for assignment");
    case G_TYPE_CHAR:
        if (!small_number(object, GI_TYPE_TAG_INT8, &arg))
            return -1;
        g_value_set_schar(value, arg.v_int8);
        return 0;
    case G_TYPE_UCHAR:
        if (!small_number(object, GI_TYPE_TAG_UINT8, &arg))
            return -1;
        g_value_set_uchar(value, arg.v_uint8);
        return 0;
    case G_TYPE_BOOLEAN: {
        // Python truth decides, so objects other than bool are accepted: an empty list is false
        // and the str "no" is true. A negative result means that the object's own truth test
        // raised.
        int truth = PyObject_IsTrue(object);
        if (truth < 0)
            return -1;
        g_value_set_boolean(value, truth);
        return 0;
    }
    case G_TYPE_INT: return set_number(value, object, GI_TYPE_TAG_INT32, g_value_set_int, &GIArgument::v_int32);
    case G_TYPE_UINT: return set_number(value, object, GI_TYPE_TAG_UINT32, g_value_set_uint, &GIArgument::v_uint32);
    case G_TYPE_LONG: return set_number(value, object, GI_TYPE_TAG_INT64, g_value_set_long, &GIArgument::v_long);
    case G_TYPE_ULONG: return set_number(value, object, GI_TYPE_TAG_UINT64, g_value_set_ulong, &GIArgument::v_ulong);
    case G_TYPE_INT64: return set_number(value, object, GI_TYPE_TAG_INT64, g_value_set_int64, &GIArgument::v_int64);
    case G_TYPE_UINT64:
        return set_number(value, object, GI_TYPE_TAG_UINT64, g_value_set_uint64, &GIArgument::v_uint64);
    case G_TYPE_ENUM: {
        gint number;
        if (enum_get_value(type, object, &number) < 0)
            return -1;
        g_value_set_enum(value, number);
        return tail(value);
    }
    case G_TYPE_FLAGS: {
        guint bits;
        if (flags_get_value(type, object, &bits) < 0)
            return -1;
        g_value_set_flags(value, bits);
        return 0;
    }
    case G_TYPE_FLOAT: return set_number(value, object, GI_TYPE_TAG_FLOAT, g_value_set_float, &GIArgument::v_float);
    case G_TYPE_DOUBLE:
        return set_number(value, object, GI_TYPE_TAG_DOUBLE, g_value_set_double, &GIArgument::v_double);
    case G_TYPE_STRING: {
        char *text;
        if (!pyobject_to_utf8(object, &text)) {
            // Anything else is stored as its str().
            PyErr_Clear();
            // The error of the first attempt is cleared beforehand because PyObject_Str must not
            // be called with an exception pending.
            PyRef str = PyRef::steal(PyObject_Str(object));
            if (!str || !pyobject_to_utf8(str.get(), &text))
                return -1;
        }
        // The value takes over the allocated text without copying it, so it must not be freed
        // here.
        g_value_take_string(value, text);
        return 0;
    }
    case G_TYPE_POINTER:
        // None comes first and stores a null pointer, also for a value of G_TYPE_GTYPE, whose
        // fundamental type is the pointer.
        if (object == Py_None) {
            g_value_set_pointer(value, nullptr);
        } else if (PyObject_TypeCheck(object, &PointerType) &&
                   g_type_is_a(reinterpret_cast<PointerObject *>(object)->gtype, type)) {
            // The bare address is stored, with no reference or copy. The value does not keep the
            // pointed-to memory or the Python wrapper alive.
            g_value_set_pointer(value, reinterpret_cast<PointerObject *>(object)->pointer);
        } else if (PyCapsule_CheckExact(object)) {
            g_value_set_pointer(value, PyCapsule_GetPointer(object, nullptr));
        } else if (type == G_TYPE_GTYPE) {
            GType held = gtype_from_pyobject(object, true);
            if (!held)
                return -1;
            g_value_set_gtype(value, held);
        } else {
            PyErr_SetString(PyExc_TypeError, "Expected pointer");
            return -1;
        }
        // Catches the exception that PyCapsule_GetPointer sets for a capsule with a name.
        return tail(value);
    case G_TYPE_BOXED:
        // None becomes a null boxed pointer even in a value meant for Python objects. Reading such
        // a value turns the null back into None.
        if (object == Py_None) {
            g_value_set_boxed(value, nullptr);
            return 0;
        }
        if (boxed_from_pyobject(value, object) < 0)
            return -1;
        return tail(value);
    case G_TYPE_OBJECT:
        return set_object(value, object, "Expected GObject", "Expected GObject");
    case G_TYPE_VARIANT:
        if (object == Py_None) {
            g_value_set_variant(value, nullptr);
            return 0;
        }
        // The GType shows that the object stands for a variant, and the Python type check that its
        // memory has the pointer field read below. One without the other is not enough.
        if (gtype_from_pyobject(object, false) != G_TYPE_VARIANT || !PyObject_TypeCheck(object, &PointerType)) {
            PyErr_SetString(PyExc_TypeError, "Expected Variant");
            return -1;
        }
        g_value_set_variant(value, static_cast<GVariant *>(reinterpret_cast<PointerObject *>(object)->pointer));
        return tail(value);
    default:
        return fundamental_from_pyobject(value, object);
    }
}

// For callers that have another way to go on or their own message: a failure is reported by -1
// alone. An error left pending by a conversion that returned 0 counts as a failure too.
int gvalue_from_pyobject_quiet(GValue *value, PyObject *object) {
    if (gvalue_from_pyobject(value, object) < 0 || PyErr_Occurred()) {
        PyErr_Clear();
        return -1;
    }
    return 0;
}

// A param spec can say more than the value's type does, so the cases that need it come first. As
// with gvalue_from_pyobject_quiet, a failure leaves no exception pending.
int param_gvalue_from_pyobject(GValue *value, PyObject *object, GParamSpec *spec) {
    // A code point property has a plain guint value. The spec alone shows that the str "A" is
    // meant and has to be stored as 65.
    if (spec && G_IS_PARAM_SPEC_UNICHAR(spec)) {
        gunichar c;
        if (!pyobject_to_unichar(object, &c)) {
            PyErr_Clear();
            return -1;
        }
        g_value_set_uint(value, c);
        return 0;
    }
    if (spec && is_value_array_spec(spec))
        return value_array_from_sequence(value, object, spec);
    return gvalue_from_pyobject_quiet(value, object);
}

// Returns null without an exception for a type that is no scalar, so a caller must ask
// PyErr_Occurred to tell this from a failure. Char values come out as ints here, 65 for instance,
// while gvalue_to_pyobject makes them "A" or b"A".
PyObject *gvalue_scalar_to_pyobject(const GValue *value, GType fundamental) {
    switch (fundamental) {
    case G_TYPE_CHAR: return PyLong_FromLong(g_value_get_schar(value));
    case G_TYPE_UCHAR: return PyLong_FromLong(g_value_get_uchar(value));
    case G_TYPE_BOOLEAN: return PyBool_FromLong(g_value_get_boolean(value));
    case G_TYPE_INT: return PyLong_FromLong(g_value_get_int(value));
    case G_TYPE_UINT: return PyLong_FromUnsignedLong(g_value_get_uint(value));
    case G_TYPE_LONG: return PyLong_FromLong(g_value_get_long(value));
    case G_TYPE_ULONG: return PyLong_FromUnsignedLong(g_value_get_ulong(value));
    case G_TYPE_INT64: return PyLong_FromLongLong(g_value_get_int64(value));
    case G_TYPE_UINT64: return PyLong_FromUnsignedLongLong(g_value_get_uint64(value));
    case G_TYPE_ENUM: return enum_from_gtype(G_VALUE_TYPE(value), g_value_get_enum(value));
    case G_TYPE_FLAGS: return flags_from_gtype(G_VALUE_TYPE(value), g_value_get_flags(value));
    case G_TYPE_FLOAT: return PyFloat_FromDouble(g_value_get_float(value));
    case G_TYPE_DOUBLE: return PyFloat_FromDouble(g_value_get_double(value));
    case G_TYPE_STRING: {
        const char *text = g_value_get_string(value);
        return text ? PyUnicode_FromString(text) : Py_NewRef(Py_None);
    }
    default: return nullptr;
    }
}

// Works in two stages: scalars first, then the types that need a wrapper or a converter. Char
// values are taken out beforehand because here they become text or bytes instead of numbers.
PyObject *gvalue_to_pyobject(const GValue *value, bool copy_boxed) {
    if (!value)
        Py_RETURN_NONE;
    GType fundamental = G_TYPE_FUNDAMENTAL(G_VALUE_TYPE(value));
    PyObject *result;
    if (fundamental == G_TYPE_CHAR) {
        char c = static_cast<char>(g_value_get_schar(value));
        // A single byte is valid UTF-8 only up to 127, so a negative char raises a decoding error.
        // Unsigned chars become bytes, which can hold the full range from 0 to 255.
        result = PyUnicode_DecodeUTF8(&c, 1, nullptr);
    } else if (fundamental == G_TYPE_UCHAR) {
        char c = static_cast<char>(g_value_get_uchar(value));
        result = PyBytes_FromStringAndSize(&c, 1);
    } else {
        result = gvalue_scalar_to_pyobject(value, fundamental);
    }
    // No result and no exception means that the scalar stage did not know the type, so the second
    // stage is tried.
    if (result || PyErr_Occurred())
        return result;
    return gvalue_to_pyobject_by_fundamental(value, fundamental, copy_boxed);
}

// The fundamental type passed in must be that of the value's type. Cases that leave the switch by
// break end in the error for unknown types at the bottom.
PyObject *gvalue_to_pyobject_by_fundamental(const GValue *value, GType fundamental, bool copy_boxed) {
    GType type = G_VALUE_TYPE(value);
    switch (fundamental) {
    case G_TYPE_INVALID:
        PyErr_SetString(PyExc_TypeError, "Invalid type");
        return nullptr;
    case G_TYPE_INTERFACE:
        if (!g_type_is_a(type, G_TYPE_OBJECT))
            break;
        [[fallthrough]];
    case G_TYPE_OBJECT:
        return wrap_object(static_cast<GObject *>(g_value_get_object(value)));
    case G_TYPE_POINTER:
        if (type == G_TYPE_GTYPE)
            return type_wrapper_new(g_value_get_gtype(value));
        return pointer_new(type, g_value_get_pointer(value));
    case G_TYPE_BOXED: {
        if (type == globals.pyobject_boxed_type) {
            auto *object = static_cast<PyObject *>(g_value_dup_boxed(value));
            return object ? object : Py_NewRef(Py_None);
        }
        // Nested GValues are opened until a real value appears: a GValue that holds a GValue of
        // the int 5 gives 5. A null inner pointer gives None.
        if (type == G_TYPE_VALUE)
            return gvalue_to_pyobject(static_cast<GValue *>(g_value_get_boxed(value)), copy_boxed);
        if (type == value_array_type())
            return value_array_to_list(value);
        if (type == G_TYPE_GSTRING) {
            auto *string = static_cast<GString *>(g_value_get_boxed(value));
            // Using the stored length keeps a NUL inside the text, as the conversion from Python
            // does.
            return string ? PyUnicode_FromStringAndSize(string->str, static_cast<Py_ssize_t>(string->len))
                          : Py_NewRef(Py_None);
        }
        if (const GValueConverters *converters = gvalue_converters_for(type))
            return converters->to_python(value);
        // g_value_get_boxed merely lends the memory owned by the value, which is why the caller's
        // choice about copying is passed down this far.
        return gboxed_new(type, g_value_get_boxed(value), copy_boxed, copy_boxed);
    }
    case G_TYPE_VARIANT:
        return variant_to_pyobject(g_value_get_variant(value));
    default: {
        if (const GValueConverters *converters = gvalue_converters_for(type))
            return converters->to_python(value);
        // For the remaining fundamental types, the introspection data may name a C function that
        // takes the instance out of a GValue. Without one the type counts as unknown.
        InfoRef info = InfoRef::steal(gi_repository_find_by_gtype(default_repository(), type));
        GIObjectInfoGetValueFunction get = info && gi_info_kind(info.get()) == InfoKind::object
                                               ? gi_object_info_get_get_value_function_pointer(info.get())
                                               : nullptr;
        if (!get)
            break;
        gpointer instance = get(value);
        if (!instance)
            Py_RETURN_NONE;
        return wrap_fundamental(instance, false);
    }
    }
    const char *name = g_type_name(type);
    // g_type_name returns null for a number that is no registered type, and a null must not reach
    // %s.
    return PyErr_Format(PyExc_TypeError, "unknown type %s", name ? name : "(null)");
}

// The counterpart of param_gvalue_from_pyobject: a guint of 65 is returned as "A" when the spec
// says it is a code point, and as 65 otherwise.
PyObject *param_gvalue_to_pyobject(const GValue *value, bool copy_boxed, GParamSpec *spec) {
    if (spec && G_IS_PARAM_SPEC_UNICHAR(spec))
        return unichar_to_pyobject(g_value_get_uint(value));
    return gvalue_to_pyobject(value, copy_boxed);
}

GIArgument argument_from_gvalue(const GValue *value, GITypeInfo *type_info) {
    if (gi_type_info_get_tag(type_info) != GI_TYPE_TAG_INTERFACE)
        return argument_from_gvalue(value, type_info, nullptr);
    // The reference is held here until the call below returns, because the other overload just
    // borrows the info.
    InfoRef iface = InfoRef::steal(gi_type_info_get_interface(type_info));
    return argument_from_gvalue(value, type_info, iface.get());
}

// Strings, boxed values, objects and params are borrowed from the value, so it must outlive the
// argument. Unsupported types set an exception and yield a zeroed argument; as the return value
// does not show this, callers need PyErr_Occurred. The interface info must be given when the tag
// is the interface tag.
GIArgument argument_from_gvalue(const GValue *value, GITypeInfo *type_info, GIBaseInfo *iface) {
    GIArgument arg{};
    GType type = G_VALUE_TYPE(value);
    GITypeTag tag = gi_type_info_get_tag(type_info);
    bool is_long = false, is_ulong = false;
    // Introspection describes a C long by its width, so a long value arrives with an integer tag.
    // The getters insist on the exact fundamental type, hence the two flags. The range test relies
    // on the integer tags being adjacent.
    if (tag >= GI_TYPE_TAG_INT16 && tag <= GI_TYPE_TAG_UINT64) {
        is_long = g_type_is_a(type, G_TYPE_LONG);
        is_ulong = g_type_is_a(type, G_TYPE_ULONG);
    }
    switch (tag) {
    case GI_TYPE_TAG_VOID: arg.v_pointer = g_value_get_pointer(value); break;
    case GI_TYPE_TAG_BOOLEAN: arg.v_boolean = g_value_get_boolean(value); break;
    case GI_TYPE_TAG_INT8: arg.v_int8 = g_value_get_schar(value); break;
    case GI_TYPE_TAG_UINT8: arg.v_uint8 = g_value_get_uchar(value); break;
    case GI_TYPE_TAG_INT16:
    case GI_TYPE_TAG_INT32:
        // GObject has no 16-bit fundamental type, so 16-bit numbers travel in an int value and
        // share this case.
        arg.v_int32 = is_long ? static_cast<gint32>(g_value_get_long(value)) : g_value_get_int(value);
        break;
    case GI_TYPE_TAG_UINT16:
    case GI_TYPE_TAG_UINT32:
        arg.v_uint32 = is_ulong ? static_cast<guint32>(g_value_get_ulong(value)) : g_value_get_uint(value);
        break;
    case GI_TYPE_TAG_INT64: arg.v_int64 = is_long ? g_value_get_long(value) : g_value_get_int64(value); break;
    case GI_TYPE_TAG_UINT64: arg.v_uint64 = is_ulong ? g_value_get_ulong(value) : g_value_get_uint64(value); break;
    case GI_TYPE_TAG_FLOAT: arg.v_float = g_value_get_float(value); break;
    case GI_TYPE_TAG_DOUBLE: arg.v_double = g_value_get_double(value); break;
    case GI_TYPE_TAG_GTYPE: arg.v_size = g_value_get_gtype(value); break;
    case GI_TYPE_TAG_UTF8:
    // The cast drops const to fit the union; the text still belongs to the value and must not be
    // changed or freed.
    case GI_TYPE_TAG_FILENAME: arg.v_pointer = const_cast<char *>(g_value_get_string(value)); break;
    case GI_TYPE_TAG_UNICHAR:
        // A code point travels in a guint; only a char value holds a schar.
        arg.v_uint32 = G_VALUE_HOLDS_UINT(value) ? g_value_get_uint(value)
                                                 : static_cast<guint32>(g_value_get_schar(value));
        break;
    case GI_TYPE_TAG_ARRAY:
    case GI_TYPE_TAG_GLIST:
    case GI_TYPE_TAG_GSLIST:
    case GI_TYPE_TAG_GHASH:
        // Some containers, such as GHashTable, have a boxed type, while a GList has none and is
        // passed as a bare pointer.
        arg.v_pointer = G_VALUE_HOLDS_BOXED(value) ? g_value_get_boxed(value) : g_value_get_pointer(value);
        break;
    case GI_TYPE_TAG_ERROR: arg.v_pointer = g_value_get_boxed(value); break;
    case GI_TYPE_TAG_INTERFACE: {
        switch (gi_info_kind(iface)) {
        case InfoKind::flags: arg.v_uint = g_value_get_flags(value); break;
        case InfoKind::enum_: arg.v_int = g_value_get_enum(value); break;
        case InfoKind::interface:
        case InfoKind::object:
            // A GParamSpec is described as an object by introspection, yet it is a fundamental
            // type apart from GObject and needs its own getter. What is neither goes through the
            // getter that introspection names for its type.
            if (G_VALUE_HOLDS_PARAM(value)) {
                arg.v_pointer = g_value_get_param(value);
            } else if (G_VALUE_HOLDS_OBJECT(value)) {
                arg.v_pointer = g_value_get_object(value);
            } else {
                InfoRef info = InfoRef::steal(gi_repository_find_by_gtype(default_repository(), type));
                GIObjectInfoGetValueFunction get = info && gi_info_kind(info.get()) == InfoKind::object
                                                       ? gi_object_info_get_get_value_function_pointer(info.get())
                                                       : nullptr;
                arg.v_pointer = get ? get(value) : nullptr;
            }
            break;
        case InfoKind::struct_:
        case InfoKind::union_:
            // Introspection lists GVariant among the structs although its values are not boxed.
            // Structs without a boxed type travel as plain pointers.
            if (G_VALUE_HOLDS_BOXED(value))
                arg.v_pointer = g_value_get_boxed(value);
            else if (G_VALUE_HOLDS_VARIANT(value))
                arg.v_pointer = g_value_get_variant(value);
            else if (G_VALUE_HOLDS_POINTER(value))
                arg.v_pointer = g_value_get_pointer(value);
            else
                PyErr_Format(PyExc_NotImplementedError, "Converting GValue's of type '%s' is not implemented.",
                             g_type_name(type));
            break;
        case InfoKind::callback:
            PyErr_Format(PyExc_TypeError, "Converting GValue's of type '%s' is not supported.", g_type_name(type));
            break;
        default:
            PyErr_Format(PyExc_TypeError, "Type %s is not handled", gi_info_type_name(iface));
            break;
        }
        break;
    }
    default:
        PyErr_Format(PyExc_TypeError, "Type tag %d not supported", static_cast<int>(tag));
        break;
    }
    return arg;
}

// ---- Set-up ----------------------------------------------------------------

namespace {

// A null vector gives an empty list. The list takes its own reference to each string, so the local
// one is dropped at the end of each pass.
PyObject *strv_gvalue_to_pyobject(const GValue *value) {
    auto **strings = static_cast<char **>(g_value_get_boxed(value));
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list)
        return nullptr;
    for (char **s = strings; s && *s; s++) {
        PyRef item = PyRef::steal(PyUnicode_FromString(*s));
        if (!item || PyList_Append(list.get(), item.get()) < 0)
            return nullptr;
    }
    return list.release();
}

// A list or tuple of str. None is refused like any other item that is no
// str: C would read it as the end of the vector and drop what follows.
int strv_gvalue_from_pyobject(GValue *value, PyObject *object) {
    // A str is a sequence too and would otherwise be split into its characters. This refusal sets
    // no exception; module_gvalue_set adds one.
    if (!PyList_Check(object) && !PyTuple_Check(object))
        return -1;
    PyRef sequence = PyRef::steal(PySequence_Fast(object, ""));
    if (!sequence)
        return -1;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(sequence.get());
    // One zeroed slot more than there are items keeps the vector null-terminated at every moment.
    // If item 2 of 3 is refused, the strings at 0 and 1 are still found and freed.
    OwnedStrv strings = OwnedStrv::steal(g_new0(char *, n + 1));
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *item = PySequence_Fast_GET_ITEM(sequence.get(), i);
        if (!PyUnicode_Check(item)) {
            PyErr_Format(PyExc_TypeError, "Item %zd: Must be string, not %s", i, Py_TYPE(item)->tp_name);
            return -1;
        }
        if (!pyobject_to_utf8(item, &strings.get()[i]))
            return -1;
    }
    g_value_take_boxed(value, strings.release());
    return 0;
}

}  // namespace

// Makes the boxed conversions in both directions find the string vector converters. Until this has
// run, a list given for a G_TYPE_STRV value is refused with "Expected Boxed".
bool setup_strv_gvalues(Exports &) {
    register_gvalue_converters(G_TYPE_STRV, strv_gvalue_to_pyobject, strv_gvalue_from_pyobject);
    return true;
}

// ---- Module functions ----------------------------------------------------------------------

PyObject *module_gvalue_get(PyObject *, PyObject *arg) {
    GValue *value = wrapped_gvalue(arg);
    // Boxed contents are copied so that the result stays valid when the wrapper's GValue is
    // changed or freed later.
    return value ? gvalue_to_pyobject(value, true) : nullptr;
}

PyObject *module_gvalue_get_type(PyObject *, PyObject *arg) {
    GValue *value = wrapped_gvalue(arg);
    return value ? type_wrapper_new(G_VALUE_TYPE(value)) : nullptr;
}

PyObject *module_gvalue_set(PyObject *, PyObject *args) {
    PyObject *wrapper, *object;
    if (!PyArg_ParseTuple(args, "OO:_gi._gvalue_set", &wrapper, &object))
        return nullptr;
    GValue *value = wrapped_gvalue(wrapper);
    if (!value)
        return nullptr;
    // A zeroed GValue has no type to select a conversion by, so it must be initialised before it
    // can be set.
    if (!G_IS_VALUE(value)) {
        PyErr_SetString(PyExc_TypeError, "a GValue of no type holds no value");
        return nullptr;
    }
    if (gvalue_from_pyobject(value, object) < 0) {
        // Sequence conversions and the string vector converter can fail without an exception, and
        // returning null without one is an error in Python. In those cases the value still has its
        // type, so its name can be read.
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_TypeError, "could not convert %R to a GValue of type %s", object,
                         G_VALUE_TYPE_NAME(value));
        return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace gi
