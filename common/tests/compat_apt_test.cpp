// The libapt-pkg calls this build supplies itself (native/compat/apt.h),
// against a cache the library builds from a private root: three archives, one
// plain, one with a "-security" suite and one labelled as a security archive.
// Nothing outside the temporary root is read or written.
#include "native/compat/apt.h"

#include <apt-pkg/cachefile.h>
#include <apt-pkg/configuration.h>
#include <apt-pkg/error.h>
#include <apt-pkg/init.h>
#include <apt-pkg/pkgsystem.h>
#include <apt-pkg/progress.h>
#include <apt-pkg/strutl.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

void write_file(const fs::path &path, const std::string &text) {
    std::ofstream out(path);
    out << text;
}

// One archive of the private root: its sources.list line, its release file
// and its package index, under the names the library looks for.
void add_archive(const fs::path &root, const std::string &uri, const std::string &suite,
                 const std::string &label, const std::string &packages) {
    std::ofstream sources(root / "sources.list", std::ios::app);
    sources << "deb [trusted=yes arch=amd64] " << uri << " " << suite << " main\n";
    std::string dists = URItoFileName(uri + "/dists/" + suite + "/");
    write_file(root / "lists" / (dists + "Release"),
               "Origin: Example\nLabel: " + label + "\nSuite: " + suite + "\nCodename: " + suite +
                   "\nDate: Mon, 01 Jan 2024 00:00:00 UTC\nArchitectures: amd64\nComponents: main\n");
    write_file(root / "lists" / (dists + "main_binary-amd64_Packages"), packages);
}

std::string package(const std::string &name, const std::string &version) {
    return "Package: " + name + "\nVersion: " + version + "\nArchitecture: amd64\n"
           "Description: a test package\n\n";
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

class CompatApt : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/compat-apt-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = new fs::path(pattern);
        const fs::path &root = *root_;
        for (const char *dir : {"lists", "cache", "parts", "sources.list.d", "preferences.d"})
            fs::create_directory(root / dir);
        write_file(root / "status", "");
        write_file(root / "sources.list", "");
        add_archive(root, "http://archive.invalid/debian", "stable", "Example",
                    package("plain", "1.0") + package("fixed", "1.0"));
        add_archive(root, "http://archive.invalid/debian", "stable-security", "Example",
                    package("fixed", "1.1"));
        add_archive(root, "http://security.invalid/debian", "stable-updates", "Debian-Security",
                    package("labelled", "3.0"));

        // Every directory the library reads or writes lies in the root, and
        // the configuration files are the root's own (empty) ones.
        const struct {
            const char *name;
            fs::path value;
        } dirs[] = {
            {"Dir::Etc::main", root / "none.conf"},          {"Dir::Etc::parts", root / "parts"},
            {"Dir::Etc::sourcelist", root / "sources.list"}, {"Dir::Etc::sourceparts", root / "sources.list.d"},
            {"Dir::Etc::preferences", root / "none.pref"},   {"Dir::Etc::preferencesparts", root / "preferences.d"},
            {"Dir::State::lists", root / "lists"},           {"Dir::State::status", root / "status"},
            {"Dir::State::extended_states", root / "extended_states"},
            {"Dir::Cache", root / "cache"},
        };
        std::string conf;
        for (const auto &d : dirs)
            conf += std::string(d.name) + " \"" + d.value.string() + "\";\n";
        write_file(root / "apt.conf", conf);
        setenv("APT_CONFIG", (root / "apt.conf").c_str(), 1);
        ASSERT_TRUE(pkgInitConfig(*_config));
        _config->Set("APT::Architecture", "amd64");
        _config->Set("APT::Architectures::", "amd64");
        ASSERT_TRUE(pkgInitSystem(*_config, _system));
        file_ = new pkgCacheFile();
        OpProgress silent;
        ASSERT_TRUE(file_->Open(&silent, false)) << pending_errors();
    }

    static void TearDownTestSuite() {
        delete file_;
        file_ = nullptr;
        fs::remove_all(*root_);
        delete root_;
        root_ = nullptr;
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

    static fs::path *root_;
    static pkgCacheFile *file_;
};

fs::path *CompatApt::root_ = nullptr;
pkgCacheFile *CompatApt::file_ = nullptr;

TEST_F(CompatApt, ArchivesReadAsTheReleaseFilesSay) {
    pkgCache::VerIterator ver = version("fixed", "1.1");
    ASSERT_FALSE(ver.FileList().end());
    EXPECT_STREQ(ver.FileList().File().Archive(), "stable-security");
}

TEST_F(CompatApt, VersionOfAPlainArchiveIsNoSecurityUpdate) {
    EXPECT_FALSE(native::compat::IsSecurityUpdate(version("plain", "1.0")));
    EXPECT_FALSE(native::compat::IsSecurityUpdate(version("fixed", "1.0")));
}

TEST_F(CompatApt, VersionOfASecuritySuiteIsASecurityUpdate) {
    EXPECT_TRUE(native::compat::IsSecurityUpdate(version("fixed", "1.1")));
}

TEST_F(CompatApt, VersionOfASecurityLabelledReleaseIsASecurityUpdate) {
    EXPECT_TRUE(native::compat::IsSecurityUpdate(version("labelled", "3.0")));
}

}  // namespace
