// Wrappers of C values GLib knows by a GType but Python cannot see into:
// pointers (gobject.GPointer, and gi.Struct for introspected records) and
// boxed values (gobject.GBoxed, and gi.Boxed for introspected ones); the
// boxed type that carries a Python object; and the registry of foreign
// structs, whose conversion other native modules provide.
#include "types/types.h"

#include <cstring>

#include "api/foreign_api.h"
#include "native/gil.h"
#include "repository/repository.h"

namespace gi {

namespace {

// BASETYPE lets Python classes derive from these wrappers, as the classes of introspected records
// do. No garbage collection flag is set here.
constexpr unsigned long base_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;

// Unchecked casts: the caller must know the layout. A StructObject starts with its PointerObject
// and a GiBoxedObject with its BoxedObject, so struct_repr may read a struct through as_pointer,
// and gi.Boxed instances work with the code of gobject.GBoxed.
PointerObject *as_pointer(PyObject *self) { return reinterpret_cast<PointerObject *>(self); }
StructObject *as_struct(PyObject *self) { return reinterpret_cast<StructObject *>(self); }
BoxedObject *as_boxed(PyObject *self) { return reinterpret_cast<BoxedObject *>(self); }
GiBoxedObject *as_gi_boxed(PyObject *self) { return reinterpret_cast<GiBoxedObject *>(self); }

// g_type_name gives null for an id it does not know, 0 included. The repr code passes the result
// to "%s", which needs a real string.
const char *type_name_or_null(GType type) {
    const char *name = g_type_name(type);
    return name ? name : "(null)";
}

// The refusing __init__ of the bases that only C makes instances of. A
// wrapper that already holds a value keeps it: clearing it would lose a value
// the wrapper owns.
int refuse_construction(PyObject *self, PyObject *args, const char *format) {
    // The formats passed in hold only a colon and a function name, so a positional argument raises
    // TypeError here. A call without one goes on to the NotImplementedError. Both ways return -1;
    // no caller gets a success.
    if (!PyArg_ParseTuple(args, format))
        return -1;
    set_error_cut(PyExc_NotImplementedError, 512, "%s can not be constructed", Py_TYPE(self)->tp_name);
    return -1;
}

// The class registered for a GType under key, else the one introspection
// names, else the base.
PyRef class_for_value_type(GType type, GQuark key, PyTypeObject *base) {
    // The qdata pointer is borrowed: the reference belongs to the type data, put there by
    // register_value_type.
    if (auto *known = static_cast<PyObject *>(g_type_get_qdata(type, key)))
        return PyRef::borrow(known);
    PyRef imported = PyRef::steal(import_class_for_gtype(type));
    if (imported)
        return imported;
    // A failed import is not an error for the caller: the value is still wrapped, in the plain
    // base class. The result is therefore never empty, but an imported object need not be a class,
    // which is why gboxed_new and pointer_new check it.
    PyErr_Clear();
    return PyRef::borrow(reinterpret_cast<PyObject *>(base));
}

// Gives a native module's own type the base, the deallocator when it has
// none, the __gtype__ and the registration the binding reads.
void register_value_type(PyObject *dict, const char *class_name, GType gtype, PyTypeObject *type,
                         PyTypeObject *base, GQuark key) {
    // The base has to be in place before PyType_Ready, which inherits the slots the module left
    // empty and builds the tp_dict written to below.
    if (!type->tp_dealloc)
        type->tp_dealloc = base->tp_dealloc;
    Py_SET_TYPE(type, &PyType_Type);
    type->tp_base = base;
    if (PyType_Ready(type) < 0) {
        g_warning("could not get type `%s' ready", type->tp_name);
        return;
    }
    PyRef wrapper = PyRef::steal(type_wrapper_new(gtype));
    if (!wrapper || PyDict_SetItemString(type->tp_dict, "__gtype__", wrapper.get()) < 0)
        return;
    // "__gtype__" went straight into tp_dict, past the type's own attribute setter, so the
    // attribute cache has to be told.
    PyType_Modified(type);
    // The type data holds a reference: registered classes live for the process.
    g_type_set_qdata(gtype, key, Py_NewRef(reinterpret_cast<PyObject *>(type)));
    PyDict_SetItemString(dict, class_name, reinterpret_cast<PyObject *>(type));
}

// ---- gobject.GPointer --------------------------------------------------------------

void pointer_dealloc(PyObject *self) { Py_TYPE(self)->tp_free(self); }

PyObject *pointer_repr(PointerObject *self) {
    // g_snprintf cuts at the buffer's size and still terminates, so a very long type name loses
    // the end of the text and nothing overflows. A pointer of 0x10 with gtype 0 reads "<(null) at
    // 0x10>".
    char text[128];
    g_snprintf(text, sizeof text, "<%s at 0x%" G_GINTPTR_MODIFIER "x>", type_name_or_null(self->gtype),
               reinterpret_cast<guintptr>(self->pointer));
    return PyUnicode_FromString(text);
}

int pointer_init(PyObject *self, PyObject *args, PyObject *) {
    return refuse_construction(self, args, ":GPointer.__init__");
}

// ---- gi.Struct ------------------------------------------------------------------------

// The info of a struct or union class; a missing __info__ reads as the class
// being unusable.
InfoRef struct_info_from_class(PyObject *klass, bool missing_is_type_error) {
    // The look-up is on the class, so a Python subclass finds the __info__ of the introspected
    // class it derives from.
    PyRef value = PyRef::steal(PyObject_GetAttr(klass, names::info));
    if (!value) {
        // Only an absent attribute is reworded, and only for struct_tp_new, which passes true. Any
        // other error raised by the look-up stays as it is.
        if (missing_is_type_error && PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, "missing introspection information");
        }
        return InfoRef();
    }
    // This check is what lets record_size tell just two kinds apart, and what makes the cast to
    // BaseInfoObject below valid.
    if (!PyObject_TypeCheck(value.get(), &StructInfoType) &&
        !PyObject_TypeCheck(value.get(), &UnionInfoType)) {
        PyErr_Format(PyExc_TypeError, "attribute '__info__' must be %s or %s, not %s",
                     StructInfoType.tp_name, UnionInfoType.tp_name, Py_TYPE(value.get())->tp_name);
        return InfoRef();
    }
    return InfoRef::borrow(reinterpret_cast<BaseInfoObject *>(value.get())->info.get());
}

// Any kind but a union is read as a struct, so the info must already be known to be one of the
// two, as struct_info_from_class makes sure.
gsize record_size(GIBaseInfo *info) {
    return gi_info_kind(info) == InfoKind::union_ ? gi_union_info_get_size(info)
                                                  : gi_struct_info_get_size(info);
}

PyObject *struct_tp_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {nullptr};
    // An empty keyword list and a format without units refuse every argument, before any memory is
    // allocated.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, ":Struct.__new__", kwlist))
        return nullptr;
    InfoRef info = struct_info_from_class(reinterpret_cast<PyObject *>(type), true);
    if (!info)
        return nullptr;
    gsize size = record_size(info.get());
    // Size 0 means introspection does not know the layout, so there is nothing to allocate.
    // PyErr_Format returns null, which makes it usable as the return value.
    if (size == 0)
        return PyErr_Format(PyExc_TypeError,
                            "struct cannot be created directly; try using a constructor, see: help(%s.%s)",
                            gi_base_info_get_namespace(info.get()), gi_base_info_get_name(info.get()));
    // The try variant returns null where g_malloc0 would end the process, so Python can get a
    // MemoryError. The block has to come from the g_malloc family because struct_dealloc gives it
    // to g_free.
    gpointer memory = g_try_malloc0(size);
    if (!memory)
        return PyErr_NoMemory();
    // The memory is handed over even if this fails: struct_new_for_type frees an owned pointer on
    // its error path, so freeing it here as well would be a double free.
    return struct_new_for_type(type, memory, true);
}

// Does nothing on purpose: without a slot of its own the type would inherit pointer_init from
// gobject.GPointer, which raises, and no struct could be made from Python.
int struct_init(PyObject *, PyObject *, PyObject *) { return 0; }

// The first address is that of the Python wrapper, the one in brackets that of the C value. Two
// wrappers of one value differ in the first and agree in the second.
PyObject *struct_repr(PyObject *self) {
    InfoRef info = struct_info_from_class(reinterpret_cast<PyObject *>(Py_TYPE(self)), false);
    if (!info)
        return nullptr;
    PointerObject *p = as_pointer(self);
    return PyUnicode_FromFormat("<%s.%s object at %p (%s at 0x%zx)>", gi_base_info_get_namespace(info.get()),
                                gi_base_info_get_name(info.get()), self, type_name_or_null(p->gtype),
                                reinterpret_cast<size_t>(p->pointer));
}

// How the value is let go depends on what it is: a variant is unreferenced whatever
// free_on_dealloc says, an owned foreign struct goes to its module's release function, another
// owned value to g_free, and a borrowed one is left alone.
void struct_dealloc(PyObject *self) {
    StructObject *s = as_struct(self);
    // A deallocator can run while an exception is on its way. It is set aside here because the
    // look-ups below may raise errors of their own, and put back at the end.
    PyObject *exception = PyErr_GetRaisedException();
    gpointer pointer = std::exchange(s->base.pointer, nullptr);
    if (pointer && s->base.gtype == G_TYPE_VARIANT) {
        // Every variant wrapper holds one reference of its own.
        g_variant_unref(static_cast<GVariant *>(pointer));
    } else if (pointer && s->free_on_dealloc) {
        // A foreign struct is freed by the module that made it. A borrowed
        // value is not the wrapper's to free either way.
        InfoRef info = struct_info_from_class(reinterpret_cast<PyObject *>(Py_TYPE(self)), false);
        // Reading the class's info and finding the converter both run Python code, and the
        // converter may even be imported here, so the wrapper must still be whole at this point.
        if (info && gi_info_kind(info.get()) == InfoKind::struct_ &&
            gi_struct_info_is_foreign(info.get())) {
            const ForeignStruct *foreign = foreign_struct_lookup(gi_base_info_get_namespace(info.get()),
                                                                 gi_base_info_get_name(info.get()));
            // The release function's result is an object nobody needs. It may be null after a
            // failure, hence the X variant.
            if (foreign && foreign->release)
                Py_XDECREF(foreign->release(info.get(), pointer));
        } else {
            // Matches the g_try_malloc0 of struct_tp_new. A caller that passes owned as true to
            // struct_new_for_type must hand in memory g_free accepts, unless the struct is foreign
            // or a variant.
            g_free(pointer);
        }
    }
    // The owner is dropped only after the value has been dealt with, so it is still there while
    // the release function runs.
    Py_CLEAR(s->owner);
    // Errors of the look-ups above are the deallocator's own: only what was
    // pending before is left.
    PyErr_Clear();
    PyErr_SetRaisedException(exception);
    Py_TYPE(self)->tp_free(self);
}

// ---- gobject.GBoxed ---------------------------------------------------------------------

void boxed_dealloc(BoxedObject *self) {
    // The null check matters: g_boxed_free does not accept null, and a wrapper can own nothing, as
    // after a failed construction.
    if (self->free_on_dealloc && self->boxed) {
        // A boxed free function (that of "PyObject", say) may need the lock.
        native::GilAcquire gil;
        g_boxed_free(self->gtype, self->boxed);
    }
    self->boxed = nullptr;
    Py_TYPE(self)->tp_free(self);
}

PyObject *boxed_repr(PyObject *self) {
    BoxedObject *b = as_boxed(self);
    return wrapper_repr(self, type_name_or_null(b->gtype), b->boxed);
}

int boxed_init(PyObject *self, PyObject *args, PyObject *) {
    return refuse_construction(self, args, ":GBoxed.__init__");
}

PyObject *boxed_copy(BoxedObject *self) {
    // C callers of the copy get a critical for the invalid type; Python
    // callers get an exception they can handle.
    if (self->gtype == 0) {
        PyErr_SetString(PyExc_TypeError, "a boxed value without a GType cannot be copied");
        return nullptr;
    }
    // Both flags are true since gboxed_new refuses a copy that the wrapper would not own. For a
    // null value it returns None, which is why None is singled out below.
    PyRef copy = PyRef::steal(gboxed_new(self->gtype, self->boxed, true, true));
    // A copy of a reference-counted value is the same value: it reads the
    // same string as the original (a match's subject), which it keeps too.
    PyObject *viewed = nullptr;
    // The look-up gives 1 when the attribute exists, 0 when it is absent, without an error, and -1
    // with one. Only 1 leaves a reference in viewed to take over.
    if (copy && copy.get() != Py_None &&
        PyObject_GetOptionalAttr(reinterpret_cast<PyObject *>(self), names::viewed_string, &viewed) > 0) {
        PyRef held = PyRef::steal(viewed);
        if (PyObject_SetAttr(copy.get(), names::viewed_string, held.get()) < 0)
            return nullptr;
    }
    // A look-up that failed with -1 skips the block above and shows only as a pending exception.
    // Returning the copy along with it would break the interpreter's calling rule.
    return PyErr_Occurred() ? nullptr : copy.release();
}

PyMethodDef boxed_methods[] = {
    native::noargs<boxed_copy>("copy"),
    native::end_of_methods,
};

// ---- gi.Boxed -----------------------------------------------------------------------------

void clear_boxed(GiBoxedObject *self) {
    // The pointer is emptied first, whether or not the value is owned, so a second call finds
    // nothing: _clear_boxed followed by the deallocator frees once. For a borrowed value the
    // wrapper just forgets it.
    BoxedObject *b = &self->base;
    gpointer value = std::exchange(b->boxed, nullptr);
    if (!b->free_on_dealloc || !value)
        return;
    // Memory from gi_boxed_tp_new is a slice and must go back with its exact size. g_boxed_free
    // would run the type's own free function, which expects a value made by its copy function.
    if (self->slice_allocated) {
        // Freeing the slice releases only the GValue record itself. What the record holds, such as
        // a string or an object reference, has to be released by g_value_unset before.
        if (b->gtype && g_type_is_a(b->gtype, G_TYPE_VALUE))
            g_value_unset(static_cast<GValue *>(value));
        g_slice_free1(self->size, value);
        // The marks are reset because the wrapper may live on: boxed_copy_in_place stores a
        // g_boxed_copy result next, which must later take the other branch.
        self->slice_allocated = FALSE;
        self->size = 0;
    } else {
        g_boxed_free(b->gtype, value);
    }
}

void gi_boxed_dealloc(GiBoxedObject *self) {
    clear_boxed(self);
    Py_TYPE(self)->tp_free(self);
}

// The wrapper stays a valid object after this, holding null: its copy() then returns None.
PyObject *gi_boxed_clear(GiBoxedObject *self) {
    clear_boxed(self);
    Py_RETURN_NONE;
}

// zero-filled memory of the size the class's info gives, as a slice.
gpointer boxed_alloc(GIBaseInfo *info, gsize *size) {
    // On failure the result is null with a Python exception set. On success the caller must keep
    // *size, as g_slice_free1 needs the same number again.
    InfoKind kind = gi_info_kind(info);
    if (kind == InfoKind::union_) {
        *size = gi_union_info_get_size(info);
    } else if (kind == InfoKind::struct_) {
        *size = gi_struct_info_get_size(info);
    } else {
        PyErr_Format(PyExc_TypeError, "info should be Boxed or Union, not '%s'", gi_info_type_name(info));
        return nullptr;
    }
    if (*size == 0) {
        PyErr_Format(PyExc_TypeError,
                     "boxed cannot be created directly; try using a constructor, see: help(%s.%s)",
                     gi_base_info_get_namespace(info), gi_base_info_get_name(info));
        return nullptr;
    }
    gpointer memory = g_slice_alloc0(*size);
    if (!memory)
        PyErr_NoMemory();
    return memory;
}

PyObject *gi_boxed_tp_new(PyTypeObject *type, PyObject *, PyObject *) {
    // Any kind of info is accepted here; boxed_alloc is what turns away those that are neither
    // struct nor union.
    InfoRef info = info_from_class(reinterpret_cast<PyObject *>(type), &BaseInfoType);
    if (!info) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, "missing introspection information");
        }
        return nullptr;
    }
    gsize size = 0;
    gpointer memory = boxed_alloc(info.get(), &size);
    if (!memory)
        return nullptr;
    PyObject *self = nullptr;
    GType gtype = 0;
    // The wrapper is allocated only for a subtype of gi.Boxed with a GType. Each step that fails
    // leaves self null, so the one check below covers them all.
    if (!PyType_IsSubtype(type, &GiBoxedType))
        PyErr_SetString(PyExc_TypeError, "must be a subtype of gi.Boxed");
    else if ((gtype = gtype_from_pyobject(reinterpret_cast<PyObject *>(type), true)) != 0)
        self = type->tp_alloc(type, 0);
    if (!self) {
        // No wrapper owns the slice yet, so no deallocator would ever free it.
        g_slice_free1(size, memory);
        return nullptr;
    }
    GiBoxedObject *b = as_gi_boxed(self);
    b->base.boxed = memory;
    b->base.gtype = gtype;
    // These three marks go together: they send clear_boxed to the slice branch with the right
    // size.
    b->base.free_on_dealloc = TRUE;
    b->slice_allocated = TRUE;
    b->size = size;
    return self;
}

int gi_boxed_init(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {nullptr};
    if (PyArg_ParseTupleAndKeywords(args, kwargs, ":Boxed.__init__", kwlist))
        return 0;
    // The TypeError for the arguments is replaced by a deprecation warning. PyErr_WarnEx returns
    // 0, so construction succeeds, unless the warning filters turn warnings into errors: then it
    // returns -1 and the call raises.
    PyErr_Clear();
    return PyErr_WarnEx(PyExc_DeprecationWarning,
                        "Passing arguments to gi.types.Boxed.__init__() is deprecated. "
                        "All arguments passed will be ignored.",
                        1);
}

PyMethodDef gi_boxed_methods[] = {
    native::noargs<gi_boxed_clear>("_clear_boxed"),
    native::end_of_methods,
};

// ---- The boxed type that carries a Python object ------------------------------------------

gpointer pyobject_copy(gpointer boxed) {
    // A copy is the same pointer with one more reference, so each copy needs its own
    // pyobject_free. Once the interpreter is gone neither function touches the count, which keeps
    // the two in step.
    if (!python_alive())
        return boxed;  // nobody will drop the reference that is not taken
    native::CallbackEntry entry(native::OnError::unraisable);
    Py_XINCREF(static_cast<PyObject *>(boxed));
    return boxed;
}

void pyobject_free(gpointer boxed) {
    if (!python_alive())
        return;  // the interpreter can no longer be entered: the reference is left
    // GLib may call this from code that knows nothing of Python, so the interpreter is entered
    // before the count changes. The last reference can run arbitrary destructors.
    native::CallbackEntry entry(native::OnError::unraisable);
    Py_XDECREF(static_cast<PyObject *>(boxed));
}

}  // namespace

// ---- Type objects --------------------------------------------------------------------------

PyTypeObject PointerType = native::static_type({
    .tp_name = "gobject.GPointer",
    .tp_basicsize = sizeof(PointerObject),
    .tp_dealloc = native::with_self<pointer_dealloc>,
    .tp_repr = native::with_self<pointer_repr>,
    .tp_hash = held_hash<PointerObject, &PointerObject::pointer>,
    .tp_flags = base_flags,
    .tp_richcompare = held_richcompare<PointerObject, &PointerObject::pointer>,
    .tp_init = native::with_self<pointer_init>,
    .tp_alloc = PyType_GenericAlloc,
    .tp_new = PyType_GenericNew,
    .tp_free = PyObject_Free,
});

// Defines neither hash nor comparison, so it inherits both from gobject.GPointer, where they work
// on the held pointer. The new and init slots are its own because the inherited init refuses
// construction.
PyTypeObject StructType = native::static_type({
    .tp_name = "gi.Struct",
    .tp_basicsize = sizeof(StructObject),
    .tp_dealloc = native::with_self<struct_dealloc>,
    .tp_repr = native::with_self<struct_repr>,
    .tp_flags = base_flags,
    .tp_base = &PointerType,
    .tp_init = native::with_self<struct_init>,
    .tp_new = struct_tp_new,
});

// Making one from Python fails in the init slot, yet gboxed_wrap still works: it calls tp_alloc
// directly and never runs new or init.
PyTypeObject BoxedType = native::static_type({
    .tp_name = "gobject.GBoxed",
    .tp_basicsize = sizeof(BoxedObject),
    .tp_dealloc = native::with_self<boxed_dealloc>,
    .tp_repr = native::with_self<boxed_repr>,
    .tp_hash = held_hash<BoxedObject, &BoxedObject::boxed>,
    .tp_flags = base_flags,
    .tp_richcompare = held_richcompare<BoxedObject, &BoxedObject::boxed>,
    .tp_methods = boxed_methods,
    .tp_init = native::with_self<boxed_init>,
    .tp_alloc = PyType_GenericAlloc,
    .tp_new = PyType_GenericNew,
    .tp_free = PyObject_Free,
});

// Interface classes are mixins of object classes; only C makes the
// instances that carry them.
namespace {
int interface_init(PyObject *self, PyObject *args, PyObject *) {
    return refuse_construction(self, args, ":GInterface.__init__");
}
}  // namespace

// The size is that of a bare object: with no fields of its own the class can be mixed into object
// classes without a layout conflict.
PyTypeObject GInterfaceType = native::static_type({
    .tp_name = "gobject.GInterface",
    .tp_basicsize = sizeof(PyObject),
    .tp_flags = base_flags,
    .tp_init = native::with_self<interface_init>,
    .tp_new = PyType_GenericNew,
});

// Takes over repr, hash, comparison and copy() from gobject.GBoxed. It needs its own deallocator
// because boxed_dealloc knows nothing of slices.
PyTypeObject GiBoxedType = native::static_type({
    .tp_name = "gi.Boxed",
    .tp_basicsize = sizeof(GiBoxedObject),
    .tp_dealloc = native::with_self<gi_boxed_dealloc>,
    .tp_flags = base_flags,
    .tp_methods = gi_boxed_methods,
    .tp_base = &BoxedType,
    .tp_init = native::with_self<gi_boxed_init>,
    .tp_new = gi_boxed_tp_new,
});

// ---- Constructors and registrations --------------------------------------------------------

PyObject *gboxed_wrap(PyTypeObject *type, GType gtype, gpointer boxed, bool copy, bool own) {
    if (!boxed)
        Py_RETURN_NONE;
    // The fields of a BoxedObject are written below, so an instance of an unrelated class would be
    // overwritten past its end.
    if (!PyType_IsSubtype(type, &BoxedType))
        return PyErr_Format(PyExc_RuntimeError, "%s isn't a GBoxed", type->tp_name);
    PyObject *self = type->tp_alloc(type, 0);
    if (!self)
        return nullptr;
    BoxedObject *b = as_boxed(self);
    b->gtype = gtype;
    // With copy the caller keeps the original. Without it, own decides whether the wrapper takes
    // the pointer over or only borrows it. On the error returns above nothing has been taken, so
    // the value is still the caller's.
    b->boxed = copy ? g_boxed_copy(gtype, boxed) : boxed;
    b->free_on_dealloc = own;
    return self;
}

PyObject *gboxed_new(GType type, gpointer boxed, bool copy, bool own) {
    if (type == 0)
        return precondition_failed("tarsi_gboxed_new", "boxed_type != 0"), nullptr;
    // Of the four flag pairs only copy without own is refused: nobody would hold the duty to free
    // that copy.
    if (copy && !own)
        return precondition_failed("tarsi_gboxed_new", "!copy_boxed || (copy_boxed && own_ref)"), nullptr;
    native::GilAcquire gil;
    if (!boxed)
        Py_RETURN_NONE;
    PyRef klass = class_for_value_type(type, quarks.boxed_class, &BoxedType);
    // Guards the cast below. Whether the class derives from gobject.GBoxed is checked later, in
    // gboxed_wrap.
    if (!PyType_Check(klass.get()))
        return PyErr_Format(PyExc_RuntimeError, "%s isn't a GBoxed", Py_TYPE(klass.get())->tp_name);
    return gboxed_wrap(reinterpret_cast<PyTypeObject *>(klass.get()), type, boxed, copy, own);
}

void register_gboxed(PyObject *dict, const char *class_name, GType boxed_type, PyTypeObject *type) {
    if (!dict)
        return precondition_failed("tarsi_register_gboxed", "dict != NULL");
    if (!class_name)
        return precondition_failed("tarsi_register_gboxed", "class_name != NULL");
    if (!boxed_type)
        return precondition_failed("tarsi_register_gboxed", "boxed_type != 0");
    // Needs quarks.boxed_class, so setup_wrappers must have run before a module registers its
    // types.
    register_value_type(dict, class_name, boxed_type, type, &BoxedType, quarks.boxed_class);
}

PyObject *pointer_new(GType type, gpointer pointer) {
    if (type == 0)
        return precondition_failed("qsl_pointer_new", "pointer_type != 0"), nullptr;
    native::GilAcquire gil;
    if (!pointer)
        Py_RETURN_NONE;
    // The wrapper never owns the pointer: pointer_dealloc frees just the Python object, so the
    // caller has to keep the C value alive for as long as the wrapper is used.
    PyRef klass = class_for_value_type(type, quarks.pointer_class, &PointerType);
    // Only a pointer class has the record filled below; its own allocator
    // makes what its deallocator frees.
    if (!PyType_Check(klass.get()) ||
        !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(klass.get()), &PointerType))
        return PyErr_Format(PyExc_RuntimeError, "%s isn't a GPointer",
                            PyType_Check(klass.get()) ? reinterpret_cast<PyTypeObject *>(klass.get())->tp_name
                                                      : Py_TYPE(klass.get())->tp_name);
    auto *pytype = reinterpret_cast<PyTypeObject *>(klass.get());
    PyObject *self = pytype->tp_alloc(pytype, 0);
    if (!self)
        return nullptr;
    as_pointer(self)->pointer = pointer;
    as_pointer(self)->gtype = type;
    return self;
}

void register_pointer(PyObject *dict, const char *class_name, GType pointer_type, PyTypeObject *type) {
    if (!dict)
        return precondition_failed("qsl_register_pointer", "dict != NULL");
    if (!class_name)
        return precondition_failed("qsl_register_pointer", "class_name != NULL");
    if (!pointer_type)
        return precondition_failed("qsl_register_pointer", "pointer_type != 0");
    register_value_type(dict, class_name, pointer_type, type, &PointerType, quarks.pointer_class);
}

PyObject *struct_new_for_type(PyTypeObject *type, gpointer pointer, bool owned) {
    PyObject *self = nullptr;
    GType gtype = 0;
    // The type is checked before its GType is looked up, and both before allocating; a failure at
    // any step ends in the shared clean-up below.
    if (!PyType_IsSubtype(type, &StructType))
        PyErr_SetString(PyExc_TypeError, "must be a subtype of gi.Struct");
    else if ((gtype = gtype_from_pyobject(reinterpret_cast<PyObject *>(type), true)) != 0)
        self = type->tp_alloc(type, 0);
    if (!self) {
        // Ownership passes with the call, not with its success, so callers such as struct_tp_new
        // have nothing to free afterwards. A borrowed pointer is left untouched.
        if (owned)
            g_free(pointer);
        return nullptr;
    }
    StructObject *s = as_struct(self);
    s->base.pointer = pointer;
    s->base.gtype = gtype;
    s->free_on_dealloc = owned;
    return self;
}

void boxed_copy_in_place(PyObject *wrapper) {
    BoxedObject *b = as_boxed(wrapper);
    if (b->boxed) {
        // The copy comes first because the old value may be freed in the next step, and the copy
        // is made from it.
        gpointer copy = g_boxed_copy(b->gtype, b->boxed);
        // Only a gi.Boxed has the record of a slice of its own.
        if (PyObject_TypeCheck(wrapper, &GiBoxedType))
            clear_boxed(as_gi_boxed(wrapper));
        else if (b->free_on_dealloc)
            g_boxed_free(b->gtype, b->boxed);
        b->boxed = copy;
    }
    // Set for a null value too, which does no harm: the deallocators look at the pointer before
    // they free.
    b->free_on_dealloc = TRUE;
}

void copy_kept_boxed_arguments(PyObject *args) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); i++) {
        PyObject *item = PyTuple_GET_ITEM(args, i);
        // A count of 1 means only the tuple holds the wrapper, so it goes away with the arguments.
        // With 2 or more someone else kept it, and it may outlive the C value it borrows.
        if (!PyObject_TypeCheck(item, &BoxedType) || Py_REFCNT(item) <= 1)
            continue;
        BoxedObject *b = as_boxed(item);
        // Wrappers that already own their value need no copy; only borrowed ones are given a value
        // of their own.
        if (!b->free_on_dealloc && b->boxed)
            boxed_copy_in_place(item);
    }
}

// ---- Foreign structs -----------------------------------------------------------------------

void register_foreign_struct(const char *ns, const char *name, void *to_c, void *from_c, void *release) {
    if (!ns || !name)
        return precondition_failed("tarsi_register_foreign_struct", "namespace != NULL && name != NULL");
    // The record stores the two string pointers without duplicating them, so they must stay valid
    // as long as the registry; string literals do. The three functions arrive as void pointers and
    // are cast unchecked, so their signatures must match.
    auto *record = g_new0(ForeignStruct, 1);
    *record = {ns, name, reinterpret_cast<ForeignToC>(to_c), reinterpret_cast<ForeignFromC>(from_c),
               reinterpret_cast<ForeignRelease>(release)};
    g_ptr_array_add(globals.foreign_structs, record);
}

namespace {

const ForeignStruct *find_foreign(const char *ns, const char *name) {
    // The search runs from the oldest entry, so when a name is registered twice the first record
    // is the one found.
    for (guint i = 0; i < globals.foreign_structs->len; i++) {
        auto *record = static_cast<ForeignStruct *>(g_ptr_array_index(globals.foreign_structs, i));
        if (g_strcmp0(record->ns, ns) == 0 && g_strcmp0(record->name, name) == 0)
            return record;
    }
    return nullptr;
}

PyObject *import_foreign_module(const char *ns) {
    // For the namespace "cairo" this imports "gi._gi_cairo".
    PyRef name = PyRef::steal(PyUnicode_FromFormat("gi._gi_%s", ns));
    return name ? PyImport_Import(name.get()) : nullptr;
}

}  // namespace

const ForeignStruct *foreign_struct_lookup(const char *ns, const char *name) {
    if (const ForeignStruct *found = find_foreign(ns, name))
        return found;
    // The namespace's module registers its structs when it is imported.
    PyRef module = PyRef::steal(import_foreign_module(ns));
    // The import error is dropped in favour of the TypeError below, which names the struct that
    // was wanted.
    if (!module)
        PyErr_Clear();
    // The second search is needed because a successful import says nothing about this one struct:
    // the module may not have registered it.
    if (const ForeignStruct *found = find_foreign(ns, name))
        return found;
    PyErr_Format(PyExc_TypeError, "Couldn't find foreign struct converter for '%s.%s'", ns, name);
    return nullptr;
}

PyObject *module_require_foreign(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"namespace", "symbol", nullptr};
    const char *ns, *symbol = nullptr;
    // The "z" unit takes None as well as a string, so leaving the symbol out and passing None both
    // mean the whole namespace.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|z:require_foreign", kwlist,
                                     &ns, &symbol))
        return nullptr;
    if (symbol) {
        if (!foreign_struct_lookup(ns, symbol))
            return nullptr;
    } else {
        // Here the import error itself reaches the caller, unlike in foreign_struct_lookup, which
        // replaces it.
        PyRef module = PyRef::steal(import_foreign_module(ns));
        if (!module)
            return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *module_register_foreign(PyObject *, PyObject *) {
    // The result is None whether or not the module can be imported, so a system without it can
    // still make this call.
    PyRef module = PyRef::steal(import_foreign_module("cairo"));
    if (!module)
        PyErr_Clear();
    Py_RETURN_NONE;
}

GType register_pyobject_boxed_type() {
    // GLib type names are unique in the process and registering one twice fails, so a type already
    // there under this name is reused.
    GType existing = g_type_from_name("PyObject");
    return existing ? existing : g_boxed_type_register_static("PyObject", pyobject_copy, pyobject_free);
}

// ---- Set-up ----------------------------------------------------------------

namespace {

// A static wrapper type, published with the GType its instances carry.
bool add_type_with_gtype(Exports &exports, const char *name, PyTypeObject *type, GType gtype) {
    // The order counts: PyType_Ready builds the type's dictionary before "__gtype__" goes in, and
    // the type is exported only when complete. The first step that fails skips the rest.
    return PyType_Ready(type) == 0 && set_type_attr(type, "__gtype__", PyRef::steal(type_wrapper_new(gtype))) &&
           exports.add(name, PyRef::borrow(reinterpret_cast<PyObject *>(type)));
}

}  // namespace

bool setup_wrappers(Exports &exports) {
    // The guards here and on the boxed type below keep the existing values if set-up runs again,
    // so registered foreign structs are not lost.
    if (!globals.foreign_structs)
        globals.foreign_structs = g_ptr_array_new();
    // Bases come before the types derived from them: GPointer before Struct, GBoxed before Boxed.
    // The quarks are the keys under which classes are registered and looked up.
    quarks.pointer_class = g_quark_from_static_string("QslPointer::class");
    if (!add_type_with_gtype(exports, "GPointer", &PointerType, G_TYPE_POINTER))
        return false;
    Py_SET_TYPE(&StructType, &PyType_Type);
    if (!exports.add_type("Struct", &StructType))
        return false;
    quarks.boxed_class = g_quark_from_static_string("QslBoxed::class");
    // GBoxed carries the GType of GPointer, not G_TYPE_BOXED, as clients expect.
    if (!add_type_with_gtype(exports, "GBoxed", &BoxedType, G_TYPE_POINTER))
        return false;
    Py_SET_TYPE(&FundamentalType, &PyType_Type);
    Py_SET_TYPE(&GiBoxedType, &PyType_Type);
    if (!exports.add_type("Fundamental", &FundamentalType) || !exports.add_type("Boxed", &GiBoxedType))
        return false;
    if (!globals.pyobject_boxed_type)
        globals.pyobject_boxed_type = register_pyobject_boxed_type();
    return true;
}

bool setup_ginterface(Exports &exports) {
    PyRef doc = PyRef::borrow(doc_descriptor());
    // Checked before any quark or type is touched, so a missing descriptor leaves the interface
    // set-up undone.
    if (!doc)
        return false;
    quarks.interface_type = g_quark_from_static_string("QslInterface::type");
    quarks.interface_info = g_quark_from_static_string("QslInterface::info");
    // The attributes are set after the type has been readied by the first call. One descriptor
    // serves both "__doc__" and "__gdoc__".
    return add_type_with_gtype(exports, "GInterface", &GInterfaceType, G_TYPE_INTERFACE) &&
           set_type_attr(&GInterfaceType, "__doc__", PyRef::borrow(doc.get())) &&
           set_type_attr(&GInterfaceType, "__gdoc__", PyRef::borrow(doc.get()));
}

}  // namespace gi
