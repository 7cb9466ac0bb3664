// The body of glyphsift.md: its imports, the interpreter check, the glyph
// mask, the eleven classes and the caches around its two functions.
#include <iterator>

#include "md.h"

namespace sift {

PyMethodDef md_functions[] = {
    {"is_suspiciously_successive_range",
     (PyCFunction)(void (*)(void))is_suspiciously_successive_range_entry,
     METH_FASTCALL | METH_KEYWORDS,
     "is_suspiciously_successive_range(unicode_range_a, unicode_range_b)\n--\n\n"},
    {"mess_ratio", (PyCFunction)(void (*)(void))mess_ratio_entry, METH_FASTCALL | METH_KEYWORDS,
     "mess_ratio(decoded_sequence, maximum_threshold=0.2, debug=False, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};

const DetectorClass *const detector_classes[9] = {
    &symbols_detector,    &accents_detector,     &unprintable_detector,
    &duplicate_accent_detector, &range_detector, &weird_word_detector,
    &cjk_detector,        &upper_lower_detector, &arabic_detector};

namespace {

// The body's line of each detector's class statement.
const int detector_lines[] = {237, 287, 315, 345, 390, 446, 580, 615, 708};
static_assert(std::size(detector_lines) == std::size(detector_classes));

int failed(int line) {
    add_traceback(kMdSource, "<module>", line);
    return -1;
}

// Replaces globals[name] by lru_cache(maxsize=size)(globals[name]).
int wrap_in_cache(PyObject *globals, PyObject *name, long size) {
    PyObject *function = global(globals, name);
    PyObject *lru_cache = function ? global(globals, str::lru_cache) : nullptr;
    if (!lru_cache)
        return -1;
    PyRef hold = PyRef::borrow(function), hold_cache = PyRef::borrow(lru_cache);
    PyRef maxsize = PyRef::steal(PyLong_FromLong(size));
    PyRef kwnames = PyRef::steal(maxsize ? PyTuple_Pack(1, str::maxsize) : nullptr);
    if (!kwnames)
        return -1;
    PyObject *args[] = {maxsize.get()};
    PyRef decorator = PyRef::steal(PyObject_Vectorcall(lru_cache, args, 0, kwnames.get()));
    PyRef wrapper = PyRef::steal(decorator ? PyObject_CallOneArg(decorator.get(), hold.get())
                                           : nullptr);
    return wrapper ? PyDict_SetItem(globals, name, wrapper.get()) : -1;
}

}  // namespace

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
        PyRef version = PyRef::steal(sys ? PyObject_GetAttr(sys, str::version_info) : nullptr);
        if (!version)
            return failed(7);
        if (!PyTuple_Check(version.get())) {
            type_mismatch("tuple", version.get());
            return failed(7);
        }
        PyRef minimum = PyRef::steal(Py_BuildValue("(ii)", 3, 8));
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
        PyRef mask = PyRef::steal(PyLong_FromLong(0));
        for (PyObject *name : {str::_CJK, str::_HANGUL, str::_KATAKANA, str::_HIRAGANA,
                               str::_THAI}) {
            PyObject *bit = mask ? global(g, name) : nullptr;
            if (!bit)
                return failed(44);
            if (!PyLong_Check(bit)) {
                type_mismatch("int", bit);
                return failed(44);
            }
            mask = PyRef::steal(PyNumber_Or(mask.get(), bit));
        }
        if (!mask || PyDict_SetItem(g, str::_GLYPH_MASK, mask.get()) < 0)
            return failed(44);
    }
    if (create_char_info(g) < 0)
        return failed(48);
    if (create_plugin_base(g) < 0)
        return failed(206);
    for (size_t i = 0; i < std::size(detector_classes); i++) {
        if (detector_classes[i]->create(g, (PyObject *)MessDetectorPlugin_type) < 0)
            return failed(detector_lines[i]);
    }
    if (wrap_in_cache(g, str::is_suspiciously_successive_range, 1024) < 0)
        return failed(736);
    if (wrap_in_cache(g, str::mess_ratio, 2048) < 0)
        return failed(810);
    return 0;
}

}  // namespace sift
