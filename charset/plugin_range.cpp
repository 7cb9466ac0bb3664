// SuspiciousRange: unlikely successions of Unicode blocks among consecutive
// printable characters; white space, punctuation and safe ASCII break a chain.
#include "detector.h"

namespace sift {

namespace {

// Scores a text by how often neighbouring characters come from blocks that rarely follow each
// other. The last printable character and its block form a chain: feed starts it, compares against
// it and moves it on, and a breaking character empties it. The block lookup and the judgement on a
// pair are functions in md's globals, reached through cached sites. The score weighs the
// suspicious pairs against all characters fed, chain breakers included.
struct Range {
    struct Record {
        SIFT_NATIVE_HEAD
        IntField _suspicious_successive_range_count, _character_count;
        PyObject *_last_printable_seen, *_last_printable_range;
    };
    using R = Record;
    static constexpr const char *name = "SuspiciousRange";
    static constexpr const char *dotted = "glyphsift.md.SuspiciousRange";
    static inline const FieldSpec fields[] = {
        SIFT_FIELD(R, _suspicious_successive_range_count, Int),
        SIFT_FIELD(R, _character_count, Int), SIFT_FIELD(R, _last_printable_seen, StrOrNone),
        SIFT_FIELD(R, _last_printable_range, StrOrNone)};
    static inline PyTypeObject *type = nullptr;
    static constexpr int feed_line = 404, ratio_line = 438, reset_line = 430, init_line = 395;
    static constexpr bool init_method = false;

    static int init(R *r) { return reset(r); }
    static int reset(R *r) {
        r->_suspicious_successive_range_count.set_small(0);
        r->_character_count.set_small(0);
        Py_XSETREF(r->_last_printable_seen, Py_NewRef(Py_None));
        Py_XSETREF(r->_last_printable_range, Py_NewRef(Py_None));
        return 0;
    }

    // Where feed reads md's globals.
    static inline struct {
        GlobalSite safe, block, successive;
    } sites;

    // unicode_range of md's globals: a str or None.
    static PyObject *block_of(PyObject *c) {
        return global_str_call(sites.block, md_globals, names::unicode_range, c, true);
    }

    static int feed(R *r, PyObject *c, CharInfoObject *info) {
        if (!r->_character_count.add(1))
            return -1;
        // The two flags are tested first, so the set lookup is needed only for characters that are
        // neither space nor punctuation.
        bool chain_break = info->space == 1 || info->punct == 1;
        if (!chain_break) {
            int member =
                in_global_set(sites.safe, md_globals, names::COMMON_SAFE_ASCII_CHARACTERS, c);
            if (member < 0)
                return feed_failed(408);
            chain_break = member;
        }
        if (chain_break) {
            // Both fields are emptied together. The next character that does not break the chain
            // then starts a new one and is not compared across the gap.
            Py_XSETREF(r->_last_printable_seen, Py_NewRef(Py_None));
            Py_XSETREF(r->_last_printable_range, Py_NewRef(Py_None));
            return 0;
        }
        // The first character of a chain has no neighbour to be judged with, so only its block is
        // recorded.
        if (r->_last_printable_seen == Py_None) {
            Py_XSETREF(r->_last_printable_seen, Py_NewRef(c));
            PyObject *block = block_of(c);
            if (!block)
                return feed_failed(415);
            // block_of returns a reference of its own, which the field takes over without another
            // Py_NewRef.
            Py_XSETREF(r->_last_printable_range, block);
            return 0;
        }
        // Held because the calls below can run Python code that rebinds the field.
        PyRef a = PyRef::borrow(r->_last_printable_range);
        PyRef b = PyRef::steal(block_of(c));
        if (!b)
            return feed_failed(419);
        // Either block may be None, for a character without a known one, so the predicate has to
        // accept that.
        PyObject *args[] = {a.get(), b.get()};
        int suspicious =
            global_predicate(sites.successive, md_globals,
                             names::is_suspiciously_successive_range, args, 2);
        if (suspicious < 0)
            return feed_failed(421);
        if (suspicious && !r->_suspicious_successive_range_count.add(1))
            return -1;
        // Moves on after a suspicious pair too, so each character is judged against its direct
        // neighbour. In a run of blocks A, B, A there are two comparisons, and each can count.
        Py_XSETREF(r->_last_printable_seen, Py_NewRef(c));
        Py_XSETREF(r->_last_printable_range, b.release());
        return 0;
    }
    static double ratio(R *r) {
        // The limit is inclusive: 13 characters still give 0.0, and 14 are the fewest that get a
        // score.
        int few = compare(r->_character_count, Py_LE, 13);
        if (few)
            return few < 0 ? kFloatError : 0.0;
        return weighted_ratio(r->_suspicious_successive_range_count, 2, r->_character_count);
    }
};

}  // namespace

const DetectorClass range_detector = detector_class<Range>();

}  // namespace sift
