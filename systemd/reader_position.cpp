// Moving and seeking through the journal, and waiting for it to change.
#include <systemd/sd-id128.h>

#include "native/args.h"
#include "native/pyref.h"
#include "reader.h"
#include "results.h"

using native::PyRef;
using sdpy::bool_or_error;
using sdpy::int_or_error;
using sdpy::none_or_error;

namespace reader {

// Moves the read position, reports on the journal as a whole and waits for changes. Apart from
// `previous`, which only negates its count and calls `_next`, the methods parse their arguments,
// refuse a reader that is busy in another thread, make the libsystemd call and turn its result or
// negative errno into a Python value or exception. Seeks, steps, `process` and `wait` run through
// `unlocked`, which lets other Python threads go on while the reader is marked busy; the plain
// queries keep the interpreter lock. Parsing comes before the busy check because converting an
// argument can run Python code, during which another thread could start a call.
PyObject *fileno(Reader *self, PyObject *) {
    if (!idle(self))
        return nullptr;
    return int_or_error(sd_journal_get_fd(self->journal.get()));
}

PyObject *reliable_fd(Reader *self, PyObject *) {
    if (!idle(self))
        return nullptr;
    return bool_or_error(sd_journal_reliable_fd(self->journal.get()));
}

PyObject *get_events(Reader *self, PyObject *) {
    if (!idle(self))
        return nullptr;
    return int_or_error(sd_journal_get_events(self->journal.get()));
}

PyObject *get_timeout(Reader *self, PyObject *) {
    if (!idle(self))
        return nullptr;
    uint64_t t;
    if (set_error(sd_journal_get_timeout(self->journal.get(), &t), nullptr, nullptr) < 0)
        return nullptr;
    // libsystemd gives an absolute monotonic-clock time in microseconds, with the largest 64-bit
    // value standing for no deadline, so the number needs converting before a caller can use it.
    return sdpy::deadline_or_none(t);
}

PyObject *get_timeout_ms(Reader *self, PyObject *) {
    if (!idle(self))
        return nullptr;
    uint64_t t;
    if (set_error(sd_journal_get_timeout(self->journal.get(), &t), nullptr, nullptr) < 0)
        return nullptr;
    return absolute_timeout(t);
}

PyObject *get_usage(Reader *self, PyObject *) {
    if (!idle(self))
        return nullptr;
    uint64_t bytes;
    if (set_error(sd_journal_get_usage(self->journal.get(), &bytes), nullptr, nullptr) < 0)
        return nullptr;
    return PyLong_FromUnsignedLongLong(bytes);
}

namespace {

// The optional skip of _next and _previous, taken by the fast calling
// convention with PyArg_ParseTuple's "|L:<function>" texts: _next runs once
// per entry of a walk, where building and parsing an argument tuple showed.
bool skip_argument(const native::PositionalParameters &params, PyObject *const *args,
                   Py_ssize_t nargs, long long *skip) {
    if (!params.check(nargs))
        return false;
    // `skip` keeps the default the caller stored before the call, which is 1 in both users.
    if (nargs == 0)
        return true;
    *skip = PyLong_AsLongLong(args[0]);
    // -1 is both a valid skip and the conversion's error mark, so only a pending exception tells
    // `_next(-1)` from a failure.
    return !(*skip == -1 && PyErr_Occurred());
}

}  // namespace

// The sign of the skip picks the direction and its size the distance: 3 goes three entries
// forward, -3 three back. A skip of 0 names no direction and is refused.
PyObject *next(Reader *self, PyObject *const *args, Py_ssize_t nargs) {
    static constexpr native::PositionalParameters params{"next", 0, 1};
    long long skip = 1;
    if (!skip_argument(params, args, nargs, &skip))
        return nullptr;
    if (skip == 0) {
        PyErr_SetString(PyExc_ValueError, "skip must be nonzero");
        return nullptr;
    }
    if (!idle(self))
        return nullptr;
    int r = unlocked(self, [skip](sd_journal *j) {
        if (skip == 1)
            return sd_journal_next(j);
        if (skip == -1)
            return sd_journal_previous(j);
        if (skip > 1)
            return sd_journal_next_skip(j, (uint64_t)skip);
        // Negating in unsigned arithmetic: -LLONG_MIN does not fit a long long.
        return sd_journal_previous_skip(j, UINT64_C(0) - (uint64_t)skip);
    });
    // The skip calls return how many entries they moved, which may be fewer than asked: `_next(5)`
    // with three entries left gets 3 and gives True. Zero means there was nothing to move to, and
    // a negative errno is passed on as the error.
    return bool_or_error(r > 0 ? 1 : r);
}

// `previous(2)` becomes `_next(-2)`, and `previous(-2)` goes forward. The zero check and the busy
// check are left to `_next`.
PyObject *previous(Reader *self, PyObject *const *args, Py_ssize_t nargs) {
    static constexpr native::PositionalParameters params{"previous", 0, 1};
    long long skip = 1;
    if (!skip_argument(params, args, nargs, &skip))
        return nullptr;
    // Negated as a Python int: the most negative skip becomes 2**63, which
    // _next's own parsing refuses with OverflowError.
    PyRef count = PyRef::steal(PyLong_FromLongLong(skip));
    if (!count)
        return nullptr;
    PyRef negated = PyRef::steal(PyNumber_Negative(count.get()));
    if (!negated)
        return nullptr;
    // Looked up by name on the object, not called as a C function, so a subclass that overrides
    // `_next` sees backward steps too. The name exists once the module's set-up has created the
    // table.
    return PyObject_CallMethodOneArg(reinterpret_cast<PyObject *>(self), names::next, negated.get());
}

// A seek only sets where the next step starts from; no entry can be read until `_next` or
// `previous` has moved onto one.
PyObject *seek_head(Reader *self, PyObject *) {
    if (!idle(self))
        return nullptr;
    return none_or_error(unlocked(self, sd_journal_seek_head));
}

// The position is after the last entry, so a `previous` step is what reaches that entry.
PyObject *seek_tail(Reader *self, PyObject *) {
    if (!idle(self))
        return nullptr;
    return none_or_error(unlocked(self, sd_journal_seek_tail));
}

PyObject *seek_realtime(Reader *self, PyObject *args) {
    unsigned long long usec;
    if (!PyArg_ParseTuple(args, "K:seek_realtime", &usec))
        return nullptr;
    if (!idle(self))
        return nullptr;
    return none_or_error(unlocked(self, [usec](sd_journal *j) {
        return sd_journal_seek_realtime_usec(j, usec);
    }));
}

// A monotonic time counts from the start of one boot, so it needs a boot id to mean anything. With
// the id left out or None, the current boot is used.
PyObject *seek_monotonic(Reader *self, PyObject *args) {
    unsigned long long usec;
    const char *bootid = nullptr;
    if (!PyArg_ParseTuple(args, "K|z:seek_monotonic", &usec, &bootid))
        return nullptr;
    if (!idle(self))
        return nullptr;
    sd_id128_t id;
    if (bootid) {
        if (set_error(sd_id128_from_string(bootid, &id), nullptr, "Invalid bootid") < 0)
            return nullptr;
    } else {
        int r;
        {
            // Fetching the boot id may read from the system, so it runs without the lock, with the
            // reader marked busy. The `unlocked` helper does not fit, as this call takes no
            // journal. The scope ends before `set_error`, which needs the lock.
            Unlocked scope(self);
            r = sd_id128_get_boot(&id);
        }
        if (set_error(r, nullptr, nullptr) < 0)
            return nullptr;
    }
    return none_or_error(unlocked(self, [usec, id](sd_journal *j) {
        return sd_journal_seek_monotonic_usec(j, id, usec);
    }));
}

PyObject *get_start(Reader *self, PyObject *) {
    if (!idle(self))
        return nullptr;
    uint64_t first;
    // The null pointer leaves out the other end of the range; `get_end` makes the same call with
    // the two swapped.
    if (set_error(sd_journal_get_cutoff_realtime_usec(self->journal.get(), &first, nullptr), nullptr,
                  nullptr) < 0)
        return nullptr;
    return PyLong_FromUnsignedLongLong(first);
}

PyObject *get_end(Reader *self, PyObject *) {
    if (!idle(self))
        return nullptr;
    uint64_t last;
    if (set_error(sd_journal_get_cutoff_realtime_usec(self->journal.get(), nullptr, &last), nullptr,
                  nullptr) < 0)
        return nullptr;
    return PyLong_FromUnsignedLongLong(last);
}

// The result is one of the module's NOP, APPEND and INVALIDATE values. A caller that polls the
// descriptor itself calls this after each wake-up.
PyObject *process(Reader *self, PyObject *) {
    if (!idle(self))
        return nullptr;
    return int_or_error(unlocked(self, sd_journal_process));
}

// The timeout is in microseconds and the result has the same values as `process`. The reader stays
// busy for the whole wait, so calls on it from other threads are refused meanwhile.
PyObject *wait(Reader *self, PyObject *args) {
    long long timeout = -1;
    if (!PyArg_ParseTuple(args, "|L:wait", &timeout))
        return nullptr;
    if (!idle(self))
        return nullptr;
    // A negative timeout becomes a huge unsigned one: -1 waits without limit.
    return int_or_error(unlocked(self, [timeout](sd_journal *j) {
        return sd_journal_wait(j, (uint64_t)timeout);
    }));
}

PyObject *seek_cursor(Reader *self, PyObject *args) {
    const char *cursor;
    if (!PyArg_ParseTuple(args, "s:seek_cursor", &cursor))
        return nullptr;
    if (!idle(self))
        return nullptr;
    // `cursor` points into the string held by `args`, which the caller keeps alive until this
    // method returns, so it stays valid without the lock.
    return none_or_error(unlocked(self, [cursor](sd_journal *j) {
        return sd_journal_seek_cursor(j, cursor);
    }), "Invalid cursor");
}

PyObject *has_runtime_files(Reader *self, PyObject *) {
    if (!idle(self))
        return nullptr;
    return bool_or_error(sd_journal_has_runtime_files(self->journal.get()));
}

PyObject *has_persistent_files(Reader *self, PyObject *) {
    if (!idle(self))
        return nullptr;
    return bool_or_error(sd_journal_has_persistent_files(self->journal.get()));
}

}  // namespace reader
