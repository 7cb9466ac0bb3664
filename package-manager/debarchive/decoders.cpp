// The decompressors of tar archives, each over its format's own library.
#include "decoders.h"

#include <apt-pkg/aptconfiguration.h>
#include <apt-pkg/error.h>

#include <bzlib.h>
#include <lz4frame.h>
#include <lzma.h>
#include <sched.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace debarchive {

bool RawInput::read(unsigned char *to, size_t size, size_t &got) {
    got = 0;
    if (left_ == 0 || size == 0)
        return true;
    unsigned long long actual = 0;
    if (!file_.Read(to, std::min<unsigned long long>(size, left_), &actual))
        return false;
    if (actual == 0 && bounded_)
        return _error->Error("The archive is cut short: %llu of its bytes are missing", left_);
    got = static_cast<size_t>(actual);
    if (bounded_)
        left_ -= actual;
    return true;
}

namespace {

// The stored bytes themselves.
class PlainDecoder : public Decoder {
public:
    explicit PlainDecoder(RawInput &input) : input_(input) {}
    bool read(unsigned char *to, size_t size, size_t &got) override { return input_.read(to, size, got); }
    bool plain() const override { return true; }

private:
    RawInput &input_;
};

// What the compressed formats share: the raw bytes in a buffer of their
// own, and what may follow the end of a stream.
class CompressedDecoder : public Decoder {
public:
    CompressedDecoder(RawInput &input, const char *format) : input_(input), format_(format) {}

    bool read(unsigned char *to, size_t size, size_t &got) override {
        got = 0;
        if (ended_ || size == 0)
            return true;
        // Until some output comes: a call that neither takes input nor gives
        // output once the input is over means the stream stops short.
        while (got == 0) {
            if (pos_ == len_ && !input_end_ && !refill())
                return false;
            size_t before = pos_;
            bool stream_end = false;
            if (!step(to, size, got, stream_end))
                return false;
            if (stream_end) {
                bool another = false;
                if (!after_stream(another))
                    return false;
                if (!another) {
                    ended_ = true;
                    return true;
                }
                if (!restart())
                    return false;
                continue;
            }
            if (got == 0 && pos_ == before && pos_ == len_ && input_end_)
                return cut_short();
        }
        return true;
    }

    // Sets up the library's decoder; false with an error.
    virtual bool start() = 0;

protected:
    static constexpr size_t kInput = 128 * 1024;

    // Decodes from in_[pos_, len_) into to, advancing pos_; stream_end when
    // the library saw the stream's end (and checked it). False with an error.
    virtual bool step(unsigned char *to, size_t size, size_t &got, bool &stream_end) = 0;
    // Readies the decoder for a stream that follows the one just ended.
    virtual bool restart() = 0;
    // Whether the bytes at in_[pos_] begin another stream of the format
    // (at most kMagic of them are looked at).
    virtual bool starts_stream(const unsigned char *at, size_t available) const = 0;

    bool cut_short() { return _error->Error("The %s stream is cut short", format_); }
    bool damaged(const char *why) { return _error->Error("The %s stream is damaged: %s", format_, why); }
    bool out_of_memory() { return _error->Error("Not enough memory to decompress the %s stream", format_); }
    bool input_end() const { return input_end_; }
    // Whether the raw input may still hold more than kInput bytes: a small
    // stream is not worth starting threads for.
    bool large() const { return !input_end_ && len_ == kInput; }

    std::unique_ptr<unsigned char[]> in_{new unsigned char[kInput]};
    size_t pos_ = 0, len_ = 0;

private:
    static constexpr size_t kMagic = 6;

    bool refill() {
        pos_ = 0;
        if (!input_.read(in_.get(), kInput, len_))
            return false;
        input_end_ = len_ == 0;
        return true;
    }

    // After the end of a stream the input may end, or go on with zero bytes
    // (padding some writers add) and then perhaps another stream of the
    // format, which another then says. Anything else is an error.
    bool after_stream(bool &another) {
        another = false;
        for (;;) {
            while (pos_ < len_ && in_[pos_] == 0)
                ++pos_;
            if (pos_ < len_ || input_end_)
                break;
            if (!refill())
                return false;
        }
        if (pos_ == len_)
            return true;
        // What begins a stream may lie across the end of the buffer.
        if (len_ - pos_ < kMagic && !input_end_) {
            memmove(in_.get(), in_.get() + pos_, len_ - pos_);
            len_ -= pos_;
            pos_ = 0;
            while (len_ < kMagic && !input_end_) {
                size_t got = 0;
                if (!input_.read(in_.get() + len_, kInput - len_, got))
                    return false;
                len_ += got;
                input_end_ = got == 0;
            }
        }
        if (!starts_stream(in_.get() + pos_, len_ - pos_))
            return _error->Error("Unexpected data after the %s stream", format_);
        another = true;
        return true;
    }

    RawInput &input_;
    const char *format_;
    bool input_end_ = false;
    bool ended_ = false;
};

bool has_prefix(const unsigned char *at, size_t available, const char *magic, size_t length) {
    return available >= length && memcmp(at, magic, length) == 0;
}

// zstd and lz4 frames may be followed by skippable frames.
bool skippable_frame(const unsigned char *at, size_t available) {
    return available >= 4 && (at[0] & 0xF0) == 0x50 && memcmp(at + 1, "\x2A\x4D\x18", 3) == 0;
}

class GzipDecoder : public CompressedDecoder {
public:
    explicit GzipDecoder(RawInput &input) : CompressedDecoder(input, "gzip") {}
    ~GzipDecoder() override {
        if (started_)
            inflateEnd(&z_);
    }

    bool start() override {
        // 16 + the window: a gzip wrapper, whose CRC-32 and length inflate checks.
        int done = inflateInit2(&z_, 16 + MAX_WBITS);
        started_ = done == Z_OK;
        return started_ || out_of_memory();
    }

protected:
    bool step(unsigned char *to, size_t size, size_t &got, bool &stream_end) override {
        z_.next_in = in_.get() + pos_;
        z_.avail_in = static_cast<uInt>(len_ - pos_);
        z_.next_out = to + got;
        z_.avail_out = static_cast<uInt>(size - got);
        int done = inflate(&z_, Z_NO_FLUSH);
        pos_ = len_ - z_.avail_in;
        got = size - z_.avail_out;
        switch (done) {
        case Z_STREAM_END:
            stream_end = true;
            return true;
        case Z_OK:
        case Z_BUF_ERROR:  // no progress: more input is needed
            return true;
        case Z_MEM_ERROR:
            return out_of_memory();
        default:
            return damaged(z_.msg != nullptr ? z_.msg : "invalid data");
        }
    }
    bool restart() override { return inflateReset(&z_) == Z_OK || damaged("cannot restart"); }
    bool starts_stream(const unsigned char *at, size_t available) const override {
        return has_prefix(at, available, "\x1f\x8b", 2);
    }

private:
    z_stream z_{};
    bool started_ = false;
};

// Decoding threads: as many as the processors this process may run on, for
// the multi-threaded xz decoder.
uint32_t decoding_threads() {
    cpu_set_t set;
    uint32_t count = sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<uint32_t>(CPU_COUNT(&set))
                                                                  : lzma_cputhreads();
    return std::clamp<uint32_t>(count, 1, 16);
}

class XzDecoder : public CompressedDecoder {
public:
    // alone: the legacy .lzma format, which has no check value and cannot be
    // concatenated, instead of .xz.
    XzDecoder(RawInput &input, bool alone) : CompressedDecoder(input, alone ? "lzma" : "xz"), alone_(alone) {}
    ~XzDecoder() override { lzma_end(&s_); }

    // The decoder is set up with the first input, which tells a small
    // stream from a large one.
    bool start() override { return true; }

protected:
    bool step(unsigned char *to, size_t size, size_t &got, bool &stream_end) override {
        if (!ready_ && !set_up())
            return false;
        s_.next_in = in_.get() + pos_;
        s_.avail_in = len_ - pos_;
        s_.next_out = to + got;
        s_.avail_out = size - got;
        lzma_ret done = lzma_code(&s_, input_end() ? LZMA_FINISH : LZMA_RUN);
        pos_ = len_ - s_.avail_in;
        got = size - s_.avail_out;
        if (done == LZMA_STREAM_END) {
            stream_end = true;
            return true;
        }
        return done == LZMA_OK || failed(done);
    }
    bool restart() override {
        lzma_end(&s_);
        s_ = LZMA_STREAM_INIT;
        ready_ = false;
        return true;
    }
    bool starts_stream(const unsigned char *at, size_t available) const override {
        return !alone_ && has_prefix(at, available, "\xfd" "7zXZ\0", 6);
    }

private:
    bool set_up() {
        lzma_ret done;
        if (alone_) {
            done = lzma_alone_decoder(&s_, UINT64_MAX);
        } else if (!large()) {
            done = lzma_stream_decoder(&s_, UINT64_MAX, 0);
        } else {
            // The threads decode the stream's blocks ahead while the caller
            // writes what came out, as the installer's own decoder does. A
            // stream without block sizes is decoded by one thread, as before.
            lzma_mt options{};
            options.threads = decoding_threads();
            uint64_t memory = lzma_physmem();
            options.memlimit_threading = memory != 0 ? memory / 4 : 1ULL << 30;
            options.memlimit_stop = UINT64_MAX;
            done = lzma_stream_decoder_mt(&s_, &options);
        }
        ready_ = done == LZMA_OK;
        return ready_ || failed(done);
    }

    bool failed(lzma_ret done) {
        switch (done) {
        case LZMA_BUF_ERROR:
            return cut_short();
        case LZMA_MEM_ERROR:
            return out_of_memory();
        case LZMA_MEMLIMIT_ERROR:
            return damaged("it needs more memory than allowed");
        case LZMA_FORMAT_ERROR:
            return damaged("not in the format");
        case LZMA_OPTIONS_ERROR:
            return damaged("unsupported options");
        case LZMA_DATA_ERROR:
            return damaged("corrupt data");
        default:
            return damaged("the decoder failed");
        }
    }

    lzma_stream s_ = LZMA_STREAM_INIT;
    bool alone_;
    bool ready_ = false;
};

class Bzip2Decoder : public CompressedDecoder {
public:
    explicit Bzip2Decoder(RawInput &input) : CompressedDecoder(input, "bzip2") {}
    ~Bzip2Decoder() override {
        if (started_)
            BZ2_bzDecompressEnd(&b_);
    }

    bool start() override {
        started_ = BZ2_bzDecompressInit(&b_, 0, 0) == BZ_OK;
        return started_ || out_of_memory();
    }

protected:
    bool step(unsigned char *to, size_t size, size_t &got, bool &stream_end) override {
        b_.next_in = reinterpret_cast<char *>(in_.get() + pos_);
        b_.avail_in = static_cast<unsigned int>(len_ - pos_);
        b_.next_out = reinterpret_cast<char *>(to + got);
        b_.avail_out = static_cast<unsigned int>(size - got);
        int done = BZ2_bzDecompress(&b_);
        pos_ = len_ - b_.avail_in;
        got = size - b_.avail_out;
        switch (done) {
        case BZ_STREAM_END:
            stream_end = true;
            return true;
        case BZ_OK:
            return true;
        case BZ_MEM_ERROR:
            return out_of_memory();
        default:
            return damaged("corrupt data");
        }
    }
    bool restart() override {
        BZ2_bzDecompressEnd(&b_);
        b_ = bz_stream{};
        return start();
    }
    bool starts_stream(const unsigned char *at, size_t available) const override {
        return has_prefix(at, available, "BZh", 3);
    }

private:
    bz_stream b_{};
    bool started_ = false;
};

// Frames follow one another in one context: the library starts the next
// one itself.
class ZstdDecoder : public CompressedDecoder {
public:
    explicit ZstdDecoder(RawInput &input) : CompressedDecoder(input, "zstd") {}
    ~ZstdDecoder() override { ZSTD_freeDCtx(d_); }

    bool start() override {
        d_ = ZSTD_createDCtx();
        return d_ != nullptr || out_of_memory();
    }

protected:
    bool step(unsigned char *to, size_t size, size_t &got, bool &stream_end) override {
        ZSTD_inBuffer in{in_.get() + pos_, len_ - pos_, 0};
        ZSTD_outBuffer out{to, size, got};
        size_t done = ZSTD_decompressStream(d_, &out, &in);
        pos_ += in.pos;
        got = out.pos;
        if (ZSTD_isError(done))
            return damaged(ZSTD_getErrorName(done));
        // 0: a frame is over and all of it handed out.
        stream_end = done == 0;
        return true;
    }
    bool restart() override { return true; }
    bool starts_stream(const unsigned char *at, size_t available) const override {
        return has_prefix(at, available, "\x28\xb5\x2f\xfd", 4) || skippable_frame(at, available);
    }

private:
    ZSTD_DCtx *d_ = nullptr;
};

class Lz4Decoder : public CompressedDecoder {
public:
    explicit Lz4Decoder(RawInput &input) : CompressedDecoder(input, "lz4") {}
    ~Lz4Decoder() override { LZ4F_freeDecompressionContext(c_); }

    bool start() override {
        return !LZ4F_isError(LZ4F_createDecompressionContext(&c_, LZ4F_VERSION)) || out_of_memory();
    }

protected:
    bool step(unsigned char *to, size_t size, size_t &got, bool &stream_end) override {
        size_t out = size - got, in = len_ - pos_;
        size_t done = LZ4F_decompress(c_, to + got, &out, in_.get() + pos_, &in, nullptr);
        pos_ += in;
        got += out;
        if (LZ4F_isError(done))
            return damaged(LZ4F_getErrorName(done));
        stream_end = done == 0;
        return true;
    }
    bool restart() override { return true; }
    bool starts_stream(const unsigned char *at, size_t available) const override {
        return has_prefix(at, available, "\x04\x22\x4d\x18", 4) || skippable_frame(at, available);
    }

private:
    LZ4F_dctx *c_ = nullptr;
};

std::unique_ptr<CompressedDecoder> compressed_decoder(const std::string &name, RawInput &input) {
    if (name == "gzip")
        return std::make_unique<GzipDecoder>(input);
    if (name == "xz" || name == "lzma")
        return std::make_unique<XzDecoder>(input, name == "lzma");
    if (name == "bzip2")
        return std::make_unique<Bzip2Decoder>(input);
    if (name == "zstd")
        return std::make_unique<ZstdDecoder>(input);
    if (name == "lz4")
        return std::make_unique<Lz4Decoder>(input);
    return nullptr;
}

}  // namespace

std::unique_ptr<Decoder> make_decoder(const std::string &name, RawInput &input) {
    if (name.empty())
        return std::make_unique<PlainDecoder>(input);
    const auto compressors = APT::Configuration::getCompressors(true);
    if (std::none_of(compressors.begin(), compressors.end(), [&](const auto &c) { return c.Name == name; })) {
        _error->Error("No configured compressor is named '%s'", name.c_str());
        return nullptr;
    }
    // libapt-pkg's name for "no compression".
    if (name == ".")
        return std::make_unique<PlainDecoder>(input);
    std::unique_ptr<CompressedDecoder> decoder = compressed_decoder(name, input);
    if (decoder == nullptr) {
        _error->Error("Archives compressed with '%s' cannot be read here", name.c_str());
        return nullptr;
    }
    if (!decoder->start())
        return nullptr;
    return decoder;
}

}  // namespace debarchive
