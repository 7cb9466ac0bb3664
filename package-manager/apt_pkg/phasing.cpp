// Phased updates and the security-update test for a library without the
// calls (before 7.0), to the rules phasing.h gives.
#include "phasing.h"

#if !NATIVE_APT_HAS_PHASING

#include <apt-pkg/configuration.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace phasing {

// A version is a security update when one of the indexes it comes from
// belongs to a security archive: a suite named "<codename>-security", or a
// release labelled as a distribution's security archive.
bool IsSecurityUpdate(const pkgCache::VerIterator &ver) {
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

// The percentage the cache keeps for a version; 100 (no phasing) for a
// version without one. The library stores it in a per-version extra record
// it declares only to itself, a single byte at map offset Version::d; the
// offset is checked against the mapped size before the byte is read.
unsigned int Percentage(const pkgCache::VerIterator &ver) {
    if (ver.end() || ver.Cache() == nullptr)
        return 100;
    auto extra = ver->d;  // the conversion to an offset is not const
    uint32_t offset = static_cast<uint32_t>(extra);
    if (offset == 0 || offset >= native::compat::MappedSize(*ver.Cache()))
        return 100;
    // The header is the first thing in the map.
    unsigned int percentage = reinterpret_cast<const uint8_t *>(ver.Cache()->HeaderP)[offset];
    return percentage <= 100 ? percentage : 100;
}

namespace {

// APT::Machine-ID, else the first line of the file Dir::Etc::machine-id
// names; unset, that is ../machine-id from Dir::Etc, so etc/machine-id
// below Dir. Empty when there is none.
std::string MachineId() {
    std::string id = _config->Find("APT::Machine-ID");
    if (!id.empty())
        return id;
    std::string path = _config->Exists("Dir::Etc::machine-id") ? _config->FindFile("Dir::Etc::machine-id")
                                                               : _config->FindDir("Dir::Etc") + "../machine-id";
    std::ifstream file(path);
    std::getline(file, id);
    return file ? id : std::string();
}

// Whether Dir::Bin::ischroot says this system is a chroot (exit status 0). A
// program that cannot be run says no. Its answer is kept for the process,
// one per program path, since the library asks at most once per run.
bool InChroot() {
    static std::mutex lock;
    static std::map<std::string, bool> answers;
    std::string program = _config->FindFile("Dir::Bin::ischroot", "/usr/bin/ischroot");
    std::lock_guard<std::mutex> held(lock);
    auto known = answers.find(program);
    if (known != answers.end())
        return known->second;
    bool chroot = false;
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) == 0) {
        for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                             fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
        char *argv[] = {const_cast<char *>(program.c_str()), nullptr};
        pid_t child;
        if (posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ) == 0) {
            int status;
            pid_t waited;
            do
                waited = waitpid(child, &status, 0);
            while (waited == -1 && errno == EINTR);
            chroot = waited == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    answers.emplace(program, chroot);
    return chroot;
}

// The machine's draw for a version: the same number for one source version
// on one machine, so that every binary of a source phases in together.
bool Drawn(const pkgCache::VerIterator &ver, const std::string &machine_id, unsigned int percentage) {
    std::string seed_text = std::string(ver.SourcePkgName()) + "-" + ver.SourceVerStr() + "-" + machine_id;
    std::seed_seq seed(seed_text.begin(), seed_text.end());
    std::minstd_rand random(seed);
    std::uniform_int_distribution<unsigned int> draw(0, 100);
    return draw(random) > percentage;
}

}  // namespace

bool PhasingApplied(pkgDepCache &cache, const pkgCache::PkgIterator &pkg) {
    if (pkg.end() || pkg->CurrentVer == 0)
        return false;
    pkgCache::VerIterator candidate = cache[pkg].CandidateVerIter(cache.GetCache());
    if (candidate.end())
        return false;
    unsigned int percentage = Percentage(candidate);
    if (percentage >= 100 || IsSecurityUpdate(candidate))
        return false;
    if (_config->FindB("APT::Get::Always-Include-Phased-Updates",
                       _config->FindB("Update-Manager::Always-Include-Phased-Updates", false)))
        return false;
    if (_config->FindB("APT::Get::Never-Include-Phased-Updates",
                       _config->FindB("Update-Manager::Never-Include-Phased-Updates", false)))
        return true;
    if (InChroot())
        return false;
    std::string machine_id = MachineId();
    if (machine_id.empty())
        return false;
    return Drawn(candidate, machine_id, percentage);
}

// Keeps every update that phasing holds back and protects it, so that the
// resolver does not upgrade it again to fix something else.
bool KeepPhasedUpdates(pkgProblemResolver &fix, pkgDepCache &cache) {
    for (pkgCache::PkgIterator pkg = cache.PkgBegin(); !pkg.end(); ++pkg) {
        if (!PhasingApplied(cache, pkg))
            continue;
        cache.MarkKeep(pkg, false, false);
        fix.Protect(pkg);
    }
    return true;
}

}  // namespace phasing

#endif  // before 7.0
