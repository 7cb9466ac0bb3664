// C arrays of scalars and strings, with their length arguments.
#include "call.h"

#include <cstring>

namespace gi {

namespace {

// A range test that relies on the order of GITypeTag: from boolean through the integers, floats
// and GType to the two string tags. Void lies below the range, containers and interfaces above it;
// unichar comes after those, hence its own test.
bool item_supported(GITypeTag tag) {
    return (tag >= GI_TYPE_TAG_BOOLEAN && tag <= GI_TYPE_TAG_FILENAME) || tag == GI_TYPE_TAG_UNICHAR;
}

bool is_string(GITypeTag tag) { return tag == GI_TYPE_TAG_UTF8 || tag == GI_TYPE_TAG_FILENAME; }

ArrayArgCache *as_array(ArgCache *cache) { return static_cast<ArrayArgCache *>(cache); }

// The element count stored into, or read from, the length argument.
void store_length(InvokeState *state, ArrayArgCache *array, Py_ssize_t length) {
    // Arrays without a length argument come through here too, so every caller may store
    // unconditionally.
    if (!array->has_len_arg || !state || !array->len_arg_cache)
        return;
    GIArgument *target = &state->args[array->len_arg_index].arg_value;
    // Clears all eight bytes first, since the cases below may write only one, two or four of them.
    target->v_uint64 = 0;
    switch (array->len_arg_cache->type_tag) {
    case GI_TYPE_TAG_INT8: case GI_TYPE_TAG_UINT8: target->v_uint8 = static_cast<guint8>(length); break;
    case GI_TYPE_TAG_INT16: case GI_TYPE_TAG_UINT16: target->v_uint16 = static_cast<guint16>(length); break;
    case GI_TYPE_TAG_INT32: case GI_TYPE_TAG_UINT32: target->v_uint32 = static_cast<guint32>(length); break;
    default: target->v_int64 = length; break;
    }
}

// Sets a Python error whenever it returns false. The tag decides signedness: the byte 0xFF reads
// as -1 for int8 and is refused below, but as 255 for uint8.
bool read_length(InvokeState *state, ArrayArgCache *array, Py_ssize_t *out) {
    if (!state || !array->len_arg_cache) {
        PyErr_SetString(PyExc_RuntimeError, "array length not available");
        return false;
    }
    GIArgument *source = &state->args[array->len_arg_index].arg_value;
    switch (array->len_arg_cache->type_tag) {
    case GI_TYPE_TAG_INT8: *out = source->v_int8; break;
    case GI_TYPE_TAG_UINT8: *out = source->v_uint8; break;
    case GI_TYPE_TAG_INT16: *out = source->v_int16; break;
    case GI_TYPE_TAG_UINT16: *out = source->v_uint16; break;
    case GI_TYPE_TAG_INT32: *out = source->v_int32; break;
    case GI_TYPE_TAG_UINT32: *out = source->v_uint32; break;
    case GI_TYPE_TAG_INT64: *out = source->v_int64; break;
    case GI_TYPE_TAG_UINT64: *out = static_cast<Py_ssize_t>(source->v_uint64); break;
    default:
        PyErr_Format(PyExc_TypeError, "Unable to marshal %s to gsize",
                     gi_type_tag_to_string(array->len_arg_cache->type_tag));
        return false;
    }
    // Also catches a uint64 above the Py_ssize_t maximum, which the cast above turned negative.
    if (*out < 0) {
        PyErr_SetString(PyExc_ValueError, "negative array length");
        return false;
    }
    return true;
}

// What a cleanup needs to release an array. The length counts the strings to free, not the items:
// it is 0 for scalars and for strings that stay with their owner.
struct StringArray {
    char *data;
    Py_ssize_t length;
};

void free_string_items(char *data, Py_ssize_t length) {
    auto **items = reinterpret_cast<char **>(data);
    for (Py_ssize_t i = 0; i < length; i++)
        g_free(items[i]);
}

// Releases of an array the binding built: the block, or the block and its strings.
void free_block_and_strings(gpointer data) {
    auto *record = static_cast<StringArray *>(data);
    free_string_items(record->data, record->length);
    g_free(record->data);
    g_free(record);
}

// Frees the block as well as the record; used for a bytes copy, which has no strings to release.
void free_record_only(gpointer data) {
    auto *record = static_cast<StringArray *>(data);
    g_free(record->data);
    g_free(record);
}

// For arrays whose block, with any strings in it, now belongs to the callee: only the bookkeeping
// record goes.
void free_record_keep_block(gpointer data) { g_free(data); }

void free_strings_keep_block(gpointer data) {
    auto *record = static_cast<StringArray *>(data);
    free_string_items(record->data, record->length);
    g_free(record);
}

bool from_py_array(InvokeState *state, CallableCache *, ArgCache *cache, PyObject *object,
                   GIArgument *arg, MarshalCleanup *cleanup) {
    ArrayArgCache *array = as_array(cache);
    // None becomes a NULL array of length 0, whatever the fixed size; nothing was allocated, so no
    // cleanup is recorded.
    if (object == Py_None) {
        arg->v_pointer = nullptr;
        store_length(state, array, 0);
        return true;
    }
    ArgCache *item = array->item_cache;
    GITypeTag tag = item->type_tag;
    Py_ssize_t size = array->item_size;
    // Bytes are copied whole instead of item by item. The extra zero byte ends the copy for
    // callees that read it as a string, and is not counted in the length.
    if ((tag == GI_TYPE_TAG_UINT8 || tag == GI_TYPE_TAG_INT8) && PyBytes_Check(object)) {
        Py_ssize_t length = PyBytes_GET_SIZE(object);
        char *block = static_cast<char *>(g_malloc0(static_cast<gsize>(length) + 1));
        memcpy(block, PyBytes_AS_STRING(object), static_cast<size_t>(length));
        arg->v_pointer = block;
        store_length(state, array, length);
        auto *record = g_new0(StringArray, 1);
        *record = {block, 0};
        *cleanup = {record, cache->transfer == GI_TRANSFER_NOTHING ? free_record_only : free_record_keep_block,
                    free_record_only};
        return true;
    }
    // A private tuple: converting an item may run Python code (__index__,
    // __float__) that would otherwise resize the caller's list under us.
    PyRef sequence = PyRef::steal(PySequence_Tuple(object));
    // Any iterable passes, so a str counts as a sequence of its characters. Whatever error the
    // iteration raised is replaced by the TypeError.
    if (!sequence) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "Must be sequence, not %s", Py_TYPE(object)->tp_name);
        return false;
    }
    Py_ssize_t length = PyTuple_GET_SIZE(sequence.get());
    // A negative fixed size means that the type declares none.
    if (array->fixed_size >= 0 && length != array->fixed_size) {
        PyErr_Format(PyExc_ValueError, "Must contain %zd items, not %zd", array->fixed_size, length);
        return false;
    }
    // One zeroed slot more than the items: out-arguments such as an "end"
    // pointer may point just past the last item and be read as a C string.
    Py_ssize_t slots = length + 1;
    // The spare slot doubles as the terminator of a zero-terminated array: three int32 items take
    // 16 bytes, the last four zero.
    char *block = static_cast<char *>(g_malloc0(static_cast<gsize>(slots) * static_cast<gsize>(size)));
    // A NULL item would end a zero-terminated array of strings where C reads it.
    bool items_may_be_null = !(array->is_zero_terminated && is_string(tag));
    for (Py_ssize_t i = 0; i < length; i++) {
        PyObject *item = PyTuple_GET_ITEM(sequence.get(), i);
        GIArgument value{};
        bool ok;
        if (item == Py_None && !items_may_be_null) {
            PyErr_Format(PyExc_TypeError, "Must be string, not %s", Py_TYPE(item)->tp_name);
            ok = false;
        } else {
            // No cleanup is passed for the item: a converted string belongs to this array and is
            // released with g_free, here on failure or later through the record.
            ok = marshal_from_py_basic_type(item, tag, GI_TRANSFER_NOTHING, &value, nullptr);
        }
        // Item i was never stored, so only those before it are freed: a failure at index 2
        // releases strings 0 and 1.
        if (!ok) {
            if (is_string(tag))
                free_string_items(block, i);
            g_free(block);
            prefix_item_error(i);
            return false;
        }
        // Every member of the union starts at its first byte, so copying the item's size takes
        // exactly the member that was set.
        memcpy(block + i * size, &value, static_cast<size_t>(size));
    }
    arg->v_pointer = block;
    store_length(state, array, length);
    auto *record = g_new0(StringArray, 1);
    *record = {block, is_string(tag) ? length : 0};
    // Transfer decides what is left to free after a successful call: everything, the strings
    // alone, or just the record. The other release stays the full one, as the callee then took
    // nothing over.
    GDestroyNotify on_success;
    if (cache->transfer == GI_TRANSFER_NOTHING)
        on_success = free_block_and_strings;
    else if (cache->transfer == GI_TRANSFER_CONTAINER)
        on_success = free_strings_keep_block;  // the callee frees the block only
    else
        on_success = free_record_keep_block;
    *cleanup = {record, on_success, free_block_and_strings};
    return true;
}

PyObject *to_py_array(InvokeState *state, CallableCache *, ArgCache *cache, GIArgument *arg,
                      MarshalCleanup *cleanup) {
    ArrayArgCache *array = as_array(cache);
    char *block = static_cast<char *>(arg->v_pointer);
    GITypeTag tag = array->item_cache->type_tag;
    Py_ssize_t size = array->item_size;
    Py_ssize_t length = 0;
    // The length comes from the first source that applies: fixed size, length argument, then
    // terminator. With none of them the result is empty.
    if (array->fixed_size >= 0) {
        length = block ? array->fixed_size : 0;
    } else if (array->has_len_arg) {
        if (!read_length(state, array, &length))
            return nullptr;
    } else if (array->is_zero_terminated && block) {
        if (is_string(tag)) {
            length = static_cast<Py_ssize_t>(g_strv_length(reinterpret_cast<char **>(block)));
        } else {
            // Sixteen zero bytes cover the widest supported item, which has eight. The int32
            // values 5, 7, 0 give a length of 2.
            static const char zeros[16] = {};
            while (memcmp(block + length * size, zeros, static_cast<size_t>(size)) != 0)
                length++;
        }
    }
    // A NULL array gives an empty result even when the length argument says otherwise.
    if (!block)
        length = 0;
    bool owns_items = cache->transfer == GI_TRANSFER_EVERYTHING && is_string(tag);
    // Recorded before any item is converted, so a conversion that fails still leaves the array to
    // be released. Under container transfer the strings remain the callee's and only the block is
    // freed.
    if (cache->transfer != GI_TRANSFER_NOTHING && block) {
        auto *record = g_new0(StringArray, 1);
        *record = {block, owns_items ? length : 0};
        *cleanup = {record, free_block_and_strings, free_block_and_strings};
    }
    // Only uint8 becomes bytes; int8 gives a list of ints, although bytes are accepted for both on
    // the way in.
    if (tag == GI_TYPE_TAG_UINT8)
        return PyBytes_FromStringAndSize(block ? block : "", length);
    PyRef list = PyRef::steal(PyList_New(length));
    if (!list)
        return nullptr;
    for (Py_ssize_t i = 0; i < length; i++) {
        GIArgument value{};
        memcpy(&value, block + i * size, static_cast<size_t>(size));
        PyObject *item = marshal_to_py_basic_type(&value, tag);
        // The list may be dropped half filled: its deallocation skips slots that are still NULL.
        if (!item)
            return nullptr;
        // Takes over the reference to the item, so there is nothing to release here.
        PyList_SET_ITEM(list.get(), i, item);
    }
    return list.release();
}

}  // namespace

// The bytes one item occupies in a C array. Strings, and any tag not listed, count as one pointer.
Py_ssize_t type_info_size(GITypeInfo *type_info) {
    switch (gi_type_info_get_tag(type_info)) {
    case GI_TYPE_TAG_BOOLEAN: return sizeof(gboolean);
    case GI_TYPE_TAG_INT8: case GI_TYPE_TAG_UINT8: return 1;
    case GI_TYPE_TAG_INT16: case GI_TYPE_TAG_UINT16: return 2;
    case GI_TYPE_TAG_INT32: case GI_TYPE_TAG_UINT32: case GI_TYPE_TAG_UNICHAR: return 4;
    case GI_TYPE_TAG_INT64: case GI_TYPE_TAG_UINT64: return 8;
    case GI_TYPE_TAG_FLOAT: return sizeof(float);
    case GI_TYPE_TAG_DOUBLE: return sizeof(double);
    case GI_TYPE_TAG_GTYPE: return sizeof(GType);
    default: return sizeof(gpointer);
    }
}

// Needs the item cache, array type and direction filled in beforehand. Other array kinds, such as
// GArray, and unsupported items are refused with NotImplementedError, so the marshallers above
// meet only scalars and strings.
bool set_array_marshallers(ArrayArgCache *cache) {
    if (cache->array_type != GI_ARRAY_TYPE_C || !item_supported(cache->item_cache->type_tag)) {
        PyErr_Format(PyExc_NotImplementedError, "arrays of %s are not supported",
                     gi_type_tag_to_string(cache->item_cache->type_tag));
        return false;
    }
    // An argument that goes both ways has both direction bits and gets both marshallers; an unused
    // direction is set to nullptr.
    cache->from_py = (cache->direction & FROM_PYTHON) ? from_py_array : nullptr;
    cache->to_py = (cache->direction & TO_PYTHON) ? to_py_array : nullptr;
    return true;
}

}  // namespace gi
