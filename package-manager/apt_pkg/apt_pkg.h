// What the sources of the apt_pkg module share: its type objects, wrapping
// functions, list records and small helpers.
#pragma once

#include <Python.h>

#include <apt-pkg/acquire.h>
#include <apt-pkg/algorithms.h>
#include <apt-pkg/cachefile.h>
#include <apt-pkg/configuration.h>
#include <apt-pkg/depcache.h>
#include <apt-pkg/hashes.h>
#include <apt-pkg/pkgcache.h>
#include <apt-pkg/pkgrecords.h>
#include <apt-pkg/pkgsystem.h>
#include <apt-pkg/policy.h>
#include <apt-pkg/tagfile.h>

#include <string>

#include "generic.h"
#include "native/errors.h"
#include "native/export.h"
#include "native/methods.h"
#include "native/names.h"
#include "native/pyref.h"
#include "native/type.h"

using native::PyRef;

extern NATIVE_EXPORT PyObject *PyRookCacheMismatchError;

extern NATIVE_EXPORT PyTypeObject PyConfiguration_Type;
extern NATIVE_EXPORT PyTypeObject PyCacheFile_Type;
extern NATIVE_EXPORT PyTypeObject PyCache_Type;
extern NATIVE_EXPORT PyTypeObject PyPackageList_Type;
extern NATIVE_EXPORT PyTypeObject PyGroupList_Type;
extern NATIVE_EXPORT PyTypeObject PyGroup_Type;
extern NATIVE_EXPORT PyTypeObject PyPackage_Type;
extern NATIVE_EXPORT PyTypeObject PyVersion_Type;
extern NATIVE_EXPORT PyTypeObject PyDependency_Type;
extern NATIVE_EXPORT PyTypeObject PyDependencyList_Type;
extern NATIVE_EXPORT PyTypeObject PyDescription_Type;
extern NATIVE_EXPORT PyTypeObject PyPackageFile_Type;
extern NATIVE_EXPORT PyTypeObject PyHashes_Type;
extern NATIVE_EXPORT PyTypeObject PyHashString_Type;
extern NATIVE_EXPORT PyTypeObject PyHashStringList_Type;
extern NATIVE_EXPORT PyTypeObject PyTagSection_Type;
extern NATIVE_EXPORT PyTypeObject PyTagFile_Type;
extern NATIVE_EXPORT PyTypeObject PyTag_Type;
extern NATIVE_EXPORT PyTypeObject PyTagRemove_Type;
extern NATIVE_EXPORT PyTypeObject PyTagRename_Type;
extern NATIVE_EXPORT PyTypeObject PyTagRewrite_Type;
extern NATIVE_EXPORT PyTypeObject PySystemLock_Type;
extern NATIVE_EXPORT PyTypeObject PyFileLock_Type;
extern NATIVE_EXPORT PyTypeObject PyDepCache_Type;
extern NATIVE_EXPORT PyTypeObject PyProblemResolver_Type;
extern NATIVE_EXPORT PyTypeObject PyActionGroup_Type;
extern NATIVE_EXPORT PyTypeObject PyPolicy_Type;
extern NATIVE_EXPORT PyTypeObject PyPackageRecords_Type;

NATIVE_EXPORT PyObject *PyConfiguration_FromCpp(Configuration *const &obj, bool Delete, PyObject *Owner);
NATIVE_EXPORT PyObject *PyCacheFile_FromCpp(pkgCacheFile *const &obj, bool Delete, PyObject *Owner);
NATIVE_EXPORT PyObject *PyCache_FromCpp(pkgCache *const &obj, bool Delete, PyObject *Owner);
NATIVE_EXPORT PyObject *PyGroup_FromCpp(const pkgCache::GrpIterator &obj, bool Delete, PyObject *Owner);
NATIVE_EXPORT PyObject *PyPackage_FromCpp(const pkgCache::PkgIterator &obj, bool Delete, PyObject *Owner);
NATIVE_EXPORT PyObject *PyVersion_FromCpp(const pkgCache::VerIterator &obj, bool Delete, PyObject *Owner);
NATIVE_EXPORT PyObject *PyDependency_FromCpp(const pkgCache::DepIterator &obj, bool Delete, PyObject *Owner);
NATIVE_EXPORT PyObject *PyDescription_FromCpp(const pkgCache::DescIterator &obj, bool Delete, PyObject *Owner);
NATIVE_EXPORT PyObject *PyPackageFile_FromCpp(const pkgCache::PkgFileIterator &obj, bool Delete, PyObject *Owner);
NATIVE_EXPORT PyObject *PyHashString_FromCpp(HashString *const &obj, bool Delete, PyObject *Owner);
NATIVE_EXPORT PyObject *PyDepCache_FromCpp(pkgDepCache *const &obj, bool Delete, PyObject *Owner);
NATIVE_EXPORT PyObject *PyProblemResolver_FromCpp(pkgProblemResolver *const &obj, bool Delete, PyObject *Owner);
NATIVE_EXPORT PyObject *PyActionGroup_FromCpp(pkgDepCache::ActionGroup *const &obj, bool Delete, PyObject *Owner);
NATIVE_EXPORT PyObject *PyPolicy_FromCpp(pkgPolicy *const &obj, bool Delete, PyObject *Owner);

// The record behind apt_pkg.PackageRecords: the reader of the cache's index
// files and the parser the last successful lookup positioned.
struct NATIVE_EXPORT PkgRecordsStruct {
    pkgRecords records;
    pkgRecords::Parser *current_parser = nullptr;

    explicit PkgRecordsStruct(pkgCache &cache) : records(cache) {}
};

// Downloads, source lists, indexes, CD-ROMs, source records and the package
// manager.
class pkgAcqFile;
class pkgCdrom;
class metaIndex;
class pkgIndexFile;
class pkgOrderList;
class pkgPackageManager;
class pkgSourceList;
extern NATIVE_EXPORT PyTypeObject PyAcquire_Type;
extern NATIVE_EXPORT PyTypeObject PyAcquireFile_Type;
extern NATIVE_EXPORT PyTypeObject PyAcquireItem_Type;
extern NATIVE_EXPORT PyTypeObject PyAcquireItemDesc_Type;
extern NATIVE_EXPORT PyTypeObject PyAcquireWorker_Type;
extern NATIVE_EXPORT PyTypeObject PySourceList_Type;
extern NATIVE_EXPORT PyTypeObject PyMetaIndex_Type;
extern NATIVE_EXPORT PyTypeObject PyIndexFile_Type;
extern NATIVE_EXPORT PyTypeObject PyCdrom_Type;
extern NATIVE_EXPORT PyTypeObject PySourceRecords_Type;
extern NATIVE_EXPORT PyTypeObject PySourceRecordFiles_Type;
extern NATIVE_EXPORT PyTypeObject PyOrderList_Type;
extern NATIVE_EXPORT PyTypeObject PyPackageManager_Type;
extern NATIVE_EXPORT PyTypeObject PyPackageManager2_Type;
extern NATIVE_EXPORT PyTypeObject PyPackageManagerProgressFancy_Type;

NATIVE_EXPORT PyObject *PyAcquire_FromCpp(pkgAcquire *fetcher, bool Delete, PyObject *Owner);
NATIVE_EXPORT PyObject *PyAcquireFile_FromCpp(pkgAcqFile *const &obj, bool Delete, PyObject *Owner);
NATIVE_EXPORT PyObject *PyAcquireItem_FromCpp(pkgAcquire::Item *const &obj, bool Delete, PyObject *Owner);
NATIVE_EXPORT PyObject *PyAcquireItemDesc_FromCpp(pkgAcquire::ItemDesc *const &obj, bool Delete, PyObject *Owner);
NATIVE_EXPORT PyObject *PyAcquireWorker_FromCpp(pkgAcquire::Worker *const &obj, bool Delete, PyObject *Owner);
NATIVE_EXPORT PyObject *PyCdrom_FromCpp(const pkgCdrom &obj, bool Delete, PyObject *Owner);
NATIVE_EXPORT PyObject *PyMetaIndex_FromCpp(metaIndex *const &obj, bool Delete, PyObject *Owner);
NATIVE_EXPORT PyObject *PyIndexFile_FromCpp(pkgIndexFile *const &obj, bool Delete, PyObject *Owner);
NATIVE_EXPORT PyObject *PySourceList_FromCpp(pkgSourceList *const &obj, bool Delete, PyObject *Owner);
NATIVE_EXPORT PyObject *PyOrderList_FromCpp(pkgOrderList *const &obj, bool Delete, PyObject *Owner);
NATIVE_EXPORT PyObject *PyPackageManager_FromCpp(pkgPackageManager *const &obj, bool Delete, PyObject *Owner);

// Cache.update (update.cpp) and DepCache.commit (commit.cpp).
PyObject *CacheUpdate(PyObject *self, PyObject *args);
PyObject *DepCacheCommit(PyObject *self, PyObject *args);

// Method tables of module functions defined beside the types they belong to;
// module.cpp joins them in the module's table order.
PyObject *PkgInit(PyObject *, PyObject *args);
PyObject *PkgInitConfig(PyObject *, PyObject *args);
PyObject *PkgInitSystem(PyObject *, PyObject *args);
PyObject *PkgGetLock(PyObject *, PyObject *args);
PyObject *PkgSystemLock(PyObject *, PyObject *args);
PyObject *PkgSystemUnLock(PyObject *, PyObject *args);
PyObject *PkgSystemLockInner(PyObject *, PyObject *args);
PyObject *PkgSystemUnLockInner(PyObject *, PyObject *args);
PyObject *PkgSystemIsLocked(PyObject *, PyObject *args);
PyObject *LoadConfig(PyObject *, PyObject *args);
PyObject *LoadConfigDir(PyObject *, PyObject *args);
PyObject *LoadConfigISC(PyObject *, PyObject *args);
PyObject *ParseCommandLine(PyObject *, PyObject *args);
PyObject *VersionCompare(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *CheckDep(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *UpstreamVersion(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *ParseDepends(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *ParseSrcDepends(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *md5sum(PyObject *, PyObject *args);
PyObject *sha1sum(PyObject *, PyObject *args);
PyObject *sha256sum(PyObject *, PyObject *args);
PyObject *sha512sum(PyObject *, PyObject *args);
PyObject *GetArchitectures(PyObject *, PyObject *args);
PyObject *PkgGetText(PyObject *, PyObject *args);
PyObject *OpenMaybeClearSignedFile(PyObject *, PyObject *args);
NATIVE_EXPORT PyObject *StrCheckDomainList(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
NATIVE_EXPORT PyObject *StrQuoteString(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
NATIVE_EXPORT PyObject *StrDeQuote(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
NATIVE_EXPORT PyObject *StrSizeToStr(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
NATIVE_EXPORT PyObject *StrTimeToStr(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
NATIVE_EXPORT PyObject *StrURItoFileName(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
NATIVE_EXPORT PyObject *StrBase64Encode(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
NATIVE_EXPORT PyObject *StrStringToBool(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
NATIVE_EXPORT PyObject *StrTimeRFC1123(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
NATIVE_EXPORT PyObject *StrStrToTime(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

// Appends item, a new reference it takes over, to list; false with an
// exception set when item is NULL or the append fails.
inline bool AppendNew(PyObject *list, PyObject *item) {
    PyRef held = PyRef::steal(item);
    return held && PyList_Append(list, held.get()) == 0;
}

// Reads a dependency field with libapt-pkg's parser, one dependency at a
// time. Given an architecture or restriction list that does not close, the
// parser reads past the end of its text, so the text is checked for unclosed
// groups before the parser sees it; a position the parser returns that is
// not further on within the text, and a string the parser fails to cut from
// it, are syntax errors as well.
class DependencyReader {
public:
    DependencyReader(const char *text, size_t length, bool parse_architectures, bool strip_multi_arch,
                     bool parse_restrictions, std::string architecture);

    // True once the whole text is read; never after a syntax error.
    bool at_end() const { return !failed_ && position_ == stop_; }
    // Whether the reader stopped at a syntax error.
    bool failed() const { return failed_; }
    // Reads the next dependency: its package (empty when an architecture or
    // restriction list leaves it out), version and relation, with
    // pkgCache::Dep::Or in op when the next one belongs to the same or-group.
    // False on a syntax error, and for every call after one.
    bool next(std::string &package, std::string &version, unsigned int &op);

private:
    const char *position_;
    const char *stop_;
    bool parse_architectures_;
    bool strip_multi_arch_;
    bool parse_restrictions_;
    std::string architecture_;
    bool failed_;
};

// The rest of the reader's text as a new list of or-groups, each a list of
// (package, version, relation) tuples; dependencies an architecture or
// restriction list leaves out are dropped. NULL on a syntax error (the
// reader's failed(), no exception set) or with a Python exception.
PyObject *ReadDependencyGroups(DependencyReader &reader);

// ValueError "_system not initialized" unless apt_pkg.init/init_system ran.
bool RefuseWithoutSystem();
inline bool RequireSystem() { return _system != nullptr || RefuseWithoutSystem(); }

// Marks the span in which the library builds or opens a cache through the
// package system. A progress object's callbacks run inside it; replacing the
// system from there would pull it from under the build, so init() and
// init_system() refuse while any such span is open.
class SystemInUse {
public:
    SystemInUse() { ++depth; }
    ~SystemInUse() { --depth; }
    SystemInUse(const SystemInUse &) = delete;
    SystemInUse &operator=(const SystemInUse &) = delete;
    static bool active() { return depth > 0; }

private:
    static inline int depth = 0;
};

// The state of the lazy lists (PackageList, GroupList, DependencyList): a
// cursor that makes forward walks linear.
template <class Iter>
struct NATIVE_EXPORT IterListStruct {
    Iter cursor;
    unsigned long cursor_index = 0;

    virtual unsigned long ItemCount() = 0;
    virtual Iter FirstItem() = 0;
    virtual ~IterListStruct() = default;

    // Positions the cursor on index i; false when i is out of range.
    bool Seek(Py_ssize_t i) {
        if (i < 0 || static_cast<unsigned long>(i) >= ItemCount())
            return false;
        if (static_cast<unsigned long>(i) < cursor_index) {
            cursor_index = 0;
            cursor = FirstItem();
        }
        while (cursor_index < static_cast<unsigned long>(i)) {
            ++cursor_index;
            ++cursor;
            if (cursor.end())
                return false;
        }
        return !cursor.end();
    }
};

struct NATIVE_EXPORT PkgListStruct : IterListStruct<pkgCache::PkgIterator> {
    explicit PkgListStruct(pkgCache::PkgIterator const &first) { cursor = first; }
    unsigned long ItemCount() override { return cursor.Cache()->HeaderP->PackageCount; }
    pkgCache::PkgIterator FirstItem() override { return cursor.Cache()->PkgBegin(); }
};

struct NATIVE_EXPORT GrpListStruct : IterListStruct<pkgCache::GrpIterator> {
    explicit GrpListStruct(pkgCache::GrpIterator const &first) { cursor = first; }
    unsigned long ItemCount() override { return cursor.Cache()->HeaderP->GroupCount; }
    pkgCache::GrpIterator FirstItem() override { return cursor.Cache()->GrpBegin(); }
};

struct NATIVE_EXPORT RDepListStruct : IterListStruct<pkgCache::DepIterator> {
    pkgCache::DepIterator first;
    unsigned long length = 0;

    explicit RDepListStruct(pkgCache::DepIterator const &head) : first(head) {
        cursor = head;
        for (pkgCache::DepIterator d = head; !d.end(); ++d)
            ++length;
    }
    // A reverse dependency list has no count of its own in the cache.
    unsigned long ItemCount() override { return length; }
    pkgCache::DepIterator FirstItem() override { return first; }
};

// The sequence slots of the lists above: item i is made from the cursor
// moved there, and shares the list's owner.
template <class List>
Py_ssize_t ListLength(PyObject *self) {
    return static_cast<Py_ssize_t>(GetCpp<List>(self).ItemCount());
}

template <class List, PyObject *(*make)(decltype(List::cursor) const &, bool, PyObject *)>
PyObject *ListItem(PyObject *self, Py_ssize_t i) {
    List &list = GetCpp<List>(self);
    if (!list.Seek(i)) {
        PyErr_SetNone(PyExc_IndexError);
        return nullptr;
    }
    return native::guarded([&] { return make(list.cursor, true, GetOwner<List>(self)); });
}

// The type of a lazy list whose items make() wraps: garbage-collected, since
// the list holds the object that owns the cache.
template <class List, PyObject *(*make)(decltype(List::cursor) const &, bool, PyObject *)>
inline PySequenceMethods ListSequence = {
    .sq_length = ListLength<List>,
    .sq_item = ListItem<List, make>,
};

template <class List, PyObject *(*make)(decltype(List::cursor) const &, bool, PyObject *)>
constexpr PyTypeObject ListType(const char *name, const char *doc) {
    return native::static_type({
        .tp_name = name,
        .tp_basicsize = sizeof(OwnerWrapper<List>),
        .tp_dealloc = CppDealloc<List>,
        .tp_as_sequence = &ListSequence<List, make>,
        .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
        .tp_doc = doc,
        .tp_traverse = CppTraverse<List>,
        .tp_clear = CppClear<List>,
    });
}

extern NATIVE_EXPORT const char *UntranslatedDepTypes[];

// The interned strings the module uses again and again, made at start-up.
namespace aptnames {
inline constinit native::NameTable table;
// UntranslatedDepTypes, as the keys of Version.depends_list.
inline native::Name dep_types[] = {
    {table, ""},          {table, "Depends"},  {table, "PreDepends"}, {table, "Suggests"}, {table, "Recommends"},
    {table, "Conflicts"}, {table, "Replaces"}, {table, "Obsoletes"},  {table, "Breaks"},   {table, "Enhances"},
};
}  // namespace aptnames

// The record of apt_pkg.Cache: the wrapper of the cache, then the names of
// its packages as str, by package ID, each made the first time it is read
// (a walk reads the same targets' names over and over). NULL until a name
// is read; freed with the Cache, whose cache the names come from.
struct CacheRecord : OwnerWrapper<pkgCache *> {
    PyObject **names;
    unsigned long name_count;
};

// Readies the attribute look-up of Package, Version and Dependency (their
// names interned); 0, or -1 with the error set. Called at start-up.
int CreateViewAttributes();

// Package.name of pkg: the name of its group, the str the Cache that owner
// is keeps for it when owner is the Cache of pkg's cache, else a new one.
PyObject *PackageName(const pkgCache::PkgIterator &pkg, PyObject *owner);
// Starts the memory reads of that name for a package whose name is likely
// read next, without waiting for them.
void PrefetchPackageName(const pkgCache::PkgIterator &pkg, PyObject *owner);

// Progress reporting of cache opening (defined in progress.cpp).
bool CheckOpProgress(PyObject *progress);

// Objects that index per-package or per-version tables (the dependency
// cache, the resolver, a policy) take cache objects of their own cache only:
// one of another cache has IDs that lie anywhere in the tables. False with
// apt_pkg.CacheMismatchError when given is not expected.
bool SameCache(const pkgCache *expected, const pkgCache *given);

// The cache file a Cache object was opened from (its owner); NULL with an
// exception for a Cache that has none (made elsewhere through the C API).
pkgCacheFile *CacheFileOf(PyObject *cache);

// The value of a wrapper holding a heap object by pointer; NULL with an
// exception when the collector has released it already (a wrapper reached
// again after its cycle was cleared).
template <class T>
T *HeldPointer(PyObject *self) {
    T *value = GetCpp<T *>(self);
    if (value == nullptr)
        PyErr_Format(PyExc_ValueError, "%s object has been released", Py_TYPE(self)->tp_name);
    return value;
}

// read(value) for the value a wrapper's check finds still alive (Live gives
// it, or NULL with an exception), with C++ exceptions turned into Python ones.
template <auto Live, class Read>
PyObject *WithLive(PyObject *self, Read read) {
    auto *value = Live(self);
    if (value == nullptr)
        return nullptr;
    return native::guarded([&] { return read(*value); });
}
