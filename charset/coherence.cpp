// coherence_ratio: which languages a decoded text resembles, per alphabet
// layer, best first.
#include "cd.h"

namespace sift {

namespace {

constexpr const char *kFunction = "coherence_ratio";

PyObject *failed(int line) { return cd_failed(kFunction, line); }

// The inclusion list of lg_inclusion and whether it asked for Latin only.
PyObject *inclusion_list(PyObject *lg_inclusion, bool *ignore_non_latin) {
    *ignore_non_latin = false;
    // An empty list tells coherence_ratio_body to work out the candidate languages from each
    // layer's characters.
    if (lg_inclusion == Py_None) {
        PyObject *empty = PyList_New(0);
        return empty ? empty : failed(419);
    }
    PyRef included = PyRef::steal(PyUnicode_Split(lg_inclusion, names::lit_comma, -1));
    if (!included)
        return failed(419);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(included.get()); i++) {
        int eq = PyUnicode_Compare(PyList_GET_ITEM(included.get(), i), names::lit_Latin_Based);
        if (eq == -1 && PyErr_Occurred())
            return failed(420);
        if (eq == 0) {
            *ignore_non_latin = true;
            // The index is not used again after the deletion, as the loop ends. If this was the
            // only entry, the list is now empty, so candidates are detected per layer with
            // ignore_non_latin set.
            if (PySequence_DelItem(included.get(), i) < 0)
                return failed(422);
            break;
        }
    }
    return included.release();
}

// A layer's distinct characters by descending count (Counter.most_common()).
PyObject *ordered_characters(PyObject *layer) {
    // The class is read from the module's globals on each call, so its results are type-checked
    // before list and dict macros touch them.
    PyObject *counter = global(cd_globals, names::Counter);
    PyRef counts = PyRef::steal(counter ? call_held(counter, layer) : nullptr);
    if (!counts)
        return failed(425);
    if (!PyDict_Check(counts.get())) {
        type_mismatch("dict", counts.get());
        return failed(425);
    }
    // Characters with equal counts keep the order in which the layer first had them.
    PyRef common = PyRef::steal(PyObject_CallMethodNoArgs(counts.get(), names::most_common));
    if (!common)
        return failed(426);
    if (!PyList_Check(common.get())) {
        type_mismatch("list", common.get());
        return failed(426);
    }
    return common.release();
}

// Splits the text into alphabet layers, orders each layer's characters by frequency and compares
// that order with each candidate language. Matches from all layers go into one list, which is
// filtered and then sorted. An empty list of layers simply yields no matches.
PyObject *coherence_ratio_body(PyObject *text, double threshold, PyObject *lg_inclusion) {
    PyRef results = PyRef::steal(PyList_New(0));
    if (!results)
        return failed(414);
    bool ignore_non_latin;
    PyRef included = PyRef::steal(inclusion_list(lg_inclusion, &ignore_non_latin));
    if (!included)
        return nullptr;
    PyRef layers = PyRef::steal(alpha_unicode_split_body(text));
    if (!layers)
        return failed(424);
    // This count runs across all layers and is never reset. Once it reaches 3, the break below
    // ends only the current layer, and each later layer stops after its first match that reaches
    // the threshold.
    long long sufficient = 0;
    for (Py_ssize_t l = 0; l < PyList_GET_SIZE(layers.get()); l++) {
        PyObject *layer = PyList_GET_ITEM(layers.get(), l);
        PyRef common = PyRef::steal(ordered_characters(layer));
        if (!common)
            return nullptr;
        PyObject *too_small = global(cd_globals, names::TOO_SMALL_SEQUENCE);
        if (!too_small)
            return failed(430);
        if (!PyLong_Check(too_small)) {
            type_mismatch("int", too_small);
            return failed(430);
        }
        PyRef length = PyRef::steal(PyLong_FromSsize_t(PyUnicode_GET_LENGTH(layer)));
        // The comparison is inclusive and uses the full length, not the number of distinct
        // characters: with a limit of 32, a layer of 32 is skipped and one of 33 is compared.
        // Comparing int objects allows a limit of any size.
        int small = length ? PyObject_RichCompareBool(length.get(), too_small, Py_LE) : -1;
        if (small < 0)
            return failed(430);
        if (small)
            continue;
        Py_ssize_t n = PyList_GET_SIZE(common.get());
        PyRef ordered = PyRef::steal(PyList_New(n));
        if (!ordered)
            return failed(433);
        for (Py_ssize_t i = 0; i < n; i++) {
            PyObject *pair = PyList_GET_ITEM(common.get(), i);
            // The macros that read the pair do no checking, so its shape and item types are
            // verified first.
            if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2 ||
                !PyUnicode_Check(PyTuple_GET_ITEM(pair, 0)) ||
                !PyLong_Check(PyTuple_GET_ITEM(pair, 1))) {
                type_mismatch("tuple[str, int]", pair);
                return failed(433);
            }
            PyList_SET_ITEM(ordered.get(), i, Py_NewRef(PyTuple_GET_ITEM(pair, 0)));
        }
        // A requested list applies to every layer as it is; otherwise the candidates depend on
        // this layer's characters.
        PyRef candidates = PyList_GET_SIZE(included.get())
                               ? PyRef::borrow(included.get())
                               : PyRef::steal(alphabet_languages_body(ordered.get(),
                                                                      ignore_non_latin));
        if (!candidates)
            return failed(435);
        for (Py_ssize_t c = 0; c < PyList_GET_SIZE(candidates.get()); c++) {
            // The comparison may run Python code that changes the candidate list, so the language
            // is held across it.
            PyRef language = PyRef::borrow(PyList_GET_ITEM(candidates.get(), c));
            if (!PyUnicode_Check(language.get())) {
                type_mismatch("str", language.get());
                return failed(435);
            }
            double ratio = native::guarded([&] {
                return characters_popularity_compare_body(language.get(), ordered.get());
            });
            // These values mean failure only when an exception is pending.
            if ((ratio == -1.0 || ratio == kFloatError) && PyErr_Occurred())
                return failed(438);
            if (ratio < threshold)
                continue;
            // The unrounded ratio is tested: 0.79996 is stored as 0.8 but does not count towards
            // the early stop.
            if (ratio >= 0.8)
                sufficient++;
            PyRef value = PyRef::steal(PyFloat_FromDouble(ratio));
            PyRef rounded = PyRef::steal(value ? round_to_float(value.get(), 4) : nullptr);
            if (!rounded)
                return failed(447);
            PyRef match = PyRef::steal(PyTuple_Pack(2, language.get(), rounded.get()));
            if (!match || PyList_Append(results.get(), match.get()) < 0)
                return failed(447);
            if (sufficient >= 3)
                break;
        }
    }
    // The same language can match in several layers, so results may hold it more than once when
    // the filter receives it.
    PyRef filtered = PyRef::steal(filter_alt_coherence_matches_body(results.get()));
    if (!filtered)
        return failed(453);
    PyObject *sorted = sorted_by_ratio(filtered.get(), SortKey::CoherenceRatio);
    return sorted ? sorted : failed(452);
}

}  // namespace

// Only the text is required. An omitted argument arrives as null, which is why the other two are
// tested before use.
PyObject *coherence_ratio_entry(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                PyObject *kwnames) {
    static constexpr auto params =
        parameters(kFunction, 1, "decoded_sequence", "threshold", "lg_inclusion");
    PyObject *a[3];
    if (!params.parse(args, nargs, kwnames, a))
        return nullptr;
    if (!PyUnicode_Check(a[0])) {
        type_mismatch("str", a[0]);
        return failed(406);
    }
    double threshold = 0.1;
    // Anything PyFloat_AsDouble accepts will do, including an int. A failed conversion is reported
    // as a TypeError, whatever the first error was.
    if (a[1] && !float_argument(a[1], &threshold))
        return failed(406);
    if (a[2] && a[2] != Py_None && !PyUnicode_Check(a[2])) {
        type_mismatch("str or None", a[2]);
        return failed(406);
    }
    // Omitting lg_inclusion is the same as passing None, so the body never sees null.
    return native::guarded(
        [&] { return coherence_ratio_body(a[0], threshold, a[2] ? a[2] : Py_None); });
}

}  // namespace sift
