// gobject.GType and the small type helpers the rest of the binding shares.
#include "binding.h"

#include <cstring>

namespace gi {

namespace {

// This overload casts without a check: the caller must already know that the object is a
// TypeWrapperType instance.
GType type_of(PyObject *self) { return reinterpret_cast<TypeWrapperObject *>(self)->type; }
GType type_of(TypeWrapperObject *self) { return self->type; }

// GLib has no name for type 0, which prints as "<GType invalid (0)>".
PyObject *type_wrapper_repr(TypeWrapperObject *self) {
    const char *name = g_type_name(type_of(self));
    return PyUnicode_FromFormat("<GType %s (%lu)>", name ? name : "invalid",
                                static_cast<unsigned long>(type_of(self)));
}

// Another kind of object gets NotImplemented, so Python can try its reflected comparison. The
// ordering goes by the numeric value of the types and says nothing about inheritance; is_a answers
// that.
PyObject *type_wrapper_richcompare(TypeWrapperObject *self, PyObject *other, int op) {
    if (!PyObject_TypeCheck(other, &TypeWrapperType))
        Py_RETURN_NOTIMPLEMENTED;
    GType a = type_of(self), b = type_of(other);
    switch (op) {
    case Py_EQ: return PyBool_FromLong(a == b);
    case Py_NE: return PyBool_FromLong(a != b);
    default: return ptr_richcompare(reinterpret_cast<void *>(a), reinterpret_cast<void *>(b), op);
    }
}

Py_hash_t type_wrapper_hash(TypeWrapperObject *self) {
    Py_hash_t h = static_cast<Py_hash_t>(type_of(self));
    // Python reserves the hash -1 for errors, so that value is moved to -2. Equal types still hash
    // equal, as the comparison above requires.
    return h == -1 ? -2 : h;
}

// Serves as both nb_int and nb_index, so a wrapper also works where Python wants a true integer,
// as in hex().
PyObject *type_wrapper_int(TypeWrapperObject *self) { return PyLong_FromSize_t(type_of(self)); }

PyObject *type_wrapper_get_name(TypeWrapperObject *self) {
    const char *name = g_type_name(type_of(self));
    return PyUnicode_FromString(name ? name : "invalid");
}
// A type without a parent gives a wrapper of type 0, not None. Code that climbs the parents has to
// stop at that value, whose name reads "invalid".
PyObject *type_wrapper_get_parent(TypeWrapperObject *self) {
    return type_wrapper_new(g_type_parent(type_of(self)));
}
PyObject *type_wrapper_get_fundamental(TypeWrapperObject *self) {
    return type_wrapper_new(G_TYPE_FUNDAMENTAL(type_of(self)));
}

PyGetSetDef type_wrapper_getset[] = {
    native::read_only<type_wrapper_get_name>("name"),
    native::read_only<type_wrapper_get_parent>("parent"),
    native::read_only<type_wrapper_get_fundamental>("fundamental"),
    native::end_of_getset,
};

// Finds only types already registered with GLib; a name whose type has not been registered yet
// raises RuntimeError.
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

PyObject *type_wrapper_is_a(TypeWrapperObject *self, PyObject *arg) {
    // Strict, so an argument that names no type raises instead of being compared as the boxed type
    // for Python objects. Passing int, for one, tests against G_TYPE_INT.
    GType other = gtype_from_pyobject(arg, true);
    if (!other)
        return nullptr;
    return PyBool_FromLong(g_type_is_a(type_of(self), other));
}

PyMethodDef type_wrapper_methods[] = {
    native::varargs<type_wrapper_from_name>("from_name", nullptr, METH_STATIC),
    native::onearg<type_wrapper_is_a>("is_a"),
    native::end_of_methods,
};

PyNumberMethods type_wrapper_as_number = {
    .nb_int = native::with_self<type_wrapper_int>,
    .nb_index = native::with_self<type_wrapper_int>,
};

// The iskeyword function of Python's keyword module, looked up by the first call that needs it and
// then kept.
PyObject *keyword_test = nullptr;

}  // namespace

// tp_hash and tp_richcompare belong together: a type that defines only the comparison does not
// inherit a hash, and its instances could not be dict keys.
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
});

// Makes a new object on each call and accepts type 0. Two wrappers of one type are therefore
// different objects that compare equal, so compare them with ==, not with "is".
PyObject *type_wrapper_new(GType type) {
    auto *self = PyObject_New(TypeWrapperObject, &TypeWrapperType);
    if (!self)
        return nullptr;
    self->type = type;
    return reinterpret_cast<PyObject *>(self);
}

// Turns None, a Python type, a GType wrapper, a type name or an object with __gtype__ into a
// GType. Without strict, an object that fits none of these counts as the boxed type for Python
// objects; a null object or a string that cannot be encoded still fails with 0 and an exception.
GType gtype_from_pyobject(PyObject *object, bool strict) {
    if (!object) {
        PyErr_SetString(PyExc_TypeError, "can't get type from NULL object");
        return 0;
    }
    if (object == Py_None)
        return G_TYPE_NONE;
    // Matches these classes by identity, so bool is not mistaken for int although it derives from
    // it. A subclass of int matches none of them and goes on to the __gtype__ lookup.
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
    if (PyObject_TypeCheck(object, &TypeWrapperType))
        return type_of(object);
    if (PyUnicode_Check(object)) {
        const char *name = PyUnicode_AsUTF8(object);
        if (!name)
            return 0;
        // An unregistered name falls through to the strict test; strings are not asked for
        // __gtype__.
        GType type = g_type_from_name(name);
        if (type)
            return type;
    } else {
        PyRef gtype = PyRef::steal(PyObject_GetAttrString(object, "__gtype__"));
        if (gtype && PyObject_TypeCheck(gtype.get(), &TypeWrapperType))
            return type_of(gtype.get());
        // Clears a failed attribute lookup, so that the non-strict result is not returned with an
        // exception pending.
        PyErr_Clear();
    }
    if (strict) {
        PyErr_SetString(PyExc_TypeError, "could not get typecode from object");
        return 0;
    }
    return globals.pyobject_boxed_type;
}

PyObject *ptr_richcompare(const void *a, const void *b, int op) {
    // Compared as integers because C++ leaves the order of unrelated pointers unspecified.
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

// Answers 1, 0, or -1 with an exception set, so callers must test for a negative result before
// using it as a truth value. "print" counts as a keyword here although Python 3's iskeyword denies
// it.
int is_python_keyword_str(PyObject *name) {
    if (PyUnicode_CompareWithASCIIString(name, "print") == 0)
        return 1;
    if (!keyword_test) {
        PyRef module = PyRef::steal(PyImport_ImportModule("keyword"));
        if (!module)
            return -1;
        // If the lookup fails the pointer stays null, and the next call tries again.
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

// For Button in the namespace Gtk this imports gi.repository.Gtk and returns its attribute Button
// as a new reference.
PyObject *class_for_info(GIBaseInfo *info) {
    PyRef module = PyRef::steal(PyUnicode_FromFormat("gi.repository.%s",
                                                     gi_base_info_get_namespace(info)));
    if (!module)
        return nullptr;
    // PyImport_Import returns the innermost module of a dotted name, so the attribute can be read
    // from it directly rather than from the package gi.
    PyRef imported = PyRef::steal(PyImport_Import(module.get()));
    if (!imported)
        return nullptr;
    return PyObject_GetAttrString(imported.get(), gi_base_info_get_name(info));
}

// A null result has two meanings: without an exception the repository has no entry for the type,
// with one the import or the attribute lookup failed. class_for_gtype tells them apart by
// PyErr_Occurred.
PyObject *import_class_for_gtype(GType type) {
    InfoRef info = InfoRef::steal(gi_repository_find_by_gtype(default_repository(), type));
    if (!info)
        return nullptr;
    return class_for_info(info.get());
}

namespace {

// A class for a GType that introspection does not describe (a private
// implementation type, say): its parent's class together with the classes
// of the interfaces it adds, so that the interfaces' methods are reachable.
PyObject *class_for_unknown_gtype(GType type, PyObject *parent) {
    // The parent comes first among the bases, so its methods win over those of the interfaces
    // added after it.
    PyRef bases = PyRef::steal(PyList_New(0));
    if (!bases || PyList_Append(bases.get(), parent) < 0)
        return nullptr;
    guint n = 0;
    // GLib lists inherited interfaces too, which is why each one is tested against the parent
    // below.
    auto interfaces = native::Handle<GType, g_free>::steal(g_type_interfaces(type, &n));
    for (guint i = 0; i < n; i++) {
        PyRef iface = PyRef::steal(import_class_for_gtype(interfaces.get()[i]));
        // An interface that has no Python class is left out, and the type still gets a class.
        if (!iface) {
            PyErr_Clear();
            continue;
        }
        // A negative answer is an error, 1 means the parent already provides the interface, and 0
        // adds it. For a parent P that has X and a type that adds Y, the bases become (P, Y).
        int inherited = PyObject_IsSubclass(parent, iface.get());
        if (inherited < 0 || (inherited == 0 && PyList_Append(bases.get(), iface.get()) < 0))
            return nullptr;
    }
    PyRef tuple = PyRef::steal(PyList_AsTuple(bases.get()));
    PyRef dict = PyRef::steal(PyDict_New());
    PyRef gtype = PyRef::steal(type_wrapper_new(type));
    PyRef module = PyRef::steal(PyUnicode_FromString("gi._gi"));
    // The class needs a __gtype__ of its own: otherwise the attribute lookup in
    // gtype_from_pyobject would find the parent's and report the wrong type.
    if (!tuple || !dict || !gtype || !module ||
        PyDict_SetItemString(dict.get(), "__gtype__", gtype.get()) < 0 ||
        PyDict_SetItemString(dict.get(), "__module__", module.get()) < 0)
        return nullptr;
    PyObject *klass = PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyType_Type), "sOO",
                                            g_type_name(type), tuple.get(), dict.get());
    if (!klass) {
        // Bases that cannot be combined: the parent's class stands in.
        PyErr_Clear();
        // class_for_gtype records this result like a newly made class, so the failed combination
        // is not tried again for the type.
        return Py_NewRef(parent);
    }
    return klass;
}

}  // namespace

// The Python class of a GType: the one recorded on the type, else the class
// that introspection gives for it, else one made from its parent's.
PyObject *class_for_gtype(GType type) {
    // The recorded pointer is borrowed from the type, so the caller is given a reference of its
    // own.
    auto *known = static_cast<PyObject *>(g_type_get_qdata(type, quarks.klass));
    if (known)
        return Py_NewRef(known);
    PyObject *klass = import_class_for_gtype(type);
    if (!klass) {
        if (PyErr_Occurred())
            return nullptr;
        // At the root of the hierarchy there is no parent to build on, and GObjectType is returned
        // without being recorded.
        GType parent_type = g_type_parent(type);
        if (!parent_type)
            return Py_NewRef(reinterpret_cast<PyObject *>(&GObjectType));
        // Recurses up the parents until one has a recorded or introspected class, or the root is
        // reached. Classes found or made on the way are recorded on their own types.
        PyRef parent = PyRef::steal(class_for_gtype(parent_type));
        if (!parent)
            return nullptr;
        // Only object types get a new class; others, such as an undescribed boxed type, share the
        // parent's.
        klass = G_TYPE_IS_OBJECT(type) ? class_for_unknown_gtype(type, parent.get())
                                       : parent.new_ref();
        if (!klass)
            return nullptr;
    }
    // The class lives for the process, like the type.
    g_type_set_qdata(type, quarks.klass, Py_NewRef(klass));
    // The type's data holds one reference and the caller receives another.
    return klass;
}

// On success the text is borrowed from the string object and is valid only while that object
// lives; size counts bytes, not characters. None succeeds with a null text and size 0, so only the
// return value tells of failure.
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
        // For "a\0b" the size is 3 but strlen stops at 1, and the mismatch raises ValueError.
        PyErr_SetString(PyExc_ValueError, "embedded null character");
        return false;
    }
    *out = text;
    return true;
}

// Unlike utf8_or_none this gives a copy that outlives the Python string and that the caller frees
// with g_free. None gives a null pointer and true; on failure *out is left untouched.
bool pyobject_to_utf8(PyObject *object, char **out) {
    const char *text;
    Py_ssize_t size;
    if (!utf8_or_none(object, &text, &size))
        return false;
    *out = text ? g_strndup(text, static_cast<gsize>(size)) : nullptr;
    return true;
}

}  // namespace gi
