// Reading the fields, timestamps, cursor and catalog text of the current entry.
#include <errno.h>
#include <string.h>

#include <systemd/sd-id128.h>

#include "field_cache.h"
#include "native/pyref.h"
#include "reader.h"
#include "results.h"

using native::PyRef;

namespace reader {

bool split_field(const void *data, size_t length, const char **value, size_t *value_length) {
    const char *text = static_cast<const char *>(data);
    const char *eq = static_cast<const char *>(memchr(text, '=', length));
    if (!eq) {
        PyErr_SetString(PyExc_OSError, "journal gave us a field without '='");
        return false;
    }
    *value = eq + 1;
    *value_length = length - (size_t)(eq + 1 - text);
    return true;
}

PyObject *get(Reader *self, PyObject *args) {
    const char *field;
    if (!PyArg_ParseTuple(args, "s:get", &field))
        return nullptr;
    if (!idle(self))
        return nullptr;
    const void *data;
    size_t length;
    int r = sd_journal_get_data(self->journal.get(), field, &data, &length);
    if (r == -ENOENT) {
        PyRef name = PyRef::steal(PyUnicode_FromString(field));
        if (name)
            PyErr_SetObject(PyExc_KeyError, name.get());
        return nullptr;
    }
    if (set_error(r, nullptr, "field name is not valid") < 0)
        return nullptr;
    const char *value;
    size_t value_length;
    if (!split_field(data, length, &value, &value_length))
        return nullptr;
    return PyBytes_FromStringAndSize(value, (Py_ssize_t)value_length);
}

PyObject *get_all(Reader *self, PyObject *) {
    if (!idle(self))
        return nullptr;
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict)
        return nullptr;

    const void *data;
    size_t length;
    sd_journal_restart_data(self->journal.get());
    // Enumeration errors end the entry rather than failing it: what was read
    // so far is what the caller gets.
    while (sd_journal_enumerate_available_data(self->journal.get(), &data, &length) > 0) {
        PyObject *raw_key, *raw_item;
        if (!field_objects(static_cast<const char *>(data), length, &raw_key, &raw_item))
            return nullptr;
        PyRef key = PyRef::steal(raw_key);
        PyRef item = PyRef::steal(raw_item);

        // One look-up for the common case of a name not seen yet in the entry.
        // Insertion is told by the size, not by identity: short values are
        // shared bytes objects, so a repeat may be the very same object.
        Py_ssize_t before = PyDict_GET_SIZE(dict.get());
        PyObject *old = PyDict_SetDefault(dict.get(), key.get(), item.get());  // borrowed
        if (!old)
            return nullptr;
        if (PyDict_GET_SIZE(dict.get()) != before)
            continue;
        if (PyList_CheckExact(old)) {
            if (PyList_Append(old, item.get()) < 0)
                return nullptr;
        } else {
            PyRef pair = PyRef::steal(PyList_New(2));
            if (!pair)
                return nullptr;
            PyList_SET_ITEM(pair.get(), 0, Py_NewRef(old));
            PyList_SET_ITEM(pair.get(), 1, item.release());
            if (PyDict_SetItem(dict.get(), key.get(), pair.get()) < 0)
                return nullptr;
        }
    }
    return dict.release();
}

PyObject *get_realtime(Reader *self, PyObject *) {
    if (!idle(self))
        return nullptr;
    uint64_t usec;
    if (set_error(sd_journal_get_realtime_usec(self->journal.get(), &usec), nullptr, nullptr) < 0)
        return nullptr;
    return PyLong_FromUnsignedLongLong(usec);
}

PyObject *get_monotonic(Reader *self, PyObject *) {
    if (!idle(self))
        return nullptr;
    uint64_t usec;
    sd_id128_t boot;
    if (set_error(sd_journal_get_monotonic_usec(self->journal.get(), &usec, &boot), nullptr,
                  nullptr) < 0)
        return nullptr;
    PyRef timestamp = PyRef::steal(PyLong_FromUnsignedLongLong(usec));
    PyRef bootid = PyRef::steal(
        PyBytes_FromStringAndSize(reinterpret_cast<const char *>(boot.bytes), sizeof boot.bytes));
    PyRef record = PyRef::steal(PyStructSequence_New(&MonotonicType));
    if (!timestamp || !bootid || !record)
        return nullptr;
    PyStructSequence_SetItem(record.get(), 0, timestamp.release());
    PyStructSequence_SetItem(record.get(), 1, bootid.release());
    return record.release();
}

PyObject *get_cursor(Reader *self, PyObject *) {
    if (!idle(self))
        return nullptr;
    sdpy::Malloced<char> cursor;
    int r = sd_journal_get_cursor(self->journal.get(), cursor.out());
    if (set_error(r, nullptr, nullptr) < 0)
        return nullptr;
    return PyUnicode_FromString(cursor.get());
}

PyObject *test_cursor(Reader *self, PyObject *args) {
    const char *cursor;
    if (!PyArg_ParseTuple(args, "s:test_cursor", &cursor))
        return nullptr;
    if (!idle(self))
        return nullptr;
    return sdpy::bool_or_error(sd_journal_test_cursor(self->journal.get(), cursor));
}

PyObject *get_catalog(Reader *self, PyObject *) {
    if (!idle(self))
        return nullptr;
    sdpy::Malloced<char> text;
    char **out = text.out();
    int r = unlocked(self, [out](sd_journal *j) { return sd_journal_get_catalog(j, out); });
    if (r == -ENOENT) {
        // Tell "no catalog text for this id" from "no id at all".
        const void *data;
        size_t length;
        int q = sd_journal_get_data(self->journal.get(), "MESSAGE_ID", &data, &length);
        if (q == -ENOENT) {
            PyErr_SetString(PyExc_IndexError, "no MESSAGE_ID field");
            return nullptr;
        }
        if (set_error(q, nullptr, nullptr) < 0)
            return nullptr;
        const char *value;
        size_t value_length;
        if (!split_field(data, length, &value, &value_length))
            return nullptr;
        PyRef id = PyRef::steal(PyUnicode_DecodeUTF8(value, (Py_ssize_t)value_length, "replace"));
        if (id)
            PyErr_SetObject(PyExc_KeyError, id.get());
        return nullptr;
    }
    if (set_error(r, nullptr, nullptr) < 0)
        return nullptr;
    return PyUnicode_FromString(text.get());
}

}  // namespace reader
