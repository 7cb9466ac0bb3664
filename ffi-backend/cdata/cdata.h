// C data objects, as the rest of the backend sees them: their records and
// types, their Python behaviour, raw C values in memory, the conversions
// between C values and Python objects, and allocation.
#pragma once

#include "common.h"

#include "types/types.h"

namespace ligo {

// ---- C data records ----
struct CDataObj {
    PyObject_HEAD
    CTypeDescrObject *c_type;
    char *c_ptr;
    PyObject *c_weakrefs;
};

// Every extension layout starts with the length, so that the length of an
// open array is found at one place whatever the cdata's kind.
struct CDataLenObj {
    CDataObj head;
    Py_ssize_t length;
};

// Room for any primitive value, long double and the complex types included.
union alignas(alignof(long double) > alignof(max_align_t) ? alignof(long double)
                                                          : alignof(max_align_t)) InlineValue {
    long double ld;
    double d[2];
    int64_t i;
    void *p;
    char raw[sizeof(long double) > 16 ? sizeof(long double) : 16];
};

struct CDataInlineObj {
    CDataObj head;
    InlineValue value;
};

// __CDataOwn: the owned C data follows the record in the same block; for a
// pointer that owns a struct, the first word of that area is the struct cdata.
struct CDataOwnObj {
    CDataObj head;
    Py_ssize_t length;
    union {
        PyObject *structobj;
        InlineValue data;
    } u;
};

struct CDataOwnRefObj {
    CDataObj head;
    Py_ssize_t length;
    PyObject *keeper;
};

// A __CDataOwnGC of a function type: a callback, owning the libffi closure
// whose code address is its c_ptr. The closure's user data is the
// callback's info tuple (an owned reference), NULL once the collector
// cleared it.
struct CDataClosureObj {
    CDataObj head;
    Py_ssize_t length;
    ffi_closure *closure;
};
static_assert(sizeof(CDataClosureObj) == sizeof(CDataOwnRefObj) &&
              offsetof(CDataClosureObj, closure) == offsetof(CDataOwnRefObj, keeper));

struct CDataBufObj {
    CDataObj head;
    Py_ssize_t length;
    Py_buffer *view;
};

struct CDataGCPObj {
    CDataObj head;
    Py_ssize_t length;
    PyObject *target;
    PyObject *destructor;
};

struct CDataIterObj {
    PyObject_HEAD
    char *it_next;
    char *it_end;
    PyObject *it_array;
    CTypeDescrObject *it_item_type;
};

// Static, each defined beside its slot functions.
extern PyTypeObject CData_Type;          // cdata_types.cpp
extern PyTypeObject CDataOwn_Type;
extern PyTypeObject CDataOwnGC_Type;
extern PyTypeObject CDataFromBuf_Type;
extern PyTypeObject CDataGCP_Type;
extern PyTypeObject CDataIter_Type;      // cdata_protocols.cpp
extern PyTypeObject BufferView_Type;     // buffer.cpp

inline bool CData_Check(PyObject *ob) {
    PyTypeObject *t = Py_TYPE(ob);
    return t == &CData_Type || t == &CDataOwn_Type || t == &CDataOwnGC_Type ||
           t == &CDataFromBuf_Type || t == &CDataGCP_Type;
}
inline bool CDataOwning_Check(PyObject *ob) {
    return Py_IS_TYPE(ob, &CDataOwn_Type) || Py_IS_TYPE(ob, &CDataOwnGC_Type);
}
inline CDataObj *as_cdata(PyObject *ob) { return reinterpret_cast<CDataObj *>(ob); }

// The fields every C data record starts with, for a record just allocated.
inline void init_cdata_head(CDataObj *head, CTypeDescrObject *ct, char *data) {
    head->c_type = as_ctype(Py_NewRef(as_object(ct)));
    head->c_ptr = data;
    head->c_weakrefs = nullptr;
}

// ---- cdata_types.cpp ----
PyObject *new_simple_cdata(char *data, CTypeDescrObject *ct);
PyObject *new_sized_cdata(char *data, CTypeDescrObject *ct, Py_ssize_t length);
CDataObj *new_inline_cdata(CTypeDescrObject *ct);
CDataOwnObj *allocate_owning_object(Py_ssize_t size, CTypeDescrObject *ct, bool dont_clear);
Py_ssize_t get_array_length(CDataObj *cd);
// The byte size an owning cdata recorded for the variable-length struct it
// owns or points to, or -1 when it recorded none.
Py_ssize_t owned_var_length(CDataObj *cd);
Py_ssize_t cdata_byte_size(CDataObj *cd);
PyObject *cdata_repr(CDataObj *cd);
PyObject *enum_text(CTypeDescrObject *ct, const char *data, bool with_number);
void gcp_finalize(CDataGCPObj *cd);
bool handle_is_live(const void *address);
int register_handle(const void *address);
int init_handle_registry();
int explicit_release_check(PyObject *cd);
void explicit_release(PyObject *cd);

// Buffer views. One whose obj is NULL holds nothing (a failed request leaves
// it so, and so does releasing it): releasing it again does nothing.
inline void clear_view(Py_buffer *view) { view->obj = nullptr; }
inline void release_view(Py_buffer *view) {
    if (view->obj)
        PyBuffer_Release(view);
}
// A view requested inside a scope, released on every way out of it.
using ViewScope = native::Scope<Py_buffer, clear_view, release_view>;
// A view on the heap that a cdata keeps for its lifetime: released, then freed.
inline void free_view(Py_buffer *view) {
    release_view(view);
    PyMem_Free(view);
}
using HeapView = native::Handle<Py_buffer, free_view>;

// ---- cdata_protocols.cpp ----
extern PyNumberMethods cdata_as_number;
extern PyMappingMethods cdata_as_mapping;
extern PyMethodDef cdata_methods[];
PyObject *cdata_richcompare(CDataObj *cd, PyObject *w, int op);
Py_hash_t cdata_hash(CDataObj *cd);
PyObject *cdata_getattro(CDataObj *cd, PyObject *attr);
int cdata_setattro(CDataObj *cd, PyObject *attr, PyObject *value);
PyObject *cdata_iter(CDataObj *cd);
PyObject *get_open_array_of(CTypeDescrObject *ptrtype);

// ---- raw C values; the addresses need no alignment ----
// Fixed-size copies compile to single loads and stores.
inline void copy_raw(char *dest, const char *src, size_t n) { __builtin_memcpy(dest, src, n); }

// A T at any address.
template <typename T>
inline T load_raw(const char *p) {
    T v;
    copy_raw(reinterpret_cast<char *>(&v), p, sizeof v);
    return v;
}

template <typename T>
inline void store_raw(char *p, T v) {
    copy_raw(p, reinterpret_cast<const char *>(&v), sizeof v);
}

inline unsigned long long read_raw_unsigned_data(const char *p, Py_ssize_t size) {
    switch (size) {
    case 1: return load_raw<uint8_t>(p);
    case 2: return load_raw<uint16_t>(p);
    case 4: return load_raw<uint32_t>(p);
    case 8: return load_raw<uint64_t>(p);
    }
    Py_FatalError("read_raw_unsigned_data: bad integer size");
}

// Sign-extended in unsigned arithmetic, defined for every size.
inline long long read_raw_signed_data(const char *p, Py_ssize_t size) {
    unsigned long long v = read_raw_unsigned_data(p, size);
    unsigned long long sign = 1ULL << (8 * size - 1);
    return static_cast<long long>((v ^ sign) - sign);
}

inline void write_raw_integer_data(char *p, unsigned long long v, Py_ssize_t size) {
    switch (size) {
    case 1: return store_raw(p, static_cast<uint8_t>(v));
    case 2: return store_raw(p, static_cast<uint16_t>(v));
    case 4: return store_raw(p, static_cast<uint32_t>(v));
    case 8: return store_raw(p, static_cast<uint64_t>(v));
    }
    Py_FatalError("write_raw_integer_data: bad integer size");
}

inline double read_raw_float_data(const char *p, Py_ssize_t size) {
    if (size == sizeof(float)) {
        float v;
        copy_raw(reinterpret_cast<char *>(&v), p, sizeof v);
        return v;
    }
    if (size == sizeof(double)) {
        double v;
        copy_raw(reinterpret_cast<char *>(&v), p, sizeof v);
        return v;
    }
    Py_FatalError("read_raw_float_data: bad float size");
}

inline void write_raw_float_data(char *p, double v, Py_ssize_t size) {
    if (size == sizeof(float)) {
        float x = static_cast<float>(v);
        copy_raw(p, reinterpret_cast<char *>(&x), sizeof x);
        return;
    }
    if (size == sizeof(double)) {
        copy_raw(p, reinterpret_cast<char *>(&v), sizeof v);
        return;
    }
    Py_FatalError("write_raw_float_data: bad float size");
}

inline long double read_raw_longdouble_data(const char *p) {
    long double v;
    copy_raw(reinterpret_cast<char *>(&v), p, sizeof v);
    return v;
}

inline void write_raw_longdouble_data(char *p, long double v) {
    // Through a zeroed buffer, so that the padding bytes of the format are
    // always zero in memory we write.
    InlineValue x;
    memset(&x, 0, sizeof x);
    x.ld = v;
    copy_raw(p, x.raw, sizeof(long double));
}


// ---- convert.cpp ----
PyObject *convert_to_object(char *data, CTypeDescrObject *ct);
int convert_from_object(char *data, CTypeDescrObject *ct, PyObject *init);
// The same into memory whose extent from `data` is known to be `room` bytes
// (-1: unknown, the caller vouches for it): the variable-length array of a
// struct gets no more items than fit.
int convert_from_object_within(char *data, CTypeDescrObject *ct, PyObject *init, Py_ssize_t room);
long long object_as_long_long(PyObject *ob);
unsigned long long object_as_unsigned_long_long(PyObject *ob, bool strict);
int object_as_bool_value(PyObject *ob);
int char_from_bytes(PyObject *ob);
int char32_from_str(PyObject *str, uint32_t *out, char *msg);
// A one-character str up to `limit` into *out, or -1 with the initializer's
// TypeError for ctype `ctname`.
int must_be_one_char_str(PyObject *init, const char *ctname, Py_ssize_t limit, uint32_t *out);
bool same_size_char_cdata(PyObject *init, Py_ssize_t size);
int single_char_as_number(PyObject *ob, double *out);
PyObject *char16_to_str(uint16_t unit);
PyObject *char16_array_to_str(const uint16_t *u, Py_ssize_t n);
PyObject *char32_array_to_str(const uint32_t *u, Py_ssize_t n);
Py_ssize_t char16_length_of_str(PyObject *str);
PyObject *raise_wrong_initializer(PyObject *init, CTypeDescrObject *ct, const char *expected);
void raise_int_overflow(PyObject *ob, const char *ctype_name);
FILE *file_object_as_FILE(PyObject *f);

// ---- fields.cpp ----
int write_field_from_object(char *data, CFieldObj *cf, PyObject *value);
int write_field_within(char *data, CFieldObj *cf, PyObject *value, Py_ssize_t room);
PyObject *read_field(CDataObj *cd, CFieldObj *cf);
// The number of items the variable-length array field `cf` has room for in
// the memory `cd` owns, or -1 when `cd` does not know it.
Py_ssize_t var_array_capacity(CDataObj *cd, CFieldObj *cf);

// ---- initializers.cpp ----
int fill_struct_from_object(char *data, CTypeDescrObject *ct, PyObject *init, Py_ssize_t *size);
// The same into memory of `room` bytes (-1: unknown), as
// convert_from_object_within.
int fill_struct_within(char *data, CTypeDescrObject *ct, PyObject *init, Py_ssize_t *size, Py_ssize_t room);
int fill_array_from_object(char *data, CTypeDescrObject *ct, PyObject *init);
// The same with an explicit limit on the number of items (-1: none).
int fill_array_limited(char *data, CTypeDescrObject *ct, PyObject *init, Py_ssize_t length);
Py_ssize_t array_length_from_init(CTypeDescrObject *item, PyObject **init);
PyObject *struct_result_as_cdata(char *data, CTypeDescrObject *ct);

// ---- allocation.cpp ----
struct AllocatorParams {
    PyObject *alloc_fn;
    PyObject *free_fn;
    int dont_clear;
};
// A C-contiguous view of x's buffer, or -1 with nothing held.
int get_plain_buffer(PyObject *x, Py_buffer *view, int flags);
PyObject *direct_newp(CTypeDescrObject *ct, PyObject *init, const AllocatorParams *alloc);
PyObject *cast_to_ctype(CTypeDescrObject *ct, PyObject *value);
PyObject *cdata_from_buffer(CTypeDescrObject *ct, PyObject *x, int require_writable);
// A view of `ct` at `data` that keeps `keeper` alive (a __CDataGCP without
// destructor); takes a reference of its own.
PyObject *new_keeping_cdata(CTypeDescrObject *ct, char *data, PyObject *keeper);
PyObject *b_newp(PyObject *, PyObject *const *args, Py_ssize_t nargs);
PyObject *b_cast(PyObject *, PyObject *args);
PyObject *b_from_buffer(PyObject *, PyObject *args);
PyObject *b_gcp(PyObject *, PyObject *args, PyObject *kwds);
PyObject *b_release(PyObject *, PyObject *arg);
PyObject *b_newp_handle(PyObject *, PyObject *args);
PyObject *b_from_handle(PyObject *, PyObject *arg);
PyObject *b_memmove(PyObject *, PyObject *args, PyObject *kwds);
PyObject *b_string(PyObject *, PyObject *args, PyObject *kwds);
PyObject *b_unpack(PyObject *, PyObject *args, PyObject *kwds);
PyObject *b_rawaddressof(PyObject *, PyObject *args);

}  // namespace ligo

// The memcpy compiled modules call (convert.cpp).
extern "C" NATIVE_EXPORT void _ligo_memcpy(char *dest, const char *src, size_t n);
