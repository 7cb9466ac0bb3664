// Event sources whose steps are Python methods, Python callables as the
// callback of a GLib source, and the poll records a main context asks for.
#include "events/events.h"

#include <algorithm>

#include "call/call.h"
#include "native/gil.h"
#include "repository/repository.h"
#include "types/types.h"

namespace gi {

namespace {

// A source made by source_new: GLib's header and a weak reference to the
// Python wrapper whose methods are its steps. The wrapper holds the one
// reference the source has of its own; a source that outlives its wrapper
// (still attached to a context) finds the reference dead and does nothing.
struct PythonSource {
    GSource source;
    PyObject *wrapper;  // a weak reference
};

// The wrapper, or nullptr without an error once it is gone.
PyRef source_wrapper(GSource *source) {
    PyObject *weak = reinterpret_cast<PythonSource *>(source)->wrapper;
    PyObject *wrapper = nullptr;
    if (!weak || PyWeakref_GetRef(weak, &wrapper) <= 0) {
        PyErr_Clear();
        return PyRef();
    }
    return PyRef::steal(wrapper);
}

PyObject *call_step(GSource *source, PyObject *name) {
    PyRef wrapper = source_wrapper(source);
    return wrapper ? PyObject_CallMethodNoArgs(wrapper.get(), name) : nullptr;
}

gboolean truth_of(PyObject *result) {
    if (!result)
        return FALSE;
    int truth = PyObject_IsTrue(result);
    return truth > 0;
}

// Errors of the steps are printed on the way out (from_c) and answer
// FALSE: not ready, nothing to dispatch, remove the source.
gboolean source_prepare(native::CallbackEntry &, GSource *source, gint *timeout) {
    PyRef result = PyRef::steal(call_step(source, names::prepare));
    if (!truth_of(result.get()))
        return FALSE;
    PyObject *r = result.get();
    if (!PyTuple_Check(r)) {
        PyErr_SetString(PyExc_TypeError, "source prepare function must return a tuple or False");
        return FALSE;
    }
    if (PyTuple_GET_SIZE(r) != 2) {
        PyErr_SetString(PyExc_TypeError, "source prepare function return tuple must be exactly 2 elements long");
        return FALSE;
    }
    int ready = PyObject_IsTrue(PyTuple_GET_ITEM(r, 0));
    gint wanted;
    if (ready < 0 || !pyobject_to_gint(PyTuple_GET_ITEM(r, 1), &wanted))
        return FALSE;
    *timeout = wanted;
    return ready;
}

gboolean source_check(native::CallbackEntry &, GSource *source) {
    PyRef result = PyRef::steal(call_step(source, names::check));
    return truth_of(result.get());
}

gboolean handler_call(native::CallbackEntry &, gpointer user_data);
constexpr auto handler_marshal = from_c<handler_call>;

// The Python callable and its arguments for a dispatch: the pair that
// source_set_callback gave, or a callback C set (through the source's
// introspected set_callback, say) as a gi.CCallback of GLib's source
// function type with its data.
bool dispatch_arguments(GSourceFunc callback, gpointer user_data, PyRef *callable, PyRef *args) {
    if (!callback) {
        *callable = PyRef::borrow(Py_None);
        *args = PyRef::borrow(Py_None);
        return true;
    }
    if (callback == handler_marshal && user_data) {
        auto *data = static_cast<PyObject *>(user_data);
        *callable = PyRef::borrow(PyTuple_GET_ITEM(data, 0));
        *args = PyRef::borrow(PyTuple_GET_ITEM(data, 1));
        return true;
    }
    InfoRef info = namespace_loaded("GLib")
                       ? InfoRef::steal(gi_repository_find_by_name(default_repository(), "GLib", "SourceFunc"))
                       : InfoRef();
    if (!info) {
        PyErr_SetString(PyExc_RuntimeError, "GLib.SourceFunc is not known to the repository");
        return false;
    }
    *callable = PyRef::steal(ccallback_new(info.get(), reinterpret_cast<gpointer>(callback), user_data,
                                           GI_SCOPE_TYPE_NOTIFIED));
    *args = PyRef::steal(PyTuple_New(0));
    return *callable && *args;
}

gboolean source_dispatch(native::CallbackEntry &, GSource *source, GSourceFunc callback, gpointer user_data) {
    PyRef wrapper = source_wrapper(source);
    PyRef callable, args;
    if (!wrapper || !dispatch_arguments(callback, user_data, &callable, &args))
        return FALSE;
    PyRef result = PyRef::steal(
        PyObject_CallMethodObjArgs(wrapper.get(), names::dispatch, callable.get(), args.get(), nullptr));
    return truth_of(result.get());
}

void source_finalize(GSource *source) {
    auto *self = reinterpret_cast<PythonSource *>(source);
    if (!self->wrapper || !python_alive())
        return;
    native::CallbackEntry entry(native::OnError::unraisable);
    Py_CLEAR(self->wrapper);
}

GSourceFuncs python_source_funcs = {
    .prepare = from_c<source_prepare>,
    .check = from_c<source_check>,
    .dispatch = from_c<source_dispatch>,
    .finalize = source_finalize,
    .closure_callback = nullptr,
    .closure_marshal = nullptr,
};

// The callback source_set_callback gives GLib (handler_marshal): the data is
// the pair (callable, tuple of arguments).
gboolean handler_call(native::CallbackEntry &, gpointer user_data) {
    if (!user_data) {
        precondition_failed("handler_marshal", "user_data != NULL");
        return FALSE;
    }
    auto *data = static_cast<PyObject *>(user_data);
    PyRef result = PyRef::steal(PyObject_Call(PyTuple_GET_ITEM(data, 0), PyTuple_GET_ITEM(data, 1), nullptr));
    return truth_of(result.get());
}

// Sources that call their callback as a GSourceFunc, the one shape
// handler_marshal has.
bool calls_source_func(GSource *source) {
    const GSourceFuncs *funcs = source->source_funcs;
    return funcs == &python_source_funcs || funcs == &g_timeout_funcs || funcs == &g_idle_funcs ||
           funcs == &g_unix_signal_funcs;
}

// GLib's other sources call callbacks of other shapes (an I/O watch passes
// the channel and the condition), which a closure takes as its arguments.
bool takes_closure(GSource *source) {
    const GSourceFuncs *funcs = source->source_funcs;
    return funcs->closure_callback || funcs == &g_child_watch_funcs || funcs == &g_io_watch_funcs ||
           funcs == &g_unix_fd_source_funcs;
}

}  // namespace

PyObject *module_source_new(PyObject *, PyObject *) {
    PyRef glib = PyRef::steal(PyImport_ImportModule("gi.repository.GLib"));
    if (!glib)
        return nullptr;
    PyRef klass = PyRef::steal(PyObject_GetAttrString(glib.get(), "Source"));
    if (!klass)
        return nullptr;
    GSource *source = g_source_new(&python_source_funcs, sizeof(PythonSource));
    if (!PyType_Check(klass.get()) ||
        !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(klass.get()), &GiBoxedType)) {
        g_source_unref(source);
        PyErr_SetString(PyExc_TypeError, "must be a subtype of gi.Boxed");
        return nullptr;
    }
    GType gtype = gtype_from_pyobject(klass.get(), true);
    auto *type = reinterpret_cast<PyTypeObject *>(klass.get());
    PyRef wrapper = gtype ? PyRef::steal(type->tp_alloc(type, 0)) : PyRef();
    if (!wrapper) {
        g_source_unref(source);
        return nullptr;
    }
    auto *boxed = reinterpret_cast<GiBoxedObject *>(wrapper.get());
    boxed->base.boxed = source;
    boxed->base.gtype = gtype;
    boxed->base.free_on_dealloc = TRUE;  // dropping the wrapper releases the source
    boxed->slice_allocated = FALSE;
    boxed->size = 0;
    reinterpret_cast<PythonSource *>(source)->wrapper = PyWeakref_NewRef(wrapper.get(), nullptr);
    if (!reinterpret_cast<PythonSource *>(source)->wrapper)
        return nullptr;
    return wrapper.release();
}

PyObject *module_source_set_callback(PyObject *, PyObject *args) {
    if (PyTuple_GET_SIZE(args) < 2) {
        PyErr_SetString(PyExc_TypeError, "set_callback requires at least 2 arguments");
        return nullptr;
    }
    PyRef first = PyRef::steal(PyTuple_GetSlice(args, 0, 2));
    PyObject *object, *callback;
    if (!first || !PyArg_ParseTuple(first.get(), "OO:set_callback", &object, &callback))
        return nullptr;
    auto *source = static_cast<GSource *>(boxed_of_type(object, G_TYPE_SOURCE));
    if (!source) {
        PyErr_SetString(PyExc_TypeError, "first argument is not a GLib.Source");
        return nullptr;
    }
    if (!PyCallable_Check(callback)) {
        PyErr_SetString(PyExc_TypeError, "second argument not callable");
        return nullptr;
    }
    PyRef extra = PyRef::steal(PyTuple_GetSlice(args, 2, PyTuple_GET_SIZE(args)));
    if (!extra)
        return nullptr;
    if (calls_source_func(source)) {
        PyObject *data = Py_BuildValue("(ON)", callback, extra.release());
        if (!data)
            return nullptr;
        g_source_set_callback(source, handler_marshal, data, decref_notify);
        Py_RETURN_NONE;
    }
    // handler_marshal would take the first argument such a source passes
    // for its data.
    if (!takes_closure(source)) {
        PyErr_SetString(PyExc_TypeError, "the callback of this kind of source cannot be set from Python");
        return nullptr;
    }
    GClosure *closure = closure_new(callback, extra.get(), nullptr);
    if (!closure)
        return nullptr;
    g_source_set_closure(source, closure);
    Py_RETURN_NONE;
}

PyObject *module_main_context_query(PyObject *, PyObject *args) {
    PyObject *object;
    int max_priority;
    if (!PyArg_ParseTuple(args, "Oi:qsl_main_context_query", &object, &max_priority))
        return nullptr;
    auto *context = static_cast<GMainContext *>(boxed_of_type(object, G_TYPE_MAIN_CONTEXT));
    if (!context) {
        PyErr_SetString(PyExc_TypeError, "first argument is not a GLib.MainContext");
        return nullptr;
    }
    gint timeout;
    gint wanted = g_main_context_query(context, max_priority, &timeout, nullptr, 0);
    auto records = OwnedPollFds::steal(g_new0(GPollFD, std::max(wanted, 1)));
    gint given = g_main_context_query(context, max_priority, &timeout, records.get(), wanted);
    gint count = std::min(wanted, given);
    PyRef list = PyRef::steal(PyList_New(count));
    if (!list)
        return nullptr;
    for (gint i = 0; i < count; i++) {
        PyObject *record = gboxed_new(G_TYPE_POLLFD, records.get() + i, true, true);
        if (!record)
            return nullptr;
        PyList_SET_ITEM(list.get(), i, record);
    }
    return Py_BuildValue("(iO)", timeout, list.get());
}

}  // namespace gi
