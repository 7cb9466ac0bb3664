// Error translation and argument conversions of the package-manager helper set.
#include "generic.h"

#include <apt-pkg/error.h>

#include <cstring>

#include "native/pyref.h"

PyObject *PyRookError = nullptr;
PyObject *PyRookWarning = nullptr;

PyObject *HandleErrors(PyObject *result) {
    // Each use of _error is a look-up of the thread-local error object: one
    // does for all the checks here.
    GlobalError *error = _GetErrorObj();
    std::string text;
    int errors = 0;
    int warnings = 0;
    while (!error->empty(GlobalError::WARNING)) {
        std::string message;
        bool is_error = error->PopMessage(message);
        if (errors > 0 || warnings > 0)
            text += ", ";
        text += is_error ? "E:" : "W:";
        text += message;
        ++(is_error ? errors : warnings);
    }
    // What is left is below warning level (notices, debugging output), which
    // no caller reports: left on the stack, it would come out, labelled as a
    // warning, with the error of whichever call comes next.
    _error->Discard();
    if (errors == 0 && warnings == 0) {
        // A failed call that left no message behind would otherwise hand
        // the interpreter NULL without an exception.
        if (result == nullptr && !PyErr_Occurred())
            PyErr_SetString(PyRookError, "E:The operation failed");
        return result;
    }
    // The messages quote what the library read (a file's content, a source
    // list's line): they are decoded with replacement characters, so that
    // bytes that are not UTF-8 cannot turn them into a decoding error.
    native::PyRef message = native::PyRef::steal(CppPyStringReplaced(text));
    const char *utf8 = message ? PyUnicode_AsUTF8(message.get()) : nullptr;
    if (!utf8) {
        Py_XDECREF(result);
        return nullptr;
    }
    // A failed call (NULL result) is an error even when the library only
    // left warnings to explain it.
    if (errors > 0 || result == nullptr) {
        Py_XDECREF(result);
        PyErr_SetObject(PyRookError, message.get());
        return nullptr;
    }
    if (PyErr_WarnEx(PyRookWarning, utf8, 1) == -1) {
        Py_XDECREF(result);
        return nullptr;
    }
    return result;
}

ErrorStackScope::ErrorStackScope() : error_(_GetErrorObj()) { error_->PushToStack(); }
ErrorStackScope::~ErrorStackScope() { error_->RevertToStack(); }

int PyRook_Filename::init(PyObject *object) {
    Py_CLEAR(holder);
    c_path = nullptr;
    if (PyUnicode_Check(object)) {
        holder = PyUnicode_EncodeFSDefault(object);
        if (holder == nullptr)
            return 0;
    } else if (PyBytes_Check(object)) {
        holder = Py_NewRef(object);
    } else {
        return 0;
    }
    c_path = PyBytes_AS_STRING(holder);
    return 1;
}

// CPython reports a converter failure without an exception as a SystemError,
// so the converter names the wrong type itself.
int PyRook_Filename::Converter(PyObject *object, void *out) {
    if (static_cast<PyRook_Filename *>(out)->init(object))
        return 1;
    if (!PyErr_Occurred())
        PyErr_Format(PyExc_TypeError, "expected str or bytes as path, not %.200s", Py_TYPE(object)->tp_name);
    return 0;
}

// The texts are borrowed from the list's own items, which stay valid while
// the caller holds the list and runs no Python code. Items are read from the
// list's storage, never through __getitem__: a list subclass could hand out
// fresh objects whose texts would be freed at once.
const char **ListToCharChar(PyObject *list, bool NullTerm) {
    if (!PyList_Check(list)) {
        PyErr_SetString(PyExc_TypeError, "Argument must be a list.");
        return nullptr;
    }
    Py_ssize_t length = PyList_GET_SIZE(list);
    const char **array = new (std::nothrow) const char *[length + (NullTerm ? 1 : 0)];
    if (array == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < length; ++i) {
        PyObject *item = PyList_GET_ITEM(list, i);
        if (!PyUnicode_Check(item)) {
            PyErr_SetString(PyExc_TypeError, "Argument must be str.");
            delete[] array;
            return nullptr;
        }
        // The library reads each text up to its first NUL: one inside would
        // cut the item short without a word.
        Py_ssize_t size;
        array[i] = PyUnicode_AsUTF8AndSize(item, &size);
        if (array[i] != nullptr && strlen(array[i]) != static_cast<size_t>(size)) {
            PyErr_SetString(PyExc_ValueError, "embedded null character");
            array[i] = nullptr;
        }
        if (array[i] == nullptr) {
            delete[] array;
            return nullptr;
        }
    }
    if (NullTerm)
        array[length] = nullptr;
    return array;
}

PyObject *CharCharToList(const char **list, size_t size) {
    if (size == 0)
        while (list[size] != nullptr)
            ++size;
    native::PyRef result = native::PyRef::steal(PyList_New(static_cast<Py_ssize_t>(size)));
    if (!result)
        return nullptr;
    for (size_t i = 0; i < size; ++i) {
        PyObject *item = PyUnicode_FromString(list[i] != nullptr ? list[i] : "");
        if (item == nullptr)
            return nullptr;
        PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), item);
    }
    return result.release();
}

PyObject *CppPyPath(const std::string &text) {
    return PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}
