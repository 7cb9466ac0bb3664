// Conversion between C values in memory and Python values: scalars,
// pointers and characters both ways (aggregates are filled by
// initializers.cpp, fields read and written by fields.cpp), and the
// coercions and errors they share.
#include "cdata/cdata.h"
#include "declarations/declarations.h"
#include "types/types.h"

#include "native/pyref.h"

#include <complex>
#include <cstring>
#include <unistd.h>

// The plain byte copy that compiled modules bind to. Inside the module the
// same copy is inlined (copy_raw), since every call here has a fixed size.
extern "C" NATIVE_EXPORT void _ligo_memcpy(char *dest, const char *src, size_t n) {
    memcpy(dest, src, n);
}

namespace ligo {

using native::PyRef;

namespace {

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
    if (io && !PyLong_Check(io.get())) {
        PyErr_SetString(PyExc_TypeError, "integer conversion failed");
        return PyRef();
    }
    return io;
}

int convert_pointer_from_object(char *data, CTypeDescrObject *ct, PyObject *init) {
    if (!CData_Check(init)) {
        // A compiled module's Lib function stands for its function pointer.
        PyObject *fn = builtin_func_as_cdata(init);
        if (!fn || !CData_Check(fn)) {
            if (!PyErr_Occurred())
                raise_wrong_initializer(init, ct, "cdata pointer");
            return -1;
        }
        init = fn;
    }
    CTypeDescrObject *s = as_cdata(init)->c_type;
    if (s->ct_flags & CT_ARRAY_TYPE)
        s = as_ctype(s->ct_stuff);
    if (!(s->ct_flags & (CT_POINTER_LIKE))) {
        raise_wrong_initializer(init, ct, "pointer or array");
        return -1;
    }
    if (s != ct && !((s->ct_flags | ct->ct_flags) & CT_IS_VOID_PTR)) {
        if (!((s->ct_flags | ct->ct_flags) & CT_VOID_OR_CHAR_PTR)) {
            raise_wrong_initializer(init, ct, "pointer to same type");
            return -1;
        }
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
    char *ptr = as_cdata(init)->c_ptr;
    copy_raw(data, reinterpret_cast<char *>(&ptr), sizeof ptr);
    return 0;
}

}  // namespace

// ---- integer coercion ----

long long object_as_long_long(PyObject *ob) {
    if (PyLong_Check(ob))
        return PyLong_AsLongLong(ob);
    if (PyFloat_Check(ob) || is_float_cdata(ob)) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return -1;
    }
    PyRef io = via_nb_int(ob);
    if (!io)
        return -1;
    return object_as_long_long(io.get());
}

unsigned long long object_as_unsigned_long_long(PyObject *ob, bool strict) {
    if (PyLong_Check(ob)) {
        if (!strict)
            return PyLong_AsUnsignedLongLongMask(ob);
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(ob, &overflow);
        if (v == -1 && PyErr_Occurred())
            return ~0ULL;
        if (overflow < 0 || (overflow == 0 && v < 0)) {
            PyErr_SetString(PyExc_OverflowError, "can't convert negative number to unsigned");
            return ~0ULL;
        }
        if (overflow == 0)
            return static_cast<unsigned long long>(v);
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

int object_as_bool_value(PyObject *ob) {
    if (PyLong_Check(ob))
        return PyObject_IsTrue(ob);
    if (PyFloat_Check(ob))
        return PyFloat_AS_DOUBLE(ob) != 0.0;
    if (is_float_cdata(ob)) {
        CDataObj *cd = as_cdata(ob);
        if (cd->c_type->ct_flags & CT_EXTENDED_FLOAT)
            return read_raw_longdouble_data(cd->c_ptr) != 0.0L;
        return read_raw_float_data(cd->c_ptr, cd->c_type->ct_bytesize) != 0.0;
    }
    PyNumberMethods *nb = Py_TYPE(ob)->tp_as_number;
    if (!nb || (!nb->nb_float && !nb->nb_int)) {
        PyErr_SetString(PyExc_TypeError, "integer/float expected");
        return -1;
    }
    // Converted once, by the object's own float or int conversion; a cdata
    // that is no float converts through its integer.
    PyRef io = PyRef::steal((nb->nb_float && !CData_Check(ob)) ? nb->nb_float(ob) : nb->nb_int(ob));
    if (!io)
        return -1;
    if (PyLong_Check(io.get()))
        return PyObject_IsTrue(io.get());
    if (PyFloat_Check(io.get()))
        return PyFloat_AS_DOUBLE(io.get()) != 0.0;
    PyErr_SetString(PyExc_TypeError, "integer/float conversion failed");
    return -1;
}

// ---- characters ----

int must_be_one_char_str(PyObject *init, const char *ctname, Py_ssize_t limit, uint32_t *out) {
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

bool same_size_char_cdata(PyObject *init, Py_ssize_t size) {
    if (!CData_Check(init))
        return false;
    CTypeDescrObject *t = as_cdata(init)->c_type;
    return (t->ct_flags & CT_CHAR_TYPE) && t->ct_bytesize == size;
}

int char_from_bytes(PyObject *ob) {
    if (PyBytes_Check(ob) && PyBytes_GET_SIZE(ob) == 1)
        return static_cast<unsigned char>(PyBytes_AS_STRING(ob)[0]);
    if (same_size_char_cdata(ob, 1))
        return static_cast<unsigned char>(as_cdata(ob)->c_ptr[0]);
    PyErr_Format(PyExc_TypeError, "initializer for ctype 'char' must be a bytes of length 1, not %.200s",
                 Py_TYPE(ob)->tp_name);
    return -1;
}

int char32_from_str(PyObject *str, uint32_t *out, char *msg) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(str);
    if (n != 1) {
        snprintf(msg, 80, "unicode string of length %zd", n);
        return -1;
    }
    *out = PyUnicode_READ_CHAR(str, 0);
    return 0;
}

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

PyObject *char16_to_str(uint16_t unit) {
    Py_UCS4 c = unit;
    return PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, &c, 1);
}

PyObject *char16_array_to_str(const uint16_t *u, Py_ssize_t n) {
    Py_ssize_t pairs = 0;
    for (Py_ssize_t i = 0; i + 1 < n; i++) {
        if (u[i] >= 0xD800 && u[i] <= 0xDBFF && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
            pairs++;
            i++;
        }
    }
    if (pairs == 0)
        return PyUnicode_FromKindAndData(PyUnicode_2BYTE_KIND, u, n);
    PyObject *res = PyUnicode_New(n - pairs, 0x10FFFF);
    if (!res)
        return nullptr;
    Py_ssize_t j = 0;
    for (Py_ssize_t i = 0; i < n; i++) {
        Py_UCS4 c = u[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
            c = (((c << 10) & 0xFFC00) | (u[i + 1] & 0x3FF)) + 0x10000;
            i++;
        }
        PyUnicode_WRITE(PyUnicode_4BYTE_KIND, PyUnicode_DATA(res), j++, c);
    }
    return res;
}

PyObject *char32_array_to_str(const uint32_t *u, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; i++)
        if (u[i] > 0x10FFFF)
            return PyErr_Format(PyExc_ValueError, "character U+%x is not in range [U+0000; U+10ffff]", u[i]);
    return PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, u, n);
}

Py_ssize_t char16_length_of_str(PyObject *str) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(str);
    Py_ssize_t extra = 0;
    if (PyUnicode_KIND(str) == PyUnicode_4BYTE_KIND) {
        for (Py_ssize_t i = 0; i < n; i++)
            if (PyUnicode_READ_CHAR(str, i) > 0xFFFF)
                extra++;
    }
    return n + extra;
}

// ---- errors ----

PyObject *raise_wrong_initializer(PyObject *init, CTypeDescrObject *ct, const char *expected) {
    if (CData_Check(init)) {
        CTypeDescrObject *t = as_cdata(init)->c_type;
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

void raise_int_overflow(PyObject *ob, const char *ctype_name) {
    PyRef s = PyRef::steal(PyObject_Str(ob));
    if (s)
        PyErr_Format(PyExc_OverflowError, "integer %U does not fit '%s'", s.get(), ctype_name);
}

// ---- C memory to Python ----

PyObject *convert_to_object(char *data, CTypeDescrObject *ct) {
    uint32_t f = ct->ct_flags;
    if (f & CT_INT_SIGNED) {
        long long v = read_raw_signed_data(data, ct->ct_bytesize);
        if (f & CT_WITHIN_LONG)
            return PyLong_FromLong(static_cast<long>(v));
        return PyLong_FromLongLong(v);
    }
    if (f & CT_INT_UNSIGNED) {
        unsigned long long v = read_raw_unsigned_data(data, ct->ct_bytesize);
        if (f & CT_BOOLEAN) {
            if (v == 0)
                Py_RETURN_FALSE;
            if (v == 1)
                Py_RETURN_TRUE;
            return PyErr_Format(PyExc_ValueError, "got a _Bool of value %d, expected 0 or 1",
                                static_cast<int>(v));
        }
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
        if (force_lazy_struct(ct) < 0)
            return nullptr;
        return new_simple_cdata(data, ct);
    }
    if (f & CT_ARRAY_TYPE) {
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

int convert_aggregate_from_object(char *data, CTypeDescrObject *ct, PyObject *init, Py_ssize_t room) {
    if (ct->ct_flags & CT_ARRAY_TYPE)
        return fill_array_from_object(data, ct, init);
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

namespace {

// An integer type's value: what does not fit its size (or is no 0 or 1 for
// _Bool) is refused rather than cut.
int convert_integer_from_object(char *data, CTypeDescrObject *ct, PyObject *init) {
    uint32_t f = ct->ct_flags;
    if (f & CT_INT_SIGNED) {
        long long v = object_as_long_long(init);
        if (v == -1 && PyErr_Occurred())
            return -1;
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
    unsigned long long v = object_as_unsigned_long_long(init, true);
    if (v == ~0ULL && PyErr_Occurred())
        return -1;
    if (f & CT_BOOLEAN) {
        if (v > 1) {
            raise_int_overflow(init, ct->ct_name);
            return -1;
        }
    } else {
        unsigned long long scratch = 0;
        write_raw_integer_data(reinterpret_cast<char *>(&scratch), v, ct->ct_bytesize);
        if (read_raw_unsigned_data(reinterpret_cast<char *>(&scratch), ct->ct_bytesize) != v) {
            raise_int_overflow(init, ct->ct_name);
            return -1;
        }
    }
    write_raw_integer_data(data, v, ct->ct_bytesize);
    return 0;
}

// A float, double or long double; a long double cdata is copied as it is,
// without going through a double.
int convert_float_from_object(char *data, CTypeDescrObject *ct, PyObject *init) {
    uint32_t f = ct->ct_flags;
    if ((f & CT_EXTENDED_FLOAT) && CData_Check(init) && (as_cdata(init)->c_type->ct_flags & CT_EXTENDED_FLOAT)) {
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

// A char from one byte; a char16_t or char32_t from a one-character str or
// a character cdata of its size. 1 for a size that is none of these.
int convert_char_from_object(char *data, CTypeDescrObject *ct, PyObject *init) {
    switch (ct->ct_bytesize) {
    case 1: {
        int c = char_from_bytes(init);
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
    return 1;
}

}  // namespace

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
        aggregate_depth++;
        int r = convert_aggregate_from_object(data, ct, init, room);
        aggregate_depth--;
        return r;
    }
    if (f & CT_POINTER_LIKE)
        return convert_pointer_from_object(data, ct, init);
    if (f & (CT_INT_SIGNED | CT_INT_UNSIGNED))
        return convert_integer_from_object(data, ct, init);
    if (f & CT_FLOAT_TYPE)
        return convert_float_from_object(data, ct, init);
    if (f & CT_CHAR_TYPE) {
        int r = convert_char_from_object(data, ct, init);
        if (r <= 0)
            return r;
    }
    if (f & CT_COMPLEX_TYPE) {
        Py_complex c = PyComplex_AsCComplex(init);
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

// ---- Python files as FILE * ----

namespace {

void close_file_capsule(PyObject *capsule) {
    auto *f = static_cast<FILE *>(PyCapsule_GetPointer(capsule, "FILE"));
    if (f)
        fclose(f);
    else
        PyErr_Clear();
}

}  // namespace

FILE *file_object_as_FILE(PyObject *f) {
    PyRef flushed = PyRef::steal(PyObject_CallMethod(f, "flush", nullptr));
    if (!flushed)
        return nullptr;
    PyRef existing = PyRef::steal(PyObject_GetAttrString(f, "__ligo_FILE"));
    if (existing)
        return static_cast<FILE *>(PyCapsule_GetPointer(existing.get(), "FILE"));
    PyErr_Clear();
    int fd = PyObject_AsFileDescriptor(f);
    if (fd < 0)
        return nullptr;
    PyRef mode_ob = PyRef::steal(PyObject_GetAttrString(f, "mode"));
    if (!mode_ob)
        return nullptr;
    const char *mode = PyUnicode_Check(mode_ob.get()) ? PyUnicode_AsUTF8(mode_ob.get()) : nullptr;
    if (!mode) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_TypeError, "the file's mode must be a str");
        return nullptr;
    }
    int fd2 = dup(fd);
    if (fd2 < 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        return nullptr;
    }
    FILE *stream = fdopen(fd2, mode);
    if (!stream) {
        int saved = errno;
        close(fd2);
        errno = saved;
        PyErr_SetFromErrno(PyExc_OSError);
        return nullptr;
    }
    setvbuf(stream, nullptr, _IONBF, 0);
    PyRef capsule = PyRef::steal(PyCapsule_New(stream, "FILE", close_file_capsule));
    if (!capsule) {
        fclose(stream);
        return nullptr;
    }
    // A failing store drops the capsule, which closes the stream.
    if (PyObject_SetAttrString(f, "__ligo_FILE", capsule.get()) < 0)
        return nullptr;
    return stream;
}

}  // namespace ligo
