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

}  // namespace

double characters_popularity_compare_body(PyObject *language, PyObject *ordered) {
    PyObject *frequencies = global(cd_globals, names::FREQUENCIES);
    if (!frequencies)
        return failed(183);
    if (!PyDict_Check(frequencies)) {
        type_mismatch("dict", frequencies);
        return failed(183);
    }
    int known = PyDict_Contains(frequencies, language);
    if (known < 0)
        return failed(183);
    if (!known) {
        PyObject *value_error = builtin(names::ValueError);
        PyErr_Format(value_error ? value_error : PyExc_ValueError, "%U not available", language);
        return failed(184);
    }
    PyRef set = PyRef::borrow(table_entry(names::_FREQUENCIES_SET, language, &PyFrozenSet_Type));
    if (!set)
        return failed(187);
    PyRef ranks = PyRef::borrow(table_entry(names::_FREQUENCIES_RANK, language, &PyDict_Type));
    if (!ranks)
        return failed(188);
    PyRef target = PyRef::borrow(table_entry(names::FREQUENCIES, language, &PyList_Type));
    if (!target)
        return failed(191);
    Py_ssize_t target_count = PyList_GET_SIZE(target.get());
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
    // Own references, so a hook of a str subclass cannot pull an item away.
    std::vector<PyRef> characters;
    characters.reserve((size_t)text_count);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ordered); i++) {
        PyObject *c = PyList_GET_ITEM(ordered, i);
        if (!PyUnicode_Check(c)) {
            type_mismatch("str", c);
            return failed(200);
        }
        characters.push_back(PyRef::borrow(c));
        PyRef index = PyRef::steal(PyLong_FromSsize_t(i));
        if (!index || PyDict_SetItem(positions.get(), c, index.get()) < 0)
            return failed(200);
    }
    text_count = (Py_ssize_t)characters.size();

    std::vector<Py_ssize_t> language_ranks, text_positions;
    Py_ssize_t pos = 0;
    PyObject *character, *rank;
    while (PyDict_Next(ranks.get(), &pos, &character, &rank)) {
        PyObject *position = PyDict_GetItemWithError(positions.get(), character);
        if (!position) {
            if (PyErr_Occurred())
                return failed(206);
            continue;
        }
        Py_ssize_t lr, tp;
        if (!rank_value(rank, &lr))
            return failed(207);
        tp = PyLong_AsSsize_t(position);
        language_ranks.push_back(lr);
        text_positions.push_back(tp);
    }

    Py_ssize_t approved = 0;
    for (Py_ssize_t r = 0; r < text_count; r++) {
        PyObject *c = characters[(size_t)r].get();
        int member = PySet_Contains(set.get(), c);
        if (member < 0)
            return failed(220);
        if (!member)
            continue;
        PyObject *rank_object = PyDict_GetItemWithError(ranks.get(), c);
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
        Py_ssize_t before = 0, after = 0;
        for (size_t k = 0; k < language_ranks.size(); k++) {
            if (language_ranks[k] < L && text_positions[k] < r)
                before++;
            else if (language_ranks[k] >= L && text_positions[k] >= r)
                after++;
        }
        Py_ssize_t before_length = L, after_length = target_count - L;
        if ((before_length == 0 && before <= 4) || (after_length == 0 && after <= 4) ||
            (before_length > 0 && (double)before / (double)before_length >= 0.4) ||
            (after_length > 0 && (double)after / (double)after_length >= 0.4))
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
