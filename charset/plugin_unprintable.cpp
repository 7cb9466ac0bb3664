// UnprintablePlugin: characters neither printable nor white space, weighted 8.
#include "detector.h"

namespace sift {

namespace {

// Scores a text by its characters that are neither printable nor white space, each weighted 8
// against the total. feed raises the two counters and ratio combines them. A reset clears only the
// first, which is why init zeroes both itself and does not call reset.
struct Unprintable {
    struct Record {
        SIFT_NATIVE_HEAD
        IntField _unprintable_count, _character_count;
    };
    using R = Record;
    static constexpr const char *name = "UnprintablePlugin";
    static constexpr const char *dotted = "glyphsift.md.UnprintablePlugin";
    static inline const FieldSpec fields[] = {SIFT_FIELD(R, _unprintable_count, Int),
                                              SIFT_FIELD(R, _character_count, Int)};
    static inline PyTypeObject *type = nullptr;
    static constexpr int feed_line = 322, ratio_line = 341, reset_line = 332, init_line = 317;
    static constexpr bool init_method = false;

    static int init(R *r) {
        r->_unprintable_count.set_small(0);
        r->_character_count.set_small(0);
        return 0;
    }
    // The character count survives a reset, so earlier characters stay in the
    // denominator.
    static int reset(R *r) {
        // Ten characters fed before a reset and five after it still give a total of 15.
        r->_unprintable_count.set_small(0);
        return 0;
    }
    static int feed(R *r, PyObject *c, CharInfoObject *info) {
        if (info->space != 1 && info->printable != 1) {
            Py_UCS4 cp = PyUnicode_GET_LENGTH(c) == 1 ? PyUnicode_READ_CHAR(c, 0) : 0;
            // The length is tested again because cp is 0 for a longer or empty string. Two single
            // code points are left out of the unprintable count.
            bool exempt = PyUnicode_GET_LENGTH(c) == 1 && (cp == 0x1A || cp == 0xFEFF);
            if (!exempt && !r->_unprintable_count.add(1))
                return -1;
        }
        // Reached by exempt characters and white space as well, so they lower the score. It comes
        // last, so a failure above leaves the total as it was.
        return r->_character_count.add(1) ? 0 : -1;
    }
    static double ratio(R *r) {
        // Avoids a division by zero before anything has been fed.
        if (r->_character_count.is_zero())
            return 0.0;
        return weighted_ratio(r->_unprintable_count, 8, r->_character_count);
    }
};

}  // namespace

const DetectorClass unprintable_detector = detector_class<Unprintable>();

}  // namespace sift
