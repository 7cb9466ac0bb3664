/* The top of the chain: it includes ligo_test_mid only, so that struct
 * shared and the names of ligo_test_base are two includes away. */
#include "ligo_module.h"

enum { T_SHARED, T_SHAREDP, T_COUNT };

static ligo_op_t types[T_COUNT] = {
    [T_SHARED] = LIGO_OP(LIGO_OP_RECORD, 0),
    [T_SHAREDP] = LIGO_OP(LIGO_OP_PTR, T_SHARED),
};

static const struct ligo_struct_union struct_unions[] = {
    {"shared", T_SHARED, LIGO_SU_EXTERNAL, (size_t)-1, -1, -1, 0},
};

static const struct ligo_typename typenames[] = {{"shared_p", T_SHAREDP}};

static const char *const includes[] = {"ligo_test_mid", NULL};

static void *slots[28] = {[0 ... 27] = LIGO_UNSET_SLOT};

static const struct ligo_type_context context = {
    types, NULL, NULL, struct_unions, NULL, typenames,
    0, LIGO_COUNT(struct_unions), 0, LIGO_COUNT(typenames),
    includes, T_COUNT, 0,
};

static struct ligo_descriptor descriptor = {"ligo_test_derived", 0x2801, slots, &context};

PyMODINIT_FUNC PyInit_ligo_test_derived(void) { return ligo_bind(&descriptor); }
