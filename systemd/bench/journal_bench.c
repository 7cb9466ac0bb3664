/* The C side of the journal benchmark: libsystemd's own loops over the same
 * journal file the reader opens, and the floor of the reader's full walk.
 * Loaded with ctypes (the floor, which makes Python objects, with PyDLL). */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stddef.h>
#include <string.h>
#include <systemd/sd-journal.h>

/* Opens the file with no data threshold, as the benchmark's readers are set. */
sd_journal *journal_bench_open(const char *path) {
    const char *paths[] = {path, NULL};
    sd_journal *j;
    if (sd_journal_open_files(&j, paths, 0) < 0)
        return NULL;
    sd_journal_set_data_threshold(j, 0);
    return j;
}

void journal_bench_close(sd_journal *j) { sd_journal_close(j); }

/* Opens the file, reads every field of every entry, closes it: the bytes read. */
long journal_bench_walk(const char *path) {
    sd_journal *j = journal_bench_open(path);
    if (!j)
        return -1;
    long bytes = 0;
    while (sd_journal_next(j) > 0) {
        const void *data;
        size_t length;
        SD_JOURNAL_FOREACH_DATA(j, data, length)
            bytes += (long)length;
    }
    sd_journal_close(j);
    return bytes;
}

/* From the head, steps through every entry: the entries. */
long journal_bench_next(sd_journal *j) {
    if (sd_journal_seek_head(j) < 0)
        return -1;
    long entries = 0;
    while (sd_journal_next(j) > 0)
        entries++;
    return entries;
}

/* From the head, reads the MESSAGE field of every entry: the bytes read. */
long journal_bench_message(sd_journal *j) {
    if (sd_journal_seek_head(j) < 0)
        return -1;
    long bytes = 0;
    while (sd_journal_next(j) > 0) {
        const void *data;
        size_t length;
        if (sd_journal_get_data(j, "MESSAGE", &data, &length) < 0)
            return -1;
        bytes += (long)length;
    }
    return bytes;
}

/* The field names met so far as strs, each made once (entries repeat a few
 * names). */
struct floor_names {
    PyObject *str[64];
    size_t length[64];
    int count;
};

/* The name of a field (borrowed), or NULL with the error set. */
static PyObject *floor_name(struct floor_names *names, const char *text, size_t length) {
    for (int i = 0; i < names->count; i++)
        if (names->length[i] == length &&
            memcmp(PyUnicode_AsUTF8(names->str[i]), text, length) == 0)
            return names->str[i];
    if (names->count == 64) {
        PyErr_SetString(PyExc_RuntimeError, "more field names than the floor keeps");
        return NULL;
    }
    PyObject *name = PyUnicode_DecodeUTF8(text, (Py_ssize_t)length, NULL);
    if (!name)
        return NULL;
    names->str[names->count] = name;
    names->length[names->count] = length;
    names->count++;
    return name;
}

/* Adds one "NAME=value" item to the entry's dict: 0, or -1 with the error set. */
static int floor_field(struct floor_names *names, PyObject *dict, const char *item, size_t length) {
    const char *eq = memchr(item, '=', length);
    if (!eq) {
        PyErr_SetString(PyExc_OSError, "a field without '='");
        return -1;
    }
    PyObject *name = floor_name(names, item, (size_t)(eq - item));
    if (!name)
        return -1;
    size_t value_length = length - (size_t)(eq + 1 - item);
    PyObject *value = PyBytes_FromStringAndSize(eq + 1, (Py_ssize_t)value_length);
    if (!value)
        return -1;
    int r = PyDict_SetItem(dict, name, value);
    Py_DECREF(value);
    return r;
}

/* The floor of opening the file and reading every field of every entry as
 * the reader must hand them out: per entry a dict of str names to bytes
 * values, the interpreter lock released around each step as the reader's
 * _next releases it. No Python code runs per entry, names are made once and
 * values afresh, and no name repeats in these entries. Called with the lock
 * held: the entries read, or -1 with the error set. */
long journal_bench_walk_objects(const char *path) {
    sd_journal *j = journal_bench_open(path);
    if (!j) {
        PyErr_SetString(PyExc_OSError, "cannot open the journal");
        return -1;
    }
    struct floor_names names = {.count = 0};
    long entries = 0;
    for (;;) {
        PyThreadState *state = PyEval_SaveThread();
        int r = sd_journal_next(j);
        PyEval_RestoreThread(state);
        if (r <= 0)
            break;
        PyObject *dict = PyDict_New();
        if (!dict) {
            entries = -1;
            break;
        }
        const void *data;
        size_t length;
        SD_JOURNAL_FOREACH_DATA(j, data, length) {
            if (floor_field(&names, dict, data, length) < 0) {
                entries = -1;
                break;
            }
        }
        Py_DECREF(dict);
        if (entries < 0)
            break;
        entries++;
    }
    sd_journal_close(j);
    for (int i = 0; i < names.count; i++)
        Py_DECREF(names.str[i]);
    return entries;
}
