// What the source files of gi._gi share: the process-wide state, the wrapper
// records and the helpers that more than one file calls.
#pragma once

#include <Python.h>

#include <glib-object.h>

#include <memory>

#include "native/compat/girepository.h"
#include "native/errors.h"
#include "native/handle.h"
#include "native/methods.h"
#include "native/pyref.h"
#include "native/type.h"

namespace gi {

using native::PyRef;

// ---- Holders of what the library and GLib hand out ---------------------------

using InfoRef = native::Handle<GIBaseInfo, gi_base_info_unref, gi_base_info_ref>;
using OwnedString = native::Handle<char, g_free>;
using OwnedStrv = native::Handle<char *, g_strfreev>;
using OwnedError = native::Handle<GError, g_error_free>;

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

struct PointerObject {
    PyObject_HEAD
    gpointer pointer;
    GType gtype;
    gboolean free_on_dealloc;  // gi.Struct only
    PyObject *owner;           // keeps alive the object whose memory holds the struct
};

struct BoxedObject {
    PyObject_HEAD
    gpointer boxed;
    GType gtype;
    gboolean free_on_dealloc;
    gboolean slice_allocated;  // gi.Boxed only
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

struct GObjectObject {
    PyObject_HEAD
    GObject *obj;
    PyObject *inst_dict;
    PyObject *weakreflist;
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
PyObject *type_wrapper_new(GType type);
GType gtype_from_pyobject(PyObject *object, bool strict);
PyObject *ptr_richcompare(const void *a, const void *b, int op);
PyObject *import_class_for_gtype(GType type);  // NULL without an error when unknown
PyObject *class_for_info(GIBaseInfo *info);    // the gi.repository class of an info
PyObject *class_for_gtype(GType type);

bool pyobject_to_gint(PyObject *object, gint *out);
bool pyobject_to_guint(PyObject *object, guint *out);
// None or a str for C: the str's UTF-8 (borrowed from it, nullptr for None),
// or TypeError for another type and ValueError for an embedded NUL.
bool utf8_or_none(PyObject *object, const char **out, Py_ssize_t *size);
bool pyobject_to_utf8(PyObject *object, char **out);  // the same, copied for g_free

bool error_check(GError **error);  // raises a pending GError as the Python GError
bool gerror_from_pyobject(PyObject *object, GError **error);
int take_pending_gerror(GError **error);
PyObject *gerror_to_exception_object(const GError *error);  // new reference

PyObject *resulttuple_new_type(PyObject *names);
PyObject *resulttuple_new(PyTypeObject *type, Py_ssize_t size);

PyObject *gobject_new_full(GObject *object, bool steal, PyObject *klass);
PyObject *gboxed_new(GType type, gpointer boxed, bool copy, bool own);
PyObject *gboxed_wrap(PyTypeObject *type, GType gtype, gpointer boxed, bool copy, bool own);
PyObject *pointer_new(GType type, gpointer pointer);
PyObject *struct_new_for_type(PyTypeObject *type, gpointer pointer, bool owned);
PyObject *fundamental_new(PyTypeObject *type, gpointer instance);

int enum_get_value(GType type, PyObject *object, gint *out);
int flags_get_value(GType type, PyObject *object, guint *out);

void add_warning_redirection(const char *domain, PyObject *warning);
void remove_warning_redirections();
bool warning_redirection_off();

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
