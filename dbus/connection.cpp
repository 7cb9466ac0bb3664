// _relaycore.Connection: one libdbus connection, opened from an address, a bus
// type or a server's new connection; sending and the connection queries.
#include "relaycore.h"

#include <cmath>
#include <type_traits>

namespace relay {

using native::GilRelease;

namespace {

ConnectionObject *as_connection(PyObject *self) { return reinterpret_cast<ConnectionObject *>(self); }

DBusConnection *require_conn(PyObject *self) {
    DBusConnection *conn = as_connection(self)->conn;
    if (!conn)
        fatal_null_handle("self->conn");
    return conn;
}

void close_and_unref(DBusConnection *conn) {
    GilRelease unlocked;
    dbus_connection_close(conn);
    dbus_connection_unref(conn);
}

// ---- allocation and deallocation ------------------------------------------------

PyObject *connection_new(PyTypeObject *cls, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"address", "mainloop", nullptr};
    PyObject *address, *mainloop = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O", const_cast<char **>(kwlist), &address,
                                     &mainloop))
        return nullptr;

    DBusConnection *conn;
    if (Py_IS_TYPE(address, &LibDBusConnectionType)) {
        DBusConnection *wrapped = reinterpret_cast<LibDBusConnectionObject *>(address)->conn;
        if (!wrapped)
            fatal_null_handle("wrapper->conn");
        conn = dbus_connection_ref(wrapped);
        if (!conn)
            fatal_null_handle("conn");
    } else if (PyBytes_Check(address) || PyUnicode_Check(address)) {
        PyRef encoded;
        const char *text;
        if (PyBytes_Check(address)) {
            text = PyBytes_AS_STRING(address);
        } else {
            encoded = PyRef::steal(PyUnicode_AsUTF8String(address));
            if (!encoded)
                return nullptr;
            text = PyBytes_AS_STRING(encoded.get());
        }
        DBusError error;
        dbus_error_init(&error);
        {
            GilRelease unlocked;
            conn = dbus_connection_open_private(text, &error);
        }
        if (!conn)
            return raise_from_dbus_error(&error);
    } else {
        return native::fail<PyObject *>(PyExc_TypeError, "connection or str expected");
    }

    void *data;
    {
        GilRelease unlocked;
        data = dbus_connection_get_data(conn, connection_slot);
    }
    bool failed;
    PyRef existing = PyRef::steal(slot_target(data, &failed));
    if (failed || existing) {
        // Another object owns this connection: leave it open.
        if (!failed)
            PyErr_SetString(PyExc_AssertionError,
                            "Newly created D-Bus connection already has a Connection instance "
                            "associated with it");
        GilRelease unlocked;
        dbus_connection_unref(conn);
        return nullptr;
    }

    PyRef loop = PyRef::borrow(mainloop && mainloop != Py_None ? mainloop : default_main_loop);
    PyRef self = PyRef::steal(cls->tp_alloc(cls, 0));
    if (!self) {
        close_and_unref(conn);
        return nullptr;
    }
    ConnectionObject *c = as_connection(self.get());
    c->conn = nullptr;
    c->has_mainloop = loop ? 1 : 0;
    c->weaklist = nullptr;
    c->filters = PyList_New(0);
    c->object_paths = PyDict_New();
    PyRef ref;
    if (c->filters && c->object_paths)
        ref = PyRef::steal(PyWeakref_NewRef(self.get(), nullptr));
    if (!ref) {
        self.reset();
        close_and_unref(conn);
        return nullptr;
    }
    dbus_bool_t stored;
    {
        GilRelease unlocked;
        stored = dbus_connection_set_data(conn, connection_slot, ref.get(), release_handler_data);
    }
    if (!stored) {
        self.reset();
        close_and_unref(conn);
        return PyErr_NoMemory();
    }
    (void)ref.release();  // libdbus owns it now
    c->conn = conn;
    if (c->has_mainloop && !set_up_connection_main_loop(loop.get(), self.get()))
        return nullptr;  // the deallocator closes the connection
    return self.release();
}

int connection_init(PyObject *, PyObject *, PyObject *) { return 0; }

void connection_dealloc(PyObject *self) {
    ConnectionObject *c = as_connection(self);
    PyObject *saved = PyErr_GetRaisedException();
    if (c->weaklist)
        PyObject_ClearWeakRefs(self);
    Py_CLEAR(c->filters);
    Py_CLEAR(c->object_paths);
    if (DBusConnection *conn = c->conn) {
        {
            GilRelease unlocked;
            dbus_connection_close(conn);
        }
        c->conn = nullptr;
        dbus_connection_unref(conn);
    }
    PyErr_SetRaisedException(saved);
    Py_TYPE(self)->tp_free(self);
}

// ---- methods ---------------------------------------------------------------------

PyObject *require_main_loop(PyObject *self, PyObject *) {
    if (!as_connection(self)->has_mainloop)
        return native::fail<PyObject *>(PyExc_RuntimeError, kMainLoopRequired);
    Py_RETURN_NONE;
}

PyObject *close(PyObject *self, PyObject *) {
    if (DBusConnection *conn = as_connection(self)->conn) {
        GilRelease unlocked;
        dbus_connection_close(conn);
    }
    Py_RETURN_NONE;
}

PyObject *flush(PyObject *self, PyObject *) {
    DBusConnection *conn = require_conn(self);
    {
        GilRelease unlocked;
        dbus_connection_flush(conn);
    }
    Py_RETURN_NONE;
}

template <dbus_bool_t (*query)(DBusConnection *)>
PyObject *bool_query(PyObject *self, PyObject *) {
    DBusConnection *conn = require_conn(self);
    dbus_bool_t result;
    {
        GilRelease unlocked;
        result = query(conn);
    }
    return PyBool_FromLong(result);
}

template <void (*set)(DBusConnection *, dbus_bool_t)>
PyObject *flag_setter(PyObject *self, PyObject *args, const char *format) {
    int value;
    if (!PyArg_ParseTuple(args, format, &value))
        return nullptr;
    DBusConnection *conn = require_conn(self);
    {
        GilRelease unlocked;
        set(conn, value ? TRUE : FALSE);
    }
    Py_RETURN_NONE;
}

PyObject *set_exit_on_disconnect(PyObject *self, PyObject *args) {
    return flag_setter<dbus_connection_set_exit_on_disconnect>(self, args,
                                                               "i:set_exit_on_disconnect");
}

PyObject *set_allow_anonymous(PyObject *self, PyObject *args) {
    return flag_setter<dbus_connection_set_allow_anonymous>(self, args, "i");
}

// A number libdbus may not know (the descriptor, the peer's uid or pid): None then.
template <typename T, dbus_bool_t (*query)(DBusConnection *, T *)>
PyObject *optional_number_query(PyObject *self, PyObject *) {
    DBusConnection *conn = require_conn(self);
    T number;
    dbus_bool_t ok;
    {
        GilRelease unlocked;
        ok = query(conn, &number);
    }
    if (!ok)
        Py_RETURN_NONE;
    if constexpr (std::is_signed_v<T>)
        return PyLong_FromLong(number);
    else
        return PyLong_FromUnsignedLong(number);
}

DBusMessage *message_argument(PyObject *msg) {
    if (!PyObject_TypeCheck(msg, &MessageType)) {
        PyErr_SetString(PyExc_TypeError, "A dbus.lowlevel.Message instance is required");
        return nullptr;
    }
    return usable_message(msg);
}

// Seconds to libdbus milliseconds. libdbus aborts on anything below -1.
bool timeout_ms(double seconds, int *ms) {
    if (std::isnan(seconds)) {
        PyErr_SetString(PyExc_ValueError, "Timeout must not be NaN");
        return false;
    }
    if (seconds < 0) {
        *ms = -1;
        return true;
    }
    if (seconds > 2147483.647) {
        PyErr_SetString(PyExc_ValueError, "Timeout too long");
        return false;
    }
    *ms = static_cast<int>(seconds * 1000.0);
    return true;
}

PyObject *send_message(PyObject *self, PyObject *args) {
    PyObject *obj;
    if (!PyArg_ParseTuple(args, "O", &obj))
        return nullptr;
    DBusConnection *conn = require_conn(self);
    DBusMessage *msg = message_argument(obj);
    if (!msg)
        return nullptr;
    dbus_uint32_t serial;
    dbus_bool_t ok;
    {
        GilRelease unlocked;
        ok = dbus_connection_send(conn, msg, &serial);
    }
    if (!ok)
        return PyErr_NoMemory();
    return PyLong_FromUnsignedLong(serial);
}

void drop_pending(DBusPendingCall *pending) {
    GilRelease unlocked;
    dbus_pending_call_cancel(pending);
    dbus_pending_call_unref(pending);
}

PyObject *send_message_with_reply(PyObject *self, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"msg", "reply_handler", "timeout_s", "require_main_loop",
                                   nullptr};
    PyObject *obj, *handler;
    double timeout = -1.0;
    int require = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|di:send_message_with_reply",
                                     const_cast<char **>(kwlist), &obj, &handler, &timeout,
                                     &require))
        return nullptr;
    DBusConnection *conn = require_conn(self);
    if (require && !as_connection(self)->has_mainloop)
        return native::fail<PyObject *>(PyExc_RuntimeError, kMainLoopRequired);
    DBusMessage *msg = message_argument(obj);
    if (!msg)
        return nullptr;
    int ms;
    if (!timeout_ms(timeout, &ms))
        return nullptr;
    DBusPendingCall *pending = nullptr;
    dbus_bool_t ok;
    {
        GilRelease unlocked;
        ok = dbus_connection_send_with_reply(conn, msg, &pending, ms);
    }
    if (!ok)
        return PyErr_NoMemory();
    if (!pending)
        return raise_dbus_exception("Connection is disconnected - unable to make method call");

    PyRef list = PyRef::steal(PyList_New(1));
    PyRef call;
    if (list) {
        PyList_SET_ITEM(list.get(), 0, Py_NewRef(handler));
        call = PyRef::steal(new_pending_call(nullptr));
    }
    if (!call) {
        drop_pending(pending);
        return nullptr;
    }
    {
        GilRelease unlocked;
        ok = dbus_pending_call_set_notify(pending, reply_notify_cb, list.get(),
                                          release_handler_data);
    }
    if (!ok) {
        drop_pending(pending);
        return PyErr_NoMemory();
    }
    Py_INCREF(list.get());  // the reference libdbus now holds as notify data
    if (dbus_pending_call_get_completed(pending))
        reply_notify_cb(pending, list.get());
    reinterpret_cast<PendingCallObject *>(call.get())->pending = pending;
    return call.release();
}

PyObject *send_message_with_reply_and_block(PyObject *self, PyObject *args) {
    PyObject *obj;
    double timeout = -1.0;
    if (!PyArg_ParseTuple(args, "O|d:send_message_with_reply_and_block", &obj, &timeout))
        return nullptr;
    DBusConnection *conn = require_conn(self);
    DBusMessage *msg = message_argument(obj);
    if (!msg)
        return nullptr;
    int ms;
    if (!timeout_ms(timeout, &ms))
        return nullptr;
    DBusError error;
    dbus_error_init(&error);
    DBusMessage *reply;
    {
        GilRelease unlocked;
        reply = dbus_connection_send_with_reply_and_block(conn, msg, ms, &error);
    }
    if (!reply)
        return raise_from_dbus_error(&error);
    return wrap_dbus_message(reply);
}

PyObject *get_unique_name(PyObject *self, PyObject *) {
    DBusConnection *conn = require_conn(self);
    const char *name;
    {
        GilRelease unlocked;
        name = dbus_bus_get_unique_name(conn);
    }
    if (!name)
        return raise_dbus_exception("This connection has no unique name yet");
    return PyUnicode_FromString(name);
}

PyObject *set_unique_name(PyObject *self, PyObject *args) {
    const char *name;
    if (!PyArg_ParseTuple(args, "s:set_unique_name", &name))
        return nullptr;
    DBusConnection *conn = require_conn(self);
    if (const char *old = dbus_bus_get_unique_name(conn))
        return native::fail<PyObject *>(PyExc_ValueError,
                                        "This connection already has a unique name: '%s'", old);
    if (!dbus_bus_set_unique_name(conn, name))
        return PyErr_NoMemory();
    Py_RETURN_NONE;
}

PyObject *new_for_bus(PyObject *cls, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"address_or_type", "mainloop", nullptr};
    PyObject *first = nullptr, *mainloop = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO", const_cast<char **>(kwlist), &first,
                                     &mainloop))
        return nullptr;
    auto *type = reinterpret_cast<PyTypeObject *>(cls);
    if (first && PyUnicode_Check(first)) {
        PyRef self = PyRef::steal(connection_new(type, args, kwargs));
        if (!self)
            return nullptr;
        DBusError error;
        dbus_error_init(&error);
        dbus_bool_t ok;
        {
            GilRelease unlocked;
            ok = dbus_bus_register(as_connection(self.get())->conn, &error);
        }
        if (!ok)
            return raise_from_dbus_error(&error);
        return self.release();
    }
    long bus_type = DBUS_BUS_SESSION;
    if (first) {
        if (!PyLong_Check(first))
            return native::fail<PyObject *>(PyExc_TypeError,
                                            "A string address or an integer bus type is required");
        bus_type = PyLong_AsLong(first);
        if (bus_type == -1 && PyErr_Occurred())
            return nullptr;
        if (bus_type < 0 || bus_type > 2)
            return native::fail<PyObject *>(PyExc_ValueError, "Unknown bus type %ld", bus_type);
    }
    DBusError error;
    dbus_error_init(&error);
    DBusConnection *conn;
    {
        GilRelease unlocked;
        conn = dbus_bus_get_private(static_cast<DBusBusType>(bus_type), &error);
    }
    if (!conn)
        return raise_from_dbus_error(&error);
    PyRef wrapper = PyRef::steal(new_lib_dbus_connection(conn));
    if (!wrapper) {
        close_and_unref(conn);
        return nullptr;
    }
    PyRef call_args = PyRef::steal(PyTuple_Pack(2, wrapper.get(), mainloop ? mainloop : Py_None));
    PyRef call_kwargs = PyRef::steal(PyDict_New());
    PyRef self;
    if (call_args && call_kwargs)
        self = PyRef::steal(connection_new(type, call_args.get(), call_kwargs.get()));
    if (!self) {
        // The wrapper holds the last reference to a private connection, which
        // libdbus refuses to drop while it is still open.
        GilRelease unlocked;
        dbus_connection_close(conn);
    }
    return self.release();
}

PyMethodDef connection_methods[] = {
    NOARGS("_require_main_loop", require_main_loop),
    NOARGS("close", close),
    NOARGS("flush", flush),
    NOARGS("get_is_connected", bool_query<dbus_connection_get_is_connected>),
    NOARGS("get_is_authenticated", bool_query<dbus_connection_get_is_authenticated>),
    VARARGS("set_exit_on_disconnect", set_exit_on_disconnect),
    NOARGS("get_unix_fd", (optional_number_query<int, dbus_connection_get_unix_fd>)),
    NOARGS("get_peer_unix_user",
           (optional_number_query<unsigned long, dbus_connection_get_unix_user>)),
    NOARGS("get_peer_unix_process_id",
           (optional_number_query<unsigned long, dbus_connection_get_unix_process_id>)),
    {"add_message_filter", connection_add_message_filter, METH_O, nullptr},
    KEYWORDS("_register_object_path", connection_register_object_path),
    {"remove_message_filter", connection_remove_message_filter, METH_O, nullptr},
    VARARGS("send_message", send_message),
    KEYWORDS("send_message_with_reply", send_message_with_reply),
    VARARGS("send_message_with_reply_and_block", send_message_with_reply_and_block),
    KEYWORDS("_unregister_object_path", connection_unregister_object_path),
    KEYWORDS("list_exported_child_objects", connection_list_exported_child_objects),
    {"_new_for_bus", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(new_for_bus)),
     METH_VARARGS | METH_KEYWORDS | METH_CLASS, nullptr},
    NOARGS("get_unique_name", get_unique_name),
    VARARGS("set_unique_name", set_unique_name),
    VARARGS("set_allow_anonymous", set_allow_anonymous),
    {nullptr, nullptr, 0, nullptr},
};

// ---- _LibDBusConnection ----------------------------------------------------------------

void lib_dbus_connection_dealloc(PyObject *self) {
    auto *w = reinterpret_cast<LibDBusConnectionObject *>(self);
    PyObject *saved = PyErr_GetRaisedException();
    DBusConnection *conn = w->conn;
    w->conn = nullptr;
    if (conn)
        dbus_connection_unref(conn);
    PyErr_SetRaisedException(saved);
    PyObject_Free(self);
}

}  // namespace

DBusConnection *connection_handle(PyObject *self) { return require_conn(self); }

PyObject *connection_for_dbus_connection(DBusConnection *conn) {
    void *data;
    {
        GilRelease unlocked;
        data = dbus_connection_get_data(conn, connection_slot);
    }
    bool failed;
    PyObject *target = slot_target(data, &failed);
    if (failed)
        return nullptr;
    if (!target || !PyObject_TypeCheck(target, &ConnectionType)) {
        Py_XDECREF(target);
        return native::fail<PyObject *>(
            PyExc_AssertionError,
            "D-Bus connection does not have a Connection instance associated with it");
    }
    return target;
}

PyObject *new_lib_dbus_connection(DBusConnection *conn) {
    auto *w = PyObject_New(LibDBusConnectionObject, &LibDBusConnectionType);
    if (!w)
        return nullptr;
    w->conn = conn;
    return reinterpret_cast<PyObject *>(w);
}

void release_handler_data(void *data) {
    if (!data)
        return;
    native::GilAcquire locked;
    Py_DECREF(static_cast<PyObject *>(data));
}

PyTypeObject ConnectionType = [] {
    PyTypeObject t = blank_type();
    t.tp_name = "_relaycore.Connection";
    t.tp_basicsize = sizeof(ConnectionObject);
    t.tp_dealloc = connection_dealloc;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    t.tp_doc = "_relaycore.Connection(address, mainloop=None)\n\nA D-Bus connection.\n";
    t.tp_weaklistoffset = offsetof(ConnectionObject, weaklist);
    t.tp_methods = connection_methods;
    t.tp_init = connection_init;
    t.tp_new = connection_new;
    return t;
}();

PyTypeObject LibDBusConnectionType = [] {
    PyTypeObject t = blank_type();
    t.tp_name = "_relaycore._LibDBusConnection";
    t.tp_basicsize = sizeof(LibDBusConnectionObject);
    t.tp_dealloc = lib_dbus_connection_dealloc;
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc = "A libdbus connection not yet wrapped by a Connection.\n\nMade only by the "
               "module itself; its one use is to be passed to the Connection constructor in "
               "place of an address.\n";
    return t;
}();

}  // namespace relay
