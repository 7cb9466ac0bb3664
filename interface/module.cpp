// The module definition, its execution step and the per-module state.
//
// Each module object (one per interpreter, or more when the module is loaded
// again) gets its own six types and its own adapter_hooks list; only the
// attribute names are shared, made once per process.
#include "speedups.h"

#include "native/module.h"
#include "native/pyref.h"
#include "native/type.h"

namespace vesk {

namespace {

int _vesk_speedups_exec(PyObject *module) {
    _vesk_speedups_state *state = state_of(module);
    *state = _vesk_speedups_state{};

    state->adapter_hooks = PyList_New(0);
    if (!state->adapter_hooks)
        return -1;

    // Each type is stored as soon as it exists so that the module's clear
    // releases it even when a later step fails.
    struct Step {
        PyTypeObject **field;
        PyType_Spec *spec;
        PyTypeObject **base;
    };
    const Step steps[] = {
        {&state->SpecificationBase, &SpecificationBase_spec, nullptr},
        {&state->ObjectSpecificationDescriptor, &ObjectSpecificationDescriptor_spec, nullptr},
        {&state->ClassProvidesBase, &ClassProvidesBase_spec, &state->SpecificationBase},
        {&state->InterfaceBase, &InterfaceBase_spec, &state->SpecificationBase},
        {&state->LookupBase, &LookupBase_spec, nullptr},
        {&state->VerifyingBase, &VerifyingBase_spec, &state->LookupBase},
    };
    for (const Step &step : steps) {
        PyObject *base = step.base ? reinterpret_cast<PyObject *>(*step.base) : nullptr;
        PyObject *type = PyType_FromModuleAndSpec(module, step.spec, base);
        if (!type)
            return -1;
        *step.field = reinterpret_cast<PyTypeObject *>(type);
    }

    const struct {
        const char *name;
        PyObject *value;
    } attributes[] = {
        {"SpecificationBase", reinterpret_cast<PyObject *>(state->SpecificationBase)},
        {"ObjectSpecificationDescriptor",
         reinterpret_cast<PyObject *>(state->ObjectSpecificationDescriptor)},
        {"ClassProvidesBase", reinterpret_cast<PyObject *>(state->ClassProvidesBase)},
        {"InterfaceBase", reinterpret_cast<PyObject *>(state->InterfaceBase)},
        {"LookupBase", reinterpret_cast<PyObject *>(state->LookupBase)},
        {"VerifyingBase", reinterpret_cast<PyObject *>(state->VerifyingBase)},
        {"adapter_hooks", state->adapter_hooks},
    };
    for (const auto &attribute : attributes) {
        if (native::add_object(module, attribute.name, native::PyRef::borrow(attribute.value)) < 0)
            return -1;
    }
    return 0;
}

// The object fields of the state, in their declared order.
template <typename F>
int for_each_field(_vesk_speedups_state *state, F &&f) {
    PyObject **fields[] = {
        reinterpret_cast<PyObject **>(&state->SpecificationBase),
        reinterpret_cast<PyObject **>(&state->ObjectSpecificationDescriptor),
        reinterpret_cast<PyObject **>(&state->ClassProvidesBase),
        reinterpret_cast<PyObject **>(&state->InterfaceBase),
        reinterpret_cast<PyObject **>(&state->LookupBase),
        reinterpret_cast<PyObject **>(&state->VerifyingBase),
        &state->adapter_hooks,
        &state->_empty,
        &state->implementedByFallback,
        &state->BuiltinImplementationSpecifications,
        &state->Implements,
    };
    for (PyObject **field : fields) {
        if (int r = f(field))
            return r;
    }
    return 0;
}

int _vesk_speedups_traverse(PyObject *module, visitproc visit, void *arg) {
    _vesk_speedups_state *state = state_of(module);
    if (!state)
        return 0;
    return for_each_field(state, [&](PyObject **field) {
        Py_VISIT(*field);
        return 0;
    });
}

int _vesk_speedups_clear(PyObject *module) {
    _vesk_speedups_state *state = state_of(module);
    if (!state)
        return 0;
    // declarations_loaded stays as it is: _load_declarations tests the
    // fields themselves before trusting it.
    for_each_field(state, [](PyObject **field) {
        Py_CLEAR(*field);
        return 0;
    });
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    native::module_slot<Py_mod_exec>(_vesk_speedups_exec),
    // The attribute names are shared by every module object of the process,
    // so interpreters may load the module only while they share one lock.
    native::module_slot<Py_mod_multiple_interpreters>(Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED),
#ifdef Py_GIL_DISABLED
    // The caches and snapshots are swapped in and out of their fields with no
    // lock of their own: without the interpreter lock they would race.
    native::module_slot<Py_mod_gil>(Py_MOD_GIL_USED),
#else
    native::module_slot<Py_mod_gil>(Py_MOD_GIL_NOT_USED),
#endif
    native::end_of_module_slots,
};

}  // namespace

PyModuleDef vesk_speedups_module = {
    PyModuleDef_HEAD_INIT,
    "_vesk_speedups",
    "C optimizations for vesk.interface\n\n",
    sizeof(_vesk_speedups_state),
    module_functions,
    module_slots,
    _vesk_speedups_traverse,
    _vesk_speedups_clear,
    nullptr,
};

PyObject *_get_module(PyObject *type) {
    if (!PyType_Check(type)) {
        PyErr_SetString(PyExc_TypeError, "_get_module: called w/ non-type");
        return nullptr;
    }
    return PyType_GetModuleByDef(reinterpret_cast<PyTypeObject *>(type), &vesk_speedups_module);
}

PyObject *module_of(PyObject *self) {
    PyObject *module = _get_module(reinterpret_cast<PyObject *>(Py_TYPE(self)));
    return module && usable(module) ? module : nullptr;
}

bool usable(PyObject *module) {
    const _vesk_speedups_state *state = state_of(module);
    if (state->SpecificationBase && state->InterfaceBase && state->adapter_hooks)
        return true;
    PyErr_SetString(PyExc_RuntimeError, "the _vesk_speedups module has been cleared");
    return false;
}

}  // namespace vesk

PyMODINIT_FUNC PyInit__vesk_speedups(void) {
    if (vesk::names::table.create() < 0)
        return nullptr;
    return PyModuleDef_Init(&vesk::vesk_speedups_module);
}
