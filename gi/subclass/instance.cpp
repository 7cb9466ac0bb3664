// The instance side of a GType registered for a Python subclass of GObject:
// every new instance is tied to a Python wrapper during its initialisation,
// also when C code makes it, and GObject's constructed, get_property,
// set_property and dispose reach the Python class's do_ methods.
//
// Instance initialisation holds references to the wrapper (counted under
// "Tarsel::instance-init-ref-count") until constructed drops them, so that a
// wrapper made for an instance C creates lives through the construction.
#include "subclass/subclass.h"

#include "types/types.h"

namespace gi {

namespace {

PyObject *registered_wrapper(GObject *object) {
    return static_cast<PyObject *>(g_object_get_qdata(object, quarks.wrapper));
}

guint init_ref_count(GObject *object) {
    return GPOINTER_TO_UINT(g_object_get_qdata(object, quarks.instance_init_ref_count));
}

void set_init_ref_count(GObject *object, guint count) {
    g_object_set_qdata(object, quarks.instance_init_ref_count, GUINT_TO_POINTER(count));
}

// The first function in a slot of the object's class or its ancestors'
// that is not the bridge itself; nullptr when that slot is empty.
template <typename Function>
Function chained(GObject *object, Function GObjectClass::*slot, Function bridge) {
    for (auto *klass = G_OBJECT_GET_CLASS(object); klass;
         klass = static_cast<GObjectClass *>(g_type_class_peek_parent(klass))) {
        if (klass->*slot != bridge)
            return klass->*slot;
    }
    return nullptr;
}

// Calls wrapper.__dontuse_ginstance_init__() with the object holding a
// normal reference throughout, its floating state as it was afterwards.
void call_instance_init_hook(GObject *object, PyObject *wrapper) {
    PyObject *hook;
    if (PyObject_GetOptionalAttr(reinterpret_cast<PyObject *>(Py_TYPE(wrapper)), names::instance_init_hook,
                                 &hook) <= 0)
        return;
    Py_DECREF(hook);
    bool floating = g_object_is_floating(object);
    g_object_ref_sink(object);
    PyRef result = PyRef::steal(PyObject_CallMethodNoArgs(wrapper, names::instance_init_hook));
    if (!result)
        PyErr_Print();
    if (floating)
        g_object_force_floating(object);
    else
        g_object_unref(object);
}

// Whether the wrapper's do_constructed is GObject's own, which does nothing:
// no class and no instance replaced it.
bool constructed_is_inherited(PyObject *wrapper) {
    PyObject *found;
    if (PyObject_GetOptionalAttr(reinterpret_cast<PyObject *>(Py_TYPE(wrapper)), names::do_constructed, &found) <= 0)
        return false;
    PyRef held = PyRef::steal(found);
    if (found != PyDict_GetItemWithError(GObjectType.tp_dict, names::do_constructed))
        return false;
    PyObject *dict = reinterpret_cast<GObjectObject *>(wrapper)->inst_dict;
    return !dict || !PyDict_GetItemWithError(dict, names::do_constructed);
}

}  // namespace

PyObject *wrap_for_vfunc(GObject *object, gpointer g_class) {
    if (PyObject *wrapper = registered_wrapper(object))
        return Py_NewRef(wrapper);
    PyRef klass = PyRef::steal(class_for_gtype(G_TYPE_FROM_CLASS(g_class)));
    if (!klass)
        return nullptr;
    if (!g_object_is_floating(object))
        return gobject_new_full(object, false, klass.get());
    // The wrapper takes a reference of its own; the floating one stays its
    // owner's to sink.
    g_object_ref(object);
    PyObject *wrapper = gobject_new_full(object, true, klass.get());
    if (!wrapper)
        g_object_unref(object);
    g_object_force_floating(object);
    return wrapper;
}

namespace {

void instance_init_in_python(native::CallbackEntry &, GTypeInstance *instance, gpointer g_class) {
    auto *object = reinterpret_cast<GObject *>(instance);
    PyObject *wrapper = registered_wrapper(object);
    if (!wrapper) {
        if (GObjectObject *constructing = construction_wrapper(G_TYPE_FROM_CLASS(g_class))) {
            constructing->obj = object;
            wrapper = reinterpret_cast<PyObject *>(constructing);
            register_wrapper(wrapper);
        }
    }
    bool made_here = !wrapper;
    if (made_here) {
        // Made by C: the new wrapper is initialised as Python code would
        // have it.
        wrapper = wrap_for_vfunc(object, g_class);
        if (!wrapper)
            return;
    }
    // GLib runs this once per Python class level, the instantiated class last.
    if (G_TYPE_FROM_INSTANCE(instance) == G_TYPE_FROM_CLASS(g_class))
        call_instance_init_hook(object, wrapper);
    if (made_here) {
        PyRef result = PyRef::steal(PyObject_CallMethod(wrapper, "__init__", nullptr));
        if (!result)
            PyErr_Print();
        set_init_ref_count(object, 1);  // the reference wrap_for_vfunc gave
    } else {
        Py_INCREF(wrapper);
        set_init_ref_count(object, init_ref_count(object) + 1);
    }
}

// The bridges whose Python exception the binding call waiting on this thread
// raises, when there is one such call, are entries of policy `pending`.
void constructed_in_python(native::CallbackEntry &entry, GObject *object) {
    PyObject *wrapper = registered_wrapper(object);
    if (wrapper && !entry.had_pending() && !constructed_is_inherited(wrapper)) {
        PyObject *method;
        int found = PyObject_GetOptionalAttr(wrapper, names::do_constructed, &method);
        PyRef function = PyRef::steal(method);
        if (found > 0 && !PyRef::steal(PyObject_CallNoArgs(function.get())))
            entry.failed_in(function.get());
        else if (found < 0)
            entry.failed_in(wrapper);
    }
    // The references instance initialisation held; the last may end the
    // wrapper, which must not meet the exception on its way out.
    guint count = init_ref_count(object);
    set_init_ref_count(object, 0);
    PyObject *raised = PyErr_GetRaisedException();
    for (guint i = 0; wrapper && i < count; i++)
        Py_DECREF(wrapper);
    PyErr_SetRaisedException(raised);
}

void get_property_in_python(native::CallbackEntry &entry, GObject *object, guint, GValue *value,
                            GParamSpec *spec) {
    PyRef wrapper = PyRef::steal(wrap_for_vfunc(object, G_OBJECT_GET_CLASS(object)));
    if (!wrapper)
        return;
    PyRef result = PyRef::steal(call_do_get_property(wrapper.get(), spec));
    if (!result) {
        entry.failed_in(wrapper.get());
        return;
    }
    // A value that does not convert leaves the property's default.
    if (gvalue_from_pyobject(value, result.get()) < 0 || PyErr_Occurred())
        PyErr_Clear();
}

// What do_set_property raises is printed: GLib is the caller.
void set_property_in_python(native::CallbackEntry &, GObject *object, guint, const GValue *value,
                            GParamSpec *spec) {
    PyRef wrapper = PyRef::steal(wrap_for_vfunc(object, G_OBJECT_GET_CLASS(object)));
    if (!wrapper)
        return;
    PyRef py_spec = spec ? PyRef::steal(param_spec_wrapper(spec)) : PyRef::borrow(Py_None);
    if (!py_spec)
        return;
    PyRef py_value = PyRef::steal(gvalue_to_pyobject(value, true));
    if (!py_value)
        return;
    PyObject *args[] = {wrapper.get(), py_spec.get(), py_value.get()};
    PyRef result = PyRef::steal(PyObject_VectorcallMethod(names::do_set_property, args,
                                                          3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

void dispose_in_python(native::CallbackEntry &, GObject *object, InstanceData *data) {
    PyRef wrapper = PyRef::steal(wrap_for_vfunc(object, G_OBJECT_GET_CLASS(object)));
    // Cleared first: whether dispose comes from the wrapper's finalizer or
    // from the last unreference, the override runs once per object.
    data->has_dispose_override = FALSE;
    PyObject *method;
    if (wrapper && PyObject_GetOptionalAttr(wrapper.get(), names::do_dispose, &method) > 0) {
        PyRef function = PyRef::steal(method);
        PyRef result = PyRef::steal(PyObject_CallNoArgs(function.get()));
    }
}

}  // namespace

void object_instance_init(GTypeInstance *instance, gpointer g_class) {
    if (!G_TYPE_CHECK_INSTANCE_TYPE(instance, G_TYPE_OBJECT))
        return precondition_failed("tarsel__g_instance_init", "G_IS_OBJECT (instance)");
    from_c<instance_init_in_python>(instance, g_class);
}

void object_constructed(GObject *object) {
    if (auto parent = chained(object, &GObjectClass::constructed, object_constructed))
        parent(object);
    from_c<constructed_in_python, native::OnError::pending>(object);
}

void object_get_property(GObject *object, guint id, GValue *value, GParamSpec *spec) {
    from_c<get_property_in_python, native::OnError::pending>(object, id, value, spec);
}

void object_set_property(GObject *object, guint id, const GValue *value, GParamSpec *spec) {
    from_c<set_property_in_python>(object, id, value, spec);
}

void object_dispose(GObject *object) {
    auto *data = static_cast<InstanceData *>(g_object_get_qdata(object, quarks.instance_data));
    if (data && data->has_dispose_override)
        from_c<dispose_in_python>(object, data);
    if (auto parent = chained(object, &GObjectClass::dispose, object_dispose))
        parent(object);
}

}  // namespace gi
