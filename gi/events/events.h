// The event side: closures, signals, event sources and Async, where GLib
// decides when Python code runs.
#pragma once

#include "common.h"

namespace gi {

extern PyTypeObject AsyncType;  // gi._gi.Async

namespace names {
// The steps of a Python event source (source.cpp).
inline native::Name prepare{table, "prepare"};
inline native::Name check{table, "check"};
inline native::Name dispatch{table, "dispatch"};
}  // namespace names

// ---- Closures (closure.cpp) ------------------------------------------------

// A GClosure that calls a Python callable (the generic closure). Signal and
// binding closures start with the same fields.
using ClosureExceptionHandler = void (*)(GValue *ret, guint n_param_values, const GValue *params);
struct PythonClosure {
    GClosure closure;
    PyObject *callback;    // strong
    PyObject *extra_args;  // tuple or nullptr, strong
    PyObject *swap_data;   // replaces the first parameter under G_CLOSURE_SWAP_DATA, strong
    ClosureExceptionHandler exception_handler;
};

GClosure *closure_new(PyObject *callback, PyObject *extra_args, PyObject *swap_data);
// A closure for a signal the repository describes; it takes a reference to the info.
GClosure *signal_closure_new(PyObject *callback, PyObject *extra_args, PyObject *swap_data,
                             GIBaseInfo *signal_info);
void closure_set_exception_handler(GClosure *closure, ClosureExceptionHandler handler);
void decref_notify(gpointer object);  // drops a Python reference, any thread
GClosure *signal_class_closure();     // the class closure of signals defined in Python
// A floating generic closure (no swap data) calling through marshal, which
// reads it as a PythonClosure; its invalidation drops the references.
GClosure *python_closure_with_marshal(GClosureMarshal marshal, PyObject *callback, PyObject *extra_args);
// A signal value as handlers see it: char as a one-character str, uchar as
// one byte, boxed values uncopied.
PyObject *signal_value_to_python(const GValue *value);

// ---- Async (async.cpp) -----------------------------------------------------

PyObject *async_new(PyObject *finish, PyObject *cancellable);  // NULL with an error
PyObject *async_cancellable(PyObject *async);                   // borrowed
// The GAsyncReadyCallback that completes an Async, and its body.
void async_ready(native::CallbackEntry &, GObject *source, gpointer result, gpointer async);
inline constexpr auto async_ready_callback = from_c<async_ready>;
bool setup_async(Exports &exports);  // Async and what it needs of asyncio

// ---- Methods of gi._gi.GObject ---------------------------------------------

// Signals (signals.cpp).
PyObject *gobject_connect(PyObject *self, PyObject *args);
PyObject *gobject_connect_after(PyObject *self, PyObject *args);
PyObject *gobject_connect_object(PyObject *self, PyObject *args);
PyObject *gobject_connect_object_after(PyObject *self, PyObject *args);
PyObject *gobject_emit(PyObject *self, PyObject *args);
PyObject *gobject_chain(PyObject *self, PyObject *args);
PyObject *gobject_disconnect_by_func(PyObject *self, PyObject *args);
PyObject *gobject_handler_block_by_func(PyObject *self, PyObject *args);
PyObject *gobject_handler_unblock_by_func(PyObject *self, PyObject *args);
// bind_property (property_binding.cpp).
PyObject *gobject_bind_property(PyObject *self, PyObject *args, PyObject *kwargs);

// ---- Module functions (their table is in module.cpp) -----------------------

PyObject *module_source_new(PyObject *, PyObject *);
PyObject *module_source_set_callback(PyObject *, PyObject *args);
PyObject *module_main_context_query(PyObject *, PyObject *args);
PyObject *module_pyos_getsig(PyObject *, PyObject *args);
PyObject *module_pyos_setsig(PyObject *, PyObject *args);
PyObject *module_io_channel_read(PyObject *, PyObject *args);
PyObject *module_signal_new(PyObject *, PyObject *args);
PyObject *module_list_properties(PyObject *, PyObject *args);
PyObject *module_add_emission_hook(PyObject *, PyObject *args);

}  // namespace gi
