// The process's C-level signal handlers, read and set through the
// interpreter's own calls.
#include "events/events.h"

#include <csignal>
#include <cstdint>
#include <unordered_set>

namespace gi {

namespace {

// Handler addresses this module has reported. A handler is only ever set
// back to one of them (or to the default or ignoring disposition): any other
// number from Python would have the process jump to it on the signal.
std::unordered_set<std::uintptr_t> reported_handlers;

std::uintptr_t address_of(PyOS_sighandler_t handler) { return reinterpret_cast<std::uintptr_t>(handler); }

PyObject *report(PyOS_sighandler_t handler) {
    if (handler == SIG_ERR)
        return PyErr_SetFromErrno(PyExc_OSError);
    return native::guarded([&]() -> PyObject * {
        reported_handlers.insert(address_of(handler));
        return PyLong_FromVoidPtr(reinterpret_cast<void *>(handler));
    });
}

}  // namespace

PyObject *module_pyos_getsig(PyObject *, PyObject *args) {
    int signum;
    if (!PyArg_ParseTuple(args, "i:pyos_getsig", &signum))
        return nullptr;
    return report(PyOS_getsig(signum));
}

PyObject *module_pyos_setsig(PyObject *, PyObject *args) {
    int signum;
    PyObject *address;
    if (!PyArg_ParseTuple(args, "iO!:pyos_setsig", &signum, &PyLong_Type, &address))
        return nullptr;
    void *pointer = PyLong_AsVoidPtr(address);
    if (!pointer && PyErr_Occurred())
        return nullptr;
    auto handler = reinterpret_cast<PyOS_sighandler_t>(pointer);
    if (handler != SIG_DFL && handler != SIG_IGN && !reported_handlers.count(address_of(handler)))
        return PyErr_Format(PyExc_ValueError, "%R is not a handler address that pyos_getsig reported", address);
    return report(PyOS_setsig(signum, handler));
}

}  // namespace gi
