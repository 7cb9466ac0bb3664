// Type objects, the one way the house declares them.
//
// A static type is a designated initializer of the fields it sets, handed to
// static_type(), which stamps in the object header; everything left out is
// zero, as in CPython's own static types. The result is a constant, so the type
// object is ready before any code of the module runs:
//
//     PyTypeObject Reader_Type = native::static_type({
//         .tp_name = "_reader._Reader",
//         .tp_basicsize = sizeof(Reader),
//         .tp_dealloc = native::with_self<reader_dealloc>,
//         .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
//         .tp_doc = reader_doc,
//         .tp_methods = reader_methods,
//         .tp_new = PyType_GenericNew,
//     });
//
// Fields are named, in declaration order, and each has its C type: a slot
// function of the wrong shape does not compile. Slot functions written for an
// object record go through native::with_self (self.h).
//
// A module definition of multi-phase initialisation lists its steps the same
// way, with module_slot<Py_mod_exec>(function).
//
// A heap type from a specification lists its slots with slot<Id>(function),
// which checks the function against the slot's type before it becomes the
// void* the specification stores:
//
//     PyType_Slot Spec_slots[] = {
//         native::slot<Py_tp_dealloc>(native::with_self<spec_dealloc>),
//         native::slot<Py_tp_methods>(spec_methods),
//         native::end_of_slots,
//     };
#pragma once

#include <Python.h>

#include <initializer_list>
#include <type_traits>

#include "native/self.h"

// GCC before 13 warns about every field a designated initializer leaves out,
// which is the point of one; the warning is off from here to the end of the
// translation unit that declares types this way.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif

namespace native {

// The fields of a static type with its object header filled in.
constexpr PyTypeObject static_type(PyTypeObject fields) noexcept {
    fields.ob_base = PyVarObject{PyObject_HEAD_INIT(nullptr) 0};
    return fields;
}

// Readies each type in turn; false with the error of the first that fails.
inline bool ready_types(std::initializer_list<PyTypeObject *> types) noexcept {
    for (PyTypeObject *type : types)
        if (PyType_Ready(type) < 0)
            return false;
    return true;
}

namespace detail {

// The C type each specification slot holds.
template <int Id> struct SlotType;
#define NATIVE_SLOT_TYPE(id, type) \
    template <> struct SlotType<id> { using Type = type; };
NATIVE_SLOT_TYPE(Py_tp_alloc, allocfunc)
NATIVE_SLOT_TYPE(Py_tp_base, PyTypeObject *)
NATIVE_SLOT_TYPE(Py_tp_bases, PyObject *)
NATIVE_SLOT_TYPE(Py_tp_call, ternaryfunc)
NATIVE_SLOT_TYPE(Py_tp_clear, inquiry)
NATIVE_SLOT_TYPE(Py_tp_dealloc, destructor)
NATIVE_SLOT_TYPE(Py_tp_del, destructor)
NATIVE_SLOT_TYPE(Py_tp_descr_get, descrgetfunc)
NATIVE_SLOT_TYPE(Py_tp_descr_set, descrsetfunc)
NATIVE_SLOT_TYPE(Py_tp_doc, const char *)
NATIVE_SLOT_TYPE(Py_tp_finalize, destructor)
NATIVE_SLOT_TYPE(Py_tp_free, freefunc)
NATIVE_SLOT_TYPE(Py_tp_getattr, getattrfunc)
NATIVE_SLOT_TYPE(Py_tp_getattro, getattrofunc)
NATIVE_SLOT_TYPE(Py_tp_getset, PyGetSetDef *)
NATIVE_SLOT_TYPE(Py_tp_hash, hashfunc)
NATIVE_SLOT_TYPE(Py_tp_init, initproc)
NATIVE_SLOT_TYPE(Py_tp_is_gc, inquiry)
NATIVE_SLOT_TYPE(Py_tp_iter, getiterfunc)
NATIVE_SLOT_TYPE(Py_tp_iternext, iternextfunc)
NATIVE_SLOT_TYPE(Py_tp_members, PyMemberDef *)
NATIVE_SLOT_TYPE(Py_tp_methods, PyMethodDef *)
NATIVE_SLOT_TYPE(Py_tp_new, newfunc)
NATIVE_SLOT_TYPE(Py_tp_repr, reprfunc)
NATIVE_SLOT_TYPE(Py_tp_richcompare, richcmpfunc)
NATIVE_SLOT_TYPE(Py_tp_setattr, setattrfunc)
NATIVE_SLOT_TYPE(Py_tp_setattro, setattrofunc)
NATIVE_SLOT_TYPE(Py_tp_str, reprfunc)
NATIVE_SLOT_TYPE(Py_tp_traverse, traverseproc)
NATIVE_SLOT_TYPE(Py_mp_length, lenfunc)
NATIVE_SLOT_TYPE(Py_mp_subscript, binaryfunc)
NATIVE_SLOT_TYPE(Py_mp_ass_subscript, objobjargproc)
NATIVE_SLOT_TYPE(Py_sq_length, lenfunc)
NATIVE_SLOT_TYPE(Py_sq_item, ssizeargfunc)
NATIVE_SLOT_TYPE(Py_sq_contains, objobjproc)
NATIVE_SLOT_TYPE(Py_nb_bool, inquiry)
NATIVE_SLOT_TYPE(Py_nb_int, unaryfunc)
NATIVE_SLOT_TYPE(Py_nb_index, unaryfunc)
NATIVE_SLOT_TYPE(Py_nb_or, binaryfunc)
NATIVE_SLOT_TYPE(Py_nb_and, binaryfunc)
NATIVE_SLOT_TYPE(Py_nb_add, binaryfunc)
NATIVE_SLOT_TYPE(Py_nb_subtract, binaryfunc)
#undef NATIVE_SLOT_TYPE

}  // namespace detail

// One specification slot, its value checked against the slot's C type.
template <int Id>
PyType_Slot slot(typename detail::SlotType<Id>::Type value) noexcept {
    using Type = typename detail::SlotType<Id>::Type;
    if constexpr (std::is_pointer_v<Type> && std::is_function_v<std::remove_pointer_t<Type>>)
        return {Id, reinterpret_cast<void *>(value)};
    else
        return {Id, const_cast<void *>(static_cast<const void *>(value))};
}

inline constexpr PyType_Slot end_of_slots = {0, nullptr};

namespace detail {

template <int Id> struct ModuleSlotType;
template <> struct ModuleSlotType<Py_mod_create> {
    using Type = PyObject *(*)(PyObject *spec, PyModuleDef *def);
};
template <> struct ModuleSlotType<Py_mod_exec> { using Type = int (*)(PyObject *module); };
// These two take one of the interpreter's own marker values
// (Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED, Py_MOD_GIL_USED, ...).
template <> struct ModuleSlotType<Py_mod_multiple_interpreters> { using Type = void *; };
template <> struct ModuleSlotType<Py_mod_gil> { using Type = void *; };

}  // namespace detail

// One step of a multi-phase module definition, checked against the step's C type.
template <int Id>
PyModuleDef_Slot module_slot(typename detail::ModuleSlotType<Id>::Type value) noexcept {
    if constexpr (std::is_same_v<typename detail::ModuleSlotType<Id>::Type, void *>)
        return {Id, value};
    else
        return {Id, reinterpret_cast<void *>(value)};
}

inline constexpr PyModuleDef_Slot end_of_module_slots = {0, nullptr};

}  // namespace native
