// Signals of GObjects from Python: connecting callables, emitting, and
// finding handlers again by their function.
#include "call.h"

#include <vector>

#include "native/gil.h"

namespace gi {

namespace {

// Connects Python callables to GObject signals, emits signals with converted arguments, and
// disconnects, blocks or unblocks handlers found by their function. The four connect methods share
// connect_common, which splits the arguments, and connect_signal, which resolves the signal,
// builds a closure and attaches it. Emission resolves the name the same way, then fills an array
// of GValues and runs the handlers with the interpreter lock released. The by-function methods
// search the closures recorded in the instance's data, comparing callbacks with Python equality.
PyObject *unknown_signal(PyObject *self, const char *name) {
    PyRef repr = PyRef::steal(PyObject_Repr(self));
    if (repr)
        PyErr_Format(PyExc_TypeError, "%U: unknown signal name: %s", repr.get(), name);
    return nullptr;
}

// The wrapped object and the signal it has by the detailed name; nullptr
// with an error when the wrapper is empty or the object has no such signal.
GObject *object_with_signal(PyObject *self, const char *name, guint *signal_id, GQuark *detail) {
    GObject *obj = wrapped_gobject(self);
    // The final TRUE interns a detail seen for the first time: "notify::title" yields a quark for
    // "title" even if nothing used that string before. A name without a detail yields 0.
    if (obj && !g_signal_parse_name(name, G_OBJECT_TYPE(obj), signal_id, detail, TRUE)) {
        unknown_signal(self, name);
        return nullptr;
    }
    return obj;
}

PyObject *connect_signal(PyObject *self, const char *name, PyObject *callback, PyObject *extra,
                         PyObject *object, bool after) {
    guint signal_id;
    GQuark detail;
    // The signal is resolved before a closure is created, so an unknown name leaves nothing to
    // undo.
    GObject *obj = object_with_signal(self, name, &signal_id, &detail);
    if (!obj)
        return nullptr;
    // The warning stops the call when the warning filters turn it into an exception; otherwise the
    // object is still accepted and the connection goes ahead.
    if (object && !PyObject_TypeCheck(object, &GObjectType) &&
        PyErr_WarnEx(globals.tarsi_deprecation_warning,
                     "Using non GObject arguments for connect_object() is deprecated, use: "
                     "connect_data(signal, callback, data, connect_flags=GObject.ConnectFlags.SWAPPED)",
                     1) < 0)
        return nullptr;
    GClosure *closure = closure_new(callback, extra, object);
    if (!closure)
        return nullptr;
    // The closure is tied to the wrapper before it is connected, so a handler is not live before
    // its closure is being watched.
    watch_closure(self, closure);
    gulong id = g_signal_connect_closure_by_id(obj, signal_id, detail, closure, after);
    return PyLong_FromUnsignedLong(id);
}

// leading is how many arguments are fixed, 2 or 3, and must agree with the format; the rest become
// extra data for the callback. For connect_object("changed", f, obj, 1, 2), leading is 3 and extra
// is (1, 2). The length is checked first, so a short call gets this message and not the parser's.
PyObject *connect_common(PyObject *self, PyObject *args, const char *method, const char *format,
                         Py_ssize_t leading, bool after) {
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (n < leading)
        return PyErr_Format(PyExc_TypeError, "GObject.%s requires at least %zd arguments", method, leading);
    PyRef first = PyRef::steal(PyTuple_GetSlice(args, 0, leading));
    if (!first)
        return nullptr;
    const char *name;
    PyObject *callback, *object = nullptr;
    bool ok = leading == 2 ? PyArg_ParseTuple(first.get(), format, &name, &callback)
                           : PyArg_ParseTuple(first.get(), format, &name, &callback, &object);
    if (!ok)
        return nullptr;
    if (!PyCallable_Check(callback)) {
        PyErr_SetString(PyExc_TypeError, "second argument must be callable");
        return nullptr;
    }
    PyRef extra = PyRef::steal(PyTuple_GetSlice(args, leading, n));
    if (!extra)
        return nullptr;
    // An empty slice is passed as null, so closure_new is told of no extra data through a null
    // pointer and not an empty tuple.
    return connect_signal(self, name, callback, PyTuple_GET_SIZE(extra.get()) ? extra.get() : nullptr, object,
                          after);
}

}  // namespace

PyObject *gobject_connect(PyObject *self, PyObject *args) {
    return connect_common(self, args, "connect", "sO:GObject.connect", 2, false);
}
PyObject *gobject_connect_after(PyObject *self, PyObject *args) {
    return connect_common(self, args, "connect_after", "sO:GObject.connect_after", 2, true);
}
PyObject *gobject_connect_object(PyObject *self, PyObject *args) {
    return connect_common(self, args, "connect_object", "sOO:GObject.connect_object", 3, false);
}
PyObject *gobject_connect_object_after(PyObject *self, PyObject *args) {
    return connect_common(self, args, "connect_object_after", "sOO:GObject.connect_object_after", 3, true);
}

PyObject *gobject_emit(PyObject *self, PyObject *args) {
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (n < 1) {
        PyErr_SetString(PyExc_TypeError, "GObject.emit needs at least one arg");
        return nullptr;
    }
    // The name is sliced off and parsed alone because the number and types of the remaining
    // arguments are known only once the signal has been queried.
    PyRef first = PyRef::steal(PyTuple_GetSlice(args, 0, 1));
    const char *name;
    if (!first || !PyArg_ParseTuple(first.get(), "s:GObject.emit", &name))
        return nullptr;
    guint signal_id;
    GQuark detail;
    GObject *obj = object_with_signal(self, name, &signal_id, &detail);
    if (!obj)
        return nullptr;
    GSignalQuery query;
    g_signal_query(signal_id, &query);
    // The name is not a parameter, hence n - 1. Handlers read exactly n_params values, so a wrong
    // count must stop here, before the array is built.
    if (static_cast<guint>(n - 1) != query.n_params) {
        set_error_cut(PyExc_TypeError, 128, "%d parameters needed for signal %s; %ld given", query.n_params, name,
                      static_cast<long>(n - 1));
        return nullptr;
    }
    GValueVector values;
    // Slot 0 is the emitting object and the parameters follow, as g_signal_emitv expects. A signal
    // with 2 parameters needs 3 slots. The array reaches its full size before pointers into it are
    // taken.
    values.resize(query.n_params + 1, G_VALUE_INIT);
    g_value_init(&values[0], G_OBJECT_TYPE(obj));
    g_value_set_object(&values[0], obj);
    for (guint i = 0; i < query.n_params; i++) {
        GValue *value = &values[i + 1];
        // The type in a signal query may carry a flag bit meaning that the value needs no copy
        // during emission. It must be masked out, since the flagged number is not a type that
        // g_value_init accepts.
        g_value_init(value, query.param_types[i] & ~G_SIGNAL_TYPE_STATIC_SCOPE);
        PyObject *item = PyTuple_GET_ITEM(args, i + 1);
        // A pending exception counts as failure even if the conversion reports success. It is
        // replaced by one message naming both types; the parameter number there starts at 0.
        if (gvalue_from_pyobject(value, item) < 0 || PyErr_Occurred()) {
            PyErr_Clear();
            set_error_cut(PyExc_TypeError, 128, "could not convert type %s to %s required for parameter %d",
                          Py_TYPE(item)->tp_name, g_type_name(query.param_types[i] & ~G_SIGNAL_TYPE_STATIC_SCOPE),
                          static_cast<int>(i));
            return nullptr;
        }
    }
    GType return_type = query.return_type & ~G_SIGNAL_TYPE_STATIC_SCOPE;
    GValue result = G_VALUE_INIT;
    if (return_type != G_TYPE_NONE)
        g_value_init(&result, return_type);
    {
        // Handlers may run for long or wait for other threads, so the lock is released for the
        // emission. Nothing in this block touches Python objects, and slot 0 holds a reference
        // that keeps the GObject alive. The scope ends before the result is converted, which needs
        // the lock again.
        native::GilRelease unlocked;
        g_signal_emitv(values.data(), signal_id, detail, return_type != G_TYPE_NONE ? &result : nullptr);
    }
    if (return_type == G_TYPE_NONE)
        Py_RETURN_NONE;
    PyObject *converted = gvalue_to_pyobject(&result, true);
    // The result is cleared after conversion, whether that worked or not; a failed conversion
    // returns null to the caller.
    g_value_unset(&result);
    return converted;
}

namespace {

enum class ByFunc { disconnect, block, unblock };

// Acts on the newest closure whose callback equals function and returns how many handlers were
// affected. If f was connected twice, one disconnect removes the later connection and leaves the
// earlier. Equality, not identity, is needed because each access to obj.method creates a new bound
// method object.
PyObject *by_func(PyObject *self, PyObject *args, const char *format, ByFunc what) {
    GObject *obj = wrapped_gobject(self);
    if (!obj)
        return nullptr;
    PyObject *function;
    if (!PyArg_ParseTuple(args, format, &function))
        return nullptr;
    if (!PyCallable_Check(function)) {
        PyErr_SetString(PyExc_TypeError, "first argument must be callable");
        return nullptr;
    }
    InstanceData *data = instance_data(reinterpret_cast<GObjectObject *>(self));
    // A comparison runs Python code, which may connect or disconnect: walk
    // a copy, each closure kept alive for the walk.
    std::vector<GClosure *> closures;
    for (GSList *l = data ? data->closures : nullptr; l; l = l->next)
        closures.push_back(g_closure_ref(static_cast<GClosure *>(l->data)));
    // Drops the references on every way out, including the early return after a match. It is
    // declared after the vector it refers to, so it is destroyed first, while the list still
    // exists.
    struct Unref {
        std::vector<GClosure *> &list;
        ~Unref() {
            for (GClosure *c : list)
                g_closure_unref(c);
        }
    } unref{closures};
    // Newest first: the list is kept that way.
    for (GClosure *closure : closures) {
        auto *pc = reinterpret_cast<PythonClosure *>(closure);
        if (!pc->callback)
            continue;
        int equal = PyObject_RichCompareBool(pc->callback, function, Py_EQ);
        // A comparison that raises counts as no match, and its exception is cleared so the walk
        // can continue with the older closures.
        if (equal < 0)
            PyErr_Clear();
        if (equal != 1)
            continue;
        // Matching by closure alone makes the other criteria, passed as 0 or null, irrelevant. The
        // count can be 0 if the comparison itself disconnected the handler.
        auto mask = G_SIGNAL_MATCH_CLOSURE;
        guint count;
        switch (what) {
        case ByFunc::disconnect:
            count = g_signal_handlers_disconnect_matched(obj, mask, 0, 0, closure, nullptr, nullptr);
            break;
        case ByFunc::block:
            count = g_signal_handlers_block_matched(obj, mask, 0, 0, closure, nullptr, nullptr);
            break;
        default:
            count = g_signal_handlers_unblock_matched(obj, mask, 0, 0, closure, nullptr, nullptr);
            break;
        }
        return PyLong_FromUnsignedLong(count);
    }
    PyRef repr = PyRef::steal(PyObject_Repr(function));
    if (repr)
        PyErr_Format(PyExc_TypeError, "nothing connected to %U", repr.get());
    return nullptr;
}

}  // namespace

PyObject *gobject_disconnect_by_func(PyObject *self, PyObject *args) {
    return by_func(self, args, "O:GObject.disconnect_by_func", ByFunc::disconnect);
}
PyObject *gobject_handler_block_by_func(PyObject *self, PyObject *args) {
    return by_func(self, args, "O:GObject.handler_block_by_func", ByFunc::block);
}
PyObject *gobject_handler_unblock_by_func(PyObject *self, PyObject *args) {
    return by_func(self, args, "O:GObject.handler_unblock_by_func", ByFunc::unblock);
}

}  // namespace gi
