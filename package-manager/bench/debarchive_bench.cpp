// The C++ side of the debarchive benchmark: libapt-pkg's archive readers
// alone, loaded with ctypes into the process that runs debarchive, doing the
// same work as the Python side: a tar walk that copies every entry's data
// out, and opening packages as DebFile does (the ar headers, both tar
// members found under the configured compressors, the version file read).
#include <apt-pkg/aptconfiguration.h>
#include <apt-pkg/arfile.h>
#include <apt-pkg/dirstream.h>
#include <apt-pkg/error.h>
#include <apt-pkg/extracttar.h>
#include <apt-pkg/fileutl.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#define BENCH_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Each entry's data in a buffer of its own, as the Python side gets a bytes
// object per entry, and counted when the entry is done.
class Collect : public pkgDirStream {
public:
    bool DoItem(Item &item, int &fd) override {
        data_.reset(new char[item.Size]);
        fd = -2;
        return true;
    }
    bool Process(Item &, const unsigned char *data, unsigned long long size, unsigned long long pos) override {
        memcpy(data_.get() + pos, data, size);
        return true;
    }
    bool FinishedFile(Item &item, int) override {
        ++entries;
        bytes += item.Size;
        data_.reset();
        return true;
    }
    bool Fail(Item &, int) override { return false; }

    long entries = 0;
    unsigned long long bytes = 0;

private:
    std::unique_ptr<char[]> data_;
};

const ARArchive::Member *find_tar(const ARArchive &archive, const char *name, std::string &comp) {
    for (const auto &compressor : APT::Configuration::getCompressors(true)) {
        if (const ARArchive::Member *member = archive.FindMember((name + compressor.Extension).c_str())) {
            comp = compressor.Name;
            return member;
        }
    }
    comp.clear();
    return archive.FindMember(name);
}

}  // namespace

// Walks the tar file at path: the entries, or -1 when the walk fails.
BENCH_EXPORT long deb_bench_walk(const char *path, const char *comp) {
    FileFd file(path, FileFd::ReadOnly);
    ExtractTar tar(file, static_cast<unsigned long long>(-1), comp);
    Collect stream;
    if (!tar.Go(stream)) {
        _error->Discard();
        return -1;
    }
    return stream.entries;
}

// Opens each package as DebFile does: the packages that opened.
BENCH_EXPORT long deb_bench_open_all(const char *const *paths, long count) {
    long opened = 0;
    for (long i = 0; i < count; ++i) {
        FileFd file(paths[i], FileFd::ReadOnly);
        ARArchive archive(file);
        std::string control_comp, data_comp;
        const ARArchive::Member *control = find_tar(archive, "control.tar", control_comp);
        const ARArchive::Member *data = find_tar(archive, "data.tar", data_comp);
        const ARArchive::Member *version = archive.FindMember("debian-binary");
        if (_error->PendingError() || control == nullptr || data == nullptr || version == nullptr) {
            _error->Discard();
            continue;
        }
        ExtractTar control_tar(file, control->Size, control_comp);
        ExtractTar data_tar(file, data->Size, data_comp);
        std::string text(version->Size, '\0');
        if (!file.Seek(version->Start) || !file.Read(text.data(), version->Size)) {
            _error->Discard();
            continue;
        }
        ++opened;
    }
    return opened;
}
