// libapt-pkg calls newer than the library these modules are built for (6.0),
// written from the public cache iterators. Each block is gated by the ABI
// version that brought the call (APT_PKG_ABI, 100 * major + minor): on a
// library that has the call, the function here forwards to it.
//
// The library's newer calls are member functions, which cannot be added from
// outside, so each substitute is a free function of the same name taking the
// object first:
//
//     native::compat::IsSecurityUpdate(ver)       // for ver.IsSecurityUpdate()
#pragma once

#include <apt-pkg/macros.h>
#include <apt-pkg/pkgcache.h>

#include <cstring>
#include <string_view>

namespace native::compat {

#if APT_PKG_ABI >= 700  // 7.0

inline bool IsSecurityUpdate(const pkgCache::VerIterator &ver) { return ver.IsSecurityUpdate(); }

#else

// A version is a security update when one of the indexes it comes from
// belongs to a security archive: a suite named "<codename>-security", or a
// release labelled as a distribution's security archive.
inline bool IsSecurityUpdate(const pkgCache::VerIterator &ver) {
    for (pkgCache::VerFileIterator vf = ver.FileList(); !vf.end(); ++vf) {
        pkgCache::PkgFileIterator file = vf.File();
        const char *archive = file.Archive();
        const char *label = file.Label();
        if (archive != nullptr && std::string_view(archive).ends_with("-security"))
            return true;
        if (label != nullptr && std::strcmp(label, "Debian-Security") == 0)
            return true;
    }
    return false;
}

#endif  // 7.0

}  // namespace native::compat
