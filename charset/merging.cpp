// Merging and filtering of coherence matches: one mean ratio per language
// across several lists, and the folding of em-dash spellings of a name.
#include "cd.h"

namespace sift {

namespace {

// Both operations collect ratios in a dict that maps a language to a list of floats, then reduce
// each list to a single number. Merging takes the rounded mean and sorts the result; filtering
// takes the maximum and keeps the order in which names first appeared. Each list in the dict is
// created with one ratio in it, so the reductions never meet an empty one.
constexpr const char *kMerge = "merge_coherence_ratios";
constexpr const char *kFilter = "filter_alt_coherence_matches";

// Appends ratio to the list of language in an insertion-ordered table.
bool group(PyObject *table, PyObject *language, double ratio) {
    PyRef value = PyRef::steal(PyFloat_FromDouble(ratio));
    if (!value)
        return false;
    // A null result means either a new language or a failed lookup, for instance an unhashable
    // key. Only the error indicator tells them apart.
    PyObject *ratios = PyDict_GetItemWithError(table, language);
    if (ratios)
        return PyList_Append(ratios, value.get()) == 0;
    if (PyErr_Occurred())
        return false;
    PyRef fresh = PyRef::steal(PyList_New(1));
    if (!fresh)
        return false;
    // PyList_SET_ITEM takes over the reference, hence the release. The dict then takes its own
    // reference to the list, and fresh drops the local one.
    PyList_SET_ITEM(fresh.get(), 0, value.release());
    return PyDict_SetItem(table, language, fresh.get()) == 0;
}

// max(ratios), which must be a float (new reference).
PyObject *best_ratio(PyObject *ratios) {
    PyObject *max = builtin(names::max);
    PyObject *result = max ? call_held(max, ratios) : nullptr;
    if (result && !PyFloat_Check(result)) {
        type_mismatch("float", result);
        // Turns a result of the wrong type into a null return with the TypeError set.
        Py_CLEAR(result);
    }
    return result;
}

PyObject *merge_body(PyObject *results) {
    PyRef table = PyRef::steal(PyDict_New());
    if (!table)
        return cd_failed(kMerge, 355);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(results); i++) {
        // Holds its own reference, so the inner list survives even if results changes during the
        // loop. The size is read again on each pass for the same reason.
        PyRef inner = PyRef::borrow(PyList_GET_ITEM(results, i));
        if (!PyList_Check(inner.get())) {
            type_mismatch("list", inner.get());
            return cd_failed(kMerge, 356);
        }
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(inner.get()); j++) {
            PyRef match = PyRef::borrow(PyList_GET_ITEM(inner.get(), j));
            PyObject *language;
            double ratio;
            if (!unpack_match(match.get(), &language, &ratio))
                return cd_failed(kMerge, 357);
            if (!group(table.get(), language, ratio))
                return cd_failed(kMerge, 362);
        }
    }
    PyRef merged = PyRef::steal(PyList_New(0));
    if (!merged)
        return cd_failed(kMerge, 364);
    Py_ssize_t pos = 0;
    PyObject *language, *ratios;
    // PyDict_Next lends its key and value and needs the dict to keep its size, so the loop adds
    // only to merged.
    while (PyDict_Next(table.get(), &pos, &language, &ratios)) {
        PyObject *sum = builtin(names::sum);
        PyRef total = PyRef::steal(sum ? call_held(sum, ratios) : nullptr);
        if (!total)
            return cd_failed(kMerge, 368);
        // An int total is accepted as well, because true division yields a float for either type.
        if (!PyFloat_Check(total.get()) && !PyLong_Check(total.get())) {
            type_mismatch("union[float, int]", total.get());
            return cd_failed(kMerge, 368);
        }
        PyRef count = PyRef::steal(PyLong_FromSsize_t(PyList_GET_SIZE(ratios)));
        PyRef mean = PyRef::steal(count ? PyNumber_TrueDivide(total.get(), count.get())
                                        : nullptr);
        if (!mean)
            return cd_failed(kMerge, 368);
        // Rounding comes after the division: 1.0 over three ratios gives 0.3333.
        PyRef value = PyRef::steal(round_to_float(mean.get(), 4));
        PyRef pair = PyRef::steal(value ? PyTuple_Pack(2, language, value.get()) : nullptr);
        if (!pair || PyList_Append(merged.get(), pair.get()) < 0)
            return cd_failed(kMerge, 367);
    }
    PyObject *sorted = sorted_by_ratio(merged.get(), SortKey::MergeCoherenceRatios);
    return sorted ? sorted : cd_failed(kMerge, 375);
}

}  // namespace

// Em dashes are removed from each name, and names that become equal share one entry with their
// best ratio. "English" at 0.9 and "English—" at 0.95 become a single "English" at 0.95. The
// result is not sorted again.
PyObject *filter_alt_coherence_matches_body(PyObject *results) {
    PyRef table = PyRef::steal(PyDict_New());
    if (!table)
        return cd_failed(kFilter, 383);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(results); i++) {
        PyRef match = PyRef::borrow(PyList_GET_ITEM(results, i));
        PyObject *language;
        double ratio;
        if (!unpack_match(match.get(), &language, &ratio))
            return cd_failed(kFilter, 385);
        PyRef key = PyRef::steal(
            PyUnicode_Replace(language, names::lit_em_dash, names::lit_empty, -1));
        if (!key)
            return cd_failed(kFilter, 387);
        if (!group(table.get(), key.get(), ratio))
            return cd_failed(kFilter, 392);
    }
    // True once some name has collected at least two ratios, which a plain repeated name causes as
    // well.
    bool folded = false;
    Py_ssize_t pos = 0;
    PyObject *key, *ratios;
    while (PyDict_Next(table.get(), &pos, &key, &ratios))
        folded = folded || PyList_GET_SIZE(ratios) > 1;
    // Without a collision the caller gets its own list object back, not a copy. A lone "English—"
    // therefore keeps its em dash.
    if (!folded)
        return Py_NewRef(results);
    PyRef filtered = PyRef::steal(PyList_New(0));
    if (!filtered)
        return cd_failed(kFilter, 395);
    // The scan above left pos at the end of the table, so it has to restart from zero.
    pos = 0;
    while (PyDict_Next(table.get(), &pos, &key, &ratios)) {
        // A failed maximum makes pair null as well, so one test covers both steps.
        PyRef best = PyRef::steal(best_ratio(ratios));
        PyRef pair = PyRef::steal(best ? PyTuple_Pack(2, key, best.get()) : nullptr);
        if (!pair || PyList_Append(filtered.get(), pair.get()) < 0)
            return cd_failed(kFilter, 398);
    }
    return filtered.release();
}

PyObject *merge_coherence_ratios_entry(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                       PyObject *kwnames) {
    PyObject *results;
    if (!one_argument(kMerge, "results", &PyList_Type, 350, args, nargs, kwnames, &results))
        return nullptr;
    return merge_body(results);
}

PyObject *filter_alt_coherence_matches_entry(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                             PyObject *kwnames) {
    PyObject *results;
    if (!one_argument(kFilter, "results", &PyList_Type, 378, args, nargs, kwnames, &results))
        return nullptr;
    return filter_alt_coherence_matches_body(results);
}

}  // namespace sift
