// Adaptors that forward libapt-pkg's progress reports to Python objects.
#pragma once

#include <Python.h>

#include <apt-pkg/progress.h>

// The part every adaptor shares: the caller's progress object.
class PyCallbackObj {
public:
    explicit PyCallbackObj(PyObject *object) : callback_object(Py_XNewRef(object)) {}
    PyCallbackObj(const PyCallbackObj &) = delete;
    PyCallbackObj &operator=(const PyCallbackObj &) = delete;
    ~PyCallbackObj() { Py_XDECREF(callback_object); }

    // Calls method `name` with `args` (taken over; NULL means no arguments).
    // False when there is no object or method, or the call raised; an
    // exception is printed and cleared, never left pending.
    bool RunSimpleCallback(const char *name, PyObject *args = nullptr, PyObject **result = nullptr);

    // Stores an attribute on the progress object; failures are skipped.
    void SetAttr(const char *name, PyObject *value);

protected:
    PyObject *callback_object;
};

// Reports of opening and building the cache; runs with the lock held.
class PyOpProgress : public OpProgress, public PyCallbackObj {
public:
    explicit PyOpProgress(PyObject *object) : PyCallbackObj(object) {}
    void Update() override;
    void Done() override;
};
