// The table behind the capsule "gobject._Tarsel_API", for native modules that
// work with GObject types through the binding. Its 57 entries, their order
// and their signatures are a fixed interface for compiled clients; a client
// imports the capsule by name (which imports gi._gi) and calls through it:
//
//     auto *api = static_cast<gi::Tarsel_Functions *>(PyCapsule_Import("gobject._Tarsel_API", 0));
//     PyObject *wrapper = api->tarsel_wrap_object(object);
//
// Every function entry expects the caller to hold the interpreter lock, but
// the lock entries (43, 44) and the destroy notifier of entry 6. Entries
// marked retired are kept for old clients.
#pragma once

#include <Python.h>

#include <glib-object.h>

#include <cstdint>

namespace gi {

// One constructor parameter as entry 32 fills them: GObject's layout of a
// name and a value.
struct ConstructorParameter {
    // Borrowed: entry 32 stores the caller's own prop_names pointer, so that string must outlive
    // the parameter.
    const char *name;
    // Initialised to the property's value type; whoever receives a filled parameter has to unset
    // it.
    GValue value;
};

using ClassInitHook = int (*)(gpointer gclass, PyTypeObject *pyclass);
using GValueToPython = PyObject *(*)(const GValue *value);
using GValueFromPython = int (*)(GValue *value, PyObject *object);
using ClosureExceptionHandler = void (*)(GValue *ret, guint n_param_values, const GValue *params);

// Compiled clients reach an entry by its offset alone: with 8-byte pointers entry 32 lies at byte
// 256. Moving, inserting or removing a member shifts all that follow it, and such a client would
// then call the wrong function without any error.
struct Tarsel_Functions {
    void (*tarsel_register_class)(PyObject *dict, const char *class_name, GType gtype, PyTypeObject *type,
                                  PyObject *bases);                                               // 0
    void (*tarsel_register_wrapper)(PyObject *self);                                             // 1
    // Null means that no class was found or could be built, and no Python error is pending then,
    // so a client must test the pointer and not PyErr_Occurred.
    PyTypeObject *(*tarsel_class_for_gtype)(GType gtype);                                         // 2, borrowed
    PyObject *(*tarsel_wrap_object)(GObject *object);                                             // 3
    GClosure *(*qsl_closure_new)(PyObject *callback, PyObject *extra_args, PyObject *swap_data);  // 4
    void (*tarsel_watch_closure)(PyObject *self, GClosure *closure);                             // 5
    GDestroyNotify qsl_decref_notify;                                                             // 6
    // Looks the type up strictly in every case; entry 53 is the same look-up with the strictness
    // left to the caller.
    GType (*qsl_gtype_from_pyobject)(PyObject *object);                                           // 7
    PyObject *(*qsl_type_wrapper_new)(GType gtype);                                               // 8
    gint (*qsl_enum_get_value)(GType enum_type, PyObject *object, gint *out);                     // 9
    gint (*qsl_flags_get_value)(GType flags_type, PyObject *object, guint *out);                  // 10
    void (*qsl_register_gvalue_converters)(GType gtype, GValueToPython to_python,
                                           GValueFromPython from_python);                         // 11
    int (*tarsi_gvalue_from_pyobject_quiet)(GValue *value, PyObject *object);                      // 12
    PyObject *(*tarsi_gvalue_to_pyobject)(const GValue *value, gboolean copy_boxed);               // 13
    // The type's metaclass and base are overwritten, so a client need not fill them. The GType and
    // dict each take a reference of their own, and the caller keeps its own.
    void (*qsl_register_interface)(PyObject *dict, const char *class_name, GType gtype,
                                   PyTypeObject *type);                                           // 14
    // This entry, like 18 and 55, is the address of a type object and not a function; clients use
    // it as a base or in type checks.
    PyTypeObject *boxed_type;                                                                     // 15
    void (*tarsi_register_gboxed)(PyObject *dict, const char *class_name, GType boxed_type,
                                  PyTypeObject *type);                                            // 16
    PyObject *(*tarsi_gboxed_new)(GType boxed_type, gpointer boxed, gboolean copy_boxed,
                                  gboolean own_ref);                                              // 17
    PyTypeObject *pointer_type;                                                                   // 18
    void (*qsl_register_pointer)(PyObject *dict, const char *class_name, GType pointer_type,
                                 PyTypeObject *type);                                             // 19
    PyObject *(*qsl_pointer_new)(GType pointer_type, gpointer pointer);                           // 20
    // Entries 21 and 22 each accept both kinds of type and go by the GType's fundamental type. The
    // prefix may not be null; a GType of neither kind only gives a warning.
    void (*qsl_enum_add_constants)(PyObject *module, GType enum_type, const char *strip_prefix);  // 21
    void (*qsl_flags_add_constants)(PyObject *module, GType flags_type, const char *strip_prefix); // 22
    const char *(*qsl_strip_constant_prefix)(const char *name, const char *strip_prefix);          // 23
    // The binding's function returns a C++ bool, which is narrower than gboolean, so the table
    // holds an adapter that widens it. Storing the function itself under this signature would let
    // clients read undefined bits.
    gboolean (*tarsi_error_check)(GError **error);                                                // 24
    void (*qsl_set_thread_block_funcs)(void (*block)(), void (*unblock)());                       // 25, retired
    // Null, as are 27, 50 and 52: the slot only holds its place. Without this one, zero_word would
    // move from 28 to 27 and every later entry with it.
    void *retired_26;                                                                             // 26
    void *retired_27;                                                                             // 27
    // The pointer itself is not null: a client that reads through it gets a zero word instead of
    // faulting on a null address.
    const std::uint64_t *zero_word;                                                               // 28
    // Retired, but still a callable function, as are 25, 30 and 42; only the retired_ slots are
    // null.
    PyObject *(*qsl_param_spec_new)(GParamSpec *spec);                                            // 29, retired
    PyObject *(*qsl_param_spec_from_object)(PyObject *object);                                    // 30, retired
    gboolean (*qsl_pyobject_to_unichar)(PyObject *object, gunichar *out);                          // 31
    // After TRUE the caller owns the first *n_params values and unsets them. After FALSE the
    // values already converted have been unset, and *n_params must not be read.
    gboolean (*qsl_parse_constructor_args)(GType gtype, char **arg_names, char **prop_names,
                                           ConstructorParameter *params, guint *n_params,
                                           PyObject **args);                                      // 32
    PyObject *(*qsl_param_gvalue_to_pyobject)(const GValue *value, gboolean copy_boxed,
                                              GParamSpec *spec);                                  // 33
    int (*qsl_param_gvalue_from_pyobject)(GValue *value, PyObject *object, GParamSpec *spec);     // 34
    // Null in the static table. setup_tarsel_api fills this and entry 38 from the globals before
    // it makes the capsule, so those globals must be set by then.
    PyTypeObject *enum_type;                                                                      // 35, GEnum
    PyObject *(*qsl_enum_add)(PyObject *module, const char *type_name, const char *strip_prefix,
                              GType gtype);                                                       // 36
    PyObject *(*qsl_enum_from_gtype)(GType gtype, gint value);                                    // 37
    PyTypeObject *flags_type;                                                                     // 38, GFlags
    PyObject *(*qsl_flags_add)(PyObject *module, const char *type_name, const char *strip_prefix,
                               GType gtype);                                                      // 39
    PyObject *(*qsl_flags_from_gtype)(GType gtype, guint value);                                  // 40
    // A plain number, not a pointer; intptr_t gives it the full width of an entry.
    std::intptr_t threads_enabled;                                                                // 41, 1
    int (*qsl_enable_threads_noop)();                                                             // 42, retired
    // Entries 43 and 44 work as a pair: the int returned here is the state to hand to 44.
    int (*qsl_gil_state_ensure)();                                                                // 43
    void (*qsl_gil_state_release)(int state);                                                     // 44
    // Hooks add up: each call puts one more in front of those the GType has, and no entry here
    // takes one out.
    void (*qsl_add_class_init_hook)(GType gtype, ClassInitHook hook);                             // 45
    // Replaces what an earlier call stored for the GType. The struct is copied, but not what it
    // points to.
    void (*qsl_set_interface_info)(GType gtype, const GInterfaceInfo *info);                      // 46
    void (*qsl_closure_set_exception_handler)(GClosure *closure, ClosureExceptionHandler handler); // 47
    void (*add_warning_redirection)(const char *domain, PyObject *warning);                       // 48
    void (*remove_warning_redirections)();                                                        // 49
    void *retired_50;                                                                             // 50
    int (*tarsi_take_pending_gerror)(GError **error);                                             // 51
    void *retired_52;                                                                             // 52
    // Any nonzero strict counts as true, which makes the call equal to entry 7.
    GType (*qsl_gtype_from_pyobject_or_default)(PyObject *object, gboolean strict);               // 53
    // g_class may be null, and then no Python class is imposed on the wrapper. When given, it must
    // be a GObject class structure, since its GType is read from it; it is ignored when object is
    // null.
    PyObject *(*tarsel_wrap_object_steal)(GObject *object, gboolean steal, gpointer g_class);      // 54
    PyTypeObject *object_type;                                                                    // 55
    int (*tarsi_gvalue_from_pyobject)(GValue *value, PyObject *object);                           // 56
};

// With 8-byte pointers this is 456 bytes. It catches an entry added, dropped or wider than a word,
// but not two entries swapped, since the size stays the same; the order has to be kept by hand.
static_assert(sizeof(Tarsel_Functions) == 57 * sizeof(void *), "one pointer-sized word per entry");

}  // namespace gi
