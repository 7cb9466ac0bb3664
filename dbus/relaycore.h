// What the sources of the _relaycore module share: the object records, the
// type objects, the process-wide state and the helpers each part calls.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <dbus/dbus.h>

#include <cstdint>

#include "native/errors.h"
#include "native/gil.h"
#include "native/pyref.h"

namespace relay {

using native::PyRef;

// A zeroed static type object with its header; each type fills in its slots.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
inline PyTypeObject blank_type() { return PyTypeObject{PyVarObject_HEAD_INIT(nullptr, 0)}; }
#pragma GCC diagnostic pop

// Method-table entries without a docstring. A keywords function has a third
// parameter PyCFunction lacks, hence the cast through void (*)().
#define NOARGS(name, fn) {name, reinterpret_cast<PyCFunction>(fn), METH_NOARGS, nullptr}
#define VARARGS(name, fn) {name, reinterpret_cast<PyCFunction>(fn), METH_VARARGS, nullptr}
#define KEYWORDS(name, fn)                                                                 \
    {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),               \
     METH_VARARGS | METH_KEYWORDS, nullptr}

// ---- object records -------------------------------------------------------

struct FloatBaseObject {
    PyFloatObject base;
    int64_t variant_level;
};

struct StringObject {
    PyUnicodeObject base;
    int64_t variant_level;
};

struct UnixFdObject {
    PyObject_HEAD
    int fd;
    int64_t variant_level;
};

struct SignatureIterObject {
    PyObject_HEAD
    PyObject *text;  // bytes, or null once the last type has been yielded
    DBusSignatureIter iter;
};

struct ArrayObject {
    PyListObject base;
    PyObject *signature;
    int64_t variant_level;
};

struct DictionaryObject {
    PyDictObject base;
    PyObject *signature;
    int64_t variant_level;
};

struct MessageObject {
    PyObject_HEAD
    DBusMessage *msg;
};

struct ConnectionObject {
    PyObject_HEAD
    DBusConnection *conn;
    PyObject *filters;
    PyObject *object_paths;
    PyObject *weaklist;
    int has_mainloop;
};

struct LibDBusConnectionObject {
    PyObject_HEAD
    DBusConnection *conn;
};

struct ServerObject {
    PyObject_HEAD
    DBusServer *server;
    PyObject *conn_class;
    PyObject *weaklist;
    PyObject *mainloop;
};

struct PendingCallObject {
    PyObject_HEAD
    DBusPendingCall *pending;
};

using ConnectionSetUpFn = dbus_bool_t (*)(DBusConnection *, void *);
using ServerSetUpFn = dbus_bool_t (*)(DBusServer *, void *);
using FreeFn = void (*)(void *);

struct NativeMainLoopObject {
    PyObject_HEAD
    ConnectionSetUpFn set_up_connection;
    ServerSetUpFn set_up_server;
    FreeFn free_data;
    void *data;
};

// ---- type objects ---------------------------------------------------------

extern PyTypeObject LongBaseType, FloatBaseType, BytesBaseType, StrBaseType;
extern PyTypeObject SignatureIterType, SignatureType;
extern PyTypeObject Int16Type, UInt16Type, Int32Type, UInt32Type, Int64Type, UInt64Type;
extern PyTypeObject BooleanType, UnixFdType, StringType, ObjectPathType, DoubleType;
extern PyTypeObject ArrayType, DictionaryType, StructType, ByteType, ByteArrayType;
extern PyTypeObject MessageType, MethodCallMessageType, MethodReturnMessageType;
extern PyTypeObject SignalMessageType, ErrorMessageType, PendingCallType;
extern PyTypeObject NativeMainLoopType, LibDBusConnectionType, ConnectionType, ServerType;

// ---- process-wide state (module.cpp) ----------------------------------------

extern PyObject *empty_tuple;
extern PyObject *variant_levels;     // id(object) -> level above 0
extern PyObject *struct_signatures;  // id(struct) -> Signature or None
extern PyObject *str_dbus_object_path, *str_variant_level, *str_signature;
extern dbus_int32_t connection_slot, server_slot;
extern PyObject *default_main_loop;

inline constexpr const char kUnusableMessage[] =
    "Message object is uninitialized, or has become unusable due to error while appending "
    "arguments";
inline constexpr const char kMainLoopRequired[] =
    "To make asynchronous calls, receive signals or export objects, D-Bus connections must be "
    "attached to a main loop by passing mainloop=... to the constructor or calling "
    "dbus.set_default_main_loop(...)";

// ---- errors (errors.cpp) ----------------------------------------------------

bool import_dbus_exception();
// Sets DBusException(text); null result for one-line returns.
PyObject *raise_dbus_exception(const char *text);
// Turns a set DBusError into DBusException and frees it; always null.
PyObject *raise_from_dbus_error(DBusError *error);
[[noreturn]] void fatal_null_handle(const char *expression);

// A list of str from a string array libdbus allocated (null: empty), which it
// frees whatever happens.
inline PyObject *take_string_array(char **strings) {
    PyRef list = PyRef::steal(PyList_New(0));
    bool ok = bool(list);
    for (char **s = strings; ok && s && *s; ++s) {
        PyRef text = PyRef::steal(PyUnicode_FromString(*s));
        ok = text && PyList_Append(list.get(), text.get()) == 0;
    }
    dbus_free_string_array(strings);
    return ok ? list.release() : nullptr;
}

// ---- names and paths (validation.cpp) ---------------------------------------

bool check_object_path(const char *path);
bool check_member_name(const char *name);
bool check_interface_name(const char *name);
bool check_bus_name(const char *name, bool allow_unique = true, bool allow_well_known = true);
PyObject *validate_interface_name(PyObject *, PyObject *args);
PyObject *validate_member_name(PyObject *, PyObject *args);
PyObject *validate_bus_name(PyObject *, PyObject *args, PyObject *kwargs);
PyObject *validate_object_path(PyObject *, PyObject *args);

// ---- variant-level registry (value-base.cpp) --------------------------------

bool store_variant_level(PyObject *obj, long level);
// The registry level of obj (0 when absent), or -1 with an exception set.
long registry_variant_level(PyObject *obj);
// Removes obj's entries on deallocation, reporting failures as unraisable.
void forget_registry_entry(PyObject *registry, PyObject *obj);
PyObject *variant_level_getattro(PyObject *obj, PyObject *name);
int readonly_setattro(PyObject *obj, PyObject *name, PyObject *value);
// The keyword-only variant_level of the value constructors (0 when absent).
bool parse_variant_level(PyObject *kwargs, long *level);
// At most one positional argument, then the keyword-only variant_level.
bool parse_value_arguments(PyObject *args, PyObject *kwargs, long *level);
// The common value constructor of _LongBase, _FloatBase, _BytesBase, _StrBase, String.
PyObject *long_base_new(PyTypeObject *type, PyObject *args, PyObject *kwargs);
PyObject *str_base_new(PyTypeObject *type, PyObject *args, PyObject *kwargs);
// "%s(%V)" or "%s(%V, variant_level=%ld)".
PyObject *value_repr(PyObject *self, PyObject *base_repr, long level);
// The text and the "Value %d out of range" check of a UInt32.
uint32_t check_uint32_range(PyObject *obj);

// The constructor and repr of the value types whose record Obj, made by Base,
// keeps the level in a field (String, _FloatBase).
template <class Obj, PyTypeObject *Base>
PyObject *field_value_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    long level;
    if (!parse_value_arguments(args, kwargs, &level))
        return nullptr;
    PyObject *self = Base->tp_new(type, args, nullptr);
    if (self)
        reinterpret_cast<Obj *>(self)->variant_level = level;
    return self;
}

template <class Obj, PyTypeObject *Base>
PyObject *field_value_repr(PyObject *self) {
    PyRef parent = PyRef::steal(Base->tp_repr(self));
    if (!parent)
        return nullptr;
    return value_repr(self, parent.get(), reinterpret_cast<Obj *>(self)->variant_level);
}

// ---- messages (message.cpp) ---------------------------------------------------

// The Message object of the right subclass for msg, whose reference it takes
// (dropping it when the object cannot be made).
PyObject *wrap_dbus_message(DBusMessage *msg);
// The message's handle, or null with the unusable-message DBusException set.
DBusMessage *usable_message(PyObject *self);

PyObject *message_append(PyObject *self, PyObject *args, PyObject *kwargs);
PyObject *message_guess_signature(PyObject *unused, PyObject *args);
PyObject *message_get_args_list(PyObject *self, PyObject *args, PyObject *kwargs);

// ---- main loops and the C API (mainloop.cpp) ---------------------------------

extern void *capi_table[3];
PyObject *new_native_main_loop(ConnectionSetUpFn, ServerSetUpFn, FreeFn, void *data);
dbus_bool_t noop_connection_setup(DBusConnection *, void *);
dbus_bool_t noop_server_setup(DBusServer *, void *);
bool set_up_connection_main_loop(PyObject *mainloop, PyObject *connection);
bool set_up_server_main_loop(PyObject *mainloop, PyObject *server);
PyObject *set_default_main_loop(PyObject *, PyObject *args);
PyObject *get_default_main_loop(PyObject *, PyObject *);

// ---- connections (connection.cpp and friends) --------------------------------

// The live Python object a libdbus data slot's weak reference points at, or
// null when there is none; *failed says whether that null comes with an error.
inline PyObject *slot_target(void *data, bool *failed) {
    *failed = false;
    if (!data)
        return nullptr;
    PyObject *target = nullptr;
    if (PyWeakref_GetRef(static_cast<PyObject *>(data), &target) < 0)
        *failed = true;
    return target;
}

PyObject *connection_for_dbus_connection(DBusConnection *conn);
PyObject *new_lib_dbus_connection(DBusConnection *conn);
void release_handler_data(void *data);
void reply_notify_cb(DBusPendingCall *pending, void *handler_list);
PyObject *new_pending_call(DBusPendingCall *pending);
PyObject *connection_add_message_filter(PyObject *self, PyObject *callable);
PyObject *connection_remove_message_filter(PyObject *self, PyObject *callable);
PyObject *connection_register_object_path(PyObject *self, PyObject *args, PyObject *kwargs);
PyObject *connection_unregister_object_path(PyObject *self, PyObject *args, PyObject *kwargs);
PyObject *connection_list_exported_child_objects(PyObject *self, PyObject *args,
                                                 PyObject *kwargs);
DBusConnection *connection_handle(PyObject *self);  // never null

}  // namespace relay
