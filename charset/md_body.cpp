// The body of glyphsift.md: its imports, the interpreter check, the glyph
// mask, the eleven classes and the caches around its two functions.
#include <iterator>

#include "md.h"

namespace sift {

// Fills the globals of the md module in a fixed order: imports, version check, glyph mask,
// classes, then the two cache wrappers. Later steps look up names that earlier ones bound, so the
// order matters. Each failing step returns through failed(), which adds a traceback entry with a
// line number for that step. Types created before a failure stay in their slots until
// drop_md_types is called, as exec_md does.
PyMethodDef md_functions[] = {
    native::fastcall_keywords<is_suspiciously_successive_range_entry>(
        "is_suspiciously_successive_range",
        "is_suspiciously_successive_range(unicode_range_a, unicode_range_b)\n--\n\n"),
    native::fastcall_keywords<mess_ratio_entry>(
        "mess_ratio",
        "mess_ratio(decoded_sequence, maximum_threshold=0.2, debug=False, /)\n--\n\n"),
    native::end_of_methods,
};

// detector_lines is indexed in step with this table, so a change of order here needs the same
// change there.
const DetectorClass *const detector_classes[9] = {
    &symbols_detector,    &accents_detector,     &unprintable_detector,
    &duplicate_accent_detector, &range_detector, &weird_word_detector,
    &cjk_detector,        &upper_lower_detector, &arabic_detector};

namespace {

// The body's line of each detector's class statement.
const int detector_lines[] = {237, 287, 315, 345, 390, 446, 580, 615, 708};
// Catches a differing number of entries, but not a differing order.
static_assert(std::size(detector_lines) == std::size(detector_classes));

// Expects the exception to be set already. It returns -1 so that a caller can report and return in
// one statement.
int failed(int line) {
    add_traceback(kMdSource, "<module>", line);
    return -1;
}

}  // namespace

// Py_CLEAR accepts null, so this also works when only some of the types were created.
void drop_md_types() {
    Py_CLEAR(CharInfo_type);
    Py_CLEAR(MessDetectorPlugin_type);
    for (const DetectorClass *d : detector_classes)
        Py_CLEAR(*d->slot);
}

int run_md_body(PyObject *g) {
    static const char *const annotations[] = {"annotations", nullptr};
    PyRef builtins = PyRef::steal(PyImport_ImportModule("builtins"));
    if (!builtins || import_names(g, "__future__", annotations, nullptr) < 0)
        return failed(1);
    PyRef sys_name = PyRef::steal(PyUnicode_InternFromString("sys"));
    if (!sys_name || import_module_as(g, "sys", sys_name.get()) < 0)
        return failed(3);
    static const char *const functools_names[] = {"lru_cache", nullptr};
    if (import_names(g, "functools", functools_names, nullptr) < 0)
        return failed(4);
    static const char *const logging_names[] = {"getLogger", nullptr};
    if (import_names(g, "logging", logging_names, nullptr) < 0)
        return failed(5);
    {
        PyObject *sys = global(g, sys_name.get());
        PyRef version = PyRef::steal(sys ? PyObject_GetAttr(sys, names::version_info) : nullptr);
        if (!version)
            return failed(7);
        // sys.version_info is a tuple subclass, so it passes this check.
        if (!PyTuple_Check(version.get())) {
            type_mismatch("tuple", version.get());
            return failed(7);
        }
        // Tuples compare item by item: (3, 12, 1) passes because 12 is greater than 8, while (3,
        // 7, 9) fails at its second item.
        PyRef minimum = PyRef::steal(Py_BuildValue("(ii)", 3, 8));
        // A failed Py_BuildValue also becomes -1, so one test handles both errors.
        int recent = minimum ? bool_result(PyObject_RichCompare(version.get(), minimum.get(),
                                                                Py_GE))
                             : -1;
        if (recent < 0)
            return failed(7);
        if (!recent) {
            PyErr_SetString(PyExc_RuntimeError, "Reached allegedly unreachable code!");
            return failed(10);
        }
    }
    static const char *const typing_names[] = {"final", nullptr};
    if (import_names(g, "typing", typing_names, nullptr) < 0)
        return failed(8);
    static const char *const constant_names[] = {
        "COMMON_CJK_CHARACTERS", "COMMON_SAFE_ASCII_CHARACTERS", "TRACE",
        "UNICODE_SECONDARY_RANGE_KEYWORD", "_ACCENTUATED", "_ARABIC", "_ARABIC_ISOLATED_FORM",
        "_CJK", "_HANGUL", "_HIRAGANA", "_KATAKANA", "_LATIN", "_THAI", nullptr};
    if (import_names(g, "glyphsift.constant", constant_names, nullptr) < 0)
        return failed(18);
    static const char *const utils_names[] = {"_character_flags", "is_emoticon", "is_punctuation",
                                              "is_separator", "is_symbol", "remove_accent",
                                              "unicode_range", nullptr};
    if (import_names(g, "glyphsift.utils", utils_names, nullptr) < 0)
        return failed(33);
    {
        // Collects the script flags into one int with bitwise or; flags 1 and 4, for example,
        // would give 5. Python ints are used throughout, so the width of a flag is not limited.
        PyRef mask = PyRef::steal(PyLong_FromLong(0));
        for (const native::Name *name : {&names::_CJK, &names::_HANGUL, &names::_KATAKANA,
                                         &names::_HIRAGANA, &names::_THAI}) {
            PyObject *bit = mask ? global(g, *name) : nullptr;
            if (!bit)
                return failed(44);
            if (!PyLong_Check(bit)) {
                type_mismatch("int", bit);
                return failed(44);
            }
            // A null result is not tested here. The next pass then gets a null bit and fails, and
            // after the last pass the test below the loop catches it.
            mask = PyRef::steal(PyNumber_Or(mask.get(), bit));
        }
        if (!mask || PyDict_SetItem(g, names::_GLYPH_MASK, mask.get()) < 0)
            return failed(44);
    }
    if (create_char_info(g) < 0)
        return failed(48);
    // Must come before the detectors, because each of them receives MessDetectorPlugin_type as its
    // base.
    if (create_plugin_base(g) < 0)
        return failed(206);
    for (size_t i = 0; i < std::size(detector_classes); i++) {
        if (detector_classes[i]->create(g, (PyObject *)MessDetectorPlugin_type) < 0)
            return failed(detector_lines[i]);
    }
    // The plain functions are already in g at this point, since PyModule_Create put the entries of
    // md_functions into the module's dict.
    if (wrap_in_cache(g, names::is_suspiciously_successive_range, 1024) < 0)
        return failed(736);
    if (wrap_in_cache(g, names::mess_ratio, 2048) < 0)
        return failed(810);
    return 0;
}

}  // namespace sift
