// debarchive.TarFile and debarchive.TarMember: tar archives, plain or
// compressed, anywhere in a file, walked by the module's tar reader into
// libapt-pkg's directory streams.
#include <apt-pkg/error.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "debarchive.h"
#include "extract.h"

namespace {

using Item = pkgDirStream::Item;

// TarMember -------------------------------------------------------------------

// A record of the entry with copies of its two strings: the reader's own
// go with the next entry.
PyObject *new_tar_member(const Item &item) {
    TarMemberRecord *self = WrapperNew<Item>(&PyTarMember_Type, nullptr, item);
    if (self == nullptr)
        return nullptr;
    self->no_delete = true;
    self->wrapped_value.Name = self->wrapped_value.LinkTarget = nullptr;
    PyRef held = PyRef::steal(reinterpret_cast<PyObject *>(self));
    self->wrapped_value.Name = strdup(item.Name != nullptr ? item.Name : "");
    self->wrapped_value.LinkTarget = strdup(item.LinkTarget != nullptr ? item.LinkTarget : "");
    if (self->wrapped_value.Name == nullptr || self->wrapped_value.LinkTarget == nullptr)
        return PyErr_NoMemory();
    return held.release();
}

void tarmember_dealloc(TarMemberRecord *self) {
    free(self->wrapped_value.Name);
    free(self->wrapped_value.LinkTarget);
    PyObject_GC_UnTrack(self);
    Py_CLEAR(self->owner);
    Py_TYPE(self)->tp_free(self);
}

PyObject *tarmember_name(TarMemberRecord *self) { return PyUnicode_DecodeFSDefault(self->wrapped_value.Name); }
PyObject *tarmember_linkname(TarMemberRecord *self) {
    return PyUnicode_DecodeFSDefault(self->wrapped_value.LinkTarget);
}

template <auto Field>
PyObject *tarmember_number(TarMemberRecord *self) {
    return PyLong_FromUnsignedLongLong(self->wrapped_value.*Field);
}

// Times before 1970 are negative: the field holds their two's complement.
PyObject *tarmember_mtime(TarMemberRecord *self) {
    return PyLong_FromLong(static_cast<long>(self->wrapped_value.MTime));
}

template <Item::Type_t... Types>
PyObject *tarmember_is(TarMemberRecord *self) {
    return PyBool_FromLong(((self->wrapped_value.Type == Types) || ...));
}

PyObject *tarmember_repr(TarMemberRecord *self) {
    return PyUnicode_FromFormat("<%s object: name:'%s'>", Py_TYPE(self)->tp_name, self->wrapped_value.Name);
}

PyMethodDef tarmember_methods[] = {
    native::noargs<tarmember_is<Item::BlockDevice>>("isblk", "Determine whether the member is a block device."),
    native::noargs<tarmember_is<Item::CharDevice>>("ischr", "Determine whether the member is a character device."),
    native::noargs<tarmember_is<Item::CharDevice, Item::BlockDevice, Item::FIFO>>(
        "isdev", "Determine whether the member is a device (block, character or FIFO)."),
    native::noargs<tarmember_is<Item::Directory>>("isdir", "Determine whether the member is a directory."),
    native::noargs<tarmember_is<Item::FIFO>>("isfifo", "Determine whether the member is a FIFO."),
    native::noargs<tarmember_is<Item::File>>("isfile", "Determine whether the member is a regular file."),
    native::noargs<tarmember_is<Item::HardLink>>("islnk", "Determine whether the member is a hardlink."),
    native::noargs<tarmember_is<Item::File>>("isreg",
                                             "Determine whether the member is a regular file, same as isfile()."),
    native::noargs<tarmember_is<Item::SymbolicLink>>("issym", "Determine whether the member is a symbolic link."),
    native::end_of_methods,
};

PyGetSetDef tarmember_getset[] = {
    native::read_only<tarmember_name>("name", "The name of the file."),
    native::read_only<tarmember_linkname>("linkname", "The target of the link."),
    native::read_only<tarmember_number<&Item::Mode>>("mode", "The mode (permissions)."),
    native::read_only<tarmember_number<&Item::UID>>("uid", "The owner's user ID."),
    native::read_only<tarmember_number<&Item::GID>>("gid", "The owner's group ID."),
    native::read_only<tarmember_number<&Item::Size>>("size", "The size of the file."),
    native::read_only<tarmember_mtime>("mtime", "Last time of modification."),
    native::read_only<tarmember_number<&Item::Major>>("major", "The major ID of the device."),
    native::read_only<tarmember_number<&Item::Minor>>("minor", "The minor ID of the device."),
    native::end_of_getset,
};

// The walk ------------------------------------------------------------------------

// The directory stream of go() and extractdata(): each entry the filter lets
// through is read into a bytes object of its size (the reader's data lands
// there directly) and, with a callback, handed to it with a TarMember.
class MemberStream : public pkgDirStream {
public:
    MemberStream(PyObject *callback, const char *filter)
        : callback_(PyRef::borrow(callback)), filter_(filter) {}

    bool DoItem(Item &item, int &fd) override {
        // The reader reads the data of an entry left at -1 all the same,
        // and drops it: a cut archive is found whatever is kept.
        fd = -1;
        filled_ = 0;
        if (!wanted(item))
            return true;
        fd = -2;
        if (item.Size <= static_cast<unsigned long long>(PY_SSIZE_T_MAX))
            data_ = PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(item.Size)));
        if (data_)
            return true;
        PyErr_Clear();
        if (filter_ == nullptr)
            return true;  // the callback gets None for data it cannot hold
        PyErr_Format(PyExc_MemoryError, "The member %s was too large to read into memory", item.Name);
        failed_ = true;
        return false;
    }

    bool Process(Item &, const unsigned char *data, unsigned long long size, unsigned long long pos) override {
        if (!data_)
            return true;
        // Never past the bytes object, whatever the reader claims.
        auto capacity = static_cast<unsigned long long>(PyBytes_GET_SIZE(data_.get()));
        if (pos >= capacity)
            return true;
        size = std::min(size, capacity - pos);
        char *bytes = PyBytes_AS_STRING(data_.get());
        // The holes of a sparse file read as zeros.
        if (pos > filled_)
            memset(bytes + filled_, 0, static_cast<size_t>(pos - filled_));
        memcpy(bytes + pos, data, static_cast<size_t>(size));
        filled_ = std::max(filled_, pos + size);
        return true;
    }

    bool FinishedFile(Item &item, int) override {
        if (!wanted(item))
            return true;
        matched_ = true;
        if (data_) {
            auto capacity = static_cast<unsigned long long>(PyBytes_GET_SIZE(data_.get()));
            if (filled_ < capacity)
                memset(PyBytes_AS_STRING(data_.get()) + filled_, 0, static_cast<size_t>(capacity - filled_));
        }
        last_ = data_ ? std::move(data_) : PyRef::borrow(Py_None);
        if (!callback_)
            return true;
        PyRef member = PyRef::steal(new_tar_member(item));
        if (!member) {
            failed_ = true;
            return false;
        }
        PyObject *args[] = {member.get(), last_.get()};
        PyRef result = PyRef::steal(PyObject_Vectorcall(callback_.get(), args, 2, nullptr));
        failed_ = !result;
        return !failed_;
    }

    // The reader calls this when an entry's data could not be had; the
    // base class would try to close the -2 descriptor.
    bool Fail(Item &, int) override { return false; }

    bool failed() const { return failed_; }
    bool matched() const { return matched_; }
    PyObject *last() { return last_.release(); }

private:
    bool wanted(const Item &item) const { return filter_ == nullptr || strcmp(item.Name, filter_) == 0; }

    PyRef callback_;
    const char *filter_;
    PyRef data_;  // the entry being read
    unsigned long long filled_ = 0;  // data_ holds its bytes up to here
    PyRef last_;  // the data of the last entry let through
    bool matched_ = false;
    bool failed_ = false;  // a Python exception stopped the walk
};

// Runs one walk of the archive with stream, then finish(walk's result), all
// within one level of libapt-pkg's error stack: what the walk queued is
// reported by finish() (through HandleErrors) or dropped with the exception
// that stopped it, and never surfaces in a later call.
template <class Finish>
PyObject *walk(TarFileRecord *self, pkgDirStream &stream, Finish finish) {
    if (self->wrapped_value == nullptr)
        return native::fail<PyObject *>(PyExc_ValueError, "The TarFile has been cleared");
    WalkClaim claim(self->fd.Fd());
    if (!claim)
        return nullptr;
    ErrorStackScope own;
    if (!self->fd.Seek(self->min))
        return HandleErrors();
    bool done = self->wrapped_value->Go(stream);
    return finish(done);
}

PyObject *tarfile_go(TarFileRecord *self, PyObject *args) {
    PyObject *callback;
    PathArg member;
    if (!PyArg_ParseTuple(args, "O|O&", &callback, PathArg::Converter, &member))
        return nullptr;
    const char *filter = member.c_path != nullptr && *member.c_path != '\0' ? member.c_path : nullptr;
    return native::guarded([&] {
        MemberStream stream(callback, filter);
        return walk(self, stream, [&](bool done) -> PyObject * {
            if (stream.failed())
                return nullptr;
            if (filter != nullptr && !stream.matched())
                return native::fail<PyObject *>(PyExc_LookupError, "There is no member named '%s'", filter);
            return HandleErrors(PyBool_FromLong(done));
        });
    });
}

PyObject *tarfile_extractdata(TarFileRecord *self, PyObject *args) {
    PathArg member;
    if (!PyArg_ParseTuple(args, "O&", PathArg::Converter, &member))
        return nullptr;
    return native::guarded([&] {
        MemberStream stream(nullptr, member.c_path);
        return walk(self, stream, [&](bool done) -> PyObject * {
            if (stream.failed())
                return nullptr;
            // A walk that failed before the entry, or after it, is no answer.
            if (!done)
                return HandleErrors();
            if (!stream.matched()) {
                PyRef drained = PyRef::steal(HandleErrors(Py_NewRef(Py_None)));
                if (!drained)
                    return nullptr;
                return native::fail<PyObject *>(PyExc_LookupError, "There is no member named '%s'", member.c_path);
            }
            return HandleErrors(stream.last());
        });
    });
}

PyObject *tarfile_extractall(TarFileRecord *self, PyObject *args) {
    PathArg rootdir;
    if (!PyArg_ParseTuple(args, "|O&:extractall", PathArg::Converter, &rootdir))
        return nullptr;
    return native::guarded([&]() -> PyObject * {
        debarchive::TargetTree tree;
        if (!tree.open(rootdir.c_path))
            return os_error(errno, rootdir.c_path != nullptr ? rootdir.c_path : ".");
        debarchive::ExtractStream stream(tree);
        return walk(self, stream, [&](bool done) -> PyObject * {
            if (stream.error())
                return nullptr;
            // Unless the call succeeds, warnings turned into errors
            // included, the stream undoes the extraction as it goes.
            PyObject *result = HandleErrors(PyBool_FromLong(done));
            if (result == Py_True && !stream.keep())
                Py_CLEAR(result);
            return result;
        });
    });
}

PyObject *tarfile_repr(TarFileRecord *self) {
    PyRef owner = PyRef::steal(PyObject_Repr(self->owner));
    if (!owner)
        return nullptr;
    return PyUnicode_FromFormat("<%s object: %U>", Py_TYPE(self)->tp_name, owner.get());
}

// A tar file record with its handle made but not opened, owned by owner.
PyObject *new_tarfile(PyTypeObject *type, PyObject *owner) {
    auto *self = static_cast<TarFileRecord *>(WrapperNew<debarchive::TarReader *>(type, owner, nullptr));
    if (self != nullptr)
        new (&self->fd) FileFd();
    return reinterpret_cast<PyObject *>(self);
}

PyObject *tarfile_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"file", "min", "max", "comp", nullptr};
    PyObject *file;
    long long min = 0, max = -1;
    const char *comp = "gzip";
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|LLs", kwlist, &file, &min, &max, &comp))
        return nullptr;
    if (min < 0)
        return native::fail<PyObject *>(PyExc_ValueError, "min must not be negative");
    // Any other negative size would read as a limit the file never reaches.
    if (max < -1)
        return native::fail<PyObject *>(PyExc_ValueError, "max must be a size, or -1 for the rest of the file");
    return native::guarded([&]() -> PyObject * {
        PyRef held = PyRef::steal(new_tarfile(type, file));
        if (!held)
            return nullptr;
        auto *self = reinterpret_cast<TarFileRecord *>(held.get());
        PathArg path;
        int taken = path.take(file);
        if (taken < 0)
            return nullptr;
        if (taken > 0) {
            self->fd.Open(path.c_path, FileFd::ReadOnly, FileFd::None, 0666);
        } else {
            int fd = PyObject_AsFileDescriptor(file);
            if (fd < 0)
                return nullptr;
            self->fd.OpenDescriptor(fd, FileFd::ReadOnly, FileFd::None, false);
        }
        self->min = static_cast<unsigned long long>(min);
        self->wrapped_value = new debarchive::TarReader(self->fd, static_cast<unsigned long long>(max), comp);
        if (_error->PendingError())
            return HandleErrors(held.release());
        return held.release();
    });
}

// The reader goes before the handle it may read through, the handle before
// the owner that may hold its descriptor.
void tarfile_dealloc(TarFileRecord *self) {
    PyObject_GC_UnTrack(self);
    if (!self->no_delete)
        delete self->wrapped_value;
    self->wrapped_value = nullptr;
    self->fd.~FileFd();
    Py_CLEAR(self->owner);
    Py_TYPE(self)->tp_free(self);
}

PyMethodDef tarfile_methods[] = {
    native::varargs<tarfile_go>("go",
        "go(callback: callable[, member: str]) -> True\n\n"
        "Read the archive and call callback(member, data) for every entry, in\n"
        "archive order, with a TarMember and the entry's data as bytes (None\n"
        "when it is too large to hold). Given a member name, only entries of\n"
        "that name are handed over; LookupError when there is none. An\n"
        "exception raised by the callback stops the walk and is raised."),
    native::varargs<tarfile_extractdata>("extractdata",
        "extractdata(member: str) -> bytes\n\n"
        "The data of the entry of that name (of the last one, when several\n"
        "have it); LookupError when there is none."),
    native::varargs<tarfile_extractall>("extractall",
        "extractall([rootdir: str]) -> True\n\n"
        "Write every entry below the directory rootdir (the current directory\n"
        "by default), which the entries cannot leave: absolute names, names\n"
        "with '..' and hard links to entries outside it are refused with\n"
        "OSError, and no link is ever followed, so symbolic links are made as\n"
        "the archive gives them. Device files and FIFOs are made only when\n"
        "running as root, and skipped with a warning otherwise. A failed\n"
        "extraction is undone: the target is left as it was."),
    native::end_of_methods,
};

}  // namespace

PyObject *tarfile_on_member(ArArchiveRecord *archive, const ARArchive::Member &member, const std::string &comp) {
    FileFd *file = archive_file(archive);
    if (file == nullptr)
        return nullptr;
    PyRef held = PyRef::steal(new_tarfile(&PyTarFile_Type, archive->fd));
    if (!held)
        return nullptr;
    auto *self = reinterpret_cast<TarFileRecord *>(held.get());
    // The same descriptor as the archive's, never closed by this handle:
    // positioning it positions the reader.
    self->fd.OpenDescriptor(file->Fd(), FileFd::ReadWrite, FileFd::None, false);
    self->min = member.Start;
    self->wrapped_value = new debarchive::TarReader(*file, member.Size, comp);
    return held.release();
}

PyTypeObject PyTarMember_Type = native::static_type({
    .tp_name = "debarchive.TarMember",
    .tp_basicsize = sizeof(TarMemberRecord),
    .tp_dealloc = native::with_self<tarmember_dealloc>,
    .tp_repr = native::with_self<tarmember_repr>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "Represent a single member of a 'tar' archive.\n\n"
              "This class, which has been modelled after 'tarfile.TarInfo', represents\n"
              "information about a given member in an archive.",
    .tp_traverse = CppTraverse<Item>,
    .tp_clear = CppClear<Item>,
    .tp_methods = tarmember_methods,
    .tp_getset = tarmember_getset,
});

PyTypeObject PyTarFile_Type = native::static_type({
    .tp_name = "debarchive.TarFile",
    .tp_basicsize = sizeof(TarFileRecord),
    .tp_dealloc = native::with_self<tarfile_dealloc>,
    .tp_repr = native::with_self<tarfile_repr>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "TarFile(file: str/int/file[, min: int, max: int, comp: str])\n\n"
              DEBARCHIVE_FILE_DOC "\n\n"
              "The parameter 'min' describes the offset in the file where the archive\n"
              "begins and the parameter 'max' is the size of the archive (-1, the\n"
              "default: the rest of the file); a file that ends sooner holds a cut\n"
              "archive.\n\n"
              "The parameter 'comp' names the compressor the archive is read through,\n"
              "one of those libapt-pkg is configured with (\"gzip\", the default, \"xz\",\n"
              "\"zstd\", ...); an empty string reads the archive uncompressed.",
    .tp_traverse = CppTraverse<debarchive::TarReader *>,
    .tp_clear = CppClear<debarchive::TarReader *>,
    .tp_methods = tarfile_methods,
    .tp_new = tarfile_new,
});
