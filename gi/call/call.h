// The call machinery: per-argument records, call plans and per-call state.
#pragma once

#include "common.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace gi {

extern PyTypeObject CCallbackType;    // gi.CCallback
extern PyTypeObject ResultTupleType;  // gi._gi.ResultTuple

struct ArgCache;
struct CallableCache;
struct CallableInfoObject;
struct FunctionCache;
struct InvokeState;

// What one conversion leaves to release once the call is over: a release for
// the case the call went through (or the out values were all converted) and
// one for the case it did not.
struct MarshalCleanup {
    gpointer data;
    GDestroyNotify release_on_success;
    GDestroyNotify release_on_failure;
};

using FromPyFunc = bool (*)(InvokeState *, CallableCache *, ArgCache *, PyObject *, GIArgument *,
                            MarshalCleanup *);
using ToPyFunc = PyObject *(*)(InvokeState *, CallableCache *, ArgCache *, GIArgument *,
                               MarshalCleanup *);
using InvokeFunc = PyObject *(*)(FunctionCache *, InvokeState *, PyObject *const *, size_t,
                                 PyObject *);

enum : int { ROLE_PLAIN = 0, ROLE_AUX = 1, ROLE_USER_DATA = 2, ROLE_CLOSURE_DATA = 3 };
enum : int { ASYNC_NONE = 0, ASYNC_CALLBACK = 1, ASYNC_CANCELLABLE = 2 };
enum : int { TO_PYTHON = 1, FROM_PYTHON = 2, BIDIRECTIONAL = 3 };
enum : int { CALLER_C = 0, CALLER_PYTHON = 1 };

// Records are made with new (zero-filled by their braces) and freed by
// arg_cache_free, through destroy for the derived ones.
struct ArgCache {
    InfoRef type_info;
    InfoRef arg_info;  // empty for records of no argument (elements, returns)
    int arg_role;
    int async_role;
    gboolean is_pointer;
    int direction;
    GITransfer transfer;
    GITypeTag type_tag;
    FromPyFunc from_py;
    ToPyFunc to_py;
    void (*destroy)(ArgCache *);
    Py_ssize_t c_arg_index;
    Py_ssize_t py_arg_index;
};

struct InterfaceArgCache : ArgCache {
    InfoRef interface_info;
    GType g_type;
    PyObject *py_type;
    OwnedString type_name;
};

// How one element of an array sits in the array's storage.
enum class ItemStorage : unsigned char {
    value,    // the first item_size bytes of its GIArgument
    pointer,  // a pointer
    record,   // a struct or union of item_size bytes, by value
    gvalue,   // a GValue by value
};

struct ArrayArgCache : ArgCache {
    ArgCache *item_cache;
    ArgCache *len_arg_cache;
    Py_ssize_t len_arg_index;
    bool has_len_arg;
    bool is_zero_terminated;
    Py_ssize_t fixed_size;
    Py_ssize_t item_size;
    GIArrayType array_type;
    ItemStorage item_storage;
    // Another array of the same call writes the length argument first: this
    // one must have as many items, or C would read past the shorter.
    bool length_shared;
    // An out array whose length is an in-argument Python gives (a buffer of
    // n records): len_arg_cache stays empty, the plan's record is read.
    bool length_from_caller;
};

// The release records of a container's elements, followed by the
// container's own; either release runs every record in order and frees the
// list.
struct CleanupList {
    std::vector<MarshalCleanup> records;
};
void cleanup_list_run_on_success(gpointer list);
void cleanup_list_run_on_failure(gpointer list);
inline MarshalCleanup cleanup_list_record(CleanupList *list) {
    return {list, cleanup_list_run_on_success, cleanup_list_run_on_failure};
}

struct CallableCache {
    InfoRef info;
    int caller_side;
    ArgCache *return_cache;
    std::vector<ArgCache *> args_cache;  // owned records, nullptr for an empty slot
    std::vector<ArgCache *> result_args;
    std::unordered_map<std::string, ArgCache *> args_by_name;
    unsigned user_data_arg;
    bool has_user_data_arg;
    ArgCache *varargs_user_data_arg;
    int leading_args;
    Py_ssize_t n_result_args;
    bool has_return_value;
    PyObject *result_tuple_type;
    Py_ssize_t n_hidden_result_args;
    Py_ssize_t n_py_args;
    void (*clear_func)(CallableCache *);
    char *full_name;
};

struct FunctionCache : CallableCache {
    PyObject *async_finish;
    ArgCache *async_callback_arg;
    ArgCache *async_cancellable_arg;
    GIFunctionInvoker invoker;
    bool invoker_prepared;
    InvokeFunc invoke;
    // Read from the callable once, when the plan is built.
    bool can_throw;
    bool skip_return;
    GITypeTag return_tag;              // the storage tag of an enum or flags return
    GIFFIReturnInterface return_interface;
    // An out value that keeps pointing into a string argument the callee
    // does not copy (a regex match into its subject): what that argument's
    // conversion made lives as long as the value's wrapper.
    ArgCache *string_view;
    ArgCache *viewed_string;
};

struct InvokeArg {
    GIArgument arg_value;
    gpointer arg_pointer;
    MarshalCleanup in_cleanup;
    MarshalCleanup out_cleanup;
};

struct InvokeState {
    PyObject *py_in_args;
    Py_ssize_t n_py_in_args;
    Py_ssize_t n_args;
    void **ffi_args;
    InvokeArg *args;
    GIArgument return_arg;
    MarshalCleanup return_cleanup;
    MarshalCleanup extra_cleanup;
    GError *error;
    PyObject *py_async;
    gpointer user_data;
    gpointer function_ptr;
};

// The per-argument records of one call or callback: n InvokeArg followed by
// n libffi argument pointers, zero-filled, from a pool that keeps one buffer
// per count 0 to 9. nullptr for n == 0, or when memory runs out. Lock held.
void *take_buffer(Py_ssize_t n);
void give_back_buffer(void *buffer, Py_ssize_t n);

// Records.
ArgCache *arg_cache_new(GITypeInfo *type_info, GIArgInfo *arg_info, GITransfer transfer,
                        int direction, CallableCache *plan, Py_ssize_t c_index,
                        Py_ssize_t py_index);
ArgCache *arg_interface_cache_new(GIBaseInfo *iface, GITypeInfo *type_info, GIArgInfo *arg_info,
                                  GITransfer transfer, int direction, CallableCache *plan);
inline bool is_caller_allocated(const ArgCache *cache) {
    return cache->arg_info && gi_arg_info_is_caller_allocates(cache->arg_info.get());
}

// A number C takes or gives by address without an array annotation ("gint
// *atomic", the "guint8 *" of a stolen buffer): an in-argument or a value C
// returns. Elements of containers are flagged as pointers too, but travel
// packed in the pointer itself.
inline bool is_number_by_address(const ArgCache *cache) {
    GITypeTag tag = cache->type_tag;
    bool number = (tag >= GI_TYPE_TAG_BOOLEAN && tag <= GI_TYPE_TAG_GTYPE) || tag == GI_TYPE_TAG_UNICHAR;
    if (!number || !cache->is_pointer)
        return false;
    return cache->arg_info ? cache->direction == FROM_PYTHON : cache->c_arg_index < 0;
}

// A record for an argument the call fills itself (a length, user data, a
// destroy notify); Python never sees it.
ArgCache *hidden_cache_new(int role, int direction, Py_ssize_t c_index);
void arg_cache_free(ArgCache *cache);

// The number rule of the marshallers: a number, converted with int(), in range.
bool pyobject_to_gint(PyObject *object, gint *out);
bool pyobject_to_guint(PyObject *object, guint *out);

// Marshallers by family; each fills the record's pair for the directions given.
void set_basic_marshallers(ArgCache *cache);
bool set_interface_marshallers(InterfaceArgCache *cache, int direction, bool in_call);
bool set_array_marshallers(ArrayArgCache *cache);
ArgCache *container_cache_new(GITypeInfo *type_info, GITransfer transfer, int direction,
                              CallableCache *plan);
PyObject *marshal_to_py_basic_type(GIArgument *arg, GITypeTag tag);
// A value of the type outside a call, converted by a record made for it.
PyObject *argument_to_py_with_typeinfo(GITypeInfo *type_info, GIArgument *arg,
                                       GITransfer transfer);
// The member of an enum or flags class for a number; the number itself where
// there is no class (nullptr) or the class has no such member.
PyObject *enum_member_or_number(PyObject *klass, PyObject *number);
bool marshal_from_py_basic_type(PyObject *object, GITypeTag tag, GITransfer transfer,
                                GIArgument *out, gpointer *cleanup_data);
// The bytes one value of the type takes in an array or a struct; 0 with a
// TypeError when that cannot be known.
Py_ssize_t type_info_size(GITypeInfo *type_info);
// An array length held in an argument of an integer type; a negative signed
// one is refused rather than read as a huge unsigned count.
bool argument_to_gsize(const GIArgument *arg, GITypeTag tag, gsize *out);
// A C array converted outside a call, with an explicit length.
PyObject *argument_array_to_py_with_cache(GITypeInfo *type_info, GIArgument *arg, GITransfer transfer,
                                          gsize length);
// The storage a caller-allocated array argument hands the callee, and what
// releases it until its conversion takes it over; nullptr with an error.
gpointer array_caller_alloc(ArrayArgCache *cache, CallableCache *plan, InvokeState *state,
                            MarshalCleanup *pending);

// Puts a prefix before the message of the pending exception, where it has a
// one-string message; any other exception is left as it is.
void prefix_error_message(const char *prefix);
// The same with "Item <index>: ", for the element of a sequence that failed.
void prefix_item_error(Py_ssize_t index);

ArgCache *callback_cache_new(GIBaseInfo *iface, GITypeInfo *type_info, GIArgInfo *arg_info,
                             GITransfer transfer, int direction, CallableCache *plan);
// A gi.CCallback calling function through the callback info, with the user
// data C gave alongside; nullptr with an error.
PyObject *ccallback_new(GIBaseInfo *info, gpointer function, gpointer user_data, GIScopeType scope);
// The native address of a closure that calls function through the callback
// info for the life of the process (a virtual function's implementation);
// nullptr with an error.
gpointer vfunc_closure_new(GIBaseInfo *callback_info, PyObject *function);

// What of a Python callee's result goes to the C value at position used
// (0 for the first) of those it gives back: the tuple's item, or a bare
// result standing for a single value; nullptr when the result holds no more.
inline PyObject *result_item(PyObject *result, Py_ssize_t used) {
    if (PyTuple_Check(result))
        return used < PyTuple_GET_SIZE(result) ? PyTuple_GET_ITEM(result, used) : nullptr;
    return used == 0 ? result : nullptr;
}

// Plans and calls.
CallableCache *callable_info_get_cache(CallableInfoObject *self);
void callable_cache_free(CallableCache *cache);
PyObject *callable_finish_func(CallableCache *cache);
PyObject *function_info_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                                   PyObject *kwnames);
PyObject *callable_info_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                                   PyObject *kwnames);
FunctionCache *closure_cache_new(GICallableInfo *info);
void arg_cleanup_out(InvokeState *state, CallableCache *plan, bool converted);
bool function_cache_init(FunctionCache *plan, GICallableInfo *info);
FunctionCache *method_cache_new(GICallableInfo *info);
PyObject *function_invoke(FunctionCache *, InvokeState *, PyObject *const *, size_t, PyObject *);
PyObject *constructor_invoke(FunctionCache *, InvokeState *, PyObject *const *, size_t, PyObject *);
PyObject *vfunc_invoke(FunctionCache *, InvokeState *, PyObject *const *, size_t, PyObject *);

// FieldInfo.get_value and set_value (field.cpp).
PyObject *field_info_get_value(PyObject *self, PyObject *args);
PyObject *field_info_set_value(PyObject *self, PyObject *args);

PyObject *resulttuple_new_type(PyObject *names);
PyObject *resulttuple_new(PyTypeObject *type, Py_ssize_t size);

// CCallback, ResultTuple and the marker of a missing argument (invoke.cpp).
bool setup_call(Exports &exports);

}  // namespace gi
