// The instances of the wrapper operations other native code may bind to,
// visible under their template names.
#include "apt_pkg.h"

#define EXPORT_ACCESSOR(T) template T &GetCpp<T>(PyObject *);
#define EXPORT_GC(T)                                                      \
    template int CppTraverse<T>(PyObject *, visitproc, void *); \
    template int CppClear<T>(PyObject *);
#define EXPORT_DEALLOC(T) template void CppDealloc<T>(PyObject *);
#define EXPORT_DEALLOC_PTR(T) template void CppDeallocPtr<T>(PyObject *);

EXPORT_ACCESSOR(pkgCache *)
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

EXPORT_GC(pkgCache *)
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
EXPORT_DEALLOC(pkgTagSection::Tag)
EXPORT_DEALLOC(pkgCache::VerIterator)

EXPORT_DEALLOC_PTR(pkgCache *)
EXPORT_DEALLOC_PTR(pkgCacheFile *)
EXPORT_DEALLOC_PTR(Configuration *)
EXPORT_DEALLOC_PTR(HashString *)
