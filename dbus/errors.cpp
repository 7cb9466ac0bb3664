// The one place where libdbus errors become Python exceptions.
#include "relaycore.h"

#include <cstdlib>

namespace relay {

namespace {
// dbus.exceptions.DBusException, cached for the life of the process once found.
PyObject *dbus_exception_class = nullptr;
}  // namespace

// On failure the import's exception is left set and the cache stays null, so the next call tries
// again.
bool import_dbus_exception() {
    PyRef name = PyRef::steal(PyUnicode_FromString("dbus.exceptions"));
    if (!name)
        return false;
    PyRef module = PyRef::steal(PyImport_Import(name.get()));
    if (!module)
        return false;
    dbus_exception_class = PyObject_GetAttrString(module.get(), "DBusException");
    return dbus_exception_class != nullptr;
}

// Returns null in every case, so that callers can return its result directly. If the class can't
// be imported, the import error is raised instead.
PyObject *raise_dbus_exception(const char *text) {
    if (dbus_exception_class || import_dbus_exception())
        PyErr_SetString(dbus_exception_class, text);
    return nullptr;
}

PyObject *raise_from_dbus_error(const ErrorScope &error) {
    if (!dbus_exception_class && !import_dbus_exception())
        return nullptr;
    // An instance is built first, because the D-Bus error name has to be attached to it before it
    // is raised.
    PyRef exc = PyRef::steal(PyObject_CallFunction(dbus_exception_class, "s",
                                                   error->message ? error->message : ""));
    if (exc) {
        bool named = true;
        if (error->name) {
            PyRef name = PyRef::steal(PyUnicode_FromString(error->name));
            named = name && PyObject_SetAttrString(exc.get(), "_dbus_error_name", name.get()) == 0;
        }
        // If the name couldn't be attached, that failure is already set and stays the one raised.
        if (named)
            PyErr_SetObject(dbus_exception_class, exc.get());
    }
    return nullptr;
}

// Does not return: the expression is printed as an AssertionError before the process aborts.
void fatal_null_handle(const char *expression) {
    PyErr_SetString(PyExc_AssertionError, expression);
    PyErr_Print();
    abort();
}

}  // namespace relay
