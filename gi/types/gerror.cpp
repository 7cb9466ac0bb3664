// GLib errors and the Python GError class: the one place where the two meet.
#include "types/types.h"

#include <cstring>

#include "call/call.h"
#include "native/compat/python.h"
#include "native/gil.h"

namespace gi {

namespace {

// GLib's messages may quote what they were given (a file name, a command
// line): text that is no UTF-8 is decoded with replacement characters, so
// that the error itself is never lost.
PyObject *text_or_none(const char *text) {
    if (!text)
        return Py_NewRef(Py_None);
    return PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(strlen(text)), "replace");
}

}  // namespace

PyObject *gerror_to_exception_object(const GError *error) {
    PyRef message = PyRef::steal(text_or_none(error->message));
    PyRef domain = PyRef::steal(text_or_none(error->domain ? g_quark_to_string(error->domain) : nullptr));
    PyRef code = PyRef::steal(PyLong_FromLong(error->code));
    if (!message || !domain || !code)
        return nullptr;
    return PyObject_CallFunctionObjArgs(globals.gerror_class, message.get(), domain.get(), code.get(), nullptr);
}

bool error_check(GError **error) {
    g_return_val_if_fail(error != NULL, false);
    if (!*error)
        return false;
    native::GilAcquire gil;  // callers of the C API need not hold it
    PyObject *exception = gerror_to_exception_object(*error);
    if (!exception) {
        // No memory for the exception stays MemoryError: the caller is told
        // the true cause, and printing it would need memory too.
        if (!PyErr_ExceptionMatches(PyExc_MemoryError)) {
            PyErr_Print();
            PyErr_SetString(PyExc_RuntimeError, "Converting the GError failed");
        }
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

// The domain of errors the binding reports itself, as the GError class
// names it by default.
GQuark binding_error_quark() { return g_quark_from_static_string("tarsi-error"); }

void take_pending_exception_as_gerror(GError **error) {
    if (!PyErr_Occurred())
        return;
    if (PyErr_ExceptionMatches(globals.gerror_class)) {
        if (take_pending_gerror(error) == -1)
            return;
        // A GLib.Error that did not convert was printed; the caller still
        // learns that the call failed.
        g_set_error_literal(error, binding_error_quark(), 0, "a GLib.Error that could not be converted");
        return;
    }
    PyRef exception = PyRef::steal(PyErr_GetRaisedException());
    PyRef text = PyRef::steal(PyObject_Str(exception.get()));
    const char *message = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (!message)
        PyErr_Clear();
    const char *type = Py_TYPE(exception.get())->tp_name;
    if (message && *message)
        g_set_error(error, binding_error_quark(), 0, "%s: %s", type, message);
    else
        g_set_error_literal(error, binding_error_quark(), 0, type);
}

// ---- Set-up ----------------------------------------------------------------

namespace {

PyObject *gerror_gvalue_to_pyobject(const GValue *value) {
    auto *error = static_cast<const GError *>(g_value_get_boxed(value));
    if (!error)
        Py_RETURN_NONE;
    native::GilAcquire gil;
    return gerror_to_exception_object(error);
}

int gerror_gvalue_from_pyobject(GValue *value, PyObject *object) {
    GError *error = nullptr;
    if (!gerror_from_pyobject(object, &error))
        return -1;
    g_value_take_boxed(value, error);
    return 0;
}

}  // namespace

bool setup_gerror(Exports &) {
    globals.gerror_class = PyImport_ImportModuleAttrString("gi._error", "GError");
    if (!globals.gerror_class)
        return false;
    register_gvalue_converters(G_TYPE_ERROR, gerror_gvalue_to_pyobject, gerror_gvalue_from_pyobject);
    return true;
}

}  // namespace gi
