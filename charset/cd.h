// What the sources of glyphsift.cd share: the native bodies its functions
// call directly and the sort keys of its sorted results.
#pragma once

#include "engine.h"

namespace sift {

// Sort keys: a fresh callable per sort, returning a (str, float) pair's ratio.
enum class SortKey { AlphabetLanguages, MergeCoherenceRatios, CoherenceRatio };
PyObject *make_sort_key(SortKey which);
// builtins.sorted(items, key=<fresh key>, reverse=True); must return a list.
PyObject *sorted_by_ratio(PyObject *items, SortKey which);

// A cd global called with one argument whose result must be a bool: 1, 0, -1.
inline int cd_predicate(PyObject *name, PyObject *arg) {
    return global_predicate(cd_globals, name, arg);
}
// unicode_range of cd's globals: a str or None (new reference), null on error.
inline PyObject *cd_unicode_range(PyObject *character) {
    return global_str_call(cd_globals, names::unicode_range, character, true);
}

// builtins.round(value, places), which must give a float (new reference).
PyObject *round_to_float(PyObject *value, long places);
// A dict global of cd (borrowed), or null with KeyError or the TypeError.
PyObject *dict_global(PyObject *name);
// A language's entry of one of cd's dict tables, which must be of the given
// type (or a subclass): borrowed, or null with KeyError or the TypeError.
PyObject *table_entry(PyObject *table_name, PyObject *language, PyTypeObject *type);

// A (str, float or int) pair: its two items, the ratio as a double.
bool unpack_match(PyObject *match, PyObject **language, double *ratio);

PyObject *encoding_unicode_range_body(PyObject *iana_name);
PyObject *unicode_range_languages_body(PyObject *primary_range);
PyObject *alphabet_languages_body(PyObject *characters, bool ignore_non_latin);
double characters_popularity_compare_body(PyObject *language, PyObject *ordered_characters);
PyObject *alpha_unicode_split_body(PyObject *text);
PyObject *filter_alt_coherence_matches_body(PyObject *results);

// The module functions of cd, in the order of its function table.
FastcallEntry encoding_unicode_range_entry, unicode_range_languages_entry,
    encoding_languages_entry, mb_encoding_languages_entry, get_target_features_entry,
    alphabet_languages_entry, characters_popularity_compare_entry, alpha_unicode_split_entry,
    merge_coherence_ratios_entry, filter_alt_coherence_matches_entry, coherence_ratio_entry;

// Adds a traceback entry for a function of cd and returns the error value.
inline PyObject *cd_failed(const char *function, int line) {
    add_traceback(kCdSource, function, line);
    return nullptr;
}

// The single argument of an entry, which must be of type (or a subclass):
// false with the TypeError naming the type and the entry's traceback entry.
bool one_argument(const char *function, const char *parameter, PyTypeObject *type, int line,
                  PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **out);

}  // namespace sift
