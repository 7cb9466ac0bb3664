/* One module per version-tag row: LIGO_MODULE names it, LIGO_TAG and
 * LIGO_FLAGS are its tag and its context's flags word. It can tell how many
 * slots of the exports table it was given. */
#include "ligo_module.h"

#define LIGO_STR(x) #x
#define LIGO_NAME(x) LIGO_STR(x)
#define LIGO_CAT(a, b) a##b
#define LIGO_INIT(m) LIGO_CAT(PyInit_, m)

enum { T_INT, T_FN_V_I, T_FN_V_I_END, T_COUNT };

static ligo_op_t types[T_COUNT] = {
    [T_INT] = LIGO_OP(LIGO_OP_PRIM, 7),
    [T_FN_V_I] = LIGO_OP(LIGO_OP_FUNCTION, T_INT),
    [T_FN_V_I_END] = LIGO_OP(LIGO_OP_FUNCTION_END, 0),
};

static void *slots[28] = {[0 ... 27] = LIGO_UNSET_SLOT};

static PyObject *w_slots_filled(PyObject *self, PyObject *unused) {
    (void)self;
    (void)unused;
    return ligo_slots_filled(slots, 28);
}

static const struct ligo_global globals[] = {
    {"slots_filled", (void *)w_slots_filled, LIGO_OP(LIGO_OP_BUILTIN_NOARGS, T_FN_V_I), NULL},
};

static const struct ligo_type_context context = {
    types, globals, NULL, NULL, NULL, NULL, LIGO_COUNT(globals), 0, 0, 0, NULL, T_COUNT, LIGO_FLAGS,
};

static struct ligo_descriptor descriptor = {LIGO_NAME(LIGO_MODULE), LIGO_TAG, slots, &context};

PyMODINIT_FUNC LIGO_INIT(LIGO_MODULE)(void) { return ligo_bind(&descriptor); }
