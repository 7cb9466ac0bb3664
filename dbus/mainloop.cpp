// dbus.mainloop.NativeMainLoop, the default main loop and the C API capsule
// through which native main-loop modules attach connections and servers.
#include "relaycore.h"

namespace relay {

namespace {

// Counts the slots of capi_table with this one included, so the two must change together.
const int32_t kCapiEntryCount = 3;

// free_data runs only if there is data to free, and before the object goes. PyObject_Free is the
// counterpart of the PyObject_New in new_native_main_loop.
void native_main_loop_dealloc(NativeMainLoopObject *self) {
    if (self->data && self->free_data)
        self->free_data(self->data);
    PyObject_Free(self);
}

// Hands out the pointer without adding a reference, so it is good only while the connection object
// keeps its own. Null comes with an exception set.
DBusConnection *capi_borrow_connection(PyObject *obj) {
    if (!PyObject_TypeCheck(obj, &ConnectionType)) {
        PyErr_SetString(PyExc_TypeError, "A dbus.Connection is required");
        return nullptr;
    }
    DBusConnection *conn = reinterpret_cast<ConnectionObject *>(obj)->conn.get();
    if (!conn)
        PyErr_SetString(PyExc_RuntimeError, "Connection is in an invalid state: no DBusConnection");
    return conn;
}

// Has to come before any cast to NativeMainLoopObject; None is refused too.
bool check_main_loop(PyObject *mainloop) {
    if (!PyObject_TypeCheck(mainloop, &NativeMainLoopType)) {
        PyErr_SetString(PyExc_TypeError, "A dbus.mainloop.NativeMainLoop instance is required");
        return false;
    }
    return true;
}

}  // namespace

// Users of the table find the functions by position, so the order is part of the interface. The
// first slot points to the count and isn't the count itself.
void *capi_table[3] = {
    const_cast<int32_t *>(&kCapiEntryCount),
    reinterpret_cast<void *>(capi_borrow_connection),
    reinterpret_cast<void *>(new_native_main_loop),
};

// The set-up functions of NULL_MAIN_LOOP: nothing is attached.
dbus_bool_t noop_connection_setup(DBusConnection *, void *) { return TRUE; }
// TRUE reports success, so a server without a main loop is not taken for a failed set-up.
dbus_bool_t noop_server_setup(DBusServer *, void *) { return TRUE; }

PyObject *new_native_main_loop(ConnectionSetUpFn set_up_connection, ServerSetUpFn set_up_server,
                               FreeFn free_data, void *data) {
    auto *self = PyObject_New(NativeMainLoopObject, &NativeMainLoopType);
    if (!self)
        return nullptr;
    // PyObject_New leaves these fields uninitialised, so each must be set before the object can be
    // released. From here the object owns data; when the allocation fails, free_data is not
    // called.
    self->set_up_connection = set_up_connection;
    self->set_up_server = set_up_server;
    self->free_data = free_data;
    self->data = data;
    return reinterpret_cast<PyObject *>(self);
}

bool set_up_connection_main_loop(PyObject *mainloop, PyObject *connection) {
    if (!check_main_loop(mainloop))
        return false;
    DBusConnection *conn = capi_borrow_connection(connection);
    if (!conn)
        return false;
    auto *loop = reinterpret_cast<NativeMainLoopObject *>(mainloop);
    return loop->set_up_connection(conn, loop->data) != 0;
}

bool set_up_server_main_loop(PyObject *mainloop, PyObject *server) {
    if (!check_main_loop(mainloop))
        return false;
    if (!PyObject_TypeCheck(server, &ServerType)) {
        PyErr_SetString(PyExc_TypeError, "A dbus.server.Server is required");
        return false;
    }
    // A Server object can exist without its handle, so this is tested before the loop's function
    // gets it.
    DBusServer *handle = reinterpret_cast<ServerObject *>(server)->server.get();
    if (!handle) {
        PyErr_SetString(PyExc_RuntimeError, "Server is in an invalid state: no DBusServer");
        return false;
    }
    auto *loop = reinterpret_cast<NativeMainLoopObject *>(mainloop);
    return loop->set_up_server(handle, loop->data) != 0;
}

PyObject *set_default_main_loop(PyObject *, PyObject *args) {
    PyObject *mainloop;
    if (!PyArg_ParseTuple(args, "O", &mainloop))
        return nullptr;
    if (!check_main_loop(mainloop))
        return nullptr;
    // The new loop is stored before the old one is released, since that release may run the old
    // loop's free_data. A refused argument leaves the default as it was.
    Py_XSETREF(default_main_loop, Py_NewRef(mainloop));
    Py_RETURN_NONE;
}

PyObject *get_default_main_loop(PyObject *, PyObject *) {
    return Py_NewRef(default_main_loop ? default_main_loop : Py_None);
}

// Without Py_TPFLAGS_BASETYPE it can't be subclassed, and with no constructor given, instances
// come from new_native_main_loop.
PyTypeObject NativeMainLoopType = native::static_type({
    .tp_name = "dbus.mainloop.NativeMainLoop",
    .tp_basicsize = sizeof(NativeMainLoopObject),
    .tp_dealloc = native::with_self<native_main_loop_dealloc>,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "Object representing D-Bus main loop integration done in native code.\nCannot be "
              "instantiated directly.\n",
});

}  // namespace relay
