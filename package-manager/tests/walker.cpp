// The tests' oracle: does with libapt-pkg alone what the tests do through
// the Python module, and prints the result as text.
//
//   apt_walker open              open the cache, print the header counts
//   apt_walker cache             counts, then the package/version/dependency graph
//   apt_walker tags FILE...      sections and fields of each tag file
//
// The configuration comes from APT_CONFIG, as for every libapt-pkg program.
#include <apt-pkg/cachefile.h>
#include <apt-pkg/configuration.h>
#include <apt-pkg/error.h>
#include <apt-pkg/fileutl.h>
#include <apt-pkg/init.h>
#include <apt-pkg/pkgcache.h>
#include <apt-pkg/pkgsystem.h>
#include <apt-pkg/progress.h>
#include <apt-pkg/tagfile.h>
#include <apt-pkg/version.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace {

// Indexed by a dependency's Type value, so the order is fixed. Index 0 stays empty because real
// types start at 1; a new entry also needs the bound of 10 in print_graph raised.
const char *dep_names[] = {"",          "Depends",  "PreDepends", "Suggests", "Recommends",
                           "Conflicts", "Replaces", "Obsoletes",  "Breaks",   "Enhances"};

// Null and empty both become "-", so a line keeps its number of space-separated columns.
const char *or_dash(const char *text) { return text != nullptr && *text != '\0' ? text : "-"; }

// Drains libapt-pkg's error stack to stderr, which leaves stdout to results, and returns the exit
// status its callers pass on.
int fail() {
    _error->DumpErrors(std::cerr);
    return 1;
}

void print_counts(pkgCache &cache) {
    const pkgCache::Header &h = *cache.HeaderP;
    std::printf("counts %u %u %u %u %u %u %u\n", static_cast<unsigned>(h.PackageCount),
                static_cast<unsigned>(h.VersionCount), static_cast<unsigned>(h.DependsCount),
                static_cast<unsigned>(h.GroupCount), static_cast<unsigned>(h.PackageFileCount),
                static_cast<unsigned>(h.VerFileCount), static_cast<unsigned>(h.ProvidesCount));
}

// Each P line is followed by its V lines, and each V line by its D lines, all in the cache's own
// order, with nothing sorted.
void print_graph(pkgCache &cache) {
    for (pkgCache::PkgIterator pkg = cache.PkgBegin(); !pkg.end(); ++pkg) {
        // An end iterator here means that no version is installed, and calling VerStr() on it
        // would be invalid, hence the test below.
        pkgCache::VerIterator current = pkg.CurrentVer();
        std::printf("P %s %s %u %s\n", pkg.Name(), pkg.Arch(), static_cast<unsigned>(pkg->ID),
                    current.end() ? "-" : current.VerStr());
        for (pkgCache::VerIterator ver = pkg.VersionList(); !ver.end(); ++ver) {
            std::printf("V %s %s %u\n", ver.VerStr(), ver.Arch(), static_cast<unsigned>(ver->ID));
            for (pkgCache::DepIterator dep = ver.DependsList(); !dep.end(); ++dep) {
                pkgCache::PkgIterator target = dep.TargetPkg();
                unsigned type = dep->Type;
                std::printf("D %s %s:%s %s %s\n", type < 10 ? dep_names[type] : "", target.Name(), target.Arch(),
                            or_dash(dep.CompType()), or_dash(dep.TargetVer()));
            }
        }
    }
}

int tags(int argc, char **argv) {
    for (int i = 2; i < argc; ++i) {
        // Extension picks the decompressor from the file name. The descriptor is declared before
        // the tag file that reads through it, so it is destroyed after it.
        FileFd fd(argv[i], FileFd::ReadOnly, FileFd::Extension);
        pkgTagFile file(&fd, 65536);
        pkgTagSection section;
        unsigned long sections = 0, fields = 0;
        while (file.Step(section)) {
            ++sections;
            fields += section.Count();
        }
        // Step() returns false at the end of the file and on a parse error alike; only the error
        // stack tells them apart.
        if (_error->PendingError())
            return fail();
        std::printf("%s %lu %lu\n", argv[i], sections, fields);
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: apt_walker open|cache|tags FILE...\n");
        return 2;
    }
    // The configuration must be loaded first, because choosing the packaging system reads it.
    if (!pkgInitConfig(*_config) || !pkgInitSystem(*_config, _system))
        return fail();
    std::string mode = argv[1];
    // Tag files need no package cache, so this mode branches off before one is opened.
    if (mode == "tags")
        return tags(argc, argv);
    pkgCacheFile file;
    OpProgress silent;
    // False means no lock is taken, so reading needs no root rights.
    if (!file.Open(&silent, false))
        return fail();
    pkgCache &cache = *file.GetPkgCache();
    print_counts(cache);
    if (mode == "cache")
        print_graph(cache);
    return 0;
}
