// The journal reader type and what its source files share.
#pragma once

#include <Python.h>

#include <systemd/sd-journal.h>

#include "scoped.h"

struct Reader {
    PyObject_HEAD
    sdpy::Journal journal;  // empty before a successful open and after close
    bool busy;              // a thread is inside an unlocked libsystemd call
};

extern PyTypeObject ReaderType;
extern PyTypeObject MonotonicType;

namespace reader {

inline bool idle(Reader *self) noexcept { return sdpy::check_idle(self, "Reader"); }
using Unlocked = sdpy::UnlockedCall<Reader>;

// Runs one libsystemd call on the journal that needs no Python objects
// without the interpreter lock.
template <typename Call>
int unlocked(Reader *self, Call call) {
    Unlocked scope(self);
    return call(self->journal.get());
}

// Splits a "NAME=value" item that libsystemd hands out; false (with OSError
// set) when it holds no '='.
bool split_field(const void *data, size_t length, const char **value, size_t *value_length);

// reader_open.cpp
int init(Reader *self, PyObject *args, PyObject *kwds);
PyObject *close(Reader *self, PyObject *);
PyObject *enter(Reader *self, PyObject *);
PyObject *exit(Reader *self, PyObject *args);
PyObject *get_closed(Reader *self, void *);

// reader_position.cpp
PyObject *fileno(Reader *self, PyObject *);
PyObject *reliable_fd(Reader *self, PyObject *);
PyObject *get_events(Reader *self, PyObject *);
PyObject *get_timeout(Reader *self, PyObject *);
PyObject *get_timeout_ms(Reader *self, PyObject *);
PyObject *get_usage(Reader *self, PyObject *);
PyObject *next(Reader *self, PyObject *args);
PyObject *previous(Reader *self, PyObject *args);
PyObject *seek_head(Reader *self, PyObject *);
PyObject *seek_tail(Reader *self, PyObject *);
PyObject *seek_realtime(Reader *self, PyObject *args);
PyObject *seek_monotonic(Reader *self, PyObject *args);
PyObject *get_start(Reader *self, PyObject *);
PyObject *get_end(Reader *self, PyObject *);
PyObject *process(Reader *self, PyObject *);
PyObject *wait(Reader *self, PyObject *args);
PyObject *seek_cursor(Reader *self, PyObject *args);
PyObject *has_runtime_files(Reader *self, PyObject *);
PyObject *has_persistent_files(Reader *self, PyObject *);

// reader_entry.cpp
PyObject *get(Reader *self, PyObject *args);
PyObject *get_all(Reader *self, PyObject *);
PyObject *get_realtime(Reader *self, PyObject *);
PyObject *get_monotonic(Reader *self, PyObject *);
PyObject *get_cursor(Reader *self, PyObject *);
PyObject *test_cursor(Reader *self, PyObject *args);
PyObject *get_catalog(Reader *self, PyObject *);

// reader_query.cpp
PyObject *add_match(Reader *self, PyObject *args, PyObject *kwds);
PyObject *add_disjunction(Reader *self, PyObject *);
PyObject *add_conjunction(Reader *self, PyObject *);
PyObject *flush_matches(Reader *self, PyObject *);
PyObject *query_unique(Reader *self, PyObject *args);
PyObject *enumerate_fields(Reader *self, PyObject *);
PyObject *get_data_threshold(Reader *self, void *);
int set_data_threshold(Reader *self, PyObject *value, void *);

}  // namespace reader
