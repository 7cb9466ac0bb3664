// The instances of the wrapper operations other native code may bind to,
// visible under their template names.
#include <apt-pkg/acquire-item.h>
#include <apt-pkg/acquire-worker.h>
#include <apt-pkg/cdrom.h>
#include <apt-pkg/indexfile.h>
#include <apt-pkg/metaindex.h>
#include <apt-pkg/orderlist.h>
#include <apt-pkg/packagemanager.h>
#include <apt-pkg/sourcelist.h>

#include "apt_pkg.h"

// Instantiates the wrapper templates explicitly, so that this object file holds a definition of
// each listed function even where no other code here calls it. Each macro covers one operation:
// reading the wrapped value, garbage collection, or one of two kinds of deallocation. The lists
// differ by type: pkgAcquire::Item * has an accessor and the collection pair but no deallocator.
#define EXPORT_ACCESSOR(T) template T &GetCpp<T>(PyObject *);
// Traverse and clear are instantiated together, as a collected type that can be part of a cycle
// needs both.
#define EXPORT_GC(T)                                                      \
    template int CppTraverse<T>(PyObject *, visitproc, void *); \
    template int CppClear<T>(PyObject *);
// Takes the wrapped type exactly as the type object's tp_dealloc names it; T and T * are separate
// instantiations.
#define EXPORT_DEALLOC(T) template void CppDealloc<T>(PyObject *);
// The counterpart for types whose tp_dealloc is CppDeallocPtr, as in PyIndexFile_Type. The choice
// follows the type object, not the star: pkgAcquire::Worker * is a pointer, yet is listed under
// EXPORT_DEALLOC.
#define EXPORT_DEALLOC_PTR(T) template void CppDeallocPtr<T>(PyObject *);

// The macros bring their own semicolon, so the entries have none. A type may stand only once in
// each list, because a second explicit instantiation of the same function is an error. The
// accessors that module.cpp puts into its C API table are among these.
EXPORT_ACCESSOR(pkgAcquire *)
EXPORT_ACCESSOR(pkgAcqFile *)
EXPORT_ACCESSOR(pkgAcquire::Item *)
EXPORT_ACCESSOR(pkgAcquire::ItemDesc *)
EXPORT_ACCESSOR(pkgAcquire::Worker *)
EXPORT_ACCESSOR(pkgCdrom)
EXPORT_ACCESSOR(metaIndex *)
EXPORT_ACCESSOR(pkgIndexFile *)
EXPORT_ACCESSOR(pkgSourceList *)
EXPORT_ACCESSOR(pkgOrderList *)
EXPORT_ACCESSOR(pkgPackageManager *)
EXPORT_ACCESSOR(pkgCache *)
EXPORT_ACCESSOR(pkgDepCache *)
EXPORT_ACCESSOR(pkgDepCache::ActionGroup *)
EXPORT_ACCESSOR(pkgProblemResolver *)
EXPORT_ACCESSOR(pkgPolicy *)
EXPORT_ACCESSOR(pkgCacheFile *)
EXPORT_ACCESSOR(Configuration *)
EXPORT_ACCESSOR(pkgCache::DepIterator)
EXPORT_ACCESSOR(pkgCache::DescIterator)
EXPORT_ACCESSOR(Hashes)
EXPORT_ACCESSOR(HashString *)
EXPORT_ACCESSOR(pkgCache::PkgIterator)
EXPORT_ACCESSOR(pkgCache::PkgFileIterator)
EXPORT_ACCESSOR(pkgTagFile)
EXPORT_ACCESSOR(pkgTagSection)
EXPORT_ACCESSOR(pkgCache::VerIterator)
EXPORT_ACCESSOR(pkgCache::GrpIterator)

EXPORT_GC(pkgAcquire::Item *)
EXPORT_GC(pkgAcquire::ItemDesc *)
EXPORT_GC(pkgAcquire::Worker *)
EXPORT_GC(pkgIndexFile *)
EXPORT_GC(pkgOrderList *)
EXPORT_GC(pkgPackageManager *)
EXPORT_GC(pkgCache *)
EXPORT_GC(pkgDepCache *)
EXPORT_GC(pkgDepCache::ActionGroup *)
EXPORT_GC(pkgProblemResolver *)
EXPORT_GC(pkgPolicy *)
EXPORT_GC(PkgRecordsStruct)
EXPORT_GC(pkgCache::DepIterator)
EXPORT_GC(RDepListStruct)
EXPORT_GC(pkgCache::DescIterator)
EXPORT_GC(GrpListStruct)
EXPORT_GC(pkgCache::PkgIterator)
EXPORT_GC(pkgCache::PkgFileIterator)
EXPORT_GC(PkgListStruct)
EXPORT_GC(pkgTagSection)
EXPORT_GC(pkgTagSection::Tag)
EXPORT_GC(pkgCache::VerIterator)

EXPORT_DEALLOC(pkgAcquire::ItemDesc *)
EXPORT_DEALLOC(pkgAcquire::Worker *)
EXPORT_DEALLOC(pkgCdrom)
EXPORT_DEALLOC(pkgCache::DepIterator)
EXPORT_DEALLOC(RDepListStruct)
EXPORT_DEALLOC(pkgCache::DescIterator)
EXPORT_DEALLOC(pkgCache::GrpIterator)
EXPORT_DEALLOC(GrpListStruct)
EXPORT_DEALLOC(Hashes)
EXPORT_DEALLOC(HashStringList)
EXPORT_DEALLOC(pkgCache::PkgIterator)
EXPORT_DEALLOC(pkgCache::PkgFileIterator)
EXPORT_DEALLOC(PkgListStruct)
EXPORT_DEALLOC(PkgRecordsStruct)
EXPORT_DEALLOC(pkgTagSection::Tag)
EXPORT_DEALLOC(pkgCache::VerIterator)

EXPORT_DEALLOC_PTR(pkgAcquire *)
EXPORT_DEALLOC_PTR(metaIndex *)
EXPORT_DEALLOC_PTR(pkgIndexFile *)
EXPORT_DEALLOC_PTR(pkgSourceList *)
EXPORT_DEALLOC_PTR(pkgOrderList *)
EXPORT_DEALLOC_PTR(pkgPackageManager *)
EXPORT_DEALLOC_PTR(pkgCache *)
EXPORT_DEALLOC_PTR(pkgDepCache *)
EXPORT_DEALLOC_PTR(pkgDepCache::ActionGroup *)
EXPORT_DEALLOC_PTR(pkgProblemResolver *)
EXPORT_DEALLOC_PTR(pkgPolicy *)
EXPORT_DEALLOC_PTR(pkgCacheFile *)
EXPORT_DEALLOC_PTR(Configuration *)
EXPORT_DEALLOC_PTR(HashString *)
