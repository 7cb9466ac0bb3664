// The fields of a struct's memory as Python reads and writes them: plain
// fields through the conversions, bit fields by their bytes, and the room a
// variable-length array field has.
#include "cdata/cdata.h"
#include "types/types.h"

#include "native/pyref.h"

#include <bit>
#include <cstring>

namespace ligo {

using native::PyRef;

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
    const char *p = unit + b.first;
    switch (b.count) {
    case 1: return load_raw<uint8_t>(p);
    case 2: return load_raw<uint16_t>(p);
    case 3: return load_raw<uint16_t>(p) | U{load_raw<uint8_t>(p + 2)} << 16;
    case 4: return load_raw<uint32_t>(p);
    case 5: return load_raw<uint32_t>(p) | U{load_raw<uint8_t>(p + 4)} << 32;
    case 6: return load_raw<uint32_t>(p) | U{load_raw<uint16_t>(p + 4)} << 32;
    case 7:
        return load_raw<uint32_t>(p) | U{load_raw<uint16_t>(p + 4)} << 32 | U{load_raw<uint8_t>(p + 6)} << 48;
    default: return load_raw<uint64_t>(p);
    }
}

// The widths that are no whole integer: 3, 5, 6 and 7 bytes.
inline void store_odd_bit_bytes(char *unit, BitBytes b, unsigned long long v) {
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
    default: store_odd_bit_bytes(unit, b, (load_bit_bytes(unit, b) & ~mask) | bits);
    }
}

unsigned long long bit_mask(int bits) { return bits >= 64 ? ~0ULL : (1ULL << bits) - 1; }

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
    PyRef converted;
    PyObject *index = value;
    if (!PyLong_CheckExact(value)) {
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
        if (!overflow && (u + half <= mask || (bits == 1 && v == 1))) {
            *out = u;
            return 0;
        }
        long long fmax = bits == 1 ? 1 : static_cast<long long>(half - 1);
        return bit_field_overflow(value, true, -static_cast<long long>(half - 1) - 1,
                                  static_cast<unsigned long long>(fmax));
    }
    if (!overflow && v >= 0 && u <= mask) {
        *out = u;
        return 0;
    }
    if (overflow > 0) {
        u = PyLong_AsUnsignedLongLong(index);
        if (u != ~0ULL || !PyErr_Occurred()) {
            if (u <= mask) {
                *out = u;
                return 0;
            }
        } else if (!PyErr_ExceptionMatches(PyExc_OverflowError)) {
            return -1;
        } else {
            PyErr_Clear();
        }
    }
    return bit_field_overflow(value, false, 0, mask);
}

}  // namespace

int write_field_from_object(char *data, CFieldObj *cf, PyObject *value) {
    return write_field_within(data, cf, value, -1);
}

int write_field_within(char *data, CFieldObj *cf, PyObject *value, Py_ssize_t room) {
    if (cf->fld_bitshift < 0) {
        CTypeDescrObject *ft = cf->fld_type;
        if (room < 0 || !((ft->ct_flags & CT_ARRAY_TYPE) ? ft->ct_count_or_align < 0
                                                         : (ft->ct_layout_flags & CT_LAYOUT_VAR_ARRAY)))
            return convert_from_object(data + cf->fld_offset, ft, value);
        // A variable-length part whose memory's extent is known: what does
        // not fit before that extent is refused, not written past it.
        Py_ssize_t left = room > cf->fld_offset ? room - cf->fld_offset : 0;
        if (!(ft->ct_flags & CT_ARRAY_TYPE))
            return convert_from_object_within(data + cf->fld_offset, ft, value, left);
        Py_ssize_t itemsize = ft->ct_item->ct_bytesize;
        return fill_array_limited(data + cf->fld_offset, ft, value, itemsize > 0 ? left / itemsize : -1);
    }
    unsigned long long v = 0;
    if (bit_field_value(value, cf, &v) < 0)
        return -1;
    BitBytes b = bit_bytes(cf);
    unsigned long long mask = bit_mask(cf->fld_bitsize) << b.shift;
    update_bit_bytes(data + cf->fld_offset, b, mask, (v << b.shift) & mask);
    return 0;
}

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

PyObject *read_field(CDataObj *cd, CFieldObj *cf) {
    char *base = cd->c_ptr + cf->fld_offset;
    CTypeDescrObject *ct = cf->fld_type;
    if (cf->fld_bitshift == BITSHIFT_PLAIN)
        return convert_to_object(base, ct);
    if (cf->fld_bitshift == BITSHIFT_EMPTY_ARRAY) {
        Py_ssize_t n = var_array_capacity(cd, cf);
        if (n >= 0)
            return new_sized_cdata(base, ct, n);
        CTypeDescrObject *ptr = (ct->ct_flags & CT_ARRAY_TYPE) ? as_ctype(ct->ct_stuff) : ct;
        return new_simple_cdata(base, ptr);
    }
    BitBytes b = bit_bytes(cf);
    int bits = cf->fld_bitsize;
    unsigned long long valmask = bit_mask(bits);
    unsigned long long raw = (load_bit_bytes(base, b) >> b.shift) & valmask;
    if (ct->ct_flags & CT_INT_SIGNED) {
        // Sign-extended in unsigned arithmetic, which cannot overflow for
        // a 64-bit field.
        unsigned long long sign = 1ULL << (bits - 1);
        long long value = static_cast<long long>((raw ^ sign) - sign);
        if (ct->ct_flags & CT_WITHIN_LONG)
            return PyLong_FromLong(static_cast<long>(value));
        return PyLong_FromLongLong(value);
    }
    if (ct->ct_flags & CT_WITHIN_LONG)
        return PyLong_FromLong(static_cast<long>(raw));
    return PyLong_FromUnsignedLongLong(raw);
}

}  // namespace ligo
