// GObject properties from Python: the property methods of gi._gi.GObject and
// the props accessor (a GPropsDescr in the class, giving a GProps whose
// attributes are the properties, and GPropsIter over a class's specs).
#include "types/types.h"

#include <cstring>

namespace gi {

namespace {

// Exposes GObject properties to Python by two routes, both ending in get_property_value and
// set_property_value. On the attribute route, reading the descriptor makes a fresh GProps holding
// a GType and, for instance access, the wrapper; attribute names are then canonicalised and looked
// up among that type's properties, falling back to ordinary Python attributes. Without a wrapper,
// a GProps yields the param specs themselves and refuses writes. Length, iteration and dir() work
// from the GType alone. The method route looks a name up on the object's own class and reports
// unknown ones as TypeError.
struct GPropsObject {
    PyObject_HEAD
    PyObject *wrapper;  // strong, or nullptr for access through the class
    GType gtype;
};

struct GPropsIterObject {
    PyObject_HEAD
    GParamSpec **props;  // owned, g_free
    guint n_props;
    guint index;
};

GPropsObject *as_props(PyObject *self) { return reinterpret_cast<GPropsObject *>(self); }

// Returns a spec that belongs to the object's class, so callers must not unref it. Both failures,
// an empty wrapper and an unknown name, leave a TypeError set, so callers can simply pass nullptr
// on.
GParamSpec *find_property(PyObject *self, const char *name) {
    GObject *obj = wrapped_gobject(self);
    if (!obj)
        return nullptr;
    GParamSpec *pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(obj), name);
    if (!pspec)
        PyErr_Format(PyExc_TypeError, "object of type `%s' does not have property `%s'", G_OBJECT_TYPE_NAME(obj),
                     name);
    return pspec;
}

// A reference to the class (or default interface) of a type whose
// properties are listed or looked up.
class PropertyOwner {
public:
    // Interfaces and classes are referenced by different calls, and interface_ records which one
    // so that the destructor can mirror it. A type that is neither leaves klass_ null, and find
    // and list then report no properties.
    explicit PropertyOwner(GType type)
        : interface_(G_TYPE_IS_INTERFACE(type)),
          klass_(interface_ ? g_type_default_interface_ref(type)
                 : G_TYPE_IS_CLASSED(type) ? g_type_class_ref(type) : nullptr) {}
    PropertyOwner(const PropertyOwner &) = delete;
    PropertyOwner &operator=(const PropertyOwner &) = delete;
    ~PropertyOwner() {
        if (!klass_)
            return;
        if (interface_)
            g_type_default_interface_unref(klass_);
        else
            g_type_class_unref(klass_);
    }

    GParamSpec *find(const char *name) const {
        if (!klass_)
            return nullptr;
        return interface_ ? g_object_interface_find_property(klass_, name)
                          : G_IS_OBJECT_CLASS(klass_) ? g_object_class_find_property(G_OBJECT_CLASS(klass_), name)
                                                      : nullptr;
    }
    // Stores 0 in n before anything else, so a null result goes with a count of zero. The caller
    // frees the returned array with g_free, but the specs in it are not the caller's to release.
    GParamSpec **list(guint *n) const {
        *n = 0;
        if (!klass_)
            return nullptr;
        return interface_ ? g_object_interface_list_properties(klass_, n)
                          : G_IS_OBJECT_CLASS(klass_) ? g_object_class_list_properties(G_OBJECT_CLASS(klass_), n)
                                                      : nullptr;
    }

private:
    // Must stay declared ahead of klass_: members are initialised in declaration order, and the
    // initialiser of klass_ reads this one.
    bool interface_;
    gpointer klass_;
};

// An attribute name as GLib spells properties: anything but letters, digits
// and "-" becomes "-". Short names stay on the stack.
class CanonicalName {
public:
    explicit CanonicalName(const char *name) {
        size_t n = strlen(name);
        // The comparison leaves room for the terminator: a name of 63 bytes fits the 64-byte
        // buffer, while one of 64 bytes gets a heap block of 65.
        text_ = n < sizeof buffer_ ? buffer_ : (heap_ = static_cast<char *>(g_malloc(n + 1)));
        // Runs through index n so that the terminating NUL is copied too. For example, "can_focus"
        // becomes "can-focus", and "__dir__" becomes "--dir--".
        for (size_t i = 0; i <= n; i++) {
            char c = name[i];
            text_[i] = c == '\0' || c == '-' || g_ascii_isalnum(c) ? c : '-';
        }
    }
    // A copied text_ would still point into the source's buffer_, and a copied heap_ would be
    // freed twice.
    CanonicalName(const CanonicalName &) = delete;
    CanonicalName &operator=(const CanonicalName &) = delete;
    ~CanonicalName() { g_free(heap_); }
    const char *get() const { return text_; }

private:
    char buffer_[64];
    char *heap_ = nullptr;
    char *text_;
};

// ---- gi._gi.GProps ------------------------------------------------------------------------

int props_traverse(GPropsObject *self, visitproc visit, void *arg) {
    Py_VISIT(self->wrapper);
    return 0;
}

void props_dealloc(GPropsObject *self) {
    // Accepts an object that was never tracked, which is how props_descr_get hands them out. The
    // release must be PyObject_GC_Del to match the allocation by PyObject_GC_New.
    PyObject_GC_UnTrack(self);
    Py_CLEAR(self->wrapper);
    PyObject_GC_Del(self);
}

// Properties are tried before ordinary attributes, so a property hides a Python attribute of the
// same name. Names that match none, such as "__dir__", reach the generic lookup, which finds the
// methods or raises AttributeError.
PyObject *props_getattro(PyObject *self, PyObject *name) {
    const char *text = PyUnicode_AsUTF8(name);
    if (!text) {
        // A str that has no UTF-8 form, such as one with a lone surrogate, cannot name a property,
        // so the encoding error is dropped and the generic lookup decides.
        PyErr_Clear();
        return PyObject_GenericGetAttr(self, name);
    }
    GPropsObject *props = as_props(self);
    GParamSpec *pspec;
    {
        PropertyOwner owner(props->gtype);
        // The CanonicalName temporary lives until the end of this full expression, which keeps the
        // pointer from get() valid during the lookup.
        pspec = owner.find(CanonicalName(text).get());
    }
    if (!pspec)
        return PyObject_GenericGetAttr(self, name);
    if (!props->wrapper)
        return param_spec_wrapper(pspec);
    if (!wrapped_gobject(props->wrapper))
        return nullptr;
    return get_property_value(props->wrapper, pspec);
}

int props_setattro(PyObject *self, PyObject *name, PyObject *value) {
    // Python reports "del props.name" through this same slot with a null value.
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "properties cannot be deleted");
        return -1;
    }
    const char *text = PyUnicode_AsUTF8(name);
    if (!text) {
        PyErr_Clear();
        return PyObject_GenericSetAttr(self, name, value);
    }
    GPropsObject *props = as_props(self);
    if (!props->wrapper) {
        PyErr_SetString(PyExc_TypeError, "cannot set GOject properties without an instance");
        return -1;
    }
    GObject *obj = wrapped_gobject(props->wrapper);
    if (!obj)
        return -1;
    GParamSpec *pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(obj), CanonicalName(text).get());
    if (!pspec)
        return PyObject_GenericSetAttr(self, name, value);
    // The conditional applies to the whole "or" expression. The status alone is not enough,
    // because Python code run by the property's setter or its notify handlers can leave an
    // exception behind after a return of 0.
    return set_property_value(props->wrapper, pspec, value) < 0 || PyErr_Occurred() ? -1 : 0;
}

Py_ssize_t props_length(PyObject *self) {
    guint n;
    // The array is fetched just for its count. The PropertyOwner temporary holds the class until
    // the statement ends, and g_free accepts the null array of a type without a class.
    g_free(PropertyOwner(as_props(self)->gtype).list(&n));
    return n;
}

PyObject *props_iter(PyObject *self) {
    auto *iter = PyObject_New(GPropsIterObject, &GPropsIterType);
    if (!iter)
        return nullptr;
    // The iterator takes over the array and frees it in props_iter_dealloc. For a type that lists
    // nothing the count is 0, so the first step already ends the iteration.
    iter->props = PropertyOwner(as_props(self)->gtype).list(&iter->n_props);
    iter->index = 0;
    return reinterpret_cast<PyObject *>(iter);
}

PyObject *props_dir(PyObject *self, PyObject *) {
    guint n;
    auto specs = OwnedParamSpecs::steal(PropertyOwner(as_props(self)->gtype).list(&n));
    PyRef list = PyRef::steal(PyList_New(n));
    if (!list)
        return nullptr;
    for (guint i = 0; i < n; i++) {
        // The spec's name belongs to GLib and g_strdelimit edits in place, hence the copy.
        // "can-focus" is listed as "can_focus", a valid Python identifier that props_getattro maps
        // back.
        OwnedString name = OwnedString::steal(g_strdup(specs.get()[i]->name));
        g_strdelimit(name.get(), "-", '_');
        PyObject *item = PyUnicode_FromString(name.get());
        if (!item)
            return nullptr;
        // Hands the new reference to the list. If a later item fails, the partly filled list is
        // released with its remaining slots null, which list deallocation allows.
        PyList_SET_ITEM(list.get(), i, item);
    }
    return list.release();
}

PyMethodDef props_methods[] = {
    native::noargs<props_dir>("__dir__"),
    native::end_of_methods,
};

PySequenceMethods props_as_sequence = {
    .sq_length = native::with_self<props_length>,
};

// ---- gi._gi.GPropsDescr and GPropsIter ---------------------------------------------------

PyObject *props_descr_get(PyObject *, PyObject *instance, PyObject *owner) {
    GType gtype;
    // Access through the class arrives with a null instance, and None is treated alike. The GType
    // then comes from the owner class instead of the object.
    if (instance && instance != Py_None) {
        if (!PyObject_TypeCheck(instance, &GObjectType)) {
            PyErr_SetString(PyExc_TypeError, "cannot use GObject property descriptor on non-GObject instances");
            return nullptr;
        }
        gtype = gtype_from_pyobject(instance, true);
    } else {
        gtype = gtype_from_pyobject(owner, true);
    }
    if (!gtype)
        return nullptr;
    // Made by the collector's allocator but never tracked: it only ever
    // refers to a wrapper, which refers to nothing of it.
    auto *props = PyObject_GC_New(GPropsObject, &GPropsType);
    if (!props)
        return nullptr;
    // PyObject_GC_New initialises the object header and nothing after it, so both fields must be
    // assigned before the object can be released.
    props->wrapper = instance && instance != Py_None ? Py_NewRef(instance) : nullptr;
    props->gtype = gtype;
    return reinterpret_cast<PyObject *>(props);
}

void props_iter_dealloc(GPropsIterObject *self) {
    g_free(self->props);
    PyObject_Free(self);
}

PyObject *props_iter_next(GPropsIterObject *self) {
    if (self->index >= self->n_props) {
        PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    }
    return param_spec_wrapper(self->props[self->index++]);
}

}  // namespace

PyTypeObject GPropsType = native::static_type({
    .tp_name = "gi._gi.GProps",
    .tp_basicsize = sizeof(GPropsObject),
    .tp_dealloc = native::with_self<props_dealloc>,
    .tp_as_sequence = &props_as_sequence,
    .tp_getattro = native::with_self<props_getattro>,
    .tp_setattro = native::with_self<props_setattro>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "The properties of the GObject accessible as Python attributes.",
    .tp_traverse = native::with_self<props_traverse>,
    .tp_iter = native::with_self<props_iter>,
    .tp_methods = props_methods,
});

// Carries no state, so one instance can serve every class that inherits it. It defines no setter,
// which makes it a non-data descriptor.
PyTypeObject GPropsDescrType = native::static_type({
    .tp_name = "gi._gi.GPropsDescr",
    .tp_basicsize = sizeof(PyObject),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_descr_get = native::with_self<props_descr_get>,
});

// Holds no Python references and so does without garbage collection, in keeping with PyObject_New
// in props_iter and PyObject_Free in the deallocator.
PyTypeObject GPropsIterType = native::static_type({
    .tp_name = "gi._gi.GPropsIter",
    .tp_basicsize = sizeof(GPropsIterObject),
    .tp_dealloc = native::with_self<props_iter_dealloc>,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "GObject properties iterator",
    .tp_iter = PyObject_SelfIter,
    .tp_iternext = native::with_self<props_iter_next>,
});

// ---- The property methods of gi._gi.GObject ------------------------------------------------

PyObject *gobject_get_property(PyObject *self, PyObject *args) {
    const char *name;
    if (!PyArg_ParseTuple(args, "s:GObject.get_property", &name))
        return nullptr;
    GParamSpec *pspec = find_property(self, name);
    return pspec ? get_property_value(self, pspec) : nullptr;
}

PyObject *gobject_get_properties(PyObject *self, PyObject *args) {
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (n == 0) {
        PyErr_SetString(PyExc_TypeError, "requires at least one argument");
        return nullptr;
    }
    // Checked up front so that an empty wrapper fails before the result tuple is made.
    if (!wrapped_gobject(self))
        return nullptr;
    PyRef values = PyRef::steal(PyTuple_New(n));
    if (!values)
        return nullptr;
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *item = PyTuple_GET_ITEM(args, i);
        if (!PyUnicode_Check(item)) {
            PyErr_SetString(PyExc_TypeError, "Expected string argument for property.");
            return nullptr;
        }
        const char *name = PyUnicode_AsUTF8(item);
        // Each step runs only if the one before succeeded, so the exception that reaches the
        // caller is the one set by the first failing step.
        GParamSpec *pspec = name ? find_property(self, name) : nullptr;
        PyObject *value = pspec ? get_property_value(self, pspec) : nullptr;
        if (!value)
            return nullptr;
        PyTuple_SET_ITEM(values.get(), i, value);
    }
    return values.release();
}

PyObject *gobject_set_property(PyObject *self, PyObject *args) {
    const char *name;
    PyObject *value;
    if (!PyArg_ParseTuple(args, "sO:GObject.set_property", &name, &value))
        return nullptr;
    GParamSpec *pspec = find_property(self, name);
    if (!pspec || set_property_value(self, pspec, value) < 0 || PyErr_Occurred())
        return nullptr;
    Py_RETURN_NONE;
}

PyObject *gobject_set_properties(PyObject *self, PyObject *, PyObject *kwargs) {
    GObject *obj = wrapped_gobject(self);
    if (!obj)
        return nullptr;
    // Notifications of the properties set go out together when the thaw
    // comes, also when a later keyword fails.
    g_object_freeze_notify(obj);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    // Failures end the loop through this flag instead of returning, because the freeze must be
    // matched by the thaw below. Properties set before the failing keyword keep their new values.
    bool ok = true;
    // kwargs is null when the method is called without keywords. The key and value are borrowed
    // from the dict.
    while (ok && kwargs && PyDict_Next(kwargs, &pos, &key, &value)) {
        const char *name = PyUnicode_AsUTF8(key);
        GParamSpec *pspec = name ? g_object_class_find_property(G_OBJECT_GET_CLASS(obj), name) : nullptr;
        if (!name) {
            ok = false;
        } else if (!pspec) {
            set_error_cut(PyExc_TypeError, 512, "object `%s' doesn't support property `%s'",
                          G_OBJECT_TYPE_NAME(obj), name);
            ok = false;
        } else {
            ok = set_property_value(self, pspec, value) == 0 || !PyErr_Occurred();
        }
    }
    // The thaw runs notify handlers: a failure is kept aside meanwhile.
    PyObject *pending = PyErr_GetRaisedException();
    g_object_thaw_notify(obj);
    // Takes over the reference to pending, so nothing is released here. A null pending clears the
    // error indicator.
    PyErr_SetRaisedException(pending);
    if (!ok)
        return nullptr;
    Py_RETURN_NONE;
}

}  // namespace gi
