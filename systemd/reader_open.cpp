// Opening and closing a journal reader.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "native/errors.h"
#include "native/gil.h"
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
// Descriptors are given to libsystemd as copies (see OpenJournal); the list
// closes the copies that were not handed over.
struct FileList {
    bool descriptors = false;
    std::vector<int> fds;          // the copies
    std::vector<GivenFile> given;  // the caller's descriptors, each number once
    sdpy::Strv paths;

    FileList() = default;
    FileList(const FileList &) = delete;
    FileList &operator=(const FileList &) = delete;
    ~FileList() {
        for (int fd : fds)
            ::close(fd);
    }

    // Notes what each of the caller's descriptors names and takes a copy of
    // it; false with OSError set (EBADF for a number that names no open
    // file, as libsystemd has it). Allocation is done beforehand.
    bool take_copies(const std::vector<int> &numbers) {
        for (int fd : numbers) {
            struct stat st;
            int copy = fstat(fd, &st) < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 3);
            if (copy < 0) {
                set_error(-errno, nullptr, nullptr);
                return false;
            }
            fds.push_back(copy);
            bool seen = false;
            for (const GivenFile &f : given)
                seen = seen || f.fd == fd;
            if (!seen)
                given.push_back({fd, st.st_dev, st.st_ino});
        }
        return true;
    }
    // After a successful open the journal owns the copies.
    void handed_over() { fds.clear(); }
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
        std::vector<int> numbers;
        try {
            numbers.resize(n);
            out->fds.reserve(n);
            out->given.reserve(n);
        } catch (const std::bad_alloc &) {
            set_error(-ENOMEM, nullptr, nullptr);
            return false;
        }
        for (Py_ssize_t i = 0; i < n; i++) {
            PyRef item = PyRef::steal(PySequence_GetItem(files, i));
            if (!item || !descriptor_of(item.get(), &numbers[i]))
                return false;
        }
        return out->take_copies(numbers);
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
// the interpreter lock; false when a conversion failed. The caller has
// claimed the reader for all of it: the conversions run Python code.
bool open_journal(int flags, PyObject *path, PyObject *files, PyObject *ns,
                  sd_journal **journal, int *result, std::vector<GivenFile> *given) {
    int &r = *result;
    if (path) {
        if (PyLong_Check(path)) {
            int fd;
            if (!descriptor_of(path, &fd))
                return false;
            native::GilRelease unlocked;
            r = sd_journal_open_directory_fd(journal, fd, flags);
        } else {
            PyRef bytes = path_bytes(path);
            if (!bytes)
                return false;
            native::GilRelease unlocked;
            r = sd_journal_open_directory(journal, PyBytes_AS_STRING(bytes.get()), flags);
        }
    } else if (files) {
        FileList list;
        if (!convert_files(files, &list))
            return false;
        {
            native::GilRelease unlocked;
            if (list.descriptors)
                r = sd_journal_open_files_fd(journal, list.fds.data(),
                                             (unsigned)list.fds.size(), flags);
            else
                r = sd_journal_open_files(journal, const_cast<const char **>(list.paths.get()),
                                          flags);
        }
        if (r >= 0) {
            list.handed_over();
            *given = std::move(list.given);
        }
    } else if (ns) {
        PyRef bytes = path_bytes(ns);
        if (!bytes)
            return false;
        native::GilRelease unlocked;
        r = sd_journal_open_namespace(journal, PyBytes_AS_STRING(bytes.get()), flags);
    } else {
        native::GilRelease unlocked;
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
                                         keywords, &flags, null_converter,
                                         &path, null_converter, &files, null_converter, &ns))
            return -1;
        if (path && files) {
            PyErr_SetString(PyExc_ValueError, "path and files cannot be specified simultaneously");
            return -1;
        }
        if (!idle(self))
            return -1;
        // In use from here to the end: a conversion's Python code (a path's
        // __fspath__, a descriptor's __index__) could otherwise let another
        // thread start a call on the handle that is replaced below.
        sdpy::Claim<Reader> claim(self);

        // A second __init__ replaces the journal: close the old handle first
        // so that its descriptors and mappings are not lost.
        self->journal.reset();

        sd_journal *journal = nullptr;
        int r = 0;
        std::vector<GivenFile> given;
        if (!open_journal(flags, path, files, ns, &journal, &r, &given))
            return -1;
        // A failed open hands nothing over.
        if (r >= 0)
            self->journal.reset(journal, std::move(given));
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
