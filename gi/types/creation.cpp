// GObjects made and found by module functions: gi._gi.new, which creates an
// instance of any GObject type with keyword properties, and tarsel_new_full,
// the wrapper of an object given by its address.
#include "types/types.h"

namespace gi {

PyObject *module_new(PyObject *, PyObject *args, PyObject *kwargs) {
    PyObject *type_object;
    if (!PyArg_ParseTuple(args, "O:gobject.new", &type_object))
        return nullptr;
    GType gtype = gtype_from_pyobject(type_object, true);
    if (!gtype)
        return nullptr;
    // Only object types have object classes to read properties from; any
    // other GType is refused as abstract ones are.
    if (G_TYPE_IS_ABSTRACT(gtype) || !g_type_is_a(gtype, G_TYPE_OBJECT))
        return PyErr_Format(PyExc_TypeError, "cannot create instance of abstract (non-instantiable) type `%s'",
                            g_type_name(gtype));
    ClassRef klass = ClassRef::steal(static_cast<GTypeClass *>(g_type_class_ref(gtype)));
    if (!klass)
        return PyErr_Format(PyExc_TypeError, "could not get a reference to type class");
    GObject *obj = nullptr;
    {
        InitProperties properties;
        if (parse_init_properties(gtype, reinterpret_cast<GObjectClass *>(klass.get()), kwargs, &properties)) {
            ErrorCheckedCall checked;
            obj = static_cast<GObject *>(g_object_new_with_properties(gtype,
                                                                      static_cast<guint>(properties.names.size()),
                                                                      properties.names.data(),
                                                                      properties.values.data()));
        }
    }
    if (PyErr_Occurred()) {
        if (obj)
            g_object_unref(obj);
        return nullptr;
    }
    if (!obj)
        return PyErr_Format(PyExc_RuntimeError, "could not create object");
    if (G_IS_INITIALLY_UNOWNED(obj))
        g_object_ref_sink(obj);
    // The wrapper instance initialisation made for a Python type, if it is
    // still alive, or a new one: either holds a reference of its own, and
    // the creation's goes.
    return gobject_new_full(obj, true, nullptr);
}

PyObject *module_tarsel_new_full(PyObject *, PyObject *args) {
    PyObject *address_object, *steal_object;
    if (!PyArg_ParseTuple(args, "OO", &address_object, &steal_object))
        return nullptr;
    void *address = PyLong_AsVoidPtr(address_object);
    if (PyErr_Occurred()) {
        PyErr_SetString(PyExc_TypeError, "first argument must be an integer");
        return nullptr;
    }
    int steal = PyObject_IsTrue(steal_object);
    if (steal < 0)
        return nullptr;
    if (!address || !G_TYPE_CHECK_INSTANCE_TYPE(address, G_TYPE_OBJECT)) {
        PyErr_SetString(PyExc_TypeError, "pointer is not a GObject");
        return nullptr;
    }
    return gobject_new_full(static_cast<GObject *>(address), steal, nullptr);
}

}  // namespace gi
