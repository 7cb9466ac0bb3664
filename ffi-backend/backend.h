// What the sources of the backend module share: the C type descriptor, the
// field descriptor, the C data records and the entry points each source
// offers the others.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <ffi.h>

#include "native/args.h"
#include "native/export.h"
#include "native/handle.h"
#include "types/unique_table.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace ligo {

// ---- kind and property bits of a C type (ct_flags) ----
enum : uint32_t {
    CT_INT_SIGNED = 0x1,
    CT_INT_UNSIGNED = 0x2,
    CT_CHAR_TYPE = 0x4,
    CT_FLOAT_TYPE = 0x8,
    CT_DATA_POINTER = 0x10,
    CT_ARRAY_TYPE = 0x20,
    CT_STRUCT = 0x40,
    CT_UNION = 0x80,
    CT_FUNCTIONPTR = 0x100,
    CT_VOID_TYPE = 0x200,
    CT_COMPLEX_TYPE = 0x400,
    CT_VOID_OR_CHAR_PTR = 0x1000,
    CT_WITHIN_LONG = 0x2000,
    CT_IS_OPAQUE = 0x4000,
    CT_IS_ENUM = 0x8000,
    CT_IS_PTR_TO_OWNED = 0x10000,
    CT_EXTENDED_FLOAT = 0x40000,
    CT_BOOLEAN = 0x80000,
    CT_FILE_STRUCT = 0x100000,
    CT_IS_VOID_PTR = 0x200000,
    CT_WCHAR_SIGNED = 0x4000000,
};
constexpr uint32_t CT_PRIMITIVE_ANY =
    CT_INT_SIGNED | CT_INT_UNSIGNED | CT_CHAR_TYPE | CT_FLOAT_TYPE | CT_COMPLEX_TYPE;
constexpr uint32_t CT_POINTER_LIKE = CT_DATA_POINTER | CT_FUNCTIONPTR;

// ---- struct layout bits (ct_layout_flags) ----
enum : uint32_t {
    CT_LAYOUT_FIXED = 0x1,
    CT_LAYOUT_VAR_ARRAY = 0x2,
    CT_LAYOUT_PACKED = 0x4,
};

// ---- layout request bits (sflags of complete_struct_or_union) ----
enum : int {
    SL_MSVC_BITFIELDS = 0x1,
    SL_ARM_BITFIELDS = 0x2,
    SL_BIG_ENDIAN = 0x4,
    SL_PACKED = 0x8,
    SL_X86_BITFIELDS = 0x10,
    SL_LITTLE_ENDIAN = 0x40,
    SL_CHECK_POSITIONS = 0x80,
};

constexpr short BITSHIFT_PLAIN = -1;
constexpr short BITSHIFT_EMPTY_ARRAY = -2;
constexpr uint8_t CF_SKIP_IN_LIST_INIT = 0x1;

struct CTypeDescrObject {
    PyObject_VAR_HEAD
    CTypeDescrObject *ct_item;
    PyObject *ct_stuff;
    void *ct_ffi_info;
    PyObject *ct_weakrefs;
    // The bytes of the key words it is entered under, in its own record;
    // null while it is outside the unique-type cache.
    const char *ct_unique_key;
    Py_ssize_t ct_bytesize;
    Py_ssize_t ct_count_or_align;
    uint32_t ct_flags;
    uint32_t ct_layout_flags;
    uint8_t ct_in_progress;
    uint8_t ct_fields_pending;
    uint8_t ct_not_completed;
    int32_t ct_name_insert;
    char ct_name[1];
};

struct CFieldObj {
    PyObject_HEAD
    CTypeDescrObject *fld_type;
    Py_ssize_t fld_offset;
    short fld_bitshift;
    short fld_bitsize;
    uint8_t fld_flags;
    CFieldObj *fld_next;
};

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

// ---- type objects ----
// Static, each defined beside its slot functions.
extern PyTypeObject CTypeDescr_Type;
extern PyTypeObject CField_Type;
extern PyTypeObject CData_Type;
extern PyTypeObject CDataOwn_Type;
extern PyTypeObject CDataOwnGC_Type;
extern PyTypeObject CDataFromBuf_Type;
extern PyTypeObject CDataGCP_Type;
extern PyTypeObject CDataIter_Type;
extern PyTypeObject BufferView_Type;
extern PyTypeObject CLibrary_Type;
extern PyTypeObject FFI_Type;
extern PyTypeObject Lib_Type;
extern PyTypeObject FFIGlobSupport_Type;

inline bool CType_Check(PyObject *ob) { return Py_IS_TYPE(ob, &CTypeDescr_Type); }
inline bool CData_Check(PyObject *ob) {
    PyTypeObject *t = Py_TYPE(ob);
    return t == &CData_Type || t == &CDataOwn_Type || t == &CDataOwnGC_Type ||
           t == &CDataFromBuf_Type || t == &CDataGCP_Type;
}
inline bool CDataOwning_Check(PyObject *ob) {
    return Py_IS_TYPE(ob, &CDataOwn_Type) || Py_IS_TYPE(ob, &CDataOwnGC_Type);
}
inline CDataObj *as_cdata(PyObject *ob) { return reinterpret_cast<CDataObj *>(ob); }
inline CTypeDescrObject *as_ctype(PyObject *ob) { return reinterpret_cast<CTypeDescrObject *>(ob); }
inline PyObject *as_object(void *p) { return reinterpret_cast<PyObject *>(p); }

// The fields every C data record starts with, for a record just allocated.
inline void init_cdata_head(CDataObj *head, CTypeDescrObject *ct, char *data) {
    head->c_type = as_ctype(Py_NewRef(as_object(ct)));
    head->c_ptr = data;
    head->c_weakrefs = nullptr;
}

inline bool is_power_of_two(Py_ssize_t v) { return v > 0 && (v & (v - 1)) == 0; }

// ---- process-wide state (module.cpp) ----
extern PyObject *ffi_error;           // ffi.error
extern PyObject *file_base_class;     // _io._IOBase
extern CTypeDescrObject *g_ct_voidp;  // void *
extern CTypeDescrObject *g_ct_chararray;
extern CTypeDescrObject *g_ct_int;

// ---- arguments of hand-parsed module functions ----
// A CType argument, refused in the interpreter's own parser's words.
inline constexpr native::InstanceOf<CTypeDescrObject> ctype_argument{&CTypeDescr_Type};

// ---- ctype.cpp ----
// key_words: the length of the key the type will be entered under in the
// unique-type cache (its record has room for it); 0 for a type that never is.
CTypeDescrObject *ctypedescr_new(Py_ssize_t name_size, int key_words = 0);
// A type with nothing but its name set.
CTypeDescrObject *ctypedescr_new_named(const char *name, int key_words = 0);
CTypeDescrObject *ctypedescr_new_on_top(CTypeDescrObject *base, std::string_view text, int offset,
                                        int key_words = 0);
// The unique-type cache, keyed by the n machine words that identify a type.
// The live type under that key (a new reference), or NULL with no error set
// and where the key would go in *miss.
PyObject *find_unique_type(const void *const *words, int n, UniqueMiss *miss);
// Takes over a type just built for the key of a find_unique_type() that
// missed; a new reference to it, or to an equal type entered meanwhile.
PyObject *insert_unique_type(CTypeDescrObject *ct, const void *const *words, int n, const UniqueMiss &miss);
// The words of the key a type sits under in the cache; empty for a type
// outside it.
std::string_view unique_key(const CTypeDescrObject *ct);

// ---- types.cpp ----
PyObject *primitive_type_by_name(const char *name);
// Called as a type leaves the unique-type cache: a primitive type also
// leaves its row's slot.
void forget_primitive_type(CTypeDescrObject *ct);
int init_primitive_names();
PyObject *primitive_type_by_number(int num);
PyObject *build_pointer_type(CTypeDescrObject *item);
PyObject *build_array_type(CTypeDescrObject *ptrtype, Py_ssize_t length);
PyObject *build_void_type();
Py_ssize_t ctype_alignment(CTypeDescrObject *ct);
extern PyObject *primitive_cache[53];
PyObject *b_new_primitive_type(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *b_new_pointer_type(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *b_new_array_type(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *b_new_void_type(PyObject *, PyObject *);
PyObject *b_new_enum_type(PyObject *, PyObject *args);
PyObject *b_alignof(PyObject *, PyObject *arg);
PyObject *b_sizeof(PyObject *, PyObject *arg);
PyObject *b_typeof(PyObject *, PyObject *arg);
PyObject *b_getcname(PyObject *, PyObject *args);
PyObject *b_typeoffsetof(PyObject *, PyObject *args);
// One step of a field walk: a field name (stepping through a pointer unless
// `following`) or an array index. The step's type goes to *ct and its
// offset to *offset; -1 with the exception set.
int field_step(CTypeDescrObject **ct, PyObject *key, bool following, Py_ssize_t *offset);
PyObject *b_get_common_types(PyObject *, PyObject *arg);

// ---- layout.cpp ----
PyObject *new_struct_or_union_type(const char *name, uint32_t flag);
PyObject *b_new_struct_type(PyObject *, PyObject *args);
PyObject *b_new_union_type(PyObject *, PyObject *args);
PyObject *b_complete_struct_or_union(PyObject *, PyObject *args);
// Lays out `ct` from a list of (name, type[, bit width[, offset]]) items;
// on failure returns -1 with nothing stored.
int layout_struct(CTypeDescrObject *ct, PyObject *fields, Py_ssize_t totalsize,
                  Py_ssize_t totalalignment, int sflags, int pack);
// ffi.error for a struct whose layout disagrees with what the C compiler says.
void position_error(CTypeDescrObject *ct, const char *lead, const char *fname, Py_ssize_t cdef,
                    Py_ssize_t compiler);
// realize_c_type.cpp: reads the field list of a struct from its type tables.
int do_realize_lazy_struct_lock_held(CTypeDescrObject *ct);
// While a struct's fields are pending, ct_ffi_info is the FFI whose tables
// hold them, an owned reference, so that the tables outlive the struct.
inline PyObject *lazy_struct_owner(CTypeDescrObject *ct) {
    return (ct->ct_flags & (CT_STRUCT | CT_UNION)) && ct->ct_fields_pending ? as_object(ct->ct_ffi_info)
                                                                            : nullptr;
}
// 1: the struct has its field dict; 0: it has none (opaque); -1: error.
inline int force_lazy_struct(CTypeDescrObject *ct) {
    if (!(ct->ct_flags & (CT_STRUCT | CT_UNION)))
        Py_FatalError("force_lazy_struct: not a struct or union");
    if (ct->ct_fields_pending)
        return do_realize_lazy_struct_lock_held(ct);
    return ct->ct_stuff != nullptr ? 1 : 0;
}

// ---- cdata.cpp ----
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

// ---- cdata_ops.cpp ----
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
int write_field_from_object(char *data, CFieldObj *cf, PyObject *value);
int write_field_within(char *data, CFieldObj *cf, PyObject *value, Py_ssize_t room);
PyObject *read_field(CDataObj *cd, CFieldObj *cf);
int fill_struct_from_object(char *data, CTypeDescrObject *ct, PyObject *init, Py_ssize_t *size);
int fill_array_from_object(char *data, CTypeDescrObject *ct, PyObject *init);
// The same with an explicit limit on the number of items (-1: none).
int fill_array_limited(char *data, CTypeDescrObject *ct, PyObject *init, Py_ssize_t length);
// The number of items the variable-length array field `cf` has room for in
// the memory `cd` owns, or -1 when `cd` does not know it.
Py_ssize_t var_array_capacity(CDataObj *cd, CFieldObj *cf);
PyObject *struct_result_as_cdata(char *data, CTypeDescrObject *ct);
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
Py_ssize_t array_length_from_init(CTypeDescrObject *item, PyObject **init);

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

// ---- exports.cpp ----
extern void *c_api_slots[28];

// ---- extern_python.cpp ----
// The record a compiled module keeps for each extern "Python" function.
struct ExternPyRecord;
// Slot 25 of the exports table: runs the Python function attached to the
// record with the arguments in `args` (8-byte slots) and leaves the result
// at its start. Any thread, with or without the interpreter lock.
void c_api_slot_call_python(ExternPyRecord *record, char *args);
// The decorator that FFI.def_extern() returns, bound to (ffi, name or None,
// error, onerror): attaches fn in the calling interpreter and returns it.
PyObject *def_extern_decorator_call(PyObject *bound, PyObject *fn);

// ---- function.cpp ----
// The call description of a function type: one block from the object
// allocator holding libffi's prepared call interface, the layout of a call's
// exchange buffer (a pointer per argument, the result slot, the argument
// slots), then the argument offsets, the argument descriptors and the
// descriptors of the structs passed or returned by value.
struct CallDescription {
    ffi_cif cif;
    Py_ssize_t buffer_size;
    Py_ssize_t result_offset;

    Py_ssize_t *arg_offsets() { return reinterpret_cast<Py_ssize_t *>(this + 1); }
};
inline void free_call_description(CallDescription *d) { PyObject_Free(d); }
using CallDescriptionRef = native::Handle<CallDescription, free_call_description>;

// The function type of those argument types (a tuple of CTypes), result,
// variadic flag and abi, from the unique-type cache when an equal one lives.
PyObject *new_function_type(PyObject *fargs, CTypeDescrObject *fresult, int ellipsis, int fabi);
// A call description for these argument types (arrays stand for their
// pointer types), or NULL with the exception set: NotImplementedError for
// what libffi cannot pass by value.
CallDescription *fb_prepare_cif(PyObject *fargs, CTypeDescrObject *fresult, int fabi);
// The C declaration of a function with `text` where the declarator goes:
// "int(*)(int, char *)" for "(*)", "int f(int, char *)" for "f". The
// position just before the declarator's closing parenthesis goes to
// *insert when it is not NULL. False with TypeError when an argument is
// not a CType; throws std::bad_alloc.
bool fb_build_name(std::string &out, const char *text, PyObject *const *fargs, Py_ssize_t nargs,
                   CTypeDescrObject *fresult, bool ellipsis, int32_t *insert);
PyObject *b_new_function_type(PyObject *, PyObject *args);

// ---- call.cpp ----
// The call slot of every cdata type: calls the C function at a function
// pointer's address.
PyObject *cdata_call(CDataObj *cd, PyObject *args, PyObject *kwds);
// For a pointer argument that is not passed as it is: 0 when *slot was
// filled, -1 with an exception, or the byte size of the zeroed temporary
// the caller must provide, fill with fill_array_from_object() and store.
Py_ssize_t pointer_argument_size(CTypeDescrObject *ptrtype, PyObject *init, char **slot);
PyObject *b_get_errno(PyObject *, PyObject *);
PyObject *b_set_errno(PyObject *, PyObject *arg);

// ---- threads.cpp ----
// The errno of the last foreign call, one per operating-system thread. Calls
// load it into errno before the C function runs and store errno back after.
// (In the module's static TLS block: read around every call and callback, it
// must cost no __tls_get_addr look-up of its own.)
inline thread_local int saved_errno __attribute__((tls_model("initial-exec"))) = 0;
inline void errno_save_to_thread() { saved_errno = errno; }
inline void errno_restore_from_thread() { errno = saved_errno; }
// Takes the interpreter lock from any thread. A thread the interpreter has
// never seen gets a thread state that lives until the thread exits (and is
// deleted at the next such entry after that), not one per entry.
PyGILState_STATE gil_ensure();
// Whether a thread arriving from C may enter the interpreter: it holds the
// lock already, or the runtime is not finalizing. Once it is, a thread that
// asks for the lock is ended by the interpreter with pthread_exit (or meets a
// thread state the finalization already deleted), so entries from C return
// without running Python code instead. The finalizing test comes first: it
// is the one answer every callback needs.
inline bool may_enter_interpreter() { return !Py_IsFinalizing() || PyThreadState_GetUnchecked(); }
// The interpreter lock for one entry from C, taken as cheaply as the
// calling thread allows: nothing to take where the thread's state is the
// current one (it holds the lock), the thread's own state restored where it
// has one, gil_ensure() for a thread the interpreter has never seen. leave()
// gives back exactly what enter() took. There is no destructor on purpose:
// a thread ended inside Python code is unwound through its caller's frame,
// and giving the lock back then would act on a thread that no longer holds
// it.
class EntryLock {
public:
    EntryLock() = default;
    EntryLock(const EntryLock &) = delete;
    EntryLock &operator=(const EntryLock &) = delete;

    // False, with nothing taken, where may_enter_interpreter() says no.
    bool enter() {
        if ((current_ = PyThreadState_GetUnchecked()))
            return true;
        if (Py_IsFinalizing())
            return false;
        if ((restored_ = PyGILState_GetThisThreadState())) {
            PyEval_RestoreThread(restored_);
            current_ = restored_;
            return true;
        }
        ensured_ = true;
        state_ = gil_ensure();
        current_ = PyThreadState_Get();
        return true;
    }
    void leave() {
        if (restored_)
            PyEval_SaveThread();
        else if (ensured_)
            PyGILState_Release(state_);
    }

    PyThreadState *thread_state() const { return current_; }

private:
    PyThreadState *current_ = nullptr;
    PyThreadState *restored_ = nullptr;
    bool ensured_ = false;
    PyGILState_STATE state_ = PyGILState_LOCKED;
};
// The thread key, the ring of exited threads' thread states and its lock;
// made once per process.
int init_thread_support();

// ---- callback.cpp ----
// (ctype, callable, error value as bytes, onerror): what a callback runs.
// The error value is encoded for libffi's return slot when encode is set.
PyObject *prepare_callback_info_tuple(CTypeDescrObject *ct, PyObject *callable, PyObject *error,
                                      PyObject *onerror, int encode);
// The Python side of a callback: with decode set, args is libffi's array of
// argument pointers; without, a buffer of 8-byte slots holding each argument
// (or a pointer to it for structs, unions and long double).
void general_invoke_callback(int decode, char *result, char *args, PyObject *info);
// Reports the exception (the reference is taken over) as unraisable with
// "Exception ignored " and the description (its first letter lower-cased),
// the repr of obj when given and the extra text.
void _my_PyErr_WriteUnraisable(PyObject *exc, const char *description, PyObject *obj,
                               const char *extra);
PyObject *b_callback(PyObject *, PyObject *args);
// The parts of a callback's life that its cdata type's slots run.
void closure_release(CDataClosureObj *cd);
int closure_traverse(CDataClosureObj *cd, visitproc visit, void *arg);
void closure_clear(CDataClosureObj *cd);
PyObject *closure_repr(CDataClosureObj *cd);

// ---- library.cpp ----
// What load_library's arguments open: the handle, its printable name and
// whether the handle is the caller's to close. False with the exception set;
// throws std::bad_alloc before it opens anything.
struct OpenedLibrary {
    void *handle = nullptr;
    std::string name;
    bool close_on_free = false;
};
bool b_do_dlopen(PyObject *args, OpenedLibrary &out);
PyObject *b_load_library(PyObject *, PyObject *args);

// ---- lib_obj.cpp ----
// The function-pointer cdata of a compiled module's Lib function (borrowed);
// the built-in itself when its module gives no C entry; NULL with no
// exception for anything else, NULL with one when making the cdata failed.
PyObject *builtin_func_as_cdata(PyObject *obj);
// The C entry of a Lib function into *address: 1; 0 for anything else; -1
// with the exception set.
int builtin_func_address(PyObject *obj, char **address);

// ---- external_module.cpp ----
PyObject *b_init_external_module(PyObject *, PyObject *arg);

// ---- testfuncs.cpp ----
PyObject *b__testfunc(PyObject *, PyObject *args);
PyObject *b__testbuff(PyObject *, PyObject *args);

}  // namespace ligo

extern "C" NATIVE_EXPORT void _ligo_memcpy(char *dest, const char *src, size_t n);
