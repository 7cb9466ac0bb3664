// Reading and writing one GObject property. A property the repository
// describes converts like an argument of its introspected type; any other
// through the GValue conversions; properties of GTypes defined in Python
// are read by their class's do_get_property.
#include "types/types.h"

#include "call/call.h"
#include "native/gil.h"
#include "repository/repository.h"

namespace gi {

namespace {

// Moves one property value between Python and GObject through a temporary GValue of the property's
// type. Reading tries the cheap and specific conversions first: do_get_property for types marked
// custom, then characters, scalars, introspection data and finally the general GValue conversion.
// Writing checks the flags, fills the GValue from introspection data if the repository has some or
// from the param spec otherwise, and passes it to g_object_set_property. Both directions share
// find_property_info, which keeps its finds on the param spec. Callers must have checked that the
// wrapper holds an object, as obj is read here unchecked.
GQuark property_info_key() {
    static GQuark key = g_quark_from_static_string("Tarsi::property-info");
    return key;
}

// Scans the properties of the type that declares this one, so owner must be the spec's owner_type
// and not a subclass. Names are compared exactly, in the spelling with dashes. A type that is
// unknown, or neither object nor interface, gives an empty InfoRef.
InfoRef search_property_info(GType owner, const char *name) {
    InfoRef type_info = InfoRef::steal(gi_repository_find_by_gtype(default_repository(), owner));
    if (!type_info)
        return InfoRef();
    InfoKind kind = gi_info_kind(type_info.get());
    int n = kind == InfoKind::object      ? gi_object_info_get_n_properties(type_info.get())
            : kind == InfoKind::interface ? gi_interface_info_get_n_properties(type_info.get())
                                          : 0;
    for (int i = 0; i < n; i++) {
        InfoRef property = InfoRef::steal(kind == InfoKind::object
                                              ? gi_object_info_get_property(type_info.get(), i)
                                              : gi_interface_info_get_property(type_info.get(), i));
        if (g_strcmp0(gi_base_info_get_name(property.get()), name) == 0)
            return property;
    }
    return InfoRef();
}

// Gives gi_base_info_unref the GDestroyNotify signature that the param spec's qdata needs.
void unref_info(gpointer info) { gi_base_info_unref(static_cast<GIBaseInfo *>(info)); }

// The value of an interface-typed argument stored into the GValue.
int store_interface(GValue *value, GIBaseInfo *iface, GIArgument *arg) {
    // The setters below copy a boxed value and take a reference on a variant or object, so the
    // GValue does not depend on the converted argument afterwards.
    GType value_type = G_VALUE_TYPE(value);
    switch (gi_info_kind(iface)) {
    case InfoKind::callback:
        PyErr_Format(PyExc_TypeError, "Setting properties of type '%s' is not supported", g_type_name(value_type));
        return -1;
    case InfoKind::struct_:
    case InfoKind::union_: {
        GType type = gi_registered_type_info_get_g_type(iface);
        if (g_type_is_a(type, G_TYPE_BOXED)) {
            // GVariant is a fundamental type of its own and not a boxed one, so it needs a
            // separate test and setter.
            g_value_set_boxed(value, arg->v_pointer);
        } else if (g_type_is_a(type, G_TYPE_VARIANT)) {
            g_value_set_variant(value, static_cast<GVariant *>(arg->v_pointer));
        } else {
            PyErr_Format(PyExc_NotImplementedError, "Setting properties of type '%s' is not implemented",
                         g_type_name(type));
            return -1;
        }
        return 0;
    }
    case InfoKind::enum_:
        g_value_set_enum(value, arg->v_int);
        return 0;
    case InfoKind::flags:
        g_value_set_flags(value, arg->v_uint);
        return 0;
    case InfoKind::object:
    case InfoKind::interface: {
        gpointer instance = arg->v_pointer;
        // g_value_set_object accepts GObjects and null. An instance of another fundamental type
        // has to go through the set-value function its introspection info names, and without one
        // the property cannot be set.
        if (instance && !G_IS_OBJECT(instance)) {
            GType type = G_TYPE_FROM_INSTANCE(static_cast<GTypeInstance *>(instance));
            InfoRef info = InfoRef::steal(gi_repository_find_by_gtype(default_repository(), type));
            GIObjectInfoSetValueFunction set = info && gi_info_kind(info.get()) == InfoKind::object
                                                   ? gi_object_info_get_set_value_function_pointer(info.get())
                                                   : nullptr;
            if (!set) {
                PyErr_Format(PyExc_NotImplementedError, "Setting properties of type '%s' is not implemented",
                             g_type_name(value_type));
                return -1;
            }
            set(value, instance);
            return 0;
        }
        g_value_set_object(value, instance);
        return 0;
    }
    default:
        PyErr_Format(PyExc_NotImplementedError, "Setting properties of type '%s' is not implemented",
                     g_type_name(value_type));
        return -1;
    }
}

}  // namespace

PyObject *call_do_get_property(PyObject *object, GParamSpec *pspec) {
    // A null spec is passed to Python as None. Otherwise the new wrapper is released when spec
    // goes, after the call.
    PyRef spec = pspec ? PyRef::steal(param_spec_wrapper(pspec)) : PyRef::borrow(Py_None);
    if (!spec)
        return nullptr;
    return PyObject_CallMethodOneArg(object, names::do_get_property, spec.get());
}

// Runs when the caller's holder leaves scope, after the value has been used. What the conversion
// left is released while the cache that produced it still exists.
PropertyArg::~PropertyArg() {
    if (cleanup.data && cleanup.release_on_success)
        cleanup.release_on_success(cleanup.data);
    if (arg_cache)
        arg_cache_free(arg_cache);
}

InfoRef find_property_info(GParamSpec *pspec) {
    // Found infos are remembered on the GParamSpec; a miss is asked again, as a
    // namespace loaded later may describe the property.
    if (auto *cached = static_cast<GIBaseInfo *>(g_param_spec_get_qdata(pspec, property_info_key())))
        return InfoRef::borrow(cached);
    InfoRef found = search_property_info(pspec->owner_type, pspec->name);
    if (found)
        g_param_spec_set_qdata_full(pspec, property_info_key(), gi_base_info_ref(found.get()), unref_info);
    return found;
}

// Converts object as if it were an argument of the property's introspected type, then stores the
// result with the setter its type tag calls for. Returns 0, or -1 with an exception. The value
// must already be initialised to the property's type, and holder must outlive its use because it
// owns what the conversion allocated.
int set_gvalue_from_property_info(GValue *value, GIBaseInfo *info, PyObject *object, PropertyArg *holder) {
    InfoRef type_info = InfoRef::steal(gi_property_info_get_type_info(info));
    GITransfer transfer = gi_property_info_get_ownership_transfer(info);
    holder->arg_cache = arg_cache_new(type_info.get(), nullptr, transfer, FROM_PYTHON, nullptr, 0, 0);
    if (!holder->arg_cache)
        return -1;
    GIArgument arg{};
    if (!holder->arg_cache->from_py(&holder->state, nullptr, holder->arg_cache, object, &arg, &holder->cleanup)) {
        // A converter can fail without raising, so a general TypeError is supplied in that case
        // while a more specific one is kept.
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_TypeError, "Unable to convert argument %R to its C equivalent", object);
        return -1;
    }
    holder->py_value = object;
    // A converter may report success and still have left an exception, which must stop the value
    // from being stored.
    if (PyErr_Occurred())
        return -1;
    GType held = G_VALUE_TYPE(value);
    GITypeTag tag = gi_type_info_get_tag(type_info.get());
    switch (tag) {
    case GI_TYPE_TAG_BOOLEAN: g_value_set_boolean(value, arg.v_boolean); break;
    case GI_TYPE_TAG_INT8: g_value_set_schar(value, arg.v_int8); break;
    case GI_TYPE_TAG_UINT8: g_value_set_uchar(value, arg.v_uint8); break;
    case GI_TYPE_TAG_INT16:
    case GI_TYPE_TAG_INT32:
        // The tag gives the width but not the GLib type. A glong is described as a 32-bit or
        // 64-bit integer depending on the platform, and GLib refuses g_value_set_int on a GValue
        // that holds a long, so the held type picks the setter.
        if (G_VALUE_HOLDS_LONG(value))
            g_value_set_long(value, tag == GI_TYPE_TAG_INT16 ? arg.v_int16 : arg.v_int32);
        else
            g_value_set_int(value, tag == GI_TYPE_TAG_INT16 ? arg.v_int16 : arg.v_int32);
        break;
    case GI_TYPE_TAG_UINT16:
    case GI_TYPE_TAG_UINT32:
    case GI_TYPE_TAG_UNICHAR: {
        // The argument is a union, so a 16-bit number must be read from its 16-bit member before
        // it is widened.
        guint32 number = tag == GI_TYPE_TAG_UINT16 ? arg.v_uint16 : arg.v_uint32;
        if (G_VALUE_HOLDS_ULONG(value))
            g_value_set_ulong(value, number);
        else
            g_value_set_uint(value, number);
        break;
    }
    case GI_TYPE_TAG_INT64:
        if (G_VALUE_HOLDS_LONG(value))
            g_value_set_long(value, arg.v_int64);
        else
            g_value_set_int64(value, arg.v_int64);
        break;
    case GI_TYPE_TAG_UINT64:
        if (G_VALUE_HOLDS_ULONG(value))
            g_value_set_ulong(value, arg.v_uint64);
        else
            g_value_set_uint64(value, arg.v_uint64);
        break;
    case GI_TYPE_TAG_FLOAT: g_value_set_float(value, arg.v_float); break;
    case GI_TYPE_TAG_DOUBLE: g_value_set_double(value, arg.v_double); break;
    case GI_TYPE_TAG_GTYPE: g_value_set_gtype(value, arg.v_size); break;
    case GI_TYPE_TAG_UTF8:
    case GI_TYPE_TAG_FILENAME: g_value_set_string(value, arg.v_string); break;
    case GI_TYPE_TAG_GHASH: g_value_set_boxed(value, arg.v_pointer); break;
    case GI_TYPE_TAG_ARRAY:
    case GI_TYPE_TAG_GLIST:
    case GI_TYPE_TAG_GSLIST:
        // The same tag can sit on either kind of property. A string vector's GType is boxed, so
        // its contents are copied into the GValue, whereas a pointer property stores the bare
        // address.
        if (G_TYPE_IS_BOXED(held))
            g_value_set_boxed(value, arg.v_pointer);
        else
            g_value_set_pointer(value, arg.v_pointer);
        break;
    case GI_TYPE_TAG_INTERFACE: {
        InfoRef iface = InfoRef::steal(gi_type_info_get_interface(type_info.get()));
        // Returns directly because store_interface already reports 0, or -1 with an exception.
        return store_interface(value, iface.get(), &arg);
    }
    default:
        PyErr_Format(PyExc_NotImplementedError, "Setting properties of type %s is not implemented",
                     gi_type_tag_to_string(tag));
        return -1;
    }
    return 0;
}

PyObject *get_property_value(PyObject *wrapper, GParamSpec *pspec) {
    if (!(pspec->flags & G_PARAM_READABLE))
        return PyErr_Format(PyExc_TypeError, "property %s is not readable", g_param_spec_get_name(pspec));
    // The mark is looked up on the type that declares the property, so a Python subclass still
    // reads the properties inherited from a C class through GObject.
    if (g_type_get_qdata(pspec->owner_type, quarks.custom))
        return call_do_get_property(wrapper, pspec);
    GObject *obj = reinterpret_cast<GObjectObject *>(wrapper)->obj;
    ScopedValue value;
    g_value_init(value.get(), G_PARAM_SPEC_VALUE_TYPE(pspec));
    {
        // The getter is foreign code that may block or wait for another thread that needs the GIL.
        // The scope ends before the Python conversions below, which need it held.
        native::GilRelease unlocked;
        g_object_get_property(obj, pspec->name, value.get());
    }
    // Must come before the scalar step: a character property stores a plain guint, so "a" would
    // otherwise come back as the number 97.
    if (G_IS_PARAM_SPEC_UNICHAR(pspec))
        return unichar_to_pyobject(g_value_get_uint(value.get()));
    GType fundamental = G_TYPE_FUNDAMENTAL(G_VALUE_TYPE(value.get()));
    PyObject *result = gvalue_scalar_to_pyobject(value.get(), fundamental);
    // A null result without an exception means that the fundamental type is not a scalar, and the
    // fuller conversions get their turn.
    if (result || PyErr_Occurred())
        return result;
    if (InfoRef info = find_property_info(pspec)) {
        InfoRef type_info = InfoRef::steal(gi_property_info_get_type_info(info.get()));
        GIArgument arg = argument_from_gvalue(value.get(), type_info.get());
        if (PyErr_Occurred())
            return nullptr;
        result = argument_to_py_with_typeinfo(type_info.get(), &arg,
                                              gi_property_info_get_ownership_transfer(info.get()));
        if (result || PyErr_Occurred())
            return result;
    }
    // Boxed contents are copied because the local GValue goes when this function returns, and a
    // wrapper that borrowed from it would be left dangling.
    return gvalue_to_pyobject(value.get(), true);
}

// Returns -1 with an exception when the property cannot be written or the object cannot be
// converted. A return of 0 does not rule out an exception left by Python code that the setter ran,
// so callers also check PyErr_Occurred.
int set_property_value(PyObject *wrapper, GParamSpec *pspec, PyObject *object) {
    const char *name = g_param_spec_get_name(pspec);
    // Tested separately from writability, since a construct-only property can carry the writable
    // flag as well.
    if (pspec->flags & G_PARAM_CONSTRUCT_ONLY) {
        PyErr_Format(PyExc_TypeError, "property '%s' can only be set in constructor", name);
        return -1;
    }
    if (!(pspec->flags & G_PARAM_WRITABLE)) {
        PyErr_Format(PyExc_TypeError, "property '%s' is not writable", name);
        return -1;
    }
    GObject *obj = reinterpret_cast<GObjectObject *>(wrapper)->obj;
    ScopedValue value;
    g_value_init(value.get(), G_PARAM_SPEC_VALUE_TYPE(pspec));
    if (G_IS_PARAM_SPEC_UNICHAR(pspec)) {
        gunichar c;
        if (!pyobject_to_unichar(object, &c)) {
            // None fails quietly in pyobject_to_unichar, so it ends here as "Must be string, not
            // NoneType".
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_TypeError, "Must be string, not %s", Py_TYPE(object)->tp_name);
            return -1;
        }
        g_value_set_uint(value.get(), c);
        g_object_set_property(obj, pspec->name, value.get());
        return 0;
    }
    // Declared at this level so that the memory behind the converted value stays alive until
    // g_object_set_property has returned.
    PropertyArg holder;
    InfoRef info = find_property_info(pspec);
    int status = info ? set_gvalue_from_property_info(value.get(), info.get(), object, &holder)
                      : param_gvalue_from_pyobject(value.get(), object, pspec);
    if (status < 0) {
        // param_gvalue_from_pyobject fails without an exception, so the message is built here,
        // whereas errors from the introspection route pass through unchanged. If repr() itself
        // raises, its exception is the one reported.
        if (!PyErr_Occurred()) {
            PyRef repr = PyRef::steal(PyObject_Repr(object));
            if (repr)
                PyErr_Format(PyExc_TypeError, "could not convert %U to type '%s' when setting property '%s.%s'",
                             repr.get(), g_type_name(G_PARAM_SPEC_VALUE_TYPE(pspec)), G_OBJECT_TYPE_NAME(obj),
                             name);
        }
        return -1;
    }
    g_object_set_property(obj, pspec->name, value.get());
    return 0;
}

}  // namespace gi
