// extern "Python" functions: C functions of a compiled module whose bodies
// are Python functions, attached at run time with ffi.def_extern(). The
// module's stub packs the arguments into 8-byte slots and enters through
// slot 25 of the exports table; no libffi closure is involved.
//
// Each interpreter attaches its own functions: a registry in the
// interpreter's state dict maps the address of a function's record to its
// callback info tuple, and the record caches the pair (state dict, info
// tuple) of the interpreter that called last, so that repeated calls from
// one interpreter need no dict look-up.
#include "calls/calls.h"
#include "declarations/declarations.h"
#include "types/types.h"

#include "native/names.h"
#include "native/pyref.h"

#include <atomic>
#include <cstdio>

namespace ligo {

using native::PyRef;

// A compiled module's static record of one extern "Python" function (a
// binary interface). Both cached fields hold strong references and change
// only under the interpreter lock; cached_interp is read without it for the
// one test of whether anything was ever attached.
struct ExternPyRecord {
    const char *name;
    uint64_t size_of_result;
    PyObject *cached_interp;  // NULL: never attached; else None or a state dict
    PyObject *cached_info;    // the info tuple valid for cached_interp
};
static_assert(sizeof(ExternPyRecord) == 32 && offsetof(ExternPyRecord, cached_interp) == 16 &&
              offsetof(ExternPyRecord, cached_info) == 24);

namespace {

constinit native::NameTable names;
native::Name registry_key{names, "__ligo_backend_extern_py"};

// Why an entry runs no Python code; the order is the table's.
enum class Unattached { none = -1, not_yet, no_memory, other_interpreter, shutdown };
const char *const unattached_reasons[] = {
    "no code was attached to it yet with @ffi.def_extern()",
    "got internal exception (out of memory?)",
    "@ffi.def_extern() was not called in the current subinterpreter",
    "got internal exception (shutdown issue?)",
};

PyObject *state_dict_of(PyThreadState *ts) {
    return PyInterpreterState_GetDict(PyThreadState_GetInterpreter(ts));
}

// The calling interpreter's registry, made on first use (borrowed); NULL,
// with no exception left, when it cannot be had.
PyObject *extern_py_registry() {
    PyThreadState *ts = PyThreadState_GetUnchecked();
    PyObject *state_dict = ts ? state_dict_of(ts) : nullptr;
    if (!state_dict)
        return nullptr;
    if (!names.created() && names.create() < 0) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject *registry = PyDict_GetItemWithError(state_dict, registry_key);
    if (!registry && !PyErr_Occurred()) {
        PyRef made = PyRef::steal(PyDict_New());
        if (made && PyDict_SetItem(state_dict, registry_key, made.get()) == 0)
            registry = made.get();  // the state dict holds it from here on
    }
    if (!registry)
        PyErr_Clear();
    return registry;
}

PyObject *load_cached_interp(ExternPyRecord *r) { return __atomic_load_n(&r->cached_interp, __ATOMIC_RELAXED); }

// Both fields at once; the old values are dropped only after the record is
// consistent again, since dropping them can run arbitrary code.
void set_cache(ExternPyRecord *r, PyObject *interp, PyObject *info) {
    PyObject *old_interp = r->cached_interp;
    PyObject *old_info = r->cached_info;
    __atomic_store_n(&r->cached_interp, Py_NewRef(interp), __ATOMIC_RELAXED);
    r->cached_info = Py_XNewRef(info);
    Py_XDECREF(old_interp);
    Py_XDECREF(old_info);
}

// An exception the caller left pending (C code holding the lock may call
// in with one set) waits while the Python function runs, and is the
// caller's again afterwards. Given back by restore(), not by a destructor:
// a thread ended inside the Python function must not touch the interpreter
// on its way out (see general_invoke_callback).
class PendingException {
public:
    PendingException() : exc_(PyErr_GetRaisedException()) {}
    PendingException(const PendingException &) = delete;
    PendingException &operator=(const PendingException &) = delete;
    void restore() {
        if (exc_)
            PyErr_SetRaisedException(exc_);
        exc_ = nullptr;
    }

private:
    PyObject *exc_;
};

// Fills the record's cache from the calling interpreter's registry.
Unattached refresh_cache(ExternPyRecord *r, PyObject *state_dict) {
    PyObject *registry = extern_py_registry();
    if (!registry)
        return Unattached::shutdown;
    PyRef key = PyRef::steal(PyLong_FromVoidPtr(r));
    if (!key) {
        PyErr_Clear();
        return Unattached::no_memory;
    }
    PyObject *info = PyDict_GetItemWithError(registry, key.get());  // borrowed
    if (!info) {
        if (!PyErr_Occurred())
            return Unattached::other_interpreter;
        PyErr_Clear();
        return Unattached::no_memory;
    }
    set_cache(r, state_dict, info);
    return Unattached::none;
}

// Runs the attached Python function, with the lock held.
Unattached invoke_attached(ExternPyRecord *r, char *args, PyThreadState *ts) {
    PyObject *state_dict = state_dict_of(ts);
    if (!state_dict || r->cached_interp != state_dict) {
        Unattached why = refresh_cache(r, state_dict);
        if (why != Unattached::none)
            return why;
    }
    PendingException pending;
    general_invoke_callback(0, args, args, r->cached_info);
    pending.restore();
    return Unattached::none;
}

}  // namespace

void c_api_slot_call_python(ExternPyRecord *r, char *args) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // The thread's saved errno, looked up once for both ends of the call.
    int &saved = saved_errno;
    saved = errno;
    Unattached why = Unattached::not_yet;
    if (load_cached_interp(r)) {
        EntryLock lock;
        if (lock.enter()) {
            why = invoke_attached(r, args, lock.thread_state());
            lock.leave();
        } else {
            why = Unattached::shutdown;
        }
    }
    if (why != Unattached::none) {
        fprintf(stderr, "extern \"Python\": function %s() called, but %s.  Returning 0.\n", r->name,
                unattached_reasons[static_cast<int>(why)]);
        memset(args, 0, r->size_of_result);
    }
    errno = saved;
}

PyObject *def_extern_decorator_call(PyObject *bound, PyObject *fn) {
    PyObject *ffi, *error, *onerror;
    const char *name;
    if (!PyArg_ParseTuple(bound, "OzOO", &ffi, &name, &error, &onerror))
        return nullptr;
    PyRef fn_name;
    if (!name) {
        fn_name = PyRef::steal(PyObject_GetAttrString(fn, "__name__"));
        if (!fn_name || !(name = PyUnicode_AsUTF8(fn_name.get())))
            return nullptr;
    }
    TypeBuilder *b = &reinterpret_cast<FFIObj *>(ffi)->ffi_builder;
    int i = search_by_name(b->ctx.globals, b->ctx.count_globals, name, strlen(name));
    if (i < 0 || op_of(b->ctx.globals[i].type_op) != OP_PY_EXTERN)
        return PyErr_Format(ffi_error, "ffi.def_extern('%s'): no 'extern \"Python\"' function with this name",
                            name);
    // Tables that did not come from a compiler (an ABI-mode module's byte
    // strings) have no record behind the entry: there is nothing to attach
    // to, and nothing may be written through the address.
    auto *record = static_cast<ExternPyRecord *>(b->ctx.globals[i].address);
    if (!record)
        return PyErr_Format(ffi_error, "ffi.def_extern('%s'): the module has no record of this function", name);
    PyRef ct = PyRef::steal(
        as_object(realize_c_type_not_func(b, context_types(b), arg_of(b->ctx.globals[i].type_op))));
    if (!ct)
        return nullptr;
    PyRef info = PyRef::steal(prepare_callback_info_tuple(as_ctype(ct.get()), fn, error, onerror, 0));
    if (!info)
        return nullptr;
    PyObject *registry = extern_py_registry();
    if (!registry)
        return PyErr_NoMemory();
    PyRef key = PyRef::steal(PyLong_FromVoidPtr(record));
    if (!key || PyDict_SetItem(registry, key.get(), info.get()) < 0)
        return nullptr;
    // The next call looks the registry up again; until then it may still
    // run the function attached before.
    PyObject *old = record->cached_interp;
    __atomic_store_n(&record->cached_interp, Py_NewRef(Py_None), __ATOMIC_RELAXED);
    Py_XDECREF(old);
    return Py_NewRef(fn);
}

}  // namespace ligo
