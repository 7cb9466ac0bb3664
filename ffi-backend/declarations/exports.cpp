// The table of conversion entry points that compiled extension modules call.
// Slot order and signatures are a fixed interface.
#include "declarations/declarations.h"
#include "calls/calls.h"
#include "cdata/cdata.h"
#include "types/types.h"

#include "native/pyref.h"

#include <climits>

namespace ligo {

using native::PyRef;

namespace {

// Common integer conversion of the signed slots.
long long slot_signed(PyObject *ob, long long lo, long long hi, const char *name) {
    long long v = object_as_long_long(ob);
    // -1 is a legal value as well as the error mark, so the pending exception decides which one
    // this is.
    if (v == -1 && PyErr_Occurred())
        return -1;
    // For the 8-bit slot, 200 is above 127: an overflow error naming "8-bit int" is set and -1
    // comes back, which compiled callers must pair with an exception check.
    if (v < lo || v > hi) {
        raise_int_overflow(ob, name);
        return -1;
    }
    return v;
}

// The unsigned twin of slot_signed, with ~0ULL as its error mark. The narrow slots cast that to
// int, so 300 given to the 8-bit slot fails the 255 limit and reaches the caller as -1 with the
// exception set.
unsigned long long slot_unsigned(PyObject *ob, unsigned long long hi, const char *name) {
    unsigned long long v = object_as_unsigned_long_long(ob, true);
    if (v == ~0ULL && PyErr_Occurred())
        return ~0ULL;
    if (v > hi) {
        raise_int_overflow(ob, name);
        return ~0ULL;
    }
    return v;
}

int c_api_slot_int8(PyObject *ob) { return static_cast<int>(slot_signed(ob, -128, 127, "8-bit int")); }
int c_api_slot_uint8(PyObject *ob) { return static_cast<int>(slot_unsigned(ob, 255, "8-bit unsigned int")); }
int c_api_slot_int16(PyObject *ob) { return static_cast<int>(slot_signed(ob, -32768, 32767, "16-bit int")); }
int c_api_slot_uint16(PyObject *ob) {
    return static_cast<int>(slot_unsigned(ob, 65535, "16-bit unsigned int"));
}
int c_api_slot_int32(PyObject *ob) {
    return static_cast<int>(slot_signed(ob, INT32_MIN, INT32_MAX, "32-bit int"));
}
unsigned int c_api_slot_uint32(PyObject *ob) {
    return static_cast<unsigned int>(slot_unsigned(ob, UINT32_MAX, "32-bit unsigned int"));
}
// The limits here span the whole type, so the range check cannot fail and the empty name is not
// used in a message.
long long c_api_slot_int64(PyObject *ob) { return slot_signed(ob, LLONG_MIN, LLONG_MAX, ""); }
unsigned long long c_api_slot_uint64(PyObject *ob) { return slot_unsigned(ob, ~0ULL, ""); }

// convert_to_object reads a value out of memory, so it gets the address of the parameter that
// holds the pointer, not the pointer itself.
PyObject *c_api_slot_from_pointer(char *ptr, CTypeDescrObject *ct) {
    return convert_to_object(reinterpret_cast<char *>(&ptr), ct);
}

char *c_api_slot_to_pointer(PyObject *ob, CTypeDescrObject *ct) {
    char *result = nullptr;
    if (convert_from_object(reinterpret_cast<char *>(&result), ct, ob) < 0) {
        // A failed conversion gets a second chance when the target is a pointer to the FILE struct
        // and the object is a Python file. The first error must be cleared before the FILE is
        // handed back. For anything else that error stays set and NULL is returned.
        if ((ct->ct_flags & CT_DATA_POINTER) && (ct->ct_item->ct_flags & CT_FILE_STRUCT) &&
            file_base_class && PyObject_IsInstance(ob, file_base_class) == 1) {
            PyErr_Clear();
            return reinterpret_cast<char *>(file_object_as_FILE(ob));
        }
        return nullptr;
    }
    return result;
}

// Copies an array of sizes into a list of ints up to its first negative entry, so {8, 4, -1} gives
// [8, 4]. The array must have such an end mark, as no length is passed.
PyObject *c_api_slot_struct_layout(Py_ssize_t *values) {
    PyRef res = PyRef::steal(PyList_New(0));
    if (!res)
        return nullptr;
    for (; *values >= 0; values++) {
        PyRef x = PyRef::steal(PyLong_FromSsize_t(*values));
        if (!x || PyList_Append(res.get(), x.get()) < 0)
            return nullptr;
    }
    return res.release();
}

PyObject *c_api_slot_from_char(char c) { return PyBytes_FromStringAndSize(&c, 1); }

// A 4-byte character cdata is read raw, without the 0x10FFFF limit that applies to a str. It can
// therefore equal the error mark 0xFFFFFFFF, and the exception state tells the two apart.
uint32_t c_api_slot_to_char32(PyObject *ob) {
    if (same_size_char_cdata(ob, 4))
        return static_cast<uint32_t>(read_raw_unsigned_data(as_cdata(ob)->c_ptr, 4));
    uint32_t c;
    if (must_be_one_char_str(ob, "char32_t", 0x10FFFF, &c) < 0)
        return static_cast<uint32_t>(-1);
    return c;
}

PyObject *c_api_slot_from_char32(uint32_t c) {
    Py_UCS4 u = c;
    return PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, &u, 1);
}

// A long double cdata is read directly because the detour through a Python float would cut it to
// double precision.
long double c_api_slot_to_long_double(PyObject *ob) {
    if (CData_Check(ob) && (as_cdata(ob)->c_type->ct_flags & CT_EXTENDED_FLOAT))
        return read_raw_longdouble_data(as_cdata(ob)->c_ptr);
    return PyFloat_AsDouble(ob);
}

// Accepts the integers 0 and 1; 2 raises an overflow error. The result on failure is true, so the
// caller has to look at the exception.
bool c_api_slot_to_bool(PyObject *ob) {
    long long v = object_as_long_long(ob);
    if (v == -1 && PyErr_Occurred())
        return true;
    if (v == 0 || v == 1)
        return v == 1;
    raise_int_overflow(ob, "_Bool");
    return true;
}

// 0xFFFF marks a failure but is also a possible character, so here too the exception state
// decides.
int c_api_slot_to_char16(PyObject *ob) {
    if (same_size_char_cdata(ob, 2))
        return static_cast<int>(read_raw_unsigned_data(as_cdata(ob)->c_ptr, 2));
    uint32_t c;
    if (must_be_one_char_str(ob, "char16_t", 0xFFFF, &c) < 0)
        return 0xFFFF;
    return static_cast<int>(c);
}

PyObject *c_api_slot_from_char16(uint16_t c) { return char16_to_str(c); }

template <typename F>
void *slot(F f) {
    return reinterpret_cast<void *>(f);
}

}  // namespace

// Compiled modules call by position: b_init_external_module copies the first 25, 26 or 28 entries
// depending on the module's version and flags. Moving an entry would make existing modules call
// the wrong function. Entry 25, the call into Python, is the one gained by older modules with
// extern "Python" functions.
void *c_api_slots[28] = {
    nullptr,
    slot(c_api_slot_int8),
    slot(c_api_slot_uint8),
    slot(c_api_slot_int16),
    slot(c_api_slot_uint16),
    slot(c_api_slot_int32),
    slot(c_api_slot_uint32),
    slot(c_api_slot_int64),
    slot(c_api_slot_uint64),
    slot(char_from_bytes),
    slot(c_api_slot_from_pointer),
    slot(c_api_slot_to_pointer),
    slot(c_api_slot_struct_layout),
    slot(errno_restore_from_thread),
    slot(errno_save_to_thread),
    slot(c_api_slot_from_char),
    slot(convert_to_object),
    slot(convert_from_object),
    slot(struct_result_as_cdata),
    slot(c_api_slot_to_char32),
    slot(c_api_slot_from_char32),
    slot(c_api_slot_to_long_double),
    slot(c_api_slot_to_bool),
    slot(pointer_argument_size),
    slot(fill_array_from_object),
    slot(c_api_slot_call_python),
    slot(c_api_slot_to_char16),
    slot(c_api_slot_from_char16),
};

}  // namespace ligo
