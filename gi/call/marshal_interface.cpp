// The marshallers of interface types: enums and flags, objects, structs,
// unions and boxed values, GValues, closures and foreign structs. One pair
// per kind of value, chosen when a plan is built.
#include "call/call.h"

#include "api/foreign_api.h"
#include "events/events.h"
#include "types/types.h"

namespace gi {

namespace {

// ---- Enums and flags ---------------------------------------------------------------

bool from_c_long(GIArgument *arg, long value, GITypeTag storage) {
    // Writes through the unsigned field for both signs, since the bits are the same: -1 stored for
    // INT8 becomes 0xFF and reads back as -1 through v_int8. There is no range check here; bits
    // above the width are cut off.
    switch (storage) {
    case GI_TYPE_TAG_INT8: case GI_TYPE_TAG_UINT8: arg->v_uint8 = static_cast<guint8>(value); return true;
    case GI_TYPE_TAG_INT16: case GI_TYPE_TAG_UINT16: arg->v_uint16 = static_cast<guint16>(value); return true;
    case GI_TYPE_TAG_INT32: case GI_TYPE_TAG_UINT32: case GI_TYPE_TAG_UNICHAR:
        arg->v_uint32 = static_cast<guint32>(value);
        return true;
    case GI_TYPE_TAG_INT64: case GI_TYPE_TAG_UINT64: arg->v_int64 = value; return true;
    default:
        PyErr_Format(PyExc_TypeError, "Unable to marshal C long %ld to %s", value,
                     gi_type_tag_to_string(storage));
        return false;
    }
}

// Reads the field that matches the storage type, so the sign is extended correctly: byte 0xFF
// gives -1 for INT8 and 255 for UINT8.
bool to_c_long(GIArgument *arg, long *out, GITypeTag storage) {
    switch (storage) {
    case GI_TYPE_TAG_INT8: *out = arg->v_int8; return true;
    case GI_TYPE_TAG_UINT8: *out = arg->v_uint8; return true;
    case GI_TYPE_TAG_INT16: *out = arg->v_int16; return true;
    case GI_TYPE_TAG_UINT16: *out = arg->v_uint16; return true;
    case GI_TYPE_TAG_INT32: *out = arg->v_int32; return true;
    case GI_TYPE_TAG_UINT32: case GI_TYPE_TAG_UNICHAR: *out = arg->v_uint32; return true;
    case GI_TYPE_TAG_INT64: *out = arg->v_int64; return true;
    case GI_TYPE_TAG_UINT64:
        // An unsigned value above G_MAXINT64 would turn negative in a signed type, so it falls
        // through to the TypeError.
        if (arg->v_uint64 <= static_cast<guint64>(G_MAXINT64)) {
            *out = static_cast<long>(arg->v_uint64);
            return true;
        }
        [[fallthrough]];
    default:
        PyErr_Format(PyExc_TypeError, "Unable to marshal %s to C long", gi_type_tag_to_string(storage));
        return false;
    }
}

// The cast is unchecked. It holds because set_interface_marshallers, which installs the
// marshallers of interface types, takes an InterfaceArgCache; none of them may be put on a plain
// ArgCache.
InterfaceArgCache *as_iface(ArgCache *cache) { return static_cast<InterfaceArgCache *>(cache); }

// Relies on the integer tags being consecutive in GITypeTag, from INT8 up to UINT64. Boolean lies
// below that range and the floating tags above it.
bool is_integer_tag(GITypeTag tag) { return tag >= GI_TYPE_TAG_INT8 && tag <= GI_TYPE_TAG_UINT64; }

// The integer stored in the width of an integer tag, widened back.
gint64 stored_integer(const GIArgument *arg, GITypeTag tag) {
    switch (tag) {
    case GI_TYPE_TAG_INT8: return arg->v_int8;
    case GI_TYPE_TAG_UINT8: return arg->v_uint8;
    case GI_TYPE_TAG_INT16: return arg->v_int16;
    case GI_TYPE_TAG_UINT16: return arg->v_uint16;
    case GI_TYPE_TAG_INT32: return arg->v_int32;
    case GI_TYPE_TAG_UINT32: return arg->v_uint32;
    default: return arg->v_int64;
    }
}

// A linear search through the introspected values. Each gi_enum_info_get_value call returns a new
// reference, which the temporary InfoRef drops at the end of its iteration.
bool is_enum_value(GIBaseInfo *info, gint64 value) {
    int n = gi_enum_info_get_n_values(info);
    for (int i = 0; i < n; i++)
        if (gi_value_info_get_value(InfoRef::steal(gi_enum_info_get_value(info, i)).get()) == value)
            return true;
    return false;
}

// GLib holds enum values as gint: a value of an unsigned 32-bit enum above
// G_MAXINT32 is negative in its GLib class, and so in the Python members
// made from it. That signed form of a value of the enum names the same
// value; any other negative number stays out of the storage's range.
PyObject *unsigned_enum_number(InterfaceArgCache *iface, PyObject *number) {
    // Returns a new reference in each successful case, either to the number itself or to its
    // unsigned form, so the caller can release it without asking which. Null means an exception is
    // set.
    int overflow;
    long long value = PyLong_AsLongLongAndOverflow(number, &overflow);
    if (value == -1 && PyErr_Occurred())
        return nullptr;
    // Only values from -2147483648 to -1 can be a signed form. Others are returned as they are and
    // meet the normal range check later, including those that overflowed a long long, for which
    // this API sets the flag and not an exception.
    if (overflow || value < G_MININT32 || value >= 0)
        return Py_NewRef(number);
    // Adding 2^32 undoes the sign: -2147483648 becomes 2147483648. The constant is 64 bits wide
    // because the shift would not fit an int.
    gint64 unsigned_form = value + (G_GINT64_CONSTANT(1) << 32);
    int is_member = iface->py_type ? PyObject_IsInstance(number, iface->py_type) : 0;
    if (is_member < 0)
        return nullptr;
    // An instance of the enum's class is taken at its word; a plain int must match an introspected
    // value. If 4294967295 is not a value of the enum, a plain -1 stays -1 and is then refused as
    // out of range.
    if (!is_member && !is_enum_value(iface->interface_info.get(), unsigned_form))
        return Py_NewRef(number);
    return PyLong_FromLongLong(unsigned_form);
}

// An enum or flags argument stored in the width of its type. An int is
// checked whole against the range of that storage type before it is
// narrowed: cut to the width first, a bigger one would pass as whatever its
// low bits name. Names (and tuples of flag names) give their class's values.
bool enum_argument(InterfaceArgCache *iface, PyObject *object, bool flags, GIArgument *arg,
                   gint64 *value) {
    // Fills arg in the storage width and hands the same number back widened in *value, so
    // from_py_enum can test membership without knowing the width. Python ints take the checked
    // path; other objects go through the GLib class lookup.
    GITypeTag storage = gi_enum_info_get_storage_type(iface->interface_info.get());
    if (PyLong_Check(object) && is_integer_tag(storage)) {
        PyRef number = PyRef::borrow(object);
        // Flags are left out, so a negative int for flags with UINT32 storage gets an
        // OverflowError.
        if (!flags && storage == GI_TYPE_TAG_UINT32) {
            number = PyRef::steal(unsigned_enum_number(iface, object));
            if (!number)
                return false;
        }
        if (!marshal_from_py_basic_type(number.get(), storage, GI_TRANSFER_NOTHING, arg, nullptr))
            return false;
        *value = stored_integer(arg, storage);
        return true;
    }
    if (flags) {
        guint bits;
        if (flags_get_value(iface->g_type, object, &bits) != 0)
            return false;
        *value = bits;
    } else {
        gint number;
        if (enum_get_value(iface->g_type, object, &number) != 0)
            return false;
        *value = number;
    }
    // Reached for values that came from the class lookup. A storage tag that is not handled ends
    // in a TypeError here.
    return from_c_long(arg, static_cast<long>(*value), storage);
}

bool from_py_enum(InvokeState *, CallableCache *, ArgCache *cache, PyObject *object,
                  GIArgument *arg, MarshalCleanup *) {
    InterfaceArgCache *iface = as_iface(cache);
    gint64 value;
    if (!enum_argument(iface, object, false, arg, &value))
        return false;
    // A member of the Python class is accepted without looking up its number. Other input must
    // name an introspected value: for an enum with values 0, 1 and 2, a plain 2 passes and a plain
    // 7 raises TypeError. arg is already written by then, so callers must go by the return value.
    int is_member = iface->py_type ? PyObject_IsInstance(object, iface->py_type) : 0;
    if (is_member < 0)
        return false;
    if (is_member)
        return true;
    if (is_enum_value(iface->interface_info.get(), value))
        return true;
    PyErr_Format(PyExc_TypeError, "Expected a %s, but got %s", iface->type_name.get(),
                 Py_TYPE(object)->tp_name);
    return false;
}

bool from_py_flags(InvokeState *, CallableCache *, ArgCache *cache, PyObject *object,
                   GIArgument *arg, MarshalCleanup *) {
    gint64 value;
    // There is no membership test as there is for enums, because a combination need not be a named
    // value: flags 1 and 4 give 5, which may have no entry of its own.
    return enum_argument(as_iface(cache), object, true, arg, &value);
}

PyObject *member_or_int(PyObject *klass, long value) {
    PyRef number = PyRef::steal(PyLong_FromLong(value));
    if (!number)
        return nullptr;
    return enum_member_or_number(klass, number.get());
}

PyObject *to_py_enum(InvokeState *, CallableCache *, ArgCache *cache, GIArgument *arg,
                     MarshalCleanup *) {
    InterfaceArgCache *iface = as_iface(cache);
    long value;
    // The storage type decides both how the number is read and whether it needs the signed form.
    // 2147483648 from a UINT32 enum becomes -2147483648, the reverse of what unsigned_enum_number
    // does on the way in.
    GITypeTag storage = gi_enum_info_get_storage_type(iface->interface_info.get());
    if (!to_c_long(arg, &value, storage))
        return nullptr;
    // The member of an unsigned value above G_MAXINT32 holds GLib's signed form.
    if (storage == GI_TYPE_TAG_UINT32)
        value = static_cast<gint32>(static_cast<guint32>(value));
    // Storage of 32 bits or fewer passes this by now; only 64-bit storage can hold a value that
    // GLib's gint cannot.
    if (value < G_MININT32 || value > G_MAXINT32)
        return PyErr_Format(PyExc_OverflowError, "Value %ld is not in integer range", value);
    return member_or_int(iface->py_type, value);
}

PyObject *to_py_flags(InvokeState *, CallableCache *, ArgCache *cache, GIArgument *arg,
                      MarshalCleanup *) {
    InterfaceArgCache *iface = as_iface(cache);
    long value;
    if (!to_c_long(arg, &value, gi_enum_info_get_storage_type(iface->interface_info.get())))
        return nullptr;
    // Flags go the opposite way from enums and come out unsigned: a signed 32-bit storage holding
    // -2147483648 yields 2147483648. The cast also drops everything above bit 31.
    return member_or_int(iface->py_type, static_cast<long>(static_cast<guint32>(value)));
}

// ---- Objects ---------------------------------------------------------------------

PyObject *module_prefix(PyObject *object) {
    // Gives the text placed before a class name in error messages. An object without a usable
    // __module__ gets an empty prefix, and the lookup error is cleared so that it does not hide
    // the message being built. Null is returned only when creating the string fails.
    PyRef module = PyRef::steal(PyObject_GetAttr(object, names::module));
    if (!module || !PyUnicode_Check(module.get())) {
        PyErr_Clear();
        return PyUnicode_FromString("");
    }
    return PyUnicode_FromFormat("%U.", module.get());
}

bool expected_error(ArgCache *cache, PyObject *object) {
    // Returns false on each path with an exception set, so marshallers can return its result
    // directly. Without argument info the value is reported as "self".
    const char *name = cache->arg_info ? gi_base_info_get_name(cache->arg_info.get()) : "self";
    PyRef prefix = PyRef::steal(module_prefix(object));
    if (!prefix)
        return false;
    PyErr_Format(PyExc_TypeError, "argument %s: Expected %s, but got %U%s", name,
                 as_iface(cache)->type_name.get(), prefix.get(), Py_TYPE(object)->tp_name);
    return false;
}

void unref_object(gpointer object) { g_object_unref(object); }

bool from_py_object(InvokeState *, CallableCache *, ArgCache *cache, PyObject *object,
                    GIArgument *arg, MarshalCleanup *cleanup) {
    InterfaceArgCache *iface = as_iface(cache);
    if (object == Py_None) {
        arg->v_pointer = nullptr;
        return true;
    }
    int is_instance = iface->py_type ? PyObject_IsInstance(object, iface->py_type) : 0;
    if (is_instance < 0)
        return false;
    if (!is_instance) {
        // A second chance for wrappers whose Python class does not match: the GType of the live
        // object decides. The obj test has to come before G_OBJECT_TYPE, which reads through the
        // pointer.
        bool compatible = PyObject_TypeCheck(object, &GObjectType) &&
                          reinterpret_cast<GObjectObject *>(object)->obj &&
                          g_type_is_a(G_OBJECT_TYPE(reinterpret_cast<GObjectObject *>(object)->obj),
                                      iface->g_type);
        if (!compatible)
            return expected_error(cache, object);
    }
    if (PyObject_TypeCheck(object, &FundamentalType)) {
        auto *f = reinterpret_cast<FundamentalObject *>(object);
        arg->v_pointer = f->instance;
        // With full transfer the callee consumes one reference, so an extra one is taken and the
        // wrapper keeps its own. The release is registered for failure only, since after success
        // that reference belongs to C. Without a ref function the bare instance is passed.
        if (cache->transfer == GI_TRANSFER_EVERYTHING && f->ref && f->instance) {
            f->ref(f->instance);
            if (f->unref)
                *cleanup = {f->instance, nullptr, reinterpret_cast<GDestroyNotify>(f->unref)};
        }
        return true;
    }
    if (PyObject_TypeCheck(object, &GObjectType)) {
        GObject *obj = reinterpret_cast<GObjectObject *>(object)->obj;
        // The wrapper exists but has no GObject behind it, so there is nothing to pass. The comma
        // expression raises and then yields false.
        if (!obj)
            return uninitialized_error(PyExc_RuntimeError, object), false;
        arg->v_pointer = obj;
        if (cache->transfer == GI_TRANSFER_EVERYTHING) {
            g_object_ref(obj);
            *cleanup = {obj, nullptr, unref_object};
        }
        return true;
    }
    // Reached when isinstance said yes but the object is neither kind of wrapper, so it holds no C
    // pointer to take.
    PyErr_Format(PyExc_TypeError, "expected GObject but got %R", object);
    return false;
}

PyObject *to_py_object(InvokeState *, CallableCache *, ArgCache *cache, GIArgument *arg,
                       MarshalCleanup *cleanup) {
    gpointer instance = arg->v_pointer;
    if (!instance)
        Py_RETURN_NONE;
    // With full transfer the wrapper takes over the reference C handed out. If no wrapper could be
    // made, nobody holds that reference, so it is registered for release on failure.
    bool steal = cache->transfer == GI_TRANSFER_EVERYTHING;
    if (G_IS_OBJECT(instance)) {
        PyObject *wrapper = gobject_new_full(static_cast<GObject *>(instance), steal, nullptr);
        if (!wrapper && steal)
            *cleanup = {instance, nullptr, unref_object};
        return wrapper;
    }
    return wrap_fundamental(instance, steal);
}

// ---- Structs, unions and boxed values ------------------------------------------------

// The member of a union that the object is an instance of: the union is
// given as one of its struct members.
bool is_union_member(InterfaceArgCache *iface, PyObject *object, bool *matched) {
    *matched = false;
    // The return value only says whether an exception is set; the answer is in *matched. Anything
    // other than a union returns true with *matched false, so callers need not test the kind
    // first.
    GIBaseInfo *info = iface->interface_info.get();
    if (gi_info_kind(info) != InfoKind::union_)
        return true;
    int n = gi_union_info_get_n_fields(info);
    for (int i = 0; i < n && !*matched; i++) {
        InfoRef field = InfoRef::steal(gi_union_info_get_field(info, i));
        InfoRef type = InfoRef::steal(gi_field_info_get_type_info(field.get()));
        // Fields of basic types have no Python class that an object could be an instance of.
        if (gi_type_info_get_tag(type.get()) != GI_TYPE_TAG_INTERFACE)
            continue;
        InfoRef member = InfoRef::steal(gi_type_info_get_interface(type.get()));
        PyRef klass = PyRef::steal(class_for_info(member.get()));
        if (!klass) {
            // A member whose class cannot be loaded is skipped, so it does not stop the remaining
            // fields from being tried. Running out of memory is the exception and ends the search.
            if (PyErr_ExceptionMatches(PyExc_MemoryError))
                return false;
            PyErr_Clear();
            continue;
        }
        int r = PyObject_IsInstance(object, klass.get());
        if (r < 0)
            return false;
        *matched = r == 1;
    }
    return true;
}

// The pointer a boxed or pointer wrapper holds (they keep it in one place).
gpointer wrapped_pointer(PyObject *object) {
    // Null has two meanings: the object is neither kind of wrapper, or it is one that holds
    // nothing. from_py_struct repeats the type checks to raise the right error for each.
    if (PyObject_TypeCheck(object, &BoxedType))
        return reinterpret_cast<BoxedObject *>(object)->boxed;
    if (PyObject_TypeCheck(object, &PointerType))
        return reinterpret_cast<PointerObject *>(object)->pointer;
    return nullptr;
}

bool from_py_struct(InvokeState *, CallableCache *, ArgCache *cache, PyObject *object,
                    GIArgument *arg, MarshalCleanup *) {
    InterfaceArgCache *iface = as_iface(cache);
    if (object == Py_None) {
        arg->v_pointer = nullptr;
        return true;
    }
    // The path depends on the GType: boxed values are copied when C takes ownership, while pointer
    // types and structs without a GType are passed by address as they are. The object first has to
    // qualify by Python class, by union member or by boxed type.
    GType g_type = iface->g_type;
    bool boxed = g_type_is_a(g_type, G_TYPE_BOXED);
    bool everything = cache->transfer == GI_TRANSFER_EVERYTHING;
    int is_instance = iface->py_type ? PyObject_IsInstance(object, iface->py_type) : 0;
    if (is_instance < 0)
        return false;
    if (!is_instance) {
        bool member;
        if (!is_union_member(iface, object, &member))
            return false;
        // A boxed wrapper of the type (or one derived from it) also fits.
        bool same_boxed = boxed && PyObject_TypeCheck(object, &BoxedType) &&
                          g_type_is_a(reinterpret_cast<BoxedObject *>(object)->gtype, g_type);
        if (!member && !same_boxed)
            return expected_error(cache, object);
        if (member) {
            gpointer pointer = wrapped_pointer(object);
            if (!pointer)
                return uninitialized_error(PyExc_RuntimeError, object), false;
            // Members of a C union share its address, so the member's pointer serves as the
            // union's. With full transfer C gets a boxed copy and the wrapper keeps its own value.
            arg->v_pointer = boxed && everything ? g_boxed_copy(g_type, pointer) : pointer;
            return true;
        }
    }
    gpointer pointer = wrapped_pointer(object);
    // Raises for a wrapper that holds no pointer. An object of some other kind also has a null
    // pointer but goes on, to be reported as a type mismatch below.
    if (!pointer && (PyObject_TypeCheck(object, &BoxedType) || PyObject_TypeCheck(object, &PointerType)))
        return uninitialized_error(PyExc_RuntimeError, object), false;
    if (boxed) {
        // An exact match of the stored GType is the short way. Otherwise the object's GType is
        // looked up and may also be a derived type.
        bool fits = PyObject_TypeCheck(object, &BoxedType) && reinterpret_cast<BoxedObject *>(object)->gtype == g_type;
        if (!fits) {
            GType type = gtype_from_pyobject(object, true);
            // Having no GType just means that the object does not fit; expected_error raises the
            // message for that.
            if (!type)
                PyErr_Clear();
            fits = type && g_type_is_a(type, g_type);
        }
        if (!fits || !pointer)
            return expected_error(cache, object);
        arg->v_pointer = everything ? g_boxed_copy(g_type, pointer) : pointer;
        return true;
    }
    // G_TYPE_NONE marks a struct with no registered GType. GLib has no copy function for these, so
    // the wrapper's own pointer is passed even when a transfer is asked for, and a warning is
    // logged for pointer arguments.
    if (g_type_is_a(g_type, G_TYPE_POINTER) || g_type == G_TYPE_NONE) {
        if (!pointer)
            return expected_error(cache, object);
        if (cache->is_pointer && cache->transfer != GI_TRANSFER_NOTHING)
            g_warning("g_type_is_a (g_type, G_TYPE_VARIANT) || !arg_cache->is_pointer || arg_cache->transfer == "
                      "GI_TRANSFER_NOTHING");
        arg->v_pointer = pointer;
        return true;
    }
    PyErr_Format(PyExc_NotImplementedError, "structure type '%s' is not supported yet", g_type_name(g_type));
    return false;
}

// A boxed value in a block the binding allocated from the slice allocator
// for the callee to fill: the wrapper takes the block over.
PyObject *wrap_caller_allocated_boxed(PyTypeObject *type, InterfaceArgCache *iface, gpointer block) {
    // The size is read first because both outcomes need it: g_slice_free1 must be given the size
    // that was allocated, and a successful wrapper stores it.
    gsize size = gi_info_kind(iface->interface_info.get()) == InfoKind::union_
                     ? gi_union_info_get_size(iface->interface_info.get())
                     : gi_struct_info_get_size(iface->interface_info.get());
    PyObject *wrapper = PyType_IsSubtype(type, &GiBoxedType)
                            ? gboxed_wrap(type, iface->g_type, block, false, true)
                            : PyErr_Format(PyExc_TypeError, "must be a subtype of gi.Boxed");
    if (!wrapper) {
        // On failure the block would have no owner left, so it is returned to the slice allocator
        // here and the caller has nothing to clean up.
        g_slice_free1(size, block);
        return nullptr;
    }
    auto *b = reinterpret_cast<GiBoxedObject *>(wrapper);
    // The slice allocator needs the size back on release, so the wrapper records both that fact
    // and the size.
    b->slice_allocated = TRUE;
    b->size = size;
    return wrapper;
}

PyObject *to_py_struct(InvokeState *, CallableCache *, ArgCache *cache, GIArgument *arg,
                       MarshalCleanup *) {
    InterfaceArgCache *iface = as_iface(cache);
    gpointer pointer = arg->v_pointer;
    if (!pointer)
        Py_RETURN_NONE;
    GType g_type = iface->g_type;
    // set_interface_marshallers lets a struct through without its Python class, so the missing
    // class shows up here as a TypeError when a value arrives.
    if (!iface->py_type || !PyType_Check(iface->py_type))
        return PyErr_Format(PyExc_TypeError, "no Python class for %s", iface->type_name.get());
    auto *type = reinterpret_cast<PyTypeObject *>(iface->py_type);
    bool caller_allocated = is_caller_allocated(cache);
    bool everything = cache->transfer == GI_TRANSFER_EVERYTHING;
    if (g_type_is_a(g_type, G_TYPE_BOXED)) {
        // This has to come before the ordinary wrap: the block is the binding's own allocation,
        // not a value that C keeps, so it is taken over instead of copied.
        if (caller_allocated)
            return wrap_caller_allocated_boxed(type, iface, pointer);
        // A value C keeps is copied at once: the wrapper never points at
        // memory it does not own.
        return gboxed_wrap(type, g_type, pointer, !everything, true);
    }
    if (g_type_is_a(g_type, G_TYPE_POINTER)) {
        if (PyType_IsSubtype(type, &StructType))
            return struct_new_for_type(type, pointer, everything);
        if (cache->transfer != GI_TRANSFER_NOTHING)
            g_warning("transfer == GI_TRANSFER_NOTHING");
        return pointer_new(g_type, pointer);
    }
    if (g_type == G_TYPE_NONE) {
        // There are two reasons to set the last argument: C gave the memory away, or the binding
        // allocated it for the callee to fill.
        if (PyType_IsSubtype(type, &StructType))
            return struct_new_for_type(type, pointer, everything || caller_allocated);
        return PyErr_Format(PyExc_TypeError, "must be a subtype of gi.Struct");
    }
    return PyErr_Format(PyExc_NotImplementedError, "structure type '%s' is not supported yet", g_type_name(g_type));
}

// A type-class struct comes from the class (or GType) that Python names.
void unref_class(gpointer klass) { g_type_class_unref(klass); }

bool from_py_class_struct(InvokeState *, CallableCache *, ArgCache *cache, PyObject *object, GIArgument *arg,
                          MarshalCleanup *cleanup) {
    GType type = gtype_from_pyobject(object, true);
    if (!type)
        return false;
    // g_type_class_ref works only on classed types. A plain integer type, for example, has no
    // class struct and is refused here.
    if (!g_type_test_flags(type, G_TYPE_FLAG_CLASSED)) {
        PyErr_Format(PyExc_TypeError, "Unable to retrieve a GObject type class from \"%s\".", Py_TYPE(object)->tp_name);
        return false;
    }
    // The reference keeps the class struct alive while C uses it. It is dropped after the call
    // when nothing is transferred, and on failure in each case.
    gpointer klass = g_type_class_ref(type);
    arg->v_pointer = klass;
    *cleanup = {klass, cache->transfer == GI_TRANSFER_NOTHING ? unref_class : nullptr, unref_class};
    return true;
}

// A GLib.Variant wrapper holds one reference to its variant.
bool from_py_variant(InvokeState *, CallableCache *, ArgCache *cache, PyObject *object, GIArgument *arg,
                     MarshalCleanup *) {
    if (object == Py_None) {
        arg->v_pointer = nullptr;
        return true;
    }
    GType type = gtype_from_pyobject(object, true);
    // A failed type lookup is not reported by itself; a wrong object of whatever kind gets the
    // same "expected GLib.Variant" error.
    PyErr_Clear();
    if (type != G_TYPE_VARIANT || !PyObject_TypeCheck(object, &PointerType)) {
        PyErr_SetString(PyExc_TypeError, "expected GLib.Variant");
        return false;
    }
    auto *variant = static_cast<GVariant *>(reinterpret_cast<PointerObject *>(object)->pointer);
    // With full transfer C receives a reference of its own, so the wrapper's one stays valid.
    // Otherwise the pointer is only lent. g_variant_ref must not be given null, hence the test.
    arg->v_pointer = cache->transfer == GI_TRANSFER_EVERYTHING && variant ? g_variant_ref(variant) : variant;
    return true;
}

PyObject *to_py_variant(InvokeState *, CallableCache *, ArgCache *cache, GIArgument *arg, MarshalCleanup *) {
    auto *variant = static_cast<GVariant *>(arg->v_pointer);
    if (!variant)
        Py_RETURN_NONE;
    InterfaceArgCache *iface = as_iface(cache);
    if (!iface->py_type || !PyType_Check(iface->py_type))
        return PyErr_Format(PyExc_TypeError, "no Python class for %s", iface->type_name.get());
    // The wrapper needs one reference. When C keeps its own, ref_sink takes one, or adopts the
    // floating one of a fresh variant; otherwise the reference that came with the value is used.
    if (cache->transfer == GI_TRANSFER_NOTHING)
        g_variant_ref_sink(variant);
    PyObject *wrapper = struct_new_for_type(reinterpret_cast<PyTypeObject *>(iface->py_type), variant, false);
    // Either way one reference is held at this point, so it is dropped when there is no wrapper to
    // own it.
    if (!wrapper)
        g_variant_unref(variant);
    return wrapper;
}

// ---- GValues, closures and foreign structs ------------------------------------------------

void unset_and_free_gvalue(gpointer value) {
    // Unsetting comes first, because it releases the string or object the GValue holds, which
    // freeing the block alone would not do.
    g_value_unset(static_cast<GValue *>(value));
    g_free(value);
}

bool from_py_gvalue(InvokeState *, CallableCache *, ArgCache *cache, PyObject *object, GIArgument *arg,
                    MarshalCleanup *cleanup) {
    if (object == Py_None) {
        arg->v_pointer = nullptr;
        return true;
    }
    // The type is looked up from the object's class, not from the object, so the value passed
    // decides what the GValue will hold.
    GType type = gtype_from_pyobject(reinterpret_cast<PyObject *>(Py_TYPE(object)), false);
    if (!type) {
        PyErr_SetString(PyExc_RuntimeError, "unable to retrieve object's GType");
        return false;
    }
    // An object that already is a GValue is passed by its own pointer and not wrapped in another.
    // Nothing is registered for cleanup, since the wrapper still owns it.
    if (type == G_TYPE_VALUE && PyObject_TypeCheck(object, &BoxedType)) {
        arg->v_pointer = reinterpret_cast<BoxedObject *>(object)->boxed;
        return true;
    }
    // g_value_init requires zero-filled memory, which g_new0 supplies.
    auto *value = g_new0(GValue, 1);
    g_value_init(value, type);
    if (gvalue_from_pyobject(value, object) < 0) {
        // The cleanup record is filled only after a successful conversion, so this path has to
        // unset and free the value itself. The generic TypeError is added only if the conversion
        // raised nothing.
        unset_value(value);
        g_free(value);
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_TypeError, "could not convert %R to a GValue", object);
        return false;
    }
    arg->v_pointer = value;
    *cleanup = {value, cache->transfer == GI_TRANSFER_NOTHING ? unset_and_free_gvalue : nullptr,
                unset_and_free_gvalue};
    return true;
}

// A GValue the binding allocated for the callee to fill.
void unset_and_free_caller_gvalue(gpointer value) {
    unset_value(static_cast<GValue *>(value));
    // This block is released with g_slice_free, unlike the one in unset_and_free_gvalue, which
    // came from g_new0. The two release functions must not be swapped.
    g_slice_free(GValue, value);
}

PyObject *to_py_gvalue(InvokeState *, CallableCache *, ArgCache *cache, GIArgument *arg, MarshalCleanup *cleanup) {
    if (!arg->v_pointer)
        Py_RETURN_NONE;
    bool caller_allocated = is_caller_allocated(cache);
    // The same release is set for success and failure, because the binding owns the block in both
    // cases. It runs after the conversion below has read the value. A GValue that C owns is left
    // alone.
    if (caller_allocated)
        *cleanup = {arg->v_pointer, unset_and_free_caller_gvalue, unset_and_free_caller_gvalue};
    return gvalue_to_pyobject(static_cast<GValue *>(arg->v_pointer), caller_allocated);
}

void unref_closure(gpointer closure) { g_closure_unref(static_cast<GClosure *>(closure)); }

// A handler a UI template binds: a functools.partial marked
// "__gtk_template__" whose function is called with its arguments, and whose
// "swap_data" keyword is the object swapped in. nullptr without an error
// when the object is none.
GClosure *template_closure(PyObject *object) {
    int marked = PyObject_HasAttrStringWithError(object, "__gtk_template__");
    // 0 means the mark is absent and -1 that looking for it raised. Both return null, and
    // from_py_closure tells them apart by the pending exception.
    if (marked <= 0)
        return nullptr;
    PyRef functools = PyRef::steal(PyImport_ImportModule("functools"));
    // Each step of this chain is skipped once an earlier one has failed, so the first exception
    // survives and no call is made on a null object.
    PyRef partial = functools ? PyRef::steal(PyObject_GetAttrString(functools.get(), "partial")) : PyRef();
    int is_partial = partial ? PyObject_IsInstance(object, partial.get()) : -1;
    if (is_partial <= 0)
        return nullptr;
    PyRef func = PyRef::steal(PyObject_GetAttrString(object, "func"));
    PyRef args = func ? PyRef::steal(PyObject_GetAttrString(object, "args")) : PyRef();
    PyRef keywords = args ? PyRef::steal(PyObject_GetAttrString(object, "keywords")) : PyRef();
    if (!keywords)
        return nullptr;
    // Stays null when the keywords hold no "swap_data", and closure_new then gets null for it.
    // When the key is present, the lookup gives a new reference, which swap_data releases.
    PyObject *found = nullptr;
    if (PyDict_Check(keywords.get()) && PyDict_GetItemStringRef(keywords.get(), "swap_data", &found) < 0)
        return nullptr;
    PyRef swap_data = PyRef::steal(found);
    return closure_new(func.get(), args.get(), swap_data.get());
}

bool from_py_closure(InvokeState *, CallableCache *, ArgCache *cache, PyObject *object, GIArgument *arg,
                     MarshalCleanup *cleanup) {
    if (object == Py_None) {
        arg->v_pointer = nullptr;
        return true;
    }
    GType type = gtype_from_pyobject(object, false);
    // There are two kinds of input: an existing GClosure, which is shared, and a Python callable,
    // for which a new closure is made. An object that is neither raises TypeError.
    bool is_closure = g_type_is_a(type, G_TYPE_CLOSURE);
    if (!is_closure && !PyCallable_Check(object)) {
        PyErr_Format(PyExc_TypeError, "Must be callable, not %s", Py_TYPE(object)->tp_name);
        return false;
    }
    GClosure *closure;
    if (is_closure) {
        // Something with a closure GType that is not a boxed wrapper, such as the class itself,
        // holds no closure and ends in the RuntimeError below.
        closure = PyObject_TypeCheck(object, &BoxedType)
                      ? static_cast<GClosure *>(reinterpret_cast<BoxedObject *>(object)->boxed)
                      : nullptr;
        if (closure)
            g_closure_ref(closure);
    } else {
        closure = template_closure(object);
        // The plain closure is tried only if template_closure found no template and raised
        // nothing; otherwise its error would be covered up.
        if (!closure && !PyErr_Occurred())
            closure = closure_new(object, nullptr, nullptr);
        if (closure) {
            // A new GClosure starts floating with a count of 1. The ref makes it 2 and the sink
            // drops the floating one, leaving 1 that this call owns. Sinking first would free the
            // closure.
            g_closure_ref(closure);
            g_closure_sink(closure);
        }
    }
    if (!closure) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_RuntimeError, "PyObject conversion to GClosure failed");
        return false;
    }
    // Both branches arrive here holding exactly one reference of their own, so one cleanup rule
    // fits both: unref after a call without transfer, leave it to C otherwise, and unref on
    // failure.
    arg->v_pointer = closure;
    *cleanup = {closure, cache->transfer == GI_TRANSFER_NOTHING ? unref_closure : nullptr, unref_closure};
    return true;
}

// A foreign value that may have to be given back to its module.
struct ForeignValue {
    GIBaseInfo *info;  // strong
    gpointer value;
};

// Drops the record and its info reference but leaves the foreign value itself untouched.
void forget_foreign(gpointer record) {
    auto *f = static_cast<ForeignValue *>(record);
    gi_base_info_unref(f->info);
    g_free(f);
}

void release_foreign(gpointer record) {
    auto *f = static_cast<ForeignValue *>(record);
    // The handler is looked up by name again, which is why the record carries the info. A module
    // without a release function is skipped.
    const ForeignStruct *foreign = foreign_struct_lookup(gi_base_info_get_namespace(f->info),
                                                         gi_base_info_get_name(f->info));
    if (foreign && foreign->release)
        Py_XDECREF(foreign->release(f->info, f->value));
    // Cleanup has no way to report an error, so one raised by the lookup or by release is
    // discarded here.
    PyErr_Clear();
    forget_foreign(record);
}

MarshalCleanup foreign_cleanup(GIBaseInfo *info, gpointer value) {
    // The record holds its own reference to the info, so it stays usable until cleanup. After
    // success only the record is dropped; after failure the value also goes back to its module.
    auto *record = g_new(ForeignValue, 1);
    *record = {gi_base_info_ref(info), value};
    return {record, forget_foreign, release_foreign};
}

bool from_py_foreign(InvokeState *, CallableCache *, ArgCache *cache, PyObject *object, GIArgument *arg,
                     MarshalCleanup *cleanup) {
    if (object == Py_None) {
        arg->v_pointer = nullptr;
        return true;
    }
    GIBaseInfo *info = as_iface(cache)->interface_info.get();
    const ForeignStruct *foreign = foreign_struct_lookup(gi_base_info_get_namespace(info),
                                                         gi_base_info_get_name(info));
    if (!foreign || !foreign->to_c) {
        // Whatever the failed lookup raised is replaced by a KeyError that names the type.
        PyErr_Clear();
        PyErr_Format(PyExc_KeyError, "could not find foreign type %s", gi_base_info_get_name(info));
        return false;
    }
    PyRef result = PyRef::steal(foreign->to_c(object, info, cache->transfer, &arg->v_pointer));
    // The module reports success by returning None. Null, or any other object, counts as failure,
    // and no cleanup is registered then.
    if (result.get() != Py_None)
        return false;
    *cleanup = foreign_cleanup(info, arg->v_pointer);
    return true;
}

PyObject *to_py_foreign(InvokeState *, CallableCache *, ArgCache *cache, GIArgument *arg,
                        MarshalCleanup *cleanup) {
    if (!arg->v_pointer)
        Py_RETURN_NONE;
    GIBaseInfo *info = as_iface(cache)->interface_info.get();
    const ForeignStruct *foreign = foreign_struct_lookup(gi_base_info_get_namespace(info),
                                                         gi_base_info_get_name(info));
    if (!foreign || !foreign->from_c)
        return nullptr;
    // Registered before the conversion, so a value that C handed over is released if from_c fails.
    if (cache->transfer == GI_TRANSFER_EVERYTHING)
        *cleanup = foreign_cleanup(info, arg->v_pointer);
    return foreign->from_c(info, cache->transfer, arg->v_pointer);
}

}  // namespace

bool set_interface_marshallers(InterfaceArgCache *cache, int direction, bool /*in_call*/) {
    GIBaseInfo *info = cache->interface_info.get();
    FromPyFunc from = nullptr;
    ToPyFunc to = nullptr;
    // The order of the tests for structs matters. GValue and GClosure are boxed types too, so they
    // would also be accepted by the general struct pair, which therefore comes last.
    switch (gi_info_kind(info)) {
    case InfoKind::flags: from = from_py_flags; to = to_py_flags; break;
    case InfoKind::enum_: from = from_py_enum; to = to_py_enum; break;
    case InfoKind::interface:
    case InfoKind::object: from = from_py_object; to = to_py_object; break;
    case InfoKind::struct_:
    case InfoKind::union_:
        // Values by value (fields, array elements) convert through their
        // address; the plan refuses arguments that C takes by value.
        if (gi_info_kind(info) == InfoKind::struct_ && gi_struct_info_is_gtype_struct(info)) {
            // Only the way in is special here and for closures: Python names a class or a
            // callable. On the way out the pointer is wrapped like any other struct.
            from = from_py_class_struct;
            to = to_py_struct;
            break;
        }
        if (cache->g_type == G_TYPE_VARIANT) {
            from = from_py_variant;
            to = to_py_variant;
            break;
        }
        if (cache->g_type == G_TYPE_VALUE) {
            from = from_py_gvalue;
            to = to_py_gvalue;
            break;
        }
        if (g_type_is_a(cache->g_type, G_TYPE_CLOSURE)) {
            from = from_py_closure;
            to = to_py_struct;
            break;
        }
        if (gi_info_kind(info) == InfoKind::struct_ && gi_struct_info_is_foreign(info)) {
            from = from_py_foreign;
            to = to_py_foreign;
            break;
        }
        from = from_py_struct;
        to = to_py_struct;
        break;
    default:  // callbacks have records of their own and never come here
        PyErr_Format(PyExc_TypeError, "Type %s is not handled", gi_info_type_name(info));
        return false;
    }
    // The Python class of the value, from the namespace module (kept for the plan).
    cache->py_type = class_for_info(info);
    if (!cache->py_type) {
        // Objects and interfaces cannot be checked or wrapped without their class, so its error is
        // passed on and the plan fails.
        InfoKind kind = gi_info_kind(info);
        if (kind == InfoKind::object || kind == InfoKind::interface)
            return false;
        // Enums and structs still convert without their class, but a class
        // missing for want of memory would turn into a TypeError at the call.
        if (PyErr_ExceptionMatches(PyExc_MemoryError))
            return false;
        PyErr_Clear();
    }
    // Null marks a direction that was not asked for. The slots are filled last, so a plan that
    // failed above has no marshallers set by this function.
    cache->from_py = (direction & FROM_PYTHON) ? from : nullptr;
    cache->to_py = (direction & TO_PYTHON) ? to : nullptr;
    return true;
}

// ---- Enum and flags values ------------------------------------------------------------

PyObject *enum_member_or_number(PyObject *klass, PyObject *number) {
    // Returns a new reference in each successful case. Without a class the plain number is the
    // result.
    if (!klass)
        return Py_NewRef(number);
    PyObject *member = PyObject_CallOneArg(klass, number);
    // Calling the class with a number it has no member for raises ValueError, and the number
    // itself is returned, so a value newer than the Python class still reaches the caller. Other
    // exceptions are passed on.
    if (!member && PyErr_ExceptionMatches(PyExc_ValueError)) {
        PyErr_Clear();
        return Py_NewRef(number);
    }
    return member;
}

}  // namespace gi
