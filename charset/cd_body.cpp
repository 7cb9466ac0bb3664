// The body of glyphsift.cd: its imports, the native import of glyphsift.md
// and its cached range test, the caches around four functions, and the
// closure and sort-key types of its sorted results.
#include "cd.h"

namespace sift {

// Sets up the cd module and holds the helpers its functions share. create_cd_types fills key_kinds
// with heap types, which make_sort_key needs before sorted_by_ratio can work; drop_cd_types
// empties the table again. run_cd_body binds the imported names in the module's globals, brings in
// md natively and then wraps four functions in caches. Lookups such as dict_global and table_entry
// read those globals at call time, so they see whatever is bound there at that moment.
PyMethodDef cd_functions[] = {
    native::fastcall_keywords<encoding_unicode_range_entry>(
        "encoding_unicode_range", "encoding_unicode_range(iana_name)\n--\n\n"),
    native::fastcall_keywords<unicode_range_languages_entry>(
        "unicode_range_languages", "unicode_range_languages(primary_range)\n--\n\n"),
    native::fastcall_keywords<encoding_languages_entry>(
        "encoding_languages", "encoding_languages(iana_name)\n--\n\n"),
    native::fastcall_keywords<mb_encoding_languages_entry>(
        "mb_encoding_languages", "mb_encoding_languages(iana_name)\n--\n\n"),
    native::fastcall_keywords<get_target_features_entry>(
        "get_target_features", "get_target_features(language)\n--\n\n"),
    native::fastcall_keywords<alphabet_languages_entry>(
        "alphabet_languages", "alphabet_languages(characters, ignore_non_latin=False)\n--\n\n"),
    native::fastcall_keywords<characters_popularity_compare_entry>(
        "characters_popularity_compare",
        "characters_popularity_compare(language, ordered_characters)\n--\n\n"),
    native::fastcall_keywords<alpha_unicode_split_entry>(
        "alpha_unicode_split", "alpha_unicode_split(decoded_sequence)\n--\n\n"),
    native::fastcall_keywords<merge_coherence_ratios_entry>(
        "merge_coherence_ratios", "merge_coherence_ratios(results)\n--\n\n"),
    native::fastcall_keywords<filter_alt_coherence_matches_entry>(
        "filter_alt_coherence_matches", "filter_alt_coherence_matches(results)\n--\n\n"),
    native::fastcall_keywords<coherence_ratio_entry>(
        "coherence_ratio",
        "coherence_ratio(decoded_sequence, threshold=0.1, lg_inclusion=None)\n--\n\n"),
    native::end_of_methods,
};

namespace {

// ---- closure records and sort keys ----

struct Env {
    // Nothing follows the header: an environment captures no values and exists only as an object
    // for its key to own.
    PyObject_HEAD
};

struct Key {
    PyObject_HEAD
    PyObject *env;
    // Source line that key_call reports in its traceback entry, copied from the kind so that each
    // sort names its own lambda.
    int line;
};

struct KeyKind {
    const char *env_name;
    const char *key_name;
    int line;
    // Both types are null until create_key_types has run and again after drop_cd_types; the table
    // owns a reference to each.
    PyTypeObject *env_type;
    PyTypeObject *key_type;
};

KeyKind key_kinds[] = {
    {"glyphsift.cd.alphabet_languages_env", "glyphsift.cd.alphabet_languages_key", 170,
     nullptr, nullptr},
    {"glyphsift.cd.merge_coherence_ratios_env", "glyphsift.cd.merge_coherence_ratios_key", 375,
     nullptr, nullptr},
    {"glyphsift.cd.coherence_ratio_env", "glyphsift.cd.coherence_ratio_key", 453, nullptr,
     nullptr},
};

// An instance of a heap type owns a reference to its type. The type is read before the memory is
// freed and released last, since tp_free is still reached through it.
void env_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    type->tp_free(self);
    Py_DECREF(type);
}
// The type is visited because each instance holds a reference to it; without this the collector
// could not account for cycles that pass through the type.
int env_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int key_traverse(Key *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(self->env);
    return 0;
}
// Drops only the environment. The type reference has to stay, as key_dealloc still needs the type
// afterwards.
int key_clear(Key *self) {
    Py_CLEAR(self->env);
    return 0;
}
void key_dealloc(Key *self) {
    PyTypeObject *type = Py_TYPE(self);
    // Untracked first, so that a collection started while the environment is released does not
    // visit a half-destroyed key.
    PyObject_GC_UnTrack(self);
    key_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// Called by sorted once for each item. The language is unpacked only because the pair is checked
// as a whole; the result is a float even for an int ratio, so ("x", 1) sorts by 1.0.
PyObject *key_call(Key *key, PyObject *args, PyObject *kwds) {
    static constexpr auto params = parameters("<lambda>", 1, "x");
    PyObject *x[1];
    if (!params.parse(args, kwds, x))
        return nullptr;
    PyObject *language;
    double ratio;
    if (!unpack_match(x[0], &language, &ratio)) {
        add_traceback(kCdSource, "<lambda>", key->line);
        return nullptr;
    }
    return PyFloat_FromDouble(ratio);
}

int create_key_types(PyObject *module_name) {
    for (KeyKind &kind : key_kinds) {
        PyType_Slot env_slots[] = {
            native::slot<Py_tp_dealloc>(env_dealloc),
            native::slot<Py_tp_traverse>(env_traverse),
            native::end_of_slots,
        };
        PyType_Spec env_spec{kind.env_name, sizeof(Env), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, env_slots};
        // PyType_FromSpec copies what it needs from the slot arrays, so they may live on the stack
        // of this pass.
        PyRef env = PyRef::steal(PyType_FromSpec(&env_spec));
        // PyType_FromSpec derives __module__ from the dotted type name; this overwrites it with
        // the name the module really has.
        if (!env || PyObject_SetAttr(env.get(), names::dunder_module, module_name) < 0)
            return -1;
        // Releases the type of an earlier run, if there is one. Keys still alive from that run
        // keep their old type through their own reference.
        Py_XSETREF(kind.env_type, (PyTypeObject *)env.release());
        PyType_Slot key_slots[] = {
            native::slot<Py_tp_dealloc>(native::with_self<key_dealloc>),
            native::slot<Py_tp_traverse>(native::with_self<key_traverse>),
            native::slot<Py_tp_clear>(native::with_self<key_clear>),
            native::slot<Py_tp_call>(native::with_self<key_call>),
            native::end_of_slots,
        };
        PyType_Spec key_spec{kind.key_name, sizeof(Key), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, key_slots};
        PyRef key = PyRef::steal(PyType_FromSpec(&key_spec));
        if (!key || PyObject_SetAttr(key.get(), names::dunder_module, module_name) < 0)
            return -1;
        Py_XSETREF(kind.key_type, (PyTypeObject *)key.release());
    }
    return 0;
}

// ---- the native import of glyphsift.md ----

// Registers the module made for md's slot under name, gives it its dunder
// attributes, runs its body and binds it in its package; false with the
// error set.
bool run_imported_md(PyObject *module, PyObject *name, PyObject *parent) {
    // The module goes into sys.modules before its body runs, so an import of the same name made
    // meanwhile finds this object and does not start a second one.
    if (PyDict_SetItem(PyImport_GetModuleDict(), name, module) < 0)
        return false;
    if (module != md_module) {
        PyErr_Format(PyExc_ImportError, "native module '%U' was initialized inconsistently",
                     name);
        return false;
    }
    PyRef file = PyRef::steal(group_file());
    // The order of the chain matters: the body runs with its dunder attributes already in place,
    // and the package gets its md attribute only after the body has succeeded.
    return file && set_dunder_attrs(module, name, file.get(), false) == 0 && exec_md() == 0 &&
           PyObject_SetAttrString(parent, "md", module) == 0;
}

PyObject *import_md_natively() {
    static const char kName[] = "glyphsift.md";
    PyRef name = PyRef::steal(PyUnicode_FromString(kName));
    PyRef parent = PyRef::steal(name ? PyImport_ImportModule("glyphsift") : nullptr);
    if (!parent)
        return nullptr;
    PyObject *modules = PyImport_GetModuleDict();
    // Looked up only after the package import above, because running the package's code may itself
    // have put md into sys.modules.
    PyObject *found = PyDict_GetItemWithError(modules, name.get());
    if (!found && PyErr_Occurred())
        return nullptr;
    // An initialised md is reused only if sys.modules still holds that very object; a different
    // object under the name is an error. If either the entry or md_module is missing, a new module
    // is made below.
    if (found && md_module) {
        if (found == md_module)
            return Py_NewRef(found);
        PyErr_Format(PyExc_ImportError,
                     "native module '%U' in sys.modules was replaced after initialization",
                     name.get());
        return nullptr;
    }
    PyRef module = PyRef::steal(init_only_md());
    if (!module || !run_imported_md(module.get(), name.get(), parent.get())) {
        forget_module(name.get(), drop_md_types, md_module, md_globals);
        return nullptr;
    }
    return module.release();
}

PyObject *md_reference = nullptr;  // cd's reference to md, once imported

// The module-level counterpart of cd_failed: the entry is named <module>, and the result is the -1
// that run_cd_body returns.
int failed(int line) {
    add_traceback(kCdSource, "<module>", line);
    return -1;
}

}  // namespace

PyObject *make_sort_key(SortKey which) {
    KeyKind &kind = key_kinds[(int)which];
    PyRef env = PyRef::steal(kind.env_type ? kind.env_type->tp_alloc(kind.env_type, 0) : nullptr);
    if (!env) {
        // A missing type sets no exception, so one is raised here; a failed allocation has already
        // set its own, which is kept.
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_RuntimeError, "glyphsift.cd is not initialised");
        return nullptr;
    }
    Key *key = reinterpret_cast<Key *>(kind.key_type->tp_alloc(kind.key_type, 0));
    if (!key)
        return nullptr;
    // tp_alloc hands back zeroed memory that the collector already tracks, so until this line
    // key_traverse sees a null env, which Py_VISIT skips.
    key->env = env.release();
    key->line = kind.line;
    return reinterpret_cast<PyObject *>(key);
}

PyObject *sorted_by_ratio(PyObject *items, SortKey which) {
    PyObject *sorted = builtin(names::sorted);
    // Each step runs only if the one before succeeded, so a failure anywhere leaves kwnames null
    // and the single check below covers all three.
    PyRef key = PyRef::steal(sorted ? make_sort_key(which) : nullptr);
    PyRef kwnames = PyRef::steal(
        key ? PyTuple_Pack(2, names::key.get(), names::reverse.get()) : nullptr);
    if (!kwnames)
        return nullptr;
    // Vectorcall layout: one positional argument, then the keyword values in the order of kwnames.
    // The count passed is therefore 1, not 3.
    PyObject *args[] = {items, key.get(), Py_True};
    PyRef hold = PyRef::borrow(sorted);
    PyRef result = PyRef::steal(PyObject_Vectorcall(sorted, args, 1, kwnames.get()));
    if (result && !PyList_Check(result.get())) {
        type_mismatch("list", result.get());
        return nullptr;
    }
    return result.release();
}

PyObject *round_to_float(PyObject *value, long places) {
    PyObject *round = builtin(names::round);
    PyRef digits = PyRef::steal(round ? PyLong_FromLong(places) : nullptr);
    if (!digits)
        return nullptr;
    PyObject *args[] = {value, digits.get()};
    PyObject *result = call_held(round, args, 2);
    // Python's round gives an int for an int even with a number of places, so a value of 1 ends in
    // the TypeError here while 1.0 passes.
    if (result && !PyFloat_Check(result)) {
        type_mismatch("float", result);
        Py_CLEAR(result);
    }
    return result;
}

PyObject *dict_global(PyObject *name) {
    PyObject *value = global(cd_globals, name);
    if (value && !PyDict_Check(value)) {
        type_mismatch("dict", value);
        return nullptr;
    }
    return value;
}

PyObject *table_entry(PyObject *table_name, PyObject *language, PyTypeObject *type) {
    PyObject *table = dict_global(table_name);
    if (!table)
        return nullptr;
    PyObject *entry = PyDict_GetItemWithError(table, language);
    // PyDict_GetItemWithError returns null without an exception for an absent key, so the KeyError
    // has to be raised here; an error from hashing or comparing is passed on.
    if (!entry) {
        if (!PyErr_Occurred())
            PyErr_SetObject(PyExc_KeyError, language);
        return nullptr;
    }
    if (!PyObject_TypeCheck(entry, type)) {
        type_mismatch(type->tp_name, entry);
        return nullptr;
    }
    return entry;
}

// Outputs are written only on success, and the language is borrowed from match, so it lives no
// longer than the pair unless the caller takes a reference.
bool unpack_match(PyObject *match, PyObject **language, double *ratio) {
    if (PyTuple_Check(match) && PyTuple_GET_SIZE(match) == 2 &&
        PyUnicode_Check(PyTuple_GET_ITEM(match, 0))) {
        PyObject *value = PyTuple_GET_ITEM(match, 1);
        if (PyFloat_Check(value)) {
            *language = PyTuple_GET_ITEM(match, 0);
            *ratio = PyFloat_AS_DOUBLE(value);
            return true;
        }
        if (PyLong_Check(value)) {
            double v = PyLong_AsDouble(value);
            // -1.0 is also a valid ratio, so only a pending exception marks failure. An int too
            // large for a double leaves its OverflowError, not the TypeError below.
            if (v == -1.0 && PyErr_Occurred())
                return false;
            *language = PyTuple_GET_ITEM(match, 0);
            *ratio = v;
            return true;
        }
    }
    type_mismatch("tuple[str, float]", match);
    return false;
}

bool one_argument(const char *function, const char *parameter, PyTypeObject *type, int line,
                  PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **out) {
    PyObject *a[1];
    if (!parameters(function, 1, parameter).parse(args, nargs, kwnames, a))
        return false;
    *out = a[0];
    // The argument is already stored in out at this point, so callers may use it only when the
    // result is true.
    if (!PyObject_TypeCheck(*out, type)) {
        type_mismatch(type->tp_name, *out);
        add_traceback(kCdSource, function, line);
        return false;
    }
    return true;
}

int create_cd_types(PyObject *module) {
    PyRef name = PyRef::steal(PyObject_GetAttr(module, names::dunder_name));
    return name ? create_key_types(name.get()) : -1;
}

// Keys still alive keep their types through their own references. After this, make_sort_key raises
// RuntimeError until the types are created again.
void drop_cd_types() {
    for (KeyKind &kind : key_kinds) {
        Py_CLEAR(kind.env_type);
        Py_CLEAR(kind.key_type);
    }
}

int run_cd_body(PyObject *g) {
    static const char *const annotations[] = {"annotations", nullptr};
    PyRef builtins = PyRef::steal(PyImport_ImportModule("builtins"));
    if (!builtins || import_names(g, "__future__", annotations, nullptr) < 0)
        return failed(1);
    if (import_module_as(g, "importlib", names::importlib) < 0)
        return failed(3);
    static const char *const codecs_names[] = {"IncrementalDecoder", nullptr};
    if (import_names(g, "codecs", codecs_names, nullptr) < 0)
        return failed(4);
    static const char *const collections_names[] = {"Counter", nullptr};
    if (import_names(g, "collections", collections_names, nullptr) < 0)
        return failed(5);
    static const char *const functools_names[] = {"lru_cache", nullptr};
    if (import_names(g, "functools", functools_names, nullptr) < 0)
        return failed(6);
    static const char *const typing_names[] = {"Counter", nullptr};
    // typing's Counter is bound under another name so that it does not replace the Counter just
    // imported from collections.
    static const char *const typing_bound[] = {"TypeCounter", nullptr};
    if (import_names(g, "typing", typing_names, typing_bound) < 0)
        return failed(7);
    static const char *const constant_names[] = {
        "FREQUENCIES", "KO_NAMES", "LANGUAGE_SUPPORTED_COUNT", "TOO_SMALL_SEQUENCE", "ZH_NAMES",
        "_FREQUENCIES_SET", "_FREQUENCIES_RANK", nullptr};
    if (import_names(g, "glyphsift.constant", constant_names, nullptr) < 0)
        return failed(9);
    // The reference outlives the run, so a second run of the body in the same process skips the
    // native import.
    if (!md_reference) {
        md_reference = import_md_natively();
        if (!md_reference)
            return failed(18);
    }
    {
        // The function is taken from whatever sys.modules holds now, not from md_reference, so an
        // entry replaced in between supplies its own version.
        PyRef name = PyRef::steal(PyUnicode_FromString("glyphsift.md"));
        PyObject *md = name ? PyDict_GetItemWithError(PyImport_GetModuleDict(), name.get())
                            : nullptr;
        if (!md) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ImportError, "module '%U' is not in sys.modules", name.get());
            return failed(18);
        }
        PyRef test = PyRef::steal(PyObject_GetAttr(md, names::is_suspiciously_successive_range));
        if (!test || PyDict_SetItem(g, names::is_suspiciously_successive_range, test.get()) < 0)
            return failed(18);
    }
    static const char *const models_names[] = {"CoherenceMatches", nullptr};
    if (import_names(g, "glyphsift.models", models_names, nullptr) < 0)
        return failed(19);
    static const char *const utils_names[] = {"is_accentuated", "is_latin",
                                              "is_multi_byte_encoding",
                                              "is_unicode_range_secondary", "unicode_range",
                                              nullptr};
    if (import_names(g, "glyphsift.utils", utils_names, nullptr) < 0)
        return failed(20);
    // The caches are put around the functions after the imports. alphabet_languages_body looks up
    // get_target_features in these globals, so its calls go through the wrapper too.
    if (wrap_in_cache(g, names::encoding_languages, nullptr) < 0)
        return failed(83);
    if (wrap_in_cache(g, names::mb_encoding_languages, nullptr) < 0)
        return failed(103);
    {
        PyObject *count = global(g, names::LANGUAGE_SUPPORTED_COUNT);
        if (!count)
            return failed(124);
        if (!PyLong_Check(count)) {
            type_mismatch("int", count);
            return failed(124);
        }
        // The count is only borrowed from the globals, and the wrapping runs further code, so it
        // is held until that is done.
        PyRef hold = PyRef::borrow(count);
        if (wrap_in_cache(g, names::get_target_features, count) < 0)
            return failed(124);
    }
    if (wrap_in_cache(g, names::coherence_ratio, 2048) < 0)
        return failed(405);
    return 0;
}

}  // namespace sift
