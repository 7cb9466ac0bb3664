// Progress adaptors.
#include "progress.h"

#include <apt-pkg/error.h>

#include <iostream>
#include <utility>

#include "apt_pkg.h"

bool PyCallbackObj::RunSimpleCallback(const char *name, PyObject *args, PyObject **result) {
    // Arguments that failed to build are reported, not turned into a call
    // without any.
    if (args == nullptr && PyErr_Occurred()) {
        KeepException(name);
        return false;
    }
    // Ownership is taken before the first early return, so the arguments are released even when
    // there is no object to call.
    PyRef arguments = PyRef::steal(args);
    if (callback_object == nullptr)
        return false;
    PyRef method = PyRef::steal(PyObject_GetAttrString(callback_object, name));
    if (!method) {
        // Methods are optional: a missing one is no error, and the caller finds None in its result
        // although the answer is false.
        PyErr_Clear();
        if (result != nullptr)
            *result = Py_NewRef(Py_None);
        return false;
    }
    PyRef value = PyRef::steal(arguments ? PyObject_Call(method.get(), arguments.get(), nullptr)
                                         : PyObject_CallNoArgs(method.get()));
    // When the call raised, *result is left as it was, so callers must initialise it.
    if (!value) {
        KeepException(name);
        return false;
    }
    if (result != nullptr)
        *result = value.release();
    return true;
}

void PyCallbackObj::KeepException(const char *name) {
    // Fetching the exception also clears the pending state, so the library's next report can call
    // Python again.
    PyObject *exc = PyErr_GetRaisedException();
    if (raised == nullptr) {
        raised = exc;
        return;
    }
    std::cerr << "Error in function " << name << std::endl;
    // Displayed, not handled: a SystemExit must not end the process in the
    // middle of a library operation.
    PyErr_DisplayException(exc);
    Py_XDECREF(exc);
}

bool PyCallbackObj::RestoreRaised() {
    if (raised == nullptr)
        return false;
    // The member is emptied as the reference is handed over; otherwise the destructor would
    // release it a second time.
    PyErr_SetRaisedException(std::exchange(raised, nullptr));
    return true;
}

bool PyCallbackObj::HasAttr(const char *name) {
    if (callback_object == nullptr)
        return false;
    int found = PyObject_HasAttrStringWithError(callback_object, name);
    if (found < 0)
        KeepException(name);
    return found > 0;
}

void PyCallbackObj::SetAttr(const char *name, PyObject *value) {
    PyRef held = PyRef::steal(value);
    if (callback_object == nullptr || !held || PyObject_SetAttrString(callback_object, name, held.get()) < 0) {
        // KeyboardInterrupt and SystemExit derive from BaseException but not from Exception, which
        // is what separates them here.
        if (PyErr_ExceptionMatches(PyExc_Exception) || !PyErr_Occurred())
            PyErr_Clear();
        else
            KeepException(name);
    }
}

PyObject *ProgressResult(PyObject *result, std::initializer_list<PyCallbackObj *> adaptors) {
    // List order decides: when two adaptors hold an exception, the first one's is raised and the
    // other's is dropped with its adaptor.
    for (PyCallbackObj *adaptor : adaptors) {
        if (adaptor != nullptr && adaptor->Raised()) {
            Py_XDECREF(result);
            // The library's messages of this operation (a download it was
            // told to cancel, say) would surface in some later call.
            _error->Discard();
            adaptor->RestoreRaised();
            return nullptr;
        }
    }
    return HandleErrors(result);
}

// After a report raised, the object hears only done().
void PyOpProgress::Update() {
    // CheckChange limits how often reports get through and also updates MajorChange, so it has to
    // run before the attributes are copied.
    if (Raised() || !CheckChange(0.7))
        return;
    SetAttr("op", CppPyStringReplaced(Op));
    SetAttr("subop", CppPyStringReplaced(SubOp));
    SetAttr("major_change", PyLong_FromLong(MajorChange ? 1 : 0));
    SetAttr("percent", PyFloat_FromDouble(Percent));
    // The attributes are stored first because update() gets no arguments and reads them from the
    // object.
    RunSimpleCallback("update");
}

void PyOpProgress::Done() { RunSimpleCallback("done"); }

bool CheckOpProgress(PyObject *progress) {
    // Testing before the operation starts gives a clear ValueError, since RunSimpleCallback would
    // skip a missing method silently.
    if (!PyObject_HasAttrString(progress, "done")) {
        PyErr_SetString(PyExc_ValueError, "OpProgress object must implement done()");
        return false;
    }
    if (!PyObject_HasAttrString(progress, "update")) {
        PyErr_SetString(PyExc_ValueError, "OpProgress object must implement update()");
        return false;
    }
    return true;
}
