// A module that handles a failed allocation in every way the allocation
// sweep tells apart, each function on purpose: the sweep's own test plants
// it under the shim and checks what the classifier makes of each run.
#include <Python.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <unistd.h>

namespace {

// Each allocation is written and read through a volatile pointer so that the
// compiler keeps it, and its failure, where the source puts it.
char *allocate(size_t size) {
    char *volatile p = static_cast<char *>(std::malloc(size));
    return p;
}

// A number of allocations, each checked: MemoryError when one fails.
PyObject *checked(PyObject *, PyObject *arg) {
    long count = PyLong_AsLong(arg);
    if (count < 0 && PyErr_Occurred())
        return nullptr;
    for (long i = 0; i < count; i++) {
        char *p = allocate(64);
        if (!p)
            return PyErr_NoMemory();
        std::memset(p, 0, 64);
        std::free(p);
    }
    Py_RETURN_NONE;
}

// Writes through the pointer it got without looking: a segfault.
PyObject *unchecked(PyObject *, PyObject *) {
    volatile char *p = allocate(64);
    p[0] = 1;
    std::free(const_cast<char *>(p));
    Py_RETURN_NONE;
}

// Fails without setting an exception: the interpreter's SystemError.
PyObject *no_exception(PyObject *, PyObject *) {
    char *p = allocate(64);
    if (!p)
        return nullptr;
    std::free(p);
    Py_RETURN_NONE;
}

// Lets std::bad_alloc leave a noexcept frame: std::terminate.
PyObject *escaping_new(PyObject *, PyObject *) noexcept {
    std::vector<char> *v = new std::vector<char>(64);
    delete v;
    Py_RETURN_NONE;
}

// Waits forever once its allocation failed: a hang.
PyObject *waits(PyObject *, PyObject *) {
    char *p = allocate(64);
    while (!p)
        pause();
    std::free(p);
    Py_RETURN_NONE;
}

PyMethodDef toy_methods[] = {
    {"checked", checked, METH_O, nullptr},
    {"unchecked", unchecked, METH_NOARGS, nullptr},
    {"no_exception", no_exception, METH_NOARGS, nullptr},
    {"escaping_new", escaping_new, METH_NOARGS, nullptr},
    {"waits", waits, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef toy_module = {
    PyModuleDef_HEAD_INIT, "allocfail_toy", nullptr, 0, toy_methods,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_allocfail_toy() {
    return PyModule_Create(&toy_module);
}
