// The fields of a tar header block and the records of pax extended headers,
// read strictly: a numeric field holds octal digits or a base-256 number and
// nothing else, so that a damaged header is an error instead of a guess.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace debarchive::tar {

inline constexpr size_t kBlock = 512;

struct Field {
    size_t offset, width;
};

inline constexpr Field kName{0, 100};
inline constexpr Field kMode{100, 8};
inline constexpr Field kUid{108, 8};
inline constexpr Field kGid{116, 8};
inline constexpr Field kSize{124, 12};
inline constexpr Field kMtime{136, 12};
inline constexpr Field kChecksum{148, 8};
inline constexpr size_t kType = 156;
inline constexpr Field kLinkName{157, 100};
inline constexpr Field kDevMajor{329, 8};
inline constexpr Field kDevMinor{337, 8};
// POSIX ustar only: what goes before the name, with a slash between.
inline constexpr Field kPrefix{345, 155};
// The same place in a star header, which keeps times after it.
inline constexpr Field kStarPrefix{345, 131};
// Old GNU headers keep the map of a sparse file there instead: four
// (offset, size) pairs, a flag for extension blocks, the real size.
inline constexpr size_t kGnuSparse = 386;
inline constexpr size_t kGnuSparseEntries = 4;
inline constexpr size_t kGnuIsExtended = 482;
inline constexpr Field kGnuRealSize{483, 12};
// An extension block holds 21 more pairs and the same flag.
inline constexpr size_t kExtensionEntries = 21;
inline constexpr size_t kExtensionIsExtended = 504;

// The value of a numeric field: octal digits, possibly between spaces and
// ending in NUL (a blank field is 0), or a big-endian base-256 number when
// the first byte's top bit is set (0xff: a negative one). False for anything
// else.
bool number(const unsigned char *header, Field field, __int128 &value);

// Whether the header's checksum field holds the sum of its bytes (the field
// itself counted as spaces), taken unsigned or, as some old writers did,
// signed.
bool checksum_matches(const unsigned char *header);

bool all_zero(const unsigned char *block);

// A text field up to its first NUL.
std::string_view text(const unsigned char *header, Field field);

enum class Format { V7, Ustar, Star, Gnu };
Format format(const unsigned char *header);

struct Record {
    std::string key, value;
};

// The "length key=value\n" records of a pax header's data, appended to out
// in order. False when the data is not such records (NUL padding after the
// last one aside).
bool pax_records(std::string_view data, std::vector<Record> &out);

// Decimal digits alone, fitting 64 bits.
bool decimal(std::string_view text, unsigned long long &value);

// A pax time: an optional minus, digits and an optional fraction, which is
// dropped (rounding towards the past).
bool pax_time(std::string_view text, long long &value);

}  // namespace debarchive::tar
