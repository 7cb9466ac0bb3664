// The Python behaviour shared by every C data object: arithmetic, numbers,
// comparison, indexing and slicing, iteration, field access, context use.
#include "cdata/cdata.h"
#include "types/types.h"

#include "native/methods.h"
#include "native/pyref.h"
#include "native/type.h"

#include <complex>
#include <cstring>

namespace ligo {

using native::PyRef;

namespace {

// An owning array passes the first test too, so the pointer flag is needed: item_address limits
// such a pointer to index 0, and item_room asks owned_var_length about it.
bool is_owning_pointer(CDataObj *cd) {
    return CDataOwning_Check(as_object(cd)) && (cd->c_type->ct_flags & CT_DATA_POINTER);
}

// Sets the exception and returns NULL, so callers that return an object can return this call
// itself; those that return int or char * call it and then return their own error value.
PyObject *null_dereference(CDataObj *cd) {
    return PyErr_Format(PyExc_RuntimeError, "cannot dereference null pointer from cdata '%s'",
                        cd->c_type->ct_name);
}

// ---- arithmetic ----

PyObject *cdata_add_number(CDataObj *cd, PyObject *n_ob, int sign) {
    // An int too large for Py_ssize_t raises OverflowError here instead of being clipped. -1 is
    // also a legal number, so only the second test tells an error apart.
    Py_ssize_t n = PyNumber_AsSsize_t(n_ob, PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred())
        return nullptr;
    // An array decays to a pointer as in C: its ct_stuff holds the matching pointer type, so
    // adding 1 to an int[5] gives an int *.
    CTypeDescrObject *ct = cd->c_type;
    if (ct->ct_flags & CT_ARRAY_TYPE)
        ct = as_ctype(ct->ct_stuff);
    else if (!(ct->ct_flags & CT_DATA_POINTER))
        return PyErr_Format(PyExc_TypeError, "cannot add a cdata '%s' and a number", cd->c_type->ct_name);
    Py_ssize_t itemsize = ct->ct_item->ct_bytesize;
    // A negative size means the item's size is unknown. void * is let through and counts in bytes;
    // other such pointers have no step to move by.
    if (itemsize < 0) {
        if (!(ct->ct_flags & CT_IS_VOID_PTR))
            return PyErr_Format(PyExc_TypeError, "ctype '%s' points to items of unknown size",
                                cd->c_type->ct_name);
        itemsize = 1;
    }
    // Address arithmetic is the caller's business: wrap like C would.
    uintptr_t offset = static_cast<uintptr_t>(n) * static_cast<uintptr_t>(itemsize);
    // Negating the unsigned offset wraps instead of overflowing, even for the smallest Py_ssize_t.
    // For p - 3 with 4-byte items the offset 12 becomes 2^64 - 12 on a 64-bit platform, and adding
    // that moves p back 12 bytes.
    if (sign < 0)
        offset = 0 - offset;
    char *p = reinterpret_cast<char *>(reinterpret_cast<uintptr_t>(cd->c_ptr) + offset);
    // The result gets only an address and a type, no reference to cd, so it does not keep the
    // memory behind cd alive.
    return new_simple_cdata(p, ct);
}

// The interpreter calls this slot for 3 + p as well as for p + 3, hence the swap. With cdata on
// both sides w is still taken as the number, and PyNumber_AsSsize_t raises TypeError because
// cdata_as_number has no nb_index.
PyObject *cdata_add(PyObject *v, PyObject *w) {
    if (!CData_Check(v)) {
        std::swap(v, w);
        if (!CData_Check(v))
            Py_RETURN_NOTIMPLEMENTED;
    }
    return cdata_add_number(as_cdata(v), w, 1);
}

// Unlike addition this cannot swap its operands: a number minus a pointer has no meaning and is
// left to the interpreter's TypeError.
PyObject *cdata_sub(PyObject *v, PyObject *w) {
    if (!CData_Check(v))
        Py_RETURN_NOTIMPLEMENTED;
    CDataObj *cd1 = as_cdata(v);
    if (CData_Check(w)) {
        CDataObj *cd2 = as_cdata(w);
        CTypeDescrObject *t1 = cd1->c_type, *t2 = cd2->c_type;
        // Only the right operand decays from array to pointer; the left one must already be a
        // pointer, as the test below requires.
        if (t2->ct_flags & CT_ARRAY_TYPE)
            t2 = as_ctype(t2->ct_stuff);
        // ct_item is read only for a pointer; -1 stands in for the other types, which are refused
        // just below.
        Py_ssize_t itemsize = (t1->ct_flags & CT_DATA_POINTER) ? t1->ct_item->ct_bytesize : -1;
        // Types match by identity of their descriptors. Items of size 0 are refused, which keeps
        // the division below from dividing by zero; void * passes and gives its distance in bytes.
        if (t1 != t2 || !(t1->ct_flags & CT_DATA_POINTER) ||
            !(itemsize > 0 || (t1->ct_flags & CT_IS_VOID_PTR)))
            return PyErr_Format(PyExc_TypeError, "cannot subtract cdata '%s' and cdata '%s'",
                                t1->ct_name, t2->ct_name);
        Py_ssize_t d = static_cast<Py_ssize_t>(reinterpret_cast<uintptr_t>(cd1->c_ptr) -
                                               reinterpret_cast<uintptr_t>(cd2->c_ptr));
        if (itemsize > 1) {
            // With 4-byte items, addresses 112 and 100 give d = 12 and a result of 3, while 114
            // and 100 give 14, which is no whole number of items and raises ValueError.
            if (d % itemsize != 0)
                return PyErr_Format(PyExc_ValueError,
                                    "pointer subtraction: the distance between the two pointers is "
                                    "not a multiple of the item size");
            d /= itemsize;
        }
        return PyLong_FromSsize_t(d);
    }
    return cdata_add_number(cd1, w, -1);
}

// For numbers and characters truth is the stored value, so -0.0 is false and NaN is true, as in C.
// A complex number is true when either half is nonzero.
int cdata_bool(CDataObj *cd) {
    CTypeDescrObject *ct = cd->c_type;
    uint32_t f = ct->ct_flags;
    if (f & CT_PRIMITIVE_ANY) {
        if (f & (CT_INT_SIGNED | CT_INT_UNSIGNED | CT_CHAR_TYPE))
            return read_raw_unsigned_data(cd->c_ptr, ct->ct_bytesize) != 0;
        if (f & CT_FLOAT_TYPE) {
            if (f & CT_EXTENDED_FLOAT)
                return read_raw_longdouble_data(cd->c_ptr) != 0.0L;
            return read_raw_float_data(cd->c_ptr, ct->ct_bytesize) != 0.0;
        }
        if (f & CT_COMPLEX_TYPE) {
            Py_ssize_t half = ct->ct_bytesize / 2;
            return read_raw_float_data(cd->c_ptr, half) != 0.0 ||
                   read_raw_float_data(cd->c_ptr + half, half) != 0.0;
        }
    }
    // Pointers, arrays and structs end here and are judged by address alone, never by content: an
    // empty array at a nonzero address is true.
    return cd->c_ptr != nullptr;
}

PyObject *cdata_int(CDataObj *cd) {
    CTypeDescrObject *ct = cd->c_type;
    uint32_t f = ct->ct_flags;
    // A shortcut for signed integers flagged as fitting a C long; the wider and the unsigned ones
    // take the general conversion below.
    if ((f & CT_INT_SIGNED) && (f & CT_WITHIN_LONG))
        return PyLong_FromLong(static_cast<long>(read_raw_signed_data(cd->c_ptr, ct->ct_bytesize)));
    if (f & (CT_INT_SIGNED | CT_INT_UNSIGNED)) {
        // The conversion may give a bool for a boolean C type. It is turned into a plain 0 or 1,
        // since int() expects an exact int and warns about instances of a subclass.
        PyRef r = PyRef::steal(convert_to_object(cd->c_ptr, ct));
        if (r && PyBool_Check(r.get()))
            return PyLong_FromLong(r.get() == Py_True);
        return r.release();
    }
    // int() of a character gives its code. A single byte is read as unsigned whatever the sign of
    // C's char, so the byte 0xFF gives 255 and not -1.
    if (f & CT_CHAR_TYPE) {
        switch (ct->ct_bytesize) {
        case 1: return PyLong_FromLong(static_cast<unsigned char>(cd->c_ptr[0]));
        case 2: return PyLong_FromUnsignedLongLong(read_raw_unsigned_data(cd->c_ptr, 2));
        // Four-byte wide characters follow the platform's wchar_t when flagged as signed: four
        // 0xFF bytes read as -1 with the flag and as 4294967295 without it.
        case 4:
            if (f & CT_WCHAR_SIGNED)
                return PyLong_FromLongLong(read_raw_signed_data(cd->c_ptr, 4));
            return PyLong_FromUnsignedLongLong(read_raw_unsigned_data(cd->c_ptr, 4));
        }
    }
    if (f & CT_FLOAT_TYPE) {
        // A long double is narrowed to double first, so digits beyond a double's precision are
        // lost. PyLong_FromDouble then truncates towards zero and raises for infinities and NaN.
        double v = (f & CT_EXTENDED_FLOAT) ? static_cast<double>(read_raw_longdouble_data(cd->c_ptr))
                                           : read_raw_float_data(cd->c_ptr, ct->ct_bytesize);
        return PyLong_FromDouble(v);
    }
    return PyErr_Format(PyExc_TypeError, "int() not supported on cdata '%s'", ct->ct_name);
}

// Only floating types convert; an integer or character cdata raises TypeError here, so int() has
// to be applied to it first.
PyObject *cdata_float(CDataObj *cd) {
    CTypeDescrObject *ct = cd->c_type;
    if (ct->ct_flags & CT_FLOAT_TYPE) {
        if (ct->ct_flags & CT_EXTENDED_FLOAT)
            return PyFloat_FromDouble(static_cast<double>(read_raw_longdouble_data(cd->c_ptr)));
        return PyFloat_FromDouble(read_raw_float_data(cd->c_ptr, ct->ct_bytesize));
    }
    return PyErr_Format(PyExc_TypeError, "float() not supported on cdata '%s'", ct->ct_name);
}

PyObject *cdata_complex(CDataObj *cd) {
    CTypeDescrObject *ct = cd->c_type;
    if (ct->ct_flags & CT_COMPLEX_TYPE) {
        // The real part comes first and the imaginary part follows at half the size, at byte 8 of
        // a 16-byte value.
        Py_ssize_t half = ct->ct_bytesize / 2;
        return PyComplex_FromDoubles(read_raw_float_data(cd->c_ptr, half),
                                     read_raw_float_data(cd->c_ptr + half, half));
    }
    return PyErr_Format(PyExc_TypeError, "complex() not supported on cdata '%s'", ct->ct_name);
}

// ---- indexing ----

Py_ssize_t index_of(PyObject *key) {
    // A fast path for plain ints. -1 is a legal result, so it counts as a failure only when an
    // exception is set as well.
    if (PyLong_CheckExact(key)) {
        Py_ssize_t i = PyLong_AsSsize_t(key);
        if (i != -1 || !PyErr_Occurred())
            return i;
        PyErr_Clear();  // retried below for the interpreter's own IndexError
    }
    // Accepts any object with __index__, and reports a value out of range as IndexError, which
    // suits a subscript better than OverflowError.
    return PyNumber_AsSsize_t(key, PyExc_IndexError);
}

// The address of item i from base, in address arithmetic: a pointer's slice
// may start anywhere, from a null base too, and only its use dereferences it.
char *item_at(char *base, Py_ssize_t i, Py_ssize_t itemsize) {
    // A negative index becomes a huge unsigned offset that wraps back on addition: i = -2 with
    // 4-byte items adds 2^64 - 8 on a 64-bit platform, so base 1000 gives 992.
    uintptr_t offset = static_cast<uintptr_t>(i) * static_cast<uintptr_t>(itemsize);
    return reinterpret_cast<char *>(reinterpret_cast<uintptr_t>(base) + offset);
}

// The address of item `key` of a pointer or array, or NULL with an exception.
char *item_address(CDataObj *cd, PyObject *key) {
    // Used for both reading and writing, so the two check an index in the same way. How strict the
    // check is depends on what is known about the memory: an owning pointer has one item, an array
    // has a length, and a plain pointer has no known bounds.
    Py_ssize_t i = index_of(key);
    if (i == -1 && PyErr_Occurred())
        return nullptr;
    CTypeDescrObject *ct = cd->c_type;
    if (ct->ct_flags & CT_DATA_POINTER) {
        if (is_owning_pointer(cd)) {
            // The object owns memory for a single item, so any other index would leave it.
            if (i != 0) {
                PyErr_Format(PyExc_IndexError, "cdata '%s' can only be indexed by 0", ct->ct_name);
                return nullptr;
            }
            return cd->c_ptr;
        }
        if (!cd->c_ptr) {
            null_dereference(cd);
            return nullptr;
        }
        // Any index of a plain pointer is the caller's word: its address
        // wraps as C's would, whatever the index and the item size.
        return item_at(cd->c_ptr, i, ct->ct_item->ct_bytesize);
    }
    if (ct->ct_flags & CT_ARRAY_TYPE) {
        // Negative indexes do not count from the end as they do for a Python list; they are
        // refused for arrays and allowed only for plain pointers.
        if (i < 0) {
            PyErr_SetString(PyExc_IndexError, "negative index");
            return nullptr;
        }
        Py_ssize_t length = get_array_length(cd);
        if (i >= length) {
            PyErr_Format(PyExc_IndexError, "index too large for cdata '%s' (expected %zd < %zd)",
                         ct->ct_name, i, length);
            return nullptr;
        }
        // An array placed at address 0 (a cast of 0) has no items to reach.
        if (!cd->c_ptr) {
            null_dereference(cd);
            return nullptr;
        }
        // Here 0 <= i < length and the base is not null, so ordinary pointer arithmetic stays
        // inside the array.
        return cd->c_ptr + i * ct->ct_item->ct_bytesize;
    }
    PyErr_Format(PyExc_TypeError, "cdata of type '%s' cannot be indexed", ct->ct_name);
    return nullptr;
}

// The bytes an item written through `cd` may take, for a struct item whose
// last field has a variable length: an array's items lie side by side, an
// owning pointer knows what it allocated; -1 where the caller vouches.
Py_ssize_t item_room(CDataObj *cd, CTypeDescrObject *item) {
    // Items of fixed layout need no limit: their conversion writes a size known from the type.
    if (!(item->ct_layout_flags & CT_LAYOUT_VAR_ARRAY))
        return -1;
    // The room is exactly one item, so a variable part that needs extra bytes cannot run into the
    // next item of the array.
    if (cd->c_type->ct_flags & CT_ARRAY_TYPE)
        return item->ct_bytesize;
    return is_owning_pointer(cd) ? owned_var_length(cd) : -1;
}

// One end of a slice, which C data needs spelled out: -1 with an exception.
int slice_end(PyObject *end, const char *missing, Py_ssize_t *out) {
    *out = PyLong_AsSsize_t(end);
    // None is no int, so the conversion fails with TypeError first and the message is then
    // replaced by the more telling IndexError. Other failures keep their own exception, such as
    // OverflowError for a huge bound.
    if (*out == -1 && PyErr_Occurred()) {
        if (end == Py_None) {
            PyErr_Clear();
            PyErr_SetString(PyExc_IndexError, missing);
        }
        return -1;
    }
    return 0;
}

// Checks the bounds of cd[a:b]; the pointer type to use from then on.
CTypeDescrObject *slice_bounds(CDataObj *cd, PyObject *slice, Py_ssize_t *a, Py_ssize_t *b) {
    // The slice's fields are read directly because the interpreter's own slice helpers fill in
    // missing ends and clip large ones, while here both must raise an error.
    auto *sl = reinterpret_cast<PySliceObject *>(slice);
    if (slice_end(sl->start, "slice start must be specified", a) < 0 ||
        slice_end(sl->stop, "slice stop must be specified", b) < 0)
        return nullptr;
    if (sl->step != Py_None) {
        PyErr_SetString(PyExc_IndexError, "slice with step not supported");
        return nullptr;
    }
    // Equal ends are allowed and give an empty slice, here and in both callers.
    if (*a > *b) {
        PyErr_SetString(PyExc_IndexError, "slice start > stop");
        return nullptr;
    }
    CTypeDescrObject *ct = cd->c_type;
    if (ct->ct_flags & CT_ARRAY_TYPE) {
        // Together with a <= b checked above, these two tests leave 0 <= a <= b <= length.
        if (*a < 0) {
            PyErr_SetString(PyExc_IndexError, "negative index");
            return nullptr;
        }
        Py_ssize_t length = get_array_length(cd);
        if (*b > length) {
            PyErr_Format(PyExc_IndexError, "index too large (expected %zd <= %zd)", *b, length);
            return nullptr;
        }
        return as_ctype(ct->ct_stuff);
    }
    if (ct->ct_flags & CT_DATA_POINTER) {
        // A pointer's slice may lie anywhere, but its length and byte size
        // are numbers every later use computes with: they must fit.
        Py_ssize_t n, bytes, itemsize = ct->ct_item->ct_bytesize;
        // On a 64-bit platform a slice of 2^60 items of 8 bytes needs 2^63 bytes, one more than
        // fits, and is refused. Items without a positive size skip the byte check but still have
        // their count checked.
        if (__builtin_sub_overflow(*b, *a, &n) ||
            (itemsize > 0 && __builtin_mul_overflow(n, itemsize, &bytes))) {
            PyErr_SetString(PyExc_OverflowError, "array size would overflow a Py_ssize_t");
            return nullptr;
        }
        return ct;
    }
    PyErr_Format(PyExc_TypeError, "cdata of type '%s' cannot be indexed", ct->ct_name);
    return nullptr;
}

// A slice copies nothing: it is a view of the same memory, so writing through it changes the
// original. The view receives no reference to cd, so whoever uses it must keep the owner alive.
PyObject *cdata_slice(CDataObj *cd, PyObject *slice) {
    Py_ssize_t a, b;
    CTypeDescrObject *ptr = slice_bounds(cd, slice, &a, &b);
    if (!ptr)
        return nullptr;
    // A borrowed reference, cached on the pointer type. The array type has no length of its own,
    // so the length goes into the new object.
    PyObject *arraytype = get_open_array_of(ptr);
    if (!arraytype)
        return nullptr;
    // For x[2:5] on 4-byte items this is the address base + 8 with length 3.
    return new_sized_cdata(item_at(cd->c_ptr, a, ptr->ct_item->ct_bytesize), as_ctype(arraytype), b - a);
}

// The bounds are checked before the test for deletion, so a del with bad bounds reports the
// bounds. Values come from three sources, tried in order: a matching C array, a byte string for
// single-byte characters, and any iterable.
int cdata_ass_slice(CDataObj *cd, PyObject *slice, PyObject *v) {
    Py_ssize_t a, b;
    CTypeDescrObject *ptr = slice_bounds(cd, slice, &a, &b);
    if (!ptr)
        return -1;
    if (!v) {
        PyErr_SetString(PyExc_TypeError, "'del x[n]' not supported for cdata objects");
        return -1;
    }
    CTypeDescrObject *item = ptr->ct_item;
    Py_ssize_t itemsize = item->ct_bytesize;
    Py_ssize_t n = b - a;
    // An empty slice at address 0 is accepted since nothing is written; the copies further down
    // therefore skip n == 0 too.
    if (n > 0 && !cd->c_ptr) {
        null_dereference(cd);
        return -1;
    }
    char *dest = item_at(cd->c_ptr, a, itemsize);
    if (CData_Check(v)) {
        CDataObj *src = as_cdata(v);
        CTypeDescrObject *st = src->c_type;
        // The whole block can be copied only for the same item type and the same length. An array
        // that differs in either goes on to the iterator path, which converts item by item and
        // reports a wrong count.
        if ((st->ct_flags & CT_ARRAY_TYPE) && st->ct_item == item && get_array_length(src) == n) {
            // An empty source may sit at address 0 (a cast of 0).
            if (n > 0)
                memmove(dest, src->c_ptr, n * itemsize);
            return 0;
        }
    }
    // The length must match exactly: no terminating zero is added and none is expected, so a slice
    // of 3 characters takes b"abc" but not b"ab".
    if ((item->ct_flags & CT_CHAR_TYPE) && itemsize == 1 && (PyBytes_Check(v) || PyByteArray_Check(v))) {
        Py_ssize_t len = PyBytes_Check(v) ? PyBytes_GET_SIZE(v) : PyByteArray_GET_SIZE(v);
        if (len != n) {
            PyErr_Format(PyExc_ValueError, "need a string of length %zd, got %zd", n, len);
            return -1;
        }
        if (n > 0)
            memcpy(dest, PyBytes_Check(v) ? PyBytes_AS_STRING(v) : PyByteArray_AS_STRING(v), n);
        return 0;
    }
    // Items are stored as they arrive. When one fails to convert or the iterator ends early, the
    // items before it stay written.
    PyRef it = PyRef::steal(PyObject_GetIter(v));
    if (!it)
        return -1;
    // A pointer's slice reaches past what an owning pointer knows of.
    Py_ssize_t room = (cd->c_type->ct_flags & CT_ARRAY_TYPE) ? item_room(cd, item) : -1;
    for (Py_ssize_t i = 0; i < n; i++) {
        PyRef x = PyRef::steal(PyIter_Next(it.get()));
        // PyIter_Next returns NULL both at the end and on failure; only a missing exception means
        // there were too few values.
        if (!x) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "need %zd values to unpack, got %zd", n, i);
            return -1;
        }
        if (convert_from_object_within(dest + i * itemsize, item, x.get(), room) < 0)
            return -1;
    }
    // One extra value is requested to detect an input that is too long, so even an endless
    // iterator is asked for no more than n + 1 values.
    if (PyRef::steal(PyIter_Next(it.get()))) {
        PyErr_Format(PyExc_ValueError, "got more than %zd values to unpack", n);
        return -1;
    }
    // The extra request also ends with NULL when the iterator itself failed, and that exception
    // must not be lost.
    return PyErr_Occurred() ? -1 : 0;
}

// Counts items, not bytes. A pointer has no len() because nothing records how many items follow
// it.
Py_ssize_t cdata_length(CDataObj *cd) {
    if (cd->c_type->ct_flags & CT_ARRAY_TYPE)
        return get_array_length(cd);
    PyErr_Format(PyExc_TypeError, "cdata of type '%s' has no len()", cd->c_type->ct_name);
    return -1;
}

PyObject *cdata_subscript(CDataObj *cd, PyObject *key) {
    if (PySlice_Check(key))
        return cdata_slice(cd, key);
    // Called before the special case below although that does not use the address, so that p[1] on
    // an owning pointer still raises IndexError.
    char *p = item_address(cd, key);
    if (!p)
        return nullptr;
    // A pointer that holds its struct as a separate object returns that very object, not a new
    // view, so the result keeps the struct's memory alive after the pointer is gone. The exact
    // type test comes first because only a CDataOwnObj record has u.structobj.
    if (is_owning_pointer(cd) && (cd->c_type->ct_flags & CT_IS_PTR_TO_OWNED) &&
        Py_IS_TYPE(cd, &CDataOwn_Type))
        return Py_NewRef(reinterpret_cast<CDataOwnObj *>(cd)->u.structobj);
    return convert_to_object(p, cd->c_type->ct_item);
}

int cdata_ass_subscript(CDataObj *cd, PyObject *key, PyObject *v) {
    if (PySlice_Check(key))
        return cdata_ass_slice(cd, key, v);
    char *p = item_address(cd, key);
    if (!p)
        return -1;
    // A null value is how the interpreter asks for deletion. The index has been checked by then,
    // so a bad index is reported first.
    if (!v) {
        PyErr_SetString(PyExc_TypeError, "'del x[n]' not supported for cdata objects");
        return -1;
    }
    return convert_from_object_within(p, cd->c_type->ct_item, v, item_room(cd, cd->c_type->ct_item));
}

// ---- methods ----

PyObject *cdata_dir(CDataObj *cd) {
    // Lists field names only, and for a pointer those of the struct it points to. Types that have
    // no fields to show give an empty list instead of an error, so dir() works on them too.
    CTypeDescrObject *ct = cd->c_type;
    if (ct->ct_flags & CT_DATA_POINTER)
        ct = ct->ct_item;
    if (!(ct->ct_flags & (CT_STRUCT | CT_UNION)) || ct->ct_not_completed)
        return PyList_New(0);
    // Negative means an exception is set and zero means the struct is opaque; only a positive
    // result allows its fields to be listed.
    int r = force_lazy_struct(ct);
    if (r < 0)
        return nullptr;
    if (r == 0 || !ct->ct_stuff)
        return PyList_New(0);
    return PyDict_Keys(ct->ct_stuff);
}

// The check is made on entry, so an object that cannot be released fails before the with block
// runs. Returning self lets "as" bind the same object.
PyObject *cdata_enter(PyObject *self) {
    if (explicit_release_check(self) < 0)
        return nullptr;
    return Py_NewRef(self);
}

// The exception details passed in are ignored, and returning None lets an exception from the block
// go on.
PyObject *cdata_exit(PyObject *self, PyObject *) {
    if (explicit_release_check(self) < 0)
        return nullptr;
    explicit_release(self);
    Py_RETURN_NONE;
}

// A field of the struct that `cd` is or points to; sets *miss to the
// message kind when there is none.
enum class FieldMiss { none, no_field, opaque, no_attr };

// Returns a borrowed reference held by the struct type's field dictionary. On NULL the caller must
// look at PyErr_Occurred() before *miss, since FieldMiss::none goes with an exception already set.
CFieldObj *lookup_field(CDataObj *cd, PyObject *attr, FieldMiss *miss) {
    CTypeDescrObject *ct = cd->c_type;
    // Only one level of pointer is followed: a pointer to a pointer to a struct has no fields
    // here.
    if (ct->ct_flags & CT_DATA_POINTER)
        ct = ct->ct_item;
    if (!(ct->ct_flags & (CT_STRUCT | CT_UNION))) {
        *miss = FieldMiss::no_attr;
        return nullptr;
    }
    int r = force_lazy_struct(ct);
    if (r < 0) {
        *miss = FieldMiss::none;
        return nullptr;
    }
    if (r == 0) {
        *miss = FieldMiss::opaque;
        return nullptr;
    }
    // This form of lookup keeps an error raised during the search, which plain PyDict_GetItem
    // would swallow, and so separates a failed lookup from a missing field.
    PyObject *cf = PyDict_GetItemWithError(ct->ct_stuff, attr);
    if (cf)
        return reinterpret_cast<CFieldObj *>(cf);
    *miss = PyErr_Occurred() ? FieldMiss::none : FieldMiss::no_field;
    return nullptr;
}

// Runs after the generic attribute lookup has failed too, and rewords its error to name the C
// type. Exceptions other than AttributeError pass through unchanged.
void replace_attribute_error(CDataObj *cd, PyObject *attr, FieldMiss miss, bool writing) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        return;
    PyErr_Clear();
    const char *name = cd->c_type->ct_name;
    switch (miss) {
    case FieldMiss::no_field:
        PyErr_Format(PyExc_AttributeError, "cdata '%s' has no field '%U'", name, attr);
        break;
    case FieldMiss::opaque:
        PyErr_Format(PyExc_AttributeError, "cdata '%s' points to an opaque type: cannot %s fields",
                     name, writing ? "write" : "read");
        break;
    default:
        PyErr_Format(PyExc_AttributeError, "cdata '%s' has no attribute '%U'", name, attr);
        break;
    }
}

}  // namespace

// There is no nb_index, so an integer cdata cannot serve as a Python index or as the number in
// pointer arithmetic without int().
PyNumberMethods cdata_as_number = {
    .nb_add = cdata_add,
    .nb_subtract = cdata_sub,
    .nb_bool = native::with_self<cdata_bool>,
    .nb_int = native::with_self<cdata_int>,
    .nb_float = native::with_self<cdata_float>,
};

// Only the mapping slots are filled. Through the sequence slots the interpreter would add the
// length to a negative index before the call, hiding it from the checks in item_address.
PyMappingMethods cdata_as_mapping = {
    .mp_length = native::with_self<cdata_length>,
    .mp_subscript = native::with_self<cdata_subscript>,
    .mp_ass_subscript = native::with_self<cdata_ass_subscript>,
};

// __complex__ has to be a method because the number table has no slot for it.
PyMethodDef cdata_methods[] = {
    native::noargs<cdata_dir>("__dir__"),
    native::noargs<cdata_complex>("__complex__"),
    native::noargs<cdata_enter>("__enter__"),
    native::varargs<cdata_exit>("__exit__"),
    native::end_of_methods,
};

// Built on first use and kept in ct_stuff, which owns it; callers get a borrowed reference and
// must not release it. The -1 marks a length left open. After a failure ct_stuff stays null, so
// the next call tries again.
PyObject *get_open_array_of(CTypeDescrObject *ptrtype) {
    if (!ptrtype->ct_stuff) {
        PyObject *t = build_array_type(ptrtype, -1);
        if (!t)
            return nullptr;
        ptrtype->ct_stuff = t;
    }
    return ptrtype->ct_stuff;
}

namespace {

// The Python value of a primitive cdata for comparisons; a long double has
// none (its conversion gives a cdata again).
PyRef comparable_value(CDataObj *cd) {
    PyRef value = PyRef::steal(convert_to_object(cd->c_ptr, cd->c_type));
    // Comparing the cdata it gives back would lead to this same function again without end.
    if (value && CData_Check(value.get())) {
        PyErr_Format(PyExc_NotImplementedError, "cannot use <cdata '%s'> in a comparison",
                     cd->c_type->ct_name);
        return PyRef();
    }
    return value;
}

}  // namespace

// Two non-primitives compare by address, whatever their types, so pointers of different types to
// one place are equal. Two primitives, or a primitive and a Python object, compare by value.
PyObject *cdata_richcompare(CDataObj *cd, PyObject *w, int op) {
    bool v_ptr = !(cd->c_type->ct_flags & CT_PRIMITIVE_ANY);
    bool w_cdata = CData_Check(w);
    bool w_ptr = w_cdata && !(as_cdata(w)->c_type->ct_flags & CT_PRIMITIVE_ANY);
    if (v_ptr && w_ptr) {
        // As unsigned integers the addresses have a defined order even when they lie in unrelated
        // blocks.
        uintptr_t a = reinterpret_cast<uintptr_t>(cd->c_ptr);
        uintptr_t b = reinterpret_cast<uintptr_t>(as_cdata(w)->c_ptr);
        Py_RETURN_RICHCOMPARE(a, b, op);
    }
    // An address against a value: the interpreter then answers == with False and raises TypeError
    // for an ordering such as <.
    if (v_ptr || w_ptr)
        Py_RETURN_NOTIMPLEMENTED;
    PyRef left = comparable_value(cd);
    if (!left)
        return nullptr;
    PyRef right = w_cdata ? comparable_value(as_cdata(w)) : PyRef::borrow(w);
    if (!right)
        return nullptr;
    return PyObject_RichCompare(left.get(), right.get(), op);
}

// Must agree with cdata_richcompare: a primitive that equals a Python value needs the same hash as
// that value, and non-primitives equal by address hash by address.
Py_hash_t cdata_hash(CDataObj *cd) {
    if (cd->c_type->ct_flags & CT_PRIMITIVE_ANY) {
        PyRef value = PyRef::steal(convert_to_object(cd->c_ptr, cd->c_type));
        if (!value)
            return -1;
        // A long double converts to a new cdata, whose hash would recurse here; it is hashed by
        // address instead.
        if (!CData_Check(value.get()))
            return PyObject_Hash(value.get());
    }
    return Py_HashPointer(cd->c_ptr);
}

// Fields are looked up before methods, so a struct field hides a method of the same name. The null
// test comes after the lookup: on a null pointer an unknown name still gives AttributeError, and
// methods stay reachable.
PyObject *cdata_getattro(CDataObj *cd, PyObject *attr) {
    FieldMiss miss = FieldMiss::none;
    CFieldObj *cf = lookup_field(cd, attr, &miss);
    if (cf) {
        if (!cd->c_ptr)
            return null_dereference(cd);
        return read_field(cd, cf);
    }
    // An exception from the lookup itself must be returned now; the generic lookup may not run
    // with one pending.
    if (PyErr_Occurred())
        return nullptr;
    PyObject *res = PyObject_GenericGetAttr(as_object(cd), attr);
    if (!res)
        replace_attribute_error(cd, attr, miss, false);
    return res;
}

int cdata_setattro(CDataObj *cd, PyObject *attr, PyObject *value) {
    FieldMiss miss = FieldMiss::none;
    CFieldObj *cf = lookup_field(cd, attr, &miss);
    if (cf) {
        // A null value means del. It is refused before the address is looked at.
        if (!value) {
            PyErr_SetString(PyExc_AttributeError, "cannot delete struct field");
            return -1;
        }
        if (!cd->c_ptr) {
            null_dereference(cd);
            return -1;
        }
        if (cf->fld_bitshift == BITSHIFT_EMPTY_ARRAY) {
            // Where the memory's owner knows how much room the variable
            // array has, a longer initializer is refused, not written past it.
            Py_ssize_t room = var_array_capacity(cd, cf);
            // A negative room means the capacity is unknown; the ordinary write below then handles
            // the array.
            if (room >= 0)
                return fill_array_limited(cd->c_ptr + cf->fld_offset, cf->fld_type, value, room);
        }
        // The same for the variable part of a struct-valued last field.
        return write_field_within(cd->c_ptr, cf, value, owned_var_length(cd));
    }
    // The same order as in cdata_getattro: errors first, then the generic path, then a message
    // that names the C type.
    if (PyErr_Occurred())
        return -1;
    int r = PyObject_GenericSetAttr(as_object(cd), attr, value);
    if (r < 0)
        replace_attribute_error(cd, attr, miss, true);
    return r;
}

namespace {

// NULL without an exception is the end of the iteration. Items of size 0 make both ends equal, so
// such an array gives no items at all.
PyObject *cdataiter_next(CDataIterObj *it) {
    char *p = it->it_next;
    if (p >= it->it_end)
        return nullptr;
    // The position moves on before the conversion, so after an item that failed to convert the
    // next call goes on with the following one.
    it->it_next = p + it->it_item_type->ct_bytesize;
    return convert_to_object(p, it->it_item_type);
}

PyObject *cdataiter_iter(PyObject *self) { return Py_NewRef(self); }

// The iterator owns a reference to the array only; the item type is borrowed and lives as long as
// the array's own type.
void cdataiter_dealloc(CDataIterObj *it) {
    Py_DECREF(it->it_array);
    PyObject_Free(it);
}

}  // namespace

PyTypeObject CDataIter_Type = native::static_type({
    .tp_name = "_ligo_backend.__CData_iterator",
    .tp_basicsize = sizeof(CDataIterObj),
    .tp_dealloc = native::with_self<cdataiter_dealloc>,
    .tp_getattro = PyObject_GenericGetAttr,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_iter = cdataiter_iter,
    .tp_iternext = native::with_self<cdataiter_next>,
});

PyObject *cdata_iter(CDataObj *cd) {
    CTypeDescrObject *ct = cd->c_type;
    if (!(ct->ct_flags & CT_ARRAY_TYPE))
        return PyErr_Format(PyExc_TypeError, "cdata '%s' does not support iteration", ct->ct_name);
    Py_ssize_t length = get_array_length(cd);
    // An empty array at address 0 may be iterated: its start and end are equal and nothing is
    // read.
    if (length > 0 && !cd->c_ptr)
        return null_dereference(cd);
    CDataIterObj *it = PyObject_New(CDataIterObj, &CDataIter_Type);
    if (!it)
        return nullptr;
    // This reference keeps the array object, and any memory it owns, alive while the loop runs,
    // even if the caller drops the array.
    it->it_array = Py_NewRef(as_object(cd));
    it->it_item_type = ct->ct_item;
    it->it_next = cd->c_ptr;
    // Computed once: for three 4-byte items the end is base + 12.
    it->it_end = cd->c_ptr + length * ct->ct_item->ct_bytesize;
    return as_object(it);
}

}  // namespace ligo
