// Module functions on the signal and property tables of GTypes: signal_new
// makes a signal whose class closure calls the Python class's do_ method,
// add_emission_hook runs a Python callable on every emission of a signal,
// and list_properties gives a type's parameter specs.
#include "events/events.h"

#include "subclass/subclass.h"
#include "types/types.h"

namespace gi {

namespace {

// The hook data is (callable, extra arguments); the hook stays only while
// the callable answers the very object True.
// A failure is printed by the entry and ends the hook.
gboolean emission_hook(native::CallbackEntry &, GSignalInvocationHint *, guint n_values, const GValue *values,
                       gpointer data) {
    // Both items are borrowed from the pair, which holds them for as long as the hook keeps its
    // data.
    PyObject *callable = PyTuple_GET_ITEM(static_cast<PyObject *>(data), 0);
    PyObject *extra = PyTuple_GET_ITEM(static_cast<PyObject *>(data), 1);
    PyRef args = PyRef::steal(PyTuple_New(n_values));
    if (!args)
        return FALSE;
    // GLib puts the emitting instance in values[0], so the callable gets it first and the signal's
    // own arguments after it. A failed conversion leaves the later slots empty, which a tuple
    // tolerates when it is freed.
    for (guint i = 0; i < n_values; i++) {
        PyObject *item = signal_value_to_python(&values[i]);
        if (!item)
            return FALSE;
        PyTuple_SET_ITEM(args.get(), i, item);
    }
    // Assigning to args drops the first tuple. With three values and extra ("x",) the callable
    // gets four positional arguments, "x" last.
    args = PyRef::steal(PySequence_Concat(args.get(), extra));  // the one tuple holding the values
    if (!args)
        return FALSE;
    PyRef result = PyRef::steal(PyObject_Call(callable, args.get(), nullptr));
    // Runs after a failed call too, and has to come before args goes out of scope, while the tuple
    // still holds the values the callable was given.
    copy_kept_boxed_arguments(args.get());
    // Compares identity, not truth: a callable that returns 1, or returns nothing and so gives
    // None, is removed after its first run. A null result from an exception differs from Py_True
    // as well.
    return result.get() == Py_True;
}

// The result is nullptr on both paths, so a caller can return it directly. If the repr itself
// fails, its exception stands instead of the TypeError.
PyObject *unknown_signal(PyObject *module, const char *name) {
    PyRef repr = PyRef::steal(PyObject_Repr(module));
    if (repr)
        PyErr_Format(PyExc_TypeError, "%U: unknown signal name: %s", repr.get(), name);
    return nullptr;
}

}  // namespace

PyObject *module_signal_new(PyObject *, PyObject *args) {
    const char *name;
    PyObject *instance_object, *return_object, *param_objects;
    int flags;
    if (!PyArg_ParseTuple(args, "sOiOO:gobject.signal_new", &name, &instance_object, &flags, &return_object,
                          &param_objects))
        return nullptr;
    GType itype = gtype_from_pyobject(instance_object, true);
    if (!itype)
        return nullptr;
    // An interface type is not instantiatable, so it needs the second test to be let through.
    if (!G_TYPE_IS_INSTANTIATABLE(itype) && G_TYPE_FUNDAMENTAL(itype) != G_TYPE_INTERFACE) {
        PyErr_SetString(PyExc_TypeError, "argument 2 must be an object type or interface type");
        return nullptr;
    }
    // None becomes G_TYPE_NONE, which is not zero, so a signal without a return value passes the
    // check below.
    GType return_type = gtype_from_pyobject(return_object, true);
    if (!return_type)
        return nullptr;
    if (!PySequence_Check(param_objects)) {
        PyErr_SetString(PyExc_TypeError, "argument 5 must be a sequence of GType codes");
        return nullptr;
    }
    std::vector<GType> param_types;
    if (!gtypes_of_sequence(param_objects, &param_types)) {
        // The count's own errors stand; a failed item is the argument's.
        if (!PyErr_ExceptionMatches(PyExc_TypeError))
            return nullptr;
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "argument 5 must be a sequence of GType codes");
        return nullptr;
    }
    // The three null pointers are the accumulator, its data and the marshaller; without a
    // marshaller GLib uses its generic one. GLib copies the parameter types, so the vector may go
    // when the function returns.
    guint id = g_signal_newv(name, itype, static_cast<GSignalFlags>(flags), signal_class_closure(), nullptr, nullptr,
                             nullptr, return_type, static_cast<guint>(param_types.size()), param_types.data());
    // Signal ids start at 1; GLib answers 0 when it refuses the name, the flags or a type.
    if (id == 0) {
        PyErr_SetString(PyExc_RuntimeError, "could not create signal");
        return nullptr;
    }
    return PyLong_FromUnsignedLong(id);
}

// Takes a type, a signal name, a callable and optional extra arguments. A call with (T, "clicked",
// f, 1, 2) stores (f, (1, 2)), and emission_hook then calls f with the emission's values followed
// by 1 and 2.
PyObject *module_add_emission_hook(PyObject *module, PyObject *args) {
    if (PyTuple_GET_SIZE(args) < 3) {
        PyErr_SetString(PyExc_TypeError, "gobject.add_emission_hook requires at least 3 arguments");
        return nullptr;
    }
    // The format accepts exactly three items, so the extra arguments have to be cut off before
    // parsing.
    PyRef first = PyRef::steal(PyTuple_GetSlice(args, 0, 3));
    PyObject *type_object, *callable;
    const char *name;
    if (!first || !PyArg_ParseTuple(first.get(), "OsO:add_emission_hook", &type_object, &name, &callable))
        return nullptr;
    GType itype = gtype_from_pyobject(type_object, true);
    if (!itype)
        return nullptr;
    if (!PyCallable_Check(callable)) {
        PyErr_SetString(PyExc_TypeError, "third argument must be callable");
        return nullptr;
    }
    guint signal_id;
    GQuark detail;
    // Only these have signals; GLib would complain of any other first.
    bool has_signals = G_TYPE_IS_INSTANTIATABLE(itype) || G_TYPE_IS_INTERFACE(itype);
    // TRUE makes GLib create the quark of a detail, so "notify::label" parses even if nothing has
    // used "label" before.
    if (!has_signals || !g_signal_parse_name(name, itype, &signal_id, &detail, TRUE))
        return unknown_signal(module, name);
    GSignalQuery query;
    g_signal_query(signal_id, &query);
    // Tested here so that the caller gets a Python exception; GLib would only log a warning and
    // return 0. PyErr_Format returns nullptr, which makes it usable as the return value.
    if (query.signal_flags & G_SIGNAL_NO_HOOKS)
        return PyErr_Format(PyExc_TypeError, "signal %s takes no emission hooks", name);
    // With exactly three arguments this is an empty tuple, not null, so emission_hook can
    // concatenate without a special case.
    PyRef extra = PyRef::steal(PyTuple_GetSlice(args, 3, PyTuple_GET_SIZE(args)));
    PyRef data = extra ? PyRef::steal(PyTuple_Pack(2, callable, extra.get())) : PyRef();
    if (!data)
        return nullptr;
    // The hook takes over the one reference to the pair, and decref_notify is registered to run
    // when GLib destroys the hook.
    gulong id =
        g_signal_add_emission_hook(signal_id, detail, from_c<emission_hook>, data.release(), decref_notify);
    return PyLong_FromUnsignedLong(id);
}

PyObject *module_list_properties(PyObject *, PyObject *args) {
    PyObject *type_object;
    if (!PyArg_ParseTuple(args, "O:gobject.list_properties", &type_object))
        return nullptr;
    GType gtype = gtype_from_pyobject(type_object, true);
    if (!gtype)
        return nullptr;
    gpointer owner;
    guint n = 0;
    GParamSpec **specs;
    // Chooses the way to take the reference, the function that lists the specs and, in Release,
    // the matching way to drop the reference.
    bool interface = G_TYPE_FUNDAMENTAL(gtype) == G_TYPE_INTERFACE;
    if (interface) {
        owner = g_type_default_interface_ref(gtype);
        if (!owner) {
            PyErr_SetString(PyExc_RuntimeError, "could not get a reference to interface type");
            return nullptr;
        }
        specs = g_object_interface_list_properties(owner, &n);
    } else {
        // Has to come before the class is cast to GObjectClass below, which is valid only for
        // types derived from GObject.
        if (!g_type_is_a(gtype, G_TYPE_OBJECT)) {
            PyErr_SetString(PyExc_TypeError, "type must be derived from GObject or an interface");
            return nullptr;
        }
        owner = g_type_class_ref(gtype);
        if (!owner) {
            PyErr_SetString(PyExc_RuntimeError, "could not get a reference to type class");
            return nullptr;
        }
        specs = g_object_class_list_properties(static_cast<GObjectClass *>(owner), &n);
    }
    // GLib allocates the array for the caller but keeps ownership of the specs in it. The plain
    // pointer specs stays in use for the loop below.
    auto held = OwnedParamSpecs::steal(specs);
    // Created only once owner is known to be non-null, so the error returns above have nothing to
    // release. From here on every return drops the reference, after the loop has finished with the
    // specs.
    struct Release {
        gpointer owner;
        bool interface;
        ~Release() { interface ? g_type_default_interface_unref(owner) : g_type_class_unref(owner); }
    } release{owner, interface};
    PyRef tuple = PyRef::steal(PyTuple_New(n));
    if (!tuple)
        return nullptr;
    for (guint i = 0; i < n; i++) {
        // One reference per wrapper, which it drops when it goes.
        PyObject *item = specs[i] ? param_spec_wrapper(specs[i]) : Py_NewRef(Py_None);
        if (!item)
            return nullptr;
        PyTuple_SET_ITEM(tuple.get(), i, item);
    }
    return tuple.release();
}

}  // namespace gi
