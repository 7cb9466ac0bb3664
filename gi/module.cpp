// The module gi._gi: its definition and its execution step.
//
// All of the binding's state is process-wide. The first execution creates it;
// a later execution (a second module object, e.g. after the module was removed
// from sys.modules) publishes the same objects in the new module instead of
// creating them again, so every module object shares one set of types,
// classes and quarks.
#include "api/api.h"
#include "call/call.h"
#include "events/events.h"
#include "repository/repository.h"
#include "subclass/subclass.h"
#include "types/types.h"

namespace gi {

Globals globals;
Quarks quarks;

bool Exports::add(const char *name, PyRef object) {
    return object && PyDict_SetItemString(dict, name, object.get()) == 0;
}

bool Exports::add_type(const char *name, PyTypeObject *type) {
    return PyType_Ready(type) == 0 && add(name, PyRef::borrow(reinterpret_cast<PyObject *>(type)));
}

bool set_type_attr(PyTypeObject *type, const char *name, PyRef value) {
    if (!value || PyDict_SetItemString(type->tp_dict, name, value.get()) < 0)
        return false;
    PyType_Modified(type);
    return true;
}

namespace {

// The one-time set-up, concern by concern, in the order the module publishes
// what they make.
constexpr SetUpStep setup_steps[] = {
    setup_gerror,             // types/gerror.cpp: the Python GError, GValues that hold a GError
    setup_repository,         // repository/repository.cpp: Repository, RepositoryError
    setup_info_types,         // repository/info.cpp: the info types, the enums of their values
    setup_gtype,              // types/gtype.cpp: GType
    setup_strv_gvalues,       // types/gvalue.cpp: GValues that hold a string vector
    setup_wrappers,           // types/boxed.cpp: GPointer, Struct, GBoxed, Fundamental, Boxed
    setup_call,               // call/invoke.cpp: CCallback, ResultTuple, the missing-argument marker
    setup_async,              // events/async.cpp: Async and what it needs of asyncio
    setup_constants,          // types/gtype.cpp: GLib's limits, two GTypes, the binding's version
    setup_warnings,           // api/warnings.cpp: gobject.Warning and the GLib domains it stands for
    setup_gobject,            // types/gobject.cpp: GObject, its props and the quarks of its wrappers
    setup_weakref,            // types/weakref.cpp: GObjectWeakRef
    setup_ginterface,         // types/boxed.cpp: GInterface
    setup_enum_bases,         // types/enums.cpp: GEnum, GFlags
    setup_tarsel_api,         // api/tarsel_api.cpp: the capsule gobject._Tarsel_API
    setup_tarsi_warnings,     // api/warnings.cpp: TarsiWarning, TarsiDeprecationWarning
    setup_foreign_api,        // api/capi.cpp: the capsule gi._API
};

// Name -> object, in the order the module publishes them.
PyObject *exports = nullptr;

// The first execution runs every step; a failed one leaves what was made so
// far, and a later import starts over.
bool run_setup_steps(PyObject *module_name) {
    exports = PyDict_New();
    if (!exports || names::table.create() < 0)
        return false;
    Exports published{exports, module_name};
    for (SetUpStep step : setup_steps)
        if (!step(published))
            return false;
    return true;
}

int module_exec(PyObject *module) {
    // The process-wide state holds objects of the interpreter that made it,
    // and a legacy sub-interpreter ignores the slot that refuses it: any
    // interpreter but the main one is refused here.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError,
                        "module gi._gi does not support loading in subinterpreters");
        return -1;
    }
    return native::guarded([&]() -> int {
        PyRef package = PyRef::steal(PyUnicode_FromString("gi._gi"));
        if (!package || PyObject_SetAttrString(module, "__package__", package.get()) < 0)
            return -1;
        if (!globals.initialised) {
            PyRef name = PyRef::steal(PyObject_GetAttrString(module, "__name__"));
            if (!name)
                return -1;
            if (!run_setup_steps(name.get())) {
                Py_CLEAR(exports);
                return -1;
            }
            globals.initialised = true;
        }
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(exports, &pos, &key, &value))
            if (native::add_object(module, PyUnicode_AsUTF8(key), PyRef::borrow(value)) < 0)
                return -1;
        return 0;
    });
}

// The module functions, in the order of the binding's table.
PyMethodDef module_methods[] = {
    native::varargs<module_tarsel_new_full>("tarsel_new_full"),
    native::keywords<module_enum_add>("enum_add"),
    native::keywords<module_flags_add>("flags_add"),
    native::varargs<module_register_interface_info>("register_interface_info"),
    native::varargs<module_hook_up_vfunc_implementation>("hook_up_vfunc_implementation"),
    native::varargs<module_variant_type_from_string>("variant_type_from_string"),
    native::noargs<module_source_new>("source_new"),
    native::varargs<module_pyos_getsig>("pyos_getsig"),
    native::varargs<module_pyos_setsig>("pyos_setsig"),
    native::varargs<module_source_set_callback>("source_set_callback"),
    native::varargs<module_io_channel_read>("io_channel_read"),
    native::varargs<module_main_context_query>("main_context_query"),
    native::keywords<module_require_foreign>("require_foreign"),
    native::noargs<module_register_foreign>("register_foreign"),
    native::varargs<module_type_register>("type_register"),
    native::varargs<module_enum_register>("enum_register"),
    native::varargs<module_flags_register>("flags_register"),
    native::varargs<module_signal_new>("signal_new"),
    native::varargs<module_list_properties>("list_properties"),
    native::keywords<module_new>("new"),
    native::varargs<module_add_emission_hook>("add_emission_hook"),
    native::onearg<module_install_metaclass>("_install_metaclass"),
    native::onearg<module_gvalue_get>("_gvalue_get"),
    native::onearg<module_gvalue_get_type>("_gvalue_get_type"),
    native::varargs<module_gvalue_set>("_gvalue_set"),
    native::end_of_methods,
};

PyModuleDef_Slot module_slots[] = {
    native::module_slot<Py_mod_exec>(module_exec),
    native::module_slot<Py_mod_multiple_interpreters>(Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED),
    native::end_of_module_slots,
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_gi", nullptr, 0, module_methods, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace gi

PyMODINIT_FUNC PyInit__gi() { return PyModuleDef_Init(&gi::module_def); }
