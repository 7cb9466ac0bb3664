// Reading tar header fields and pax records.
#include "tarheader.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace debarchive::tar {

// Turns the raw bytes of a header block and the text of pax records into numbers, names and
// key/value pairs, keeping no state between calls. Malformed input is reported only by a false
// return, and the output may already be partly written by then. Callers must pass a whole 512-byte
// block, since field offsets are not checked. The checksum test reads its stored sum through
// number(), while pax lengths and times go through decimal(). Test for a zero block before the
// checksum: its field reads as 0, but the eight assumed spaces sum to 256.
bool number(const unsigned char *header, Field field, __int128 &value) {
    const unsigned char *at = header + field.offset;
    const unsigned char *end = at + field.width;
    value = 0;
    if (*at & 0x80) {
        // Base-256: the remaining bytes big-endian; 0xff marks the value as
        // negative, taken as the two's complement of those bytes. Fields are
        // at most 12 bytes, so 88 bits hold every one.
        if (*at != 0x80 && *at != 0xff)
            return false;
        bool negative = *at == 0xff;
        for (const unsigned char *p = at + 1; p < end; ++p)
            value = value << 8 | *p;
        // Seven 0xff bytes after the marker read as 2^56 - 1; subtracting 2^56 gives -1.
        if (negative)
            value -= static_cast<__int128>(1) << (8 * (field.width - 1));
        return true;
    }
    while (at < end && *at == ' ')
        ++at;
    while (at < end && *at >= '0' && *at <= '7')
        value = value << 3 | (*at++ - '0');
    while (at < end && *at == ' ')
        ++at;
    // Bytes after a NUL are not looked at, but a digit such as '8' stops the octal loop and fails
    // here.
    return at == end || *at == '\0';
}

bool checksum_matches(const unsigned char *header) {
    __int128 stored;
    if (!number(header, kChecksum, stored) || stored < 0)
        return false;
    long unsigned_sum = 0, signed_sum = 0;
    for (size_t i = 0; i < kBlock; ++i) {
        bool in_field = i >= kChecksum.offset && i < kChecksum.offset + kChecksum.width;
        unsigned char byte = in_field ? ' ' : header[i];
        unsigned_sum += byte;
        // The sums differ only for bytes of 0x80 and up: 0xe9 adds 233 to one and -23 to the
        // other.
        signed_sum += static_cast<signed char>(byte);
    }
    return stored == unsigned_sum || stored == signed_sum;
}

bool all_zero(const unsigned char *block) {
    return std::all_of(block, block + kBlock, [](unsigned char c) { return c == 0; });
}

std::string_view text(const unsigned char *header, Field field) {
    const char *at = reinterpret_cast<const char *>(header + field.offset);
    return std::string_view(at, strnlen(at, field.width));
}

Format format(const unsigned char *header) {
    if (memcmp(header + 257, "ustar  \0", 8) == 0)
        return Format::Gnu;
    if (memcmp(header + 257, "ustar\0", 6) != 0)
        return Format::V7;
    // Star has to be told apart because its prefix field is shorter, 131 bytes instead of 155.
    return memcmp(header + 508, "tar\0", 4) == 0 ? Format::Star : Format::Ustar;
}

bool decimal(std::string_view text, unsigned long long &value) {
    if (text.empty())
        return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        unsigned digit = static_cast<unsigned>(c - '0');
        // Tested before multiplying, so value cannot wrap: after 1844674407370955161 a 5 still
        // fits, a 6 is refused.
        if (value > (std::numeric_limits<unsigned long long>::max() - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    return true;
}

bool pax_time(std::string_view text, long long &value) {
    bool negative = !text.empty() && text.front() == '-';
    if (negative)
        text.remove_prefix(1);
    size_t point = text.find('.');
    std::string_view whole = text.substr(0, point), fraction;
    if (point != std::string_view::npos)
        fraction = text.substr(point + 1);
    unsigned long long seconds;
    if (!decimal(whole, seconds) || seconds > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
        return false;
    if (!std::all_of(fraction.begin(), fraction.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    bool has_fraction = std::any_of(fraction.begin(), fraction.end(), [](char c) { return c != '0'; });
    value = static_cast<long long>(seconds);
    // "-1.5" becomes -2 and "-1.0" stays -1. The largest accepted seconds value, less one more,
    // still fits a long long.
    if (negative)
        value = -value - (has_fraction ? 1 : 0);
    return true;
}

bool pax_records(std::string_view data, std::vector<Record> &out) {
    while (!data.empty()) {
        if (data.front() == '\0')
            return std::all_of(data.begin(), data.end(), [](char c) { return c == '\0'; });
        // The length counts the whole record: its own digits, the space,
        // the key, '=', the value and the newline.
        size_t space = data.find(' ');
        unsigned long long length;
        // The last test keeps the record non-empty, so the subtraction below cannot wrap and
        // back() is valid.
        if (space == std::string_view::npos || !decimal(data.substr(0, space), length) || length > data.size() ||
            length <= space + 1)
            return false;
        std::string_view record = data.substr(space + 1, length - space - 1);
        size_t equals = record.find('=');
        if (record.back() != '\n' || equals == std::string_view::npos || equals == 0)
            return false;
        // For "11 path=ab\n" the record is 8 bytes with '=' at 4, leaving a 2-byte value. Later
        // '=' signs stay in the value.
        out.push_back({std::string(record.substr(0, equals)),
                       std::string(record.substr(equals + 1, record.size() - equals - 2))});
        data.remove_prefix(length);
    }
    return true;
}

}  // namespace debarchive::tar
