// System initialisation, the package system's lock and file locks.
#include <apt-pkg/fileutl.h>
#include <apt-pkg/init.h>
#include <apt-pkg/pkgsystem.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "apt_pkg.h"

// Exposes the library's set-up and locking to Python, as plain functions and as two context
// managers. The set-up functions fill the global _config and _system. The package system's lock
// functions and SystemLock then work on that one _system, so they need set-up to have run and
// share its lock state. FileLock and PkgGetLock lock a named file instead and need no package
// system. Library calls run inside native::guarded, and HandleErrors turns the messages they push
// into the Python outcome.
bool RefuseWithoutSystem() {
    PyErr_SetString(PyExc_ValueError, "_system not initialized");
    return false;
}

namespace {

// The set-up functions report what the library pushed, warnings included.
// Those that replace the package system refuse while a cache is opened.
template <class Init>
PyObject *init_call(PyObject *args, Init init, bool replaces_system) {
    // The empty format takes no arguments, so a call with any positional argument fails here
    // before global state changes.
    if (!PyArg_ParseTuple(args, ""))
        return nullptr;
    if (replaces_system && SystemInUse::active())
        return native::fail<PyObject *>(PyExc_RuntimeError,
                                        "cannot initialize the package system while a cache is being opened");
    return native::guarded([&] {
        init();
        return HandleErrors(Py_NewRef(Py_None));
    });
}

// The package system's lock functions; they need the system set up.
template <class Call>
PyObject *system_call(PyObject *args, Call call) {
    if (!PyArg_ParseTuple(args, ""))
        return nullptr;
    // Must come before the lambda below, which dereferences _system.
    if (!RequireSystem())
        return nullptr;
    return native::guarded([&] { return HandleErrors(PyBool_FromLong(call(*_system))); });
}

}  // namespace

PyObject *PkgInit(PyObject *, PyObject *args) {
    // Configuration goes first because pkgInitSystem reads it to choose and set up the package
    // system.
    return init_call(args, [] {
        pkgInitConfig(*_config);
        pkgInitSystem(*_config, _system);
    }, true);
}

PyObject *PkgInitConfig(PyObject *, PyObject *args) {
    // Passes false since only _config is touched and _system stays as it is, so this is allowed
    // even while a cache is being opened.
    return init_call(args, [] { pkgInitConfig(*_config); }, false);
}

PyObject *PkgInitSystem(PyObject *, PyObject *args) {
    return init_call(args, [] { pkgInitSystem(*_config, _system); }, true);
}

// Returns the descriptor that holds the lock, and the caller must close it to release the lock.
// With errors left at 0, GetLock pushes no message for a lock it cannot take, and the caller sees
// -1; a nonzero value makes it push one.
PyObject *PkgGetLock(PyObject *, PyObject *args) {
    PyRook_Filename file;
    unsigned char errors = 0;
    if (!PyArg_ParseTuple(args, "O&|b", PyRook_Filename::Converter, &file, &errors))
        return nullptr;
    return native::guarded([&] { return HandleErrors(PyLong_FromLong(GetLock(file.c_path, errors != 0))); });
}

PyObject *PkgSystemLock(PyObject *, PyObject *args) {
    // The null argument means no progress reporting.
    return system_call(args, [](pkgSystem &s) { return s.Lock(nullptr); });
}
PyObject *PkgSystemUnLock(PyObject *, PyObject *args) {
    // False stands for the library's NoErrors parameter: a failed unlock pushes its message
    // instead of staying silent.
    return system_call(args, [](pkgSystem &s) { return s.UnLock(false); });
}
// The inner lock is the one dpkg takes itself. Releasing it while keeping the outer lock lets dpkg
// run without another package manager stepping in. The 0 is the timeout in seconds, so it does not
// wait.
PyObject *PkgSystemLockInner(PyObject *, PyObject *args) {
    return system_call(args, [](pkgSystem &s) { return s.LockInner(nullptr, 0); });
}
PyObject *PkgSystemUnLockInner(PyObject *, PyObject *args) {
    return system_call(args, [](pkgSystem &s) { return s.UnLockInner(false); });
}
PyObject *PkgSystemIsLocked(PyObject *, PyObject *args) {
    return system_call(args, [](pkgSystem &s) { return s.IsLocked(); });
}

// apt_pkg.SystemLock: a context manager over the package system's lock.
namespace {

PyObject *systemlock_new(PyTypeObject *type, PyObject *, PyObject *) {
    if (!RequireSystem())
        return nullptr;
    return type->tp_alloc(type, 0);
}

PyObject *systemlock_enter(PyObject *self, PyObject *) {
    return native::guarded([&]() -> PyObject * {
        if (!RequireSystem())
            return nullptr;
        if (!_system->Lock(nullptr))
            return HandleErrors(nullptr);
        // The new reference becomes the target of "with ... as".
        return Py_NewRef(self);
    });
}

PyObject *systemlock_exit(PyObject *self, PyObject *args) {
    PyObject *type, *value, *traceback;
    if (!PyArg_UnpackTuple(args, "__exit__", 3, 3, &type, &value, &traceback))
        return nullptr;
    return native::guarded([&]() -> PyObject * {
        if (!RequireSystem())
            return nullptr;
        // Returning False lets an exception from the with-block carry on.
        if (_system->UnLock(false))
            Py_RETURN_FALSE;
        HandleErrors(nullptr);
        // The block ended normally, so the unlock failure itself is raised.
        if (type == Py_None)
            return nullptr;
        // The block's own exception matters more: the unlock failure is only reported, which also
        // clears it, as False may not be returned with an exception set.
        PyErr_WriteUnraisable(self);
        Py_RETURN_FALSE;
    });
}

PyMethodDef systemlock_methods[] = {
    native::noargs<systemlock_enter>("__enter__", "Lock the system."),
    native::varargs<systemlock_exit>("__exit__", "Unlock the system."),
    native::end_of_methods,
};

// apt_pkg.FileLock. "No descriptor" is -1: 0 is a valid descriptor, and a
// lock never taken must not close the process's standard input.
struct FileLockRecord {
    PyObject_HEAD
    char *filename;
    // Depth of nested entries. Two nested blocks take it 0, 1, 2, 1, 0: the file is locked on the
    // first step and closed on the last.
    int lock_count;
    int fd;
};

int filelock_init(FileLockRecord *self, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"filename", nullptr};
    PyRook_Filename path;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O&:__init__", kwlist,
                                     PyRook_Filename::Converter, &path))
        return -1;
    size_t length = strlen(path.c_path);
    // Allocated before the old name is freed, so running out of memory leaves the object as it
    // was. The extra byte holds the NUL: "/a" has length 2 and takes 3 bytes.
    char *copy = new (std::nothrow) char[length + 1];
    if (copy == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    memcpy(copy, path.c_path, length + 1);
    // __init__ may run again on the same object: an open lock stays counted.
    delete[] self->filename;
    self->filename = copy;
    return 0;
}

PyObject *filelock_new(PyTypeObject *type, PyObject *, PyObject *) {
    // tp_alloc zeroes the record, which gives a null filename and a count of 0; only fd needs
    // another start value.
    PyObject *self = type->tp_alloc(type, 0);
    if (self != nullptr)
        reinterpret_cast<FileLockRecord *>(self)->fd = -1;
    return self;
}

void filelock_dealloc(FileLockRecord *self) {
    delete[] self->filename;
    Py_TYPE(self)->tp_free(self);
}

PyObject *filelock_enter(FileLockRecord *self, PyObject *) {
    // The name is null when __init__ never succeeded, for example in a subclass that does not call
    // it.
    if (self->filename == nullptr) {
        PyErr_SetString(PyExc_ValueError, "FileLock object was not initialised");
        return nullptr;
    }
    int old_count = self->lock_count++;
    if (old_count == 0) {
        return native::guarded([&]() -> PyObject * {
            self->fd = GetLock(self->filename, true);
            if (self->fd == -1) {
                // Undoes the increment above, so the count is 0 again and the next entry retries
                // the lock instead of taking it as held.
                --self->lock_count;
                return HandleErrors(nullptr);
            }
            return Py_NewRef(self);
        });
    }
    return Py_NewRef(self);
}

PyObject *filelock_exit(FileLockRecord *self, PyObject *) {
    // Only the outermost exit closes; an exit without an entry closes what
    // is left, which for a lock never taken is nothing.
    if (self->lock_count > 0 && --self->lock_count > 0)
        Py_RETURN_FALSE;
    if (self->fd != -1) {
        int fd = self->fd;
        // Cleared before closing, so a later exit cannot close the same number again after a
        // failed close, when it may already belong to another file.
        self->fd = -1;
        if (close(fd) == -1)
            return PyErr_SetFromErrno(PyExc_OSError);
    }
    Py_RETURN_FALSE;
}

// Registered with varargs because __exit__ receives three arguments; filelock_exit ignores them,
// and an exception from the block is never suppressed.
PyMethodDef filelock_methods[] = {
    native::varargs<filelock_enter>("__enter__", "Lock the system."),
    native::varargs<filelock_exit>("__exit__", "Unlock the system."),
    native::end_of_methods,
};

}  // namespace

PyTypeObject PySystemLock_Type = native::static_type({
    .tp_name = "apt_pkg.SystemLock",
    .tp_basicsize = sizeof(PyObject),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "SystemLock()\n\nThe package system's lock as a context manager: taken on entry,\n"
              "released on exit.",
    .tp_methods = systemlock_methods,
    .tp_new = systemlock_new,
});

// Setting fd in tp_new rather than tp_init keeps it valid when __init__ is skipped, and untouched
// when __init__ runs twice.
PyTypeObject PyFileLock_Type = native::static_type({
    .tp_name = "apt_pkg.FileLock",
    .tp_basicsize = sizeof(FileLockRecord),
    .tp_dealloc = native::with_self<filelock_dealloc>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "FileLock(filename: str)\n\nA lock on a file as a context manager: taken on the first entry,\n"
              "released when the outermost with-block ends.",
    .tp_methods = filelock_methods,
    .tp_init = native::with_self<filelock_init>,
    .tp_new = filelock_new,
});
