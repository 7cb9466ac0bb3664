// The wrappers of what GLib hands out and the type core they share: the
// records and types of GType, GObject, boxed, pointer, struct and fundamental
// wrappers, the Python classes of GTypes, enums and flags, GValues,
// properties and GErrors.
#pragma once

#include "common.h"

#include <memory>
#include <vector>

#include "call/call.h"

namespace gi {

// ---- Type objects ----------------------------------------------------------

extern PyTypeObject TypeWrapperType;     // gobject.GType
extern PyTypeObject DocDescriptorType;   // gobject.GObject.__doc__
extern PyTypeObject PointerType;         // gobject.GPointer
extern PyTypeObject StructType;          // gi.Struct
extern PyTypeObject BoxedType;           // gobject.GBoxed
extern PyTypeObject FundamentalType;     // gi.Fundamental
extern PyTypeObject GiBoxedType;         // gi.Boxed
extern PyTypeObject GPropsType, GPropsDescrType, GPropsIterType;
extern PyTypeObject GObjectType;         // gi._gi.GObject
extern PyTypeObject GObjectWeakRefType;  // gi._gi.GObjectWeakRef
extern PyTypeObject GInterfaceType;      // gobject.GInterface

// ---- Records ---------------------------------------------------------------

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

// The custom GValue conversions a GType may register ("QslType::marshal").
struct GValueConverters {
    PyObject *(*to_python)(const GValue *);
    int (*from_python)(GValue *, PyObject *);
};

// ---- Helpers of the wrappers (gtype.cpp) -----------------------------------

PyObject *is_python_keyword(const char *name);  // new reference to a bool, or NULL
int is_python_keyword_str(PyObject *name);      // 1, 0, or -1 with an error
PyObject *ptr_richcompare(const void *a, const void *b, int op);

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

// Sets an exception whose text is formatted with GLib and cut at size bytes,
// as the fixed message buffers of the binding cut theirs.
void set_error_cut(PyObject *type, size_t size, const char *format, ...) G_GNUC_PRINTF(3, 4);

// "<module.Type object at 0x... (what at 0x...)>", the module being the part
// of the class's __module__ after its last dot.
PyObject *wrapper_repr(PyObject *self, const char *what, const void *address);

// ---- Strings and code points (gtype.cpp) -----------------------------------

// None or a str for C: the str's UTF-8 (borrowed from it, nullptr for None),
// or TypeError for another type and ValueError for an embedded NUL.
bool utf8_or_none(PyObject *object, const char **out, Py_ssize_t *size);
bool pyobject_to_utf8(PyObject *object, char **out);  // the same, copied for g_free
// One code point from a one-character str; None stores 0 and fails quietly.
bool pyobject_to_unichar(PyObject *object, gunichar *out);
// A code point as a one-character str; 0 is the empty str.
PyObject *unichar_to_pyobject(gunichar c);

// ---- GTypes (gtype.cpp) ----------------------------------------------------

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

// ---- Python classes for GTypes (class_for_gtype.cpp) -----------------------

PyObject *import_class_for_gtype(GType type);  // NULL without an error when unknown
PyObject *class_for_info(GIBaseInfo *info);    // the gi.repository class of an info
// The class that stands for a GType; built when nothing names one. New
// reference, or nullptr with an error.
PyObject *class_for_gtype(GType type);
PyObject *bases_for_gtype(GType type);  // new tuple, nullptr for G_TYPE_OBJECT
void register_class(PyObject *dict, const char *type_name, GType gtype, PyTypeObject *type,
                    PyObject *static_bases);
char *make_subclass_type_name(PyObject *klass);  // freed with g_free

// ---- GErrors (gerror.cpp) --------------------------------------------------

bool error_check(GError **error);  // raises a pending GError as the Python GError
bool gerror_from_pyobject(PyObject *object, GError **error);
int take_pending_gerror(GError **error);
// Any pending exception into the GError of a C caller that takes one, and
// cleared: a GLib.Error as it is, any other in the binding's own domain with
// its type and text. A caller is never told of a failure without an error.
void take_pending_exception_as_gerror(GError **error);
PyObject *gerror_to_exception_object(const GError *error);  // new reference

// ---- GObject wrappers (gobject.cpp) ----------------------------------------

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

// GValues that are unset when the vector goes; slots never initialised are skipped.
struct GValueVector : std::vector<GValue> {
    GValueVector() = default;
    GValueVector(const GValueVector &) = delete;
    GValueVector &operator=(const GValueVector &) = delete;
    ~GValueVector() {
        for (GValue &v : *this)
            if (G_IS_VALUE(&v))
                g_value_unset(&v);
    }
};

// One property value converted through its introspection data: what the
// conversion leaves to release once the value has been used.
struct PropertyArg {
    PyObject *py_value = nullptr;  // borrowed
    ArgCache *arg_cache = nullptr;
    InvokeState state{};
    MarshalCleanup cleanup{};
    PropertyArg() = default;
    PropertyArg(const PropertyArg &) = delete;
    PropertyArg &operator=(const PropertyArg &) = delete;
    ~PropertyArg();
};
// The keyword arguments of a construction as properties, each converted
// through its introspection data when the repository has some.
struct InitProperties {
    std::vector<const char *> names;
    GValueVector values;
    std::vector<std::unique_ptr<PropertyArg>> holders;
};
bool parse_init_properties(GType gtype, GObjectClass *klass, PyObject *kwargs, InitProperties *out);

// ---- Boxed values, pointers, structs (boxed.cpp) ---------------------------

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

// The value of a gobject.GBoxed wrapper (or one of a subclass) whose GType
// is exactly type; nullptr for any other object.
inline gpointer boxed_of_type(PyObject *object, GType type) {
    if (!PyObject_TypeCheck(object, &BoxedType))
        return nullptr;
    auto *boxed = reinterpret_cast<BoxedObject *>(object);
    return boxed->gtype == type ? boxed->boxed : nullptr;
}

GType register_pyobject_boxed_type();  // the boxed GType "PyObject"

struct ForeignStruct;
const ForeignStruct *foreign_struct_lookup(const char *ns, const char *name);
void register_foreign_struct(const char *ns, const char *name, void *to_c, void *from_c,
                             void *release);

// ---- Fundamentals and param specs (fundamental.cpp) ------------------------

PyObject *fundamental_new(PyTypeObject *type, gpointer instance);
// The wrapper of a fundamental instance in the class of its type; with steal
// the caller hands over one reference.
PyObject *wrap_fundamental(gpointer instance, bool steal);
// A wrapper of a param spec, which takes the reference it owns (a floating
// one is sunk).
PyObject *param_spec_wrapper(GParamSpec *spec);

// ---- Enums and flags (enums.cpp) -------------------------------------------

PyObject *enum_new_class(PyObject *module, const char *type_name, GType gtype, GIBaseInfo *info,
                         bool flags);
PyObject *enum_add(PyObject *module, const char *type_name, const char *prefix, GType gtype);
PyObject *flags_add(PyObject *module, const char *type_name, const char *prefix, GType gtype);
PyObject *enum_from_gtype(GType gtype, gint value);
PyObject *flags_from_gtype(GType gtype, guint value);
int enum_get_value(GType type, PyObject *object, gint *out);
int flags_get_value(GType type, PyObject *object, guint *out);
bool enum_register_values(PyObject *klass, const char *type_name, bool flags);
// GEnum and GFlags, with their GTypes and getters.
bool setup_enum_bases(Exports &exports);

// ---- GValues (gvalue.cpp) --------------------------------------------------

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

// ---- Properties (property_value.cpp, property_access.cpp) ------------------

PyObject *get_property_value(PyObject *wrapper, GParamSpec *pspec);
int set_property_value(PyObject *wrapper, GParamSpec *pspec, PyObject *value);
// The value the wrapper's do_get_property gives for the GParamSpec (None for
// nullptr); nullptr with that method's error.
PyObject *call_do_get_property(PyObject *object, GParamSpec *pspec);
// The repository's info of a property (remembered on the param spec).
InfoRef find_property_info(GParamSpec *pspec);
int set_gvalue_from_property_info(GValue *value, GIBaseInfo *info, PyObject *object, PropertyArg *holder);

// The property methods of gi._gi.GObject (property_access.cpp) and weak_ref
// (weakref.cpp).
PyObject *gobject_get_property(PyObject *self, PyObject *args);
PyObject *gobject_get_properties(PyObject *self, PyObject *args);
PyObject *gobject_set_property(PyObject *self, PyObject *args);
PyObject *gobject_set_properties(PyObject *self, PyObject *args, PyObject *kwargs);
PyObject *gobject_weak_ref(PyObject *self, PyObject *args);

// ---- Set-up steps (listed in module.cpp) -----------------------------------

bool setup_gerror(Exports &exports);        // the Python GError; GValues that hold a GError (gerror.cpp)
bool setup_gtype(Exports &exports);         // GType (gtype.cpp)
bool setup_strv_gvalues(Exports &exports);  // GValues that hold a string vector (gvalue.cpp)
bool setup_wrappers(Exports &exports);      // GPointer, Struct, GBoxed, Fundamental, Boxed (boxed.cpp)
bool setup_constants(Exports &exports);     // GLib's limits, two GTypes, the version (gtype.cpp)
bool setup_gobject(Exports &exports);       // GObject, its props, its wrappers' quarks (gobject.cpp)
bool setup_weakref(Exports &exports);       // GObjectWeakRef (weakref.cpp)
bool setup_ginterface(Exports &exports);    // GInterface (boxed.cpp)

// ---- Module functions (their table is in module.cpp) -----------------------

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
PyObject *module_new(PyObject *, PyObject *args, PyObject *kwargs);
PyObject *module_tarsel_new_full(PyObject *, PyObject *args);

}  // namespace gi
