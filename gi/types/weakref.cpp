// gi._gi.GObjectWeakRef: a weak reference to a GObject itself (not to its
// wrapper), on GObject's own weak references, with an optional callback run
// when the object is finalized.
#include "types/types.h"

#include "native/gil.h"

namespace gi {

namespace {

struct WeakRefObject {
    PyObject_HEAD
    GObject *obj;         // no reference; nullptr once finalized or dropped
    PyObject *callback;   // strong, or nullptr
    PyObject *user_data;  // tuple, strong, or nullptr
    gboolean have_floating_ref;  // the weak reference keeps itself alive for its callback
};

void drop_self_reference(WeakRefObject *self) {
    if (self->have_floating_ref) {
        self->have_floating_ref = FALSE;
        Py_DECREF(self);  // may be the last one
    }
}

void weak_ref_notify(gpointer data, GObject *) {
    auto *self = static_cast<WeakRefObject *>(data);
    self->obj = nullptr;
    if (!self->callback || !python_alive())
        return;  // without an interpreter the callback and its references are left
    // The object may go while an exception of this thread is on its way up:
    // the entry keeps it apart.
    native::CallbackEntry entry(native::OnError::print);
    PyRef result = PyRef::steal(PyObject_Call(self->callback, self->user_data, nullptr));
    if (!result) {
        PyErr_Print();
    } else if (result.get() != Py_None) {
        PyErr_Format(PyExc_TypeError,
                     "GObject weak notify callback returned a value of type %s, should return None",
                     Py_TYPE(result.get())->tp_name);
        PyErr_Print();
    }
    result.reset();
    Py_CLEAR(self->callback);
    Py_CLEAR(self->user_data);
    drop_self_reference(self);
}

int weak_ref_traverse(WeakRefObject *self, visitproc visit, void *arg) {
    Py_VISIT(self->callback);
    Py_VISIT(self->user_data);
    return 0;
}

int weak_ref_clear(WeakRefObject *self) {
    Py_CLEAR(self->callback);
    Py_CLEAR(self->user_data);
    if (self->obj)
        g_object_weak_unref(std::exchange(self->obj, nullptr), weak_ref_notify, self);
    return 0;
}

void weak_ref_dealloc(WeakRefObject *self) {
    PyObject_GC_UnTrack(self);
    weak_ref_clear(self);
    PyObject_GC_Del(self);
}

PyObject *weak_ref_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, ":__call__", kwlist))
        return nullptr;
    GObject *obj = reinterpret_cast<WeakRefObject *>(self)->obj;
    return obj ? wrap_object(obj) : Py_NewRef(Py_None);
}

PyObject *weak_ref_unref(WeakRefObject *self) {
    if (!self->obj) {
        PyErr_SetString(PyExc_ValueError, "weak ref already unreffed");
        return nullptr;
    }
    g_object_weak_unref(std::exchange(self->obj, nullptr), weak_ref_notify, self);
    Py_INCREF(self);  // the method's caller holds one; dropping ours must not free it here
    drop_self_reference(self);
    Py_DECREF(self);
    Py_RETURN_NONE;
}

PyMethodDef weak_ref_methods[] = {
    native::noargs<weak_ref_unref>("unref"),
    native::end_of_methods,
};

}  // namespace

PyTypeObject GObjectWeakRefType = native::static_type({
    .tp_name = "gi._gi.GObjectWeakRef",
    .tp_basicsize = sizeof(WeakRefObject),
    .tp_dealloc = native::with_self<weak_ref_dealloc>,
    .tp_call = native::with_self<weak_ref_call>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "A GObject weak reference",
    .tp_traverse = native::with_self<weak_ref_traverse>,
    .tp_clear = native::with_self<weak_ref_clear>,
    .tp_methods = weak_ref_methods,
});

PyObject *gobject_weak_ref(PyObject *self, PyObject *args) {
    GObject *obj = wrapped_gobject(self);
    if (!obj)
        return nullptr;
    // Never tracked by the collector: what keeps a weak reference with a
    // callback alive is its own reference.
    auto *ref = PyObject_GC_New(WeakRefObject, &GObjectWeakRefType);
    if (!ref)
        return nullptr;
    ref->obj = nullptr;
    ref->callback = nullptr;
    ref->user_data = nullptr;
    ref->have_floating_ref = FALSE;
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (n > 0) {
        ref->user_data = PyTuple_GetSlice(args, 1, n);
        if (!ref->user_data) {
            Py_DECREF(ref);
            return nullptr;
        }
        ref->callback = Py_NewRef(PyTuple_GET_ITEM(args, 0));
        ref->have_floating_ref = TRUE;
        Py_INCREF(ref);
    }
    ref->obj = obj;
    g_object_weak_ref(obj, weak_ref_notify, ref);
    return reinterpret_cast<PyObject *>(ref);
}

bool setup_weakref(Exports &exports) { return exports.add_type("GObjectWeakRef", &GObjectWeakRefType); }

}  // namespace gi
