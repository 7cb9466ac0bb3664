// apt_pkg.IndexFile: a package, translation or source index of a source
// list.
#include <algorithm>
#include <string>

#include "apt_pkg.h"
#include "sourcelist.h"

namespace {

// Gives Python read access to a pkgIndexFile that apt-pkg owns, and checks before each access that
// the pointer still stands. The getters, archive_uri() and repr() pass through WithLive with
// LiveIndexFile, which looks the pointer up again in the owner recorded in the wrapper, a meta
// index or a source list. Only if it is found there does the lambda receive the object; otherwise
// the ValueError with this text is raised.
const char kIndexFileGone[] = "IndexFile() object: its SourceList() has been read again and no longer holds it.";

// Compares addresses and never reads through file, so a pointer to a freed index file may be
// passed. A null vector counts as holding nothing.
bool holds(const std::vector<pkgIndexFile *> *files, const pkgIndexFile *file) {
    return files != nullptr && std::find(files->begin(), files->end(), file) != files->end();
}

bool list_holds(pkgSourceList *list, pkgIndexFile *file) {
    if (list == nullptr)
        return false;
    for (metaIndex *meta : *list)
        if (holds(meta->GetIndexFiles(), file))
            return true;
    // Volatile files belong to no meta index, so the loop above cannot meet them. The vector is
    // named because holds() takes its address.
    std::vector<pkgIndexFile *> volatiles = list->GetVolatileFiles();
    return holds(&volatiles, file);
}

}  // namespace

// An index file of a meta index lives as long as the meta index does.
pkgIndexFile *LiveIndexFile(PyObject *self) {
    auto *w = reinterpret_cast<ListEntryRecord<pkgIndexFile *> *>(self);
    pkgIndexFile *file = w->wrapped_value;
    PyObject *owner = w->owner;
    // Without an owner, or with one of another type, there is nothing to look the pointer up in
    // and it is returned as it is.
    if (file != nullptr && owner != nullptr) {
        if (PyObject_TypeCheck(owner, &PyMetaIndex_Type)) {
            metaIndex *meta = LiveMetaIndex(owner);
            // Drops whatever error LiveMetaIndex left, so that the caller sees the index file's
            // own message.
            PyErr_Clear();
            if (meta == nullptr || !holds(meta->GetIndexFiles(), file))
                file = nullptr;
        } else if (SourceListRecord *list = SourceListOf(owner)) {
            // The generation is compared first because an address alone proves little: after a new
            // read, another index file may sit where the old one was. A wrapper of generation 3 is
            // refused by a list at generation 4 even if the address matches.
            if (w->generation != list->generation || !list_holds(list->wrapped_value, file))
                file = nullptr;
        }
    }
    if (file == nullptr)
        return native::fail<pkgIndexFile *>(PyExc_ValueError, kIndexFileGone);
    return file;
}

namespace {

// Never returns null, so the result can go straight into a std::string or a %s.
const char *label_of(const pkgIndexFile &file) {
    const pkgIndexFile::Type *type = file.GetType();
    return type != nullptr && type->Label != nullptr ? type->Label : "";
}

PyObject *index_get_describe(PyObject *self, void *) {
    return WithLive<LiveIndexFile>(self, [](pkgIndexFile &f) { return CppPyStringReplaced(f.Describe(false)); });
}
PyObject *index_get_exists(PyObject *self, void *) {
    return WithLive<LiveIndexFile>(self, [](pkgIndexFile &f) { return PyBool_FromLong(f.Exists()); });
}
PyObject *index_get_has_packages(PyObject *self, void *) {
    return WithLive<LiveIndexFile>(self, [](pkgIndexFile &f) { return PyBool_FromLong(f.HasPackages()); });
}
PyObject *index_get_is_trusted(PyObject *self, void *) {
    return WithLive<LiveIndexFile>(self, [](pkgIndexFile &f) { return PyBool_FromLong(f.IsTrusted()); });
}
PyObject *index_get_label(PyObject *self, void *) {
    return WithLive<LiveIndexFile>(self, [](pkgIndexFile &f) { return CppPyStringReplaced(label_of(f)); });
}
PyObject *index_get_size(PyObject *self, void *) {
    return WithLive<LiveIndexFile>(self, [](pkgIndexFile &f) { return PyLong_FromUnsignedLong(f.Size()); });
}

// The arguments are parsed before the liveness check, so a bad path is reported first, even on a
// stale object. The lambda may capture path by reference because it runs before this function
// returns.
PyObject *index_archive_uri(PyObject *self, PyObject *args) {
    PyRook_Filename path;
    if (!PyArg_ParseTuple(args, "O&", PyRook_Filename::Converter, &path))
        return nullptr;
    return WithLive<LiveIndexFile>(
        self, [&](pkgIndexFile &f) { return HandleErrors(CppPyStringReplaced(f.ArchiveURI(path.c_path))); });
}

// The temporary strings behind the c_str() calls live until the whole call ends, by which time
// PyUnicode_FromFormat has copied them. On a stale object repr() raises ValueError too.
PyObject *index_repr(PyObject *self) {
    return WithLive<LiveIndexFile>(self, [](pkgIndexFile &f) {
        return PyUnicode_FromFormat("<pkIndexFile object: Label:'%s' Describe='%s' Exists='%i' HasPackages='%i' "
                                    "Size='%lu'  IsTrusted='%i' ArchiveURI='%s'>",
                                    label_of(f), f.Describe(false).c_str(), f.Exists() ? 1 : 0,
                                    f.HasPackages() ? 1 : 0, f.Size(), f.IsTrusted() ? 1 : 0,
                                    f.ArchiveURI("").c_str());
    });
}

PyMethodDef index_methods[] = {
    native::varargs<index_archive_uri>("archive_uri",
        "archive_uri(path: str) -> str\n\nThe URI of path in the archive the index file belongs to."),
    native::end_of_methods,
};

PyGetSetDef index_getset[] = {
    native::read_only<index_get_describe>("describe", "The long description of the index file."),
    native::read_only<index_get_exists>("exists", "Whether the index file exists."),
    native::read_only<index_get_has_packages>("has_packages", "Whether the index file lists packages."),
    native::read_only<index_get_is_trusted>("is_trusted", "Whether the index file comes from a trusted source."),
    native::read_only<index_get_label>("label", "The label of the index file's type, such as 'Debian Package Index'."),
    native::read_only<index_get_size>("size", "The size of the index file in bytes."),
    native::end_of_getset,
};

}  // namespace

PyObject *PyIndexFile_FromCpp(pkgIndexFile *const &obj, bool Delete, PyObject *Owner) {
    return CppFromValue<pkgIndexFile *>(&PyIndexFile_Type, obj, Delete, Owner);
}

// The size must be that of ListEntryRecord, since LiveIndexFile casts to it and reads generation.
// The wrapper refers to its owner, hence the garbage collection flag with its traverse and clear
// functions.
PyTypeObject PyIndexFile_Type = native::static_type({
    .tp_name = "apt_pkg.IndexFile",
    .tp_basicsize = sizeof(ListEntryRecord<pkgIndexFile *>),
    .tp_dealloc = CppDeallocPtr<pkgIndexFile *>,
    .tp_repr = index_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "An index file of a SourceList: a package, translation or source\nindex.",
    .tp_traverse = CppTraverse<pkgIndexFile *>,
    .tp_clear = CppClear<pkgIndexFile *>,
    .tp_methods = index_methods,
    .tp_getset = index_getset,
});
