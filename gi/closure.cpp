// GClosures around Python callables: the generic closure (signal handlers,
// GClosure arguments), the one class closure of signals that Python classes
// define, and the notifiers that drop Python references for GLib.
#include "binding.h"

#include "native/gil.h"

namespace gi {

namespace {

// Valid because the GClosure is the first part of a PythonClosure and closure_new allocates the
// larger size; a closure made elsewhere must not be passed.
PythonClosure *as_python(GClosure *closure) { return reinterpret_cast<PythonClosure *>(closure); }

// Drops what closure_new took. Py_CLEAR nulls each field before releasing it, so a marshal that
// runs afterwards sees a null callback and does nothing.
void closure_invalidate(gpointer, GClosure *closure) {
    if (!python_alive())
        return;  // the references go with the interpreter
    native::GilAcquire gil;
    PythonClosure *pc = as_python(closure);
    Py_CLEAR(pc->callback);
    Py_CLEAR(pc->extra_args);
    Py_CLEAR(pc->swap_data);
}

// A handler's exception never reaches the emitting C code.
void report(PythonClosure *pc, GValue *return_value, guint n_params, const GValue *params) {
    // The handler may fill return_value itself. Any exception still set afterwards is cleared,
    // while without a handler it is printed, which clears it as well.
    if (pc->exception_handler) {
        pc->exception_handler(return_value, n_params, params);
        PyErr_Clear();
    } else {
        PyErr_Print();
    }
}

// A gchar becomes a one-character str and a guchar a bytes object of length one: 65 gives "A" or
// b"A". A gchar byte outside ASCII is not valid UTF-8 on its own and raises.
PyObject *parameter_to_python(const GValue *value) {
    GType fundamental = G_TYPE_FUNDAMENTAL(G_VALUE_TYPE(value));
    if (fundamental == G_TYPE_CHAR) {
        char c = static_cast<char>(g_value_get_schar(value));
        return PyUnicode_DecodeUTF8(&c, 1, nullptr);
    }
    if (fundamental == G_TYPE_UCHAR) {
        char c = static_cast<char>(g_value_get_uchar(value));
        return PyBytes_FromStringAndSize(&c, 1);
    }
    PyObject *result = gvalue_scalar_to_pyobject(value, fundamental);
    // Null without an exception means that the scalar conversion doesn't cover this type, so the
    // general one is tried; null with an exception is a real failure.
    if (!result && !PyErr_Occurred())
        result = gvalue_to_pyobject_by_fundamental(value, fundamental, false);
    return result;
}

// Expects the lock to be held, a callback to be present and no exception to be pending;
// closure_marshal sees to all three.
void call_closure(PythonClosure *pc, GValue *return_value, guint n_params, const GValue *params) {
    PyRef args = PyRef::steal(PyTuple_New(n_params));
    if (!args)
        return report(pc, return_value, n_params, params);
    // closure_new sets this flag when it is given swap data, which then replaces the first
    // parameter. Parameters (obj, 3) with swap data d and extra arguments (x,) call callback(d, 3,
    // x).
    bool swap = pc->closure.derivative_flag;
    for (guint i = 0; i < n_params; i++) {
        PyObject *item = i == 0 && swap ? Py_NewRef(pc->swap_data) : parameter_to_python(&params[i]);
        if (!item) {
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_TypeError, "can't convert parameter to desired type");
            return report(pc, return_value, n_params, params);
        }
        // The tuple takes over the reference. If a later item fails, the partly filled tuple can
        // still be released, as its empty slots are null.
        PyTuple_SET_ITEM(args.get(), i, item);
    }
    if (pc->extra_args) {
        args = PyRef::steal(PySequence_Concat(args.get(), pc->extra_args));
        if (!args)
            return report(pc, return_value, n_params, params);
    }
    PyRef result = PyRef::steal(PyObject_Call(pc->callback, args.get(), nullptr));
    if (!result)
        return report(pc, return_value, n_params, params);
    // return_value is null or uninitialised when the emitter wants no result, and what the
    // callback returned is then ignored.
    if (return_value && G_IS_VALUE(return_value) && gvalue_from_pyobject(return_value, result.get()) < 0) {
        // The converter's own exception is replaced, so report sees one fixed TypeError.
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "can't convert return value to desired type");
        report(pc, return_value, n_params, params);
    }
}

void closure_marshal(GClosure *closure, GValue *return_value, guint n_params, const GValue *params,
                     gpointer, gpointer) {
    if (!python_alive())
        return;
    native::GilAcquire gil;
    PythonClosure *pc = as_python(closure);
    if (!pc->callback)  // an invalidated closure calls nothing
        return;
    // C may emit while an exception of this thread is on its way up.
    PyObject *pending = PyErr_GetRaisedException();
    call_closure(pc, return_value, n_params, params);
    // Puts back the exception set aside above and takes over its reference; a null pending leaves
    // no exception set.
    PyErr_SetRaisedException(pending);
}

// ---- The class closure of signals defined in Python -----------------------------------------

void call_override(GObject *object, GValue *return_value, guint n_params, const GValue *params,
                   GSignalInvocationHint *hint) {
    // Runs the Python method that overrides a signal's default handler. The method is looked up on
    // the wrapper, so it arrives already bound to the instance.
    PyRef wrapper = PyRef::steal(wrap_object(object));
    if (!wrapper) {
        PyErr_Clear();
        return precondition_failed("qsl_signal_class_closure_marshal", "object_wrapper != NULL");
    }
    // The signal name is turned into a method name: "size-changed" becomes do_size_changed.
    OwnedString method = OwnedString::steal(g_strconcat("do_", g_signal_name(hint->signal_id), nullptr));
    g_strdelimit(method.get(), "-", '_');
    PyRef function = PyRef::steal(PyObject_GetAttrString(wrapper.get(), method.get()));
    if (!function) {
        PyErr_Clear();  // the signal has no override
        return;
    }
    // Parameter 0 is the instance, which the bound method already has. With n_params of 3 the
    // tuple has two items, and params[1] goes to slot 0. The caller has made sure that n_params is
    // at least 1.
    PyRef args = PyRef::steal(PyTuple_New(n_params - 1));
    if (!args)
        return PyErr_Print();
    for (guint i = 1; i < n_params; i++) {
        PyObject *item = gvalue_to_pyobject(&params[i], false);
        if (!item)
            return PyErr_Print();
        PyTuple_SET_ITEM(args.get(), i - 1, item);
    }
    PyRef result = PyRef::steal(PyObject_Call(function.get(), args.get(), nullptr));
    // A boxed argument the override kept would point into the emission's
    // values: it gets a copy of its own.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args.get()); i++) {
        PyObject *item = PyTuple_GET_ITEM(args.get(), i);
        // A count of one means that only this tuple holds the item, so it goes away with it and
        // needs no copy.
        if (!PyObject_TypeCheck(item, &BoxedType) || Py_REFCNT(item) <= 1)
            continue;
        auto *b = reinterpret_cast<BoxedObject *>(item);
        // A box that already owns its memory, or holds none, is left alone. The loop comes before
        // the test of result because an override that raised may have kept an argument too.
        if (b->free_on_dealloc || !b->boxed)
            continue;
        b->boxed = g_boxed_copy(b->gtype, b->boxed);
        b->free_on_dealloc = TRUE;
    }
    if (!result)
        return PyErr_Print();
    if (return_value && G_IS_VALUE(return_value) && gvalue_from_pyobject(return_value, result.get()) < 0)
        PyErr_Clear();
}

void signal_class_closure_marshal(GClosure *, GValue *return_value, guint n_params, const GValue *params,
                                  gpointer invocation_hint, gpointer) {
    if (!python_alive())
        return;
    native::GilAcquire gil;
    auto *hint = static_cast<GSignalInvocationHint *>(invocation_hint);
    if (!hint)
        return precondition_failed("qsl_signal_class_closure_marshal", "invocation_hint != NULL");
    // The instance is read only if there is a first parameter holding an object; everything else
    // ends in the critical below.
    GObject *object = n_params > 0 && G_VALUE_HOLDS_OBJECT(&params[0])
                          ? static_cast<GObject *>(g_value_get_object(&params[0]))
                          : nullptr;
    if (!object || !G_IS_OBJECT(object))
        return precondition_failed("qsl_signal_class_closure_marshal", "object != NULL && G_IS_OBJECT (object)");
    // Set aside so that the look-up and call of the override start without an exception, and
    // restored afterwards.
    PyObject *pending = PyErr_GetRaisedException();
    call_override(object, return_value, n_params, params, hint);
    PyErr_SetRaisedException(pending);
}

// One closure serves all these signals, as it holds no data of its own: the signal comes from the
// invocation hint and the instance from the first parameter.
GClosure *the_signal_class_closure = nullptr;

}  // namespace

// Takes its own references to the three objects, which closure_invalidate drops. The closure is
// returned floating, as GLib creates it, for its user to sink.
GClosure *closure_new(PyObject *callback, PyObject *extra_args, PyObject *swap_data) {
    if (!callback)
        return precondition_failed("qsl_closure_new", "callback != NULL"), nullptr;
    PyRef extra;
    if (extra_args && extra_args != Py_None) {
        // call_closure concatenates this with the parameter tuple, so a single value 5 is wrapped
        // as (5,); None means no extra arguments.
        extra = PyTuple_Check(extra_args) ? PyRef::borrow(extra_args)
                                          : PyRef::steal(PyTuple_Pack(1, extra_args));
        if (!extra)
            return nullptr;
    }
    // GLib zeroes the allocation, so swap_data is null when none is given and closure_invalidate
    // can clear it regardless.
    GClosure *closure = g_closure_new_simple(sizeof(PythonClosure), nullptr);
    PythonClosure *pc = as_python(closure);
    g_closure_set_marshal(closure, closure_marshal);
    g_closure_add_invalidate_notifier(closure, nullptr, closure_invalidate);
    pc->callback = Py_NewRef(callback);
    pc->extra_args = extra.release();
    pc->exception_handler = nullptr;
    if (swap_data) {
        pc->swap_data = Py_NewRef(swap_data);
        closure->derivative_flag = 1;
    }
    return closure;
}

void closure_set_exception_handler(GClosure *closure, ClosureExceptionHandler handler) {
    if (!closure)
        return precondition_failed("qsl_closure_set_exception_handler", "closure != NULL");
    // Passing a null handler brings back the printing of exceptions.
    as_python(closure)->exception_handler = handler;
}

// Fits GLib's destroy notify signature, for data that is a Python reference. It takes the lock
// itself, and a null pointer is accepted.
void decref_notify(gpointer object) {
    if (!python_alive())
        return;
    native::GilAcquire gil;
    Py_XDECREF(static_cast<PyObject *>(object));
}

GClosure *signal_class_closure() {
    if (!the_signal_class_closure) {
        // Referenced and sunk: it is never freed.
        the_signal_class_closure = g_closure_new_simple(sizeof(GClosure), nullptr);
        g_closure_set_marshal(the_signal_class_closure, signal_class_closure_marshal);
        // The new closure starts with one floating reference. Taking another makes two, and
        // sinking drops the floating one, so one lasting reference remains.
        g_closure_ref(the_signal_class_closure);
        g_closure_sink(the_signal_class_closure);
    }
    return the_signal_class_closure;
}

}  // namespace gi
