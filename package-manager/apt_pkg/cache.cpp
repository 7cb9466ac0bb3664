// apt_pkg.Cache, the hidden cache-file object that owns the opened cache,
// the lazy lists apt_pkg.PackageList and apt_pkg.GroupList, and apt_pkg.Group.
#include <apt-pkg/algorithms.h>
#include <apt-pkg/cachefile.h>
#include <apt-pkg/depcache.h>
#include <apt-pkg/progress.h>

#include <optional>
#include <utility>

#include "apt_pkg.h"
#include "progress.h"

namespace {

// Opens a libapt-pkg cache for Python and serves it as a mapping from names to packages, with
// lists and groups that are walked only as they are read. Creating a Cache opens a cache file,
// gives it to a hidden owner object and wraps the pkgCache pointer inside it, so the cache's
// memory outlives the wrappers that point into it. Packages, groups and lists made from a Cache
// take it as their owner in turn. The Cache also carries a table of name strings indexed by
// package ID, which PackageName fills on demand and cache_dealloc releases.
pkgCache *cache_of(PyObject *self) { return GetCpp<pkgCache *>(self); }

// Cache --------------------------------------------------------------------

PyObject *cache_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"progress", nullptr};
    PyObject *progress = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|O", kwlist, &progress))
        return nullptr;
    if (!RequireSystem())
        return nullptr;
    // Leaving the argument out and passing None both skip this check, since they choose one of the
    // library's own reporters below. Any other object must pass before the cache is opened.
    if (progress != nullptr && progress != Py_None && !CheckOpProgress(progress))
        return nullptr;
    return native::guarded([&]() -> PyObject * {
        // Owned by this holder until the cache-file object takes it over.
        std::unique_ptr<pkgCacheFile> file(new pkgCacheFile());
        bool opened;
        SystemInUse busy;
        // Declared outside the branches because its Raised() is still asked after Open() has
        // returned.
        std::optional<PyOpProgress> adaptor;
        if (progress == nullptr) {
            OpTextProgress text;
            // The false asks for no lock: the cache is only read here, so opening it does not need
            // the package system to itself.
            opened = file->Open(&text, false);
            text.Done();
        } else if (progress == Py_None) {
            OpProgress silent;
            opened = file->Open(&silent, false);
        } else {
            adaptor.emplace(progress);
            opened = file->Open(&*adaptor, false);
        }
        // What the progress object raised wins: the cache opened is dropped.
        if (!opened || (adaptor && adaptor->Raised()))
            return ProgressResult(nullptr, {adaptor ? &*adaptor : nullptr});
        // Adjusts the dependency cache for packages left half-installed or otherwise in a bad
        // state. Errors it puts on the library's stack are met by HandleErrors at the end.
        pkgApplyStatus(*file->GetDepCache());
        // The unique_ptr lets go only once the owner object exists. If making that object fails,
        // the unique_ptr still frees the file; if both kept it, it would be freed twice.
        PyRef owner = PyRef::steal(PyCacheFile_FromCpp(file.get(), true, nullptr));
        if (!owner)
            return nullptr;
        pkgCacheFile *held = file.release();
        auto *w = WrapperNew<pkgCache *>(type, owner.get(), static_cast<pkgCache *>(*held));
        if (w == nullptr)
            return nullptr;
        // The pkgCache is part of what the cache file owns, so the wrapper must not delete it as
        // well.
        w->no_delete = true;
        return HandleErrors(reinterpret_cast<PyObject *>(w));
    });
}

// The names a Cache keeps go with it; no cycle runs through them.
void cache_dealloc(PyObject *self) {
    auto *record = reinterpret_cast<CacheRecord *>(self);
    // The field is emptied before the first reference is dropped, so nothing that runs meanwhile
    // can find a table that is partly released.
    if (PyObject **names = std::exchange(record->names, nullptr)) {
        // Slots of packages whose name was never asked for are still NULL, hence the XDECREF.
        for (unsigned long i = 0; i < record->name_count; ++i)
            Py_XDECREF(names[i]);
        PyMem_Free(names);
    }
    // Comes last because it ends the object itself, and names and name_count are read from that
    // object above.
    CppDeallocPtr<pkgCache *>(self);
}

// Looks key up; returns 1 found, 0 not found, -1 with an exception for a
// key of the wrong kind.
int lookup(PyObject *self, PyObject *key, pkgCache::PkgIterator &pkg) {
    pkgCache *cache = cache_of(self);
    if (PyUnicode_Check(key)) {
        Py_ssize_t length;
        const char *name = PyUnicode_AsUTF8AndSize(key, &length);
        if (name != nullptr) {
            pkg = cache->FindPkg(APT::StringView(name, static_cast<size_t>(length)));
            // Both tests must hold for a hit, and the bool becomes the 1 or 0 promised above.
            return pkg.Cache() != nullptr && !pkg.end();
        }
        // A str with no UTF-8 form, such as a lone surrogate, is not reported as an encoding
        // error. It falls through to the tuple test, fails there and ends as the TypeError below.
        if (PyErr_ExceptionMatches(PyExc_MemoryError))
            return -1;
        PyErr_Clear();
    }
    const char *name, *arch;
    // PyArg_ParseTuple may only be given a tuple, so the type is tested first. ("apt", "amd64")
    // passes, while ("apt",) and ("apt", 1) do not. The two pointers belong to the strings in key
    // and hold while key lives.
    if (!PyTuple_Check(key) || !PyArg_ParseTuple(key, "ss", &name, &arch)) {
        // A key that is no name is the caller's mistake, told as one; a
        // failed allocation on the way is not.
        if (PyErr_ExceptionMatches(PyExc_MemoryError))
            return -1;
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "Expected a string or a pair of strings");
        return -1;
    }
    pkg = cache->FindPkg(name, arch);
    return pkg.Cache() != nullptr && !pkg.end();
}

PyObject *cache_subscript(PyObject *self, PyObject *key) {
    return native::guarded([&]() -> PyObject * {
        pkgCache::PkgIterator pkg;
        int found = lookup(self, key, pkg);
        // On -1 the exception is already set and goes on as it is; only a plain miss needs the
        // KeyError made here.
        if (found < 0)
            return nullptr;
        if (found == 0) {
            PyErr_SetObject(PyExc_KeyError, key);
            return nullptr;
        }
        return PyPackage_FromCpp(pkg, true, self);
    });
}

int cache_contains(PyObject *self, PyObject *key) {
    return native::guarded([&] {
        pkgCache::PkgIterator pkg;
        int found = lookup(self, key, pkg);
        // A key of the wrong kind counts as absent: 5 in cache is False, while cache[5] raises
        // TypeError. The error must be cleared, since returning 0 with an exception still set
        // breaks the interpreter's calling rules.
        PyErr_Clear();
        return found > 0 ? 1 : 0;
    });
}

// Read from the header without walking the packages, so it equals package_count.
Py_ssize_t cache_length(PyObject *self) { return cache_of(self)->HeaderP->PackageCount; }

// One of the record counts the cache's header keeps.
template <auto Field>
PyObject *header_count(PyObject *self) {
    // Field is a member pointer fixed at compile time, so each count in the table below gets a
    // getter of its own from this one body.
    return PyLong_FromUnsignedLong(cache_of(self)->HeaderP->*Field);
}

PyObject *cache_get_file_list(PyObject *self, void *) {
    return native::guarded([&]() -> PyObject * {
        PyRef list = PyRef::steal(PyList_New(0));
        if (!list)
            return nullptr;
        for (pkgCache::PkgFileIterator file = cache_of(self)->FileBegin(); !file.end(); ++file) {
            // When an entry fails, the PyRef drops the list with the entries it has so far.
            if (!AppendNew(list.get(), PyPackageFile_FromCpp(file, true, self)))
                return nullptr;
        }
        return list.release();
    });
}

// Makes no Package objects: the list starts with an iterator at the first package and has the
// Cache as its owner, which keeps the memory under that iterator alive.
PyObject *cache_get_packages(PyObject *self, void *) {
    return native::guarded([&]() -> PyObject * {
        return reinterpret_cast<PyObject *>(
            WrapperNew<PkgListStruct>(&PyPackageList_Type, self, cache_of(self)->PkgBegin()));
    });
}

PyObject *cache_get_groups(PyObject *self, void *) {
    return native::guarded([&]() -> PyObject * {
        return reinterpret_cast<PyObject *>(
            WrapperNew<GrpListStruct>(&PyGroupList_Type, self, cache_of(self)->GrpBegin()));
    });
}

PyObject *cache_get_is_multi_arch(PyObject *self, void *) { return PyBool_FromLong(cache_of(self)->MultiArchCache()); }

// The policy the cache file's dependency cache decides with, borrowed.
PyObject *cache_get_policy(PyObject *self, void *) {
    return native::guarded([&]() -> PyObject * {
        pkgCacheFile *file = CacheFileOf(self);
        if (file == nullptr)
            return nullptr;
        pkgPolicy *policy = file->GetPolicy();
        if (policy == nullptr)
            return HandleErrors(nullptr);
        // The false leaves the policy to the cache file, and self as owner keeps that file alive
        // for as long as the Policy object exists.
        return PyPolicy_FromCpp(policy, false, self);
    });
}

PyGetSetDef cache_getset[] = {
    native::read_only<header_count<&pkgCache::Header::DependsCount>>("depends_count",
        "How many dependency records the cache holds."),
    native::read_only<cache_get_file_list>("file_list",
        "The index files the cache was built from, as PackageFile objects."),
    native::read_only<header_count<&pkgCache::Header::GroupCount>>("group_count",
        "How many package groups the cache holds."),
    native::read_only<cache_get_groups>("groups", "The groups of the cache, as a GroupList."),
    native::read_only<cache_get_is_multi_arch>("is_multi_arch",
        "Whether the cache was built for more than one architecture."),
    native::read_only<header_count<&pkgCache::Header::PackageCount>>("package_count",
        "How many packages the cache holds."),
    native::read_only<header_count<&pkgCache::Header::PackageFileCount>>("package_file_count",
        "How many index files the cache was built from."),
    native::read_only<cache_get_packages>("packages", "The packages of the cache, as a PackageList."),
    native::read_only<cache_get_policy>("policy",
        "The Policy the dependency cache decides with: the configured\npreferences, pins and candidates."),
    native::read_only<header_count<&pkgCache::Header::ProvidesCount>>("provides_count",
        "How many provides records the cache holds."),
    native::read_only<header_count<&pkgCache::Header::VerFileCount>>("ver_file_count",
        "How many version-file records the cache holds, as its header counts them."),
    native::read_only<header_count<&pkgCache::Header::VersionCount>>("version_count",
        "How many versions the cache holds."),
    native::end_of_getset,
};

PyMethodDef cache_methods[] = {
    native::varargs<CacheUpdate>("update",
        "update(progress: apt_pkg.AcquireProgress, sources: apt_pkg.SourceList[,\n       pulse_interval: int]) -> bool\n\n"
        "Download the index files of the sources, reporting to progress. The\ncache does not change: open a new one "
        "to see the new indexes."),
    native::end_of_methods,
};

// The NULL slot is item assignment, so cache["apt"] = x and del cache["apt"] raise TypeError.
PyMappingMethods cache_as_mapping = {cache_length, cache_subscript, nullptr};
// Without this slot the in operator would try to iterate, which a Cache does not support, and
// raise TypeError.
PySequenceMethods cache_as_sequence = {
    .sq_contains = cache_contains,
};

// Group --------------------------------------------------------------------

struct GroupRecord : OwnerWrapper<pkgCache::GrpIterator> {
    // Where the last read stopped, so that reading 0, 1, 2 in turn takes one step each instead of
    // a new walk from the first package.
    pkgCache::PkgIterator cursor;
    // One more than the index the cursor stands at. 0 means no walk has begun and the cursor holds
    // nothing usable.
    int next_index;
};

PyObject *group_new(PyTypeObject *, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"cache", "name", nullptr};
    PyObject *cache;
    const char *name;
    // O! accepts a Cache or an instance of a subclass and nothing else, which cache_of relies on
    // when it reads the wrapped pointer.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O!s", kwlist, &PyCache_Type, &cache, &name))
        return nullptr;
    return native::guarded([&]() -> PyObject * {
        pkgCache::GrpIterator group = cache_of(cache)->FindGrp(name);
        if (group.end())
            return native::fail<PyObject *>(PyExc_KeyError, "%s", name);
        return PyGroup_FromCpp(group, true, cache);
    });
}

// The owner handed to the group's packages: the group's owner, or the
// group itself when it has none.
PyObject *group_owner(PyObject *self) {
    PyObject *owner = GetOwner<pkgCache::GrpIterator>(self);
    return owner != nullptr ? owner : self;
}

PyObject *group_item(GroupRecord *self, Py_ssize_t index) {
    pkgCache::GrpIterator &group = self->wrapped_value;
    // A group has no length, so Python hands negative indexes through as they
    // are; they would otherwise restart the walk and answer the first package.
    if (index < 0)
        return native::fail<PyObject *>(PyExc_IndexError, "Out of range: %zd", index);
    // The chain of packages runs forward only, so an index behind next_index starts over. That
    // includes reading the same index twice: after index 2, next_index is 3, and 3 > 2 restarts
    // the walk, while index 3 continues it.
    if (self->next_index == 0 || self->next_index > index) {
        self->next_index = 1;
        self->cursor = group.PackageList();
    }
    // A first read of index 2 starts with next_index 1 at package 0, steps twice and leaves
    // next_index at 3. The end test comes before each step, so NextPkg is not called on an
    // iterator past the last package.
    while (self->next_index <= index) {
        if (self->cursor.end())
            return native::fail<PyObject *>(PyExc_IndexError, "Out of range: %zd", index);
        self->cursor = group.NextPkg(self->cursor);
        self->next_index++;
    }
    // Catches a last step that landed on the end. In a group of two packages, index 2 leaves the
    // loop normally and fails here, while index 3 already fails inside it.
    if (self->cursor.end())
        return native::fail<PyObject *>(PyExc_IndexError, "Out of range: %zd", index);
    return native::guarded([&] { return PyPackage_FromCpp(self->cursor, true, group_owner(&self->ob_base)); });
}

// Turns an iterator at the end, the library's answer for no match, into None; both find methods
// return through here.
PyObject *found_package(PyObject *self, const pkgCache::PkgIterator &pkg) {
    if (pkg.end())
        Py_RETURN_NONE;
    return PyPackage_FromCpp(pkg, true, group_owner(self));
}

PyObject *group_find_package(PyObject *self, PyObject *args) {
    const char *architecture;
    if (!PyArg_ParseTuple(args, "s", &architecture))
        return nullptr;
    return native::guarded([&] {
        return found_package(self, GetCpp<pkgCache::GrpIterator>(self).FindPkg(architecture));
    });
}

PyObject *group_find_preferred_package(PyObject *self, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"prefer_non_virtual", nullptr};
    // The "b" unit stores a number from 0 to 255 in one byte, so True and False arrive as 1 and 0.
    // The 1 set here stands when the argument is left out.
    char prefer_non_virtual = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|b", kwlist, &prefer_non_virtual))
        return nullptr;
    return native::guarded([&] {
        return found_package(self, GetCpp<pkgCache::GrpIterator>(self).FindPreferredPkg(prefer_non_virtual != 0));
    });
}

PyMethodDef group_methods[] = {
    native::varargs<group_find_package>("find_package",
        "find_package(architecture: str) -> Package\n\nReturn the package of the group for the architecture, or None."),
    native::keywords<group_find_preferred_package>("find_preferred_package",
        "find_preferred_package(prefer_non_virtual: bool = True) -> Package\n\nReturn the preferred package of the "
        "group: the native one, then one for\nanother configured architecture, or None."),
    native::end_of_methods,
};

// With no iterator of its own, a for loop over a Group reads index 0, 1, 2 and so on until
// group_item raises IndexError. With no length slot, len() raises TypeError.
PySequenceMethods group_as_sequence = {
    .sq_item = native::with_self<group_item>,
};

// Package names ------------------------------------------------------------

// The record of owner when owner is a Cache of pkg's cache, the one that
// keeps the names of its packages; NULL otherwise. Every package the Cache's
// lists and look-ups make has the Cache as its owner, and everything made
// from one takes that owner; a package reached otherwise (through a package
// that owns it, or from another module) makes its name afresh.
CacheRecord *names_of(const pkgCache::PkgIterator &pkg, PyObject *owner) {
    // The type is tested before the wrapped pointer is read. The caches must be the same one
    // because a package ID means something only within its own cache; in another it would pick
    // some other package's name.
    if (owner == nullptr || !PyObject_TypeCheck(owner, &PyCache_Type) || GetCpp<pkgCache *>(owner) != pkg.Cache())
        return nullptr;
    return reinterpret_cast<CacheRecord *>(owner);
}

}  // namespace

// Only a hint to the processor ahead of PackageName. It never creates the table or a name, sets no
// exception, and does nothing when there is no slot to look at.
void PrefetchPackageName(const pkgCache::PkgIterator &pkg, PyObject *owner) {
    CacheRecord *record = names_of(pkg, owner);
    if (record == nullptr || record->names == nullptr)
        return;
    unsigned long id = pkg->ID;
    if (id < record->name_count)
        __builtin_prefetch(record->names[id]);  // a prefetch of NULL is none
}

// Returns a new reference, or NULL with an exception set. With a Cache of the same cache as owner,
// repeated calls return the same string object.
PyObject *PackageName(const pkgCache::PkgIterator &pkg, PyObject *owner) {
    CacheRecord *record = names_of(pkg, owner);
    if (record == nullptr)
        return CppPyStringReplaced(pkg.Name());
    unsigned long id = pkg->ID;
    if (record->names == nullptr) {
        unsigned long count = pkg.Cache()->HeaderP->PackageCount;
        // Calloc zeroes the table, and NULL is what marks a name not made yet.
        record->names = static_cast<PyObject **>(PyMem_Calloc(count, sizeof(PyObject *)));
        if (record->names == nullptr)
            return PyErr_NoMemory();
        // Set only after the allocation succeeded, so name_count bounds the table whenever names
        // is not NULL.
        record->name_count = count;
    }
    // An ID past the table gets a fresh string that is not kept, instead of a write beyond the
    // end.
    if (id >= record->name_count)
        return CppPyStringReplaced(pkg.Name());
    // A reference to the slot itself, so the assignment below stores into the table. If making the
    // string fails, the slot stays NULL and a later call tries again.
    PyObject *&name = record->names[id];
    if (name == nullptr) {
        name = CppPyStringReplaced(pkg.Name());
        if (name == nullptr)
            return nullptr;
        // Interning may replace the string with an equal one that already exists, so it is handed
        // the address of the slot, which then holds the shared string.
        PyUnicode_InternInPlace(&name);
    }
    // The slot keeps its own reference until cache_dealloc; the caller gets a second one.
    return Py_NewRef(name);
}

PyObject *PyCacheFile_FromCpp(pkgCacheFile *const &obj, bool Delete, PyObject *Owner) {
    return CppFromValue<pkgCacheFile *>(&PyCacheFile_Type, obj, Delete, Owner);
}

PyObject *PyCache_FromCpp(pkgCache *const &obj, bool Delete, PyObject *Owner) {
    return CppFromValue<pkgCache *>(&PyCache_Type, obj, Delete, Owner);
}

PyObject *PyGroup_FromCpp(const pkgCache::GrpIterator &obj, bool Delete, PyObject *Owner) {
    return CppFromValue<pkgCache::GrpIterator>(&PyGroup_Type, obj, Delete, Owner);
}

// Without tp_new, Python code cannot create one; these objects come from cache_new.
PyTypeObject PyCacheFile_Type = native::static_type({
    .tp_name = "pkgCacheFile",
    .tp_basicsize = sizeof(OwnerWrapper<pkgCacheFile *>),
    .tp_dealloc = CppDeallocPtr<pkgCacheFile *>,
    .tp_flags = Py_TPFLAGS_DEFAULT,
});

// No clear of its own: the owner is the cache-file object, which holds no
// reference, so no cycle runs through it; dropping it early would free the
// cache under the objects of the same cycle that still point into it (an
// ActionGroup ending runs the dependency cache's clean-up).
PyTypeObject PyCache_Type = native::static_type({
    .tp_name = "apt_pkg.Cache",
    .tp_basicsize = sizeof(CacheRecord),
    .tp_dealloc = cache_dealloc,
    .tp_as_sequence = &cache_as_sequence,
    .tp_as_mapping = &cache_as_mapping,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "Cache([progress])\n\nThe package cache: every package, version, dependency and index file\n"
              "libapt-pkg knows, opened read-only. progress receives the reports of\n"
              "opening (an object with update() and done()); without it a text\n"
              "report is printed, with None nothing is. A Cache maps package names,\n"
              "'name:arch' texts and (name, arch) pairs to Package objects.",
    .tp_traverse = CppTraverse<pkgCache *>,
    .tp_methods = cache_methods,
    .tp_getset = cache_getset,
    .tp_new = cache_new,
});

PyTypeObject PyPackageList_Type = ListType<PkgListStruct, PyPackage_FromCpp>(
    "apt_pkg.PackageList",
    "The packages of a cache as a sequence; its Package objects are made\n"
    "when they are read. Walk it forward: each step back restarts the walk.");

PyTypeObject PyGroupList_Type = ListType<GrpListStruct, PyGroup_FromCpp>(
    "apt_pkg.GroupList",
    "The groups of a cache as a sequence; its Group objects are made\n"
    "when they are read. Walk it forward: each step back restarts the walk.");

// Not open to subclassing, which is why group_new can ignore the type it is passed.
PyTypeObject PyGroup_Type = native::static_type({
    .tp_name = "apt_pkg.Group",
    .tp_basicsize = sizeof(GroupRecord),
    .tp_dealloc = CppDealloc<pkgCache::GrpIterator>,
    .tp_as_sequence = &group_as_sequence,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "Group(cache, name)\n\nThe packages of one name, one per architecture, read by index in\n"
              "increasing order or found with find_package() and\nfind_preferred_package().",
    .tp_methods = group_methods,
    .tp_new = group_new,
});
