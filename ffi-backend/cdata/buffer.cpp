// The buffer type: a read-write byte view of the C memory behind a pointer
// or array cdata.
#include "cdata/cdata.h"
#include "types/types.h"

#include "native/type.h"

#include <cstring>

namespace ligo {

namespace {

// A view record: an address and a byte count fixed at creation, plus a strong reference to the
// cdata it came from. The bytes themselves are never copied into it; reads and writes go straight
// to the C memory.
struct BufferViewObj {
    PyObject_HEAD
    char *bv_data;
    // Counts bytes, not items, and may be 0, in which case bv_data may be null.
    Py_ssize_t bv_size;
    // The source cdata. Holding it keeps memory that the cdata owns from being freed while the
    // view exists.
    PyObject *bv_keepalive;
    PyObject *bv_weakrefs;
};

const char buffer_doc[] =
    "ffi.buffer(cdata[, byte_size]):\n"
    "Return a read-write buffer object that references the raw C data\n"
    "pointed to by the given 'cdata'.  The 'cdata' must be a pointer or an\n"
    "array.  Can be passed to functions expecting a buffer, or directly\n"
    "manipulated with:\n"
    "\n"
    "    buf[:]          get a copy of it in a regular string, or\n"
    "    buf[idx]        as a single character\n"
    "    buf[:] = ...\n"
    "    buf[idx] = ...  change the content";

PyObject *not_pointer_or_array(CDataObj *cd) {
    return PyErr_Format(PyExc_TypeError, "expected a pointer or array cdata, got '%s'", cd->c_type->ct_name);
}

// Settles the size first, from the argument or from the ctype, then checks for null, and allocates
// last, so the error paths before that have nothing to release.
PyObject *buffer_new(PyTypeObject *, PyObject *args, PyObject *kwds) {
    static const char *keywords[] = {"cdata", "size", nullptr};
    PyObject *ob;
    // -1 means no size was given; an explicit negative size takes the same path.
    Py_ssize_t size = -1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O!|n:buffer", keywords,
                                     &CData_Type, &ob, &size))
        return nullptr;
    CDataObj *cd = as_cdata(ob);
    CTypeDescrObject *ct = cd->c_type;
    bool pointer = (ct->ct_flags & CT_DATA_POINTER) != 0;
    bool array = (ct->ct_flags & CT_ARRAY_TYPE) != 0;
    if (size < 0) {
        if (!pointer && !array)
            return not_pointer_or_array(cd);
        // A size recorded for a variable-length struct comes first, since the ctype alone doesn't
        // include the trailing items. Otherwise a pointer views one item and an array views all of
        // them: with 4-byte items, a pointer gives 4 and an array of 5 gives 5 * 4 = 20.
        Py_ssize_t stored = owned_var_length(cd);
        if (stored >= 0)
            size = stored;
        else if (pointer)
            size = ct->ct_item->ct_bytesize;
        else
            size = get_array_length(cd) * ct->ct_item->ct_bytesize;
        // Still negative when the item type has no known size, so the caller has to pass one.
        if (size < 0)
            return PyErr_Format(PyExc_TypeError, "don't know the size pointed to by '%s'", ct->ct_name);
    } else {
        if (!pointer && !array)
            return not_pointer_or_array(cd);
        // Only an owning cdata can be checked against an explicit size. Asking for more than it
        // owns is allowed with a warning, and fails only when the warnings filter turns that
        // warning into an exception.
        if (CDataOwning_Check(ob)) {
            Py_ssize_t owned = cdata_byte_size(cd);
            if (owned < size) {
                if (PyErr_WarnFormat(PyExc_UserWarning, 1,
                                     "ffi.buffer(cdata, bytes): creating a buffer of %llu bytes over "
                                     "a cdata that owns only %llu bytes.  This will crash if you "
                                     "access the extra memory",
                                     static_cast<unsigned long long>(size),
                                     static_cast<unsigned long long>(owned)) < 0)
                    return nullptr;
            }
        }
    }
    // There is nothing to view at address 0.
    if (!cd->c_ptr && size > 0)
        return PyErr_Format(PyExc_RuntimeError, "cannot make a buffer of %zd bytes over a NULL pointer from cdata '%s'",
                            size, ct->ct_name);
    // PyObject_GC_New leaves the fields after the object header uninitialised, so each one must be
    // set before PyObject_GC_Track lets the collector traverse the object.
    BufferViewObj *res = PyObject_GC_New(BufferViewObj, &BufferView_Type);
    if (!res)
        return nullptr;
    res->bv_data = cd->c_ptr;
    res->bv_size = size;
    res->bv_keepalive = Py_NewRef(ob);
    res->bv_weakrefs = nullptr;
    PyObject_GC_Track(res);
    return as_object(res);
}

// A buffer over a from_buffer() cdata over a buffer ...: see the trashcan
// of the cdata deallocations.
void buffer_dealloc(BufferViewObj *bv) {
    // Untracking comes before the trashcan macro, which may postpone the rest; the collector must
    // not visit a half-destroyed object in the meantime.
    PyObject_GC_UnTrack(bv);
    Py_TRASHCAN_BEGIN(bv, native::with_self<buffer_dealloc>)
    if (bv->bv_weakrefs)
        PyObject_ClearWeakRefs(as_object(bv));
    // May already be null if buffer_clear ran. Dropping it can deallocate the cdata and, through
    // it, a further buffer, which is the nesting the trashcan bounds.
    Py_XDECREF(bv->bv_keepalive);
    PyObject_GC_Del(bv);
    Py_TRASHCAN_END
}

// The kept cdata can lead back to this buffer, so the collector has to see this reference to find
// such a cycle.
int buffer_traverse(BufferViewObj *bv, visitproc visit, void *arg) {
    Py_VISIT(bv->bv_keepalive);
    return 0;
}

int buffer_clear(BufferViewObj *bv) {
    Py_CLEAR(bv->bv_keepalive);
    return 0;
}

Py_ssize_t buffer_length(BufferViewObj *bv) { return bv->bv_size; }

// Returns a one-byte bytes copy. It takes no negative index: buffer_subscript has already added
// the size. The IndexError also ends iteration, which Python runs through sq_item with 0, 1, 2 and
// so on.
PyObject *buffer_item(BufferViewObj *bv, Py_ssize_t i) {
    if (i < 0 || i >= bv->bv_size)
        return PyErr_Format(PyExc_IndexError, "buffer index out of range");
    return PyBytes_FromStringAndSize(bv->bv_data + i, 1);
}

// Slice bounds against the buffer: 0 <= start <= stop <= size.
int buffer_slice_bounds(BufferViewObj *bv, PyObject *key, Py_ssize_t *start, Py_ssize_t *stop) {
    Py_ssize_t step;
    // Unpacking only reads the slice and can fail, for instance on a step of 0; fitting the bounds
    // to the size is the separate call below.
    if (PySlice_Unpack(key, start, stop, &step) < 0)
        return -1;
    PySlice_AdjustIndices(bv->bv_size, start, stop, step);
    if (step != 1) {
        PyErr_SetString(PyExc_TypeError, "buffer doesn't support slicing with step != 1");
        return -1;
    }
    if (*stop > bv->bv_size)
        *stop = bv->bv_size;
    if (*start < 0)
        *start = 0;
    // A reversed slice becomes empty instead of getting a negative length: with size 10, buf[7:3]
    // arrives as start 7, stop 3 and leaves as 3, 3.
    if (*start > *stop)
        *start = *stop;
    return 0;
}

PyObject *buffer_subscript(BufferViewObj *bv, PyObject *key) {
    if (PyIndex_Check(key)) {
        // An integer too large for Py_ssize_t raises IndexError here. Since -1 is also a valid
        // index, only PyErr_Occurred tells it from a failure.
        Py_ssize_t i = PyNumber_AsSsize_t(key, PyExc_IndexError);
        if (i == -1 && PyErr_Occurred())
            return nullptr;
        // With size 4, -1 becomes 3, while -5 becomes -1 and is refused by the range check in
        // buffer_item.
        if (i < 0)
            i += bv->bv_size;
        return buffer_item(bv, i);
    }
    if (PySlice_Check(key)) {
        Py_ssize_t start, stop;
        if (buffer_slice_bounds(bv, key, &start, &stop) < 0)
            return nullptr;
        return PyBytes_FromStringAndSize(bv->bv_data + start, stop - start);
    }
    return PyErr_Format(PyExc_TypeError, "buffer indices must be integers, not %.200s", Py_TYPE(key)->tp_name);
}

// Shared by the sequence slot and buffer_ass_subscript. The sequence slot passes a null v for a
// deletion, so the test is needed here even though the mapping path has already made it.
int buffer_store_byte(BufferViewObj *bv, Py_ssize_t i, PyObject *v) {
    if (!v) {
        PyErr_SetString(PyExc_TypeError, "'del x[n]' not supported for buffer objects");
        return -1;
    }
    if (i < 0 || i >= bv->bv_size) {
        PyErr_SetString(PyExc_IndexError, "buffer assignment index out of range");
        return -1;
    }
    if (!PyBytes_Check(v) || PyBytes_GET_SIZE(v) != 1) {
        PyErr_Format(PyExc_TypeError, "must assign a bytes of length 1, not %.200s", Py_TYPE(v)->tp_name);
        return -1;
    }
    bv->bv_data[i] = PyBytes_AS_STRING(v)[0];
    return 0;
}

// Copies exactly stop - start bytes into the view, which never grows or shrinks. Expects bounds
// already fitted by buffer_slice_bounds. A cdata source is read through its pointer, anything else
// through the buffer protocol.
int buffer_ass_slice(BufferViewObj *bv, Py_ssize_t start, Py_ssize_t stop, PyObject *v) {
    Py_ssize_t n = stop - start;
    if (CData_Check(v)) {
        CDataObj *src = as_cdata(v);
        if (!(src->c_type->ct_flags & (CT_DATA_POINTER | CT_ARRAY_TYPE))) {
            PyErr_Format(PyExc_TypeError, "expected a pointer or array ctype, got '%s'",
                         src->c_type->ct_name);
            return -1;
        }
        // An array or an owning object knows its extent, which must match;
        // a plain pointer knows none and the caller vouches for it.
        Py_ssize_t extent = -1;
        if ((src->c_type->ct_flags & CT_ARRAY_TYPE) || CDataOwning_Check(v))
            extent = cdata_byte_size(src);
        // Both sides are in bytes: an array of three 4-byte items fits only a 12-byte slice. An
        // extent of -1 skips the test.
        if (extent >= 0 && extent != n) {
            PyErr_SetString(PyExc_ValueError, "right operand length must match slice length");
            return -1;
        }
        if (n > 0 && !src->c_ptr) {
            PyErr_Format(PyExc_RuntimeError, "cannot dereference null pointer from cdata '%s'",
                         src->c_type->ct_name);
            return -1;
        }
        // Either side may be a null pointer when nothing is copied.
        if (n > 0)
            memmove(bv->bv_data + start, src->c_ptr, n);
        return 0;
    }
    // The scope releases the view on each return below, including the length mismatch.
    ViewScope view;
    if (get_plain_buffer(v, view.get(), PyBUF_STRIDED_RO) < 0)
        return -1;
    if (view->len != n) {
        PyErr_SetString(PyExc_ValueError, "right operand length must match slice length");
        return -1;
    }
    // memmove, because the source may be another view of the same memory and overlap the target.
    if (n > 0)
        memmove(bv->bv_data + start, view->buf, n);
    return 0;
}

int buffer_ass_subscript(BufferViewObj *bv, PyObject *key, PyObject *v) {
    if (!v) {
        PyErr_SetString(PyExc_TypeError, "'del x[n]' not supported for buffer objects");
        return -1;
    }
    if (PyIndex_Check(key)) {
        Py_ssize_t i = PyNumber_AsSsize_t(key, PyExc_IndexError);
        if (i == -1 && PyErr_Occurred())
            return -1;
        if (i < 0)
            i += bv->bv_size;
        return buffer_store_byte(bv, i, v);
    }
    if (PySlice_Check(key)) {
        Py_ssize_t start, stop;
        if (buffer_slice_bounds(bv, key, &start, &stop) < 0)
            return -1;
        return buffer_ass_slice(bv, start, stop, v);
    }
    PyErr_Format(PyExc_TypeError, "buffer indices must be integers, not %.200s", Py_TYPE(key)->tp_name);
    return -1;
}

int buffer_getbuf(BufferViewObj *bv, Py_buffer *view, int flags) {
    // The 0 marks the memory as writable. The filled view takes its own reference to bv, so the
    // buffer, and the cdata it keeps, outlive every exported view.
    return PyBuffer_FillInfo(view, as_object(bv), bv->bv_data, bv->bv_size, 0, flags);
}

// Compares contents bytewise with any object that exports a simple buffer, on either side. A str
// operand gives NotImplemented.
PyObject *buffer_richcompare(PyObject *a, PyObject *b, int op) {
    int sa = PyObject_IsInstance(a, reinterpret_cast<PyObject *>(&PyUnicode_Type));
    if (sa < 0)
        return nullptr;
    int sb = PyObject_IsInstance(b, reinterpret_cast<PyObject *>(&PyUnicode_Type));
    if (sb < 0)
        return nullptr;
    if (sa || sb)
        Py_RETURN_NOTIMPLEMENTED;
    ViewScope va, vb;
    if (PyObject_GetBuffer(a, va.get(), PyBUF_SIMPLE) < 0 ||
        PyObject_GetBuffer(b, vb.get(), PyBUF_SIMPLE) < 0) {
        // An operand without a suitable buffer isn't an error here: the exception is dropped and
        // Python may try the other operand's comparison. If only the second request failed, the
        // scope still releases the first view.
        PyErr_Clear();
        Py_RETURN_NOTIMPLEMENTED;
    }
    int cmp;
    if ((op == Py_EQ || op == Py_NE) && va->len != vb->len) {
        cmp = 1;  // any non-zero: unequal
    } else {
        // Ordering is lexicographic on unsigned bytes, and a shared prefix puts the shorter one
        // first: b"ab" against b"abc" compares 2 equal bytes, then gives -1.
        Py_ssize_t common = va->len < vb->len ? va->len : vb->len;
        cmp = common > 0 ? memcmp(va->buf, vb->buf, common) : 0;
        if (cmp == 0)
            cmp = va->len < vb->len ? -1 : (va->len > vb->len ? 1 : 0);
    }
    Py_RETURN_RICHCOMPARE(cmp, 0, op);
}

PySequenceMethods buffer_as_sequence = {
    .sq_length = native::with_self<buffer_length>,
    .sq_item = native::with_self<buffer_item>,
    .sq_ass_item = native::with_self<buffer_store_byte>,
};

// Indexing with brackets goes through these slots, which handle slices and negative indices; the
// sequence slots serve plain integer access.
PyMappingMethods buffer_as_mapping = {
    .mp_length = native::with_self<buffer_length>,
    .mp_subscript = native::with_self<buffer_subscript>,
    .mp_ass_subscript = native::with_self<buffer_ass_subscript>,
};

PyBufferProcs buffer_as_buffer = {.bf_getbuffer = native::with_self<buffer_getbuf>};

}  // namespace

// Py_TPFLAGS_BASETYPE is not set, so there are no subclasses to allocate for and buffer_new can
// ignore its type argument.
PyTypeObject BufferView_Type = native::static_type({
    .tp_name = "_ligo_backend.buffer",
    .tp_basicsize = sizeof(BufferViewObj),
    .tp_dealloc = native::with_self<buffer_dealloc>,
    .tp_as_sequence = &buffer_as_sequence,
    .tp_as_mapping = &buffer_as_mapping,
    .tp_getattro = PyObject_GenericGetAttr,
    .tp_as_buffer = &buffer_as_buffer,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = buffer_doc,
    .tp_traverse = native::with_self<buffer_traverse>,
    .tp_clear = native::with_self<buffer_clear>,
    .tp_richcompare = buffer_richcompare,
    .tp_weaklistoffset = offsetof(BufferViewObj, bv_weakrefs),
    .tp_new = buffer_new,
});

}  // namespace ligo
