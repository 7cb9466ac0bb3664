// GList, GSList and GHashTable arguments: elements travel as pointer-sized
// values, each converted by its own record.
#include "call/call.h"

#include <vector>

namespace gi {

// Puts the prefix in front of the pending exception's message by raising a new exception of the
// same type. Nested containers build up a path this way: a failure at item 0 of an inner list that
// is item 1 of the outer one reads "Item 1: Item 0: ...", because the outer converter adds its
// prefix last. With no exception pending, nothing happens.
void prefix_error_message(const char *prefix) {
    PyRef exception = PyRef::steal(PyErr_GetRaisedException());
    if (!exception)
        return;
    PyRef args = PyRef::steal(PyObject_GetAttrString(exception.get(), "args"));
    // Only a single argument that is a plain str qualifies: the new exception is built from the
    // text alone, so further arguments would be lost, and %U needs a str object.
    if (args && PyTuple_Check(args.get()) && PyTuple_GET_SIZE(args.get()) == 1 &&
        PyUnicode_CheckExact(PyTuple_GET_ITEM(args.get(), 0))) {
        PyRef text = PyRef::steal(PyUnicode_FromFormat("%s%U", prefix, PyTuple_GET_ITEM(args.get(), 0)));
        if (text) {
            PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exception.get())), text.get());
            return;
        }
    }
    // A message that cannot be prefixed: the error goes on as it was.
    PyErr_Clear();
    // PyErr_SetRaisedException takes over the reference, so it has to be released from the PyRef
    // first.
    PyErr_SetRaisedException(exception.release());
}

void prefix_item_error(Py_ssize_t index) {
    char prefix[32];
    // The longest index has 19 digits, which makes 5 + 19 + 2 characters and a terminator, 27 of
    // the 32 bytes.
    g_snprintf(prefix, sizeof prefix, "Item %zd: ", index);
    prefix_error_message(prefix);
}

namespace {

// Records run in the order they were added. The converters append the record of the nodes or the
// table last, so the elements are released before their container. A null function means that
// nothing is to be released for that outcome. The list itself is deleted too, so it can be run
// only once.
void run_all(gpointer data, bool success) {
    auto *list = static_cast<CleanupList *>(data);
    for (MarshalCleanup &record : list->records) {
        GDestroyNotify release = success ? record.release_on_success : record.release_on_failure;
        if (release && record.data)
            release(record.data);
    }
    delete list;
}

}  // namespace

void cleanup_list_run_on_success(gpointer list) { run_all(list, true); }
void cleanup_list_run_on_failure(gpointer list) { run_all(list, false); }

namespace {

// Which tag decides how an element is packed: an enum's storage type.
GITypeTag pack_tag_of(ArgCache *item) {
    if (item->type_tag != GI_TYPE_TAG_INTERFACE || !item->type_info)
        return item->type_tag;
    // Flags take this path as well, as their info type derives from the enum one. Other interfaces
    // keep the INTERFACE tag, which pack and unpack leave as a plain pointer.
    InfoRef iface = InfoRef::steal(gi_type_info_get_interface(item->type_info.get()));
    return gi_is_enum_info(iface.get()) ? gi_enum_info_get_storage_type(iface.get())
                                        : GI_TYPE_TAG_INTERFACE;
}

// Signed values are sign-extended and unsigned ones zero-extended to pointer width. An int8 of -1
// sets every bit of the pointer, while a uint8 of 255 gives 0xFF; unpack casts both back to 8 bits
// and gets -1 and 255 again. The extension matters for hash keys, which are compared as whole
// pointers when they are not strings.
gpointer pack(GIArgument *value, GITypeTag tag) {
    switch (tag) {
    case GI_TYPE_TAG_INT8: return GINT_TO_POINTER(static_cast<gintptr>(value->v_int8));
    case GI_TYPE_TAG_UINT8: return GUINT_TO_POINTER(static_cast<guintptr>(value->v_uint8));
    case GI_TYPE_TAG_INT16: return reinterpret_cast<gpointer>(static_cast<gintptr>(value->v_int16));
    case GI_TYPE_TAG_UINT16: return reinterpret_cast<gpointer>(static_cast<guintptr>(value->v_uint16));
    case GI_TYPE_TAG_INT32: return reinterpret_cast<gpointer>(static_cast<gintptr>(value->v_int32));
    case GI_TYPE_TAG_UINT32:
    case GI_TYPE_TAG_UNICHAR: return reinterpret_cast<gpointer>(static_cast<guintptr>(value->v_uint32));
    case GI_TYPE_TAG_INT64: return reinterpret_cast<gpointer>(static_cast<gintptr>(value->v_int64));
    case GI_TYPE_TAG_UINT64: return reinterpret_cast<gpointer>(static_cast<guintptr>(value->v_uint64));
    default: return value->v_pointer;
    }
}

// The reverse of pack. 64-bit elements keep all their bits: reading back
// only the low 32 would cut them.
void unpack(GIArgument *value, GITypeTag tag) {
    // The members of a GIArgument share storage, so the whole pointer is read before a narrower
    // member is written over it.
    auto raw = reinterpret_cast<guintptr>(value->v_pointer);
    switch (tag) {
    case GI_TYPE_TAG_INT8: value->v_int8 = static_cast<gint8>(raw); break;
    case GI_TYPE_TAG_UINT8: value->v_uint8 = static_cast<guint8>(raw); break;
    case GI_TYPE_TAG_INT16: value->v_int16 = static_cast<gint16>(raw); break;
    case GI_TYPE_TAG_UINT16: value->v_uint16 = static_cast<guint16>(raw); break;
    case GI_TYPE_TAG_INT32: value->v_int32 = static_cast<gint32>(raw); break;
    case GI_TYPE_TAG_UINT32:
    case GI_TYPE_TAG_UNICHAR: value->v_uint32 = static_cast<guint32>(raw); break;
    case GI_TYPE_TAG_INT64: value->v_int64 = static_cast<gint64>(raw); break;
    case GI_TYPE_TAG_UINT64: value->v_uint64 = static_cast<guint64>(raw); break;
    default: break;
    }
}

// Containers are pointers, and travel as elements through their own records.
bool packable(GITypeTag tag) {
    switch (tag) {
    case GI_TYPE_TAG_VOID: case GI_TYPE_TAG_BOOLEAN: case GI_TYPE_TAG_FLOAT: case GI_TYPE_TAG_DOUBLE:
    case GI_TYPE_TAG_ERROR:
        return false;
    default:
        return true;
    }
}

// Serves both GList and GSList; the converters pick the node type from type_tag on each call.
struct ListArgCache : ArrayArgCache {
    GITypeTag pack_tag;
};

struct HashArgCache : ArgCache {
    ArgCache *key_cache;
    ArgCache *value_cache;
    // Storage tags for pack and unpack. They can differ from the type_tag of the key and value
    // caches, which for an enum stays INTERFACE.
    GITypeTag key_tag, value_tag;
};

// The cache is deleted through its derived type, the one it was allocated as, after the element
// cache it owns.
void list_destroy(ArgCache *cache) {
    auto *list = static_cast<ListArgCache *>(cache);
    arg_cache_free(list->item_cache);
    delete list;
}

void hash_destroy(ArgCache *cache) {
    auto *hash = static_cast<HashArgCache *>(cache);
    arg_cache_free(hash->key_cache);
    arg_cache_free(hash->value_cache);
    delete hash;
}

// Frees the nodes only; the elements are released by their own records.
void free_glist(gpointer list) { g_list_free(static_cast<GList *>(list)); }
void free_gslist(gpointer list) { g_slist_free(static_cast<GSList *>(list)); }
void unref_table(gpointer table) { g_hash_table_unref(static_cast<GHashTable *>(table)); }
void unref_inner_table(gpointer table) {  // None for an inner table is NULL
    if (table)
        g_hash_table_unref(static_cast<GHashTable *>(table));
}
// Stealing empties the table without calling its destroy functions. On failure each entry is
// released by its own records, so a plain unref would release the strings and inner tables a
// second time. The entries may already be freed by then, which is harmless because stealing does
// not look at the keys.
void steal_and_unref_table(gpointer table) {
    g_hash_table_steal_all(static_cast<GHashTable *>(table));
    g_hash_table_unref(static_cast<GHashTable *>(table));
}

bool is_string(GITypeTag tag) { return tag == GI_TYPE_TAG_UTF8 || tag == GI_TYPE_TAG_FILENAME; }

// Keys and values a table made from Python owns through its destroy
// functions, as C code builds such tables: strings and inner tables.
GDestroyNotify table_entry_destroy(GITypeTag tag) {
    if (is_string(tag))
        return g_free;
    if (tag == GI_TYPE_TAG_GHASH)
        return unref_inner_table;
    // Numbers need no release, and other pointers, inner lists among them, are left to their own
    // records.
    return nullptr;
}

// An element record a table's entry does not need: the table releases its
// own entries. An inner container's record list goes without running.
void discard_cleanup(MarshalCleanup *cleanup) {
    // A record that holds a list of further records is recognised by its success function. The
    // recursion drops the bookkeeping at every depth but releases none of the data it points to.
    // The record is emptied at the end, so the caller can use it again.
    if (cleanup->data && cleanup->release_on_success == cleanup_list_run_on_success) {
        auto *list = static_cast<CleanupList *>(cleanup->data);
        for (MarshalCleanup &record : list->records)
            discard_cleanup(&record);
        delete list;
    }
    *cleanup = {};
}

// Builds the C list and leaves in cleanup one record per element, followed by one for the nodes.
// The records are handed to cleanup before the first conversion, so a failure half way still
// leaves the finished elements reachable for release. None becomes NULL, the empty list, with no
// record.
bool from_py_list(InvokeState *state, CallableCache *plan, ArgCache *cache, PyObject *object,
                  GIArgument *arg, MarshalCleanup *cleanup) {
    auto *list_cache = static_cast<ListArgCache *>(cache);
    bool singly = cache->type_tag == GI_TYPE_TAG_GSLIST;
    if (object == Py_None) {
        arg->v_pointer = nullptr;
        return true;
    }
    if (!PySequence_Check(object)) {
        PyErr_Format(PyExc_TypeError, "Must be sequence, not %s", Py_TYPE(object)->tp_name);
        return false;
    }
    Py_ssize_t n = PySequence_Size(object);
    if (n < 0)
        return false;
    // GLib counts list elements in a guint, so a longer sequence could not be measured correctly.
    if (static_cast<unsigned long long>(n) > G_MAXUINT32) {
        PyErr_SetString(PyExc_ValueError, "too large");
        return false;
    }
    auto *records = new CleanupList;
    records->records.reserve(static_cast<size_t>(n) + 1);
    *cleanup = cleanup_list_record(records);
    gpointer list = nullptr;
    for (Py_ssize_t i = 0; i < n; i++) {
        PyRef item = PyRef::steal(PySequence_GetItem(object, i));
        GIArgument value{};
        MarshalCleanup element{};
        bool ok = item && list_cache->item_cache->from_py(state, plan, list_cache->item_cache,
                                                          item.get(), &value, &element);
        if (!ok) {
            // A failed element can still own something: a nested container fills its record before
            // it converts its items. The nodes, however, are freed right here, as their record is
            // added only after the loop.
            records->records.push_back(element);
            if (singly)
                g_slist_free(static_cast<GSList *>(list));
            else
                g_list_free(static_cast<GList *>(list));
            prefix_item_error(i);
            return false;
        }
        records->records.push_back(element);
        gpointer packed = pack(&value, list_cache->pack_tag);
        // Prepending takes constant time, whereas appending would walk the list for each element.
        // Items a, b, c are linked as c, b, a and put in order by the reverse below.
        list = singly ? static_cast<gpointer>(g_slist_prepend(static_cast<GSList *>(list), packed))
                      : static_cast<gpointer>(g_list_prepend(static_cast<GList *>(list), packed));
    }
    list = singly ? static_cast<gpointer>(g_slist_reverse(static_cast<GSList *>(list)))
                  : static_cast<gpointer>(g_list_reverse(static_cast<GList *>(list)));
    arg->v_pointer = list;
    GDestroyNotify release = singly ? free_gslist : free_glist;
    // With transfer nothing the nodes are still ours after a successful call and are freed then.
    // With any other transfer the callee has taken them, so they are freed only on failure.
    records->records.push_back({list, cache->transfer == GI_TRANSFER_NOTHING ? release : nullptr, release});
    return true;
}

// Converts a C list to a Python list. NULL is the valid empty list in GLib and gives [], not None.
PyObject *to_py_list(InvokeState *state, CallableCache *plan, ArgCache *cache, GIArgument *arg,
                     MarshalCleanup *cleanup) {
    auto *list_cache = static_cast<ListArgCache *>(cache);
    bool singly = cache->type_tag == GI_TYPE_TAG_GSLIST;
    gpointer list = arg->v_pointer;
    guint count = singly ? g_slist_length(static_cast<GSList *>(list))
                         : g_list_length(static_cast<GList *>(list));
    PyRef result = PyRef::steal(PyList_New(count));
    if (!result)
        return nullptr;
    auto *records = new CleanupList;
    records->records.reserve(count + 1);
    guint i = 0;
    for (gpointer node = list; node; ++i) {
        GIArgument value{};
        value.v_pointer = singly ? static_cast<GSList *>(node)->data : static_cast<GList *>(node)->data;
        node = singly ? static_cast<gpointer>(static_cast<GSList *>(node)->next)
                      : static_cast<gpointer>(static_cast<GList *>(node)->next);
        unpack(&value, list_cache->pack_tag);
        MarshalCleanup element{};
        PyObject *item = list_cache->item_cache->to_py(state, plan, list_cache->item_cache, &value, &element);
        records->records.push_back(element);
        if (!item)
            break;
        // The macro takes over the reference to item. After a failure the slots not yet filled
        // stay NULL, which the list accepts when it is destroyed.
        PyList_SET_ITEM(result.get(), i, item);
    }
    GDestroyNotify release = cache->transfer == GI_TRANSFER_NOTHING ? nullptr
                             : singly ? free_gslist : free_glist;
    records->records.push_back({list, release, release});
    // On a failure too: what the items converted so far and the list own
    // goes with the call's other out values.
    *cleanup = cleanup_list_record(records);
    // A break skips the increment, so i is the index of the failed item: with 3 elements and the
    // second failing, i is 1 and the message starts with "Item 1: ". After a full walk i equals
    // count.
    if (i < count) {
        prefix_item_error(static_cast<Py_ssize_t>(i));
        return nullptr;
    }
    return result.release();
}

// The key and value records of entry i: released on success as on failure
// once no container holds the entry.
void release_always(CleanupList *records, size_t entry) {
    for (size_t k = 2 * entry; k < 2 * entry + 2; k++) {
        MarshalCleanup &record = records->records[k];
        record.release_on_success = record.release_on_failure;
    }
}

// Builds a GHashTable from any object with keys and values. Strings and inner tables in it have
// two possible owners, the table's destroy functions and the entry records, and the code must let
// only one of them act for each outcome. None becomes NULL.
bool from_py_hash(InvokeState *state, CallableCache *plan, ArgCache *cache, PyObject *object,
                  GIArgument *arg, MarshalCleanup *cleanup) {
    auto *hash = static_cast<HashArgCache *>(cache);
    if (object == Py_None) {
        arg->v_pointer = nullptr;
        return true;
    }
    PyRef keys = PyRef::steal(PyMapping_Keys(object));
    if (!keys) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "Must be mapping, not %s", Py_TYPE(object)->tp_name);
        return false;
    }
    Py_ssize_t n = PyMapping_Size(object);
    if (n < 0)
        return false;
    if (static_cast<unsigned long long>(n) > G_MAXUINT32) {
        PyErr_SetString(PyExc_ValueError, "too large");
        return false;
    }
    PyRef values = PyRef::steal(PyMapping_Values(object));
    if (!values)
        return false;
    // PyList_GET_ITEM does not check bounds, and the three calls above may run Python code that
    // changes the mapping, so both lists must hold at least n items before the loop.
    if (PyList_GET_SIZE(keys.get()) < n || PyList_GET_SIZE(values.get()) < n) {
        PyErr_SetString(PyExc_RuntimeError, "mapping changed size during conversion");
        return false;
    }
    auto *records = new CleanupList;
    records->records.reserve(2 * static_cast<size_t>(n) + 1);
    *cleanup = cleanup_list_record(records);
    bool string_keys = is_string(hash->key_cache->type_tag);
    // Strings are hashed and compared by content. For other keys the null functions select GLib's
    // direct hashing, where the packed pointer value itself is the key.
    GHashTable *table = g_hash_table_new_full(string_keys ? g_str_hash : nullptr,
                                              string_keys ? g_str_equal : nullptr,
                                              table_entry_destroy(hash->key_cache->type_tag),
                                              table_entry_destroy(hash->value_cache->type_tag));
    std::vector<gpointer> packed_keys;  // by entry
    packed_keys.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; i++) {
        GIArgument key{}, value{};
        MarshalCleanup key_record{}, value_record{};
        bool ok = hash->key_cache->from_py(state, plan, hash->key_cache, PyList_GET_ITEM(keys.get(), i),
                                           &key, &key_record);
        records->records.push_back(key_record);
        ok = ok && hash->value_cache->from_py(state, plan, hash->value_cache,
                                              PyList_GET_ITEM(values.get(), i), &value, &value_record);
        // Added even when the key failed and this record is empty, to keep two records per entry.
        records->records.push_back(value_record);
        if (!ok) {
            // No record for the table exists yet, so it is dropped here, without touching the
            // entries that the records will release.
            steal_and_unref_table(table);
            prefix_item_error(i);
            return false;
        }
        gpointer packed_key = pack(&key, hash->key_tag);
        gpointer old_key, old_value;
        // Two keys that are one in C (a mapping whose keys() repeats one, say):
        // the later entry wins, and the earlier one, out of the table now, is
        // released by its own records whatever happens; the table's destroy
        // functions never see it.
        if (g_hash_table_steal_extended(table, packed_key, &old_key, &old_value)) {
            // packed_keys has one element per finished entry, so j is also the entry number.
            // Searching from the end finds the entry that was in the table: for integer keys 5, 5,
            // 5 the third round must find entry 1, as entry 0 was already replaced in the second
            // round.
            for (size_t j = packed_keys.size(); j-- > 0;) {
                if (packed_keys[j] == old_key) {
                    release_always(records, j);
                    break;
                }
            }
        }
        packed_keys.push_back(packed_key);
        // The key is certain to be absent now. Had an equal one remained, g_hash_table_insert
        // would have kept the old key and destroyed the new one, which its own record also covers.
        g_hash_table_insert(table, packed_key, pack(&value, hash->value_tag));
    }
    arg->v_pointer = table;
    // On success with transfer nothing, a normal unref lets the destroy functions release the
    // entries. With any other transfer the callee owns the table. On failure the entries belong to
    // their records, so the table is emptied first.
    records->records.push_back({table, cache->transfer == GI_TRANSFER_NOTHING ? unref_table : nullptr,
                                steal_and_unref_table});
    return true;
}

PyObject *to_py_hash(InvokeState *state, CallableCache *plan, ArgCache *cache, GIArgument *arg,
                     MarshalCleanup *cleanup) {
    auto *hash = static_cast<HashArgCache *>(cache);
    auto *table = static_cast<GHashTable *>(arg->v_pointer);
    if (!table)
        Py_RETURN_NONE;
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict)
        return nullptr;
    GHashTableIter iter;
    gpointer key_pointer, value_pointer;
    g_hash_table_iter_init(&iter, table);
    while (g_hash_table_iter_next(&iter, &key_pointer, &value_pointer)) {
        GIArgument key{}, value{};
        key.v_pointer = key_pointer;
        value.v_pointer = value_pointer;
        unpack(&key, hash->key_tag);
        unpack(&value, hash->value_tag);
        // The table releases its own entries: the element records are not kept.
        MarshalCleanup ignored{};
        PyRef py_key = PyRef::steal(hash->key_cache->to_py(state, plan, hash->key_cache, &key, &ignored));
        // An inner table shows why this record must not run: its unref would drop a reference that
        // the outer table still holds.
        discard_cleanup(&ignored);
        if (!py_key)
            return nullptr;
        PyRef py_value = PyRef::steal(hash->value_cache->to_py(state, plan, hash->value_cache, &value, &ignored));
        discard_cleanup(&ignored);
        if (!py_value || PyDict_SetItem(dict.get(), py_key.get(), py_value.get()) < 0)
            return nullptr;
    }
    if (cache->transfer != GI_TRANSFER_NOTHING)
        *cleanup = {table, unref_table, unref_table};
    return dict.release();
}

// An entry that the table will destroy must be its own, so strings and inner tables are converted
// with full transfer even if the table is only lent. Otherwise a container transfer covers the
// container but not its elements. A string-to-int32 table with container transfer thus gets
// EVERYTHING for keys and NOTHING for values.
GITransfer element_transfer(GITransfer container, GITypeTag tag, bool hash) {
    if (hash && table_entry_destroy(tag))
        return GI_TRANSFER_EVERYTHING;
    return container == GI_TRANSFER_CONTAINER ? GI_TRANSFER_NOTHING : container;
}

// Makes the record for element type n: 0 is the list item or the key, 1 the value. Returns null
// with a Python exception set if the type is absent or cannot travel in a pointer; a gboolean
// element, for example, raises NotImplementedError.
ArgCache *element_cache(GITypeInfo *container, unsigned n, GITransfer transfer, int direction,
                        CallableCache *plan, bool hash) {
    InfoRef type = InfoRef::steal(gi_type_info_get_param_type(container, n));
    if (!type) {
        PyErr_SetString(PyExc_TypeError, "container without an element type");
        return nullptr;
    }
    GITypeTag tag = gi_type_info_get_tag(type.get());
    if (!packable(tag) && tag != GI_TYPE_TAG_VOID) {
        PyErr_Format(PyExc_NotImplementedError, "Unsupported type %s", gi_type_tag_to_string(tag));
        return nullptr;
    }
    return arg_cache_new(type.get(), nullptr, element_transfer(transfer, tag, hash), direction, plan,
                         0, 0);
}

}  // namespace

ArgCache *container_cache_new(GITypeInfo *type_info, GITransfer transfer, int direction,
                              CallableCache *plan) {
    GITypeTag tag = gi_type_info_get_tag(type_info);
    if (tag == GI_TYPE_TAG_GHASH) {
        auto *hash = new HashArgCache{};
        // Set before the element caches are made, because a failure there already needs the cache
        // to be freed.
        hash->destroy = hash_destroy;
        hash->key_cache = element_cache(type_info, 0, transfer, direction, plan, true);
        hash->value_cache = hash->key_cache ? element_cache(type_info, 1, transfer, direction, plan, true)
                                            : nullptr;
        // Covers both failures, since the value cache stays null when the key cache could not be
        // made.
        if (!hash->value_cache) {
            arg_cache_free(hash);
            return nullptr;
        }
        // Worked out once here, so that converting an element needs no type lookup.
        hash->key_tag = pack_tag_of(hash->key_cache);
        hash->value_tag = pack_tag_of(hash->value_cache);
        // direction is a set of bits and may ask for both ways; a converter that was not asked for
        // stays null.
        hash->from_py = (direction & FROM_PYTHON) ? from_py_hash : nullptr;
        hash->to_py = (direction & TO_PYTHON) ? to_py_hash : nullptr;
        return hash;
    }
    auto *list = new ListArgCache{};
    list->destroy = list_destroy;
    list->item_cache = element_cache(type_info, 0, transfer, direction, plan, false);
    if (!list->item_cache) {
        arg_cache_free(list);
        return nullptr;
    }
    list->pack_tag = pack_tag_of(list->item_cache);
    list->from_py = (direction & FROM_PYTHON) ? from_py_list : nullptr;
    list->to_py = (direction & TO_PYTHON) ? to_py_list : nullptr;
    return list;
}

}  // namespace gi
