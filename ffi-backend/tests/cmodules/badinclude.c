/* A module whose one include, LIGO_INCLUDE, does not give a proper ffi and
 * lib; LIGO_MODULE names the module. */
#include "ligo_module.h"

#define LIGO_STR(x) #x
#define LIGO_NAME(x) LIGO_STR(x)
#define LIGO_CAT(a, b) a##b
#define LIGO_INIT(m) LIGO_CAT(PyInit_, m)

static ligo_op_t types[1] = {LIGO_OP(LIGO_OP_PRIM, 7)};

static const char *const includes[] = {LIGO_NAME(LIGO_INCLUDE), NULL};

static void *slots[28] = {[0 ... 27] = LIGO_UNSET_SLOT};

static const struct ligo_type_context context = {
    types, NULL, NULL, NULL, NULL, NULL, 0, 0, 0, 0, includes, 1, 0,
};

static struct ligo_descriptor descriptor = {LIGO_NAME(LIGO_MODULE), 0x2801, slots, &context};

PyMODINIT_FUNC LIGO_INIT(LIGO_MODULE)(void) { return ligo_bind(&descriptor); }
