// dbus.UnixFd: a duplicate of a file descriptor, owned until take() hands it on.
#include "relaycore.h"

#include <unistd.h>

namespace relay {

namespace {

// The descriptor number an int or an object with fileno() stands for.
bool descriptor_number(PyObject *value, long long *number) {
    // Holds the integer from either branch, the argument itself or the result of its fileno(), so
    // the conversion at the end is written once.
    PyRef fd;
    if (PyLong_Check(value)) {
        fd = PyRef::borrow(value);
    } else {
        PyObject *method = nullptr;
        // A missing attribute gives 0 with no exception set and leaves method null, which becomes
        // the ValueError below. A negative result means the look-up itself raised, for instance in
        // a property, and that exception is passed on as it is.
        if (PyObject_GetOptionalAttrString(value, "fileno", &method) < 0)
            return false;
        PyRef fileno = PyRef::steal(method);
        if (!fileno) {
            PyErr_SetString(PyExc_ValueError,
                            "Argument is not int and does not implement fileno() method");
            return false;
        }
        fd = PyRef::steal(PyObject_CallNoArgs(fileno.get()));
        if (!fd)
            return false;
        if (!PyLong_Check(fd.get())) {
            PyErr_SetString(PyExc_ValueError, "Argument's fileno() method returned a non-int value");
            return false;
        }
    }
    *number = PyLong_AsLongLong(fd.get());
    // -1 is both a possible value and the error marker, so only a pending exception makes it a
    // failure. A real -1 gets through here and is refused by the range check in unixfd_new, while
    // an int too big for long long, such as 2**70, fails here with OverflowError.
    return !(*number == -1 && PyErr_Occurred());
}

PyObject *unixfd_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"fd", "variant_level", nullptr};
    PyObject *value;
    long level = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|l", kwlist, &value,
                                     &level))
        return nullptr;
    if (level < 0)
        return native::fail<PyObject *>(PyExc_ValueError, "variant_level cannot be less than 0");
    long long number;
    if (!descriptor_number(value, &number))
        return nullptr;
    // Must come before the cast to int: 4294967299 (2**32 + 3) would typically be cut down to 3,
    // and some unrelated descriptor would be duplicated.
    if (number < 0 || number > INT32_MAX)
        return native::fail<PyObject *>(PyExc_ValueError, "int is outside fd range");
    int duplicate = dup(static_cast<int>(number));
    if (duplicate < 0)
        return native::fail<PyObject *>(PyExc_ValueError, "Invalid file descriptor");
    auto *self = reinterpret_cast<UnixFdObject *>(type->tp_alloc(type, 0));
    // tp_alloc zero-fills the object, so fd reads as 0, a valid descriptor, until it is set below.
    // Keep anything that can fail out of that gap, or the deallocator would close descriptor 0.
    if (!self) {
        // No object exists yet whose deallocator could close the duplicate, so it has to be closed
        // by hand.
        close(duplicate);
        return nullptr;
    }
    self->fd = duplicate;
    self->variant_level = level;
    return reinterpret_cast<PyObject *>(self);
}

// A negative fd marks a descriptor that take() handed on. It now belongs to the caller, and its
// number may already be in use for something else, so it must not be closed here.
void unixfd_dealloc(UnixFdObject *self) {
    if (self->fd >= 0) {
        close(self->fd);
        self->fd = -1;
    }
    Py_TYPE(self)->tp_free(self);
}

PyObject *unixfd_take(UnixFdObject *self) {
    if (self->fd < 0)
        return native::fail<PyObject *>(PyExc_ValueError, "File descriptor already taken");
    // The int is made before ownership is given up: if that fails, fd is unchanged, the object
    // still closes it in the end and take() can be called again.
    PyObject *result = PyLong_FromLong(self->fd);
    if (result)
        self->fd = -1;
    return result;
}

PyMethodDef unixfd_methods[] = {
    native::noargs<unixfd_take>("take",
                                "take() -> int\n\nHands the owned descriptor to the caller, who "
                                "must close it; a second call fails."),
    native::end_of_methods,
};

PyMemberDef unixfd_members[] = {
    {"variant_level", Py_T_LONGLONG, offsetof(UnixFdObject, variant_level), Py_READONLY,
     "How many variants wrap the value on the wire (0: none)."},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace

PyTypeObject UnixFdType = native::static_type({
    .tp_name = "dbus.UnixFd",
    .tp_basicsize = sizeof(UnixFdObject),
    .tp_dealloc = native::with_self<unixfd_dealloc>,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "dbus.UnixFd(fd, variant_level=0)\n\nA Unix file descriptor to pass over "
              "D-Bus. fd is an int or an object with fileno(); the object owns a duplicate of "
              "it and closes that when it goes, unless take() handed it on.",
    .tp_methods = unixfd_methods,
    .tp_members = unixfd_members,
    .tp_new = unixfd_new,
});

}  // namespace relay
