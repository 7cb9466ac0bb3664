// Conversion between C values in memory and Python values.
#include "backend.h"

#include "native/pyref.h"

#include <bit>
#include <complex>
#include <cstring>
#include <unistd.h>

// The plain byte copy that compiled modules bind to. Inside the module the
// same copy is inlined (copy_raw), since every call here has a fixed size.
extern "C" NATIVE_EXPORT void _ligo_memcpy(char *dest, const char *src, size_t n) {
    // The two regions must not overlap, as memcpy demands; n of 0 copies nothing.
    memcpy(dest, src, n);
}

namespace ligo {

using native::PyRef;

namespace {

// The total size picks the layout: 8 bytes are two floats, 16 are two doubles, real part first.
// Floats widen to double without loss. Another size means a broken ctype, not bad user input, so
// it aborts instead of raising.
std::complex<double> read_raw_complex_data(const char *p, Py_ssize_t size) {
    if (size == 2 * sizeof(float)) {
        float v[2];
        copy_raw(reinterpret_cast<char *>(v), p, sizeof v);
        return {v[0], v[1]};
    }
    if (size == 2 * sizeof(double)) {
        double v[2];
        copy_raw(reinterpret_cast<char *>(v), p, sizeof v);
        return {v[0], v[1]};
    }
    Py_FatalError("read_raw_complex_data: bad complex size");
}

// The mirror of read_raw_complex_data. With an 8-byte target both parts are rounded to float, and
// no error is raised for lost precision.
void write_raw_complex_data(char *p, Py_complex c, Py_ssize_t size) {
    if (size == 2 * sizeof(float)) {
        float v[2] = {static_cast<float>(c.real), static_cast<float>(c.imag)};
        copy_raw(p, reinterpret_cast<char *>(v), sizeof v);
        return;
    }
    if (size == 2 * sizeof(double)) {
        double v[2] = {c.real, c.imag};
        copy_raw(p, reinterpret_cast<char *>(v), sizeof v);
        return;
    }
    Py_FatalError("write_raw_complex_data: bad complex size");
}

// Integer conversions use this to turn away C floats, which would otherwise be truncated through
// their nb_int.
bool is_float_cdata(PyObject *ob) {
    return CData_Check(ob) && (as_cdata(ob)->c_type->ct_flags & CT_FLOAT_TYPE);
}

// An object's own integer conversion (its nb_int); an int, or empty.
PyRef via_nb_int(PyObject *ob) {
    PyNumberMethods *nb = Py_TYPE(ob)->tp_as_number;
    if (!nb || !nb->nb_int) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return PyRef();
    }
    PyRef io = PyRef::steal(nb->nb_int(ob));
    // The integer coercions call themselves on this result, so it has to be an int: that is what
    // ends their recursion after one step.
    if (io && !PyLong_Check(io.get())) {
        PyErr_SetString(PyExc_TypeError, "integer conversion failed");
        return PyRef();
    }
    return io;
}

// Stores the address held by a pointer or array cdata, after checking its type against ct. Nothing
// is written to data unless the checks pass. Returns 0, or -1 with an exception set.
int convert_pointer_from_object(char *data, CTypeDescrObject *ct, PyObject *init) {
    if (!CData_Check(init)) {
        // A compiled module's Lib function stands for its function pointer.
        PyObject *fn = builtin_func_as_cdata(init);
        // An error already raised by the lookup is kept; only a plain "not a function" becomes the
        // wrong-initializer TypeError.
        if (!fn || !CData_Check(fn)) {
            if (!PyErr_Occurred())
                raise_wrong_initializer(init, ct, "cdata pointer");
            return -1;
        }
        init = fn;
    }
    CTypeDescrObject *s = as_cdata(init)->c_type;
    // An array is accepted where a pointer is wanted, as in C. Its ct_stuff holds the matching
    // pointer type, and that is what gets compared below.
    if (s->ct_flags & CT_ARRAY_TYPE)
        s = as_ctype(s->ct_stuff);
    if (!(s->ct_flags & (CT_POINTER_LIKE))) {
        raise_wrong_initializer(init, ct, "pointer or array");
        return -1;
    }
    // Types are compared by identity, not by name. A void pointer on either side matches any
    // pointer type, so the flags of both are combined before the test.
    if (s != ct && !((s->ct_flags | ct->ct_flags) & CT_IS_VOID_PTR)) {
        if (!((s->ct_flags | ct->ct_flags) & CT_VOID_OR_CHAR_PTR)) {
            raise_wrong_initializer(init, ct, "pointer to same type");
            return -1;
        }
        // With a char pointer on one side, the other is accepted only if its items are one byte
        // wide too. An int pointer (4-byte items) given for 'char *' is refused, and the message
        // depends on which side is the char pointer.
        bool both_bytes = (s->ct_flags & CT_DATA_POINTER) && (ct->ct_flags & CT_DATA_POINTER) &&
                          s->ct_item->ct_bytesize == 1 && ct->ct_item->ct_bytesize == 1;
        if (!both_bytes) {
            if (ct->ct_flags & CT_VOID_OR_CHAR_PTR)
                PyErr_SetString(PyExc_TypeError,
                                "implicit cast to 'char *' from a different pointer type.(check "
                                "that the types are as you expect; use an explicit ffi.cast() if "
                                "they are correct)");
            else
                PyErr_SetString(PyExc_TypeError,
                                "implicit cast from 'char *' to a different pointer type: (check "
                                "that the types are as you expect; use an explicit ffi.cast() if "
                                "they are correct)");
            return -1;
        }
    }
    // For an array c_ptr is the address of its first item, for a pointer the address it holds.
    // Only that address is stored: no reference to init is kept here, so the target memory has to
    // be kept alive elsewhere.
    char *ptr = as_cdata(init)->c_ptr;
    copy_raw(data, reinterpret_cast<char *>(&ptr), sizeof ptr);
    return 0;
}

// Both functions work in two modes. With size null they write the value to data. With size set
// they write nothing and only raise *size to the bytes the value needs, so data may then be null.
// room is the number of bytes from data to the end of the known memory, or -1 if that is unknown.
int convert_vfield_from_object(char *data, CFieldObj *cf, PyObject *value, Py_ssize_t *size, Py_ssize_t room);
int fill_struct_within(char *data, CTypeDescrObject *ct, PyObject *init, Py_ssize_t *size, Py_ssize_t room);

}  // namespace

// ---- integer coercion ----

long long object_as_long_long(PyObject *ob) {
    // -1 is a valid result as well as the error mark, so callers must also ask PyErr_Occurred().
    // An int outside 64 signed bits gives OverflowError.
    if (PyLong_Check(ob))
        return PyLong_AsLongLong(ob);
    // Floats have an nb_int that would quietly turn 3.7 into 3, so they are refused before it is
    // tried.
    if (PyFloat_Check(ob) || is_float_cdata(ob)) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return -1;
    }
    PyRef io = via_nb_int(ob);
    if (!io)
        return -1;
    return object_as_long_long(io.get());
}

// strict refuses floats, negative numbers and values above 2^64-1. Without it the value wraps
// modulo 2^64 (-1 gives 2^64-1) and a float is truncated, as in a C cast. The error mark ~0ULL is
// also a valid value, so callers must check PyErr_Occurred().
unsigned long long object_as_unsigned_long_long(PyObject *ob, bool strict) {
    if (PyLong_Check(ob)) {
        if (!strict)
            return PyLong_AsUnsignedLongLongMask(ob);
        int overflow = 0;
        // An int too large for long long is reported through overflow with no exception set, which
        // separates three cases: a negative number, one below 2^63, and one from 2^63 up.
        long long v = PyLong_AsLongLongAndOverflow(ob, &overflow);
        if (v == -1 && PyErr_Occurred())
            return ~0ULL;
        if (overflow < 0 || (overflow == 0 && v < 0)) {
            PyErr_SetString(PyExc_OverflowError, "can't convert negative number to unsigned");
            return ~0ULL;
        }
        if (overflow == 0)
            return static_cast<unsigned long long>(v);
        // Reached from 2^63 up only. Values through 2^64-1 convert; a larger one raises
        // OverflowError here.
        return PyLong_AsUnsignedLongLong(ob);
    }
    if (strict && (PyFloat_Check(ob) || is_float_cdata(ob))) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return ~0ULL;
    }
    PyRef io = via_nb_int(ob);
    if (!io)
        return ~0ULL;
    return object_as_unsigned_long_long(io.get(), strict);
}

// Returns 0 or 1, or -1 with an exception set. Floats are compared with zero instead of going
// through an integer, so 0.5 is true where truncation would make it false. A NaN is true as well.
int object_as_bool_value(PyObject *ob) {
    if (PyLong_Check(ob))
        return PyObject_IsTrue(ob);
    if (PyFloat_Check(ob))
        return PyFloat_AS_DOUBLE(ob) != 0.0;
    if (is_float_cdata(ob)) {
        CDataObj *cd = as_cdata(ob);
        // A long double is tested at its own width. Read as a double, a tiny nonzero value could
        // round to zero and come out false.
        if (cd->c_type->ct_flags & CT_EXTENDED_FLOAT)
            return read_raw_longdouble_data(cd->c_ptr) != 0.0L;
        return read_raw_float_data(cd->c_ptr, cd->c_type->ct_bytesize) != 0.0;
    }
    PyNumberMethods *nb = Py_TYPE(ob)->tp_as_number;
    // Checked first because the conversion below calls one of these two slots directly.
    if (!nb || (!nb->nb_float && !nb->nb_int)) {
        PyErr_SetString(PyExc_TypeError, "integer/float expected");
        return -1;
    }
    // Converted once, by the object's own float or int conversion; a cdata
    // that is no float converts through its integer.
    PyRef io = PyRef::steal((nb->nb_float && !CData_Check(ob)) ? nb->nb_float(ob) : nb->nb_int(ob));
    if (!io)
        return -1;
    // Either slot may have run, so both result types are taken, and anything else falls through to
    // the TypeError.
    if (PyLong_Check(io.get()))
        return PyObject_IsTrue(io.get());
    if (PyFloat_Check(io.get()))
        return PyFloat_AS_DOUBLE(io.get()) != 0.0;
    PyErr_SetString(PyExc_TypeError, "integer/float conversion failed");
    return -1;
}

// ---- characters ----

int must_be_one_char_str(PyObject *init, const char *ctname, Py_ssize_t limit, uint32_t *out) {
    // limit is the largest code point the target type holds. *out is written only on success.
    if (PyUnicode_Check(init)) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(init);
        if (n != 1) {
            PyErr_Format(PyExc_TypeError,
                         "initializer for ctype '%s' must be a unicode string of length 1, not "
                         "unicode string of length %zd",
                         ctname, n);
            return -1;
        }
        Py_UCS4 c = PyUnicode_READ_CHAR(init, 0);
        // Only the char16_t limit can trigger this, hence the fixed 0xFFFF in the message: a str
        // holds no character above 0x10FFFF, the limit passed for char32_t.
        if (c > limit) {
            PyErr_Format(PyExc_TypeError,
                         "initializer for ctype '%s' must be a unicode string of length 1, not "
                         "larger-than-0xFFFF character",
                         ctname);
            return -1;
        }
        *out = c;
        return 0;
    }
    PyErr_Format(PyExc_TypeError,
                 "initializer for ctype '%s' must be a unicode string of length 1, not %.200s",
                 ctname, Py_TYPE(init)->tp_name);
    return -1;
}

// Width decides, not type identity: any character type of that many bytes passes, and callers may
// then copy its raw bytes.
bool same_size_char_cdata(PyObject *init, Py_ssize_t size) {
    if (!CData_Check(init))
        return false;
    CTypeDescrObject *t = as_cdata(init)->c_type;
    return (t->ct_flags & CT_CHAR_TYPE) && t->ct_bytesize == size;
}

// Returns 0 to 255, or -1 with TypeError set. The cast to unsigned char matters where char is
// signed: byte 0xFF would otherwise come back as -1 and look like the error.
int char_from_bytes(PyObject *ob) {
    if (PyBytes_Check(ob) && PyBytes_GET_SIZE(ob) == 1)
        return static_cast<unsigned char>(PyBytes_AS_STRING(ob)[0]);
    if (same_size_char_cdata(ob, 1))
        return static_cast<unsigned char>(as_cdata(ob)->c_ptr[0]);
    PyErr_Format(PyExc_TypeError, "initializer for ctype 'char' must be a bytes of length 1, not %.200s",
                 Py_TYPE(ob)->tp_name);
    return -1;
}

// str must already be known to be a str. No Python exception is raised: the reason goes into msg,
// which needs room for 80 bytes, and the caller reports it.
int char32_from_str(PyObject *str, uint32_t *out, char *msg) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(str);
    if (n != 1) {
        snprintf(msg, 80, "unicode string of length %zd", n);
        return -1;
    }
    *out = PyUnicode_READ_CHAR(str, 0);
    return 0;
}

// Three outcomes, none of which sets an exception: 1 for a single character with its code in *out,
// -1 for bytes or str of another length, 0 for any other object. *out is 0 in the last two cases.
int single_char_as_number(PyObject *ob, double *out) {
    if (PyBytes_Check(ob)) {
        if (PyBytes_GET_SIZE(ob) == 1) {
            *out = static_cast<unsigned char>(PyBytes_AS_STRING(ob)[0]);
            return 1;
        }
        *out = 0;
        return -1;
    }
    if (PyUnicode_Check(ob)) {
        if (PyUnicode_GET_LENGTH(ob) == 1) {
            *out = PyUnicode_READ_CHAR(ob, 0);
            return 1;
        }
        *out = 0;
        return -1;
    }
    *out = 0;
    return 0;
}

// A lone surrogate such as 0xD800 is kept as a one-character str, not refused, so a char16_t read
// from memory can be written back unchanged.
PyObject *char16_to_str(uint16_t unit) {
    Py_UCS4 c = unit;
    return PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, &c, 1);
}

// Works in two passes, as a str's length must be known when it is created: the first counts
// surrogate pairs, the second joins each pair into one character. Surrogates without a partner are
// kept as they are.
PyObject *char16_array_to_str(const uint16_t *u, Py_ssize_t n) {
    Py_ssize_t pairs = 0;
    for (Py_ssize_t i = 0; i + 1 < n; i++) {
        if (u[i] >= 0xD800 && u[i] <= 0xDBFF && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
            pairs++;
            i++;
        }
    }
    // Without pairs each unit is one character, and the library call copies them all at once.
    if (pairs == 0)
        return PyUnicode_FromKindAndData(PyUnicode_2BYTE_KIND, u, n);
    // Each pair shrinks the result by one. A joined character is above 0xFFFF, so asking for
    // 0x10FFFF gives the four-byte storage that the writes below assume.
    PyObject *res = PyUnicode_New(n - pairs, 0x10FFFF);
    if (!res)
        return nullptr;
    Py_ssize_t j = 0;
    for (Py_ssize_t i = 0; i < n; i++) {
        Py_UCS4 c = u[i];
        // This has to accept exactly the pairs counted in the first pass; otherwise j would end
        // before or beyond the length that was allocated.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
            // For the units D83D DE00, the low ten bits 0x3D and 0x200 give 0xF400 | 0x200 =
            // 0xF600, and adding 0x10000 yields U+1F600.
            c = (((c << 10) & 0xFFC00) | (u[i + 1] & 0x3FF)) + 0x10000;
            i++;
        }
        PyUnicode_WRITE(PyUnicode_4BYTE_KIND, PyUnicode_DATA(res), j++, c);
    }
    return res;
}

PyObject *char32_array_to_str(const uint32_t *u, Py_ssize_t n) {
    // Memory can hold any 32-bit number, but a str stops at 0x10FFFF, so the values are checked
    // before the str is built.
    for (Py_ssize_t i = 0; i < n; i++)
        if (u[i] > 0x10FFFF)
            return PyErr_Format(PyExc_ValueError, "character U+%x is not in range [U+0000; U+10ffff]", u[i]);
    return PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, u, n);
}

// Counts char16_t units, not characters, without a terminator: a str of "a" and U+1F600 has length
// 2 but needs 3 units. fill_wide_chars writes exactly this many.
Py_ssize_t char16_length_of_str(PyObject *str) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(str);
    Py_ssize_t extra = 0;
    // Only four-byte storage can hold characters above 0xFFFF, so other strings need no scan.
    if (PyUnicode_KIND(str) == PyUnicode_4BYTE_KIND) {
        for (Py_ssize_t i = 0; i < n; i++)
            if (PyUnicode_READ_CHAR(str, i) > 0xFFFF)
                extra++;
    }
    return n + extra;
}

// ---- errors ----

PyObject *raise_wrong_initializer(PyObject *init, CTypeDescrObject *ct, const char *expected) {
    // Returns null in each case, so a function that returns an object can pass the result straight
    // on.
    if (CData_Check(init)) {
        CTypeDescrObject *t = as_cdata(init)->c_type;
        // Two distinct ctypes can print the same name. The ordinary message would then say that X
        // must be X, so this case gets a text of its own.
        if (strcmp(t->ct_name, ct->ct_name) == 0) {
            if (t == ct)
                PyErr_Format(PyExc_SystemError,
                             "initializer for ctype '%s' is correct, but we get an internal "
                             "mismatch--please report a bug",
                             ct->ct_name);
            else
                PyErr_Format(PyExc_TypeError,
                             "initializer for ctype '%s' appears indeed to be '%s', but the types "
                             "are different (check that you are not e.g. mixing up different ffi "
                             "instances)",
                             ct->ct_name, t->ct_name);
        } else {
            PyErr_Format(PyExc_TypeError, "initializer for ctype '%s' must be a %s, not cdata '%s'",
                         ct->ct_name, expected, t->ct_name);
        }
    } else {
        PyErr_Format(PyExc_TypeError, "initializer for ctype '%s' must be a %s, not %.200s",
                     ct->ct_name, expected, Py_TYPE(init)->tp_name);
    }
    return nullptr;
}

// Takes the original object, so the message shows what the user passed. If its str() fails, that
// exception stands instead of the OverflowError.
void raise_int_overflow(PyObject *ob, const char *ctype_name) {
    PyRef s = PyRef::steal(PyObject_Str(ob));
    if (s)
        PyErr_Format(PyExc_OverflowError, "integer %U does not fit '%s'", s.get(), ctype_name);
}

// ---- C memory to Python ----

PyObject *convert_to_object(char *data, CTypeDescrObject *ct) {
    // Numbers and characters are read out into Python values. Structs, unions and arrays give a
    // cdata built on data's own address, so later changes to that memory show through it.
    uint32_t f = ct->ct_flags;
    if (f & CT_INT_SIGNED) {
        long long v = read_raw_signed_data(data, ct->ct_bytesize);
        if (f & CT_WITHIN_LONG)
            return PyLong_FromLong(static_cast<long>(v));
        return PyLong_FromLongLong(v);
    }
    if (f & CT_INT_UNSIGNED) {
        unsigned long long v = read_raw_unsigned_data(data, ct->ct_bytesize);
        // A byte other than 0 or 1 is no valid _Bool, so a stored 2 raises ValueError and is not
        // passed off as True.
        if (f & CT_BOOLEAN) {
            if (v == 0)
                Py_RETURN_FALSE;
            if (v == 1)
                Py_RETURN_TRUE;
            return PyErr_Format(PyExc_ValueError, "got a _Bool of value %d, expected 0 or 1",
                                static_cast<int>(v));
        }
        // The flag has to mean that each value of the type fits a long. Set on an unsigned type as
        // wide as long, it would turn the largest value into -1.
        if (f & CT_WITHIN_LONG)
            return PyLong_FromLong(static_cast<long>(v));
        return PyLong_FromUnsignedLongLong(v);
    }
    if (f & CT_FLOAT_TYPE) {
        if (f & CT_EXTENDED_FLOAT) {
            // The bytes are copied, not loaded as a number, so that every
            // bit of the value (a signalling NaN's too) survives.
            CDataObj *cd = new_inline_cdata(ct);
            if (!cd)
                return nullptr;
            copy_raw(cd->c_ptr, data, sizeof(long double));
            return as_object(cd);
        }
        return PyFloat_FromDouble(read_raw_float_data(data, ct->ct_bytesize));
    }
    if (f & CT_CHAR_TYPE) {
        // A character type of another width leaves the switch and ends in one of the SystemErrors
        // below.
        switch (ct->ct_bytesize) {
        case 1: return PyBytes_FromStringAndSize(data, 1);
        case 2: {
            uint16_t u;
            copy_raw(reinterpret_cast<char *>(&u), data, 2);
            return char16_to_str(u);
        }
        case 4: {
            uint32_t c;
            copy_raw(reinterpret_cast<char *>(&c), data, 4);
            // Going through the array version, even for one character, brings its check against
            // 0x10FFFF.
            return char32_array_to_str(&c, 1);
        }
        }
    }
    if (f & CT_COMPLEX_TYPE) {
        std::complex<double> c = read_raw_complex_data(data, ct->ct_bytesize);
        return PyComplex_FromDoubles(c.real(), c.imag());
    }
    if (f & CT_PRIMITIVE_ANY)
        return PyErr_Format(PyExc_SystemError, "convert_to_object: '%s'", ct->ct_name);
    if (f & CT_POINTER_LIKE) {
        char *ptr;
        copy_raw(reinterpret_cast<char *>(&ptr), data, sizeof ptr);
        return new_simple_cdata(ptr, ct);
    }
    if (f & CT_IS_OPAQUE)
        return PyErr_Format(PyExc_TypeError, "cdata '%s' is opaque", ct->ct_name);
    if (f & (CT_STRUCT | CT_UNION)) {
        // Fields of a struct may be filled in on first use. Only a negative result stops here,
        // while fill_struct_within also refuses 0, as it needs the fields themselves.
        if (force_lazy_struct(ct) < 0)
            return nullptr;
        return new_simple_cdata(data, ct);
    }
    if (f & CT_ARRAY_TYPE) {
        // An array of unknown length is handed out as a pointer to its items, since there is no
        // count to give the cdata.
        if (ct->ct_count_or_align < 0)
            ct = as_ctype(ct->ct_stuff);
        return new_simple_cdata(data, ct);
    }
    return PyErr_Format(PyExc_SystemError, "convert_to_object: '%s'", ct->ct_name);
}

// ---- Python to C memory ----

namespace {

constexpr int MAX_AGGREGATE_DEPTH = 1000;
// Static TLS, like saved_errno: every nested struct or array initialiser
// reads it.
thread_local int aggregate_depth __attribute__((tls_model("initial-exec"))) = 0;

// Called only from convert_from_object_within, which does the depth count. room matters to structs
// alone: for an array the declared count is the limit, and write_field_within handles open-ended
// array fields itself when the room is known.
int convert_aggregate_from_object(char *data, CTypeDescrObject *ct, PyObject *init, Py_ssize_t room) {
    if (ct->ct_flags & CT_ARRAY_TYPE)
        return fill_array_from_object(data, ct, init);
    // A cdata of the same struct type is copied whole. memmove is needed because source and target
    // may overlap, as when an item is assigned to itself. The copy covers ct_bytesize only, so a
    // variable-length tail is not included.
    if (CData_Check(init) && as_cdata(init)->c_type == ct && ct->ct_bytesize >= 0) {
        memmove(data, as_cdata(init)->c_ptr, ct->ct_bytesize);
        return 0;
    }
    return fill_struct_within(data, ct, init, nullptr, room);
}

}  // namespace

int convert_from_object(char *data, CTypeDescrObject *ct, PyObject *init) {
    return convert_from_object_within(data, ct, init, -1);
}

// Dispatches on the kind of ct and returns 0, or -1 with an exception set. Scalars are checked
// before data is touched, so a refused one leaves the old value. An aggregate that fails midway
// keeps the parts already written.
int convert_from_object_within(char *data, CTypeDescrObject *ct, PyObject *init, Py_ssize_t room) {
    uint32_t f = ct->ct_flags;
    if (f & (CT_ARRAY_TYPE | CT_STRUCT | CT_UNION)) {
        // Aggregates nest as deep as their types, each level several C
        // frames: a depth of our own keeps the C stack safe.
        if (aggregate_depth >= MAX_AGGREGATE_DEPTH) {
            PyErr_SetString(PyExc_RecursionError,
                            "maximum recursion depth exceeded while converting to a C aggregate");
            return -1;
        }
        // The counter is raised only after the test has passed, and lowered on success and failure
        // alike. A return between these lines would leave the thread's count too high for good.
        aggregate_depth++;
        int r = convert_aggregate_from_object(data, ct, init, room);
        aggregate_depth--;
        return r;
    }
    if (f & CT_POINTER_LIKE)
        return convert_pointer_from_object(data, ct, init);
    if (f & CT_INT_SIGNED) {
        long long v = object_as_long_long(init);
        if (v == -1 && PyErr_Occurred())
            return -1;
        // The range check is a round trip: write to scratch at the target width, read back,
        // compare. For a one-byte type, 200 is stored as 0xC8 and reads back as -56, so it is
        // refused before data changes.
        unsigned long long scratch = 0;
        write_raw_integer_data(reinterpret_cast<char *>(&scratch), static_cast<unsigned long long>(v),
                               ct->ct_bytesize);
        if (read_raw_signed_data(reinterpret_cast<char *>(&scratch), ct->ct_bytesize) != v) {
            raise_int_overflow(init, ct->ct_name);
            return -1;
        }
        write_raw_integer_data(data, static_cast<unsigned long long>(v), ct->ct_bytesize);
        return 0;
    }
    if (f & CT_INT_UNSIGNED) {
        unsigned long long v = object_as_unsigned_long_long(init, true);
        if (v == ~0ULL && PyErr_Occurred())
            return -1;
        if (f & CT_BOOLEAN) {
            // The round trip used for other types would let 2 to 255 through for a one-byte _Bool,
            // so the limit is tested directly.
            if (v > 1) {
                raise_int_overflow(init, ct->ct_name);
                return -1;
            }
        } else {
            unsigned long long scratch = 0;
            write_raw_integer_data(reinterpret_cast<char *>(&scratch), v, ct->ct_bytesize);
            // The same round trip, unsigned: 300 in one byte reads back as 44 and is refused.
            if (read_raw_unsigned_data(reinterpret_cast<char *>(&scratch), ct->ct_bytesize) != v) {
                raise_int_overflow(init, ct->ct_name);
                return -1;
            }
        }
        write_raw_integer_data(data, v, ct->ct_bytesize);
        return 0;
    }
    if (f & CT_FLOAT_TYPE) {
        // Long double to long double is a byte copy. Through PyFloat_AsDouble the value would be
        // rounded to double precision.
        if ((f & CT_EXTENDED_FLOAT) && CData_Check(init) &&
            (as_cdata(init)->c_type->ct_flags & CT_EXTENDED_FLOAT)) {
            copy_raw(data, as_cdata(init)->c_ptr, sizeof(long double));
            return 0;
        }
        double v = PyFloat_AsDouble(init);
        if (v == -1.0 && PyErr_Occurred())
            return -1;
        if (f & CT_EXTENDED_FLOAT)
            write_raw_longdouble_data(data, v);
        else
            write_raw_float_data(data, v, ct->ct_bytesize);
        return 0;
    }
    if (f & CT_CHAR_TYPE) {
        switch (ct->ct_bytesize) {
        case 1: {
            int c = char_from_bytes(init);
            // A valid byte is 0 to 255, so a negative result can only be the error.
            if (c < 0)
                return -1;
            data[0] = static_cast<char>(c);
            return 0;
        }
        case 2: {
            if (same_size_char_cdata(init, 2)) {
                copy_raw(data, as_cdata(init)->c_ptr, 2);
                return 0;
            }
            uint32_t c;
            if (must_be_one_char_str(init, "char16_t", 0xFFFF, &c) < 0)
                return -1;
            // The 0xFFFF limit was checked just above, so narrowing drops no bits.
            uint16_t u = static_cast<uint16_t>(c);
            copy_raw(data, reinterpret_cast<char *>(&u), 2);
            return 0;
        }
        case 4: {
            if (same_size_char_cdata(init, 4)) {
                copy_raw(data, as_cdata(init)->c_ptr, 4);
                return 0;
            }
            uint32_t c;
            if (must_be_one_char_str(init, "char32_t", 0x10FFFF, &c) < 0)
                return -1;
            copy_raw(data, reinterpret_cast<char *>(&c), 4);
            return 0;
        }
        }
    }
    if (f & CT_COMPLEX_TYPE) {
        Py_complex c = PyComplex_AsCComplex(init);
        // A real part of -1.0 is legal too; only a pending exception makes it a failure.
        if (c.real == -1.0 && PyErr_Occurred())
            return -1;
        write_raw_complex_data(data, c, ct->ct_bytesize);
        return 0;
    }
    // 'void', reached through an item of a 'void *'.
    if (f & CT_IS_OPAQUE) {
        PyErr_Format(PyExc_TypeError, "'%s' is opaque", ct->ct_name);
        return -1;
    }
    PyErr_Format(PyExc_SystemError, "convert_from_object: '%s'", ct->ct_name);
    return -1;
}

namespace {

static_assert(std::endian::native == std::endian::little,
              "bit k of a storage unit is taken to lie in its byte k / 8");

// The bytes of its storage unit that a bit field's bits occupy. Only those
// are read and written: the unit of a packed bit field can run past the end
// of its struct (a 4-byte unit for `int b:8` in the struct's last byte), and
// the bytes past it may belong to someone else or to no mapping at all.
struct BitBytes {
    int first;  // first byte, counted from the unit's start
    int count;  // 1 to 8
    int shift;  // of the field's lowest bit in those bytes
};

// For 6 bits at shift 5 the field covers bits 5 to 10: first is 0, last is 10 / 8 = 1, so two
// bytes and shift 5. For 8 bits at shift 24 it is the single byte 3 with shift 0. The field must
// be at least one bit wide: with zero bits at shift 0 the unsigned subtraction would wrap.
BitBytes bit_bytes(const CFieldObj *cf) {
    unsigned shift = static_cast<unsigned>(cf->fld_bitshift);
    unsigned first = shift / 8;
    unsigned last = (shift + static_cast<unsigned>(cf->fld_bitsize) - 1) / 8;
    return {static_cast<int>(first), static_cast<int>(last - first + 1), static_cast<int>(shift % 8)};
}

// 1 to 8 bytes as a little-endian number, put together from loads and
// stores of fixed widths in registers: a number stored narrower and read back
// wider through memory stalls the load.
inline unsigned long long load_bit_bytes(const char *unit, BitBytes b) {
    using U = unsigned long long;
    // The caller gets the field's bytes from bit 0 up and still has to shift by b.shift and mask.
    // Odd widths are joined from two or three loads, so no byte outside the field's own is read.
    const char *p = unit + b.first;
    switch (b.count) {
    case 1: return load_raw<uint8_t>(p);
    case 2: return load_raw<uint16_t>(p);
    case 3: return load_raw<uint16_t>(p) | U{load_raw<uint8_t>(p + 2)} << 16;
    case 4: return load_raw<uint32_t>(p);
    // U{...} widens the byte before the shift: promoted only to int, it could not be shifted by
    // 32.
    case 5: return load_raw<uint32_t>(p) | U{load_raw<uint8_t>(p + 4)} << 32;
    case 6: return load_raw<uint32_t>(p) | U{load_raw<uint16_t>(p + 4)} << 32;
    case 7:
        return load_raw<uint32_t>(p) | U{load_raw<uint16_t>(p + 4)} << 32 | U{load_raw<uint8_t>(p + 6)} << 48;
    default: return load_raw<uint64_t>(p);
    }
}

// The widths that are no whole integer: 3, 5, 6 and 7 bytes.
inline void store_odd_bit_bytes(char *unit, BitBytes b, unsigned long long v) {
    // The low part goes first, to match load_bit_bytes. For 5 bytes, 0x0102030405 is stored as 05
    // 04 03 02 and then 01. Other counts must not come here, as the default case writes seven
    // bytes.
    char *p = unit + b.first;
    switch (b.count) {
    case 3:
        store_raw(p, static_cast<uint16_t>(v));
        store_raw(p + 2, static_cast<uint8_t>(v >> 16));
        break;
    case 5:
        store_raw(p, static_cast<uint32_t>(v));
        store_raw(p + 4, static_cast<uint8_t>(v >> 32));
        break;
    case 6:
        store_raw(p, static_cast<uint32_t>(v));
        store_raw(p + 4, static_cast<uint16_t>(v >> 32));
        break;
    default:  // 7
        store_raw(p, static_cast<uint32_t>(v));
        store_raw(p + 4, static_cast<uint16_t>(v >> 32));
        store_raw(p + 6, static_cast<uint8_t>(v >> 48));
        break;
    }
}

// Keeps the neighbours' bits and puts in the new ones. bits must already lie under mask, since
// they are combined with a plain OR. The cast to T cuts off the high bits that ~mask sets beyond
// the type's width.
template <typename T>
inline void update_raw(char *p, unsigned long long mask, unsigned long long bits) {
    store_raw(p, static_cast<T>((load_raw<T>(p) & ~mask) | bits));
}

// Replaces the bits under `mask` (of the bytes b names) by `bits`; the
// widths of a whole integer are one load and one store.
inline void update_bit_bytes(char *unit, BitBytes b, unsigned long long mask, unsigned long long bits) {
    char *p = unit + b.first;
    switch (b.count) {
    case 1: return update_raw<uint8_t>(p, mask, bits);
    case 2: return update_raw<uint16_t>(p, mask, bits);
    case 4: return update_raw<uint32_t>(p, mask, bits);
    case 8: return update_raw<uint64_t>(p, mask, bits);
    // Odd widths are read, merged in a register and stored in pieces, so bytes beyond the field
    // stay untouched here too.
    default: store_odd_bit_bytes(unit, b, (load_bit_bytes(unit, b) & ~mask) | bits);
    }
}

// 5 gives 0x1F. 64 needs its own case because shifting a 64-bit number by 64 is undefined.
unsigned long long bit_mask(int bits) { return bits >= 64 ? ~0ULL : (1ULL << bits) - 1; }

// The upper bound travels as unsigned so that one parameter serves both kinds of field. If
// building one of the texts fails, that error stands instead. The result is -1 either way, for the
// caller to return.
int bit_field_overflow(PyObject *value, bool is_signed, long long fmin, unsigned long long fmax) {
    PyRef svalue = PyRef::steal(PyObject_Str(value));
    PyRef smin = PyRef::steal(PyLong_FromLongLong(fmin));
    PyRef smax = PyRef::steal(is_signed ? PyLong_FromLongLong(static_cast<long long>(fmax))
                                        : PyLong_FromUnsignedLongLong(fmax));
    if (svalue && smin && smax)
        PyErr_Format(PyExc_OverflowError,
                     "value %U outside the range allowed by the bit field width: %S <= x <= %S",
                     svalue.get(), smin.get(), smax.get());
    return -1;
}

// The bits a value stores in a bit field, or -1 with the range's
// OverflowError. The value converts as the interpreter's own integers do
// (ints and objects with __index__); an unsigned 64-bit field takes its whole
// range, past what a signed 64-bit conversion holds.
int bit_field_value(PyObject *value, const CFieldObj *cf, unsigned long long *out) {
    // Owns what __index__ returned, so that index stays valid until the end of the function.
    PyRef converted;
    PyObject *index = value;
    if (!PyLong_CheckExact(value)) {
        // This is stricter than the conversion of plain integer fields, which goes through nb_int:
        // a float has no __index__, so 3.0 raises TypeError.
        converted = PyRef::steal(PyNumber_Index(value));
        if (!converted)
            return -1;
        index = converted.get();
    }
    int bits = cf->fld_bitsize;
    unsigned long long mask = bit_mask(bits);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
    if (v == -1 && PyErr_Occurred())
        return -1;
    unsigned long long u = static_cast<unsigned long long>(v);
    if (cf->fld_type->ct_flags & CT_INT_SIGNED) {
        // -2^(bits-1) <= v < 2^(bits-1) is the offset value within the mask
        // (wrapping for 64 bits); a 1-bit field takes 1 too.
        unsigned long long half = 1ULL << (bits - 1);
        // With 4 bits half is 8 and mask is 15: -8 gives 0 and 7 gives 15, both accepted, while 8
        // gives 16 and -9 wraps to a huge number, both refused. u keeps its high sign bits, which
        // write_field_within masks away. A 1 stored in a 1-bit field reads back as -1.
        if (!overflow && (u + half <= mask || (bits == 1 && v == 1))) {
            *out = u;
            return 0;
        }
        long long fmax = bits == 1 ? 1 : static_cast<long long>(half - 1);
        // The lower bound is built as -(half-1)-1 because half itself, 2^63 for a 64-bit field,
        // does not fit a long long and so cannot be negated there.
        return bit_field_overflow(value, true, -static_cast<long long>(half - 1) - 1,
                                  static_cast<unsigned long long>(fmax));
    }
    if (!overflow && v >= 0 && u <= mask) {
        *out = u;
        return 0;
    }
    // The value is above 2^63-1, so only a 64-bit field can still take it: narrower masks are all
    // smaller.
    if (overflow > 0) {
        u = PyLong_AsUnsignedLongLong(index);
        // ~0ULL is also the largest valid value, so it counts as a failure only with an exception
        // pending. 2^64-1 is therefore accepted.
        if (u != ~0ULL || !PyErr_Occurred()) {
            if (u <= mask) {
                *out = u;
                return 0;
            }
        } else if (!PyErr_ExceptionMatches(PyExc_OverflowError)) {
            return -1;
        } else {
            // The interpreter's own OverflowError is dropped in favour of the one below, which
            // names the field's range.
            PyErr_Clear();
        }
    }
    return bit_field_overflow(value, false, 0, mask);
}

}  // namespace

int write_field_from_object(char *data, CFieldObj *cf, PyObject *value) {
    return write_field_within(data, cf, value, -1);
}

// Writes one field, bit field or not. room counts from the start of the struct, not of the field,
// and -1 means unknown. Returns 0, or -1 with an exception set.
int write_field_within(char *data, CFieldObj *cf, PyObject *value, Py_ssize_t room) {
    // A negative bit shift marks a field that is no bit field; its value goes to its offset by the
    // ordinary conversion.
    if (cf->fld_bitshift < 0) {
        CTypeDescrObject *ft = cf->fld_type;
        // Fixed-size fields lie within the struct's own size and need no limit. Only an open-ended
        // array, or a struct that ends in one, can reach past it.
        if (room < 0 || !((ft->ct_flags & CT_ARRAY_TYPE) ? ft->ct_count_or_align < 0
                                                         : (ft->ct_layout_flags & CT_LAYOUT_VAR_ARRAY)))
            return convert_from_object(data + cf->fld_offset, ft, value);
        // A variable-length part whose memory's extent is known: what does
        // not fit before that extent is refused, not written past it.
        Py_ssize_t left = room > cf->fld_offset ? room - cf->fld_offset : 0;
        if (!(ft->ct_flags & CT_ARRAY_TYPE))
            return convert_from_object_within(data + cf->fld_offset, ft, value, left);
        Py_ssize_t itemsize = ft->ct_item->ct_bytesize;
        // The room is cut down to whole items: with room 10, offset 4 and 4-byte items, 6 bytes
        // are left and one item fits. A zero item size would divide by zero, so it goes on without
        // a limit.
        return fill_array_limited(data + cf->fld_offset, ft, value, itemsize > 0 ? left / itemsize : -1);
    }
    unsigned long long v = 0;
    if (bit_field_value(value, cf, &v) < 0)
        return -1;
    BitBytes b = bit_bytes(cf);
    // The field is moved to its place in the loaded bytes. For 3 bits at shift 5 the mask is 7 <<
    // 5 = 0xE0; a value of -1 has all its bits set, and the final AND cuts it down to 0xE0.
    unsigned long long mask = bit_mask(cf->fld_bitsize) << b.shift;
    update_bit_bytes(data + cf->fld_offset, b, mask, (v << b.shift) & mask);
    return 0;
}

// How many items an open-ended array field has in memory whose length was recorded, or -1 if the
// field is no array or no length is known. With 20 bytes recorded, offset 8 and 4-byte items, the
// answer is 3. Memory that ends before the field counts as 0.
Py_ssize_t var_array_capacity(CDataObj *cd, CFieldObj *cf) {
    if (!(cf->fld_type->ct_flags & CT_ARRAY_TYPE))
        return -1;
    Py_ssize_t stored = owned_var_length(cd);
    if (stored < 0)
        return -1;
    Py_ssize_t s = stored - cf->fld_offset;
    Py_ssize_t itemsize = cf->fld_type->ct_item->ct_bytesize;
    return s < 0 ? 0 : (itemsize > 0 ? s / itemsize : 0);
}

// The counterpart of write_field_within. It dispatches on the bit shift: a plain field, an
// open-ended array, or a real bit field.
PyObject *read_field(CDataObj *cd, CFieldObj *cf) {
    char *base = cd->c_ptr + cf->fld_offset;
    CTypeDescrObject *ct = cf->fld_type;
    if (cf->fld_bitshift == BITSHIFT_PLAIN)
        return convert_to_object(base, ct);
    if (cf->fld_bitshift == BITSHIFT_EMPTY_ARRAY) {
        Py_ssize_t n = var_array_capacity(cd, cf);
        // 0 is a known length too and gives an empty array. Only a negative result, an unknown
        // extent, falls back to a pointer to the items.
        if (n >= 0)
            return new_sized_cdata(base, ct, n);
        CTypeDescrObject *ptr = (ct->ct_flags & CT_ARRAY_TYPE) ? as_ctype(ct->ct_stuff) : ct;
        return new_simple_cdata(base, ptr);
    }
    BitBytes b = bit_bytes(cf);
    int bits = cf->fld_bitsize;
    unsigned long long valmask = bit_mask(bits);
    // Shifting first and masking second removes neighbours on both sides: those below are shifted
    // out, those above are masked off.
    unsigned long long raw = (load_bit_bytes(base, b) >> b.shift) & valmask;
    if (ct->ct_flags & CT_INT_SIGNED) {
        // Sign-extended in unsigned arithmetic, which cannot overflow for
        // a 64-bit field.
        unsigned long long sign = 1ULL << (bits - 1);
        // For a 3-bit field holding 110, raw is 6 and sign is 4: 6 ^ 4 = 2, and 2 - 4 = -2. A raw
        // 3 gives 7 - 4 = 3.
        long long value = static_cast<long long>((raw ^ sign) - sign);
        if (ct->ct_flags & CT_WITHIN_LONG)
            return PyLong_FromLong(static_cast<long>(value));
        return PyLong_FromLongLong(value);
    }
    if (ct->ct_flags & CT_WITHIN_LONG)
        return PyLong_FromLong(static_cast<long>(raw));
    return PyLong_FromUnsignedLongLong(raw);
}

// ---- aggregates ----

Py_ssize_t array_length_from_init(CTypeDescrObject *item, PyObject **init) {
    // An initializer is either contents or a bare length. Contents give their item count, and text
    // gets one more for the terminating zero, so bytes of length 3 need 4 items. Returns -1 with
    // an exception set on failure.
    PyObject *ob = *init;
    if (PyList_Check(ob) || PyTuple_Check(ob))
        return PySequence_Fast_GET_SIZE(ob);
    if (PyBytes_Check(ob))
        return PyBytes_GET_SIZE(ob) + 1;
    if (PyUnicode_Check(ob)) {
        // char16_t text is counted in units, as a character above 0xFFFF takes two.
        if (item->ct_bytesize == 2)
            return char16_length_of_str(ob) + 1;
        return PyUnicode_GET_LENGTH(ob) + 1;
    }
    Py_ssize_t n = PyNumber_AsSsize_t(ob, PyExc_OverflowError);
    if (n < 0) {
        // Three failures meet here: a negative number has no exception yet, a TypeError is
        // reworded to list the accepted forms, and others, such as an OverflowError from a huge
        // length, pass through unchanged.
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_ValueError, "negative array length");
        } else if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "expected new array length or list/tuple/str, not %.200s",
                         Py_TYPE(ob)->tp_name);
        }
        return -1;
    }
    *init = Py_None;
    // *init has become None, which tells the caller that only a length was given and there is
    // nothing to write. None is stored without touching reference counts, so the caller must not
    // release it.
    return n;
}

// For an array type the declared count is the limit, and a count of -1 means none. For another
// type with items there is no limit, and the caller has to know that the memory is large enough.
int fill_array_from_object(char *data, CTypeDescrObject *ct, PyObject *init) {
    return fill_array_limited(data, ct, init, (ct->ct_flags & CT_ARRAY_TYPE) ? ct->ct_count_or_align : -1);
}

namespace {

// The initializer is none of the forms the array's items take: a cdata of
// the very same array type is copied, anything else is refused.
int fill_array_from_other(char *data, CTypeDescrObject *ct, PyObject *init, Py_ssize_t length,
                          const char *expected) {
    // The type must be the same object: an array with equal items but another declared length is
    // refused.
    if ((ct->ct_flags & CT_ARRAY_TYPE) && CData_Check(init) && as_cdata(init)->c_type == ct) {
        Py_ssize_t n = get_array_length(as_cdata(init));
        // For an open-ended type the source's real length may differ from the room given, so it is
        // checked even though the types are the same.
        if (length >= 0 && n > length) {
            PyErr_Format(PyExc_IndexError, "too many initializers for '%s' (got %zd)", ct->ct_name, n);
            return -1;
        }
        // The two arrays may overlap or be the same memory, which memcpy would not allow.
        memmove(data, as_cdata(init)->c_ptr, n * ct->ct_item->ct_bytesize);
        return 0;
    }
    raise_wrong_initializer(init, ct, expected);
    return -1;
}

// char16_t or char32_t items from a str.
int fill_wide_chars(char *data, CTypeDescrObject *ct, PyObject *init, Py_ssize_t length) {
    Py_ssize_t itemsize = ct->ct_item->ct_bytesize;
    // The length is checked in target units before the first write, so text that is too long
    // changes nothing. Unlike fill_bytes, no terminating zero is added: what follows the text
    // keeps its old contents.
    Py_ssize_t n = itemsize == 2 ? char16_length_of_str(init) : PyUnicode_GET_LENGTH(init);
    if (length >= 0 && n > length) {
        PyErr_Format(PyExc_IndexError, "initializer unicode is too long for '%s' (got %zd characters)",
                     ct->ct_name, n);
        return -1;
    }
    Py_ssize_t len = PyUnicode_GET_LENGTH(init);
    if (itemsize == 4) {
        for (Py_ssize_t i = 0; i < len; i++) {
            // A str may be stored with one, two or four bytes per character, so characters are
            // read one by one and not copied as a block.
            uint32_t c = PyUnicode_READ_CHAR(init, i);
            copy_raw(data + 4 * i, reinterpret_cast<char *>(&c), 4);
        }
        return 0;
    }
    Py_ssize_t j = 0;
    for (Py_ssize_t i = 0; i < len; i++) {
        Py_UCS4 c = PyUnicode_READ_CHAR(init, i);
        uint16_t units[2];
        int k = 1;
        if (c > 0xFFFF) {
            if (c > 0x10FFFF) {
                PyErr_Format(PyExc_ValueError,
                             "unicode character out of range for conversion to char16_t: 0x%x",
                             static_cast<unsigned>(c));
                return -1;
            }
            c -= 0x10000;
            // For U+1F600, c is 0xF600 after the subtraction: the upper bits 0x3D give D83D and
            // the lower ten, 0x200, give DE00. char16_array_to_str does the reverse.
            units[0] = static_cast<uint16_t>(0xD800 | (c >> 10));
            units[1] = static_cast<uint16_t>(0xDC00 | (c & 0x3FF));
            k = 2;
        } else {
            units[0] = static_cast<uint16_t>(c);
        }
        // i counts characters and j counts units; they drift apart by one with each pair.
        copy_raw(data + 2 * j, reinterpret_cast<char *>(units), 2 * k);
        j += k;
    }
    return 0;
}

// One-byte items from bytes, with the terminating zero when there is room.
int fill_bytes(char *data, CTypeDescrObject *ct, PyObject *init, Py_ssize_t length) {
    Py_ssize_t n = PyBytes_GET_SIZE(init);
    if (length >= 0 && n > length) {
        PyErr_Format(PyExc_IndexError, "initializer bytes is too long for '%s' (got %zd characters)",
                     ct->ct_name, n);
        return -1;
    }
    const char *src = PyBytes_AS_STRING(init);
    // The whole input is checked before the copy, so refused bytes leave the array as it was.
    if (ct->ct_item->ct_flags & CT_BOOLEAN) {
        for (Py_ssize_t i = 0; i < n; i++) {
            if (static_cast<unsigned char>(src[i]) > 1) {
                PyErr_SetString(PyExc_ValueError, "an array of _Bool can only contain \\x00 or \\x01");
                return -1;
            }
        }
    }
    // Bytes that fill the array exactly get no terminator, as with char a[3] = "abc" in C. A
    // shorter value gets one, and so does an unlimited target (length -1), whose memory must then
    // hold n + 1 bytes.
    if (n != length)
        n += 1;  // the terminating zero, which bytes objects always carry
    memcpy(data, src, n);
    return 0;
}

}  // namespace

int fill_array_limited(char *data, CTypeDescrObject *ct, PyObject *init, Py_ssize_t length) {
    // length is the number of items that fit at data, or -1 for no limit. A failing item stops the
    // conversion, with the items before it already written.
    CTypeDescrObject *item = ct->ct_item;
    if (PyList_Check(init) || PyTuple_Check(init)) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(init);
        if (length >= 0 && n > length) {
            PyErr_Format(PyExc_IndexError, "too many initializers for '%s' (got %zd)", ct->ct_name, n);
            return -1;
        }
        Py_ssize_t itemsize = item->ct_bytesize;
        // A list may change while its items run Python code: never go past
        // the length checked above nor past the list's current end.
        // Items lie side by side: a variable-length part of one has no room
        // past the item's own size.
        for (Py_ssize_t i = 0; i < n && i < PySequence_Fast_GET_SIZE(init); i++) {
            // The item is held while it is converted, since its own Python code may remove it from
            // the list.
            PyRef x = PyRef::borrow(PySequence_Fast_GET_ITEM(init, i));
            if (convert_from_object_within(data + i * itemsize, item, x.get(), itemsize) < 0)
                return -1;
        }
        return 0;
    }
    // The item type decides which compact form is accepted besides a list or tuple: str for wide
    // characters, bytes for one-byte items. Other item types take only an array cdata of the same
    // type.
    if ((item->ct_flags & CT_CHAR_TYPE) && (item->ct_bytesize == 2 || item->ct_bytesize == 4)) {
        if (!PyUnicode_Check(init))
            return fill_array_from_other(data, ct, init, length, "unicode or list or tuple");
        return fill_wide_chars(data, ct, init, length);
    }
    // One-byte integers take bytes as characters do, so an array of unsigned char can be filled
    // from bytes.
    if ((item->ct_flags & (CT_CHAR_TYPE | CT_INT_SIGNED | CT_INT_UNSIGNED)) && item->ct_bytesize == 1) {
        if (!PyBytes_Check(init))
            return fill_array_from_other(data, ct, init, length, "bytes or list or tuple");
        return fill_bytes(data, ct, init, length);
    }
    return fill_array_from_other(data, ct, init, length, "list or tuple");
}

namespace {

// Handles a field whose size may depend on its value, and either measures or writes, according to
// size. Callers run the same initializer through it in both modes, so the two must agree on the
// length.
int convert_vfield_from_object(char *data, CFieldObj *cf, PyObject *value, Py_ssize_t *size, Py_ssize_t room) {
    CTypeDescrObject *ft = cf->fld_type;
    if ((ft->ct_flags & CT_ARRAY_TYPE) && ft->ct_count_or_align < 0) {
        PyObject *init = value;
        Py_ssize_t n = array_length_from_init(ft->ct_item, &init);
        if (n < 0)
            return -1;
        // Measuring: with offset 4, 4-byte items and 5 of them, the struct needs 24 bytes. Both
        // steps are checked for overflow, since n may be any number the user gave.
        if (size) {
            Py_ssize_t bytes, total;
            if (__builtin_mul_overflow(n, ft->ct_item->ct_bytesize, &bytes) ||
                __builtin_add_overflow(bytes, cf->fld_offset, &total) || total < 0) {
                PyErr_SetString(PyExc_OverflowError, "array size would overflow a Py_ssize_t");
                return -1;
            }
            // The largest need wins, as the fields of a union share their memory.
            if (total > *size)
                *size = total;
            return 0;
        }
        // Only a bare length leads here: a None passed by the user has already failed in
        // array_length_from_init. The memory is left as it is.
        if (init == Py_None)
            return 0;
        return write_field_within(data, cf, init, room);
    }
    if (!size)
        return write_field_within(data, cf, value, room);
    // A nested struct with an open-ended tail is measured from its own fixed size upwards. A cdata
    // value is skipped because copying it takes only that fixed size.
    if ((ft->ct_layout_flags & CT_LAYOUT_VAR_ARRAY) && !CData_Check(value)) {
        Py_ssize_t n = ft->ct_bytesize;
        if (fill_struct_within(nullptr, ft, value, &n, -1) < 0)
            return -1;
        Py_ssize_t total;
        if (__builtin_add_overflow(n, cf->fld_offset, &total) || total < 0) {
            PyErr_SetString(PyExc_OverflowError, "array size would overflow a Py_ssize_t");
            return -1;
        }
        if (total > *size)
            *size = total;
    }
    // A field of fixed size needs nothing beyond the struct's own size.
    return 0;
}

}  // namespace

// The entry for callers without a known memory extent. To measure, they pass size holding the
// struct's fixed size and get it back raised where needed; with size null the fields are written.
int fill_struct_from_object(char *data, CTypeDescrObject *ct, PyObject *init, Py_ssize_t *size) {
    return fill_struct_within(data, ct, init, size, -1);
}

namespace {

int fill_struct_within(char *data, CTypeDescrObject *ct, PyObject *init, Py_ssize_t *size, Py_ssize_t room) {
    int r = force_lazy_struct(ct);
    // Without a field table there is nothing to fill. An error from completing the struct is kept,
    // and only its absence yields the "opaque" message.
    if (r <= 0 || !ct->ct_stuff) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_TypeError, "'%s' is opaque", ct->ct_name);
        return -1;
    }
    if (PyList_Check(init) || PyTuple_Check(init)) {
        PyRef seq = PyRef::borrow(init);
        Py_ssize_t n = PySequence_Fast_GET_SIZE(init);
        Py_ssize_t i = 0;
        // Items go to the fields in list order. With fewer items than fields, the remaining fields
        // are not touched.
        for (auto *cf = static_cast<CFieldObj *>(ct->ct_ffi_info); cf && i < n; cf = cf->fld_next) {
            // Such a field takes no item, so i stays and the next field gets it.
            if (cf->fld_flags & CF_SKIP_IN_LIST_INIT)
                continue;
            // A list may shrink while its items run Python code.
            if (i >= PySequence_Fast_GET_SIZE(init))
                break;
            PyRef x = PyRef::borrow(PySequence_Fast_GET_ITEM(init, i));
            if (convert_vfield_from_object(data, cf, x.get(), size, room) < 0)
                return -1;
            i++;
        }
        // Compared with the present length, so items appended during the conversion count as too
        // many. The fields before them have been written by then.
        if (i < PySequence_Fast_GET_SIZE(init)) {
            PyErr_Format(PyExc_ValueError, "too many initializers for '%s' (got %zd)", ct->ct_name,
                         PySequence_Fast_GET_SIZE(init));
            return -1;
        }
        return 0;
    }
    if (PyDict_Check(init)) {
        // Iterate over a snapshot: a value's conversion may change the dict.
        PyRef items = PyRef::steal(PyDict_Items(init));
        if (!items)
            return -1;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); i++) {
            // The pair and its parts are borrowed from the snapshot, which keeps them alive even
            // if the dict drops them.
            PyObject *pair = PyList_GET_ITEM(items.get(), i);
            PyObject *key = PyTuple_GET_ITEM(pair, 0);
            PyObject *value = PyTuple_GET_ITEM(pair, 1);
            PyObject *cf = PyDict_GetItemWithError(ct->ct_stuff, key);
            // A null without an exception is an unknown field name and becomes a KeyError; an
            // error from comparing keys is passed on as it is.
            if (!cf) {
                if (!PyErr_Occurred())
                    PyErr_SetObject(PyExc_KeyError, key);
                return -1;
            }
            if (convert_vfield_from_object(data, reinterpret_cast<CFieldObj *>(cf), value, size, room) < 0)
                return -1;
        }
        return 0;
    }
    // A struct cdata is listed only when writing, where convert_aggregate_from_object copies one
    // of the same type.
    raise_wrong_initializer(init, ct, size ? "list or tuple or dict" : "list or tuple or dict or struct-cdata");
    return -1;
}

}  // namespace

// Copies a returned struct into memory that the new cdata owns, so the caller may reuse data
// afterwards.
PyObject *struct_result_as_cdata(char *data, CTypeDescrObject *ct) {
    if (ct->ct_bytesize < 0)
        return PyErr_Format(PyExc_TypeError, "return type is an opaque structure or union");
    // The size of an open-ended tail is not known here, so a copy of ct_bytesize bytes would lose
    // it.
    if (ct->ct_layout_flags & CT_LAYOUT_VAR_ARRAY)
        return PyErr_Format(PyExc_TypeError, "return type is a struct/union with a varsize array member");
    CDataOwnObj *cd = allocate_owning_object(ct->ct_bytesize, ct, true);
    if (!cd)
        return nullptr;
    // Set by hand, as this object has no variable-length part to record.
    cd->length = -1;
    memcpy(cd->head.c_ptr, data, ct->ct_bytesize);
    return as_object(cd);
}

// ---- Python files as FILE * ----

namespace {

// Runs when the capsule dies, normally along with the Python file that holds it. It closes only
// the duplicated descriptor. A destructor cannot report an error, so a failed lookup is cleared.
void close_file_capsule(PyObject *capsule) {
    auto *f = static_cast<FILE *>(PyCapsule_GetPointer(capsule, "FILE"));
    if (f)
        fclose(f);
    else
        PyErr_Clear();
}

}  // namespace

FILE *file_object_as_FILE(PyObject *f) {
    // Python's own buffer is emptied on each call, also when the stream exists already, so that
    // what Python wrote comes before what C code writes next.
    PyRef flushed = PyRef::steal(PyObject_CallMethod(f, "flush", nullptr));
    if (!flushed)
        return nullptr;
    PyRef existing = PyRef::steal(PyObject_GetAttrString(f, "__ligo_FILE"));
    // Later calls get the same stream. It belongs to the capsule stored on the file object, so
    // callers must not fclose it or use it after the file object is gone.
    if (existing)
        return static_cast<FILE *>(PyCapsule_GetPointer(existing.get(), "FILE"));
    // Having no stored stream is the normal first call, so the AttributeError is dropped.
    PyErr_Clear();
    int fd = PyObject_AsFileDescriptor(f);
    if (fd < 0)
        return nullptr;
    PyRef mode_ob = PyRef::steal(PyObject_GetAttrString(f, "mode"));
    if (!mode_ob)
        return nullptr;
    const char *mode = PyUnicode_Check(mode_ob.get()) ? PyUnicode_AsUTF8(mode_ob.get()) : nullptr;
    // A mode that is no str leaves no exception set, while a failed UTF-8 conversion does; only
    // the first needs one raised here.
    if (!mode) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_TypeError, "the file's mode must be a str");
        return nullptr;
    }
    // The stream gets a descriptor of its own. With the original one, fclose would close the
    // Python file's descriptor under it.
    int fd2 = dup(fd);
    if (fd2 < 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        return nullptr;
    }
    FILE *stream = fdopen(fd2, mode);
    if (!stream) {
        // close may change errno, and the error to report is the one from fdopen.
        int saved = errno;
        close(fd2);
        errno = saved;
        PyErr_SetFromErrno(PyExc_OSError);
        return nullptr;
    }
    // Unbuffered, so that C output reaches the descriptor at once and keeps its order with
    // Python's writes. This must come before the first use of the stream.
    setvbuf(stream, nullptr, _IONBF, 0);
    PyRef capsule = PyRef::steal(PyCapsule_New(stream, "FILE", close_file_capsule));
    if (!capsule) {
        // From fdopen on, the stream owns fd2, so fclose releases both and a separate close would
        // be one too many.
        fclose(stream);
        return nullptr;
    }
    // A failing store drops the capsule, which closes the stream.
    if (PyObject_SetAttrString(f, "__ligo_FILE", capsule.get()) < 0)
        return nullptr;
    return stream;
}

}  // namespace ligo
