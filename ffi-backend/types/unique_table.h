// The table behind the unique-type cache: key words -> the live type under
// them, borrowed. Open addressing over a power-of-two array with linear
// probing, at most a quarter full: a look-up is one hash of a few words and,
// as a rule, a slot or two; an insert or an erase allocates nothing unless
// the table grows, so a type built and dropped in a loop costs the table no
// allocation. An erase shifts the rest of its run back, so no tombstones
// pile up in a table whose types come and go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

namespace ligo {

// A key is a whole number of machine words, mostly aligned addresses: one
// multiply per word, and the table takes its slot from the product's high
// bits, where every bit of the words has reached.
inline uint64_t unique_key_hash(std::string_view key) noexcept {
    uint64_t h = key.size();
    for (size_t i = 0; i < key.size(); i += sizeof(uint64_t)) {
        uint64_t word;
        memcpy(&word, key.data() + i, sizeof word);
        h = (h ^ word) * 0x9E3779B97F4A7C15ULL;
    }
    return h;
}

inline bool unique_keys_equal(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i += sizeof(uint64_t)) {
        uint64_t x, y;
        memcpy(&x, a.data() + i, sizeof x);
        memcpy(&y, b.data() + i, sizeof y);
        if (x != y)
            return false;
    }
    return true;
}

// Where a look-up that missed ended: the key's hash and the empty slot it
// would take, good while the table has not changed since (its version).
struct UniqueMiss {
    uint64_t hash = 0;
    size_t slot = 0;
    uint64_t version = 0;  // no table has version 0
};

// Value is a pointer; KeyOf(value) gives the key words the value sits under,
// which must stay readable while it is in the table.
template <typename Value, std::string_view (*KeyOf)(const Value *)>
class UniqueTable {
public:
    Value *find(std::string_view key, uint64_t hash, UniqueMiss *miss = nullptr) const noexcept {
        if (miss)
            *miss = UniqueMiss{hash, 0, 0};
        if (!slots_)
            return nullptr;
        for (size_t i = home(hash);; i = next(i)) {
            const Slot &slot = slots_[i];
            if (!slot.value) {
                if (miss)
                    *miss = UniqueMiss{hash, i, version_};
                return nullptr;
            }
            if (slot.hash == hash && unique_keys_equal(KeyOf(slot.value), key))
                return slot.value;
        }
    }

    // The value already under the key, else `value` entered under it; null
    // when the table could not grow (nothing changed then). A miss of the
    // same key with the table unchanged since is the place itself.
    Value *find_or_insert(Value *value, std::string_view key, const UniqueMiss &miss) noexcept {
        size_t i = miss.slot;
        if (miss.version != version_ || (used_ + 1) * 4 > capacity()) {
            if ((used_ + 1) * 4 > capacity() && !grow())
                return nullptr;
            for (i = home(miss.hash); slots_[i].value; i = next(i))
                if (slots_[i].hash == miss.hash && unique_keys_equal(KeyOf(slots_[i].value), key))
                    return slots_[i].value;
        }
        slots_[i] = Slot{miss.hash, value};
        used_++;
        version_++;
        return value;
    }

    // Takes out this very value, if it is the one its key holds.
    void erase(const Value *value, uint64_t hash) noexcept {
        if (!slots_)
            return;
        size_t i = home(hash);
        for (;; i = next(i)) {
            if (!slots_[i].value)
                return;
            if (slots_[i].value == value)
                break;
        }
        // Move back each later member of the run whose home is not between
        // the hole and itself, so that every look-up still reaches it.
        for (size_t j = next(i); slots_[j].value; j = next(j)) {
            if (((j - home(slots_[j].hash)) & mask_) >= ((j - i) & mask_)) {
                slots_[i] = slots_[j];
                i = j;
            }
        }
        slots_[i] = Slot{};
        used_--;
        version_++;
    }

private:
    struct Slot {
        uint64_t hash = 0;
        Value *value = nullptr;  // null: an empty slot
    };

    size_t home(uint64_t hash) const noexcept { return static_cast<size_t>(hash >> shift_); }
    size_t next(size_t i) const noexcept { return (i + 1) & mask_; }
    size_t capacity() const noexcept { return slots_ ? mask_ + 1 : 0; }

    bool grow() noexcept {
        size_t old_capacity = capacity();
        size_t capacity = old_capacity ? old_capacity * 2 : 64;
        std::unique_ptr<Slot[]> fresh(new (std::nothrow) Slot[capacity]);
        if (!fresh)
            return false;
        std::unique_ptr<Slot[]> old = std::exchange(slots_, std::move(fresh));
        mask_ = capacity - 1;
        shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(capacity));
        version_++;
        for (size_t i = 0; i < old_capacity; i++) {
            if (!old[i].value)
                continue;
            size_t j = home(old[i].hash);
            while (slots_[j].value)
                j = next(j);
            slots_[j] = old[i];
        }
        return true;
    }

    std::unique_ptr<Slot[]> slots_;
    size_t mask_ = 0;
    unsigned shift_ = 64;
    size_t used_ = 0;
    uint64_t version_ = 1;
};

}  // namespace ligo
