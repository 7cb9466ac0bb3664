// Calling C functions through function-pointer cdata: the exchange buffer
// of a call, the Python values passed for pointer parameters, and the saved
// errno that Python code reads and sets between calls.
#include "calls/calls.h"
#include "cdata/cdata.h"
#include "types/types.h"

#include "native/gil.h"
#include "native/pyref.h"

#include <climits>

namespace ligo {

using native::PyRef;

namespace {

// The memory of one call: its exchange buffer and the temporaries of its
// pointer arguments. Taken from a buffer on the calling thread's stack while
// that lasts, then from the heap; all of it goes when the call ends.
class CallMemory {
public:
    CallMemory() = default;
    CallMemory(const CallMemory &) = delete;
    CallMemory &operator=(const CallMemory &) = delete;
    ~CallMemory() {
        while (heap_) {
            Block *block = heap_;
            heap_ = block->prev;
            PyObject_Free(block);
        }
    }

    // size bytes aligned to 16 (zeroed when asked), or NULL with MemoryError.
    char *take(Py_ssize_t size, bool zeroed) {
        size_t rounded = (static_cast<size_t>(size) + 15) & ~size_t{15};
        char *p;
        if (rounded <= sizeof stack_ - used_) {
            p = stack_ + used_;
            used_ += rounded;
        } else {
            auto *block = static_cast<Block *>(PyObject_Malloc(sizeof(Block) + rounded));
            if (!block)
                return reinterpret_cast<char *>(PyErr_NoMemory());
            block->prev = heap_;
            heap_ = block;
            p = reinterpret_cast<char *>(block + 1);
        }
        if (zeroed)
            memset(p, 0, rounded);
        return p;
    }

private:
    // The header of a heap block: a link to the previous one, then padding
    // that keeps the memory after it aligned to 16.
    struct alignas(16) Block {
        Block *prev;
    };
    alignas(16) char stack_[1024];
    size_t used_ = 0;
    Block *heap_ = nullptr;
};

// The types a variadic call passes: the declared ones, then the type of each
// further argument, which must be a cdata. Narrow integers go as int, as C's
// promotions would; float stays float.
PyObject *variadic_types(PyObject *signature, PyObject *args, Py_ssize_t declared) {
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    PyRef types = PyRef::steal(PyTuple_New(n));
    if (!types)
        return nullptr;
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *t;
        if (i < declared) {
            t = PyTuple_GET_ITEM(signature, i + 2);
        } else {
            PyObject *obj = PyTuple_GET_ITEM(args, i);
            if (!CData_Check(obj))
                return PyErr_Format(PyExc_TypeError,
                                    "argument %zd passed in the variadic part needs to be a cdata "
                                    "object (got %.200s)",
                                    i + 1, Py_TYPE(obj)->tp_name);
            CTypeDescrObject *ct = as_cdata(obj)->c_type;
            if ((ct->ct_flags & (CT_INT_SIGNED | CT_INT_UNSIGNED | CT_CHAR_TYPE)) && ct->ct_bytesize < 4)
                ct = g_ct_int;
            else if (ct->ct_flags & CT_ARRAY_TYPE)
                ct = as_ctype(ct->ct_stuff);
            t = as_object(ct);
        }
        PyTuple_SET_ITEM(types.get(), i, Py_NewRef(t));
    }
    return types.release();
}

// Converts argument obj of type argtype into its slot of the exchange buffer.
int convert_argument(char *slot, CTypeDescrObject *argtype, PyObject *obj, CallMemory &memory) {
    if (!(argtype->ct_flags & CT_DATA_POINTER))
        return convert_from_object(slot, argtype, obj);
    Py_ssize_t size = pointer_argument_size(argtype, obj, reinterpret_cast<char **>(slot));
    if (size <= 0)
        return static_cast<int>(size);
    char *temporary = memory.take(size, true);
    if (!temporary)
        return -1;
    store_raw(slot, temporary);
    return fill_array_from_object(temporary, argtype, obj);
}

PyObject *call_result(char *result, CTypeDescrObject *restype) {
    if (restype->ct_flags & CT_VOID_TYPE)
        Py_RETURN_NONE;
    if (restype->ct_flags & (CT_STRUCT | CT_UNION))
        return struct_result_as_cdata(result, restype);
    return convert_to_object(result, restype);
}

}  // namespace

PyObject *cdata_call(CDataObj *cd, PyObject *args, PyObject *kwds) {
    CTypeDescrObject *ct = cd->c_type;
    if (!(ct->ct_flags & CT_FUNCTIONPTR))
        return PyErr_Format(PyExc_TypeError, "cdata '%s' is not callable", ct->ct_name);
    if (!cd->c_ptr)
        return PyErr_Format(PyExc_RuntimeError, "cannot call null pointer pointer from cdata '%s'",
                            ct->ct_name);
    if (kwds && PyDict_Check(kwds) && PyDict_GET_SIZE(kwds) != 0)
        return PyErr_Format(PyExc_TypeError, "a cdata function cannot be called with keyword arguments");
    PyObject *signature = ct->ct_stuff;
    if (!signature)  // a type the collector took apart
        return PyErr_Format(PyExc_SystemError, "cdata '%s' has lost its signature", ct->ct_name);
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    Py_ssize_t declared = PyTuple_GET_SIZE(signature) - 2;
    auto *restype = as_ctype(PyTuple_GET_ITEM(signature, 1));
    auto *desc = static_cast<CallDescription *>(ct->ct_ffi_info);
    PyObject *const *types = PySequence_Fast_ITEMS(signature) + 2;
    PyRef call_types;
    CallDescriptionRef call_desc;
    if (desc) {
        if (nargs != declared)
            return PyErr_Format(PyExc_TypeError, "'%s' expects %zd arguments, got %zd", ct->ct_name,
                                declared, nargs);
    } else {
        if (nargs < declared)
            return PyErr_Format(PyExc_TypeError, "'%s' expects at least %zd arguments, got %zd",
                                ct->ct_name, declared, nargs);
        call_types = PyRef::steal(variadic_types(signature, args, declared));
        if (!call_types)
            return nullptr;
        int abi = PyLong_AsInt(PyTuple_GET_ITEM(signature, 0));
        if (abi == -1 && PyErr_Occurred())
            return nullptr;
        call_desc = CallDescriptionRef::steal(fb_prepare_cif(call_types.get(), restype, abi));
        if (!call_desc)
            return nullptr;
        desc = call_desc.get();
        types = PySequence_Fast_ITEMS(call_types.get());
    }

    CallMemory memory;
    char *buffer = memory.take(desc->buffer_size, false);
    if (!buffer)
        return nullptr;
    auto **pointers = reinterpret_cast<void **>(buffer);
    const Py_ssize_t *offsets = desc->arg_offsets();
    for (Py_ssize_t i = 0; i < nargs; i++) {
        char *slot = buffer + offsets[i];
        pointers[i] = slot;
        if (convert_argument(slot, as_ctype(types[i]), PyTuple_GET_ITEM(args, i), memory) < 0)
            return nullptr;
    }
    char *result = buffer + desc->result_offset;
    {
        native::GilRelease unlocked;
        errno_restore_from_thread();
        ffi_call(&desc->cif, FFI_FN(cd->c_ptr), result, pointers);
        errno_save_to_thread();
    }
    return call_result(result, restype);
}

Py_ssize_t pointer_argument_size(CTypeDescrObject *ptrtype, PyObject *init, char **slot) {
    if (CData_Check(init))
        return convert_from_object(reinterpret_cast<char *>(slot), ptrtype, init);
    CTypeDescrObject *item = ptrtype->ct_item;
    Py_ssize_t count = -1;
    if (PyBytes_Check(init)) {
        if ((ptrtype->ct_flags & CT_VOID_OR_CHAR_PTR) ||
            ((item->ct_flags & (CT_INT_SIGNED | CT_INT_UNSIGNED)) && item->ct_bytesize == 1)) {
            if (item->ct_flags & CT_BOOLEAN) {
                const char *p = PyBytes_AS_STRING(init);
                for (Py_ssize_t i = 0; i < PyBytes_GET_SIZE(init); i++)
                    if (static_cast<unsigned char>(p[i]) > 1) {
                        PyErr_SetString(PyExc_ValueError,
                                        "an array of _Bool can only contain \\x00 or \\x01");
                        return -1;
                    }
            }
            // The object's own bytes, with the zero after them: C code sees
            // a terminated string and must not keep the pointer.
            *slot = PyBytes_AS_STRING(init);
            return 0;
        }
    } else if (PyList_Check(init) || PyTuple_Check(init)) {
        count = PySequence_Fast_GET_SIZE(init);
    } else if (PyUnicode_Check(init)) {
        count = (item->ct_bytesize == 2 ? char16_length_of_str(init) : PyUnicode_GET_LENGTH(init)) + 1;
    }
    if (count >= 0) {
        if ((item->ct_flags & (CT_STRUCT | CT_UNION)) && force_lazy_struct(item) < 0)
            return -1;
        if (item->ct_bytesize > 0) {
            Py_ssize_t size;
            if (__builtin_mul_overflow(count, item->ct_bytesize, &size)) {
                PyErr_SetString(PyExc_OverflowError, "array size would overflow a Py_ssize_t");
                return -1;
            }
            return size > 0 ? size : 1;
        }
    }
    if ((item->ct_flags & CT_FILE_STRUCT) && file_base_class) {
        int is_file = PyObject_IsInstance(init, file_base_class);
        if (is_file < 0)
            return -1;
        if (is_file) {
            FILE *stream = file_object_as_FILE(init);
            if (!stream)
                return -1;
            *slot = reinterpret_cast<char *>(stream);
            return 0;
        }
    }
    return convert_from_object(reinterpret_cast<char *>(slot), ptrtype, init);
}

PyObject *b_get_errno(PyObject *, PyObject *) {
    int value = saved_errno;
    errno = 0;
    return PyLong_FromLong(value);
}

PyObject *b_set_errno(PyObject *, PyObject *arg) {
    long value = PyLong_AsLong(arg);
    if (value == -1 && PyErr_Occurred())
        return nullptr;
    if (value < INT_MIN || value > INT_MAX)
        return PyErr_Format(PyExc_OverflowError, "errno value too large");
    saved_errno = static_cast<int>(value);
    errno = 0;
    Py_RETURN_NONE;
}

}  // namespace ligo
