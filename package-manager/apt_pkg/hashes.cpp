// apt_pkg.Hashes, apt_pkg.HashString, apt_pkg.HashStringList and the
// deprecated one-digest functions.
#include <apt-pkg/hashes.h>

#include <cerrno>
#include <sys/stat.h>

#include "apt_pkg.h"
#include "native/gil.h"

namespace {

// Hashes ------------------------------------------------------------------

PyObject *hashes_new(PyTypeObject *type, PyObject *, PyObject *) {
    // The constructor arguments are ignored here because hashes_init parses them; the wrapper
    // starts with an empty Hashes that has taken in no data yet.
    return native::guarded(
        [&]() -> PyObject * { return reinterpret_cast<PyObject *>(WrapperNew<Hashes>(type, nullptr)); });
}

// Digests the file behind fd into hashes; false with errno set on failure.
bool add_file(Hashes &hashes, int fd) {
    // The size comes from fstat and is passed to AddFD as the amount to read, so fd must be an
    // open descriptor. Neither step closes it; it stays the caller's.
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    // Cleared first so that a value left by an earlier call can't be taken for the cause of a
    // failure in AddFD.
    errno = 0;
    if (hashes.AddFD(fd, static_cast<unsigned long long>(st.st_size)))
        return true;
    // AddFD can fail without a system call setting errno, for instance when the file ends before
    // the expected size. EIO stands in then, as callers build an exception from errno and zero
    // would read as success.
    if (errno == 0)
        errno = EIO;
    return false;
}

// Feeds the argument into the Hashes that hashes_new made and never resets it, so a second call
// continues the same digests: b"a" followed by b"b" gives the result of b"ab". Without an argument
// the state stays as it is.
int hashes_init(PyObject *self, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"object", nullptr};
    PyObject *object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|O:__init__", kwlist, &object))
        return -1;
    if (object == nullptr)
        return 0;
    Hashes &hashes = GetCpp<Hashes>(self);
    if (PyBytes_Check(object)) {
        // The argument tuple keeps the bytes object, and so its buffer, alive.
        const char *data = PyBytes_AS_STRING(object);
        Py_ssize_t size = PyBytes_GET_SIZE(object);
        return native::guarded([&] {
            // Both the pointer and the size were taken out beforehand, as no Python object may be
            // touched once the lock is released. The lock is declared last and so is taken back
            // first, before the error stack scope ends.
            ErrorStackScope quiet;
            native::GilRelease unlocked;
            hashes.Add(reinterpret_cast<const unsigned char *>(data), static_cast<unsigned long long>(size));
            return 0;
        });
    }
    // Accepts an integer descriptor as well as an object with a fileno() method. Whatever
    // exception the conversion raised is replaced by the TypeError below.
    int fd = PyObject_AsFileDescriptor(object);
    if (fd == -1) {
        PyErr_SetString(PyExc_TypeError, "__init__() only understand bytes and files");
        return -1;
    }
    return native::guarded([&] {
        // Declared outside the inner block because they carry the outcome past its end: the
        // exception can be raised only after the block has taken the interpreter lock back.
        bool ok;
        int saved_errno;
        {
            ErrorStackScope quiet;
            native::GilRelease unlocked;
            ok = add_file(hashes, fd);
            // Taken before the scope objects are destroyed, since their cleanup may overwrite
            // errno. It is put back just before PyErr_SetFromErrno reads it.
            saved_errno = errno;
        }
        if (!ok) {
            errno = saved_errno;
            PyErr_SetFromErrno(PyRookError);
            return -1;
        }
        return 0;
    });
}

// Each read builds a new list object from the digests at that moment. It has no owner set, so it
// doesn't depend on the Hashes object staying alive.
PyObject *hashes_get_hashes(PyObject *self, void *) {
    return native::guarded([&]() -> PyObject * {
        return reinterpret_cast<PyObject *>(
            WrapperNew<HashStringList>(&PyHashStringList_Type, nullptr, GetCpp<Hashes>(self).GetHashStringList()));
    });
}

PyGetSetDef hashes_getset[] = {
    native::read_only<hashes_get_hashes>("hashes", "A :class:`HashStringList` of all hashes.\n\n.. versionadded:: 1.1"),
    native::end_of_getset,
};

// The deprecated one-digest functions keep the lock throughout.
PyObject *one_digest(PyObject *args, Hashes::SupportedHashes kind, const char *name) {
    PyObject *object;
    if (!PyArg_ParseTuple(args, "O", &object))
        return nullptr;
    std::string warning = std::string("apt_pkg.") + name + " is deprecated, use apt_pkg.Hashes";
    // Under a filter that turns warnings into errors this returns -1 with the exception set, and
    // the call must stop there without hashing. Stack level 1 attributes the warning to the Python
    // line that made the call.
    if (PyErr_WarnEx(PyExc_DeprecationWarning, warning.c_str(), 1) == -1)
        return nullptr;
    if (PyBytes_Check(object)) {
        return native::guarded([&] {
            Hashes hashes(kind);
            hashes.Add(reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(object)),
                       static_cast<unsigned long long>(PyBytes_GET_SIZE(object)));
            return CppPyString(hashes.GetHashString(kind).HashValue());
        });
    }
    int fd = PyObject_AsFileDescriptor(object);
    if (fd == -1) {
        PyErr_SetString(PyExc_TypeError, "Only understand strings and files");
        return nullptr;
    }
    return native::guarded([&]() -> PyObject * {
        Hashes hashes(kind);
        bool ok;
        {
            ErrorStackScope quiet;
            ok = add_file(hashes, fd);
        }
        if (!ok)
            return PyErr_SetFromErrno(PyRookError);
        return CppPyString(hashes.GetHashString(kind).HashValue());
    });
}

// HashString --------------------------------------------------------------

PyObject *hashstring_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    // With one argument, kind holds the combined form, such as "SHA256:ab12", and the one-string
    // constructor splits it. The choice depends on value being null, so an empty second argument
    // still takes the two-string form.
    static const char *kwlist[] = {"type", "hash", nullptr};
    const char *kind, *value = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "s|s:__new__", kwlist, &kind, &value))
        return nullptr;
    return native::guarded([&] {
        return WrapperNewPtr<HashString>(type, nullptr, [&] {
            return value != nullptr ? new HashString(kind, value) : new HashString(std::string(kind));
        });
    });
}

PyObject *hashstring_str(PyObject *self) {
    return native::guarded([&] { return CppPyString(GetCpp<HashString *>(self)->toStr()); });
}

PyObject *hashstring_repr(PyObject *self) {
    // The name is read from the object's own type, so a subclass shows its own name. A plain
    // object prints like <apt_pkg.HashString object: "SHA256:ab12">.
    return native::guarded([&] {
        return PyUnicode_FromFormat("<%s object: \"%s\">", Py_TYPE(self)->tp_name,
                                    GetCpp<HashString *>(self)->toStr().c_str());
    });
}

PyObject *hashstring_get_type(PyObject *self, void *) {
    return native::guarded([&] { return CppPyString(GetCpp<HashString *>(self)->HashType()); });
}

PyObject *hashstring_get_value(PyObject *self, void *) {
    return native::guarded([&] { return CppPyString(GetCpp<HashString *>(self)->HashValue()); });
}

PyObject *hashstring_get_usable(PyObject *self, void *) {
    return PyBool_FromLong(GetCpp<HashString *>(self)->usable());
}

PyObject *hashstring_verify_file(PyObject *self, PyObject *args) {
    const char *filename;
    if (!PyArg_ParseTuple(args, "s:verify_file", &filename))
        return nullptr;
    return native::guarded([&] {
        // Reported by the result alone: the library's messages about an
        // unreadable file must not surface in a later, unrelated call.
        ErrorStackScope quiet;
        return PyBool_FromLong(GetCpp<HashString *>(self)->VerifyFile(filename));
    });
}

// Digests have equality but no order. For two different ones, <, <=, > and >= all give False; for
// equal ones <= and >= give True. Comparing with another type raises TypeError, even for == and
// !=.
PyObject *hashstring_richcompare(PyObject *a, PyObject *b, int op) {
    if (!PyObject_TypeCheck(a, &PyHashString_Type) || !PyObject_TypeCheck(b, &PyHashString_Type))
        return native::fail<PyObject *>(PyExc_TypeError, "Expected HashString");
    const HashString &x = *GetCpp<HashString *>(a);
    const HashString &y = *GetCpp<HashString *>(b);
    switch (op) {
    case Py_EQ:
    case Py_LE:
    case Py_GE:
        return PyBool_FromLong(x == y);
    case Py_NE:
        return PyBool_FromLong(x != y);
    default:
        Py_RETURN_FALSE;
    }
}

PyMethodDef hashstring_methods[] = {
    native::varargs<hashstring_verify_file>("verify_file",
        "verify_file(filename: str) -> bool\n\nVerify that the file has this hash."),
    native::end_of_methods,
};

PyGetSetDef hashstring_getset[] = {
    native::read_only<hashstring_get_type>("hashtype",
        "The type of the hash, as a string (possible: MD5Sum,SHA1,SHA256)."),
    native::read_only<hashstring_get_value>("hashvalue", "The value of the hash, as a hexadecimal string"),
    native::read_only<hashstring_get_usable>("usable", "True if the hashstring is a trusted hash type."),
    native::end_of_getset,
};

// HashStringList ----------------------------------------------------------

PyObject *hsl_new(PyTypeObject *type, PyObject *, PyObject *) {
    return native::guarded(
        [&]() -> PyObject * { return reinterpret_cast<PyObject *>(WrapperNew<HashStringList>(type, nullptr)); });
}

// hsl_new ignores its arguments, so this empty format is what rejects them: HashStringList(x)
// fails with TypeError.
int hsl_init(PyObject *, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {nullptr};
    return PyArg_ParseTupleAndKeywords(args, kwds, "", kwlist) ? 0 : -1;
}

Py_ssize_t hsl_length(PyObject *self) { return static_cast<Py_ssize_t>(GetCpp<HashStringList>(self).size()); }

// Python adds the length to a negative index before calling this: with three entries, list[-1]
// arrives as 2 and list[-4] as -1, which is refused. The IndexError also ends a for loop, as the
// type defines no iterator of its own.
PyObject *hsl_item(PyObject *self, Py_ssize_t i) {
    HashStringList &list = GetCpp<HashStringList>(self);
    if (i < 0 || static_cast<size_t>(i) >= list.size())
        return native::fail<PyObject *>(PyExc_IndexError, "Out of range: %zd", i);
    return native::guarded([&] {
        auto it = list.begin() + i;
        // The caller gets a copy that its wrapper owns, so it stays valid after the list changes
        // or is freed.
        return PyHashString_FromCpp(new HashString(*it), true, nullptr);
    });
}

PyObject *hsl_append(PyObject *self, PyObject *args) {
    PyObject *other;
    // The O! check must come before the cast below, which reads the object's memory as a
    // HashString wrapper. Subclasses pass it too.
    if (!PyArg_ParseTuple(args, "O!", &PyHashString_Type, &other))
        return nullptr;
    return native::guarded([&] {
        GetCpp<HashStringList>(self).push_back(*GetCpp<HashString *>(other));
        Py_RETURN_NONE;
    });
}

PyObject *hsl_find(PyObject *self, PyObject *args) {
    const char *kind = "";
    if (!PyArg_ParseTuple(args, "|s", &kind))
        return nullptr;
    return native::guarded([&]() -> PyObject * {
        // The pointer refers to an entry inside the list, hence the copy handed to Python below. A
        // kind that isn't in the list gives KeyError rather than None.
        const HashString *found = GetCpp<HashStringList>(self).find(kind);
        if (found == nullptr)
            return native::fail<PyObject *>(PyExc_KeyError, "Could not find hash type %s", kind);
        return HandleErrors(PyHashString_FromCpp(new HashString(*found), true, nullptr));
    });
}

PyObject *hsl_verify_file(PyObject *self, PyObject *args) {
    // The converter fills this local, which must outlive the VerifyFile call that reads c_path.
    // Unlike HashString.verify_file, this method puts its result through HandleErrors and doesn't
    // open an ErrorStackScope.
    PyRook_Filename filename;
    if (!PyArg_ParseTuple(args, "O&", PyRook_Filename::Converter, &filename))
        return nullptr;
    return native::guarded(
        [&] { return HandleErrors(PyBool_FromLong(GetCpp<HashStringList>(self).VerifyFile(filename.c_path))); });
}

PyObject *hsl_get_file_size(PyObject *self, void *) {
    return PyLong_FromUnsignedLongLong(GetCpp<HashStringList>(self).FileSize());
}

int hsl_set_file_size(PyObject *self, PyObject *value, void *) {
    // Python passes a null value for "del list.file_size", which is refused like a wrong type. A
    // bool gets through, being a subclass of int.
    if (value == nullptr || !PyLong_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "The file_size value must be an integer or long");
        return -1;
    }
    unsigned long long size = PyLong_AsUnsignedLongLong(value);
    // The error marker is also a legal size, 18446744073709551615, so a pending exception has to
    // confirm the failure. Negative and larger numbers raise OverflowError in the conversion.
    if (size == static_cast<unsigned long long>(-1) && PyErr_Occurred())
        return -1;
    GetCpp<HashStringList>(self).FileSize(size);
    return 0;
}

PyObject *hsl_get_usable(PyObject *self, void *) { return PyBool_FromLong(GetCpp<HashStringList>(self).usable()); }

PyMethodDef hsl_methods[] = {
    native::varargs<hsl_append>("append", "append(object: HashString)\n\nAppend the given HashString to this list."),
    native::varargs<hsl_find>("find",
        "find(type: str = \"\") -> HashString\n\nFind a hash of the given type, or the best one."),
    native::varargs<hsl_verify_file>("verify_file",
        "verify_file(filename: str) -> bool\n\nVerify that the file matches the hashes in the list."),
    native::end_of_methods,
};

PyGetSetDef hsl_getset[] = {
    native::read_write<hsl_get_file_size, hsl_set_file_size>("file_size",
        "If a file size is part of the list, return it, otherwise 0."),
    native::read_only<hsl_get_usable>("usable", "True if at least one safe/trusted hash is in the list."),
    native::end_of_getset,
};

PySequenceMethods hsl_as_sequence = {
    .sq_length = hsl_length,
    .sq_item = hsl_item,
};

}  // namespace

PyObject *md5sum(PyObject *, PyObject *args) { return one_digest(args, Hashes::MD5SUM, "md5sum"); }
PyObject *sha1sum(PyObject *, PyObject *args) { return one_digest(args, Hashes::SHA1SUM, "sha1sum"); }
PyObject *sha256sum(PyObject *, PyObject *args) { return one_digest(args, Hashes::SHA256SUM, "sha256sum"); }
PyObject *sha512sum(PyObject *, PyObject *args) { return one_digest(args, Hashes::SHA512SUM, "sha512sum"); }

// Wraps a pointer, not a value. Delete tells whether the wrapper is to free it; hsl_item and
// hsl_find pass a fresh copy with true and no owner.
PyObject *PyHashString_FromCpp(HashString *const &obj, bool Delete, PyObject *Owner) {
    return CppFromValue<HashString *>(&PyHashString_Type, obj, Delete, Owner);
}

PyTypeObject PyHashes_Type = native::static_type({
    .tp_name = "apt_pkg.Hashes",
    .tp_basicsize = sizeof(OwnerWrapper<Hashes>),
    .tp_dealloc = CppDealloc<Hashes>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "Hashes([object: (bytes, file)])\n\nEvery supported digest of the given bytes or open file; calling\n"
              "__init__ again adds more data.",
    .tp_getset = hashes_getset,
    .tp_init = hashes_init,
    .tp_new = hashes_new,
});

// The wrapper stores a HashString pointer, so it needs CppDeallocPtr and the pointer's size, where
// the other two types hold their value inline. Casts must match: GetCpp<HashString *> here,
// GetCpp<HashStringList> there.
PyTypeObject PyHashString_Type = native::static_type({
    .tp_name = "apt_pkg.HashString",
    .tp_basicsize = sizeof(OwnerWrapper<HashString *>),
    .tp_dealloc = CppDeallocPtr<HashString *>,
    .tp_repr = hashstring_repr,
    .tp_str = hashstring_str,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "HashString(type, hash) OR HashString('type:hash')\n\nOne digest and the name of its kind.",
    .tp_richcompare = hashstring_richcompare,
    .tp_methods = hashstring_methods,
    .tp_getset = hashstring_getset,
    .tp_new = hashstring_new,
});

// Without Py_TPFLAGS_BASETYPE this type can't be subclassed from Python, unlike the two above.
PyTypeObject PyHashStringList_Type = native::static_type({
    .tp_name = "apt_pkg.HashStringList",
    .tp_basicsize = sizeof(OwnerWrapper<HashStringList>),
    .tp_dealloc = CppDealloc<HashStringList>,
    .tp_as_sequence = &hsl_as_sequence,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "HashStringList()\n\nA list of digests of one file, with its size, for verifying it.",
    .tp_methods = hsl_methods,
    .tp_getset = hsl_getset,
    .tp_init = hsl_init,
    .tp_new = hsl_new,
});
