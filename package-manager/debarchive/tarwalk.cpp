// Walking a tar archive: ustar, GNU and pax headers, GNU and pax sparse
// files, over any of the decoders.
#include "tarwalk.h"

#include <apt-pkg/error.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "decoders.h"
#include "tarheader.h"

namespace debarchive {

namespace {

using Item = pkgDirStream::Item;
using tar::kBlock;

constexpr size_t kBuffer = 256 * 1024;
// GNU long names and pax headers are held whole: more than this is no name.
constexpr unsigned long long kMetadataLimit = 1 << 20;
// The map a pax 1.0 sparse file begins its data with.
constexpr unsigned long long kSparseMapLimit = 16 << 20;
constexpr __int128 kIdLimit = std::numeric_limits<uint32_t>::max();
constexpr __int128 kSizeLimit = std::numeric_limits<long long>::max();

enum class Flow { Done, Failed, Stopped };

unsigned long long padding_of(unsigned long long size) { return (kBlock - size % kBlock) % kBlock; }

// The decoded stream, taken a header block or a run of data at a time.
class Blocks {
public:
    explicit Blocks(Decoder &decoder) : decoder_(decoder) {}

    // The next block: at_end when the stream ends right before it; an error
    // when it ends inside it.
    bool block(const unsigned char *&at, bool &at_end) {
        at_end = false;
        if (len_ - pos_ < kBlock) {
            memmove(buffer_.get(), buffer_.get() + pos_, len_ - pos_);
            len_ -= pos_;
            pos_ = 0;
            while (len_ < kBlock && !end_)
                if (!more())
                    return false;
            if (len_ == 0) {
                at_end = true;
                return true;
            }
            if (len_ < kBlock)
                return _error->Error("The tar archive ends inside a header block, at byte %llu", offset_ + len_);
        }
        at = buffer_.get() + pos_;
        pos_ += kBlock;
        offset_ += kBlock;
        return true;
    }

    // size bytes, handed to sink(data, length) piece by piece as they come.
    // Failed when the stream ends first (the entry is named in the
    // message), Stopped when sink returned false.
    template <class Sink>
    Flow data(unsigned long long size, const char *name, Sink sink) {
        while (size > 0) {
            if (pos_ == len_) {
                pos_ = len_ = 0;
                if (!more())
                    return Flow::Failed;
                if (len_ == 0) {
                    _error->Error("The tar archive ends inside the data of %s", name);
                    return Flow::Failed;
                }
            }
            size_t piece = static_cast<size_t>(std::min<unsigned long long>(size, len_ - pos_));
            const unsigned char *at = buffer_.get() + pos_;
            pos_ += piece;
            offset_ += piece;
            size -= piece;
            if (!sink(at, piece))
                return Flow::Stopped;
        }
        return Flow::Done;
    }

    // Data that nothing keeps: read all the same, never skipped, so that an
    // archive cut short is found.
    bool skip(unsigned long long size, const char *name) {
        return data(size, name, [](const unsigned char *, size_t) { return true; }) == Flow::Done;
    }

    // Reads to the end of the stream, so that the decoder checks all of it.
    bool drain() {
        for (;;) {
            pos_ = len_ = 0;
            if (!more())
                return false;
            if (len_ == 0)
                return true;
        }
    }

    unsigned long long offset() const { return offset_; }

private:
    // Appends what the decoder gives next; end_ once it gives nothing.
    bool more() {
        size_t got = 0;
        if (!decoder_.read(buffer_.get() + len_, kBuffer - len_, got))
            return false;
        len_ += got;
        end_ = got == 0;
        return true;
    }

    Decoder &decoder_;
    std::unique_ptr<unsigned char[]> buffer_{new unsigned char[kBuffer]};
    size_t pos_ = 0, len_ = 0;
    bool end_ = false;
    unsigned long long offset_ = 0;
};

// A run of a sparse file's data: where it goes in the file, and its size.
struct Segment {
    unsigned long long offset, size;
};

// One walk: the metadata headers that describe the entry after them, and
// the entry being handed over.
class Walk {
public:
    Walk(Blocks &blocks, pkgDirStream &stream, bool plain) : blocks_(blocks), stream_(stream), plain_(plain) {}

    bool run() {
        for (bool first = true;; first = false) {
            const unsigned char *at = nullptr;
            bool at_end = false;
            if (!blocks_.block(at, at_end))
                return false;
            if (at_end) {
                if (first)
                    return _error->Error("The tar archive is empty");
                return !pending_ || dangling();
            }
            if (tar::all_zero(at)) {
                if (pending_)
                    return dangling();
                // The end of the archive. What a compressed stream holds
                // after it is read all the same, for its decompressor to
                // check the stream whole.
                return plain_ || blocks_.drain();
            }
            unsigned char header[kBlock];
            memcpy(header, at, kBlock);
            unsigned long long where = blocks_.offset() - kBlock;
            if (!tar::checksum_matches(header))
                return _error->Error("The tar header at byte %llu is damaged: its checksum does not match", where);
            if (!header_block(header))
                return false;
        }
    }

private:
    bool dangling() {
        return _error->Error("The tar archive ends after a header that describes an entry which never comes");
    }

    bool header_block(const unsigned char *header) {
        char type = static_cast<char>(header[tar::kType]);
        switch (type) {
        case 'L':
            return metadata(header, "long name", [&](std::string &data) { return long_text(data, long_name_); });
        case 'K':
            return metadata(header, "long link", [&](std::string &data) { return long_text(data, long_link_); });
        case 'x':
        case 'X':  // the same, as Solaris writes it
            return metadata(header, "pax header", [&](std::string &data) {
                return tar::pax_records(data, pax_) || damaged_pax();
            });
        case 'g':
            return global(header);
        case 'V': {  // a volume label, which names no file
            unsigned long long size = 0;
            if (!metadata_size(header, "volume label", size) || !blocks_.skip(size + padding_of(size), "a label"))
                return false;
            clear_pending();
            return true;
        }
        case 'M':
            return _error->Error("The tar archive continues a file from another volume, which cannot be read");
        default:
            return entry(header, type);
        }
    }

    bool damaged_pax() { return _error->Error("A pax header of the tar archive is damaged"); }

    // GNU long names end at their first NUL; an empty one is a name too.
    static bool long_text(std::string &data, std::optional<std::string> &out) {
        data.resize(strnlen(data.data(), data.size()));
        out = std::move(data);
        return true;
    }

    bool metadata_size(const unsigned char *header, const char *what, unsigned long long &size) {
        __int128 value;
        if (!tar::number(header, tar::kSize, value) || value < 0 || value > static_cast<__int128>(kMetadataLimit))
            return _error->Error("The size of a %s in the tar archive is damaged or too large", what);
        size = static_cast<unsigned long long>(value);
        return true;
    }

    // A header whose data describes the entry after it: read whole, then
    // handed to take.
    template <class Take>
    bool metadata(const unsigned char *header, const char *what, Take take) {
        unsigned long long size = 0;
        if (!metadata_size(header, what, size))
            return false;
        std::string data;
        data.reserve(static_cast<size_t>(size));
        Flow read = blocks_.data(size, what, [&](const unsigned char *at, size_t length) {
            data.append(reinterpret_cast<const char *>(at), length);
            return true;
        });
        if (read != Flow::Done || !blocks_.skip(padding_of(size), what))
            return false;
        pending_ = true;
        return take(data);
    }

    // A global pax header: its records hold for every later entry, and an
    // empty value takes the key back.
    bool global(const unsigned char *header) {
        std::vector<tar::Record> records;
        bool pending = pending_;
        if (!metadata(header, "global pax header",
                      [&](std::string &data) { return tar::pax_records(data, records) || damaged_pax(); }))
            return false;
        pending_ = pending;
        for (auto &record : records) {
            std::erase_if(global_, [&](const tar::Record &held) { return held.key == record.key; });
            if (!record.value.empty())
                global_.push_back(std::move(record));
        }
        return true;
    }

    // The value the entry's own pax headers give key (their last record of
    // it), or the global one. An empty value means the header's own field.
    const std::string *pax(std::string_view key) const {
        bool masked = false;
        if (const std::string *own = own_pax(key, masked))
            return own;
        return masked ? nullptr : global_pax(key);
    }

    const std::string *own_pax(std::string_view key, bool &masked) const {
        for (auto it = pax_.rbegin(); it != pax_.rend(); ++it) {
            if (it->key == key) {
                masked = it->value.empty();
                return masked ? nullptr : &it->value;
            }
        }
        return nullptr;
    }

    // A size is the entry's own: a global one is ignored.
    const std::string *global_pax(std::string_view key) const {
        if (key == "size")
            return nullptr;
        for (const auto &record : global_)
            if (record.key == key)
                return &record.value;
        return nullptr;
    }

    void clear_pending() {
        pending_ = false;
        long_name_.reset();
        long_link_.reset();
        pax_.clear();
    }

    bool bad_field(const char *field) {
        return _error->Error("The tar header of %s is damaged: its %s is not a valid number", name_.c_str(), field);
    }

    bool refused_field(const char *what) {
        return _error->Error("The tar header of %s gives %s", name_.c_str(), what);
    }

    // A numeric field, or the pax record that stands for it.
    bool field(const unsigned char *header, tar::Field place, const char *key, const char *what, __int128 &value) {
        if (const std::string *text = pax(key)) {
            unsigned long long number;
            if (!tar::decimal(*text, number))
                return bad_field(what);
            value = number;
            return true;
        }
        return tar::number(header, place, value) || bad_field(what);
    }

    bool id(const unsigned char *header, tar::Field place, const char *key, const char *what, unsigned long &out) {
        __int128 value;
        if (!field(header, place, key, what, value))
            return false;
        if (value < 0)
            return refused_field(std::string("a negative ").append(what).c_str());
        if (value > kIdLimit)
            return refused_field(std::string("a ").append(what).append(" out of range").c_str());
        out = static_cast<unsigned long>(value);
        return true;
    }

    // A name comes from the entry's own pax header, else a GNU long name,
    // else a global pax header, else the header itself (with the ustar
    // prefix, in headers that have one).
    bool names(const unsigned char *header, char type) {
        bool masked = false;
        const std::string *path = own_pax("path", masked);
        if (path == nullptr && !masked && !long_name_)
            path = global_pax("path");
        if (path != nullptr) {
            name_ = *path;
        } else if (long_name_) {
            name_ = *long_name_;
        } else {
            name_ = tar::text(header, tar::kName);
            tar::Format format = tar::format(header);
            // An old GNU sparse header keeps its map where the prefix is.
            if ((format == tar::Format::Ustar || format == tar::Format::Star) && type != 'S') {
                std::string_view prefix =
                    tar::text(header, format == tar::Format::Star ? tar::kStarPrefix : tar::kPrefix);
                if (!prefix.empty())
                    name_ = std::string(prefix).append("/").append(name_);
            }
        }
        if (const std::string *real = pax("GNU.sparse.name"))
            name_ = *real;
        masked = false;
        const std::string *link = own_pax("linkpath", masked);
        if (link == nullptr && !masked && !long_link_)
            link = global_pax("linkpath");
        if (link != nullptr)
            link_ = *link;
        else if (long_link_)
            link_ = *long_link_;
        else
            link_ = tar::text(header, tar::kLinkName);
        // A NUL would cut the name short where the file system reads it.
        if (name_.find('\0') != std::string::npos || link_.find('\0') != std::string::npos)
            return damaged_pax();
        if (name_.size() > 2 && name_.compare(0, 2, "./") == 0)
            name_.erase(0, 2);
        return true;
    }

    bool entry(const unsigned char *header, char type) {
        if (!names(header, type))
            return false;
        Item item{};
        __int128 mode, size, mtime;
        if (!tar::number(header, tar::kMode, mode) || mode < 0 || mode > kIdLimit)
            return bad_field("mode");
        item.Mode = static_cast<unsigned long>(mode);
        if (!id(header, tar::kUid, "uid", "user id", item.UID) || !id(header, tar::kGid, "gid", "group id", item.GID))
            return false;
        if (!field(header, tar::kSize, "size", "size", size))
            return false;
        if (size < 0 || size > kSizeLimit)
            return refused_field("a negative or impossible size");
        if (const std::string *text = pax("mtime")) {
            long long seconds;
            if (!tar::pax_time(*text, seconds))
                return bad_field("time");
            mtime = seconds;
        } else if (!tar::number(header, tar::kMtime, mtime)) {
            return bad_field("time");
        }
        if (mtime < std::numeric_limits<long long>::min() || mtime > std::numeric_limits<long long>::max())
            return refused_field("a time out of range");
        // A negative time stays negative: MTime holds its two's complement.
        item.MTime = static_cast<unsigned long>(static_cast<long long>(mtime));

        stored_ = static_cast<unsigned long long>(size);
        sparse_ = false;
        map_.clear();
        if (!kind(header, type, item))
            return false;
        if (type == 'S' && !gnu_sparse_map(header, item))
            return false;
        if (type != 'S' && item.Type == Item::File && !pax_sparse_map(item))
            return false;
        clear_pending();
        item.Name = name_.data();
        item.LinkTarget = link_.data();
        return hand_over(item);
    }

    // The entry's kind; devices get their numbers. Unknown kinds are read
    // as regular files, as other tar readers do.
    bool kind(const unsigned char *header, char type, Item &item) {
        switch (type) {
        case '0':
        case '7':  // contiguous: a regular file to everyone else
        case 'S':
            item.Type = Item::File;
            break;
        case '\0':
            // Old archives mark directories only by a trailing slash.
            item.Type = !name_.empty() && name_.back() == '/' ? Item::Directory : Item::File;
            break;
        case '1':
            item.Type = Item::HardLink;
            break;
        case '2':
            item.Type = Item::SymbolicLink;
            break;
        case '3':
        case '4': {
            item.Type = type == '3' ? Item::CharDevice : Item::BlockDevice;
            __int128 major, minor;
            if (!tar::number(header, tar::kDevMajor, major) || !tar::number(header, tar::kDevMinor, minor))
                return bad_field("device number");
            if (major < 0 || minor < 0 || major > kIdLimit || minor > kIdLimit)
                return refused_field("a device number out of range");
            item.Major = static_cast<unsigned long>(major);
            item.Minor = static_cast<unsigned long>(minor);
            break;
        }
        case '5':
        case 'D':  // a GNU dump directory: its data lists what it held
            item.Type = Item::Directory;
            break;
        case '6':
            item.Type = Item::FIFO;
            break;
        default:
            if (isprint(static_cast<unsigned char>(type)))
                _error->Warning("Reading %s, of the unknown tar type '%c', as a regular file", name_.c_str(), type);
            else
                _error->Warning("Reading %s, of the unknown tar type %u, as a regular file", name_.c_str(),
                                static_cast<unsigned char>(type));
            item.Type = Item::File;
            break;
        }
        return true;
    }

    bool unreadable_sparse() {
        return _error->Error("The sparse file %s cannot be read faithfully: its map is damaged", name_.c_str());
    }

    // The map holds runs in order, apart, inside the real size, and as much
    // data as is stored.
    bool check_map(unsigned long long real_size) {
        unsigned long long end = 0, total = 0;
        for (const Segment &segment : map_) {
            if (segment.offset < end || segment.offset > real_size || segment.size > real_size - segment.offset)
                return unreadable_sparse();
            end = segment.offset + segment.size;
            total += segment.size;
        }
        if (total != stored_)
            return unreadable_sparse();
        sparse_ = true;
        return true;
    }

    // Runs kept in 24-byte (offset, size) pairs; an empty offset ends them.
    bool gnu_pairs(const unsigned char *block, size_t first, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            size_t at = first + i * 24;
            if (block[at] == '\0')
                return true;
            __int128 offset, size;
            if (!tar::number(block, {at, 12}, offset) || !tar::number(block, {at + 12, 12}, size) || offset < 0 ||
                size < 0 || offset > kSizeLimit || size > kSizeLimit)
                return unreadable_sparse();
            map_.push_back({static_cast<unsigned long long>(offset), static_cast<unsigned long long>(size)});
        }
        return true;
    }

    // An old GNU sparse file: its map is in the header and the extension
    // blocks that follow it, before the data.
    bool gnu_sparse_map(const unsigned char *header, Item &item) {
        if (!gnu_pairs(header, tar::kGnuSparse, tar::kGnuSparseEntries))
            return false;
        for (bool extended = header[tar::kGnuIsExtended] != 0; extended;) {
            const unsigned char *block = nullptr;
            bool at_end = false;
            if (!blocks_.block(block, at_end))
                return false;
            if (at_end)
                return _error->Error("The tar archive ends inside the map of %s", name_.c_str());
            if (!gnu_pairs(block, 0, tar::kExtensionEntries))
                return false;
            extended = block[tar::kExtensionIsExtended] != 0;
        }
        __int128 real;
        if (!tar::number(header, tar::kGnuRealSize, real) || real < 0 || real > kSizeLimit)
            return unreadable_sparse();
        item.Size = static_cast<unsigned long long>(real);
        return check_map(item.Size);
    }

    bool pax_number(const char *key, unsigned long long &value) {
        const std::string *text = pax(key);
        return text != nullptr && tar::decimal(*text, value);
    }

    // A pax sparse file, in any of GNU's three versions: 0.0 repeats
    // offset and size records, 0.1 lists them in one map record, 1.0 puts
    // the map at the start of the data.
    bool pax_sparse_map(Item &item) {
        bool sparse = std::any_of(pax_.begin(), pax_.end(),
                                  [](const tar::Record &r) { return r.key.compare(0, 11, "GNU.sparse.") == 0; });
        if (!sparse) {
            item.Size = stored_;
            return true;
        }
        unsigned long long real = 0;
        const std::string *major = pax("GNU.sparse.major");
        if (major != nullptr) {
            const std::string *minor = pax("GNU.sparse.minor");
            if (*major != "1" || minor == nullptr || *minor != "0" || !pax_number("GNU.sparse.realsize", real) ||
                !map_in_data())
                return unreadable_sparse();
        } else if (const std::string *map = pax("GNU.sparse.map")) {
            if (!pax_number("GNU.sparse.size", real) || !listed_map(*map))
                return unreadable_sparse();
        } else {
            if (!pax_number("GNU.sparse.size", real) || !recorded_map())
                return unreadable_sparse();
        }
        unsigned long long count;
        if (pax("GNU.sparse.numblocks") != nullptr && (!pax_number("GNU.sparse.numblocks", count) ||
                                                       count != map_.size()))
            return unreadable_sparse();
        item.Size = real;
        return check_map(real);
    }

    bool add_run(std::string_view offset, std::string_view size) {
        unsigned long long o, s;
        if (!tar::decimal(offset, o) || !tar::decimal(size, s))
            return false;
        map_.push_back({o, s});
        return true;
    }

    bool recorded_map() {
        std::string_view offset;
        bool have_offset = false;
        for (const auto &record : pax_) {
            if (record.key == "GNU.sparse.offset") {
                if (have_offset)
                    return false;
                offset = record.value;
                have_offset = true;
            } else if (record.key == "GNU.sparse.numbytes") {
                if (!have_offset || !add_run(offset, record.value))
                    return false;
                have_offset = false;
            }
        }
        return !have_offset;
    }

    bool listed_map(std::string_view list) {
        std::vector<std::string_view> numbers;
        for (size_t start = 0;;) {
            size_t comma = list.find(',', start);
            numbers.push_back(list.substr(start, comma - start));
            if (comma == std::string_view::npos)
                break;
            start = comma + 1;
        }
        if (numbers.size() % 2 != 0)
            return false;
        for (size_t i = 0; i < numbers.size(); i += 2)
            if (!add_run(numbers[i], numbers[i + 1]))
                return false;
        return true;
    }

    // The 1.0 map: decimal lines, the count of runs and then each run's
    // offset and size, filling whole blocks at the start of the data.
    bool map_in_data() {
        std::string text;
        std::vector<std::string_view> lines;
        unsigned long long count = 0;
        for (;;) {
            if (stored_ < kBlock || text.size() >= kSparseMapLimit)
                return false;
            if (blocks_.data(kBlock, name_.c_str(), [&](const unsigned char *at, size_t length) {
                    text.append(reinterpret_cast<const char *>(at), length);
                    return true;
                }) != Flow::Done)
                return false;
            stored_ -= kBlock;
            lines.clear();
            for (size_t start = 0, newline; (newline = text.find('\n', start)) != std::string::npos;
                 start = newline + 1)
                lines.push_back(std::string_view(text).substr(start, newline - start));
            if (lines.empty())
                continue;
            if (!tar::decimal(lines[0], count) || count > kSparseMapLimit)
                return false;
            if (lines.size() >= 1 + 2 * count)
                break;
        }
        for (unsigned long long i = 0; i < count; ++i)
            if (!add_run(lines[1 + 2 * i], lines[2 + 2 * i]))
                return false;
        return true;
    }

    bool hand_over(Item &item) {
        bool file = item.Type == Item::File;
        if (!file)
            item.Size = 0;
        int fd = -1;
        if (!stream_.DoItem(item, fd))
            return false;
        Flow read = Flow::Done;
        if (file && fd == -2) {
            unsigned long long position = 0;
            auto process = [&](const unsigned char *at, size_t length) {
                bool taken = stream_.Process(item, at, length, position);
                position += length;
                return taken;
            };
            if (sparse_) {
                for (const Segment &segment : map_) {
                    position = segment.offset;
                    if ((read = blocks_.data(segment.size, item.Name, process)) != Flow::Done)
                        break;
                }
            } else {
                read = blocks_.data(stored_, item.Name, process);
            }
        } else if (!blocks_.skip(stored_, item.Name)) {
            read = Flow::Failed;
        }
        if (read == Flow::Done && !blocks_.skip(padding_of(stored_), item.Name))
            read = Flow::Failed;
        if (read != Flow::Done) {
            stream_.Fail(item, fd);
            return false;
        }
        return stream_.FinishedFile(item, fd);
    }

    Blocks &blocks_;
    pkgDirStream &stream_;
    bool plain_;
    // What metadata headers said of the entry to come.
    bool pending_ = false;
    std::optional<std::string> long_name_, long_link_;
    std::vector<tar::Record> pax_;
    std::vector<tar::Record> global_;
    // The entry being handed over.
    std::string name_, link_;
    unsigned long long stored_ = 0;  // bytes of data it has in the archive
    bool sparse_ = false;
    std::vector<Segment> map_;
};

}  // namespace

bool TarReader::Go(pkgDirStream &stream) {
    RawInput input(file_, limit_);
    std::unique_ptr<Decoder> decoder = make_decoder(comp_, input);
    if (decoder == nullptr)
        return false;
    Blocks blocks(*decoder);
    return Walk(blocks, stream, decoder->plain()).run();
}

}  // namespace debarchive
