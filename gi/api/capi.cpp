// Services other native modules call through the binding's C API: their own
// interface types and constants, data on GTypes that the binding reads when
// Python code subclasses those types, and conversions the generic GValue
// conversion does not cover.
#include "api/api.h"

#include "api/foreign_api.h"
#include "api/tarsel_api.h"
#include "repository/prefix.h"
#include "types/types.h"

namespace gi {

// The metaclass is set by hand because a client's static type object may come without one. It and
// the base must be in place before PyType_Ready, which fills in what the type inherits.
void register_interface(PyObject *dict, const char *class_name, GType gtype, PyTypeObject *type) {
    Py_SET_TYPE(type, &PyType_Type);
    type->tp_base = &GInterfaceType;
    if (PyType_Ready(type) < 0) {
        // The function returns nothing, so a failure here is told only as a GLib warning and the
        // type is entered nowhere.
        g_warning("could not ready `%s'", type->tp_name);
        return;
    }
    if (gtype) {
        PyRef wrapper = PyRef::steal(type_wrapper_new(gtype));
        if (!wrapper || PyDict_SetItem(type->tp_dict, names::gtype, wrapper.get()) < 0)
            return;
        // The wrapper went straight into tp_dict, past type attribute assignment, so the
        // interpreter's attribute cache has to be told.
        PyType_Modified(type);
    }
    auto *old = static_cast<PyObject *>(g_type_get_qdata(gtype, quarks.interface_type));
    // The GType holds its own reference, taken before the old one is dropped: registering the same
    // type twice cannot free it in between.
    g_type_set_qdata(gtype, quarks.interface_type, Py_NewRef(reinterpret_cast<PyObject *>(type)));
    Py_XDECREF(old);
    PyDict_SetItemString(dict, class_name, reinterpret_cast<PyObject *>(type));
}

void set_interface_info(GType gtype, const GInterfaceInfo *info) {
    // The first call finds no data and g_free accepts null; a later call frees the former copy, so
    // no pointer to it may be kept.
    g_free(g_type_get_qdata(gtype, quarks.interface_info));
    // The copy is shallow: the caller's struct may be a local, but whatever its interface_data
    // points to must stay valid.
    g_type_set_qdata(gtype, quarks.interface_info, g_memdup2(info, sizeof *info));
}

using ClassInitHook = int (*)(gpointer gclass, PyTypeObject *pyclass);

// Hooks of one type run newest first.
void add_class_init_hook(GType gtype, ClassInitHook hook) {
    auto *hooks = static_cast<GSList *>(g_type_get_qdata(gtype, quarks.class_init));
    // Prepending gives a new list head, so the head is stored again each time. A hook added twice
    // is in the list twice.
    g_type_set_qdata(gtype, quarks.class_init, g_slist_prepend(hooks, reinterpret_cast<gpointer>(hook)));
}

namespace {

void add_constants(PyObject *module, GType gtype, const char *prefix, bool flags) {
    GType wanted = flags ? G_TYPE_FLAGS : G_TYPE_ENUM;
    GType fundamental = G_TYPE_FUNDAMENTAL(gtype);
    if (fundamental != wanted) {
        // A type of the other kind is handled as what it is. A flags type given with flags false
        // calls again with flags true, where wanted matches, so this recurses once at most.
        if (fundamental == (flags ? G_TYPE_ENUM : G_TYPE_FLAGS))
            return add_constants(module, gtype, prefix, !flags);
        g_warning(flags ? "`%s' is not an flags type" : "`%s' is not an enum type", g_type_name(gtype));
        return;
    }
    // Checked after the kind is settled, so the name reported fits the type's real kind, not the
    // entry called.
    if (!prefix)
        return precondition_failed(flags ? "qsl_flags_add_constants" : "qsl_enum_add_constants",
                                   "strip_prefix != NULL");
    // The value table belongs to the class, so the reference is held until the loop is done.
    gpointer klass = g_type_class_ref(gtype);
    if (flags) {
        auto *f = static_cast<GFlagsClass *>(klass);
        for (guint i = 0; i < f->n_values; i++) {
            // Flag values are unsigned: bit 31 becomes 2147483648, not a negative number. Enum
            // values below are signed and may be negative.
            PyRef value = PyRef::steal(PyLong_FromUnsignedLong(f->values[i].value));
            const char *name = strip_constant_prefix(f->values[i].value_name, prefix);
            // Leaves the loop rather than the function, so the class is still released; constants
            // added earlier stay in the module.
            if (native::add_object(module, name, std::move(value)) < 0)
                break;
        }
    } else {
        auto *e = static_cast<GEnumClass *>(klass);
        for (guint i = 0; i < e->n_values; i++) {
            PyRef value = PyRef::steal(PyLong_FromLong(e->values[i].value));
            const char *name = strip_constant_prefix(e->values[i].value_name, prefix);
            if (native::add_object(module, name, std::move(value)) < 0)
                break;
        }
    }
    g_type_class_unref(klass);
}

}  // namespace

void enum_add_constants(PyObject *module, GType gtype, const char *prefix) {
    add_constants(module, gtype, prefix, false);
}

void flags_add_constants(PyObject *module, GType gtype, const char *prefix) {
    add_constants(module, gtype, prefix, true);
}

// Packs the arguments that were given into params, without gaps. With args {a, null, c} it fills
// params[0] and params[1] and sets *n_params to 2. On success the caller has to unset those
// values; on failure none is left to unset and *n_params is untouched.
bool parse_constructor_args(GType gtype, char **arg_names, char **prop_names, ConstructorParameter *params,
                            guint *n_params, PyObject **args) {
    auto *klass = static_cast<GObjectClass *>(g_type_class_ref(gtype));
    if (!klass)
        return precondition_failed("qsl_parse_constructor_args", "oclass"), false;
    guint n = 0;
    // Only arg_names needs a closing null; prop_names and args are read at the same indexes and
    // must be as long.
    for (guint i = 0; arg_names[i]; i++) {
        if (!args[i])
            continue;
        GParamSpec *spec = g_object_class_find_property(klass, prop_names[i]);
        bool converted = spec != nullptr;
        if (converted) {
            params[n].name = prop_names[i];
            // g_value_init requires a zeroed value, and the caller's array need not be.
            params[n].value = G_VALUE_INIT;
            g_value_init(&params[n].value, G_PARAM_SPEC_VALUE_TYPE(spec));
            // A conversion that returns 0 but leaves a Python error pending counts as failed too.
            converted = gvalue_from_pyobject(&params[n].value, args[i]) == 0 && !PyErr_Occurred();
            // This value is not yet counted in n, so the clean-up loop below would miss it.
            if (!converted)
                unset_value(&params[n].value);
        }
        if (!converted) {
            // The converter's own error, if there is one, gives way to a TypeError that names the
            // argument.
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "could not convert parameter '%s' of type '%s'", arg_names[i],
                         spec ? g_type_name(G_PARAM_SPEC_VALUE_TYPE(spec)) : "(unknown)");
            for (guint j = 0; j < n; j++)
                g_value_unset(&params[j].value);
            g_type_class_unref(klass);
            return false;
        }
        n++;
    }
    *n_params = n;
    g_type_class_unref(klass);
    return true;
}

// ---- The capsule gi._API ---------------------------------------------------

namespace {

// The table behind "gi._API": its one entry and its order are a fixed
// interface for compiled clients.
ForeignApi foreign_api = {register_foreign_struct};

}  // namespace

bool setup_foreign_api(Exports &exports) {
    // The capsule keeps only the table's address and has no destructor, which suits a static
    // table. PyCapsule_Import compares the name, so it must match the module and attribute
    // exactly.
    return exports.add("_API", PyRef::steal(PyCapsule_New(&foreign_api, "gi._API", nullptr)));
}

}  // namespace gi
