// The Python class that stands for a GType: found on the type, imported from
// the namespace module that introspection names for it, or built from its
// parent's class and the classes of its interfaces; and the registration of
// statically defined classes for GTypes.
#include "types/types.h"

#include <cstring>

#include "repository/repository.h"

namespace gi {

namespace {

// Keeps Python classes in each GType's own data under two keys and fills them on demand. A lookup
// reads both keys, then tries an import, then builds. Building asks for the bases, which are
// looked up the same way, so one request can climb the type tree until it meets a class already
// known. Registration of a static class works out its bases by the same route and stores the class
// under the first key, where later lookups find it at once. The pointer returned here is borrowed
// from the type data.
PyObject *stored_class(GType type, GQuark key) {
    return static_cast<PyObject *>(g_type_get_qdata(type, key));
}

// The type data holds one reference to each class stored on it.
void store_class(GType type, GQuark key, PyObject *klass) {
    // The new class is referenced and in place before the old one is released, so code run by that
    // release finds a live class here, and storing the same class again cannot free it. A null
    // klass empties the entry.
    auto *old = stored_class(type, key);
    g_type_set_qdata(type, key, klass ? Py_NewRef(klass) : nullptr);
    Py_XDECREF(old);
}

// The slots a built or registered class takes from its bases, when its bases
// agree on them and they are not just those of GObject or object.
template <typename Slot>
void inherit_slot(PyTypeObject *type, PyObject *bases, Slot PyTypeObject::*slot, bool keep_present) {
    if (keep_present && type->*slot)
        return;
    Slot found = nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); i++) {
        PyObject *base = PyTuple_GET_ITEM(bases, i);
        if (!PyType_Check(base))
            continue;
        Slot value = reinterpret_cast<PyTypeObject *>(base)->*slot;
        // An empty or default slot casts no vote. With tp_hash values h1, null and h1 in three
        // bases, h1 is taken; with h1 and h2 the slot is not written at all.
        if (!value || value == GObjectType.*slot || value == PyBaseObject_Type.*slot)
            continue;
        if (!found)
            found = value;
        else if (found != value)
            return;  // the bases disagree: the class keeps what it has
    }
    if (found)
        type->*slot = found;
}

void inherit_slots(PyTypeObject *type, PyObject *bases, bool keep_present) {
    inherit_slot(type, bases, &PyTypeObject::tp_richcompare, keep_present);
    inherit_slot(type, bases, &PyTypeObject::tp_hash, keep_present);
    inherit_slot(type, bases, &PyTypeObject::tp_iter, keep_present);
    inherit_slot(type, bases, &PyTypeObject::tp_repr, keep_present);
    inherit_slot(type, bases, &PyTypeObject::tp_str, keep_present);
}

PyObject *build_class_for_gtype(GType type) {
    PyRef bases = PyRef::steal(bases_for_gtype(type));
    // Null bases without an exception mean the type has no parent to build from. That case gets
    // its own TypeError, while a real failure keeps the exception it raised.
    if (!bases) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_TypeError, "no Python class can stand for %s", g_type_name(type));
        return nullptr;
    }
    // The parent's class is put first in the tuple by bases_for_gtype. It supplies the metaclass
    // and the memory slots below, so that order matters.
    PyObject *parent = PyTuple_GET_ITEM(bases.get(), 0);
    PyRef dict = PyRef::steal(PyDict_New());
    PyRef gtype = PyRef::steal(type_wrapper_new(type));
    PyRef module = PyRef::steal(PyUnicode_FromString("__gi__"));  // not reachable through gi.repository
    PyObject *doc = doc_descriptor();
    if (!dict || !gtype || !module || !doc || PyDict_SetItem(dict.get(), names::gtype, gtype.get()) < 0 ||
        PyDict_SetItemString(dict.get(), "__doc__", doc) < 0 ||
        PyDict_SetItem(dict.get(), names::module, module.get()) < 0)
        return nullptr;
    PyRef klass = PyRef::steal(PyObject_CallFunction(reinterpret_cast<PyObject *>(Py_TYPE(parent)), "sOO",
                                                     g_type_name(type), bases.get(), dict.get()));
    // The cause is printed because the TypeError set next replaces it and the caller would not see
    // it.
    if (!klass) {
        PyErr_Print();
        PyErr_Format(PyExc_TypeError, "no Python class can stand for %s", g_type_name(type));
        store_class(type, quarks.interface_type, nullptr);
        return nullptr;
    }
    auto *built = reinterpret_cast<PyTypeObject *>(klass.get());
    auto *parent_type = reinterpret_cast<PyTypeObject *>(parent);
    // Python tries tp_getattro before tp_getattr, so the one that class creation filled in has to
    // be emptied for the parent's older hook to be reached. The same holds for setting attributes
    // below.
    if (!built->tp_getattr && parent_type->tp_getattr) {
        built->tp_getattro = nullptr;
        built->tp_getattr = parent_type->tp_getattr;
    }
    if (!built->tp_setattr && parent_type->tp_setattr) {
        built->tp_setattro = nullptr;
        built->tp_setattr = parent_type->tp_setattr;
    }
    // Class creation gives a heap type Python's generic deallocator. Instances here must be
    // allocated and destroyed by the parent's own code, so the three slots are taken together.
    built->tp_dealloc = parent_type->tp_dealloc;
    built->tp_alloc = parent_type->tp_alloc;
    built->tp_free = parent_type->tp_free;
    if (parent_type->tp_traverse) {
        built->tp_traverse = parent_type->tp_traverse;
        built->tp_clear = parent_type->tp_clear;
    }
    // Class creation has already filled these slots, so keep_present is false: otherwise a slot
    // that is set would block what the bases agree on.
    inherit_slots(built, bases.get(), false);
    PyType_Modified(built);
    // Each store takes its own reference, and release() hands the remaining one to the caller.
    // With both keys set, the next lookup ends at the first of them.
    store_class(type, quarks.klass, klass.get());
    store_class(type, quarks.interface_type, klass.get());
    return klass.release();
}

}  // namespace

// Returns a new reference, or null with the import or attribute error set. For namespace Gio and
// name File it imports gi.repository.Gio and reads File from it.
PyObject *class_for_info(GIBaseInfo *info) {
    PyRef module = PyRef::steal(PyUnicode_FromFormat("gi.repository.%s", gi_base_info_get_namespace(info)));
    if (!module)
        return nullptr;
    PyRef imported = PyRef::steal(PyImport_Import(module.get()));
    if (!imported)
        return nullptr;
    // Interned, as the binding's own names are: a signal connection builds
    // its plan, and so comes here, each time.
    PyRef name = PyRef::steal(PyUnicode_InternFromString(gi_base_info_get_name(info)));
    if (!name)
        return nullptr;
    return PyObject_GetAttr(imported.get(), name.get());
}

// Null has two meanings here: no exception when introspection does not know the GType, an
// exception when the import or attribute read failed. Callers tell them apart with
// PyErr_Occurred().
PyObject *import_class_for_gtype(GType type) {
    InfoRef info = InfoRef::steal(gi_repository_find_by_gtype(default_repository(), type));
    if (!info)
        return nullptr;
    return class_for_info(info.get());
}

// Returns a new reference. The cheap lookups come first, and building is the last resort because
// it creates a class that stays with the type. An imported class is returned without being stored
// here.
PyObject *class_for_gtype(GType type) {
    if (type == G_TYPE_INTERFACE)
        return Py_NewRef(reinterpret_cast<PyObject *>(&GInterfaceType));
    if (PyObject *klass = stored_class(type, quarks.klass))
        return Py_NewRef(klass);
    if (PyObject *klass = stored_class(type, quarks.interface_type))
        return Py_NewRef(klass);
    if (PyObject *klass = import_class_for_gtype(type))
        return klass;
    PyErr_Clear();
    return build_class_for_gtype(type);
}

// Returns a new tuple with the parent's class first and then the interfaces it lacks. Null without
// an exception means there are no bases to give, as for GObject itself or a type without a parent;
// null with one means failure.
PyObject *bases_for_gtype(GType type) {
    if (type == G_TYPE_OBJECT)
        return nullptr;
    GType parent_type = g_type_parent(type);
    if (!parent_type)
        return nullptr;
    PyRef parent = PyRef::steal(class_for_gtype(parent_type));
    PyRef bases = PyRef::steal(PyList_New(0));
    if (!parent || !bases || PyList_Append(bases.get(), parent.get()) < 0)
        return nullptr;
    guint n = 0;
    auto interfaces = OwnedGTypes::steal(g_type_interfaces(type, &n));
    for (guint i = 0; i < n; i++) {
        PyRef iface = PyRef::steal(class_for_gtype(interfaces.get()[i]));
        // An interface for which no class can be had is left out, so it does not stop the type
        // from getting a class.
        if (!iface) {
            PyErr_Clear();
            continue;
        }
        // An interface the parent already implements is reached through it;
        // naming it again could make the bases' orders disagree.
        int inherited = PyObject_IsSubclass(parent.get(), iface.get());
        if (inherited < 0)
            return nullptr;
        // If the parent P implements I1 and the type lists I1 and I2, the result is (P, I2).
        if (!inherited && PyList_Append(bases.get(), iface.get()) < 0)
            return nullptr;
    }
    return PyList_AsTuple(bases.get());
}

// Fills in and readies a static type object, then publishes it in dict under the last part of its
// name. There is no return value: each early return leaves the class out of dict.
void register_class(PyObject *dict, const char *, GType gtype, PyTypeObject *type, PyObject *static_bases) {
    const char *dot = strrchr(type->tp_name, '.');
    const char *class_name = dot ? dot + 1 : type->tp_name;
    PyRef bases = PyRef::steal(bases_for_gtype(gtype));
    if (!bases && PyErr_Occurred())
        return;
    if (static_bases) {
        PyRef list = PyRef::steal(PySequence_List(static_bases));
        if (!list)
            return;
        PyObject *first_mro = PyTuple_GET_SIZE(static_bases) > 0
                                  ? reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(static_bases, 0))->tp_mro
                                  : nullptr;
        // The given bases stand in for the parent, so the loop starts at 1 and adds just the
        // interfaces. With static bases (A), computed bases (P, I1, I2) and I1 in A's method
        // resolution order, the outcome is (A, I2).
        for (Py_ssize_t i = 1; bases && i < PyTuple_GET_SIZE(bases.get()); i++) {
            PyObject *base = PyTuple_GET_ITEM(bases.get(), i);
            int present = PySequence_Contains(list.get(), base);
            if (present < 0) {
                PyErr_Print();
                continue;
            }
            if (present || (first_mro && PySequence_Contains(first_mro, base) == 1))
                continue;
            if (PyList_Append(list.get(), base) < 0)
                return;
        }
        bases = PyRef::steal(PyList_AsTuple(list.get()));
        if (!bases)
            return;
    }
    // Classes registered once the class machinery is installed are its instances.
    if (globals.metaclass)
        Py_SET_TYPE(type, reinterpret_cast<PyTypeObject *>(Py_NewRef(globals.metaclass)));
    // The bases must be set before PyType_Ready, which computes the method resolution order and
    // inherits the remaining slots from them. Slots the static type defines itself are kept.
    if (bases) {
        type->tp_bases = bases.new_ref();
        type->tp_base = reinterpret_cast<PyTypeObject *>(Py_NewRef(PyTuple_GET_ITEM(bases.get(), 0)));
        inherit_slots(type, bases.get(), true);
    }
    if (PyType_Ready(type) < 0) {
        g_warning("couldn't make the type `%s' ready", type->tp_name);
        return;
    }
    // For a tp_name of "pkg.mod.Name" the length is 7, which gives the module "pkg.mod" and the
    // class name "Name".
    if (dot) {
        PyRef module = PyRef::steal(PyUnicode_FromStringAndSize(type->tp_name, dot - type->tp_name));
        if (!module || PyDict_SetItem(type->tp_dict, names::module, module.get()) < 0)
            return;
    }
    if (gtype) {
        PyRef wrapper = PyRef::steal(type_wrapper_new(gtype));
        if (!wrapper || PyDict_SetItem(type->tp_dict, names::gtype, wrapper.get()) < 0)
            return;
        store_class(gtype, quarks.klass, reinterpret_cast<PyObject *>(type));
    }
    PyObject *doc = doc_descriptor();
    if (!doc || PyDict_SetItemString(type->tp_dict, "__doc__", doc) < 0)
        return;
    // The entries above went straight into tp_dict, past the type's attribute setter, so Python's
    // attribute cache has to be told.
    PyType_Modified(type);
    PyDict_SetItemString(dict, class_name, reinterpret_cast<PyObject *>(type));
}

// Returns a string the caller must release with g_free. Class Foo of module a.b gives "a+b+Foo";
// if that GType name is taken, "a+b+Foo-v2" is tried, and so on up to -v999.
char *make_subclass_type_name(PyObject *klass) {
    const char *name = reinterpret_cast<PyTypeObject *>(klass)->tp_name;
    PyRef module = PyRef::steal(PyObject_GetAttr(klass, names::module));
    const char *module_text = nullptr;
    if (module && PyUnicode_Check(module.get()))
        module_text = PyUnicode_AsUTF8(module.get());
    // A class without a usable __module__ is named by its tp_name alone, so an error from reading
    // it is dropped. The text belongs to the module object, which stays referenced through the
    // loop.
    PyErr_Clear();
    char *candidate = nullptr;
    for (int i = 1; i <= 999; i++) {
        g_free(candidate);
        char suffix[16] = "";
        if (i > 1)
            g_snprintf(suffix, sizeof suffix, "-v%i", i);
        candidate = module_text ? g_strconcat(module_text, ".", name, suffix, nullptr)
                                : g_strconcat(name, suffix, nullptr);
        g_strdelimit(candidate, ".", '+');
        if (!g_type_from_name(candidate))
            break;
    }
    return candidate;
}

}  // namespace gi
