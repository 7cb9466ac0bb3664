// The decompressors a tar archive is read through.
//
// Each reads a bounded range of a file and gives the decoded bytes. A stream
// counts as read only once the decompressor has seen its own end, with the
// check value and length it carries: a stream cut short, a damaged one and one
// followed by anything but zero bytes or another stream of its format are
// errors. Every failure is reported on libapt-pkg's error stack, which the
// callers turn into apt_pkg.Error.
#pragma once

#include <apt-pkg/fileutl.h>

#include <cstddef>
#include <memory>
#include <string>

namespace debarchive {

// The raw bytes of an archive: from the file's current position to its end,
// or `limit` bytes of it when a limit is given (all ones: none). A bounded
// input that ends before its limit is cut short.
class RawInput {
public:
    static constexpr unsigned long long kNoLimit = ~0ULL;

    RawInput(FileFd &file, unsigned long long limit) : file_(file), left_(limit), bounded_(limit != kNoLimit) {}

    // Up to size bytes into to; got is 0 at the end. False with the reason
    // on libapt-pkg's error stack.
    bool read(unsigned char *to, size_t size, size_t &got);

private:
    FileFd &file_;
    unsigned long long left_;
    bool bounded_;
};

class Decoder {
public:
    virtual ~Decoder() = default;
    // Up to size decoded bytes into to; got is 0 only at the end of the
    // stream, once the stream has been found whole. False with the reason on
    // libapt-pkg's error stack.
    virtual bool read(unsigned char *to, size_t size, size_t &got) = 0;
    // Whether the bytes come as they are stored: such an archive may end
    // wherever its entries do, while a compressed one is read to its end.
    virtual bool plain() const { return false; }
};

// The decoder of libapt-pkg's compressor `name` ("" reads the input as it
// is), reading from input, which outlives it. Null with an error on
// libapt-pkg's stack for a name that is none of the configured compressors,
// or one this module has no decoder for.
std::unique_ptr<Decoder> make_decoder(const std::string &name, RawInput &input);

}  // namespace debarchive
