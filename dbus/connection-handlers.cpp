// Message filters and object-path handlers of a Connection, and the libdbus
// callbacks that run them while a main loop dispatches the connection.
#include "relaycore.h"

namespace relay {

using native::GilRelease;

namespace {

// Connects the Python callables a Connection holds to libdbus. Registration stores a callable in
// the object's filters list or object_paths dict and hands libdbus a bare pointer. When a message
// comes in, dispatch wraps it, finds the Connection again from the DBusConnection and looks the
// pointer up there before call_message_handler runs the callable. The Python containers thus
// decide what may still run, so they are changed before libdbus is told of an addition or removal.
// The libdbus calls that add, remove or list registrations run with the interpreter lock released.
ConnectionObject *as_connection(PyObject *self) { return reinterpret_cast<ConnectionObject *>(self); }

// Maps what a Python handler did to a libdbus handler result; exceptions other
// than MemoryError stay set for the caller to print.
DBusHandlerResult call_message_handler(PyObject *connection, PyObject *message,
                                       PyObject *callable) {
    PyRef result = PyRef::steal(PyObject_CallFunctionObjArgs(callable, connection, message,
                                                             nullptr));
    if (!result) {
        // Lack of memory is the one exception libdbus can act on: NEED_MEMORY makes it keep the
        // message and dispatch it again later. The exception is cleared because the result now
        // carries it.
        if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
            PyErr_Clear();
            return DBUS_HANDLER_RESULT_NEED_MEMORY;
        }
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    if (result.get() == Py_None)
        return DBUS_HANDLER_RESULT_HANDLED;
    if (result.get() == Py_NotImplemented)
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    // bool is an int in Python, so a handler returning True gives 1 (not yet handled) and False
    // gives 0 (handled).
    long value = PyLong_AsLong(result.get());
    // PyLong_AsLong also returns -1 on failure, so the error flag decides. A handler returning a
    // str or 2**80 ends here, its first error replaced by the TypeError; a real -1 goes on to the
    // range check and gets the ValueError.
    if (value == -1 && PyErr_Occurred()) {
        PyErr_SetString(PyExc_TypeError,
                        "Return from D-Bus message handler callback should be None, "
                        "NotImplemented or integer");
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    // 0, 1 and 2 are HANDLED, NOT_YET_HANDLED and NEED_MEMORY, so the cast is valid for this
    // range. A 3 is reported below and the message is passed on as not handled.
    if (value >= 0 && value <= 2)
        return static_cast<DBusHandlerResult>(value);
    PyErr_Format(PyExc_ValueError,
                 "Integer return from D-Bus message handler callback should be a "
                 "DBUS_HANDLER_RESULT_... constant, not %d",
                 static_cast<int>(value));
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

// The body of a libdbus message callback: choose(connection) gives the Python
// handler for the message, or nothing. libdbus can take no exception back:
// the entry prints any left.
template <typename Choose>
DBusHandlerResult dispatch(DBusConnection *conn, DBusMessage *message, Choose choose) {
    DBusHandlerResult result = DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    // If wrapping fails, this handler has not run yet, and NEED_MEMORY asks libdbus to offer the
    // message again.
    PyRef msg = PyRef::steal(wrap_dbus_message(MessageRef::borrow(message)));
    if (!msg) {
        result = DBUS_HANDLER_RESULT_NEED_MEMORY;
    } else if (PyRef self = PyRef::steal(connection_for_dbus_connection(conn))) {
        // A handler that is gone leaves the default result, so libdbus passes the message on. The
        // PyRef keeps the callable alive even if it unregisters itself during the call.
        if (PyRef handler = choose(as_connection(self.get())))
            result = call_message_handler(self.get(), msg.get(), handler.get());
    }
    return result;
}

DBusHandlerResult message_filter(native::CallbackEntry &, DBusConnection *conn,
                                 DBusMessage *message, void *callable) {
    return dispatch(conn, message, [callable](ConnectionObject *self) {
        // The callable may have been removed while libdbus still had it: its
        // pointer is only compared, never used, until it is found in the list.
        PyObject *filters = self->filters;
        // A null list, as the deallocator leaves it, ends the loop at once. A callable added twice
        // matches at its first place, which holds the same object.
        for (Py_ssize_t i = 0; filters && i < PyList_GET_SIZE(filters); ++i)
            if (PyList_GET_ITEM(filters, i) == callable)
                return PyRef::borrow(PyList_GET_ITEM(filters, i));
        return PyRef();
    });
}

constexpr auto message_filter_cb = native::callback<message_filter>;

// The (on_unregister, on_message) tuple registered for path, or None.
PyRef registered_handlers(ConnectionObject *self, PyObject *path) {
    PyObject *paths = self->object_paths;
    PyObject *entry = nullptr;
    // The lookup gives -1 on error, 0 with entry left null for a missing key, and 1 with a new
    // reference. An empty PyRef therefore means an exception is set, while None means no handler;
    // registering and unregistering test for the two separately.
    if (paths && PyDict_GetItemRef(paths, path, &entry) < 0)
        return PyRef();
    return entry ? PyRef::steal(entry) : PyRef::borrow(Py_None);
}

// Item i of a registration's (on_unregister, on_message) entry; nothing for
// None, or for a path with no entry.
PyRef registered_handler(ConnectionObject *self, void *path, Py_ssize_t i) {
    PyRef entry = registered_handlers(self, static_cast<PyObject *>(path));
    if (!entry || !PyTuple_Check(entry.get()) || PyTuple_GET_SIZE(entry.get()) != 2)
        return PyRef();
    // Item 0 is on_unregister and item 1 on_message, the order in which
    // connection_register_object_path packs them. None stands for a callback that was not given.
    PyObject *handler = PyTuple_GET_ITEM(entry.get(), i);
    return handler == Py_None ? PyRef() : PyRef::borrow(handler);
}

DBusHandlerResult path_handler_message(native::CallbackEntry &, DBusConnection *conn,
                                       DBusMessage *message, void *path) {
    // path is the bytes object that was registered, not the path the message names. With a
    // fallback registered for /a, a message to /a/b still looks up /a.
    return dispatch(conn, message,
                    [path](ConnectionObject *self) { return registered_handler(self, path, 1); });
}

void path_handler_unregistered(native::CallbackEntry &, DBusConnection *conn, void *path) {
    if (PyRef self = PyRef::steal(connection_for_dbus_connection(conn))) {
        if (PyRef on_unregister = registered_handler(as_connection(self.get()), path, 0))
            PyRef ignored = PyRef::steal(PyObject_CallOneArg(on_unregister.get(), self.get()));
    }
    // Gives back the reference that registration left with libdbus. It comes last because the
    // lookup above still needs path, and it runs whether or not a Connection or a callback was
    // found.
    Py_DECREF(static_cast<PyObject *>(path));
}

// One table serves plain and fallback registrations, since the path passed as user data tells the
// callbacks which entry to use.
DBusObjectPathVTable path_vtable = {
    native::callback<path_handler_unregistered>,
    native::callback<path_handler_message>,
    nullptr, nullptr, nullptr, nullptr,
};

// The path argument of registration as a plain bytes object.
PyObject *path_bytes(PyObject *path) {
    // Reducing the accepted types to plain bytes makes '/a' and b'/a' the same dict key, so they
    // name one registration.
    if (PyBytes_CheckExact(path))
        return Py_NewRef(path);
    if (PyUnicode_Check(path))
        return PyUnicode_AsUTF8String(path);
    // A bytes subclass is copied, so that a hash or equality of its own cannot affect the dict
    // lookups.
    if (PyBytes_Check(path))
        return PyBytes_FromString(PyBytes_AS_STRING(path));
    return native::fail<PyObject *>(PyExc_TypeError, "path must be a str, bytes, or unicode object");
}

}  // namespace

PyObject *connection_add_message_filter(ConnectionObject *self, PyObject *callable) {
    DBusConnection *conn = connection_handle(self);
    PyObject *filters = self->filters;
    // Appended first, because once libdbus has the filter another thread may dispatch a message,
    // and message_filter runs a callable only if it finds it in this list. The list also holds the
    // reference: libdbus gets a bare pointer and no free function.
    if (PyList_Append(filters, callable) < 0)
        return nullptr;
    dbus_bool_t ok;
    {
        GilRelease unlocked;
        ok = dbus_connection_add_filter(conn, message_filter_cb, callable, nullptr);
    }
    if (!ok) {
        // Undoes the append. An error from the undo itself is dropped, so the caller sees the
        // MemoryError.
        PyRef ignored = PyRef::steal(PyObject_CallMethod(filters, "remove", "O", callable));
        PyErr_Clear();
        return PyErr_NoMemory();
    }
    Py_RETURN_NONE;
}

PyObject *connection_remove_message_filter(ConnectionObject *self, PyObject *callable) {
    DBusConnection *conn = connection_handle(self);
    // The list entry goes first, so a message dispatched in the meantime can no longer match it. A
    // callable that is not in the list raises ValueError here, before libdbus is called.
    PyRef removed = PyRef::steal(PyObject_CallMethod(self->filters, "remove", "O", callable));
    if (!removed)
        return nullptr;
    {
        GilRelease unlocked;
        dbus_connection_remove_filter(conn, message_filter_cb, callable);
    }
    Py_RETURN_NONE;
}

PyObject *connection_register_object_path(ConnectionObject *self, PyObject *args,
                                          PyObject *kwargs) {
    DBusConnection *conn = connection_handle(self);
    if (!self->has_mainloop)
        return native::fail<PyObject *>(PyExc_RuntimeError, kMainLoopRequired);
    static const char *kwlist[] = {"path", "on_message", "on_unregister", "fallback", nullptr};
    PyObject *path_arg, *on_message, *on_unregister = Py_None;
    int fallback = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|Oi:_register_object_path",
                                     kwlist, &path_arg, &on_message,
                                     &on_unregister, &fallback))
        return nullptr;
    PyRef path = PyRef::steal(path_bytes(path_arg));
    if (!path)
        return nullptr;
    // text points into the buffer of path, so it is valid as long as path is held, including while
    // the lock is released.
    const char *text = PyBytes_AS_STRING(path.get());
    if (!check_object_path(text))
        return nullptr;
    PyRef handlers = PyRef::steal(PyTuple_Pack(2, on_unregister, on_message));
    if (!handlers)
        return nullptr;
    PyRef existing = registered_handlers(self, path.get());
    if (!existing)
        return nullptr;
    if (existing.get() != Py_None)
        return native::fail<PyObject *>(
            PyExc_KeyError, "Can't register the object-path handler for '%s': there is already a "
                            "handler",
            text);
    PyObject *paths = self->object_paths;
    // None reserves the key before libdbus learns of the path. A message that arrives before the
    // real tuple is stored finds None and is passed on.
    if (PyDict_SetItem(paths, path.get(), Py_None) < 0)
        return nullptr;
    dbus_bool_t ok;
    {
        GilRelease unlocked;
        ok = fallback ? dbus_connection_register_fallback(conn, text, &path_vtable, path.get())
                      : dbus_connection_register_object_path(conn, text, &path_vtable, path.get());
    }
    if (!ok) {
        if (PyDict_DelItem(paths, path.get()) < 0)
            PyErr_Clear();
        return PyErr_NoMemory();
    }
    if (PyDict_SetItem(paths, path.get(), handlers.get()) < 0) {
        GilRelease unlocked;
        dbus_connection_unregister_object_path(conn, text);
        return nullptr;
    }
    (void)path.release();  // libdbus holds it until path_handler_unregistered
    Py_RETURN_NONE;
}

PyObject *connection_unregister_object_path(ConnectionObject *self, PyObject *args,
                                            PyObject *kwargs) {
    DBusConnection *conn = connection_handle(self);
    static const char *kwlist[] = {"path", nullptr};
    PyObject *path_arg;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:_unregister_object_path",
                                     kwlist, &path_arg))
        return nullptr;
    PyRef path = PyRef::steal(path_bytes(path_arg));
    if (!path)
        return nullptr;
    PyRef old = registered_handlers(self, path.get());
    if (!old)
        return nullptr;
    if (old.get() == Py_None)
        return native::fail<PyObject *>(
            PyExc_KeyError,
            "Can't unregister the object-path handler for '%s': there is no such handler",
            PyBytes_AS_STRING(path.get()));
    PyObject *paths = self->object_paths;
    // Storing None instead of deleting lets the failure branch put the old tuple back by replacing
    // a value, with no key to insert. While the lock is released, a second unregistration of the
    // same path sees None and gets the KeyError.
    if (PyDict_SetItem(paths, path.get(), Py_None) < 0)
        return nullptr;
    dbus_bool_t ok;
    {
        GilRelease unlocked;
        ok = dbus_connection_unregister_object_path(conn, PyBytes_AS_STRING(path.get()));
    }
    if (!ok) {
        PyDict_SetItem(paths, path.get(), old.get());
        return PyErr_NoMemory();
    }
    // libdbus has already dropped the path, so an error here is not reported; a None left behind
    // reads as no handler.
    if (PyDict_DelItem(paths, path.get()) < 0)
        PyErr_Clear();
    Py_RETURN_NONE;
}

PyObject *connection_list_exported_child_objects(ConnectionObject *self, PyObject *args,
                                                 PyObject *kwargs) {
    DBusConnection *conn = connection_handle(self);
    static const char *kwlist[] = {"path", nullptr};
    const char *path;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s", kwlist, &path))
        return nullptr;
    if (!check_object_path(path))
        return nullptr;
    LibdbusStrings children;
    dbus_bool_t ok;
    {
        GilRelease unlocked;
        // libdbus gives the names of direct children, not whole paths: with /a/b and /a/c
        // registered, asking for /a gives b and c. path points into the caller's str, which the
        // arguments keep alive while the lock is released.
        ok = dbus_connection_list_registered(conn, path, children.out());
    }
    if (!ok)
        return PyErr_NoMemory();
    return string_list(children);
}

}  // namespace relay
