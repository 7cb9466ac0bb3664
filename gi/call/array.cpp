// Array arguments: C arrays (with a length argument, zero-terminated or of a
// fixed size), GArray, GPtrArray and GByteArray, each element converted by
// its own record.
#include "call/call.h"

#include <cstring>

#include "types/types.h"

namespace gi {

namespace {

// The cast is unchecked, so the record passed in must be that of an array argument.
ArrayArgCache *as_array(ArgCache *cache) { return static_cast<ArrayArgCache *>(cache); }

// Both tags stand for a char pointer that g_free releases, which is why storage_record may give
// such items a GLib free function.
bool is_string(GITypeTag tag) { return tag == GI_TYPE_TAG_UTF8 || tag == GI_TYPE_TAG_FILENAME; }

GArray *as_garray(gpointer data) { return static_cast<GArray *>(data); }
GPtrArray *as_ptr_array(gpointer data) { return static_cast<GPtrArray *>(data); }

// ---- Releases of array storage -----------------------------------------------------

void array_unref(gpointer array) { g_array_unref(as_garray(array)); }

// The elements are released by their own records.
void array_release_without_clear(gpointer array) {
    // Dropping the last reference runs the clear function on each element. Left in place, it would
    // release strings that the elements' records release as well.
    g_array_set_clear_func(as_garray(array), nullptr);
    g_array_unref(as_garray(array));
}

// The callee took the elements' storage.
void array_free_keep_data(gpointer array) {
    // FALSE frees only the GArray wrapper. The data block survives, because its address is what
    // the callee was given and now owns.
    g_array_set_clear_func(as_garray(array), nullptr);
    g_array_free(as_garray(array), FALSE);
}

// Used where no free function was set, so that only the pointer table goes and the pointed-to
// items stay as they are.
void ptr_array_unref(gpointer array) { g_ptr_array_unref(as_ptr_array(array)); }

void ptr_array_release_without_free_func(gpointer array) {
    // storage_record may have set g_free here for strings. It has to go before the unref, or each
    // string would be freed by the array and again by its own record.
    g_ptr_array_set_free_func(as_ptr_array(array), nullptr);
    g_ptr_array_unref(as_ptr_array(array));
}

// A GArray clear function gets the address of the slot, not the string, hence the char **. A
// GPtrArray free function gets the pointer itself, so plain g_free serves there. The slot is
// nulled as it is read, so a second pass over it would free NULL, which does nothing.
void free_string_element(gpointer element) { g_free(std::exchange(*static_cast<char **>(element), nullptr)); }

void unset_gvalue_element(gpointer element) { unset_value(static_cast<GValue *>(element)); }

// ---- Lengths -----------------------------------------------------------------------------

const char *length_tag_name(ArgCache *length) { return gi_type_tag_to_string(length->type_tag); }

// The record of the length argument: its own, or the plan's for a length
// that Python gives.
ArgCache *length_record(ArrayArgCache *array, CallableCache *plan) {
    if (array->len_arg_cache)
        return array->len_arg_cache;
    // The index comes from the type data and the plan may be absent, so both are checked before
    // the plan's vector is indexed.
    if (array->length_from_caller && plan && array->len_arg_index >= 0 &&
        static_cast<size_t>(array->len_arg_index) < plan->args_cache.size())
        return plan->args_cache[array->len_arg_index];
    // Without a record the width is unknown; read_length then takes the length to be an unsigned
    // 32-bit value.
    return nullptr;
}

// Writes the number of items into the length argument, in its width.
bool store_length(InvokeState *state, ArrayArgCache *array, Py_ssize_t length) {
    ArgCache *record = array->len_arg_cache;
    // Nothing to write counts as success: the array has no length argument, there is no state or
    // record to write through, or the caller passes the length as an argument of its own.
    if (!array->has_len_arg || !state || !record || array->length_from_caller)
        return true;
    Py_ssize_t high;
    switch (record->type_tag) {
    case GI_TYPE_TAG_INT8: high = G_MAXINT8; break;
    case GI_TYPE_TAG_UINT8: high = G_MAXUINT8; break;
    case GI_TYPE_TAG_INT16: high = G_MAXINT16; break;
    case GI_TYPE_TAG_UINT16: high = G_MAXUINT16; break;
    case GI_TYPE_TAG_INT32: high = G_MAXINT32; break;
    case GI_TYPE_TAG_UINT32: high = G_MAXUINT32; break;
    // The length is itself a Py_ssize_t, so both 64-bit types can hold any value it takes.
    case GI_TYPE_TAG_INT64:
    case GI_TYPE_TAG_UINT64: high = PY_SSIZE_T_MAX; break;
    default:
        PyErr_Format(PyExc_TypeError, "Unable to marshal C Py_ssize_t %zd to %s", length, length_tag_name(record));
        return false;
    }
    // The check comes before any write, so a length is refused rather than cut short. For example,
    // 300 items with a UINT8 length exceed 255 and raise OverflowError; stored unchecked, the
    // callee would see 44.
    if (length > high) {
        PyErr_Format(PyExc_OverflowError, "Unable to marshal C Py_ssize_t %zd to %s", length, length_tag_name(record));
        return false;
    }
    GIArgument *target = &state->args[array->len_arg_index].arg_value;
    // The slot is expected to hold the count of another array already, so it is compared and not
    // written. If that array had 3 items and this one has 2, written is 3, length is 2, and the
    // call is refused before C can read past the shorter array.
    if (array->length_shared) {
        gsize written = 0;
        if (!argument_to_gsize(target, record->type_tag, &written))
            return false;
        if (written != static_cast<gsize>(length)) {
            PyErr_Format(PyExc_ValueError, "the arrays sharing the length argument %s have %zu and %zd items",
                         record->arg_info ? gi_base_info_get_name(record->arg_info.get()) : "(length)",
                         written, length);
            return false;
        }
        return true;
    }
    // The whole slot is cleared first, since the narrow stores below set only one, two or four of
    // its bytes and would leave old bytes in the rest.
    target->v_uint64 = 0;
    // Signed and unsigned types of one width share a store: the range check above has shown that
    // the value fits, and then the bits are the same.
    switch (record->type_tag) {
    case GI_TYPE_TAG_INT8: case GI_TYPE_TAG_UINT8: target->v_uint8 = static_cast<guint8>(length); break;
    case GI_TYPE_TAG_INT16: case GI_TYPE_TAG_UINT16: target->v_uint16 = static_cast<guint16>(length); break;
    case GI_TYPE_TAG_INT32: case GI_TYPE_TAG_UINT32: target->v_uint32 = static_cast<guint32>(length); break;
    default: target->v_int64 = length; break;
    }
    return true;
}

// Fetches the length from the argument slot that C or the caller filled. On failure a Python error
// is set and *out is left alone; a negative length is refused by argument_to_gsize.
bool read_length(InvokeState *state, CallableCache *plan, ArrayArgCache *array, Py_ssize_t *out) {
    ArgCache *record = length_record(array, plan);
    if (!state || array->len_arg_index < 0 || array->len_arg_index >= state->n_args) {
        PyErr_SetString(PyExc_RuntimeError, "array length not available");
        return false;
    }
    const GIArgument *source = &state->args[array->len_arg_index].arg_value;
    gsize length;
    if (record) {
        if (!argument_to_gsize(source, record->type_tag, &length))
            return false;
    } else {
        length = source->v_uint32;
    }
    // A larger value would turn negative in the Py_ssize_t conversion below.
    if (length > static_cast<gsize>(PY_SSIZE_T_MAX)) {
        PyErr_Format(PyExc_OverflowError, "array length %zu is too large", length);
        return false;
    }
    *out = static_cast<Py_ssize_t>(length);
    return true;
}

// The items before the first one whose bytes are all zero.
Py_ssize_t zero_terminated_length(const char *block, Py_ssize_t size) {
    // For single bytes this is exactly a C string's length. Neither path has an upper bound, so
    // the block must really contain a zeroed item.
    if (size == 1)
        return static_cast<Py_ssize_t>(strlen(block));
    Py_ssize_t n = 0;
    for (const char *item = block;; item += size, n++) {
        Py_ssize_t k = 0;
        // An item ends the array only if all its bytes are zero. With 4-byte items 00 01 00 00 and
        // 00 00 00 00, the first stops at k = 1 and is counted, the second reaches k = 4, and the
        // result is 1.
        while (k < size && item[k] == 0)
            k++;
        if (k == size)
            return n;
    }
}

bool c_array_length(InvokeState *state, CallableCache *plan, ArrayArgCache *array, const char *block,
                    Py_ssize_t *out) {
    *out = 0;
    // The order decides when several apply: a fixed size wins over zero termination, and that over
    // a length argument. A negative fixed_size means there is none. An array with none of the
    // three counts as empty.
    if (array->fixed_size >= 0)
        *out = array->fixed_size;
    else if (array->is_zero_terminated)
        *out = block ? zero_terminated_length(block, array->item_size) : 0;
    else if (array->has_len_arg)
        return read_length(state, plan, array, out);
    return true;
}

// ---- From Python -----------------------------------------------------------------------

// The storage the items are written into: for a C array a GArray that only
// holds the block.
gpointer new_storage(ArrayArgCache *array, Py_ssize_t n) {
    // The cast loses nothing, because from_py_array refuses more than G_MAXUINT32 items before it
    // asks for storage.
    guint count = static_cast<guint>(n);
    if (array->array_type == GI_ARRAY_TYPE_PTR_ARRAY)
        return g_ptr_array_sized_new(count);
    // A C array always ends in one zeroed item more than it holds: an out
    // pointer such as an "end" may point just past the last item and be
    // read as a C string.
    bool terminated = array->array_type == GI_ARRAY_TYPE_C || array->is_zero_terminated;
    // The second argument, TRUE, makes GLib zero the elements it adds. store_item depends on this
    // when it grows the array by one slot without copying anything in.
    GArray *storage = g_array_sized_new(terminated, TRUE, static_cast<guint>(array->item_size), count);
    if (array->item_storage == ItemStorage::gvalue)
        g_array_set_clear_func(storage, unset_gvalue_element);
    return storage;
}

// What the container leaves to release, by array type and transfer; with
// transfer everything the callee's release of the container frees strings.
MarshalCleanup storage_record(ArrayArgCache *array, gpointer storage) {
    // Builds the pair of releases for the container: the first function runs after a successful
    // call, the second after a failed one. A null success release means that the callee now owns
    // the container.
    GITransfer transfer = array->transfer;
    bool strings = transfer == GI_TRANSFER_EVERYTHING && is_string(array->item_cache->type_tag);
    if (array->array_type == GI_ARRAY_TYPE_PTR_ARRAY) {
        if (strings)
            g_ptr_array_set_free_func(as_ptr_array(storage), g_free);
        // On success with transfer nothing, no free function has been set, so the unref drops only
        // the table. On failure the callee took nothing, and the g_free set above is removed
        // because the strings' own records still release them.
        return {storage, transfer == GI_TRANSFER_NOTHING ? ptr_array_unref : nullptr,
                ptr_array_release_without_free_func};
    }
    if (strings)
        g_array_set_clear_func(as_garray(storage), free_string_element);
    // GValue items are copies of the binding's own, unset with the storage
    // whenever the callee did not take them.
    GDestroyNotify failure = array->item_storage == ItemStorage::gvalue ? array_unref : array_release_without_clear;
    // Three outcomes: with transfer nothing the storage is dropped after the call; a C array
    // handed over loses only its GArray wrapper, as the callee holds the bare block; a GArray or
    // GByteArray handed over is left alone, as the callee holds the array itself.
    GDestroyNotify success = nullptr;
    if (transfer == GI_TRANSFER_NOTHING)
        success = array_unref;
    else if (array->array_type == GI_ARRAY_TYPE_C)
        success = array_free_keep_data;
    return {storage, success, failure};
}

// Gives the pointer C receives. For a C array it must be taken after the last item is stored,
// since a GArray that grows may move its data.
gpointer storage_value(ArrayArgCache *array, gpointer storage) {
    if (array->array_type == GI_ARRAY_TYPE_C)
        return as_garray(storage)->data;
    return storage;
}

// Stores one converted item as element i of the storage.
void store_item(ArrayArgCache *array, gpointer storage, Py_ssize_t i, GIArgument *value) {
    // Items are appended, so i must equal the number already stored. Only the GValue case indexes
    // with it.
    if (array->array_type == GI_ARRAY_TYPE_PTR_ARRAY) {
        g_ptr_array_add(as_ptr_array(storage), value->v_pointer);
        return;
    }
    GArray *garray = as_garray(storage);
    switch (array->item_storage) {
    case ItemStorage::pointer:
        // Here the pointer itself is the element, so its address is passed. The record case below
        // passes the pointer's target instead and copies item_size bytes of the struct.
        g_array_append_vals(garray, &value->v_pointer, 1);
        break;
    case ItemStorage::gvalue: {
        // The slot is added first because g_value_init needs zero-filled memory. If the item
        // converted to NULL, the slot simply stays zeroed.
        g_array_set_size(garray, garray->len + 1);
        auto *source = static_cast<GValue *>(value->v_pointer);
        if (source) {
            GValue *target = &g_array_index(garray, GValue, i);
            g_value_init(target, G_VALUE_TYPE(source));
            g_value_copy(source, target);
        }
        break;
    }
    case ItemStorage::record:
        // A NULL struct cannot be stored by value, so it becomes a zeroed element and the
        // following items keep their positions.
        if (value->v_pointer)
            g_array_append_vals(garray, value->v_pointer, 1);
        else
            g_array_set_size(garray, garray->len + 1);
        break;
    case ItemStorage::value:
        // Copies item_size bytes from the start of the union, where every member begins, so one
        // call serves all widths.
        g_array_append_vals(garray, value, 1);
        break;
    }
}

bool is_byte_source(PyObject *object) { return PyBytes_Check(object) || PyByteArray_Check(object); }

// Converts a Python sequence item by item through the item's from_py and copies the results into
// new storage. Each item's release and the container's are gathered in one list, handed out as
// *cleanup on success. On failure the list is run here and *cleanup is left untouched.
bool from_py_array(InvokeState *state, CallableCache *plan, ArgCache *cache, PyObject *object, GIArgument *arg,
                   MarshalCleanup *cleanup) {
    ArrayArgCache *array = as_array(cache);
    // None becomes a NULL array of length 0, even for a fixed size, as that check comes later.
    // Where the length is shared, the other array must be empty too, or store_length refuses the
    // pair.
    if (object == Py_None) {
        arg->v_pointer = nullptr;
        return store_length(state, array, 0);
    }
    ArgCache *item = array->item_cache;
    GITypeTag tag = item->type_tag;
    if (!PySequence_Check(object)) {
        PyErr_Format(PyExc_TypeError, "Must be sequence, not %s", Py_TYPE(object)->tp_name);
        return false;
    }
    // A str passes the sequence test and would be converted one character at a time. Only an array
    // of gunichar wants that.
    if (PyUnicode_Check(object) && tag != GI_TYPE_TAG_UNICHAR) {
        PyErr_SetString(PyExc_TypeError, "Unable to marshal str as an array, use .encode() to convert to bytes");
        return false;
    }
    bool bytes_items = (tag == GI_TYPE_TAG_UINT8 || tag == GI_TYPE_TAG_INT8) && array->item_storage == ItemStorage::value;
    // C reads a bytes object it is only lent in place: an in-argument of a
    // call from Python, which C neither writes nor keeps past the call.
    if (bytes_items && PyBytes_Check(object) && array->array_type == GI_ARRAY_TYPE_C &&
        !array->is_zero_terminated && array->fixed_size < 0 && cache->transfer == GI_TRANSFER_NOTHING &&
        cache->direction == FROM_PYTHON && plan && plan->caller_side == CALLER_PYTHON) {
        // No storage was made, so no cleanup is recorded. The pointer is good only as long as the
        // bytes object lives.
        arg->v_pointer = PyBytes_AS_STRING(object);
        return store_length(state, array, PyBytes_GET_SIZE(object));
    }
    // A private tuple: converting an item may run Python code (__index__,
    // __float__) that would otherwise resize the caller's list under us.
    PyRef sequence;
    // Bytes and bytearray need no tuple when the items are single bytes: they are copied below in
    // one block, with no Python code run in between.
    if (!(bytes_items && is_byte_source(object))) {
        sequence = PyRef::steal(PySequence_Tuple(object));
        if (!sequence)
            return false;
    }
    Py_ssize_t n = sequence ? PyTuple_GET_SIZE(sequence.get()) : PyObject_Length(object);
    if (n < 0)
        return false;
    // GLib counts array elements in a guint, so a larger n would be cut short by the casts that
    // follow.
    if (static_cast<unsigned long long>(n) > G_MAXUINT32) {
        PyErr_SetString(PyExc_ValueError, "too large");
        return false;
    }
    if (array->fixed_size >= 0 && n != array->fixed_size) {
        PyErr_Format(PyExc_ValueError, "Must contain %zd items, not %u", array->fixed_size, static_cast<unsigned>(n));
        return false;
    }
    gpointer storage = new_storage(array, n);
    auto *records = new CleanupList;
    // Room for one record per item and one for the container; a block copied from bytes has only
    // the container.
    records->records.reserve(sequence ? static_cast<size_t>(n) + 1 : 1);
    bool ok = true;
    if (!sequence) {
        const char *bytes = PyBytes_Check(object) ? PyBytes_AS_STRING(object) : PyByteArray_AS_STRING(object);
        g_array_append_vals(as_garray(storage), bytes, static_cast<guint>(n));
    } else {
        // A NULL item would end a C array of strings where C reads it, or be
        // read as a string where the array carries its length.
        bool refuse_none = array->array_type == GI_ARRAY_TYPE_C && is_string(tag);
        for (Py_ssize_t i = 0; ok && i < n; i++) {
            PyObject *value_object = PyTuple_GET_ITEM(sequence.get(), i);
            GIArgument value{};
            MarshalCleanup element{};
            if (value_object == Py_None && refuse_none) {
                PyErr_Format(PyExc_TypeError, "Must be string, not %s", Py_TYPE(value_object)->tp_name);
                ok = false;
            } else {
                ok = item->from_py(state, plan, item, value_object, &value, &element);
            }
            // The record is kept even when the conversion failed, so that whatever it already
            // holds is released with the others.
            records->records.push_back(element);
            if (ok)
                store_item(array, storage, i, &value);
            else
                prefix_item_error(i);
        }
    }
    // Made whether or not the loop succeeded, because the failure path needs it to release the
    // storage. Any clear function for strings is thus set only after all items are in place.
    MarshalCleanup container = storage_record(array, storage);
    records->records.push_back(container);
    // The length is written last, and it can still fail, for instance with 300 items and a UINT8
    // length. The items and storage are then released like after a bad item.
    if (ok)
        ok = store_length(state, array, n);
    if (!ok) {
        cleanup_list_run_on_failure(records);
        return false;
    }
    arg->v_pointer = storage_value(array, storage);
    *cleanup = cleanup_list_record(records);
    return true;
}

// ---- To Python -------------------------------------------------------------------------

// One struct element stored by value. A boxed value is always copied into a
// wrapper of its own (the array is freed, or stays C's); a plain struct in
// storage the binding frees gets a copy the wrapper owns; otherwise the
// wrapper points into C's array.
PyObject *record_item_to_py(InvokeState *state, CallableCache *plan, ArrayArgCache *array, char *element,
                            bool block_ours, MarshalCleanup *record) {
    auto *item = static_cast<InterfaceArgCache *>(array->item_cache);
    // Without a Python type to wrap with, the element goes to the item's ordinary converter at the
    // end.
    if (item->py_type && PyType_Check(item->py_type)) {
        auto *type = reinterpret_cast<PyTypeObject *>(item->py_type);
        if (g_type_is_a(item->g_type, G_TYPE_BOXED))
            return gboxed_wrap(type, item->g_type, element, true, true);
        // G_TYPE_NONE marks a struct with no registered GType, hence no boxed copy function. A
        // byte copy of item_size is made instead, because the array's block is freed after the
        // conversion and the wrapper would otherwise point into it.
        if (block_ours && item->g_type == G_TYPE_NONE && PyType_IsSubtype(type, &StructType))
            return struct_new_for_type(type, g_memdup2(element, static_cast<gsize>(array->item_size)), true);
    }
    GIArgument value{};
    // The converter expects a pointer to a struct, so it is given the element's address inside the
    // array.
    value.v_pointer = element;
    return item->to_py(state, plan, item, &value, record);
}

// Works in two stages: the switch finds the data, the length and the container's release for the
// array type, then the loop converts each element through the item's to_py. The array is released
// through *cleanup and not here, since the items are still read from it during the loop.
PyObject *to_py_array(InvokeState *state, CallableCache *plan, ArgCache *cache, GIArgument *arg,
                      MarshalCleanup *cleanup) {
    ArrayArgCache *array = as_array(cache);
    ArgCache *item = array->item_cache;
    // The binding owns the storage of a caller-allocated array whatever the
    // transfer says: it made it.
    bool block_ours = cache->transfer != GI_TRANSFER_NOTHING || is_caller_allocated(cache);
    // Transfer container makes the block ours but not the items: the block is freed, while what
    // its elements point to stays C's.
    bool items_ours = cache->transfer == GI_TRANSFER_EVERYTHING;
    char *data = nullptr;
    Py_ssize_t length = 0;
    MarshalCleanup container{};
    switch (array->array_type) {
    case GI_ARRAY_TYPE_C:
        data = static_cast<char *>(arg->v_pointer);
        if (!c_array_length(state, plan, array, data, &length))
            return nullptr;
        if (block_ours && data)
            container = {data, g_free, g_free};
        break;
    case GI_ARRAY_TYPE_PTR_ARRAY: {
        GPtrArray *pointers = as_ptr_array(arg->v_pointer);
        if (pointers) {
            data = reinterpret_cast<char *>(pointers->pdata);
            length = pointers->len;
            // The items are released by their own records, never by a free
            // function the callee may have set as well.
            if (block_ours)
                container = {pointers, ptr_array_release_without_free_func, ptr_array_release_without_free_func};
        }
        break;
    }
    // GArray and GByteArray share this branch, as GLib builds a GByteArray on a GArray of one-byte
    // items.
    default: {
        GArray *garray = as_garray(arg->v_pointer);
        if (garray) {
            // The loop steps by item_size, so an array made with another element size would be
            // read at wrong offsets.
            if (g_array_get_element_size(garray) != static_cast<guint>(array->item_size)) {
                PyErr_Format(PyExc_TypeError, "array items are %u bytes, not %zd", g_array_get_element_size(garray),
                             array->item_size);
                return nullptr;
            }
            data = garray->data;
            length = garray->len;
            if (block_ours)
                container = {garray, array_release_without_clear, array_release_without_clear};
        }
        break;
    }
    }
    // Unsigned bytes become a bytes object in one copy, while signed ones become a list of ints.
    // For NULL data the length is ignored and the result is empty, even if the length argument
    // says 5.
    if (item->type_tag == GI_TYPE_TAG_UINT8 && array->item_storage == ItemStorage::value) {
        *cleanup = container;
        return PyBytes_FromStringAndSize(data ? data : "", data ? length : 0);
    }
    // A NULL array gives an empty list and not None. A GPtrArray that has not yet allocated its
    // table also ends here, and its container is still released.
    if (!data) {
        *cleanup = container;
        return PyList_New(0);
    }
    PyRef list = PyRef::steal(PyList_New(length));
    if (!list) {
        *cleanup = container;
        return nullptr;
    }
    auto *records = new CleanupList;
    // The list is handed out through *cleanup before the loop, so a return from here on only has
    // to add its remaining records. The container's is added on each of those paths.
    records->records.reserve(static_cast<size_t>(length) + 1);
    *cleanup = cleanup_list_record(records);
    Py_ssize_t size = array->item_size;
    bool pointers = array->array_type == GI_ARRAY_TYPE_PTR_ARRAY || array->item_storage == ItemStorage::pointer;
    if (pointers && array->array_type != GI_ARRAY_TYPE_PTR_ARRAY && size != static_cast<Py_ssize_t>(sizeof(gpointer))) {
        records->records.push_back(container);
        return PyErr_Format(PyExc_TypeError, "Array type is assumed to be a pointer, but item size is %lu bytes",
                            static_cast<unsigned long>(size));
    }
    // A GPtrArray holds pointers whatever item_size says, so the step is a pointer's size: on a
    // 64-bit platform item 2 lies at data + 16.
    if (pointers)
        size = sizeof(gpointer);
    for (Py_ssize_t i = 0; i < length; i++) {
        char *element = data + i * size;
        MarshalCleanup record{};
        PyObject *object;
        // A struct behind a pointer does not come here: the pointer is loaded below and goes to
        // the item's converter like any other value.
        if (array->item_storage == ItemStorage::record && !pointers) {
            object = record_item_to_py(state, plan, array, element, block_ours, &record);
        } else {
            GIArgument value{};
            // A GValue is passed by address because it is too large for the argument union. Other
            // items are copied into the zeroed union, so a narrow value leaves no stray bytes
            // beside it.
            if (array->item_storage == ItemStorage::gvalue && !pointers)
                value.v_pointer = element;
            else
                memcpy(&value, element, static_cast<size_t>(size));
            object = item->to_py(state, plan, item, &value, &record);
            // A GValue handed over inside the array: its contents go with it.
            if (object && items_ours && array->item_storage == ItemStorage::gvalue && !pointers)
                unset_value(reinterpret_cast<GValue *>(element));
        }
        // Recorded before the result is checked, so a failed conversion does not lose its release.
        records->records.push_back(record);
        if (!object) {
            records->records.push_back(container);
            return nullptr;
        }
        // The list takes over the reference. Slots not yet filled are NULL, which the list's
        // destructor accepts if a later item fails.
        PyList_SET_ITEM(list.get(), i, object);
    }
    records->records.push_back(container);
    return list.release();
}

// Chooses how one element lies in the array's block, which decides how store_item writes it and
// to_py_array reads it. The pointer flag is tested first, so an array of struct pointers is never
// taken for one of inline structs.
ItemStorage item_storage_of(ArgCache *item, GIBaseInfo *iface) {
    if (item->is_pointer)
        return ItemStorage::pointer;
    // No interface info means a basic type. The cast below relies on this test, as only interface
    // items have an InterfaceArgCache.
    if (!iface)
        return ItemStorage::value;
    switch (gi_info_kind(iface)) {
    case InfoKind::struct_:
    case InfoKind::union_:
        return static_cast<InterfaceArgCache *>(item)->g_type == G_TYPE_VALUE ? ItemStorage::gvalue
                                                                             : ItemStorage::record;
    case InfoKind::enum_:
    case InfoKind::flags:
        return ItemStorage::value;
    // Objects and interfaces are held by reference even when the type data does not flag a
    // pointer.
    default:
        return ItemStorage::pointer;
    }
}

}  // namespace

// Reads the one union member that matches the tag, since the other bytes need not be set. On
// failure a Python error is set and *out is unchanged.
bool argument_to_gsize(const GIArgument *arg, GITypeTag tag, gsize *out) {
    gint64 value;
    switch (tag) {
    case GI_TYPE_TAG_INT8: value = arg->v_int8; break;
    case GI_TYPE_TAG_INT16: value = arg->v_int16; break;
    case GI_TYPE_TAG_INT32: value = arg->v_int32; break;
    case GI_TYPE_TAG_INT64: value = arg->v_int64; break;
    case GI_TYPE_TAG_UINT8: *out = arg->v_uint8; return true;
    case GI_TYPE_TAG_UINT16: *out = arg->v_uint16; return true;
    case GI_TYPE_TAG_UINT32:
    case GI_TYPE_TAG_UNICHAR: *out = arg->v_uint32; return true;
    case GI_TYPE_TAG_UINT64: *out = arg->v_uint64; return true;
    default:
        PyErr_Format(PyExc_TypeError, "Unable to marshal %s to gsize", gi_type_tag_to_string(tag));
        return false;
    }
    // Only signed types get here. The byte 0xFF read as INT8 is -1 and is refused, while as UINT8
    // it has already been returned as 255; cast unchecked, -1 would become a huge length.
    if (value < 0) {
        PyErr_Format(PyExc_ValueError, "negative array length %lld", static_cast<long long>(value));
        return false;
    }
    *out = static_cast<gsize>(value);
    return true;
}

// Gives the bytes one element takes up inside an array. Strings, nested containers and other tags
// not listed count as pointers.
Py_ssize_t type_info_size(GITypeInfo *type_info) {
    GITypeTag tag = gi_type_info_get_tag(type_info);
    switch (tag) {
    case GI_TYPE_TAG_BOOLEAN: return sizeof(gboolean);
    case GI_TYPE_TAG_INT8: case GI_TYPE_TAG_UINT8: return 1;
    case GI_TYPE_TAG_INT16: case GI_TYPE_TAG_UINT16: return 2;
    case GI_TYPE_TAG_INT32: case GI_TYPE_TAG_UINT32: case GI_TYPE_TAG_UNICHAR: return 4;
    case GI_TYPE_TAG_INT64: case GI_TYPE_TAG_UINT64: return 8;
    case GI_TYPE_TAG_FLOAT: return sizeof(float);
    case GI_TYPE_TAG_DOUBLE: return sizeof(double);
    case GI_TYPE_TAG_GTYPE: return sizeof(GType);
    case GI_TYPE_TAG_INTERFACE: break;
    default: return sizeof(gpointer);
    }
    // An array of pointers to structs steps by the pointer's size, so this is settled before the
    // struct's own size is asked for.
    if (gi_type_info_is_pointer(type_info))
        return sizeof(gpointer);
    InfoRef iface = InfoRef::steal(gi_type_info_get_interface(type_info));
    switch (gi_info_kind(iface.get())) {
    case InfoKind::struct_: return static_cast<Py_ssize_t>(gi_struct_info_get_size(iface.get()));
    case InfoKind::union_: return static_cast<Py_ssize_t>(gi_union_info_get_size(iface.get()));
    case InfoKind::enum_:
    case InfoKind::flags: {
        GITypeTag storage = gi_enum_info_get_storage_type(iface.get());
        switch (storage) {
        case GI_TYPE_TAG_INT8: case GI_TYPE_TAG_UINT8: return 1;
        case GI_TYPE_TAG_INT16: case GI_TYPE_TAG_UINT16: return 2;
        case GI_TYPE_TAG_BOOLEAN: case GI_TYPE_TAG_INT32: case GI_TYPE_TAG_UINT32: case GI_TYPE_TAG_FLOAT:
        case GI_TYPE_TAG_UNICHAR: return 4;
        case GI_TYPE_TAG_INT64: case GI_TYPE_TAG_UINT64: case GI_TYPE_TAG_DOUBLE: case GI_TYPE_TAG_GTYPE: return 8;
        default:
            PyErr_Format(PyExc_TypeError, "Unable to know the size (assuming %s is not a pointer)",
                         gi_type_tag_to_string(storage));
            // Zero with a Python error set means that the size is unknown; set_array_marshallers
            // refuses such an item size.
            return 0;
        }
    }
    default: return sizeof(gpointer);
    }
}

// Completes an array record whose item_cache, item_size and direction are already set. It returns
// false with a Python error if the items cannot be converted in a wanted direction.
bool set_array_marshallers(ArrayArgCache *cache) {
    ArgCache *item = cache->item_cache;
    InfoRef iface;
    if (item->type_tag == GI_TYPE_TAG_INTERFACE && item->type_info) {
        iface = InfoRef::steal(gi_type_info_get_interface(item->type_info.get()));
        if (gi_info_kind(iface.get()) == InfoKind::callback) {
            PyErr_SetString(PyExc_NotImplementedError, "arrays of callbacks are not supported");
            return false;
        }
    }
    if (cache->item_size <= 0) {
        // An error that the size lookup has already set is more exact, so it is kept.
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_TypeError, "array items of no known size");
        return false;
    }
    cache->item_storage = item_storage_of(item, iface.get());
    // The direction is a set of bits. An argument that goes both ways has both, and its items then
    // need both converters.
    if ((cache->direction & FROM_PYTHON) && !item->from_py) {
        PyErr_Format(PyExc_NotImplementedError, "arrays of %s are not supported", gi_type_tag_to_string(item->type_tag));
        return false;
    }
    if ((cache->direction & TO_PYTHON) && !item->to_py) {
        PyErr_Format(PyExc_NotImplementedError, "arrays of %s are not supported", gi_type_tag_to_string(item->type_tag));
        return false;
    }
    cache->from_py = (cache->direction & FROM_PYTHON) ? from_py_array : nullptr;
    cache->to_py = (cache->direction & TO_PYTHON) ? to_py_array : nullptr;
    return true;
}

// Converts a single array outside a call by building a temporary record and a one-argument state
// around it, then running the same to_py that calls use.
PyObject *argument_array_to_py_with_cache(GITypeInfo *type_info, GIArgument *arg, GITransfer transfer,
                                          gsize length) {
    ArgCache *cache = arg_cache_new(type_info, nullptr, transfer, TO_PYTHON, nullptr, -1, -1);
    if (!cache)
        return nullptr;
    auto *array = as_array(cache);
    // The length travels as argument 0 of a state of its own.
    ArgCache length_record{};
    length_record.type_tag = GI_TYPE_TAG_UINT64;
    InvokeArg slot{};
    slot.arg_value.v_uint64 = length;
    InvokeState state{};
    state.args = &slot;
    state.n_args = 1;
    array->has_len_arg = true;
    array->len_arg_index = 0;
    array->len_arg_cache = &length_record;
    // c_array_length looks at the fixed size and zero termination before the length argument, so
    // both are switched off to make the given length count. A GArray or GPtrArray still uses its
    // own length.
    array->fixed_size = -1;
    array->is_zero_terminated = false;
    MarshalCleanup cleanup{};
    PyObject *result = cache->to_py(&state, nullptr, cache, arg, &cleanup);
    // With no call to finish, the release that the invoker would run is picked and run here, once
    // the result no longer needs the array.
    GDestroyNotify release = result ? cleanup.release_on_success : cleanup.release_on_failure;
    if (release && cleanup.data)
        release(cleanup.data);
    // The length record lives on this function's stack, so the cache must not still point to it
    // when it is freed.
    array->len_arg_cache = nullptr;
    arg_cache_free(cache);
    return result;
}

// Makes the storage for an array that the callee fills. *pending holds a release for failure only;
// after success to_py_array sees that the array is caller-allocated and releases it whatever the
// transfer.
gpointer array_caller_alloc(ArrayArgCache *array, CallableCache *plan, InvokeState *state,
                            MarshalCleanup *pending) {
    gsize size = static_cast<gsize>(array->item_size);
    switch (array->array_type) {
    case GI_ARRAY_TYPE_C: {
        Py_ssize_t n = array->fixed_size;
        if (n < 0 && array->length_from_caller && !read_length(state, plan, array, &n))
            return nullptr;
        // With neither a fixed size nor a length from the caller, the result is NULL without a
        // Python error, unlike the failures around it, so the caller has to tell the two apart.
        if (n < 0)
            return nullptr;
        // One zeroed item more, as for arrays made from Python.
        gpointer block = g_try_malloc0_n(static_cast<gsize>(n) + 1, size);
        // At least one item of non-zero size is requested, so NULL means that memory ran out or
        // the product overflowed. A fixed size of 4 with 8-byte items asks for 5 * 8 = 40 bytes.
        if (!block) {
            PyErr_NoMemory();
            return nullptr;
        }
        *pending = {block, nullptr, g_free};
        return block;
    }
    case GI_ARRAY_TYPE_PTR_ARRAY: {
        GPtrArray *pointers = g_ptr_array_new();
        *pending = {pointers, nullptr, ptr_array_unref};
        return pointers;
    }
    default: {
        // The element size is the record's item_size, which to_py_array later compares with the
        // array's own.
        GArray *garray = g_array_new(TRUE, TRUE, static_cast<guint>(size));
        *pending = {garray, nullptr, array_unref};
        return garray;
    }
    }
}

}  // namespace gi
