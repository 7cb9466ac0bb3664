// characters_popularity_compare: how well a text's character frequency order
// agrees with one language's, as the share of approved characters.
#include <cmath>
#include <cstdlib>
#include <vector>

#include "cd.h"

namespace sift {

namespace {

constexpr const char *kFunction = "characters_popularity_compare";

double failed(int line) {
    add_traceback(kCdSource, kFunction, line);
    return kFloatError;
}

// A rank of the language's table as a native index; ranks beyond the native
// range are refused with OverflowError rather than truncated.
bool rank_value(PyObject *rank, Py_ssize_t *out) {
    if (!PyLong_Check(rank)) {
        type_mismatch("int", rank);
        return false;
    }
    *out = PyLong_AsSsize_t(rank);
    return !(*out == -1 && PyErr_Occurred());
}

// A helper's failure is the line of the function its traceback names; 0 is
// success.

// The language's three tables: the set of its characters, their ranks, and
// its characters in frequency order.
struct LanguageTables {
    PyRef set, ranks, target;
};

int language_tables(PyObject *language, LanguageTables *out) {
    PyObject *frequencies = global(cd_globals, names::FREQUENCIES);
    if (!frequencies)
        return 183;
    if (!PyDict_Check(frequencies)) {
        type_mismatch("dict", frequencies);
        return 183;
    }
    int known = PyDict_Contains(frequencies, language);
    if (known < 0)
        return 183;
    if (!known) {
        PyObject *value_error = builtin(names::ValueError);
        PyErr_Format(value_error ? value_error : PyExc_ValueError, "%U not available", language);
        return 184;
    }
    out->set = PyRef::borrow(table_entry(names::_FREQUENCIES_SET, language, &PyFrozenSet_Type));
    if (!out->set)
        return 187;
    out->ranks = PyRef::borrow(table_entry(names::_FREQUENCIES_RANK, language, &PyDict_Type));
    if (!out->ranks)
        return 188;
    out->target = PyRef::borrow(table_entry(names::FREQUENCIES, language, &PyList_Type));
    if (!out->target)
        return 191;
    return 0;
}

// The text's characters, held by references of their own so that a hook of
// a str subclass cannot pull an item away, and each one's position.
int index_text(PyObject *ordered, std::vector<PyRef> *characters, PyObject *positions) {
    characters->reserve((size_t)PyList_GET_SIZE(ordered));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ordered); i++) {
        PyObject *c = PyList_GET_ITEM(ordered, i);
        if (!PyUnicode_Check(c)) {
            type_mismatch("str", c);
            return 200;
        }
        characters->push_back(PyRef::borrow(c));
        PyRef index = PyRef::steal(PyLong_FromSsize_t(i));
        if (!index || PyDict_SetItem(positions, c, index.get()) < 0)
            return 200;
    }
    return 0;
}

// Each character both orders hold: its rank in the language and its
// position in the text, side by side.
struct SharedCharacters {
    std::vector<Py_ssize_t> language_ranks, text_positions;
};

int shared_characters(PyObject *ranks, PyObject *positions, SharedCharacters *out) {
    Py_ssize_t pos = 0;
    PyObject *character, *rank;
    while (PyDict_Next(ranks, &pos, &character, &rank)) {
        PyObject *position = PyDict_GetItemWithError(positions, character);
        if (!position) {
            if (PyErr_Occurred())
                return 206;
            continue;
        }
        Py_ssize_t lr;
        if (!rank_value(rank, &lr))
            return 207;
        out->language_ranks.push_back(lr);
        out->text_positions.push_back(PyLong_AsSsize_t(position));
    }
    return 0;
}

// Whether the characters around one at text position r and language rank L
// are mostly on the same sides of it in both orders.
bool neighbours_agree(const SharedCharacters &shared, Py_ssize_t r, Py_ssize_t L, Py_ssize_t target_count) {
    Py_ssize_t before = 0, after = 0;
    for (size_t k = 0; k < shared.language_ranks.size(); k++) {
        if (shared.language_ranks[k] < L && shared.text_positions[k] < r)
            before++;
        else if (shared.language_ranks[k] >= L && shared.text_positions[k] >= r)
            after++;
    }
    Py_ssize_t before_length = L, after_length = target_count - L;
    return (before_length == 0 && before <= 4) || (after_length == 0 && after <= 4) ||
           (before_length > 0 && (double)before / (double)before_length >= 0.4) ||
           (after_length > 0 && (double)after / (double)after_length >= 0.4);
}

}  // namespace

double characters_popularity_compare_body(PyObject *language, PyObject *ordered) {
    LanguageTables tables;
    if (int line = language_tables(language, &tables))
        return failed(line);
    Py_ssize_t target_count = PyList_GET_SIZE(tables.target.get());
    Py_ssize_t text_count = PyList_GET_SIZE(ordered);
    bool large_alphabet = target_count > 26;
    if (text_count == 0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "division by zero");
        return failed(196);
    }
    double projection = (double)target_count / (double)text_count;

    PyRef positions = PyRef::steal(PyDict_New());
    if (!positions)
        return failed(200);
    std::vector<PyRef> characters;
    if (int line = index_text(ordered, &characters, positions.get()))
        return failed(line);
    text_count = (Py_ssize_t)characters.size();
    SharedCharacters shared;
    if (int line = shared_characters(tables.ranks.get(), positions.get(), &shared))
        return failed(line);

    Py_ssize_t approved = 0;
    for (Py_ssize_t r = 0; r < text_count; r++) {
        PyObject *c = characters[(size_t)r].get();
        int member = PySet_Contains(tables.set.get(), c);
        if (member < 0)
            return failed(220);
        if (!member)
            continue;
        PyObject *rank_object = PyDict_GetItemWithError(tables.ranks.get(), c);
        if (!rank_object) {
            if (!PyErr_Occurred())
                PyErr_SetObject(PyExc_KeyError, c);
            return failed(223);
        }
        Py_ssize_t L;
        if (!rank_value(rank_object, &L))
            return failed(223);
        double projected = std::trunc((double)r * projection);
        if (!(projected >= -9.2e18 && projected <= 9.2e18)) {
            PyErr_SetString(PyExc_OverflowError, "projected rank out of range");
            return failed(224);
        }
        long long P = (long long)projected;
        long long D = std::llabs(P - (long long)L);
        if (!large_alphabet) {
            if (D > 4)
                continue;
        } else if ((double)D < (double)target_count / 3.0) {
            approved++;
            continue;
        }
        if (neighbours_agree(shared, r, L, target_count))
            approved++;
    }
    return (double)approved / (double)text_count;
}

PyObject *characters_popularity_compare_entry(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                              PyObject *kwnames) {
    static constexpr auto params = parameters(kFunction, 2, "language", "ordered_characters");
    PyObject *a[2];
    if (!params.parse(args, nargs, kwnames, a))
        return nullptr;
    if (!PyUnicode_Check(a[0]) || !PyList_Check(a[1])) {
        type_mismatch(PyUnicode_Check(a[0]) ? "list" : "str", PyUnicode_Check(a[0]) ? a[1] : a[0]);
        return cd_failed(kFunction, 175);
    }
    double r = native::guarded([&] { return characters_popularity_compare_body(a[0], a[1]); });
    if (r == -1.0 && PyErr_Occurred())
        return nullptr;
    if (float_failed(r))
        return nullptr;
    return PyFloat_FromDouble(r);
}

}  // namespace sift
