// Matches, unique values, field names and the data threshold.
#include <errno.h>
#include <limits.h>
#include <string.h>

#include "native/pyref.h"
#include "reader.h"
#include "results.h"

using native::PyRef;

namespace reader {

// Narrows what a journal returns through groups of matches, gathers the values of one field or the
// names of all fields into Python sets, and reads or sets the size at which field data is cut.
// Each function asks idle() before it touches self->journal, and where there are arguments to
// parse or convert, the check comes after that. Matches pile up in the journal handle from call to
// call until flush_matches() clears them. A negative libsystemd result becomes a Python exception
// through set_error().
PyObject *add_match(Reader *self, PyObject *args, PyObject *) {
    const char *match;
    Py_ssize_t length;
    if (!PyArg_ParseTuple(args, "s#:add_match", &match, &length))
        return nullptr;
    if (!idle(self))
        return nullptr;
    if (length > INT_MAX) {
        set_error(-ENOBUFS, nullptr, nullptr);
        return nullptr;
    }
    return sdpy::none_or_error(sd_journal_add_match(self->journal.get(), match, (size_t)length),
                               "Invalid match");
}

// Calling add_match(A), add_disjunction(), add_match(B) selects A OR B; without the middle call,
// matches of different fields would both have to hold.
PyObject *add_disjunction(Reader *self, PyObject *) {
    if (!idle(self))
        return nullptr;
    return sdpy::none_or_error(sd_journal_add_disjunction(self->journal.get()));
}

PyObject *add_conjunction(Reader *self, PyObject *) {
    if (!idle(self))
        return nullptr;
    return sdpy::none_or_error(sd_journal_add_conjunction(self->journal.get()));
}

PyObject *flush_matches(Reader *self, PyObject *) {
    if (!idle(self))
        return nullptr;
    sd_journal_flush_matches(self->journal.get());
    Py_RETURN_NONE;
}

PyObject *query_unique(Reader *self, PyObject *args) {
    const char *field;
    if (!PyArg_ParseTuple(args, "s:query_unique", &field))
        return nullptr;
    if (!idle(self))
        return nullptr;
    // Only this query goes through unlocked(); the enumeration below builds Python objects, so it
    // needs the interpreter lock.
    int r = unlocked(self, [field](sd_journal *j) { return sd_journal_query_unique(j, field); });
    if (set_error(r, nullptr, "Invalid field name") < 0)
        return nullptr;

    PyRef values = PyRef::steal(PySet_New(nullptr));
    if (!values)
        return nullptr;
    const void *data;
    size_t length;
    sd_journal_restart_unique(self->journal.get());
    while (sd_journal_enumerate_available_unique(self->journal.get(), &data, &length) > 0) {
        const char *text = static_cast<const char *>(data);
        const char *eq = static_cast<const char *>(memchr(text, '=', length));
        if (!eq) {
            set_error(-EINVAL, nullptr, "Invalid field in the journal");
            return nullptr;
        }
        // For "_UID=1000" the length is 9 and '=' is at offset 4, so the value starts at 5 and has
        // 9 - 5 = 4 bytes. The bytes object is a copy, needed because the next enumeration step
        // may invalidate data.
        PyRef value = PyRef::steal(
            PyBytes_FromStringAndSize(eq + 1, (Py_ssize_t)(length - (size_t)(eq + 1 - text))));
        if (!value || PySet_Add(values.get(), value.get()) < 0)
            return nullptr;
    }
    return values.release();
}

PyObject *enumerate_fields(Reader *self, PyObject *) {
    if (!idle(self))
        return nullptr;
    PyRef names = PyRef::steal(PySet_New(nullptr));
    if (!names)
        return nullptr;
    sd_journal_restart_fields(self->journal.get());
    for (;;) {
        const char *field;
        int r = sd_journal_enumerate_fields(self->journal.get(), &field);
        // Zero marks the end and leaves field unset, so it must be handled before field is read.
        // release() hands the set to the caller; on the error paths PyRef drops the partial set.
        if (r == 0)
            return names.release();
        if (set_error(r, nullptr, "Field enumeration failed") < 0)
            return nullptr;
        PyRef name = PyRef::steal(PyUnicode_FromString(field));
        if (!name || PySet_Add(names.get(), name.get()) < 0)
            return nullptr;
    }
}

PyObject *get_data_threshold(Reader *self, void *) {
    if (!idle(self))
        return nullptr;
    size_t size;
    if (set_error(sd_journal_get_data_threshold(self->journal.get(), &size), nullptr, nullptr) < 0)
        return nullptr;
    return PyLong_FromSize_t(size);
}

int set_data_threshold(Reader *self, PyObject *value, void *) {
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "Cannot delete data threshold");
        return -1;
    }
    if (!PyLong_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "Data threshold must be an int");
        return -1;
    }
    long size = PyLong_AsLong(value);
    // -1 is also a legal value, so only a pending exception, such as OverflowError for an int
    // beyond long, means failure.
    if (size == -1 && PyErr_Occurred())
        return -1;
    if (!idle(self))
        return -1;
    // A negative size becomes a huge unsigned one, i.e. no truncation.
    int r = sd_journal_set_data_threshold(self->journal.get(), (size_t)size);
    return set_error(r, nullptr, nullptr) < 0 ? -1 : 0;
}

}  // namespace reader
