// Progress adaptors.
#include "progress.h"

#include <iostream>

#include "apt_pkg.h"

bool PyCallbackObj::RunSimpleCallback(const char *name, PyObject *args, PyObject **result) {
    // Arguments that failed to build are reported, not turned into a call
    // without any.
    if (args == nullptr && PyErr_Occurred()) {
        ReportError(name);
        return false;
    }
    PyRef arguments = PyRef::steal(args);
    if (callback_object == nullptr)
        return false;
    PyRef method = PyRef::steal(PyObject_GetAttrString(callback_object, name));
    if (!method) {
        PyErr_Clear();
        if (result != nullptr)
            *result = Py_NewRef(Py_None);
        return false;
    }
    PyRef value = PyRef::steal(arguments ? PyObject_Call(method.get(), arguments.get(), nullptr)
                                         : PyObject_CallNoArgs(method.get()));
    if (!value) {
        ReportError(name);
        return false;
    }
    if (result != nullptr)
        *result = value.release();
    return true;
}

void PyCallbackObj::ReportError(const char *name) {
    std::cerr << "Error in function " << name << std::endl;
    // Displayed, not handled: a SystemExit from a progress object must
    // not end the process in the middle of a library operation.
    PyObject *exc = PyErr_GetRaisedException();
    PyErr_DisplayException(exc);
    Py_XDECREF(exc);
}

bool PyCallbackObj::HasAttr(const char *name) const {
    if (callback_object == nullptr)
        return false;
    int found = PyObject_HasAttrStringWithError(callback_object, name);
    if (found < 0)
        PyErr_Clear();
    return found > 0;
}

void PyCallbackObj::SetAttr(const char *name, PyObject *value) {
    PyRef held = PyRef::steal(value);
    if (callback_object == nullptr || !held || PyObject_SetAttrString(callback_object, name, held.get()) < 0)
        PyErr_Clear();
}

void PyOpProgress::Update() {
    if (!CheckChange(0.7))
        return;
    SetAttr("op", CppPyStringReplaced(Op));
    SetAttr("subop", CppPyStringReplaced(SubOp));
    SetAttr("major_change", PyLong_FromLong(MajorChange ? 1 : 0));
    SetAttr("percent", PyFloat_FromDouble(Percent));
    RunSimpleCallback("update");
}

void PyOpProgress::Done() { RunSimpleCallback("done"); }

bool CheckOpProgress(PyObject *progress) {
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
