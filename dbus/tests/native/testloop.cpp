// relay_testloop: a small poll loop that drives libdbus connections and
// servers through the _relaycore C API, for the tests and the demo. Nothing in
// _relaycore dispatches by itself; this is the main loop that does.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <dbus/dbus.h>
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <new>
#include <unordered_map>
#include <vector>

#include "native/errors.h"
#include "native/handle.h"
#include "native/methods.h"

namespace {

using ConnectionSetUp = dbus_bool_t (*)(DBusConnection *, void *);
using ServerSetUp = dbus_bool_t (*)(DBusServer *, void *);
using FreeData = void (*)(void *);
using NewMainLoop = PyObject *(*)(ConnectionSetUp, ServerSetUp, FreeData, void *);
using BorrowConnection = DBusConnection *(*)(PyObject *);

void **capi = nullptr;

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The timeouts libdbus asked for, in the order they fall due. libdbus adds one
// per pending call, so a program with thousands of calls in flight must not
// pay a pass over all of them for each call that completes or each round.
class Timers {
public:
    // May throw std::bad_alloc; then nothing was added.
    void add(DBusTimeout *timeout) {
        auto at = by_due_.emplace(due_from_now(timeout), timeout);
        try {
            where_.emplace(timeout, at);
        } catch (...) {
            by_due_.erase(at);
            throw;
        }
    }

    void remove(DBusTimeout *timeout) noexcept {
        auto found = where_.find(timeout);
        if (found == where_.end())
            return;
        by_due_.erase(found->second);
        where_.erase(found);
    }

    // Starts the timeout's interval again from now (moving a node allocates nothing).
    void restart(DBusTimeout *timeout) noexcept {
        auto found = where_.find(timeout);
        if (found == where_.end())
            return;
        auto node = by_due_.extract(found->second);
        node.key() = due_from_now(timeout);
        found->second = by_due_.insert(std::move(node));
    }

    bool contains(DBusTimeout *timeout) const { return where_.contains(timeout); }

    // Seconds until the first enabled timeout is due (0 if it is), or limit.
    double wait(double limit, double t) const {
        for (const auto &[due, timeout] : by_due_)
            if (dbus_timeout_get_enabled(timeout))
                return std::min(limit, std::max(0.0, due - t));
        return limit;
    }

    // The enabled timeouts due by t.
    std::vector<DBusTimeout *> due(double t) const {
        std::vector<DBusTimeout *> ready;
        for (auto it = by_due_.begin(); it != by_due_.end() && it->first <= t; ++it)
            if (dbus_timeout_get_enabled(it->second))
                ready.push_back(it->second);
        return ready;
    }

private:
    static double due_from_now(DBusTimeout *timeout) {
        return now() + dbus_timeout_get_interval(timeout) / 1000.0;
    }

    std::multimap<double, DBusTimeout *> by_due_;
    std::unordered_map<DBusTimeout *, std::multimap<double, DBusTimeout *>::iterator> where_;
};

using ConnectionRef = native::Handle<DBusConnection, dbus_connection_unref, dbus_connection_ref>;

// The connections are borrowed: a loop that held a reference would keep
// every connection it ever drove, closed and dropped by its owner or not,
// until it iterated again. Each connection instead carries its Attachment in
// a data slot, and libdbus frees that as it finalizes the connection, which
// takes it off the loop.
struct Loop {
    std::vector<DBusWatch *> watches;
    Timers timers;
    std::vector<DBusConnection *> connections;
};

struct Attachment {
    Loop *loop;  // null once the loop is gone
    DBusConnection *conn;
};

dbus_int32_t attachment_slot = -1;

void detach(void *data) {
    auto *attachment = static_cast<Attachment *>(data);
    if (attachment->loop)
        std::erase(attachment->loop->connections, attachment->conn);
    delete attachment;
}

// libdbus callbacks: no C++ exception may cross back into libdbus.
dbus_bool_t add_watch(DBusWatch *watch, void *data) {
    try {
        static_cast<Loop *>(data)->watches.push_back(watch);
        return TRUE;
    } catch (...) {
        return FALSE;
    }
}

void remove_watch(DBusWatch *watch, void *data) {
    auto &w = static_cast<Loop *>(data)->watches;
    w.erase(std::remove(w.begin(), w.end(), watch), w.end());
}

void toggle_watch(DBusWatch *, void *) {}

dbus_bool_t add_timeout(DBusTimeout *timeout, void *data) {
    try {
        static_cast<Loop *>(data)->timers.add(timeout);
        return TRUE;
    } catch (...) {
        return FALSE;
    }
}

void remove_timeout(DBusTimeout *timeout, void *data) {
    static_cast<Loop *>(data)->timers.remove(timeout);
}

void toggle_timeout(DBusTimeout *timeout, void *data) {
    static_cast<Loop *>(data)->timers.restart(timeout);
}

dbus_bool_t set_up_connection(DBusConnection *conn, void *data) {
    auto *loop = static_cast<Loop *>(data);
    if (!dbus_connection_set_watch_functions(conn, add_watch, remove_watch, toggle_watch, loop,
                                             nullptr) ||
        !dbus_connection_set_timeout_functions(conn, add_timeout, remove_timeout, toggle_timeout,
                                               loop, nullptr)) {
        PyErr_NoMemory();
        return FALSE;
    }
    if (attachment_slot == -1 && !dbus_connection_allocate_data_slot(&attachment_slot)) {
        PyErr_NoMemory();
        return FALSE;
    }
    try {
        loop->connections.push_back(conn);
    } catch (...) {
        PyErr_NoMemory();
        return FALSE;
    }
    auto *attachment = new (std::nothrow) Attachment{loop, conn};
    if (!attachment || !dbus_connection_set_data(conn, attachment_slot, attachment, detach)) {
        delete attachment;
        loop->connections.pop_back();
        PyErr_NoMemory();
        return FALSE;
    }
    return TRUE;
}

dbus_bool_t set_up_server(DBusServer *server, void *data) {
    auto *loop = static_cast<Loop *>(data);
    if (!dbus_server_set_watch_functions(server, add_watch, remove_watch, toggle_watch, loop,
                                         nullptr) ||
        !dbus_server_set_timeout_functions(server, add_timeout, remove_timeout, toggle_timeout,
                                           loop, nullptr)) {
        PyErr_NoMemory();
        return FALSE;
    }
    return TRUE;
}

int frees = 0;

void free_loop(void *data) {
    ++frees;
    auto *loop = static_cast<Loop *>(data);
    for (DBusConnection *conn : loop->connections) {
        static_cast<Attachment *>(dbus_connection_get_data(conn, attachment_slot))->loop = nullptr;
        dbus_connection_set_watch_functions(conn, nullptr, nullptr, nullptr, nullptr, nullptr);
        dbus_connection_set_timeout_functions(conn, nullptr, nullptr, nullptr, nullptr, nullptr);
        dbus_connection_close(conn);
    }
    delete loop;
}

bool load_capi() {
    if (capi)
        return true;
    capi = static_cast<void **>(PyCapsule_Import("_relaycore._C_API", 0));
    return capi != nullptr;
}

PyObject *new_loop(PyObject *, PyObject *) {
    if (!load_capi())
        return nullptr;
    auto *loop = new (std::nothrow) Loop;
    if (!loop)
        return PyErr_NoMemory();
    PyObject *obj = reinterpret_cast<NewMainLoop>(capi[2])(set_up_connection, set_up_server,
                                                           free_loop, loop);
    if (!obj)
        delete loop;
    return obj;
}

Loop *loop_of(PyObject *obj) {
    // The record's layout: object header, the two set-up functions, the free
    // function, then the data pointer.
    struct Record {
        PyObject_HEAD
        void *set_up_connection, *set_up_server, *free_data, *data;
    };
    auto *record = reinterpret_cast<Record *>(obj);
    if (record->free_data != reinterpret_cast<void *>(free_loop)) {
        PyErr_SetString(PyExc_TypeError, "not a loop made by relay_testloop.new_loop()");
        return nullptr;
    }
    return static_cast<Loop *>(record->data);
}

// One round: poll the enabled watches for up to timeout_s, handle what is
// ready and the timeouts that are due, then dispatch every connection.
// Returns the number of watches and timeouts handled.
PyObject *iterate_unguarded(PyObject *args) {
    PyObject *obj;
    double timeout_s = 0.0;
    if (!PyArg_ParseTuple(args, "O|d:iterate", &obj, &timeout_s))
        return nullptr;
    Loop *loop = loop_of(obj);
    if (!loop)
        return nullptr;
    std::vector<pollfd> fds;
    std::vector<DBusWatch *> polled;
    for (DBusWatch *w : loop->watches) {
        if (!dbus_watch_get_enabled(w))
            continue;
        unsigned flags = dbus_watch_get_flags(w);
        short events = 0;
        if (flags & DBUS_WATCH_READABLE)
            events |= POLLIN;
        if (flags & DBUS_WATCH_WRITABLE)
            events |= POLLOUT;
        fds.push_back({dbus_watch_get_unix_fd(w), events, 0});
        polled.push_back(w);
    }
    double wait = loop->timers.wait(timeout_s, now());
    // Something may already wait in a queue without the socket being readable.
    for (DBusConnection *conn : loop->connections)
        if (dbus_connection_get_dispatch_status(conn) == DBUS_DISPATCH_DATA_REMAINS)
            wait = 0;
    int ready;
    Py_BEGIN_ALLOW_THREADS
    ready = poll(fds.data(), fds.size(), static_cast<int>(wait * 1000));
    Py_END_ALLOW_THREADS
    long handled = 0;
    for (size_t i = 0; ready > 0 && i < fds.size(); ++i) {
        if (!fds[i].revents)
            continue;
        unsigned flags = 0;
        if (fds[i].revents & POLLIN)
            flags |= DBUS_WATCH_READABLE;
        if (fds[i].revents & POLLOUT)
            flags |= DBUS_WATCH_WRITABLE;
        if (fds[i].revents & POLLHUP)
            flags |= DBUS_WATCH_HANGUP;
        if (fds[i].revents & POLLERR)
            flags |= DBUS_WATCH_ERROR;
        // A watch handled earlier in this round may have removed this one.
        if (std::find(loop->watches.begin(), loop->watches.end(), polled[i]) ==
            loop->watches.end())
            continue;
        dbus_watch_handle(polled[i], flags);
        ++handled;
    }
    for (DBusTimeout *timeout : loop->timers.due(now())) {
        // A timeout handled earlier in this round may have removed this one.
        if (!loop->timers.contains(timeout))
            continue;
        loop->timers.restart(timeout);
        dbus_timeout_handle(timeout);
        ++handled;
    }
    // Dispatching runs handlers that may add connections to the loop, or
    // drop the last reference to one: each is held while it dispatches, and
    // one let go of then leaves the loop once the round is over.
    std::vector<ConnectionRef> dispatched;
    for (DBusConnection *conn : loop->connections)
        dispatched.push_back(ConnectionRef::borrow(conn));
    for (const ConnectionRef &conn : dispatched)
        while (dbus_connection_dispatch(conn.get()) == DBUS_DISPATCH_DATA_REMAINS) {
        }
    dispatched.clear();
    if (PyErr_Occurred())
        return nullptr;
    return PyLong_FromLong(handled);
}

PyObject *iterate(PyObject *, PyObject *args) {
    return native::guarded([&] { return iterate_unguarded(args); });
}

PyObject *capi_entry_count(PyObject *, PyObject *) {
    if (!load_capi())
        return nullptr;
    return PyLong_FromLong(*static_cast<const int32_t *>(capi[0]));
}

PyObject *borrow_connection(PyObject *, PyObject *obj) {
    if (!load_capi())
        return nullptr;
    DBusConnection *conn = reinterpret_cast<BorrowConnection>(capi[1])(obj);
    if (!conn)
        return nullptr;
    return PyLong_FromVoidPtr(conn);
}

void count_free(void *) { ++frees; }

// A main loop whose set-up does nothing and whose free function counts its calls.
PyObject *new_counting_loop(PyObject *, PyObject *args) {
    int with_data = 1, with_free = 1;
    if (!PyArg_ParseTuple(args, "|pp", &with_data, &with_free) || !load_capi())
        return nullptr;
    static int token;
    return reinterpret_cast<NewMainLoop>(capi[2])(
        [](DBusConnection *, void *) -> dbus_bool_t { return TRUE; },
        [](DBusServer *, void *) -> dbus_bool_t { return TRUE; },
        with_free ? count_free : nullptr, with_data ? &token : nullptr);
}

// A main loop whose connection set-up fails with an exception.
PyObject *new_failing_loop(PyObject *, PyObject *) {
    if (!load_capi())
        return nullptr;
    return reinterpret_cast<NewMainLoop>(capi[2])(
        [](DBusConnection *, void *) -> dbus_bool_t {
            PyErr_SetString(PyExc_RuntimeError, "set-up refused");
            return FALSE;
        },
        [](DBusServer *, void *) -> dbus_bool_t {
            PyErr_SetString(PyExc_RuntimeError, "set-up refused");
            return FALSE;
        },
        nullptr, nullptr);
}

PyObject *free_calls(PyObject *, PyObject *) { return PyLong_FromLong(frees); }

PyMethodDef functions[] = {
    native::noargs<new_loop>("new_loop", "A new poll loop as a NativeMainLoop."),
    native::varargs<iterate>("iterate", "iterate(loop, timeout_s=0) -> events handled"),
    native::noargs<capi_entry_count>("capi_entry_count", "Entry 0 of the C API table."),
    native::onearg<borrow_connection>("borrow_connection",
                                      "Entry 1: the DBusConnection address."),
    native::varargs<new_counting_loop>("new_counting_loop", "Entry 2 with a counting free."),
    native::noargs<new_failing_loop>("new_failing_loop", "Entry 2 with a failing set-up."),
    native::noargs<free_calls>("free_calls", "How often a free function ran."),
    native::end_of_methods,
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "relay_testloop", "A poll main loop for the _relaycore tests.", -1,
    functions, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" PyMODINIT_FUNC PyInit_relay_testloop() { return PyModule_Create(&module_def); }
