// gi.Fundamental: instances of fundamental types other than GObject (param
// specs among them), reference-counted by the functions their introspection
// data names.
#include "types/types.h"

#include <cstdint>
#include <cstdio>

#include "repository/repository.h"

namespace gi {

namespace {

FundamentalObject *as_fundamental(PyObject *self) { return reinterpret_cast<FundamentalObject *>(self); }

// The info of a class, a missing one reported as the class being unusable.
InfoRef class_object_info(PyTypeObject *type) {
    // Only an AttributeError is turned into the TypeError; any other exception from the look-up
    // reaches the caller unchanged.
    InfoRef info = info_from_class(reinterpret_cast<PyObject *>(type), &ObjectInfoType);
    if (!info && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "missing introspection information");
    }
    return info;
}

// GLib's functions take and return GParamSpec pointers, while the wrapper's ref and unref slots
// work on untyped ones. These two adapt the signatures so that no function is called through a
// mismatched pointer type.
void *param_spec_ref(void *spec) { return g_param_spec_ref(static_cast<GParamSpec *>(spec)); }
void param_spec_unref(void *spec) { g_param_spec_unref(static_cast<GParamSpec *>(spec)); }

void fundamental_dealloc(FundamentalObject *self) {
    // Without an unref function the wrapper never counted the instance, so there is nothing to
    // give back.
    if (self->unref && self->instance)
        self->unref(self->instance);
    self->instance = nullptr;
    if (self->weakreflist)
        PyObject_ClearWeakRefs(reinterpret_cast<PyObject *>(self));
    Py_TYPE(self)->tp_free(self);
}

PyObject *fundamental_repr(FundamentalObject *self) {
    char text[128];
    // The address is that of the wrapped instance, not of the wrapper. A type name too long for
    // the buffer is cut off by snprintf, closing bracket included.
    snprintf(text, sizeof text, "<%s at 0x%lx>", g_type_name(self->gtype),
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(self->instance)));
    return PyUnicode_FromString(text);
}

PyObject *fundamental_tp_new(PyTypeObject *type, PyObject *, PyObject *) {
    // The info itself is dropped here: the call only refuses a class without one before an
    // instance is made.
    if (!class_object_info(type))
        return nullptr;
    GType gtype = gtype_from_pyobject(reinterpret_cast<PyObject *>(type), true);
    if (!gtype)
        return nullptr;
    // g_type_create_instance aborts the process on an abstract or non-instantiatable type, so both
    // cases must become a TypeError first.
    if (G_TYPE_IS_ABSTRACT(gtype))
        return PyErr_Format(PyExc_TypeError, "cannot instantiate abstract type %s", g_type_name(gtype));
    if (!G_TYPE_IS_INSTANTIATABLE(gtype))
        return PyErr_Format(PyExc_TypeError, "cannot instantiate Fundamental Python wrapper type %s",
                            g_type_name(gtype));
    GTypeInstance *instance = g_type_create_instance(gtype);
    if (!instance)
        return PyErr_NoMemory();
    PyObject *self = fundamental_new(type, instance);
    if (!self) {
        // fundamental_new fails only before it takes hold of the instance, so on failure the
        // instance still belongs to this function.
        g_type_free_instance(instance);
        PyErr_Format(PyExc_TypeError, "cannot instantiate Fundamental Python wrapper type %s",
                     g_type_name(gtype));
    }
    return self;
}

int fundamental_tp_init(PyObject *, PyObject *args, PyObject *kwargs) {
    // The list holds nothing but its terminator, so any positional or keyword argument raises
    // TypeError. fundamental_tp_new ignores its arguments and leaves that check to this step.
    static const char *kwlist[] = {nullptr};
    return PyArg_ParseTupleAndKeywords(args, kwargs, ":Fundamental.__init__", kwlist)
               ? 0
               : -1;
}

}  // namespace

PyTypeObject FundamentalType = native::static_type({
    .tp_name = "gi.Fundamental",
    .tp_basicsize = sizeof(FundamentalObject),
    .tp_dealloc = native::with_self<fundamental_dealloc>,
    .tp_repr = native::with_self<fundamental_repr>,
    .tp_hash = held_hash<FundamentalObject, &FundamentalObject::instance>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_richcompare = held_richcompare<FundamentalObject, &FundamentalObject::instance>,
    .tp_weaklistoffset = offsetof(FundamentalObject, weakreflist),
    .tp_init = native::with_self<fundamental_tp_init>,
    .tp_new = fundamental_tp_new,
});

// Takes no reference for instances other than param specs: the wrapper adopts one the caller
// already has, and its dealloc gives that one back. A caller with only a borrowed instance must
// add a reference afterwards, as wrap_fundamental does.
PyObject *fundamental_new(PyTypeObject *type, gpointer instance) {
    if (!PyType_IsSubtype(type, &FundamentalType)) {
        PyErr_SetString(PyExc_TypeError, "must be a subtype of gi.Fundamental");
        return nullptr;
    }
    GType gtype = gtype_from_pyobject(reinterpret_cast<PyObject *>(type), true);
    if (!gtype)
        return nullptr;
    // Param specs, wrapped on every property access of a Python class, are
    // counted by GLib's own functions: no introspection data is read for them.
    bool param = G_TYPE_FUNDAMENTAL(gtype) == G_TYPE_PARAM;
    InfoRef owner = param ? InfoRef() : class_object_info(type);
    if (!param && !owner)
        return nullptr;
    PyObject *self = type->tp_alloc(type, 0);
    if (!self)
        return nullptr;
    FundamentalObject *f = as_fundamental(self);
    f->instance = instance;
    f->gtype = gtype;
    if (param) {
        f->ref = param_spec_ref;
        f->unref = param_spec_unref;
        // Sinking a floating spec takes over its floating reference and leaves the count alone; on
        // any other spec it adds one.
        g_param_spec_ref_sink(static_cast<GParamSpec *>(instance));
        return self;
    }
    // A derived type names no functions of its own: they are its ancestor's.
    while (owner && !gi_object_info_get_ref_function_name(owner.get()))
        owner = InfoRef::steal(gi_object_info_get_parent(owner.get()));
    // If A alone names the functions and C derives from B and B from A, the loop stops at A, and
    // both pointers come from there. If no ancestor names a ref function, owner ends empty and
    // both slots keep the null that tp_alloc gave them.
    if (owner) {
        f->ref = gi_object_info_get_ref_function_pointer(owner.get());
        f->unref = gi_object_info_get_unref_function_pointer(owner.get());
    }
    return self;
}

// The instance must not be null, as its type is read from it at once. Each call makes a new
// wrapper, even for an instance that already has one.
PyObject *wrap_fundamental(gpointer instance, bool steal) {
    GType type = G_TYPE_FROM_INSTANCE(static_cast<GTypeInstance *>(instance));
    PyRef klass = PyRef::steal(class_for_gtype(type));
    if (!klass)
        return nullptr;
    if (!PyType_Check(klass.get()))
        return PyErr_Format(PyExc_TypeError, "no class for %s", g_type_name(type));
    bool param = G_TYPE_FUNDAMENTAL(type) == G_TYPE_PARAM;
    // With steal, a floating spec at count 1 is still at 1 after sinking, so nothing is dropped; a
    // non-floating one goes from 1 to 2 and is brought back to 1.
    guint before = param ? static_cast<GParamSpec *>(instance)->ref_count : 0;
    PyObject *wrapper = fundamental_new(reinterpret_cast<PyTypeObject *>(klass.get()), instance);
    if (!wrapper)
        return nullptr;
    auto *f = as_fundamental(wrapper);
    if (param) {
        // The wrapper took its one reference by sinking: a floating spec
        // handed over is already the wrapper's; any other handed-over
        // reference is one too many.
        if (steal && static_cast<GParamSpec *>(instance)->ref_count > before)
            g_param_spec_unref(static_cast<GParamSpec *>(instance));
    } else if (!steal && f->ref) {
        // fundamental_new added no reference, so a borrowed instance needs one here to balance the
        // unref in dealloc.
        f->ref(instance);
    }
    return wrapper;
}

// The caller keeps its own reference to the spec, but a floating one is sunk and becomes the
// wrapper's.
PyObject *param_spec_wrapper(GParamSpec *spec) { return wrap_fundamental(spec, false); }

}  // namespace gi
