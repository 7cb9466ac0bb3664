// TooManyAccentuatedPlugin: the share of accented letters, reported from 35 %
// once eight letters were seen.
#include "detector.h"

namespace sift {

namespace {

// Scores a text by the share of its characters that are flagged as accented. The state is two
// counters: feed raises them, reset zeroes them and ratio divides one by the other. detector_class
// builds the exported detector from the static members here.
struct Accents {
    struct Record {
        SIFT_NATIVE_HEAD
        IntField _character_count, _accentuated_count;
    };
    using R = Record;
    static constexpr const char *name = "TooManyAccentuatedPlugin";
    static constexpr const char *dotted = "glyphsift.md.TooManyAccentuatedPlugin";
    static inline const FieldSpec fields[] = {SIFT_FIELD(R, _character_count, Int),
                                              SIFT_FIELD(R, _accentuated_count, Int)};
    static inline PyTypeObject *type = nullptr;
    static constexpr int feed_line = 294, ratio_line = 310, reset_line = 302, init_line = 289;
    static constexpr bool init_method = false;

    static int init(R *r) { return reset(r); }
    static int reset(R *r) {
        r->_character_count.set_small(0);
        r->_accentuated_count.set_small(0);
        return 0;
    }
    static int feed(R *r, PyObject *, CharInfoObject *info) {
        // Every character fed counts here, accented or not, so the share cannot pass 1.
        if (!r->_character_count.add(1))
            return -1;
        if (info->accentuated == 1 && !r->_accentuated_count.add(1))
            return -1;
        return 0;
    }
    static double ratio(R *r) {
        int few = compare(r->_character_count, Py_LT, 8);
        // A negative result is an error and a positive one means fewer than 8 characters. Leaving
        // in both cases also keeps a zero count out of the division.
        if (few)
            return few < 0 ? kFloatError : 0.0;
        double value;
        if (!int_true_divide(r->_accentuated_count, r->_character_count, &value))
            return kFloatError;
        // Three accented of 8 give 0.375, which is returned; two of 8 give 0.25, which becomes
        // 0.0.
        return value >= 0.35 ? value : 0.0;
    }
};

}  // namespace

const DetectorClass accents_detector = detector_class<Accents>();

}  // namespace sift
