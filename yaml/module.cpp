// Module start-up: the definition with its create and execution steps, the
// process-wide state, the bound package classes and the version functions.
#include "module.h"

#include <yaml.h>

#include <cstring>

#include "mark.h"
#include "names.h"
#include "native/errors.h"
#include "native/export.h"
#include "native/methods.h"
#include "native/module.h"
#include "native/pyref.h"
#include "native/type.h"
#include "traceback.h"
#include "types.h"

namespace yamlbind {

using native::PyRef;

// One instance serves the whole process. Since the module definition reserves no per-module
// memory, module_create and module_exec have to keep a second module object away from it.
State state;

namespace {

// Package module -> the classes bound from it, in binding order.
struct PackageClasses {
    const char *module;
    // Unused places are null, and bind_package_classes stops at the first one. The tokens entry
    // fills all 20, so another token class needs a larger array.
    const native::Name *classes[20];
};

const PackageClasses package_classes[] = {
    {"error", {&names::YAMLError}},
    {"reader", {&names::ReaderError}},
    {"scanner", {&names::ScannerError}},
    {"parser", {&names::ParserError}},
    {"composer", {&names::ComposerError}},
    {"constructor", {&names::ConstructorError}},
    {"emitter", {&names::EmitterError}},
    {"serializer", {&names::SerializerError}},
    {"representer", {&names::RepresenterError}},
    {"tokens",
     {&names::StreamStartToken, &names::StreamEndToken, &names::DirectiveToken,
      &names::DocumentStartToken, &names::DocumentEndToken, &names::BlockSequenceStartToken,
      &names::BlockMappingStartToken, &names::BlockEndToken, &names::FlowSequenceStartToken,
      &names::FlowMappingStartToken, &names::FlowSequenceEndToken, &names::FlowMappingEndToken,
      &names::KeyToken, &names::ValueToken, &names::BlockEntryToken, &names::FlowEntryToken,
      &names::AliasToken, &names::AnchorToken, &names::TagToken, &names::ScalarToken}},
    {"events",
     {&names::StreamStartEvent, &names::StreamEndEvent, &names::DocumentStartEvent,
      &names::DocumentEndEvent, &names::AliasEvent, &names::ScalarEvent,
      &names::SequenceStartEvent, &names::SequenceEndEvent, &names::MappingStartEvent,
      &names::MappingEndEvent}},
    {"nodes", {&names::ScalarNode, &names::SequenceNode, &names::MappingNode}},
};

// The names, texts and implicit pairs; what an earlier, failed set-up made
// stays and is not made again.
bool make_constants() {
    // Comes first because the later set-up steps use these names as keys, for example names::yaml
    // when the package is stored.
    if (names::table.create() < 0) return false;
    // Each pair is ordered (plain, quoted), so plain_implicit becomes (True, False) and
    // quoted_implicit (False, True).
    const struct {
        PyObject *State::*slot;
        PyObject *plain, *quoted;
    } implicit_pairs[] = {
        {&State::plain_implicit, Py_True, Py_False},
        {&State::quoted_implicit, Py_False, Py_True},
        {&State::both_implicit, Py_True, Py_True},
        {&State::no_implicit, Py_False, Py_False},
    };
    for (const auto &pair : implicit_pairs) {
        PyObject *&slot = state.*pair.slot;
        // Only an empty slot is filled. When set-up is retried the existing tuples are kept, so
        // none is leaked by being overwritten.
        if (!slot && !(slot = PyTuple_Pack(2, pair.plain, pair.quoted))) return false;
    }
    return true;
}

// Module functions word their refusal of arguments the way the
// interpreter's own no-argument functions do.
bool takes_nothing(const char *function, Py_ssize_t nargs, PyObject *kwnames) {
    // In this calling convention `nargs` counts positional arguments only. Keyword names come in
    // their own tuple, which may be null or empty, and both of those count as none.
    if (nargs > 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() %s (%zd given)", function, "takes no arguments", nargs);
        return false;
    }
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() %s", function, "takes no keyword arguments");
        return false;
    }
    return true;
}

PyObject *get_version_string(PyObject *, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
    if (!takes_nothing("get_version_string", nargs, kwnames)) {
        add_traceback("get_version_string");
        return nullptr;
    }
    return PyUnicode_DecodeUTF8(yaml_get_version_string(),
                                (Py_ssize_t)strlen(yaml_get_version_string()), "strict");
}

PyObject *get_version(PyObject *, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
    if (!takes_nothing("get_version", nargs, kwnames)) {
        add_traceback("get_version");
        return nullptr;
    }
    int major = 0, minor = 0, patch = 0;
    yaml_get_version(&major, &minor, &patch);
    return Py_BuildValue("(iii)", major, minor, patch);
}

PyMethodDef get_version_string_def =
    native::fastcall_keywords<get_version_string>("get_version_string");
PyMethodDef get_version_def = native::fastcall_keywords<get_version>("get_version");

// A missing attribute is no failure: nothing is written and the result is true. False means that
// an exception is set.
bool copy_spec_attribute(PyObject *spec, const char *from, PyObject *dict, const char *to,
                         bool skip_none) {
    PyObject *value = nullptr;
    int found = PyObject_GetOptionalAttrString(spec, from, &value);
    if (found < 0) return false;
    if (found == 0) return true;
    PyRef holder = PyRef::steal(value);
    if (skip_none && value == Py_None) return true;
    return PyDict_SetItemString(dict, to, value) == 0;
}

// First of the two import phases: it makes a bare module named after the spec and leaves the
// contents to module_exec.
PyObject *module_create(PyObject *spec, PyModuleDef *) {
    if (!state.guard.claim()) return nullptr;
    // Once set-up has succeeded, a further import gets the finished module again instead of a new
    // one. module_exec recognises it and does nothing.
    if (PyObject *done = state.guard.module()) return Py_NewRef(done);
    PyRef name = PyRef::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    PyRef module = PyRef::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    PyObject *dict = PyModule_GetDict(module.get());
    // The first three attributes are copied even when they are None. None for
    // submodule_search_locations means that the module is not a package, and a __path__ entry
    // would make it look like one, so it is skipped.
    if (!copy_spec_attribute(spec, "loader", dict, "__loader__", false) ||
        !copy_spec_attribute(spec, "origin", dict, "__file__", false) ||
        !copy_spec_attribute(spec, "parent", dict, "__package__", false) ||
        !copy_spec_attribute(spec, "submodule_search_locations", dict, "__path__", true))
        return nullptr;
    return module.release();
}

// The package, taken from sys.modules unless it is still initialising.
PyObject *import_package() {
    PyObject *modules = PySys_GetObject("modules");  // borrowed
    if (modules) {
        PyObject *existing = nullptr;
        if (PyMapping_GetOptionalItemString(modules, "yaml", &existing) < 0) return nullptr;
        if (existing) {
            PyRef holder = PyRef::steal(existing);
            PyObject *spec = nullptr;
            if (PyObject_GetOptionalAttrString(existing, "__spec__", &spec) < 0) return nullptr;
            // A package that is missing from sys.modules, or whose spec says `_initializing`, goes
            // through the regular import below. Without a spec or without the flag it counts as
            // ready.
            int initializing = 0;
            if (spec) {
                PyRef spec_holder = PyRef::steal(spec);
                PyObject *flag = nullptr;
                if (PyObject_GetOptionalAttrString(spec, "_initializing", &flag) < 0) return nullptr;
                if (flag) {
                    PyRef flag_holder = PyRef::steal(flag);
                    initializing = PyObject_IsTrue(flag);
                    if (initializing < 0) return nullptr;
                }
            }
            if (!initializing) return holder.release();
        }
    }
    PyRef locals = PyRef::steal(PyDict_New());
    if (!locals) return nullptr;
    // Level 0 makes this an absolute import. The module dict serves as its globals, so exec_steps
    // must have set state.dict before.
    return PyImport_ImportModuleLevelObject(names::yaml, state.dict, locals.get(), nullptr, 0);
}

// Copies each class into the module dict under its own name, where lookup_global finds it. The
// package must already be stored there as names::yaml, and the first missing submodule or class
// ends set-up with its exception.
bool bind_package_classes() {
    for (const PackageClasses &entry : package_classes) {
        for (const native::Name *name : entry.classes) {
            if (!name) break;
            PyRef package = PyRef::steal(lookup_global(names::yaml));
            if (!package) return false;
            // The submodule is read as an attribute of the package and not imported here, so the
            // package must have loaded it by now.
            PyRef submodule = PyRef::steal(PyObject_GetAttrString(package.get(), entry.module));
            if (!submodule) return false;
            PyRef cls = PyRef::steal(PyObject_GetAttr(submodule.get(), *name));
            if (!cls || PyDict_SetItem(state.dict, *name, cls.get()) < 0) return false;
        }
    }
    return true;
}

// The function keeps a pointer to `def` and does not copy it, so the definition must live as long
// as the function does; the ones passed here are static.
bool add_function(PyMethodDef *def, PyObject *module) {
    PyRef modname = PyRef::steal(PyUnicode_FromString("yaml._yaml"));
    if (!modname) return false;
    PyRef function = PyRef::steal(PyCFunction_NewEx(def, nullptr, modname.get()));
    return function && PyDict_SetItemString(PyModule_GetDict(module), def->ml_name, function.get()) == 0;
}

// Installs a type's pickling methods under __reduce__ and __setstate__ while
// their function objects keep their own names.
bool expose_pickling(PyTypeObject *type, PyMethodDef *reduce, PyMethodDef *setstate) {
    // Works on the type's dict directly, because setting an attribute on an immutable type such as
    // Mark is refused.
    PyRef dict = PyRef::steal(PyType_GetDict(type));
    if (!dict) return false;
    PyRef reduce_descr = PyRef::steal(PyDescr_NewMethod(type, reduce));
    PyRef setstate_descr = PyRef::steal(PyDescr_NewMethod(type, setstate));
    if (!reduce_descr || !setstate_descr ||
        PyDict_SetItemString(dict.get(), "__reduce__", reduce_descr.get()) < 0 ||
        PyDict_SetItemString(dict.get(), "__setstate__", setstate_descr.get()) < 0) {
        // Supplies an exception only where the failing call set none, so a more exact error is not
        // replaced.
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_RuntimeError, "Unable to initialize pickling for %.200s", type->tp_name);
        return false;
    }
    // The interpreter caches method lookups per type and cannot notice a direct write to the dict.
    // Without this call it could go on finding the inherited __reduce__.
    PyType_Modified(type);
    return true;
}

PyTypeObject *create_type(PyObject *module, const TypeRecipe &recipe) {
    PyRef type = PyRef::steal(PyType_FromModuleAndSpec(module, recipe.spec, nullptr));
    if (!type) return nullptr;
    if (!expose_pickling(reinterpret_cast<PyTypeObject *>(type.get()), recipe.reduce,
                         recipe.setstate))
        return nullptr;
    return reinterpret_cast<PyTypeObject *>(type.release());
}

// Makes the type once (a retried set-up reuses it) and adds it to the module.
bool add_type(PyObject *module, const char *name, PyTypeObject *&type, const TypeRecipe &recipe) {
    // `type` refers to a field of the process-wide state. It is filled only after the type is
    // complete with its pickling methods, and stays filled if adding it to the module then fails.
    if (!type && !(type = create_type(module, recipe))) return false;
    return native::add_object(module, name, PyRef::borrow(reinterpret_cast<PyObject *>(type))) == 0;
}

// Returns 0 on success. Both -1 and -2 mean that an exception is set, and -2, used from the
// constants onwards, also asks module_exec for a traceback entry. The order matters, as later
// steps look names up in the dict that earlier ones fill.
int exec_steps(PyObject *module) {
    // A retry may come with a new module object, so the dict kept from a failed attempt is
    // released and replaced.
    Py_XSETREF(state.dict, Py_NewRef(PyModule_GetDict(module)));
    if (!state.builtins && !(state.builtins = PyImport_ImportModule("builtins"))) return -1;
    if (PyObject_SetAttrString(module, "__builtins__", state.builtins) < 0) return -1;

    unsigned long runtime = Py_Version;
    // The top byte of Py_Version is the major number and the next byte the minor one. The lower
    // bytes are ignored, so a different patch release gives no warning.
    int major = (int)((runtime >> 24) & 0xff), minor = (int)((runtime >> 16) & 0xff);
    if (major != PY_MAJOR_VERSION || minor != PY_MINOR_VERSION) {
        // A mismatch is normally just reported and set-up goes on. It stops only if the warning
        // filters turn the warning into an exception.
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                             "compile time Python version %d.%d of module '%.100s' %s runtime "
                             "version %d.%d",
                             PY_MAJOR_VERSION, PY_MINOR_VERSION, "yaml._yaml", "does not match",
                             major, minor) < 0)
            return -1;
    }
    if (!make_constants()) return -2;

    // Registered before the package is imported below, so that an import of yaml._yaml made while
    // the package loads finds this module. An entry that is already there is left alone.
    PyObject *modules = PySys_GetObject("modules");
    if (modules) {
        int has = PyMapping_HasKeyStringWithError(modules, "yaml._yaml");
        if (has < 0) return -2;
        if (!has && PyMapping_SetItemString(modules, "yaml._yaml", module) < 0) return -2;
    }

    if (!add_type(module, "Mark", state.Mark_type, mark_recipe) ||
        !add_type(module, "CParser", state.CParser_type, parser_recipe) ||
        !add_type(module, "CEmitter", state.CEmitter_type, emitter_recipe))
        return -2;

    // The package has to be in the dict before bind_package_classes runs, which looks it up there
    // for each class.
    PyRef package = PyRef::steal(import_package());
    if (!package || PyDict_SetItem(state.dict, names::yaml, package.get()) < 0) return -2;
    if (!add_function(&get_version_string_def, module) || !add_function(&get_version_def, module))
        return -2;
    if (!bind_package_classes()) return -2;
    // reduce_steps finds this function by name in the same dict each time a mark is pickled.
    if (!add_function(&restore_mark_def, module)) return -2;
    return 0;
}

// Second import phase. It fills the module once per process and accepts a repeated call only for
// the module that is already finished.
int module_exec(PyObject *module) {
    PyObject *done = state.guard.module();
    if (done == module) return 0;
    // Another module object of this definition, made while or after one was
    // set up: the process-wide state belongs to that one.
    if (done || state.setting_up) {
        PyErr_SetString(PyExc_RuntimeError,
                        "Module '_yaml' has already been imported. Re-initialisation is not "
                        "supported.");
        return -1;
    }
    // Importing the package runs Python code, which may try to load this module again. The flag
    // makes such a nested attempt fail above instead of overwriting state.dict halfway through.
    state.setting_up = true;
    int result = native::guarded([&] { return exec_steps(module); });
    state.setting_up = false;
    if (result == 0) {
        // Recorded only after every step has succeeded, so module_create never hands out a partly
        // filled module as the finished one.
        state.guard.set_module(module);
        return 0;
    }
    // What was made stays for a retry in this interpreter; the guard keeps
    // refusing every other one.
    if (result == -2) add_traceback_named("init yaml._yaml");
    return -1;
}

PyModuleDef_Slot module_slots[] = {
    native::module_slot<Py_mod_create>(module_create),
    native::module_slot<Py_mod_exec>(module_exec),
    native::end_of_module_slots,
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_yaml",   // m_name
    nullptr,   // m_doc
    0,         // m_size: all state is process-wide
    nullptr,   // m_methods
    module_slots,
    nullptr, nullptr, nullptr,
};

}  // namespace

// Returns a new reference, looking in the module dict first and then in builtins. The dict is read
// at every call, so a global replaced from Python takes effect at the next lookup. Before set-up
// both may be null, which ends in the NameError.
PyObject *lookup_global(PyObject *name) {
    PyObject *value = nullptr;
    if (state.dict) {
        // A missing name gives 0 with `value` null and no exception, so the search can go on in
        // builtins; only a negative result is an error.
        if (PyDict_GetItemRef(state.dict, name, &value) < 0) return nullptr;
        if (value) return value;
    }
    if (state.builtins) {
        if (PyObject_GetOptionalAttr(state.builtins, name, &value) < 0) return nullptr;
        if (value) return value;
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return nullptr;
}

// Arguments are positional only and stay owned by the caller. A failed lookup and a failed call
// look alike to the caller: nullptr with an exception set.
PyObject *call_global(PyObject *name, PyObject *const *args, size_t nargs) {
    PyRef callable = PyRef::steal(lookup_global(name));
    if (!callable) return nullptr;
    return PyObject_Vectorcall(callable.get(), args, nargs, nullptr);
}

// Leaves an exception set in every case. If the lookup or the call fails, that failure is what the
// caller sees in place of the intended error.
void raise_global(PyObject *name, PyObject *const *args, size_t nargs) {
    PyRef error = PyRef::steal(call_global(name, args, nargs));
    if (error) raise_object(error.get());
}

void raise_object(PyObject *error) {
    // Follows Python's raise statement: an instance is raised under its own type, a class is
    // raised without a value, and any other object becomes a TypeError.
    if (PyExceptionInstance_Check(error))
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error)), error);
    else if (PyExceptionClass_Check(error))
        PyErr_SetNone(error);
    else
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
}

}  // namespace yamlbind

// Returns the definition and not a module. The import system then runs module_create and
// module_exec from its slots.
extern "C" NATIVE_EXPORT PyObject *PyInit__yaml(void) {
    return PyModuleDef_Init(&yamlbind::module_def);
}
