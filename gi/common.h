// What every folder of gi._gi shares: the holders of what the library and
// GLib hand out, the interned names, the process-wide state and the entries
// from C. Each folder's own contract is its header (repository/repository.h,
// types/types.h, call/call.h, subclass/subclass.h, events/events.h,
// api/api.h); this one holds only what belongs to none of them.
#pragma once

#include <Python.h>

#include <glib-object.h>

#include <memory>

#include "native/compat/girepository.h"
#include "native/entry.h"
#include "native/errors.h"
#include "native/gil.h"
#include "native/handle.h"
#include "native/methods.h"
#include "native/module.h"
#include "native/names.h"
#include "native/pyref.h"
#include "native/type.h"

namespace gi {

using native::PyRef;

// ---- Holders of what the library and GLib hand out ---------------------------

using InfoRef = native::Handle<GIBaseInfo, gi_base_info_unref, gi_base_info_ref>;
using OwnedString = native::Handle<char, g_free>;
using OwnedStrv = native::Handle<char *, g_strfreev>;
using OwnedError = native::Handle<GError, g_error_free>;
using ClassRef = native::Handle<GTypeClass, g_type_class_unref>;

// Vectors GLib allocates for the caller and frees with g_free; what the
// items point to is not the vector's.
using OwnedGTypes = native::Handle<GType, g_free>;             // g_type_interfaces, g_type_children
using OwnedParamSpecs = native::Handle<GParamSpec *, g_free>;  // the specs stay their class's
using OwnedSignalIds = native::Handle<guint, g_free>;          // g_signal_list_ids
using OwnedPollFds = native::Handle<GPollFD, g_free>;

inline void free_gstring(GString *text) { g_string_free(text, TRUE); }
using OwnedGString = native::Handle<GString, free_gstring>;
inline void free_garray(GArray *array) { g_array_unref(array); }
using OwnedGArray = native::Handle<GArray, free_garray>;
// GValueArray is deprecated in GLib, yet it is the type of some values.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
inline void free_value_array(GValueArray *array) { g_value_array_free(array); }
G_GNUC_END_IGNORE_DEPRECATIONS
using OwnedValueArray = native::Handle<GValueArray, free_value_array>;

// A GValue on the stack, unset on every path out of its scope when it was
// initialised.
inline void zero_value(GValue *value) { *value = G_VALUE_INIT; }
inline void unset_value(GValue *value) {
    if (G_IS_VALUE(value))
        g_value_unset(value);
}
using ScopedValue = native::Scope<GValue, zero_value, unset_value>;

// Attribute names looked up on every conversion; made at set-up, kept for
// the process like the rest of the binding's state. A name made afresh for
// each look-up would not only cost an allocation: the interpreter's type
// attribute cache keeps a reference to every name it was asked for, so each
// call would leave its string behind.
namespace names {
inline constinit native::NameTable table;
inline native::Name gtype{table, "__gtype__"};
inline native::Name info{table, "__info__"};
inline native::Name module{table, "__module__"};
inline native::Name doc{table, "__doc__"};
inline native::Name name{table, "__name__"};
// The methods a Python subclass's bridges call (subclass/instance.cpp) and
// a property read of a type defined in Python (types/property_value.cpp).
inline native::Name do_constructed{table, "do_constructed"};
inline native::Name do_get_property{table, "do_get_property"};
inline native::Name do_set_property{table, "do_set_property"};
inline native::Name do_dispose{table, "do_dispose"};
// What a value that reads a string argument it was given keeps that string by.
inline native::Name viewed_string{table, "_gi_viewed_string"};
}  // namespace names

// ---- Process-wide state (set up once by the module's execution step) --------

struct Globals {
    bool initialised = false;
    PyObject *gerror_class = nullptr;          // gi._error.GError
    PyObject *repository_error = nullptr;      // gi.RepositoryError
    PyObject *warning_class = nullptr;         // gobject.Warning
    PyObject *tarsi_warning = nullptr;         // gi.TarsiWarning
    PyObject *tarsi_deprecation_warning = nullptr;
    PyObject *missing_arg_marker = nullptr;    // the default-argument placeholder
    PyObject *int_enum = nullptr, *int_flag = nullptr;
    PyObject *genum = nullptr, *gflags = nullptr;
    PyObject *invalid_state_error = nullptr, *get_running_loop = nullptr;
    PyObject *type_invalid = nullptr, *type_gstring = nullptr;
    GPtrArray *foreign_structs = nullptr;
    GType pyobject_boxed_type = 0;
    PyObject *metaclass = nullptr;             // given to _install_metaclass, strong
    // Namespaces are never unloaded: the one last seen loaded is remembered,
    // which keeps the library's check off the look-up path.
    OwnedString loaded_namespace;
};
extern Globals globals;

struct Quarks {
    GQuark marshal, marshal_helper, pointer_class, boxed_class;
    GQuark custom, klass, class_init, wrapper, instance_init_ref_count, instance_data;
    GQuark interface_type, interface_info, enum_class, flags_class;
};
extern Quarks quarks;

// ---- The one-time set-up (module.cpp) --------------------------------------

// What the set-up publishes, name -> object in the order the module
// publishes them; every module object of the process is filled from it.
struct Exports {
    PyObject *dict;
    PyObject *module_name;  // the module's __name__, the __module__ of classes it makes
    // false with the error set; an empty object is the failed call that
    // made it, whose error stays.
    bool add(const char *name, PyRef object);
    bool add_type(const char *name, PyTypeObject *type);  // readied first
};
// A set-up step: one concern's types, objects and registrations, defined in
// the folder that owns the concern and listed in module.cpp; false with the
// error set.
using SetUpStep = bool (*)(Exports &);

// A value in the dict of a static type, whose attribute cache is reset;
// false with the error set, an empty value being the failed call's.
bool set_type_attr(PyTypeObject *type, const char *name, PyRef value);

// ---- Entries from C ----------------------------------------------------------

// Whether Python can still be entered from a GLib callback: once the
// interpreter is finalising, notifiers leave their references rather than
// take a lock that no longer exists.
inline bool python_alive() { return Py_IsInitialized() && !Py_IsFinalizing(); }

// A binding call whose C callee may leave a Python error for it to raise
// marks the call: only then may a bridge of a Python subclass, an entry of
// policy `pending`, leave its exception for the call (native/entry.h).
using native::ErrorCheckedCall;

// The C callback GLib or libffi is given for a body written for its entry,
// Body(native::CallbackEntry &, arguments...): the lock, an exception of this
// thread set aside, what the body raised handed to the policy (printed, as a
// rule: it never reaches the C caller), a C++ exception stopped. Once the
// interpreter is finalising no lock is taken and the callback returns the
// zero of its result.
template <auto Body, native::OnError Policy = native::OnError::print>
inline constexpr auto from_c = native::callback<Body, Policy, python_alive>;

// Where the binding's messages about conditions that should never happen
// ask to be reported.
inline constexpr const char issue_tracker[] = "https://issues.invalid/native-runtimes/gi";

// A GLib critical in the form g_return_if_fail gives, naming the binding's
// own entry point.
inline void precondition_failed(const char *function, const char *expression) {
    g_return_if_fail_warning(nullptr, function, expression);
}

}  // namespace gi
