// The C type descriptor and the process-wide cache that makes structurally
// equal primitive, void, pointer and array types one object.
#include "backend.h"

#include "native/methods.h"
#include "native/pyref.h"
#include "native/type.h"

#include <cstring>
#include <string_view>

namespace ligo {

using native::PyRef;

namespace {

std::string_view key_view(const void *const *words, size_t n) {
    return {reinterpret_cast<const char *>(words), n * sizeof(void *)};
}

// Right after its name's NUL, each record keeps room for the words of the
// key it may be entered under, then the key's hash, then the number of
// words as the record's last word (all read and written bytewise, as they
// need not be aligned). The room is allocated with the record, so entering
// a type allocates nothing of its own; the name's length is known from the
// record's size, and a dying type finds its slot by the hash kept there,
// without hashing its key again. A type that never enters the cache has a
// room of no words.
constexpr size_t WORD = sizeof(void *);
constexpr size_t ROOM_TAIL = 2 * WORD;  // the hash, the count
static_assert(sizeof(uint64_t) == WORD);

const char *record_end(const CTypeDescrObject *ct) { return ct->ct_name + Py_SIZE(ct); }

size_t load_word(const char *at) {
    size_t word;
    memcpy(&word, at, WORD);
    return word;
}

size_t key_room_words(const CTypeDescrObject *ct) { return load_word(record_end(ct) - WORD); }

uint64_t stored_key_hash(const CTypeDescrObject *ct) { return load_word(record_end(ct) - ROOM_TAIL); }

size_t room_size(const CTypeDescrObject *ct) { return key_room_words(ct) * WORD + ROOM_TAIL; }

char *key_room(CTypeDescrObject *ct) { return const_cast<char *>(record_end(ct)) - room_size(ct); }

size_t name_length(const CTypeDescrObject *ct) { return static_cast<size_t>(Py_SIZE(ct)) - room_size(ct) - 1; }

std::string_view key_of(const CTypeDescrObject *ct) {
    return {ct->ct_unique_key, key_room_words(ct) * WORD};
}

// The unique-type cache: the key words of each live cached type -> that type,
// borrowed. A type is a key's value only while it lives and is not being torn
// down: it leaves when it is cleared or deallocated, so the cache never holds
// one alive and a look-up never finds one the collector is taking apart. An
// entry's key words are those in its type's own record.
UniqueTable<CTypeDescrObject, key_of> unique_types;

void forget_unique_type(CTypeDescrObject *ct) {
    if (!ct->ct_unique_key)
        return;
    unique_types.erase(ct, stored_key_hash(ct));
    if (ct->ct_flags & CT_PRIMITIVE_ANY)
        forget_primitive_type(ct);
    ct->ct_unique_key = nullptr;
}

// Whether releasing what the type holds lets go of the last reference to one
// of them, and so deallocates further (another type, a field dict, an FFI).
bool release_frees_more(CTypeDescrObject *ct) {
    auto last = [](PyObject *ob) { return ob && Py_REFCNT(ob) == 1; };
    return last(as_object(ct->ct_item)) || last(ct->ct_stuff) || lazy_struct_owner(ct);
}

void release_and_free(CTypeDescrObject *ct) {
    Py_XDECREF(ct->ct_item);
    Py_XDECREF(ct->ct_stuff);
    Py_XDECREF(lazy_struct_owner(ct));
    // Only a function type owns what ct_ffi_info points to.
    if (ct->ct_flags & CT_FUNCTIONPTR)
        free_call_description(static_cast<CallDescription *>(ct->ct_ffi_info));
    Py_TYPE(ct)->tp_free(ct);
}

// Every step before the release may run again when the trashcan hands the
// type back later: each leaves nothing to do a second time.
void ctypedescr_dealloc(CTypeDescrObject *ct) {
    PyObject_GC_UnTrack(ct);
    // First: a dying type has no references left and must not be found any
    // more, by a weak reference's callback either.
    forget_unique_type(ct);
    if (ct->ct_weakrefs)
        PyObject_ClearWeakRefs(as_object(ct));
    if (!release_frees_more(ct)) {
        release_and_free(ct);
        return;
    }
    // Long chains of derived types (pointer to pointer to ...) would
    // otherwise recurse once per level here.
    Py_TRASHCAN_BEGIN(ct, native::with_self<ctypedescr_dealloc>)
    release_and_free(ct);
    Py_TRASHCAN_END
}

int ctypedescr_traverse(CTypeDescrObject *ct, visitproc visit, void *arg) {
    Py_VISIT(ct->ct_item);
    Py_VISIT(ct->ct_stuff);
    Py_VISIT(lazy_struct_owner(ct));
    return 0;
}

int ctypedescr_clear(CTypeDescrObject *ct) {
    // A cleared type has lost its item: it is no longer the type its key names.
    forget_unique_type(ct);
    Py_CLEAR(ct->ct_item);
    Py_CLEAR(ct->ct_stuff);
    // Its tables go with the FFI it held: the fields stay unknown.
    if (PyObject *owner = lazy_struct_owner(ct)) {
        ct->ct_fields_pending = 0;
        ct->ct_ffi_info = nullptr;
        Py_DECREF(owner);
    }
    return 0;
}

PyObject *ctypedescr_repr(CTypeDescrObject *ct) {
    return PyUnicode_FromFormat("<ctype '%s'>", ct->ct_name);
}

PyObject *no_attr(const char *name) {
    PyErr_SetString(PyExc_AttributeError, name);
    return nullptr;
}

PyObject *get_kind(CTypeDescrObject *ct) {
    uint32_t f = ct->ct_flags;
    const char *kind = "?";
    if (f & CT_PRIMITIVE_ANY)
        kind = (f & CT_IS_ENUM) ? "enum" : "primitive";
    else if (f & CT_DATA_POINTER)
        kind = "pointer";
    else if (f & CT_ARRAY_TYPE)
        kind = "array";
    else if (f & CT_VOID_TYPE)
        kind = "void";
    else if (f & CT_STRUCT)
        kind = "struct";
    else if (f & CT_UNION)
        kind = "union";
    else if (f & CT_FUNCTIONPTR)
        kind = "function";
    return PyUnicode_FromString(kind);
}

PyObject *get_cname(CTypeDescrObject *ct) { return PyUnicode_FromString(ct->ct_name); }

PyObject *get_item(CTypeDescrObject *ct) {
    if (ct->ct_flags & (CT_DATA_POINTER | CT_ARRAY_TYPE))
        return Py_NewRef(as_object(ct->ct_item));
    return no_attr("item");
}

PyObject *get_length(CTypeDescrObject *ct) {
    if (!(ct->ct_flags & CT_ARRAY_TYPE))
        return no_attr("length");
    if (ct->ct_count_or_align >= 0)
        return PyLong_FromSsize_t(ct->ct_count_or_align);
    Py_RETURN_NONE;
}

PyObject *get_fields(CTypeDescrObject *ct) {
    if (!(ct->ct_flags & (CT_STRUCT | CT_UNION)))
        return no_attr("fields");
    if (ct->ct_not_completed)
        Py_RETURN_NONE;
    int r = force_lazy_struct(ct);
    if (r < 0)
        return nullptr;
    if (r == 0)
        Py_RETURN_NONE;
    // The dict keeps insertion order, which is the declaration order of the
    // field chain (anonymous members' fields included in their place).
    PyRef res = PyRef::steal(PyList_New(0));
    if (!res)
        return nullptr;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(ct->ct_stuff, &pos, &key, &value)) {
        PyRef pair = PyRef::steal(PyTuple_Pack(2, key, value));
        if (!pair || PyList_Append(res.get(), pair.get()) < 0)
            return nullptr;
    }
    return res.release();
}

bool is_function(CTypeDescrObject *ct) { return (ct->ct_flags & CT_FUNCTIONPTR) != 0; }

PyObject *get_args(CTypeDescrObject *ct) {
    if (!is_function(ct) || !ct->ct_stuff)
        return no_attr("args");
    return PyTuple_GetSlice(ct->ct_stuff, 2, PY_SSIZE_T_MAX);
}

PyObject *get_result(CTypeDescrObject *ct) {
    if (!is_function(ct) || !ct->ct_stuff)
        return no_attr("result");
    return Py_NewRef(PyTuple_GET_ITEM(ct->ct_stuff, 1));
}

PyObject *get_ellipsis(CTypeDescrObject *ct) {
    if (!is_function(ct))
        return no_attr("ellipsis");
    return PyBool_FromLong(ct->ct_ffi_info == nullptr);
}

PyObject *get_abi(CTypeDescrObject *ct) {
    if (!is_function(ct) || !ct->ct_stuff)
        return no_attr("abi");
    return Py_NewRef(PyTuple_GET_ITEM(ct->ct_stuff, 0));
}

PyObject *get_elements(CTypeDescrObject *ct) {
    if (!(ct->ct_flags & CT_IS_ENUM))
        return no_attr("elements");
    return PyDict_Copy(PyTuple_GET_ITEM(ct->ct_stuff, 1));
}

PyObject *get_relements(CTypeDescrObject *ct) {
    if (!(ct->ct_flags & CT_IS_ENUM))
        return no_attr("relements");
    return PyDict_Copy(PyTuple_GET_ITEM(ct->ct_stuff, 0));
}

PyGetSetDef ctypedescr_getsets[] = {
    native::read_only<get_kind>("kind"),
    native::read_only<get_cname>("cname"),
    native::read_only<get_item>("item"),
    native::read_only<get_length>("length"),
    native::read_only<get_fields>("fields"),
    native::read_only<get_args>("args"),
    native::read_only<get_result>("result"),
    native::read_only<get_ellipsis>("ellipsis"),
    native::read_only<get_abi>("abi"),
    native::read_only<get_elements>("elements"),
    native::read_only<get_relements>("relements"),
    native::end_of_getset,
};

PyObject *ctypedescr_dir(CTypeDescrObject *ct) {
    PyRef res = PyRef::steal(PyList_New(0));
    if (!res)
        return nullptr;
    for (PyGetSetDef *gs = ctypedescr_getsets; gs->name; gs++) {
        if (!PyRef::steal(gs->get(as_object(ct), nullptr))) {
            PyErr_Clear();
            continue;
        }
        PyRef name = PyRef::steal(PyUnicode_FromString(gs->name));
        if (!name || PyList_Append(res.get(), name.get()) < 0)
            return nullptr;
    }
    return res.release();
}

PyMethodDef ctypedescr_methods[] = {
    native::noargs<ctypedescr_dir>("__dir__"),
    native::end_of_methods,
};

}  // namespace

PyTypeObject CTypeDescr_Type = native::static_type({
    .tp_name = "_ligo_backend.CType",
    .tp_basicsize = offsetof(CTypeDescrObject, ct_name),
    .tp_itemsize = sizeof(char),
    .tp_dealloc = native::with_self<ctypedescr_dealloc>,
    .tp_repr = native::with_self<ctypedescr_repr>,
    .tp_getattro = PyObject_GenericGetAttr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = native::with_self<ctypedescr_traverse>,
    .tp_clear = native::with_self<ctypedescr_clear>,
    .tp_weaklistoffset = offsetof(CTypeDescrObject, ct_weakrefs),
    .tp_methods = ctypedescr_methods,
    .tp_getset = ctypedescr_getsets,
});

CTypeDescrObject *ctypedescr_new(Py_ssize_t name_size, int key_words) {
    size_t count = static_cast<size_t>(key_words);
    auto *ct = PyObject_GC_NewVar(CTypeDescrObject, &CTypeDescr_Type,
                                  name_size + static_cast<Py_ssize_t>(count * WORD + ROOM_TAIL));
    if (!ct)
        return nullptr;
    memcpy(ct->ct_name + Py_SIZE(ct) - WORD, &count, WORD);
    ct->ct_item = nullptr;
    ct->ct_stuff = nullptr;
    ct->ct_ffi_info = nullptr;
    ct->ct_weakrefs = nullptr;
    ct->ct_unique_key = nullptr;
    ct->ct_bytesize = -1;
    ct->ct_count_or_align = -1;
    ct->ct_flags = 0;
    ct->ct_layout_flags = 0;
    ct->ct_in_progress = 0;
    ct->ct_fields_pending = 0;
    ct->ct_not_completed = 0;
    ct->ct_name_insert = 0;
    ct->ct_name[0] = 0;
    PyObject_GC_Track(ct);
    return ct;
}

CTypeDescrObject *ctypedescr_new_named(const char *name, int key_words) {
    size_t len = strlen(name);
    CTypeDescrObject *ct = ctypedescr_new(static_cast<Py_ssize_t>(len + 1), key_words);
    if (!ct)
        return nullptr;
    memcpy(ct->ct_name, name, len + 1);
    ct->ct_name_insert = static_cast<int32_t>(len);
    return ct;
}

CTypeDescrObject *ctypedescr_new_on_top(CTypeDescrObject *base, std::string_view text, int offset,
                                        int key_words) {
    size_t base_len = name_length(base);
    size_t extra = text.size();
    CTypeDescrObject *ct = ctypedescr_new(static_cast<Py_ssize_t>(base_len + extra + 1), key_words);
    if (!ct)
        return nullptr;
    ct->ct_item = as_ctype(Py_NewRef(as_object(base)));
    int insert = base->ct_name_insert;
    // The text is a few characters, and mostly goes at the end: copied
    // inline, with no tail to move then.
    char *out = ct->ct_name;
    memcpy(out, base->ct_name, insert);
    out += insert;
    for (char c : text)
        *out++ = c;
    if (static_cast<size_t>(insert) == base_len)
        *out = 0;
    else
        memcpy(out, base->ct_name + insert, base_len - insert + 1);
    ct->ct_name_insert = insert + offset;
    return ct;
}

std::string_view unique_key(const CTypeDescrObject *ct) {
    return ct->ct_unique_key ? key_of(ct) : std::string_view{};
}

PyObject *find_unique_type(const void *const *words, int n, UniqueMiss *miss) {
    std::string_view key = key_view(words, static_cast<size_t>(n));
    CTypeDescrObject *found = unique_types.find(key, unique_key_hash(key), miss);
    return found ? Py_NewRef(as_object(found)) : nullptr;
}

PyObject *insert_unique_type(CTypeDescrObject *ct, const void *const *words, int n, const UniqueMiss &miss) {
    // A type refused or replaced by a cached one dies without touching the
    // cache: its key is still unset.
    PyRef fresh = PyRef::steal(as_object(ct));
    size_t count = static_cast<size_t>(n);
    if (key_room_words(ct) != count)
        return PyErr_Format(PyExc_SystemError, "ctype '%s' has no room for its key", ct->ct_name);
    // A word at a time: a key is a word or two, too few for a call.
    char *room = key_room(ct);
    for (size_t i = 0; i < count; i++)
        memcpy(room + i * WORD, &words[i], WORD);
    memcpy(room + count * WORD, &miss.hash, sizeof miss.hash);
    std::string_view key{room, count * WORD};
    // Building the type may have run code that changed the cache, or entered
    // an equal type: the table then probes again, and finds that one too.
    CTypeDescrObject *entered = unique_types.find_or_insert(ct, key, miss);
    if (!entered)
        return PyErr_NoMemory();
    if (entered != ct)
        return Py_NewRef(as_object(entered));
    ct->ct_unique_key = room;
    return fresh.release();
}

}  // namespace ligo
