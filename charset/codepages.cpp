// Code-page ranges and languages: which Unicode ranges a single-byte code
// page covers and which languages an encoding can carry.
#include "cd.h"

namespace sift {

namespace {

// These names go to cd_failed together with a line number. Helpers such as decoder_for and
// one_language pass the name of the function they serve, so a failure is reported under that
// function and not under the helper.
constexpr const char *kRange = "encoding_unicode_range";
constexpr const char *kLanguages = "unicode_range_languages";
constexpr const char *kEncoding = "encoding_languages";
constexpr const char *kMultiByte = "mb_encoding_languages";

// Imports the codec module, takes its IncrementalDecoder class and creates an instance that
// ignores undecodable bytes. Returns a new reference, or nullptr with an exception pending.
PyObject *decoder_for(PyObject *iana_name) {
    PyObject *importlib = global(cd_globals, names::importlib);
    if (!importlib)
        return nullptr;
    // Each step runs only if the one before produced an object, so the single test of cls covers
    // formatting, import and attribute look-up. For "cp1252" the imported module is
    // encodings.cp1252. The %U format requires iana_name to be a str.
    PyRef module_name = PyRef::steal(PyUnicode_FromFormat("encodings.%U", iana_name));
    PyRef module = PyRef::steal(
        module_name ? PyObject_CallMethodOneArg(importlib, names::import_module, module_name.get())
                    : nullptr);
    PyRef cls = PyRef::steal(module ? PyObject_GetAttr(module.get(), names::IncrementalDecoder)
                                    : nullptr);
    if (!cls)
        return cd_failed(kRange, 38);
    PyRef kwnames = PyRef::steal(PyTuple_Pack(1, names::errors.get()));
    if (!kwnames)
        return cd_failed(kRange, 40);
    // The call has zero positional arguments and one keyword name, so args[0] is the value of
    // errors. Ignoring errors turns an unassigned byte into an empty str, which the decoding loop
    // skips instead of failing.
    PyObject *args[] = {names::ignore};
    PyObject *decoder = PyObject_Vectorcall(cls.get(), args, 0, kwnames.get());
    return decoder ? decoder : cd_failed(kRange, 40);
}

}  // namespace

// Decodes single bytes, counts the primary Unicode range of each resulting character and keeps the
// ranges with a large enough share. The result is a new sorted list, possibly empty. A multi-byte
// encoding raises OSError before any decoder is made.
PyObject *encoding_unicode_range_body(PyObject *iana_name) {
    int multi = cd_predicate(names::is_multi_byte_encoding, iana_name);
    if (multi < 0)
        return cd_failed(kRange, 33);
    if (multi) {
        // If the name is not found among the builtins, the C-level OSError stands in, and
        // PyErr_SetString replaces the error left by the failed look-up.
        PyObject *os_error = builtin(names::OSError);
        PyErr_SetString(os_error ? os_error : PyExc_OSError,
                        "Function not supported on multi-byte code page");
        return cd_failed(kRange, 34);
    }
    PyRef decoder = PyRef::steal(decoder_for(iana_name));
    if (!decoder)
        return nullptr;
    PyRef seen = PyRef::steal(PyDict_New());
    if (!seen)
        return cd_failed(kRange, 41);
    long long counted = 0;
    // Both ends are included, so 191 bytes are tried. They all go through the same decoder, one
    // byte per call.
    for (int b = 0x40; b <= 0xFE; b++) {
        char byte = (char)b;
        PyRef chunk_bytes = PyRef::steal(PyBytes_FromStringAndSize(&byte, 1));
        PyRef chunk = PyRef::steal(
            chunk_bytes ? PyObject_CallMethodOneArg(decoder.get(), names::decode, chunk_bytes.get())
                        : nullptr);
        if (!chunk)
            return cd_failed(kRange, 45);
        if (!PyUnicode_Check(chunk.get())) {
            type_mismatch("str", chunk.get());
            return cd_failed(kRange, 45);
        }
        // Bytes that decode to nothing, characters without a range and secondary ranges all leave
        // the loop before counted grows. The shares below are therefore relative to the characters
        // in primary ranges, not to the 191 bytes tried.
        if (PyUnicode_GET_LENGTH(chunk.get()) == 0)
            continue;
        PyRef range = PyRef::steal(cd_unicode_range(chunk.get()));
        if (!range)
            return cd_failed(kRange, 48);
        if (range.get() == Py_None)
            continue;
        int secondary = cd_predicate(names::is_unicode_range_secondary, range.get());
        if (secondary < 0)
            return cd_failed(kRange, 53);
        if (secondary)
            continue;
        // The reference is borrowed, and null has two meanings: the range is new, or the look-up
        // failed. Only the pending exception tells them apart.
        PyObject *count = PyDict_GetItemWithError(seen.get(), range.get());
        if (!count && PyErr_Occurred())
            return cd_failed(kRange, 54);
        long long n = count ? PyLong_AsLongLong(count) : 0;
        PyRef next = PyRef::steal(PyLong_FromLongLong(n + 1));
        if (!next || PyDict_SetItem(seen.get(), range.get(), next.get()) < 0)
            return cd_failed(kRange, 56);
        counted++;
    }
    PyRef kept = PyRef::steal(PyList_New(0));
    if (!kept)
        return cd_failed(kRange, 60);
    Py_ssize_t pos = 0;
    PyObject *range, *count;
    // When nothing was counted, seen is empty and the loop body never runs, so the division by
    // counted cannot meet zero. The loop appends to kept and leaves seen unchanged, as PyDict_Next
    // requires.
    while (PyDict_Next(seen.get(), &pos, &range, &count)) {
        double share = (double)PyLong_AsLongLong(count) / (double)counted;
        // The limit is inclusive: with 120 characters counted, a range seen 18 times has a share
        // of 0.15 and stays, while one seen 17 times is dropped.
        if (share >= 0.15 && PyList_Append(kept.get(), range) < 0)
            return cd_failed(kRange, 60);
    }
    // Sorting makes the result independent of byte order. encoding_languages_body relies on this
    // order when it picks the first range that is not Latin.
    if (PyList_Sort(kept.get()) < 0)
        return cd_failed(kRange, 59);
    return kept.release();
}

// Lists the languages that have at least one character in primary_range, in the order of the
// FREQUENCIES dict. A range that no language uses gives an empty list, not an error.
PyObject *unicode_range_languages_body(PyObject *primary_range) {
    PyRef languages = PyRef::steal(PyList_New(0));
    if (!languages)
        return cd_failed(kLanguages, 72);
    PyObject *frequencies = dict_global(names::FREQUENCIES);
    if (!frequencies)
        return cd_failed(kLanguages, 74);
    // The calls in the loop may run Python code that rebinds the global or drops entries, so the
    // dict, and below each key and value, is held while in use.
    PyRef hold = PyRef::borrow(frequencies);
    Py_ssize_t size = PyDict_GET_SIZE(frequencies), pos = 0;
    PyObject *language, *characters;
    while (PyDict_Next(frequencies, &pos, &language, &characters)) {
        PyRef hold_language = PyRef::borrow(language), hold_characters = PyRef::borrow(characters);
        if (!PyUnicode_Check(language) || !PyList_Check(characters)) {
            // The key is tested first, so a bad key is reported as not being a str even if its
            // value is wrong too.
            type_mismatch(PyUnicode_Check(language) ? "list" : "str",
                          PyUnicode_Check(language) ? characters : language);
            return cd_failed(kLanguages, 75);
        }
        // The list size is read again on each pass because the calls below may change the list.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(characters); i++) {
            PyRef c = PyRef::borrow(PyList_GET_ITEM(characters, i));
            if (!PyUnicode_Check(c.get())) {
                type_mismatch("str", c.get());
                return cd_failed(kLanguages, 75);
            }
            PyRef range = PyRef::steal(cd_unicode_range(c.get()));
            if (!range)
                return cd_failed(kLanguages, 76);
            if (range.get() == Py_None)
                continue;
            int same = PyUnicode_Compare(range.get(), primary_range);
            // PyUnicode_Compare returns -1 both for "less than" and for an error, so the pending
            // exception has to be tested as well.
            if (same == -1 && PyErr_Occurred())
                return cd_failed(kLanguages, 76);
            if (same == 0) {
                if (PyList_Append(languages.get(), language) < 0)
                    return cd_failed(kLanguages, 77);
                // One matching character is enough; stopping here also keeps the language from
                // being listed twice.
                break;
            }
        }
        // This has to come before the next PyDict_Next, since pos is not valid for a dict that was
        // resized.
        if (PyDict_GET_SIZE(frequencies) != size) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            return cd_failed(kLanguages, 74);
        }
    }
    return languages.release();
}

namespace {

// The first range, in sorted order, whose name lacks lit_Latin decides the languages, and later
// ranges are not looked at. If all names contain it, or there are no ranges, the answer is the
// single entry lit_Latin_Based. The OSError for multi-byte encodings passes through.
PyObject *encoding_languages_body(PyObject *iana_name) {
    PyRef ranges = PyRef::steal(encoding_unicode_range_body(iana_name));
    if (!ranges)
        return cd_failed(kEncoding, 89);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ranges.get()); i++) {
        PyObject *range = PyList_GET_ITEM(ranges.get(), i);
        if (!PyUnicode_Check(range)) {
            type_mismatch("str", range);
            return cd_failed(kEncoding, 92);
        }
        Py_ssize_t at = PyUnicode_Find(range, names::lit_Latin, 0, PyUnicode_GET_LENGTH(range), 1);
        // PyUnicode_Find gives -2 for an error and -1 for no match, so the error must be sorted
        // out before the general test for negative values.
        if (at == -2)
            return cd_failed(kEncoding, 93);
        if (at < 0) {
            PyObject *languages = unicode_range_languages_body(range);
            return languages ? languages : cd_failed(kEncoding, 100);
        }
    }
    PyObject *latin_based = PyList_New(1);
    if (!latin_based)
        return cd_failed(kEncoding, 98);
    // PyList_SET_ITEM takes over a reference, so the shared constant needs a new one.
    PyList_SET_ITEM(latin_based, 0, Py_NewRef(names::lit_Latin_Based));
    return latin_based;
}

// Returns 1 for a match, 0 for none and -1 with an exception pending. The final -1 passed to
// PyUnicode_Tailmatch selects the start of the str; the comparison is case-sensitive.
int starts_with(PyObject *name, const char *prefix) {
    PyRef p = PyRef::steal(PyUnicode_FromString(prefix));
    if (!p)
        return -1;
    Py_ssize_t r = PyUnicode_Tailmatch(name, p.get(), 0, PY_SSIZE_T_MAX, -1);
    return r < 0 ? -1 : (int)r;
}

// The caller supplies the line, so a failed allocation is reported at the branch that chose the
// language.
PyObject *one_language(PyObject *language, int line) {
    PyObject *list = PyList_New(1);
    if (!list)
        return cd_failed(kMultiByte, line);
    PyList_SET_ITEM(list, 0, Py_NewRef(language));
    return list;
}

// Tries Japanese, then Chinese, then Korean; the first match wins and gives a one-item list. A
// name that matches none gives an empty list.
PyObject *mb_encoding_languages_body(PyObject *name) {
    int japanese = 0;
    for (const char *prefix : {"shift_", "iso2022_jp", "euc_j"}) {
        // Once a prefix matches, the remaining ones are skipped, which keeps a later 0 from
        // overwriting the 1.
        if (!japanese && (japanese = starts_with(name, prefix)) < 0)
            return cd_failed(kMultiByte, 115);
    }
    // This name must match in full, unlike the prefixes above.
    if (!japanese)
        japanese = PyUnicode_CompareWithASCIIString(name, "cp932") == 0;
    if (japanese)
        return one_language(names::lit_Japanese, 115);
    int chinese = starts_with(name, "gb");
    if (chinese < 0)
        return cd_failed(kMultiByte, 116);
    // The set is consulted only if the prefix fails: "gb2312" and "gbk" are settled without it.
    if (!chinese && (chinese = in_global_set(cd_globals, names::ZH_NAMES, name)) < 0)
        return cd_failed(kMultiByte, 116);
    if (chinese)
        return one_language(names::lit_Chinese, 117);
    int korean = starts_with(name, "iso2022_kr");
    if (korean < 0)
        return cd_failed(kMultiByte, 118);
    if (!korean && (korean = in_global_set(cd_globals, names::KO_NAMES, name)) < 0)
        return cd_failed(kMultiByte, 118);
    if (korean)
        return one_language(names::lit_Korean, 119);
    PyObject *none = PyList_New(0);
    return none ? none : cd_failed(kMultiByte, 121);
}

}  // namespace

// The entry functions parse one str argument and pass it to the matching body, which can then
// assume the type.
PyObject *encoding_unicode_range_entry(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                       PyObject *kwnames) {
    PyObject *name;
    if (!one_argument(kRange, "iana_name", &PyUnicode_Type, 29, args, nargs, kwnames, &name))
        return nullptr;
    return encoding_unicode_range_body(name);
}

PyObject *unicode_range_languages_entry(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                        PyObject *kwnames) {
    PyObject *range;
    if (!one_argument(kLanguages, "primary_range", &PyUnicode_Type, 68, args, nargs, kwnames,
                      &range))
        return nullptr;
    return unicode_range_languages_body(range);
}

PyObject *encoding_languages_entry(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                   PyObject *kwnames) {
    PyObject *name;
    if (!one_argument(kEncoding, "iana_name", &PyUnicode_Type, 84, args, nargs, kwnames, &name))
        return nullptr;
    return encoding_languages_body(name);
}

PyObject *mb_encoding_languages_entry(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                                      PyObject *kwnames) {
    PyObject *name;
    if (!one_argument(kMultiByte, "iana_name", &PyUnicode_Type, 104, args, nargs, kwnames, &name))
        return nullptr;
    return mb_encoding_languages_body(name);
}

}  // namespace sift
