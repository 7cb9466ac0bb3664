// Callback arguments: Python callables handed to C as libffi closures, and
// the handler through which C calls them.
#include "call.h"

#include <cstring>
#include <memory>
#include <new>

namespace gi {

namespace {

// Allocated by callback_cache_new and handed around as an ArgCache pointer; the converters and
// callback_destroy cast it back to this type.
struct CallbackArgCache : ArgCache {
    // An index into the plan's args_cache, already shifted by the leading arguments; it means
    // something only while has_user_data is set. The destroy notify pair below works the same way.
    unsigned user_data_index;
    bool has_user_data;
    unsigned destroy_notify_index;
    bool has_destroy_notify;
    GIScopeType scope;
    InfoRef interface_info;
    // Owned, and built only for arguments that go from Python to C. Each CClosure made from this
    // record borrows it, so the record must outlive those closures.
    FunctionCache *closure_cache;
};

// One Python callable called from C.
struct CClosure {
    InfoRef info;
    // A strong reference. It becomes null once an ASYNC closure has run, while the record itself
    // waits to be freed.
    PyObject *function;
    ffi_closure *closure;
    // The closure keeps using this through its address, so a CClosure must stay where it was
    // allocated and can't be copied or moved.
    ffi_cif cif;
    // Copied from the argument record. ASYNC makes closure_handle queue the closure after its run.
    GIScopeType scope;
    PyObject *user_data;  // a tuple or nullptr
    CallableCache *cache; // the argument record's closure plan, borrowed
};

// gi.CCallback: a C function pointer handed to Python, callable through its
// callback info; the plan is built on the first call. The info holder is
// made in place when the record is, and destroyed by the deallocator.
struct CCallbackObject {
    PyObject_HEAD
    void (*callback)();
    InfoRef info;
    // Taken from the C argument beside the callback and passed on with each call. Nothing here
    // frees it.
    gpointer user_data;
    GIScopeType scope;
    gpointer destroy_notify;  // stored only
    // Null until the first successful set-up in ccallback_vectorcall, then owned by this object.
    FunctionCache *cache;
    // Must be filled in each instance, because the type tells Python to look for the call entry at
    // this offset.
    vectorcallfunc vectorcall;
};

PyObject *ccallback_vectorcall(PyObject *object, PyObject *const *args, size_t nargsf, PyObject *kwnames);

// Closures of scope ASYNC that have run once, freed when the next callback
// argument is converted. Touched under the interpreter lock only.
GSList *pending_async_closures = nullptr;

// Frees the closure plan along with the record. The plan is null for a record that only converts
// to Python and for one whose construction stopped early.
void callback_destroy(ArgCache *cache) {
    auto *callback = static_cast<CallbackArgCache *>(cache);
    if (callback->closure_cache)
        callable_cache_free(callback->closure_cache);
    delete callback;
}

// Has the GDestroyNotify signature, so it serves as the notify C calls, as the cleanup of an
// argument and for draining the pending list. It takes the interpreter lock itself because C may
// call it without holding one.
void closure_free(gpointer data) {
    auto *closure = static_cast<CClosure *>(data);
    // Must come before the info is released, since destroying the closure still needs the info.
    if (closure->closure)
        gi_callable_info_destroy_closure(closure->info.get(), closure->closure);
    closure->info.reset();
    closure->cache = nullptr;
    // Once the interpreter is going away the two Python references are left alone, but the record
    // is still deleted.
    if (Py_IsInitialized() && !Py_IsFinalizing()) {
        PyGILState_STATE state = PyGILState_Ensure();
        Py_CLEAR(closure->function);
        Py_CLEAR(closure->user_data);
        PyGILState_Release(state);
    }
    delete closure;
}

// Fills the destroy slot when C has no user data to carry the closure: the notify would then not
// receive a CClosure, so it must not free anything.
void noop_destroy_notify(gpointer) {}

// True for a plain enum or flags value, false for a pointer to one. is_flags is left unwritten on
// the first return, so a caller may read it only after a true result.
bool is_enum_like(ArgCache *cache, bool *is_flags) {
    if (cache->type_tag != GI_TYPE_TAG_INTERFACE || !cache->type_info)
        return false;
    InfoRef iface = InfoRef::steal(gi_type_info_get_interface(cache->type_info.get()));
    *is_flags = gi_is_flags_info(iface.get());
    return gi_is_enum_info(iface.get()) && !cache->is_pointer;
}

// Reads one C argument of the width its tag gives.
void read_value(GIArgument *out, const void *source, ArgCache *cache) {
    // Copies no more than the type's width, because source may be storage of the C caller: reading
    // eight bytes from a two-byte INT16 would run past it. The other bytes of out keep their
    // value, which is why closure_handle passes zeroed arguments.
    switch (cache->type_tag) {
    case GI_TYPE_TAG_INT8: case GI_TYPE_TAG_UINT8: memcpy(&out->v_uint8, source, 1); break;
    case GI_TYPE_TAG_INT16: case GI_TYPE_TAG_UINT16: memcpy(&out->v_uint16, source, 2); break;
    case GI_TYPE_TAG_BOOLEAN: case GI_TYPE_TAG_INT32: case GI_TYPE_TAG_UINT32:
    case GI_TYPE_TAG_UNICHAR: memcpy(&out->v_uint32, source, 4); break;
    case GI_TYPE_TAG_FLOAT: memcpy(&out->v_float, source, sizeof(float)); break;
    case GI_TYPE_TAG_DOUBLE: memcpy(&out->v_double, source, sizeof(double)); break;
    case GI_TYPE_TAG_INTERFACE: {
        bool flags;
        // Enums and flags are held in four bytes here; other interface types are taken as a
        // pointer.
        if (is_enum_like(cache, &flags))
            memcpy(&out->v_uint32, source, 4);
        else
            memcpy(&out->v_pointer, source, sizeof(gpointer));
        break;
    }
    default: memcpy(&out->v_uint64, source, 8); break;
    }
}

// Writes a return value into libffi's return word, widened by signedness.
void assign_retval(void *result, GIArgument *value, ArgCache *cache) {
    if (!result)
        return;
    // libffi expects an integer result narrower than ffi_arg to fill the whole word. An INT8 of -1
    // is therefore sign-extended to a word of -1, while a UINT8 of 255 is zero-extended and stays
    // 255.
    auto *word = static_cast<ffi_arg *>(result);
    bool flags = false;
    switch (cache->type_tag) {
    case GI_TYPE_TAG_BOOLEAN: case GI_TYPE_TAG_INT32:
        *reinterpret_cast<ffi_sarg *>(word) = value->v_int32; break;
    case GI_TYPE_TAG_INT8: *reinterpret_cast<ffi_sarg *>(word) = value->v_int8; break;
    case GI_TYPE_TAG_UINT8: *word = value->v_uint8; break;
    case GI_TYPE_TAG_INT16: *reinterpret_cast<ffi_sarg *>(word) = value->v_int16; break;
    case GI_TYPE_TAG_UINT16: *word = value->v_uint16; break;
    case GI_TYPE_TAG_UINT32: case GI_TYPE_TAG_UNICHAR: *word = value->v_uint32; break;
    // Floating-point results are not widened: they are copied in their own size.
    case GI_TYPE_TAG_FLOAT: memcpy(result, &value->v_float, sizeof(float)); break;
    case GI_TYPE_TAG_DOUBLE: memcpy(result, &value->v_double, sizeof(double)); break;
    case GI_TYPE_TAG_INTERFACE:
        if (is_enum_like(cache, &flags)) {
            // Flags with the top bit set must stay positive, whereas a negative enum value must
            // keep its sign in the wider word.
            if (flags)
                *word = value->v_uint32;
            else
                *reinterpret_cast<ffi_sarg *>(word) = value->v_int32;
            break;
        }
        memcpy(result, &value->v_uint64, 8);
        break;
    default: memcpy(result, &value->v_uint64, 8); break;
    }
}

// The number of bytes an out argument occupies in the C caller's memory. It must agree with the
// widths in read_value, since closure_handle and clear_retvals write this many bytes through C's
// pointer: eight bytes into a UINT16 would overwrite six that belong to something else.
size_t storage_width(ArgCache *cache) {
    bool flags;
    switch (cache->type_tag) {
    case GI_TYPE_TAG_INT8: case GI_TYPE_TAG_UINT8: return 1;
    case GI_TYPE_TAG_INT16: case GI_TYPE_TAG_UINT16: return 2;
    case GI_TYPE_TAG_BOOLEAN: case GI_TYPE_TAG_INT32: case GI_TYPE_TAG_UINT32:
    case GI_TYPE_TAG_UNICHAR: case GI_TYPE_TAG_FLOAT: return 4;
    case GI_TYPE_TAG_INTERFACE: return is_enum_like(cache, &flags) ? 4 : sizeof(gpointer);
    default: return 8;
    }
}

// Gives C defined results when the Python function did not complete: a zero return value, zeroed
// out arguments and the exception offered to the GError location. It needs a plan and the
// arguments already read by closure_handle.
void clear_retvals(InvokeState *state, CallableCache *plan, void *result) {
    if (plan->return_cache && plan->return_cache->type_tag != GI_TYPE_TAG_VOID) {
        GIArgument zero{};
        assign_retval(result, &zero, plan->return_cache);
    }
    for (size_t i = 0; i < plan->args_cache.size(); i++) {
        ArgCache *cache = plan->args_cache[i];
        // arg_pointer is null where C passed no storage for an out argument.
        if ((cache->direction & FROM_PYTHON) && state->args[i].arg_pointer)
            memset(state->args[i].arg_pointer, 0, storage_width(cache));
    }
    // Only a callable that can throw has more arguments than its plan. With two planned arguments
    // n_args is 3, and the GError location sits at index 2.
    if (static_cast<size_t>(state->n_args) > plan->args_cache.size()) {
        auto *error_location = static_cast<GError **>(state->args[state->n_args - 1].arg_value.v_pointer);
        if (error_location)
            take_pending_gerror(error_location);
    }
}

// Works in passes: read every C argument, convert those meant for Python, call the function, then
// write the return value and the out arguments back. The closure arrives as data, so the user data
// C passes is not needed to find it.
void closure_handle(ffi_cif *, void *result, void **ffi_args, void *data) {
    auto *closure = static_cast<CClosure *>(data);
    // Checked before taking the lock, which can't be relied on once the interpreter is finalising.
    if (!Py_IsInitialized() || Py_IsFinalizing())
        return;
    PyGILState_STATE gil = PyGILState_Ensure();
    CallableCache *plan = closure->cache;
    // The Python function may have C free this closure while it runs (a
    // notified callback dropping itself): keep what is needed afterwards.
    const GIScopeType scope = closure->scope;
    PyRef function = closure->function ? PyRef::borrow(closure->function) : PyRef();
    PyRef user_data_held = closure->user_data ? PyRef::borrow(closure->user_data) : PyRef();
    InvokeState state{};
    PyRef py_args;
    // Stays true until the function has returned a result, so a failed conversion of an argument
    // and an exception in the call both lead to clear_retvals.
    bool failed = true;
    if (plan) {
        state.user_data = closure->user_data;
        size_t n = plan->args_cache.size();
        bool throws = gi_callable_info_can_throw_gerror(plan->info.get());
        state.n_args = static_cast<Py_ssize_t>(n + (throws ? 1 : 0));
        // At least one element, because g_new0 returns null for zero. The zero fill matters too: a
        // null arg_pointer later means that there is no storage to write to.
        state.args = g_new0(InvokeArg, state.n_args > 0 ? state.n_args : 1);
        py_args = PyRef::steal(PyList_New(0));
        // All raw values are read before any is converted, because a converter may look at another
        // argument through state: to_py_callback reads the user data and destroy notify slots,
        // which may come later in the list.
        for (size_t k = 0; k < n; k++) {
            ArgCache *cache = plan->args_cache[k];
            InvokeArg *arg = &state.args[k];
            const void *source = ffi_args[k];
            if (cache->direction & FROM_PYTHON) {
                // For an out or inout argument C passes the address of its storage, and
                // ffi_args[k] points at that address. One more dereference gives the storage, from
                // which an inout value is then read.
                void *storage = *static_cast<void *const *>(source);
                arg->arg_value.v_pointer = storage;
                // C may pass null for an out argument it doesn't want; the argument stays zeroed
                // and is skipped when results are written.
                if (!storage)
                    continue;
                arg->arg_pointer = storage;
                source = storage;
            }
            read_value(&arg->arg_value, source, cache);
        }
        // The GError location follows the declared arguments and has no record in the plan, so it
        // is stored at index n.
        if (throws)
            memcpy(&state.args[n].arg_value.v_pointer, ffi_args[n], sizeof(gpointer));
        bool ok = static_cast<bool>(py_args);
        for (size_t i = 0; ok && i < n; i++) {
            ArgCache *cache = plan->args_cache[i];
            if (!(cache->direction & TO_PYTHON))
                continue;
            // User data is spread in place: the tuple (a, b) adds two arguments at this position,
            // and no user data adds a single None.
            if (plan->has_user_data_arg && i == plan->user_data_arg) {
                PyObject *user_data = closure->user_data;
                if (!user_data) {
                    ok = PyList_Append(py_args.get(), Py_None) == 0;
                } else if (!PyTuple_Check(user_data)) {
                    PyErr_SetString(PyExc_TypeError, "expected tuple for callback user_data");
                    ok = false;
                } else {
                    for (Py_ssize_t u = 0; ok && u < PyTuple_GET_SIZE(user_data); u++)
                        ok = PyList_Append(py_args.get(), PyTuple_GET_ITEM(user_data, u)) == 0;
                }
                continue;
            }
            // Hidden arguments, such as the destroy notify, are not shown to the Python function.
            if (cache->arg_role != ROLE_PLAIN || !cache->to_py)
                continue;
            MarshalCleanup cleanup{};
            PyRef value = PyRef::steal(cache->to_py(&state, plan, cache, &state.args[i].arg_value, &cleanup));
            // Stored before the result is checked, and kept until arg_cleanup_out runs after the
            // call.
            state.args[i].out_cleanup = cleanup;
            ok = value && PyList_Append(py_args.get(), value.get()) == 0;
        }
        // After any failure the tuple stays empty, so the function is not called and the exception
        // remains set for the steps at the end.
        PyRef tuple = ok ? PyRef::steal(PyList_AsTuple(py_args.get())) : PyRef();
        PyRef outcome =
            tuple && function ? PyRef::steal(PyObject_CallObject(function.get(), tuple.get())) : PyRef();
        if (outcome) {
            failed = false;
            arg_cleanup_out(&state, plan, true);
            PyObject *r = outcome.get();
            bool is_tuple = PyTuple_Check(r);
            Py_ssize_t used = 0;
            bool stop = false;
            if (plan->return_cache && plan->return_cache->type_tag != GI_TYPE_TAG_VOID) {
                // With a return type, the first item of a tuple is the return value and the rest
                // are out arguments: (True, 5) returns True and writes 5. Anything but a tuple is
                // the return value as a whole, and an empty tuple counts as None.
                PyObject *value = is_tuple ? (PyTuple_GET_SIZE(r) > 0 ? PyTuple_GET_ITEM(r, 0) : Py_None) : r;
                if (plan->return_cache->from_py(&state, plan, plan->return_cache, value, &state.return_arg,
                                                &state.return_cleanup)) {
                    assign_retval(result, &state.return_arg, plan->return_cache);
                    used = 1;
                } else {
                    PyErr_Print();
                    stop = true;
                }
            }
            for (size_t i = 0; !stop && i < n; i++) {
                ArgCache *cache = plan->args_cache[i];
                if (!(cache->direction & FROM_PYTHON))
                    continue;
                // An error out argument is set to null and takes no item from the result, so the
                // items after it keep their positions.
                if (cache->type_tag == GI_TYPE_TAG_ERROR) {
                    if (state.args[i].arg_pointer)
                        *static_cast<GError **>(state.args[i].arg_pointer) = nullptr;
                    continue;
                }
                PyObject *value;
                if (is_tuple) {
                    // A tuple that is too short ends the loop, and the storage of the remaining
                    // out arguments is not touched.
                    if (used >= PyTuple_GET_SIZE(r))
                        break;
                    value = PyTuple_GET_ITEM(r, used);
                } else if (used == 0) {
                    value = r;
                } else {
                    break;
                }
                MarshalCleanup cleanup{};
                GIArgument converted{};
                if (!cache->from_py || !cache->from_py(&state, plan, cache, value, &converted, &cleanup)) {
                    if (PyErr_Occurred())
                        PyErr_Print();
                    break;
                }
                state.args[i].in_cleanup = cleanup;
                // Only the type's own width is written. Where C gave no storage the item is still
                // counted as used, so the next out argument gets the right one.
                if (state.args[i].arg_pointer)
                    memcpy(state.args[i].arg_pointer, &converted, storage_width(cache));
                used++;
            }
        }
    }
    // Must run before the exception is printed below, because printing clears it and nothing would
    // be left for the GError location.
    if (plan && failed)
        clear_retvals(&state, plan, result);
    if (PyErr_Occurred())
        PyErr_Print();
    // Uses the copied scope, as the closure itself may be gone by now. An ASYNC closure runs once,
    // so its Python references can go at once, but its native code is still executing and must not
    // be freed here; from_py_callback does that later.
    if (scope == GI_SCOPE_TYPE_ASYNC) {
        Py_CLEAR(closure->function);
        Py_CLEAR(closure->user_data);
        pending_async_closures = g_slist_prepend(pending_async_closures, closure);
    }
    g_free(state.args);
    // These holders are declared at function level, so their destructors would run after the lock
    // is released. Emptying them here drops the references while it is still held.
    py_args.reset();
    function.reset();
    user_data_held.reset();
    PyGILState_Release(gil);
}

PyObject *to_py_callback(InvokeState *state, CallableCache *, ArgCache *record, GIArgument *arg,
                         MarshalCleanup *) {
    auto *cache = static_cast<CallbackArgCache *>(record);
    // A null function pointer becomes None.
    if (!arg->v_pointer)
        Py_RETURN_NONE;
    // tp_alloc returns zeroed memory, so the plan, user data and destroy notify are null unless
    // set below.
    auto *self = reinterpret_cast<CCallbackObject *>(CCallbackType.tp_alloc(&CCallbackType, 0));
    if (!self)
        return nullptr;
    self->callback = reinterpret_cast<void (*)()>(arg->v_pointer);
    // tp_alloc runs no C++ constructors, so the holder has to be constructed in place; plain
    // assignment would act on an object that doesn't exist yet.
    new (&self->info) InfoRef(InfoRef::borrow(cache->interface_info.get()));
    // Without a state, or with an index beyond its arguments, the object simply carries no user
    // data.
    if (state && cache->has_user_data && static_cast<Py_ssize_t>(cache->user_data_index) < state->n_args)
        self->user_data = state->args[cache->user_data_index].arg_value.v_pointer;
    if (state && cache->has_destroy_notify && static_cast<Py_ssize_t>(cache->destroy_notify_index) < state->n_args)
        self->destroy_notify = state->args[cache->destroy_notify_index].arg_value.v_pointer;
    self->scope = cache->scope;
    self->vectorcall = ccallback_vectorcall;
    return reinterpret_cast<PyObject *>(self);
}

bool from_py_callback(InvokeState *state, CallableCache *plan, ArgCache *record, PyObject *object,
                      GIArgument *arg, MarshalCleanup *cleanup) {
    // Besides its own argument this fills the C slots of its neighbours, user data and destroy
    // notify. The cleanup gets closure_free in its first function slot only for scope CALL, as
    // under other scopes C may still call the closure after this call has returned.
    auto *cache = static_cast<CallbackArgCache *>(record);
    if (object == globals.missing_arg_marker) {
        // An awaitable call: the completion fills the Async, which C carries
        // as the user data (with a reference of its own until it runs).
        ArgCache *user_data = plan && cache->has_user_data && cache->user_data_index != 0 &&
                                      cache->user_data_index < plan->args_cache.size()
                                  ? plan->args_cache[cache->user_data_index]
                                  : nullptr;
        if (!state || !state->py_async || !user_data) {
            PyErr_SetString(PyExc_TypeError, "the callback of this call cannot be left out");
            return false;
        }
        arg->v_pointer = reinterpret_cast<gpointer>(async_ready_callback);
        state->args[user_data->c_arg_index].arg_value.v_pointer = Py_NewRef(state->py_async);
        return true;
    }
    ArgCache *user_data_record = nullptr;
    PyRef user_data;
    // Index 0 is treated as having no user data, and so is an index beyond the plan.
    if (plan && cache->has_user_data && cache->user_data_index != 0 &&
        cache->user_data_index < plan->args_cache.size()) {
        user_data_record = plan->args_cache[cache->user_data_index];
        Py_ssize_t index = user_data_record->py_arg_index;
        if (state && index >= 0 && index < state->n_py_in_args) {
            PyObject *item = PyTuple_GET_ITEM(state->py_in_args, index);
            if (item != globals.missing_arg_marker) {
                // Either way a tuple results, which is what closure_handle expects: varargs user
                // data already is one, while a single value 5 is packed as (5,). A missing value
                // leaves the holder empty, and the function then gets None.
                if (plan->varargs_user_data_arg)
                    user_data = PyRef::borrow(item);
                else
                    user_data = PyRef::steal(PyTuple_Pack(1, item));
                if (!user_data)
                    return false;
            }
        }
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
    // Safe to walk in place because closure_handle already dropped the Python references of these
    // closures: freeing them runs no Python code that could add to the list.
    for (GSList *l = pending_async_closures; l; l = l->next)
        closure_free(l->data);
    g_slist_free(pending_async_closures);
    pending_async_closures = nullptr;

    // Zero-initialised, so closure_free can be used on it however far the set-up got.
    auto *closure = new CClosure{};
    closure->info = InfoRef::borrow(cache->interface_info.get());
    closure->function = Py_NewRef(object);
    closure->user_data = user_data.release();
    closure->cache = cache->closure_cache;
    closure->scope = cache->scope;
    // The last parameter comes back as closure_handle's data. C must be given the native address
    // asked for below, not the ffi_closure pointer itself.
    closure->closure = gi_callable_info_create_closure(closure->info.get(), &closure->cif,
                                                       closure_handle, closure);
    arg->v_pointer = closure->closure ? gi_callable_info_get_closure_native_address(
                                            closure->info.get(), closure->closure)
                                      : nullptr;
    // C hands this pointer to the destroy notify, which is how closure_free learns what to free.
    if (user_data_record && state)
        state->args[user_data_record->c_arg_index].arg_value.v_pointer = closure;
    if (plan && state && cache->has_destroy_notify && cache->destroy_notify_index != 0 &&
        cache->destroy_notify_index < plan->args_cache.size()) {
        ArgCache *destroy = plan->args_cache[cache->destroy_notify_index];
        GDestroyNotify notify;
        // closure_free fits only when the user data slot holds the closure, as it frees whatever
        // pointer it receives.
        if (user_data_record) {
            notify = closure_free;
        } else {
            int warned = PyErr_WarnFormat(
                PyExc_RuntimeWarning, 2,
                "Callables passed to %s will leak references because the method does not support "
                "a user_data argument. See: https://docs.python.org/3/c-api/capsule.html",
                plan->full_name);
            // A negative result means that a warnings filter turned the warning into an exception.
            // The cleanup isn't filled in yet, so the closure has to be freed here.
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

}  // namespace

// Builds the record and also claims the plan's slots for user data and destroy notify, so that
// they are handled with the callback and not as arguments of their own. On failure it frees the
// record and returns null with an exception set.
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
    // Set before the first path that passes the record to arg_cache_free.
    cache->destroy = callback_destroy;
    cache->interface_info = InfoRef::borrow(iface);
    if (arg_info) {
        // The introspection indexes don't count the leading arguments that the plan puts in front.
        // With one leading argument, user data at index 2 is found at args_cache[3].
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
        // A reference into the vector, so assigning to slot replaces the plan's entry.
        ArgCache *&slot = plan->args_cache[cache->user_data_index];
        if (slot) {
            if (slot->direction & TO_PYTHON) {
                PyErr_SetString(PyExc_TypeError, "callback user data is an out argument");
                delete user_data;
                arg_cache_free(cache);
                return nullptr;
            }
            // The slot is already filled when the user data precedes its callback. Its positions
            // move to the new record, so from_py_callback still finds the Python value and the
            // right C argument.
            user_data->py_arg_index = slot->py_arg_index;
            user_data->c_arg_index = slot->c_arg_index;
            user_data->type_tag = slot->type_tag;
            user_data->arg_info = std::move(slot->arg_info);
            arg_cache_free(slot);
        }
        slot = user_data;
    }
    if (plan && cache->has_destroy_notify) {
        // The bounds are tested first, so the second test never reads past the end. A filled slot
        // means that the notify was already planned as an ordinary argument.
        if (cache->destroy_notify_index >= plan->args_cache.size() ||
            plan->args_cache[cache->destroy_notify_index]) {
            PyErr_SetString(PyExc_NotImplementedError, "destroy notify placed before its callback");
            arg_cache_free(cache);
            return nullptr;
        }
        plan->args_cache[cache->destroy_notify_index] = hidden_cache_new(ROLE_AUX, direction, -1);
    }
    // The plan for incoming calls is needed only when Python supplies the function. The two
    // direction tests are independent, so an argument going both ways gets both converters.
    if (direction & FROM_PYTHON) {
        cache->closure_cache = closure_cache_new(static_cast<GICallableInfo *>(iface));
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

// ---- gi.CCallback ------------------------------------------------------------

namespace {

void ccallback_dealloc(CCallbackObject *self) {
    // Ends the holder that to_py_callback constructed in place; tp_free only releases memory and
    // would leave its reference behind.
    std::destroy_at(&self->info);
    if (self->cache)
        callable_cache_free(self->cache);
    Py_TYPE(self)->tp_free(self);
}

PyObject *ccallback_vectorcall(PyObject *object, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *self = reinterpret_cast<CCallbackObject *>(object);
    return native::guarded([&]() -> PyObject * {
        // If the set-up fails the plan is deleted and cache stays null, so the next call tries
        // again.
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
        // Passes the stored pointer through the state, since the Python caller does not supply it.
        state.user_data = self->user_data;
        return self->cache->invoke(self->cache, &state, args, nargsf, kwnames);
    });
}

}  // namespace

// Instances come from to_py_callback, which sets their vectorcall field. PyVectorcall_Call reads
// the same field, so both ways of calling end in ccallback_vectorcall.
PyTypeObject CCallbackType = native::static_type({
    .tp_name = "gi.CCallback",
    .tp_basicsize = sizeof(CCallbackObject),
    .tp_dealloc = native::with_self<ccallback_dealloc>,
    .tp_vectorcall_offset = offsetof(CCallbackObject, vectorcall),
    .tp_call = PyVectorcall_Call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_VECTORCALL,
});

}  // namespace gi
