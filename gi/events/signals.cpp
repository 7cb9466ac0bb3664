// Signals of GObjects from Python: connecting callables, emitting, and
// finding handlers again by their function.
#include "events/events.h"

#include <cstring>
#include <vector>

#include "native/gil.h"
#include "repository/repository.h"
#include "types/types.h"

namespace gi {

namespace {

// Raises TypeError with the object's repr and the name. When the repr itself fails, its own
// exception stays set instead, so an error is pending on return either way.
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
    // TRUE makes GLib create a quark for a detail it has not met yet, so "notify::label" gives the
    // id of notify and a quark for label even before anything else has used that detail.
    if (obj && !g_signal_parse_name(name, G_OBJECT_TYPE(obj), signal_id, detail, TRUE)) {
        unknown_signal(self, name);
        return nullptr;
    }
    return obj;
}

// The signal's info, when the repository describes the type that owns it
// and the type was not defined in Python.
InfoRef find_signal_info(const GSignalQuery &query) {
    if (g_type_get_qdata(query.itype, quarks.custom))
        return InfoRef();
    InfoRef owner = InfoRef::steal(gi_repository_find_by_gtype(default_repository(), query.itype));
    if (!owner)
        return InfoRef();
    // Besides classes, interfaces can own signals, and each kind has its own lookup. Any other
    // kind gives an empty ref, as does a signal the repository does not list, and connect_signal
    // then falls back to the generic closure.
    switch (gi_info_kind(owner.get())) {
    case InfoKind::object:
        return InfoRef::steal(gi_object_info_find_signal(owner.get(), query.signal_name));
    case InfoKind::interface:
        return InfoRef::steal(gi_interface_info_find_signal(owner.get(), query.signal_name));
    default:
        return InfoRef();
    }
}

// Makes the closure and attaches it, returning the handler id as an int. extra is nullptr when
// there are no extra arguments, and object is nullptr except for the connect_object calls, where
// it becomes the closure's swap data. With after set, the handler runs after the signal's default
// handler.
PyObject *connect_signal(PyObject *self, const char *name, PyObject *callback, PyObject *extra,
                         PyObject *object, bool after) {
    guint signal_id;
    GQuark detail;
    GObject *obj = object_with_signal(self, name, &signal_id, &detail);
    if (!obj)
        return nullptr;
    // A non-GObject is still accepted after the warning. Only a warnings filter that turns the
    // warning into an exception stops the connection, which is why the result is compared with 0.
    if (object && !PyObject_TypeCheck(object, &GObjectType) &&
        PyErr_WarnEx(globals.tarsi_deprecation_warning,
                     "Using non GObject arguments for connect_object() is deprecated, use: "
                     "connect_data(signal, callback, data, connect_flags=GObject.ConnectFlags.SWAPPED)",
                     1) < 0)
        return nullptr;
    GSignalQuery query;
    g_signal_query(signal_id, &query);
    InfoRef signal_info = find_signal_info(query);
    GClosure *closure = signal_info ? signal_closure_new(callback, extra, object, signal_info.get())
                                    : closure_new(callback, extra, object);
    if (!closure)
        return nullptr;
    watch_closure(self, closure);
    gulong id = g_signal_connect_closure_by_id(obj, signal_id, detail, closure, after);
    return PyLong_FromUnsignedLong(id);
}

// Splits the arguments at leading: the fixed ones are parsed by format, the rest go to the
// callback as extra arguments. connect("clicked", f, 1, 2) has leading 2 and gives extra (1, 2);
// connect_object("clicked", f, obj, 5) has leading 3 and gives object obj and extra (5,).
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
    // format has to agree with leading, "sO" for 2 and "sOO" for 3, because PyArg_ParseTuple
    // writes through one pointer for each unit. What it stores is borrowed: args keeps the objects
    // and the name's text alive for the whole call.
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
    // An empty tuple is passed on as nullptr, the form in which a closure has no extra arguments.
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

namespace {

// True, with TypeError set, when the count differs. The emitting object is not counted on either
// side: for a signal with one parameter, emit("sig") has given 0 and fails, emit("sig", x) has
// given 1 and passes.
bool wrong_count(const GSignalQuery &query, const char *name, Py_ssize_t given) {
    if (static_cast<guint>(given) == query.n_params)
        return false;
    set_error_cut(PyExc_TypeError, 128, "%d parameters needed for signal %s; %ld given", query.n_params, name,
                  static_cast<long>(given));
    return true;
}

// The emission's values: the object, then the arguments from args[first]
// on, each in a value of its parameter's type. With boxed_in_place a boxed
// wrapper of exactly the parameter's type lends its value, uncopied.
bool signal_values(GValueVector &values, GObject *obj, const GSignalQuery &query, PyObject *args,
                   Py_ssize_t first, bool boxed_in_place) {
    // One value more than the signal has parameters, since GLib expects the instance in front. All
    // start zeroed, so after a failed conversion the values not yet reached are still plain empty
    // ones.
    values.resize(query.n_params + 1, G_VALUE_INIT);
    g_value_init(&values[0], G_OBJECT_TYPE(obj));
    // The value takes its own reference, so the object outlives the emission even if a handler
    // drops the last other one.
    g_value_set_object(&values[0], obj);
    for (guint i = 0; i < query.n_params; i++) {
        GValue *value = &values[i + 1];
        // The static scope flag is a bit mixed into the parameter type. It has to be masked off
        // before the type is used to initialise a value or compared with a wrapper's gtype.
        GType type = query.param_types[i] & ~G_SIGNAL_TYPE_STATIC_SCOPE;
        g_value_init(value, type);
        // Parameter i is read from args[first + i] and stored in values[i + 1]. emit passes first
        // 1 to skip the name, so its args[1] fills values[1]; chain passes 0, so its args[0] does.
        PyObject *item = PyTuple_GET_ITEM(args, first + static_cast<Py_ssize_t>(i));
        if (boxed_in_place && PyObject_TypeCheck(item, &BoxedType) &&
            reinterpret_cast<BoxedObject *>(item)->gtype == type) {
            // A static boxed value neither copies nor frees the memory. The wrapper in args owns
            // it and stays alive for the call, and changes made by the callee show in the caller's
            // wrapper.
            g_value_set_static_boxed(value, reinterpret_cast<BoxedObject *>(item)->boxed);
            continue;
        }
        // The converter's own exception is replaced by one message naming the types. Its parameter
        // number counts from 0, so a bad first argument is reported as parameter 0.
        if (gvalue_from_pyobject(value, item) < 0 || PyErr_Occurred()) {
            PyErr_Clear();
            set_error_cut(PyExc_TypeError, 128, "could not convert type %s to %s required for parameter %d",
                          Py_TYPE(item)->tp_name, g_type_name(type), static_cast<int>(i));
            return false;
        }
    }
    return true;
}

// The signals emit looked up last, by the name object given and the
// object's type: an emission in a loop parses its name and queries its
// signal once. Each slot holds its name, so that no other object can take
// the address it is found by. Used under the interpreter lock only.
struct EmittedSignal {
    PyObject *name = nullptr;  // strong
    GType type = 0;
    guint signal_id = 0;
    GQuark detail = 0;
    GSignalQuery query{};
};
// A fixed table without chaining: two lookups that fall on the same slot replace each other, which
// costs a new parse but never gives a wrong answer, as both keys are compared.
constexpr size_t emitted_slots = 16;
EmittedSignal emitted[emitted_slots];

// The result points into the table and holds only until another lookup reuses the slot, so callers
// copy what they need before Python code can run.
const EmittedSignal *emitted_signal(PyObject *self, GObject *obj, PyObject *name_object, const char *name) {
    GType type = G_OBJECT_TYPE(obj);
    // The shift applies before the xor and drops low address bits that alignment keeps equal. With
    // a name at 0x1230 and type 0x50 this is 0x123 ^ 0x50 = 0x173, slot 3.
    EmittedSignal &slot = emitted[(reinterpret_cast<uintptr_t>(name_object) >> 4 ^ type) % emitted_slots];
    // Names match by identity, not by text: an equal string in another object is parsed again. An
    // empty slot has a null name and so cannot match.
    if (slot.name == name_object && slot.type == type)
        return &slot;
    guint signal_id;
    GQuark detail;
    // The slot is written only after the name has parsed, so an unknown signal leaves the previous
    // entry usable.
    if (!g_signal_parse_name(name, type, &signal_id, &detail, TRUE)) {
        unknown_signal(self, name);
        return nullptr;
    }
    Py_XSETREF(slot.name, Py_NewRef(name_object));
    slot.type = type;
    slot.signal_id = signal_id;
    slot.detail = detail;
    g_signal_query(signal_id, &slot.query);
    return &slot;
}

}  // namespace

PyObject *gobject_emit(PyObject *self, PyObject *args) {
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (n < 1) {
        PyErr_SetString(PyExc_TypeError, "GObject.emit needs at least one arg");
        return nullptr;
    }
    PyObject *name_object = PyTuple_GET_ITEM(args, 0);
    if (!PyUnicode_Check(name_object))
        return PyErr_Format(PyExc_TypeError, "GObject.emit() argument 1 must be str, not %.50s",
                            Py_TYPE(name_object)->tp_name);
    Py_ssize_t size;
    const char *name = PyUnicode_AsUTF8AndSize(name_object, &size);
    if (!name)
        return nullptr;
    // GLib reads the name up to the first null, so "a\0b", of size 3 but strlen 1, would otherwise
    // emit signal "a".
    if (strlen(name) != static_cast<size_t>(size)) {
        PyErr_SetString(PyExc_ValueError, "embedded null character");
        return nullptr;
    }
    GObject *obj = wrapped_gobject(self);
    if (!obj)
        return nullptr;
    const EmittedSignal *signal = emitted_signal(self, obj, name_object, name);
    if (!signal)
        return nullptr;
    // Copied out of the slot because converting the arguments and running the handlers can execute
    // Python code that emits again and overwrites it.
    const guint signal_id = signal->signal_id;
    const GQuark detail = signal->detail;
    const GSignalQuery query = signal->query;
    GValueVector values;
    if (wrong_count(query, name, n - 1) || !signal_values(values, obj, query, args, 1, false))
        return nullptr;
    GType return_type = query.return_type & ~G_SIGNAL_TYPE_STATIC_SCOPE;
    ScopedValue result;
    // A signal without a return value leaves result empty, since G_TYPE_NONE cannot be held in a
    // value, and GLib is then given nullptr.
    if (return_type != G_TYPE_NONE)
        g_value_init(result.get(), return_type);
    {
        native::GilRelease unlocked;
        g_signal_emitv(values.data(), signal_id, detail, return_type != G_TYPE_NONE ? result.get() : nullptr);
    }
    if (return_type == G_TYPE_NONE)
        Py_RETURN_NONE;
    // A floating object returned by a handler carries the value's one
    // reference, which the new wrapper sinks and keeps: the value must not
    // drop it.
    GObject *returned = G_VALUE_HOLDS_OBJECT(result.get()) ? G_OBJECT(g_value_get_object(result.get())) : nullptr;
    // Asked before the conversion, because the wrapper sinks the reference and the object no
    // longer looks floating afterwards.
    bool floating = returned && g_object_is_floating(returned);
    PyObject *converted = gvalue_to_pyobject(result.get(), true);
    // Overwriting the value, rather than unsetting it, forgets the object without an unref. If the
    // conversion failed, no wrapper took the reference and the value still drops it.
    if (floating && converted)
        *result.get() = G_VALUE_INIT;
    return converted;
}

// Calls the class closure that the running one overrides, with the arguments given here. It works
// only during an emission on this object: the innermost one supplies the signal, so no name is
// passed and args holds parameters alone.
PyObject *gobject_chain(PyObject *self, PyObject *args) {
    GObject *obj = wrapped_gobject(self);
    if (!obj)
        return nullptr;
    GSignalInvocationHint *hint = g_signal_get_invocation_hint(obj);
    if (!hint) {
        PyErr_SetString(PyExc_TypeError, "could not find signal invocation information for this object.");
        return nullptr;
    }
    guint signal_id = hint->signal_id;
    const char *name = signal_id ? g_signal_name(signal_id) : nullptr;
    if (!name) {
        PyErr_SetString(PyExc_TypeError, "unknown signal name");
        return nullptr;
    }
    GSignalQuery query;
    g_signal_query(signal_id, &query);
    GValueVector values;
    if (wrong_count(query, name, PyTuple_GET_SIZE(args)) || !signal_values(values, obj, query, args, 0, true))
        return nullptr;
    GType return_type = query.return_type & ~G_SIGNAL_TYPE_STATIC_SCOPE;
    ScopedValue result;
    if (return_type != G_TYPE_NONE)
        g_value_init(result.get(), return_type);
    // The overridden class closure runs Python code of its own: the lock stays.
    g_signal_chain_from_overridden(values.data(), return_type != G_TYPE_NONE ? result.get() : nullptr);
    if (return_type == G_TYPE_NONE)
        Py_RETURN_NONE;
    return gvalue_to_pyobject(result.get(), true);
}

namespace {

enum class ByFunc { disconnect, block, unblock };

// Acts on the newest connection whose callback equals function, and on that one alone: a function
// connected twice needs two calls to be disconnected completely. Returns the number of handlers
// GLib matched, and raises TypeError when no closure fits.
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
    // Gives back the walk's references on every way out, including the return from inside the
    // loop.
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
        // An invalidated closure has lost its callback. That can happen during the walk, when a
        // comparison disconnects a handler further on.
        if (!pc->callback)
            continue;
        // Equality rather than identity, because each access to obj.method makes a new bound
        // method object that only compares equal to the connected one. A comparison that raises
        // counts as no match, and the search goes on.
        int equal = PyObject_RichCompareBool(pc->callback, function, Py_EQ);
        if (equal < 0)
            PyErr_Clear();
        if (equal != 1)
            continue;
        // Only the closure is matched, so the zero id, zero detail and null pointers passed below
        // are ignored.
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
// GLib counts blocks, so a handler blocked twice runs again only after two unblocks.
PyObject *gobject_handler_unblock_by_func(PyObject *self, PyObject *args) {
    return by_func(self, args, "O:GObject.handler_unblock_by_func", ByFunc::unblock);
}

}  // namespace gi
