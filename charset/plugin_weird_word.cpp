// SuperWeirdWordPlugin: the share of characters in bad words, words spoiled by
// symbols, heavy accents, a stray glyph or odd capitals.
#include "detector.h"

namespace sift {

namespace {

// Splits the text into words and measures how many of their characters sit in bad ones. feed sends
// letters to letter, which fills the buffer fields, lets some symbols spoil the word in place, and
// calls finish_word at a space, punctuation or separator. finish_word judges the word from those
// fields, adds its length to the totals and empties the buffer through close_buffer. ratio reads
// the totals alone, so a word that has not ended yet has no effect on it.
struct WeirdWord {
    struct Record {
        SIFT_NATIVE_HEAD
        IntField _word_count, _bad_word_count, _foreign_long_count;
        // Both flags describe the current word. The first is cleared by finish_word and reset, the
        // second by close_buffer.
        char _is_current_word_bad, _foreign_long_watch;
        // _character_count grows by whole words as they end, so spaces and characters outside
        // words are not in it. _buffer_length counts letters and spoiling symbols.
        IntField _character_count, _bad_character_count, _buffer_length;
        PyObject *_buffer_last_char;
        char _buffer_last_char_accentuated;
        IntField _buffer_accent_count, _buffer_glyph_count, _buffer_upper_count;
    };
    using R = Record;
    static constexpr const char *name = "SuperWeirdWordPlugin";
    static constexpr const char *dotted = "glyphsift.md.SuperWeirdWordPlugin";
    static inline const FieldSpec fields[] = {
        SIFT_FIELD(R, _word_count, Int),
        SIFT_FIELD(R, _bad_word_count, Int),
        SIFT_FIELD(R, _foreign_long_count, Int),
        SIFT_FIELD(R, _is_current_word_bad, Bool),
        SIFT_FIELD(R, _foreign_long_watch, Bool),
        SIFT_FIELD(R, _character_count, Int),
        SIFT_FIELD(R, _bad_character_count, Int),
        SIFT_FIELD(R, _buffer_length, Int),
        SIFT_FIELD(R, _buffer_last_char, StrOrNone),
        SIFT_FIELD(R, _buffer_last_char_accentuated, Bool),
        SIFT_FIELD(R, _buffer_accent_count, Int),
        SIFT_FIELD(R, _buffer_glyph_count, Int),
        SIFT_FIELD(R, _buffer_upper_count, Int)};
    static inline PyTypeObject *type = nullptr;
    static constexpr int feed_line = 481, ratio_line = 576, reset_line = 558, init_line = 461;
    static constexpr bool init_method = false;

    static int init(R *r) { return reset(r); }
    static int reset(R *r) {
        // The remaining buffer counters are zeroed by close_buffer below.
        for (IntField R::*f : {&R::_word_count, &R::_bad_word_count, &R::_foreign_long_count,
                               &R::_character_count, &R::_bad_character_count,
                               &R::_buffer_length})
            (r->*f).set_small(0);
        r->_is_current_word_bad = r->_foreign_long_watch = 0;
        close_buffer(r);
        return 0;
    }
    // Leaves _is_current_word_bad alone, so a caller must clear that flag itself.
    static void close_buffer(R *r) {
        r->_foreign_long_watch = 0;
        r->_buffer_length.set_small(0);
        Py_XSETREF(r->_buffer_last_char, Py_NewRef(Py_None));
        r->_buffer_last_char_accentuated = 0;
        r->_buffer_accent_count.set_small(0);
        r->_buffer_glyph_count.set_small(0);
        r->_buffer_upper_count.set_small(0);
    }

    static int letter(R *r, PyObject *c, CharInfoObject *info) {
        if (!r->_buffer_length.add(1))
            return -1;
        Py_XSETREF(r->_buffer_last_char, Py_NewRef(c));
        if (info->upper == 1 && !r->_buffer_upper_count.add(1))
            return -1;
        r->_buffer_last_char_accentuated = info->accentuated == 1;
        if (info->accentuated == 1 && !r->_buffer_accent_count.add(1))
            return -1;
        // Once set, the watch holds until the word closes: one accented or non-Latin letter that
        // is no glyph is enough, wherever it stands.
        if (r->_foreign_long_watch != 1 && (info->latin != 1 || info->accentuated == 1) &&
            info->is_glyph != 1)
            r->_foreign_long_watch = 1;
        if (info->is_glyph == 1 && !r->_buffer_glyph_count.add(1))
            return -1;
        return 0;
    }

    // The seven marks listed here neither spoil nor lengthen a word when they have not ended it. A
    // string that is not one character long counts as a spoiler.
    static bool is_spoiler(PyObject *c) {
        if (PyUnicode_GET_LENGTH(c) != 1)
            return true;
        switch (PyUnicode_READ_CHAR(c, 0)) {
        case '<': case '>': case '-': case '=': case '~': case '|': case '_':
            return false;
        default:
            return true;
        }
    }

    // Returns 1, 0 or -1 on error. Values held natively compare directly; if either has outgrown
    // that form, both are turned into Python ints first.
    static int equal_fields(const IntField &a, const IntField &b) {
        if (!a.big && !b.big)
            return a.small == b.small;
        PyRef x = PyRef::steal(a.to_object());
        PyRef y = PyRef::steal(x ? b.to_object() : nullptr);
        return y ? PyObject_RichCompareBool(x.get(), y.get(), Py_EQ) : -1;
    }

    static int finish_word(R *r) {
        if (!r->_word_count.add(1))
            return -1;
        // Good and bad words both count here, and a bad one adds the same length again at the end,
        // so the bad total cannot exceed this one.
        if (!r->_character_count.add(r->_buffer_length))
            return -1;
        int long4 = compare(r->_buffer_length, Py_GE, 4);
        if (long4 < 0)
            return -1;
        // Words under four characters skip these tests and can be bad only through a symbol.
        if (long4) {
            double share;
            if (!int_true_divide(r->_buffer_accent_count, r->_buffer_length, &share))
                return feed_failed(512);
            // Two accents in four characters give 0.5 and make the word bad. This case leaves
            // _foreign_long_count as it is, which matters to ratio for short texts.
            if (share >= 0.5) {
                r->_is_current_word_bad = 1;
            } else {
                int capital_end = 0;
                if (r->_buffer_last_char_accentuated == 1) {
                    // Holds the character while isupper runs, since the method of a str subclass
                    // could replace the field.
                    PyRef last = PyRef::borrow(r->_buffer_last_char);
                    PyRef upper =
                        PyRef::steal(PyObject_CallMethodNoArgs(last.get(), names::isupper));
                    capital_end = upper ? PyObject_IsTrue(upper.get()) : -1;
                    if (capital_end < 0)
                        return feed_failed(516);
                    if (capital_end) {
                        // An accented capital at the end is odd only if the word is not all
                        // capitals: "caffÉ" has 1 capital in 5 and is bad, "CAFÉ" has 4 in 4 and
                        // goes on to the glyph test.
                        int all_upper = equal_fields(r->_buffer_upper_count, r->_buffer_length);
                        if (all_upper < 0)
                            return feed_failed(516);
                        capital_end = !all_upper;
                    }
                }
                if (capital_end) {
                    if (!r->_foreign_long_count.add(1))
                        return -1;
                    r->_is_current_word_bad = 1;
                } else {
                    // Exactly one glyph spoils the word; two or more are accepted here.
                    int one_glyph = compare(r->_buffer_glyph_count, Py_EQ, 1);
                    if (one_glyph < 0)
                        return -1;
                    if (one_glyph) {
                        r->_is_current_word_bad = 1;
                        if (!r->_foreign_long_count.add(1))
                            return -1;
                    }
                }
            }
        }
        int long24 = compare(r->_buffer_length, Py_GE, 24);
        if (long24 < 0)
            return -1;
        // Applies on top of the tests above, so one word can raise _foreign_long_count twice;
        // ratio only asks whether it is zero.
        if (long24 && r->_foreign_long_watch == 1) {
            int some_upper = compare(r->_buffer_upper_count, Py_GT, 0);
            if (some_upper < 0)
                return feed_failed(527);
            bool compound = false;
            if (some_upper) {
                double share;
                if (!int_true_divide(r->_buffer_upper_count, r->_buffer_length, &share))
                    return feed_failed(527);
                // A few capitals excuse a long word as a compound: 7 in 24 is about 0.29 and
                // passes, 8 in 24 is about 0.33 and does not. A word with no capitals is not
                // excused.
                compound = share <= 0.3;
            }
            if (!compound) {
                if (!r->_foreign_long_count.add(1))
                    return -1;
                r->_is_current_word_bad = 1;
            }
        }
        if (r->_is_current_word_bad == 1) {
            if (!r->_bad_word_count.add(1))
                return -1;
            if (!r->_bad_character_count.add(r->_buffer_length))
                return -1;
            r->_is_current_word_bad = 0;
        }
        // Must come last, as the tests and both totals read the buffer.
        close_buffer(r);
        return 0;
    }

    static inline GlobalSite separator_site;  // where feed reads is_separator

    static int feed(R *r, PyObject *c, CharInfoObject *info) {
        if (info->alpha == 1)
            return letter(r, c, info);
        // Outside a word, anything but a letter is ignored, so repeated spaces do not produce
        // empty words.
        if (r->_buffer_length.is_zero())
            return 0;
        bool ends = info->space == 1 || info->punct == 1;
        if (!ends) {
            // The Python predicate is asked only when the character's own flags have not already
            // ended the word.
            int separator = global_predicate(separator_site, md_globals, names::is_separator, c);
            if (separator < 0)
                return feed_failed(505);
            ends = separator;
        }
        if (!ends) {
            // A digit or other character that fails this test is skipped without ending the word,
            // so letters after it join the same buffer.
            if (is_spoiler(c) && info->digit != 1 && info->sym == 1) {
                r->_is_current_word_bad = 1;
                if (!r->_buffer_length.add(1))
                    return -1;
                Py_XSETREF(r->_buffer_last_char, Py_NewRef(c));
                // With the mark cleared, a word ending in a symbol skips the capital-ending test.
                r->_buffer_last_char_accentuated = 0;
            }
            return 0;
        }
        return finish_word(r);
    }

    static double ratio(R *r) {
        int few = compare(r->_word_count, Py_LE, 10);
        if (few < 0)
            return kFloatError;
        // Up to ten words are too few to judge unless one raised _foreign_long_count. Ten words
        // with one spoiled by a symbol give 0.0, while an eleventh word makes the share count.
        if (few && r->_foreign_long_count.is_zero())
            return 0.0;
        return ratio_of(r->_bad_character_count, r->_character_count);
    }
};

}  // namespace

const DetectorClass weird_word_detector = detector_class<WeirdWord>();

}  // namespace sift
