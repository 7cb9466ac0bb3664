/* A compiled module over hand-written static tables: structs (checked,
 * packed, with bit fields, opaque, anonymous, self-referencing, and two whose
 * tables disagree with the compiler), a union, enums, typedefs, integer and
 * non-integer constants, global variables and functions. Offsets and sizes
 * come from the compiler. */
#include "ligo_module.h"

/* Describes a small C interface to the backend through static tables and backs it with real C
   objects. The globals table pairs each name with a getter, a wrapper, a variable or an address
   function, and its op points into types by a T_ index; struct_unions and enums are reached from
   types in the same way. A function call from Python enters a w_ wrapper, which converts arguments
   through the slots array, calls the plain C function and boxes the result. The descriptor at the
   end passes the slots and the tables to ligo_bind. */
typedef struct { char c; long l; } anon_t;
/* With a 4-byte int the compiler puts b at offset 4, while the fields table says 8. */
struct bad_offset { int a; int b; };
/* With a 4-byte int a takes 4 bytes, while the fields table says 8. */
struct bad_size { int a; };
/* a and b take 3 + 5 = 8 bits and share the first unsigned, so with 4-byte units c follows at
   offset 4. */
struct flags { unsigned a : 3; unsigned b : 5; int c; };
struct node { int value; struct node *next; };
union num { int i; double d; };
/* Packing puts i at offset 1 and makes the size 5; with usual alignment they would be 4 and 8. */
struct __attribute__((packed)) packed_s { char c; int i; };
struct point { int x; int y; };
/* BLUE follows GREEN and so is 6. */
enum color { RED, GREEN = 5, BLUE };
enum neg { MINUS = -3 };
enum { ZED = 9 };

/* These are positions in types. The entries of one signature must stay adjacent, from the result
   through the arguments to the end mark, and T_ARR3_LENGTH must directly follow T_ARR3. */
enum {
    T_INT, T_DOUBLE, T_CHAR, T_LONG, T_UINT, T_INTP,
    T_ANON, T_BADOFF, T_BADSIZE, T_FLAGS, T_NODE, T_NODEP, T_NUM, T_OPAQUE, T_PACKED, T_POINT,
    T_FN_II_I, T_FN_II_I_A1, T_FN_II_I_A2, T_FN_II_I_END,
    T_FN_I_I, T_FN_I_I_A1, T_FN_I_I_END,
    T_FN_V_I, T_FN_V_I_END,
    T_FN_V_POINT, T_FN_V_POINT_END,
    T_ENUM_E, T_COLOR, T_NEG,
    T_FNPTR_II_I, T_CHARP, T_ARR3, T_ARR3_LENGTH,
    T_COUNT
};

/* Sorted by name: the backend finds entries by binary search. */
enum { S_ANON, S_BADOFF, S_BADSIZE, S_FLAGS, S_NODE, S_NUM, S_OPAQUE, S_PACKED, S_POINT };
/* Follows the byte order of the names in enums: "$e_t" comes first because the dollar sign sorts
   before letters. */
enum { E_E, E_COLOR, E_NEG };

/* Not const, because realized types take the place of entries, which w_get_origin relies on.
   T_ARR3_LENGTH is a plain number, 3, and not an op. */
static ligo_op_t types[T_COUNT] = {
    [T_INT] = LIGO_OP(LIGO_OP_PRIM, 7),
    [T_DOUBLE] = LIGO_OP(LIGO_OP_PRIM, 14),
    [T_CHAR] = LIGO_OP(LIGO_OP_PRIM, 2),
    [T_LONG] = LIGO_OP(LIGO_OP_PRIM, 9),
    [T_UINT] = LIGO_OP(LIGO_OP_PRIM, 8),
    [T_INTP] = LIGO_OP(LIGO_OP_PTR, T_INT),
    [T_ANON] = LIGO_OP(LIGO_OP_RECORD, S_ANON),
    [T_BADOFF] = LIGO_OP(LIGO_OP_RECORD, S_BADOFF),
    [T_BADSIZE] = LIGO_OP(LIGO_OP_RECORD, S_BADSIZE),
    [T_FLAGS] = LIGO_OP(LIGO_OP_RECORD, S_FLAGS),
    [T_NODE] = LIGO_OP(LIGO_OP_RECORD, S_NODE),
    [T_NODEP] = LIGO_OP(LIGO_OP_PTR, T_NODE),
    [T_NUM] = LIGO_OP(LIGO_OP_RECORD, S_NUM),
    [T_OPAQUE] = LIGO_OP(LIGO_OP_RECORD, S_OPAQUE),
    [T_PACKED] = LIGO_OP(LIGO_OP_RECORD, S_PACKED),
    [T_POINT] = LIGO_OP(LIGO_OP_RECORD, S_POINT),
    [T_FN_II_I] = LIGO_OP(LIGO_OP_FUNCTION, T_INT),
    [T_FN_II_I_A1] = LIGO_OP(LIGO_OP_PRIM, 7),
    [T_FN_II_I_A2] = LIGO_OP(LIGO_OP_PRIM, 7),
    [T_FN_II_I_END] = LIGO_OP(LIGO_OP_FUNCTION_END, 0),
    [T_FN_I_I] = LIGO_OP(LIGO_OP_FUNCTION, T_INT),
    [T_FN_I_I_A1] = LIGO_OP(LIGO_OP_PRIM, 7),
    [T_FN_I_I_END] = LIGO_OP(LIGO_OP_FUNCTION_END, 0),
    [T_FN_V_I] = LIGO_OP(LIGO_OP_FUNCTION, T_INT),
    [T_FN_V_I_END] = LIGO_OP(LIGO_OP_FUNCTION_END, 0),
    [T_FN_V_POINT] = LIGO_OP(LIGO_OP_FUNCTION, T_POINT),
    [T_FN_V_POINT_END] = LIGO_OP(LIGO_OP_FUNCTION_END, 0),
    [T_ENUM_E] = LIGO_OP(LIGO_OP_ENUM, E_E),
    [T_COLOR] = LIGO_OP(LIGO_OP_ENUM, E_COLOR),
    [T_NEG] = LIGO_OP(LIGO_OP_ENUM, E_NEG),
    [T_FNPTR_II_I] = LIGO_OP(LIGO_OP_PTR, T_FN_II_I),
    [T_CHARP] = LIGO_OP(LIGO_OP_PTR, T_CHAR),
    [T_ARR3] = LIGO_OP(LIGO_OP_ARRAY, T_INT),
    [T_ARR3_LENGTH] = (ligo_op_t)3,
};

/* struct_unions refers to this table by first index and count, so a field added in the middle
   shifts the start of every struct after it. For example, flags starts at 5 and has 3 entries: a,
   b and c. */
static const struct ligo_field fields[] = {
    LIGO_FIELD(anon_t, c, T_CHAR),
    LIGO_FIELD(anon_t, l, T_LONG),
    /* The tables put b where the compiler does not. */
    {"a", offsetof(struct bad_offset, a), sizeof(int), LIGO_OP(LIGO_OP_SKIP, T_INT)},
    {"b", 8, sizeof(int), LIGO_OP(LIGO_OP_SKIP, T_INT)},
    /* And here a size the compiler does not give. */
    {"a", offsetof(struct bad_size, a), 8, LIGO_OP(LIGO_OP_SKIP, T_INT)},
    LIGO_BIT_FIELD("a", 3, T_UINT),
    LIGO_BIT_FIELD("b", 5, T_UINT),
    LIGO_FIELD(struct flags, c, T_INT),
    LIGO_FIELD(struct node, value, T_INT),
    LIGO_FIELD(struct node, next, T_NODEP),
    LIGO_FIELD(union num, i, T_INT),
    LIGO_FIELD(union num, d, T_DOUBLE),
    LIGO_FIELD(struct packed_s, c, T_CHAR),
    LIGO_FIELD(struct packed_s, i, T_INT),
    LIGO_FIELD(struct point, x, T_INT),
    LIGO_FIELD(struct point, y, T_INT),
};

#define CHECKED LIGO_SU_CHECK_FIELDS
/* The last two numbers of an entry are the index of its first field and the field count. The
   opaque struct has neither size nor fields, so its size, alignment and first index are -1 and its
   count is 0. */
static const struct ligo_struct_union struct_unions[] = {
    [S_ANON] = {"$anon_t", T_ANON, CHECKED, sizeof(anon_t), _Alignof(anon_t), 0, 2},
    [S_BADOFF] = {"bad_offset", T_BADOFF, CHECKED, sizeof(struct bad_offset), _Alignof(struct bad_offset), 2, 2},
    [S_BADSIZE] = {"bad_size", T_BADSIZE, CHECKED, sizeof(struct bad_size), _Alignof(struct bad_size), 4, 1},
    [S_FLAGS] = {"flags", T_FLAGS, CHECKED, sizeof(struct flags), _Alignof(struct flags), 5, 3},
    [S_NODE] = {"node", T_NODE, CHECKED, sizeof(struct node), _Alignof(struct node), 8, 2},
    [S_NUM] = {"num", T_NUM, CHECKED | LIGO_SU_UNION, sizeof(union num), _Alignof(union num), 10, 2},
    [S_OPAQUE] = {"opaque_s", T_OPAQUE, LIGO_SU_OPAQUE, (size_t)-1, -1, -1, 0},
    [S_PACKED] = {"packed_s", T_PACKED, CHECKED | LIGO_SU_PACKED, sizeof(struct packed_s),
                  _Alignof(struct packed_s), 12, 2},
    [S_POINT] = {"point", T_POINT, CHECKED, sizeof(struct point), _Alignof(struct point), 14, 2},
};

/* The third member is the underlying primitive type: neg needs the signed 7 for its -3, while
   color uses the unsigned 8. The strings hold only names; the values come from the globals entries
   with the same names, so both must agree. */
static const struct ligo_enum enums[] = {
    [E_E] = {"$e_t", T_ENUM_E, 7, "ZED"},
    [E_COLOR] = {"color", T_COLOR, 8, "RED,GREEN,BLUE"},
    [E_NEG] = {"neg", T_NEG, 7, "MINUS"},
};

/* Kept sorted by name, like the other tables that are searched. Several names may share a type
   entry with other users, as myint does with T_INT. */
static const struct ligo_typename typenames[] = {
    {"anon_t", T_ANON}, {"color_t", T_COLOR}, {"e_t", T_ENUM_E}, {"myint", T_INT}, {"point_t", T_POINT},
};

/* ---- what the globals stand for ---- */

LIGO_INT_GETTER(get_big_u, 0xFFFFFFFFFFFFFFF0ULL)
LIGO_INT_GETTER(get_blue, BLUE)
LIGO_INT_GETTER(get_green, GREEN)
LIGO_INT_GETTER(get_minus, MINUS)
LIGO_INT_GETTER(get_n, 10)
LIGO_INT_GETTER(get_neg, -42)
LIGO_INT_GETTER(get_red, RED)
LIGO_INT_GETTER(get_zed, ZED)

/* The declaration said otherwise: the compiler's value comes back. */
static int get_disagree(struct ligo_constant_query *q) {
    /* This is 2147483648, one more than a 32-bit int can hold. */
    q->value = 0x80000000ULL;
    return 2;
}
static int get_disagree_neg(struct ligo_constant_query *q) {
    /* The cast wraps modulo 2 to the 64th, so the field holds the bit pattern of -7; reading it as
       signed gives -7 again. */
    q->value = (unsigned long long)-7;
    return 3;
}

static void write_origin(char *out) {
    /* These differ from the {1, 2} of get_origin, so the constant and the function result can be
       told apart. */
    struct point p = {3, 4};
    /* memcpy asks nothing of the alignment of out, but the buffer must have room for the whole
       struct. */
    memcpy(out, &p, sizeof p);
}
static void write_pi(char *out) {
    /* 3.25 is exact in binary, so it can be compared for equality after the round trip. */
    double pi = 3.25;
    memcpy(out, &pi, sizeof pi);
}

static int counter = 7;
static double dval = 1.5;
static int wrong_size_var = 1;
static int thread_var = 11;
static int *address_of_thread_var(void) {
    errno = 33; /* seen by the caller as ffi.errno */
    /* The variable is static, so the address stays valid after the return. */
    return &thread_var;
}
/* Gives null_var an address function whose answer is null. */
static int *address_of_nothing(void) { return NULL; }

/* Entries start as the unset marker. The wrappers read the array at each call and keep no copy of
   a slot. */
static void *slots[28] = {[0 ... 27] = LIGO_UNSET_SLOT};

typedef int (*to_int_fn)(PyObject *);
/* A slot must be called through the exact type of the function it holds, since a mismatch is
   undefined behaviour in C. */
typedef PyObject *(*struct_result_fn)(char *, void *);

static int add(int a, int b) { return a + b; }
static int neg(int a) { return -a; }
static struct point get_origin(void) {
    struct point p = {1, 2};
    return p;
}
static int cb_extern_stub(int a, int b) { return a * b; }

static PyObject *w_add(PyObject *self, PyObject *args) {
    (void)self;
    PyObject *a, *b;
    /* a and b are borrowed from args, so the error returns below have nothing to release. */
    if (!PyArg_UnpackTuple(args, "add", 2, 2, &a, &b))
        return NULL;
    to_int_fn to_int = (to_int_fn)slots[5];
    int x = to_int(a);
    /* -1 is a legitimate argument as well as the error result: add(-1, 4) must give 3, so only a
       pending exception stops the call. */
    if (x == -1 && PyErr_Occurred())
        return NULL;
    int y = to_int(b);
    if (y == -1 && PyErr_Occurred())
        return NULL;
    return PyLong_FromLong(add(x, y));
}

static PyObject *w_neg(PyObject *self, PyObject *arg) {
    (void)self;
    int x = ((to_int_fn)slots[5])(arg);
    if (x == -1 && PyErr_Occurred())
        return NULL;
    return PyLong_FromLong(neg(x));
}

/* The result's type is read from the tables, where the Lib realized it. */
static PyObject *w_get_origin(PyObject *self, PyObject *unused) {
    (void)self;
    (void)unused;
    /* The local gives the returned struct an address to pass to slot 18. */
    struct point p = get_origin();
    return ((struct_result_fn)slots[18])((char *)&p, types[T_POINT]);
}

static PyObject *w_no_c_entry(PyObject *self, PyObject *unused) {
    (void)self;
    (void)unused;
    /* The globals entry for this function has a null C entry, so the wrapper holds the whole
       behaviour. */
    return PyLong_FromLong(5);
}

static PyObject *w_slots_filled(PyObject *self, PyObject *unused) {
    (void)self;
    (void)unused;
    return ligo_slots_filled(slots, 28);
}

/* These macros fill what follows the name in a globals entry: an address, an op with its type
   index, and one last word whose meaning depends on the op. */
#define INT_CONSTANT(getter) (void *)getter, LIGO_OP(LIGO_OP_INT_CONSTANT, 0), NULL
#define ENUMERATOR(getter) (void *)getter, LIGO_OP(LIGO_OP_ENUM, -1), NULL
#define FUNCTION(op, wrapper, type, entry) (void *)wrapper, LIGO_OP(op, type), (void *)entry
/* The last word carries the variable's real size, cast to a pointer. wrong_size_var is written out
   by hand because this macro could not give a false size. */
#define VARIABLE(var, type) (void *)&var, LIGO_OP(LIGO_OP_GLOBAL, type), (void *)sizeof(var)

/* Names are in byte order, so capitals precede lower case and "ZED" comes before "add". A new
   entry has to go in its sorted place. */
static const struct ligo_global globals[] = {
    {"BIG_U", INT_CONSTANT(get_big_u)},
    {"BLUE", ENUMERATOR(get_blue)},
    {"DISAGREE", INT_CONSTANT(get_disagree)},
    {"DISAGREE_NEG", INT_CONSTANT(get_disagree_neg)},
    {"GREEN", ENUMERATOR(get_green)},
    {"MINUS", ENUMERATOR(get_minus)},
    {"N", INT_CONSTANT(get_n)},
    {"NEG", INT_CONSTANT(get_neg)},
    {"ORIGIN", (void *)write_origin, LIGO_OP(LIGO_OP_CONSTANT, T_POINT), NULL},
    {"PI", (void *)write_pi, LIGO_OP(LIGO_OP_CONSTANT, T_DOUBLE), NULL},
    {"RED", ENUMERATOR(get_red)},
    {"ZED", ENUMERATOR(get_zed)},
    {"add", FUNCTION(LIGO_OP_BUILTIN_VARARGS, w_add, T_FN_II_I, add)},
    {"cb_extern", NULL, LIGO_OP(LIGO_OP_PY_EXTERN, T_FNPTR_II_I), (void *)cb_extern_stub},
    {"counter", VARIABLE(counter, T_INT)},
    {"dval", VARIABLE(dval, T_DOUBLE)},
    {"get_origin", FUNCTION(LIGO_OP_BUILTIN_NOARGS, w_get_origin, T_FN_V_POINT, get_origin)},
    {"neg", FUNCTION(LIGO_OP_BUILTIN_ONEARG, w_neg, T_FN_I_I, neg)},
    {"no_c_entry", FUNCTION(LIGO_OP_BUILTIN_NOARGS, w_no_c_entry, T_FN_V_I, NULL)},
    {"null_var", (void *)address_of_nothing, LIGO_OP(LIGO_OP_GLOBAL_FN, T_INT), NULL},
    {"slots_filled", FUNCTION(LIGO_OP_BUILTIN_NOARGS, w_slots_filled, T_FN_V_I, NULL)},
    {"thread_var", (void *)address_of_thread_var, LIGO_OP(LIGO_OP_GLOBAL_FN, T_INT), NULL},
    /* Declared int, compiled at twice the size. */
    {"wrong_size_var", (void *)&wrong_size_var, LIGO_OP(LIGO_OP_GLOBAL, T_INT), (void *)(2 * sizeof(int))},
};

/* The members are positional, so a table and its count must stay in step. The NULL after the
   counts means that this module includes no other. */
static const struct ligo_type_context context = {
    types, globals, fields, struct_unions, enums, typenames,
    LIGO_COUNT(globals), LIGO_COUNT(struct_unions), LIGO_COUNT(enums), LIGO_COUNT(typenames),
    NULL, T_COUNT, 0,
};

static struct ligo_descriptor descriptor = {"ligo_test_basic", 0x2601, slots, &context};

PyMODINIT_FUNC PyInit_ligo_test_basic(void) { return ligo_bind(&descriptor); }
