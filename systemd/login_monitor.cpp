// login.Monitor: a descriptor that wakes up when logins change.
#include "login.h"
#include "results.h"

namespace {

using Unlocked = sdpy::UnlockedCall<Monitor>;

bool idle(Monitor *self) {
    return sdpy::check_idle(self, "Monitor");
}

int init(Monitor *self, PyObject *args, PyObject *kwds) {
    static const char *keywords[] = {"category", nullptr};
    const char *category = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|z:__init__", const_cast<char **>(keywords),
                                     &category))
        return -1;
    if (!idle(self))
        return -1;
    // A second __init__ replaces the monitor: drop the old one's descriptor.
    self->monitor = sd_login_monitor_unref(self->monitor);

    sd_login_monitor *monitor = nullptr;
    int r;
    {
        Unlocked scope(self);
        r = sd_login_monitor_new(category, &monitor);
    }
    self->monitor = r < 0 ? nullptr : monitor;
    return set_error(r, nullptr, "Invalid category") < 0 ? -1 : 0;
}

void dealloc(Monitor *self) {
    sd_login_monitor_unref(self->monitor);
    Py_TYPE(self)->tp_free(reinterpret_cast<PyObject *>(self));
}

PyObject *fileno(Monitor *self, PyObject *) {
    if (!idle(self))
        return nullptr;
    return sdpy::int_or_error(sd_login_monitor_get_fd(self->monitor));
}

PyObject *get_events(Monitor *self, PyObject *) {
    if (!idle(self))
        return nullptr;
    return sdpy::int_or_error(sd_login_monitor_get_events(self->monitor));
}

PyObject *get_timeout(Monitor *self, PyObject *) {
    if (!idle(self))
        return nullptr;
    uint64_t t;
    if (set_error(sd_login_monitor_get_timeout(self->monitor, &t), nullptr, nullptr) < 0)
        return nullptr;
    return sdpy::deadline_or_none(t);
}

PyObject *get_timeout_ms(Monitor *self, PyObject *) {
    if (!idle(self))
        return nullptr;
    uint64_t t;
    if (set_error(sd_login_monitor_get_timeout(self->monitor, &t), nullptr, nullptr) < 0)
        return nullptr;
    return absolute_timeout(t);
}

PyObject *close(Monitor *self, PyObject *) {
    if (!idle(self))
        return nullptr;
    self->monitor = sd_login_monitor_unref(self->monitor);
    Py_RETURN_NONE;
}

PyObject *flush(Monitor *self, PyObject *) {
    if (!idle(self))
        return nullptr;
    {
        Unlocked scope(self);
        sd_login_monitor_flush(self->monitor);
    }
    Py_RETURN_NONE;
}

PyObject *enter(Monitor *self, PyObject *) {
    return Py_NewRef(reinterpret_cast<PyObject *>(self));
}

PyObject *exit(Monitor *self, PyObject *) {
    return close(self, nullptr);
}

#define METHOD(name, function, flags, doc) \
    {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function)), flags, doc}

PyMethodDef methods[] = {
    METHOD("fileno", fileno, METH_NOARGS,
           "fileno() -> int\n\nThe descriptor to poll for login changes."),
    METHOD("get_events", get_events, METH_NOARGS,
           "get_events() -> int\n\nThe poll() event mask to wait for on the descriptor."),
    METHOD("get_timeout", get_timeout, METH_NOARGS,
           "get_timeout() -> int or None\n\n"
           "The CLOCK_MONOTONIC time in microseconds by which flush() must be\n"
           "called even without an event, or None for no deadline."),
    METHOD("get_timeout_ms", get_timeout_ms, METH_NOARGS,
           "get_timeout_ms() -> int\n\n"
           "Milliseconds until the deadline of get_timeout(), for poll():\n"
           "-1 for none, 0 when it has passed."),
    METHOD("close", close, METH_NOARGS,
           "close() -> None\n\nStop watching; calling it again does nothing."),
    METHOD("flush", flush, METH_NOARGS,
           "flush() -> None\n\nTake in the pending events, so that the descriptor\n"
           "becomes readable only on the next change."),
    METHOD("__enter__", enter, METH_NOARGS,
           "__enter__() -> self\n\nThe monitor itself, for the with statement."),
    METHOD("__exit__", exit, METH_VARARGS,
           "__exit__(type, value, traceback) -> None\n\nStop watching."),
    {nullptr, nullptr, 0, nullptr},
};

#undef METHOD

const char monitor_doc[] =
    "Monitor([category]) -> ...\n\n"
    "Monitor watches login sessions, users, seats and virtual machines or\n"
    "containers for changes, and offers a descriptor that an external event\n"
    "loop can poll. `category` is one of \"session\", \"uid\", \"seat\" and\n"
    "\"machine\", or None (the default) to watch all of them.";

}  // namespace

PyTypeObject MonitorType = [] {
    PyTypeObject type{};
    type.ob_base = PyVarObject{PyObject_HEAD_INIT(nullptr) 0};
    type.tp_name = "login.Monitor";
    type.tp_basicsize = sizeof(Monitor);
    type.tp_dealloc = reinterpret_cast<destructor>(dealloc);
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    type.tp_doc = monitor_doc;
    type.tp_methods = methods;
    type.tp_init = reinterpret_cast<initproc>(init);
    type.tp_new = PyType_GenericNew;
    return type;
}();
