// is_suspiciously_successive_range: whether two neighbouring characters'
// Unicode blocks make an unlikely pair in correctly decoded text.
#include "md.h"

namespace sift {

namespace {

// Decides from two Unicode block names whether their characters are an unlikely pair. The entry
// point checks the arguments and calls successive_range_body, which hands them to judge and folds
// an error into its char result. judge tries its rules in order and the first that applies settles
// the answer; most of them clear the pair, and a pair that none clears is suspicious. The helpers
// return 1, 0 or -1, so judge tests for a nonzero result and then separates a match from an error.
constexpr const char *kFunction = "is_suspiciously_successive_range";

// Substring test of a literal; -1 on error.
int contains(PyObject *name, PyObject *literal) {
    // PyUnicode_Find gives -1 for not found and -2 for an error, so the two must be told apart.
    Py_ssize_t at = PyUnicode_Find(name, literal, 0, PyUnicode_GET_LENGTH(name), 1);
    return at == -2 ? -1 : at >= 0;
}

int equals(PyObject *name, PyObject *literal) { return PyUnicode_Compare(name, literal) == 0; }

// a contains x or b contains x, b examined only when a does not decide.
int either_contains(PyObject *a, PyObject *b, PyObject *literal) {
    // A nonzero result is either a match or an error, and both end the search.
    int r = contains(a, literal);
    return r != 0 ? r : contains(b, literal);
}

// Rule 6: a word of a, other than a secondary keyword, that b also has.
int share_a_word(PyObject *a, PyObject *b) {
    PyRef words_a = PyRef::steal(PyUnicode_Split(a, names::lit_space, -1));
    PyRef words_b = PyRef::steal(words_a ? PyUnicode_Split(b, names::lit_space, -1) : nullptr);
    // Also catches a failed first split, which leaves words_b null.
    if (!words_b)
        return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(words_a.get()); i++) {
        PyObject *word = PyList_GET_ITEM(words_a.get(), i);
        PyObject *secondary = global(md_globals, names::UNICODE_SECONDARY_RANGE_KEYWORD);
        if (!secondary)
            return -1;
        if (!PyList_Check(secondary)) {
            type_mismatch("list", secondary);
            return -1;
        }
        // Keeps the list alive during the search, since comparing its items may run Python code
        // that rebinds the global.
        PyRef hold = PyRef::borrow(secondary);
        int is_secondary = PySequence_Contains(secondary, word);
        if (is_secondary < 0)
            return -1;
        if (is_secondary)
            continue;
        // "Greek and Coptic" and "Greek Extended" share "Greek", which clears them unless that
        // word is a secondary keyword.
        int shared = PySequence_Contains(words_b.get(), word);
        if (shared != 0)
            return shared;
    }
    return 0;
}

// 1 suspicious, 0 not, -1 error.
int judge(PyObject *a, PyObject *b) {
    // Must come first, as the string helpers below cannot take None. Two None values are
    // suspicious too.
    if (a == Py_None || b == Py_None)
        return 1;
    if (equals(a, b))
        return 0;
    int r;
    if ((r = contains(a, names::lit_Latin)) < 0)
        return -1;
    if (r) {
        if ((r = contains(b, names::lit_Latin)) != 0)
            return r < 0 ? -1 : 0;
    }
    if ((r = either_contains(a, b, names::lit_Emoticons)) != 0)
        return r < 0 ? -1 : 0;
    if ((r = either_contains(a, b, names::lit_Latin)) < 0)
        return -1;
    // A Latin block beside a combining one passes; Latin alone decides nothing yet.
    if (r && (r = either_contains(a, b, names::lit_Combining)) != 0)
        return r < 0 ? -1 : 0;
    if ((r = share_a_word(a, b)) != 0) {
        if (r < 0) {
            add_traceback(kMdSource, kFunction, 768);
            return -1;
        }
        return 0;
    }
    // Whole names are compared here, so a longer name that merely contains "Katakana" does not
    // count as kana.
    bool a_kana = equals(a, names::lit_Hiragana) || equals(a, names::lit_Katakana);
    bool b_kana = equals(b, names::lit_Hiragana) || equals(b, names::lit_Katakana);
    if (a_kana || b_kana) {
        if ((r = either_contains(a, b, names::lit_CJK)) != 0)
            return r < 0 ? -1 : 0;
        if (a_kana && b_kana)
            return 0;
    }
    if ((r = either_contains(a, b, names::lit_Hangul)) < 0)
        return -1;
    if (r) {
        if ((r = either_contains(a, b, names::lit_CJK)) != 0)
            return r < 0 ? -1 : 0;
        // "Hangul Syllables" beside "Basic Latin" ends here with 0, while "Cyrillic" beside "Basic
        // Latin" matches no rule and reaches the final 1.
        if (equals(a, names::lit_Basic_Latin) || equals(b, names::lit_Basic_Latin))
            return 0;
    }
    if ((r = either_contains(a, b, names::lit_CJK)) < 0)
        return -1;
    if (r) {
        if ((r = either_contains(a, b, names::lit_Punctuation)) != 0)
            return r < 0 ? -1 : 0;
        if ((r = either_contains(a, b, names::lit_Forms)) != 0)
            return r < 0 ? -1 : 0;
        if (equals(a, names::lit_Basic_Latin) || equals(b, names::lit_Basic_Latin))
            return 0;
        return 1;
    }
    return 1;
}

}  // namespace

// Returns 0 or 1 as the answer, or 2 with the Python error set.
char successive_range_body(PyObject *a, PyObject *b) {
    int r = judge(a, b);
    return r < 0 ? 2 : (char)r;
}

PyObject *is_suspiciously_successive_range_entry(PyObject *, PyObject *const *args,
                                                 Py_ssize_t nargs, PyObject *kwnames) {
    static constexpr auto params = parameters(kFunction, 2, "unicode_range_a", "unicode_range_b");
    PyObject *a[2];
    if (!params.parse(args, nargs, kwnames, a))
        return nullptr;
    for (PyObject *v : a) {
        // Checked before judging because the helpers assume str objects; the first wrong argument
        // is the one reported.
        if (v != Py_None && !PyUnicode_Check(v)) {
            type_mismatch("str or None", v);
            add_traceback(kMdSource, kFunction, 737);
            return nullptr;
        }
    }
    char r = successive_range_body(a[0], a[1]);
    if (r == 2)
        return nullptr;
    return PyBool_FromLong(r);
}

}  // namespace sift
