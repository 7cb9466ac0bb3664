// Array and struct initializers: the lists, tuples, dicts, bytes and str
// that fill C aggregates, and structs a call returns by value.
#include "cdata/cdata.h"
#include "types/types.h"

#include "native/pyref.h"

#include <cstring>

namespace ligo {

using native::PyRef;

// Returns how many items an array built from *init needs, or -1 with an exception set. For bytes
// and str the count includes the terminating zero, so b"abc" gives 4. When *init is an integer, it
// is the length itself, and *init is replaced by None to tell the caller that there are no items
// to store.
Py_ssize_t array_length_from_init(CTypeDescrObject *item, PyObject **init) {
    PyObject *ob = *init;
    if (PyList_Check(ob) || PyTuple_Check(ob))
        return PySequence_Fast_GET_SIZE(ob);
    if (PyBytes_Check(ob))
        return PyBytes_GET_SIZE(ob) + 1;
    if (PyUnicode_Check(ob)) {
        // Two-byte items are counted in UTF-16 units: a str of one character above 0xFFFF needs
        // two units and the zero, hence 3.
        if (item->ct_bytesize == 2)
            return char16_length_of_str(ob) + 1;
        return PyUnicode_GET_LENGTH(ob) + 1;
    }
    Py_ssize_t n = PyNumber_AsSsize_t(ob, PyExc_OverflowError);
    // A negative n is either a failed conversion, with an exception set, or a genuinely negative
    // number, which gets its own error here. Naming OverflowError in the call makes an integer too
    // big for Py_ssize_t raise instead of being clipped.
    if (n < 0) {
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
    return n;
}

// For an array type the declared count is the limit; it is negative when the length is open, which
// turns the check off. For other types ct_count_or_align is no length, so no limit is passed.
int fill_array_from_object(char *data, CTypeDescrObject *ct, PyObject *init) {
    return fill_array_limited(data, ct, init, (ct->ct_flags & CT_ARRAY_TYPE) ? ct->ct_count_or_align : -1);
}

namespace {

// The initializer is none of the forms the array's items take: a cdata of
// the very same array type is copied, anything else is refused.
int fill_array_from_other(char *data, CTypeDescrObject *ct, PyObject *init, Py_ssize_t length,
                          const char *expected) {
    if ((ct->ct_flags & CT_ARRAY_TYPE) && CData_Check(init) && as_cdata(init)->c_type == ct) {
        // The same type does not prove that the items fit: an open-length array type leaves the
        // length to each object.
        Py_ssize_t n = get_array_length(as_cdata(init));
        if (length >= 0 && n > length) {
            PyErr_Format(PyExc_IndexError, "too many initializers for '%s' (got %zd)", ct->ct_name, n);
            return -1;
        }
        // The source may overlap the destination, for instance when an array is assigned to
        // itself, so memcpy would not do.
        memmove(data, as_cdata(init)->c_ptr, n * ct->ct_item->ct_bytesize);
        return 0;
    }
    raise_wrong_initializer(init, ct, expected);
    return -1;
}

// char16_t or char32_t items from a str.
int fill_wide_chars(char *data, CTypeDescrObject *ct, PyObject *init, Py_ssize_t length) {
    Py_ssize_t itemsize = ct->ct_item->ct_bytesize;
    Py_ssize_t n = itemsize == 2 ? char16_length_of_str(init) : PyUnicode_GET_LENGTH(init);
    // An exact fit is accepted. Unlike fill_bytes, this function writes only the characters and
    // adds no zero after them.
    if (length >= 0 && n > length) {
        PyErr_Format(PyExc_IndexError, "initializer unicode is too long for '%s' (got %zd characters)",
                     ct->ct_name, n);
        return -1;
    }
    Py_ssize_t len = PyUnicode_GET_LENGTH(init);
    if (itemsize == 4) {
        for (Py_ssize_t i = 0; i < len; i++) {
            uint32_t c = PyUnicode_READ_CHAR(init, i);
            copy_raw(data + 4 * i, reinterpret_cast<char *>(&c), 4);
        }
        return 0;
    }
    // Here i counts characters and j the units written; they drift apart by one at each surrogate
    // pair.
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
            // Splits the character into a surrogate pair. 0x1F600 becomes 0xF600, whose upper bits
            // 0x3D give 0xD83D and whose lower ten bits 0x200 give 0xDE00.
            c -= 0x10000;
            units[0] = static_cast<uint16_t>(0xD800 | (c >> 10));
            units[1] = static_cast<uint16_t>(0xDC00 | (c & 0x3FF));
            k = 2;
        } else {
            units[0] = static_cast<uint16_t>(c);
        }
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
    // All bytes are checked before the copy, so a refused value leaves the array as it was.
    if (ct->ct_item->ct_flags & CT_BOOLEAN) {
        for (Py_ssize_t i = 0; i < n; i++) {
            if (static_cast<unsigned char>(src[i]) > 1) {
                PyErr_SetString(PyExc_ValueError, "an array of _Bool can only contain \\x00 or \\x01");
                return -1;
            }
        }
    }
    // With b"abc", a length of 3 copies 3 bytes and a length of 5 copies 4. A negative length
    // never equals n, so the zero is then always copied.
    if (n != length)
        n += 1;  // the terminating zero, which bytes objects always carry
    memcpy(data, src, n);
    return 0;
}

}  // namespace

// Fills at most `length` items, or any number if it is negative. A list or tuple works for every
// item type; otherwise the item type decides which other form is accepted. Fewer items than the
// limit are fine, and the rest of the memory is not touched. If an item fails, those before it
// stay written.
int fill_array_limited(char *data, CTypeDescrObject *ct, PyObject *init, Py_ssize_t length) {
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
            PyRef x = PyRef::borrow(PySequence_Fast_GET_ITEM(init, i));
            if (convert_from_object_within(data + i * itemsize, item, x.get(), itemsize) < 0)
                return -1;
        }
        return 0;
    }
    // Only character types take a str; a two- or four-byte integer array falls through to the last
    // return.
    if ((item->ct_flags & CT_CHAR_TYPE) && (item->ct_bytesize == 2 || item->ct_bytesize == 4)) {
        if (!PyUnicode_Check(init))
            return fill_array_from_other(data, ct, init, length, "unicode or list or tuple");
        return fill_wide_chars(data, ct, init, length);
    }
    if ((item->ct_flags & (CT_CHAR_TYPE | CT_INT_SIGNED | CT_INT_UNSIGNED)) && item->ct_bytesize == 1) {
        if (!PyBytes_Check(init))
            return fill_array_from_other(data, ct, init, length, "bytes or list or tuple");
        return fill_bytes(data, ct, init, length);
    }
    return fill_array_from_other(data, ct, init, length, "list or tuple");
}

namespace {

// Handles one field in one of two modes. With `size` set it only measures: nothing is written, and
// *size is raised to the field's end if that lies further. With `size` null it writes the value,
// and `room` is the number of bytes from `data`, not from the field, or negative if unknown.
int convert_vfield_from_object(char *data, CFieldObj *cf, PyObject *value, Py_ssize_t *size, Py_ssize_t room) {
    CTypeDescrObject *ft = cf->fld_type;
    if ((ft->ct_flags & CT_ARRAY_TYPE) && ft->ct_count_or_align < 0) {
        PyObject *init = value;
        Py_ssize_t n = array_length_from_init(ft->ct_item, &init);
        if (n < 0)
            return -1;
        if (size) {
            Py_ssize_t bytes, total;
            if (__builtin_mul_overflow(n, ft->ct_item->ct_bytesize, &bytes) ||
                __builtin_add_overflow(bytes, cf->fld_offset, &total) || total < 0) {
                PyErr_SetString(PyExc_OverflowError, "array size would overflow a Py_ssize_t");
                return -1;
            }
            // Only the furthest end counts. In an 8-byte struct with an open char array at offset
            // 4, b"ab" needs 4 + 3 = 7 bytes, so *size stays 8; b"abcdef" needs 11 and raises it.
            if (total > *size)
                *size = total;
            return 0;
        }
        // The value was just a length, which matters only when measuring. A None passed in by the
        // user does not get here, as it already failed with a TypeError.
        if (init == Py_None)
            return 0;
        return write_field_within(data, cf, init, room);
    }
    if (!size)
        return write_field_within(data, cf, value, room);
    // A nested struct can itself end in an open array, so it is measured by recursion. A cdata is
    // left out because fill_struct_within would refuse it.
    if ((ft->ct_layout_flags & CT_LAYOUT_VAR_ARRAY) && !CData_Check(value)) {
        // The inner measurement starts at the nested struct's own size and counts from its start,
        // so the field's offset is added afterwards: 16 inner bytes at offset 8 end at 24.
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
    return 0;
}

}  // namespace

int fill_struct_from_object(char *data, CTypeDescrObject *ct, PyObject *init, Py_ssize_t *size) {
    return fill_struct_within(data, ct, init, size, -1);
}

// Fills a struct from a list, tuple or dict, or measures it if `size` is set; *size must then come
// in holding the struct's fixed size, as it is only ever raised. Fields that get no value are not
// touched, and a failure midway leaves earlier fields written.
int fill_struct_within(char *data, CTypeDescrObject *ct, PyObject *init, Py_ssize_t *size, Py_ssize_t room) {
    // Must come before ct_stuff and ct_ffi_info are read. An exception it has set is kept rather
    // than replaced by the opaque-type error.
    int r = force_lazy_struct(ct);
    if (r <= 0 || !ct->ct_stuff) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_TypeError, "'%s' is opaque", ct->ct_name);
        return -1;
    }
    if (PyList_Check(init) || PyTuple_Check(init)) {
        PyRef seq = PyRef::borrow(init);
        Py_ssize_t n = PySequence_Fast_GET_SIZE(init);
        Py_ssize_t i = 0;
        for (auto *cf = static_cast<CFieldObj *>(ct->ct_ffi_info); cf && i < n; cf = cf->fld_next) {
            // A skipped field uses up no item: i stays put and the same item goes to the next
            // field.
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
        // Compared with the current size, not n, so a list that grew during the conversions is
        // refused too, as is one with more items than fields.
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
            PyObject *pair = PyList_GET_ITEM(items.get(), i);
            PyObject *key = PyTuple_GET_ITEM(pair, 0);
            PyObject *value = PyTuple_GET_ITEM(pair, 1);
            // Null means either an unknown field name or a failed lookup, so KeyError is set only
            // when no exception is pending. CF_SKIP_IN_LIST_INIT is not consulted: a dict can name
            // fields that a list passes over.
            PyObject *cf = PyDict_GetItemWithError(ct->ct_stuff, key);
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
    raise_wrong_initializer(init, ct, size ? "list or tuple or dict" : "list or tuple or dict or struct-cdata");
    return -1;
}

// Copies the returned struct into a new owning cdata, so the result does not depend on the buffer
// at `data`. Types without a known fixed size are refused first, since exactly ct_bytesize bytes
// are allocated and copied.
PyObject *struct_result_as_cdata(char *data, CTypeDescrObject *ct) {
    if (ct->ct_bytesize < 0)
        return PyErr_Format(PyExc_TypeError, "return type is an opaque structure or union");
    if (ct->ct_layout_flags & CT_LAYOUT_VAR_ARRAY)
        return PyErr_Format(PyExc_TypeError, "return type is a struct/union with a varsize array member");
    CDataOwnObj *cd = allocate_owning_object(ct->ct_bytesize, ct, true);
    if (!cd)
        return nullptr;
    cd->length = -1;
    memcpy(cd->head.c_ptr, data, ct->ct_bytesize);
    return as_object(cd);
}

}  // namespace ligo
