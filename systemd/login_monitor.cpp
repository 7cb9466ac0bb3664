// login.Monitor: a descriptor that wakes up when logins change.
#include "login.h"
#include "native/methods.h"
#include "native/type.h"
#include "results.h"

namespace {

using Unlocked = sdpy::UnlockedCall<Monitor>;

// Runs before the methods below touch the monitor, since another thread may be using it with the
// interpreter lock released. On false the callers return their error value at once, so an
// exception must already be set.
bool idle(Monitor *self) {
    return sdpy::check_idle(self, "Monitor");
}

int init(Monitor *self, PyObject *args, PyObject *kwds) {
    static const char *keywords[] = {"category", nullptr};
    const char *category = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|z:__init__", keywords,
                                     &category))
        return -1;
    if (!idle(self))
        return -1;
    // A second __init__ replaces the monitor: drop the old one's descriptor.
    self->monitor.reset();

    // The result goes into a local first and reaches self only once the unlocked scope has ended.
    sd_login_monitor *monitor = nullptr;
    int r;
    {
        // The category text belongs to the argument objects, which the caller keeps alive
        // throughout this call.
        Unlocked scope(self);
        r = sd_login_monitor_new(category, &monitor);
    }
    // A failed call hands nothing over.
    if (r >= 0)
        self->monitor.reset(monitor);
    // An init slot must return 0 or -1, so a positive success code is flattened to 0. Only here
    // does -EINVAL become a ValueError, because the category is the caller's input.
    return set_error(r, nullptr, "Invalid category") < 0 ? -1 : 0;
}

PyObject *fileno(Monitor *self, PyObject *) {
    if (!idle(self))
        return nullptr;
    return sdpy::int_or_error(sd_login_monitor_get_fd(self->monitor.get()));
}

PyObject *get_events(Monitor *self, PyObject *) {
    if (!idle(self))
        return nullptr;
    return sdpy::int_or_error(sd_login_monitor_get_events(self->monitor.get()));
}

PyObject *get_timeout(Monitor *self, PyObject *) {
    if (!idle(self))
        return nullptr;
    uint64_t t;
    // With no message given, -EINVAL is raised as an OSError. The deadline in t is read only after
    // this check, as a failed call may leave it unset.
    if (set_error(sd_login_monitor_get_timeout(self->monitor.get(), &t), nullptr, nullptr) < 0)
        return nullptr;
    return sdpy::deadline_or_none(t);
}

// Gives the time left where get_timeout gives the absolute deadline: with the clock at 5000000 and
// a deadline of 5001500, the result is 2. It is computed at the call, so it must be fetched afresh
// before each poll().
PyObject *get_timeout_ms(Monitor *self, PyObject *) {
    if (!idle(self))
        return nullptr;
    uint64_t t;
    if (set_error(sd_login_monitor_get_timeout(self->monitor.get(), &t), nullptr, nullptr) < 0)
        return nullptr;
    return absolute_timeout(t);
}

// The idle check matters most here: freeing the monitor while another thread is inside flush()
// would pull it from under that call.
PyObject *close(Monitor *self, PyObject *) {
    if (!idle(self))
        return nullptr;
    self->monitor.reset();
    Py_RETURN_NONE;
}

PyObject *flush(Monitor *self, PyObject *) {
    if (!idle(self))
        return nullptr;
    {
        // The inner block ends the unlocked scope before None is returned, since touching Python
        // objects needs the interpreter lock.
        Unlocked scope(self);
        sd_login_monitor_flush(self->monitor.get());
    }
    Py_RETURN_NONE;
}

// The with statement owns what this returns, hence the new reference.
PyObject *enter(Monitor *self, PyObject *) {
    return Py_NewRef(self);
}

// Returns None on success, which is false, so an exception raised in the with block carries on to
// the caller.
PyObject *exit(Monitor *self, PyObject *) {
    return close(self, nullptr);
}

PyMethodDef methods[] = {
    native::noargs<fileno>("fileno",
        "fileno() -> int\n\nThe descriptor to poll for login changes."),
    native::noargs<get_events>("get_events",
        "get_events() -> int\n\nThe poll() event mask to wait for on the descriptor."),
    native::noargs<get_timeout>("get_timeout",
        "get_timeout() -> int or None\n\n"
        "The CLOCK_MONOTONIC time in microseconds by which flush() must be\n"
        "called even without an event, or None for no deadline."),
    native::noargs<get_timeout_ms>("get_timeout_ms",
        "get_timeout_ms() -> int\n\n"
        "Milliseconds until the deadline of get_timeout(), for poll():\n"
        "-1 for none, 0 when it has passed."),
    native::noargs<close>("close",
        "close() -> None\n\nStop watching; calling it again does nothing."),
    native::noargs<flush>("flush",
        "flush() -> None\n\nTake in the pending events, so that the descriptor\n"
        "becomes readable only on the next change."),
    native::noargs<enter>("__enter__",
        "__enter__() -> self\n\nThe monitor itself, for the with statement."),
    native::varargs<exit>("__exit__",
        "__exit__(type, value, traceback) -> None\n\nStop watching."),
    native::end_of_methods,
};

const char monitor_doc[] =
    "Monitor([category]) -> ...\n\n"
    "Monitor watches login sessions, users, seats and virtual machines or\n"
    "containers for changes, and offers a descriptor that an external event\n"
    "loop can poll. `category` is one of \"session\", \"uid\", \"seat\" and\n"
    "\"machine\", or None (the default) to watch all of them.";

}  // namespace

// Creation and deallocation are both given the monitor member, so they must keep naming the same
// one. Subclassing is allowed, so init may run twice or not at all before the object is freed.
PyTypeObject MonitorType = native::static_type({
    .tp_name = "login.Monitor",
    .tp_basicsize = sizeof(Monitor),
    .tp_dealloc = native::with_self<sdpy::dealloc_holding<&Monitor::monitor>>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = monitor_doc,
    .tp_methods = methods,
    .tp_init = native::with_self<init>,
    .tp_new = sdpy::new_holding<&Monitor::monitor>,
});
