// The C++ side of the apt benchmark: libapt-pkg's own loops, loaded with
// ctypes into the process that runs apt_pkg, so that both sides share one
// configuration, one system and one page cache and no process start is timed.
// The Python side initialises the library (apt_pkg.init()) before any of
// these is called.
#include <apt-pkg/algorithms.h>
#include <apt-pkg/cachefile.h>
#include <apt-pkg/depcache.h>
#include <apt-pkg/error.h>
#include <apt-pkg/fileutl.h>
#include <apt-pkg/hashes.h>
#include <apt-pkg/pkgcache.h>
#include <apt-pkg/pkgsystem.h>
#include <apt-pkg/progress.h>
#include <apt-pkg/tagfile.h>
#include <apt-pkg/version.h>

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#define BENCH_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Where the walks leave what they read, so that no read can be left out.
volatile unsigned long sink;

}  // namespace

BENCH_EXPORT pkgCacheFile *apt_bench_open() {
    auto *file = new pkgCacheFile;
    OpProgress silent;
    if (!file->Open(&silent, false) || file->GetPkgCache() == nullptr) {
        _error->Discard();
        delete file;
        return nullptr;
    }
    return file;
}

BENCH_EXPORT void apt_bench_close(pkgCacheFile *file) { delete file; }

// Opens the cache and closes it again: the packages it holds.
BENCH_EXPORT long apt_bench_open_close() {
    pkgCacheFile *file = apt_bench_open();
    if (file == nullptr)
        return -1;
    long packages = file->GetPkgCache()->HeaderP->PackageCount;
    delete file;
    return packages;
}

// Every package's name, every version's string and every dependency's target
// package name, as the Python walk reads them: the dependencies.
BENCH_EXPORT long apt_bench_walk(pkgCacheFile *file) {
    pkgCache &cache = *file->GetPkgCache();
    long dependencies = 0;
    unsigned long seen = 0;
    for (pkgCache::PkgIterator pkg = cache.PkgBegin(); !pkg.end(); ++pkg) {
        seen += std::strlen(pkg.Name());
        for (pkgCache::VerIterator ver = pkg.VersionList(); !ver.end(); ++ver) {
            seen += std::strlen(ver.VerStr());
            for (pkgCache::DepIterator dep = ver.DependsList(); !dep.end(); ++dep) {
                seen += std::strlen(dep.TargetPkg().Name());
                ++dependencies;
            }
        }
    }
    sink = seen;
    return dependencies;
}

// Every section of a tag file: the fields, or -1 on an error.
BENCH_EXPORT long apt_bench_tags(const char *path) {
    FileFd fd(path, FileFd::ReadOnly, FileFd::Extension);
    if (!fd.IsOpen()) {
        _error->Discard();
        return -1;
    }
    pkgTagFile file(&fd, 65536);
    pkgTagSection section;
    long fields = 0;
    while (file.Step(section))
        fields += section.Count();
    if (_error->PendingError()) {
        _error->Discard();
        return -1;
    }
    return fields;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The "a b" lines of a file, read before any comparison is timed.
BENCH_EXPORT Pairs *apt_bench_pairs(const char *path) {
    std::ifstream in(path);
    auto *pairs = new Pairs;
    std::string a, b;
    while (in >> a >> b)
        pairs->emplace_back(a, b);
    return pairs;
}

BENCH_EXPORT void apt_bench_pairs_free(Pairs *pairs) { delete pairs; }

// Compares each pair with the system's version scheme, rounds times over:
// the sum of the signs.
BENCH_EXPORT long apt_bench_vercmp(const Pairs *pairs, int rounds) {
    pkgVersioningSystem &vs = *_system->VS;
    long sum = 0;
    for (int round = 0; round < rounds; ++round) {
        for (const auto &[a, b] : *pairs) {
            // The entry point apt_pkg.version_compare calls, with the same lengths.
            int r = vs.DoCmpVersion(a.data(), a.data() + a.size(), b.data(), b.data() + b.size());
            sum += r < 0 ? -1 : (r > 0 ? 1 : 0);
        }
    }
    return sum;
}

// Every default digest of a file, as apt_pkg.Hashes(file) takes them: the
// bytes digested, or -1 on an error.
BENCH_EXPORT long apt_bench_hashes(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    Hashes hashes;
    bool done = fstat(fd, &st) == 0 && hashes.AddFD(fd, static_cast<unsigned long long>(st.st_size));
    close(fd);
    if (!done) {
        _error->Discard();
        return -1;
    }
    return static_cast<long>(hashes.GetHashStringList().FileSize());
}

using Names = std::vector<std::string>;

// The package names of a file, one a line, read before anything is timed.
BENCH_EXPORT Names *apt_bench_names(const char *path) {
    std::ifstream in(path);
    auto *names = new Names;
    std::string name;
    while (std::getline(in, name))
        names->push_back(name);
    return names;
}

BENCH_EXPORT void apt_bench_names_free(Names *names) { delete names; }

// What bench_apt_solver.py does through apt_pkg: opens the cache with the
// installed system's state applied (as apt_pkg.Cache does), marks each
// package for installation with its dependencies in one action group, and
// runs the resolver. The packages to install, or -1 on an error.
BENCH_EXPORT long apt_bench_mark(const Names *names) {
    pkgCacheFile file;
    OpProgress silent;
    if (!file.Open(&silent, false)) {
        _error->Discard();
        return -1;
    }
    pkgDepCache &cache = *file.GetDepCache();
    pkgApplyStatus(cache);
    {
        pkgDepCache::ActionGroup group(cache);
        for (const std::string &name : *names) {
            pkgCache::PkgIterator pkg = cache.FindPkg(name);
            if (pkg.end())
                return -1;
            cache.MarkInstall(pkg, true, 0, true, false);
        }
    }
    pkgProblemResolver fix(&cache);
    if (!fix.Resolve(true, nullptr)) {
        _error->Discard();
        return -1;
    }
    return static_cast<long>(cache.InstCount());
}
