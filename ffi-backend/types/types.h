// C type descriptors, as the rest of the backend sees them: the kind and
// layout bits, the CType and field records, the unique-type cache, the
// primitive, pointer, array, struct and union types.
#pragma once

#include "common.h"

#include "native/args.h"
#include "types/unique_table.h"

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

// Static, each defined beside its slot functions.
extern PyTypeObject CTypeDescr_Type;  // ctype.cpp
extern PyTypeObject CField_Type;      // layout.cpp

inline bool CType_Check(PyObject *ob) { return Py_IS_TYPE(ob, &CTypeDescr_Type); }
inline CTypeDescrObject *as_ctype(PyObject *ob) { return reinterpret_cast<CTypeDescrObject *>(ob); }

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

}  // namespace ligo
