// ArchaicUpperLowerPlugin: runs of cased letters whose case switches from
// letter to letter, counted per chunk between separators.
#include "detector.h"

namespace sift {

namespace {

// Measures how often letters flip case within a chunk. feed takes one character at a time with its
// info and grows the open chunk until a separator closes it; at that point the chunk's flips
// either move to the final count or are dropped. ratio divides that final count by all characters
// fed, so flips in a chunk still open are not in it yet. init goes through reset, so a new record
// and a reused one start from the same state.
struct UpperLower {
    struct Record {
        SIFT_NATIVE_HEAD
        char _buf;
        IntField _character_count_since_last_sep, _successive_upper_lower_count,
            _successive_upper_lower_count_final, _character_count;
        // An owned reference, None while the open chunk has no character to compare with.
        PyObject *_last_alpha_seen;
        char _last_alpha_seen_upper, _last_alpha_seen_lower, _current_ascii_only;
    };
    using R = Record;
    static constexpr const char *name = "ArchaicUpperLowerPlugin";
    static constexpr const char *dotted = "glyphsift.md.ArchaicUpperLowerPlugin";
    static inline const FieldSpec fields[] = {
        SIFT_FIELD(R, _buf, Bool),
        SIFT_FIELD(R, _character_count_since_last_sep, Int),
        SIFT_FIELD(R, _successive_upper_lower_count, Int),
        SIFT_FIELD(R, _successive_upper_lower_count_final, Int),
        SIFT_FIELD(R, _character_count, Int),
        SIFT_FIELD(R, _last_alpha_seen, StrOrNone),
        SIFT_FIELD(R, _last_alpha_seen_upper, Bool),
        SIFT_FIELD(R, _last_alpha_seen_lower, Bool),
        SIFT_FIELD(R, _current_ascii_only, Bool)};
    static inline PyTypeObject *type = nullptr;
    static constexpr int feed_line = 643, ratio_line = 704, reset_line = 688, init_line = 628;
    static constexpr bool init_method = true;

    static int init(R *r) { return reset(r); }
    static int reset(R *r) {
        r->_character_count.set_small(0);
        r->_character_count_since_last_sep.set_small(0);
        r->_successive_upper_lower_count.set_small(0);
        r->_successive_upper_lower_count_final.set_small(0);
        // Py_XSETREF accepts a null old value, so init can share this path before the field holds
        // anything.
        Py_XSETREF(r->_last_alpha_seen, Py_NewRef(Py_None));
        r->_buf = r->_last_alpha_seen_upper = r->_last_alpha_seen_lower = 0;
        r->_current_ascii_only = 1;
        return 0;
    }
    static int feed(R *r, PyObject *c, CharInfoObject *info) {
        bool separator = !(info->alpha == 1 && info->case_variable == 1);
        int open = compare(r->_character_count_since_last_sep, Py_GT, 0);
        if (open < 0)
            return -1;
        // A separator that finds no chunk open falls through and is counted below like a letter.
        if (separator && open) {
            int short_chunk = compare(r->_character_count_since_last_sep, Py_LE, 64);
            if (short_chunk < 0)
                return -1;
            // Flips are kept for a chunk of at most 64 characters that held a non-ASCII one and
            // was not closed by a digit.
            if (short_chunk && info->digit != 1 && r->_current_ascii_only != 1 &&
                !r->_successive_upper_lower_count_final.add(r->_successive_upper_lower_count))
                return -1;
            r->_successive_upper_lower_count.set_small(0);
            r->_character_count_since_last_sep.set_small(0);
            Py_XSETREF(r->_last_alpha_seen, Py_NewRef(Py_None));
            r->_buf = 0;
            // The closing separator counts toward the total but belongs to no chunk.
            if (!r->_character_count.add(1))
                return -1;
            r->_current_ascii_only = 1;
            return 0;
        }
        if (r->_current_ascii_only == 1 && info->is_ascii != 1)
            r->_current_ascii_only = 0;
        if (r->_last_alpha_seen != Py_None) {
            // Compares with the previous character's case, so the two flags may be overwritten
            // only after this test.
            bool change = (info->upper == 1 && r->_last_alpha_seen_lower == 1) ||
                          (info->lower == 1 && r->_last_alpha_seen_upper == 1);
            if (change) {
                // The first flip is only noted, and a second one right after it adds both. "éAéAé"
                // flips four times and adds 2 twice; a space then makes the ratio 4 / 6.
                if (r->_buf == 1) {
                    if (!r->_successive_upper_lower_count.add(2))
                        return -1;
                    r->_buf = 0;
                } else {
                    r->_buf = 1;
                }
            } else {
                // Two neighbours without a flip break the pair, so the lone capital of "Été" adds
                // nothing.
                r->_buf = 0;
            }
        }
        if (!r->_character_count.add(1) || !r->_character_count_since_last_sep.add(1))
            return -1;
        Py_XSETREF(r->_last_alpha_seen, Py_NewRef(c));
        r->_last_alpha_seen_upper = info->upper == 1;
        r->_last_alpha_seen_lower = info->lower == 1;
        return 0;
    }
    static double ratio(R *r) {
        if (r->_character_count.is_zero())
            return 0.0;
        return ratio_of(r->_successive_upper_lower_count_final, r->_character_count);
    }
};

}  // namespace

const DetectorClass upper_lower_detector = detector_class<UpperLower>();

}  // namespace sift
