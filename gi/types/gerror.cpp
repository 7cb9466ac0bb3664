// GLib errors and the Python GError class: the one place where the two meet.
#include "binding.h"

namespace gi {

PyObject *gerror_to_exception_object(const GError *error) {
    const char *domain = error->domain ? g_quark_to_string(error->domain) : nullptr;
    return PyObject_CallFunction(globals.gerror_class, "ssi", error->message, domain, error->code);
}

bool error_check(GError **error) {
    g_return_val_if_fail(error != NULL, false);
    if (!*error)
        return false;
    native::GilAcquire gil;  // callers of the C API need not hold it
    PyObject *exception = gerror_to_exception_object(*error);
    if (!exception) {
        PyErr_Print();
        PyErr_SetString(PyExc_RuntimeError, "Converting the GError failed");
    } else {
        PyErr_SetObject(globals.gerror_class, exception);
        Py_DECREF(exception);
    }
    g_clear_error(error);
    return true;
}

bool gerror_from_pyobject(PyObject *object, GError **error) {
    int is_error = PyObject_IsInstance(object, globals.gerror_class);
    if (is_error != 1) {
        if (is_error == 0)
            PyErr_Format(PyExc_TypeError, "Must be GLib.Error, not %s", Py_TYPE(object)->tp_name);
        return false;
    }
    PyRef message = PyRef::steal(PyObject_GetAttrString(object, "message"));
    if (!message) {
        PyErr_SetString(PyExc_ValueError, "GLib.Error instances must have a 'message' string attribute");
        return false;
    }
    PyRef domain = PyRef::steal(PyObject_GetAttrString(object, "domain"));
    if (!domain) {
        PyErr_SetString(PyExc_ValueError, "GLib.Error instances must have a 'domain' string attribute");
        return false;
    }
    PyRef code = PyRef::steal(PyObject_GetAttrString(object, "code"));
    if (!code) {
        PyErr_SetString(PyExc_ValueError, "GLib.Error instances must have a 'code' int attribute");
        return false;
    }
    OwnedString message_text, domain_text;
    gint code_value = 0;
    if (!pyobject_to_utf8(message.get(), message_text.out()) ||
        !pyobject_to_utf8(domain.get(), domain_text.out()) ||
        !pyobject_to_gint(code.get(), &code_value))
        return false;
    g_set_error_literal(error, g_quark_from_string(domain_text.get()), code_value,
                        message_text ? message_text.get() : "");
    return true;
}

int take_pending_gerror(GError **error) {
    PyObject *exception = PyErr_GetRaisedException();
    if (!exception)
        return 0;
    if (PyErr_GivenExceptionMatches(exception, globals.gerror_class)) {
        bool ok = gerror_from_pyobject(exception, error);
        Py_DECREF(exception);
        if (ok)
            return -1;
        PyErr_Print();
        return -2;
    }
    PyErr_SetRaisedException(exception);
    PyErr_Print();
    return -2;
}

}  // namespace gi
