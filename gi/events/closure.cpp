// GClosures around Python callables: the generic closure (signal handlers,
// GClosure arguments), the signal closure that converts a signal's
// arguments by its introspection data, the one class closure of signals that
// Python classes define, and the notifiers that drop Python references for
// GLib.
#include "events/events.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "call/call.h"
#include "native/gil.h"
#include "types/types.h"

namespace gi {

namespace {

PythonClosure *as_python(GClosure *closure) { return reinterpret_cast<PythonClosure *>(closure); }

void closure_invalidate(gpointer, GClosure *closure) {
    if (!python_alive())
        return;  // the references go with the interpreter
    native::CallbackEntry entry(native::OnError::unraisable);
    PythonClosure *pc = as_python(closure);
    Py_CLEAR(pc->callback);
    Py_CLEAR(pc->extra_args);
    Py_CLEAR(pc->swap_data);
}

// A handler's exception never reaches the emitting C code.
void report(PythonClosure *pc, GValue *return_value, guint n_params, const GValue *params) {
    if (pc->exception_handler) {
        pc->exception_handler(return_value, n_params, params);
        PyErr_Clear();
    } else {
        PyErr_Print();
    }
}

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
    if (!result && !PyErr_Occurred())
        result = gvalue_to_pyobject_by_fundamental(value, fundamental, false);
    return result;
}

void call_closure(PythonClosure *pc, GValue *return_value, guint n_params, const GValue *params) {
    PyRef args = PyRef::steal(PyTuple_New(n_params));
    if (!args)
        return report(pc, return_value, n_params, params);
    bool swap = pc->closure.derivative_flag;
    for (guint i = 0; i < n_params; i++) {
        PyObject *item = i == 0 && swap ? Py_NewRef(pc->swap_data) : parameter_to_python(&params[i]);
        if (!item) {
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_TypeError, "can't convert parameter to desired type");
            return report(pc, return_value, n_params, params);
        }
        PyTuple_SET_ITEM(args.get(), i, item);
    }
    if (pc->extra_args) {
        args = PyRef::steal(PySequence_Concat(args.get(), pc->extra_args));
        if (!args)
            return report(pc, return_value, n_params, params);
    }
    PyRef result = PyRef::steal(PyObject_Call(pc->callback, args.get(), nullptr));
    copy_kept_boxed_arguments(args.get());
    if (!result)
        return report(pc, return_value, n_params, params);
    if (return_value && G_IS_VALUE(return_value) && gvalue_from_pyobject(return_value, result.get()) < 0) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "can't convert return value to desired type");
        report(pc, return_value, n_params, params);
    }
}

// The marshal of a closure that starts with a PythonClosure: nothing once
// the interpreter is going (from_c), nor once the closure was invalidated.
template <typename Closure, void (*call)(Closure *, GValue *, guint, const GValue *)>
void python_marshal(native::CallbackEntry &, GClosure *closure, GValue *return_value, guint n_values,
                    const GValue *values, gpointer, gpointer) {
    if (!as_python(closure)->callback)
        return;
    call(reinterpret_cast<Closure *>(closure), return_value, n_values, values);
}

// ---- The class closure of signals defined in Python -----------------------------------------

void call_override(GObject *object, GValue *return_value, guint n_params, const GValue *params,
                   GSignalInvocationHint *hint) {
    PyRef wrapper = PyRef::steal(wrap_object(object));
    if (!wrapper) {
        PyErr_Clear();
        return precondition_failed("qsl_signal_class_closure_marshal", "object_wrapper != NULL");
    }
    OwnedString method = OwnedString::steal(g_strconcat("do_", g_signal_name(hint->signal_id), nullptr));
    g_strdelimit(method.get(), "-", '_');
    PyRef function = PyRef::steal(PyObject_GetAttrString(wrapper.get(), method.get()));
    if (!function) {
        PyErr_Clear();  // the signal has no override
        return;
    }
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
    copy_kept_boxed_arguments(args.get());
    if (!result)
        return PyErr_Print();
    if (return_value && G_IS_VALUE(return_value) && gvalue_from_pyobject(return_value, result.get()) < 0)
        PyErr_Clear();
}

void signal_class_closure_marshal(native::CallbackEntry &, GClosure *, GValue *return_value, guint n_params,
                                  const GValue *params, gpointer invocation_hint, gpointer) {
    auto *hint = static_cast<GSignalInvocationHint *>(invocation_hint);
    if (!hint)
        return precondition_failed("qsl_signal_class_closure_marshal", "invocation_hint != NULL");
    GObject *object = n_params > 0 && G_VALUE_HOLDS_OBJECT(&params[0])
                          ? static_cast<GObject *>(g_value_get_object(&params[0]))
                          : nullptr;
    if (!object || !G_IS_OBJECT(object))
        return precondition_failed("qsl_signal_class_closure_marshal", "object != NULL && G_IS_OBJECT (object)");
    call_override(object, return_value, n_params, params, hint);
}

GClosure *the_signal_class_closure = nullptr;

// ---- Signal closures: arguments converted by the signal's introspection data ---------------

// How one signal argument is converted, read from the signal's info on the
// first emission. A boxed struct is handed over by reference: the wrapper
// shows the emission's own value and gets a copy only if Python keeps it.
//
// An out or in-out argument travels as a pointer to the emitter's storage:
// the handler gets the value found there (in-out), and what it returns is
// converted with out_cache and written back, as a callback's out values are.
struct SignalArgument {
    InfoRef type_info;
    InfoRef iface;  // the interface info of an interface type
    ArgCache *cache = nullptr;  // for values that are no arrays with a length
    ArgCache *out_cache = nullptr;  // for out and in-out values
    GITransfer transfer = GI_TRANSFER_NOTHING;
    GIDirection direction = GI_DIRECTION_IN;
    Py_ssize_t stored_size = 0;  // bytes of an out value in the emitter's storage
    bool by_reference = false;
    SignalArgument() = default;
    SignalArgument(SignalArgument &&other) noexcept
        : type_info(std::move(other.type_info)), iface(std::move(other.iface)),
          cache(std::exchange(other.cache, nullptr)),
          out_cache(std::exchange(other.out_cache, nullptr)), transfer(other.transfer),
          direction(other.direction), stored_size(other.stored_size), by_reference(other.by_reference) {}
    SignalArgument(const SignalArgument &) = delete;
    ~SignalArgument() {
        arg_cache_free(cache);
        arg_cache_free(out_cache);
    }
    bool through_storage() const { return out_cache != nullptr; }
};

// A PythonClosure followed by the signal's info (one reference) and the
// arguments' conversions, both released when the closure is finalized: an
// emission under way may still read them after the handler was
// disconnected.
struct SignalClosure {
    PythonClosure base;
    GIBaseInfo *signal_info;
    std::vector<SignalArgument> *arguments;
};

SignalClosure *as_signal(GClosure *closure) { return reinterpret_cast<SignalClosure *>(closure); }

void signal_closure_finalize(gpointer, GClosure *closure) {
    SignalClosure *sc = as_signal(closure);
    if (sc->arguments) {
        // Argument records may hold Python classes.
        if (!python_alive())
            return;  // what they hold goes with the interpreter
        native::CallbackEntry entry(native::OnError::unraisable);
        delete std::exchange(sc->arguments, nullptr);
    }
    if (GIBaseInfo *info = std::exchange(sc->signal_info, nullptr))
        gi_base_info_unref(info);
}

// A boxed struct that is not a GValue and not converted by a module of its own.
bool is_boxed_struct(GITypeInfo *type_info) {
    if (gi_type_info_get_tag(type_info) != GI_TYPE_TAG_INTERFACE)
        return false;
    InfoRef iface = InfoRef::steal(gi_type_info_get_interface(type_info));
    InfoKind kind = gi_info_kind(iface.get());
    if (kind != InfoKind::struct_ && kind != InfoKind::union_)
        return false;
    if (kind == InfoKind::struct_ && gi_struct_info_is_foreign(iface.get()))
        return false;
    GType gtype = gi_registered_type_info_get_g_type(iface.get());
    return !g_type_is_a(gtype, G_TYPE_VALUE) && g_type_is_a(gtype, G_TYPE_BOXED);
}

std::vector<SignalArgument> *signal_arguments(SignalClosure *sc) {
    if (sc->arguments)
        return sc->arguments;
    auto arguments = std::make_unique<std::vector<SignalArgument>>();
    int n = gi_callable_info_get_n_args(sc->signal_info);
    for (int i = 0; i < n; i++) {
        SignalArgument argument;
        InfoRef arg = InfoRef::steal(gi_callable_info_get_arg(sc->signal_info, i));
        argument.type_info = InfoRef::steal(gi_arg_info_get_type_info(arg.get()));
        GITypeInfo *type_info = argument.type_info.get();
        if (gi_type_info_get_tag(type_info) == GI_TYPE_TAG_INTERFACE)
            argument.iface = InfoRef::steal(gi_type_info_get_interface(type_info));
        argument.by_reference = is_boxed_struct(type_info);
        argument.transfer = argument.by_reference ? GI_TRANSFER_EVERYTHING : GI_TRANSFER_NOTHING;
        argument.direction = gi_arg_info_get_direction(arg.get());
        unsigned length;
        if (argument.direction != GI_DIRECTION_IN && !gi_type_info_get_array_length_index(type_info, &length)) {
            argument.stored_size = type_info_size(type_info);
            if (argument.stored_size <= 0)
                return nullptr;
            argument.by_reference = false;
            argument.transfer = GI_TRANSFER_NOTHING;
            argument.out_cache = arg_cache_new(type_info, nullptr, gi_arg_info_get_ownership_transfer(arg.get()),
                                               FROM_PYTHON, nullptr, -1, -1);
            if (!argument.out_cache)
                return nullptr;
        }
        if (!gi_type_info_get_array_length_index(type_info, &length)) {
            argument.cache = arg_cache_new(type_info, nullptr, argument.transfer, TO_PYTHON, nullptr, -1, -1);
            if (!argument.cache)
                return nullptr;
        }
        arguments->push_back(std::move(argument));
    }
    // Building ran Python code (a class import), which may have emitted the
    // signal and built the table first.
    if (!sc->arguments)
        sc->arguments = arguments.release();
    return sc->arguments;
}

// The length of an array argument, read from the signal argument it names;
// false when it names none, or one the values do not hold.
bool array_length_from_parameter(GIBaseInfo *signal_info, GITypeInfo *type_info, const GValue *values,
                                 guint n_values, gsize *length) {
    unsigned index;
    if (!gi_type_info_get_array_length_index(type_info, &index) || index + 1 >= n_values)
        return false;
    InfoRef arg = InfoRef::steal(gi_callable_info_get_arg(signal_info, static_cast<int>(index)));
    InfoRef length_type = InfoRef::steal(gi_arg_info_get_type_info(arg.get()));
    GIArgument value = argument_from_gvalue(&values[index + 1], length_type.get());
    if (PyErr_Occurred())
        return false;
    return argument_to_gsize(&value, gi_type_info_get_tag(length_type.get()), length);
}

// The emitter's storage of an out or in-out value; nullptr when the value
// is no pointer (a signal registered with the value itself).
void *signal_storage(const SignalArgument &argument, const GValue *value) {
    if (!argument.through_storage() || !G_VALUE_HOLDS_POINTER(value))
        return nullptr;
    return g_value_get_pointer(value);
}

PyObject *signal_argument_to_python(SignalClosure *sc, const SignalArgument &argument, const GValue *values,
                                    guint n_values, guint i) {
    GITypeInfo *type_info = argument.type_info.get();
    GIArgument value{};
    if (void *storage = signal_storage(argument, &values[i]))
        memcpy(&value, storage, static_cast<size_t>(std::min<Py_ssize_t>(argument.stored_size, sizeof value)));
    else
        value = argument_from_gvalue(&values[i], type_info, argument.iface.get());
    if (PyErr_Occurred())
        return nullptr;
    if (!argument.cache) {
        gsize length;
        if (array_length_from_parameter(sc->signal_info, type_info, values, n_values, &length))
            return argument_array_to_py_with_cache(type_info, &value, argument.transfer, length);
        // A length that is not one is reported; the array goes as if it had none.
        if (PyErr_Occurred())
            PyErr_Print();
        return argument_to_py_with_typeinfo(type_info, &value, argument.transfer);
    }
    MarshalCleanup cleanup{};
    PyObject *result = argument.cache->to_py(nullptr, nullptr, argument.cache, &value, &cleanup);
    GDestroyNotify release = result ? cleanup.release_on_success : cleanup.release_on_failure;
    if (release && cleanup.data)
        release(cleanup.data);
    return result;
}

// The handler's result into the emitter's storage of the out and in-out
// values: after the return value (the result's first item when it is a
// tuple), one item each in order; a bare result stands for a single value.
// A value that does not convert is printed and leaves the rest unwritten.
void write_signal_outs(const std::vector<SignalArgument> &arguments, const GValue *values, PyObject *r,
                       bool has_return) {
    Py_ssize_t used = has_return ? 1 : 0;
    for (size_t k = 0; k < arguments.size(); k++) {
        const SignalArgument &argument = arguments[k];
        void *storage = signal_storage(argument, &values[k + 1]);
        if (!storage)
            continue;
        PyObject *item = result_item(r, used++);
        if (!item)
            return;
        GIArgument converted{};
        MarshalCleanup cleanup{};  // what C is given is C's, as a callback's out values are
        if (!argument.out_cache->from_py(nullptr, nullptr, argument.out_cache, item, &converted, &cleanup)) {
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_TypeError, "can't convert return value to desired type");
            PyErr_Print();
            return;
        }
        memcpy(storage, &converted, static_cast<size_t>(std::min<Py_ssize_t>(argument.stored_size, sizeof converted)));
    }
}

void call_signal_closure(SignalClosure *sc, GValue *return_value, guint n_values, const GValue *values) {
    PythonClosure *pc = &sc->base;
    std::vector<SignalArgument> *arguments = signal_arguments(sc);
    if (!arguments)
        return PyErr_Print();
    guint n = static_cast<guint>(arguments->size());
    // A typelib that does not match the library would have the values read
    // past their end.
    if (n_values != n + 1) {
        PyErr_Format(PyExc_TypeError, "signal %s was emitted with %u values, its introspection data names %u",
                     gi_base_info_get_name(sc->signal_info), n_values, n + 1);
        return PyErr_Print();
    }
    PyRef args = PyRef::steal(PyTuple_New(n_values));
    if (!args)
        return PyErr_Print();
    PyObject *first;
    if (pc->closure.derivative_flag) {
        if (!pc->swap_data)
            return precondition_failed("tarsi_signal_closure_marshal", "pc->swap_data != NULL");
        first = Py_NewRef(pc->swap_data);
    } else {
        first = gvalue_to_pyobject(&values[0], false);
        if (!first)
            return PyErr_Clear();
    }
    PyTuple_SET_ITEM(args.get(), 0, first);
    std::vector<PyObject *> by_reference;  // held by the tuple
    bool has_outs = false;
    Py_ssize_t n_args = 1;
    for (guint i = 1; i < n_values; i++) {
        const SignalArgument &argument = (*arguments)[i - 1];
        if (signal_storage(argument, &values[i]))
            has_outs = true;
        // An out value is the handler's to give, not to read.
        if (argument.through_storage() && argument.direction == GI_DIRECTION_OUT &&
            signal_storage(argument, &values[i]))
            continue;
        PyObject *item = signal_argument_to_python(sc, argument, values, n_values, i);
        if (!item)
            return PyErr_Print();
        if (argument.by_reference && PyObject_TypeCheck(item, &GiBoxedType)) {
            reinterpret_cast<BoxedObject *>(item)->free_on_dealloc = FALSE;
            by_reference.push_back(item);
        }
        PyTuple_SET_ITEM(args.get(), n_args++, item);
    }
    if (n_args < static_cast<Py_ssize_t>(n_values)) {
        args = PyRef::steal(PyTuple_GetSlice(args.get(), 0, n_args));
        if (!args)
            return PyErr_Print();
    }
    if (pc->extra_args) {
        args = PyRef::steal(PySequence_Concat(args.get(), pc->extra_args));
        if (!args)
            return PyErr_Print();
    }
    PyRef callback = PyRef::borrow(pc->callback);
    PyRef result = PyRef::steal(PyObject_CallObject(callback.get(), args.get()));
    bool has_return = return_value && G_IS_VALUE(return_value);
    PyObject *returned = result.get();
    if (result && has_outs && has_return && PyTuple_Check(returned))
        returned = PyTuple_GET_SIZE(returned) > 0 ? PyTuple_GET_ITEM(returned, 0) : Py_None;
    if (!result) {
        report(pc, return_value, n_values, values);
    } else if (has_return && (gvalue_from_pyobject(return_value, returned) < 0 || PyErr_Occurred())) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "can't convert return value to desired type");
        report(pc, return_value, n_values, values);
    }
    if (result && has_outs)
        write_signal_outs(*arguments, values, result.get(), has_return);
    // A value Python keeps outlives the emission: it gets a copy of its own.
    for (PyObject *wrapper : by_reference)
        if (Py_REFCNT(wrapper) > 1)
            boxed_copy_in_place(wrapper);
}

}  // namespace

namespace {

// A floating closure of size bytes that starts with a PythonClosure, filled.
GClosure *python_closure_new(guint size, GClosureMarshal marshal, PyObject *callback, PyObject *extra_args,
                             PyObject *swap_data) {
    PyRef extra;
    if (extra_args && extra_args != Py_None) {
        extra = PyTuple_Check(extra_args) ? PyRef::borrow(extra_args)
                                          : PyRef::steal(PyTuple_Pack(1, extra_args));
        if (!extra)
            return nullptr;
    }
    GClosure *closure = g_closure_new_simple(size, nullptr);
    PythonClosure *pc = as_python(closure);
    g_closure_set_marshal(closure, marshal);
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

}  // namespace

GClosure *closure_new(PyObject *callback, PyObject *extra_args, PyObject *swap_data) {
    if (!callback)
        return precondition_failed("qsl_closure_new", "callback != NULL"), nullptr;
    return python_closure_new(sizeof(PythonClosure), from_c<python_marshal<PythonClosure, call_closure>>,
                              callback, extra_args, swap_data);
}

GClosure *signal_closure_new(PyObject *callback, PyObject *extra_args, PyObject *swap_data,
                             GIBaseInfo *signal_info) {
    GClosure *closure =
        python_closure_new(sizeof(SignalClosure), from_c<python_marshal<SignalClosure, call_signal_closure>>,
                           callback, extra_args, swap_data);
    if (!closure)
        return nullptr;
    as_signal(closure)->signal_info = gi_base_info_ref(signal_info);
    g_closure_add_finalize_notifier(closure, nullptr, signal_closure_finalize);
    return closure;
}

void closure_set_exception_handler(GClosure *closure, ClosureExceptionHandler handler) {
    if (!closure)
        return precondition_failed("qsl_closure_set_exception_handler", "closure != NULL");
    as_python(closure)->exception_handler = handler;
}

void decref_notify(gpointer object) {
    if (!python_alive())
        return;
    native::CallbackEntry entry(native::OnError::unraisable);
    Py_XDECREF(static_cast<PyObject *>(object));
}

GClosure *signal_class_closure() {
    if (!the_signal_class_closure) {
        // Referenced and sunk: it is never freed.
        the_signal_class_closure = g_closure_new_simple(sizeof(GClosure), nullptr);
        g_closure_set_marshal(the_signal_class_closure, from_c<signal_class_closure_marshal>);
        g_closure_ref(the_signal_class_closure);
        g_closure_sink(the_signal_class_closure);
    }
    return the_signal_class_closure;
}

GClosure *python_closure_with_marshal(GClosureMarshal marshal, PyObject *callback, PyObject *extra_args) {
    return python_closure_new(sizeof(PythonClosure), marshal, callback, extra_args, nullptr);
}

PyObject *signal_value_to_python(const GValue *value) { return parameter_to_python(value); }

}  // namespace gi
