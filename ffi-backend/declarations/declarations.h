// The declaration half of the backend, as the rest of it sees it: the realize
// state of one set of type tables, the FFI and Lib records, the steps that
// turn table entries and declaration text into CTypes and Python objects, and
// what compiled modules bind to (the exports table, their initialisation).
#pragma once

#include "common.h"

#include "types/types.h"
#include "type_tables.h"

namespace ligo {

// Static, each defined beside its slot functions.
extern PyTypeObject FFI_Type;             // ffi_obj.cpp
extern PyTypeObject Lib_Type;             // lib_obj.cpp
extern PyTypeObject FFIGlobSupport_Type;

// The realize state of one set of type tables, held inside the FFI that owns
// them; a Lib of the same module points at it.
struct TypeBuilder {
    TypeContext ctx;
    PyObject *type_cache;     // declaration text -> CType, or a function type's 1-tuple
    PyObject *included_ffis;  // tuple of FFI, or NULL
    PyObject *included_libs;  // tuple of Lib or None, or NULL
    PyObject *keepalive_args;
    PyObject *keepalive_kwargs;
    // Tables built from byte strings are realized beside their opcodes, not
    // in place: a word of such a table is never taken for an object, and
    // every index they hold is checked before it is used. NULL for a
    // compiled module's static tables, which are realized in place.
    PyObject **realized;
    // The number of field entries behind ctx.fields; -1 when unknown (a
    // compiled module's tables, trusted as the compiler made them).
    int32_t count_fields;
};

struct FFIObj {
    PyObject_HEAD
    PyObject *ffi_once_cache;
    uint8_t ffi_static_ctx;
    uint8_t ffi_init_called;
    TypeBuilder ffi_builder;
};

struct LibObj {
    PyObject_HEAD
    TypeBuilder *lib_builder;  // inside lib_ffi
    PyObject *lib_dict;
    PyObject *lib_libname;
    PyObject *lib_ffi;
    void *lib_dlhandle;
    int lib_autoclose;
};

struct FFIGlobSupportObj {
    PyObject_HEAD
    PyObject *gsp_name;
    CTypeDescrObject *gsp_type;
    void *gsp_address;
    void *(*gsp_address_fn)();
};

inline FFIObj *ffi_of(TypeBuilder *builder) {
    return reinterpret_cast<FFIObj *>(reinterpret_cast<char *>(builder) - offsetof(FFIObj, ffi_builder));
}
inline bool FFI_Check(PyObject *ob) { return PyObject_TypeCheck(ob, &FFI_Type); }
inline bool Lib_Check(PyObject *ob) { return Py_IS_TYPE(ob, &Lib_Type); }

// An array of opcodes being realized: the builder's own `types` or a parser's
// scratch output.
struct OpArray {
    OpWord *words;
    int64_t count;
};
inline OpArray context_types(TypeBuilder *b) { return {b->ctx.types, b->ctx.count_types}; }

// ---- realize_c_type.cpp ----
// The object for slot `index`: a CType, or for a function type the 1-tuple
// holding its function-pointer CType. New reference, or NULL.
PyObject *realize_type_or_function(TypeBuilder *b, OpArray ops, int64_t index);
// The same, a function type refused.
CTypeDescrObject *realize_c_type_not_func(TypeBuilder *b, OpArray ops, int64_t index);
// The object already realized for slot `index` of the builder's `types`
// (borrowed), or NULL when it still holds its opcode. The index is valid.
PyObject *realized_slot(TypeBuilder *b, int64_t index);
// The word of slot `index` of the builder's `types`, or false with ffi.error
// "type index %d out of range".
bool types_word(TypeBuilder *b, int64_t index, OpWord *word);
// ffi.error for a function type where a pointer to one is expected.
PyObject *unexpected_fn_type(PyObject *fn_tuple);
// The Python int of the integer constant of global entry i.
PyObject *global_int_constant_value(TypeBuilder *b, int i);
// 1: the lazy struct has its fields now; 0: it has none; -1: error.
int do_realize_lazy_struct_lock_held(CTypeDescrObject *ct);

// The realize state's lifetime, shared by the FFI's construction and
// deallocation.
int builder_traverse(TypeBuilder *b, visitproc visit, void *arg);
void builder_release(TypeBuilder *b, bool static_tables);
// Frees tables built from byte strings and leaves the builder without any
// (the state of an FFI made without tables).
void builder_release_tables(TypeBuilder *b);

// ---- ffi_obj.cpp ----
enum : int {
    TYPEARG_TEXT = 0x1,
    TYPEARG_CTYPE = 0x2,
    TYPEARG_CDATA = 0x4,
    TYPEARG_FUNC_AS_PTR = 0x8,
};
// A borrowed CType for a method's type argument, or NULL.
CTypeDescrObject *ffi_lookup_type(FFIObj *ffi, PyObject *arg, int accept);
// An FFI over tables, untracked when `tracked` is false; NULL on failure.
FFIObj *ffi_new_object(PyTypeObject *type, bool tracked);
// The integer constant named `name` in the FFI or, depth-first, its includes:
// a new reference; NULL with no exception when it is nowhere; NULL with an
// exception on error.
PyObject *ffi_fetch_int_constant(FFIObj *ffi, const char *name, int depth);

// ---- cdlopen.cpp ----
int ffi_init(FFIObj *ffi, PyObject *args, PyObject *kwds);
PyObject *ffi_dlopen(FFIObj *ffi, PyObject *args);
PyObject *ffi_dlclose(FFIObj *ffi, PyObject *args);
// The symbol `name` of an ABI-mode Lib's library, or NULL with ffi.error.
void *lib_dlsym(LibObj *lib, const char *name);

// ---- lib_obj.cpp ----
LibObj *lib_new(TypeBuilder *builder, PyObject *ffi, PyObject *libname, void *dlhandle, bool autoclose);
// Builds the object of a name from the tables (or an include's) and caches
// it (borrowed), or NULL.
PyObject *lib_build_and_cache_attr(LibObj *lib, PyObject *name, int depth);
// The object cached for a name, built on first need (borrowed), or NULL.
PyObject *lib_cached_attr(LibObj *lib, PyObject *name, int depth);
// The Lib a built-in function belongs to, or NULL.
LibObj *lib_of_builtin(PyObject *obj);
// The function-pointer CType of a Lib's built-in function (new reference).
PyObject *lib_builtin_type(LibObj *lib, PyObject *func);
// A variable proxy's current address, asking its address function when it
// has none; NULL with ffi.error for a NULL address.
char *glob_support_address(FFIGlobSupportObj *gs);
inline bool GlobSupport_Check(PyObject *ob) { return Py_IS_TYPE(ob, &FFIGlobSupport_Type); }

// The function-pointer cdata of a compiled module's Lib function (borrowed);
// the built-in itself when its module gives no C entry; NULL with no
// exception for anything else, NULL with one when making the cdata failed.
PyObject *builtin_func_as_cdata(PyObject *obj);
// The C entry of a Lib function into *address: 1; 0 for anything else; -1
// with the exception set.
int builtin_func_address(PyObject *obj, char **address);

// ---- exports.cpp ----
extern void *c_api_slots[28];

// ---- external_module.cpp ----
PyObject *b_init_external_module(PyObject *, PyObject *arg);

}  // namespace ligo
