// TooManySymbolOrPunctuationPlugin: the share of punctuation and symbols
// among the printable characters, reported from 30 % on.
#include "detector.h"

namespace sift {

namespace {

// Scores a text by its punctuation and symbols against all characters fed. feed drops repeats of
// the last character, passes over those in a common set and sorts the rest into two counters.
// ratio combines the counters and drops low results. The three counters start again at a reset,
// while the last character lasts as long as the record.
struct Symbols {
    struct Record {
        SIFT_NATIVE_HEAD
        IntField _punctuation_count, _symbol_count, _character_count;
        PyObject *_last_printable_char;
        char _frenzy_symbol_in_word;
    };
    using R = Record;
    static constexpr const char *name = "TooManySymbolOrPunctuationPlugin";
    static constexpr const char *dotted = "glyphsift.md.TooManySymbolOrPunctuationPlugin";
    static inline const FieldSpec fields[] = {
        SIFT_FIELD(R, _punctuation_count, Int), SIFT_FIELD(R, _symbol_count, Int),
        SIFT_FIELD(R, _character_count, Int), SIFT_FIELD(R, _last_printable_char, StrOrNone),
        SIFT_FIELD(R, _frenzy_symbol_in_word, Bool)};
    static inline PyTypeObject *type = nullptr;
    static constexpr int feed_line = 254, ratio_line = 279, reset_line = 267, init_line = 246;
    static constexpr bool init_method = false;


    // reset leaves two fields alone, so they are set here. native_alloc leaves the character field
    // null, and feed would otherwise read it as a string.
    static int init(R *r) {
        reset(r);
        Py_XSETREF(r->_last_printable_char, Py_NewRef(Py_None));
        r->_frenzy_symbol_in_word = 0;
        return 0;
    }
    // The last character survives a reset: a repeat of it right after one is
    // still skipped.
    static int reset(R *r) {
        r->_punctuation_count.set_small(0);
        r->_symbol_count.set_small(0);
        r->_character_count.set_small(0);
        return 0;
    }

    // PyUnicode_Compare(a, b) == 0 for two strs, without the call for the
    // single characters mess_ratio feeds (a repeat is most often the same
    // object).
    static bool same_text(PyObject *a, PyObject *b) {
        // A repeat is often the same object, which settles the question without reading any text.
        if (a == b)
            return true;
        if (PyUnicode_GET_LENGTH(a) == 1 && PyUnicode_GET_LENGTH(b) == 1)
            return PyUnicode_READ_CHAR(a, 0) == PyUnicode_READ_CHAR(b, 0);
        return PyUnicode_Compare(a, b) == 0;
    }

    // Where feed reads md's globals.
    static inline struct {
        GlobalSite safe, emoticon;
    } sites;

    static int feed(R *r, PyObject *c, CharInfoObject *info) {
        // Repeats count here before they are skipped. A punctuation mark outside the common set
        // fed four times adds 4 to this total but only 1 to the punctuation.
        if (!r->_character_count.add(1))
            return -1;
        // Borrowed from the field, so it may be used only until the field is replaced below.
        PyObject *last = r->_last_printable_char;
        if (last != Py_None && same_text(last, c)) {
            Py_XSETREF(r->_last_printable_char, Py_NewRef(c));
            return 0;
        }
        int member = in_global_set(sites.safe, md_globals, names::COMMON_SAFE_ASCII_CHARACTERS, c);
        if (member < 0)
            return feed_failed(260);
        if (!member) {
            // Punctuation is tested first, so a character flagged as both counts once, as
            // punctuation. Digits never count as symbols.
            if (info->punct == 1) {
                if (!r->_punctuation_count.add(1))
                    return -1;
            } else if (info->digit != 1 && info->sym == 1) {
                int emoticon = global_predicate(sites.emoticon, md_globals, names::is_emoticon, c);
                if (emoticon < 0)
                    return feed_failed(264);
                // The double weight of a symbol is in the counter itself: one symbol makes it 2.
                // ratio must not apply it again.
                if (!emoticon && !r->_symbol_count.add(2))
                    return -1;
            }
        }
        Py_XSETREF(r->_last_printable_char, Py_NewRef(c));
        return 0;
    }

    static double ratio(R *r) {
        if (r->_character_count.is_zero())
            return 0.0;
        double value;
        // A failed division returns false and leaves value unset, so it must not be read then.
        if (!linear_ratio(r->_punctuation_count, 1, &r->_symbol_count, r->_character_count,
                          &value))
            return kFloatError;
        // The limit is inclusive: 0.3 is returned as it is, and 0.29 becomes 0.0.
        return value >= 0.3 ? value : 0.0;
    }
};

}  // namespace

const DetectorClass symbols_detector = detector_class<Symbols>();

}  // namespace sift
