// The login module: lists of seats, sessions, machines and users.
#include <errno.h>
#include <stdlib.h>

#include "login.h"
#include "native/pyref.h"

using native::PyRef;

namespace {

// These report failures as plain OSErrors, -EINVAL and -ENOMEM included.
PyObject *errno_error(int r) {
    errno = -r;
    return PyErr_SetFromErrno(PyExc_OSError);
}

// The n items of an array libsystemd filled in, each made by convert.
template <typename T, typename Convert>
PyObject *list_of(const T *items, int n, Convert convert) {
    PyRef list = PyRef::steal(PyList_New(n));
    if (!list)
        return nullptr;
    for (int i = 0; i < n; i++) {
        PyObject *item = convert(items[i]);
        if (!item)
            return nullptr;
        PyList_SET_ITEM(list.get(), i, item);
    }
    return list.release();
}

PyObject *string_list(int (*query)(char ***)) {
    char **raw = nullptr;
    int r = query(&raw);
    sdpy::Strv names(raw);
    if (r < 0)
        return errno_error(r);
    return list_of(names.get(), r, PyUnicode_FromString);
}

PyObject *seats(PyObject *, PyObject *) {
    return string_list(sd_get_seats);
}

PyObject *sessions(PyObject *, PyObject *) {
    return string_list(sd_get_sessions);
}

PyObject *machine_names(PyObject *, PyObject *) {
    return string_list(sd_get_machine_names);
}

PyObject *uids(PyObject *, PyObject *) {
    uid_t *raw = nullptr;
    int r = sd_get_uids(&raw);
    sdpy::Malloced<uid_t> ids(raw);
    if (r < 0)
        return errno_error(r);
    return list_of(ids.get(), r, [](uid_t uid) { return PyLong_FromUnsignedLong(uid); });
}

PyMethodDef module_methods[] = {
    {"seats", seats, METH_NOARGS, "seats() -> list\n\nThe names of the local seats."},
    {"sessions", sessions, METH_NOARGS,
     "sessions() -> list\n\nThe ids of the current login sessions."},
    {"machine_names", machine_names, METH_NOARGS,
     "machine_names() -> list\n\nThe names of the running virtual machines and containers."},
    {"uids", uids, METH_NOARGS, "uids() -> list\n\nThe user ids with login sessions, as ints."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "login",
    "Python interface to the libsystemd-login library.",
    -1,
    module_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_login(void) {
    if (PyType_Ready(&MonitorType) < 0)
        return nullptr;
    PyRef module = PyRef::steal(PyModule_Create(&module_def));
    if (!module)
        return nullptr;
    PyObject *m = module.get();
    if (PyModule_AddStringConstant(m, "__version__", "235") < 0 ||
        PyModule_AddObjectRef(m, "Monitor", reinterpret_cast<PyObject *>(&MonitorType)) < 0)
        return nullptr;
    return module.release();
}
