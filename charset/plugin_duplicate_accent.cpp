// SuspiciousDuplicateAccentPlugin: consecutive accented Latin letters that
// are both capitals or share their base letter.
#include "detector.h"

namespace sift {

namespace {

// Scores a text by how often an accented letter directly follows another that is also a capital or
// has the same base letter. feed compares each character with the previous one, kept in two
// fields, and then stores the current one in its place. The score weighs the hits against all
// characters fed. remove_accent is looked up in md's globals and called for both letters of a
// pair.
struct DuplicateAccent {
    struct Record {
        SIFT_NATIVE_HEAD
        IntField _successive_count, _character_count;
        PyObject *_last_latin_character;
        char _last_was_accentuated;
    };
    using R = Record;
    static constexpr const char *name = "SuspiciousDuplicateAccentPlugin";
    static constexpr const char *dotted = "glyphsift.md.SuspiciousDuplicateAccentPlugin";
    static inline const FieldSpec fields[] = {
        SIFT_FIELD(R, _successive_count, Int), SIFT_FIELD(R, _character_count, Int),
        SIFT_FIELD(R, _last_latin_character, StrOrNone),
        SIFT_FIELD(R, _last_was_accentuated, Bool)};
    static inline PyTypeObject *type = nullptr;
    static constexpr int feed_line = 360, ratio_line = 386, reset_line = 378, init_line = 350;
    static constexpr bool init_method = false;

    static int init(R *r) { return reset(r); }
    static int reset(R *r) {
        r->_successive_count.set_small(0);
        r->_character_count.set_small(0);
        // None stands for no previous character, and feed tests for it. Null would mean an unset
        // field.
        Py_XSETREF(r->_last_latin_character, Py_NewRef(Py_None));
        r->_last_was_accentuated = 0;
        return 0;
    }

    static inline GlobalSite remove_accent_site;

    // remove_accent of md's globals; the result must be a str.
    static PyObject *without_accent(PyObject *c) {
        return global_str_call(remove_accent_site, md_globals, names::remove_accent, c, false);
    }

    static int feed(R *r, PyObject *c, CharInfoObject *info) {
        if (!r->_character_count.add(1))
            return -1;
        // Needs a previous character and an accent on both. The first character after a reset
        // therefore never counts.
        if (r->_last_latin_character != Py_None && info->accentuated == 1 &&
            r->_last_was_accentuated == 1) {
            // Held here, as the callbacks below may rebind the field.
            PyRef previous = PyRef::borrow(r->_last_latin_character);
            // This test and the one for the base letter are separate, so one pair can count twice:
            // two accented capitals with the same base add 2, two such small letters add 1.
            if (info->upper == 1) {
                // Only the accent flag of the previous character was stored, so its case is asked
                // of the string itself.
                int upper = bool_result(PyObject_CallMethodNoArgs(previous.get(), names::isupper));
                if (upper < 0)
                    return feed_failed(368);
                if (upper && !r->_successive_count.add(1))
                    return -1;
            }
            PyRef mine = PyRef::steal(without_accent(c));
            if (!mine)
                return feed_failed(370);
            PyRef last = PyRef::steal(without_accent(previous.get()));
            if (!last)
                return feed_failed(370);
            // Compares by value, since the two calls may return different objects; -1 reports an
            // error.
            int same = PyObject_RichCompareBool(mine.get(), last.get(), Py_EQ);
            if (same < 0)
                return feed_failed(370);
            if (same && !r->_successive_count.add(1))
                return -1;
        }
        // Reached for unaccented characters as well, so one of them between two accented letters
        // breaks the pair.
        Py_XSETREF(r->_last_latin_character, Py_NewRef(c));
        // Stores exactly 0 or 1, so the field cannot take on the unset marker and reads back as a
        // proper bool.
        r->_last_was_accentuated = info->accentuated == 1;
        return 0;
    }
    static double ratio(R *r) {
        // With nothing fed, the score is 0.0 and no division is tried.
        if (r->_character_count.is_zero())
            return 0.0;
        return weighted_ratio(r->_successive_count, 2, r->_character_count);
    }
};

}  // namespace

const DetectorClass duplicate_accent_detector = detector_class<DuplicateAccent>();

}  // namespace sift
