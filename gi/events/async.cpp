// gi._gi.Async: the awaitable future that an asynchronous call returns when
// Python gives no callback of its own.
#include "events/events.h"

#include <structmember.h>

#include "call/call.h"
#include "native/compat/python.h"
#include "repository/repository.h"
#include "types/types.h"

namespace gi {

namespace {

// Lets Python await a GIO-style asynchronous call: the object holds the finish function, the event
// loop and a cancellable, and becomes done when C reports completion. async_init ties it to the
// running loop, which must iterate the thread's own GMainContext. async_ready later calls the
// finish function, stores either a result or an exception, and queues the done callbacks on the
// loop. An awaiting task gets the object itself from async_next while it is pending, and
// afterwards the stored outcome. References are dropped through async_clear, which both the
// finalizer and the deallocator use.
struct AsyncObject {
    PyObject_HEAD
    PyObject *finish_func;
    PyObject *loop;
    PyObject *cancellable;
    // A char because the member table exposes it as Py_T_BOOL. async_await sets it so that an
    // asyncio task accepts the yielded object as a future to wait for.
    char asyncio_future_blocking;
    PyObject *result;
    PyObject *exception;
    // Set with the exception in async_ready and reset by result() or exception(); if it is still
    // set at finalization, the loop's exception handler is told.
    int exception_unretrieved;
    GArray *callbacks;  // of DoneCallback
};

// Each entry owns one reference to the callback and one to the context; whoever takes an entry out
// of the array must drop both.
struct DoneCallback {
    PyObject *callback;
    PyObject *context;
};

// Gio.Cancellable, looked up by the first async_init that gets that far and then kept for the life
// of the process.
PyObject *cancellable_class = nullptr;

AsyncObject *as_async(PyObject *self) { return reinterpret_cast<AsyncObject *>(self); }

// Tests pointers, not truth: a finish call that gives None stores Py_None, which is not null, so
// the object counts as done.
bool is_done(AsyncObject *self) { return self->result || self->exception; }

// Calls loop.call_soon(callback, self, context=context), so the callback runs in a later loop
// iteration and not inside the caller. Returns false with a Python error set.
bool schedule(AsyncObject *self, PyObject *callback, PyObject *context) {
    PyRef call_soon = PyRef::steal(PyObject_GetAttrString(self->loop, "call_soon"));
    if (!call_soon)
        return false;
    PyRef args = PyRef::steal(PyTuple_Pack(2, callback, reinterpret_cast<PyObject *>(self)));
    PyRef kwargs = PyRef::steal(PyDict_New());
    if (!args || !kwargs || PyDict_SetItemString(kwargs.get(), "context", context) < 0)
        return false;
    PyRef handle = PyRef::steal(PyObject_Call(call_soon.get(), args.get(), kwargs.get()));
    return static_cast<bool>(handle);
}

void free_callbacks(AsyncObject *self) {
    if (!self->callbacks)
        return;
    // Detach the array before dropping references: a decref may run Python code that comes back to
    // this object, and it must not find entries that are being released.
    GArray *callbacks = self->callbacks;
    self->callbacks = nullptr;
    for (guint i = 0; i < callbacks->len; i++) {
        DoneCallback &entry = g_array_index(callbacks, DoneCallback, i);
        Py_XDECREF(entry.callback);
        Py_XDECREF(entry.context);
    }
    g_array_free(callbacks, TRUE);
}

int async_init(PyObject *object, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"finish_func", "cancellable", nullptr};
    AsyncObject *self = as_async(object);
    PyObject *finish = nullptr, *cancellable = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!|O!$:gi._gi.Async.__init__",
                                     kwlist, &CallableInfoType, &finish,
                                     &GObjectType, &cancellable))
        return -1;
    // Python may call __init__ again on the same object, so each field is replaced and its old
    // reference dropped.
    Py_XSETREF(self->finish_func, Py_NewRef(finish));
    if (!cancellable_class) {
        PyRef gio = PyRef::steal(PyImport_ImportModule("gi.repository.Gio"));
        if (!gio)
            return -1;
        cancellable_class = PyObject_GetAttrString(gio.get(), "Cancellable");
        if (!cancellable_class)
            return -1;
    }
    if (cancellable) {
        int fits = PyObject_IsInstance(cancellable, cancellable_class);
        if (fits < 0)
            return -1;
        if (!fits) {
            PyErr_SetString(PyExc_TypeError, "cancellable argument needs to be of type Gio.Cancellable");
            return -1;
        }
        Py_XSETREF(self->cancellable, Py_NewRef(cancellable));
    } else {
        // Without a caller's cancellable a fresh one is made, so cancel() has something to act on
        // after a successful __init__.
        PyObject *made = PyObject_CallNoArgs(cancellable_class);
        if (!made)
            return -1;
        Py_XSETREF(self->cancellable, made);
    }
    // _get_running_loop gives None instead of raising when no loop runs; the _context lookup below
    // then fails with AttributeError, and so does construction.
    PyObject *loop = PyObject_CallNoArgs(globals.get_running_loop);
    if (!loop)
        return -1;
    Py_XSETREF(self->loop, loop);
    // Completion is delivered through the thread's default context. If the loop iterated another
    // one, an awaiting task might never be woken, hence the identity check.
    GMainContext *context = g_main_context_ref_thread_default();
    PyRef loop_context = PyRef::steal(PyObject_GetAttrString(loop, "_context"));
    bool same = loop_context && boxed_of_type(loop_context.get(), G_TYPE_MAIN_CONTEXT) == context;
    // Dropped before the error checks so that every path releases it; the pointer is not used
    // after the comparison.
    g_main_context_unref(context);
    if (!loop_context)
        return -1;
    if (!same) {
        PyErr_SetString(PyExc_TypeError, "Running EventLoop is iterating a different GMainContext");
        return -1;
    }
    return 0;
}

// An Async is often in a cycle (a done callback or a result that refers to
// it, a task awaiting it): the collector sees what it holds.
int async_traverse(AsyncObject *self, visitproc visit, void *arg) {
    Py_VISIT(self->finish_func);
    Py_VISIT(self->loop);
    Py_VISIT(self->cancellable);
    Py_VISIT(self->result);
    Py_VISIT(self->exception);
    for (guint i = 0; self->callbacks && i < self->callbacks->len; i++) {
        DoneCallback &entry = g_array_index(self->callbacks, DoneCallback, i);
        Py_VISIT(entry.callback);
        Py_VISIT(entry.context);
    }
    return 0;
}

// Runs again in async_dealloc after the finalizer has already called it; this works because each
// field is null once cleared.
int async_clear(AsyncObject *self) {
    Py_CLEAR(self->loop);
    Py_CLEAR(self->finish_func);
    Py_CLEAR(self->cancellable);
    Py_CLEAR(self->result);
    Py_CLEAR(self->exception);
    free_callbacks(self);
    return 0;
}

void async_finalize(AsyncObject *self) {
    PyObject *object = reinterpret_cast<PyObject *>(self);
    if (self->exception_unretrieved) {
        // Reset before calling the handler, so that a second finalization does not report the same
        // exception again.
        self->exception_unretrieved = 0;
        // A finalizer can run while another exception is in flight; that one is set aside here and
        // restored after the report.
        PyObject *saved = PyErr_GetRaisedException();
        PyRef message = PyRef::steal(PyUnicode_FromFormat("%s exception was never retrieved",
                                                          Py_TYPE(object)->tp_name));
        PyRef context = PyRef::steal(PyDict_New());
        if (message && context && PyDict_SetItemString(context.get(), "message", message.get()) == 0 &&
            PyDict_SetItemString(context.get(), "exception", self->exception) == 0 &&
            PyDict_SetItemString(context.get(), "future", object) == 0 && self->loop) {
            PyRef handled = PyRef::steal(
                PyObject_CallMethod(self->loop, "call_exception_handler", "O", context.get()));
            if (!handled)
                PyErr_WriteUnraisable(context.get());
        }
        PyErr_Clear();
        PyErr_SetRaisedException(saved);
    }
    async_clear(self);
}

void async_dealloc(PyObject *object) {
    if (PyObject_CallFinalizerFromDealloc(object) < 0)
        return;  // resurrected
    PyObject_GC_UnTrack(object);
    async_clear(as_async(object));
    Py_TYPE(object)->tp_free(object);
}

PyObject *async_repr(AsyncObject *self) {
    // An object made by __new__ alone has no finish function and prints as
    // gi._gi.Async(finish_func=?, done=False).
    OwnedString name = self->finish_func && PyObject_TypeCheck(self->finish_func, &BaseInfoType)
                           ? info_full_name(
                                 reinterpret_cast<BaseInfoObject *>(self->finish_func)->info.get())
                           : OwnedString::steal(g_strdup("?"));
    if (!name)
        return nullptr;
    return PyUnicode_FromFormat("%s(finish_func=%s, done=%s)", Py_TYPE(self)->tp_name,
                                name.get(), is_done(self) ? "True" : "False");
}

// Only forwards to the cancellable and leaves this object's state alone: done() stays false until
// async_ready stores an outcome.
PyObject *async_cancel(AsyncObject *self, PyObject *args) {
    const char *message = nullptr;
    if (!PyArg_ParseTuple(args, "|z", &message))
        return nullptr;
    // An object made by __new__ alone has no cancellable until __init__ ran.
    PyObject *cancellable = self->cancellable;
    if (!cancellable) {
        PyErr_SetString(PyExc_RuntimeError, "Async object is not initialized.");
        return nullptr;
    }
    return PyObject_CallMethod(cancellable, "cancel", nullptr);
}

PyObject *async_done(AsyncObject *self) { return PyBool_FromLong(is_done(self)); }

PyObject *still_running() {
    PyErr_SetString(globals.invalid_state_error, "Async task is still running!");
    return nullptr;
}

PyObject *async_result(AsyncObject *self) {
    if (!is_done(self))
        return still_running();
    // The caller now sees the outcome, so the finalizer has nothing to report. The outcome stays
    // stored, and result() can be called again.
    self->exception_unretrieved = 0;
    if (self->exception) {
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(self->exception)), self->exception);
        return nullptr;
    }
    return Py_NewRef(self->result);
}

PyObject *async_exception(AsyncObject *self) {
    if (!is_done(self))
        return still_running();
    self->exception_unretrieved = 0;
    return Py_NewRef(self->exception ? self->exception : Py_None);
}

PyObject *async_add_done_callback(AsyncObject *self, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"", "context", nullptr};
    PyObject *callback, *context = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$O:add_done_callback", kwlist,
                                     &callback, &context))
        return nullptr;
    // Without an explicit context the callback runs in a copy of the one current at registration,
    // not the one current at completion.
    PyRef held_context = context ? PyRef::borrow(context) : PyRef::steal(PyContext_CopyCurrent());
    if (!held_context)
        return nullptr;
    // The array is drained only once, in async_ready, so a callback added after completion goes
    // straight to the loop.
    if (is_done(self)) {
        if (!schedule(self, callback, held_context.get()))
            return nullptr;
        Py_RETURN_NONE;
    }
    if (!self->callbacks)
        self->callbacks = g_array_new(TRUE, TRUE, sizeof(DoneCallback));
    DoneCallback entry{Py_NewRef(callback), held_context.release()};
    g_array_append_val(self->callbacks, entry);
    Py_RETURN_NONE;
}

PyObject *async_remove_done_callback(AsyncObject *self, PyObject *callback) {
    long removed = 0;
    // The index advances only past entries that stay. Removing a from [a, a, b] takes index 0
    // twice, then moves past b and returns 2.
    for (guint i = 0; self->callbacks && i < self->callbacks->len;) {
        DoneCallback entry = g_array_index(self->callbacks, DoneCallback, i);
        // The comparison may run Python code that adds or removes callbacks:
        // hold the entry while comparing and remove it only if it is still in place.
        PyRef held = PyRef::borrow(entry.callback);
        int equal = PyObject_RichCompareBool(entry.callback, callback, Py_EQ);
        if (equal < 0)
            return nullptr;
        if (!self->callbacks || i >= self->callbacks->len ||
            g_array_index(self->callbacks, DoneCallback, i).callback != entry.callback ||
            g_array_index(self->callbacks, DoneCallback, i).context != entry.context) {
            continue;  // the list changed under us: look at what is at this place now
        }
        if (equal) {
            g_array_remove_index(self->callbacks, i);
            Py_DECREF(entry.callback);
            Py_DECREF(entry.context);
            removed++;
        } else {
            i++;
        }
    }
    return PyLong_FromLong(removed);
}

// The object is its own iterator. The blocking flag is raised only while pending, as a finished
// object yields nothing for a task to wait on.
PyObject *async_await(AsyncObject *self) {
    if (!is_done(self))
        self->asyncio_future_blocking = 1;
    return Py_NewRef(self);
}

PyObject *async_next(AsyncObject *self) {
    if (self->result && !self->exception) {
        // Build the StopIteration instance explicitly: given a bare tuple, PyErr_SetObject would
        // spread it into constructor arguments, and await would return just its first item.
        PyRef stop = PyRef::steal(PyObject_CallOneArg(PyExc_StopIteration, self->result));
        if (stop)
            PyErr_SetObject(PyExc_StopIteration, stop.get());
        return nullptr;
    }
    if (self->exception) {
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(self->exception)), self->exception);
        return nullptr;
    }
    return Py_NewRef(self);
}

PyMethodDef async_methods[] = {
    native::varargs<async_cancel>("cancel"),
    native::noargs<async_done>("done"),
    native::noargs<async_result>("result"),
    native::noargs<async_exception>("exception"),
    native::keywords<async_add_done_callback>("add_done_callback"),
    native::onearg<async_remove_done_callback>("remove_done_callback"),
    native::onearg<Py_GenericAlias>("__class_getitem__", "See PEP 585", METH_CLASS),
    native::end_of_methods,
};

// Py_T_OBJECT_EX raises AttributeError for a field that is still null. The blocking flag is
// writable because an asyncio task resets it after taking the yielded object.
PyMemberDef async_members[] = {
    {"_asyncio_future_blocking", Py_T_BOOL, offsetof(AsyncObject, asyncio_future_blocking), 0, nullptr},
    {"_loop", Py_T_OBJECT_EX, offsetof(AsyncObject, loop), Py_READONLY, nullptr},
    {"_finish_func", Py_T_OBJECT_EX, offsetof(AsyncObject, finish_func), Py_READONLY, nullptr},
    {"cancellable", Py_T_OBJECT_EX, offsetof(AsyncObject, cancellable), Py_READONLY,
     "The Gio.Cancellable associated with the task."},
    {nullptr, 0, 0, 0, nullptr},
};

PyAsyncMethods async_as_async = {
    .am_await = native::with_self<async_await>,
};

// A null object becomes None, which leaves a nullptr return to mean that wrapping failed.
PyObject *wrap_or_none(GObject *object) {
    if (!object)
        Py_RETURN_NONE;
    return gobject_new_full(object, false, nullptr);
}

}  // namespace

PyTypeObject AsyncType = native::static_type({
    .tp_name = "gi._gi.Async",
    .tp_basicsize = sizeof(AsyncObject),
    .tp_dealloc = native::with_self<async_dealloc>,
    .tp_as_async = &async_as_async,
    .tp_repr = native::with_self<async_repr>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = native::with_self<async_traverse>,
    .tp_clear = native::with_self<async_clear>,
    .tp_iter = PyObject_SelfIter,
    .tp_iternext = native::with_self<async_next>,
    .tp_methods = async_methods,
    .tp_members = async_members,
    .tp_init = native::with_self<async_init>,
    .tp_new = PyType_GenericNew,
    .tp_finalize = native::with_self<async_finalize>,
});

// Returns a borrowed reference, owned by the Async; null if __init__ has not set it.
PyObject *async_cancellable(PyObject *async) { return as_async(async)->cancellable; }

PyObject *async_new(PyObject *finish, PyObject *cancellable) {
    // tp_alloc zeroes the memory, so async_init and, if that fails, the deallocator find null
    // fields rather than garbage.
    PyRef self = PyRef::steal(AsyncType.tp_alloc(&AsyncType, 0));
    if (!self)
        return nullptr;
    PyRef args = PyRef::steal(cancellable ? PyTuple_Pack(2, finish, cancellable) : PyTuple_Pack(1, finish));
    if (!args || async_init(self.get(), args.get(), nullptr) < 0)
        return nullptr;
    return self.release();
}

// Once finalisation has begun no thread may take the interpreter lock: the
// callback is then left (from_c).
void async_ready(native::CallbackEntry &, GObject *source, gpointer result, gpointer data) {
    // data carries a reference to the Async, which keeps it alive until the last statement here
    // even if Python has dropped it.
    auto *self = static_cast<AsyncObject *>(data);
    {
        PyRef result_wrapper = PyRef::steal(wrap_or_none(G_OBJECT(result)));
        PyRef source_wrapper = source ? PyRef::steal(wrap_or_none(source)) : PyRef();
        PyRef outcome;
        if (result_wrapper && (!source || source_wrapper)) {
            // With a source the finish function is a method taking (source, result), two
            // arguments. Without one, only the first slot counts, and it holds the result.
            PyObject *args[2] = {source ? source_wrapper.get() : result_wrapper.get(), result_wrapper.get()};
            auto *finish = reinterpret_cast<CallableInfoObject *>(self->finish_func);
            auto *plan = static_cast<FunctionCache *>(callable_info_get_cache(finish));
            if (plan) {
                InvokeState state{};
                outcome = PyRef::steal(plan->invoke(plan, &state, args, source ? 2 : 1, nullptr));
            }
        }
        // The error indicator decides the outcome, so a failure to wrap an argument ends up as the
        // awaited exception, just like an error from the finish call.
        if (PyErr_Occurred()) {
            Py_XSETREF(self->exception, PyErr_GetRaisedException());
            self->exception_unretrieved = 1;
        } else {
            Py_XSETREF(self->result, outcome.release());
        }
        if (self->callbacks) {
            // The outcome is stored first, so callbacks find the object done. A callback that
            // cannot be queued has its error printed, and the others still get their turn.
            for (guint i = 0; i < self->callbacks->len; i++) {
                DoneCallback &entry = g_array_index(self->callbacks, DoneCallback, i);
                if (!PyErr_Occurred() && !schedule(self, entry.callback, entry.context))
                    PyErr_PrintEx(0);
            }
            free_callbacks(self);
        }
        Py_DECREF(reinterpret_cast<PyObject *>(self));  // the reference the call took for C
    }
}

// ---- Set-up ----------------------------------------------------------------

bool setup_async(Exports &exports) {
    if (!exports.add_type("Async", &AsyncType))
        return false;
    // The second import is tried only if the first worked, so a null get_running_loop stands for
    // either failure and the original error is kept.
    globals.invalid_state_error = PyImport_ImportModuleAttrString("asyncio", "InvalidStateError");
    globals.get_running_loop = globals.invalid_state_error
                                   ? PyImport_ImportModuleAttrString("asyncio", "_get_running_loop")
                                   : nullptr;
    return globals.get_running_loop != nullptr;
}

}  // namespace gi
