// The loading spine of the library: the siftcore module and its two init
// capsules, the creation, registration and execution of glyphsift.md and
// glyphsift.cd, their dunder attributes and the import statements of their
// bodies.
#include "engine.h"
#include "native/export.h"

namespace sift {

// Creates the modules and keeps them in process-wide slots, each paired with a pointer to the
// module's dict. PyInit_siftcore publishes two capsules holding the init functions; each of these
// goes through init_module, which creates the module, sets its attributes, registers it in
// sys.modules and runs its body. siftcore must already be in sys.modules by then, because the new
// module's __file__ is derived from that of siftcore. A failure at any step undoes the
// registration and empties the slots, so a later call starts afresh.
PyObject *md_module = nullptr;
PyObject *md_globals = nullptr;
PyObject *cd_module = nullptr;
PyObject *cd_globals = nullptr;

namespace {

PyObject *group_module = nullptr;
// These two classes are looked up on first need by set_dunder_attrs and kept from then on. They
// are filled together, so testing the first one is enough.
PyObject *module_spec_class = nullptr;
PyObject *extension_loader_class = nullptr;

PyModuleDef group_def = {PyModuleDef_HEAD_INIT, "siftcore", nullptr, -1, nullptr,
                         nullptr, nullptr, nullptr, nullptr};
// init_module uses m_name as the key in sys.modules and as the source of __package__ and __file__,
// so it must be the full dotted name.
PyModuleDef md_def = {PyModuleDef_HEAD_INIT, "glyphsift.md", nullptr, 0, md_functions,
                      nullptr, nullptr, nullptr, nullptr};
PyModuleDef cd_def = {PyModuleDef_HEAD_INIT, "glyphsift.cd", nullptr, 0, cd_functions,
                      nullptr, nullptr, nullptr, nullptr};

constexpr const char kExtSuffix[] = SIFT_EXT_SUFFIX;

PyObject *sys_modules() { return PyImport_GetModuleDict(); }  // borrowed

// Empties a module's slots after a failed init or execution; safe to run
// twice, so the module is released exactly once whichever path failed.
void discard(PyObject *&module, PyObject *&globals) {
    // Runs before the clears, while the slot still holds its reference to the dict that
    // exec_common passed to watch_globals.
    invalidate_globals();
    Py_CLEAR(globals);
    Py_CLEAR(module);
}

PyObject *init_module(PyModuleDef &def, PyObject *&slot, PyObject *&globals, int (*exec)()) {
    // A filled slot means the body has run or is running now. A nested call from the body
    // therefore gets the partly filled module instead of starting a second run.
    if (slot)
        return Py_NewRef(slot);
    if (intern_strings() < 0)
        return nullptr;
    PyRef module = PyRef::steal(PyModule_Create(&def));
    // Declared before the first goto, since C++ forbids jumping over an initialised variable into
    // its scope. A null name also tells the fail block that there is no key to remove.
    PyRef name, file;
    if (!module)
        goto fail;
    // The slot must be filled before exec() runs, because exec_md and exec_cd take the module from
    // it and not from an argument.
    slot = module.new_ref();
    name = PyRef::steal(PyUnicode_FromString(def.m_name));
    if (!name)
        goto fail;
    file = PyRef::steal(group_file());
    if (!file)
        goto fail;
    if (set_dunder_attrs(module.get(), name.get(), file.get(), false) < 0)
        goto fail;
    // Registered before the body runs, so that imports made by the body find it.
    if (PyDict_SetItem(sys_modules(), name.get(), module.get()) < 0)
        goto fail;
    if (exec() < 0)
        goto fail;
    return module.release();
fail:
    {
        // The original exception is set aside so that the cleanup runs with a clear error
        // indicator, and it is restored at the end. If the failure came before registration, the
        // deletion raises KeyError, which is cleared.
        PyObject *exc = PyErr_GetRaisedException();
        if (name && PyDict_DelItem(sys_modules(), name.get()) < 0)
            PyErr_Clear();
        discard(slot, globals);
        PyErr_SetRaisedException(exc);
    }
    return nullptr;
}

int exec_common(PyObject *module, PyObject *&globals) {
    if (intern_strings() < 0)
        return -1;
    PyObject *dict = PyModule_GetDict(module);
    if (!dict)
        return -1;
    // PyModule_GetDict returns a borrowed reference, so the slot takes its own. Py_XSETREF stores
    // the new pointer before releasing the old one.
    Py_XSETREF(globals, Py_NewRef(dict));
    watch_globals(dict);
    return 0;
}

}  // namespace

// Returns a new reference to the __file__ of siftcore, or null with an exception. A missing
// sys.modules entry sets no error by itself, so ImportError is raised for it here.
PyObject *group_file() {
    PyRef key = PyRef::steal(PyUnicode_FromString("siftcore"));
    if (!key)
        return nullptr;
    PyObject *group = PyDict_GetItemWithError(sys_modules(), key.get());
    if (!group) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_ImportError, "siftcore is not in sys.modules");
        return nullptr;
    }
    return PyObject_GetAttr(group, str::dunder_file);
}

// Only creates the module: it is not registered, gets no dunder attributes and its body does not
// run, so exec_md has to follow. As the slot is now filled, init_md would return this module
// without running the body.
PyObject *init_only_md() {
    if (md_module)
        return Py_NewRef(md_module);
    md_module = PyModule_Create(&md_def);
    return Py_XNewRef(md_module);
}

// md_module must be set before the call. On failure the types are dropped and both slots emptied;
// when init_module is the caller, its own discard then finds them null.
int exec_md() {
    if (exec_common(md_module, md_globals) < 0 || run_md_body(md_globals) < 0) {
        drop_md_types();
        discard(md_module, md_globals);
        return -1;
    }
    return 0;
}

PyObject *init_md() { return init_module(md_def, md_module, md_globals, exec_md); }

namespace {
int exec_cd() {
    PyRef name;
    if (exec_common(cd_module, cd_globals) < 0)
        goto fail;
    name = PyRef::steal(PyObject_GetAttr(cd_module, str::dunder_name));
    // The types are created before the body runs and receive the module's __name__, which must
    // therefore be set already.
    if (!name || create_cd_types(name.get()) < 0 || run_cd_body(cd_globals) < 0)
        goto fail;
    return 0;
fail:
    drop_cd_types();
    discard(cd_module, cd_globals);
    return -1;
}
}  // namespace

PyObject *init_cd() { return init_module(cd_def, cd_module, cd_globals, exec_cd); }

// Fills in import attributes that are missing, leaving existing ones alone. For "glyphsift.md" and
// a group file "/x/siftcore.so", __package__ becomes "glyphsift" and __file__ becomes
// "/x/glyphsift/md" plus the extension suffix. A package would get "/x/glyphsift/md/__init__" plus
// the suffix. An existing __spec__ ends the work early, so __loader__ is then left untouched too.
int set_dunder_attrs(PyObject *module, PyObject *name, PyObject *group_file, bool is_package) {
    PyRef package = PyRef::steal(PyObject_GetAttr(module, str::dunder_package));
    if (!package) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            return -1;
        PyErr_Clear();
    }
    // PyModule_Create sets __package__ to None, so None counts as missing.
    if (!package || package.get() == Py_None) {
        PyRef value;
        if (is_package) {
            value = PyRef::borrow(name);
        } else {
            // Searches from the right: -1 means no dot and -2 an error. In "glyphsift.md" the dot
            // is at 9, so the first nine characters are the package.
            Py_ssize_t dot = PyUnicode_FindChar(name, '.', 0, PyUnicode_GET_LENGTH(name), -1);
            if (dot == -2)
                return -1;
            value = PyRef::steal(dot < 0 ? Py_NewRef(str::lit_empty)
                                         : PyUnicode_Substring(name, 0, dot));
        }
        if (!value || PyObject_SetAttr(module, str::dunder_package, value.get()) < 0)
            return -1;
    }
    if (!PyObject_HasAttrWithError(module, str::dunder_file)) {
        if (PyErr_Occurred())
            return -1;
        PyRef file;
        if (PyUnicode_Check(group_file)) {
            Py_ssize_t len = PyUnicode_GET_LENGTH(group_file);
            Py_ssize_t slash = PyUnicode_FindChar(group_file, '/', 0, len, -1);
            Py_ssize_t backslash = PyUnicode_FindChar(group_file, '\\', 0, len, -1);
            if (slash == -2 || backslash == -2)
                return -1;
            // The later of the two separators ends the directory part, and that same character
            // joins the new path, so the platform's style is kept. With neither present, at is -1
            // and '/' is used.
            Py_ssize_t at = slash > backslash ? slash : backslash;
            PyRef sep = PyRef::steal(PyUnicode_FromOrdinal(
                at >= 0 ? PyUnicode_READ_CHAR(group_file, at) : '/'));
            PyRef dot = PyRef::steal(PyUnicode_FromString("."));
            PyRef suffix = PyRef::steal(PyUnicode_FromString(kExtSuffix));
            if (!sep || !dot || !suffix)
                return -1;
            PyRef leaf = PyRef::steal(PyUnicode_Replace(name, dot.get(), sep.get(), -1));
            if (!leaf)
                return -1;
            PyRef tail = is_package ? PyRef::steal(PyUnicode_FromFormat(
                                          "%U%U__init__%U", leaf.get(), sep.get(), suffix.get()))
                                    : PyRef::steal(PyUnicode_Concat(leaf.get(), suffix.get()));
            if (!tail)
                return -1;
            if (at >= 0) {
                PyRef dir = PyRef::steal(PyUnicode_Substring(group_file, 0, at));
                file = PyRef::steal(dir ? PyUnicode_FromFormat("%U%U%U", dir.get(), sep.get(),
                                                               tail.get())
                                        : nullptr);
            } else {
                // The group file has no directory part, so the path stays relative.
                file = std::move(tail);
            }
        } else {
            // Without a string path to derive from, the module's name stands in as __file__.
            file = PyRef::borrow(name);
        }
        if (!file || PyObject_SetAttr(module, str::dunder_file, file.get()) < 0)
            return -1;
    }
    if (is_package && !PyObject_HasAttrWithError(module, str::dunder_path)) {
        if (PyErr_Occurred())
            return -1;
        // Each step runs only if the one before it succeeded, so the single test of path covers
        // the whole chain.
        PyRef file = PyRef::steal(PyObject_GetAttr(module, str::dunder_file));
        PyRef os_path = PyRef::steal(file ? PyImport_ImportModule("os.path") : nullptr);
        PyRef dir = PyRef::steal(os_path ? PyObject_CallMethod(os_path.get(), "dirname", "O",
                                                               file.get())
                                         : nullptr);
        PyRef path = PyRef::steal(dir ? PyList_New(1) : nullptr);
        if (!path)
            return -1;
        PyList_SET_ITEM(path.get(), 0, dir.release());
        if (PyObject_SetAttr(module, str::dunder_path, path.get()) < 0)
            return -1;
    }
    PyRef spec = PyRef::steal(PyObject_GetAttr(module, str::dunder_spec));
    if (!spec) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            return -1;
        PyErr_Clear();
    }
    if (spec && spec.get() != Py_None)
        return 0;
    // Both lookups must succeed before either result is stored. A failure leaves both slots null
    // and the next call tries again.
    if (!module_spec_class) {
        PyRef machinery = PyRef::steal(PyImport_ImportModule("importlib.machinery"));
        if (!machinery)
            return -1;
        PyRef spec_class = PyRef::steal(PyObject_GetAttrString(machinery.get(), "ModuleSpec"));
        PyRef loader_class = PyRef::steal(
            spec_class ? PyObject_GetAttrString(machinery.get(), "ExtensionFileLoader") : nullptr);
        if (!loader_class)
            return -1;
        module_spec_class = spec_class.release();
        extension_loader_class = loader_class.release();
    }
    PyRef file = PyRef::steal(PyObject_GetAttr(module, str::dunder_file));
    if (!file) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            return -1;
        PyErr_Clear();
        file = PyRef::borrow(Py_None);
    }
    PyRef loader = PyRef::steal(
        PyObject_CallFunctionObjArgs(extension_loader_class, name, file.get(), nullptr));
    if (!loader)
        return -1;
    // The first two values are positional. The other two are keyword values and must stay in the
    // order of kwnames: origin, then is_package.
    PyObject *args[] = {name, loader.get(), file.get(), is_package ? Py_True : Py_False};
    PyRef kwnames = PyRef::steal(PyTuple_Pack(2, str::origin, str::is_package));
    if (!kwnames)
        return -1;
    PyRef new_spec = PyRef::steal(PyObject_Vectorcall(module_spec_class, args, 2, kwnames.get()));
    if (!new_spec)
        return -1;
    // ModuleSpec starts a package with an empty search list, so the module's own __path__ replaces
    // it. If __path__ cannot be read, the error is cleared and the list stays empty.
    if (is_package) {
        PyRef path = PyRef::steal(PyObject_GetAttr(module, str::dunder_path));
        if (path && PyObject_SetAttr(new_spec.get(), str::submodule_search_locations,
                                     path.get()) < 0)
            return -1;
        PyErr_Clear();
    }
    if (PyObject_SetAttr(module, str::dunder_spec, new_spec.get()) < 0 ||
        PyObject_SetAttr(module, str::dunder_loader, loader.get()) < 0)
        return -1;
    return 0;
}

// Works like "import module as bound": for a dotted name PyImport_ImportModule returns the last
// component, not the top package.
int import_module_as(PyObject *globals, const char *module, PyObject *bound) {
    PyRef mod = PyRef::steal(PyImport_ImportModule(module));
    if (!mod)
        return -1;
    return PyDict_SetItem(globals, bound, mod.get());
}

// Works like "from module import names". Both arrays run in parallel and names ends with a null; a
// null bound keeps the original names. Names are stored one by one, so a failure leaves the
// earlier ones in globals.
int import_names(PyObject *globals, const char *module, const char *const *names,
                 const char *const *bound) {
    PyRef mod = PyRef::steal(PyImport_ImportModule(module));
    if (!mod)
        return -1;
    for (int i = 0; names[i]; i++) {
        PyRef name = PyRef::steal(PyUnicode_InternFromString(names[i]));
        if (!name)
            return -1;
        PyRef value = PyRef::steal(PyObject_GetAttr(mod.get(), name.get()));
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError))
                return -1;
            PyErr_Clear();
            // During a circular import a submodule can be in sys.modules before its parent has it
            // as an attribute. For module "glyphsift" and name "md", the entry "glyphsift.md" is
            // tried, as Python's own from-import does.
            PyRef full = PyRef::steal(PyUnicode_FromFormat("%s.%U", module, name.get()));
            if (!full)
                return -1;
            PyObject *sub = PyDict_GetItemWithError(sys_modules(), full.get());
            if (!sub) {
                if (PyErr_Occurred())
                    return -1;
                PyRef file = PyRef::steal(PyModule_GetFilenameObject(mod.get()));
                if (!file) {
                    PyErr_Clear();
                    file = PyRef::borrow(Py_None);
                }
                PyRef module_name = PyRef::steal(PyUnicode_FromString(module));
                if (!module_name)
                    return -1;
                PyErr_Format(PyExc_ImportError, "cannot import name %R from %R (%S)", name.get(),
                             module_name.get(), file.get());
                return -1;
            }
            value = PyRef::borrow(sub);
        }
        PyRef as = PyRef::steal(PyUnicode_InternFromString(bound ? bound[i] : names[i]));
        if (!as || PyDict_SetItem(globals, as.get(), value.get()) < 0)
            return -1;
    }
    return 0;
}

}  // namespace sift

using namespace sift;

extern "C" {

// Static, so callers reach it through the capsule pointer and not by symbol name.
static PyObject *CPyInit_glyphsift___md() { return native::guarded([] { return init_md(); }); }
static PyObject *CPyInit_glyphsift___cd() { return native::guarded([] { return init_cd(); }); }

PyMODINIT_FUNC PyInit_siftcore() {
    // The library keeps its own strong reference, so a second import hands back
    // the same module however the first importer disposed of its reference.
    if (group_module)
        return Py_NewRef(group_module);
    PyRef module = PyRef::steal(PyModule_Create(&group_def));
    if (!module)
        return nullptr;
    struct Entry {
        const char *attribute;
        const char *capsule;
        void *function;
    };
    const Entry entries[] = {
        {"init_glyphsift___cd", "siftcore.init_glyphsift___cd", (void *)CPyInit_glyphsift___cd},
        {"init_glyphsift___md", "siftcore.init_glyphsift___md", (void *)CPyInit_glyphsift___md},
    };
    for (const Entry &e : entries) {
        // PyCapsule_New keeps the name pointer without copying it, so the name must outlive the
        // capsule; string literals do. PyCapsule_GetPointer needs the same name to get the pointer
        // back.
        PyRef capsule = PyRef::steal(PyCapsule_New(e.function, e.capsule, nullptr));
        if (!capsule || PyObject_SetAttrString(module.get(), e.attribute, capsule.get()) < 0)
            return nullptr;
    }
    // Set only after both capsules are attached, so a failed import leaves it null and the next
    // one builds the module again.
    group_module = module.new_ref();
    return module.release();
}

}  // extern "C"
