// What the sources of glyphsift.md share: the CharInfo record, the detector
// contract and the class slots.
#pragma once

#include "engine.h"

namespace sift {

struct CharInfoObject {
    SIFT_NATIVE_HEAD
    PyObject *character;
    char printable, alpha, upper, lower, space, digit, is_ascii, case_variable;
    IntField flags;
    char accentuated, latin, is_cjk, is_arabic, is_glyph, punct, sym;
};

extern PyTypeObject *CharInfo_type;
extern PyTypeObject *MessDetectorPlugin_type;

int create_char_info(PyObject *globals);
PyObject *char_info_new();                              // the native constructor
int char_info_update(PyObject *self, PyObject *character);  // 0 or -1
FastcallEntry char_info_update_entry;  // CharInfo.update

// The native method table every detector starts with. feed_info and reset
// return 0 or -1, ratio a double or kFloatError with an exception.
struct DetectorVTable {
    int (*feed_info)(PyObject *self, PyObject *character, CharInfoObject *info);
    int (*reset)(PyObject *self);
    double (*ratio)(PyObject *self);
};

int create_plugin_base(PyObject *globals);

// The arguments of a feed_info entry: a str and a CharInfo, else the
// TypeError with its traceback entry.
inline bool feed_arguments_checked(PyObject *character, PyObject *info, int line) {
    if (PyUnicode_Check(character) && Py_TYPE(info) == CharInfo_type)
        return true;
    bool is_str = PyUnicode_Check(character);
    type_mismatch(is_str ? "glyphsift.md.CharInfo" : "str", is_str ? info : character);
    add_traceback(kMdSource, "feed_info", line);
    return false;
}

// What mess_ratio and the module body need of each detector class.
struct DetectorClass {
    PyTypeObject **slot;
    // Whether a bound feed_info is the class's own native one, bound to self.
    bool (*is_own_feed)(PyObject *bound, PyObject *self);
    int (*create)(PyObject *globals, PyObject *base);
    const DetectorVTable *vtable;
    // The feed_info body for an instance whose fields are all set, as every
    // one made by the class's constructor is (fields never become unset).
    int (*feed_complete)(PyObject *self, PyObject *character, CharInfoObject *info);
};
extern const DetectorClass symbols_detector, accents_detector, unprintable_detector,
    duplicate_accent_detector, range_detector, weird_word_detector, cjk_detector,
    upper_lower_detector, arabic_detector;
// The nine detectors, in the order the module body creates them and
// mess_ratio sums their ratios.
extern const DetectorClass *const detector_classes[9];

// Native body of the successive-range test: 1, 0 or 2 on error.
char successive_range_body(PyObject *a, PyObject *b);
// The module functions of md.
FastcallEntry is_suspiciously_successive_range_entry, mess_ratio_entry;

// A flag constant of md's globals, read at its moment of use; it must be an int.
PyObject *int_global(PyObject *name);
// bits & mask is not zero, for ints of any size; -1 on error.
int bits_overlap(const IntField &bits, PyObject *mask);

}  // namespace sift
