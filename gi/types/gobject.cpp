// gi._gi.GObject: the one Python wrapper of a GObject at a time.
//
// The wrapper holds one strong reference to its object; the object points
// back at the wrapper only through unowned data ("Tarsel::wrapper"), so the
// wrapper lives exactly as long as Python references it. What must outlive
// a single wrapper (its class, its attribute dictionary, the closures
// connected through it) is kept in the object's instance data.
#include "types/types.h"

#include <cstddef>

#include "events/events.h"
#include "native/gil.h"

namespace gi {

namespace {

GObjectObject *as_gobject(PyObject *self) { return reinterpret_cast<GObjectObject *>(self); }

InstanceData *data_of(GObject *obj) {
    return static_cast<InstanceData *>(g_object_get_qdata(obj, quarks.instance_data));
}

// Whether the wrapper's class overrides do_dispose, so that a dispose run
// by the last unreference reaches Python while the wrapper still exists.
gboolean overrides_dispose(PyTypeObject *type) {
    if (type == &GObjectType || !type->tp_mro)
        return FALSE;
    // By the interned name: a look-up of an exact str whose hash is known
    // allocates nothing, so it cannot fail and leave an error behind.
    PyObject *base_entry = PyDict_GetItemWithError(GObjectType.tp_dict, names::do_dispose);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(type->tp_mro); i++) {
        auto *klass = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(type->tp_mro, i));
        PyObject *entry = klass->tp_dict ? PyDict_GetItemWithError(klass->tp_dict, names::do_dispose) : nullptr;
        if (entry)
            return entry != base_entry;
    }
    return FALSE;
}

void unwatch_closure(gpointer pointer, GClosure *closure) {
    auto *data = static_cast<InstanceData *>(pointer);
    if (!python_alive()) {
        data->closures = g_slist_remove(data->closures, closure);
        return;
    }
    native::CallbackEntry entry(native::OnError::unraisable);  // the list's lock
    data->closures = g_slist_remove(data->closures, closure);
}

// The closures are invalidated and the record freed without the lock; the
// closures' notifiers take it themselves. Once the interpreter is gone the
// references are left, never dropped without the lock.
void free_instance_data(InstanceData *data) {
    data->type = nullptr;
    data->dict = nullptr;
    GSList *closures = std::exchange(data->closures, nullptr);
    for (GSList *l = closures; l; l = l->next)
        g_closure_invalidate(static_cast<GClosure *>(l->data));
    g_slist_free(closures);
    g_free(data);
}

void instance_data_free(gpointer pointer) {
    auto *data = static_cast<InstanceData *>(pointer);
    if (!python_alive())
        return free_instance_data(data);
    native::CallbackEntry entry(native::OnError::unraisable);
    Py_CLEAR(data->type);
    Py_CLEAR(data->dict);
    native::GilRelease unlocked;
    free_instance_data(data);
}

// ---- Construction from Python ----------------------------------------------------------

GPrivate construction_slot = G_PRIVATE_INIT(nullptr);

}  // namespace

bool parse_init_properties(GType gtype, GObjectClass *klass, PyObject *kwargs, InitProperties *out) {
    if (!kwargs)
        return true;
    Py_ssize_t n = PyDict_GET_SIZE(kwargs);
    out->values.reserve(static_cast<size_t>(n));
    Py_ssize_t pos = 0;
    PyObject *key, *item;
    while (PyDict_Next(kwargs, &pos, &key, &item)) {
        const char *name = PyUnicode_AsUTF8(key);
        if (!name)
            return false;
        GParamSpec *pspec = g_object_class_find_property(klass, name);
        if (!pspec) {
            PyErr_Format(PyExc_TypeError, "gobject `%s' doesn't support property `%s'", g_type_name(gtype), name);
            return false;
        }
        out->values.push_back(G_VALUE_INIT);
        GValue *value = &out->values.back();
        g_value_init(value, G_PARAM_SPEC_VALUE_TYPE(pspec));
        InfoRef info = find_property_info(pspec);
        int status;
        if (info) {
            out->holders.push_back(std::make_unique<PropertyArg>());
            status = set_gvalue_from_property_info(value, info.get(), item, out->holders.back().get());
        } else {
            status = param_gvalue_from_pyobject(value, item, pspec);
        }
        if (status < 0) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_TypeError, "could not convert value for property `%s' from %s to %s", name,
                             Py_TYPE(item)->tp_name, g_type_name(G_PARAM_SPEC_VALUE_TYPE(pspec)));
            return false;
        }
        out->names.push_back(pspec->name);  // interned by GLib for the life of the class
    }
    return true;
}

namespace {

int gobject_init(GObjectObject *self, PyObject *args, PyObject *kwargs) {
    if (self->obj)
        return 0;
    if (!PyArg_ParseTuple(args, ":GObject.__init__"))
        return -1;
    GType gtype = gtype_from_pyobject(reinterpret_cast<PyObject *>(self), true);
    if (!gtype)
        return -1;
    if (!g_type_is_a(gtype, G_TYPE_OBJECT) || G_TYPE_IS_ABSTRACT(gtype)) {
        PyErr_Format(PyExc_TypeError, "cannot create instance of abstract (non-instantiable) type `%s'",
                     g_type_name(gtype));
        return -1;
    }
    ClassRef klass = ClassRef::steal(static_cast<GTypeClass *>(g_type_class_ref(gtype)));
    if (!klass) {
        PyErr_SetString(PyExc_TypeError, "could not get a reference to type class");
        return -1;
    }
    InitProperties properties;
    if (!parse_init_properties(gtype, reinterpret_cast<GObjectClass *>(klass.get()), kwargs, &properties))
        return -1;
    g_private_set(&construction_slot, self);
    GObject *obj;
    {
        ErrorCheckedCall checked;
        obj = static_cast<GObject *>(g_object_new_with_properties(
            gtype, static_cast<guint>(properties.names.size()), properties.names.data(), properties.values.data()));
    }
    g_private_set(&construction_slot, nullptr);
    if (obj) {
        if (G_IS_INITIALLY_UNOWNED(obj))
            g_object_ref_sink(obj);
        self->obj = obj;
        register_wrapper(reinterpret_cast<PyObject *>(self));
    }
    if (PyErr_Occurred())
        return -1;
    if (!self->obj) {
        PyErr_SetString(PyExc_RuntimeError, "could not create object");
        return -1;
    }
    return 0;
}

// ---- Type slots -------------------------------------------------------------------------

int gobject_traverse(GObjectObject *self, visitproc visit, void *arg) {
    Py_VISIT(self->inst_dict);
    // Only while the wrapper holds the object's one reference is what the
    // object keeps for Python reachable through the wrapper alone.
    if (self->obj && self->obj->ref_count == 1) {
        if (InstanceData *data = data_of(self->obj)) {
            Py_VISIT(data->dict);
            for (GSList *l = data->closures; l; l = l->next) {
                auto *pc = static_cast<PythonClosure *>(l->data);
                Py_VISIT(pc->callback);
                Py_VISIT(pc->extra_args);
                Py_VISIT(pc->swap_data);
            }
        }
    }
    // A heap class that took this traverse as its own is visited here; one
    // that has the interpreter's visits it itself.
    PyTypeObject *type = Py_TYPE(self);
    if ((type->tp_flags & Py_TPFLAGS_HEAPTYPE) && type->tp_traverse == GObjectType.tp_traverse)
        Py_VISIT(type);
    return 0;
}

int gobject_clear(GObjectObject *self) {
    if (self->obj) {
        if (InstanceData *data = instance_data(self)) {
            // The next wrapper of the object is made with the current class.
            if (data->type != Py_TYPE(self))
                Py_XSETREF(data->type, reinterpret_cast<PyTypeObject *>(Py_NewRef(Py_TYPE(self))));
        }
        GObject *obj = std::exchange(self->obj, nullptr);
        if (g_object_get_qdata(obj, quarks.wrapper) == self)
            g_object_set_qdata(obj, quarks.wrapper, nullptr);
        // The last reference may run any C code, some of which enters Python.
        native::GilRelease unlocked;
        g_object_unref(obj);
    }
    Py_CLEAR(self->inst_dict);
    return 0;
}

void gobject_dealloc(GObjectObject *self) {
    PyObject *object = reinterpret_cast<PyObject *>(self);
    PyTypeObject *type = Py_TYPE(self);
    if (PyObject_CallFinalizerFromDealloc(object) < 0)
        return;  // resurrected
    PyObject_GC_UnTrack(object);
    if (self->weakreflist)
        PyObject_ClearWeakRefs(object);
    gobject_clear(self);
    type->tp_free(object);
    // A heap class whose deallocator is this one (a built class) drops the
    // reference its instance held; the interpreter's own deallocator of a
    // Python subclass does that itself.
    if ((type->tp_flags & Py_TPFLAGS_HEAPTYPE) && type->tp_dealloc == GObjectType.tp_dealloc)
        Py_DECREF(type);
}

void gobject_finalize(GObjectObject *self) {
    if (!self->obj)
        return;
    InstanceData *data = data_of(self->obj);
    if (!data || !data->has_dispose_override || self->obj->ref_count != 1)
        return;
    PyObject *exception = PyErr_GetRaisedException();
    g_object_run_dispose(self->obj);
    PyErr_SetRaisedException(exception);
}

PyObject *gobject_repr(PyObject *self) {
    GObject *obj = as_gobject(self)->obj;
    return wrapper_repr(self, obj ? G_OBJECT_TYPE_NAME(obj) : "uninitialized", obj);
}

PyObject *gobject_richcompare(PyObject *self, PyObject *other, int op) {
    if (!PyObject_TypeCheck(self, &GObjectType) || !PyObject_TypeCheck(other, &GObjectType))
        Py_RETURN_NOTIMPLEMENTED;
    return ptr_richcompare(as_gobject(self)->obj, as_gobject(other)->obj, op);
}

Py_hash_t gobject_hash(GObjectObject *self) { return Py_HashPointer(self->obj); }

// ---- Attributes and small methods -------------------------------------------------------

PyObject *gobject_get_grefcount(GObjectObject *self) {
    if (!self->obj)
        return PyErr_Format(PyExc_TypeError, "GObject instance is not yet created");
    return PyLong_FromUnsignedLong(self->obj->ref_count);
}

PyObject *gobject_get_gpointer(GObjectObject *self) { return PyCapsule_New(self->obj, nullptr, nullptr); }

PyObject *gobject_noop(PyObject *) { Py_RETURN_NONE; }

PyObject *gobject_copy(PyObject *) {
    PyErr_SetString(PyExc_TypeError, "GObject descendants' instances are non-copyable");
    return nullptr;
}

PyObject *gobject_deepcopy(PyObject *self, PyObject *) { return gobject_copy(self); }

PyMethodDef gobject_methods[] = {
    native::varargs<gobject_get_property>("get_property"),
    native::varargs<gobject_get_properties>("get_properties"),
    native::varargs<gobject_set_property>("set_property"),
    native::keywords<gobject_set_properties>("set_properties"),
    native::keywords<gobject_bind_property>("bind_property"),
    native::varargs<gobject_connect>("connect"),
    native::varargs<gobject_connect_after>("connect_after"),
    native::varargs<gobject_connect_object>("connect_object"),
    native::varargs<gobject_connect_object_after>("connect_object_after"),
    native::varargs<gobject_disconnect_by_func>("disconnect_by_func"),
    native::varargs<gobject_handler_block_by_func>("handler_block_by_func"),
    native::varargs<gobject_handler_unblock_by_func>("handler_unblock_by_func"),
    native::varargs<gobject_emit>("emit"),
    native::varargs<gobject_chain>("chain"),
    native::varargs<gobject_weak_ref>("weak_ref"),
    native::noargs<gobject_noop>("do_constructed"),
    native::noargs<gobject_noop>("do_dispose"),
    native::noargs<gobject_copy>("__copy__"),
    native::onearg<gobject_deepcopy>("__deepcopy__"),
    native::end_of_methods,
};

PyGetSetDef gobject_getset[] = {
    native::read_only<PyObject_GenericGetDict>("__dict__"),
    native::read_only<gobject_get_grefcount>("__grefcount__"),
    native::read_only<gobject_get_gpointer>("__gpointer__"),
    native::end_of_getset,
};

}  // namespace

PyTypeObject GObjectType = native::static_type({
    .tp_name = "gi._gi.GObject",
    .tp_basicsize = sizeof(GObjectObject),
    .tp_dealloc = native::with_self<gobject_dealloc>,
    .tp_repr = native::with_self<gobject_repr>,
    .tp_hash = native::with_self<gobject_hash>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = native::with_self<gobject_traverse>,
    .tp_clear = native::with_self<gobject_clear>,
    .tp_richcompare = native::with_self<gobject_richcompare>,
    .tp_weaklistoffset = offsetof(GObjectObject, weakreflist),
    .tp_methods = gobject_methods,
    .tp_getset = gobject_getset,
    .tp_dictoffset = offsetof(GObjectObject, inst_dict),
    .tp_init = native::with_self<gobject_init>,
    .tp_alloc = PyType_GenericAlloc,
    .tp_new = PyType_GenericNew,
    .tp_free = PyObject_GC_Del,
    .tp_finalize = native::with_self<gobject_finalize>,
});

InstanceData *instance_data(GObjectObject *self) {
    if (!self->obj)
        return nullptr;
    if (InstanceData *data = data_of(self->obj))
        return data;
    auto *data = g_new0(InstanceData, 1);
    data->type = reinterpret_cast<PyTypeObject *>(Py_NewRef(Py_TYPE(self)));
    data->has_dispose_override = overrides_dispose(Py_TYPE(self));
    g_object_set_qdata_full(self->obj, quarks.instance_data, data, instance_data_free);
    return data;
}

void register_wrapper(PyObject *self) {
    if (!self)
        return precondition_failed("tarsel_register_wrapper", "self != NULL");
    if (!PyObject_TypeCheck(self, &GObjectType))
        return precondition_failed("tarsel_register_wrapper", "PyObject_TypeCheck (self, &Tarsel_Type)");
    GObjectObject *w = as_gobject(self);
    InstanceData *data = instance_data(w);
    if (!data)
        return;
    PyObject *pending = PyErr_GetRaisedException();
    // The attributes live with the object: a later wrapper finds them again.
    if (data->dict)
        PyObject_GenericSetDict(self, data->dict, nullptr);
    else
        data->dict = PyObject_GenericGetDict(self, nullptr);
    PyErr_Clear();
    PyErr_SetRaisedException(pending);
    g_object_set_qdata(w->obj, quarks.wrapper, self);
}

PyObject *gobject_new_full(GObject *obj, bool steal, PyObject *klass) {
    if (!obj)
        Py_RETURN_NONE;
    if (auto *existing = static_cast<PyObject *>(g_object_get_qdata(obj, quarks.wrapper))) {
        if (steal)
            g_object_unref(obj);  // the wrapper holds a reference of its own
        return Py_NewRef(existing);
    }
    PyRef chosen;
    if (InstanceData *data = data_of(obj); data && data->type)
        chosen = PyRef::borrow(reinterpret_cast<PyObject *>(data->type));  // once a subclass, always
    else if (klass)
        chosen = PyRef::borrow(klass);
    else
        chosen = PyRef::steal(class_for_gtype(G_OBJECT_TYPE(obj)));
    if (!chosen)
        return nullptr;
    if (!PyType_Check(chosen.get()) ||
        !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(chosen.get()), &GObjectType))
        return PyErr_Format(PyExc_TypeError, "no GObject class stands for %s", G_OBJECT_TYPE_NAME(obj));
    auto *type = reinterpret_cast<PyTypeObject *>(chosen.get());
    // The allocation takes the one reference a heap class's instance holds.
    PyObject *self = type->tp_alloc(type, 0);
    if (!self)
        return nullptr;
    // One strong reference: the caller's when it hands one over, else one of
    // the wrapper's own; a floating reference is sunk either way.
    if (!steal || g_object_is_floating(obj))
        g_object_ref_sink(obj);
    as_gobject(self)->obj = obj;
    register_wrapper(self);
    return self;
}

void watch_closure(PyObject *self, GClosure *closure) {
    if (!self)
        return precondition_failed("tarsel_watch_closure", "self != NULL");
    if (!PyObject_TypeCheck(self, &GObjectType))
        return precondition_failed("tarsel_watch_closure", "PyObject_TypeCheck (self, &Tarsel_Type)");
    if (!closure)
        return precondition_failed("tarsel_watch_closure", "closure != NULL");
    InstanceData *data = instance_data(as_gobject(self));
    if (!data)
        return precondition_failed("tarsel_watch_closure", "data != NULL");
    if (g_slist_find(data->closures, closure))
        return precondition_failed("tarsel_watch_closure", "g_slist_find (data->closures, closure) == NULL");
    data->closures = g_slist_prepend(data->closures, closure);
    g_closure_add_invalidate_notifier(closure, data, unwatch_closure);
}

GObjectObject *construction_wrapper(GType type) {
    auto *self = static_cast<GObjectObject *>(g_private_get(&construction_slot));
    if (!self || self->obj)
        return nullptr;
    // An instance C makes while this wrapper's own object is being made (a
    // handler run inside the construction, say) is not that object.
    auto *klass = reinterpret_cast<PyTypeObject *>(g_type_get_qdata(type, quarks.klass));
    if (klass != Py_TYPE(self)) {
        PyObject *pending = PyErr_GetRaisedException();
        GType own = gtype_from_pyobject(reinterpret_cast<PyObject *>(self), true);
        PyErr_Clear();
        PyErr_SetRaisedException(pending);
        if (own != type)
            return nullptr;
    }
    g_private_set(&construction_slot, nullptr);
    return self;
}

// ---- Set-up ----------------------------------------------------------------

bool setup_gobject(Exports &exports) {
    if (PyType_Ready(&GPropsType) < 0 || PyType_Ready(&GPropsDescrType) < 0 ||
        PyType_Ready(&GPropsIterType) < 0)
        return false;
    quarks.custom = g_quark_from_static_string("Tarsel::custom");
    quarks.klass = g_quark_from_static_string("Tarsel::class");
    quarks.class_init = g_quark_from_static_string("Tarsel::class-init");
    quarks.wrapper = g_quark_from_static_string("Tarsel::wrapper");
    quarks.instance_init_ref_count = g_quark_from_static_string("Tarsel::instance-init-ref-count");
    quarks.instance_data = g_quark_from_static_string("Tarsel::instance-data");

    PyRef doc = PyRef::borrow(doc_descriptor());
    if (!doc)
        return false;
    register_class(exports.dict, "GObject", G_TYPE_OBJECT, &GObjectType, nullptr);
    // PyDict_GetItemString would swallow a MemoryError of its own and leave
    // the import failing without an exception.
    return !PyErr_Occurred() && PyDict_ContainsString(exports.dict, "GObject") == 1 &&
           set_type_attr(&GObjectType, "__gdoc__", std::move(doc)) &&
           set_type_attr(&GObjectType, "props", PyRef::steal(PyObject_New(PyObject, &GPropsDescrType))) &&
           set_type_attr(&GObjectType, "__module__", PyRef::steal(PyUnicode_FromString("gi._gi")));
}

}  // namespace gi
