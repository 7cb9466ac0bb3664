// libapt-pkg's shapes across its versions. Each block is gated by the ABI
// version that brought the call (APT_PKG_ABI, 100 * major + minor).
//
// The library's newer calls are member functions; on a library that has
// them (7.0 on), a free function of the same name takes the object first and
// forwards, so that a module's code reads the same whichever answers it:
//
//     native::compat::IsSecurityUpdate(ver)             // for ver.IsSecurityUpdate()
//     native::compat::PhasingApplied(depcache, pkg)     // for depcache.PhasingApplied(pkg)
//     native::compat::KeepPhasedUpdates(fix, depcache)  // for fix.KeepPhasedUpdates()
//
// KeepPhasedUpdates takes the dependency cache besides the resolver: the
// resolver's own reference to it is private. Before 7.0 there are no such
// calls, and what they decide is the module's own (apt_pkg/phasing.h).
#pragma once

#include <apt-pkg/algorithms.h>
#include <apt-pkg/depcache.h>
#include <apt-pkg/macros.h>
#include <apt-pkg/mmap.h>
#include <apt-pkg/pkgcache.h>

namespace native::compat {

// How many bytes of the cache are mapped. The map's accessors are not
// called: the library exports no type information for its map class, which
// the sanitizer's checks of calls on polymorphic objects need, so its size
// member is read through a member pointer instead.
struct MappedSizeOf : MMap {
    static unsigned long long of(pkgCache &cache) { return cache.GetMap().*(&MappedSizeOf::iSize); }
};

inline unsigned long long MappedSize(pkgCache &cache) { return MappedSizeOf::of(cache); }

// Whether the library answers the phasing calls itself; where it does not,
// the module writes them (apt_pkg/phasing.h), gated on this and not on a
// version of its own.
#define NATIVE_APT_HAS_PHASING (APT_PKG_ABI >= 700)  // 7.0

#if NATIVE_APT_HAS_PHASING

inline bool IsSecurityUpdate(const pkgCache::VerIterator &ver) { return ver.IsSecurityUpdate(); }

inline bool PhasingApplied(pkgDepCache &cache, const pkgCache::PkgIterator &pkg) {
    return cache.PhasingApplied(pkg);
}

inline bool KeepPhasedUpdates(pkgProblemResolver &fix, pkgDepCache &) { return fix.KeepPhasedUpdates(); }

#endif  // NATIVE_APT_HAS_PHASING

}  // namespace native::compat
