// Reading the fields, timestamps, cursor and catalog text of the current entry.
#include <errno.h>
#include <string.h>

#include <systemd/sd-id128.h>

#include "field_cache.h"
#include "native/compat/python.h"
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

namespace {

// Adds one field to the entry's dict: the value alone for a name seen first,
// a list of the values for a repeated one.
bool add_field(PyObject *dict, PyObject *key, PyObject *item) {
    // One look-up for the common case of a name not seen yet in the entry.
    // Insertion is told by the size, not by identity: short values are
    // shared bytes objects, so a repeat may be the very same object.
    Py_ssize_t before = PyDict_GET_SIZE(dict);
    PyObject *old = PyDict_SetDefault(dict, key, item);  // borrowed
    if (!old)
        return false;
    if (PyDict_GET_SIZE(dict) != before)
        return true;
    if (PyList_CheckExact(old))
        return PyList_Append(old, item) == 0;
    PyRef pair = PyRef::steal(PyList_New(2));
    if (!pair)
        return false;
    PyList_SET_ITEM(pair.get(), 0, Py_NewRef(old));
    PyList_SET_ITEM(pair.get(), 1, Py_NewRef(item));
    return PyDict_SetItem(dict, key, pair.get()) == 0;
}

// The fields of an entry are gathered before its dict is made, so that the
// dict is made at its final size rather than grown on the way; an entry
// with more fields goes on growing it past the first batch. The batch holds
// a reference to each name and value until the dict has them.
class FieldBatch {
public:
    static constexpr int capacity = 32;

    FieldBatch() = default;
    FieldBatch(const FieldBatch &) = delete;
    FieldBatch &operator=(const FieldBatch &) = delete;
    ~FieldBatch() { clear(); }

    bool full() const noexcept { return size_ == capacity; }
    int size() const noexcept { return size_; }
    // Takes over the two new references.
    void push(PyObject *key, PyObject *item) noexcept {
        keys_[size_] = key;
        items_[size_] = item;
        size_++;
    }
    bool add_to(PyObject *dict) noexcept {
        for (int i = 0; i < size_; i++)
            if (!add_field(dict, keys_[i], items_[i]))
                return false;
        clear();
        return true;
    }

private:
    void clear() noexcept {
        for (int i = 0; i < size_; i++) {
            Py_DECREF(keys_[i]);
            Py_DECREF(items_[i]);
        }
        size_ = 0;
    }

    int size_ = 0;
    PyObject *keys_[capacity];
    PyObject *items_[capacity];
};

}  // namespace

PyObject *get_all(Reader *self, PyObject *) {
    if (!idle(self))
        return nullptr;
    sd_journal *journal = self->journal.get();
    PyRef dict;
    FieldBatch batch;
    bool more = true;
    sd_journal_restart_data(journal);
    while (more) {
        const void *data;
        size_t length;
        // Enumeration errors end the entry rather than failing it: what was
        // read so far is what the caller gets.
        more = sd_journal_enumerate_available_data(journal, &data, &length) > 0;
        if (more) {
            PyObject *key, *item;
            if (!field_objects(static_cast<const char *>(data), length, &key, &item))
                return nullptr;
            batch.push(key, item);
            if (!batch.full())
                continue;
        }
        if (!dict) {
            // The interpreter's own presizing (its dict displays use it); a
            // fresh dict would be resized on the way from the sixth field on.
            dict = PyRef::steal(native::dict_new_presized(batch.size()));
            if (!dict)
                return nullptr;
        }
        if (!batch.add_to(dict.get()))
            return nullptr;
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
