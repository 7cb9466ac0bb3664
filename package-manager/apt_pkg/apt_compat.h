// Calls that newer libapt-pkg releases have and 6.0 lacks, written from the
// public cache iterators. Selected by the library's ABI version: on a
// library that has a call, the wrapper forwards to it.
#pragma once

#include <apt-pkg/macros.h>
#include <apt-pkg/pkgcache.h>

#include <cstring>
#include <string_view>

namespace apt_compat {

#if APT_PKG_ABI >= 700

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

#endif

}  // namespace apt_compat
