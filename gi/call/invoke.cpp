// The invoker: one call of an introspected C callable from Python.
#include "call/call.h"

#include <cstring>

#include "events/events.h"
#include "native/gil.h"
#include "repository/repository.h"
#include "types/types.h"

namespace gi {

// One released argument buffer per argument count 0 to 9, shared by calls
// and callbacks; used under the interpreter lock only.
namespace {
constexpr Py_ssize_t pooled_counts = 10;
void *buffer_pool[pooled_counts];
// One block holds n InvokeArg records and, behind them, n pointers for libffi. For n = 3 the
// pointers begin 3 * sizeof(InvokeArg) bytes in.
size_t buffer_size(Py_ssize_t n) { return static_cast<size_t>(n) * (sizeof(InvokeArg) + sizeof(void *)); }
}  // namespace

// Returns zero-filled memory, or null both for n = 0 and when allocation fails; the caller has to
// tell the two apart by n.
void *take_buffer(Py_ssize_t n) {
    if (n == 0)
        return nullptr;
    if (n < pooled_counts && buffer_pool[n]) {
        // The slot is emptied while the buffer is in use, so a nested call with the same argument
        // count allocates its own instead of sharing this one.
        void *buffer = std::exchange(buffer_pool[n], nullptr);
        // A pooled buffer still holds the records of its last call. Left there, its old cleanups
        // would look like work for the new one.
        memset(buffer, 0, buffer_size(n));
        return buffer;
    }
    return g_try_malloc0(buffer_size(n));
}

// The count must be the one given to take_buffer, as it selects the slot and with it the size a
// later caller relies on. When the slot is already filled, as after nested calls, the buffer is
// freed.
void give_back_buffer(void *buffer, Py_ssize_t n) {
    if (!buffer)
        return;
    if (n < pooled_counts && !buffer_pool[n])
        buffer_pool[n] = buffer;
    else
        g_free(buffer);
}

namespace {

void run_cleanup(MarshalCleanup *cleanup, bool success) {
    GDestroyNotify release = success ? cleanup->release_on_success : cleanup->release_on_failure;
    // A missing release for the outcome means nothing is to be freed in that case, for instance
    // because a wrapper took the value over. The record is reset once its release has run, so a
    // second pass cannot free the data twice.
    if (release && cleanup->data) {
        release(cleanup->data);
        *cleanup = {};
    }
}

bool has_work(const MarshalCleanup &cleanup) { return cleanup.data != nullptr; }

// Releases what the in-conversions left; a pending exception survives it.
void cleanup_in(InvokeState *state, CallableCache *plan, bool was_called) {
    // Most calls leave nothing to release: the exception state is not touched then.
    bool work = plan->return_cache && has_work(state->extra_cleanup);
    // Stops at the first record with something to release. A record with data but no release for
    // this outcome also counts, which costs no more than saving the exception.
    for (Py_ssize_t i = 0; !work && i < state->n_args; i++)
        work = has_work(state->args[i].in_cleanup);
    if (!work)
        return;
    // Takes the exception out of the interpreter state, so that releases which run Python code do
    // not start with one pending.
    PyObject *pending = PyErr_GetRaisedException();
    if (plan->return_cache)
        run_cleanup(&state->extra_cleanup, was_called);
    // Both bounds are needed: a callable that can throw has one more slot in n_args than it has
    // records in args_cache.
    for (size_t i = 0; i < plan->args_cache.size() && static_cast<Py_ssize_t>(i) < state->n_args; i++) {
        ArgCache *cache = plan->args_cache[i];
        if (cache && cache->py_arg_index >= 0 && (cache->direction & FROM_PYTHON))
            run_cleanup(&state->args[i].in_cleanup, was_called);
    }
    // Put back last, so it replaces any exception a release raised meanwhile.
    if (pending)
        PyErr_SetRaisedException(pending);
}

}  // namespace

// Releases what the conversions to Python left, and blocks allocated for the callee that no
// conversion took over. The flag selects the release for success or failure, and a pending
// exception is kept as in cleanup_in.
void arg_cleanup_out(InvokeState *state, CallableCache *plan, bool converted) {
    bool work = plan->return_cache && has_work(state->return_cleanup);
    for (Py_ssize_t i = 0; !work && i < state->n_args; i++)
        work = has_work(state->args[i].out_cleanup);
    if (!work)
        return;
    PyObject *pending = PyErr_GetRaisedException();
    if (plan->return_cache)
        run_cleanup(&state->return_cleanup, converted);
    // Goes by result_args, whose entries carry their C position; that position, not the place in
    // this list, indexes state->args.
    for (ArgCache *cache : plan->result_args)
        if (cache->c_arg_index >= 0 && cache->c_arg_index < state->n_args)
            run_cleanup(&state->args[cache->c_arg_index].out_cleanup, converted);
    if (pending)
        PyErr_SetRaisedException(pending);
}

namespace {

PyObject *takes_exactly(CallableCache *plan, Py_ssize_t nargs, Py_ssize_t nkw) {
    Py_ssize_t n = plan->n_py_args;
    // With n = 2 and three values given this reads "takes exactly 2 arguments (3 given)"; with
    // keywords present it says "2 non-keyword arguments".
    return PyErr_Format(PyExc_TypeError, "%.200s() takes exactly %zd %sargument%s (%zd given)",
                        plan->full_name, n, nkw > 0 ? "non-keyword " : "", n == 1 ? "" : "s", nargs);
}

// Finds the record for Python position i by stepping over C arguments that have none. The caller
// keeps skipped between calls and asks for rising positions, so one walk serves them all. With
// records at Python positions 0, none, 1: i = 0 matches index 0; i = 1 tries index 1, raises
// skipped to 1 and matches index 2.
ArgCache *record_of_position(CallableCache *plan, Py_ssize_t i, Py_ssize_t *skipped) {
    for (;;) {
        size_t k = static_cast<size_t>(i + *skipped);
        if (k >= plan->args_cache.size())
            return nullptr;
        ArgCache *cache = plan->args_cache[k];
        if (cache && cache->py_arg_index == i)
            return cache;
        (*skipped)++;
    }
}

// Decides two things: whether an argument may be left out, in merge_arguments, and whether None
// may go on to its converter, in marshal_in. An omitted boolean becomes FALSE through the zero
// stored for the marker.
bool omissible(ArgCache *cache) {
    if (cache->type_tag == GI_TYPE_TAG_BOOLEAN)
        return true;
    if (!cache->arg_info)
        return false;
    return gi_arg_info_may_be_null(cache->arg_info.get()) ||
           ((cache->direction & FROM_PYTHON) && gi_arg_info_is_optional(cache->arg_info.get()));
}

// Positional and keyword arguments merged into one tuple by Python position.
PyObject *merge_arguments(CallableCache *plan, PyObject *const *args, Py_ssize_t nargs,
                          PyObject *kwnames) {
    Py_ssize_t n = plan->n_py_args;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // Surplus positional values are an error unless the callable collects user data, and then just
    // when no keywords are given with them.
    if (!plan->varargs_user_data_arg) {
        if (nargs > n)
            return takes_exactly(plan, nargs, nkw);
    } else if (nkw > 0 && nargs > n) {
        return PyErr_Format(PyExc_TypeError,
                            "%.200s() cannot use variable user data arguments with keyword arguments",
                            plan->full_name);
    }
    // The slots of a new tuple are null, and the steps below read null as "not given yet". Early
    // returns may drop the tuple half filled.
    PyRef tuple = PyRef::steal(PyTuple_New(n));
    if (!tuple)
        return nullptr;
    Py_ssize_t skipped = 0;
    Py_ssize_t i = 0;
    for (; i < nargs && i < n; i++) {
        ArgCache *cache = record_of_position(plan, i, &skipped);
        if (!cache)
            return PyErr_Format(PyExc_RuntimeError, "no argument record for position %zd", i);
        PyObject *value;
        if (cache == plan->varargs_user_data_arg) {
            // The rest of the positional values go into one inner tuple. With four values and the
            // user data at position 2, it holds the values 2 and 3.
            value = PyTuple_New(nargs - i);
            if (!value)
                return nullptr;
            for (Py_ssize_t k = i; k < nargs; k++)
                PyTuple_SET_ITEM(value, k - i, Py_NewRef(args[k]));
        } else {
            value = Py_NewRef(args[i]);
        }
        PyTuple_SET_ITEM(tuple.get(), i, value);
    }
    for (Py_ssize_t k = 0; k < nkw; k++) {
        PyObject *name = PyTuple_GET_ITEM(kwnames, k);
        const char *text = PyUnicode_AsUTF8(name);
        if (!text)
            return nullptr;
        auto found = plan->args_by_name.find(text);
        if (found == plan->args_by_name.end())
            return PyErr_Format(PyExc_TypeError, "%.200s() got an unexpected keyword argument '%.400s'",
                                plan->full_name, text);
        ArgCache *cache = found->second;
        Py_ssize_t position = cache->py_arg_index;
        // A filled slot means the value was already given by position or by an earlier keyword.
        // The range test comes first, as it guards the tuple access.
        if (position < 0 || position >= n || PyTuple_GET_ITEM(tuple.get(), position))
            return PyErr_Format(PyExc_TypeError,
                                "%.200s() got multiple values for keyword argument '%.200s'",
                                plan->full_name, text);
        // Vectorcall places keyword values right after the positional ones: for f(1, b=2), nargs
        // is 1 and the value of b is args[1].
        PyObject *value = args[nargs + k];
        // User data given by keyword is wrapped in a tuple of one, the same shape the positional
        // path produces.
        PyObject *stored = cache == plan->varargs_user_data_arg ? PyTuple_Pack(1, value)
                                                                 : Py_NewRef(value);
        if (!stored)
            return nullptr;
        PyTuple_SET_ITEM(tuple.get(), position, stored);
    }
    // Continues where the positional loop stopped, with the same skipped count, and fills the
    // slots no keyword has filled.
    for (; i < n; i++) {
        ArgCache *cache = record_of_position(plan, i, &skipped);
        if (!cache)
            return PyErr_Format(PyExc_RuntimeError, "no argument record for position %zd", i);
        if (PyTuple_GET_ITEM(tuple.get(), i))
            continue;
        // User data left out becomes an empty tuple, and an omissible argument gets the marker,
        // which start_async and marshal_in recognise by identity. For any other argument the call
        // is refused.
        PyObject *value;
        if (cache == plan->varargs_user_data_arg)
            value = PyTuple_New(0);
        else if (omissible(cache))
            value = Py_NewRef(globals.missing_arg_marker);
        else
            return takes_exactly(plan, nargs, nkw);
        if (!value)
            return nullptr;
        PyTuple_SET_ITEM(tuple.get(), i, value);
    }
    return tuple.release();
}

// A block for a boxed value, from the slice allocator its wrapper returns
// it to; released that way until a conversion takes it over.
struct SliceBlock {
    gpointer block;
    gsize size;
};

// A cleanup passes one pointer, yet the slice allocator needs the size to free a block; hence the
// record with both, itself allocated by g_new and freed apart.
void free_slice_block(gpointer data) {
    auto *record = static_cast<SliceBlock *>(data);
    g_slice_free1(record->size, record->block);
    g_free(record);
}

// The contents go before the memory that holds them.
void free_gvalue_block(gpointer value) {
    unset_value(static_cast<GValue *>(value));
    g_slice_free(GValue, value);
}

// Returns zeroed storage and fills pending with how to release it. Null means the kind is neither
// struct nor union, or the size is unknown; caller_alloc turns that into an exception.
gpointer record_caller_alloc(InterfaceArgCache *cache, MarshalCleanup *pending) {
    GIBaseInfo *iface = cache->interface_info.get();
    InfoKind kind = gi_info_kind(iface);
    if (kind != InfoKind::struct_ && kind != InfoKind::union_)
        return nullptr;
    if (cache->g_type == G_TYPE_VALUE) {
        // Handled before the size lookup, and without a release for success: the conversion that
        // reads the value then answers for it.
        GValue *value = g_slice_new0(GValue);
        *pending = {value, nullptr, free_gvalue_block};
        return value;
    }
    gsize size = kind == InfoKind::union_ ? gi_union_info_get_size(iface) : gi_struct_info_get_size(iface);
    if (size == 0)
        return nullptr;
    if (g_type_is_a(cache->g_type, G_TYPE_BOXED)) {
        gpointer block = g_slice_alloc0(size);
        auto *record = g_new(SliceBlock, 1);
        *record = {block, size};
        // The wrapper takes the block: only the record goes then.
        *pending = {record, g_free, free_slice_block};
        return block;
    }
    // A type that is not boxed gets ordinary GLib heap memory, so g_free suffices and no size has
    // to be remembered.
    gpointer block = g_malloc0(size);
    // A foreign struct's module makes a value of its own from the block.
    bool foreign = kind == InfoKind::struct_ && gi_struct_info_is_foreign(iface);
    *pending = {block, foreign ? g_free : nullptr, g_free};
    return block;
}

// Out storage the binding allocates for the callee to fill, once every
// in-argument is converted (a buffer's size may be one of them).
bool caller_alloc(FunctionCache *plan, InvokeState *state, ArgCache *cache, size_t slot) {
    InvokeArg *arg = &state->args[slot];
    MarshalCleanup pending{};
    gpointer block = nullptr;
    if (cache->type_tag == GI_TYPE_TAG_INTERFACE)
        block = record_caller_alloc(static_cast<InterfaceArgCache *>(cache), &pending);
    else if (cache->type_tag == GI_TYPE_TAG_ARRAY)
        block = array_caller_alloc(static_cast<ArrayArgCache *>(cache), plan, state, &pending);
    // An exception set by the allocation is more precise and is kept; the general message is for a
    // null that came without one.
    if (!block) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_TypeError, "Could not caller allocate argument %zd of callable %s",
                         static_cast<Py_ssize_t>(slot), plan->full_name);
        return false;
    }
    arg->arg_value.v_pointer = block;
    // From here on the block is released by arg_cleanup_out if the call fails, until convert_out
    // takes the record over.
    arg->out_cleanup = pending;
    return true;
}

// An asynchronous call whose callback Python left out gets an Async that its
// completion fills; a failure to make one leaves a call without it.
void start_async(FunctionCache *plan, InvokeState *state) {
    if (!plan->async_finish || !plan->async_callback_arg)
        return;
    // Just a callback that was left out starts an Async; an explicit None or a callable leaves the
    // call an ordinary one.
    Py_ssize_t callback = plan->async_callback_arg->py_arg_index;
    if (callback < 0 || callback >= state->n_py_in_args ||
        PyTuple_GET_ITEM(state->py_in_args, callback) != globals.missing_arg_marker)
        return;
    // A cancellable the caller supplied is handed to the Async. None and an omitted one are passed
    // as null.
    PyObject *cancellable = nullptr;
    Py_ssize_t index = plan->async_cancellable_arg ? plan->async_cancellable_arg->py_arg_index : -1;
    if (index >= 0 && index < state->n_py_in_args) {
        PyObject *given = PyTuple_GET_ITEM(state->py_in_args, index);
        if (given != Py_None && given != globals.missing_arg_marker)
            cancellable = given;
    }
    state->py_async = async_new(plan->async_finish, cancellable);
    if (!state->py_async)
        PyErr_Clear();
}

// Fills the libffi vector in two passes: first the values from Python in C order, then the storage
// for out arguments. On failure it just returns false, and CallScope releases what was converted
// so far.
bool marshal_in(FunctionCache *plan, InvokeState *state) {
    for (size_t i = 0; i < plan->args_cache.size(); i++) {
        ArgCache *cache = plan->args_cache[i];
        InvokeArg *arg = &state->args[i];
        PyObject *value = nullptr;
        int direction = cache->direction;
        // An in-out argument in this role has no Python value of its own, so it takes the path of
        // an out argument.
        if (direction == BIDIRECTIONAL && cache->arg_role == ROLE_AUX)
            direction = TO_PYTHON;
        if (direction == FROM_PYTHON) {
            // libffi wants the address of each argument, so a plain input passes the address of
            // the value itself.
            state->ffi_args[i] = &arg->arg_value;
            // Takes the user data found in the state when the loop gets here, so whatever sets it
            // has to run earlier.
            if (cache->arg_role == ROLE_CLOSURE_DATA) {
                arg->arg_value.v_pointer = state->user_data;
                continue;
            }
            // Arguments in other roles have no Python value either. Their slot stays zero unless
            // another argument's conversion, which receives the state, writes it.
            if (cache->arg_role != ROLE_PLAIN)
                continue;
            value = PyTuple_GET_ITEM(state->py_in_args, cache->py_arg_index);
        } else {
            // An out parameter is itself a pointer: libffi is given the address of arg_pointer,
            // and the callee receives arg_pointer, which leads to arg_value, and writes there.
            arg->arg_pointer = &arg->arg_value;
            state->ffi_args[i] = &arg->arg_pointer;
            // Every caller-allocated argument goes through caller_alloc, which
            // refuses the ones it cannot size (a string buffer, say) instead of
            // letting the callee write into storage meant for a pointer.
            if (is_caller_allocated(cache))
                state->ffi_args[i] = &arg->arg_value;
            if (direction == TO_PYTHON)
                continue;
            value = PyTuple_GET_ITEM(state->py_in_args, cache->py_arg_index);
        }
        // In an asynchronous call the omitted cancellable is replaced by the one of the Async, and
        // the omitted callback passes the marker itself on to its converter. Other omitted
        // arguments become zero, which reads as NULL, 0 or FALSE.
        if (value == globals.missing_arg_marker) {
            if (state->py_async && cache->async_role == ASYNC_CANCELLABLE) {
                value = async_cancellable(state->py_async);
            } else if (!state->py_async || cache->async_role != ASYNC_CALLBACK) {
                arg->arg_value.v_uint64 = 0;
                continue;
            }
        }
        if (!cache->from_py || cache->arg_role == ROLE_AUX)
            continue;
        if (value == Py_None && !omissible(cache)) {
            PyErr_Format(PyExc_TypeError, "Argument %zd does not allow None as a value",
                         static_cast<Py_ssize_t>(i));
            return false;
        }
        MarshalCleanup cleanup{};
        bool ok = cache->from_py(state, plan, cache, value, &arg->arg_value, &cleanup);
        // Stored before the result is tested, so what a failed conversion left behind is still
        // found and released by cleanup_in.
        arg->in_cleanup = cleanup;
        if (!ok)
            return false;
    }
    for (size_t i = 0; i < plan->args_cache.size(); i++) {
        ArgCache *cache = plan->args_cache[i];
        if (cache->direction == TO_PYTHON && is_caller_allocated(cache) && !caller_alloc(plan, state, cache, i))
            return false;
    }
    return true;
}

PyObject *convert_out(FunctionCache *plan, InvokeState *state, ArgCache *cache) {
    MarshalCleanup cleanup{};
    InvokeArg *arg = &state->args[cache->c_arg_index];
    // A caller-allocated block passes to its conversion, which releases it
    // or hands it to the value it makes; what is left of it goes after.
    MarshalCleanup block = std::exchange(arg->out_cleanup, MarshalCleanup{});
    // arg_pointer was set in marshal_in and leads to arg_value, where the callee wrote its result.
    PyObject *result = cache->to_py(state, plan, cache, static_cast<GIArgument *>(arg->arg_pointer),
                                    &cleanup);
    // Recorded even when the conversion failed; arg_cleanup_out later releases it for the outcome
    // of the call as a whole.
    arg->out_cleanup = cleanup;
    if (block.data && block.release_on_success)
        block.release_on_success(block.data);
    return result;
}

// What keeps a string argument alive for a value that reads it: the Python
// object given and the release its conversion recorded, run when the value's
// wrapper goes.
struct ViewedString {
    PyObject *object;
    MarshalCleanup cleanup;
};
// The name is checked when the pointer is taken from the capsule, so creation and release must use
// the same one.
constexpr const char viewed_string_capsule[] = "gi._gi.viewed_string";

// The conversion's data is released before the object's reference, because that data may refer to
// memory the object holds.
void release_viewed_string(PyObject *capsule) {
    auto *held = static_cast<ViewedString *>(PyCapsule_GetPointer(capsule, viewed_string_capsule));
    if (held->cleanup.data && held->cleanup.release_on_success)
        held->cleanup.release_on_success(held->cleanup.data);
    Py_DECREF(held->object);
    delete held;
}

// Hands what the viewed string's conversion made over to the view's wrapper
// instead of releasing it when the call returns.
bool keep_viewed_string(FunctionCache *plan, InvokeState *state, PyObject *view) {
    // None has no wrapper to hang the string on. The cleanup record stays with the argument and is
    // released at the end of the call as usual.
    if (view == Py_None)
        return true;
    ArgCache *string = plan->viewed_string;
    InvokeArg *arg = &state->args[string->c_arg_index];
    auto *held = new ViewedString{Py_NewRef(PyTuple_GET_ITEM(state->py_in_args, string->py_arg_index)),
                                  arg->in_cleanup};
    PyRef capsule = PyRef::steal(PyCapsule_New(held, viewed_string_capsule, release_viewed_string));
    // The argument still owns its cleanup at this point, so just the holder and its reference are
    // undone here; the call's own cleanup releases the rest.
    if (!capsule) {
        Py_DECREF(held->object);
        delete held;
        return false;
    }
    // The capsule is now the owner, and clearing the record keeps cleanup_in from releasing the
    // data as well. If setting the attribute then fails, dropping the capsule releases it.
    arg->in_cleanup = {};
    return PyObject_SetAttr(view, names::viewed_string, capsule.get()) == 0;
}

PyObject *convert_result_arg(FunctionCache *plan, InvokeState *state, ArgCache *cache) {
    PyRef value = PyRef::steal(convert_out(plan, state, cache));
    // If the string cannot be attached, the view is dropped and the conversion fails, since the
    // view would otherwise outlive the text it reads.
    if (value && cache == plan->string_view && !keep_viewed_string(plan, state, value.get()))
        return nullptr;
    return value.release();
}

// What one call holds until it returns, given back on every path out of it:
// the argument buffer, the merged arguments and the Async and, once the
// arguments are being converted, what the conversions left to release, for
// the case the call reached (C called or not, results converted or not).
// It is made once the recursion guard is entered, and leaves the guard last.
class CallScope {
public:
    CallScope(CallableCache *plan, InvokeState *state) noexcept : plan_(plan), state_(state) {}
    CallScope(const CallScope &) = delete;
    CallScope &operator=(const CallScope &) = delete;
    ~CallScope() {
        // The cleanup records lie in the argument buffer, so they are run before the buffer is
        // given back. The merged arguments go later still, since converted values may borrow from
        // those Python objects.
        if (converting_) {
            cleanup_in(state_, plan_, called_);
            arg_cleanup_out(state_, plan_, converted_);
        }
        give_back_buffer(buffer_, state_->n_args);
        Py_CLEAR(state_->py_in_args);
        Py_CLEAR(state_->py_async);
        Py_LeaveRecursiveCall();
    }

    // The per-argument records and the libffi argument vector, zero-filled.
    bool take_arguments() noexcept {
        buffer_ = take_buffer(state_->n_args);
        // A null buffer is an error just when there are arguments; a callable without any works
        // with none.
        if (!buffer_ && state_->n_args > 0) {
            PyErr_NoMemory();
            return false;
        }
        state_->args = static_cast<InvokeArg *>(buffer_);
        state_->ffi_args = reinterpret_cast<void **>(
            static_cast<char *>(buffer_) + static_cast<size_t>(state_->n_args) * sizeof(InvokeArg));
        // Set once state->args is valid. Before that, the destructor must not walk the records, as
        // on a failed merge of the arguments.
        converting_ = true;
        return true;
    }
    void called() noexcept { called_ = true; }
    void converted() noexcept { converted_ = true; }

private:
    CallableCache *plan_;
    InvokeState *state_;
    void *buffer_ = nullptr;
    // Two outcomes are kept apart: called_ selects the releases of the inputs, converted_ those of
    // the return value and out arguments.
    bool converting_ = false, called_ = false, converted_ = false;
};

// The value of a finished call: the Async of an awaitable one, the return
// value, one out value, or a tuple of them all.
PyObject *call_result(FunctionCache *plan, InvokeState *state, PyRef py_return) {
    // The results arrive through the finish function later, so the out arguments of this call are
    // not converted.
    if (state->py_async)
        return Py_NewRef(state->py_async);
    Py_ssize_t n_out = static_cast<Py_ssize_t>(plan->result_args.size());
    // None stands for a callable that returns nothing as well as for a return value the plan
    // skips.
    if (n_out == 0)
        return py_return ? py_return.release() : Py_NewRef(Py_None);
    // A single out value without a return value is handed back bare, not as a tuple of one.
    if (n_out == 1 && !plan->has_return_value)
        return convert_result_arg(plan, state, plan->result_args[0]);
    Py_ssize_t size = n_out + (plan->has_return_value ? 1 : 0);
    PyRef out = PyRef::steal(
        plan->result_tuple_type
            ? resulttuple_new(reinterpret_cast<PyTypeObject *>(plan->result_tuple_type), size)
            : PyTuple_New(size));
    if (!out)
        return nullptr;
    // The return value takes index 0 and the out values follow: a return value and two outs make a
    // tuple of three, with the outs at 1 and 2.
    Py_ssize_t k = 0;
    if (plan->has_return_value)
        PyTuple_SET_ITEM(out.get(), k++, py_return.release());
    for (ArgCache *cache : plan->result_args) {
        PyObject *item = convert_result_arg(plan, state, cache);
        // Dropping the half-filled tuple releases the items already placed in it.
        if (!item)
            return nullptr;
        PyTuple_SET_ITEM(out.get(), k++, item);
    }
    return out.release();
}

PyObject *invoke_c_callable(FunctionCache *plan, InvokeState *state, PyObject *const *args,
                            size_t nargsf, PyObject *kwnames) {
    // A refused entry returns before the scope exists, so the guard is not left without having
    // been entered.
    if (Py_EnterRecursiveCall(" while calling a GICallable"))
        return nullptr;
    bool throws = plan->can_throw;
    // A callable that can throw takes a trailing GError pointer that has no record in the plan:
    // three records then give n_args = 4, with the error in slot 3.
    state->n_args = static_cast<Py_ssize_t>(plan->args_cache.size()) + (throws ? 1 : 0);
    // An address already in the state wins; vfunc_invoke puts the implementor's function there.
    if (!state->function_ptr)
        state->function_ptr = plan->invoker.native_address;
    CallScope scope(plan, state);

    state->py_in_args = merge_arguments(plan, args, PyVectorcall_NARGS(nargsf), kwnames);
    if (!state->py_in_args)
        return nullptr;
    state->n_py_in_args = PyTuple_GET_SIZE(state->py_in_args);
    // Must come before marshal_in, which looks at py_async to decide what an omitted callback or
    // cancellable becomes.
    start_async(plan, state);
    if (!scope.take_arguments())
        return nullptr;
    state->error = nullptr;
    if (throws) {
        InvokeArg *last = &state->args[state->n_args - 1];
        // The callee receives the address of state->error, and libffi the address of the pointer
        // that holds it.
        last->arg_pointer = &state->error;
        state->ffi_args[state->n_args - 1] = &last->arg_pointer;
    }
    if (!marshal_in(plan, state))
        return nullptr;

    GIFFIReturnValue ffi_return{};
    {
        // The order of these two matters: locals are destroyed in reverse, so the interpreter lock
        // is taken back before checked is destroyed.
        ErrorCheckedCall checked;
        native::GilRelease unlocked;
        ffi_call(&plan->invoker.cif, FFI_FN(state->function_ptr), &ffi_return, state->ffi_args);
    }
    // Noted before any error is looked at: once C has run, the inputs are released as for a
    // completed call, even if it reported an error.
    scope.called();
    // A log message that a warnings filter turned into an exception while
    // the callee ran is that exception's failure, not a result.
    if (PyErr_Occurred())
        g_clear_error(&state->error);
    // The GError becomes a Python exception. Out values are not converted, and their cleanups take
    // the failure path.
    if (state->error) {
        error_check(&state->error);
        return nullptr;
    }
    if (PyErr_Occurred())
        return nullptr;  // only the binding's own out buffers are released
    PyRef py_return;
    if (plan->return_cache) {
        // libffi widens small integer results to a full register-sized slot, so the value is first
        // extracted according to its type tag.
        gi_type_tag_extract_ffi_return_value(plan->return_tag, plan->return_interface, &ffi_return,
                                             &state->return_arg);
        if (!plan->skip_return) {
            py_return = PyRef::steal(plan->return_cache->to_py(
                state, plan, plan->return_cache, &state->return_arg, &state->return_cleanup));
            if (!py_return)
                return nullptr;
        }
    }
    PyObject *result = call_result(plan, state, std::move(py_return));
    // Without this mark, a failed out conversion makes the return value and the remaining out
    // arguments take their failure releases.
    if (result)
        scope.converted();
    return result;
}

}  // namespace

PyObject *function_invoke(FunctionCache *plan, InvokeState *state, PyObject *const *args,
                          size_t nargsf, PyObject *kwnames) {
    return invoke_c_callable(plan, state, args, nargsf, kwnames);
}

PyObject *constructor_invoke(FunctionCache *plan, InvokeState *state, PyObject *const *args,
                             size_t nargsf, PyObject *kwnames) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs == 0 || !args[0])
        return PyErr_Format(PyExc_TypeError,
                            "Constructors require the class to be passed in as an argument, No "
                            "arguments passed to the %s constructor.",
                            plan->full_name);
    // Drops the class from the front. Keyword values still line up, because the pointer moves by
    // one and the count falls by one. The new count carries no vectorcall offset flag.
    PyObject *result = invoke_c_callable(plan, state, args + 1, static_cast<size_t>(nargs - 1), kwnames);
    if (result && !plan->skip_return) {
        // The new object is the result itself or, when there are out values, the first item of the
        // tuple, so both places are checked for None. A skipped return value says nothing about
        // NULL and is left alone.
        bool null = result == Py_None ||
                    (PyTuple_Check(result) && PyTuple_GET_SIZE(result) > 0 &&
                     PyTuple_GET_ITEM(result, 0) == Py_None);
        if (null) {
            Py_DECREF(result);
            PyErr_SetString(PyExc_TypeError, "constructor returned NULL");
            return nullptr;
        }
    }
    return result;
}

// Expects the implementor's type first and the instance after it. The type picks the function
// address and is then dropped; the rest is an ordinary call.
PyObject *vfunc_invoke(FunctionCache *plan, InvokeState *state, PyObject *const *args,
                       size_t nargsf, PyObject *kwnames) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs == 0 || !args[0])
        return PyErr_Format(PyExc_TypeError, "need the GType of the implementor class");
    GType implementor = gtype_from_pyobject(args[0], true);
    if (!implementor)
        return nullptr;
    // The address is read from the implementor's class structure: a type
    // without a class, or one that does not derive from the declaring type,
    // would have the library read a table that is not there.
    GIBaseInfo *container = gi_base_info_get_container(plan->info.get());
    // Without a container, or with one that has no GType, the derivation test is skipped and just
    // the demand for a classed type remains.
    GType declaring = container ? gi_registered_type_info_get_g_type(container) : G_TYPE_INVALID;
    if (!G_TYPE_IS_CLASSED(implementor) ||
        (declaring != G_TYPE_INVALID && declaring != G_TYPE_NONE && !g_type_is_a(implementor, declaring)))
        return PyErr_Format(PyExc_TypeError, "%s is not an implementor of %s", g_type_name(implementor),
                            declaring ? g_type_name(declaring) : "the virtual function's type");
    // The implementation found for the implementor is called on the instance:
    // an instance of an unrelated type would run code meant for another layout.
    if (nargs > 1 && PyObject_TypeCheck(args[1], &GObjectType)) {
        GObject *obj = reinterpret_cast<GObjectObject *>(args[1])->obj;
        // A wrapper without an object passes this test, as it has no type to compare.
        if (obj && !g_type_is_a(G_OBJECT_TYPE(obj), implementor))
            return PyErr_Format(PyExc_TypeError, "%s is not an instance of the implementor %s",
                                G_OBJECT_TYPE_NAME(obj), g_type_name(implementor));
    }
    GError *error = nullptr;
    gpointer address = gi_vfunc_info_get_address(plan->info.get(), implementor, &error);
    if (error) {
        error_check(&error);
        return nullptr;
    }
    if (!address)
        return PyErr_Format(PyExc_RuntimeError, "%s has no implementation for %s", plan->full_name,
                            g_type_name(implementor));
    // Kept in the state, which lasts for one call, and not in the plan: the next call may name
    // another implementor with another address.
    state->function_ptr = address;
    return invoke_c_callable(plan, state, args + 1, static_cast<size_t>(nargs - 1), kwnames);
}

// ---- The entries of callable info objects ---------------------------------------------

namespace {

// Compares the __name__ of the class passed first with the name of the constructor's container. A
// class MyButton is refused by a constructor of Button, which would create a Button and not the
// subclass. Without a container no name is compared.
bool constructor_check(CallableInfoObject *self, PyObject *const *args, size_t nargsf) {
    GIBaseInfo *container = gi_base_info_get_container(self->base.info.get());
    if (PyVectorcall_NARGS(nargsf) == 0 || !args[0]) {
        PyErr_BadArgument();
        return false;
    }
    PyRef name = PyRef::steal(PyObject_GetAttr(args[0], names::name));
    if (!name)
        return false;
    if (!PyUnicode_Check(name.get())) {
        PyErr_SetString(PyExc_TypeError, "cls.__name__ attribute is not a string");
        return false;
    }
    const char *text = PyUnicode_AsUTF8(name.get());
    if (!text)
        return false;
    const char *expected = container ? info_safe_name(container) : nullptr;
    if (expected && strcmp(text, expected) != 0) {
        PyErr_Format(PyExc_TypeError, "%s constructor cannot be used to create instances of a subclass %s",
                     expected, text);
        return false;
    }
    return true;
}

PyObject *call_with_plan(CallableInfoObject *self, PyObject *const *args, size_t nargsf,
                         PyObject *kwnames) {
    auto *plan = static_cast<FunctionCache *>(callable_info_get_cache(self));
    if (!plan)
        return nullptr;
    // Zeroing matters: a null function_ptr makes the invoker use the plan's own address, and null
    // object members are skipped when CallScope clears them.
    InvokeState state{};
    // The plan carries its own entry, such as constructor_invoke, so this one path serves the
    // different sorts of callable.
    return plan->invoke(plan, &state, args, nargsf, kwnames);
}

}  // namespace

PyObject *function_info_vectorcall(PyObject *object, PyObject *const *args, size_t nargsf,
                                   PyObject *kwnames) {
    auto *self = reinterpret_cast<CallableInfoObject *>(object);
    return native::guarded([&]() -> PyObject * {
        // A built plan knows whether the info is a constructor.
        bool constructor = self->cache ? static_cast<FunctionCache *>(self->cache)->invoke == constructor_invoke
                                       : (gi_function_info_get_flags(self->base.info.get()) & GI_FUNCTION_IS_CONSTRUCTOR) != 0;
        // Runs before the plan is built or used, so a wrong class is refused without any argument
        // being converted.
        if (constructor && !constructor_check(self, args, nargsf))
            return nullptr;
        return call_with_plan(self, args, nargsf, kwnames);
    });
}

PyObject *callable_info_vectorcall(PyObject *object, PyObject *const *args, size_t nargsf,
                                   PyObject *kwnames) {
    auto *self = reinterpret_cast<CallableInfoObject *>(object);
    return native::guarded([&]() -> PyObject * { return call_with_plan(self, args, nargsf, kwnames); });
}

// ---- Set-up ----------------------------------------------------------------

bool setup_call(Exports &exports) {
    // An ordinary empty list used for its identity alone: a caller's own empty list is a different
    // object and is never mistaken for an omitted argument.
    globals.missing_arg_marker = PyList_New(0);
    if (!globals.missing_arg_marker)
        return false;
    Py_SET_TYPE(&CCallbackType, &PyType_Type);
    return exports.add_type("CCallback", &CCallbackType) && exports.add_type("ResultTuple", &ResultTupleType);
}

}  // namespace gi
