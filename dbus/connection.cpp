// _relaycore.Connection: one libdbus connection, opened from an address, a bus
// type or a server's new connection; sending and the connection queries.
#include "relaycore.h"

#include <cmath>
#include <type_traits>

namespace relay {

using native::GilRelease;

namespace {

// Opens or adopts a libdbus connection, ties it to a Python object, and offers sending and state
// queries on it. The object owns the connection, while the connection's data slot holds a weak
// reference back, which connection_for_dbus_connection follows when a callback has just the
// DBusConnection. connection_new makes that link, and new_for_bus goes through it too, with an
// address or with a _LibDBusConnection wrapper. Private connections must be closed before their
// last reference goes, which shapes the failure paths and the deallocator.
DBusConnection *require_conn(ConnectionObject *self) {
    DBusConnection *conn = self->conn.get();
    if (!conn)
        fatal_null_handle("self->conn");
    return conn;
}

// A private connection must be closed before its last reference goes.
void close_and_drop(ConnectionRef &conn) {
    GilRelease unlocked;
    dbus_connection_close(conn.get());
    conn.reset();
}

// ---- allocation and deallocation ------------------------------------------------

// The libdbus connection an address or a _LibDBusConnection stands for, or an
// empty holder with the exception set.
ConnectionRef open_connection(PyObject *address) {
    // The exact type test is enough, because LibDBusConnectionType does not allow subclasses.
    if (Py_IS_TYPE(address, &LibDBusConnectionType)) {
        DBusConnection *wrapped = reinterpret_cast<LibDBusConnectionObject *>(address)->conn.get();
        if (!wrapped)
            fatal_null_handle("wrapper->conn");
        // The new holder has its own reference beside the wrapper's, so the wrapper can be freed
        // without affecting the Connection.
        ConnectionRef conn = ConnectionRef::borrow(wrapped);
        if (!conn)
            fatal_null_handle("conn");
        return conn;
    }
    if (!PyBytes_Check(address) && !PyUnicode_Check(address)) {
        PyErr_SetString(PyExc_TypeError, "connection or str expected");
        return ConnectionRef();
    }
    // Both branches end with a bytes object held by encoded, which keeps the address buffer alive
    // while the lock is released below.
    PyRef encoded = PyBytes_Check(address) ? PyRef::borrow(address)
                                           : PyRef::steal(PyUnicode_AsUTF8String(address));
    if (!encoded)
        return ConnectionRef();
    ErrorScope error;
    ConnectionRef conn;
    {
        GilRelease unlocked;
        // Opening may block on the transport, so other Python threads are let run. A private
        // connection is not shared with other users of libdbus in the process, which is why the
        // deallocator may close it.
        conn.reset(dbus_connection_open_private(PyBytes_AS_STRING(encoded.get()), error.get()));
    }
    if (!conn)
        raise_from_dbus_error(error);
    return conn;
}

PyObject *connection_new(PyTypeObject *cls, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"address", "mainloop", nullptr};
    PyObject *address, *mainloop = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O", kwlist, &address,
                                     &mainloop))
        return nullptr;
    ConnectionRef conn = open_connection(address);
    if (!conn)
        return nullptr;

    void *data;
    {
        GilRelease unlocked;
        // One libdbus connection may have just one Connection: the slot can name only one object,
        // and two would each close the connection when deallocated.
        data = dbus_connection_get_data(conn.get(), connection_slot);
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
        conn.reset();
        return nullptr;
    }

    // Both an omitted mainloop and an explicit None select the default main loop. If that is unset
    // too, loop is empty and has_mainloop becomes 0, which later makes the methods that need a
    // loop raise RuntimeError.
    PyRef loop = PyRef::borrow(mainloop && mainloop != Py_None ? mainloop : default_main_loop);
    PyRef self = PyRef::steal(cls->tp_alloc(cls, 0));
    if (!self) {
        close_and_drop(conn);
        return nullptr;
    }
    auto *c = reinterpret_cast<ConnectionObject *>(self.get());
    // tp_alloc gives zeroed memory, not a constructed holder. This has to come before any failure
    // that drops self, because the deallocator reads and destroys c->conn.
    std::construct_at(&c->conn);
    c->has_mainloop = loop ? 1 : 0;
    c->weaklist = nullptr;
    c->filters = PyList_New(0);
    c->object_paths = PyDict_New();
    PyRef ref;
    // A weak reference, because a strong one would form a cycle through libdbus: the object owns
    // the connection, and the connection would keep the object alive, so neither would be freed.
    if (c->filters && c->object_paths)
        ref = PyRef::steal(PyWeakref_NewRef(self.get(), nullptr));
    if (!ref) {
        // c->conn is still empty here, so the deallocator closes nothing and close_and_drop does
        // it once.
        self.reset();
        close_and_drop(conn);
        return nullptr;
    }
    dbus_bool_t stored;
    {
        GilRelease unlocked;
        // libdbus calls release_handler_data when it discards the slot's value. If storing fails
        // it has taken nothing, and ref drops the weak reference itself.
        stored = dbus_connection_set_data(conn.get(), connection_slot, ref.get(),
                                          release_handler_data);
    }
    if (!stored) {
        self.reset();
        close_and_drop(conn);
        return PyErr_NoMemory();
    }
    (void)ref.release();  // libdbus owns it now
    // From here on the object owns the connection, so a failure needs no close_and_drop, just the
    // release of self.
    c->conn = std::move(conn);
    if (c->has_mainloop && !set_up_connection_main_loop(loop.get(), self.get()))
        return nullptr;  // the deallocator closes the connection
    return self.release();
}

// All set-up is done in connection_new. Accepting any arguments lets a subclass pass its own on
// through super().__init__, and calling it again opens nothing.
int connection_init(PyObject *, PyObject *, PyObject *) { return 0; }

void connection_dealloc(ConnectionObject *c) {
    // Deallocation can happen while an exception is on its way out, as when new_for_bus fails to
    // register and drops self. Saving it keeps the callbacks and destructors below from replacing
    // it.
    PyObject *saved = PyErr_GetRaisedException();
    // Weak references go first, while the object is still whole. This also kills the one in the
    // connection's slot, so a callback run by the close below can no longer reach this object.
    if (c->weaklist)
        PyObject_ClearWeakRefs(reinterpret_cast<PyObject *>(c));
    // Py_CLEAR sets the field to null before dropping the reference, and the lookups in
    // connection-handlers.cpp accept null for both containers.
    Py_CLEAR(c->filters);
    Py_CLEAR(c->object_paths);
    // Null when connection_new failed before handing the connection over; there is then nothing to
    // close.
    if (DBusConnection *conn = c->conn.get()) {
        GilRelease unlocked;
        dbus_connection_close(conn);
    }
    c->conn.reset();  // the last drop, with the lock held
    std::destroy_at(&c->conn);
    PyErr_SetRaisedException(saved);
    // tp_free rather than a fixed function, since the object may be an instance of a subclass
    // allocated by its own tp_alloc.
    Py_TYPE(c)->tp_free(c);
}

// ---- methods ---------------------------------------------------------------------

PyObject *require_main_loop(ConnectionObject *self) {
    if (!self->has_mainloop)
        return native::fail<PyObject *>(PyExc_RuntimeError, kMainLoopRequired);
    Py_RETURN_NONE;
}

PyObject *close_connection(ConnectionObject *self) {
    // The reference is kept after closing, so later queries still have a valid handle and simply
    // report a disconnected connection. The deallocator closes again, which libdbus accepts.
    if (DBusConnection *conn = self->conn.get()) {
        GilRelease unlocked;
        dbus_connection_close(conn);
    }
    Py_RETURN_NONE;
}

PyObject *flush(ConnectionObject *self) {
    DBusConnection *conn = require_conn(self);
    {
        GilRelease unlocked;
        // Blocks until the outgoing queue has been written or the connection is lost, hence the
        // release of the lock.
        dbus_connection_flush(conn);
    }
    Py_RETURN_NONE;
}

// The libdbus function is a template argument, so each query becomes a separate function that the
// method table can name.
template <dbus_bool_t (*query)(DBusConnection *)>
PyObject *bool_query(ConnectionObject *self) {
    DBusConnection *conn = require_conn(self);
    dbus_bool_t result;
    {
        GilRelease unlocked;
        result = query(conn);
    }
    return PyBool_FromLong(result);
}

template <void (*set)(DBusConnection *, dbus_bool_t)>
PyObject *flag_setter(ConnectionObject *self, PyObject *args, const char *format) {
    // Parsed as an int and reduced to TRUE or FALSE, so 2 is passed on as TRUE. format also
    // carries the method name used in argument errors, where one is given.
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

PyObject *set_exit_on_disconnect(ConnectionObject *self, PyObject *args) {
    return flag_setter<dbus_connection_set_exit_on_disconnect>(self, args,
                                                               "i:set_exit_on_disconnect");
}

PyObject *set_allow_anonymous(ConnectionObject *self, PyObject *args) {
    return flag_setter<dbus_connection_set_allow_anonymous>(self, args, "i");
}

// A number libdbus may not know (the descriptor, the peer's uid or pid): None then.
template <typename T, dbus_bool_t (*query)(DBusConnection *, T *)>
PyObject *optional_number_query(ConnectionObject *self) {
    DBusConnection *conn = require_conn(self);
    T number;
    dbus_bool_t ok;
    {
        GilRelease unlocked;
        // number is left unset when the query fails, so it must not be read before ok has been
        // tested.
        ok = query(conn, &number);
    }
    if (!ok)
        Py_RETURN_NONE;
    // A uid or pid is converted as unsigned. Where long has 32 bits, the uid 4294967294 would
    // otherwise come out as -2.
    if constexpr (std::is_signed_v<T>)
        return PyLong_FromLong(number);
    else
        return PyLong_FromUnsignedLong(number);
}

// Seconds to libdbus milliseconds. libdbus aborts on anything below -1.
bool timeout_ms(double seconds, int *ms) {
    // NaN has to be caught first: it fails both comparisons below and would reach the cast to int,
    // which is undefined for it.
    if (std::isnan(seconds)) {
        PyErr_SetString(PyExc_ValueError, "Timeout must not be NaN");
        return false;
    }
    // Any negative value becomes exactly -1, which selects libdbus's default timeout. -0.5 thus
    // gives -1, where plain scaling would give -500.
    if (seconds < 0) {
        *ms = -1;
        return true;
    }
    // The limit is the largest 32-bit int counted in milliseconds. 2.5 gives 2500 and 0.0004 is
    // cut to 0, while 2147483.648 is refused because its product would not fit.
    if (seconds > 2147483.647) {
        PyErr_SetString(PyExc_ValueError, "Timeout too long");
        return false;
    }
    *ms = static_cast<int>(seconds * 1000.0);
    return true;
}

// What a send that waits for a reply checks first: the message, then the
// timeout, which becomes *ms.
DBusMessage *sendable_message_and_timeout(PyObject *obj, double timeout, int *ms) {
    DBusMessage *msg = sendable_message(obj);
    return msg && timeout_ms(timeout, ms) ? msg : nullptr;
}

PyObject *send_message(ConnectionObject *self, PyObject *args) {
    PyObject *obj;
    if (!PyArg_ParseTuple(args, "O", &obj))
        return nullptr;
    DBusConnection *conn = require_conn(self);
    DBusMessage *msg = sendable_message(obj);
    if (!msg)
        return nullptr;
    dbus_uint32_t serial;
    dbus_bool_t ok;
    {
        GilRelease unlocked;
        // This queues the message without waiting for it to be written. A false result therefore
        // means lack of memory, and success does not show that the message arrived. The serial is
        // what a later reply refers to.
        ok = dbus_connection_send(conn, msg, &serial);
    }
    if (!ok)
        return PyErr_NoMemory();
    return PyLong_FromUnsignedLong(serial);
}

void drop_pending(PendingCallRef &pending) {
    GilRelease unlocked;
    // Cancelling comes before the reference is dropped, because the connection also tracks the
    // call while it waits for the reply.
    dbus_pending_call_cancel(pending.get());
    pending.reset();
}

// The arguments of send_message_with_reply ("OO|di"): the usual call, a
// message and a handler by position, is read here; any other goes to the
// argument parser, which words its errors.
bool send_with_reply_arguments(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                               PyObject **obj, PyObject **handler, double *timeout,
                               int *require) {
    *timeout = -1.0;
    *require = 0;
    // A third positional argument or any keyword fails this test: (msg, handler, 2.5) has nargs 3,
    // and (msg, handler, timeout_s=2.5) has nargs 2 but one name in kwnames. On the short path the
    // defaults set above stand.
    if (nargs == 2 && (!kwnames || PyTuple_GET_SIZE(kwnames) == 0)) {
        *obj = args[0];
        *handler = args[1];
        return true;
    }
    PyRef positional, keywords;
    // Rebuilds the tuple and dict that PyArg_ParseTupleAndKeywords needs from the fastcall array.
    if (!tuple_and_dict(args, nargs, kwnames, positional, keywords))
        return false;
    static const char *kwlist[] = {"msg", "reply_handler", "timeout_s", "require_main_loop",
                                   nullptr};
    // The objects parsed stay referenced by the call's own arguments.
    return PyArg_ParseTupleAndKeywords(positional.get(), keywords.get(),
                                       "OO|di:send_message_with_reply", kwlist, obj, handler,
                                       timeout, require);
}

PyObject *send_message_with_reply(ConnectionObject *self, PyObject *const *args,
                                  Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *obj, *handler;
    double timeout;
    int require;
    if (!send_with_reply_arguments(args, nargs, kwnames, &obj, &handler, &timeout, &require))
        return nullptr;
    DBusConnection *conn = require_conn(self);
    if (require && !self->has_mainloop)
        return native::fail<PyObject *>(PyExc_RuntimeError, kMainLoopRequired);
    int ms;
    // msg belongs to the Python message object, which the call's arguments keep alive while the
    // lock is released.
    DBusMessage *msg = sendable_message_and_timeout(obj, timeout, &ms);
    if (!msg)
        return nullptr;
    // The handler list and the PendingCall are made first, so that sending
    // and setting the notify function share one release of the lock.
    PyRef list = PyRef::steal(PyList_New(1));
    if (!list)
        return nullptr;
    // PyList_SET_ITEM takes over a reference, so the borrowed handler needs a new one.
    PyList_SET_ITEM(list.get(), 0, Py_NewRef(handler));
    PyRef call = PyRef::steal(new_pending_call());
    if (!call)
        return nullptr;
    PendingCallRef pending;
    dbus_bool_t ok, notified = FALSE;
    {
        GilRelease unlocked;
        // libdbus reports a disconnected connection as success with no pending call, so ok and
        // pending have to be tested separately.
        ok = dbus_connection_send_with_reply(conn, msg, pending.out(), ms);
        if (ok && pending)
            notified = dbus_pending_call_set_notify(pending.get(), reply_notify_cb, list.get(),
                                                    release_handler_data);
    }
    if (!ok)
        return PyErr_NoMemory();
    if (!pending)
        return raise_dbus_exception("Connection is disconnected - unable to make method call");
    if (!notified) {
        drop_pending(pending);
        return PyErr_NoMemory();
    }
    // Taking this after the call is sound because pending is still held here: libdbus runs
    // release_handler_data for the list when the pending call is finalized, which cannot have
    // happened yet. When setting the notify function fails, libdbus keeps no reference and none is
    // taken.
    Py_INCREF(list.get());  // the reference libdbus now holds as notify data
    // Another thread may have dispatched the reply between the send and the setting of the notify
    // function. libdbus does not announce such a completion afterwards, so the callback is run by
    // hand.
    if (dbus_pending_call_get_completed(pending.get()))
        reply_notify_cb(pending.get(), list.get());
    // From here the returned object owns the pending call; the local holder is left empty.
    reinterpret_cast<PendingCallObject *>(call.get())->pending = std::move(pending);
    return call.release();
}

PyObject *send_message_with_reply_and_block(ConnectionObject *self, PyObject *args) {
    PyObject *obj;
    double timeout = -1.0;
    if (!PyArg_ParseTuple(args, "O|d:send_message_with_reply_and_block", &obj, &timeout))
        return nullptr;
    DBusConnection *conn = require_conn(self);
    int ms;
    DBusMessage *msg = sendable_message_and_timeout(obj, timeout, &ms);
    if (!msg)
        return nullptr;
    ErrorScope error;
    MessageRef reply;
    {
        GilRelease unlocked;
        // Other Python threads run while this one waits. An error reply from the peer is turned
        // into error by libdbus and gives no message, so it raises below just like a timeout.
        reply.reset(dbus_connection_send_with_reply_and_block(conn, msg, ms, error.get()));
    }
    if (!reply)
        return raise_from_dbus_error(error);
    return wrap_dbus_message(std::move(reply));
}

PyObject *get_unique_name(ConnectionObject *self) {
    DBusConnection *conn = require_conn(self);
    const char *name;
    {
        GilRelease unlocked;
        // The string belongs to the connection and is copied into a Python str below. It is null
        // until the connection has been registered with a bus or given a name.
        name = dbus_bus_get_unique_name(conn);
    }
    if (!name)
        return raise_dbus_exception("This connection has no unique name yet");
    return PyUnicode_FromString(name);
}

PyObject *set_unique_name(ConnectionObject *self, PyObject *args) {
    const char *name;
    if (!PyArg_ParseTuple(args, "s:set_unique_name", &name))
        return nullptr;
    DBusConnection *conn = require_conn(self);
    // libdbus lets the name be set once. The lock is kept from this test to the call below, so
    // another thread using this method cannot set a name in between.
    if (const char *old = dbus_bus_get_unique_name(conn))
        return native::fail<PyObject *>(PyExc_ValueError,
                                        "This connection already has a unique name: '%s'", old);
    if (!dbus_bus_set_unique_name(conn, name))
        return PyErr_NoMemory();
    Py_RETURN_NONE;
}

PyObject *new_for_bus(PyTypeObject *cls, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"address_or_type", "mainloop", nullptr};
    PyObject *first = nullptr, *mainloop = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO", kwlist, &first,
                                     &mainloop))
        return nullptr;
    // A str is an address and takes the normal constructor route, which does not register with the
    // bus. bytes are not accepted here and end at the TypeError below.
    if (first && PyUnicode_Check(first)) {
        PyRef self = PyRef::steal(connection_new(cls, args, kwargs));
        if (!self)
            return nullptr;
        ErrorScope error;
        dbus_bool_t ok;
        {
            GilRelease unlocked;
            // Registering sends the Hello call and waits for the unique name. If it fails, the
            // release of self closes the connection again.
            ok = dbus_bus_register(reinterpret_cast<ConnectionObject *>(self.get())->conn.get(),
                                   error.get());
        }
        if (!ok)
            return raise_from_dbus_error(error);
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
        // 0, 1 and 2 are the session, system and starter buses. A real -1 passes the error test
        // above and is refused here.
        if (bus_type < 0 || bus_type > 2)
            return native::fail<PyObject *>(PyExc_ValueError, "Unknown bus type %ld", bus_type);
    }
    ErrorScope error;
    ConnectionRef conn;
    {
        GilRelease unlocked;
        // This call also registers with the bus, so unlike the address route no dbus_bus_register
        // follows.
        conn.reset(dbus_bus_get_private(static_cast<DBusBusType>(bus_type), error.get()));
    }
    if (!conn)
        return raise_from_dbus_error(error);
    // conn is moved into the wrapper on the next line; the bare pointer remains for the close in
    // the failure branch, where the wrapper still keeps the connection alive.
    DBusConnection *opened = conn.get();
    PyRef wrapper = PyRef::steal(new_lib_dbus_connection(conn));
    // new_lib_dbus_connection moves from conn only after its allocation has succeeded, so on
    // failure conn still owns the connection.
    if (!wrapper) {
        close_and_drop(conn);
        return nullptr;
    }
    PyRef call_args = PyRef::steal(PyTuple_Pack(2, wrapper.get(), mainloop ? mainloop : Py_None));
    PyRef call_kwargs = PyRef::steal(PyDict_New());
    PyRef self;
    // connection_new is called directly with cls, so a subclass gets an instance of its own type,
    // but its __init__ is not run by this call.
    if (call_args && call_kwargs)
        self = PyRef::steal(connection_new(cls, call_args.get(), call_kwargs.get()));
    if (!self) {
        // The wrapper holds the last reference to a private connection, which
        // libdbus refuses to drop while it is still open.
        GilRelease unlocked;
        dbus_connection_close(opened);
    }
    return self.release();
}

// Filter and object-path methods come from connection-handlers.cpp. send_message_with_reply takes
// its arguments as a bare array, which spares the usual call a tuple.
PyMethodDef connection_methods[] = {
    native::noargs<require_main_loop>("_require_main_loop"),
    native::noargs<close_connection>("close"),
    native::noargs<flush>("flush"),
    native::noargs<bool_query<dbus_connection_get_is_connected>>("get_is_connected"),
    native::noargs<bool_query<dbus_connection_get_is_authenticated>>("get_is_authenticated"),
    native::varargs<set_exit_on_disconnect>("set_exit_on_disconnect"),
    native::noargs<optional_number_query<int, dbus_connection_get_unix_fd>>("get_unix_fd"),
    native::noargs<optional_number_query<unsigned long, dbus_connection_get_unix_user>>(
        "get_peer_unix_user"),
    native::noargs<optional_number_query<unsigned long, dbus_connection_get_unix_process_id>>(
        "get_peer_unix_process_id"),
    native::onearg<connection_add_message_filter>("add_message_filter"),
    native::keywords<connection_register_object_path>("_register_object_path"),
    native::onearg<connection_remove_message_filter>("remove_message_filter"),
    native::varargs<send_message>("send_message"),
    native::fastcall_keywords<send_message_with_reply>("send_message_with_reply"),
    native::varargs<send_message_with_reply_and_block>("send_message_with_reply_and_block"),
    native::keywords<connection_unregister_object_path>("_unregister_object_path"),
    native::keywords<connection_list_exported_child_objects>("list_exported_child_objects"),
    native::keywords<new_for_bus>("_new_for_bus", nullptr, METH_CLASS),
    native::noargs<get_unique_name>("get_unique_name"),
    native::varargs<set_unique_name>("set_unique_name"),
    native::varargs<set_allow_anonymous>("set_allow_anonymous"),
    native::end_of_methods,
};

// ---- _LibDBusConnection ----------------------------------------------------------------

void lib_dbus_connection_dealloc(LibDBusConnectionObject *self) {
    PyObject *saved = PyErr_GetRaisedException();
    // Drops the wrapper's reference without closing. A Connection made from the wrapper has its
    // own and does the closing; if there is none, whoever made the wrapper must close first, as
    // new_for_bus does.
    self->conn.reset();
    std::destroy_at(&self->conn);
    PyErr_SetRaisedException(saved);
    PyObject_Free(self);
}

}  // namespace

// Gives the handler code the same null check the methods here use.
DBusConnection *connection_handle(ConnectionObject *self) { return require_conn(self); }

PyObject *connection_for_dbus_connection(DBusConnection *conn) {
    void *data;
    {
        GilRelease unlocked;
        data = dbus_connection_get_data(conn, connection_slot);
    }
    bool failed;
    // Promotes the slot's weak reference to a strong one, so the Connection stays alive while the
    // caller uses it. The caller owns the returned reference.
    PyRef target = PyRef::steal(slot_target(data, &failed));
    if (failed)
        return nullptr;
    // An empty target covers a connection that has no Connection object, or one whose object has
    // already gone.
    if (!target || !PyObject_TypeCheck(target.get(), &ConnectionType))
        return native::fail<PyObject *>(
            PyExc_AssertionError,
            "D-Bus connection does not have a Connection instance associated with it");
    return target.release();
}

PyObject *new_lib_dbus_connection(ConnectionRef &conn) {
    auto *w = PyObject_New(LibDBusConnectionObject, &LibDBusConnectionType);
    if (!w)
        return nullptr;
    // PyObject_New sets up just the object header, so the holder must be constructed in place
    // before anything reads or destroys it.
    std::construct_at(&w->conn, std::move(conn));
    return reinterpret_cast<PyObject *>(w);
}

void release_handler_data(void *data) {
    if (!data)
        return;
    // libdbus may call this from inside a call made with the interpreter lock released, so the
    // entry has to stand before the reference count is touched.
    native::CallbackEntry entry(native::OnError::unraisable);
    Py_DECREF(static_cast<PyObject *>(data));
}

// tp_weaklistoffset is what lets connection_new create its weak reference to the object.
// Subclassing is allowed, so allocation and freeing go through the type's own slots.
PyTypeObject ConnectionType = native::static_type({
    .tp_name = "_relaycore.Connection",
    .tp_basicsize = sizeof(ConnectionObject),
    .tp_dealloc = native::with_self<connection_dealloc>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "_relaycore.Connection(address, mainloop=None)\n\nA D-Bus connection.\n",
    .tp_weaklistoffset = offsetof(ConnectionObject, weaklist),
    .tp_methods = connection_methods,
    .tp_init = connection_init,
    .tp_new = connection_new,
});

PyTypeObject LibDBusConnectionType = native::static_type({
    .tp_name = "_relaycore._LibDBusConnection",
    .tp_basicsize = sizeof(LibDBusConnectionObject),
    .tp_dealloc = native::with_self<lib_dbus_connection_dealloc>,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "A libdbus connection not yet wrapped by a Connection.\n\nMade only by the "
              "module itself; its one use is to be passed to the Connection constructor in "
              "place of an address.\n",
});

}  // namespace relay
