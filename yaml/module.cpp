// Module start-up: the definition with its create and execution steps, the
// process-wide state, the bound package classes and the version functions.
#include "binding.h"

#include <utility>

#include "native/errors.h"
#include "native/export.h"

namespace yamlbind {

State state;

namespace {

// Package module -> the classes bound from it, in binding order.
struct PackageClasses {
    const char *module;
    PyObject *Names::*classes[20];
};

const PackageClasses package_classes[] = {
    {"error", {&Names::YAMLError}},
    {"reader", {&Names::ReaderError}},
    {"scanner", {&Names::ScannerError}},
    {"parser", {&Names::ParserError}},
    {"composer", {&Names::ComposerError}},
    {"constructor", {&Names::ConstructorError}},
    {"emitter", {&Names::EmitterError}},
    {"serializer", {&Names::SerializerError}},
    {"representer", {&Names::RepresenterError}},
    {"tokens",
     {&Names::StreamStartToken, &Names::StreamEndToken, &Names::DirectiveToken,
      &Names::DocumentStartToken, &Names::DocumentEndToken, &Names::BlockSequenceStartToken,
      &Names::BlockMappingStartToken, &Names::BlockEndToken, &Names::FlowSequenceStartToken,
      &Names::FlowMappingStartToken, &Names::FlowSequenceEndToken, &Names::FlowMappingEndToken,
      &Names::KeyToken, &Names::ValueToken, &Names::BlockEntryToken, &Names::FlowEntryToken,
      &Names::AliasToken, &Names::AnchorToken, &Names::TagToken, &Names::ScalarToken}},
    {"events",
     {&Names::StreamStartEvent, &Names::StreamEndEvent, &Names::DocumentStartEvent,
      &Names::DocumentEndEvent, &Names::AliasEvent, &Names::ScalarEvent,
      &Names::SequenceStartEvent, &Names::SequenceEndEvent, &Names::MappingStartEvent,
      &Names::MappingEndEvent}},
    {"nodes", {&Names::ScalarNode, &Names::SequenceNode, &Names::MappingNode}},
};

bool make_text(PyObject **slot, const char *text) {
    if (*slot) return true;
    *slot = PyUnicode_FromString(text);
    return *slot != nullptr;
}

bool make_constants() {
    if (state.constants_ready) return true;
    Names &n = state.names;
    // A single trailing underscore only keeps a C++ keyword (explicit_) usable
    // as a field name; dunder names keep theirs.
#define YAMLBIND_MAKE_NAME(id)                                                   \
    if (!n.id) {                                                                 \
        const char *text = #id;                                                  \
        size_t len = sizeof(#id) - 1;                                            \
        if (text[len - 1] == '_' && text[len - 2] != '_') --len;                 \
        n.id = PyUnicode_FromStringAndSize(text, (Py_ssize_t)len);               \
        if (!n.id) return false;                                                 \
        PyUnicode_InternInPlace(&n.id);                                          \
        if (PyObject_Hash(n.id) == -1) return false;                             \
    }
    YAMLBIND_NAMES(YAMLBIND_MAKE_NAME)
#undef YAMLBIND_MAKE_NAME
    const std::pair<PyObject *Texts::*, const char *> texts[] = {
        {&Texts::utf_8, "utf-8"}, {&Texts::utf_16_le, "utf-16-le"}, {&Texts::utf_16_be, "utf-16-be"},
        {&Texts::style_plain, ""}, {&Texts::style_single, "'"}, {&Texts::style_double, "\""},
        {&Texts::style_literal, "|"}, {&Texts::style_folded, ">"},
        {&Texts::YAML, "YAML"}, {&Texts::TAG, "TAG"},
        {&Texts::unicode_input, "<unicode string>"}, {&Texts::byte_input, "<byte string>"},
        {&Texts::file_input, "<file>"},
        {&Texts::cr, "\r"}, {&Texts::ln, "\n"}, {&Texts::crln, "\r\n"},
        {&Texts::mark_in, "  in \""}, {&Texts::mark_line, "\", line "},
        {&Texts::mark_column, ", column "},
    };
    for (const auto &[member, text] : texts)
        if (!make_text(&(state.texts.*member), text)) return false;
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
        if (!slot && !(slot = PyTuple_Pack(2, pair.plain, pair.quoted))) return false;
    }
    state.constants_ready = true;
    return true;
}

// Module functions word their refusal of arguments the way the
// interpreter's own no-argument functions do.
bool takes_nothing(const char *function, Py_ssize_t nargs, PyObject *kwnames) {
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

PyMethodDef get_version_string_def = YAMLBIND_METHOD("get_version_string", get_version_string);
PyMethodDef get_version_def = YAMLBIND_METHOD("get_version", get_version);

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

PyObject *module_create(PyObject *spec, PyModuleDef *) {
    PyInterpreterState *interp = PyThreadState_GetInterpreter(PyThreadState_Get());
    int64_t id = PyInterpreterState_GetID(interp);
    if (id == -1 && PyErr_Occurred()) return nullptr;
    if (state.interpreter_id == -1) {
        state.interpreter_id = id;
    } else if (state.interpreter_id != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (state.module) return Py_NewRef(state.module);
    PyRef name = PyRef::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    PyRef module = PyRef::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    PyObject *dict = PyModule_GetDict(module.get());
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
    return PyImport_ImportModuleLevelObject(state.names.yaml, state.dict, locals.get(), nullptr, 0);
}

bool bind_package_classes() {
    for (const PackageClasses &entry : package_classes) {
        for (PyObject *Names::*member : entry.classes) {
            if (!member) break;
            PyRef package = PyRef::steal(lookup_global(state.names.yaml));
            if (!package) return false;
            PyRef submodule = PyRef::steal(PyObject_GetAttrString(package.get(), entry.module));
            if (!submodule) return false;
            PyObject *name = state.names.*member;
            PyRef cls = PyRef::steal(PyObject_GetAttr(submodule.get(), name));
            if (!cls || PyDict_SetItem(state.dict, name, cls.get()) < 0) return false;
        }
    }
    return true;
}

bool add_function(PyMethodDef *def, PyObject *module) {
    PyRef modname = PyRef::steal(PyUnicode_FromString("yaml._yaml"));
    if (!modname) return false;
    PyRef function = PyRef::steal(PyCFunction_NewEx(def, nullptr, modname.get()));
    return function && PyDict_SetItemString(PyModule_GetDict(module), def->ml_name, function.get()) == 0;
}

int exec_steps(PyObject *module) {
    state.module = Py_NewRef(module);
    Py_XSETREF(state.dict, Py_NewRef(PyModule_GetDict(module)));
    if (!state.builtins && !(state.builtins = PyImport_ImportModule("builtins"))) return -1;
    if (PyObject_SetAttrString(module, "__builtins__", state.builtins) < 0) return -1;

    unsigned long runtime = Py_Version;
    int major = (int)((runtime >> 24) & 0xff), minor = (int)((runtime >> 16) & 0xff);
    if (major != PY_MAJOR_VERSION || minor != PY_MINOR_VERSION) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                             "compile time Python version %d.%d of module '%.100s' %s runtime "
                             "version %d.%d",
                             PY_MAJOR_VERSION, PY_MINOR_VERSION, "yaml._yaml", "does not match",
                             major, minor) < 0)
            return -1;
    }
    if (!make_constants()) return -2;

    PyObject *modules = PySys_GetObject("modules");
    if (modules) {
        int has = PyMapping_HasKeyStringWithError(modules, "yaml._yaml");
        if (has < 0) return -2;
        if (!has && PyMapping_SetItemString(modules, "yaml._yaml", module) < 0) return -2;
    }

    if (!state.Mark_type && !(state.Mark_type = create_mark_type(module))) return -2;
    if (PyModule_AddObjectRef(module, "Mark", (PyObject *)state.Mark_type) < 0) return -2;
    if (!state.CParser_type && !(state.CParser_type = create_parser_type(module))) return -2;
    if (PyModule_AddObjectRef(module, "CParser", (PyObject *)state.CParser_type) < 0) return -2;
    if (!state.CEmitter_type && !(state.CEmitter_type = create_emitter_type(module))) return -2;
    if (PyModule_AddObjectRef(module, "CEmitter", (PyObject *)state.CEmitter_type) < 0) return -2;

    PyRef package = PyRef::steal(import_package());
    if (!package || PyDict_SetItem(state.dict, state.names.yaml, package.get()) < 0) return -2;
    if (!add_function(&get_version_string_def, module) || !add_function(&get_version_def, module))
        return -2;
    if (!bind_package_classes()) return -2;
    if (!add_function(&restore_mark_def, module)) return -2;
    return 0;
}

int module_exec(PyObject *module) {
    if (state.module) {
        if (state.module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module '_yaml' has already been imported. Re-initialisation is not "
                        "supported.");
        return -1;
    }
    int result = native::guarded([&] { return exec_steps(module); });
    if (result == 0) return 0;
    if (result == -2) add_traceback_named("init yaml._yaml");
    Py_CLEAR(state.module);
    return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, (void *)module_create},
    {Py_mod_exec, (void *)module_exec},
    {0, nullptr},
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

PyObject *lookup_global(PyObject *name) {
    PyObject *value = nullptr;
    if (state.dict) {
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

PyObject *call_global(PyObject *name, PyObject *const *args, size_t nargs) {
    PyRef callable = PyRef::steal(lookup_global(name));
    if (!callable) return nullptr;
    return PyObject_Vectorcall(callable.get(), args, nargs, nullptr);
}

void raise_global(PyObject *name, PyObject *const *args, size_t nargs) {
    PyRef error = PyRef::steal(call_global(name, args, nargs));
    if (error) raise_object(error.get());
}

}  // namespace yamlbind

extern "C" NATIVE_EXPORT PyObject *PyInit__yaml(void) {
    return PyModuleDef_Init(&yamlbind::module_def);
}
