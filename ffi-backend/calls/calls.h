// Function types and calls, as the rest of the backend sees them: call
// descriptions, calls through libffi, errno, the interpreter lock for entries
// from C, callbacks, extern "Python" functions and libraries.
#pragma once

#include "common.h"

#include "cdata/cdata.h"
#include "types/types.h"

namespace ligo {

extern PyTypeObject CLibrary_Type;  // library.cpp

// ---- extern_python.cpp ----
// The record a compiled module keeps for each extern "Python" function.
struct ExternPyRecord;
// Slot 25 of the exports table: runs the Python function attached to the
// record with the arguments in `args` (8-byte slots) and leaves the result
// at its start. Any thread, with or without the interpreter lock.
void c_api_slot_call_python(ExternPyRecord *record, char *args);
// The decorator that FFI.def_extern() returns, bound to (ffi, name or None,
// error, onerror): attaches fn in the calling interpreter and returns it.
PyObject *def_extern_decorator_call(PyObject *bound, PyObject *fn);

// ---- function.cpp ----
// The call description of a function type: one block from the object
// allocator holding libffi's prepared call interface, the layout of a call's
// exchange buffer (a pointer per argument, the result slot, the argument
// slots), then the argument offsets, the argument descriptors and the
// descriptors of the structs passed or returned by value.
struct CallDescription {
    ffi_cif cif;
    Py_ssize_t buffer_size;
    Py_ssize_t result_offset;

    Py_ssize_t *arg_offsets() { return reinterpret_cast<Py_ssize_t *>(this + 1); }
};
inline void free_call_description(CallDescription *d) { PyObject_Free(d); }
using CallDescriptionRef = native::Handle<CallDescription, free_call_description>;

// The function type of those argument types (a tuple of CTypes), result,
// variadic flag and abi, from the unique-type cache when an equal one lives.
PyObject *new_function_type(PyObject *fargs, CTypeDescrObject *fresult, int ellipsis, int fabi);
// A call description for these argument types (arrays stand for their
// pointer types), or NULL with the exception set: NotImplementedError for
// what libffi cannot pass by value.
CallDescription *fb_prepare_cif(PyObject *fargs, CTypeDescrObject *fresult, int fabi);
// The C declaration of a function with `text` where the declarator goes:
// "int(*)(int, char *)" for "(*)", "int f(int, char *)" for "f". The
// position just before the declarator's closing parenthesis goes to
// *insert when it is not NULL. False with TypeError when an argument is
// not a CType; throws std::bad_alloc.
bool fb_build_name(std::string &out, const char *text, PyObject *const *fargs, Py_ssize_t nargs,
                   CTypeDescrObject *fresult, bool ellipsis, int32_t *insert);
PyObject *b_new_function_type(PyObject *, PyObject *args);

// ---- call.cpp ----
// The call slot of every cdata type: calls the C function at a function
// pointer's address.
PyObject *cdata_call(CDataObj *cd, PyObject *args, PyObject *kwds);
// For a pointer argument that is not passed as it is: 0 when *slot was
// filled, -1 with an exception, or the byte size of the zeroed temporary
// the caller must provide, fill with fill_array_from_object() and store.
Py_ssize_t pointer_argument_size(CTypeDescrObject *ptrtype, PyObject *init, char **slot);
PyObject *b_get_errno(PyObject *, PyObject *);
PyObject *b_set_errno(PyObject *, PyObject *arg);

// ---- threads.cpp ----
// The errno of the last foreign call, one per operating-system thread. Calls
// load it into errno before the C function runs and store errno back after.
// (In the module's static TLS block: read around every call and callback, it
// must cost no __tls_get_addr look-up of its own.)
inline thread_local int saved_errno __attribute__((tls_model("initial-exec"))) = 0;
inline void errno_save_to_thread() { saved_errno = errno; }
inline void errno_restore_from_thread() { errno = saved_errno; }
// Takes the interpreter lock from any thread. A thread the interpreter has
// never seen gets a thread state that lives until the thread exits (and is
// deleted at the next such entry after that), not one per entry.
PyGILState_STATE gil_ensure();
// Whether a thread arriving from C may enter the interpreter: it holds the
// lock already, or the runtime is not finalizing. Once it is, a thread that
// asks for the lock is ended by the interpreter with pthread_exit (or meets a
// thread state the finalization already deleted), so entries from C return
// without running Python code instead. The finalizing test comes first: it
// is the one answer every callback needs.
inline bool may_enter_interpreter() { return !Py_IsFinalizing() || PyThreadState_GetUnchecked(); }
// The interpreter lock for one entry from C, taken as cheaply as the
// calling thread allows: nothing to take where the thread's state is the
// current one (it holds the lock), the thread's own state restored where it
// has one, gil_ensure() for a thread the interpreter has never seen. leave()
// gives back exactly what enter() took. There is no destructor on purpose:
// a thread ended inside Python code is unwound through its caller's frame,
// and giving the lock back then would act on a thread that no longer holds
// it.
class EntryLock {
public:
    EntryLock() = default;
    EntryLock(const EntryLock &) = delete;
    EntryLock &operator=(const EntryLock &) = delete;

    // False, with nothing taken, where may_enter_interpreter() says no.
    bool enter() {
        if ((current_ = PyThreadState_GetUnchecked()))
            return true;
        if (Py_IsFinalizing())
            return false;
        if ((restored_ = PyGILState_GetThisThreadState())) {
            PyEval_RestoreThread(restored_);
            current_ = restored_;
            return true;
        }
        ensured_ = true;
        state_ = gil_ensure();
        current_ = PyThreadState_Get();
        return true;
    }
    void leave() {
        if (restored_)
            PyEval_SaveThread();
        else if (ensured_)
            PyGILState_Release(state_);
    }

    PyThreadState *thread_state() const { return current_; }

private:
    PyThreadState *current_ = nullptr;
    PyThreadState *restored_ = nullptr;
    bool ensured_ = false;
    PyGILState_STATE state_ = PyGILState_LOCKED;
};
// The thread key, the ring of exited threads' thread states and its lock;
// made once per process.
int init_thread_support();

// ---- callback.cpp ----
// (ctype, callable, error value as bytes, onerror): what a callback runs.
// The error value is encoded for libffi's return slot when encode is set.
PyObject *prepare_callback_info_tuple(CTypeDescrObject *ct, PyObject *callable, PyObject *error,
                                      PyObject *onerror, int encode);
// The Python side of a callback: with decode set, args is libffi's array of
// argument pointers; without, a buffer of 8-byte slots holding each argument
// (or a pointer to it for structs, unions and long double).
void general_invoke_callback(int decode, char *result, char *args, PyObject *info);
// Reports the exception (the reference is taken over) as unraisable with
// "Exception ignored " and the description (its first letter lower-cased),
// the repr of obj when given and the extra text.
void _my_PyErr_WriteUnraisable(PyObject *exc, const char *description, PyObject *obj,
                               const char *extra);
PyObject *b_callback(PyObject *, PyObject *args);
// The parts of a callback's life that its cdata type's slots run.
void closure_release(CDataClosureObj *cd);
int closure_traverse(CDataClosureObj *cd, visitproc visit, void *arg);
void closure_clear(CDataClosureObj *cd);
PyObject *closure_repr(CDataClosureObj *cd);

// ---- library.cpp ----
// What load_library's arguments open: the handle, its printable name and
// whether the handle is the caller's to close. False with the exception set;
// throws std::bad_alloc before it opens anything.
struct OpenedLibrary {
    void *handle = nullptr;
    std::string name;
    bool close_on_free = false;
};
bool b_do_dlopen(PyObject *args, OpenedLibrary &out);
PyObject *b_load_library(PyObject *, PyObject *args);

// ---- testfuncs.cpp ----
PyObject *b__testfunc(PyObject *, PyObject *args);
PyObject *b__testbuff(PyObject *, PyObject *args);

}  // namespace ligo
