// Call plans: built once per callable info on its first call, then reused.
#include "call/call.h"

#include <cstring>

#include "repository/repository.h"
#include "types/types.h"

namespace gi {

namespace {

// Turns the introspection data of a callable into a plan: one record per C argument, holding its
// direction, role, marshallers and C and Python positions, plus one for the return value.
// callable_info_get_cache picks the builder by kind of callable and stores the result. Methods and
// virtual functions get their instance record first, then generate_args_cache builds the return
// record and the arguments in C order. Arrays may claim the record of another argument, so
// position counters and result lists are adjusted while building. The records belong to the plan's
// args_cache and return_cache; result_args, args_by_name and the async and string-view fields
// merely point at them.
void plain_destroy(ArgCache *cache) { delete cache; }

// Takes the record as the type it was allocated as, so that the delete matches the new in
// arg_interface_cache_new. The reference to py_type is released here, which needs the GIL; it may
// be null.
void interface_destroy(ArgCache *cache) {
    auto *iface = static_cast<InterfaceArgCache *>(cache);
    Py_XDECREF(iface->py_type);
    delete iface;
}

// Frees the item record, which belongs to the array alone. len_arg_cache is left untouched because
// that record sits in a slot of the plan's args_cache and is freed from there; freeing it here too
// would free it twice.
void array_destroy(ArgCache *cache) {
    auto *array = static_cast<ArrayArgCache *>(cache);
    arg_cache_free(array->item_cache);
    delete array;
}

void fill_header(ArgCache *cache, GITypeInfo *type_info, GIArgInfo *arg_info, GITransfer transfer,
                 int direction) {
    // -1 means no position. Callers that know the positions must set them after this call, since
    // it overwrites whatever was there.
    cache->c_arg_index = -1;
    cache->py_arg_index = -1;
    cache->arg_role = ROLE_PLAIN;
    cache->async_role = ASYNC_NONE;
    cache->direction = direction;
    cache->transfer = transfer;
    if (type_info) {
        cache->is_pointer = gi_type_info_is_pointer(type_info);
        cache->type_tag = gi_type_info_get_tag(type_info);
        cache->type_info = InfoRef::borrow(type_info);
    } else {
        // Without a type info the record describes the instance of a method, which can only be an
        // interface type. is_pointer is not set on this path; add_instance_arg does that itself.
        cache->type_tag = GI_TYPE_TAG_INTERFACE;
    }
    if (arg_info)
        cache->arg_info = InfoRef::borrow(arg_info);
}

// Hands the record over to the plan, which frees it in callable_cache_clear. A record already in
// the slot would be overwritten without being freed, so the slot is expected to be empty.
void set_slot(CallableCache *plan, Py_ssize_t index, ArgCache *cache) {
    g_assert(index >= 0 && static_cast<size_t>(index) < plan->args_cache.size());
    plan->args_cache[index] = cache;
}

// Takes the record out of the results without freeing it, as its slot in args_cache still owns it.
// The order of the other results is kept, and a record that is not in the list changes nothing.
void remove_result_arg(CallableCache *plan, ArgCache *cache) {
    auto &list = plan->result_args;
    for (auto it = list.begin(); it != list.end(); ++it)
        if (*it == cache) {
            list.erase(it);
            return;
        }
}

// The length record becomes the array's: filled by the array, never seen by Python.
void take_over_length(ArrayArgCache *array, ArgCache *length) {
    // The direction is written before set_basic_marshallers runs, because that call is given
    // nothing but the record to choose from. A py_arg_index of -1 keeps the length out of
    // index_python_arguments.
    length->direction = array->direction;
    length->arg_role = ROLE_AUX;
    length->py_arg_index = -1;
    set_basic_marshallers(length);
    array->len_arg_cache = length;
}

bool length_is_in_argument(CallableCache *plan, unsigned length_index) {
    // The index comes from the type's annotation, so it is checked against the argument count
    // before the argument is fetched. generate_args_cache sets plan->info before it builds the
    // first record.
    if (!plan->info || length_index >= static_cast<unsigned>(gi_callable_info_get_n_args(plan->info.get())))
        return false;
    // Asks the introspection data rather than args_cache: when the array comes before its length,
    // the slot of the length is still null.
    InfoRef arg = InfoRef::steal(gi_callable_info_get_arg(plan->info.get(), static_cast<int>(length_index)));
    return gi_arg_info_get_direction(arg.get()) == GI_DIRECTION_IN;
}

// An array's length argument is filled by the array and never seen by Python.
bool hook_up_length(ArrayArgCache *array, CallableCache *plan, Py_ssize_t c_index) {
    unsigned length_index;
    if (!plan || !gi_type_info_get_array_length_index(array->type_info.get(), &length_index))
        return true;
    // The introspected index does not count the instance. For a method with one leading argument,
    // length index 0 means slot 1.
    Py_ssize_t index = static_cast<Py_ssize_t>(length_index) + plan->leading_args;
    array->len_arg_index = index;
    array->has_len_arg = true;
    if (index < 0 || static_cast<size_t>(index) >= plan->args_cache.size()) {
        PyErr_SetString(PyExc_RuntimeError, "array length argument out of range");
        return false;
    }
    // An out array whose length Python gives (a buffer of that many items
    // for the callee to fill): the length stays an in-argument of its own.
    if (plan->caller_side == CALLER_PYTHON && array->direction == TO_PYTHON &&
        length_is_in_argument(plan, length_index)) {
        array->length_from_caller = true;
        return true;
    }
    ArgCache *length = plan->args_cache[index];
    // An earlier array has already claimed this length. When both arrays come from Python, two
    // lengths meet in one C argument, and length_shared marks the later array.
    if (length && length->arg_role == ROLE_AUX)
        array->length_shared = (array->direction & FROM_PYTHON) && (length->direction & FROM_PYTHON);
    // The length comes later in C order, or the array is the return value, which is built before
    // the arguments. An empty record is put in the slot now, and complete_claimed_record fills in
    // its position and type when the argument loop gets there.
    if (!length) {
        length = hidden_cache_new(ROLE_PLAIN, 0, index);
        plan->args_cache[index] = length;
        if (array->direction & TO_PYTHON)
            plan->n_hidden_result_args++;
    } else if (array->direction & TO_PYTHON) {
        // The length came first and was listed as a result of its own, so it has to leave the
        // list. With out arguments n and data, n was pushed and counted; after this, result_args
        // holds just data, while n_result_args reaches 2 and n_hidden_result_args 1.
        remove_result_arg(plan, length);
        if (length->arg_role == ROLE_AUX) {
            // Already another array's length: shared as it is.
            take_over_length(array, length);
            return true;
        }
        plan->n_hidden_result_args++;
    } else if (length->arg_role == ROLE_AUX) {
        // Both arrays read the same record, and the Python positions were already moved when the
        // first array claimed it, so they must not be moved again.
        array->len_arg_cache = length;
        return true;
    }
    // A length argument whose own direction differs from its array's would be
    // handed to C as a value where C expects storage (or the reverse): refuse it.
    if (length->arg_info && length->direction != array->direction) {
        PyErr_Format(PyExc_TypeError, "length argument %s has a direction other than its array's",
                     gi_base_info_get_name(length->arg_info.get()));
        return false;
    }
    // The length had already taken a Python position, which is now given back. For C arguments (n,
    // flag, data) with n as the length of data, the positions were 0, 1 and 2. flag moves to 0 and
    // data to 1, so Python passes (flag, data).
    if (index < c_index && (array->direction & FROM_PYTHON) && length->py_arg_index >= 0) {
        plan->n_py_args--;
        array->py_arg_index--;
        for (size_t i = static_cast<size_t>(index) + 1; i < plan->args_cache.size(); i++) {
            ArgCache *later = plan->args_cache[i];
            // Slots are filled in C order, so the first empty one is normally the array's own,
            // which new_argument_record fills after this returns. The array's position was
            // therefore lowered separately above.
            if (!later)
                break;
            if (later->py_arg_index >= 0)
                later->py_arg_index--;
        }
    }
    take_over_length(array, length);
    return true;
}

// A struct or union that C takes or gives by value: the call would pass a
// pointer where C reads the bytes. Elements of arrays are stored by value
// and are not arguments of their own.
bool refuse_record_by_value(ArgCache *cache) {
    // True means the record is accepted, false that an exception is set. A caller-allocated
    // argument passes because C is given the address of storage there, not the bytes.
    if (cache->type_tag != GI_TYPE_TAG_INTERFACE || cache->is_pointer || !cache->type_info ||
        is_caller_allocated(cache))
        return true;
    InfoRef iface = InfoRef::steal(gi_type_info_get_interface(cache->type_info.get()));
    InfoKind kind = gi_info_kind(iface.get());
    if (kind != InfoKind::struct_ && kind != InfoKind::union_)
        return true;
    // The cast holds because just structs and unions get this far, and arg_interface_cache_new
    // builds those as InterfaceArgCache. Callbacks, which it builds elsewhere, have returned
    // above.
    PyErr_Format(PyExc_NotImplementedError, "%s passed by value is not supported",
                 static_cast<InterfaceArgCache *>(cache)->type_name.get());
    return false;
}

}  // namespace

// Makes a record that Python does not see. It has no destroy function, so arg_cache_free falls
// back to a plain delete, which suits a bare ArgCache.
ArgCache *hidden_cache_new(int role, int direction, Py_ssize_t c_index) {
    auto *cache = new ArgCache{};
    cache->arg_role = role;
    cache->direction = direction;
    cache->c_arg_index = c_index;
    cache->py_arg_index = -1;
    return cache;
}

void arg_cache_free(ArgCache *cache) {
    if (!cache)
        return;
    // Derived records must have destroy set, since the fallback deletes the object as a plain
    // ArgCache and would leave what a derived record owns unreleased.
    if (cache->destroy)
        cache->destroy(cache);
    else
        delete cache;
}

ArgCache *arg_interface_cache_new(GIBaseInfo *iface, GITypeInfo *type_info, GIArgInfo *arg_info,
                                  GITransfer transfer, int direction, CallableCache *plan) {
    // Callbacks get a record of another kind. They also receive the plan, because they may claim
    // the arguments that carry their user data.
    if (gi_info_kind(iface) == InfoKind::callback)
        return callback_cache_new(iface, type_info, arg_info, transfer, direction, plan);
    auto *cache = new InterfaceArgCache{};
    fill_header(cache, type_info, arg_info, transfer, direction);
    // Set before the first step that can fail, so that arg_cache_free on the error path releases
    // the record as an InterfaceArgCache.
    cache->destroy = interface_destroy;
    cache->interface_info = InfoRef::borrow(iface);
    if (gi_is_registered_type_info(iface))
        cache->g_type = gi_registered_type_info_get_g_type(iface);
    bool has_gtype = cache->g_type != G_TYPE_INVALID && cache->g_type != G_TYPE_NONE;
    cache->type_name = info_full_name(iface);  // for messages: "Gio.Cancellable"
    if (!cache->type_name || !set_interface_marshallers(cache, direction, plan != nullptr)) {
        arg_cache_free(cache);
        return nullptr;
    }
    // The type is recognised by its registered name. find_async_finish later looks for this role
    // to decide whether the function can be awaited.
    if (has_gtype && g_type_is_a(cache->g_type, G_TYPE_OBJECT) && strcmp(g_type_name(cache->g_type), "GCancellable") == 0)
        cache->async_role = ASYNC_CANCELLABLE;
    return cache;
}

ArgCache *arg_cache_new(GITypeInfo *type_info, GIArgInfo *arg_info, GITransfer transfer,
                        int direction, CallableCache *plan, Py_ssize_t c_index,
                        Py_ssize_t py_index) {
    // Every path that returns null leaves a Python exception set. Positions of -1 are valid: the
    // return value has neither a C nor a Python position, and a pure result has no Python
    // position.
    GITypeTag tag = gi_type_info_get_tag(type_info);
    ArgCache *cache = nullptr;
    switch (tag) {
    case GI_TYPE_TAG_INTERFACE: {
        InfoRef iface = InfoRef::steal(gi_type_info_get_interface(type_info));
        cache = arg_interface_cache_new(iface.get(), type_info, arg_info, transfer, direction, plan);
        if (!cache)
            return nullptr;
        break;
    }
    case GI_TYPE_TAG_ARRAY: {
        auto *array = new ArrayArgCache{};
        fill_header(array, type_info, arg_info, transfer, direction);
        array->destroy = array_destroy;
        InfoRef item_type = InfoRef::steal(gi_type_info_get_param_type(type_info, 0));
        if (item_type) {
            // With container transfer the receiver owns the array but not what is in it, so the
            // items are built with transfer nothing. Full transfer and no transfer apply to the
            // items unchanged.
            array->item_cache = arg_cache_new(
                item_type.get(), nullptr,
                transfer == GI_TRANSFER_CONTAINER ? GI_TRANSFER_NOTHING : transfer, direction, plan,
                0, 0);
            array->item_size = type_info_size(item_type.get());
        }
        array->array_type = static_cast<GIArrayType>(gi_type_info_get_array_type(type_info));
        array->is_zero_terminated = gi_type_info_is_zero_terminated(type_info);
        size_t fixed;
        // -1 marks an array without a fixed size, which keeps it apart from a fixed size of 0.
        array->fixed_size = gi_type_info_get_array_fixed_size(type_info, &fixed)
                                ? static_cast<Py_ssize_t>(fixed)
                                : -1;
        array->len_arg_index = -1;
        // The length hook-up moves the array's own Python position: it is set first.
        array->c_arg_index = c_index;
        array->py_arg_index = py_index;
        // The order matters: marshallers are chosen once the item record exists, and the length is
        // hooked up last because that step changes other records and counters of the plan. After a
        // failure there, the plan has to be discarded as a whole.
        if (!array->item_cache || !set_array_marshallers(array) ||
            !hook_up_length(array, plan, c_index)) {
            // A more precise exception from the item type or the length is kept; the general
            // message is used when the failing step set none.
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_NotImplementedError, "array of this element type is not supported");
            arg_cache_free(array);
            return nullptr;
        }
        return array;
    }
    case GI_TYPE_TAG_GLIST:
    case GI_TYPE_TAG_GSLIST:
    case GI_TYPE_TAG_GHASH: {
        cache = container_cache_new(type_info, transfer, direction, plan);
        if (!cache)
            return nullptr;
        // The header is the container's own; its marshallers are already set.
        FromPyFunc from = cache->from_py;
        ToPyFunc to = cache->to_py;
        auto destroy = cache->destroy;
        fill_header(cache, type_info, arg_info, transfer, direction);
        cache->from_py = from;
        cache->to_py = to;
        cache->destroy = destroy;
        break;
    }
    default:
        // GI_TYPE_TAG_UNICHAR is the last tag of the enumeration. What remains at this point are
        // the basic types, which need no more than a plain ArgCache.
        if (tag > GI_TYPE_TAG_UNICHAR) {
            PyErr_Format(PyExc_TypeError, "unknown type tag %d", static_cast<int>(tag));
            return nullptr;
        }
        cache = new ArgCache{};
        fill_header(cache, type_info, arg_info, transfer, direction);
        cache->destroy = plain_destroy;
        set_basic_marshallers(cache);
        break;
    }
    cache->c_arg_index = c_index;
    cache->py_arg_index = py_index;
    return cache;
}

// ---- Plans -----------------------------------------------------------------------

namespace {

char *callable_full_name(GIBaseInfo *info) {
    // Gives names such as "Gio.File.read" for a member and "GLib.idle_add" for a toplevel
    // function. A container that is a type info, or that has no name, is left out. The caller
    // frees the string with g_free.
    GIBaseInfo *container = gi_base_info_get_container(info);
    const char *name = gi_base_info_get_name(info);
    if (container && gi_info_kind(container) != InfoKind::type && gi_base_info_get_name(container))
        return g_strjoin(".", gi_base_info_get_namespace(info), gi_base_info_get_name(container),
                         name, nullptr);
    return g_strjoin(".", gi_base_info_get_namespace(info), name, nullptr);
}

void callable_cache_clear(CallableCache *plan) {
    plan->info.reset();
    // These two hold bare pointers to the records, so they are emptied before the records are
    // freed. Afterwards every owning field is null or empty, and a second run has nothing left to
    // release.
    plan->result_args.clear();
    plan->args_by_name.clear();
    for (ArgCache *cache : plan->args_cache)
        arg_cache_free(cache);
    plan->args_cache.clear();
    Py_CLEAR(plan->result_tuple_type);
    arg_cache_free(plan->return_cache);
    plan->return_cache = nullptr;
    g_free(plan->full_name);
    plan->full_name = nullptr;
}

void function_cache_clear(CallableCache *callable) {
    auto *plan = static_cast<FunctionCache *>(callable);
    // The invoker is cleared only if it was prepared, since function_cache_init also comes here
    // when preparing it failed or was never reached.
    if (plan->invoker_prepared)
        gi_function_invoker_clear(&plan->invoker);
    plan->invoker_prepared = false;
    Py_CLEAR(plan->async_finish);
    callable_cache_clear(plan);
}

// A deprecated callable says so each time a plan is built for it.
bool warn_if_deprecated(CallableCache *plan, GICallableInfo *info) {
    if (!gi_base_info_is_deprecated(info))
        return true;
    const char *why = gi_base_info_get_attribute(info, "deprecated");
    OwnedString message = OwnedString::steal(
        why ? g_strdup_printf("%s is deprecated: %s", plan->full_name, why)
            : g_strdup_printf("%s is deprecated", plan->full_name));
    // When warnings are turned into errors, PyErr_WarnEx returns -1 with the exception set. The
    // result is then false, and building the plan fails with that exception.
    return PyErr_WarnEx(PyExc_DeprecationWarning, message.get(), 0) == 0;
}

// The direction of an argument as seen from the side that calls.
int call_direction(const CallableCache *plan, GIArgInfo *arg) {
    // The annotation is written from the callee's point of view. An "in" argument of a function
    // Python calls is FROM_PYTHON, while an "in" argument of a callback that C calls is TO_PYTHON.
    GIDirection gdir = gi_arg_info_get_direction(arg);
    if (gdir == GI_DIRECTION_INOUT)
        return BIDIRECTIONAL;
    bool python_calls = plan->caller_side == CALLER_PYTHON;
    if (gdir == GI_DIRECTION_IN)
        return python_calls ? FROM_PYTHON : TO_PYTHON;
    return python_calls ? TO_PYTHON : FROM_PYTHON;
}

// The record an array or a callback made for this argument before it was
// reached (its length, its user data) learns its own position and type.
bool complete_claimed_record(CallableCache *plan, ArgCache *cache, Py_ssize_t i, int direction,
                             GIArgInfo *arg, InfoRef type_info) {
    // The array set its own direction on this record when it claimed it, before this argument had
    // been looked at. A mismatch therefore comes to light here.
    if (cache->arg_role == ROLE_AUX && cache->direction != direction) {
        PyErr_Format(PyExc_TypeError, "length argument %s has a direction other than its array's",
                     gi_base_info_get_name(arg));
        return false;
    }
    cache->c_arg_index = i;
    if (cache->arg_role == ROLE_USER_DATA)
        cache->py_arg_index = plan->n_py_args++;
    // Hidden lengths are counted as results too, though they never enter result_args;
    // hook_up_length counted them in n_hidden_result_args. For a returned array with an out length
    // n, both counters are 1 and the list is empty.
    if (direction == TO_PYTHON || direction == BIDIRECTIONAL)
        plan->n_result_args++;
    cache->type_tag = gi_type_info_get_tag(type_info.get());
    if (!cache->type_info) {
        cache->is_pointer = gi_type_info_is_pointer(type_info.get());
        cache->type_info = std::move(type_info);
    }
    return true;
}

// A record of its own for an argument nothing claimed, counted among the
// Python arguments or the results by its direction.
ArgCache *new_argument_record(CallableCache *plan, Py_ssize_t i, int direction, GIArgInfo *arg,
                              GITypeInfo *type_info) {
    // An argument that takes a value from Python gets the next free position as a proposal. It
    // becomes final below, after arg_cache_new may have lowered it.
    Py_ssize_t py_index = direction == TO_PYTHON ? -1 : plan->n_py_args;
    ArgCache *cache = arg_cache_new(type_info, arg, gi_arg_info_get_ownership_transfer(arg), direction, plan,
                                    i, py_index);
    if (!cache)
        return nullptr;
    if (!refuse_record_by_value(cache)) {
        arg_cache_free(cache);
        return nullptr;
    }
    if (direction == TO_PYTHON) {
        plan->result_args.push_back(cache);
        plan->n_result_args++;
    } else {
        // The array may have taken back the position of an earlier length.
        plan->n_py_args = cache->py_arg_index + 1;
        if (direction == BIDIRECTIONAL) {
            plan->result_args.push_back(cache);
            plan->n_result_args++;
        }
    }
    // Stored after arg_cache_new returns, because hook_up_length relies on this slot being empty
    // while it renumbers the earlier arguments. From here on the plan owns the record, so the
    // error paths above free it themselves.
    set_slot(plan, i, cache);
    return cache;
}

// The record of the callable's argument j: the closure data C passes back,
// one an earlier argument claimed, or a new one.
bool add_argument_record(CallableCache *plan, GICallableInfo *info, int j) {
    Py_ssize_t i = j + plan->leading_args;
    InfoRef arg = InfoRef::steal(gi_callable_info_get_arg(info, j));
    unsigned closure;
    ArgCache *cache;
    // An argument whose closure index is its own index is the user data itself. It takes no Python
    // position and is not counted among the results.
    if (gi_arg_info_get_closure_index(arg.get(), &closure) && closure == static_cast<unsigned>(j)) {
        plan->user_data_arg = static_cast<unsigned>(j);
        plan->has_user_data_arg = true;
        cache = hidden_cache_new(ROLE_CLOSURE_DATA,
                                 plan->caller_side == CALLER_PYTHON ? FROM_PYTHON : TO_PYTHON, j);
        cache->is_pointer = TRUE;
        set_slot(plan, i, cache);
    } else {
        int direction = call_direction(plan, arg.get());
        InfoRef type_info = InfoRef::steal(gi_arg_info_get_type_info(arg.get()));
        // A filled slot means that an earlier array or callback, or the return value, claimed this
        // argument. Building a second record would break the pointer the claimer holds.
        cache = plan->args_cache[i];
        if (cache) {
            if (!complete_claimed_record(plan, cache, i, direction, arg.get(), std::move(type_info)))
                return false;
        } else {
            cache = new_argument_record(plan, i, direction, arg.get(), type_info.get());
            if (!cache)
                return false;
        }
    }
    if (!cache->arg_info)
        cache->arg_info = std::move(arg);
    return true;
}

// The arguments Python may give by keyword, and the user data that takes
// what is left of the positional ones when it is the last of them.
void index_python_arguments(CallableCache *plan) {
    plan->args_by_name.clear();
    plan->varargs_user_data_arg = nullptr;
    bool seen_last = false;
    // Runs from the last slot to the first, so the first record that passes the test is the last
    // Python argument. With (callback, user_data) the user data collects the extra positional
    // arguments; with (user_data, flags) it does not, because flags comes last.
    for (size_t k = plan->args_cache.size(); k-- > 0;) {
        ArgCache *cache = plan->args_cache[k];
        if (!cache || !(cache->direction & FROM_PYTHON) ||
            (cache->arg_role != ROLE_PLAIN && cache->arg_role != ROLE_USER_DATA) || cache->py_arg_index < 0)
            continue;
        if (cache->arg_info) {
            const char *name = gi_base_info_get_name(cache->arg_info.get());
            if (name)
                plan->args_by_name.emplace(name, cache);
        }
        if (!seen_last) {
            seen_last = true;
            if (cache->arg_role == ROLE_USER_DATA)
                plan->varargs_user_data_arg = cache;
        }
    }
}

// A call that gives more than one value gives them as a ResultTuple whose
// items the out-arguments name.
bool make_result_tuple_type(CallableCache *plan) {
    PyRef names = PyRef::steal(PyList_New(0));
    if (!names)
        return false;
    // The return value comes first and has no name, so None holds its place. A function returning
    // a value with out arguments width and height gives [None, "width", "height"].
    if (plan->has_return_value && PyList_Append(names.get(), Py_None) < 0)
        return false;
    for (ArgCache *cache : plan->result_args) {
        const char *name = cache->arg_info ? gi_base_info_get_name(cache->arg_info.get()) : nullptr;
        PyRef item = name ? PyRef::steal(PyUnicode_FromString(name)) : PyRef::borrow(Py_None);
        if (!item || PyList_Append(names.get(), item.get()) < 0)
            return false;
    }
    // A single value is returned bare and needs no tuple type, so result_tuple_type stays null.
    if (PyList_GET_SIZE(names.get()) > 1) {
        plan->result_tuple_type = resulttuple_new_type(names.get());
        if (!plan->result_tuple_type)
            return false;
    }
    return true;
}

bool generate_args_cache(CallableCache *plan, GICallableInfo *info) {
    plan->info = InfoRef::borrow(info);
    // Callers run clear_func when this function fails, so it has to be set before anything can go
    // wrong. A function set beforehand, such as function_cache_clear, is kept.
    if (!plan->clear_func)
        plan->clear_func = callable_cache_clear;
    plan->full_name = callable_full_name(info);
    if (!warn_if_deprecated(plan, info))
        return false;
    int n_args = gi_callable_info_get_n_args(info);
    // add_instance_arg has already sized the list and filled slot 0 for methods; both places use
    // the same sum of leading and introspected arguments.
    if (plan->args_cache.empty())
        plan->args_cache.resize(static_cast<size_t>(n_args + plan->leading_args), nullptr);

    InfoRef return_type = InfoRef::steal(gi_callable_info_get_return_type(info));
    // Built before the arguments so that a returned array can claim its length argument while the
    // slot is still empty. When C is the caller, the return value travels from Python to C, hence
    // the reversed direction.
    plan->return_cache = arg_cache_new(return_type.get(), nullptr, gi_callable_info_get_caller_owns(info),
                                       plan->caller_side == CALLER_PYTHON ? TO_PYTHON : FROM_PYTHON, plan, -1,
                                       -1);
    if (!plan->return_cache || !refuse_record_by_value(plan->return_cache))
        return false;

    plan->has_user_data_arg = false;
    for (int j = 0; j < n_args; j++)
        if (!add_argument_record(plan, info, j))
            return false;
    index_python_arguments(plan);
    // Needed by make_result_tuple_type, which reserves a place for the return value, so it must be
    // known before that call.
    plan->has_return_value =
        !gi_callable_info_skip_return(info) && plan->return_cache->type_tag != GI_TYPE_TAG_VOID;
    return make_result_tuple_type(plan);
}

// The companion of an awaitable function, found by its "_finish" name.
void find_async_finish(FunctionCache *plan, GICallableInfo *info) {
    // An awaitable function only starts the work, and its values come from the finish function.
    // One that gives values itself is left as an ordinary call, as is one without exactly one
    // callback and one cancellable.
    if (plan->has_return_value || plan->n_result_args != 0)
        return;
    ArgCache *callback = nullptr, *cancellable = nullptr;
    for (ArgCache *cache : plan->args_cache) {
        if (!cache)
            continue;
        if (cache->async_role == ASYNC_CALLBACK) {
            if (callback)
                return;
            callback = cache;
        } else if (cache->async_role == ASYNC_CANCELLABLE) {
            if (cancellable)
                return;
            cancellable = cache;
        }
    }
    if (!callback || !cancellable)
        return;
    std::string name = gi_base_info_get_name(info);
    // The length test keeps size() - 6 from wrapping below zero. "read_async" becomes
    // "read_finish", and a name without the suffix, such as "read", also becomes "read_finish".
    if (name.size() > 5 && name.compare(name.size() - 6, 6, "_async") == 0)
        name.resize(name.size() - 6);
    name += "_finish";
    GIBaseInfo *container = gi_base_info_get_container(info);
    InfoRef finish;
    if (container) {
        if (gi_info_kind(container) == InfoKind::object)
            finish = InfoRef::steal(gi_object_info_find_method(container, name.c_str()));
        else if (gi_info_kind(container) == InfoKind::interface)
            finish = InfoRef::steal(gi_interface_info_find_method(container, name.c_str()));
        else
            g_debug("Awaitable async functions only work on GObjects and as toplevel functions.");
    } else {
        // The namespace is the loaded one the function itself comes from.
        finish = InfoRef::steal(gi_repository_find_by_name(
            default_repository(), gi_base_info_get_namespace(info), name.c_str()));
    }
    if (!finish)
        return;
    plan->async_finish = info_new(finish.get());
    if (!plan->async_finish) {
        // Being awaitable is an extra: if the finish function cannot be wrapped, the error is
        // dropped and the function stays callable in the ordinary way.
        PyErr_Clear();
        return;
    }
    plan->async_callback_arg = callback;
    plan->async_cancellable_arg = cancellable;
}

// Functions whose out value goes on reading a string argument after the
// call: GLib keeps the subject of a match without a copy of its own.
struct StringView {
    const char *ns, *container, *function, *string, *view;
};
constexpr StringView string_views[] = {
    {"GLib", "Regex", "match", "string", "match_info"},
    {"GLib", "Regex", "match_full", "string", "match_info"},
    {"GLib", "Regex", "match_all", "string", "match_info"},
    {"GLib", "Regex", "match_all_full", "string", "match_info"},
};

ArgCache *arg_named(CallableCache *plan, const char *name) {
    for (ArgCache *cache : plan->args_cache)
        if (cache && cache->arg_info && g_strcmp0(gi_base_info_get_name(cache->arg_info.get()), name) == 0)
            return cache;
    return nullptr;
}

void find_string_view(FunctionCache *plan, GICallableInfo *info) {
    GIBaseInfo *container = gi_base_info_get_container(info);
    if (!container)
        return;
    for (const StringView &rule : string_views) {
        if (strcmp(gi_base_info_get_name(info), rule.function) != 0 ||
            g_strcmp0(gi_base_info_get_name(container), rule.container) != 0 ||
            strcmp(gi_base_info_get_namespace(info), rule.ns) != 0)
            continue;
        ArgCache *string = arg_named(plan, rule.string);
        ArgCache *view = arg_named(plan, rule.view);
        // The string must come from Python through a position of its own and the view must be
        // given back. Otherwise neither field is set and the call is treated like any other.
        if (string && view && string->direction == FROM_PYTHON && string->py_arg_index >= 0 &&
            (view->direction & TO_PYTHON)) {
            plan->viewed_string = string;
            plan->string_view = view;
        }
        return;
    }
}

// The library prepares a number passed by address as the number itself:
// libffi would cut the address to the number's width.
void pass_numbers_by_address(FunctionCache *plan) {
    ffi_cif *cif = &plan->invoker.cif;
    bool changed = false;
    if (!plan->return_cache->arg_info && is_number_by_address(plan->return_cache)) {
        cif->rtype = &ffi_type_pointer;
        changed = true;
    }
    // Slots and C arguments correspond one to one, with the instance in slot 0. The call
    // description may hold one more entry, the error pointer of a function that can throw, so both
    // sizes bound the loop.
    for (size_t i = 0; i < plan->args_cache.size() && i < cif->nargs; i++) {
        ArgCache *cache = plan->args_cache[i];
        if (cache && cache->arg_info && is_number_by_address(cache)) {
            cif->arg_types[i] = &ffi_type_pointer;
            changed = true;
        }
    }
    // libffi works out argument sizes and the passing convention when the description is prepared,
    // so changed types take effect only after preparing it again.
    if (changed)
        ffi_prep_cif(cif, cif->abi, cif->nargs, cif->rtype, cif->arg_types);
}

}  // namespace

bool function_cache_init(FunctionCache *plan, GICallableInfo *info) {
    plan->caller_side = CALLER_PYTHON;
    // Fields the caller set beforehand (clear_func, invoke, native_address) are respected. On
    // failure the contents of the plan are released but not the plan itself, which the caller must
    // delete.
    if (!plan->clear_func)
        plan->clear_func = function_cache_clear;
    if (!plan->invoke)
        plan->invoke = function_invoke;
    if (!generate_args_cache(plan, info)) {
        plan->clear_func(plan);
        return false;
    }
    find_async_finish(plan, info);
    find_string_view(plan, info);
    plan->can_throw = gi_callable_info_can_throw_gerror(info);
    plan->skip_return = gi_callable_info_skip_return(info);
    plan->return_tag = plan->return_cache->type_tag;
    if (is_number_by_address(plan->return_cache))
        plan->return_tag = GI_TYPE_TAG_VOID;  // comes back as the pointer it is
    plan->return_interface = gi_ffi_return_no_interface;
    if (plan->return_tag == GI_TYPE_TAG_INTERFACE) {
        InfoRef iface = InfoRef::steal(gi_type_info_get_interface(plan->return_cache->type_info.get()));
        plan->return_interface = gi_ffi_return_interface(iface.get());
    }
    GError *error = nullptr;
    gboolean ok;
    // A non-null address set by the caller builds the invoker around that address; otherwise the
    // library looks up the function's own symbol.
    if (plan->invoker.native_address)
        ok = gi_function_invoker_new_for_address(plan->invoker.native_address, info, &plan->invoker,
                                                 &error);
    else
        ok = gi_function_info_prep_invoker(info, &plan->invoker, &error);
    if (!ok) {
        if (!error_check(&error))
            PyErr_Format(PyExc_RuntimeError, "unknown error creating invoker for %s",
                         gi_base_info_get_name(info));
        plan->clear_func(plan);
        return false;
    }
    // Set only after success, because function_cache_clear takes it as permission to clear the
    // invoker. pass_numbers_by_address follows, as it edits the call description that preparing
    // has just filled.
    plan->invoker_prepared = true;
    pass_numbers_by_address(plan);
    return true;
}

namespace {

// The instance argument of a method or virtual function, placed in slot 0.
bool add_instance_arg(FunctionCache *plan, GICallableInfo *info) {
    GIBaseInfo *container = gi_base_info_get_container(info);
    ArgCache *instance = arg_interface_cache_new(container, nullptr, nullptr,
                                                 gi_callable_info_get_instance_ownership_transfer(info),
                                                 FROM_PYTHON, plan);
    if (!instance)
        return false;
    instance->is_pointer = TRUE;
    instance->py_arg_index = 0;
    instance->c_arg_index = 0;
    // Counted before the resize, which depends on it. A method with two introspected arguments
    // gets three slots, and its argument 0 lands in slot 1.
    plan->leading_args++;
    if (plan->args_cache.empty())
        plan->args_cache.resize(static_cast<size_t>(plan->leading_args +
                                                    gi_callable_info_get_n_args(info)),
                                nullptr);
    plan->args_cache[0] = instance;
    // The instance takes Python position 0, so the first argument proper starts at position 1.
    plan->n_py_args++;
    return true;
}

}  // namespace

FunctionCache *method_cache_new(GICallableInfo *info) {
    auto *plan = new FunctionCache{};
    // The instance comes first because generate_args_cache shifts each argument by leading_args
    // and numbers the Python arguments from n_py_args.
    if (!add_instance_arg(plan, info) || !function_cache_init(plan, info)) {
        for (ArgCache *cache : plan->args_cache)
            arg_cache_free(cache);
        delete plan;
        return nullptr;
    }
    return plan;
}

FunctionCache *closure_cache_new(GICallableInfo *info) {
    auto *plan = new FunctionCache{};
    plan->caller_side = CALLER_C;
    // The plain clear function is enough, as this plan is called from C and gets neither an
    // invoker nor a finish function.
    plan->clear_func = callable_cache_clear;
    if (!generate_args_cache(plan, info)) {
        plan->clear_func(plan);
        delete plan;
        return nullptr;
    }
    // An array's length stays a child of its array here as in calls: the
    // Python callee gets the array alone, as the introspected signature
    // reads, and the array's length is what C gets back.
    if (!plan->has_user_data_arg) {
        // Without an argument marked as its own closure, the first untyped pointer handed to
        // Python is taken as the user data. No instance is added here, so the slot number is also
        // the argument index.
        for (size_t i = 0; i < plan->args_cache.size(); i++) {
            ArgCache *cache = plan->args_cache[i];
            if (cache && cache->direction == TO_PYTHON && cache->type_tag == GI_TYPE_TAG_VOID &&
                cache->is_pointer) {
                plan->user_data_arg = static_cast<unsigned>(i);
                plan->has_user_data_arg = true;
                break;
            }
        }
    }
    return plan;
}

void callable_cache_free(CallableCache *cache) {
    // The plans built here are allocated as FunctionCache, closures included, so the delete has to
    // go through that type. The pointer must not be null.
    auto *plan = static_cast<FunctionCache *>(cache);
    if (plan->clear_func)
        plan->clear_func(plan);
    delete plan;
}

PyObject *callable_finish_func(CallableCache *cache) {
    PyObject *finish = static_cast<FunctionCache *>(cache)->async_finish;
    // Returns a new reference in both cases, and None when the function has no finish companion.
    return Py_NewRef(finish ? finish : Py_None);
}

CallableCache *callable_info_get_cache(CallableInfoObject *self) {
    // The plan belongs to the info object, and callers only borrow it. A failed build stores
    // nothing, so the next call tries again and may raise the same exception.
    if (self->cache)
        return self->cache;
    GIBaseInfo *info = self->base.info.get();
    FunctionCache *plan = nullptr;
    switch (gi_info_kind(info)) {
    case InfoKind::function: {
        int flags = gi_function_info_get_flags(info);
        if (flags & GI_FUNCTION_IS_CONSTRUCTOR) {
            plan = new FunctionCache{};
            // Set before function_cache_init, which fills in function_invoke only where invoke is
            // still null.
            plan->invoke = constructor_invoke;
            if (!function_cache_init(plan, info)) {
                delete plan;
                return nullptr;
            }
        } else if (flags & GI_FUNCTION_IS_METHOD) {
            plan = method_cache_new(info);
            if (!plan)
                return nullptr;
        } else {
            plan = new FunctionCache{};
            if (!function_cache_init(plan, info)) {
                delete plan;
                return nullptr;
            }
        }
        break;
    }
    case InfoKind::vfunc:
        plan = new FunctionCache{};
        plan->clear_func = function_cache_clear;
        plan->invoke = vfunc_invoke;
        // Being non-null, this makes function_cache_init build the invoker from an address: a
        // virtual function has no symbol of its own that gi_function_info_prep_invoker could look
        // up.
        plan->invoker.native_address = reinterpret_cast<gpointer>(0xdeadbeef);
        if (!add_instance_arg(plan, info) || !function_cache_init(plan, info)) {
            delete plan;  // a failed initialisation has released the records
            return nullptr;
        }
        break;
    case InfoKind::callback:
        PyErr_SetString(PyExc_TypeError, "Cannot invoke callback types");
        return nullptr;
    default:
        // Other callables, such as signals, are treated as methods: their container supplies the
        // instance argument.
        plan = method_cache_new(info);
        if (!plan)
            return nullptr;
        break;
    }
    // Building can run Python code (class imports), which may let another
    // thread build and store a plan first: the first one stored is kept.
    if (self->cache) {
        callable_cache_free(plan);
        return self->cache;
    }
    self->cache = plan;
    return plan;
}

}  // namespace gi
