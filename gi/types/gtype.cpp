// gobject.GType, the GType a Python object stands for, the registry of
// custom GValue converters, the documentation descriptor of GObject and
// GInterface classes, and the small helpers the rest of the binding shares.
#include "types/types.h"

#include <cfloat>
#include <cstdarg>
#include <cstring>

namespace gi {

namespace {

// Reads the GType behind a plain PyObject pointer. Callers test for TypeWrapperType first; the
// overload for a TypeWrapperObject reads the field directly.
GType type_of(PyObject *self) { return type_wrapper_gtype(self); }
GType type_of(TypeWrapperObject *self) { return self->type; }

// The invalid GType 0 has no registered name, so g_type_name gives null and the text reads "<GType
// invalid (0)>". g_snprintf cuts a longer text to fit the buffer and still ends it with a NUL.
PyObject *type_wrapper_repr(TypeWrapperObject *self) {
    const char *name = g_type_name(type_of(self));
    char text[80];
    g_snprintf(text, sizeof text, "<GType %s (%lu)>", name ? name : "invalid",
               static_cast<unsigned long>(type_of(self)));
    return PyUnicode_FromString(text);
}

// Both sides must be exactly GType, not a subclass, otherwise Python is told to try the other
// operand. Comparing with a string or a class therefore does not convert it: GType equality goes
// by the number alone, and ordering follows the numeric value, which says nothing about
// inheritance.
PyObject *type_wrapper_richcompare(PyObject *self, PyObject *other, int op) {
    if (!Py_IS_TYPE(self, &TypeWrapperType) || !Py_IS_TYPE(other, &TypeWrapperType))
        Py_RETURN_NOTIMPLEMENTED;
    return ptr_richcompare(reinterpret_cast<void *>(type_of(self)),
                           reinterpret_cast<void *>(type_of(other)), op);
}

Py_hash_t type_wrapper_hash(TypeWrapperObject *self) {
    auto h = static_cast<Py_hash_t>(type_of(self));
    // Python reserves a hash of -1 for a raised error, so that one value is moved to -2. Equal
    // GTypes still hash alike, since the hash comes from the same number that the comparison uses.
    return h == -1 ? -2 : h;
}

// Serves both nb_int and nb_index, so a GType works with int() and also where Python wants an
// exact integer, as in hex() or a slice. A GType is a gsize, hence the size_t conversion.
PyObject *type_wrapper_int(TypeWrapperObject *self) { return PyLong_FromSize_t(type_of(self)); }

// The GType an argument names; the invalid GType 0 is refused here with an
// error of its own, since the look-up gives it without one.
GType valid_gtype_of(PyObject *object) {
    GType type = gtype_from_pyobject(object, true);
    // An error already raised by the look-up is kept, since it says more about the argument than
    // this one. Callers can then treat 0 as failure with an exception set.
    if (type == 0 && !PyErr_Occurred())
        PyErr_SetString(PyExc_TypeError, "the invalid GType 0 names no type");
    return type;
}

int type_wrapper_init(TypeWrapperObject *self, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"object", nullptr};
    PyObject *object;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:GType.__init__", kwlist, &object))
        return -1;
    GType type = valid_gtype_of(object);
    if (type == 0)
        return -1;
    // Stored only after the look-up has succeeded, so a failing second call to __init__ leaves the
    // earlier type in place. Before the first success the field is 0, because the generic
    // allocator zeroes the object.
    self->type = type;
    return 0;
}

// ---- Attributes --------------------------------------------------------------------

PyObject *type_wrapper_get_pytype(TypeWrapperObject *self) {
    // The class is kept as type data on the GType itself, not on this wrapper, so all wrappers of
    // one GType see the same pytype. The pointer read here is borrowed, hence the new reference
    // below; a type without a class gives None.
    auto *klass = static_cast<PyObject *>(g_type_get_qdata(type_of(self), class_key_for_gtype(type_of(self))));
    return Py_NewRef(klass ? klass : Py_None);
}

// Attaches a Python class to the GType for the whole process. The type data owns one strong
// reference to the class, taken here and given back when another value replaces it. The key must
// come from class_key_for_gtype, as in the getter, or the two would use different slots.
int type_wrapper_set_pytype(TypeWrapperObject *self, PyObject *value) {
    if (value && value != Py_None && !PyType_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "Value must be None or a type object");
        return -1;
    }
    GQuark key = class_key_for_gtype(type_of(self));
    auto *old = static_cast<PyObject *>(g_type_get_qdata(type_of(self), key));
    // Deleting the attribute is setting it to None.
    PyObject *stored = value && value != Py_None ? Py_NewRef(value) : nullptr;
    // The new value goes in before the old class is released. Dropping the last reference can run
    // Python code, and that code could read pytype and find a freed class if the order were
    // reversed.
    g_type_set_qdata(type_of(self), key, stored);
    Py_XDECREF(old);
    return 0;
}

PyObject *type_wrapper_get_name(TypeWrapperObject *self) {
    const char *name = g_type_name(type_of(self));
    return PyUnicode_FromString(name ? name : "invalid");
}
// A fundamental type such as GObject has no parent, and the result is then a wrapper of GType 0,
// not None.
PyObject *type_wrapper_get_parent(TypeWrapperObject *self) {
    return type_wrapper_new(g_type_parent(type_of(self)));
}
PyObject *type_wrapper_get_fundamental(TypeWrapperObject *self) {
    return type_wrapper_new(G_TYPE_FUNDAMENTAL(type_of(self)));
}
// The depth counts the type itself: GObject gives 1 and its direct child GInitiallyUnowned gives
// 2.
PyObject *type_wrapper_get_depth(TypeWrapperObject *self) {
    return PyLong_FromUnsignedLong(g_type_depth(type_of(self)));
}

// Takes ownership of the array from GLib and frees it on each return path, so callers must not
// free or reuse it. With n at 0 the result is an empty list and the array is not read.
PyObject *type_list(GType *types, guint n) {
    auto held = OwnedGTypes::steal(types);
    PyRef list = PyRef::steal(PyList_New(n));
    if (!list)
        return nullptr;
    for (guint i = 0; i < n; i++) {
        PyObject *item = type_wrapper_new(held.get()[i]);
        if (!item)
            return nullptr;
        // PyList_SET_ITEM takes over the reference to item, so nothing is released here. If a
        // later item fails, dropping the list releases those already placed and skips the slots
        // still null.
        PyList_SET_ITEM(list.get(), i, item);
    }
    return list.release();
}

PyObject *type_wrapper_get_children(TypeWrapperObject *self) {
    guint n = 0;
    GType *types = g_type_children(type_of(self), &n);
    return type_list(types, n);
}
PyObject *type_wrapper_get_interfaces(TypeWrapperObject *self) {
    guint n = 0;
    GType *types = g_type_interfaces(type_of(self), &n);
    return type_list(types, n);
}

PyGetSetDef type_wrapper_getset[] = {
    native::read_write<type_wrapper_get_pytype, type_wrapper_set_pytype>("pytype"),
    native::read_only<type_wrapper_get_name>("name"),
    native::read_only<type_wrapper_get_fundamental>("fundamental"),
    native::read_only<type_wrapper_get_parent>("parent"),
    native::read_only<type_wrapper_get_children>("children"),
    native::read_only<type_wrapper_get_interfaces>("interfaces"),
    native::read_only<type_wrapper_get_depth>("depth"),
    native::end_of_getset,
};

// ---- Methods ---------------------------------------------------------------------------

PyObject *type_wrapper_from_name(PyObject *, PyObject *args) {
    const char *name;
    if (!PyArg_ParseTuple(args, "s:GType.from_name", &name))
        return nullptr;
    GType type = g_type_from_name(name);
    if (type == 0) {
        PyErr_SetString(PyExc_RuntimeError, "unknown type name");
        return nullptr;
    }
    return type_wrapper_new(type);
}

PyObject *type_wrapper_is_a(TypeWrapperObject *self, PyObject *args) {
    PyObject *object;
    if (!PyArg_ParseTuple(args, "O:GType.is_a", &object))
        return nullptr;
    GType other = valid_gtype_of(object);
    if (!other)
        return nullptr;
    // True for the type itself, for its ancestors, and for interfaces it implements, following
    // g_type_is_a.
    return PyBool_FromLong(g_type_is_a(type_of(self), other));
}

PyObject *type_wrapper_is_interface(TypeWrapperObject *self) {
    return PyBool_FromLong(G_TYPE_IS_INTERFACE(type_of(self)));
}

// The flag is a template argument because a method without arguments has nowhere else to carry it:
// each entry in the method table gets its own instantiation.
template <guint Flag>
PyObject *type_wrapper_test_flag(TypeWrapperObject *self) {
    return PyBool_FromLong(g_type_test_flags(type_of(self), Flag));
}

PyObject *type_wrapper_is_value_type(TypeWrapperObject *self) {
    return PyBool_FromLong(g_type_check_is_value_type(type_of(self)));
}

PyObject *type_wrapper_has_value_table(TypeWrapperObject *self) {
    // The peek asks only whether a table exists and takes no reference.
    return PyBool_FromLong(g_type_value_table_peek(type_of(self)) != nullptr);
}

PyMethodDef type_wrapper_methods[] = {
    native::noargs<type_wrapper_is_interface>("is_interface"),
    native::noargs<type_wrapper_test_flag<G_TYPE_FLAG_CLASSED>>("is_classed"),
    native::noargs<type_wrapper_test_flag<G_TYPE_FLAG_INSTANTIATABLE>>("is_instantiatable"),
    native::noargs<type_wrapper_test_flag<G_TYPE_FLAG_DERIVABLE>>("is_derivable"),
    native::noargs<type_wrapper_test_flag<G_TYPE_FLAG_DEEP_DERIVABLE>>("is_deep_derivable"),
    native::noargs<type_wrapper_test_flag<G_TYPE_FLAG_ABSTRACT>>("is_abstract"),
    native::noargs<type_wrapper_test_flag<G_TYPE_FLAG_VALUE_ABSTRACT>>("is_value_abstract"),
    native::noargs<type_wrapper_is_value_type>("is_value_type"),
    native::noargs<type_wrapper_has_value_table>("has_value_table"),
    native::varargs<type_wrapper_is_a>("is_a"),
    native::varargs<type_wrapper_from_name>("from_name", nullptr, METH_STATIC),
    native::end_of_methods,
};

PyNumberMethods type_wrapper_as_number = {
    .nb_int = native::with_self<type_wrapper_int>,
    .nb_index = native::with_self<type_wrapper_int>,
};

// Holds keyword.iskeyword once is_python_keyword_str has first needed it. The reference is kept
// for the life of the process.
PyObject *keyword_test = nullptr;

// ---- The documentation descriptor ---------------------------------------------------------

void add_signals(GString *text, GType type) {
    // Signals are normally registered while the class is initialised, so the class is referenced
    // before the ids are listed; otherwise a type not used yet could seem to have none. An
    // interface is not classed and has no class to reference. The matching unref is at the end.
    gpointer klass = G_TYPE_IS_CLASSED(type) ? g_type_class_ref(type) : nullptr;
    guint n = 0;
    auto ids = OwnedSignalIds::steal(g_signal_list_ids(type, &n));
    if (n > 0) {
        g_string_append_printf(text, "Signals from %s:\n", g_type_name(type));
        for (guint i = 0; i < n; i++) {
            GSignalQuery query;
            g_signal_query(ids.get()[i], &query);
            g_string_append_printf(text, "  %s (", query.signal_name);
            // The static scope flag shares the value with the type number, so it must be masked
            // off before g_type_name can recognise the type. The return type below needs the same
            // treatment.
            for (guint j = 0; j < query.n_params; j++)
                g_string_append_printf(text, "%s%s", j ? ", " : "",
                                       g_type_name(query.param_types[j] & ~G_SIGNAL_TYPE_STATIC_SCOPE));
            g_string_append(text, ")");
            GType result = query.return_type & ~G_SIGNAL_TYPE_STATIC_SCOPE;
            if (result != 0 && result != G_TYPE_NONE)
                g_string_append_printf(text, " -> %s", g_type_name(result));
            g_string_append(text, "\n");
        }
        g_string_append(text, "\n");
    }
    if (klass)
        g_type_class_unref(klass);
}

// Appends the properties that type itself declares. It needs a GObject type, since the class is
// cast to GObjectClass. The class reference is held until the end because the listed specs belong
// to the class.
void add_properties(GString *text, GType type) {
    auto *klass = static_cast<GObjectClass *>(g_type_class_ref(type));
    guint n = 0;
    auto specs = OwnedParamSpecs::steal(g_object_class_list_properties(klass, &n));
    bool any = false;
    for (guint i = 0; i < n; i++) {
        GParamSpec *spec = specs.get()[i];
        // The list also contains inherited properties. The caller walks up the ancestors and calls
        // this for each, so without the filter a property of GObject would be repeated under every
        // descendant.
        if (spec->owner_type != type)
            continue;
        // The heading waits for the first property that passes the filter, so a type that only
        // inherits properties adds neither a heading nor a blank line.
        if (!any)
            g_string_append_printf(text, "Properties from %s:\n", g_type_name(type));
        any = true;
        g_string_append_printf(text, "  %s -> %s: %s\n", spec->name,
                               g_type_name(G_PARAM_SPEC_VALUE_TYPE(spec)), g_param_spec_get_nick(spec));
        if (const char *blurb = g_param_spec_get_blurb(spec))
            g_string_append_printf(text, "    %s\n", blurb);
    }
    if (any)
        g_string_append(text, "\n");
    g_type_class_unref(klass);
}

// Builds the __doc__ text afresh on each access. A GObject instance is described by the GType of
// its live object, which can be more derived than its Python class; otherwise the owner class, or
// failing that the class of the instance, is converted to a GType.
PyObject *doc_descriptor_get(PyObject *, PyObject *instance, PyObject *owner) {
    GType type;
    if (instance && PyObject_TypeCheck(instance, &GObjectType)) {
        GObject *obj = reinterpret_cast<GObjectObject *>(instance)->obj;
        // A wrapper can exist with no GObject behind it, and G_OBJECT_TYPE would then read through
        // null.
        type = obj ? G_OBJECT_TYPE(obj) : 0;
        if (!type) {
            PyErr_SetString(PyExc_RuntimeError, "could not get object type");
            return nullptr;
        }
    } else {
        type = gtype_from_pyobject(owner ? owner : reinterpret_cast<PyObject *>(Py_TYPE(instance)), true);
        if (!type)
            return nullptr;
    }
    OwnedGString text = OwnedGString::steal(g_string_sized_new(512));
    if (G_TYPE_IS_INTERFACE(type))
        g_string_append_printf(text.get(), "Interface %s\n\n", g_type_name(type));
    else if (G_TYPE_IS_OBJECT(type))
        g_string_append_printf(text.get(), "Object %s\n\n", g_type_name(type));
    else
        g_string_append_printf(text.get(), "%s\n\n", g_type_name(type));
    if (owner && PyType_Check(owner) && reinterpret_cast<PyTypeObject *>(owner)->tp_doc)
        g_string_append_printf(text.get(), "%s\n\n", reinterpret_cast<PyTypeObject *>(owner)->tp_doc);
    // An interface may require GObject: only object types list what they have.
    if (G_TYPE_IS_OBJECT(type)) {
        // Walks from the type up to and including GObject, adding each level's signals and
        // properties and the signals of its interfaces. The loop ends by setting t to 0 once
        // GObject has been handled.
        for (GType t = type; t; t = t == G_TYPE_OBJECT ? 0 : g_type_parent(t)) {
            add_signals(text.get(), t);
            add_properties(text.get(), t);
            guint n = 0;
            auto interfaces = OwnedGTypes::steal(g_type_interfaces(t, &n));
            for (guint i = 0; i < n; i++)
                add_signals(text.get(), interfaces.get()[i]);
        }
    }
    return PyUnicode_FromStringAndSize(text->str, static_cast<Py_ssize_t>(text->len));
}

PyObject *the_doc_descriptor = nullptr;

}  // namespace

PyTypeObject TypeWrapperType = native::static_type({
    .tp_name = "gobject.GType",
    .tp_basicsize = sizeof(TypeWrapperObject),
    .tp_repr = native::with_self<type_wrapper_repr>,
    .tp_as_number = &type_wrapper_as_number,
    .tp_hash = native::with_self<type_wrapper_hash>,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_richcompare = native::with_self<type_wrapper_richcompare>,
    .tp_methods = type_wrapper_methods,
    .tp_getset = type_wrapper_getset,
    .tp_init = native::with_self<type_wrapper_init>,
    .tp_alloc = PyType_GenericAlloc,
    .tp_new = PyType_GenericNew,
    .tp_free = PyObject_Free,
});

PyTypeObject DocDescriptorType = native::static_type({
    .tp_name = "gobject.GObject.__doc__",
    .tp_basicsize = sizeof(PyObject),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_descr_get = native::with_self<doc_descriptor_get>,
    .tp_free = PyObject_Free,
});

// Creates the descriptor on the first call and hands out the same object afterwards. The result is
// a borrowed reference: a caller that stores it must take its own. If readying the type or the
// allocation fails, the pointer stays null and the next call tries again.
PyObject *doc_descriptor() {
    if (!the_doc_descriptor) {
        Py_SET_TYPE(&DocDescriptorType, &PyType_Type);
        if (PyType_Ready(&DocDescriptorType) < 0)
            return nullptr;
        the_doc_descriptor = PyObject_New(PyObject, &DocDescriptorType);
    }
    return the_doc_descriptor;
}

// Returns a new reference. PyObject_New bypasses __init__, so unlike GType(...) in Python this
// accepts the invalid GType 0, which the parent attribute and TYPE_INVALID rely on.
PyObject *type_wrapper_new(GType type) {
    auto *self = PyObject_New(TypeWrapperObject, &TypeWrapperType);
    if (!self)
        return nullptr;
    self->type = type;
    return reinterpret_cast<PyObject *>(self);
}

// Tries the cheap exact matches first, then a registered type name, then the attribute
// names::gtype. If none fits, strict raises a TypeError and returns 0, while the lenient mode
// falls back to the boxed PyObject type. A result of 0 does not prove an exception is set, since a
// wrapper of GType 0 passes through unchanged.
GType gtype_from_pyobject(PyObject *object, bool strict) {
    if (!object) {
        PyErr_SetString(PyExc_TypeError, "can't get type from NULL object");
        return 0;
    }
    if (object == Py_None)
        return G_TYPE_NONE;
    // These tests compare identity, not inheritance: a Python subclass of int is not taken for
    // G_TYPE_INT and goes on to the attribute look-up. For the same reason bool, itself a subclass
    // of int, cannot be mistaken for it.
    if (PyType_Check(object)) {
        if (object == reinterpret_cast<PyObject *>(&PyLong_Type))
            return G_TYPE_INT;
        if (object == reinterpret_cast<PyObject *>(&PyBool_Type))
            return G_TYPE_BOOLEAN;
        if (object == reinterpret_cast<PyObject *>(&PyFloat_Type))
            return G_TYPE_DOUBLE;
        if (object == reinterpret_cast<PyObject *>(&PyUnicode_Type))
            return G_TYPE_STRING;
        if (object == reinterpret_cast<PyObject *>(&PyBaseObject_Type))
            return globals.pyobject_boxed_type;
    }
    if (Py_IS_TYPE(object, &TypeWrapperType))
        return type_of(object);
    if (PyUnicode_Check(object)) {
        const char *name = PyUnicode_AsUTF8(object);
        if (!name)
            return 0;
        // A string that names no registered type is not refused yet; it falls through to the
        // attribute look-up like other objects.
        if (GType type = g_type_from_name(name))
            return type;
    }
    PyObject *gtype;
    int found = PyObject_GetOptionalAttr(object, names::gtype, &gtype);
    // The look-up sets the pointer to null when the attribute is absent or fails, so holding it is
    // valid in each case. It must stay held until type_of has read the number from it.
    PyRef held = PyRef::steal(gtype);
    if (found > 0 && Py_IS_TYPE(gtype, &TypeWrapperType))
        return type_of(gtype);
    // Whatever the attribute look-up raised is dropped, so the lenient mode returns with no
    // exception pending and the strict mode raises its own.
    PyErr_Clear();
    if (strict) {
        PyErr_SetString(PyExc_TypeError, "could not get typecode from object");
        return 0;
    }
    return globals.pyobject_boxed_type;
}

// Chooses the slot of type data in which a GType's Python class is stored. Code that reads and
// code that writes the class must both go through here. Types that match no test, GObject classes
// and plain numbers among them, share the general klass key.
GQuark class_key_for_gtype(GType type) {
    if (G_TYPE_IS_INTERFACE(type))
        return quarks.interface_type;
    if (G_TYPE_IS_ENUM(type))
        return quarks.enum_class;
    if (G_TYPE_IS_FLAGS(type))
        return quarks.flags_class;
    if (g_type_is_a(type, G_TYPE_POINTER))
        return quarks.pointer_class;
    if (G_TYPE_IS_BOXED(type))
        return quarks.boxed_class;
    return quarks.klass;
}

// ---- Custom GValue converters -----------------------------------------------------

void register_gvalue_converters(GType type, PyObject *(*to_python)(const GValue *),
                                int (*from_python)(GValue *, PyObject *)) {
    // The quarks are made on the first registration. The static variant keeps the pointer instead
    // of copying the text, which suits string literals.
    if (!quarks.marshal) {
        quarks.marshal = g_quark_from_static_string("QslType::marshal");
        quarks.marshal_helper = g_quark_from_static_string("QslType::marshal-helper");
    }
    // A pair stored before stays allocated: a converter may still be running.
    auto *pair = g_new0(GValueConverters, 1);
    pair->to_python = to_python;
    pair->from_python = from_python;
    g_type_set_qdata(type, quarks.marshal, pair);
}

// Finds the converters of the type or its nearest ancestor that has some. The outcome is
// remembered on the type asked about, not on the ancestor: if only a grandparent has a pair, the
// first search walks three types and marks the starting one as found. Null means no converters and
// sets no exception.
const GValueConverters *gvalue_converters_for(GType type) {
    // not_searched must stay 0, because type data that was never set reads back as null, which
    // converts to 0.
    enum { not_searched, none, found };
    if (!type)
        return nullptr;
    int state = GPOINTER_TO_INT(g_type_get_qdata(type, quarks.marshal_helper));
    if (state == none)
        return nullptr;
    if (state == found) {
        // The found mark records only that a pair exists, not which one, so the walk is repeated
        // and returns the pair registered now, even if it replaced an earlier one.
        for (GType t = type; t; t = g_type_parent(t)) {
            // The module that registers a type's converters comes with its class.
            PyRef klass = PyRef::steal(import_class_for_gtype(t));
            // A failed import is not an error here: the type may still have converters, and the
            // exception must not leak to the caller.
            if (!klass)
                PyErr_Clear();
            if (auto *pair = static_cast<GValueConverters *>(g_type_get_qdata(t, quarks.marshal)))
                return pair;
        }
        return nullptr;
    }
    for (GType t = type; t; t = g_type_parent(t)) {
        if (auto *pair = static_cast<GValueConverters *>(g_type_get_qdata(t, quarks.marshal))) {
            g_type_set_qdata(type, quarks.marshal_helper, GINT_TO_POINTER(found));
            return pair;
        }
    }
    g_type_set_qdata(type, quarks.marshal_helper, GINT_TO_POINTER(none));
    return nullptr;
}

// ---- Small shared helpers ------------------------------------------------------------

void set_error_cut(PyObject *type, size_t size, const char *format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    g_vsnprintf(text, size < sizeof text ? size : sizeof text, format, args);
    va_end(args);
    PyErr_SetString(type, text);
}

// Makes the common repr of wrapper objects, using the last part of both dotted names: the module
// "gi.repository.Gtk" is shown as "Gtk". A name without a dot is used whole. The module string
// must stay held until the text is formatted, since the pointers lead into it.
PyObject *wrapper_repr(PyObject *self, const char *what, const void *address) {
    PyRef module = PyRef::steal(PyObject_GetAttr(self, names::module));
    if (!module)
        return nullptr;
    if (!PyUnicode_Check(module.get()))
        return PyErr_Format(PyExc_TypeError, "__module__ of %s is not a str", Py_TYPE(self)->tp_name);
    const char *text = PyUnicode_AsUTF8(module.get());
    if (!text)
        return nullptr;
    const char *dot = strrchr(text, '.');
    const char *type_name = Py_TYPE(self)->tp_name;
    const char *type_dot = strrchr(type_name, '.');
    // The platform's %p spells a null pointer its own way.
    return PyUnicode_FromFormat("<%s.%s object at %p (%s at 0x%zx)>", dot ? dot + 1 : text,
                                type_dot ? type_dot + 1 : type_name, self, what,
                                reinterpret_cast<size_t>(address));
}

PyObject *ptr_richcompare(const void *a, const void *b, int op) {
    // Compared as integers because C++ leaves the order of unrelated pointers unspecified. GType's
    // comparison also passes plain type numbers through here, which must never be dereferenced.
    auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    bool result;
    switch (op) {
    case Py_LT: result = x < y; break;
    case Py_LE: result = x <= y; break;
    case Py_EQ: result = x == y; break;
    case Py_NE: result = x != y; break;
    case Py_GT: result = x > y; break;
    case Py_GE: result = x >= y; break;
    default: Py_RETURN_NOTIMPLEMENTED;
    }
    return PyBool_FromLong(result);
}

// Returns 1 for a keyword, 0 for another name and -1 with an exception set on failure, so the
// result must not be used directly as a truth value.
int is_python_keyword_str(PyObject *name) {
    // In Python 3 print is an ordinary function and iskeyword denies it, so it is tested
    // separately.
    if (PyUnicode_CompareWithASCIIString(name, "print") == 0)
        return 1;
    if (!keyword_test) {
        PyRef module = PyRef::steal(PyImport_ImportModule("keyword"));
        if (!module)
            return -1;
        keyword_test = PyObject_GetAttrString(module.get(), "iskeyword");
        if (!keyword_test)
            return -1;
    }
    PyRef answer = PyRef::steal(PyObject_CallOneArg(keyword_test, name));
    if (!answer)
        return -1;
    return PyObject_IsTrue(answer.get());
}

PyObject *is_python_keyword(const char *name) {
    PyRef text = PyRef::steal(PyUnicode_FromString(name));
    if (!text)
        return nullptr;
    int truth = is_python_keyword_str(text.get());
    if (truth < 0)
        return nullptr;
    return PyBool_FromLong(truth);
}

// Gives a borrowed view of the text: the pointer leads into the str object's own UTF-8 cache and
// is valid only while that object lives. None succeeds with a null pointer and size 0, so callers
// must tell null text from failure by the return value.
bool utf8_or_none(PyObject *object, const char **out, Py_ssize_t *size) {
    *out = nullptr;
    *size = 0;
    if (object == Py_None)
        return true;
    if (!PyUnicode_Check(object)) {
        PyErr_Format(PyExc_TypeError, "Must be string, not %s", Py_TYPE(object)->tp_name);
        return false;
    }
    const char *text = PyUnicode_AsUTF8AndSize(object, size);
    if (!text)
        return false;
    // C reads the text up to its first NUL: one inside would cut it short.
    if (strlen(text) != static_cast<size_t>(*size)) {
        PyErr_SetString(PyExc_ValueError, "embedded null character");
        return false;
    }
    *out = text;
    return true;
}

// Like utf8_or_none, but the text is a copy that outlives the Python object. The caller owns it
// and frees it with g_free; None gives null and still succeeds.
bool pyobject_to_utf8(PyObject *object, char **out) {
    const char *text;
    Py_ssize_t size;
    if (!utf8_or_none(object, &text, &size))
        return false;
    *out = text ? g_strndup(text, static_cast<gsize>(size)) : nullptr;
    return true;
}

// A zero character becomes the empty string instead of a string holding a NUL. Surrogates such as
// 0xD800 and values above 0x10FFFF are refused, since they are not valid characters.
PyObject *unichar_to_pyobject(gunichar c) {
    if (c == 0)
        return PyUnicode_FromString("");
    if (!g_unichar_validate(c))
        return PyErr_Format(PyExc_TypeError, "Invalid unicode codepoint %u", c);
    // g_unichar_to_utf8 may need up to 6 bytes and writes no closing NUL, so the string is built
    // from the returned length.
    char utf8[6];
    int length = g_unichar_to_utf8(c, utf8);
    return PyUnicode_FromStringAndSize(utf8, length);
}

// None stores 0 and returns false without an exception, while a wrong type or length returns false
// with one set and leaves out untouched. A caller that sees false has to check for a pending
// exception to tell them apart.
bool pyobject_to_unichar(PyObject *object, gunichar *out) {
    if (object == Py_None) {
        *out = 0;
        return false;
    }
    if (!PyUnicode_Check(object)) {
        PyErr_Format(PyExc_TypeError, "Must be string, not %s", Py_TYPE(object)->tp_name);
        return false;
    }
    Py_ssize_t length = PyUnicode_GET_LENGTH(object);
    // The length counts code points, not bytes, so one emoji outside the basic plane passes, while
    // a letter followed by a combining accent counts as two and is refused.
    if (length != 1) {
        PyErr_Format(PyExc_TypeError, "Must be a one character string, not %lld characters",
                     static_cast<long long>(length));
        return false;
    }
    *out = PyUnicode_READ_CHAR(object, 0);
    return true;
}

// ---- Set-up ----------------------------------------------------------------

bool setup_gtype(Exports &exports) { return exports.add_type("GType", &TypeWrapperType); }

// Adds the numeric limits and a few GLib values to the module. The chain stops at the first
// failure and returns false, leaving the names before it added. Each conversion must suit its
// value: G_MAXUINT, 4294967295, would not fit a 32-bit signed long, so it goes through the
// unsigned one. FLT_MIN and DBL_MIN are the smallest positive normal values, not the most negative
// ones.
bool setup_constants(Exports &exports) {
    return exports.add("G_MINFLOAT", PyRef::steal(PyFloat_FromDouble(FLT_MIN))) &&
           exports.add("G_MAXFLOAT", PyRef::steal(PyFloat_FromDouble(FLT_MAX))) &&
           exports.add("G_MINDOUBLE", PyRef::steal(PyFloat_FromDouble(DBL_MIN))) &&
           exports.add("G_MAXDOUBLE", PyRef::steal(PyFloat_FromDouble(DBL_MAX))) &&
           exports.add("G_MINSHORT", PyRef::steal(PyLong_FromLong(G_MINSHORT))) &&
           exports.add("G_MAXSHORT", PyRef::steal(PyLong_FromLong(G_MAXSHORT))) &&
           exports.add("G_MAXUSHORT", PyRef::steal(PyLong_FromLong(G_MAXUSHORT))) &&
           exports.add("G_MININT", PyRef::steal(PyLong_FromLong(G_MININT))) &&
           exports.add("G_MAXINT", PyRef::steal(PyLong_FromLong(G_MAXINT))) &&
           exports.add("G_MAXUINT", PyRef::steal(PyLong_FromUnsignedLong(G_MAXUINT))) &&
           exports.add("G_MINLONG", PyRef::steal(PyLong_FromLong(G_MINLONG))) &&
           exports.add("G_MAXLONG", PyRef::steal(PyLong_FromLong(G_MAXLONG))) &&
           exports.add("G_MAXULONG", PyRef::steal(PyLong_FromUnsignedLong(G_MAXULONG))) &&
           exports.add("G_MAXSIZE", PyRef::steal(PyLong_FromSize_t(G_MAXSIZE))) &&
           exports.add("G_MAXSSIZE", PyRef::steal(PyLong_FromSsize_t(G_MAXSSIZE))) &&
           exports.add("G_MINSSIZE", PyRef::steal(PyLong_FromSsize_t(G_MINSSIZE))) &&
           exports.add("G_MINOFFSET", PyRef::steal(PyLong_FromLongLong(G_MINOFFSET))) &&
           exports.add("G_MAXOFFSET", PyRef::steal(PyLong_FromLongLong(G_MAXOFFSET))) &&
           exports.add("SIGNAL_RUN_FIRST", PyRef::steal(PyLong_FromLong(G_SIGNAL_RUN_FIRST))) &&
           exports.add("PARAM_READWRITE", PyRef::steal(PyLong_FromLong(G_PARAM_READWRITE))) &&
           exports.add("TYPE_INVALID", PyRef::steal(type_wrapper_new(G_TYPE_INVALID))) &&
           exports.add("TYPE_GSTRING", PyRef::steal(type_wrapper_new(G_TYPE_GSTRING))) &&
           exports.add("tarsel_version", PyRef::steal(Py_BuildValue("(iii)", 3, 58, 1)));
}

}  // namespace gi
