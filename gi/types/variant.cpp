// GLib.VariantType instances made from a type string.
#include "types/types.h"

namespace gi {

PyObject *module_variant_type_from_string(PyObject *, PyObject *args) {
    const char *text;
    if (!PyArg_ParseTuple(args, "s:variant_type_from_string", &text))
        return nullptr;
    // GLib would assert on an invalid string and read past a short one.
    if (!g_variant_type_string_is_valid(text))
        return PyErr_Format(PyExc_TypeError, "'%s' is not a valid GVariant type string", text);
    PyRef glib = PyRef::steal(PyImport_ImportModule("gi.repository.GLib"));
    if (!glib)
        return nullptr;
    PyRef klass = PyRef::steal(PyObject_GetAttrString(glib.get(), "VariantType"));
    glib.reset();
    if (!klass)
        return nullptr;
    if (!PyType_Check(klass.get()) ||
        !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(klass.get()), &GiBoxedType)) {
        PyErr_SetString(PyExc_TypeError, "must be a subtype of gi.Boxed");
        return nullptr;
    }
    GType gtype = gtype_from_pyobject(klass.get(), true);
    if (!gtype)
        return nullptr;
    // The wrapper frees its value as the boxed type says: it must be that of
    // the copy made here.
    if (gtype != G_TYPE_VARIANT_TYPE)
        return PyErr_Format(PyExc_TypeError, "GLib.VariantType has the GType %s, not GVariantType",
                            g_type_name(gtype));
    auto *type = reinterpret_cast<PyTypeObject *>(klass.get());
    PyObject *self = type->tp_alloc(type, 0);
    if (!self)
        return nullptr;
    // The argument's text belongs to the argument: the wrapper holds a copy
    // of its own, which it frees.
    auto *boxed = reinterpret_cast<GiBoxedObject *>(self);
    boxed->base.boxed = g_variant_type_new(text);
    boxed->base.gtype = gtype;
    boxed->base.free_on_dealloc = TRUE;
    boxed->slice_allocated = FALSE;
    boxed->size = 0;
    return self;
}

}  // namespace gi
