// apt_pkg.SourceList, the configured package sources, and apt_pkg.MetaIndex,
// one repository distribution of it (its Release file).
#include <algorithm>

#include "acquire.h"
#include "apt_pkg.h"
#include "sourcelist.h"

namespace {

// Used for a null pointer as well as for an outdated entry, since LiveMetaIndex() reports both the
// same way.
const char kMetaIndexGone[] = "MetaIndex() object: its SourceList() has been read again and no longer holds it.";

pkgSourceList *list_of(PyObject *self) { return GetCpp<pkgSourceList *>(self); }

}  // namespace

// PyObject_TypeCheck also accepts Python subclasses of SourceList, which the type allows. An owner
// that is null or of another type gives null without an exception, so callers can treat it as "no
// list to check against".
SourceListRecord *SourceListOf(PyObject *owner) {
    return owner != nullptr && PyObject_TypeCheck(owner, &PySourceList_Type)
               ? reinterpret_cast<SourceListRecord *>(owner)
               : nullptr;
}

// Decides whether the wrapped pointer may still be used, without ever following it. For example, a
// wrapper made at generation 0 is refused after one read_main_list(), which moves the list to
// generation 1, even if a new entry happens to lie at the old address. Code that touches the
// metaIndex has to come through here first, and on null must return with the ValueError already
// set.
metaIndex *LiveMetaIndex(PyObject *self) {
    auto *w = reinterpret_cast<ListEntryRecord<metaIndex *> *>(self);
    metaIndex *meta = w->wrapped_value;
    if (SourceListRecord *list = SourceListOf(w->owner); meta != nullptr && list != nullptr) {
        // The generation is compared first, so an outdated wrapper is settled without a scan.
        // std::find then compares addresses only, which is sound even for a pointer whose object
        // has been deleted.
        if (w->generation != list->generation || list->wrapped_value == nullptr ||
            std::find(list->wrapped_value->begin(), list->wrapped_value->end(), meta) == list->wrapped_value->end())
            meta = nullptr;
    }
    if (meta == nullptr)
        return native::fail<metaIndex *>(PyExc_ValueError, kMetaIndexGone);
    return meta;
}

namespace {

// SourceList ---------------------------------------------------------------

PyObject *list_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    // The empty keyword list and format make any argument a TypeError.
    static const char *kwlist[] = {nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "", kwlist))
        return nullptr;
    return native::guarded([&] { return WrapperNewPtr<pkgSourceList>(type, nullptr, [] { return new pkgSourceList; }); });
}

// The index file is the source list's, so its wrapper holds the list (the
// package file it was found for would not keep it).
PyObject *list_find_index(PyObject *self, PyObject *args) {
    PyObject *file;
    if (!PyArg_ParseTuple(args, "O!", &PyPackageFile_Type, &file))
        return nullptr;
    // No match is an ordinary answer here, so both a false result and a null index file become
    // None rather than an exception.
    return native::guarded([&]() -> PyObject * {
        pkgIndexFile *found = nullptr;
        if (!list_of(self)->FindIndex(GetCpp<pkgCache::PkgFileIterator>(file), found) || found == nullptr)
            Py_RETURN_NONE;
        // Stamped with the list's generation as it is now, so the next reading of the list
        // outdates this wrapper.
        return ListEntry(&PyIndexFile_Type, found, self, reinterpret_cast<SourceListRecord *>(self)->generation);
    });
}

PyObject *list_read_main_list(PyObject *self, PyObject *) {
    return native::guarded([&] {
        // Raised before the reading starts. ReadMainList() discards the old entries, so wrappers
        // of them must be outdated even when the reading then fails or throws; an increment placed
        // after the call would be skipped by an exception.
        ++reinterpret_cast<SourceListRecord *>(self)->generation;
        return HandleErrors(PyBool_FromLong(list_of(self)->ReadMainList()));
    });
}

PyObject *list_get_indexes(PyObject *self, PyObject *args) {
    PyObject *acquire;
    // The "b" format writes exactly one unsigned char, so the variable must have that type. True
    // arrives as 1, and 256 is refused with OverflowError.
    unsigned char all = 0;
    if (!PyArg_ParseTuple(args, "O!|b", &PyAcquire_Type, &acquire, &all))
        return nullptr;
    // The fetcher is checked before anything is queued in it. The bare null return below relies on
    // the exception having been set by then.
    pkgAcquire *fetcher = UsableFetcher(AcquireOf(acquire));
    if (fetcher == nullptr)
        return nullptr;
    return native::guarded(
        [&] { return HandleErrors(PyBool_FromLong(list_of(self)->GetIndexes(fetcher, all != 0))); });
}

PyObject *list_get_list(PyObject *self, void *) {
    return native::guarded([&]() -> PyObject * {
        // Held by a PyRef so that an early return drops the list together with the entries already
        // in it.
        PyRef list = PyRef::steal(PyList_New(0));
        if (!list)
            return nullptr;
        // Each read of the attribute makes new wrappers, so two reads give distinct MetaIndex
        // objects for the same entry. All of them hold self, which keeps the source list and its
        // entries alive for as long as a wrapper exists.
        for (metaIndex *meta : *list_of(self))
            if (!AppendNew(list.get(), ListEntry(&PyMetaIndex_Type, meta, self,
                                                 reinterpret_cast<SourceListRecord *>(self)->generation)))
                return nullptr;
        return list.release();
    });
}

PyMethodDef list_methods[] = {
    native::varargs<list_find_index>("find_index",
        "find_index(pkgfile: apt_pkg.PackageFile) -> apt_pkg.IndexFile\n\nReturn the index file of the list that "
        "the package file was read\nfrom, or None."),
    native::varargs<list_read_main_list>("read_main_list",
        "read_main_list() -> bool\n\nRead the configured sources (sources.list and its parts directory),\n"
        "replacing what the list held. MetaIndex and IndexFile objects of\nthe replaced entries raise ValueError "
        "from then on."),
    native::varargs<list_get_indexes>("get_indexes",
        "get_indexes(acquire: apt_pkg.Acquire[, all: bool = False]) -> bool\n\nQueue the index files of every "
        "source in acquire: all of them, or\nonly those that may have changed."),
    native::end_of_methods,
};

PyGetSetDef list_getset[] = {
    native::read_only<list_get_list>("list", "The sources' meta indexes, as MetaIndex objects."),
    native::end_of_getset,
};

// MetaIndex ----------------------------------------------------------------

PyObject *meta_get_dist(PyObject *self, void *) {
    return WithLive<LiveMetaIndex>(self, [](metaIndex &m) { return CppPyStringReplaced(m.GetDist()); });
}
PyObject *meta_get_uri(PyObject *self, void *) {
    return WithLive<LiveMetaIndex>(self, [](metaIndex &m) { return CppPyStringReplaced(m.GetURI()); });
}
PyObject *meta_get_type(PyObject *self, void *) {
    return WithLive<LiveMetaIndex>(self, [](metaIndex &m) { return CppPyStringReplaced(m.GetType()); });
}
PyObject *meta_get_is_trusted(PyObject *self, void *) {
    return WithLive<LiveMetaIndex>(self, [](metaIndex &m) { return PyBool_FromLong(m.IsTrusted()); });
}

PyObject *meta_get_index_files(PyObject *self, void *) {
    return WithLive<LiveMetaIndex>(self, [&](metaIndex &m) -> PyObject * {
        PyRef list = PyRef::steal(PyList_New(0));
        if (!list)
            return nullptr;
        // A null vector is taken as no index files and gives an empty list.
        if (std::vector<pkgIndexFile *> *files = m.GetIndexFiles())
            for (pkgIndexFile *file : *files)
                if (!AppendNew(list.get(), ListEntry(&PyIndexFile_Type, file, self, 0)))
                    return nullptr;
        return list.release();
    });
}

// The entry is checked here too, so repr() of an outdated MetaIndex raises ValueError instead of
// printing it.
PyObject *meta_repr(PyObject *self) {
    return WithLive<LiveMetaIndex>(self, [&](metaIndex &m) {
        // GetType() gives a plain C string, and a null one must not reach the %s conversion below.
        const char *type = m.GetType();
        // The strings behind the c_str() calls are temporaries that last until the end of this
        // full expression, so the formatting has to stay within the one statement.
        return PyUnicode_FromFormat("<%s object: type='%s', uri:'%s' dist='%s' is_trusted='%i'>",
                                    Py_TYPE(self)->tp_name, type != nullptr ? type : "", m.GetURI().c_str(),
                                    m.GetDist().c_str(), m.IsTrusted() ? 1 : 0);
    });
}

PyGetSetDef meta_getset[] = {
    native::read_only<meta_get_dist>("dist", "The distribution, as the source entry names it."),
    native::read_only<meta_get_index_files>("index_files", "The index files of the distribution, as IndexFile objects."),
    native::read_only<meta_get_is_trusted>("is_trusted", "Whether the distribution's Release file is trusted."),
    native::read_only<meta_get_uri>("uri", "The URI of the repository."),
    native::read_only<meta_get_type>("type", "The source type, such as 'deb' or 'deb-src'."),
    native::end_of_getset,
};

}  // namespace

PyObject *PySourceList_FromCpp(pkgSourceList *const &obj, bool Delete, PyObject *Owner) {
    return CppFromValue<pkgSourceList *>(&PySourceList_Type, obj, Delete, Owner);
}

PyObject *PyMetaIndex_FromCpp(metaIndex *const &obj, bool Delete, PyObject *Owner) {
    return CppFromValue<metaIndex *>(&PyMetaIndex_Type, obj, Delete, Owner);
}

// The size must be that of SourceListRecord, because the generation lies beyond the plain owner
// wrapper; a smaller size would put it outside the allocated object.
PyTypeObject PySourceList_Type = native::static_type({
    .tp_name = "apt_pkg.SourceList",
    .tp_basicsize = sizeof(SourceListRecord),
    .tp_dealloc = CppDeallocPtr<pkgSourceList *>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "SourceList()\n\nThe package sources: empty until read_main_list() reads the\nconfigured ones.",
    .tp_methods = list_methods,
    .tp_getset = list_getset,
    .tp_new = list_new,
});

// There is no tp_new, as a MetaIndex has meaning only as an entry that C++ code hands out, for
// example through SourceList.list. The size covers the generation that ListEntry() writes after
// the wrapper is made.
PyTypeObject PyMetaIndex_Type = native::static_type({
    .tp_name = "apt_pkg.MetaIndex",
    .tp_basicsize = sizeof(ListEntryRecord<metaIndex *>),
    .tp_dealloc = CppDeallocPtr<metaIndex *>,
    .tp_repr = meta_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "One distribution of a SourceList, as its Release file describes it.",
    .tp_getset = meta_getset,
});
