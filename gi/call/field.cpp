// FieldInfo.get_value and FieldInfo.set_value: fields read and written in
// the memory of a struct, union or object instance.
#include "call/call.h"

#include <cstring>

#include "repository/repository.h"
#include "types/types.h"

namespace gi {

namespace {

// Answers 1 when the object may hold the field, 0 when the class cannot be found or the object is
// of another class, and -1 when the instance test or the name lookup itself failed. An exception
// is pending with 0 and -1. A foreign struct is accepted without any class test.
int check_object(GIBaseInfo *info, PyObject *object) {
    if (gi_info_kind(info) == InfoKind::struct_ && gi_struct_info_is_foreign(info))
        return 1;
    GType gtype = gi_registered_type_info_get_g_type(info);
    PyRef klass;
    if (gtype != G_TYPE_NONE && gtype != G_TYPE_INVALID) {
        klass = PyRef::steal(import_class_for_gtype(gtype));
        // A null class with no exception pending is no failure here: the lookup goes on with the
        // class made from the info. Just a pending exception ends the check.
        if (!klass && PyErr_Occurred())
            return 0;
    }
    if (!klass)
        klass = PyRef::steal(class_for_info(info));
    if (!klass)
        return 0;
    if (!PyType_Check(klass.get())) {
        PyErr_SetString(PyExc_TypeError, "the class of the field's container is not a type");
        return 0;
    }
    // The test gives 1, 0 or -1, and both non-zero answers go straight to the caller; a plain
    // mismatch goes on to build the message.
    int r = PyObject_IsInstance(object, klass.get());
    if (r != 0)
        return r;
    OwnedString name = info_full_name(info);
    if (!name)
        return -1;
    PyErr_Format(PyExc_TypeError, "Must be %s, not %s", name.get(), Py_TYPE(object)->tp_name);
    return 0;
}

// The C memory of the instance whose field is read or written.
char *instance_memory(GIBaseInfo *container, PyObject *instance) {
    int fits = check_object(container, instance);
    // Result 0 gets the argument prefix, while -1 keeps the message of whatever failed inside the
    // test.
    if (fits == 0)
        prefix_error_message("argument 1: ");
    if (fits != 1)
        return nullptr;
    gpointer pointer = nullptr;
    InfoKind kind = gi_info_kind(container);
    if (kind == InfoKind::object) {
        if (gi_object_info_get_fundamental(container)) {
            // The class test above can be answered by Python code (__instancecheck__), so the real
            // C type is tested again before the cast to the wrapper's layout.
            if (!PyObject_TypeCheck(instance, &FundamentalType)) {
                PyErr_SetString(PyExc_TypeError, "Expected GObject Fundamental type");
                return nullptr;
            }
            pointer = reinterpret_cast<FundamentalObject *>(instance)->instance;
        } else if (PyObject_TypeCheck(instance, &GObjectType)) {
            pointer = reinterpret_cast<GObjectObject *>(instance)->obj;
        }
    } else if (PyObject_TypeCheck(instance, &BoxedType)) {
        pointer = reinterpret_cast<BoxedObject *>(instance)->boxed;
    } else if (PyObject_TypeCheck(instance, &PointerType)) {
        pointer = reinterpret_cast<PointerObject *>(instance)->pointer;
    }
    // Reached both by a wrapper whose pointer is null and by an object that matched none of the
    // wrapper layouts above.
    if (!pointer) {
        uninitialized_error(PyExc_RuntimeError, instance);
        return nullptr;
    }
    return static_cast<char *>(pointer);
}

// Each container kind has its own accessor. Any other kind gives an empty reference, which
// length_of takes as "no length field".
InfoRef sibling_field(GIBaseInfo *container, int index) {
    switch (gi_info_kind(container)) {
    case InfoKind::union_: return InfoRef::steal(gi_union_info_get_field(container, index));
    case InfoKind::struct_: return InfoRef::steal(gi_struct_info_get_field(container, index));
    case InfoKind::object: return InfoRef::steal(gi_object_info_get_field(container, index));
    default: return InfoRef();
    }
}

// The length of an array field kept in a sibling field: 0 when there is
// none, -1 with an error when its value is no length (a negative one among
// them: read unsigned it would be an enormous count).
int length_of(GIBaseInfo *container, GITypeInfo *type, char *memory, gsize *out) {
    unsigned index;
    if (!gi_type_info_get_array_length_index(type, &index))
        return 0;
    InfoRef field = sibling_field(container, static_cast<int>(index));
    if (!field)
        return 0;
    GIArgument value{};
    // A length that cannot be read counts as no length, so the array is then converted without an
    // explicit count.
    if (!gi_field_info_get_field(field.get(), memory, &value))
        return 0;
    GITypeTag tag = gi_type_info_get_tag(InfoRef::steal(gi_field_info_get_type_info(field.get())).get());
    // The tag tells which member of the value holds the number. With 1 the count is in *out; for 0
    // and -1 the caller does not use *out.
    return argument_to_gsize(&value, tag, out) ? 1 : -1;
}

// Tells whether a struct can be assigned by copying its bytes: every field must be a plain number,
// an enum, flags or a nested struct of the same sort, held by value. A struct of two ints and an
// enum passes; add a string and it fails, since a copied pointer would leave two owners. A struct
// without fields passes, as the loop never runs.
bool struct_is_simple(GIBaseInfo *info) {
    int n = gi_struct_info_get_n_fields(info);
    for (int i = 0; i < n; i++) {
        InfoRef field = InfoRef::steal(gi_struct_info_get_field(info, i));
        InfoRef type = InfoRef::steal(gi_field_info_get_type_info(field.get()));
        bool pointer = gi_type_info_is_pointer(type.get());
        GITypeTag tag = gi_type_info_get_tag(type.get());
        bool simple;
        // Relies on the order of the tag enumeration, where the boolean, integer and floating tags
        // lie in one run. Unichar stands outside that run and is named separately.
        if ((tag >= GI_TYPE_TAG_BOOLEAN && tag <= GI_TYPE_TAG_DOUBLE) || tag == GI_TYPE_TAG_UNICHAR) {
            simple = !pointer;
        } else if (tag == GI_TYPE_TAG_INTERFACE) {
            InfoRef iface = InfoRef::steal(gi_type_info_get_interface(type.get()));
            InfoKind kind = gi_info_kind(iface.get());
            // The pointer test comes before the recursion: a struct that points to its own type is
            // refused there instead of being walked without end.
            if (kind == InfoKind::struct_)
                simple = !pointer && struct_is_simple(iface.get());
            else if (kind == InfoKind::enum_ || kind == InfoKind::flags)
                simple = !pointer;
            else
                simple = false;
        } else {
            simple = false;
        }
        if (!simple)
            return false;
    }
    return true;
}

// A value converted for a field: its record, value and release, freed on exit.
struct Converted {
    ArgCache *cache = nullptr;
    GIArgument value{};
    MarshalCleanup cleanup{};
    // What the conversion made lives until this object goes out of scope, so field_info_set_value
    // has to finish its copy into the field before it returns.
    ~Converted() {
        if (cleanup.data && cleanup.release_on_success)
            cleanup.release_on_success(cleanup.data);
        arg_cache_free(cache);
    }
    bool convert(GITypeInfo *type, GITransfer transfer, PyObject *object) {
        cache = arg_cache_new(type, nullptr, transfer, FROM_PYTHON, nullptr, -1, -1);
        if (!cache)
            return false;
        // The state and plan are null because no call is under way; the converter gets nothing but
        // its own record and the object.
        if (!cache->from_py(nullptr, nullptr, cache, object, &value, &cleanup)) {
            // A converter may fail without setting an exception. One is set here, since the caller
            // returns null on failure and Python demands an exception with it.
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_TypeError, "Unable to convert argument %R to its C equivalent", object);
            return false;
        }
        // A conversion that reported success but left an exception pending still counts as failed.
        return !PyErr_Occurred();
    }
};

// The field an info object describes, its type, its container and the
// memory of the instance whose field is read or written.
struct FieldPlace {
    // The field and container are borrowed from the info object and stay valid while it does; the
    // type is a reference of its own.
    GIBaseInfo *field;
    InfoRef type;
    GIBaseInfo *container;
    char *memory;

    bool find(PyObject *self, PyObject *instance) {
        field = reinterpret_cast<BaseInfoObject *>(self)->info.get();
        container = gi_base_info_get_container(field);
        memory = instance_memory(container, instance);
        type = InfoRef::steal(gi_field_info_get_type_info(field));
        return memory != nullptr;
    }
};

}  // namespace

PyObject *field_info_get_value(PyObject *self, PyObject *args) {
    PyObject *instance;
    if (!PyArg_ParseTuple(args, "O:FieldInfo.get_value", &instance))
        return nullptr;
    FieldPlace place;
    if (!place.find(self, instance))
        return nullptr;
    GIBaseInfo *field = place.field;
    GITypeInfo *type = place.type.get();
    char *memory = place.memory;
    PyRef result;
    GIArgument value{};
    bool have_value = false;
    // Structs and unions held by value are handled here, because a GIArgument has no room for
    // their contents. Other interface fields, such as enums, fall through to the general read.
    if (!gi_type_info_is_pointer(type) && gi_type_info_get_tag(type) == GI_TYPE_TAG_INTERFACE) {
        if (!(gi_field_info_get_flags(field) & GI_FIELD_IS_READABLE))
            return PyErr_Format(PyExc_RuntimeError, "field is not readable");
        InfoKind kind = gi_info_kind(InfoRef::steal(gi_type_info_get_interface(type)).get());
        if (kind == InfoKind::union_)
            return PyErr_Format(PyExc_NotImplementedError, "getting an union is not supported yet");
        if (kind == InfoKind::struct_) {
            // Points into the instance instead of copying: with the field at offset 16, the value
            // is the address memory + 16. Changes made through the resulting wrapper therefore
            // reach the instance.
            value.v_pointer = memory + gi_field_info_get_offset(field);
            have_value = true;
        }
    }
    if (!have_value && !gi_field_info_get_field(field, memory, &value))
        return PyErr_Format(PyExc_RuntimeError, "unable to get the value");
    gsize length = 0;
    int has_length = gi_type_info_get_tag(type) == GI_TYPE_TAG_ARRAY ? length_of(place.container, type, memory, &length)
                                                                      : 0;
    if (has_length < 0)
        return nullptr;
    // Both conversions run with GI_TRANSFER_NOTHING, as the field goes on owning what was read
    // from it.
    if (has_length)
        result = PyRef::steal(argument_array_to_py_with_cache(type, &value, GI_TRANSFER_NOTHING, length));
    else
        result = PyRef::steal(argument_to_py_with_typeinfo(type, &value, GI_TRANSFER_NOTHING));
    // A struct read in place lives in the instance's memory: the wrapper keeps
    // the instance alive rather than point into freed memory.
    if (result && have_value && PyObject_TypeCheck(result.get(), &StructType)) {
        auto *p = reinterpret_cast<StructObject *>(result.get());
        // A wrapper that frees its own memory does not depend on the instance, and one that
        // already has an owner must keep it: overwriting that reference would lose it.
        if (!p->free_on_dealloc && !p->owner)
            p->owner = Py_NewRef(instance);
    }
    return result.release();
}

// Writes in one of three ways: the bytes of a simple struct are copied into place, an untyped or
// string pointer is stored directly, and the rest goes through gi_field_info_set_field.
PyObject *field_info_set_value(PyObject *self, PyObject *args) {
    PyObject *instance, *object;
    if (!PyArg_ParseTuple(args, "OO:FieldInfo.set_value", &instance, &object))
        return nullptr;
    FieldPlace target;
    if (!target.find(self, instance))
        return nullptr;
    GIBaseInfo *field = target.field;
    GITypeInfo *type = target.type.get();
    char *memory = target.memory;
    GITypeTag tag = gi_type_info_get_tag(type);
    bool pointer = gi_type_info_is_pointer(type);
    char *place = memory + gi_field_info_get_offset(field);
    Converted converted;
    if (!pointer && tag == GI_TYPE_TAG_INTERFACE) {
        if (!(gi_field_info_get_flags(field) & GI_FIELD_IS_WRITABLE))
            return PyErr_Format(PyExc_RuntimeError, "field is not writable");
        InfoRef iface = InfoRef::steal(gi_type_info_get_interface(type));
        InfoKind kind = gi_info_kind(iface.get());
        bool simple = kind == InfoKind::struct_ && struct_is_simple(iface.get());
        gsize size = kind == InfoKind::struct_ ? gi_struct_info_get_size(iface.get()) : 0;
        if (kind == InfoKind::union_)
            return PyErr_Format(PyExc_NotImplementedError, "setting an union is not supported yet");
        if (kind == InfoKind::struct_) {
            if (!simple)
                return PyErr_Format(PyExc_TypeError,
                                    "cannot set a structure which has no well-defined ownership transfer rules");
            // Nothing is transferred, because the bytes are copied out and the source remains with
            // its Python wrapper.
            if (!converted.convert(type, GI_TRANSFER_NOTHING, object))
                return nullptr;
            // A null pointer leaves the field as it was. memmove allows overlap, which occurs when
            // a field is assigned the very view field_info_get_value returned for it.
            if (converted.value.v_pointer)
                memmove(place, converted.value.v_pointer, size);
            Py_RETURN_NONE;
        }
    }
    // A string is converted with full transfer, since the field keeps pointing to it after
    // converted is destroyed. An untyped pointer is stored as given and no ownership moves.
    if (pointer && (tag == GI_TYPE_TAG_VOID || tag == GI_TYPE_TAG_UTF8)) {
        if (!converted.convert(type, tag == GI_TYPE_TAG_VOID ? GI_TRANSFER_NOTHING : GI_TRANSFER_EVERYTHING,
                               object))
            return nullptr;
        memcpy(place, &converted.value.v_pointer, sizeof(gpointer));
        Py_RETURN_NONE;
    }
    // Full transfer again: the field holds the value after this function has returned, so the
    // local cleanup must not be what owns it.
    if (!converted.convert(type, GI_TRANSFER_EVERYTHING, object))
        return nullptr;
    if (!gi_field_info_set_field(field, memory, &converted.value))
        return PyErr_Format(PyExc_RuntimeError, "unable to set value for field");
    Py_RETURN_NONE;
}

}  // namespace gi
