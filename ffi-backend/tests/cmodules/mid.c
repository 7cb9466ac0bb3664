/* The middle of the chain: it includes ligo_test_base and declares struct
 * shared as coming from there. */
#include "ligo_module.h"

enum { T_SHARED, T_COUNT };

static ligo_op_t types[T_COUNT] = {[T_SHARED] = LIGO_OP(LIGO_OP_RECORD, 0)};

/* The external flag goes with an entry that carries no layout of its own: size, alignment and
   first field index are all -1 and the field count is 0, which is why the context's field table
   can be NULL. */
static const struct ligo_struct_union struct_unions[] = {
    {"shared", T_SHARED, LIGO_SU_EXTERNAL, (size_t)-1, -1, -1, 0},
};

LIGO_INT_GETTER(get_mid_k, 8)

static const struct ligo_global globals[] = {
    {"MID_K", (void *)get_mid_k, LIGO_OP(LIGO_OP_INT_CONSTANT, 0), NULL},
};

/* The context has no count for this list, so the NULL marks its end. */
static const char *const includes[] = {"ligo_test_base", NULL};

static void *slots[28] = {[0 ... 27] = LIGO_UNSET_SLOT};

static const struct ligo_type_context context = {
    types, globals, NULL, struct_unions, NULL, NULL,
    LIGO_COUNT(globals), LIGO_COUNT(struct_unions), 0, 0,
    includes, T_COUNT, 0,
};

static struct ligo_descriptor descriptor = {"ligo_test_mid", 0x2801, slots, &context};

PyMODINIT_FUNC PyInit_ligo_test_mid(void) { return ligo_bind(&descriptor); }
