/* The bottom of a chain of modules that include each other: it declares
 * struct shared with its fields, a constant and a function. */
#include "ligo_module.h"

/* Supplies a struct, a constant and a doubling function as static tables, which a descriptor hands
   to ligo_bind. The T_ indices tie the tables together, since fields, typedefs and globals name
   their types by position. A call from Python enters w_twice, which converts the argument through
   slot 5, calls twice and boxes the result. */
struct shared { int a; long b; };

enum { T_INT, T_LONG, T_SHARED, T_FN_I_I, T_FN_I_I_A1, T_FN_I_I_END, T_COUNT };

/* A signature is a run of adjacent entries: the result, the arguments, then the end mark. */
static ligo_op_t types[T_COUNT] = {
    [T_INT] = LIGO_OP(LIGO_OP_PRIM, 7),
    [T_LONG] = LIGO_OP(LIGO_OP_PRIM, 9),
    [T_SHARED] = LIGO_OP(LIGO_OP_RECORD, 0),
    [T_FN_I_I] = LIGO_OP(LIGO_OP_FUNCTION, T_INT),
    [T_FN_I_I_A1] = LIGO_OP(LIGO_OP_PRIM, 7),
    [T_FN_I_I_END] = LIGO_OP(LIGO_OP_FUNCTION_END, 0),
};

static const struct ligo_field fields[] = {
    LIGO_FIELD(struct shared, a, T_INT),
    LIGO_FIELD(struct shared, b, T_LONG),
};

static const struct ligo_struct_union struct_unions[] = {
    {"shared", T_SHARED, LIGO_SU_CHECK_FIELDS, sizeof(struct shared), _Alignof(struct shared), 0, 2},
};

static const struct ligo_typename typenames[] = {{"shared_t", T_SHARED}};

LIGO_INT_GETTER(get_base_k, 7)

static void *slots[28] = {[0 ... 27] = LIGO_UNSET_SLOT};

static int twice(int a) { return 2 * a; }

static PyObject *w_twice(PyObject *self, PyObject *arg) {
    (void)self;
    int x = ((int (*)(PyObject *))slots[5])(arg);
    /* -1 is also a valid argument, giving -2, so only a pending exception marks a failed
       conversion. */
    if (x == -1 && PyErr_Occurred())
        return NULL;
    return PyLong_FromLong(twice(x));
}

/* Entries stay in byte order of their names, capitals first. */
static const struct ligo_global globals[] = {
    {"BASE_K", (void *)get_base_k, LIGO_OP(LIGO_OP_INT_CONSTANT, 0), NULL},
    {"twice", (void *)w_twice, LIGO_OP(LIGO_OP_BUILTIN_ONEARG, T_FN_I_I), (void *)twice},
};

static const struct ligo_type_context context = {
    types, globals, fields, struct_unions, NULL, typenames,
    LIGO_COUNT(globals), LIGO_COUNT(struct_unions), 0, LIGO_COUNT(typenames),
    NULL, T_COUNT, 0,
};

static struct ligo_descriptor descriptor = {"ligo_test_base", 0x2801, slots, &context};

PyMODINIT_FUNC PyInit_ligo_test_base(void) { return ligo_bind(&descriptor); }
