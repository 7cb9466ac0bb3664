// The phasing and security-update rules of the module (apt_pkg/phasing.h),
// against caches the library builds from private roots: for the security
// test three archives, one plain, one with a "-security" suite and one
// labelled as a security archive; for phasing an installed system with
// phased updates, where the library's own upgrade is the oracle. Nothing
// outside the temporary roots is read or written.
#include "phasing.h"

#include <apt-pkg/cachefile.h>
#include <apt-pkg/configuration.h>
#include <apt-pkg/error.h>
#include <apt-pkg/init.h>
#include <apt-pkg/pkgsystem.h>
#include <apt-pkg/policy.h>
#include <apt-pkg/progress.h>
#include <apt-pkg/strutl.h>
#include <apt-pkg/upgrade.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

void write_file(const fs::path &path, const std::string &text) {
    std::ofstream out(path);
    out << text;
}

// One archive of the private root: its sources.list line, its release file
// and its package index, under the names the library looks for.
void add_archive(const fs::path &root, const std::string &uri, const std::string &suite,
                 const std::string &label, const std::string &packages, const std::string &origin = "Example") {
    std::ofstream sources(root / "sources.list", std::ios::app);
    sources << "deb [trusted=yes arch=amd64] " << uri << " " << suite << " main\n";
    std::string dists = URItoFileName(uri + "/dists/" + suite + "/");
    write_file(root / "lists" / (dists + "Release"),
               "Origin: " + origin + "\nLabel: " + label + "\nSuite: " + suite + "\nCodename: " + suite +
                   "\nDate: Mon, 01 Jan 2024 00:00:00 UTC\nArchitectures: amd64\nComponents: main\n");
    write_file(root / "lists" / (dists + "main_binary-amd64_Packages"), packages);
}

std::string package(const std::string &name, const std::string &version, const std::string &extra = "") {
    return "Package: " + name + "\nVersion: " + version + "\nArchitecture: amd64\n" + extra +
           "Description: a test package\n\n";
}

std::string installed(const std::string &name, const std::string &version) {
    return "Package: " + name + "\nStatus: install ok installed\nVersion: " + version +
           "\nArchitecture: amd64\nDescription: an installed package\n\n";
}

// What the library's error stack holds, for a failure message.
std::string pending_errors() {
    std::string text;
    while (!_error->empty(GlobalError::DEBUG)) {
        std::string message;
        _error->PopMessage(message);
        text += message + "\n";
    }
    return text;
}

// A fresh temporary root with the folders the library reads and writes, an
// empty status file and an empty source list.
fs::path make_root() {
    char pattern[] = "/tmp/apt-phasing-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return fs::path();
    fs::path root(pattern);
    for (const char *dir : {"lists", "cache", "parts", "sources.list.d", "preferences.d", "etc/apt"})
        fs::create_directories(root / dir);
    write_file(root / "status", "");
    write_file(root / "sources.list", "");
    return root;
}

// Every directory the library reads or writes lies in the root, and the
// configuration files are the root's own (empty) ones; Dir::Etc is the
// root's etc/apt, so that the machine id is read from the root's etc.
std::vector<std::pair<std::string, std::string>> root_settings(const fs::path &root) {
    return {
        {"Dir::Etc", (root / "etc/apt/").string()},
        {"Dir::Etc::main", (root / "none.conf").string()},
        {"Dir::Etc::parts", (root / "parts").string()},
        {"Dir::Etc::sourcelist", (root / "sources.list").string()},
        {"Dir::Etc::sourceparts", (root / "sources.list.d").string()},
        {"Dir::Etc::preferences", (root / "none.pref").string()},
        {"Dir::Etc::preferencesparts", (root / "preferences.d").string()},
        {"Dir::State::lists", (root / "lists").string()},
        {"Dir::State::status", (root / "status").string()},
        {"Dir::State::extended_states", (root / "extended_states").string()},
        {"Dir::Cache", (root / "cache").string()},
        {"Dir::Cache::pkgcache", ""},
        {"Dir::Cache::srcpkgcache", ""},
    };
}

// Points the library at the root (through APT_CONFIG, so that no file of the
// machine's configuration is read) and opens its cache; NULL on a failure.
pkgCacheFile *open_root(const fs::path &root) {
    std::string conf;
    for (const auto &[name, value] : root_settings(root))
        conf += name + " \"" + value + "\";\n";
    conf += "APT::Architecture \"amd64\";\nAPT::Architectures { \"amd64\"; };\n";
    write_file(root / "apt.conf", conf);
    setenv("APT_CONFIG", (root / "apt.conf").c_str(), 1);
    if (!pkgInitConfig(*_config) || !pkgInitSystem(*_config, _system))
        return nullptr;
    auto *file = new pkgCacheFile();
    OpProgress silent;
    if (!file->Open(&silent, false)) {
        delete file;
        return nullptr;
    }
    return file;
}

// A suite over one private root: its folder and its opened cache, made by
// the suite's SetUpTestSuite and removed when the suite ends.
template <class Suite>
class OnARoot : public ::testing::Test {
protected:
    static void TearDownTestSuite() {
        delete file_;
        file_ = nullptr;
        if (root_ != nullptr)
            fs::remove_all(*root_);
        delete root_;
        root_ = nullptr;
    }

    static inline fs::path *root_ = nullptr;
    static inline pkgCacheFile *file_ = nullptr;
};

class SecurityUpdates : public OnARoot<SecurityUpdates> {
protected:
    static void SetUpTestSuite() {
        root_ = new fs::path(make_root());
        ASSERT_FALSE(root_->empty());
        const fs::path &root = *root_;
        add_archive(root, "http://archive.invalid/debian", "stable", "Example",
                    package("plain", "1.0") + package("fixed", "1.0"));
        add_archive(root, "http://archive.invalid/debian", "stable-security", "Example",
                    package("fixed", "1.1"));
        add_archive(root, "http://security.invalid/debian", "stable-updates", "Debian-Security",
                    package("labelled", "3.0"));
        file_ = open_root(root);
        ASSERT_NE(file_, nullptr) << pending_errors();
    }

    // The version of the package from the cache; fails the test when absent.
    static pkgCache::VerIterator version(const char *name, const char *ver) {
        pkgCache::PkgIterator pkg = file_->GetPkgCache()->FindPkg(name, "amd64");
        if (!pkg.end())
            for (pkgCache::VerIterator v = pkg.VersionList(); !v.end(); ++v)
                if (std::string(v.VerStr()) == ver)
                    return v;
        ADD_FAILURE() << name << " " << ver << " is not in the cache";
        return pkgCache::VerIterator();
    }

};

// The map-size reader (native/compat/apt.h) the percentage read is bounded
// by: every version record lies inside the bytes it reports.
TEST_F(SecurityUpdates, MappedSizeCoversEveryVersionRecord) {
    pkgCache &cache = *file_->GetPkgCache();
    const char *start = reinterpret_cast<const char *>(cache.HeaderP);
    unsigned long long size = native::compat::MappedSize(cache);
    int versions = 0;
    for (pkgCache::PkgIterator p = cache.PkgBegin(); !p.end(); ++p)
        for (pkgCache::VerIterator v = p.VersionList(); !v.end(); ++v, ++versions)
            EXPECT_LE(reinterpret_cast<const char *>(&*v) - start + sizeof(pkgCache::Version), size) << p.Name();
    EXPECT_EQ(versions, 4);
}

TEST_F(SecurityUpdates, ArchivesReadAsTheReleaseFilesSay) {
    pkgCache::VerIterator ver = version("fixed", "1.1");
    ASSERT_FALSE(ver.FileList().end());
    EXPECT_STREQ(ver.FileList().File().Archive(), "stable-security");
}

TEST_F(SecurityUpdates, VersionOfAPlainArchiveIsNoSecurityUpdate) {
    EXPECT_FALSE(phasing::IsSecurityUpdate(version("plain", "1.0")));
    EXPECT_FALSE(phasing::IsSecurityUpdate(version("fixed", "1.0")));
}

TEST_F(SecurityUpdates, VersionOfASecuritySuiteIsASecurityUpdate) {
    EXPECT_TRUE(phasing::IsSecurityUpdate(version("fixed", "1.1")));
}

TEST_F(SecurityUpdates, VersionOfASecurityLabelledReleaseIsASecurityUpdate) {
    EXPECT_TRUE(phasing::IsSecurityUpdate(version("labelled", "3.0")));
}

// Phasing: an installed system with updates of every kind of phasing. The
// library's own upgrade keeps back what its rules hold back; the re-coded
// rules must hold back the same packages under every configuration.
class Phasing : public OnARoot<Phasing> {
protected:
    static constexpr int kHalfPhased = 40;

    static void SetUpTestSuite() {
        root_ = new fs::path(make_root());
        ASSERT_FALSE(root_->empty());
        const fs::path &root = *root_;
        std::string status = installed("zero", "1.0") + installed("secure", "1.0") + installed("whole", "1.0") +
                             installed("current", "1.0");
        std::string stable = package("zero", "2.0", "Phased-Update-Percentage: 0\n") +
                             package("whole", "2.0") + package("current", "1.0", "Phased-Update-Percentage: 0\n") +
                             package("fresh", "1.0", "Phased-Update-Percentage: 0\n");
        // Many sources at one half: each draws its own number.
        for (int i = 0; i < kHalfPhased; ++i) {
            std::string name = "half" + std::to_string(i);
            status += installed(name, "1.0");
            stable += package(name, "2.0", "Phased-Update-Percentage: 50\n");
        }
        write_file(root / "status", status);
        add_archive(root, "http://archive.invalid/debian", "stable", "Example", stable);
        add_archive(root, "http://archive.invalid/debian", "stable-security", "Example",
                    package("secure", "2.0", "Phased-Update-Percentage: 0\n"));
        add_archive(root, "http://labelled.invalid/debian", "stable-updates", "Debian-Security",
                    package("labelled", "2.0", "Phased-Update-Percentage: 0\n"));
        add_archive(root, "http://debian.invalid/debian", "bookworm-security", "Debian",
                    package("debsec", "2.0", "Phased-Update-Percentage: 0\n"), "Debian");
        add_archive(root, "http://ubuntu.invalid/ubuntu", "jammy-security", "Ubuntu",
                    package("ubusec", "2.0", "Phased-Update-Percentage: 0\n"), "Ubuntu");
        status += installed("labelled", "1.0") + installed("debsec", "1.0") + installed("ubusec", "1.0");
        write_file(root / "status", status);
        file_ = open_root(root);
        ASSERT_NE(file_, nullptr) << pending_errors();
    }

    void TearDown() override {
        for (const char *name : {"APT::Machine-ID", "APT::Get::Always-Include-Phased-Updates",
                                 "APT::Get::Never-Include-Phased-Updates",
                                 "Update-Manager::Always-Include-Phased-Updates", "Dir::Bin::ischroot"})
            _config->Clear(name);
        fs::remove(*root_ / "etc/machine-id");
    }

    static pkgCache::PkgIterator pkg(const std::string &name) {
        pkgCache::PkgIterator found = file_->GetPkgCache()->FindPkg(name, "amd64");
        EXPECT_FALSE(found.end()) << name;
        return found;
    }

    // A dependency cache of its own, so that what the library keeps of one
    // configuration (it asks for the machine id once per cache) does not
    // carry over to the next.
    static std::unique_ptr<pkgDepCache> fresh_depcache() {
        auto cache = std::make_unique<pkgDepCache>(file_->GetPkgCache(), file_->GetPolicy());
        EXPECT_TRUE(cache->Init(nullptr)) << pending_errors();
        return cache;
    }

    // The packages with an update that the library's safe upgrade keeps back.
    static std::set<std::string> kept_back_by_the_library() {
        std::unique_ptr<pkgDepCache> cache = fresh_depcache();
        EXPECT_TRUE(APT::Upgrade::Upgrade(*cache, APT::Upgrade::FORBID_REMOVE_PACKAGES |
                                                      APT::Upgrade::FORBID_INSTALL_NEW_PACKAGES))
            << pending_errors();
        std::set<std::string> kept;
        for (pkgCache::PkgIterator p = cache->PkgBegin(); !p.end(); ++p)
            if (p->CurrentVer != 0 && (*cache)[p].Upgradable() && !(*cache)[p].Upgrade())
                kept.insert(p.Name());
        return kept;
    }

    // The rules here leave security updates alone; the library's own upgrade
    // (6.0) phases them like any other update, so they are left out where
    // it is the oracle.
    static std::set<std::string> without_security_updates(std::set<std::string> names) {
        for (const char *name : {"secure", "labelled", "debsec", "ubusec"})
            names.erase(name);
        return names;
    }

    static std::set<std::string> held_back_here() {
        std::unique_ptr<pkgDepCache> cache = fresh_depcache();
        std::set<std::string> held;
        for (pkgCache::PkgIterator p = cache->PkgBegin(); !p.end(); ++p)
            if (phasing::PhasingApplied(*cache, p) && (*cache)[p].Upgradable())
                held.insert(p.Name());
        return held;
    }

};

#if !NATIVE_APT_HAS_PHASING  // the module reads the percentage itself
TEST_F(Phasing, PercentageIsTheIndexOne) {
    EXPECT_EQ(phasing::Percentage(pkg("zero").VersionList()), 0u);
    EXPECT_EQ(phasing::Percentage(pkg("half0").VersionList()), 50u);
}

TEST_F(Phasing, VersionWithoutAPercentageIsWhole) {
    EXPECT_EQ(phasing::Percentage(pkg("whole").VersionList()), 100u);
    EXPECT_EQ(phasing::Percentage(pkg("whole").CurrentVer()), 100u);
    EXPECT_EQ(phasing::Percentage(pkgCache::VerIterator()), 100u);
}
#endif

// Each configuration: what the library keeps back equals what the
// re-coded rules hold back.
struct Setting {
    const char *name;
    std::vector<std::pair<const char *, const char *>> options;
    bool machine_id_file;
};

class PhasingRules : public Phasing, public ::testing::WithParamInterface<Setting> {};

TEST_P(PhasingRules, HoldBackWhatTheLibraryKeepsBack) {
    for (const auto &[name, value] : GetParam().options)
        _config->Set(name, value);
    if (GetParam().machine_id_file)
        write_file(*root_ / "etc/machine-id", "5f2b0a9e3c7d41e8b6a0c9d8e7f61234\n");
    std::set<std::string> expected = without_security_updates(kept_back_by_the_library());
    EXPECT_EQ(held_back_here(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, PhasingRules,
    ::testing::Values(
        Setting{"NoMachineId", {}, false},
        Setting{"MachineIdFile", {}, true},
        Setting{"MachineIdOption", {{"APT::Machine-ID", "0123456789abcdef0123456789abcdef"}}, false},
        Setting{"OtherMachineId", {{"APT::Machine-ID", "fedcba9876543210fedcba9876543210"}}, false},
        Setting{"Always", {{"APT::Get::Always-Include-Phased-Updates", "true"}}, true},
        Setting{"AlwaysByUpdateManager", {{"Update-Manager::Always-Include-Phased-Updates", "true"}}, true},
        Setting{"NeverWithoutMachineId", {{"APT::Get::Never-Include-Phased-Updates", "true"}}, false},
        Setting{"AlwaysBeatsNever",
                {{"APT::Get::Always-Include-Phased-Updates", "true"},
                 {"APT::Get::Never-Include-Phased-Updates", "true"}},
                true},
        Setting{"NoChrootProgram", {{"Dir::Bin::ischroot", "/nonexistent/ischroot"}}, true}),
    [](const ::testing::TestParamInfo<Setting> &info) { return std::string(info.param.name); });

TEST_F(Phasing, MachineIdHoldsBackTheZeroPercentUpdate) {
    _config->Set("APT::Machine-ID", "0123456789abcdef0123456789abcdef");
    std::set<std::string> held = held_back_here();
    EXPECT_TRUE(held.count("zero"));
    EXPECT_FALSE(held.count("whole"));
    EXPECT_FALSE(held.count("fresh"));  // not installed: nothing to hold back
}

TEST_F(Phasing, SecurityUpdatesAreNotPhased) {
    _config->Set("APT::Machine-ID", "0123456789abcdef0123456789abcdef");
    std::set<std::string> held = held_back_here();
    for (const char *name : {"secure", "labelled", "debsec", "ubusec"})
        EXPECT_FALSE(held.count(name)) << name;
}

// The library asks once per process whether it runs in a chroot, so its own
// upgrade cannot be the oracle for a second answer in this process.
TEST_F(Phasing, ChrootIncludesPhasedUpdates) {
    _config->Set("APT::Machine-ID", "0123456789abcdef0123456789abcdef");
    _config->Set("Dir::Bin::ischroot", "/bin/true");
    EXPECT_EQ(held_back_here(), std::set<std::string>());
    _config->Set("APT::Get::Never-Include-Phased-Updates", "true");
    EXPECT_TRUE(held_back_here().count("zero"));
}

TEST_F(Phasing, HalfPhasedSourcesSplit) {
    _config->Set("APT::Machine-ID", "0123456789abcdef0123456789abcdef");
    size_t held = held_back_here().size();
    // About half of the forty half-phased updates, plus "zero".
    EXPECT_GT(held, 5u);
    EXPECT_LT(held, 36u);
}

TEST_F(Phasing, KeepPhasedUpdatesKeepsAndProtects) {
    _config->Set("APT::Machine-ID", "0123456789abcdef0123456789abcdef");
    std::unique_ptr<pkgDepCache> cache = fresh_depcache();
    {
        pkgDepCache::ActionGroup group(*cache);
        for (pkgCache::PkgIterator p = cache->PkgBegin(); !p.end(); ++p)
            if ((*cache)[p].Upgradable())
                cache->MarkInstall(p, false);
    }
    pkgProblemResolver fix(cache.get());
    EXPECT_TRUE(phasing::KeepPhasedUpdates(fix, *cache));
    for (pkgCache::PkgIterator p = cache->PkgBegin(); !p.end(); ++p) {
        if (!(*cache)[p].Upgradable())
            continue;
        bool phased = phasing::PhasingApplied(*cache, p);
        EXPECT_EQ((*cache)[p].Upgrade(), !phased) << p.Name();
        EXPECT_EQ((*cache)[p].Protect(), phased) << p.Name();
    }
    EXPECT_TRUE((*cache)[pkg("zero")].Keep());
    EXPECT_TRUE((*cache)[pkg("whole")].Upgrade());
}

}  // namespace
