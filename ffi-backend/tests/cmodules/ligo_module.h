/* What a compiled foreign-function module lays out for the backend: its
 * static type tables, the descriptor it binds with, and the init step that
 * hands the descriptor to _ligo_backend. Written in C from the table format,
 * as a compiled module's generator would, and independent of the backend's
 * own headers so that the two must agree on every offset. */
#ifndef LIGO_MODULE_H
#define LIGO_MODULE_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stddef.h>
#include <stdint.h>

/* An opcode word, or once realized the address of what the slot became. */
typedef void *ligo_op_t;
#define LIGO_OP(op, arg) ((ligo_op_t)(((uintptr_t)(intptr_t)(arg) << 8) | (uintptr_t)(op)))

enum {
    LIGO_OP_PRIM = 1, LIGO_OP_PTR = 3, LIGO_OP_ARRAY = 5, LIGO_OP_OPEN_ARRAY = 7, LIGO_OP_RECORD = 9,
    LIGO_OP_ENUM = 11, LIGO_OP_FUNCTION = 13, LIGO_OP_FUNCTION_END = 15, LIGO_OP_SKIP = 17, LIGO_OP_BITS = 19,
    LIGO_OP_TYPEDEF = 21, LIGO_OP_BUILTIN_VARARGS = 23, LIGO_OP_BUILTIN_NOARGS = 25, LIGO_OP_BUILTIN_ONEARG = 27,
    LIGO_OP_CONSTANT = 29, LIGO_OP_INT_CONSTANT = 31, LIGO_OP_GLOBAL = 33, LIGO_OP_DL_FUNC = 35,
    LIGO_OP_DLOPEN_CONST = 37, LIGO_OP_GLOBAL_FN = 39, LIGO_OP_PY_EXTERN = 41,
};

enum { LIGO_SU_UNION = 0x1, LIGO_SU_CHECK_FIELDS = 0x2, LIGO_SU_PACKED = 0x4, LIGO_SU_EXTERNAL = 0x8,
       LIGO_SU_OPAQUE = 0x10 };

struct ligo_global {
    const char *name;
    void *address;
    ligo_op_t type_op;
    void *size_or_c_entry;
};

struct ligo_field {
    const char *name;
    size_t field_offset;
    size_t field_size;
    ligo_op_t field_type_op;
};

struct ligo_struct_union {
    const char *name;
    int type_index;
    int flags;
    size_t size;
    int alignment;
    int first_field_index;
    int count_fields;
};

struct ligo_enum {
    const char *name;
    int type_index;
    int type_prim;
    const char *enumerators;
};

struct ligo_typename {
    const char *name;
    int type_index;
};

struct ligo_type_context {
    ligo_op_t *types;
    const struct ligo_global *globals;
    const struct ligo_field *fields;
    const struct ligo_struct_union *struct_unions;
    const struct ligo_enum *enums;
    const struct ligo_typename *typenames;
    int num_globals;
    int num_struct_unions;
    int num_enums;
    int num_typenames;
    const char *const *includes;
    int num_types;
    int flags;
};

struct ligo_constant_query {
    unsigned long long value;
    const struct ligo_type_context *ctx;
    int global_index;
};

struct ligo_descriptor {
    const char *module_name;
    intptr_t version;
    void **slots;
    const struct ligo_type_context *ctx;
};

_Static_assert(sizeof(struct ligo_global) == 32, "global entry");
_Static_assert(sizeof(struct ligo_field) == 32, "field entry");
_Static_assert(sizeof(struct ligo_struct_union) == 40, "struct entry");
_Static_assert(sizeof(struct ligo_enum) == 24, "enum entry");
_Static_assert(sizeof(struct ligo_typename) == 16, "typedef entry");
_Static_assert(sizeof(struct ligo_type_context) == 80, "type context");
_Static_assert(offsetof(struct ligo_type_context, includes) == 64, "include list");
_Static_assert(sizeof(struct ligo_constant_query) == 24, "constant query");

#define LIGO_NOT_DETERMINED ((size_t)-1)
/* A field whose offset and size the compiler gives. */
#define LIGO_FIELD(s, f, type_index) \
    { #f, offsetof(s, f), sizeof(((s *)0)->f), LIGO_OP(LIGO_OP_SKIP, type_index) }
#define LIGO_BIT_FIELD(name, width, type_index) \
    { name, LIGO_NOT_DETERMINED, width, LIGO_OP(LIGO_OP_BITS, type_index) }

/* A getter of an integer constant that the compiler knows. */
#define LIGO_INT_GETTER(getter, expr)                                  \
    static int getter(struct ligo_constant_query *q) {                 \
        q->value = (unsigned long long)(expr);                         \
        return (expr) <= 0;                                            \
    }

#define LIGO_COUNT(a) ((int)(sizeof(a) / sizeof((a)[0])))

/* The exports table as the backend copies it in; slots it does not copy
 * keep this mark. */
#define LIGO_UNSET_SLOT ((void *)1)

/* Binds the module through _ligo_backend; the module it returns, or NULL. */
static inline PyObject *ligo_bind(struct ligo_descriptor *descriptor) {
    PyObject *backend = PyImport_ImportModule("_ligo_backend");
    if (!backend)
        return NULL;
    PyObject *init = PyObject_GetAttrString(backend, "_init_ligo_1_0_external_module");
    Py_DECREF(backend);
    if (!init)
        return NULL;
    PyObject *address = PyLong_FromVoidPtr(descriptor);
    PyObject *module = address ? PyObject_CallOneArg(init, address) : NULL;
    Py_XDECREF(address);
    Py_DECREF(init);
    return module;
}

/* How many slots from the start the backend filled. */
static inline PyObject *ligo_slots_filled(void **slots, int count) {
    int n = 0;
    while (n < count && slots[n] != LIGO_UNSET_SLOT)
        n++;
    return PyLong_FromLong(n);
}

#endif
