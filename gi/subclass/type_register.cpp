// Registering Python classes with the GObject type system: type_register
// makes a new GType for a Python subclass of a GObject or fundamental
// class, register_interface_info lets such subclasses implement an
// interface, and _install_metaclass names the class machinery that
// registers subclasses as they are defined.
#include "subclass/subclass.h"

#include "api/api.h"
#include "native/compat/python.h"
#include "types/types.h"

namespace gi {

namespace {

// Interfaces Python classes implement need no initialisation of their own:
// each virtual function is installed on its own (hook_up_vfunc_implementation).
void no_interface_init(gpointer, gpointer) {}

// The interfaces among cls's bases that a Python class can implement are
// added to the new type; the others are reported.
bool add_interfaces(GType gtype, PyObject *cls) {
    PyObject *bases = reinterpret_cast<PyTypeObject *>(cls)->tp_bases;
    if (!bases) {
        g_warning("type has no bases");
        return true;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); i++) {
        PyObject *base = PyTuple_GET_ITEM(bases, i);
        if (!PyType_Check(base) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(base), &GInterfaceType))
            continue;
        GType iface = gtype_from_pyobject(base, true);
        if (!iface)
            return false;
        if (!G_TYPE_IS_INTERFACE(iface))
            continue;
        auto *info = static_cast<const GInterfaceInfo *>(g_type_get_qdata(iface, quarks.interface_info));
        if (!info) {
            if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "Interface type %s has no Python implementation support",
                                 g_type_name(iface)) < 0)
                return false;
            continue;
        }
        GInterfaceInfo added = {info->interface_init, info->interface_finalize, cls};
        g_type_add_interface_static(gtype, iface, &added);
    }
    return true;
}

// cls.__gtype__ = wrapper. A class whose metaclass sets attributes as type
// does and names no __gtype__ itself (whose descriptor would take the
// assignment) gets the entry in its dictionary, as type's own setattr puts
// it there; "__gtype__" names no slot, so nothing else changes with it.
int set_class_gtype(PyTypeObject *type, PyObject *wrapper) {
    PyTypeObject *metaclass = Py_TYPE(type);
    if (metaclass->tp_setattro != PyType_Type.tp_setattro || (type->tp_flags & Py_TPFLAGS_IMMUTABLETYPE) ||
        native::type_lookup(metaclass, names::gtype))
        return PyObject_SetAttr(reinterpret_cast<PyObject *>(type), names::gtype, wrapper);
    if (PyDict_SetItem(type->tp_dict, names::gtype, wrapper) < 0)
        return -1;
    PyType_Modified(type);
    return 0;
}

}  // namespace

PyObject *module_type_register(PyObject *, PyObject *args) {
    PyObject *cls;
    const char *type_name = nullptr;
    if (!PyArg_ParseTuple(args, "O!|z:gobject.type_register", &PyType_Type, &cls, &type_name))
        return nullptr;
    auto *type = reinterpret_cast<PyTypeObject *>(cls);
    GType parent = type->tp_base ? gtype_from_pyobject(reinterpret_cast<PyObject *>(type->tp_base), true) : 0;
    // A GType without instances (a boxed or basic type, or the boxed type
    // of plain Python objects) has no classes to derive from.
    if (!parent || !G_TYPE_IS_INSTANTIATABLE(parent)) {
        PyErr_SetString(PyExc_TypeError, "argument must be a Fundamental or GObject subclass");
        return nullptr;
    }
    GType own = gtype_from_pyobject(cls, true);
    if (!own)
        return nullptr;
    if (own != parent)
        return Py_NewRef(cls);  // registered before

    GTypeQuery query;
    g_type_query(parent, &query);
    bool object = PyType_IsSubtype(type, &GObjectType);
    GTypeInfo info = {};
    info.class_size = static_cast<guint16>(query.class_size);
    info.instance_size = static_cast<guint16>(query.instance_size);
    info.class_data = cls;
    if (object) {
        info.class_init = object_class_init;
        info.instance_init = object_instance_init;
    }
    OwnedString made;
    if (!type_name) {
        made.reset(make_subclass_type_name(cls));
        type_name = made.get();
    }
    GType gtype = g_type_register_static(parent, type_name, &info, static_cast<GTypeFlags>(0));
    if (!gtype)
        return PyErr_Format(PyExc_RuntimeError, "could not create new GType: %s (subclass of %s)", type_name,
                            g_type_name(parent));
    g_type_set_qdata(gtype, quarks.klass, Py_NewRef(cls));
    g_type_set_qdata(gtype, quarks.custom, GINT_TO_POINTER(1));
    PyRef wrapper = PyRef::steal(type_wrapper_new(gtype));
    if (!wrapper || set_class_gtype(type, wrapper.get()) < 0)
        return nullptr;
    int has_doc = PyDict_Contains(type->tp_dict, names::doc);
    if (has_doc < 0)
        return nullptr;
    PyObject *doc = has_doc ? nullptr : doc_descriptor();
    if (!has_doc && (!doc || PyObject_SetAttr(cls, names::doc, doc) < 0))
        return nullptr;
    if (!add_interfaces(gtype, cls))
        return nullptr;
    // Referencing the class runs its initialisation, which reports through
    // a pending error.
    ClassRef klass = ClassRef::steal(static_cast<GTypeClass *>(g_type_class_ref(gtype)));
    if (PyErr_Occurred())
        return nullptr;
    if (run_class_init_hooks(gtype, klass.get(), type) != 0) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_RuntimeError, "a class-init hook refused %s", type_name);
        return nullptr;
    }
    if (PyErr_Occurred())
        return nullptr;
    return Py_NewRef(cls);
}

PyObject *module_register_interface_info(PyObject *, PyObject *args) {
    PyObject *wrapper;
    if (!PyArg_ParseTuple(args, "O!:register_interface_info", &TypeWrapperType, &wrapper))
        return nullptr;
    GType gtype = type_wrapper_gtype(wrapper);
    if (!G_TYPE_IS_INTERFACE(gtype)) {
        PyErr_SetString(PyExc_TypeError, "must be an interface");
        return nullptr;
    }
    const GInterfaceInfo info = {no_interface_init, nullptr, nullptr};
    set_interface_info(gtype, &info);
    Py_RETURN_NONE;
}

PyObject *module_install_metaclass(PyObject *, PyObject *metaclass) {
    // It becomes the type of a static type object, whose record is a plain
    // type's: a metaclass with fields of its own would read past it.
    if (!PyType_Check(metaclass) ||
        !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(metaclass), &PyType_Type) ||
        reinterpret_cast<PyTypeObject *>(metaclass)->tp_basicsize != PyType_Type.tp_basicsize) {
        PyErr_SetString(PyExc_TypeError, "the metaclass must be a subclass of type without fields of its own");
        return nullptr;
    }
    // One reference as the installed metaclass and one as GObject's type;
    // those of a metaclass installed before go (its classes hold their own).
    PyObject *old = std::exchange(globals.metaclass, Py_NewRef(metaclass));
    Py_SET_TYPE(&GObjectType, reinterpret_cast<PyTypeObject *>(Py_NewRef(metaclass)));
    if (old) {
        Py_DECREF(old);
        Py_DECREF(old);
    }
    Py_RETURN_NONE;
}

}  // namespace gi
