// The C type descriptor and the process-wide cache that makes structurally
// equal primitive, void, pointer and array types one object.
#include "backend.h"

#include "native/pyref.h"

#include <cstring>

namespace ligo {

using native::PyRef;

namespace {

// key bytes -> weak reference to the CType; never keeps a type alive.
PyObject *unique_cache = nullptr;

// Teardown order matters: the object leaves the collector first, then its weak references are
// cleared, then its cache entry is dropped, and only then do the references to other types go.
void ctypedescr_dealloc(PyObject *self) {
    CTypeDescrObject *ct = as_ctype(self);
    // The collector must not traverse an object whose fields are being released, and the trashcan
    // macros below also expect it to be untracked already.
    PyObject_GC_UnTrack(self);
    // Long chains of derived types (pointer to pointer to ...) would
    // otherwise recurse once per level here.
    Py_TRASHCAN_BEGIN(self, ctypedescr_dealloc)
    if (ct->ct_weakrefs)
        PyObject_ClearWeakRefs(self);
    if (ct->ct_unique_key) {
        // Remove our entry only when it still names a dead type: a newer equal
        // type may have replaced it after our weak reference died.
        PyObject *wr = PyDict_GetItemWithError(unique_cache, ct->ct_unique_key);
        if (wr) {
            // Our own weak reference was cleared above, so an entry still naming this type reads
            // as dead (0) and is deleted. A result of 1 means an equal, living type now owns the
            // entry, which stays.
            PyObject *target = nullptr;
            int alive = PyWeakref_GetRef(wr, &target);
            Py_XDECREF(target);
            if (alive == 0 && PyDict_DelItem(unique_cache, ct->ct_unique_key) < 0)
                PyErr_WriteUnraisable(nullptr);
            else if (alive < 0)
                PyErr_WriteUnraisable(nullptr);
        } else if (PyErr_Occurred()) {
            PyErr_WriteUnraisable(nullptr);
        }
        Py_CLEAR(ct->ct_unique_key);
    }
    Py_XDECREF(ct->ct_item);
    Py_XDECREF(ct->ct_stuff);
    Py_TYPE(self)->tp_free(self);
    Py_TRASHCAN_END
}

// ct_unique_key is not visited: it is a bytes object and cannot be part of a reference cycle.
int ctypedescr_traverse(PyObject *self, visitproc visit, void *arg) {
    CTypeDescrObject *ct = as_ctype(self);
    Py_VISIT(ct->ct_item);
    Py_VISIT(ct->ct_stuff);
    return 0;
}

int ctypedescr_clear(PyObject *self) {
    CTypeDescrObject *ct = as_ctype(self);
    Py_CLEAR(ct->ct_item);
    Py_CLEAR(ct->ct_stuff);
    return 0;
}

PyObject *ctypedescr_repr(PyObject *self) {
    return PyUnicode_FromFormat("<ctype '%s'>", as_ctype(self)->ct_name);
}

// Sets AttributeError and returns null, so a getter can return the call directly. ctypedescr_dir
// relies on this failure to tell which attributes a type has.
PyObject *no_attr(const char *name) {
    PyErr_SetString(PyExc_AttributeError, name);
    return nullptr;
}

// An enum is a primitive carrying the extra CT_IS_ENUM flag, so it is told apart inside the
// primitive case. Flags that match no case give "?".
PyObject *get_kind(PyObject *self, void *) {
    uint32_t f = as_ctype(self)->ct_flags;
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

PyObject *get_cname(PyObject *self, void *) { return PyUnicode_FromString(as_ctype(self)->ct_name); }

PyObject *get_item(PyObject *self, void *) {
    CTypeDescrObject *ct = as_ctype(self);
    if (ct->ct_flags & (CT_DATA_POINTER | CT_ARRAY_TYPE))
        return Py_NewRef(as_object(ct->ct_item));
    return no_attr("item");
}

PyObject *get_length(PyObject *self, void *) {
    CTypeDescrObject *ct = as_ctype(self);
    if (!(ct->ct_flags & CT_ARRAY_TYPE))
        return no_attr("length");
    // A negative count, such as the -1 set by ctypedescr_new, means an array without a known
    // length, reported as None.
    if (ct->ct_count_or_align >= 0)
        return PyLong_FromSsize_t(ct->ct_count_or_align);
    Py_RETURN_NONE;
}

// Has three outcomes besides errors: AttributeError for a type that is no struct or union, None
// while its fields are not available, and otherwise a new list of (key, value) pairs.
PyObject *get_fields(PyObject *self, void *) {
    CTypeDescrObject *ct = as_ctype(self);
    if (!(ct->ct_flags & (CT_STRUCT | CT_UNION)))
        return no_attr("fields");
    if (ct->ct_not_completed)
        Py_RETURN_NONE;
    // Must come before ct_stuff is read: only a positive result lets the loop below treat it as
    // the field dict. Negative means an exception is set, zero means there are no fields to show.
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
    // PyDict_Next hands out borrowed references; PyTuple_Pack takes its own, so the list stays
    // valid independently of the dict.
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

PyObject *get_args(PyObject *self, void *) {
    CTypeDescrObject *ct = as_ctype(self);
    if (!is_function(ct) || !ct->ct_stuff)
        return no_attr("args");
    // For a function type ct_stuff is a tuple: the abi at 0, the result type at 1, the arguments
    // from 2 on. With (abi, int, char, long) the slice gives (char, long); the huge upper bound is
    // clipped to the tuple's length.
    return PyTuple_GetSlice(ct->ct_stuff, 2, PY_SSIZE_T_MAX);
}

PyObject *get_result(PyObject *self, void *) {
    CTypeDescrObject *ct = as_ctype(self);
    if (!is_function(ct) || !ct->ct_stuff)
        return no_attr("result");
    return Py_NewRef(PyTuple_GET_ITEM(ct->ct_stuff, 1));
}

PyObject *get_ellipsis(PyObject *self, void *) {
    CTypeDescrObject *ct = as_ctype(self);
    if (!is_function(ct))
        return no_attr("ellipsis");
    // A null ct_ffi_info is what marks the function type as taking an ellipsis; ct_stuff is not
    // needed for the answer.
    return PyBool_FromLong(ct->ct_ffi_info == nullptr);
}

PyObject *get_abi(PyObject *self, void *) {
    CTypeDescrObject *ct = as_ctype(self);
    if (!is_function(ct) || !ct->ct_stuff)
        return no_attr("abi");
    return Py_NewRef(PyTuple_GET_ITEM(ct->ct_stuff, 0));
}

PyObject *get_elements(PyObject *self, void *) {
    CTypeDescrObject *ct = as_ctype(self);
    if (!(ct->ct_flags & CT_IS_ENUM))
        return no_attr("elements");
    // An enum's ct_stuff is a tuple of two dicts, read at 1 here and at 0 by get_relements. Both
    // hand out copies, so a caller's edits cannot reach the type.
    return PyDict_Copy(PyTuple_GET_ITEM(ct->ct_stuff, 1));
}

PyObject *get_relements(PyObject *self, void *) {
    CTypeDescrObject *ct = as_ctype(self);
    if (!(ct->ct_flags & CT_IS_ENUM))
        return no_attr("relements");
    return PyDict_Copy(PyTuple_GET_ITEM(ct->ct_stuff, 0));
}

PyGetSetDef ctypedescr_getsets[] = {
    {"kind", get_kind, nullptr, nullptr, nullptr},
    {"cname", get_cname, nullptr, nullptr, nullptr},
    {"item", get_item, nullptr, nullptr, nullptr},
    {"length", get_length, nullptr, nullptr, nullptr},
    {"fields", get_fields, nullptr, nullptr, nullptr},
    {"args", get_args, nullptr, nullptr, nullptr},
    {"result", get_result, nullptr, nullptr, nullptr},
    {"ellipsis", get_ellipsis, nullptr, nullptr, nullptr},
    {"abi", get_abi, nullptr, nullptr, nullptr},
    {"elements", get_elements, nullptr, nullptr, nullptr},
    {"relements", get_relements, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Runs every getter and keeps the names of those that succeed, so a pointer type lists kind, cname
// and item. For a struct or union this can trigger force_lazy_struct through get_fields.
PyObject *ctypedescr_dir(PyObject *self, PyObject *) {
    PyRef res = PyRef::steal(PyList_New(0));
    if (!res)
        return nullptr;
    for (PyGetSetDef *gs = ctypedescr_getsets; gs->name; gs++) {
        if (!PyRef::steal(gs->get(self, nullptr))) {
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
    {"__dir__", ctypedescr_dir, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject CTypeDescr_Type{};

// name_size counts the terminating NUL and must be at least 1, because the name is stored inline
// at the end of the object. Returns a new reference with no flags and size and count at -1, for
// the caller to fill in.
CTypeDescrObject *ctypedescr_new(Py_ssize_t name_size) {
    auto *ct = PyObject_GC_NewVar(CTypeDescrObject, &CTypeDescr_Type, name_size);
    if (!ct)
        return nullptr;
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
    // Tracking waits until every field is set: the allocation is not zeroed, and a collection
    // would otherwise follow garbage pointers in ctypedescr_traverse.
    PyObject_GC_Track(ct);
    return ct;
}

CTypeDescrObject *ctypedescr_new_named(const char *name) {
    size_t len = strlen(name);
    CTypeDescrObject *ct = ctypedescr_new(static_cast<Py_ssize_t>(len + 1));
    if (!ct)
        return nullptr;
    memcpy(ct->ct_name, name, len + 1);
    // Text of a derived type goes at the end of a plain name: for "int" the insert position is 3.
    ct->ct_name_insert = static_cast<int32_t>(len);
    return ct;
}

// Builds a derived type's name by inserting text at the base's insert position; offset is the next
// insert position, counted from the start of text. Base "int[3]" with position 3, text "(*)" and
// offset 2 gives "int(*)[3]" with position 5, just after the star.
CTypeDescrObject *ctypedescr_new_on_top(CTypeDescrObject *base, const char *text, int offset) {
    size_t base_len = strlen(base->ct_name);
    size_t extra = strlen(text);
    CTypeDescrObject *ct = ctypedescr_new(static_cast<Py_ssize_t>(base_len + extra + 1));
    if (!ct)
        return nullptr;
    // The derived type owns a reference to its base, so the base outlives it.
    ct->ct_item = as_ctype(Py_NewRef(as_object(base)));
    int insert = base->ct_name_insert;
    memcpy(ct->ct_name, base->ct_name, insert);
    memcpy(ct->ct_name + insert, text, extra);
    // The + 1 copies the base's terminating NUL along with the tail.
    memcpy(ct->ct_name + insert + extra, base->ct_name + insert, base_len - insert + 1);
    ct->ct_name_insert = insert + offset;
    return ct;
}

// Must succeed before the first get_or_insert_unique_type. Calling it again keeps the existing
// cache.
int init_unique_cache() {
    if (!unique_cache) {
        unique_cache = PyDict_New();
        if (!unique_cache)
            return -1;
    }
    return 0;
}

// Takes over the caller's reference to ct on every path, failure included, and returns a new
// reference to either ct or an equal living type. The caller must go on with the result only. The
// n words are compared as raw bytes, so equal types must supply identical words in the same order.
PyObject *get_or_insert_unique_type(CTypeDescrObject *ct, const void *const *words, int n) {
    // A type refused or replaced by a cached one dies without touching the
    // cache: its key is still unset.
    PyRef fresh = PyRef::steal(as_object(ct));
    PyRef key = PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char *>(words),
                                                       static_cast<Py_ssize_t>(n) * sizeof(void *)));
    if (!key)
        return nullptr;
    PyObject *wr = PyDict_GetItemWithError(unique_cache, key.get());
    if (wr) {
        PyObject *existing = nullptr;
        if (PyWeakref_GetRef(wr, &existing) < 0)
            return nullptr;
        // A dead weak reference leaves existing null; control then falls through and the entry is
        // overwritten with the fresh type.
        if (existing)
            return existing;
    } else if (PyErr_Occurred()) {
        return nullptr;
    }
    PyRef newref = PyRef::steal(PyWeakref_NewRef(fresh.get(), nullptr));
    if (!newref || PyDict_SetItem(unique_cache, key.get(), newref.get()) < 0)
        return nullptr;
    // Set only once the entry is stored, since a set key is what makes ctypedescr_dealloc look in
    // the cache.
    ct->ct_unique_key = key.release();
    return fresh.release();
}

int init_ctype_type() {
    PyTypeObject &t = CTypeDescr_Type;
    // The fixed part ends where ct_name begins and each item is one char, so the name_size given
    // to ctypedescr_new is exactly the room for the name: 4 for "int".
    init_static_type(t, "_ligo_backend.CType", offsetof(CTypeDescrObject, ct_name), sizeof(char));
    t.tp_dealloc = ctypedescr_dealloc;
    t.tp_repr = ctypedescr_repr;
    t.tp_getattro = PyObject_GenericGetAttr;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    t.tp_traverse = ctypedescr_traverse;
    t.tp_clear = ctypedescr_clear;
    // Without this offset PyWeakref_NewRef would refuse a CType, and the unique cache depends on
    // it.
    t.tp_weaklistoffset = offsetof(CTypeDescrObject, ct_weakrefs);
    t.tp_methods = ctypedescr_methods;
    t.tp_getset = ctypedescr_getsets;
    return 0;
}

}  // namespace ligo
