/* A compiled module with extern "Python" functions, laid out as a compiled
 * module's generator would: per function a static record and a stub that
 * packs the arguments into 8-byte slots (structs and long double by
 * address) and enters the backend through slot 25. C functions call the
 * stubs on the caller's thread, with the interpreter lock released as
 * generated wrappers do or held, and from a thread of their own; another
 * calls any slot of the exports table with Python arguments.
 *
 * LIGO_MODULE, LIGO_TAG and LIGO_FLAGS give the module's name, its version
 * tag and its context's flags word (bit 0: it has extern "Python"
 * functions). */
#include "ligo_module.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>

/* Lets Python code drive C functions that call back into Python. A w_ wrapper converts its
   arguments, usually releases the interpreter lock, and calls a py_ stub; the stub packs its
   arguments into a buffer, enters the backend through slot 25 with its static record, and reads
   the result from the start of the same buffer. Apart from that path, w_call_slot calls single
   entries of the slots array and reports both the result and the exception left behind. The tables
   at the end publish the wrappers and stubs, and the descriptor hands them to ligo_bind. */
#define LIGO_STR(x) #x
/* The extra level makes the preprocessor expand the argument before it is quoted.
   LIGO_STR(LIGO_MODULE) alone would give the text "LIGO_MODULE" and not the module's name. */
#define LIGO_NAME(x) LIGO_STR(x)
#define LIGO_CAT(a, b) a##b
/* Here too the extra level lets m expand before it is pasted after PyInit_. */
#define LIGO_INIT(m) LIGO_CAT(PyInit_, m)

/* The record of one extern "Python" function; the backend owns the two
 * cached words. */
struct ligo_externpy {
    const char *name;
    /* Zero for a function that returns nothing, as in the record of py_note. */
    size_t size_of_result;
    void *cached_interp;
    void *cached_info;
};
/* Four words of 8 bytes each; a target with smaller pointers stops here at compile time. */
_Static_assert(sizeof(struct ligo_externpy) == 32, "extern \"Python\" record");

struct point { int x; int y; };

static void *slots[28] = {[0 ... 27] = LIGO_UNSET_SLOT};

/* The backend function returns nothing: the result comes back in the buffer, over the arguments. */
typedef void (*call_python_fn)(struct ligo_externpy *, char *);
#define CALL_PYTHON(record, buffer) ((call_python_fn)slots[25])(&(record), (buffer))

/* The argument buffer: 8-byte slots, at least as large as the result. */
#define PUT(buffer, i, value) memcpy((buffer) + 8 * (i), &(value), sizeof(value))
/* Copying avoids reading the char buffer through a pointer of another type. The block form is a
   GNU extension whose value is its last expression. */
#define TAKE(buffer, type) ({ type taken_; memcpy(&taken_, (buffer), sizeof taken_); taken_; })

/* The record is static because its cached words have to last from one call to the next. */
static struct ligo_externpy xp_py_add = {"py_add", sizeof(int), 0, 0};
static int py_add(int a0, int a1) {
    /* Two arguments of 8 bytes each make 16. The int result needs only the first four bytes, where
       a0 was. */
    _Alignas(16) char buffer[16];
    PUT(buffer, 0, a0);
    PUT(buffer, 1, a1);
    CALL_PYTHON(xp_py_add, buffer);
    return TAKE(buffer, int);
}

static struct ligo_externpy xp_py_step = {"py_step", sizeof(int), 0, 0};
static int py_step(int a0) {
    _Alignas(16) char buffer[8];
    PUT(buffer, 0, a0);
    CALL_PYTHON(xp_py_step, buffer);
    return TAKE(buffer, int);
}

static struct ligo_externpy xp_py_note = {"py_note", 0, 0, 0};
/* The record gives a result size of 0, so nothing is read from the buffer after the call. */
static void py_note(int a0) {
    _Alignas(16) char buffer[8];
    PUT(buffer, 0, a0);
    CALL_PYTHON(xp_py_note, buffer);
}

static struct ligo_externpy xp_py_scale = {"py_scale", sizeof(double), 0, 0};
static double py_scale(double a0, float a1) {
    _Alignas(16) char buffer[16];
    PUT(buffer, 0, a0);
    /* A float fills bytes 8 to 11 only; the last four bytes of the slot stay unset, so a reader
       must take no more than a float. */
    PUT(buffer, 1, a1);
    CALL_PYTHON(xp_py_scale, buffer);
    return TAKE(buffer, double);
}

static struct ligo_externpy xp_py_mirror = {"py_mirror", sizeof(struct point), 0, 0};
static struct point py_mirror(struct point a0, int a1) {
    _Alignas(16) char buffer[16];
    /* PUT takes the address of its value, so the pointer needs a variable of its own. It points to
       the parameter, which lives until this stub returns. */
    struct point *p0 = &a0;
    PUT(buffer, 0, p0);
    PUT(buffer, 1, a1);
    CALL_PYTHON(xp_py_mirror, buffer);
    /* The struct of two ints covers the first 8 bytes, replacing the pointer that was passed
       there. */
    return TAKE(buffer, struct point);
}

static struct ligo_externpy xp_py_half = {"py_half", sizeof(long double), 0, 0};
static long double py_half(long double a0) {
    /* The argument is one 8-byte pointer, but the result may be larger: where long double takes 16
       bytes the buffer is 16, otherwise at least 8. */
    _Alignas(16) char buffer[sizeof(long double) > 8 ? sizeof(long double) : 8];
    long double *p0 = &a0;
    PUT(buffer, 0, p0);
    CALL_PYTHON(xp_py_half, buffer);
    return TAKE(buffer, long double);
}

static struct ligo_externpy xp_py_len = {"py_len", sizeof(unsigned char), 0, 0};
static unsigned char py_len(char *a0) {
    _Alignas(16) char buffer[8];
    memset(buffer, 0x5A, sizeof buffer); /* the result must overwrite its own byte */
    PUT(buffer, 0, a0);
    CALL_PYTHON(xp_py_len, buffer);
    return TAKE(buffer, unsigned char);
}

static struct ligo_externpy xp_py_errno = {"py_errno", sizeof(int), 0, 0};
static int py_errno(void) {
    /* There are no arguments, yet the buffer is still needed to receive the result. */
    _Alignas(16) char buffer[8];
    CALL_PYTHON(xp_py_errno, buffer);
    return TAKE(buffer, int);
}

/* ---- the C side that calls them ---- */

typedef int (*to_int_fn)(PyObject *);
/* Slot 13 loads the saved errno and slot 14 stores it; both take and return nothing. */
typedef void (*errno_fn)(void);

/* An int argument through slot 5, as generated wrappers convert it. */
static int int_arg(PyObject *ob, int *out) {
    *out = ((to_int_fn)slots[5])(ob);
    /* -1 is a valid value too, so failure also needs a pending exception. */
    return *out == -1 && PyErr_Occurred() ? -1 : 0;
}

/* What generated wrappers do around the C call: the lock released, errno
 * carried in from and back to the thread's saved value. */
#define RELEASED(statement)                \
    do {                                   \
        Py_BEGIN_ALLOW_THREADS             \
        ((errno_fn)slots[13])();           \
        statement;                         \
        ((errno_fn)slots[14])();           \
        Py_END_ALLOW_THREADS               \
    } while (0)

static int two_ints(PyObject *args, const char *name, int *a, int *b) {
    PyObject *x, *y;
    if (!PyArg_UnpackTuple(args, name, 2, 2, &x, &y))
        return -1;
    /* Conversion stops at the first failure, so b may be left unset; callers must not use either
       value after -1. x and y are borrowed from args. */
    return int_arg(x, a) < 0 || int_arg(y, b) < 0 ? -1 : 0;
}

static PyObject *w_call_add(PyObject *self, PyObject *args) {
    (void)self;
    int a, b, r;
    if (two_ints(args, "call_add", &a, &b) < 0)
        return NULL;
    /* Only plain ints are used while the lock is released. The Python object is made on the next
       line, once the lock is held again. */
    RELEASED(r = py_add(a, b));
    return PyLong_FromLong(r);
}

static PyObject *w_call_add_holding(PyObject *self, PyObject *args) {
    (void)self;
    int a, b;
    if (two_ints(args, "call_add_holding", &a, &b) < 0)
        return NULL;
    /* The stub enters the backend on a thread that already holds the interpreter lock, unlike in
       w_call_add. */
    return PyLong_FromLong(py_add(a, b));
}

/* The exception the caller set stays set across the call. */
static PyObject *w_call_with_pending_error(PyObject *self, PyObject *arg) {
    (void)self;
    int a;
    if (int_arg(arg, &a) < 0)
        return NULL;
    PyErr_SetString(PyExc_ValueError, "pending");
    /* The result is dropped, since only the state of the exception matters. Returning NULL is
       valid only if the ValueError is still set, otherwise the interpreter raises a SystemError. */
    py_add(a, a);
    return NULL;
}

static long long sum_of_steps(int n) {
    /* The wider type keeps the total from overflowing when many int results are added. With n of 4
       the steps get 0, 1, 2 and 3; with n of 0 or less none is made and the sum is 0. */
    long long sum = 0;
    for (int i = 0; i < n; i++)
        sum += py_step(i);
    return sum;
}

/* The sum of py_step(i) for i < n. */
static PyObject *w_call_many(PyObject *self, PyObject *arg) {
    (void)self;
    int n;
    if (int_arg(arg, &n) < 0)
        return NULL;
    long long sum;
    /* The lock is released once around the whole loop, so each py_step starts without it. */
    RELEASED(sum = sum_of_steps(n));
    return PyLong_FromLongLong(sum);
}

static PyObject *w_call_many_holding(PyObject *self, PyObject *arg) {
    (void)self;
    int n;
    if (int_arg(arg, &n) < 0)
        return NULL;
    return PyLong_FromLongLong(sum_of_steps(n));
}

/* Carries the inputs to the new thread and the sum back. It lives on the stack of
   w_call_on_thread. */
struct job {
    int n, a;
    long long sum;
};

static void *run_job(void *p) {
    struct job *job = p;
    /* With n of 3 and a of 10 the calls are (0, 10), (1, 10) and (2, 10), which give 33 if the
       Python function adds. */
    for (int i = 0; i < job->n; i++)
        job->sum += py_add(i, job->a);
    return NULL;
}

/* The sum of py_add(i, a) for i < n, called on a thread the interpreter has
 * never seen. */
static PyObject *w_call_on_thread(PyObject *self, PyObject *args) {
    (void)self;
    /* The sum has to start at 0 because run_job only adds to it. */
    struct job job = {0, 0, 0};
    if (two_ints(args, "call_on_thread", &job.n, &job.a) < 0)
        return NULL;
    pthread_t thread;
    /* The pthread functions return their error number and do not set errno, which is why it is
       kept here for the message after the lock is taken back. */
    int err;
    /* This thread waits in pthread_join while the new one needs the interpreter lock to run Python
       code. Keeping the lock here would leave each waiting for the other. */
    Py_BEGIN_ALLOW_THREADS
    err = pthread_create(&thread, NULL, run_job, &job);
    /* A thread that was not created must not be joined. One that was has to finish before this
       function returns, because it writes to job in this stack frame. */
    if (!err)
        err = pthread_join(thread, NULL);
    Py_END_ALLOW_THREADS
    if (err)
        return PyErr_Format(PyExc_OSError, "thread: %s", strerror(err));
    return PyLong_FromLongLong(job.sum);
}

static PyObject *w_call_note(PyObject *self, PyObject *arg) {
    (void)self;
    int a;
    if (int_arg(arg, &a) < 0)
        return NULL;
    RELEASED(py_note(a));
    Py_RETURN_NONE;
}

static PyObject *w_call_scale(PyObject *self, PyObject *args) {
    (void)self;
    double d;
    /* The "f" format writes a float through the pointer, so this variable cannot be widened to
       double without changing the format. */
    float f;
    if (!PyArg_ParseTuple(args, "df:call_scale", &d, &f))
        return NULL;
    double r;
    RELEASED(r = py_scale(d, f));
    return PyFloat_FromDouble(r);
}

static PyObject *w_call_mirror(PyObject *self, PyObject *args) {
    (void)self;
    struct point p, r;
    int k;
    /* The text after the colon is the function name used in argument errors. */
    if (!PyArg_ParseTuple(args, "iii:call_mirror", &p.x, &p.y, &k))
        return NULL;
    RELEASED(r = py_mirror(p, k));
    return Py_BuildValue("(ii)", r.x, r.y);
}

static PyObject *w_call_half(PyObject *self, PyObject *arg) {
    (void)self;
    double d = PyFloat_AsDouble(arg);
    /* -1.0 is a valid input as well, so the exception decides. */
    if (d == -1.0 && PyErr_Occurred())
        return NULL;
    long double r;
    RELEASED(r = py_half(d));
    /* A Python float holds a double, so extra precision of the long double result is rounded away
       here. */
    return PyFloat_FromDouble((double)r);
}

static PyObject *w_call_len(PyObject *self, PyObject *arg) {
    (void)self;
    /* The pointer leads into the bytes object itself. It stays valid while the lock is released
       because the caller holds a reference to arg during the call. */
    char *text = PyBytes_AsString(arg);
    if (!text)
        return NULL;
    unsigned char r;
    RELEASED(r = py_len(text));
    return PyLong_FromLong(r);
}

/* errno = value, then the call; (its result, errno after it). */
static PyObject *w_call_errno(PyObject *self, PyObject *arg) {
    (void)self;
    int value;
    if (int_arg(arg, &value) < 0)
        return NULL;
    /* RELEASED does not fit here: slot 13 would replace the errno set below with the saved one.
       This wrapper sets and reads the real errno around the stub. */
    int r, after;
    Py_BEGIN_ALLOW_THREADS
    errno = value;
    r = py_errno();
    /* Read straight after the call, before anything else can change errno. */
    after = errno;
    Py_END_ALLOW_THREADS
    return Py_BuildValue("(ii)", r, after);
}

static PyObject *w_slot_words(PyObject *self, PyObject *unused) {
    (void)self;
    (void)unused;
    PyObject *words = PyTuple_New(28);
    /* Testing words in the condition covers a failed PyTuple_New: the loop is skipped and NULL is
       returned. */
    for (int i = 0; words && i < 28; i++) {
        PyObject *w = PyLong_FromVoidPtr(slots[i]);
        if (!w) {
            /* Drops the partly filled tuple and sets words to null, so the return below reports
               the error. */
            Py_CLEAR(words);
            break;
        }
        /* The tuple takes over the reference to w, so it is not released here. */
        PyTuple_SET_ITEM(words, i, w);
    }
    return words;
}

/* ---- the exports table, called as compiled code calls it ---- */

/* (what the slot returned, the exception it left set or None). */
static PyObject *outcome(PyObject *exc, PyObject *result) {
    /* The callers have already taken out the slot's own exception, so one pending now comes from
       converting the result. A null result without one means that the slot returned null, and the
       pair then holds None: a slot that raises TypeError gives (None, TypeError). */
    if (!result && PyErr_Occurred()) {
        Py_XDECREF(exc);
        return NULL;
    }
    /* PyTuple_Pack takes its own references, so both inputs are released below; the function
       consumes what it is given. */
    PyObject *pair = PyTuple_Pack(2, result ? result : Py_None, exc ? exc : Py_None);
    Py_XDECREF(result);
    Py_XDECREF(exc);
    return pair;
}

static void *address_of(PyObject *ob) {
    /* Null is also the answer for 0 and for a failed conversion, so callers check for a pending
       exception. */
    return ob == Py_None ? NULL : PyLong_AsVoidPtr(ob);
}

/* Uses f and a from the enclosing function and returns from it, so a case that uses it needs no
   break. The exception is taken out before make runs, because object creation should not start
   with one set. */
#define NUMBER_OF_OBJECT(ctype, make)                              \
    do {                                                           \
        ctype v = ((ctype(*)(PyObject *))f)(a);                    \
        PyObject *exc = PyErr_GetRaisedException();                \
        return outcome(exc, make(v));                              \
    } while (0)
/* Like NUMBER_OF_OBJECT, but the call is written by the user of the macro and its result is
   already an object or null. */
#define OBJECT(call)                                               \
    do {                                                           \
        PyObject *r = (call);                                      \
        PyObject *exc = PyErr_GetRaisedException();                \
        return outcome(exc, r);                                    \
    } while (0)

/* Both helpers give NUMBER_OF_OBJECT a converter that takes exactly the slot's result type. */
static PyObject *long_double_as_float(long double v) { return PyFloat_FromDouble((double)v); }
static PyObject *bool_as_int(_Bool v) { return PyLong_FromLong(v); }

/* call_slot(n, args...): arguments that are addresses are ints (or None);
 * CTypes and objects pass as they are. */
static PyObject *w_call_slot(PyObject *self, PyObject *args) {
    (void)self;
    int n;
    /* Arguments left out stay None, which address_of turns into a null address. */
    PyObject *a = Py_None, *b = Py_None, *c = Py_None;
    if (!PyArg_ParseTuple(args, "i|OOO:call_slot", &n, &a, &b, &c))
        return NULL;
    /* Slot 25 is refused because it takes a record and a buffer, as in CALL_PYTHON, and not Python
       objects. A slot that still holds the unset marker must not be called. */
    if (n < 1 || n > 27 || n == 25 || slots[n] == LIGO_UNSET_SLOT)
        return PyErr_Format(PyExc_ValueError, "no slot %d here", n);
    void *f = slots[n];
    switch (n) {
    /* These slots are called alike, with one object and an int result. */
    case 1: case 2: case 3: case 4: case 5: case 9: case 26:
        NUMBER_OF_OBJECT(int, PyLong_FromLong);
    case 6: NUMBER_OF_OBJECT(unsigned int, PyLong_FromUnsignedLong);
    case 7: NUMBER_OF_OBJECT(long long, PyLong_FromLongLong);
    case 8: NUMBER_OF_OBJECT(unsigned long long, PyLong_FromUnsignedLongLong);
    case 19: NUMBER_OF_OBJECT(uint32_t, PyLong_FromUnsignedLong);
    case 21: NUMBER_OF_OBJECT(long double, long_double_as_float);
    case 22: NUMBER_OF_OBJECT(_Bool, bool_as_int);
    case 10: case 16: case 18: {
        /* Only a null address with a pending exception is an error; None and 0 are passed on as
           null. */
        void *address = address_of(a);
        if (!address && PyErr_Occurred())
            return NULL;
        OBJECT(((PyObject * (*)(void *, PyObject *)) f)(address, b));
    }
    case 11: {
        /* A null result becomes the int 0 in the pair and not None, with the exception next to it. */
        void *p = ((void *(*)(PyObject *, PyObject *))f)(a, b);
        PyObject *exc = PyErr_GetRaisedException();
        return outcome(exc, PyLong_FromVoidPtr(p));
    }
    case 12: {
        Py_ssize_t count = PySequence_Length(a);
        if (count < 0)
            return NULL;
        /* One zeroed element follows the values, so [3, 5] becomes 3, 5, 0, and an empty sequence
           still gives a readable array holding 0. */
        int64_t *values = PyMem_Calloc(count + 1, sizeof(int64_t));
        if (!values)
            return PyErr_NoMemory();
        for (Py_ssize_t i = 0; i < count; i++) {
            PyObject *item = PySequence_GetItem(a, i);
            /* The -1 only fills the place of an item that could not be fetched. The PyErr_Occurred
               test below decides, so a real -1 passes. */
            values[i] = item ? PyLong_AsLongLong(item) : -1;
            Py_XDECREF(item);
            if (PyErr_Occurred()) {
                PyMem_Free(values);
                return NULL;
            }
        }
        PyObject *r = ((PyObject * (*)(int64_t *)) f)(values);
        PyMem_Free(values);
        PyObject *exc = PyErr_GetRaisedException();
        return outcome(exc, r);
    }
    case 13: { /* the saved errno into errno */
        /* Cleared first, so that a nonzero answer comes from the slot. This case returns the plain
           number and no pair. */
        errno = 0;
        ((errno_fn)f)();
        return PyLong_FromLong(errno);
    }
    case 14: { /* errno = a, then saved */
        int value;
        if (int_arg(a, &value) < 0)
            return NULL;
        /* Set after the argument conversion, which could change errno, and directly before the
           slot saves it. */
        errno = value;
        ((errno_fn)f)();
        Py_RETURN_NONE;
    }
    case 15: {
        int value;
        if (int_arg(a, &value) < 0)
            return NULL;
        /* The cast keeps the low byte: 200 arrives as -56 where char is signed, with the same
           bits. */
        OBJECT(((PyObject * (*)(char)) f)((char)value));
    }
    case 20: case 27: {
        unsigned long value = PyLong_AsUnsignedLong(a);
        /* The largest unsigned long doubles as the error result, so the exception has to be
           checked too. */
        if (value == (unsigned long)-1 && PyErr_Occurred())
            return NULL;
        /* OBJECT returns from the function, so the line after it serves slot 27 only. */
        if (n == 20)
            OBJECT(((PyObject * (*)(uint32_t)) f)((uint32_t)value));
        /* Only the low 16 bits go on: 65537 arrives as 1. */
        OBJECT(((PyObject * (*)(uint16_t)) f)((uint16_t)value));
    }
    case 17: case 24: {
        void *address = address_of(a);
        if (!address && PyErr_Occurred())
            return NULL;
        int r = ((int (*)(void *, PyObject *, PyObject *))f)(address, b, c);
        PyObject *exc = PyErr_GetRaisedException();
        return outcome(exc, PyLong_FromLong(r));
    }
    case 23: { /* (the size, the argument slot's value) */
        /* Starts as null, so a slot that does not set it is reported with the address 0. */
        char *slot = NULL;
        int64_t size = ((int64_t (*)(PyObject *, PyObject *, char **))f)(a, b, &slot);
        PyObject *exc = PyErr_GetRaisedException();
        /* "N" hands the new int over to the tuple without another reference, while "L" needs the
           cast to long long. */
        return outcome(exc, Py_BuildValue("(LN)", (long long)size, PyLong_FromVoidPtr(slot)));
    }
    }
    /* Reached only by a number that passes the range test but has no case in the switch. */
    return PyErr_Format(PyExc_ValueError, "no slot %d here", n);
}

/* ---- the tables ---- */

enum {
    /* Positions in types. Each T_FN_ group must stay adjacent and end with its _END entry, since
       only the first position of a signature is referred to; the T_P_ entries are pointers to
       those signatures. */
    T_INT, T_VOID, T_DOUBLE, T_LONGDOUBLE, T_UCHAR, T_CHAR, T_CHARP, T_POINT,
    T_FN_II_I, T_FN_II_I_A1, T_FN_II_I_A2, T_FN_II_I_END,
    T_FN_I_I, T_FN_I_I_A1, T_FN_I_I_END,
    T_FN_I_V, T_FN_I_V_A1, T_FN_I_V_END,
    T_FN_DF_D, T_FN_DF_D_A1, T_FN_DF_D_A2, T_FN_DF_D_END,
    T_FN_PI_P, T_FN_PI_P_A1, T_FN_PI_P_A2, T_FN_PI_P_END,
    T_FN_L_L, T_FN_L_L_A1, T_FN_L_L_END,
    T_FN_S_U, T_FN_S_U_A1, T_FN_S_U_END,
    T_FN_V_I, T_FN_V_I_END,
    T_P_II_I, T_P_I_I, T_P_I_V, T_P_DF_D, T_P_PI_P, T_P_L_L, T_P_S_U, T_P_V_I,
    T_COUNT
};

/* Struct and pointer arguments use LIGO_OP_SKIP to name an entry described elsewhere: T_FN_PI_P_A1
   refers to T_POINT and T_FN_S_U_A1 to T_CHARP. Primitive arguments are written in place. */
static ligo_op_t types[T_COUNT] = {
    [T_INT] = LIGO_OP(LIGO_OP_PRIM, 7),
    [T_VOID] = LIGO_OP(LIGO_OP_PRIM, 0),
    [T_DOUBLE] = LIGO_OP(LIGO_OP_PRIM, 14),
    [T_LONGDOUBLE] = LIGO_OP(LIGO_OP_PRIM, 15),
    [T_UCHAR] = LIGO_OP(LIGO_OP_PRIM, 4),
    [T_CHAR] = LIGO_OP(LIGO_OP_PRIM, 2),
    [T_CHARP] = LIGO_OP(LIGO_OP_PTR, T_CHAR),
    [T_POINT] = LIGO_OP(LIGO_OP_RECORD, 0),
    [T_FN_II_I] = LIGO_OP(LIGO_OP_FUNCTION, T_INT),
    [T_FN_II_I_A1] = LIGO_OP(LIGO_OP_PRIM, 7),
    [T_FN_II_I_A2] = LIGO_OP(LIGO_OP_PRIM, 7),
    [T_FN_II_I_END] = LIGO_OP(LIGO_OP_FUNCTION_END, 0),
    [T_FN_I_I] = LIGO_OP(LIGO_OP_FUNCTION, T_INT),
    [T_FN_I_I_A1] = LIGO_OP(LIGO_OP_PRIM, 7),
    [T_FN_I_I_END] = LIGO_OP(LIGO_OP_FUNCTION_END, 0),
    [T_FN_I_V] = LIGO_OP(LIGO_OP_FUNCTION, T_VOID),
    [T_FN_I_V_A1] = LIGO_OP(LIGO_OP_PRIM, 7),
    [T_FN_I_V_END] = LIGO_OP(LIGO_OP_FUNCTION_END, 0),
    [T_FN_DF_D] = LIGO_OP(LIGO_OP_FUNCTION, T_DOUBLE),
    [T_FN_DF_D_A1] = LIGO_OP(LIGO_OP_PRIM, 14),
    [T_FN_DF_D_A2] = LIGO_OP(LIGO_OP_PRIM, 13),
    [T_FN_DF_D_END] = LIGO_OP(LIGO_OP_FUNCTION_END, 0),
    [T_FN_PI_P] = LIGO_OP(LIGO_OP_FUNCTION, T_POINT),
    [T_FN_PI_P_A1] = LIGO_OP(LIGO_OP_SKIP, T_POINT),
    [T_FN_PI_P_A2] = LIGO_OP(LIGO_OP_PRIM, 7),
    [T_FN_PI_P_END] = LIGO_OP(LIGO_OP_FUNCTION_END, 0),
    [T_FN_L_L] = LIGO_OP(LIGO_OP_FUNCTION, T_LONGDOUBLE),
    [T_FN_L_L_A1] = LIGO_OP(LIGO_OP_PRIM, 15),
    [T_FN_L_L_END] = LIGO_OP(LIGO_OP_FUNCTION_END, 0),
    [T_FN_S_U] = LIGO_OP(LIGO_OP_FUNCTION, T_UCHAR),
    [T_FN_S_U_A1] = LIGO_OP(LIGO_OP_SKIP, T_CHARP),
    [T_FN_S_U_END] = LIGO_OP(LIGO_OP_FUNCTION_END, 0),
    [T_FN_V_I] = LIGO_OP(LIGO_OP_FUNCTION, T_INT),
    [T_FN_V_I_END] = LIGO_OP(LIGO_OP_FUNCTION_END, 0),
    [T_P_II_I] = LIGO_OP(LIGO_OP_PTR, T_FN_II_I),
    [T_P_I_I] = LIGO_OP(LIGO_OP_PTR, T_FN_I_I),
    [T_P_I_V] = LIGO_OP(LIGO_OP_PTR, T_FN_I_V),
    [T_P_DF_D] = LIGO_OP(LIGO_OP_PTR, T_FN_DF_D),
    [T_P_PI_P] = LIGO_OP(LIGO_OP_PTR, T_FN_PI_P),
    [T_P_L_L] = LIGO_OP(LIGO_OP_PTR, T_FN_L_L),
    [T_P_S_U] = LIGO_OP(LIGO_OP_PTR, T_FN_S_U),
    [T_P_V_I] = LIGO_OP(LIGO_OP_PTR, T_FN_V_I),
};

static const struct ligo_field fields[] = {
    LIGO_FIELD(struct point, x, T_INT),
    LIGO_FIELD(struct point, y, T_INT),
};

/* The final 0 and 2 select the first field and the number of fields in the table above. */
static const struct ligo_struct_union struct_unions[] = {
    {"point", T_POINT, LIGO_SU_CHECK_FIELDS, sizeof(struct point), _Alignof(struct point), 0, 2},
};

static const struct ligo_typename typenames[] = {{"point_t", T_POINT}};

/* Wrappers are published without a direct C entry, hence the NULL at the end. */
#define BUILTIN(op, wrapper, type) (void *)wrapper, LIGO_OP(op, type), NULL
/* One name gives both addresses: EXTERN(py_add, T_P_II_I) yields the record xp_py_add and the stub
   py_add. A new function must follow that naming for its record. */
#define EXTERN(name, type) (void *)&xp_##name, LIGO_OP(LIGO_OP_PY_EXTERN, type), (void *)name

/* Sorted by name: the backend finds entries by binary search. */
static const struct ligo_global globals[] = {
    {"call_add", BUILTIN(LIGO_OP_BUILTIN_VARARGS, w_call_add, T_FN_II_I)},
    {"call_add_holding", BUILTIN(LIGO_OP_BUILTIN_VARARGS, w_call_add_holding, T_FN_II_I)},
    {"call_errno", BUILTIN(LIGO_OP_BUILTIN_ONEARG, w_call_errno, T_FN_I_I)},
    {"call_half", BUILTIN(LIGO_OP_BUILTIN_ONEARG, w_call_half, T_FN_L_L)},
    {"call_len", BUILTIN(LIGO_OP_BUILTIN_ONEARG, w_call_len, T_FN_S_U)},
    {"call_many", BUILTIN(LIGO_OP_BUILTIN_ONEARG, w_call_many, T_FN_I_I)},
    {"call_many_holding", BUILTIN(LIGO_OP_BUILTIN_ONEARG, w_call_many_holding, T_FN_I_I)},
    {"call_mirror", BUILTIN(LIGO_OP_BUILTIN_VARARGS, w_call_mirror, T_FN_PI_P)},
    {"call_note", BUILTIN(LIGO_OP_BUILTIN_ONEARG, w_call_note, T_FN_I_V)},
    {"call_on_thread", BUILTIN(LIGO_OP_BUILTIN_VARARGS, w_call_on_thread, T_FN_II_I)},
    {"call_scale", BUILTIN(LIGO_OP_BUILTIN_VARARGS, w_call_scale, T_FN_DF_D)},
    {"call_slot", BUILTIN(LIGO_OP_BUILTIN_VARARGS, w_call_slot, T_FN_I_I)},
    {"call_with_pending_error", BUILTIN(LIGO_OP_BUILTIN_ONEARG, w_call_with_pending_error, T_FN_I_I)},
    {"py_add", EXTERN(py_add, T_P_II_I)},
    {"py_errno", EXTERN(py_errno, T_P_V_I)},
    {"py_half", EXTERN(py_half, T_P_L_L)},
    {"py_len", EXTERN(py_len, T_P_S_U)},
    {"py_mirror", EXTERN(py_mirror, T_P_PI_P)},
    {"py_note", EXTERN(py_note, T_P_I_V)},
    {"py_scale", EXTERN(py_scale, T_P_DF_D)},
    {"py_step", EXTERN(py_step, T_P_I_I)},
    {"slot_words", BUILTIN(LIGO_OP_BUILTIN_NOARGS, w_slot_words, T_FN_V_I)},
};

/* The last member is the flags word from the build, so the same tables can be bound with different
   flags. */
static const struct ligo_type_context context = {
    types, globals, fields, struct_unions, NULL, typenames,
    LIGO_COUNT(globals), LIGO_COUNT(struct_unions), 0, LIGO_COUNT(typenames),
    NULL, T_COUNT, LIGO_FLAGS,
};

/* Name and tag also come from the build, which lets one source give several modules that share all
   the code above. */
static struct ligo_descriptor descriptor = {LIGO_NAME(LIGO_MODULE), LIGO_TAG, slots, &context};

PyMODINIT_FUNC LIGO_INIT(LIGO_MODULE)(void) { return ligo_bind(&descriptor); }
