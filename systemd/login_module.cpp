// The login module: lists of seats, sessions, machines and users.
#include <errno.h>
#include <stdlib.h>

#include "login.h"
#include "native/methods.h"
#include "native/module.h"
#include "native/pyref.h"
#include "native/type.h"

using native::PyRef;

namespace {

// These report failures as plain OSErrors, -EINVAL and -ENOMEM included.
PyObject *errno_error(int r) {
    // PyErr_SetFromErrno reads the global errno, while libsystemd returns the code negated, so it
    // is stored there first.
    errno = -r;
    return PyErr_SetFromErrno(PyExc_OSError);
}

// The n items of an array libsystemd filled in, each made by convert.
template <typename T, typename Convert>
PyObject *list_of(const T *items, int n, Convert convert) {
    // The new list's slots are null until filled. If convert fails midway, dropping this reference
    // frees the partial list along with the items already in it.
    PyRef list = PyRef::steal(PyList_New(n));
    if (!list)
        return nullptr;
    for (int i = 0; i < n; i++) {
        PyObject *item = convert(items[i]);
        if (!item)
            return nullptr;
        // Takes over the reference to item, so no release follows.
        PyList_SET_ITEM(list.get(), i, item);
    }
    return list.release();
}

// The query's non-negative result is the number of names. With 0 the array is never read, so a
// null one still gives an empty list.
PyObject *string_list(int (*query)(char ***)) {
    sdpy::Strv names;
    int r = query(names.out());
    if (r < 0)
        return errno_error(r);
    // PyUnicode_FromString copies each string, so the list does not depend on the C array after
    // the return.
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
    sdpy::Malloced<uid_t> ids;
    int r = sd_get_uids(ids.out());
    if (r < 0)
        return errno_error(r);
    // uid_t is unsigned, so going through a signed conversion could turn large ids negative where
    // long has 32 bits.
    return list_of(ids.get(), r, [](uid_t uid) { return PyLong_FromUnsignedLong(uid); });
}

PyMethodDef module_methods[] = {
    native::noargs<seats>("seats", "seats() -> list\n\nThe names of the local seats."),
    native::noargs<sessions>("sessions",
        "sessions() -> list\n\nThe ids of the current login sessions."),
    native::noargs<machine_names>("machine_names",
        "machine_names() -> list\n\nThe names of the running virtual machines and containers."),
    native::noargs<uids>("uids", "uids() -> list\n\nThe user ids with login sessions, as ints."),
    native::end_of_methods,
};

// A size of -1 says the module keeps its state in globals and does not support being set up
// separately per sub-interpreter.
PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "login",
    .m_doc = "Python interface to the libsystemd-login library.",
    .m_size = -1,
    .m_methods = module_methods,
};

}  // namespace

PyMODINIT_FUNC PyInit_login(void) {
    // The type must be ready before it is published in the module, as readying fills in its
    // inherited slots and method dictionary.
    if (!native::ready_types({&MonitorType}))
        return nullptr;
    PyRef module = PyRef::steal(PyModule_Create(&module_def));
    if (!module)
        return nullptr;
    PyObject *m = module.get();
    PyObject *monitor = reinterpret_cast<PyObject *>(&MonitorType);
    if (native::add_object(m, "__version__", PyRef::steal(PyUnicode_FromString("235"))) < 0 ||
        native::add_object(m, "Monitor", PyRef::borrow(monitor)) < 0)
        return nullptr;
    // Gives the module reference to the importer; on the error returns above, the holder drops it
    // instead.
    return module.release();
}
