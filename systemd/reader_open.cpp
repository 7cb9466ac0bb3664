// Opening and closing a journal reader.
#include <errno.h>
#include <limits.h>

#include <vector>

#include "native/errors.h"
#include "native/pyref.h"
#include "reader.h"

using native::PyRef;

namespace {

// "O&" converter that keeps the object as is, with None as "not given".
int null_converter(PyObject *obj, void *result) {
    *static_cast<PyObject **>(result) = obj == Py_None ? nullptr : obj;
    return 1;
}

// A descriptor argument as a C int.
bool descriptor_of(PyObject *obj, int *fd) {
    long value = PyLong_AsLong(obj);
    if (value == -1 && PyErr_Occurred())
        return false;
    if (value < INT_MIN || value > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "Value too large");
        return false;
    }
    *fd = (int)value;
    return true;
}

// The interpreter's path bytes of a str or bytes-like path; empty with an
// exception set when it is neither or holds a NUL.
PyRef path_bytes(PyObject *obj) {
    PyObject *raw = nullptr;
    if (!PyUnicode_FSConverter(obj, &raw))
        return PyRef();
    return PyRef::steal(raw);
}

// What `files` names: descriptors, or paths (an empty sequence gives no paths).
struct FileList {
    bool descriptors = false;
    std::vector<int> fds;
    sdpy::Strv paths;
};

// Whether the sequence whose first item could not be had is empty, with that
// IndexError cleared; false with the error left as it was otherwise.
bool is_empty(PyObject *files) {
    if (!PyErr_ExceptionMatches(PyExc_IndexError))
        return false;
    PyRef index_error = PyRef::steal(PyErr_GetRaisedException());
    if (PySequence_Size(files) == 0)
        return true;
    PyErr_Clear();
    PyErr_SetRaisedException(index_error.release());
    return false;
}

bool convert_files(PyObject *files, FileList *out) {
    PyRef first = PyRef::steal(PySequence_GetItem(files, 0));
    // An empty sequence opens a reader over no files at all, rather than
    // leaving the IndexError pending under a successful open.
    if (!first && !is_empty(files))
        return false;
    Py_ssize_t n = first ? PySequence_Size(files) : 0;
    if (n < 0)
        return false;

    if (first && PyLong_Check(first.get())) {
        out->descriptors = true;
        try {
            out->fds.resize(n);
        } catch (const std::bad_alloc &) {
            set_error(-ENOMEM, nullptr, nullptr);
            return false;
        }
        for (Py_ssize_t i = 0; i < n; i++) {
            PyRef item = PyRef::steal(PySequence_GetItem(files, i));
            if (!item || !descriptor_of(item.get(), &out->fds[i]))
                return false;
        }
        return true;
    }

    out->paths.reset(static_cast<char **>(calloc(n + 1, sizeof(char *))));
    if (!out->paths) {
        set_error(-ENOMEM, nullptr, nullptr);
        return false;
    }
    for (Py_ssize_t i = 0; i < n; i++) {
        PyRef item = PyRef::steal(PySequence_GetItem(files, i));
        if (!item)
            return false;
        PyRef bytes = path_bytes(item.get());
        if (!bytes)
            return false;
        // Entries are filled in order, so the vector stays NULL-terminated
        // for strv_free on every failure path.
        out->paths.get()[i] = strdup(PyBytes_AS_STRING(bytes.get()));
        if (!out->paths.get()[i]) {
            set_error(-ENOMEM, nullptr, nullptr);
            return false;
        }
    }
    return true;
}

// Converts the arguments, then runs the one open call they select without
// the interpreter lock; false when a conversion failed.
bool open_journal(Reader *self, int flags, PyObject *path, PyObject *files, PyObject *ns,
                  sd_journal **journal, int *result) {
    int &r = *result;
    if (path) {
        if (PyLong_Check(path)) {
            int fd;
            if (!descriptor_of(path, &fd))
                return false;
            reader::Unlocked scope(self);
            r = sd_journal_open_directory_fd(journal, fd, flags);
        } else {
            PyRef bytes = path_bytes(path);
            if (!bytes)
                return false;
            reader::Unlocked scope(self);
            r = sd_journal_open_directory(journal, PyBytes_AS_STRING(bytes.get()), flags);
        }
    } else if (files) {
        FileList list;
        if (!convert_files(files, &list))
            return false;
        reader::Unlocked scope(self);
        if (list.descriptors)
            r = sd_journal_open_files_fd(journal, list.fds.data(), (unsigned)list.fds.size(),
                                         flags);
        else
            r = sd_journal_open_files(journal, const_cast<const char **>(list.paths.get()),
                                      flags);
    } else if (ns) {
        PyRef bytes = path_bytes(ns);
        if (!bytes)
            return false;
        reader::Unlocked scope(self);
        r = sd_journal_open_namespace(journal, PyBytes_AS_STRING(bytes.get()), flags);
    } else {
        reader::Unlocked scope(self);
        r = sd_journal_open(journal, flags);
    }
    return true;
}

}  // namespace

namespace reader {

int init(Reader *self, PyObject *args, PyObject *kwds) {
    return native::guarded([&]() -> int {
        static const char *keywords[] = {"flags", "path", "files", "namespace", nullptr};
        int flags = SD_JOURNAL_LOCAL_ONLY;
        PyObject *path = nullptr, *files = nullptr, *ns = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwds, "|iO&O&O&:__init__",
                                         const_cast<char **>(keywords), &flags, null_converter,
                                         &path, null_converter, &files, null_converter, &ns))
            return -1;
        if (path && files) {
            PyErr_SetString(PyExc_ValueError, "path and files cannot be specified simultaneously");
            return -1;
        }
        if (!idle(self))
            return -1;

        // A second __init__ replaces the journal: close the old handle first
        // so that its descriptors and mappings are not lost.
        self->journal.reset();

        sd_journal *journal = nullptr;
        int r = 0;
        if (!open_journal(self, flags, path, files, ns, &journal, &r))
            return -1;
        // A failed open hands nothing over.
        if (r >= 0)
            self->journal.reset(journal);
        return set_error(r, nullptr, "Opening the journal failed");
    });
}

PyObject *close(Reader *self, PyObject *) {
    if (!idle(self))
        return nullptr;
    self->journal.reset();
    Py_RETURN_NONE;
}

PyObject *enter(Reader *self, PyObject *) {
    return Py_NewRef(self);
}

PyObject *exit(Reader *self, PyObject *) {
    return close(self, nullptr);
}

PyObject *get_closed(Reader *self, void *) {
    return PyBool_FromLong(!self->journal);
}

}  // namespace reader
