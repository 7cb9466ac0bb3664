// What the source files of gi._gi share: the process-wide state, the wrapper
// records and the helpers that more than one file calls.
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
inline native::Name do_constructed{table, "do_constructed"};  // the bridges of Python subclasses
inline native::Name do_get_property{table, "do_get_property"};
inline native::Name do_set_property{table, "do_set_property"};
inline native::Name do_dispose{table, "do_dispose"};
inline native::Name instance_init_hook{table, "__dontuse_ginstance_init__"};
inline native::Name prepare{table, "prepare"};    // the steps of a Python event source
inline native::Name check{table, "check"};
inline native::Name dispatch{table, "dispatch"};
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

// ---- Type objects ----------------------------------------------------------

extern PyTypeObject RepositoryType;
extern PyTypeObject BaseInfoType, CallableInfoType, FunctionInfoType, VFuncInfoType,
    SignalInfoType, UnresolvedInfoType, CallbackInfoType, RegisteredTypeInfoType,
    StructInfoType, EnumInfoType, ObjectInfoType, InterfaceInfoType, ConstantInfoType,
    ValueInfoType, FieldInfoType, UnionInfoType, ErrorDomainInfoType, PropertyInfoType,
    ArgInfoType, TypeInfoType;
extern PyTypeObject TypeWrapperType;     // gobject.GType
extern PyTypeObject DocDescriptorType;   // gobject.GObject.__doc__
extern PyTypeObject PointerType;         // gobject.GPointer
extern PyTypeObject StructType;          // gi.Struct
extern PyTypeObject BoxedType;           // gobject.GBoxed
extern PyTypeObject FundamentalType;     // gi.Fundamental
extern PyTypeObject GiBoxedType;         // gi.Boxed
extern PyTypeObject CCallbackType;       // gi.CCallback
extern PyTypeObject ResultTupleType;     // gi._gi.ResultTuple
extern PyTypeObject AsyncType;           // gi._gi.Async
extern PyTypeObject GPropsType, GPropsDescrType, GPropsIterType;
extern PyTypeObject GObjectType;         // gi._gi.GObject
extern PyTypeObject GObjectWeakRefType;  // gi._gi.GObjectWeakRef
extern PyTypeObject GInterfaceType;      // gobject.GInterface

// ---- Records ---------------------------------------------------------------

struct CallableCache;

// The info is a C++ holder inside a record the interpreter allocates: it is
// made in place by info_new and destroyed by the deallocator.
struct BaseInfoObject {
    PyObject_HEAD
    InfoRef info;
    PyObject *weakreflist;
};

struct CallableInfoObject {
    BaseInfoObject base;
    CallableCache *cache;
    vectorcallfunc vectorcall;
};

struct TypeWrapperObject {
    PyObject_HEAD
    GType type;
};

// gobject.GPointer: a pointer and its GType; never freed by the wrapper.
struct PointerObject {
    PyObject_HEAD
    gpointer pointer;
    GType gtype;
};

// gi.Struct: the pointer wrapper that may own its memory.
struct StructObject {
    PointerObject base;
    gboolean free_on_dealloc;
    PyObject *owner;  // keeps alive the object whose memory holds the struct
};

// gobject.GBoxed: a boxed value, owned (freed with g_boxed_free) or borrowed.
struct BoxedObject {
    PyObject_HEAD
    gpointer boxed;
    GType gtype;
    gboolean free_on_dealloc;
};

// gi.Boxed: a boxed record whose memory may be a slice the binding allocated.
struct GiBoxedObject {
    BoxedObject base;
    gboolean slice_allocated;
    gsize size;
};

struct FundamentalObject {
    PyObject_HEAD
    PyObject *weakreflist;
    gpointer instance;
    GType gtype;
    GIObjectInfoRefFunction ref;
    GIObjectInfoUnrefFunction unref;
};

// gi._gi.GObject. Native clients see this record: its fields and their order
// are fixed.
struct GObjectObject {
    PyObject_HEAD
    GObject *obj;
    PyObject *inst_dict;
    PyObject *weakreflist;
    guint flags;
};

// What a GObject keeps for its wrappers, under "Tarsel::instance-data": it
// outlives any one wrapper, so that the next wrapper of the same object gets
// the same class and the same attributes.
struct InstanceData {
    PyTypeObject *type;   // strong
    PyObject *dict;       // strong
    gboolean has_dispose_override;
    GSList *closures;     // watched closures; the list holds no references
};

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

// The custom GValue conversions a GType may register ("QslType::marshal").
struct GValueConverters {
    PyObject *(*to_python)(const GValue *);
    int (*from_python)(GValue *, PyObject *);
};

// ---- Helpers shared between files -----------------------------------------

GIRepository *default_repository();
// Whether a namespace is loaded, the guard of the library's look-ups.
bool namespace_loaded(const char *ns);

PyObject *info_new(GIBaseInfo *info);  // the caller keeps its reference
const char *info_safe_name(GIBaseInfo *info);
OwnedString info_full_name(GIBaseInfo *info);  // empty with MemoryError
PyObject *generate_doc_string(PyObject *info);  // the companion package's docstring of an info
InfoRef info_from_class(PyObject *object, PyTypeObject *expected);

PyObject *is_python_keyword(const char *name);  // new reference to a bool, or NULL
int is_python_keyword_str(PyObject *name);      // 1, 0, or -1 with an error
PyObject *ptr_richcompare(const void *a, const void *b, int op);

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

// Wrappers of one C pointer compare and hash by that pointer, and only with
// wrappers of their own exact type.
template <typename Record, gpointer Record::*held>
PyObject *held_richcompare(PyObject *self, PyObject *other, int op) {
    if (Py_TYPE(self) != Py_TYPE(other))
        Py_RETURN_NOTIMPLEMENTED;
    return ptr_richcompare(reinterpret_cast<Record *>(self)->*held, reinterpret_cast<Record *>(other)->*held, op);
}

template <typename Record, gpointer Record::*held>
Py_hash_t held_hash(PyObject *self) {
    return Py_HashPointer(reinterpret_cast<Record *>(self)->*held);
}

// A code point as a one-character str; 0 is the empty str.
PyObject *unichar_to_pyobject(gunichar c);

// Sets an exception whose text is formatted with GLib and cut at size bytes,
// as the fixed message buffers of the binding cut theirs.
void set_error_cut(PyObject *type, size_t size, const char *format, ...) G_GNUC_PRINTF(3, 4);

// "<module.Type object at 0x... (what at 0x...)>", the module being the part
// of the class's __module__ after its last dot.
PyObject *wrapper_repr(PyObject *self, const char *what, const void *address);

// A GLib critical in the form g_return_if_fail gives, naming the binding's
// own entry point.
inline void precondition_failed(const char *function, const char *expression) {
    g_return_if_fail_warning(nullptr, function, expression);
}

// ---- GTypes (gtype.cpp) ---------------------------------------------------------

PyObject *type_wrapper_new(GType type);
GType gtype_from_pyobject(PyObject *object, bool strict);
inline GType type_wrapper_gtype(PyObject *wrapper) {
    return reinterpret_cast<TypeWrapperObject *>(wrapper)->type;
}
// The GType data key that holds the Python class of a type of this kind.
GQuark class_key_for_gtype(GType type);
void register_gvalue_converters(GType type, PyObject *(*to_python)(const GValue *),
                                int (*from_python)(GValue *, PyObject *));
// The converters of a type or its nearest ancestor that has some; nullptr for none.
const GValueConverters *gvalue_converters_for(GType type);
PyObject *doc_descriptor();  // borrowed; the one instance, made on first need

// ---- Python classes for GTypes (classes.cpp) ---------------------------------------

PyObject *import_class_for_gtype(GType type);  // NULL without an error when unknown
PyObject *class_for_info(GIBaseInfo *info);    // the gi.repository class of an info
// The class that stands for a GType; built when nothing names one. New
// reference, or nullptr with an error.
PyObject *class_for_gtype(GType type);
PyObject *bases_for_gtype(GType type);  // new tuple, nullptr for G_TYPE_OBJECT
void register_class(PyObject *dict, const char *type_name, GType gtype, PyTypeObject *type,
                    PyObject *static_bases);
char *make_subclass_type_name(PyObject *klass);  // freed with g_free

// ---- Basic numbers and strings (marshal.cpp, gtype.cpp) -------------------------

bool pyobject_to_gint(PyObject *object, gint *out);
bool pyobject_to_guint(PyObject *object, guint *out);
// None or a str for C: the str's UTF-8 (borrowed from it, nullptr for None),
// or TypeError for another type and ValueError for an embedded NUL.
bool utf8_or_none(PyObject *object, const char **out, Py_ssize_t *size);
bool pyobject_to_utf8(PyObject *object, char **out);  // the same, copied for g_free
// One code point from a one-character str; None stores 0 and fails quietly.
bool pyobject_to_unichar(PyObject *object, gunichar *out);

// ---- GErrors (gerror.cpp) -----------------------------------------------------------

bool error_check(GError **error);  // raises a pending GError as the Python GError
bool gerror_from_pyobject(PyObject *object, GError **error);
int take_pending_gerror(GError **error);
// Any pending exception into the GError of a C caller that takes one, and
// cleared: a GLib.Error as it is, any other in the binding's own domain with
// its type and text. A caller is never told of a failure without an error.
void take_pending_exception_as_gerror(GError **error);
PyObject *gerror_to_exception_object(const GError *error);  // new reference

PyObject *resulttuple_new_type(PyObject *names);
PyObject *resulttuple_new(PyTypeObject *type, Py_ssize_t size);

// ---- GObject wrappers (gobject.cpp) -------------------------------------------------

// The wrapper of an object, found or made; None for nullptr. With steal the
// caller hands over one reference to the object. klass, when given, is the
// class to wrap as if the object never had a wrapper.
PyObject *gobject_new_full(GObject *object, bool steal, PyObject *klass);
inline PyObject *wrap_object(GObject *object) { return gobject_new_full(object, false, nullptr); }
void register_wrapper(PyObject *self);
InstanceData *instance_data(GObjectObject *self);  // nullptr for an empty wrapper
void watch_closure(PyObject *self, GClosure *closure);
// This thread's wrapper under construction, taken, when what is being made
// is its object, an instance of type; nullptr otherwise.
GObjectObject *construction_wrapper(GType type);

// ---- Boxed values, pointers, structs (boxed.cpp) -----------------------------------

// Part of the C API: a critical and nullptr for a zero type, or for a copy
// the wrapper would not own.
PyObject *gboxed_new(GType type, gpointer boxed, bool copy, bool own);
PyObject *gboxed_wrap(PyTypeObject *type, GType gtype, gpointer boxed, bool copy, bool own);
void register_gboxed(PyObject *dict, const char *class_name, GType boxed_type, PyTypeObject *type);
PyObject *pointer_new(GType type, gpointer pointer);
void register_pointer(PyObject *dict, const char *class_name, GType pointer_type,
                      PyTypeObject *type);
PyObject *struct_new_for_type(PyTypeObject *type, gpointer pointer, bool owned);
void boxed_copy_in_place(PyObject *wrapper);  // a GDestroyNotify for a borrowed value's wrapper
// After Python code was called with the arguments of a call from C: each
// boxed wrapper that borrows its value and that Python kept (anything beyond
// the tuple holds it) gets a copy of its own, for the value is the caller's
// and goes when the call returns.
void copy_kept_boxed_arguments(PyObject *args);
PyObject *fundamental_new(PyTypeObject *type, gpointer instance);
// The wrapper of a fundamental instance in the class of its type; with steal
// the caller hands over one reference.
PyObject *wrap_fundamental(gpointer instance, bool steal);
// A wrapper of a param spec, which takes the reference it owns (a floating
// one is sunk).
PyObject *param_spec_wrapper(GParamSpec *spec);

GType register_pyobject_boxed_type();  // the boxed GType "PyObject"

struct ForeignStruct;
const ForeignStruct *foreign_struct_lookup(const char *ns, const char *name);
void register_foreign_struct(const char *ns, const char *name, void *to_c, void *from_c,
                             void *release);

// ---- Enums and flags (enums.cpp) ------------------------------------------------------

PyObject *enum_new_class(PyObject *module, const char *type_name, GType gtype, GIBaseInfo *info,
                         bool flags);
PyObject *enum_add(PyObject *module, const char *type_name, const char *prefix, GType gtype);
PyObject *flags_add(PyObject *module, const char *type_name, const char *prefix, GType gtype);
PyObject *enum_from_gtype(GType gtype, gint value);
PyObject *flags_from_gtype(GType gtype, guint value);
int enum_get_value(GType type, PyObject *object, gint *out);
int flags_get_value(GType type, PyObject *object, guint *out);
bool enum_register_values(PyObject *klass, const char *type_name, bool flags);
bool setup_enum_bases();  // GEnum and GFlags get their GTypes and getters

// ---- Closures (closure.cpp) -------------------------------------------------------------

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

// ---- GValues (gvalue.cpp) and properties (property.cpp) ------------------------------

// 0, or -1 with an error (some sequence failures leave none).
int gvalue_from_pyobject(GValue *value, PyObject *object);
int gvalue_from_pyobject_quiet(GValue *value, PyObject *object);  // no error left
int param_gvalue_from_pyobject(GValue *value, PyObject *object, GParamSpec *spec);  // no error left
PyObject *gvalue_to_pyobject(const GValue *value, bool copy_boxed);
// nullptr without an error for a fundamental that is no scalar.
PyObject *gvalue_scalar_to_pyobject(const GValue *value, GType fundamental);
PyObject *gvalue_to_pyobject_by_fundamental(const GValue *value, GType fundamental,
                                            bool copy_boxed);
PyObject *param_gvalue_to_pyobject(const GValue *value, bool copy_boxed, GParamSpec *spec);
GIArgument argument_from_gvalue(const GValue *value, GITypeInfo *type_info);
// The same for a type whose interface info the caller holds (nullptr for
// none): what a conversion made many times reads once.
GIArgument argument_from_gvalue(const GValue *value, GITypeInfo *type_info, GIBaseInfo *iface);
PyObject *get_property_value(PyObject *wrapper, GParamSpec *pspec);
int set_property_value(PyObject *wrapper, GParamSpec *pspec, PyObject *value);

// ---- Services of the C API (capi.cpp) --------------------------------------------------

struct ConstructorParameter;
void register_interface(PyObject *dict, const char *class_name, GType gtype, PyTypeObject *type);
void set_interface_info(GType gtype, const GInterfaceInfo *info);
void add_class_init_hook(GType gtype, int (*hook)(gpointer gclass, PyTypeObject *pyclass));
void enum_add_constants(PyObject *module, GType gtype, const char *prefix);
void flags_add_constants(PyObject *module, GType gtype, const char *prefix);
bool parse_constructor_args(GType gtype, char **arg_names, char **prop_names, ConstructorParameter *params,
                            guint *n_params, PyObject **args);

void add_warning_redirection(const char *domain, PyObject *warning);
void remove_warning_redirections();
bool warning_redirection_off();
// The lock entries of the C API and those kept for old clients (warnings.cpp).
int gil_state_ensure();
void gil_state_release(int state);
int enable_threads_noop();
void set_thread_block_funcs(void (*block)(), void (*unblock)());
PyObject *param_spec_new(GParamSpec *spec);
PyObject *param_spec_from_object(PyObject *object);
// The capsule "gobject._Tarsel_API" over the C API's table (tarsel_api.cpp).
PyObject *tarsel_api_capsule();

void callable_cache_free(CallableCache *cache);
CallableCache *callable_info_get_cache(CallableInfoObject *self);
PyObject *function_info_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                                   PyObject *kwnames);
PyObject *callable_info_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                                   PyObject *kwnames);
PyObject *argument_to_py_with_typeinfo(GITypeInfo *type_info, GIArgument *arg,
                                       GITransfer transfer);
PyObject *callable_finish_func(CallableCache *cache);
PyObject *field_info_get_value(PyObject *self, PyObject *args);
PyObject *field_info_set_value(PyObject *self, PyObject *args);

// Module functions (their table is in module.cpp).
PyObject *module_require_foreign(PyObject *, PyObject *args, PyObject *kwargs);
PyObject *module_register_foreign(PyObject *, PyObject *);
PyObject *module_enum_add(PyObject *, PyObject *args, PyObject *kwargs);
PyObject *module_flags_add(PyObject *, PyObject *args, PyObject *kwargs);
PyObject *module_enum_register(PyObject *, PyObject *args);
PyObject *module_flags_register(PyObject *, PyObject *args);
PyObject *module_gvalue_get(PyObject *, PyObject *arg);
PyObject *module_gvalue_get_type(PyObject *, PyObject *arg);
PyObject *module_gvalue_set(PyObject *, PyObject *args);
PyObject *module_variant_type_from_string(PyObject *, PyObject *args);
PyObject *module_source_new(PyObject *, PyObject *);
PyObject *module_pyos_getsig(PyObject *, PyObject *args);
PyObject *module_pyos_setsig(PyObject *, PyObject *args);
PyObject *module_source_set_callback(PyObject *, PyObject *args);
PyObject *module_io_channel_read(PyObject *, PyObject *args);
PyObject *module_main_context_query(PyObject *, PyObject *args);
PyObject *module_type_register(PyObject *, PyObject *args);
PyObject *module_register_interface_info(PyObject *, PyObject *args);
PyObject *module_install_metaclass(PyObject *, PyObject *metaclass);
PyObject *module_new(PyObject *, PyObject *args, PyObject *kwargs);
PyObject *module_tarsel_new_full(PyObject *, PyObject *args);
PyObject *module_hook_up_vfunc_implementation(PyObject *, PyObject *args);
PyObject *module_signal_new(PyObject *, PyObject *args);
PyObject *module_list_properties(PyObject *, PyObject *args);
PyObject *module_add_emission_hook(PyObject *, PyObject *args);

// The value of a gobject.GBoxed wrapper (or one of a subclass) whose GType
// is exactly type; nullptr for any other object.
inline gpointer boxed_of_type(PyObject *object, GType type) {
    if (!PyObject_TypeCheck(object, &BoxedType))
        return nullptr;
    auto *boxed = reinterpret_cast<BoxedObject *>(object);
    return boxed->gtype == type ? boxed->boxed : nullptr;
}

// The error for a wrapper whose C instance was never made; returns nullptr.
inline PyObject *uninitialized_error(PyObject *exception, PyObject *wrapper) {
    return PyErr_Format(exception, "object at %p of type %s is not initialized", wrapper,
                        Py_TYPE(wrapper)->tp_name);
}

// The GObject of a gi._gi.GObject wrapper; nullptr with a TypeError when empty.
inline GObject *wrapped_gobject(PyObject *self) {
    GObject *obj = reinterpret_cast<GObjectObject *>(self)->obj;
    if (!obj)
        uninitialized_error(PyExc_TypeError, self);
    return obj;
}

}  // namespace gi
