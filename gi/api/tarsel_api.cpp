// The table of the capsule "gobject._Tarsel_API": the binding's own functions
// where their C signatures are those of the table, small adapters where
// the binding's take C++ types (bool for gboolean, a Python class for a
// GObject class).
#include "api/api.h"

#include "api/tarsel_api.h"
#include "events/events.h"
#include "repository/prefix.h"
#include "types/types.h"

namespace gi {

namespace {

// The class of a GType for C, which owns no reference to it: classes stay
// with their GTypes (or the namespace modules that made them) for the
// process. A class that cannot be found or built is nullptr, no error.
PyTypeObject *class_for_gtype_borrowed(GType gtype) {
    PyRef klass = PyRef::steal(class_for_gtype(gtype));
    if (!klass) {
        PyErr_Clear();
        return nullptr;
    }
    return reinterpret_cast<PyTypeObject *>(klass.get());
}

GType gtype_from_pyobject_strict(PyObject *object) { return gtype_from_pyobject(object, true); }

GType gtype_from_pyobject_c(PyObject *object, gboolean strict) { return gtype_from_pyobject(object, strict); }

PyObject *gvalue_to_pyobject_c(const GValue *value, gboolean copy_boxed) {
    return gvalue_to_pyobject(value, copy_boxed);
}

PyObject *gboxed_new_c(GType gtype, gpointer boxed, gboolean copy_boxed, gboolean own_ref) {
    return gboxed_new(gtype, boxed, copy_boxed, own_ref);
}

gboolean error_check_c(GError **error) { return error_check(error); }

gboolean pyobject_to_unichar_c(PyObject *object, gunichar *out) { return pyobject_to_unichar(object, out); }

gboolean parse_constructor_args_c(GType gtype, char **arg_names, char **prop_names, ConstructorParameter *params,
                                  guint *n_params, PyObject **args) {
    return parse_constructor_args(gtype, arg_names, prop_names, params, n_params, args);
}

PyObject *param_gvalue_to_pyobject_c(const GValue *value, gboolean copy_boxed, GParamSpec *spec) {
    return param_gvalue_to_pyobject(value, copy_boxed, spec);
}

// The class pointer, when given, is a GObject class: the Python class of
// its GType is the one to wrap as.
PyObject *wrap_object_steal_c(GObject *object, gboolean steal, gpointer g_class) {
    PyRef klass;
    if (object && g_class) {
        klass = PyRef::steal(class_for_gtype(G_TYPE_FROM_CLASS(g_class)));
        if (!klass)
            return nullptr;
    }
    return gobject_new_full(object, steal, klass.get());
}

// What entry 28 points to; old clients read a type object there and find
// none.
constexpr std::uint64_t zero_word = 0;

Tarsel_Functions functions = {
    .tarsel_register_class = register_class,
    .tarsel_register_wrapper = register_wrapper,
    .tarsel_class_for_gtype = class_for_gtype_borrowed,
    .tarsel_wrap_object = wrap_object,
    .qsl_closure_new = closure_new,
    .tarsel_watch_closure = watch_closure,
    .qsl_decref_notify = decref_notify,
    .qsl_gtype_from_pyobject = gtype_from_pyobject_strict,
    .qsl_type_wrapper_new = type_wrapper_new,
    .qsl_enum_get_value = enum_get_value,
    .qsl_flags_get_value = flags_get_value,
    .qsl_register_gvalue_converters = register_gvalue_converters,
    .tarsi_gvalue_from_pyobject_quiet = gvalue_from_pyobject_quiet,
    .tarsi_gvalue_to_pyobject = gvalue_to_pyobject_c,
    .qsl_register_interface = register_interface,
    .boxed_type = &BoxedType,
    .tarsi_register_gboxed = register_gboxed,
    .tarsi_gboxed_new = gboxed_new_c,
    .pointer_type = &PointerType,
    .qsl_register_pointer = register_pointer,
    .qsl_pointer_new = pointer_new,
    .qsl_enum_add_constants = enum_add_constants,
    .qsl_flags_add_constants = flags_add_constants,
    .qsl_strip_constant_prefix = strip_constant_prefix,
    .tarsi_error_check = error_check_c,
    .qsl_set_thread_block_funcs = set_thread_block_funcs,
    .retired_26 = nullptr,
    .retired_27 = nullptr,
    .zero_word = &zero_word,
    .qsl_param_spec_new = param_spec_new,
    .qsl_param_spec_from_object = param_spec_from_object,
    .qsl_pyobject_to_unichar = pyobject_to_unichar_c,
    .qsl_parse_constructor_args = parse_constructor_args_c,
    .qsl_param_gvalue_to_pyobject = param_gvalue_to_pyobject_c,
    .qsl_param_gvalue_from_pyobject = param_gvalue_from_pyobject,
    .enum_type = nullptr,  // GEnum, once the execution step has it
    .qsl_enum_add = enum_add,
    .qsl_enum_from_gtype = enum_from_gtype,
    .flags_type = nullptr,  // GFlags, likewise
    .qsl_flags_add = flags_add,
    .qsl_flags_from_gtype = flags_from_gtype,
    .threads_enabled = 1,
    .qsl_enable_threads_noop = enable_threads_noop,
    .qsl_gil_state_ensure = gil_state_ensure,
    .qsl_gil_state_release = gil_state_release,
    .qsl_add_class_init_hook = add_class_init_hook,
    .qsl_set_interface_info = set_interface_info,
    .qsl_closure_set_exception_handler = closure_set_exception_handler,
    .add_warning_redirection = add_warning_redirection,
    .remove_warning_redirections = remove_warning_redirections,
    .retired_50 = nullptr,
    .tarsi_take_pending_gerror = take_pending_gerror,
    .retired_52 = nullptr,
    .qsl_gtype_from_pyobject_or_default = gtype_from_pyobject_c,
    .tarsel_wrap_object_steal = wrap_object_steal_c,
    .object_type = &GObjectType,
    .tarsi_gvalue_from_pyobject = gvalue_from_pyobject,
};

}  // namespace

bool setup_tarsel_api(Exports &exports) {
    functions.enum_type = reinterpret_cast<PyTypeObject *>(globals.genum);
    functions.flags_type = reinterpret_cast<PyTypeObject *>(globals.gflags);
    return exports.add("_Tarsel_API",
                       PyRef::steal(PyCapsule_New(&functions, "gobject._Tarsel_API", nullptr)));
}

}  // namespace gi
