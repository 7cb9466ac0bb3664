// The floor of the interface benchmark: the cache hits of the speed-ups done
// in C with nothing else around them. Each function does only the work its
// hit cannot do without (the generic attribute reads through the package's
// descriptors, the exact type tests, the dict probes, the factory call),
// with no argument parser, no module state and no case the hit does not
// take. bench_interface.py imports it from the bench folder of the build.
#include "../speedups.h"

namespace {

// What setup() hands over: the base type of interfaces and declarations,
// and the cache dict (provided -> required interface -> factory) the hook probes.
PyTypeObject *specification_type;
PyObject *cache;
PyObject *provided_by_name;
PyObject *conform_name;
PyObject *custom_adapt_name;

PyObject *setup(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 2 || !PyType_Check(args[0]) || !PyDict_CheckExact(args[1])) {
        PyErr_SetString(PyExc_TypeError, "setup(SpecificationBase, cache dict)");
        return nullptr;
    }
    Py_XSETREF(specification_type, reinterpret_cast<PyTypeObject *>(Py_NewRef(args[0])));
    Py_XSETREF(cache, Py_NewRef(args[1]));
    Py_RETURN_NONE;
}

// ob.__providedBy__, which must be a specification.
PyObject *spec_of(PyObject *ob) {
    if (!specification_type) {
        PyErr_SetString(PyExc_RuntimeError, "setup() first");
        return nullptr;
    }
    PyObject *spec = PyObject_GetAttr(ob, provided_by_name);
    if (spec && !PyObject_TypeCheck(spec, specification_type)) {
        Py_DECREF(spec);
        PyErr_SetString(PyExc_TypeError, "the floor takes only hits");
        return nullptr;
    }
    return spec;
}

PyObject *provided_by(PyObject *, PyObject *ob) {
    return spec_of(ob);
}

// adapter_hook(provided, ob): cache[provided][ob's specification](ob).
PyObject *adapter_hook(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "adapter_hook(provided, ob)");
        return nullptr;
    }
    PyObject *spec = spec_of(args[1]);
    if (!spec)
        return nullptr;
    PyObject *by_provided = PyDict_GetItemWithError(cache, args[0]);
    PyObject *factory = by_provided ? PyDict_GetItemWithError(by_provided, spec) : nullptr;
    Py_DECREF(spec);
    if (!factory) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_TypeError, "the floor takes only hits");
        return nullptr;
    }
    return PyObject_CallOneArg(factory, args[1]);
}

// adapt(iface, ob), IFace(ob) for an ob that provides iface: no __conform__,
// no custom __adapt__, iface in the `_implied` of what ob provides.
PyObject *adapt(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "adapt(iface, ob)");
        return nullptr;
    }
    PyObject *iface = args[0], *ob = args[1];
    PyObject *conform = nullptr;
    if (PyObject_GetOptionalAttr(ob, conform_name, &conform) != 0 ||
        PyDict_Contains(Py_TYPE(iface)->tp_dict, custom_adapt_name) != 0) {
        Py_XDECREF(conform);
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_TypeError, "the floor takes only hits");
        return nullptr;
    }
    PyObject *spec = spec_of(ob);
    if (!spec)
        return nullptr;
    int provides = PyDict_Contains(reinterpret_cast<vesk::SpecObject *>(spec)->_implied, iface);
    Py_DECREF(spec);
    if (provides <= 0) {
        if (provides == 0)
            PyErr_SetString(PyExc_TypeError, "the floor takes only hits");
        return nullptr;
    }
    return Py_NewRef(ob);
}

PyMethodDef functions[] = {
    {"setup", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(setup)), METH_FASTCALL, nullptr},
    {"provided_by", provided_by, METH_O, nullptr},
    {"adapter_hook", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(adapter_hook)), METH_FASTCALL,
     nullptr},
    {"adapt", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(adapt)), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef floor_module = {PyModuleDef_HEAD_INIT, "_vesk_floor", nullptr, -1, functions,
                            nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__vesk_floor(void) {
    provided_by_name = PyUnicode_InternFromString("__providedBy__");
    conform_name = PyUnicode_InternFromString("__conform__");
    custom_adapt_name = PyUnicode_InternFromString("_CALL_CUSTOM_ADAPT");
    if (!provided_by_name || !conform_name || !custom_adapt_name)
        return nullptr;
    return PyModule_Create(&floor_module);
}
