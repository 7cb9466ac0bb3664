#include "field_cache.h"

#include "reader.h"

#include <stdint.h>
#include <string.h>

namespace reader {

namespace {

// Two-way sets: a newcomer replaces the less recently used way of its set, so
// the tables never grow whatever a journal holds.
constexpr size_t item_sets = 512;
constexpr size_t name_slots = 256;
// Longer values are made afresh each time rather than kept alive here.
constexpr size_t longest_cached_value = 256;
constexpr size_t longest_cached_name = 64;

struct ItemWay {
    const char *address;  // only a hint: the bytes are always compared
    PyObject *name;       // strong references, or null for an empty way
    PyObject *value;
};

// A set fits a cache line. An item is cached only on its second miss in a
// row at its set (the candidate), so that values that never come back (most
// messages, timestamps) pass by without evicting those that do.
struct alignas(64) ItemSet {
    ItemWay ways[2];
    const char *candidate;
    uint32_t candidate_length;
    uint8_t older;  // the way to replace next
};
static_assert(sizeof(ItemSet) == 64);

struct NameSlot {
    size_t length;
    char text[longest_cached_name];
    PyObject *str;
};

ItemSet items[item_sets];
NameSlot names[name_slots];

size_t item_set_of(const char *address, size_t length) {
    uint64_t h = ((uint64_t)(uintptr_t)address ^ ((uint64_t)length << 48)) * 0x9E3779B97F4A7C15ull;
    return (size_t)(h >> 55) & (item_sets - 1);
}

size_t name_slot_of(const char *text, size_t length) {
    uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (size_t i = 0; i < length; i++)
        h = (h ^ (unsigned char)text[i]) * 1099511628211ull;
    return (size_t)(h ^ (h >> 32)) & (name_slots - 1);
}

// The first and the last sizeof(Word) bytes of a and b agree (n at least
// that, at most twice that: the two loads overlap rather than run past n).
template <typename Word>
inline bool same_ends(const char *a, const char *b, size_t n) {
    Word a0, b0, a1, b1;
    memcpy(&a0, a, sizeof a0);
    memcpy(&b0, b, sizeof b0);
    memcpy(&a1, a + n - sizeof a1, sizeof a1);
    memcpy(&b1, b + n - sizeof b1, sizeof b1);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

// memcmp(a, b, n) == 0 without a library call for the short names and values
// that fill most entries.
inline bool same_bytes(const char *a, const char *b, size_t n) {
    if (n > 16)
        return memcmp(a, b, n) == 0;
    if (n >= 8)
        return same_ends<uint64_t>(a, b, n);
    if (n >= 4)
        return same_ends<uint32_t>(a, b, n);
    for (size_t i = 0; i < n; i++)
        if (a[i] != b[i])
            return false;
    return true;
}

PyObject *name_of(const char *text, size_t length) {
    if (length > longest_cached_name)
        return PyUnicode_DecodeUTF8(text, (Py_ssize_t)length, nullptr);
    NameSlot &slot = names[name_slot_of(text, length)];
    if (slot.str && slot.length == length && same_bytes(slot.text, text, length))
        return Py_NewRef(slot.str);
    PyObject *str = PyUnicode_DecodeUTF8(text, (Py_ssize_t)length, nullptr);
    if (!str)
        return nullptr;
    Py_XSETREF(slot.str, Py_NewRef(str));
    slot.length = length;
    memcpy(slot.text, text, length);
    return str;
}

// The cached name holds no '=' (it was cut at the first one), so an item
// equal to name, '=' and the cached value has its first '=' in the same place.
bool matches(const ItemWay &way, const char *item, size_t length) {
    if (way.address != item || !way.name)
        return false;
    // Only ASCII names are kept (see field_objects): their characters are
    // their UTF-8 bytes.
    size_t name_length = (size_t)PyUnicode_GET_LENGTH(way.name);
    size_t value_length = (size_t)PyBytes_GET_SIZE(way.value);
    return name_length + 1 + value_length == length && item[name_length] == '=' &&
           same_bytes(static_cast<const char *>(PyUnicode_DATA(way.name)), item, name_length) &&
           same_bytes(PyBytes_AS_STRING(way.value), item + name_length + 1, value_length);
}

}  // namespace

void forget_items() noexcept {
    for (ItemSet &set : items) {
        for (ItemWay &way : set.ways) {
            Py_CLEAR(way.name);
            Py_CLEAR(way.value);
            way.address = nullptr;
        }
        set.candidate = nullptr;
    }
}

bool field_objects(const char *item, size_t length, PyObject **name, PyObject **value) {
    ItemSet &set = items[item_set_of(item, length)];
    for (int w = 0; w < 2; w++) {
        const ItemWay &way = set.ways[w];
        if (matches(way, item, length)) {
            set.older = (uint8_t)(1 - w);
            *name = Py_NewRef(way.name);
            *value = Py_NewRef(way.value);
            return true;
        }
    }

    const char *value_text;
    size_t value_length;
    if (!split_field(item, length, &value_text, &value_length))
        return false;
    PyObject *new_name = name_of(item, (size_t)(value_text - 1 - item));
    if (!new_name)
        return false;
    PyObject *new_value = PyBytes_FromStringAndSize(value_text, (Py_ssize_t)value_length);
    if (!new_value) {
        Py_DECREF(new_name);
        return false;
    }
    if (value_length <= longest_cached_value && PyUnicode_IS_ASCII(new_name)) {
        if (set.candidate == item && set.candidate_length == length) {
            ItemWay &way = set.ways[set.older];
            Py_XSETREF(way.name, Py_NewRef(new_name));
            Py_XSETREF(way.value, Py_NewRef(new_value));
            way.address = item;
            set.older = (uint8_t)(1 - set.older);
            set.candidate = nullptr;
        } else {
            set.candidate = item;
            set.candidate_length = (uint32_t)length;
        }
    }
    *name = new_name;
    *value = new_value;
    return true;
}

}  // namespace reader
