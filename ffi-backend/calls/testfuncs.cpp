// C functions of known behaviour, handed out by address, and buffer
// exporters installed on Python types: what tests of calls, struct passing,
// errno and the buffer protocol run against.
#include "calls/calls.h"

#include <cstdarg>
#include <cstdio>
#include <type_traits>

namespace ligo {

namespace {

// Gives tests native code whose results can be worked out by hand. A test asks b__testfunc for an
// index and gets the address held in test_functions as a Python integer, which it must then call
// with the matching signature, since the number carries no type. The functions cover integers,
// floats, variadic arguments, and structs passed or returned by value or read through a pointer.
// Two of them touch state outside their arguments: errno, and the static integer that
// store_minus_1000 returns a pointer to. Separately, b__testbuff installs on a given type one of
// two exporters, each serving a fixed three-byte array.
struct TestSmall {
    uint8_t a1;
    int16_t a2;
};
struct TestIntPair {
    int32_t a1, a2;
};
struct TestDouble {
    double a1;
};
struct TestIntTriple {
    int32_t a1, a2, a3;
};
struct TestFloat {
    float a1;
};
struct TestFloatInt {
    float a1;
    int32_t a2;
};
struct TestFloatPair {
    float a1, a2;
};
struct TestIntFloat {
    int32_t a1;
    float a2;
};
struct TestTenInts {
    int32_t a, b, c, d, e, f, g, h, i, j;
};
struct TestIntArray {
    int32_t a[10];
};

// The declared types' arithmetic, wrapping on overflow: done in the unsigned
// type of the same width, whose conversion back is modular.
template <typename T>
T wrapped_sum(T a, T b) {
    using U = std::make_unsigned_t<T>;
    // With 32-bit T, 2147483647 + 1 is 2147483648 in U and comes back as -2147483648.
    return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
}
template <typename T>
T wrapped_product(T a, T b) {
    using U = std::make_unsigned_t<T>;
    // 65536 * 65536 in 32 bits is 2^32, which wraps to 0. T must be int or wider: a uint16_t
    // operand would be promoted to signed int, where 65535 * 65535 overflows.
    return static_cast<T>(static_cast<U>(a) * static_cast<U>(b));
}

// Both operands are promoted to int, so the sum cannot overflow; the narrowing wraps it. Where
// char is signed, 100 + 100 is 200 and returns as -56.
char add_chars(char a, char b) { return static_cast<char>(a + b); }
long add_int_long(int a, long b) { return wrapped_sum<long>(a, b); }
long long add_long_longs(long long a, long long b) { return wrapped_sum(a, b); }
double add_float_double(float a, double b) { return a + b; }
float add_float_double_as_float(float a, double b) { return static_cast<float>(a + b); }
// Adds to errno rather than setting it, so the result also depends on the value the caller had put
// in place before the call.
void add_15_to_errno() { errno += 15; }

int stored_int;
// x must point to a readable int. The result points to static storage, so the next call overwrites
// what an earlier result shows.
int *store_minus_1000(int *x) {
    stored_int = *x - 1000;
    return &stored_int;
}

short sum_small(TestSmall s) { return static_cast<short>(s.a1 + s.a2); }

int sum_ints(int num, ...) {
    va_list ap;
    va_start(ap, num);
    int total = 0;
    for (int i = 0; i < num; i++) {
        int v = va_arg(ap, int);
        // A zero argument counts as -66666666, so one that arrives as zero is plain in the total:
        // sum_ints(3, 5, 0, 7) gives -66666654. Every variadic argument must be an int, and num
        // must not exceed how many were passed.
        total = wrapped_sum(total, v == 0 ? -66666666 : v);
    }
    va_end(ap);
    return total;
}

// Each field is narrowed on its own: for n = 300, a1 is 300 - 256 = 44 and a2 is 90000 - 65536 =
// 24464.
TestSmall make_small(int n) { return {static_cast<uint8_t>(n), static_cast<int16_t>(wrapped_product(n, n))}; }
TestIntPair make_int_pair(int n) { return {n, wrapped_product(n, n)}; }
TestDouble make_double(int n) { return {static_cast<double>(n)}; }
// The cube wraps like the square: n = 2000 gives 2000, 4000000 and -589934592.
TestIntTriple make_int_triple(int n) { return {n, wrapped_product(n, n), wrapped_product(wrapped_product(n, n), n)}; }
TestFloat make_float(int n) { return {static_cast<float>(n)}; }
TestFloatInt make_float_int(int n) { return {static_cast<float>(n), wrapped_product(n, n)}; }
TestFloatPair make_float_pair(int n) { return {static_cast<float>(n), -static_cast<float>(n)}; }
TestIntFloat make_int_float(int n) {
    // The square is taken in float and so does not wrap: n = 50000 gives 2500000000.0 here, but
    // -1794967296 in make_float_int.
    float f = static_cast<float>(n);
    return {n, f * f};
}
// a1 is converted to float for the sum, and the cast truncates toward zero: {2, 1.75} gives 3.
int sum_int_float(TestIntFloat *p) { return static_cast<int>(p->a1 + p->a2); }

// A count of zero or less returns x untouched. Starting from 1, the first step gives 3, and 4 * 3
// - 9 keeps it there.
long double iterate_logistic(long double x, int count) {
    for (int i = 0; i < count; i++)
        x = 4 * x - x * x;
    return x;
}

short sum_small_at(TestSmall *p) { return static_cast<short>(p->a1 + p->a2); }

int weigh_ten(TestTenInts s) {
    const int32_t fields[10] = {s.a, s.b, s.c, s.d, s.e, s.f, s.g, s.h, s.i, s.j};
    int total = 0;
    // Field k weighs 2^k, so swapped or shifted fields change the total: ten ones give 1023, and a
    // lone 1 in j gives 512.
    for (int k = 0; k < 10; k++)
        total = wrapped_sum(total, wrapped_product(fields[k], int32_t{1} << k));
    return total;
}

TestIntArray subtract_arrays(TestIntArray s1, TestIntArray s2) {
    TestIntArray r;
    for (int k = 0; k < 10; k++)
        r.a[k] = wrapped_sum(s1.a[k], wrapped_product(s2.a[k], -1));
    return r;
}

// Plain char is signed here: the byte is read as unsigned on purpose.
int first_byte_times_1000(char *p) {
    if (!p)
        return -42;
    return 1000 * static_cast<unsigned char>(p[0]);
}

template <typename F>
void *address_of(F *f) {
    return reinterpret_cast<void *>(f);
}

// The position is the index callers pass, so reordering entries changes what they get. The length
// 24 is repeated in the range check of b__testfunc and must change with it.
void *const test_functions[24] = {
    address_of(add_chars),
    address_of(add_int_long),
    address_of(add_long_longs),
    address_of(add_float_double),
    address_of(add_float_double_as_float),
    address_of(add_15_to_errno),
    address_of(store_minus_1000),
    address_of(sum_small),
    nullptr,  // 8: the stderr stream, read when asked
    address_of(sum_ints),
    address_of(make_small),
    address_of(make_int_pair),
    address_of(make_double),
    address_of(make_int_triple),
    address_of(make_float),
    address_of(make_float_int),
    address_of(make_float_pair),
    address_of(make_int_float),
    address_of(sum_int_float),
    address_of(iterate_logistic),
    address_of(sum_small_at),
    address_of(weigh_ten),
    address_of(subtract_arrays),
    address_of(first_byte_times_1000),
};

char writable_bytes[3] = {'G', 'T', 'B'};
const char read_only_bytes[3] = {'R', 'O', 'B'};

// PyBuffer_FillInfo stores a new reference to self in the view. The bytes are static, so no
// release function is needed.
int export_writable(PyObject *self, Py_buffer *view, int flags) {
    return PyBuffer_FillInfo(view, self, writable_bytes, sizeof writable_bytes, 0, flags);
}

int export_read_only(PyObject *self, Py_buffer *view, int flags) {
    // The cast only fits the API's signature. The readonly argument of 1 makes a request with
    // PyBUF_WRITABLE fail with BufferError.
    return PyBuffer_FillInfo(view, self, const_cast<char *>(read_only_bytes), sizeof read_only_bytes, 1,
                             flags);
}

}  // namespace

PyObject *b__testfunc(PyObject *, PyObject *args) {
    int index;
    if (!PyArg_ParseTuple(args, "i:_testfunc", &index))
        return nullptr;
    if (index < 0 || index >= 24) {
        PyErr_SetNone(PyExc_ValueError);
        return nullptr;
    }
    return PyLong_FromVoidPtr(index == 8 ? static_cast<void *>(stderr) : test_functions[index]);
}

PyObject *b__testbuff(PyObject *, PyObject *args) {
    PyObject *type_ob;
    int flags;
    if (!PyArg_ParseTuple(args, "O!i:_testbuff", &PyType_Type, &type_ob, &flags))
        return nullptr;
    auto *type = reinterpret_cast<PyTypeObject *>(type_ob);
    // A type without a table has nowhere to put an exporter.
    if (!type->tp_as_buffer)
        return PyErr_Format(PyExc_TypeError, "type '%.200s' has no table of buffer functions",
                            type->tp_name);
    // The two bits are tested independently: with both set (24) the read-only exporter is assigned
    // last and stays, and with neither the table is left alone.
    if (flags & 8)
        type->tp_as_buffer->bf_getbuffer = export_writable;
    if (flags & 16)
        type->tp_as_buffer->bf_getbuffer = export_read_only;
    Py_RETURN_NONE;
}

}  // namespace ligo
