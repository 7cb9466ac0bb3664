// GObject.bind_property: a GBinding between two objects' properties, with
// Python functions as its transformations.
#include "events/events.h"

#include "types/types.h"

namespace gi {

namespace {

// GLib calls a transformation with (binding, source value, target value),
// the two values boxed in GValues; the target is filled in place.
// GLib is the caller: what the function raises is printed (from_c).
void transform_marshal(native::CallbackEntry &, GClosure *closure, GValue *return_value, guint n_values,
                       const GValue *values, gpointer, gpointer) {
    if (n_values < 3)
        return;
    auto *pc = reinterpret_cast<PythonClosure *>(closure);
    if (!pc->callback)
        return;
    PyRef binding = PyRef::steal(gvalue_to_pyobject(&values[0], false));
    PyRef source = binding ? PyRef::steal(gvalue_to_pyobject(&values[1], false)) : PyRef();
    PyRef args = source ? PyRef::steal(PyTuple_Pack(2, binding.get(), source.get())) : PyRef();
    if (args && pc->extra_args)
        args = PyRef::steal(PySequence_Concat(args.get(), pc->extra_args));
    PyRef result = args ? PyRef::steal(PyObject_Call(pc->callback, args.get(), nullptr)) : PyRef();
    if (!result)
        return;
    bool transformed = false;
    if (result.get() != Py_None) {
        auto *target = G_VALUE_HOLDS(&values[2], G_TYPE_VALUE) ? static_cast<GValue *>(g_value_get_boxed(&values[2]))
                                                               : nullptr;
        transformed = target && gvalue_from_pyobject(target, result.get()) == 0 && !PyErr_Occurred();
        if (!transformed) {
            PyErr_Clear();
            PyErr_SetString(PyExc_ValueError, "can't convert value");
        }
    }
    if (return_value && G_VALUE_HOLDS_BOOLEAN(return_value))
        g_value_set_boolean(return_value, transformed);
}

// A transformation's closure, with a reference of the caller's own; none
// for None, nullptr with an error for what cannot be called.
bool transform_closure(PyObject *function, PyObject *user_data, const char *refusal, GClosure **out) {
    *out = nullptr;
    if (!function || function == Py_None)
        return true;
    if (!PyCallable_Check(function)) {
        PyErr_SetString(PyExc_TypeError, refusal);
        return false;
    }
    GClosure *closure = python_closure_with_marshal(from_c<transform_marshal>, function, user_data);
    if (!closure)
        return false;
    *out = g_closure_ref(closure);
    g_closure_sink(closure);
    return true;
}

// Drops the caller's reference; a binding GLib refused does not call its
// transformations, nor let go of their Python functions: they are let go here.
void release_transform(GClosure *closure, bool used) {
    if (!closure)
        return;
    if (!used)
        g_closure_invalidate(closure);
    g_closure_unref(closure);
}

OwnedString property_name(const char *name) {
    OwnedString copy = OwnedString::steal(g_strdup(name));
    g_strdelimit(copy.get(), "_", '-');
    return copy;
}

}  // namespace

PyObject *gobject_bind_property(PyObject *self, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"source_property", "target", "target_property", "flags",
                                   "transform_to",    "transform_from", "user_data", nullptr};
    const char *source_property, *target_property;
    PyObject *target, *to = nullptr, *from = nullptr, *user_data = nullptr;
    int flags = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "sOs|iOOO:GObject.bind_property", kwlist,
                                     &source_property, &target, &target_property, &flags, &to, &from, &user_data))
        return nullptr;
    GObject *source = wrapped_gobject(self);
    if (!source)
        return nullptr;
    if (!PyObject_TypeCheck(target, &GObjectType)) {
        PyErr_SetString(PyExc_TypeError, "Second argument must be a GObject");
        return nullptr;
    }
    GObject *target_object = wrapped_gobject(target);
    if (!target_object)
        return nullptr;
    GClosure *to_closure, *from_closure;
    if (!transform_closure(to, user_data, "transform_to must be callable or None", &to_closure))
        return nullptr;
    if (!transform_closure(from, user_data, "transform_from must be callable or None", &from_closure)) {
        release_transform(to_closure, false);
        return nullptr;
    }
    GBinding *binding = g_object_bind_property_with_closures(
        source, property_name(source_property).get(), target_object, property_name(target_property).get(),
        static_cast<GBindingFlags>(flags), to_closure, from_closure);
    release_transform(to_closure, binding != nullptr);
    release_transform(from_closure, binding != nullptr);
    if (!binding) {
        PyRef source_repr = PyRef::steal(PyObject_Repr(self));
        PyRef target_repr = source_repr ? PyRef::steal(PyObject_Repr(target)) : PyRef();
        if (target_repr)
            PyErr_Format(PyExc_TypeError, "Cannot create binding from %U.%s to %U.%s", source_repr.get(),
                         source_property, target_repr.get(), target_property);
        return nullptr;
    }
    return wrap_object(G_OBJECT(binding));
}

}  // namespace gi
