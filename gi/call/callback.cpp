// Callback arguments: Python callables handed to C as libffi closures, the
// handler through which C calls them, and gi.CCallback, a C function pointer
// handed to Python.
#include "call/call.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "events/events.h"
#include "native/gil.h"
#include "types/types.h"

namespace gi {

namespace {

// How a value of one argument sits in C's storage and in libffi's return
// word, read once from its type when the plan is built.
struct ValueLayout {
    enum Kind : unsigned char { integral, floating, in_place } kind = integral;
    unsigned char width = 8;  // bytes of an integral or floating value
    bool is_signed = false;   // integral values narrower than the return word widen by it
    bool through_storage = false;  // an out or in-out argument: C passes where it lives
    unsigned size = 0;        // bytes of a struct held in place
};

// A callback type's closure plan with what the handler reads of it on every
// call, worked out once: the layouts of its values and the arguments Python
// sees. It is shared by the argument record that made it and every closure
// made from that record: a notified closure may outlive the plan of the
// function it was passed to (an info object dropped while C keeps the
// callback). Its holders are counted under the lock; the last releases it.
struct ClosurePlan {
    FunctionCache *plan = nullptr;
    std::vector<ValueLayout> args;
    ValueLayout ret;
    // C indices of the values Python sees, in order; user_data_items where
    // the user data's items go.
    std::vector<Py_ssize_t> python_args;
    Py_ssize_t n_args = 0;        // C arguments, the error location of one that can throw included
    bool can_throw = false;
    bool has_user_data = false;
    bool has_return = false;      // a return value to write back
    bool has_out = false;         // out or in-out arguments to write back
    unsigned holders = 1;
    ClosurePlan() = default;
    ClosurePlan(const ClosurePlan &) = delete;
    ClosurePlan &operator=(const ClosurePlan &) = delete;
    ~ClosurePlan() {
        if (plan)
            callable_cache_free(plan);
    }
};
constexpr Py_ssize_t user_data_items = -1;

ClosurePlan *hold(ClosurePlan *plan) {
    plan->holders++;
    return plan;
}

void let_go(ClosurePlan *plan) {
    if (plan && --plan->holders == 0)
        delete plan;
}

struct CallbackArgCache : ArgCache {
    unsigned user_data_index;
    bool has_user_data;
    unsigned destroy_notify_index;
    bool has_destroy_notify;
    GIScopeType scope;
    InfoRef interface_info;
    ClosurePlan *closure_cache;
};

// One Python callable called from C.
struct CClosure {
    InfoRef info;
    PyObject *function;   // nullptr once an ASYNC closure has run
    ffi_closure *closure;
    ffi_cif cif;
    GIScopeType scope;
    PyObject *user_data;  // a tuple or nullptr
    ClosurePlan *cache;   // one of its holders
};

// gi.CCallback: a C function pointer handed to Python, callable through its
// callback info; the plan is built on the first call. The info holder is
// made in place when the record is, and destroyed by the deallocator.
struct CCallbackObject {
    PyObject_HEAD
    void (*callback)();
    InfoRef info;
    gpointer user_data;
    GIScopeType scope;
    gpointer destroy_notify;  // stored only
    FunctionCache *cache;
    vectorcallfunc vectorcall;
};

PyObject *ccallback_vectorcall(PyObject *object, PyObject *const *args, size_t nargsf, PyObject *kwnames);

// Closures of scope ASYNC that have run once, freed when the next callback
// argument is converted. Touched under the interpreter lock only.
GSList *pending_async_closures = nullptr;

void callback_destroy(ArgCache *record) {
    auto *cache = static_cast<CallbackArgCache *>(record);
    let_go(cache->closure_cache);
    delete cache;
}

void closure_free(gpointer data) {
    auto *closure = static_cast<CClosure *>(data);
    if (closure->closure)
        gi_callable_info_destroy_closure(closure->info.get(), closure->closure);
    closure->info.reset();
    // Once the interpreter is going, the callable, the user data and the
    // plan stay where they are: without the lock they cannot be dropped.
    if (python_alive()) {
        native::CallbackEntry entry(native::OnError::unraisable);
        Py_CLEAR(closure->function);
        Py_CLEAR(closure->user_data);
        let_go(closure->cache);
    }
    delete closure;
}

void free_pending_async_closures() {
    GSList *list = std::exchange(pending_async_closures, nullptr);
    g_slist_free_full(list, closure_free);
}

void noop_destroy_notify(gpointer) {}

// ---- Reading and writing C values by their type -----------------------------------------

ValueLayout integral(unsigned char width, bool is_signed) {
    return {ValueLayout::integral, width, is_signed, false, 0};
}

ValueLayout layout_of(ArgCache *cache) {
    switch (cache->type_tag) {
    case GI_TYPE_TAG_INT8: return integral(1, true);
    case GI_TYPE_TAG_UINT8: return integral(1, false);
    case GI_TYPE_TAG_INT16: return integral(2, true);
    case GI_TYPE_TAG_UINT16: return integral(2, false);
    case GI_TYPE_TAG_BOOLEAN: case GI_TYPE_TAG_INT32: return integral(4, true);
    case GI_TYPE_TAG_UINT32: case GI_TYPE_TAG_UNICHAR: return integral(4, false);
    case GI_TYPE_TAG_FLOAT: return {ValueLayout::floating, sizeof(float), true, false, 0};
    case GI_TYPE_TAG_DOUBLE: return {ValueLayout::floating, sizeof(double), true, false, 0};
    case GI_TYPE_TAG_INTERFACE: break;
    default: return integral(8, false);
    }
    if (!cache->type_info)
        return integral(8, false);
    InfoRef iface = InfoRef::steal(gi_type_info_get_interface(cache->type_info.get()));
    InfoKind kind = gi_info_kind(iface.get());
    if ((kind == InfoKind::enum_ || kind == InfoKind::flags) && !cache->is_pointer)
        return integral(4, kind == InfoKind::enum_);
    // A struct passed by value, or one the caller allocated for an out
    // value: the storage is the struct itself, filled with a copy.
    bool record = kind == InfoKind::struct_ || kind == InfoKind::union_;
    if (record && (!cache->is_pointer || is_caller_allocated(cache))) {
        size_t size = kind == InfoKind::union_ ? gi_union_info_get_size(iface.get())
                                               : gi_struct_info_get_size(iface.get());
        return {ValueLayout::in_place, 0, false, false, static_cast<unsigned>(size)};
    }
    return integral(8, false);
}

// A value of one of the widths C values have, each copy of a size known to
// the compiler (a copy of a variable size is a string move).
void copy_width(void *to, const void *from, unsigned width) {
    switch (width) {
    case 1: memcpy(to, from, 1); break;
    case 2: memcpy(to, from, 2); break;
    case 4: memcpy(to, from, 4); break;
    default: memcpy(to, from, 8); break;
    }
}

// Reads one C argument: a value of its width, or the address of a struct
// held in place.
void read_value(GIArgument *out, const void *source, const ValueLayout &layout) {
    if (layout.kind == ValueLayout::in_place)
        out->v_pointer = const_cast<void *>(source);
    else
        copy_width(out, source, layout.width);
}

// Writes a return value into libffi's return word: libffi wants integral
// results narrower than the word widened to all of it, by their signedness.
void assign_retval(void *result, const GIArgument *value, const ValueLayout &layout) {
    if (!result)
        return;
    if (layout.kind != ValueLayout::integral || layout.width == 8) {
        copy_width(result, value, layout.kind == ValueLayout::floating ? layout.width : 8);
        return;
    }
    auto *word = static_cast<ffi_arg *>(result);
    auto *signed_word = static_cast<ffi_sarg *>(result);
    switch (layout.width) {
    case 1: layout.is_signed ? void(*signed_word = value->v_int8) : void(*word = value->v_uint8); break;
    case 2: layout.is_signed ? void(*signed_word = value->v_int16) : void(*word = value->v_uint16); break;
    default: layout.is_signed ? void(*signed_word = value->v_int32) : void(*word = value->v_uint32); break;
    }
}

// Writes an out value into the caller's storage.
void assign_out_argument(void *storage, const GIArgument *value, const ValueLayout &layout) {
    if (layout.kind != ValueLayout::in_place)
        copy_width(storage, value, layout.width);
    else if (value->v_pointer && layout.size > 0)
        memcpy(storage, value->v_pointer, layout.size);
}

void zero_out_argument(void *storage, const ValueLayout &layout) {
    static const GIArgument zero{};
    if (layout.kind != ValueLayout::in_place)  // a struct held in place is left as it is
        copy_width(storage, &zero, layout.width);
}

// libffi's return buffer holds a zero until a value is written: every path
// out of the handler, early ones included, leaves C a defined result.
void zero_result(ffi_cif *cif, void *result) {
    if (!result || !cif->rtype || cif->rtype->type == FFI_TYPE_VOID)
        return;
    size_t size = cif->rtype->size;
    switch (cif->rtype->type) {
    case FFI_TYPE_FLOAT: case FFI_TYPE_DOUBLE: case FFI_TYPE_LONGDOUBLE: case FFI_TYPE_STRUCT:
        break;
    default:
        size = std::max(size, sizeof(ffi_arg));
        break;
    }
    memset(result, 0, size);
}

// ---- The handler --------------------------------------------------------------------------

// Zeroes the return value and the out values after a failure, and hands a
// pending GLib.Error to a callback that can throw.
void clear_retvals(InvokeState *state, const ClosurePlan &closure_plan, void *result) {
    FunctionCache *plan = closure_plan.plan;
    if (closure_plan.has_return) {
        GIArgument zero{};
        assign_retval(result, &zero, closure_plan.ret);
    }
    for (size_t i = 0; i < plan->args_cache.size(); i++) {
        if ((plan->args_cache[i]->direction & FROM_PYTHON) && state->args[i].arg_pointer)
            zero_out_argument(state->args[i].arg_pointer, closure_plan.args[i]);
    }
    if (closure_plan.can_throw) {
        auto *error_location = static_cast<GError **>(state->args[state->n_args - 1].arg_value.v_pointer);
        if (error_location)
            take_pending_exception_as_gerror(error_location);
    }
}

// The C arguments into the records, through the caller's storage for out
// and in-out arguments.
void read_arguments(InvokeState *state, const ClosurePlan &closure_plan, void **ffi_args) {
    size_t n = closure_plan.args.size();
    for (size_t k = 0; k < n; k++) {
        InvokeArg *arg = &state->args[k];
        const void *source = ffi_args[k];
        if (closure_plan.args[k].through_storage) {
            void *storage = *static_cast<void *const *>(source);
            arg->arg_value.v_pointer = storage;
            if (!storage)
                continue;
            arg->arg_pointer = storage;
            source = storage;
        }
        read_value(&arg->arg_value, source, closure_plan.args[k]);
    }
    if (closure_plan.can_throw)
        memcpy(&state->args[n].arg_value.v_pointer, ffi_args[n], sizeof(gpointer));
}

// The values of one call of the Python callable, in a vector the callable
// may prepend to (Py_VECTORCALL_ARGUMENTS_OFFSET): on the stack for the
// usual few, owned until the call is over.
class CallArguments {
public:
    CallArguments() = default;
    CallArguments(const CallArguments &) = delete;
    CallArguments &operator=(const CallArguments &) = delete;
    ~CallArguments() {
        for (Py_ssize_t i = 0; i < n_; i++)
            Py_DECREF(values_[i + 1]);
    }
    bool reserve(Py_ssize_t n) {
        if (n + 1 > static_cast<Py_ssize_t>(std::size(stack_))) {
            heap_.resize(static_cast<size_t>(n + 1));
            values_ = heap_.data();
        }
        return true;
    }
    void add(PyObject *value) { values_[1 + n_++] = value; }  // steals value
    PyObject *call(PyObject *function) {
        return PyObject_Vectorcall(function, values_ + 1, static_cast<size_t>(n_) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   nullptr);
    }

private:
    PyObject *stack_[9];
    std::vector<PyObject *> heap_;
    PyObject **values_ = stack_;
    Py_ssize_t n_ = 0;
};

// The Python arguments: the C values Python sees, with the user data's items
// in the place of the user-data argument (None for none).
bool python_arguments(InvokeState *state, const ClosurePlan &closure_plan, PyObject *user_data,
                      CallArguments *out, bool *left_cleanup) {
    FunctionCache *plan = closure_plan.plan;
    if (user_data && !PyTuple_Check(user_data)) {
        PyErr_SetString(PyExc_TypeError, "expected tuple for callback user_data");
        return false;
    }
    Py_ssize_t count = static_cast<Py_ssize_t>(closure_plan.python_args.size());
    if (closure_plan.has_user_data && user_data)
        count += PyTuple_GET_SIZE(user_data) - 1;
    if (!native::guarded([&] { return out->reserve(count); }))
        return false;
    for (Py_ssize_t i : closure_plan.python_args) {
        if (i == user_data_items) {
            if (!user_data) {
                out->add(Py_NewRef(Py_None));
                continue;
            }
            for (Py_ssize_t u = 0; u < PyTuple_GET_SIZE(user_data); u++)
                out->add(Py_NewRef(PyTuple_GET_ITEM(user_data, u)));
            continue;
        }
        ArgCache *cache = plan->args_cache[static_cast<size_t>(i)];
        MarshalCleanup cleanup{};
        PyObject *value = cache->to_py(state, plan, cache, &state->args[i].arg_value, &cleanup);
        if (cleanup.data) {
            state->args[i].out_cleanup = cleanup;
            *left_cleanup = true;
        }
        if (!value)
            return false;
        out->add(value);
    }
    return true;
}

// An exact int for an integral return: the common case, read without the
// general conversion, which is left the rest (and every error message).
bool exact_int_result(PyObject *value, GITypeTag tag, GIArgument *out) {
    if (!PyLong_CheckExact(value))
        return false;
    int overflow;
    long long number = PyLong_AsLongLongAndOverflow(value, &overflow);  // cannot fail for an exact int
    if (overflow)
        return false;
    auto within = [number](long long low, long long high) { return number >= low && number <= high; };
    switch (tag) {
    case GI_TYPE_TAG_INT8: out->v_int8 = static_cast<gint8>(number); return within(G_MININT8, G_MAXINT8);
    case GI_TYPE_TAG_UINT8: out->v_uint8 = static_cast<guint8>(number); return within(0, G_MAXUINT8);
    case GI_TYPE_TAG_INT16: out->v_int16 = static_cast<gint16>(number); return within(G_MININT16, G_MAXINT16);
    case GI_TYPE_TAG_UINT16: out->v_uint16 = static_cast<guint16>(number); return within(0, G_MAXUINT16);
    case GI_TYPE_TAG_INT32: out->v_int32 = static_cast<gint32>(number); return within(G_MININT32, G_MAXINT32);
    case GI_TYPE_TAG_UINT32: out->v_uint32 = static_cast<guint32>(number); return within(0, G_MAXUINT32);
    case GI_TYPE_TAG_INT64: out->v_int64 = number; return true;
    default: return false;
    }
}

// A return value that did not convert leaves C the zero result: a callable
// that can throw gives its caller the error with it.
void report_result_error(InvokeState *state, const ClosurePlan &closure_plan) {
    auto *error_location = closure_plan.can_throw
                               ? static_cast<GError **>(state->args[state->n_args - 1].arg_value.v_pointer)
                               : nullptr;
    if (error_location && !*error_location)
        take_pending_exception_as_gerror(error_location);
    else
        PyErr_Print();
}

// The length of an out or in-out array, a child of its array: converting
// the array set it in the length's record, and C reads it where it lives.
void write_length_back(InvokeState *state, const ClosurePlan &closure_plan, ArrayArgCache *array) {
    Py_ssize_t index = array->len_arg_index;
    if (!array->has_len_arg || !array->len_arg_cache || index < 0 ||
        index >= static_cast<Py_ssize_t>(closure_plan.args.size()) || !(array->len_arg_cache->direction & FROM_PYTHON))
        return;
    InvokeArg *length = &state->args[index];
    if (length->arg_pointer)
        assign_out_argument(length->arg_pointer, &length->arg_value, closure_plan.args[static_cast<size_t>(index)]);
}

// The Python result into the return value and the out arguments: the return
// value first (the result's first item when it is a tuple), then the out
// arguments in order, from the items left; a bare result stands for a single
// value. A failed conversion is printed and leaves the rest unwritten.
void write_results(InvokeState *state, const ClosurePlan &closure_plan, PyObject *r, void *result) {
    FunctionCache *plan = closure_plan.plan;
    bool is_tuple = PyTuple_Check(r);
    Py_ssize_t used = 0;
    ArgCache *ret = plan->return_cache;
    if (closure_plan.has_return) {
        PyObject *value = is_tuple ? (PyTuple_GET_SIZE(r) > 0 ? PyTuple_GET_ITEM(r, 0) : Py_None) : r;
        if (!exact_int_result(value, ret->type_tag, &state->return_arg) &&
            (!ret->from_py || !ret->from_py(state, plan, ret, value, &state->return_arg, &state->return_cleanup))) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_TypeError, "the return value of %s cannot be converted to C", plan->full_name);
            report_result_error(state, closure_plan);
            return;
        }
        assign_retval(result, &state->return_arg, closure_plan.ret);
        used = 1;
    }
    for (size_t i = 0; closure_plan.has_out && i < plan->args_cache.size(); i++) {
        ArgCache *cache = plan->args_cache[i];
        if (!(cache->direction & FROM_PYTHON) || cache->arg_role == ROLE_AUX)
            continue;  // an array's length is written with its array
        InvokeArg *arg = &state->args[i];
        if (cache->type_tag == GI_TYPE_TAG_ERROR) {
            if (arg->arg_pointer)
                *static_cast<GError **>(arg->arg_pointer) = nullptr;
            continue;
        }
        PyObject *value = result_item(r, used);
        if (!value)
            return;
        GIArgument converted{};
        MarshalCleanup cleanup{};
        if (!cache->from_py || !cache->from_py(state, plan, cache, value, &converted, &cleanup)) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_TypeError, "argument %zu of %s cannot be converted to C", i, plan->full_name);
            PyErr_Print();
            return;
        }
        arg->in_cleanup = cleanup;
        if (arg->arg_pointer)
            assign_out_argument(arg->arg_pointer, &converted, closure_plan.args[i]);
        if (cache->type_tag == GI_TYPE_TAG_ARRAY)
            write_length_back(state, closure_plan, static_cast<ArrayArgCache *>(cache));
        used++;
    }
}

// Zero-fills a record in chunks, which the compiler stores with vector
// moves; the whole at once becomes a string store that costs more than the
// rest of a short callback's setup.
template <typename T>
void zero_fill(T *record) {
    static_assert(std::is_trivially_copyable_v<T>);
    auto *bytes = reinterpret_cast<unsigned char *>(record);
    size_t n = sizeof(T);
    for (; n >= 64; n -= 64, bytes += 64)
        memset(bytes, 0, 64);
    memset(bytes, 0, n);
}

// The per-argument records of one run, back to the pool on every path.
class ArgumentRecords {
public:
    explicit ArgumentRecords(InvokeState *state) : state_(state), buffer_(take_buffer(state->n_args)) {
        state->args = static_cast<InvokeArg *>(buffer_);
    }
    ArgumentRecords(const ArgumentRecords &) = delete;
    ArgumentRecords &operator=(const ArgumentRecords &) = delete;
    ~ArgumentRecords() { give_back_buffer(buffer_, state_->n_args); }
    bool ok() const { return buffer_ || state_->n_args == 0; }

private:
    InvokeState *state_;
    void *buffer_;
};

void run_closure(const ClosurePlan &closure_plan, PyObject *function, PyObject *user_data, void *result,
                 void **ffi_args) {
    FunctionCache *plan = closure_plan.plan;
    InvokeState state;
    zero_fill(&state);
    state.user_data = user_data;
    state.n_args = closure_plan.n_args;
    ArgumentRecords records(&state);
    if (!records.ok()) {
        PyErr_NoMemory();
        return;  // the result is already zero
    }
    read_arguments(&state, closure_plan, ffi_args);
    PyRef outcome;
    bool converted, left_cleanup = false;
    {
        CallArguments args;
        converted = python_arguments(&state, closure_plan, user_data, &args, &left_cleanup);
        if (converted)
            outcome = PyRef::steal(args.call(function));
    }
    // What the conversions to Python left is released whether or not the
    // callable ran: the values were made.
    if (left_cleanup)
        arg_cleanup_out(&state, plan, converted);
    if (!outcome) {
        clear_retvals(&state, closure_plan, result);
        return;
    }
    if (closure_plan.has_return || closure_plan.has_out)
        write_results(&state, closure_plan, outcome.get(), result);
}

// A holder of the plan for one run.
struct HeldPlan {
    ClosurePlan *plan;
    explicit HeldPlan(ClosurePlan *held) : plan(held ? hold(held) : nullptr) {}
    HeldPlan(const HeldPlan &) = delete;
    HeldPlan &operator=(const HeldPlan &) = delete;
    ~HeldPlan() { let_go(plan); }
};

void closure_run(native::CallbackEntry &, ffi_cif *, void *result, void **ffi_args, void *data) {
    auto *closure = static_cast<CClosure *>(data);
    // An ASYNC closure that already ran has let its callable go: C calling
    // it once more gets the zero result and reaches nothing.
    if (!closure->function)
        return;
    const GIScopeType scope = closure->scope;
    {
        // The callable may have C free this closure while it runs (a
        // notified callback dropping itself): what the run needs is held.
        HeldPlan plan(closure->cache);
        PyRef function = PyRef::borrow(closure->function);
        PyRef user_data = closure->user_data ? PyRef::borrow(closure->user_data) : PyRef();
        if (plan.plan)
            run_closure(*plan.plan, function.get(), user_data.get(), result, ffi_args);
    }
    switch (scope) {
    case GI_SCOPE_TYPE_ASYNC:
        Py_CLEAR(closure->function);
        Py_CLEAR(closure->user_data);
        pending_async_closures = g_slist_prepend(pending_async_closures, closure);
        break;
    case GI_SCOPE_TYPE_CALL:
    case GI_SCOPE_TYPE_NOTIFIED:
    case GI_SCOPE_TYPE_FOREVER:  // kept for the process, as a notified one C never notifies
        break;
    default:
        g_log(nullptr, G_LOG_LEVEL_CRITICAL, "Unknown scope reached inside %s. Please file an issue at %s",
              gi_base_info_get_name(closure->info.get()), issue_tracker);
        break;
    }
}

// libffi's handler of every closure: C finds the zero result when nothing
// runs (the interpreter is finalising, the closure let its callable go).
void closure_handle(ffi_cif *cif, void *result, void **ffi_args, void *data) {
    zero_result(cif, result);
    from_c<closure_run>(cif, result, ffi_args, data);
}

// ---- The callback argument ---------------------------------------------------------------------

PyObject *to_py_callback(InvokeState *state, CallableCache *, ArgCache *record, GIArgument *arg,
                         MarshalCleanup *) {
    auto *cache = static_cast<CallbackArgCache *>(record);
    if (!arg->v_pointer)
        Py_RETURN_NONE;
    gpointer user_data = nullptr, destroy_notify = nullptr;
    if (state && cache->has_user_data && static_cast<Py_ssize_t>(cache->user_data_index) < state->n_args)
        user_data = state->args[cache->user_data_index].arg_value.v_pointer;
    if (state && cache->has_destroy_notify && static_cast<Py_ssize_t>(cache->destroy_notify_index) < state->n_args)
        destroy_notify = state->args[cache->destroy_notify_index].arg_value.v_pointer;
    PyObject *self = ccallback_new(cache->interface_info.get(), arg->v_pointer, user_data, cache->scope);
    if (self)
        reinterpret_cast<CCallbackObject *>(self)->destroy_notify = destroy_notify;
    return self;
}

ArgCache *record_at(CallableCache *plan, bool present, unsigned index) {
    // An index of 0 counts as none: the callback itself is never argument 0
    // of its own user data or destroy notify.
    if (!plan || !present || index == 0 || index >= plan->args_cache.size())
        return nullptr;
    return plan->args_cache[index];
}

// The user data of a call: the extra positional arguments when the function
// takes variable user data, else the one value in a tuple; nullptr for none
// (also when fetching it failed, with the error set).
PyRef call_user_data(InvokeState *state, CallableCache *plan, ArgCache *record) {
    Py_ssize_t index = record->py_arg_index;
    if (!state || index < 0 || index >= state->n_py_in_args)
        return PyRef();
    PyObject *item = PyTuple_GET_ITEM(state->py_in_args, index);
    if (item == globals.missing_arg_marker)
        return PyRef();
    if (plan->varargs_user_data_arg)
        return PyRef::borrow(item);
    return PyRef::steal(PyTuple_Pack(1, item));
}

bool from_py_callback(InvokeState *state, CallableCache *plan, ArgCache *record, PyObject *object,
                      GIArgument *arg, MarshalCleanup *cleanup) {
    auto *cache = static_cast<CallbackArgCache *>(record);
    ArgCache *user_data_record = record_at(plan, cache->has_user_data, cache->user_data_index);
    if (object == globals.missing_arg_marker) {
        // An awaitable call: the completion fills the Async, which C carries
        // as the user data (with a reference of its own until it runs).
        if (!state || !state->py_async || !user_data_record) {
            PyErr_SetString(PyExc_TypeError, "the callback of this call cannot be left out");
            return false;
        }
        arg->v_pointer = reinterpret_cast<gpointer>(async_ready_callback);
        state->args[user_data_record->c_arg_index].arg_value.v_pointer = Py_NewRef(state->py_async);
        return true;
    }
    PyRef user_data;
    if (user_data_record) {
        user_data = call_user_data(state, plan, user_data_record);
        if (PyErr_Occurred())
            return false;
    }
    if (object == Py_None) {
        arg->v_pointer = nullptr;
        return true;
    }
    if (!PyCallable_Check(object)) {
        PyErr_Format(PyExc_TypeError, "Callback needs to be a function or method not %s",
                     Py_TYPE(object)->tp_name);
        return false;
    }
    free_pending_async_closures();

    auto *closure = new CClosure{};
    closure->info = InfoRef::borrow(cache->interface_info.get());
    closure->function = Py_NewRef(object);
    closure->user_data = user_data.release();
    closure->cache = hold(cache->closure_cache);
    closure->scope = cache->scope;
    closure->closure = gi_callable_info_create_closure(closure->info.get(), &closure->cif,
                                                       closure_handle, closure);
    arg->v_pointer = closure->closure ? gi_callable_info_get_closure_native_address(
                                            closure->info.get(), closure->closure)
                                      : nullptr;
    if (user_data_record && state)
        state->args[user_data_record->c_arg_index].arg_value.v_pointer = closure;
    ArgCache *destroy = record_at(plan, cache->has_destroy_notify, cache->destroy_notify_index);
    if (destroy && state) {
        GDestroyNotify notify;
        if (user_data_record) {
            notify = closure_free;
        } else {
            // C could only hand the notify what it was never given: the
            // closure cannot be found again.
            int warned = PyErr_WarnFormat(
                PyExc_RuntimeWarning, 2,
                "Callables passed to %s will leak references because the method does not support "
                "a user_data argument. See: %s",
                plan->full_name, issue_tracker);
            if (warned < 0) {
                closure_free(closure);
                return false;
            }
            notify = noop_destroy_notify;
        }
        state->args[destroy->c_arg_index].arg_value.v_pointer = reinterpret_cast<gpointer>(notify);
    }
    *cleanup = {closure, cache->scope == GI_SCOPE_TYPE_CALL ? closure_free : nullptr, closure_free};
    return true;
}

// Builds the closure plan of a callback type, freed by its last holder.
ClosurePlan *closure_plan_new(GICallableInfo *info) {
    auto shared = std::make_unique<ClosurePlan>();
    FunctionCache *plan = shared->plan = closure_cache_new(info);
    if (!plan)
        return nullptr;
    plan->can_throw = gi_callable_info_can_throw_gerror(info);
    shared->can_throw = plan->can_throw;
    shared->n_args = static_cast<Py_ssize_t>(plan->args_cache.size()) + (plan->can_throw ? 1 : 0);
    shared->has_user_data = plan->has_user_data_arg;
    shared->has_return = plan->return_cache->type_tag != GI_TYPE_TAG_VOID;
    shared->ret = layout_of(plan->return_cache);
    for (size_t i = 0; i < plan->args_cache.size(); i++) {
        ArgCache *cache = plan->args_cache[i];
        ValueLayout layout = layout_of(cache);
        layout.through_storage = cache->direction & FROM_PYTHON;
        shared->has_out |= layout.through_storage;
        shared->args.push_back(layout);
        if (!(cache->direction & TO_PYTHON))
            continue;
        if (plan->has_user_data_arg && i == plan->user_data_arg)
            shared->python_args.push_back(user_data_items);
        else if (cache->arg_role == ROLE_PLAIN && cache->to_py)
            shared->python_args.push_back(static_cast<Py_ssize_t>(i));
        else if (cache->arg_role == ROLE_PLAIN) {
            PyErr_Format(PyExc_TypeError, "argument %zu of %s cannot be converted to Python", i, plan->full_name);
            return nullptr;
        }
    }
    return shared.release();
}

}  // namespace

ArgCache *callback_cache_new(GIBaseInfo *iface, GITypeInfo *type_info, GIArgInfo *arg_info,
                             GITransfer transfer, int direction, CallableCache *plan) {
    auto *cache = new CallbackArgCache{};
    cache->c_arg_index = -1;
    cache->py_arg_index = -1;
    cache->direction = direction;
    cache->transfer = transfer;
    cache->type_tag = GI_TYPE_TAG_INTERFACE;
    if (type_info) {
        cache->type_info = InfoRef::borrow(type_info);
        cache->is_pointer = gi_type_info_is_pointer(type_info);
    }
    if (arg_info)
        cache->arg_info = InfoRef::borrow(arg_info);
    cache->destroy = callback_destroy;
    cache->interface_info = InfoRef::borrow(iface);
    if (arg_info) {
        unsigned offset = plan ? static_cast<unsigned>(plan->leading_args) : 0;
        unsigned index;
        if (gi_arg_info_get_closure_index(arg_info, &index)) {
            cache->user_data_index = index + offset;
            cache->has_user_data = true;
        }
        if (gi_arg_info_get_destroy_index(arg_info, &index)) {
            cache->destroy_notify_index = index + offset;
            cache->has_destroy_notify = true;
        }
        cache->scope = gi_arg_info_get_scope(arg_info);
    }
    if (plan && cache->has_user_data) {
        if (cache->user_data_index >= plan->args_cache.size()) {
            PyErr_SetString(PyExc_RuntimeError, "callback user data argument out of range");
            arg_cache_free(cache);
            return nullptr;
        }
        ArgCache *user_data = hidden_cache_new(ROLE_USER_DATA, direction, -1);
        ArgCache *&slot = plan->args_cache[cache->user_data_index];
        if (slot) {
            if (slot->direction & TO_PYTHON) {
                PyErr_SetString(PyExc_TypeError, "callback user data is an out argument");
                delete user_data;
                arg_cache_free(cache);
                return nullptr;
            }
            user_data->py_arg_index = slot->py_arg_index;
            user_data->c_arg_index = slot->c_arg_index;
            user_data->type_tag = slot->type_tag;
            user_data->arg_info = std::move(slot->arg_info);
            arg_cache_free(slot);
        }
        slot = user_data;
    }
    if (plan && cache->has_destroy_notify) {
        if (cache->destroy_notify_index >= plan->args_cache.size() ||
            plan->args_cache[cache->destroy_notify_index]) {
            PyErr_SetString(PyExc_NotImplementedError, "destroy notify placed before its callback");
            arg_cache_free(cache);
            return nullptr;
        }
        plan->args_cache[cache->destroy_notify_index] = hidden_cache_new(ROLE_AUX, direction, -1);
    }
    if (direction & FROM_PYTHON) {
        auto *callback_info = static_cast<GICallableInfo *>(iface);
        cache->closure_cache = native::guarded([&] { return closure_plan_new(callback_info); });
        if (!cache->closure_cache) {
            arg_cache_free(cache);
            return nullptr;
        }
        cache->from_py = from_py_callback;
        if (cache->scope == GI_SCOPE_TYPE_ASYNC)
            cache->async_role = ASYNC_CALLBACK;
    }
    if (direction & TO_PYTHON)
        cache->to_py = to_py_callback;
    return cache;
}

// A virtual function's implementation: the class calls it for the life of
// the process, so the closure is never freed.
gpointer vfunc_closure_new(GIBaseInfo *callback_info, PyObject *function) {
    ClosurePlan *plan = native::guarded([&] { return closure_plan_new(static_cast<GICallableInfo *>(callback_info)); });
    if (!plan)
        return nullptr;
    free_pending_async_closures();
    auto *closure = new CClosure{};
    closure->info = InfoRef::borrow(callback_info);
    closure->function = Py_NewRef(function);
    closure->cache = plan;
    closure->scope = GI_SCOPE_TYPE_NOTIFIED;
    closure->closure = gi_callable_info_create_closure(closure->info.get(), &closure->cif, closure_handle, closure);
    if (!closure->closure) {
        closure_free(closure);
        PyErr_SetString(PyExc_RuntimeError, "could not make a closure for the virtual function");
        return nullptr;
    }
    return gi_callable_info_get_closure_native_address(closure->info.get(), closure->closure);
}

// ---- gi.CCallback ------------------------------------------------------------

PyObject *ccallback_new(GIBaseInfo *info, gpointer function, gpointer user_data, GIScopeType scope) {
    auto *self = reinterpret_cast<CCallbackObject *>(CCallbackType.tp_alloc(&CCallbackType, 0));
    if (!self)
        return nullptr;
    self->callback = reinterpret_cast<void (*)()>(function);
    new (&self->info) InfoRef(InfoRef::borrow(info));
    self->user_data = user_data;
    self->scope = scope;
    self->vectorcall = ccallback_vectorcall;
    return reinterpret_cast<PyObject *>(self);
}

namespace {

void ccallback_dealloc(CCallbackObject *self) {
    std::destroy_at(&self->info);
    if (self->cache)
        callable_cache_free(self->cache);
    Py_TYPE(self)->tp_free(self);
}

PyObject *ccallback_vectorcall(PyObject *object, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *self = reinterpret_cast<CCallbackObject *>(object);
    return native::guarded([&]() -> PyObject * {
        if (!self->cache) {
            auto *plan = new FunctionCache{};
            plan->invoker.native_address = reinterpret_cast<gpointer>(self->callback);
            if (!function_cache_init(plan, self->info.get())) {
                delete plan;
                return nullptr;
            }
            self->cache = plan;
        }
        InvokeState state{};
        state.user_data = self->user_data;
        return self->cache->invoke(self->cache, &state, args, nargsf, kwnames);
    });
}

}  // namespace

PyTypeObject CCallbackType = native::static_type({
    .tp_name = "gi.CCallback",
    .tp_basicsize = sizeof(CCallbackObject),
    .tp_dealloc = native::with_self<ccallback_dealloc>,
    .tp_vectorcall_offset = offsetof(CCallbackObject, vectorcall),
    .tp_call = PyVectorcall_Call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_VECTORCALL,
});

}  // namespace gi
