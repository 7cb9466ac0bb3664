// Wrappers of pointers, boxed values, fundamental instances and GObjects, and
// the smaller support types that the module publishes alongside them.
#include "binding.h"
#include "native/gil.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "call.h"

namespace gi {

namespace {

// Py_TPFLAGS_BASETYPE is what lets Python code derive from a type. The small types further down
// that take Py_TPFLAGS_DEFAULT alone refuse subclassing.
constexpr unsigned long base_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;

// Wrappers of one C pointer compare and hash by that pointer, and only with
// wrappers of their own exact type.
template <typename Record, gpointer Record::*held>
PyObject *held_richcompare(PyObject *self, PyObject *other, int op) {
    // NotImplemented hands the comparison back to Python, which tries the other operand and then
    // falls back to identity. A gi.Boxed and a gobject.GBoxed holding one address are thus unequal
    // under ==, and < between them raises TypeError.
    if (Py_TYPE(self) != Py_TYPE(other))
        Py_RETURN_NOTIMPLEMENTED;
    return ptr_richcompare(reinterpret_cast<Record *>(self)->*held,
                           reinterpret_cast<Record *>(other)->*held, op);
}

// Hashes the same pointer that held_richcompare compares, so wrappers that compare equal also hash
// equal. A change to one must be matched in the other, or dict and set lookups stop finding equal
// wrappers.
template <typename Record, gpointer Record::*held>
Py_hash_t held_hash(PyObject *self) {
    return Py_HashPointer(reinterpret_cast<Record *>(self)->*held);
}

template <typename Record, gpointer Record::*held>
PyObject *held_repr(PyObject *self) {
    auto *record = reinterpret_cast<Record *>(self);
    // GLib gives no name for type 0, and that case prints as "void".
    const char *name = g_type_name(record->gtype);
    // The first address is that of the Python wrapper, the second that of the C value it holds.
    // Two wrappers of one value differ in the first and agree in the second.
    return PyUnicode_FromFormat("<%s at %p (%s at %p)>", Py_TYPE(self)->tp_name, self,
                                name ? name : "void", record->*held);
}

// ---- gobject.GPointer and gi.Struct --------------------------------------------

PointerObject *as_pointer(PyObject *self) { return reinterpret_cast<PointerObject *>(self); }

// Frees the memory with g_free, so an owned pointer must come from the g_malloc family, as in
// struct_tp_new. The owner reference is dropped after the pointer has been dealt with, and it may
// be null.
void pointer_dealloc(PointerObject *self) {
    if (self->free_on_dealloc && self->pointer)
        g_free(self->pointer);
    self->pointer = nullptr;
    Py_CLEAR(self->owner);
    Py_TYPE(self)->tp_free(self);
}

// The introspection info of a wrapper class, with a missing one reported as
// the class being unusable rather than as a missing attribute.
InfoRef class_info(PyTypeObject *type, PyTypeObject *expected) {
    InfoRef info = info_from_class(reinterpret_cast<PyObject *>(type), expected);
    // Only AttributeError is translated. Any other exception from the lookup passes through as it
    // is, and in both cases the caller gets an empty InfoRef with an error set.
    if (!info && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "missing introspection information");
    }
    return info;
}

// The size of a new zero-filled instance of a struct or union class; 0 with
// an error where the class has no info, is of another kind (when that is
// refused) or has no known size.
gsize instance_size(PyTypeObject *type, bool refuse_other_kinds) {
    InfoRef info = class_info(type, &BaseInfoType);
    if (!info)
        return 0;
    // Zero doubles as the failure value. With refuse_other_kinds false, an info that is neither
    // struct nor union keeps this 0 and ends in the "cannot be created directly" error below, as
    // does a struct whose info reports size 0.
    gsize size = 0;
    InfoKind kind = gi_info_kind(info.get());
    if (kind == InfoKind::struct_) {
        size = gi_struct_info_get_size(info.get());
    } else if (kind == InfoKind::union_) {
        size = gi_union_info_get_size(info.get());
    } else if (refuse_other_kinds) {
        PyErr_Format(PyExc_TypeError, "info should be Boxed or Union, not '%s'",
                     gi_info_type_name(info.get()));
        return 0;
    }
    if (size == 0)
        PyErr_Format(PyExc_TypeError,
                     "boxed cannot be created directly; try using a constructor, see: help(%s.%s)",
                     gi_base_info_get_namespace(info.get()), gi_base_info_get_name(info.get()));
    return size;
}

// gi.Struct(): zero-filled memory of the size that the class's info gives.
PyObject *struct_tp_new(PyTypeObject *type, PyObject *, PyObject *) {
    gsize size = instance_size(type, false);
    if (size == 0)
        return nullptr;
    // Ownership of the fresh memory passes with the call: struct_new_for_type frees it on its own
    // failure paths, so nothing is left to release here when it returns null.
    return struct_new_for_type(type, g_malloc0(size), true);
}

// Succeeds whatever the arguments are. struct_tp_new and boxed_tp_new ignore theirs as well, so
// surplus constructor arguments raise no error at either step.
int noargs_init(PyObject *, PyObject *, PyObject *) { return 0; }

// ---- gobject.GBoxed and gi.Boxed --------------------------------------------------

BoxedObject *as_boxed(PyObject *self) { return reinterpret_cast<BoxedObject *>(self); }

// Picks the release that matches the allocation. Memory from boxed_tp_new came from the slice
// allocator and goes back with its exact size, say 24 bytes allocated and 24 freed. Other values
// go to the free function registered for their GType. A borrowed value, with free_on_dealloc
// false, is left alone.
void boxed_dealloc(BoxedObject *self) {
    if (self->free_on_dealloc && self->boxed) {
        if (self->slice_allocated)
            g_slice_free1(self->size, self->boxed);
        else
            g_boxed_free(self->gtype, self->boxed);
    }
    self->boxed = nullptr;
    Py_TYPE(self)->tp_free(self);
}

PyObject *boxed_tp_new(PyTypeObject *type, PyObject *, PyObject *) {
    gsize size = instance_size(type, true);
    if (size == 0)
        return nullptr;
    // The size check above passes for a class with a suitable info whatever its Python base, so
    // the layout is checked here, before the fields of a BoxedObject are written.
    if (!PyType_IsSubtype(type, &GiBoxedType)) {
        PyErr_SetString(PyExc_TypeError, "must be a subtype of gi.Boxed");
        return nullptr;
    }
    GType gtype = gtype_from_pyobject(reinterpret_cast<PyObject *>(type), true);
    if (!gtype)
        return nullptr;
    PyObject *self = type->tp_alloc(type, 0);
    if (!self)
        return nullptr;
    BoxedObject *b = as_boxed(self);
    // Allocated after the last step that can fail, so no error path has to free it. g_slice_alloc0
    // aborts the process when memory runs out, so its result needs no null test.
    b->boxed = g_slice_alloc0(size);
    // boxed_dealloc needs both this size and slice_allocated. Without the flag it would pass slice
    // memory to g_boxed_free, whose free function may expect another allocator.
    b->size = size;
    b->free_on_dealloc = TRUE;
    b->slice_allocated = TRUE;
    b->gtype = gtype;
    return self;
}

// ---- gi.Fundamental ------------------------------------------------------------------

FundamentalObject *as_fundamental(PyObject *self) { return reinterpret_cast<FundamentalObject *>(self); }

// The wrapper gives up its one reference through the unref function that fundamental_new found.
// Where none was found the pointer is null and the instance is not touched.
void fundamental_dealloc(FundamentalObject *self) {
    if (self->unref && self->instance)
        self->unref(self->instance);
    self->instance = nullptr;
    if (self->weakreflist)
        PyObject_ClearWeakRefs(reinterpret_cast<PyObject *>(self));
    Py_TYPE(self)->tp_free(self);
}

PyObject *fundamental_repr(FundamentalObject *self) {
    // snprintf ends the text within these 128 bytes, so a very long type name is cut short instead
    // of running past the buffer.
    char text[128];
    snprintf(text, sizeof text, "<%s at 0x%lx>", g_type_name(self->gtype),
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(self->instance)));
    return PyUnicode_FromString(text);
}

PyObject *fundamental_tp_new(PyTypeObject *type, PyObject *, PyObject *) {
    // The info itself is not used here. The test makes a class without one fail with the "missing
    // introspection information" error before any GType work starts.
    if (!class_info(type, &ObjectInfoType))
        return nullptr;
    GType gtype = gtype_from_pyobject(reinterpret_cast<PyObject *>(type), true);
    if (!gtype)
        return nullptr;
    // This test and the next must precede g_type_create_instance, which aborts the process for an
    // abstract or non-instantiatable type instead of returning null.
    if (G_TYPE_IS_ABSTRACT(gtype))
        return PyErr_Format(PyExc_TypeError, "cannot instantiate abstract type %s", g_type_name(gtype));
    if (!G_TYPE_IS_INSTANTIATABLE(gtype))
        return PyErr_Format(PyExc_TypeError, "cannot instantiate Fundamental Python wrapper type %s",
                            g_type_name(gtype));
    GTypeInstance *instance = g_type_create_instance(gtype);
    if (!instance)
        return PyErr_NoMemory();
    PyObject *self = fundamental_new(type, instance);
    if (!self) {
        // fundamental_new returns null only before it has stored the instance or taken a
        // reference, so the instance still belongs to this function and is destroyed directly. The
        // error set below replaces the one from fundamental_new.
        g_type_free_instance(instance);
        PyErr_Format(PyExc_TypeError, "cannot instantiate Fundamental Python wrapper type %s",
                     g_type_name(gtype));
    }
    return self;
}

// fundamental_tp_new ignores its arguments, so this is where they are refused: any positional or
// keyword argument raises TypeError. A subclass that takes arguments must not pass them on.
int fundamental_tp_init(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {nullptr};
    return PyArg_ParseTupleAndKeywords(args, kwargs, ":Fundamental.__init__",
                                       const_cast<char **>(kwlist)) ? 0 : -1;
}

// ---- gi._gi.GObject -------------------------------------------------------------------

GObjectObject *as_gobject(PyObject *self) { return reinterpret_cast<GObjectObject *>(self); }

// Reports Python references alone. The GObject in obj is not a Python object, so a cycle that runs
// through its C references is invisible to the collector.
int gobject_traverse(GObjectObject *self, visitproc visit, void *arg) {
    Py_VISIT(self->inst_dict);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

// Breaks cycles by dropping the instance dictionary. obj stays set, so a wrapper that the
// collector has cleared still refers to its GObject until gobject_dealloc runs.
int gobject_clear(GObjectObject *self) {
    Py_CLEAR(self->inst_dict);
    return 0;
}

void gobject_dealloc(GObjectObject *self) {
    // Untracking comes first so that a collection started by the code run below cannot visit a
    // half-dismantled wrapper.
    PyObject_GC_UnTrack(self);
    if (self->weakreflist)
        PyObject_ClearWeakRefs(reinterpret_cast<PyObject *>(self));
    if (self->obj) {
        // The field is emptied before the unref, because g_object_unref may finalize the object
        // and run arbitrary callbacks, which then find no stale pointer in this wrapper.
        GObject *obj = std::exchange(self->obj, nullptr);
        // The object may outlive its wrapper, and gobject_new_full would hand out the dead pointer
        // if the entry stayed. The comparison leaves the entry alone when attach_wrapper has since
        // registered a different wrapper on the object.
        if (g_object_get_qdata(obj, quarks.wrapper) == self)
            g_object_set_qdata(obj, quarks.wrapper, nullptr);
        g_object_unref(obj);
    }
    gobject_clear(self);
    // A Python subclass's own deallocator drops the reference to its type.
    Py_TYPE(self)->tp_free(self);
}

PyObject *gobject_repr(PyObject *self) {
    GObjectObject *w = as_gobject(self);
    PyRef module = PyRef::steal(PyObject_GetAttrString(self, "__module__"));
    if (!module)
        return nullptr;
    // module_text must live until the return, since text points into its UTF-8 buffer.
    PyRef module_text = PyRef::steal(PyObject_Str(module.get()));
    const char *text = module_text ? PyUnicode_AsUTF8(module_text.get()) : nullptr;
    if (!text)
        return nullptr;
    // Only the last component of each name is shown: a module "gi.repository.Gtk" prints as "Gtk",
    // and the static type name "gi._gi.GObject" as "GObject". A name without a dot is used whole.
    const char *dot = strrchr(text, '.');
    const char *type_name = Py_TYPE(self)->tp_name;
    const char *type_dot = strrchr(type_name, '.');
    if (!w->obj)  // the platform's %p spells a null pointer its own way
        return PyUnicode_FromFormat("<%s.%s object at %p (uninitialized at 0x0)>", dot ? dot + 1 : text,
                                    type_dot ? type_dot + 1 : type_name, self);
    return PyUnicode_FromFormat("<%s.%s object at %p (%s at %p)>", dot ? dot + 1 : text,
                                type_dot ? type_dot + 1 : type_name, self, G_OBJECT_TYPE_NAME(w->obj),
                                w->obj);
}

// Looser than held_richcompare: the other operand may be a wrapper of a different GObject class,
// and what counts is whether both hold the same object.
PyObject *gobject_richcompare(PyObject *self, PyObject *other, int op) {
    if (!PyObject_TypeCheck(other, &GObjectType))
        Py_RETURN_NOTIMPLEMENTED;
    return ptr_richcompare(as_gobject(self)->obj, as_gobject(other)->obj, op);
}

// The hash follows obj, which is null until gobject_init attaches an object, so it changes at that
// moment. A wrapper should go into a dict or set only after its __init__ has run.
Py_hash_t gobject_hash(GObjectObject *self) { return Py_HashPointer(self->obj); }

// Takes no reference: the caller must already own one for the wrapper, because gobject_dealloc
// releases one. Setting the entry replaces an earlier wrapper's registration, if there was one.
void attach_wrapper(GObjectObject *w, GObject *obj) {
    w->obj = obj;
    g_object_set_qdata(obj, quarks.wrapper, w);  // borrowed: cleared when the wrapper dies
}

// Keyword arguments of __init__ as construct properties.
struct InitProperties {
    // Parallel to values: names[i] belongs to values[i], and both are passed as plain arrays to
    // g_object_new_with_properties. The strings are borrowed from the param specs.
    std::vector<const char *> names;
    GValueVector values;
};

// Fills both vectors in the dict's order. On failure values may hold one entry more than names,
// because a value is added before its conversion is tried; the caller must then use neither. Null
// kwargs succeed with both vectors empty.
bool parse_init_properties(GType gtype, PyObject *kwargs, InitProperties *out) {
    if (!kwargs)
        return true;
    // Holding the class keeps its param specs available during the lookups. This is why the loop
    // leaves by break with ok set to false: a direct return would skip the unref at the end.
    auto *klass = static_cast<GObjectClass *>(g_type_class_ref(gtype));
    if (!klass) {
        PyErr_SetString(PyExc_TypeError, "could not get a reference to type class");
        return false;
    }
    Py_ssize_t pos = 0;
    PyObject *key, *item;
    bool ok = true;
    // One slot per keyword up front, so the vector does not reallocate and move initialized
    // GValues while the loop fills it.
    out->values.reserve(static_cast<size_t>(PyDict_GET_SIZE(kwargs)));
    while (ok && PyDict_Next(kwargs, &pos, &key, &item)) {
        const char *name = PyUnicode_AsUTF8(key);
        if (!name) {
            ok = false;
            break;
        }
        GParamSpec *pspec = g_object_class_find_property(klass, name);
        if (!pspec) {
            PyErr_Format(PyExc_TypeError, "gobject `%s' doesn't support property `%s'",
                         g_type_name(gtype), name);
            ok = false;
            break;
        }
        // The value goes into the vector before it is initialized, so the vector already holds it
        // if the conversion fails.
        out->values.push_back(G_VALUE_INIT);
        GValue *value = &out->values.back();
        g_value_init(value, G_PARAM_SPEC_VALUE_TYPE(pspec));
        if (!gvalue_from_pyobject(value, item)) {
            // The converter may fail without raising. The generic message is used just in that
            // case, so a more precise error of its own is kept.
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_TypeError, "could not convert value for property `%s' from %s to %s",
                             name, Py_TYPE(item)->tp_name, g_type_name(G_PARAM_SPEC_VALUE_TYPE(pspec)));
            ok = false;
            break;
        }
        out->names.push_back(pspec->name);  // interned by GLib for the life of the class
    }
    g_type_class_unref(klass);
    return ok;
}

int gobject_init(GObjectObject *self, PyObject *args, PyObject *kwargs) {
    // A wrapper that already has its object, such as one made by gobject_new_full, is left as it
    // is: a later __init__ succeeds without looking at its arguments and creates no second object.
    if (self->obj)
        return 0;
    if (!PyArg_ParseTuple(args, ":GObject.__init__"))
        return -1;
    GType gtype = gtype_from_pyobject(reinterpret_cast<PyObject *>(Py_TYPE(self)), true);
    if (!gtype)
        return -1;
    // Checked before the keywords are parsed, since the class lookup and the object creation below
    // both rely on an instantiatable GObject type.
    if (!g_type_is_a(gtype, G_TYPE_OBJECT) || G_TYPE_IS_ABSTRACT(gtype)) {
        PyErr_Format(PyExc_TypeError, "cannot create instance of abstract (non-instantiable) type `%s'",
                     g_type_name(gtype));
        return -1;
    }
    InitProperties properties;
    if (!parse_init_properties(gtype, kwargs, &properties))
        return -1;
    GObject *obj = static_cast<GObject *>(g_object_new_with_properties(
        gtype, static_cast<guint>(properties.names.size()), properties.names.data(), properties.values.data()));
    if (!obj) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_RuntimeError, "could not create object");
        return -1;
    }
    // A new object of a floating type starts with a count of 1 that nobody owns. Sinking turns
    // that into the wrapper's reference and the count stays 1. A non-floating object already comes
    // with a reference for the caller.
    if (g_object_is_floating(obj))
        g_object_ref_sink(obj);
    attach_wrapper(self, obj);
    // Creating the object can run Python code, which may leave an exception behind. __init__ then
    // fails although the object exists; it is attached already, so the wrapper's deallocation
    // releases it.
    return PyErr_Occurred() ? -1 : 0;
}

// Returns a param spec borrowed from the object's class. The lookup uses the object's runtime
// class, so properties of a derived type are found even when the wrapper's Python class is a more
// general one.
GParamSpec *find_property(PyObject *self, const char *name) {
    GObject *obj = wrapped_gobject(self);
    if (!obj)
        return nullptr;
    GParamSpec *pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(obj), name);
    if (!pspec)
        PyErr_Format(PyExc_TypeError, "object of type `%s' does not have property `%s'",
                     G_OBJECT_TYPE_NAME(obj), name);
    return pspec;
}

PyObject *gobject_get_property(PyObject *self, PyObject *args) {
    const char *name;
    if (!PyArg_ParseTuple(args, "s:GObject.get_property", &name))
        return nullptr;
    GParamSpec *pspec = find_property(self, name);
    if (!pspec)
        return nullptr;
    if (!(pspec->flags & G_PARAM_READABLE))
        return PyErr_Format(PyExc_TypeError, "property %s is not readable", name);
    GValue value = G_VALUE_INIT;
    g_value_init(&value, G_PARAM_SPEC_VALUE_TYPE(pspec));
    {
        // The pointer is read from the wrapper while the GIL is still held. The getter then runs
        // without it, so one that waits for another thread does not block Python code that thread
        // needs to run. The inner scope takes the GIL back before the conversion.
        GObject *obj = as_gobject(self)->obj;
        native::GilRelease unlocked;
        g_object_get_property(obj, pspec->name, &value);
    }
    PyObject *result;
    // A unichar property stores its value as a plain guint, so the GValue alone cannot be told
    // from a number. The param spec is the only sign that the character conversion is wanted: a
    // stored 65 stands for "A".
    if (G_IS_PARAM_SPEC_UNICHAR(pspec)) {
        GIArgument arg{};
        arg.v_uint32 = g_value_get_uint(&value);
        result = marshal_to_py_basic_type(&arg, GI_TYPE_TAG_UNICHAR);
    } else {
        result = gvalue_to_pyobject(&value, true);
    }
    g_value_unset(&value);
    return result;
}

PyObject *gobject_set_property(PyObject *self, PyObject *args) {
    const char *name;
    PyObject *object;
    if (!PyArg_ParseTuple(args, "sO:GObject.set_property", &name, &object))
        return nullptr;
    GParamSpec *pspec = find_property(self, name);
    if (!pspec)
        return nullptr;
    // Tested before writability because a construct-only property normally carries the writable
    // flag too and would pass the next test.
    if (pspec->flags & G_PARAM_CONSTRUCT_ONLY)
        return PyErr_Format(PyExc_TypeError, "property '%s' can only be set in constructor", name);
    if (!(pspec->flags & G_PARAM_WRITABLE))
        return PyErr_Format(PyExc_TypeError, "property '%s' is not writable", name);
    GValue value = G_VALUE_INIT;
    g_value_init(&value, G_PARAM_SPEC_VALUE_TYPE(pspec));
    bool ok;
    // The counterpart of the unichar case in gobject_get_property: the character goes through the
    // basic-type conversion and is stored as a guint.
    if (G_IS_PARAM_SPEC_UNICHAR(pspec)) {
        GIArgument arg{};
        ok = marshal_from_py_basic_type(object, GI_TYPE_TAG_UNICHAR, GI_TRANSFER_NOTHING, &arg, nullptr);
        if (ok)
            g_value_set_uint(&value, arg.v_uint32);
    } else {
        ok = gvalue_from_pyobject(&value, object);
    }
    if (!ok) {
        g_value_unset(&value);
        if (!PyErr_Occurred()) {
            // If repr() itself raises, its exception is the one reported, so each path out of this
            // block leaves an error set.
            PyRef repr = PyRef::steal(PyObject_Repr(object));
            if (repr)
                PyErr_Format(PyExc_TypeError, "could not convert %U to type '%s' when setting property '%s.%s'",
                             repr.get(), g_type_name(G_PARAM_SPEC_VALUE_TYPE(pspec)),
                             G_OBJECT_TYPE_NAME(as_gobject(self)->obj), name);
        }
        return nullptr;
    }
    g_object_set_property(as_gobject(self)->obj, pspec->name, &value);
    g_value_unset(&value);
    Py_RETURN_NONE;
}

// The property methods, then those of signals (signals.cpp).
PyMethodDef gobject_methods[] = {
    native::varargs<gobject_get_property>("get_property"),
    native::varargs<gobject_set_property>("set_property"),
    native::varargs<gobject_connect>("connect"),
    native::varargs<gobject_connect_after>("connect_after"),
    native::varargs<gobject_connect_object>("connect_object"),
    native::varargs<gobject_connect_object_after>("connect_object_after"),
    native::varargs<gobject_disconnect_by_func>("disconnect_by_func"),
    native::varargs<gobject_handler_block_by_func>("handler_block_by_func"),
    native::varargs<gobject_handler_unblock_by_func>("handler_unblock_by_func"),
    native::varargs<gobject_emit>("emit"),
    native::end_of_methods,
};

// ---- Small support types ------------------------------------------------------------

struct PlainObject {
    // Just the object header. Python allocates instances by tp_basicsize, so a type using this
    // struct needs a larger one before its instances can hold any data.
    PyObject_HEAD
};

void plain_dealloc(PyObject *self) { Py_TYPE(self)->tp_free(self); }

PyObject *doc_descriptor_get(PyObject *, PyObject *obj, PyObject *type) {
    // Access through a class passes that class as type, and access through an instance may pass a
    // null type, in which case the instance's own class is used.
    PyObject *klass = type ? type : reinterpret_cast<PyObject *>(Py_TYPE(obj));
    PyRef info = PyRef::steal(PyObject_GetAttrString(klass, "__info__"));
    if (!info) {
        // A class without __info__, such as one written purely in Python, is normal here. The
        // error is dropped and __doc__ reads as None.
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return generate_doc_string(info.get());
}

}  // namespace

// ---- Type objects -----------------------------------------------------------------

PyTypeObject PointerType = native::static_type({
    .tp_name = "gobject.GPointer",
    .tp_basicsize = sizeof(PointerObject),
    .tp_dealloc = native::with_self<pointer_dealloc>,
    .tp_repr = held_repr<PointerObject, &PointerObject::pointer>,
    .tp_hash = held_hash<PointerObject, &PointerObject::pointer>,
    .tp_flags = base_flags,
    .tp_richcompare = held_richcompare<PointerObject, &PointerObject::pointer>,
});

// Deallocation, repr, hash and comparison come from PointerType by inheritance. Python inherits
// hash and comparison together only while a type defines neither, so overriding one here would
// lose the other.
PyTypeObject StructType = native::static_type({
    .tp_name = "gi.Struct",
    .tp_basicsize = sizeof(PointerObject),
    .tp_flags = base_flags,
    .tp_base = &PointerType,
    .tp_init = noargs_init,
    .tp_new = struct_tp_new,
});

// Has no tp_new of its own: values of this exact type are wrapped from C, with gboxed_new as the
// usual way in. gi.Boxed below adds construction from Python.
PyTypeObject BoxedType = native::static_type({
    .tp_name = "gobject.GBoxed",
    .tp_basicsize = sizeof(BoxedObject),
    .tp_dealloc = native::with_self<boxed_dealloc>,
    .tp_repr = held_repr<BoxedObject, &BoxedObject::boxed>,
    .tp_hash = held_hash<BoxedObject, &BoxedObject::boxed>,
    .tp_flags = base_flags,
    .tp_richcompare = held_richcompare<BoxedObject, &BoxedObject::boxed>,
});

// Shares layout and deallocation with BoxedType, so boxed_dealloc must handle both the slice
// memory from boxed_tp_new and the values given to gboxed_wrap.
PyTypeObject GiBoxedType = native::static_type({
    .tp_name = "gi.Boxed",
    .tp_basicsize = sizeof(BoxedObject),
    .tp_flags = base_flags,
    .tp_base = &BoxedType,
    .tp_init = noargs_init,
    .tp_new = boxed_tp_new,
});

PyTypeObject FundamentalType = native::static_type({
    .tp_name = "gi.Fundamental",
    .tp_basicsize = sizeof(FundamentalObject),
    .tp_dealloc = native::with_self<fundamental_dealloc>,
    .tp_repr = native::with_self<fundamental_repr>,
    .tp_hash = held_hash<FundamentalObject, &FundamentalObject::instance>,
    .tp_flags = base_flags,
    .tp_richcompare = held_richcompare<FundamentalObject, &FundamentalObject::instance>,
    .tp_weaklistoffset = offsetof(FundamentalObject, weakreflist),
    .tp_init = fundamental_tp_init,
    .tp_new = fundamental_tp_new,
});

// Python subclasses that also derive from an interface class reach the
// instance dictionary through this descriptor (dir() needs it).
PyGetSetDef gobject_getset[] = {
    native::read_only<PyObject_GenericGetDict>("__dict__"),
    native::end_of_getset,
};

// Creation has two steps: the generic tp_new gives a zero-filled wrapper with a null obj, and
// gobject_init creates the GObject. Methods can therefore meet a wrapper without an object.
// Collector support is needed because the instance dictionary can take part in cycles.
PyTypeObject GObjectType = native::static_type({
    .tp_name = "gi._gi.GObject",
    .tp_basicsize = sizeof(GObjectObject),
    .tp_dealloc = native::with_self<gobject_dealloc>,
    .tp_repr = gobject_repr,
    .tp_hash = native::with_self<gobject_hash>,
    .tp_flags = base_flags | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = native::with_self<gobject_traverse>,
    .tp_clear = native::with_self<gobject_clear>,
    .tp_richcompare = gobject_richcompare,
    .tp_weaklistoffset = offsetof(GObjectObject, weakreflist),
    .tp_methods = gobject_methods,
    .tp_getset = gobject_getset,
    .tp_dictoffset = offsetof(GObjectObject, inst_dict),
    .tp_init = native::with_self<gobject_init>,
    .tp_new = PyType_GenericNew,
});

PyTypeObject GInterfaceType = native::static_type({
    .tp_name = "gobject.GInterface",
    .tp_basicsize = sizeof(PlainObject),
    .tp_flags = base_flags,
});

PyTypeObject GPropsType = native::static_type({
    .tp_name = "gi._gi.GProps",
    .tp_basicsize = sizeof(PlainObject),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "The properties of the GObject accessible as Python attributes.",
});

PyTypeObject GPropsDescrType = native::static_type({
    .tp_name = "gi._gi.GPropsDescr",
    .tp_basicsize = sizeof(PlainObject),
    .tp_dealloc = plain_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
});

PyTypeObject GPropsIterType = native::static_type({
    .tp_name = "gi._gi.GPropsIter",
    .tp_basicsize = sizeof(PlainObject),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "GObject properties iterator",
});

PyTypeObject GObjectWeakRefType = native::static_type({
    .tp_name = "gi._gi.GObjectWeakRef",
    .tp_basicsize = sizeof(PlainObject),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "A GObject weak reference",
});

// It defines a getter and no setter, which makes it a non-data descriptor: a __doc__ entry in an
// instance's own dictionary wins over it.
PyTypeObject DocDescriptorType = native::static_type({
    .tp_name = "gobject.GObject.__doc__",
    .tp_basicsize = sizeof(PlainObject),
    .tp_dealloc = plain_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_descr_get = doc_descriptor_get,
});

// ---- Constructors other files use -------------------------------------------------------

PyObject *pointer_new(GType type, gpointer pointer) {
    if (!pointer)
        Py_RETURN_NONE;
    // PyObject_New leaves the fields uninitialized, unlike the tp_alloc used elsewhere, so each
    // field must be assigned below. The pointer is borrowed: the wrapper does not free it.
    auto *self = PyObject_New(PointerObject, &PointerType);
    if (!self)
        return nullptr;
    self->pointer = pointer;
    self->gtype = type;
    self->free_on_dealloc = FALSE;
    self->owner = nullptr;
    return reinterpret_cast<PyObject *>(self);
}

PyObject *struct_new_for_type(PyTypeObject *type, gpointer pointer, bool owned) {
    // With owned true the memory is this function's from the moment of the call, so both failure
    // paths free it and the caller must not.
    if (!PyType_IsSubtype(type, &StructType)) {
        if (owned)
            g_free(pointer);
        PyErr_SetString(PyExc_TypeError, "must be a subtype of gi.Struct");
        return nullptr;
    }
    PyObject *self = type->tp_alloc(type, 0);
    if (!self) {
        if (owned)
            g_free(pointer);
        return nullptr;
    }
    PointerObject *p = as_pointer(self);
    p->pointer = pointer;
    p->gtype = gtype_from_pyobject(reinterpret_cast<PyObject *>(type), false);
    p->free_on_dealloc = owned;
    return self;
}

// With copy and own both true the wrapper frees its own copy; with own alone it takes over the
// caller's value; with neither it merely borrows. A failure frees nothing, so the value then stays
// with the caller. A null value becomes None.
PyObject *gboxed_wrap(PyTypeObject *type, GType gtype, gpointer boxed, bool copy, bool own) {
    if (!boxed)
        Py_RETURN_NONE;
    if (!PyType_IsSubtype(type, &BoxedType)) {
        PyErr_SetString(PyExc_TypeError, "must be a subtype of gobject.GBoxed");
        return nullptr;
    }
    PyObject *self = type->tp_alloc(type, 0);
    if (!self)
        return nullptr;
    BoxedObject *b = as_boxed(self);
    b->gtype = gtype;
    b->boxed = copy ? g_boxed_copy(gtype, boxed) : boxed;
    // slice_allocated keeps the zero from tp_alloc, so an owned value is later released through
    // g_boxed_free with this gtype.
    b->free_on_dealloc = own;
    return self;
}

PyObject *gboxed_new(GType type, gpointer boxed, bool copy, bool own) {
    PyRef klass = PyRef::steal(class_for_gtype(type));
    if (!klass)
        return nullptr;
    // A class that is not a boxed wrapper cannot hold a BoxedObject, so plain gobject.GBoxed
    // stands in. The true GType is still passed on, so copying and freeing follow the value's real
    // type.
    PyTypeObject *pytype = PyType_Check(klass.get()) &&
                                   PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(klass.get()), &BoxedType)
                               ? reinterpret_cast<PyTypeObject *>(klass.get())
                               : &BoxedType;
    return gboxed_wrap(pytype, type, boxed, copy, own);
}

PyObject *fundamental_new(PyTypeObject *type, gpointer instance) {
    if (!PyType_IsSubtype(type, &FundamentalType)) {
        PyErr_SetString(PyExc_TypeError, "must be a subtype of gi.Fundamental");
        return nullptr;
    }
    InfoRef owner = class_info(type, &ObjectInfoType);
    if (!owner)
        return nullptr;
    PyObject *self = type->tp_alloc(type, 0);
    if (!self)
        return nullptr;
    FundamentalObject *f = as_fundamental(self);
    // Apart from param specs no reference is added: the wrapper takes over the one the instance
    // came with, and fundamental_dealloc gives it up.
    f->instance = instance;
    f->gtype = gtype_from_pyobject(reinterpret_cast<PyObject *>(type), true);
    // A derived type names no functions of its own: they are its ancestor's.
    while (owner && !gi_object_info_get_ref_function_name(owner.get()))
        owner = InfoRef::steal(gi_object_info_get_parent(owner.get()));
    // If no ancestor names a ref function, the walk ends with an empty owner, and ref and unref
    // keep their zeros from tp_alloc.
    if (owner) {
        f->ref = gi_object_info_get_ref_function_pointer(owner.get());
        f->unref = gi_object_info_get_unref_function_pointer(owner.get());
    }
    // A floating param spec with a count of 1 stays at 1 and becomes the wrapper's; a non-floating
    // one goes from 1 to 2.
    if (G_TYPE_FUNDAMENTAL(f->gtype) == G_TYPE_PARAM)
        g_param_spec_ref_sink(static_cast<GParamSpec *>(instance));
    PyErr_Clear();  // a failed GType lookup leaves the wrapper with type 0
    return self;
}

PyObject *gobject_new_full(GObject *obj, bool steal, PyObject *klass) {
    if (!obj)
        Py_RETURN_NONE;
    // One object keeps one wrapper while that wrapper lives, so identity and attributes set from
    // Python survive a trip through C. A klass given by the caller has no effect here. The live
    // wrapper already holds a reference, so a handed-over one is surplus: a count of 2 drops to 1.
    auto *existing = static_cast<PyObject *>(g_object_get_qdata(obj, quarks.wrapper));
    if (existing) {
        if (steal)
            g_object_unref(obj);
        return Py_NewRef(existing);
    }
    PyRef owned_class;
    if (!klass) {
        owned_class = PyRef::steal(class_for_gtype(G_OBJECT_TYPE(obj)));
        if (!owned_class)
            return nullptr;
        // Borrowed from owned_class, which keeps the class alive until the function returns.
        klass = owned_class.get();
    }
    if (!PyType_Check(klass) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(klass), &GObjectType))
        klass = reinterpret_cast<PyObject *>(&GObjectType);
    auto *type = reinterpret_cast<PyTypeObject *>(klass);
    // Allocates without calling __init__, which would otherwise create a second GObject.
    PyObject *self = type->tp_alloc(type, 0);
    if (!self)
        return nullptr;
    // The wrapper holds one strong reference: the caller's when it hands one
    // over, else one of its own; a floating reference is sunk either way.
    if (!steal || g_object_is_floating(obj))
        g_object_ref_sink(obj);
    attach_wrapper(as_gobject(self), obj);
    return self;
}

}  // namespace gi
