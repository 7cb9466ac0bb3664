// CjkUncommonPlugin and ArabicIsolatedFormPlugin: two counters each, for CJK
// characters outside the common set and Arabic letters in isolated form.
#include "detector.h"

namespace sift {

namespace {

struct CjkUncommon {
    struct Record {
        SIFT_NATIVE_HEAD
        IntField _character_count, _uncommon_count;
    };
    using R = Record;
    static constexpr const char *name = "CjkUncommonPlugin";
    static constexpr const char *dotted = "glyphsift.md.CjkUncommonPlugin";
    static inline const FieldSpec fields[] = {SIFT_FIELD(R, _character_count, Int),
                                              SIFT_FIELD(R, _uncommon_count, Int)};
    static inline PyTypeObject *type = nullptr;
    static constexpr int feed_line = 591, ratio_line = 607, reset_line = 598, init_line = 587;
    static constexpr bool init_method = true;

    static int init(R *r) { return reset(r); }
    static int reset(R *r) {
        r->_character_count.set_small(0);
        r->_uncommon_count.set_small(0);
        return 0;
    }
    static inline GlobalSite common_site;  // where feed reads the common characters

    static int feed(R *r, PyObject *c, CharInfoObject *) {
        // Raised before the lookup, so a character whose lookup fails has still been counted.
        if (!r->_character_count.add(1))
            return -1;
        // The lookup has three outcomes: negative for an error, zero for a character outside the
        // set and positive for a member. Only zero raises the second counter.
        int member = in_global_set(common_site, md_globals, names::COMMON_CJK_CHARACTERS, c);
        if (member < 0)
            return feed_failed(595);
        if (!member && !r->_uncommon_count.add(1))
            return -1;
        return 0;
    }
    static double ratio(R *r) {
        int few = compare(r->_character_count, Py_LT, 8);
        if (few)
            return few < 0 ? kFloatError : 0.0;
        double density;
        if (!int_true_divide(r->_uncommon_count, r->_character_count, &density))
            return kFloatError;
        // The limit is exclusive and the result is scaled down. Six uncommon of 8 are 0.75 and
        // give 0.075; four of 8 are exactly 0.5 and give 0.0.
        return density > 0.5 ? density / 10.0 : 0.0;
    }
};

// Counts characters whose flags share a bit with the mask. Unlike its neighbour it looks only at
// the info record, so the character itself is ignored.
struct ArabicIsolated {
    struct Record {
        SIFT_NATIVE_HEAD
        IntField _character_count, _isolated_form_count;
    };
    using R = Record;
    static constexpr const char *name = "ArabicIsolatedFormPlugin";
    static constexpr const char *dotted = "glyphsift.md.ArabicIsolatedFormPlugin";
    static inline const FieldSpec fields[] = {SIFT_FIELD(R, _character_count, Int),
                                              SIFT_FIELD(R, _isolated_form_count, Int)};
    static inline PyTypeObject *type = nullptr;
    static constexpr int feed_line = 719, ratio_line = 731, reset_line = 715, init_line = 711;
    static constexpr bool init_method = true;

    static int init(R *r) { return reset(r); }
    static int reset(R *r) {
        r->_character_count.set_small(0);
        r->_isolated_form_count.set_small(0);
        return 0;
    }
    static int feed(R *r, PyObject *, CharInfoObject *info) {
        if (!r->_character_count.add(1))
            return -1;
        // Fetched anew for each character, so a rebound global takes effect at the next feed.
        PyObject *mask = int_global(names::_ARABIC_ISOLATED_FORM);
        if (!mask)
            return feed_failed(723);
        // flags is an int field that can be unset, and it must not reach bits_overlap in that
        // state. The error is raised as for any undefined attribute.
        if (!info->flags.is_set()) {
            attribute_undefined("flags", Py_TYPE(info));
            return feed_failed(723);
        }
        int isolated = bits_overlap(info->flags, mask);
        if (isolated < 0)
            return feed_failed(723);
        if (isolated && !r->_isolated_form_count.add(1))
            return -1;
        return 0;
    }
    static double ratio(R *r) {
        int few = compare(r->_character_count, Py_LT, 8);
        if (few)
            return few < 0 ? kFloatError : 0.0;
        // Passed on as it comes, with no lower limit beyond the 8 characters, so even a small
        // share counts.
        return ratio_of(r->_isolated_form_count, r->_character_count);
    }
};

}  // namespace

const DetectorClass cjk_detector = detector_class<CjkUncommon>();
const DetectorClass arabic_detector = detector_class<ArabicIsolated>();

}  // namespace sift
