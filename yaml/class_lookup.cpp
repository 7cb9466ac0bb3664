// Class attribute look-up and the kept look-ups of the resolver hooks.
#include "class_lookup.h"

#include "native/pyref.h"

namespace yamlbind {

using native::PyRef;

PyObject *class_attribute(PyTypeObject *type, PyObject *name) {
    PyObject *mro = type->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); i++) {
        PyObject *base = PyTuple_GET_ITEM(mro, i);
        if (!PyType_Check(base)) return nullptr;
        // Borrowed from the class dict, which the class keeps.
        PyRef dict = PyRef::steal(PyType_GetDict(reinterpret_cast<PyTypeObject *>(base)));
        PyObject *found = dict ? PyDict_GetItemWithError(dict.get(), name) : nullptr;
        if (found) return found;
        if (!dict || PyErr_Occurred()) {
            PyErr_Clear();
            return nullptr;
        }
    }
    return nullptr;
}

void HookCall::look_up(PyTypeObject *type) {
    type_ = type;
    version_ = 0;
    function_ = nullptr;
    if (!PyUnstable_Type_AssignVersionTag(type)) return;
    version_ = type->tp_version_tag;
    bool instance_dict = type->tp_dictoffset != 0 || (type->tp_flags & Py_TPFLAGS_MANAGED_DICT);
    if (type->tp_getattro != PyObject_GenericGetAttr || instance_dict) return;
    PyObject *found = class_attribute(type, name_);
    if (found && PyFunction_Check(found)) function_ = found;
}

PyObject *HookCall::call(PyObject *const *args, size_t nargs) {
    PyTypeObject *type = Py_TYPE(args[0]);
    if (type != type_ || version_ == 0 || type->tp_version_tag != version_) look_up(type);
    if (!function_)
        return PyObject_VectorcallMethod(name_, args, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    // No reference of our own: the call takes one on the function before its
    // code runs, which may change the class (and drop the class's reference).
    return PyObject_Vectorcall(function_, args, nargs, nullptr);
}

}  // namespace yamlbind
