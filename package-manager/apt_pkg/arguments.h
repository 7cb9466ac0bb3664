// The conversions of single arguments that apt_pkg's fastcall functions take
// in, each converting and failing as the interpreter's argument parser does
// for its format unit (named after it), with the same texts: "argument 1 must
// be str, not int", or the error of the call the unit makes. A converter that
// fails leaves its error set and returns false.
#pragma once

#include <Python.h>

#include <cstddef>

#include "native/args.h"

namespace aptargs {

using native::Argument;

// "s": a str as its UTF-8 text, which the str keeps; no embedded NUL.
inline bool text(const Argument &argument, PyObject *value, const char *&out) {
    out = native::utf8_argument(argument, value);
    return out != nullptr;
}

// "s#": a str as its UTF-8 text, or the bytes of a read-only bytes-like
// object (one without a release of its buffer, so that the bytes stay put
// once the buffer is let go), with the length.
bool text_and_length_slow(const Argument &argument, PyObject *value, const char *&out, Py_ssize_t &length);
inline bool text_and_length(const Argument &argument, PyObject *value, const char *&out, Py_ssize_t &length) {
    // An ASCII str is its own UTF-8 text.
    if (PyUnicode_CheckExact(value) && PyUnicode_IS_COMPACT_ASCII(value)) {
        out = static_cast<const char *>(PyUnicode_DATA(value));
        length = PyUnicode_GET_LENGTH(value);
        return true;
    }
    return text_and_length_slow(argument, value, out, length);
}

// "y": the bytes of a read-only bytes-like object, without NUL bytes.
bool bytes_without_nul(const Argument &argument, PyObject *value, const char *&out);

// "b": an int from 0 to 255.
bool unsigned_byte(PyObject *value, unsigned char &out);

// "k": an int, taken modulo 2**64 (ULONG_MAX + 1) without overflow check.
bool unsigned_long_mask(const Argument &argument, PyObject *value, unsigned long &out);

// "L": an int (or an object with __index__) that fits a long long.
bool long_long(PyObject *value, long long &out);

// A conversion fault comes before some faults of placing keywords, in the
// keyword parser's order: the parser converts the arguments in turn and
// names a required one left out when it reaches it, and one given twice or
// an unknown keyword only after all. When parse() failed other than for too
// many arguments (given), convert(out, count) runs over the first count
// parameters (up to the first required one left out) and its error, if any,
// replaces the placing one.
template <std::size_t N, class Convert>
void keyword_fault(PyObject *const (&out)[N], Py_ssize_t given, std::size_t required, Convert convert) {
    if (given > static_cast<Py_ssize_t>(N))
        return;
    std::size_t count = 0;
    while (count < N && (count >= required || out[count] != nullptr))
        ++count;
    PyObject *placing = PyErr_GetRaisedException();
    if (convert(out, count))
        PyErr_SetRaisedException(placing);
    else
        Py_XDECREF(placing);
}

}  // namespace aptargs
