// Making C data and moving its ownership: newp, cast, from_buffer, gc
// destructors, explicit release, handles; and the bulk memory functions.
#include "cdata/cdata.h"
#include "declarations/declarations.h"
#include "types/types.h"

#include "native/pyref.h"

#include <complex>
#include <cstdlib>
#include <cstring>

namespace ligo {

using native::PyRef;

namespace {

// Makes native-memory objects, converts values to C types, and decides what keeps the memory
// alive. direct_newp first works out the size, if need be by a dry run of the initializer, then
// gets memory through allocate_owning_cdata, and fills it last. Memory that belongs to something
// else is held through a strong reference in the new object: to a target for gc wrappers and
// custom allocators, to the exporter's view for buffers. Casts instead copy a value into a fresh
// object or carry over a bare address without keeping its source alive. The reading and copying
// functions at the end take their bounds from the object where they ask for its length, and
// otherwise from the caller or a terminating zero.
const AllocatorParams default_allocator = {nullptr, nullptr, 0};

// A cdata of `ct` at `data` whose memory belongs to `target`, with the
// destructor that gives it back; takes over the reference to `target`.
CDataGCPObj *new_gcp_cdata(CTypeDescrObject *ct, char *data, Py_ssize_t length, PyObject *target,
                           PyObject *destructor) {
    CDataGCPObj *cd = PyObject_GC_New(CDataGCPObj, &CDataGCP_Type);
    // The reference to target is consumed on failure too, so callers can pass a released or new
    // reference straight in with nothing to undo.
    if (!cd) {
        Py_DECREF(target);
        return nullptr;
    }
    init_cdata_head(&cd->head, ct, data);
    cd->length = length;
    cd->target = target;
    // May be null: the object then just keeps target alive, as new_keeping_cdata wants.
    cd->destructor = Py_XNewRef(destructor);
    // Tracked last, because from here on the collector may traverse the object and must find every
    // field set.
    PyObject_GC_Track(cd);
    return cd;
}

// The bytes from a cdata's address that it is known to designate, or -1:
// what an owning object allocated, a buffer's length, an array's items.
Py_ssize_t known_extent(CDataObj *cd) {
    // Through gc() wrappers (a chain of any length) to the memory's owner.
    while (Py_IS_TYPE(as_object(cd), &CDataGCP_Type)) {
        PyObject *target = reinterpret_cast<CDataGCPObj *>(cd)->target;
        // A wrapper tells the extent only if it starts at the same address as its target. One that
        // points inside its keeper, or whose target is not a cdata, has no known length.
        if (!target || !CData_Check(target) || as_cdata(target)->c_ptr != cd->c_ptr)
            return -1;
        cd = as_cdata(target);
    }
    PyObject *ob = as_object(cd);
    if (Py_IS_TYPE(ob, &CDataFromBuf_Type)) {
        Py_buffer *view = reinterpret_cast<CDataBufObj *>(cd)->view;
        // PyBuffer_Release sets obj to null, so a view without one no longer holds any memory to
        // measure.
        return view->obj ? view->len : -1;
    }
    if (CDataOwning_Check(ob) || (cd->c_type->ct_flags & CT_ARRAY_TYPE))
        return cdata_byte_size(cd);
    return -1;
}

PyObject *allocate_owning_cdata(Py_ssize_t size, CTypeDescrObject *ct, const AllocatorParams *alloc) {
    // default_allocator takes this path: no function to call, and dont_clear at 0 asks for zeroed
    // memory.
    if (!alloc->alloc_fn) {
        CDataOwnObj *cd = allocate_owning_object(size, ct, alloc->dont_clear != 0);
        return as_object(cd);
    }
    // The result must be a non-null pointer or array cdata. Each check below returns with res
    // still owning it, so a refused result is dropped and its memory left to its own owner.
    PyRef res = PyRef::steal(PyObject_CallFunction(alloc->alloc_fn, "n", size));
    if (!res)
        return nullptr;
    if (!CData_Check(res.get()))
        return PyErr_Format(PyExc_TypeError, "alloc() must return a cdata object (got %.200s)",
                            Py_TYPE(res.get())->tp_name);
    CDataObj *rcd = as_cdata(res.get());
    if (!(rcd->c_type->ct_flags & (CT_DATA_POINTER | CT_ARRAY_TYPE)))
        return PyErr_Format(PyExc_TypeError, "alloc() must return a cdata pointer, not '%s'",
                            rcd->c_type->ct_name);
    if (!rcd->c_ptr)
        return PyErr_Format(PyExc_MemoryError, "alloc() returned NULL");
    // Memory that says how big it is must hold what is asked for: the new
    // object is zeroed and filled over all of it. A plain pointer tells
    // nothing, and the allocator vouches for it.
    Py_ssize_t extent = known_extent(rcd);
    // A request for 16 bytes answered with a char[10] stops here, while an extent of -1 passes.
    if (extent >= 0 && extent < size)
        return PyErr_Format(PyExc_MemoryError, "alloc() returned %zd bytes, but %zd are needed", extent, size);
    // The allocator's result becomes the target and free_fn the destructor, so the memory lives as
    // long as this object does. Length starts at -1; direct_newp sets it afterwards where the type
    // does not tell the size.
    CDataGCPObj *cd = new_gcp_cdata(ct, rcd->c_ptr, -1, res.release(), alloc->free_fn);
    if (!cd)
        return nullptr;
    // Memory from a custom allocator may hold old contents, and an initializer need not cover
    // every byte.
    if (!alloc->dont_clear)
        memset(cd->head.c_ptr, 0, size);
    return as_object(cd);
}

// The address and extent of a memmove operand: a pointer or array cdata
// (extent unknown, -1), or a buffer object (then *view holds it and *limit
// is its byte length). 0, or -1 with an exception.
int memmove_operand(PyObject *ob, bool writable, char **address, Py_buffer *view, Py_ssize_t *limit) {
    if (CData_Check(ob)) {
        CDataObj *cd = as_cdata(ob);
        // A struct or primitive cdata is refused, since its own storage is not an address the user
        // handed over.
        if (!(cd->c_type->ct_flags & (CT_DATA_POINTER | CT_ARRAY_TYPE))) {
            PyErr_Format(PyExc_TypeError, "expected a pointer or array ctype, got '%s'",
                         cd->c_type->ct_name);
            return -1;
        }
        *address = cd->c_ptr;
        *limit = -1;
        return 0;
    }
    if (get_plain_buffer(ob, view, writable ? PyBUF_STRIDED : PyBUF_STRIDED_RO) < 0)
        return -1;
    *address = static_cast<char *>(view->buf);
    *limit = view->len;
    return 0;
}

// Returns null with the exception set, so a caller can return the result directly; cast_source
// calls it for the exception alone.
PyObject *cannot_cast(PyObject *value, CTypeDescrObject *ct) {
    if (CData_Check(value))
        return PyErr_Format(PyExc_TypeError, "cannot cast ctype '%s' to ctype '%s'",
                            as_cdata(value)->c_type->ct_name, ct->ct_name);
    return PyErr_Format(PyExc_TypeError, "cannot cast %.200s object to ctype '%s'",
                        Py_TYPE(value)->tp_name, ct->ct_name);
}

bool is_file_object(PyObject *ob) {
    if (!file_base_class)
        return false;
    int r = PyObject_IsInstance(ob, file_base_class);
    if (r < 0) {
        // A failing instance check counts as "not a file": the error is cleared, and cast_to_ctype
        // goes on to try value as an integer.
        PyErr_Clear();
        return false;
    }
    return r != 0;
}

PyObject *cast_to_integer(CTypeDescrObject *ct, PyObject *value) {
    unsigned long long v;
    if (CData_Check(value) && (as_cdata(value)->c_type->ct_flags & (CT_POINTER_LIKE | CT_ARRAY_TYPE))) {
        // The address itself is the number; nothing is read through it, so a null or dangling
        // pointer can be cast too.
        v = reinterpret_cast<uintptr_t>(as_cdata(value)->c_ptr);
    } else if (PyUnicode_Check(value)) {
        uint32_t code;
        char msg[80];
        // On failure msg holds the description of value that the error quotes.
        if (char32_from_str(value, &code, msg) < 0)
            return PyErr_Format(PyExc_TypeError, "cannot cast %s to ctype '%s'", msg, ct->ct_name);
        if (ct->ct_flags & CT_WCHAR_SIGNED)
            v = static_cast<unsigned long long>(static_cast<long long>(static_cast<int32_t>(code)));
        else
            v = code;
    } else if (PyBytes_Check(value)) {
        int c = char_from_bytes(value);
        if (c < 0)
            return nullptr;
        v = static_cast<unsigned long long>(c);
    } else if (ct->ct_flags & CT_BOOLEAN) {
        int b = object_as_bool_value(value);
        if (b < 0)
            return nullptr;
        v = static_cast<unsigned long long>(b);
    } else if (char *address; int r = builtin_func_address(value, &address)) {
        // A negative result is an error and a positive one means an address was found. Zero leads
        // on to the plain integer conversion below.
        if (r < 0)
            return nullptr;
        v = reinterpret_cast<uintptr_t>(address);
    } else {
        v = object_as_unsigned_long_long(value, false);
        // ~0ULL is also the legitimate value of -1, so only a pending exception tells failure
        // apart.
        if (v == ~0ULL && PyErr_Occurred())
            return nullptr;
    }
    // Must come before the write: 256 cast to a one-byte boolean has to give 1, but its set bit
    // lies outside the byte stored.
    if ((ct->ct_flags & CT_BOOLEAN) && v != 0)
        v = 1;
    CDataObj *cd = new_inline_cdata(ct);
    if (!cd)
        return nullptr;
    write_raw_integer_data(cd->c_ptr, v, ct->ct_bytesize);
    return as_object(cd);
}

// The value a float or complex cast works from: a primitive cdata's Python
// value, any other object itself; other cdata cannot be cast. Returns 1 with
// *number set for a one-character bytes or str, 0 with *io set for anything
// else, -1 with an exception.
int cast_source(CTypeDescrObject *ct, PyObject *value, PyRef *io, double *number) {
    if (!CData_Check(value)) {
        *io = PyRef::borrow(value);
    } else {
        CTypeDescrObject *vt = as_cdata(value)->c_type;
        // Pointers, arrays and structs stop here; only primitive values have a number to work
        // from.
        if (!(vt->ct_flags & CT_PRIMITIVE_ANY)) {
            cannot_cast(value, ct);
            return -1;
        }
        *io = PyRef::steal(convert_to_object(as_cdata(value)->c_ptr, vt));
        if (!*io)
            return -1;
    }
    // On failure cannot_cast replaces whatever exception the helper raised with one that names
    // both types.
    int r = single_char_as_number(io->get(), number);
    if (r < 0)
        cannot_cast(value, ct);
    return r;
}

PyObject *cast_to_float(CTypeDescrObject *ct, PyObject *value) {
    PyRef io;
    double number;
    int r = cast_source(ct, value, &io, &number);
    if (r < 0)
        return nullptr;
    // Between two extended types the raw bytes are copied, since a trip through double would
    // round. 9007199254740993 (2^53 + 1) fits an x86 long double but would come back as
    // 9007199254740992. Any other source has at most a double's precision here and takes the
    // common path.
    bool extended = (ct->ct_flags & CT_EXTENDED_FLOAT) != 0;
    if (r == 0 && extended && CData_Check(io.get()) &&
        (as_cdata(io.get())->c_type->ct_flags & CT_EXTENDED_FLOAT)) {
        CDataObj *cd = new_inline_cdata(ct);
        if (cd)
            copy_raw(cd->c_ptr, as_cdata(io.get())->c_ptr, sizeof(long double));
        return as_object(cd);
    }
    if (r == 0) {
        number = PyFloat_AsDouble(io.get());
        // -1.0 is a valid value as well as the error mark, hence the second test.
        if (number == -1.0 && PyErr_Occurred())
            return nullptr;
    }
    CDataObj *cd = new_inline_cdata(ct);
    if (!cd)
        return nullptr;
    if (extended)
        write_raw_longdouble_data(cd->c_ptr, number);
    else
        write_raw_float_data(cd->c_ptr, number, ct->ct_bytesize);
    return as_object(cd);
}

PyObject *cast_to_complex(CTypeDescrObject *ct, PyObject *value) {
    PyRef io;
    double number;
    int r = cast_source(ct, value, &io, &number);
    if (r < 0)
        return nullptr;
    Py_complex c{number, 0.0};
    if (r == 0) {
        c = PyComplex_AsCComplex(io.get());
        if (c.real == -1.0 && PyErr_Occurred())
            return nullptr;
    }
    CDataObj *cd = new_inline_cdata(ct);
    if (!cd)
        return nullptr;
    // A C complex is two floats of equal size, real part first: 16 bytes split into 8 and 8, with
    // the imaginary part at offset 8.
    Py_ssize_t half = ct->ct_bytesize / 2;
    write_raw_float_data(cd->c_ptr, c.real, half);
    write_raw_float_data(cd->c_ptr + half, c.imag, half);
    return as_object(cd);
}

// The RuntimeError of string() and unpack() on a NULL address.
PyObject *null_use(CDataObj *cd, const char *what) {
    PyRef r = PyRef::steal(cdata_repr(cd));
    // If building the repr fails, its own exception stands and null is returned all the same.
    if (r)
        PyErr_Format(PyExc_RuntimeError, "cannot use %s() on %U", what, r.get());
    return nullptr;
}

// Integers of every width pass this test, but b_string handles them only at one byte; wider ones
// fall through to its TypeError.
bool is_string_item(CTypeDescrObject *item) {
    return (item->ct_flags & (CT_INT_SIGNED | CT_INT_UNSIGNED | CT_CHAR_TYPE)) &&
           !(item->ct_flags & CT_BOOLEAN);
}

}  // namespace

// Takes its own reference to keeper, because new_gcp_cdata consumes the one it is given. With no
// destructor, dropping the result just drops keeper.
PyObject *new_keeping_cdata(CTypeDescrObject *ct, char *data, PyObject *keeper) {
    return as_object(new_gcp_cdata(ct, data, -1, Py_NewRef(keeper), nullptr));
}

int get_plain_buffer(PyObject *x, Py_buffer *view, int flags) {
    if (PyObject_GetBuffer(x, view, flags) < 0)
        return -1;
    // 'A' accepts both C and Fortran order: the memory must be one block, whatever its index
    // order.
    if (!PyBuffer_IsContiguous(view, 'A')) {
        // Callers treat -1 as "no view held", so a refused one must be given back here.
        PyBuffer_Release(view);
        PyErr_SetString(PyExc_TypeError, "contiguous buffer expected");
        return -1;
    }
    return 0;
}

PyObject *direct_newp(CTypeDescrObject *ct, PyObject *init, const AllocatorParams *alloc) {
    // n stays -1 unless the array's length comes from the initializer; the test of n near the end
    // relies on that.
    Py_ssize_t size, n = -1;
    CTypeDescrObject *item;
    if (ct->ct_flags & CT_DATA_POINTER) {
        item = ct->ct_item;
        if ((item->ct_flags & (CT_STRUCT | CT_UNION)) && item->ct_fields_pending) {
            // A struct whose fields are still pending is completed before its size is read below.
            if (force_lazy_struct(item) < 0)
                return nullptr;
        }
        size = item->ct_bytesize;
        if (size < 0)
            return PyErr_Format(PyExc_TypeError, "cannot instantiate ctype '%s' of unknown size",
                                item->ct_name);
        // Leaves room for a zero after a single character: a pointer to a one-byte char gets 2
        // bytes, to a two-byte one 4. With zeroed memory the terminator is already there.
        if (item->ct_flags & CT_CHAR_TYPE)
            size *= 2;
        if ((item->ct_flags & (CT_STRUCT | CT_UNION)) && (item->ct_layout_flags & CT_LAYOUT_VAR_ARRAY) &&
            init != Py_None) {
            Py_ssize_t optvarsize = size;
            // A null destination makes this a dry run that only raises optvarsize to what init
            // needs. A struct of one 4-byte int and an open int array, given three items, grows
            // from 4 to 16.
            if (fill_struct_from_object(nullptr, item, init, &optvarsize) < 0)
                return nullptr;
            size = optvarsize;
        }
    } else if (ct->ct_flags & CT_ARRAY_TYPE) {
        item = ct;  // the initializer fills the array itself
        size = ct->ct_bytesize;
        if (ct->ct_count_or_align < 0) {
            // init is passed by address because the helper may replace it; the fill at the end
            // uses whatever it left there.
            n = array_length_from_init(ct->ct_item, &init);
            if (n < 0)
                return nullptr;
            // 5 items of 8 bytes make 40. A count of 2^61 would make 2^64, which must be refused
            // before a wrapped, too small size reaches the allocator.
            if (__builtin_mul_overflow(n, ct->ct_item->ct_bytesize, &size))
                return PyErr_Format(PyExc_OverflowError, "array size would overflow a Py_ssize_t");
        }
    } else {
        return PyErr_Format(PyExc_TypeError, "expected a pointer or array ctype, got '%s'", ct->ct_name);
    }

    PyRef cd;
    if (ct->ct_flags & CT_IS_PTR_TO_OWNED) {
        // Two objects are made: s owns the struct's memory, and the pointer object returned to the
        // user owns s. Keeping either alive therefore keeps the memory.
        PyRef s = PyRef::steal(allocate_owning_cdata(size, item, alloc));
        if (!s)
            return nullptr;
        // The byte size is recorded because a struct with an open array can be larger than its
        // type says.
        reinterpret_cast<CDataLenObj *>(s.get())->length = size;
        // Comes from malloc and not from a Python allocator, so it must go back through free.
        // PyObject_Init then gives it a type and a reference count.
        auto *owner = static_cast<CDataOwnObj *>(malloc(sizeof(CDataOwnObj)));
        if (!owner)
            return PyErr_NoMemory();
        PyObject_Init(as_object(owner), &CDataOwn_Type);
        init_cdata_head(&owner->head, ct, as_cdata(s.get())->c_ptr);
        owner->length = -1;
        // The reference moves from s into owner, to be given up when owner goes.
        owner->u.structobj = s.release();
        cd = PyRef::steal(as_object(owner));
    } else {
        cd = PyRef::steal(allocate_owning_cdata(size, ct, alloc));
        if (!cd)
            return nullptr;
        // Reached with either kind of object allocate_owning_cdata makes; both must keep length
        // where CDataLenObj has it.
        if (n >= 0)
            reinterpret_cast<CDataLenObj *>(cd.get())->length = n;
    }
    // A failing initializer releases the new memory with the object.
    // The sizing pass ran Python code (an initializer's conversions may grow
    // a list it already measured): what does not fit the size found is
    // refused, not written past it.
    if (init != Py_None && convert_from_object_within(as_cdata(cd.get())->c_ptr, item, init, size) < 0)
        return nullptr;
    return cd.release();
}

PyObject *cast_to_ctype(CTypeDescrObject *ct, PyObject *value) {
    uint32_t f = ct->ct_flags;
    // An open-ended array has a negative size and is no cast target; it falls to the error at the
    // end.
    if ((f & (CT_POINTER_LIKE | CT_ARRAY_TYPE)) && ct->ct_bytesize >= 0) {
        char *address;
        if (CData_Check(value) && (as_cdata(value)->c_type->ct_flags & (CT_POINTER_LIKE | CT_ARRAY_TYPE))) {
            // The address alone is taken. The result holds no reference to value, so the caller
            // must keep the memory's owner alive.
            address = as_cdata(value)->c_ptr;
        } else if (int r = builtin_func_address(value, &address); r != 0) {
            if (r < 0)
                return nullptr;
        } else if ((f & CT_DATA_POINTER) && (ct->ct_item->ct_flags & CT_FILE_STRUCT) &&
                   is_file_object(value)) {
            // Tried only when the target points to the FILE struct; for any other pointer type a
            // file object goes to the integer conversion.
            FILE *stream = file_object_as_FILE(value);
            if (!stream)
                return nullptr;
            address = reinterpret_cast<char *>(stream);
        } else {
            unsigned long long v = object_as_unsigned_long_long(value, false);
            if (v == ~0ULL && PyErr_Occurred())
                return nullptr;
            address = reinterpret_cast<char *>(static_cast<uintptr_t>(v));
        }
        return new_simple_cdata(address, ct);
    }
    if (f & (CT_INT_SIGNED | CT_INT_UNSIGNED | CT_CHAR_TYPE))
        return cast_to_integer(ct, value);
    if (f & CT_FLOAT_TYPE)
        return cast_to_float(ct, value);
    if (f & CT_COMPLEX_TYPE)
        return cast_to_complex(ct, value);
    return PyErr_Format(PyExc_TypeError, "cannot cast to ctype '%s'", ct->ct_name);
}

PyObject *cdata_from_buffer(CTypeDescrObject *ct, PyObject *x, int require_writable) {
    if (!(ct->ct_flags & (CT_DATA_POINTER | CT_ARRAY_TYPE)))
        return PyErr_Format(PyExc_TypeError, "expected a pointer or array ctype, got '%s'", ct->ct_name);
    // Refused by name up front, so the message is ours and not that of a failed buffer request.
    if (PyUnicode_Check(x))
        return PyErr_Format(PyExc_TypeError, "from_buffer() cannot return the address of a unicode object");
    // Zeroed, so that it holds nothing until the request succeeds.
    HeapView view = HeapView::steal(static_cast<Py_buffer *>(PyMem_Calloc(1, sizeof(Py_buffer))));
    if (!view)
        return PyErr_NoMemory();
    // Strided requests, so that a non-contiguous exporter answers and is
    // refused by our own contiguity check rather than by the exporter.
    if (get_plain_buffer(x, view.get(), require_writable ? PyBUF_STRIDED : PyBUF_STRIDED_RO) < 0)
        return nullptr;
    // length is what the new object records: bytes for a pointer, items for an array. minimum is
    // always in bytes.
    Py_ssize_t length, minimum;
    if (ct->ct_flags & CT_DATA_POINTER) {
        length = view->len;
        minimum = 0;
    } else if (ct->ct_count_or_align >= 0) {
        // A fixed length comes from the type, so the buffer may be longer but not shorter: int[4]
        // needs 16 bytes, and a 20-byte buffer passes with its last 4 unused.
        length = ct->ct_count_or_align;
        minimum = ct->ct_bytesize;
    } else {
        Py_ssize_t itemsize = ct->ct_item->ct_bytesize;
        if (itemsize == 1) {
            length = view->len;
        } else if (itemsize <= 0) {
            // With items of no size any count would fit, and the division below would be by zero.
            return PyErr_Format(PyExc_ZeroDivisionError,
                                "from_buffer('%s', ..): the actual length of the array cannot be computed",
                                ct->ct_name);
        } else {
            // Rounds down: 10 bytes seen as 4-byte items give length 2, and the last 2 bytes are
            // out of reach.
            length = view->len / itemsize;
        }
        minimum = 0;
    }
    if (view->len < minimum)
        return PyErr_Format(PyExc_ValueError, "buffer is too small (%zd bytes) for '%s' (%zd bytes)",
                            view->len, ct->ct_name, minimum);
    CDataBufObj *cd = PyObject_GC_New(CDataBufObj, &CDataFromBuf_Type);
    if (!cd)
        return nullptr;
    init_cdata_head(&cd->head, ct, static_cast<char *>(view->buf));
    cd->length = length;
    // Ownership of the view passes to the object only now; every earlier return leaves it to the
    // HeapView.
    cd->view = view.release();
    PyObject_GC_Track(cd);
    return as_object(cd);
}

// ---- module functions ----

// Called in loops: parsed by hand, with the argument parser's messages.
PyObject *b_newp(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    constexpr native::PositionalParameters parameters{"newp", 1, 2};
    CTypeDescrObject *ct;
    if (!parameters.check(nargs) || !(ct = ctype_argument(parameters.argument(0), args[0])))
        return nullptr;
    // None stands for "no initializer": the conversion is skipped and the memory stays zeroed.
    return direct_newp(ct, nargs > 1 ? args[1] : Py_None, &default_allocator);
}

PyObject *b_cast(PyObject *, PyObject *args) {
    PyObject *ct, *value;
    if (!PyArg_ParseTuple(args, "O!O:cast", &CTypeDescr_Type, &ct, &value))
        return nullptr;
    return cast_to_ctype(as_ctype(ct), value);
}

PyObject *b_from_buffer(PyObject *, PyObject *args) {
    PyObject *ct, *x;
    int require_writable = 0;
    if (!PyArg_ParseTuple(args, "O!O|i", &CTypeDescr_Type, &ct, &x, &require_writable))
        return nullptr;
    return cdata_from_buffer(as_ctype(ct), x, require_writable);
}

PyObject *b_gcp(PyObject *, PyObject *args, PyObject *kwds) {
    static const char *keywords[] = {"cdata", "destructor", "size", nullptr};
    PyObject *origobj, *destructor;
    Py_ssize_t ignored = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O!O|n:gc", keywords,
                                     &CData_Type, &origobj, &destructor, &ignored))
        return nullptr;
    // None changes the existing wrapper in place instead of making a new one. It still holds its
    // target, so the memory stays alive; only the call at the end is cancelled.
    if (destructor == Py_None) {
        if (!PyObject_TypeCheck(origobj, &CDataGCP_Type))
            return PyErr_Format(PyExc_TypeError,
                                "Can remove destructor only on a object previously returned by ffi.gc()");
        // Py_CLEAR empties the field before dropping the reference, so code run by that drop
        // cannot find a half-dead destructor.
        Py_CLEAR(reinterpret_cast<CDataGCPObj *>(origobj)->destructor);
        Py_RETURN_NONE;
    }
    CDataObj *orig = as_cdata(origobj);
    CTypeDescrObject *ct = orig->c_type;
    Py_ssize_t length = -1;
    // The type of an open-ended array does not tell its length, so the wrapper must carry its own
    // copy.
    if ((ct->ct_flags & CT_ARRAY_TYPE) && ct->ct_count_or_align < 0)
        length = get_array_length(orig);
    // The wrapper holds the original object, which therefore outlives it and keeps its own
    // cleanup. Wrapping twice gives a chain, which known_extent walks.
    return as_object(new_gcp_cdata(ct, orig->c_ptr, length, Py_NewRef(origobj), destructor));
}

PyObject *b_release(PyObject *, PyObject *arg) {
    if (!CData_Check(arg))
        return PyErr_Format(PyExc_TypeError, "expected a 'cdata' object");
    // The check comes first and apart, so an object that cannot be released is refused before
    // anything in it changes.
    if (explicit_release_check(arg) < 0)
        return nullptr;
    explicit_release(arg);
    Py_RETURN_NONE;
}

PyObject *b_newp_handle(PyObject *, PyObject *args) {
    PyObject *ctob, *x;
    if (!PyArg_ParseTuple(args, "O!O", &CTypeDescr_Type, &ctob, &x))
        return nullptr;
    CTypeDescrObject *ct = as_ctype(ctob);
    if (!(ct->ct_flags & CT_IS_VOID_PTR))
        return PyErr_Format(PyExc_TypeError, "needs 'void *', got '%s'", ct->ct_name);
    CDataOwnRefObj *cd = PyObject_GC_New(CDataOwnRefObj, &CDataOwnGC_Type);
    if (!cd)
        return nullptr;
    // The handle's value is the address of the handle object itself, which is what lets
    // b_from_handle turn a bare pointer back into it.
    init_cdata_head(&cd->head, ct, reinterpret_cast<char *>(cd));
    cd->length = -1;
    // The handle keeps x alive, but a copy of the pointer held by C code keeps neither: the caller
    // must hold on to the handle for as long as the pointer is in use.
    cd->keeper = Py_NewRef(x);
    PyRef handle = PyRef::steal(as_object(cd));  // complete: its deallocator may run
    // If registering fails, the PyRef drops the object and with it the reference to x.
    if (register_handle(cd) < 0)
        return nullptr;
    PyObject_GC_Track(cd);
    return handle.release();
}

PyObject *b_from_handle(PyObject *, PyObject *arg) {
    if (!CData_Check(arg))
        return PyErr_Format(PyExc_TypeError, "expected a 'cdata' object");
    CDataObj *cd = as_cdata(arg);
    if (!(cd->c_type->ct_flags & CT_VOID_OR_CHAR_PTR))
        return PyErr_Format(PyExc_TypeError,
                            "expected a 'cdata' object with a 'void *' out of new_handle(), got '%s'",
                            cd->c_type->ct_name);
    // Null gets its own message, ahead of the registry lookup.
    if (!cd->c_ptr)
        return PyErr_Format(PyExc_RuntimeError, "cannot use from_handle() on NULL pointer");
    // Only an address in the registry of live handles is read.
    if (!handle_is_live(cd->c_ptr))
        return PyErr_Format(PyExc_RuntimeError,
                            "ffi.from_handle() detected that the address passed points to garbage. "
                            "If it is really the result of ffi.new_handle(), then the Python object "
                            "has already been garbage collected");
    auto *handle = reinterpret_cast<CDataOwnRefObj *>(cd->c_ptr);
    // Returns a new reference, so the result stays valid even if the handle goes away later.
    return Py_NewRef(handle->keeper);
}

PyObject *b_memmove(PyObject *, PyObject *args, PyObject *kwds) {
    static const char *keywords[] = {"dest", "src", "n", nullptr};
    PyObject *dest_ob, *src_ob;
    Py_ssize_t n;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOn", keywords, &dest_ob,
                                     &src_ob, &n))
        return nullptr;
    if (n < 0)
        return PyErr_Format(PyExc_ValueError, "negative size");
    ViewScope src_view, dest_view;
    char *src, *dest;
    Py_ssize_t src_limit, dest_limit;
    // The destination is asked for as writable, so a read-only buffer such as bytes fails here
    // before anything is copied.
    if (memmove_operand(src_ob, false, &src, src_view.get(), &src_limit) < 0 ||
        memmove_operand(dest_ob, true, &dest, dest_view.get(), &dest_limit) < 0)
        return nullptr;
    // A Python buffer tells its length: never copy past it on either side.
    if ((src_limit >= 0 && n > src_limit) || (dest_limit >= 0 && n > dest_limit))
        return PyErr_Format(PyExc_ValueError,
                            "memmove() of %zd bytes exceeds the %zd bytes of a buffer argument", n,
                            (src_limit >= 0 && n > src_limit) ? src_limit : dest_limit);
    // A null address is accepted when n is 0, and nothing is copied then: memmove wants valid
    // pointers even for zero bytes.
    if (n > 0 && (!src || !dest))
        return PyErr_Format(PyExc_RuntimeError, "cannot use memmove() on a NULL pointer");
    if (n > 0)
        memmove(dest, src, n);
    Py_RETURN_NONE;
}

PyObject *b_string(PyObject *, PyObject *args, PyObject *kwds) {
    static const char *keywords[] = {"cdata", "maxlen", nullptr};
    PyObject *ob;
    Py_ssize_t maxlen = -1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O!|n:string", keywords,
                                     &CData_Type, &ob, &maxlen))
        return nullptr;
    CDataObj *cd = as_cdata(ob);
    CTypeDescrObject *ct = cd->c_type;
    if ((ct->ct_flags & (CT_DATA_POINTER | CT_ARRAY_TYPE)) && is_string_item(ct->ct_item)) {
        CTypeDescrObject *item = ct->ct_item;
        Py_ssize_t itemsize = item->ct_bytesize;
        // Checked before measuring, since both the search for a zero and the copy read from this
        // address.
        if (!cd->c_ptr)
            return null_use(cd, "string");
        // A negative length means "up to the first zero", with no other bound.
        Py_ssize_t length = maxlen;
        // An array knows its length: a larger maxlen never reads past it.
        if (ct->ct_flags & CT_ARRAY_TYPE) {
            Py_ssize_t array_length = get_array_length(cd);
            // For a char[5], maxlen 10 or no maxlen gives 5, while maxlen 3 stays 3.
            if (length < 0 || length > array_length)
                length = array_length;
        }
        if (itemsize == 1) {
            const char *start = cd->c_ptr;
            Py_ssize_t n;
            if (length < 0) {
                n = static_cast<Py_ssize_t>(strlen(start));
            } else {
                const void *end = memchr(start, 0, length);
                // Without a zero in range the whole range is the string: for 4 bytes, 'a' 'b' 0
                // 'd' gives 2 and 'a' 'b' 'c' 'd' gives 4.
                n = end ? static_cast<const char *>(end) - start : length;
            }
            return PyBytes_FromStringAndSize(start, n);
        }
        if ((item->ct_flags & CT_CHAR_TYPE) && itemsize == 2) {
            const auto *u = reinterpret_cast<const uint16_t *>(cd->c_ptr);
            Py_ssize_t n = 0;
            // The bound is tested before the unit is read, so an array without a terminator is not
            // read past its end. n counts 16-bit units, so a surrogate pair takes two.
            while ((length < 0 || n < length) && u[n] != 0)
                n++;
            return char16_array_to_str(u, n);
        }
        if ((item->ct_flags & CT_CHAR_TYPE) && itemsize == 4) {
            const auto *u = reinterpret_cast<const uint32_t *>(cd->c_ptr);
            Py_ssize_t n = 0;
            while ((length < 0 || n < length) && u[n] != 0)
                n++;
            return char32_array_to_str(u, n);
        }
    } else if (ct->ct_flags & CT_IS_ENUM) {
        return enum_text(ct, cd->c_ptr, false);
    } else if (is_string_item(ct)) {
        // A single character is one byte even when it is zero: there is no terminator to look for.
        if (ct->ct_bytesize == 1)
            return PyBytes_FromStringAndSize(cd->c_ptr, 1);
        if (ct->ct_flags & CT_CHAR_TYPE)
            return convert_to_object(cd->c_ptr, ct);
    }
    return PyErr_Format(PyExc_TypeError, "string(): unexpected cdata '%s' argument", ct->ct_name);
}

PyObject *b_unpack(PyObject *, PyObject *args, PyObject *kwds) {
    static const char *keywords[] = {"cdata", "length", nullptr};
    PyObject *ob;
    Py_ssize_t length;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O!n:unpack", keywords,
                                     &CData_Type, &ob, &length))
        return nullptr;
    CDataObj *cd = as_cdata(ob);
    CTypeDescrObject *ct = cd->c_type;
    if (!(ct->ct_flags & (CT_DATA_POINTER | CT_ARRAY_TYPE)))
        return PyErr_Format(PyExc_TypeError, "expected a pointer or array, got '%s'", ct->ct_name);
    // Unlike in b_string, zeros do not end the data: exactly length items are read.
    if (length < 0)
        return PyErr_Format(PyExc_ValueError, "'length' cannot be negative");
    // Applies to a length of 0 too: null is refused before anything is built.
    if (!cd->c_ptr)
        return null_use(cd, "unpack");
    CTypeDescrObject *item = ct->ct_item;
    Py_ssize_t itemsize = item->ct_bytesize;
    if (item->ct_flags & CT_CHAR_TYPE) {
        if (itemsize == 1)
            return PyBytes_FromStringAndSize(cd->c_ptr, length);
        if (itemsize == 2)
            return char16_array_to_str(reinterpret_cast<const uint16_t *>(cd->c_ptr), length);
        if (itemsize == 4)
            return char32_array_to_str(reinterpret_cast<const uint32_t *>(cd->c_ptr), length);
    }
    // A negative size gives no step from one item to the next. Tested after the character cases,
    // which return on their own.
    if (itemsize < 0)
        return PyErr_Format(PyExc_ValueError, "'%s' points to items of unknown size", ct->ct_name);
    // The slots start out null, and a list only partly filled can still be dropped when a
    // conversion fails midway.
    PyRef result = PyRef::steal(PyList_New(length));
    if (!result)
        return nullptr;
    char *p = cd->c_ptr;
    uint32_t f = item->ct_flags;
    Py_ssize_t align = item->ct_count_or_align;
    // Chooses the items that can be read without the general converter. Enums are left out and go
    // through it. The power-of-two test is needed because align - 1 is used as a mask below.
    bool direct = (f & CT_PRIMITIVE_ANY) && !(f & CT_IS_ENUM) && is_power_of_two(align);
    for (Py_ssize_t i = 0; i < length; i++, p += itemsize) {
        PyObject *x = nullptr;
        // With align 4, an address ending in 6 gives 6 & 3 = 2 and takes the slower path. Tested
        // for each item, since the start address may itself be misaligned.
        bool aligned = direct && (reinterpret_cast<uintptr_t>(p) & (align - 1)) == 0;
        if (aligned && (f & CT_INT_SIGNED)) {
            x = PyLong_FromLongLong(read_raw_signed_data(p, itemsize));
        } else if (aligned && (f & CT_INT_UNSIGNED) && !(f & CT_BOOLEAN)) {
            x = PyLong_FromUnsignedLongLong(read_raw_unsigned_data(p, itemsize));
        } else if (aligned && (f & CT_BOOLEAN) && static_cast<unsigned char>(*p) <= 1) {
            // Only the bytes 0 and 1 are handled here; any other value in a boolean goes to
            // convert_to_object.
            x = Py_NewRef(*p ? Py_True : Py_False);
        } else if (aligned && (f & CT_FLOAT_TYPE) && !(f & CT_EXTENDED_FLOAT)) {
            x = PyFloat_FromDouble(read_raw_float_data(p, itemsize));
        } else if (f & CT_POINTER_LIKE) {
            char *ptr;
            // Copied bytewise because pointer items skip the alignment test.
            memcpy(&ptr, p, sizeof ptr);
            x = new_simple_cdata(ptr, item);
        } else {
            x = convert_to_object(p, item);
        }
        if (!x)
            return nullptr;
        // The list takes over the reference to x, so it is not dropped here.
        PyList_SET_ITEM(result.get(), i, x);
    }
    return result.release();
}

PyObject *b_rawaddressof(PyObject *, PyObject *args) {
    PyObject *ctob, *cdob;
    Py_ssize_t offset;
    if (!PyArg_ParseTuple(args, "O!O!n:rawaddressof", &CTypeDescr_Type, &ctob, &CData_Type, &cdob, &offset))
        return nullptr;
    CDataObj *cd = as_cdata(cdob);
    // For a pointer the offset counts from the address it holds, not from where the pointer itself
    // is stored.
    if (!(cd->c_type->ct_flags & (CT_STRUCT | CT_UNION | CT_ARRAY_TYPE | CT_DATA_POINTER)))
        return PyErr_Format(PyExc_TypeError, "expected a cdata struct/union/array/pointer object");
    CTypeDescrObject *ct = as_ctype(ctob);
    if (!(ct->ct_flags & CT_DATA_POINTER))
        return PyErr_Format(PyExc_TypeError, "expected a pointer ctype");
    // The offset is the caller's word; the address is computed, not reached.
    uintptr_t address = reinterpret_cast<uintptr_t>(cd->c_ptr) + static_cast<uintptr_t>(offset);
    // The offset is in bytes and may be negative: as unsigned, -4 wraps, so 0x1000 becomes 0xffc.
    // The result holds no reference to cdob, which the caller must keep alive.
    return new_simple_cdata(reinterpret_cast<char *>(address), ct);
}

}  // namespace ligo
