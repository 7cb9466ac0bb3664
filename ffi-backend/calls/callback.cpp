// Callbacks: Python callables behind C function pointers.
//
// The closures come from libffi's own allocator, which hands out a writable
// record and the executable address that runs it without ever mapping pages
// both writable and executable: that keeps callbacks working where the kernel
// refuses such pages to the process.
#include "calls/calls.h"
#include "cdata/cdata.h"
#include "types/types.h"

#include "native/errors.h"
#include "native/pyref.h"

#include <algorithm>
#include <cstdio>

namespace ligo {

using native::PyRef;

namespace {

const char closure_memory_message[] =
    "Cannot allocate write+execute memory for ffi.callback(). You might be running on a system that "
    "prevents this. For more information, see "
    "file:///usr/share/doc/python3-ligo-backend/callbacks.html";

// Items of the info tuple.
enum { INFO_CTYPE, INFO_CALLABLE, INFO_ERROR, INFO_ONERROR };

// The value a callback returns into the return slot libffi hands it. With
// encode set, integers fill the slot's whole 8 bytes, sign- or zero-extended,
// as the platform's calling convention has them in the register.
int result_from_callback_value(char *result, CTypeDescrObject *ct, PyObject *value, int encode) {
    // The return slot has the struct's own size: no room for a variable part.
    if (ct->ct_flags & (CT_STRUCT | CT_UNION))
        return convert_from_object_within(result, ct, value, ct->ct_bytesize);
    if (ct->ct_bytesize >= 8)
        return convert_from_object(result, ct, value);
    if (ct->ct_flags & CT_VOID_TYPE) {
        if (value == Py_None)
            return 0;
        PyErr_SetString(PyExc_TypeError, "callback with the return type 'void' must return None");
        return -1;
    }
    if (encode && (ct->ct_flags & CT_INT_SIGNED)) {
        if (convert_from_object(result, ct, value) < 0)  // the range check
            return -1;
        store_raw(result, static_cast<int64_t>(object_as_long_long(value)));
        return 0;
    }
    if (encode && (ct->ct_flags & (CT_INT_UNSIGNED | CT_CHAR_TYPE | CT_POINTER_LIKE)))
        store_raw(result, uint64_t{0});  // zero-extended
    return convert_from_object(result, ct, value);
}

// What a callback reports and returns when its Python side failed: the
// error value, or onerror's replacement for it. Like every function on the
// way from C into Python, it keeps no reference in a C++ holder across a call
// that runs Python code (see general_invoke_callback).
void callback_failed(char *result, CTypeDescrObject *restype, PyObject *info, const char *extra,
                     int decode) {
    PyObject *error_value = PyTuple_GET_ITEM(info, INFO_ERROR);
    if (restype->ct_bytesize > 0)
        memcpy(result, PyBytes_AS_STRING(error_value), static_cast<size_t>(PyBytes_GET_SIZE(error_value)));
    PyObject *exc = PyErr_GetRaisedException();
    PyObject *callable = PyTuple_GET_ITEM(info, INFO_CALLABLE);
    PyObject *onerror = PyTuple_GET_ITEM(info, INFO_ONERROR);
    if (onerror == Py_None) {
        _my_PyErr_WriteUnraisable(exc, "From ligo callback ", callable, extra);
        return;
    }
    PyObject *type = exc ? as_object(Py_TYPE(exc)) : Py_None;
    PyObject *traceback = exc ? PyException_GetTraceback(exc) : nullptr;
    PyObject *replacement = PyObject_CallFunctionObjArgs(onerror, type, exc ? exc : Py_None,
                                                         traceback ? traceback : Py_None, nullptr);
    if (replacement && replacement != Py_None)
        result_from_callback_value(result, restype, replacement, decode);
    if (PyErr_Occurred()) {
        PyObject *second = PyErr_GetRaisedException();
        _my_PyErr_WriteUnraisable(exc, "From ligo callback ", callable, extra);
        _my_PyErr_WriteUnraisable(second, "during handling of the above exception by 'onerror'",
                                  nullptr, nullptr);
    } else {
        Py_XDECREF(exc);
    }
    Py_XDECREF(replacement);
    Py_XDECREF(traceback);
}

// A callback whose Python side the collector took away: it can be called
// while its cycle is being taken apart. It returns zero.
void invoke_cleared_callback(ffi_cif *cif, void *result) {
    if (cif->rtype->type != FFI_TYPE_VOID)
        memset(result, 0, std::max<size_t>(cif->rtype->size, 8));
    fputs("ligo: a callback was called after the garbage collector cleared it; it returned 0\n", stderr);
}

// The Python values of a callback's arguments, held for the call: on the
// stack for the usual few, from the heap past them. They are given back by
// clear(), not by a destructor (see general_invoke_callback).
class ArgumentValues {
public:
    explicit ArgumentValues(Py_ssize_t n)
        : items_(n <= inline_count ? inline_
                                   : static_cast<PyObject **>(PyMem_Malloc(static_cast<size_t>(n) * sizeof(PyObject *)))) {
        if (!items_)
            PyErr_NoMemory();
    }
    ArgumentValues(const ArgumentValues &) = delete;
    ArgumentValues &operator=(const ArgumentValues &) = delete;

    bool ready() const { return items_ != nullptr; }
    void add(PyObject *value) { items_[filled_++] = value; }  // takes the reference over
    PyObject *const *items() const { return items_; }
    void clear() {
        for (Py_ssize_t k = 0; k < filled_; k++)
            Py_DECREF(items_[k]);
        filled_ = 0;
        if (items_ != inline_)
            PyMem_Free(items_);
        items_ = inline_;
    }

private:
    static constexpr Py_ssize_t inline_count = 8;
    PyObject *inline_[inline_count];
    PyObject **items_;
    Py_ssize_t filled_ = 0;
};

// A callback called once the runtime is finalizing: the interpreter would end
// the thread as it asked for the lock (or meet a thread state already torn
// down), so the callback returns its error value without entering Python.
void invoke_callback_unentered(ffi_cif *cif, void *result, PyObject *info) {
    if (cif->rtype->type == FFI_TYPE_VOID)
        return;
    PyObject *error_value = PyTuple_GET_ITEM(info, INFO_ERROR);  // immutable bytes: no lock needed
    memcpy(result, PyBytes_AS_STRING(error_value), static_cast<size_t>(PyBytes_GET_SIZE(error_value)));
}

// libffi's closures call this, on whatever thread C code calls them from.
// The caller's errno is the thread's saved errno while the callback runs, and
// the saved errno is what the caller finds on return: Python code reads and
// sets it with get_errno() and set_errno().
void invoke_callback_entry(ffi_cif *cif, void *result, void **args, void *userdata) {
    errno_save_to_thread();
    if (!userdata) {
        invoke_cleared_callback(cif, result);
    } else if (!may_enter_interpreter()) {
        invoke_callback_unentered(cif, result, static_cast<PyObject *>(userdata));
    } else {
        PyGILState_STATE state = gil_ensure();
        auto *info = static_cast<PyObject *>(userdata);
        // Its function type can be the one the collector cleared first.
        if (as_ctype(PyTuple_GET_ITEM(info, INFO_CTYPE))->ct_stuff)
            general_invoke_callback(1, static_cast<char *>(result), reinterpret_cast<char *>(args), info);
        else
            invoke_cleared_callback(cif, result);
        PyGILState_Release(state);
    }
    errno_restore_from_thread();
}

}  // namespace

void _my_PyErr_WriteUnraisable(PyObject *exc, const char *description, PyObject *obj, const char *extra) {
    if (!extra)
        extra = "";
    char first = description[0];
    if (first >= 'A' && first <= 'Z')
        first = static_cast<char>(first - 'A' + 'a');
    // Not in a holder: the hook writes, and may give up the lock (see
    // general_invoke_callback).
    PyObject *text = obj ? PyUnicode_FromFormat("%c%s%R%s", first, description + 1, obj, extra)
                         : PyUnicode_FromFormat("%c%s%s", first, description + 1, extra);
    // A text that could not be made gives way to the exception to report.
    if (!text)
        PyErr_Clear();
    PyErr_SetRaisedException(exc);
    if (text)
        PyErr_FormatUnraisable("Exception ignored %S", text);
    else
        PyErr_WriteUnraisable(obj);
    PyErr_Clear();
    Py_XDECREF(text);
}

// Every reference this holds across Python code is a plain pointer given back
// by hand, on purpose. Python code may give up the interpreter lock (a switch
// interval, a write, a sleep); a thread that asks for it back once the runtime
// is finalizing is ended by the interpreter with pthread_exit, and the forced
// unwinding of its stack runs the destructors of C++ holders in these frames,
// which would then drop references without the lock on an interpreter being
// torn down. What such a thread held is left to the process's exit.
void general_invoke_callback(int decode, char *result, char *args, PyObject *info) {
    Py_INCREF(info);
    auto *fct = as_ctype(PyTuple_GET_ITEM(info, INFO_CTYPE));
    PyObject *signature = fct->ct_stuff;
    auto *restype = as_ctype(PyTuple_GET_ITEM(signature, 1));
    Py_ssize_t n = PyTuple_GET_SIZE(signature) - 2;
    const char *extra = nullptr;
    PyObject *returned = nullptr;
    ArgumentValues values(n);
    bool ok = values.ready();
    for (Py_ssize_t i = 0; ok && i < n; i++) {
        auto *argtype = as_ctype(PyTuple_GET_ITEM(signature, i + 2));
        char *address;
        if (decode)
            address = static_cast<char *>(reinterpret_cast<void **>(args)[i]);
        else if ((argtype->ct_flags & (CT_STRUCT | CT_UNION)) || (argtype->ct_flags & CT_EXTENDED_FLOAT))
            address = load_raw<char *>(args + 8 * i);
        else
            address = args + 8 * i;
        PyObject *value = convert_to_object(address, argtype);
        if (value)
            values.add(value);
        else
            ok = false;
    }
    if (ok) {
        returned = PyObject_Vectorcall(PyTuple_GET_ITEM(info, INFO_CALLABLE), values.items(),
                                       static_cast<size_t>(n), nullptr);
        ok = returned != nullptr;
    }
    if (ok && result_from_callback_value(result, restype, returned, decode) < 0) {
        extra = ", trying to convert the result back to C";
        ok = false;
    }
    if (!ok)
        callback_failed(result, restype, info, extra, decode);
    values.clear();
    Py_XDECREF(returned);
    Py_DECREF(info);
}

PyObject *prepare_callback_info_tuple(CTypeDescrObject *ct, PyObject *callable, PyObject *error,
                                      PyObject *onerror, int encode) {
    if (!(ct->ct_flags & CT_FUNCTIONPTR))
        return PyErr_Format(PyExc_TypeError, "expected a function ctype, got '%s'", ct->ct_name);
    if (!PyCallable_Check(callable))
        return PyErr_Format(PyExc_TypeError, "expected a callable object, not %.200s",
                            Py_TYPE(callable)->tp_name);
    if (onerror != Py_None && !PyCallable_Check(onerror))
        return PyErr_Format(PyExc_TypeError, "expected a callable object for 'onerror', not %.200s",
                            Py_TYPE(onerror)->tp_name);
    auto *restype = as_ctype(PyTuple_GET_ITEM(ct->ct_stuff, 1));
    Py_ssize_t size = restype->ct_bytesize < 8 ? 8 : restype->ct_bytesize;
    PyRef error_value = PyRef::steal(PyBytes_FromStringAndSize(nullptr, size));
    if (!error_value)
        return nullptr;
    memset(PyBytes_AS_STRING(error_value.get()), 0, static_cast<size_t>(size));
    if (error != Py_None &&
        result_from_callback_value(PyBytes_AS_STRING(error_value.get()), restype, error, encode) < 0)
        return nullptr;
    return PyTuple_Pack(4, as_object(ct), callable, error_value.get(), onerror);
}

PyObject *b_callback(PyObject *, PyObject *args) {
    PyObject *ctob, *callable, *error = Py_None, *onerror = Py_None;
    if (!PyArg_ParseTuple(args, "O!O|OO:callback", &CTypeDescr_Type, &ctob, &callable, &error, &onerror))
        return nullptr;
    CTypeDescrObject *ct = as_ctype(ctob);
    PyRef info = PyRef::steal(prepare_callback_info_tuple(ct, callable, error, onerror, 1));
    if (!info)
        return nullptr;
    void *code = nullptr;
    auto *closure = static_cast<ffi_closure *>(ffi_closure_alloc(sizeof(ffi_closure), &code));
    if (!closure)
        return native::fail<PyObject *>(PyExc_MemoryError, "%s", closure_memory_message);
    CDataClosureObj *cd = PyObject_GC_New(CDataClosureObj, &CDataOwnGC_Type);
    if (!cd) {
        ffi_closure_free(closure);
        return nullptr;
    }
    init_cdata_head(&cd->head, ct, static_cast<char *>(code));
    cd->length = -1;
    cd->closure = closure;
    closure->user_data = nullptr;
    PyRef result = PyRef::steal(as_object(cd));  // its deallocator frees the closure
    auto *desc = static_cast<CallDescription *>(ct->ct_ffi_info);
    if (!desc)
        return PyErr_Format(PyExc_NotImplementedError,
                            "%s: callback with unsupported argument or return type or with '...'",
                            ct->ct_name);
    if (ffi_prep_closure_loc(closure, &desc->cif, invoke_callback_entry, info.get(), code) != FFI_OK) {
        closure->user_data = nullptr;
        return PyErr_Format(PyExc_SystemError, "libffi failed to build this callback");
    }
    if (closure->user_data != info.get()) {
        closure->user_data = nullptr;
        return PyErr_Format(PyExc_SystemError,
                            "ffi_prep_closure(): bad user_data (it seems that the version of the "
                            "libffi library seen at runtime is different from the 'ffi.h' file seen "
                            "at compile-time)");
    }
    closure->user_data = info.release();
    PyObject_GC_Track(cd);
    return result.release();
}

void closure_release(CDataClosureObj *cd) {
    Py_XDECREF(static_cast<PyObject *>(cd->closure->user_data));
    ffi_closure_free(cd->closure);
}

int closure_traverse(CDataClosureObj *cd, visitproc visit, void *arg) {
    Py_VISIT(static_cast<PyObject *>(cd->closure->user_data));
    return 0;
}

void closure_clear(CDataClosureObj *cd) {
    // The closure may still be called while its cycle is taken apart: it
    // finds no user data from here on.
    PyObject *info = static_cast<PyObject *>(cd->closure->user_data);
    cd->closure->user_data = nullptr;
    Py_XDECREF(info);
}

PyObject *closure_repr(CDataClosureObj *cd) {
    auto *info = static_cast<PyObject *>(cd->closure->user_data);
    if (!info)
        return cdata_repr(&cd->head);
    return PyUnicode_FromFormat("<cdata '%s' calling %R>", cd->head.c_type->ct_name,
                                PyTuple_GET_ITEM(info, INFO_CALLABLE));
}

}  // namespace ligo
