// Membership of characters in the companion frozensets, kept per code point
// where asking again could only give the same answer.
#include <cstdint>

#include "engine.h"

namespace sift {

namespace {

// An exact frozenset whose items are all exact strs answers for an exact str
// without running any code (equal hashes compare two strs), and always alike,
// its items being fixed. So the answers for the characters of the Basic
// Multilingual Plane are kept, per set, as they are asked; the set is held so
// that its address names it alone. The sets are looked for in a short list
// apart from their answers, so that finding one touches one cache line.
struct KeptSet {
    PyObject *set = nullptr;  // strong, or null for an empty entry
    bool kept = false;        // the set qualifies; else every test goes to it
};

// Per 64 code points: which were asked, and which of those are members, side
// by side so that one answer is one cache line.
struct Answers {
    struct {
        uint64_t asked, member;
    } words[1024];
};

constexpr int kSets = 4;
KeptSet sets[kSets];
Answers answers[kSets];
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

// The answers kept for set, or null when its tests must go to it.
Answers *answers_for(PyObject *set) {
    for (int i = 0; i < kSets; i++)
        if (sets[i].set == set)
            return sets[i].kept ? &answers[i] : nullptr;
    int i = next_replaced;
    next_replaced = (next_replaced + 1) % kSets;
    PyObject *replaced = sets[i].set;
    sets[i] = KeptSet{Py_NewRef(set), false};
    answers[i] = Answers{};
    // Iterating an exact frozenset runs no code.
    sets[i].kept = only_exact_strs(set);
    // The replaced set's items may run code as they go, code that may test
    // membership too: the entry is its own only if it is still there after.
    Py_XDECREF(replaced);
    return sets[i].set == set && sets[i].kept ? &answers[i] : nullptr;
}

}  // namespace

int frozen_set_contains(PyObject *set, PyObject *item) {
    if (!PyFrozenSet_CheckExact(set) || !PyUnicode_CheckExact(item) ||
        PyUnicode_GET_LENGTH(item) != 1)
        return PySet_Contains(set, item);
    Py_UCS4 cp = PyUnicode_READ_CHAR(item, 0);
    if (cp > 0xFFFF)
        return PySet_Contains(set, item);
    Answers *a = answers_for(set);
    if (!a)
        return PySet_Contains(set, item);
    uint64_t bit = uint64_t(1) << (cp & 63);
    auto &word = a->words[cp >> 6];
    if (word.asked & bit)
        return (word.member & bit) != 0;
    int member = PySet_Contains(set, item);
    if (member < 0)
        return -1;
    // The test ran no code, so the word is where it was.
    word.asked |= bit;
    if (member)
        word.member |= bit;
    return member;
}

}  // namespace sift
