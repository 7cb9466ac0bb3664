// The tar reader of TarFile: libapt-pkg's ExtractTar reads neither ustar
// prefixes, pax headers nor sparse files, takes garbage in numeric fields for
// numbers and reports a stream cut inside a header, or one whose compressed
// form ends early, as a whole archive. This reader walks the same entries
// into the same directory streams, and reads every compressed stream to its
// end so that its decompressor checks it whole.
#pragma once

#include <apt-pkg/dirstream.h>
#include <apt-pkg/fileutl.h>

#include <string>

namespace debarchive {

class TarReader {
public:
    // The archive at file's current position: at most limit bytes of it
    // (all ones: to the end of the file), decompressed with libapt-pkg's
    // compressor comp ("" for none).
    TarReader(FileFd &file, unsigned long long limit, std::string comp)
        : file_(file), limit_(limit), comp_(std::move(comp)) {}

    // Hands each entry to stream in archive order: DoItem, then its data to
    // Process when DoItem left the descriptor -2 (at the offsets the data
    // has in the file: a sparse file's holes are left out), then
    // FinishedFile. False when the stream stopped the walk, or with the
    // reason on libapt-pkg's error stack when the archive is damaged.
    bool Go(pkgDirStream &stream);

private:
    FileFd &file_;
    unsigned long long limit_;
    std::string comp_;
};

}  // namespace debarchive
