// _relaycore._Server: listens on an address and hands each new peer connection,
// as an object of the chosen Connection class, to _on_new_connection.
#include "relaycore.h"

#include <vector>

namespace relay {

using native::GilRelease;

namespace {

// Raised when the caller passes no main loop and no default one has been set.
constexpr const char kServerNeedsMainLoop[] =
    "To run a D-Bus server, you need to either pass mainloop=... to the constructor or call "
    "dbus.set_default_main_loop(...)";

ServerObject *as_server(PyObject *self) { return reinterpret_cast<ServerObject *>(self); }

// For constructor failures while the local handle still owns the server. libdbus wants a server
// disconnected before its last reference goes, so the order of the two calls matters.
void stop_server(ServerRef &server) {
    GilRelease unlocked;
    dbus_server_disconnect(server.get());
    server.reset();
}

// Whether a Connection took the new connection over, its slot naming a live
// one. The pending exception, if any, is kept.
bool taken_over(DBusConnection *conn) {
    void *data;
    {
        GilRelease unlocked;
        data = dbus_connection_get_data(conn, connection_slot);
    }
    // Set aside first, because the lookup may raise and PyErr_Clear below would then wipe the
    // caller's exception too.
    PyObject *saved = PyErr_GetRaisedException();
    bool failed;
    PyRef target = PyRef::steal(slot_target(data, &failed));
    if (failed)
        PyErr_Clear();
    PyErr_SetRaisedException(saved);
    // The target is a strong reference, so the object cannot vanish between the lookup and the
    // type check.
    return target && PyObject_TypeCheck(target.get(), &ConnectionType);
}

// Runs when libdbus accepts a peer. It finds the Server through the data slot, wraps the
// connection, calls conn_class(wrapper, mainloop) and passes the result to _on_new_connection. No
// Python caller waits above it, so lookup errors are printed here.
void new_connection(native::CallbackEntry &, DBusServer *server, DBusConnection *conn, void *) {
    void *data;
    {
        GilRelease unlocked;
        data = dbus_server_get_data(server, server_slot);
    }
    bool failed;
    // The slot holds a weak reference, so a null result with failed unset means no live Server.
    // The strong reference gained here keeps the Server alive through the Python calls below.
    PyRef self = PyRef::steal(slot_target(data, &failed));
    if (failed) {
        PyErr_Print();
        return;
    }
    if (!self || !PyObject_TypeCheck(self.get(), &ServerType)) {
        PyErr_SetString(PyExc_AssertionError,
                        "D-Bus server does not have a Server instance associated with it");
        PyErr_Print();
        return;
    }
    // Looked up before anything is built, so that without a handler no wrapper or Connection is
    // made.
    PyRef method = PyRef::steal(PyObject_GetAttrString(self.get(), "_on_new_connection"));
    if (method) {
        if (!conn)
            fatal_null_handle("conn");
        // libdbus lends conn for the length of this callback; whoever wants it longer needs a
        // reference of their own.
        ConnectionRef own = ConnectionRef::borrow(conn);
        if (PyRef wrapper = PyRef::steal(new_lib_dbus_connection(own))) {
            ServerObject *s = as_server(self.get());
            PyRef connection = PyRef::steal(PyObject_CallFunctionObjArgs(
                s->conn_class, wrapper.get(), s->mainloop ? s->mainloop : Py_None, nullptr));
            wrapper.reset();
            if (connection)
                PyRef ignored = PyRef::steal(PyObject_CallOneArg(method.get(), connection.get()));
            // Dropped before the check below, so that a Connection the handler did not keep does
            // not count as live merely because of this local reference.
            connection.reset();
            // A private connection must be closed before its last reference
            // goes, and only a Connection closes it. When the class made none
            // (it raised, and the error's traceback may keep the wrapper and
            // its reference alive for long), the peer is disconnected here
            // rather than its socket left open for good.
            if (!taken_over(conn)) {
                GilRelease unlocked;
                dbus_connection_close(conn);
            }
        }
    }
}

// The plain function pointer that libdbus is given at the end of the constructor.
constexpr auto new_connection_cb = native::callback<new_connection>;

// Hands libdbus the allowed authentication mechanisms; false with an exception.
bool set_auth_mechanisms(DBusServer *server, PyObject *mechanisms) {
    PyRef sequence = PyRef::steal(
        PySequence_Fast(mechanisms, "Expecting sequence for auth_mechanisms parameter"));
    if (!sequence)
        return false;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(sequence.get());
    // libdbus reads the names up to a null pointer, hence the extra entry: for ("EXTERNAL",) n is
    // 1 and the vector holds the name and then nullptr. An empty sequence gives just the nullptr.
    std::vector<const char *> names(n + 1, nullptr);
    // Owns the bytes objects whose buffers names points into, so it must outlive the libdbus call.
    // On an early return it frees those stored so far.
    PyRef keep = PyRef::steal(PyTuple_New(n));
    if (!keep)
        return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *item = PySequence_Fast_GET_ITEM(sequence.get(), i);
        // A str is encoded as UTF-8 and anything else is taken as it is. Both branches yield a new
        // reference, which PyTuple_SET_ITEM then steals.
        PyObject *bytes =
            PyUnicode_Check(item) ? PyUnicode_AsUTF8String(item) : Py_NewRef(item);
        if (!bytes)
            return false;
        PyTuple_SET_ITEM(keep.get(), i, bytes);
        // Raises TypeError for an item that is neither str nor bytes; the tuple already owns the
        // item by then, so nothing leaks.
        names[i] = PyBytes_AsString(bytes);
        if (!names[i])
            return false;
    }
    dbus_bool_t ok;
    {
        GilRelease unlocked;
        ok = dbus_server_set_auth_mechanisms(server, names.data());
    }
    // Lack of memory is the one failure libdbus reports here.
    if (!ok) {
        PyErr_NoMemory();
        return false;
    }
    return true;
}

// Listens first, then builds the Python object around the server. Until the handle moves into the
// object, each failure has to call stop_server; after the move, dropping self is enough.
PyObject *server_new_unguarded(PyTypeObject *cls, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"address", "connection_class", "mainloop", "auth_mechanisms",
                                   nullptr};
    const char *address;
    PyObject *conn_class, *mainloop = Py_None, *auth = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "sO|OO", kwlist, &address,
                                     &conn_class, &mainloop, &auth))
        return nullptr;
    // PyType_Check comes first because PyType_IsSubtype may only be given a type object.
    if (!PyType_Check(conn_class) ||
        !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(conn_class), &ConnectionType))
        return native::fail<PyObject *>(PyExc_TypeError,
                                        "connection_class must be dbus.connection.Connection or "
                                        "a subtype");
    ErrorScope error;
    ServerRef server;
    {
        GilRelease unlocked;
        server.reset(dbus_server_listen(address, error.get()));
    }
    if (!server)
        return raise_from_dbus_error(error);
    void *data;
    {
        GilRelease unlocked;
        data = dbus_server_get_data(server.get(), server_slot);
    }
    bool failed;
    // Finding nothing is the expected case here. If the lookup itself failed, its exception is
    // already set and is kept instead of the AssertionError.
    PyRef existing = PyRef::steal(slot_target(data, &failed));
    if (failed || existing) {
        if (!failed)
            PyErr_SetString(PyExc_AssertionError,
                            "Newly created D-Bus server already has a Server instance "
                            "associated with it");
        stop_server(server);
        return nullptr;
    }
    // An explicit main loop wins over the default, and None counts as not given. The reference
    // taken here is later handed to the object by release().
    PyRef loop = PyRef::borrow(mainloop != Py_None ? mainloop : default_main_loop);
    if (!loop) {
        PyErr_SetString(PyExc_RuntimeError, kServerNeedsMainLoop);
        stop_server(server);
        return nullptr;
    }
    PyRef self = PyRef::steal(cls->tp_alloc(cls, 0));
    if (!self) {
        stop_server(server);
        return nullptr;
    }
    ServerObject *s = as_server(self.get());
    // tp_alloc gives zeroed memory, not a constructed C++ member. The handle must be constructed
    // before self can be dropped, as server_dealloc resets and destroys it.
    std::construct_at(&s->server);
    s->conn_class = Py_NewRef(conn_class);
    s->mainloop = loop.release();
    s->weaklist = nullptr;
    // The slot gets a weak reference because a strong one would make a cycle: the server would
    // keep the object alive, and the object the server, so the deallocator would never run.
    PyRef ref = PyRef::steal(PyWeakref_NewRef(self.get(), nullptr));
    if (!ref) {
        // s->server is still empty, so the deallocator has nothing to disconnect and the local
        // handle is stopped separately.
        self.reset();
        stop_server(server);
        return nullptr;
    }
    dbus_bool_t stored;
    {
        GilRelease unlocked;
        // Once stored, the weak reference belongs to the slot, and libdbus calls
        // release_handler_data when it drops the data. On failure ref still owns it.
        stored = dbus_server_set_data(server.get(), server_slot, ref.get(), release_handler_data);
    }
    if (!stored) {
        self.reset();
        stop_server(server);
        return PyErr_NoMemory();
    }
    (void)ref.release();
    // From here on the object owns the server, so the failures below simply return.
    s->server = std::move(server);
    if (!set_up_server_main_loop(s->mainloop, self.get()))
        return nullptr;  // the deallocator stops the server
    if (auth != Py_None && !set_auth_mechanisms(s->server.get(), auth))
        return nullptr;
    {
        GilRelease unlocked;
        // No user data is needed, since new_connection finds its Server through the slot.
        dbus_server_set_new_connection_function(s->server.get(), new_connection_cb, nullptr,
                                                nullptr);
    }
    return self.release();
}

// The vector of mechanism names can throw, and a C++ exception must not unwind into the
// interpreter's C code.
PyObject *server_new(PyTypeObject *cls, PyObject *args, PyObject *kwargs) {
    return native::guarded([&] { return server_new_unguarded(cls, args, kwargs); });
}

// May run with an exception pending, for instance when the constructor fails late, so that
// exception is saved and restored around the teardown. Weak references are cleared first, so that
// new_connection can no longer reach the dying object.
void server_dealloc(ServerObject *s) {
    PyObject *saved = PyErr_GetRaisedException();
    if (s->weaklist)
        PyObject_ClearWeakRefs(reinterpret_cast<PyObject *>(s));
    // Empty if construction failed before the handle was moved in. Disconnecting again after an
    // explicit disconnect() does nothing.
    if (DBusServer *server = s->server.get()) {
        GilRelease unlocked;
        dbus_server_disconnect(server);
    }
    Py_CLEAR(s->mainloop);
    s->server.reset();
    // Pairs with construct_at in the constructor; tp_free releases the memory without running C++
    // destructors.
    std::destroy_at(&s->server);
    Py_CLEAR(s->conn_class);
    PyErr_SetRaisedException(saved);
    Py_TYPE(s)->tp_free(s);
}

// For methods that cannot work without a handle; disconnect instead treats an empty one as nothing
// to do.
DBusServer *require_server(ServerObject *self) {
    DBusServer *server = self->server.get();
    if (!server)
        fatal_null_handle("self->server");
    return server;
}

// Keeps the handle, so the address, the id and the connected state can still be asked for
// afterwards.
PyObject *disconnect(ServerObject *self) {
    if (DBusServer *server = self->server.get()) {
        GilRelease unlocked;
        dbus_server_disconnect(server);
    }
    Py_RETURN_NONE;
}

// Shared body for the libdbus getters that return a newly allocated string. LibdbusText owns that
// string until its text has been copied into a Python str.
template <char *(*query)(DBusServer *)>
PyObject *string_query(ServerObject *self) {
    DBusServer *server = require_server(self);
    LibdbusText text;
    {
        GilRelease unlocked;
        text.reset(query(server));
    }
    if (!text)
        return PyErr_NoMemory();  // libdbus gives none only when out of memory
    return PyUnicode_FromString(text.get());
}

PyObject *get_is_connected(ServerObject *self) {
    DBusServer *server = require_server(self);
    dbus_bool_t connected;
    {
        GilRelease unlocked;
        connected = dbus_server_get_is_connected(server);
    }
    return PyBool_FromLong(connected);
}

PyMethodDef server_methods[] = {
    native::noargs<disconnect>("disconnect",
                               "disconnect()\n\nStops listening and gives the address back."),
    native::noargs<string_query<dbus_server_get_address>>(
        "get_address", "get_address() -> str\n\nThe address peers connect to."),
    native::noargs<string_query<dbus_server_get_id>>(
        "get_id", "get_id() -> str\n\nThe server's GUID, as part of its address."),
    native::noargs<get_is_connected>(
        "get_is_connected", "get_is_connected() -> bool\n\nWhether the server still listens.\n"),
    native::end_of_methods,
};

}  // namespace

// Subclassing must stay allowed, as _on_new_connection is not among the methods here and has to
// come from a subclass. The weak list offset is what lets the constructor create its weak
// reference.
PyTypeObject ServerType = native::static_type({
    .tp_name = "_relaycore._Server",
    .tp_basicsize = sizeof(ServerObject),
    .tp_dealloc = native::with_self<server_dealloc>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "A D-Bus server.\n\n::\n\n   Server(address, connection_subtype, mainloop=None, "
              "auth_mechanisms=None)\n     -> Server\n",
    .tp_weaklistoffset = offsetof(ServerObject, weaklist),
    .tp_methods = server_methods,
    .tp_new = server_new,
});

}  // namespace relay
