// Phased updates, and the security-update test they depend on, as the module
// asks for them. A library that has the calls (7.0 on) answers them itself,
// reached through native/compat/apt.h; before it, the library keeps phased
// updates back in its own upgrade code but exports neither the tests nor the
// keep-back step, and phasing.cpp writes them from what the cache and the
// configuration hold, to the same rules:
//
// An update of an installed package is held back (phasing applies) when its
// candidate's Phased-Update-Percentage is below 100, the candidate is no
// security update, APT::Get::Always-Include-Phased-Updates is false, and
// either APT::Get::Never-Include-Phased-Updates is true, or this system is no
// chroot, has a machine id, and draws a number above the percentage for the
// candidate's source version. The two options default to their
// Update-Manager:: namesakes. Whether the system is a chroot is asked of
// Dir::Bin::ischroot once per program path and process.
#pragma once

#include <apt-pkg/algorithms.h>
#include <apt-pkg/depcache.h>
#include <apt-pkg/macros.h>
#include <apt-pkg/pkgcache.h>

#include "native/compat/apt.h"

namespace phasing {

#if NATIVE_APT_HAS_PHASING

using native::compat::IsSecurityUpdate;
using native::compat::KeepPhasedUpdates;
using native::compat::PhasingApplied;

#else

// Whether one of the indexes the version comes from is a security archive.
bool IsSecurityUpdate(const pkgCache::VerIterator &ver);
// Whether the update of an installed package is held back.
bool PhasingApplied(pkgDepCache &cache, const pkgCache::PkgIterator &pkg);
// Keeps every update that phasing holds back and protects it from the resolver.
bool KeepPhasedUpdates(pkgProblemResolver &fix, pkgDepCache &cache);
// The Phased-Update-Percentage the cache keeps for a version; 100 for none.
unsigned int Percentage(const pkgCache::VerIterator &ver);

#endif  // NATIVE_APT_HAS_PHASING

}  // namespace phasing
