// alpha_unicode_split: the alphabetic characters of a text grouped into
// layers of Unicode ranges that may plausibly follow each other.
#include <vector>

#include "cd.h"

namespace sift {

namespace {

// Makes one pass over the text and deals each alphabetic character into a layer, then returns the
// layers as a list of lowercased strings in creation order. A character in the same range as the
// last one placed goes straight to that layer. Otherwise the layers are searched by key, and a new
// one opens when none fits. The previous range and its layer index are carried between iterations
// and change together.
constexpr const char *kFunction = "alpha_unicode_split";

struct Layer {
    PyRef key;                    // the range of the character that opened it
    std::vector<Py_UCS4> chars;  // in text order
};

// is_suspiciously_successive_range(a, b) through cd's globals: 1, 0 or -1.
int suspicious(PyObject *a, PyObject *b) {
    PyObject *args[] = {a, b};
    return global_predicate(cd_globals, names::is_suspiciously_successive_range, args, 2);
}

int same_name(PyObject *a, PyObject *b) {
    if (a == b)
        return 1;
    // PyUnicode_Compare returns -1 both for "less than" and for failure, so the error indicator
    // has to be checked to tell them apart.
    int r = PyUnicode_Compare(a, b);
    if (r == -1 && PyErr_Occurred())
        return -1;
    return r == 0;
}

}  // namespace

PyObject *alpha_unicode_split_body(PyObject *text) {
    std::vector<Layer> layers;
    Py_ssize_t previous_layer = -1;
    PyRef previous_range;
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    int kind = PyUnicode_KIND(text);
    const void *data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0; i < length; i++) {
        Py_UCS4 cp = PyUnicode_READ(kind, data, i);
        if (!Py_UNICODE_ISALPHA(cp))
            continue;
        PyRef range;
        // ASCII letters take a known range directly, which saves building a string and calling
        // cd_unicode_range for each one.
        if (cp < 128) {
            range = PyRef::borrow(names::lit_Basic_Latin);
        } else {
            PyRef c = PyRef::borrow(character_str(cp));
            range = PyRef::steal(c ? cd_unicode_range(c.get()) : nullptr);
            if (!range)
                return cd_failed(kFunction, 303);
            // A character without a range is dropped and leaves previous_range alone, so the next
            // character is compared with the one before the gap.
            if (range.get() == Py_None)
                continue;
        }
        if (previous_range) {
            int same = same_name(range.get(), previous_range.get());
            if (same < 0)
                return cd_failed(kFunction, 311);
            if (same) {
                // previous_layer is a valid index here: it is set whenever previous_range is, and
                // layers are only added, not removed.
                layers[(size_t)previous_layer].chars.push_back(cp);
                continue;
            }
        }
        // The first existing layer, in creation order, whose key may precede
        // this range; a new layer keyed by the range when there is none.
        Py_ssize_t target = -1;
        for (size_t k = 0; k < layers.size() && target < 0; k++) {
            int flagged = suspicious(layers[k].key.get(), range.get());
            if (flagged < 0)
                return cd_failed(kFunction, layers.size() > 1 ? 319 : 326);
            if (!flagged)
                target = (Py_ssize_t)k;
        }
        // Reached when every key was flagged against this range. Reusing a layer whose key has the
        // same name prevents two layers with equal keys.
        if (target < 0) {
            for (size_t k = 0; k < layers.size() && target < 0; k++) {
                int same = same_name(layers[k].key.get(), range.get());
                if (same < 0)
                    return cd_failed(kFunction, 334);
                if (same)
                    target = (Py_ssize_t)k;
            }
        }
        if (target < 0) {
            // The layer takes its own reference to the range, because the local one is moved into
            // previous_range below.
            layers.push_back(Layer{PyRef::borrow(range.get()), {}});
            target = (Py_ssize_t)layers.size() - 1;
        }
        layers[(size_t)target].chars.push_back(cp);
        previous_range = std::move(range);
        previous_layer = target;
    }
    PyRef result = PyRef::steal(PyList_New((Py_ssize_t)layers.size()));
    if (!result)
        return cd_failed(kFunction, 347);
    for (size_t k = 0; k < layers.size(); k++) {
        const auto &chars = layers[k].chars;
        // No layer is empty, since each gets a character as soon as it is created. A text without
        // usable letters gives an empty list.
        PyRef joined = PyRef::steal(
            PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars.data(), (Py_ssize_t)chars.size()));
        // Lowercasing happens on the whole string because it can change the length: U+0130 becomes
        // two code points.
        PyObject *lowered =
            joined ? PyObject_CallMethodNoArgs(joined.get(), names::lower) : nullptr;
        if (!lowered)
            return cd_failed(kFunction, 347);
        PyList_SET_ITEM(result.get(), (Py_ssize_t)k, lowered);
    }
    return result.release();
}

PyObject *alpha_unicode_split_entry(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                    PyObject *kwnames) {
    PyObject *text;
    if (!one_argument(kFunction, "decoded_sequence", &PyUnicode_Type, 276, args, nargs, kwnames,
                      &text))
        return nullptr;
    // The vectors can throw when memory runs out, so the body runs inside native::guarded.
    return native::guarded([&] { return alpha_unicode_split_body(text); });
}

}  // namespace sift
