// What the sources of the _relaycore module share: the object records, the
// type objects, the process-wide state and the helpers each part calls.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <dbus/dbus.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "native/entry.h"
#include "native/errors.h"
#include "native/gil.h"
#include "native/handle.h"
#include "native/methods.h"
#include "native/names.h"
#include "native/pyref.h"
#include "native/type.h"

namespace relay {

using native::PyRef;

// ---- what libdbus hands out -------------------------------------------------
// Each is released by its holder, on every path. The records below build
// theirs in place (std::construct_at) in the allocation step and destroy them
// in the deallocator.

using MessageRef = native::Handle<DBusMessage, dbus_message_unref, dbus_message_ref>;
using PendingCallRef =
    native::Handle<DBusPendingCall, dbus_pending_call_unref, dbus_pending_call_ref>;
using ConnectionRef = native::Handle<DBusConnection, dbus_connection_unref, dbus_connection_ref>;
using ServerRef = native::Handle<DBusServer, dbus_server_unref, dbus_server_ref>;
using ErrorScope = native::Scope<DBusError, dbus_error_init, dbus_error_free>;
// Text and string arrays libdbus allocated for the caller.
using LibdbusText = native::Handle<char, dbus_free>;
using LibdbusStrings = native::Handle<char *, dbus_free_string_array>;

// ---- interned names -----------------------------------------------------------
// Created at module set-up; the module is never torn down, so they stay.

namespace names {
inline constinit native::NameTable table;
inline native::Name dbus_object_path{table, "__dbus_object_path__"};
inline native::Name variant_level{table, "variant_level"};
inline native::Name signature{table, "signature"};
inline native::Name keys{table, "keys"};
}  // namespace names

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
    MessageRef msg;  // empty while the message is unusable
    // What append checks against the protocol's limits, kept here because
    // libdbus's header look-ups cost more than a small append: the length of
    // the body's signature, and at least the lengths of the body and of the
    // header on the wire. kUnknownSize in a message libdbus made (received,
    // or a copy of one) until its first append measures it.
    size_t signature_length, body_bound, header_bound;
};
inline constexpr size_t kUnknownSize = SIZE_MAX / 4;

// At least the header's length on the wire: the names in its fields are
// checked to be 255 bytes at the most, its path can be longer.
inline size_t header_bound(const char *path) {
    constexpr size_t fields_but_path = 4096;
    return fields_but_path + (path ? strlen(path) : 0);
}

struct ConnectionObject {
    PyObject_HEAD
    ConnectionRef conn;
    PyObject *filters;
    PyObject *object_paths;
    PyObject *weaklist;
    int has_mainloop;
};

struct LibDBusConnectionObject {
    PyObject_HEAD
    ConnectionRef conn;
};

struct ServerObject {
    PyObject_HEAD
    ServerRef server;
    PyObject *conn_class;
    PyObject *weaklist;
    PyObject *mainloop;
};

struct PendingCallObject {
    PyObject_HEAD
    PendingCallRef pending;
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
// Turns a set DBusError into DBusException (its scope frees it); always null.
PyObject *raise_from_dbus_error(const ErrorScope &error);
[[noreturn]] void fatal_null_handle(const char *expression);

// A list of str from a string array libdbus allocated (empty: no items).
inline PyObject *string_list(const LibdbusStrings &strings) {
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list)
        return nullptr;
    for (char **s = strings.get(); s && *s; ++s) {
        PyRef text = PyRef::steal(PyUnicode_FromString(*s));
        if (!text || PyList_Append(list.get(), text.get()) < 0)
            return nullptr;
    }
    return list.release();
}

// ---- arguments -------------------------------------------------------------

// The text PyArg_Parse's "s" takes from value (with none_ok, "z": None gives
// null), when it takes it without an error: a str whose UTF-8 holds no NUL.
// False otherwise, with no exception set: the caller hands such a call to the
// argument parser, which raises the error in its own words.
inline bool plain_text_argument(PyObject *value, bool none_ok, const char **text) {
    if (value == Py_None && none_ok) {
        *text = nullptr;
        return true;
    }
    if (!PyUnicode_Check(value))
        return false;
    Py_ssize_t size;
    const char *utf8 = PyUnicode_AsUTF8AndSize(value, &size);
    if (!utf8) {
        PyErr_Clear();
        return false;
    }
    if (strlen(utf8) != static_cast<size_t>(size))
        return false;
    *text = utf8;
    return true;
}

// A fastcall's arguments as the tuple and dict (null without keywords) of a
// call by tuple, to hand the call on to the argument parser or to a type's
// own call. False with the exception set.
inline bool tuple_and_dict(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                           PyRef &positional, PyRef &keywords) {
    positional = PyRef::steal(PyTuple_New(nargs));
    if (!positional)
        return false;
    for (Py_ssize_t i = 0; i < nargs; ++i)
        PyTuple_SET_ITEM(positional.get(), i, Py_NewRef(args[i]));
    if (!kwnames || PyTuple_GET_SIZE(kwnames) == 0)
        return true;
    keywords = PyRef::steal(PyDict_New());
    if (!keywords)
        return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i)
        if (PyDict_SetItem(keywords.get(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0)
            return false;
    return true;
}

// The basic type codes (those dbus_message_iter_get_basic reads).
constexpr bool is_basic_code(int code) {
    switch (code) {
    case DBUS_TYPE_BYTE: case DBUS_TYPE_BOOLEAN: case DBUS_TYPE_INT16: case DBUS_TYPE_UINT16:
    case DBUS_TYPE_INT32: case DBUS_TYPE_UINT32: case DBUS_TYPE_INT64: case DBUS_TYPE_UINT64:
    case DBUS_TYPE_DOUBLE: case DBUS_TYPE_STRING: case DBUS_TYPE_OBJECT_PATH:
    case DBUS_TYPE_SIGNATURE: case DBUS_TYPE_UNIX_FD:
        return true;
    default:
        return false;
    }
}

// ---- names, paths and signatures (validation.cpp) ---------------------------

bool check_object_path(const char *path);
// Whether libdbus takes text as a signature (single: of one complete type);
// false with ValueError(invalid_message), or MemoryError when libdbus ran out
// of memory checking it.
bool check_signature(const char *text, const char *invalid_message);
bool check_single_signature(const char *text, const char *invalid_message);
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
// Removes obj's entry on deallocation; it cannot fail, even out of memory.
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

// An instance of type, a str subtype laid out as str's own (String,
// ObjectPath, Signature), holding length characters of ASCII text, as str's
// constructor makes it from a str; any field of the subtype's own is zero.
// Null with the exception set.
PyObject *new_ascii_str(PyTypeObject *type, const char *text, Py_ssize_t length);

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

// The Message object of the right subclass for msg (null when it cannot be
// made, which drops msg).
PyObject *wrap_dbus_message(MessageRef msg);
// The message's handle, or null with the unusable-message DBusException set.
DBusMessage *usable_message(MessageObject *self);
// The handle of a message argument of the send calls, or null with TypeError,
// the unusable-message DBusException, or ValueError for a message that lacks a
// header field its type requires.
DBusMessage *sendable_message(PyObject *obj);

PyObject *message_append(MessageObject *self, PyObject *const *args, Py_ssize_t nargs,
                         PyObject *kwnames);
PyObject *message_guess_signature(PyObject *unused, PyObject *args);
PyObject *message_get_args_list(MessageObject *self, PyObject *args, PyObject *kwargs);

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
// A _LibDBusConnection that takes conn over; null (conn left with the caller)
// when it cannot be made.
PyObject *new_lib_dbus_connection(ConnectionRef &conn);
// The free function of the Python objects libdbus holds for the module.
void release_handler_data(void *data);
// libdbus's notification of a pending call's reply, and its body.
void reply_notify(native::CallbackEntry &, DBusPendingCall *pending, void *handler_list);
inline constexpr auto reply_notify_cb = native::callback<reply_notify>;
PyObject *new_pending_call();  // holding no pending call yet
PyObject *connection_add_message_filter(ConnectionObject *self, PyObject *callable);
PyObject *connection_remove_message_filter(ConnectionObject *self, PyObject *callable);
PyObject *connection_register_object_path(ConnectionObject *self, PyObject *args,
                                          PyObject *kwargs);
PyObject *connection_unregister_object_path(ConnectionObject *self, PyObject *args,
                                            PyObject *kwargs);
PyObject *connection_list_exported_child_objects(ConnectionObject *self, PyObject *args,
                                                 PyObject *kwargs);
DBusConnection *connection_handle(ConnectionObject *self);  // never null

}  // namespace relay
