// Membership of characters in the companion frozensets, kept per code point
// where asking again could only give the same answer.
#include <cstdint>
#include <iterator>

#include "engine.h"

namespace sift {

namespace {

// An exact frozenset whose items are all exact strs answers for an exact str
// without running any code (equal hashes compare two strs), and always alike,
// its items being fixed. So the answers for the characters of the Basic
// Multilingual Plane are kept, per set, as they are asked; the set is held so
// that its address names it alone.
struct SetAnswers {
    PyObject *set = nullptr;  // strong, or null for an empty entry
    bool kept = false;        // the set qualifies; else every test goes to it
    uint64_t asked[1024];
    uint64_t member[1024];
};

constexpr int kSets = 4;
SetAnswers answers[kSets];
int next_replaced = 0;

bool only_exact_strs(PyObject *set) {
    PyRef iterator = PyRef::steal(PyObject_GetIter(set));
    if (!iterator) {
        PyErr_Clear();
        return false;
    }
    while (PyObject *item = PyIter_Next(iterator.get())) {
        bool exact = PyUnicode_CheckExact(item);
        Py_DECREF(item);
        if (!exact)
            return false;
    }
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

SetAnswers &answers_for(PyObject *set) {
    for (SetAnswers &a : answers)
        if (a.set == set)
            return a;
    SetAnswers &a = answers[next_replaced];
    next_replaced = (next_replaced + 1) % kSets;
    Py_XSETREF(a.set, Py_NewRef(set));
    a.kept = only_exact_strs(set);
    for (size_t i = 0; i < std::size(a.asked); i++)
        a.asked[i] = a.member[i] = 0;
    return a;
}

}  // namespace

int frozen_set_contains(PyObject *set, PyObject *item) {
    if (!PyFrozenSet_CheckExact(set) || !PyUnicode_CheckExact(item) ||
        PyUnicode_GET_LENGTH(item) != 1)
        return PySet_Contains(set, item);
    Py_UCS4 cp = PyUnicode_READ_CHAR(item, 0);
    if (cp > 0xFFFF)
        return PySet_Contains(set, item);
    SetAnswers &a = answers_for(set);
    if (!a.kept)
        return PySet_Contains(set, item);
    uint64_t bit = uint64_t(1) << (cp & 63);
    size_t word = cp >> 6;
    if (a.asked[word] & bit)
        return (a.member[word] & bit) != 0;
    int member = PySet_Contains(set, item);
    if (member < 0)
        return -1;
    a.asked[word] |= bit;
    if (member)
        a.member[word] |= bit;
    return member;
}

}  // namespace sift
