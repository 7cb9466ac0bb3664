// The loading spine of the library: the siftcore module and its two init
// capsules, the creation, registration and execution of glyphsift.md and
// glyphsift.cd, their dunder attributes and the import statements of their
// bodies.
#include "engine.h"
#include "native/export.h"
#include "native/module.h"
#include "native/single_interpreter.h"

namespace sift {

PyObject *md_module = nullptr;
PyObject *md_globals = nullptr;
PyObject *cd_module = nullptr;
PyObject *cd_globals = nullptr;

namespace {

PyObject *group_module = nullptr;
PyObject *module_spec_class = nullptr;
PyObject *extension_loader_class = nullptr;

PyModuleDef group_def = {.m_base = PyModuleDef_HEAD_INIT, .m_name = "siftcore", .m_size = -1};
PyModuleDef md_def = {
    .m_base = PyModuleDef_HEAD_INIT, .m_name = "glyphsift.md", .m_methods = md_functions};
PyModuleDef cd_def = {
    .m_base = PyModuleDef_HEAD_INIT, .m_name = "glyphsift.cd", .m_methods = cd_functions};

constexpr const char kExtSuffix[] = SIFT_EXT_SUFFIX;

PyObject *sys_modules() { return PyImport_GetModuleDict(); }  // borrowed

// Empties a module's slots after a failed init or execution; safe to run
// twice, so the module is released exactly once whichever path failed.
void discard(PyObject *&module, PyObject *&globals) {
    invalidate_globals();
    Py_CLEAR(globals);
    Py_CLEAR(module);
}

// Creates the module in its slot, gives it its dunder attributes, registers
// it in sys.modules under name and runs its body; false with the error set.
bool create_and_run(PyModuleDef &def, PyObject *&slot, PyRef &name, int (*exec)()) {
    slot = PyModule_Create(&def);
    if (!slot)
        return false;
    name = PyRef::steal(PyUnicode_FromString(def.m_name));
    PyRef file = PyRef::steal(name ? group_file() : nullptr);
    if (!file || set_dunder_attrs(slot, name.get(), file.get(), false) < 0)
        return false;
    // Registered before the body runs, so that imports made by the body find it.
    return PyDict_SetItem(sys_modules(), name.get(), slot) == 0 && exec() == 0;
}

// Everything the library holds is process-wide (the modules, their globals
// and types, the literal table) and so the main interpreter's: a module made
// in a subinterpreter would be handed to the main one after that
// subinterpreter and its objects are gone.
PyObject *init_module(PyModuleDef &def, PyObject *&slot, PyObject *&globals, int (*exec)()) {
    if (!native::main_interpreter_only(def.m_name))
        return nullptr;
    if (slot)
        return Py_NewRef(slot);
    if (names::table.create() < 0)
        return nullptr;
    PyRef name;
    if (!create_and_run(def, slot, name, exec)) {
        // The loader calls this through ctypes, not the import machinery, so
        // nothing else turns a failure without an exception (PyType_FromSpec
        // has one) into SystemError, and ctypes crashes on it.
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_SystemError, "initialization of %s failed without raising an exception",
                         def.m_name);
        forget_module(name.get(), nullptr, slot, globals);
        return nullptr;
    }
    return Py_NewRef(slot);
}

int exec_common(PyObject *module, PyObject *&globals) {
    if (names::table.create() < 0)
        return -1;
    PyObject *dict = PyModule_GetDict(module);
    if (!dict)
        return -1;
    Py_XSETREF(globals, Py_NewRef(dict));
    watch_globals(dict);
    return 0;
}

}  // namespace

void forget_module(PyObject *name, void (*drop_types)(), PyObject *&module, PyObject *&globals) {
    PyObject *exc = PyErr_GetRaisedException();
    if (name && PyDict_DelItem(sys_modules(), name) < 0)
        PyErr_Clear();
    if (drop_types)
        drop_types();
    discard(module, globals);
    PyErr_SetRaisedException(exc);
}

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
    return PyObject_GetAttr(group, names::dunder_file);
}

PyObject *init_only_md() {
    if (md_module)
        return Py_NewRef(md_module);
    md_module = PyModule_Create(&md_def);
    return Py_XNewRef(md_module);
}

int exec_md() {
    if (exec_common(md_module, md_globals) < 0 || run_md_body(md_globals) < 0) {
        forget_module(nullptr, drop_md_types, md_module, md_globals);
        return -1;
    }
    return 0;
}

PyObject *init_md() { return init_module(md_def, md_module, md_globals, exec_md); }

namespace {
int exec_cd() {
    if (exec_common(cd_module, cd_globals) < 0 || create_cd_types(cd_module) < 0 ||
        run_cd_body(cd_globals) < 0) {
        forget_module(nullptr, drop_cd_types, cd_module, cd_globals);
        return -1;
    }
    return 0;
}
}  // namespace

PyObject *init_cd() { return init_module(cd_def, cd_module, cd_globals, exec_cd); }

namespace {

// __package__, where the module has none: its own name for a package, else
// what comes before the last dot.
int set_package_attr(PyObject *module, PyObject *name, bool is_package) {
    PyObject *found_package;
    if (PyObject_GetOptionalAttr(module, names::dunder_package, &found_package) < 0)
        return -1;
    PyRef package = PyRef::steal(found_package);
    if (package && package.get() != Py_None)
        return 0;
    PyRef value;
    if (is_package) {
        value = PyRef::borrow(name);
    } else {
        Py_ssize_t dot = PyUnicode_FindChar(name, '.', 0, PyUnicode_GET_LENGTH(name), -1);
        if (dot == -2)
            return -1;
        value = PyRef::steal(dot < 0 ? Py_NewRef(names::lit_empty) : PyUnicode_Substring(name, 0, dot));
    }
    if (!value || PyObject_SetAttr(module, names::dunder_package, value.get()) < 0)
        return -1;
    return 0;
}

// The file a module of this name would have beside the library: the dotted
// name as a path in the library's folder, with the separator the library's
// path uses.
PyRef file_beside_library(PyObject *name, PyObject *group_file, bool is_package) {
    Py_ssize_t len = PyUnicode_GET_LENGTH(group_file);
    Py_ssize_t slash = PyUnicode_FindChar(group_file, '/', 0, len, -1);
    Py_ssize_t backslash = PyUnicode_FindChar(group_file, '\\', 0, len, -1);
    if (slash == -2 || backslash == -2)
        return PyRef();
    Py_ssize_t at = slash > backslash ? slash : backslash;
    PyRef sep = PyRef::steal(PyUnicode_FromOrdinal(at >= 0 ? PyUnicode_READ_CHAR(group_file, at) : '/'));
    PyRef dot = PyRef::steal(PyUnicode_FromString("."));
    PyRef suffix = PyRef::steal(PyUnicode_FromString(kExtSuffix));
    if (!sep || !dot || !suffix)
        return PyRef();
    PyRef leaf = PyRef::steal(PyUnicode_Replace(name, dot.get(), sep.get(), -1));
    if (!leaf)
        return PyRef();
    PyRef tail = is_package ? PyRef::steal(PyUnicode_FromFormat("%U%U__init__%U", leaf.get(), sep.get(),
                                                                suffix.get()))
                            : PyRef::steal(PyUnicode_Concat(leaf.get(), suffix.get()));
    if (!tail || at < 0)
        return tail;
    PyRef dir = PyRef::steal(PyUnicode_Substring(group_file, 0, at));
    return PyRef::steal(dir ? PyUnicode_FromFormat("%U%U%U", dir.get(), sep.get(), tail.get()) : nullptr);
}

// __file__, where the module has none; its name when the library's own path
// is not a str.
int set_file_attr(PyObject *module, PyObject *name, PyObject *group_file, bool is_package) {
    if (int has = PyObject_HasAttrWithError(module, names::dunder_file); has != 0)
        return has < 0 ? -1 : 0;
    PyRef file = PyUnicode_Check(group_file) ? file_beside_library(name, group_file, is_package)
                                             : PyRef::borrow(name);
    if (!file || PyObject_SetAttr(module, names::dunder_file, file.get()) < 0)
        return -1;
    return 0;
}

// A package's __path__, where it has none: the folder of its __file__.
int set_path_attr(PyObject *module) {
    if (int has = PyObject_HasAttrWithError(module, names::dunder_path); has != 0)
        return has < 0 ? -1 : 0;
    PyRef file = PyRef::steal(PyObject_GetAttr(module, names::dunder_file));
    PyRef os_path = PyRef::steal(file ? PyImport_ImportModule("os.path") : nullptr);
    PyRef dir = PyRef::steal(os_path ? PyObject_CallMethod(os_path.get(), "dirname", "O", file.get())
                                     : nullptr);
    PyRef path = PyRef::steal(dir ? PyList_New(1) : nullptr);
    if (!path)
        return -1;
    PyList_SET_ITEM(path.get(), 0, dir.release());
    return PyObject_SetAttr(module, names::dunder_path, path.get());
}

// __spec__ and __loader__, where the module has no spec: an extension
// module's, by the import machinery's own classes.
int set_spec_attrs(PyObject *module, PyObject *name, bool is_package) {
    PyObject *found_spec;
    if (PyObject_GetOptionalAttr(module, names::dunder_spec, &found_spec) < 0)
        return -1;
    PyRef spec = PyRef::steal(found_spec);
    if (spec && spec.get() != Py_None)
        return 0;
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
    PyObject *found_file;
    if (PyObject_GetOptionalAttr(module, names::dunder_file, &found_file) < 0)
        return -1;
    PyRef file = PyRef::steal(found_file);
    if (!file)
        file = PyRef::borrow(Py_None);
    PyRef loader = PyRef::steal(
        PyObject_CallFunctionObjArgs(extension_loader_class, name, file.get(), nullptr));
    if (!loader)
        return -1;
    PyObject *args[] = {name, loader.get(), file.get(), is_package ? Py_True : Py_False};
    PyRef kwnames = PyRef::steal(PyTuple_Pack(2, names::origin.get(), names::is_package.get()));
    if (!kwnames)
        return -1;
    PyRef new_spec = PyRef::steal(PyObject_Vectorcall(module_spec_class, args, 2, kwnames.get()));
    if (!new_spec)
        return -1;
    if (is_package) {
        PyRef path = PyRef::steal(PyObject_GetAttr(module, names::dunder_path));
        if (path && PyObject_SetAttr(new_spec.get(), names::submodule_search_locations, path.get()) < 0)
            return -1;
        PyErr_Clear();
    }
    if (PyObject_SetAttr(module, names::dunder_spec, new_spec.get()) < 0 ||
        PyObject_SetAttr(module, names::dunder_loader, loader.get()) < 0)
        return -1;
    return 0;
}

}  // namespace

int set_dunder_attrs(PyObject *module, PyObject *name, PyObject *group_file, bool is_package) {
    if (set_package_attr(module, name, is_package) < 0 ||
        set_file_attr(module, name, group_file, is_package) < 0 ||
        (is_package && set_path_attr(module) < 0))
        return -1;
    return set_spec_attrs(module, name, is_package);
}

int wrap_in_cache(PyObject *globals, PyObject *name, PyObject *maxsize) {
    PyObject *function = global(globals, name);
    PyObject *lru_cache = function ? global(globals, names::lru_cache) : nullptr;
    if (!lru_cache)
        return -1;
    PyRef hold = PyRef::borrow(function), hold_cache = PyRef::borrow(lru_cache);
    PyRef decorator;
    if (maxsize) {
        PyRef kwnames = PyRef::steal(PyTuple_Pack(1, names::maxsize.get()));
        if (!kwnames)
            return -1;
        PyObject *args[] = {maxsize};
        decorator = PyRef::steal(PyObject_Vectorcall(lru_cache, args, 0, kwnames.get()));
    } else {
        decorator = PyRef::steal(PyObject_CallNoArgs(lru_cache));
    }
    PyRef wrapper = PyRef::steal(decorator ? PyObject_CallOneArg(decorator.get(), hold.get())
                                           : nullptr);
    return wrapper ? PyDict_SetItem(globals, name, wrapper.get()) : -1;
}

int wrap_in_cache(PyObject *globals, PyObject *name, long maxsize) {
    PyRef size = PyRef::steal(PyLong_FromLong(maxsize));
    return size ? wrap_in_cache(globals, name, size.get()) : -1;
}

int import_module_as(PyObject *globals, const char *module, PyObject *bound) {
    PyRef mod = PyRef::steal(PyImport_ImportModule(module));
    if (!mod)
        return -1;
    return PyDict_SetItem(globals, bound, mod.get());
}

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

static PyObject *CPyInit_glyphsift___md() { return native::guarded([] { return init_md(); }); }
static PyObject *CPyInit_glyphsift___cd() { return native::guarded([] { return init_cd(); }); }

PyMODINIT_FUNC PyInit_siftcore() {
    if (!native::main_interpreter_only("siftcore"))
        return nullptr;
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
        PyObject *(*function)();
    };
    const Entry entries[] = {
        {"init_glyphsift___cd", "siftcore.init_glyphsift___cd", CPyInit_glyphsift___cd},
        {"init_glyphsift___md", "siftcore.init_glyphsift___md", CPyInit_glyphsift___md},
    };
    for (const Entry &e : entries) {
        // A capsule carries a data pointer; the loader casts it back to the function.
        PyRef capsule = PyRef::steal(
            PyCapsule_New(reinterpret_cast<void *>(e.function), e.capsule, nullptr));
        if (native::add_object(module.get(), e.attribute, std::move(capsule)) < 0)
            return nullptr;
    }
    group_module = module.new_ref();
    return module.release();
}

}  // extern "C"
