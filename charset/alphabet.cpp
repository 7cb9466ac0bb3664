// Language features and alphabet matching: which languages of the frequency
// tables can hold a set of characters, best overlap first.
#include "cd.h"

namespace sift {

namespace {

// Ranks the languages whose characters overlap a given list. alphabet_languages_body walks the
// FREQUENCIES table, drops languages by their accent and Latin traits, and scores the rest by how
// much of their alphabet the input holds. It asks for the traits through cd's globals, not by
// calling the C++ body, so a cache or replacement bound there is what runs. The entries check
// argument types first, because the list macros used here check nothing.
constexpr const char *kFeatures = "get_target_features";
constexpr const char *kAlphabet = "alphabet_languages";

// Both answers latch: accents turns true at the first accented character, latin turns false at the
// first non-Latin one. A settled answer is not asked again, but the loop runs on so that each item
// is still checked to be a str. An empty list gives (False, True).
PyObject *get_target_features_body(PyObject *language) {
    PyObject *characters = table_entry(names::FREQUENCIES, language, &PyList_Type);
    if (!characters)
        return cd_failed(kFeatures, 132);
    // The predicates below can run Python code that drops the table's entry, so the borrowed list
    // is held while the loop runs.
    PyRef hold = PyRef::borrow(characters);
    bool accents = false, latin = true;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(characters); i++) {
        PyRef c = PyRef::borrow(PyList_GET_ITEM(characters, i));
        if (!PyUnicode_Check(c.get())) {
            type_mismatch("str", c.get());
            return cd_failed(kFeatures, 132);
        }
        if (!accents) {
            int r = cd_predicate(names::is_accentuated, c.get());
            if (r < 0)
                return cd_failed(kFeatures, 133);
            accents = r;
        }
        if (latin) {
            int r = cd_predicate(names::is_latin, c.get());
            if (r < 0)
                return cd_failed(kFeatures, 135);
            latin = r;
        }
    }
    return PyTuple_Pack(2, accents ? Py_True : Py_False, latin ? Py_True : Py_False);
}

}  // namespace

PyObject *alphabet_languages_body(PyObject *characters, bool ignore_non_latin) {
    PyRef candidates = PyRef::steal(PyList_New(0));
    if (!candidates)
        return cd_failed(kAlphabet, 147);
    // Duplicates in the input collapse here, so a repeated character counts once in the overlap.
    PyRef character_set = PyRef::steal(PyFrozenSet_New(characters));
    if (!character_set)
        return cd_failed(kAlphabet, 149);
    bool source_accents = false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(characters) && !source_accents; i++) {
        PyRef c = PyRef::borrow(PyList_GET_ITEM(characters, i));
        if (!PyUnicode_Check(c.get())) {
            type_mismatch("str", c.get());
            return cd_failed(kAlphabet, 150);
        }
        int r = cd_predicate(names::is_accentuated, c.get());
        if (r < 0)
            return cd_failed(kAlphabet, 150);
        source_accents = r;
    }
    PyObject *frequencies = dict_global(names::FREQUENCIES);
    if (!frequencies)
        return cd_failed(kAlphabet, 152);
    PyRef hold = PyRef::borrow(frequencies);
    Py_ssize_t size = PyDict_GET_SIZE(frequencies), pos = 0;
    PyObject *language, *language_characters;
    while (PyDict_Next(frequencies, &pos, &language, &language_characters)) {
        // PyDict_Next only lends its references, and the calls in this pass can run code that
        // would free the objects.
        PyRef hold_language = PyRef::borrow(language);
        PyRef hold_characters = PyRef::borrow(language_characters);
        if (!PyUnicode_Check(language) || !PyList_Check(language_characters)) {
            type_mismatch(PyUnicode_Check(language) ? "list" : "str",
                          PyUnicode_Check(language) ? language_characters : language);
            return cd_failed(kAlphabet, 152);
        }
        PyObject *features_fn = global(cd_globals, names::get_target_features);
        if (!features_fn)
            return cd_failed(kAlphabet, 153);
        PyRef features = PyRef::steal(call_held(features_fn, language));
        if (!features)
            return cd_failed(kAlphabet, 153);
        if (!PyTuple_Check(features.get()) || PyTuple_GET_SIZE(features.get()) != 2 ||
            !PyBool_Check(PyTuple_GET_ITEM(features.get(), 0)) ||
            !PyBool_Check(PyTuple_GET_ITEM(features.get(), 1))) {
            type_mismatch("tuple[bool, bool]", features.get());
            return cd_failed(kAlphabet, 153);
        }
        bool target_accents = PyTuple_GET_ITEM(features.get(), 0) == Py_True;
        bool target_latin = PyTuple_GET_ITEM(features.get(), 1) == Py_True;
        if (ignore_non_latin && !target_latin)
            continue;
        // One-sided: accents in the input rule out a language without them, but an input without
        // accents still keeps accented languages.
        if (!target_accents && source_accents)
            continue;
        Py_ssize_t character_count = PyList_GET_SIZE(language_characters);
        PyObject *entry = table_entry(names::_FREQUENCIES_SET, language, &PyFrozenSet_Type);
        if (!entry)
            return cd_failed(kAlphabet, 163);
        PyRef both = PyRef::steal(PyNumber_And(entry, character_set.get()));
        if (!both)
            return cd_failed(kAlphabet, 163);
        if (!PyFrozenSet_Check(both.get())) {
            type_mismatch("frozenset", both.get());
            return cd_failed(kAlphabet, 163);
        }
        // With the features computed above, a language with an empty list gets here only when the
        // input has no accents; otherwise the accent test has already skipped it.
        if (character_count == 0) {
            PyErr_SetString(PyExc_ZeroDivisionError, "division by zero");
            return cd_failed(kAlphabet, 165);
        }
        // The divisor is the length of the language's list, not the size of the input. With 26
        // characters, 6 shared give about 0.23 and the language stays; 5 shared give about 0.19
        // and it is dropped.
        double ratio = (double)PySet_GET_SIZE(both.get()) / (double)character_count;
        if (ratio >= 0.2) {
            PyRef pair = PyRef::steal(Py_BuildValue("(Od)", language, ratio));
            if (!pair || PyList_Append(candidates.get(), pair.get()) < 0)
                return cd_failed(kAlphabet, 168);
        }
        // PyDict_Next cannot go on over a resized table, so a pass that got this far and finds a
        // new size stops with the error a Python loop would raise.
        if (PyDict_GET_SIZE(frequencies) != size) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            return cd_failed(kAlphabet, 152);
        }
    }
    // Ties keep the table's order, since Python's sorted is stable even with reverse=True.
    PyRef sorted = PyRef::steal(sorted_by_ratio(candidates.get(), SortKey::AlphabetLanguages));
    if (!sorted)
        return cd_failed(kAlphabet, 170);
    PyRef languages = PyRef::steal(PyList_New(PyList_GET_SIZE(sorted.get())));
    if (!languages)
        return cd_failed(kAlphabet, 172);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sorted.get()); i++) {
        PyObject *name;
        double ratio;
        if (!unpack_match(PyList_GET_ITEM(sorted.get(), i), &name, &ratio))
            return cd_failed(kAlphabet, 172);
        // PyList_SET_ITEM steals a reference while unpack_match only lends the name, hence the new
        // one.
        PyList_SET_ITEM(languages.get(), i, Py_NewRef(name));
    }
    return languages.release();
}

PyObject *get_target_features_entry(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                    PyObject *kwnames) {
    PyObject *language;
    if (!one_argument(kFeatures, "language", &PyUnicode_Type, 125, args, nargs, kwnames, &language))
        return nullptr;
    return get_target_features_body(language);
}

PyObject *alphabet_languages_entry(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                   PyObject *kwnames) {
    static constexpr auto params = parameters(kAlphabet, 1, "characters", "ignore_non_latin");
    PyObject *a[2];
    if (!params.parse(args, nargs, kwnames, a))
        return nullptr;
    if (!PyList_Check(a[0])) {
        type_mismatch("list", a[0]);
        return cd_failed(kAlphabet, 141);
    }
    if (a[1] && !PyBool_Check(a[1])) {
        type_mismatch("bool", a[1]);
        return cd_failed(kAlphabet, 141);
    }
    // An omitted ignore_non_latin leaves a[1] null, which is not Py_True and so means False.
    return alphabet_languages_body(a[0], a[1] == Py_True);
}

}  // namespace sift
