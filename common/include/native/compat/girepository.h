// GObject Introspection calls newer than the library these modules are built
// for (1.x), written in terms of the calls 1.x has.
//
// The binding is written against the names of girepository-2.0, the form the
// library took when it moved into GLib 2.80: gi_repository_* and gi_*_info_*.
// Each block below stands in for some of them and is gated by that version,
// so that it disappears by itself against a library that has the calls. Most
// are renames; the ones whose shape differs are written out:
//   - the default repository is borrowed from the library and never released;
//   - search-path calls take no repository;
//   - version lists come back as a GList and are turned into a string vector;
//   - "none" in index getters is -1, turned into the out-parameter form;
//   - the THROWS bit of function and virtual-function flags is masked off;
//   - get_param_type, the array getters, prep_invoker and the property and
//     vfunc getters of functions do no checks of their own;
//   - calls on a namespace that is not loaded log a CRITICAL and return
//     nothing, so they are guarded by a loaded check first; find_by_name,
//     a look-up path, is left to a caller that remembers what it saw loaded.
// The kinds of infos are read the 1.x way only (one field of every info, with
// flags apart from enums); 2.0 gives each kind a type of its own.
//
// Nothing here keeps state: whatever is worth remembering between calls is
// the caller's to keep.
//
// The build passes NATIVE_GIREPOSITORY_VERSION, the library's version as
// major * 10000 + minor * 100 + micro (1.74.0 is 17400).
#pragma once

#ifndef NATIVE_GIREPOSITORY_VERSION
#error "NATIVE_GIREPOSITORY_VERSION (major * 10000 + minor * 100 + micro) is passed by the build"
#endif

#include <girepository.h>
#include <girffi.h>

#include <cstddef>

#if NATIVE_GIREPOSITORY_VERSION < 28000  // 2.80: girepository-2.0

// ---- Repository -------------------------------------------------------------

// The library's own default repository: borrowed, never released.
inline GIRepository *gi_repository_dup_default() { return g_irepository_get_default(); }

#define GI_REPOSITORY_LOAD_FLAG_NONE ((GIRepositoryLoadFlags)0)
#define GI_REPOSITORY_LOAD_FLAG_LAZY G_IREPOSITORY_LOAD_FLAG_LAZY

inline GITypelib *gi_repository_require(GIRepository *repo, const char *ns, const char *version,
                                        GIRepositoryLoadFlags flags, GError **error) {
    return g_irepository_require(repo, ns, version, flags, error);
}

inline gboolean gi_repository_is_registered(GIRepository *repo, const char *ns,
                                            const char *version) {
    return g_irepository_is_registered(repo, ns, version);
}

namespace native::compat {

// The guard of the calls below, which 1.x only answers for a loaded namespace.
inline bool namespace_loaded(GIRepository *repo, const char *ns) {
    return ns && g_irepository_is_registered(repo, ns, nullptr);
}

// The length of a NULL-terminated string vector, for the count out-parameters.
inline char **counted(char **strings, size_t *n) {
    if (n)
        *n = strings ? g_strv_length(strings) : 0;
    return strings;
}

}  // namespace native::compat

// A NULL-terminated string vector, freed with g_strfreev.
inline char **gi_repository_enumerate_versions(GIRepository *repo, const char *ns, size_t *n) {
    GList *versions = g_irepository_enumerate_versions(repo, ns);
    char **result = g_new0(char *, g_list_length(versions) + 1);
    size_t i = 0;
    for (GList *l = versions; l; l = l->next)
        result[i++] = static_cast<char *>(l->data);  // the vector takes over each string
    g_list_free(versions);
    if (n)
        *n = i;
    return result;
}

inline char **gi_repository_get_loaded_namespaces(GIRepository *repo, size_t *n) {
    return native::compat::counted(g_irepository_get_loaded_namespaces(repo), n);
}

inline char **gi_repository_get_dependencies(GIRepository *repo, const char *ns, size_t *n) {
    return native::compat::counted(native::compat::namespace_loaded(repo, ns)
                                       ? g_irepository_get_dependencies(repo, ns)
                                       : nullptr,
                                   n);
}

inline char **gi_repository_get_immediate_dependencies(GIRepository *repo, const char *ns,
                                                       size_t *n) {
    return native::compat::counted(native::compat::namespace_loaded(repo, ns)
                                       ? g_irepository_get_immediate_dependencies(repo, ns)
                                       : nullptr,
                                   n);
}

inline const char *gi_repository_get_typelib_path(GIRepository *repo, const char *ns) {
    return native::compat::namespace_loaded(repo, ns) ? g_irepository_get_typelib_path(repo, ns)
                                                      : nullptr;
}

inline const char *gi_repository_get_version(GIRepository *repo, const char *ns) {
    return native::compat::namespace_loaded(repo, ns) ? g_irepository_get_version(repo, ns)
                                                      : nullptr;
}

inline void gi_repository_prepend_library_path(GIRepository *, const char *dir) {
    g_irepository_prepend_library_path(dir);
}

inline void gi_repository_prepend_search_path(GIRepository *, const char *dir) {
    g_irepository_prepend_search_path(dir);
}

// -1 when the namespace is not loaded.
inline int gi_repository_get_n_infos(GIRepository *repo, const char *ns) {
    return native::compat::namespace_loaded(repo, ns) ? g_irepository_get_n_infos(repo, ns) : -1;
}

inline GIBaseInfo *gi_repository_get_info(GIRepository *repo, const char *ns, unsigned index) {
    return g_irepository_get_info(repo, ns, static_cast<gint>(index));
}

// Unguarded: the caller checks that the namespace is loaded.
inline GIBaseInfo *gi_repository_find_by_name(GIRepository *repo, const char *ns,
                                              const char *name) {
    return g_irepository_find_by_name(repo, ns, name);
}

inline GIBaseInfo *gi_repository_find_by_gtype(GIRepository *repo, GType gtype) {
    return g_irepository_find_by_gtype(repo, gtype);
}

// ---- Base info --------------------------------------------------------------

#define gi_base_info_ref g_base_info_ref
#define gi_base_info_unref g_base_info_unref
#define gi_base_info_get_name g_base_info_get_name
#define gi_base_info_get_namespace g_base_info_get_namespace
#define gi_base_info_is_deprecated g_base_info_is_deprecated
#define gi_base_info_get_attribute g_base_info_get_attribute
#define gi_base_info_get_container g_base_info_get_container
#define gi_base_info_equal g_base_info_equal

// ---- Callables --------------------------------------------------------------

#define gi_callable_info_get_n_args g_callable_info_get_n_args
#define gi_callable_info_get_arg g_callable_info_get_arg
#define gi_callable_info_get_return_type g_callable_info_get_return_type
#define gi_callable_info_get_caller_owns g_callable_info_get_caller_owns
#define gi_callable_info_may_return_null g_callable_info_may_return_null
#define gi_callable_info_skip_return g_callable_info_skip_return
#define gi_callable_info_get_return_attribute g_callable_info_get_return_attribute
#define gi_callable_info_can_throw_gerror g_callable_info_can_throw_gerror
#define gi_callable_info_get_instance_ownership_transfer \
    g_callable_info_get_instance_ownership_transfer
#define gi_callable_info_create_closure g_callable_info_create_closure
#define gi_callable_info_destroy_closure g_callable_info_destroy_closure
#define gi_callable_info_get_closure_native_address g_callable_info_get_closure_native_address

#define gi_function_info_get_symbol g_function_info_get_symbol

// The library reads the property or virtual-function index of any function,
// valid or not: ask only when the flags say the function has one.
inline GIPropertyInfo *gi_function_info_get_property(GIFunctionInfo *info) {
    GIFunctionInfoFlags flags = g_function_info_get_flags(info);
    if (!(flags & (GI_FUNCTION_IS_GETTER | GI_FUNCTION_IS_SETTER)) ||
        !g_base_info_get_container(info))
        return nullptr;
    return g_function_info_get_property(info);
}

inline GIVFuncInfo *gi_function_info_get_vfunc(GIFunctionInfo *info) {
    if (!(g_function_info_get_flags(info) & GI_FUNCTION_WRAPS_VFUNC) ||
        !g_base_info_get_container(info))
        return nullptr;
    return g_function_info_get_vfunc(info);
}

// The THROWS bit is not one of the flags the newer library reports.
inline int gi_function_info_get_flags(GIFunctionInfo *info) {
    return static_cast<int>(g_function_info_get_flags(info)) &
           ~static_cast<int>(GI_FUNCTION_THROWS);
}

inline int gi_vfunc_info_get_flags(GIVFuncInfo *info) {
    return static_cast<int>(g_vfunc_info_get_flags(info)) &
           (GI_VFUNC_MUST_CHAIN_UP | GI_VFUNC_MUST_OVERRIDE | GI_VFUNC_MUST_NOT_OVERRIDE);
}
#define gi_vfunc_info_get_offset g_vfunc_info_get_offset
#define gi_vfunc_info_get_signal g_vfunc_info_get_signal
#define gi_vfunc_info_get_invoker g_vfunc_info_get_invoker
#define gi_vfunc_info_get_address g_vfunc_info_get_address

#define gi_signal_info_get_flags g_signal_info_get_flags
#define gi_signal_info_get_class_closure g_signal_info_get_class_closure
#define gi_signal_info_true_stops_emit g_signal_info_true_stops_emit

// Only function infos name a symbol; the library asserts on anything else
// (a signal info, say) before failing, so the failure is given here.
inline gboolean gi_function_info_prep_invoker(GIFunctionInfo *info, GIFunctionInvoker *invoker,
                                              GError **error) {
    if (g_base_info_get_type(info) != GI_INFO_TYPE_FUNCTION) {
        g_set_error(error, G_INVOKE_ERROR, G_INVOKE_ERROR_SYMBOL_NOT_FOUND,
                    "Could not locate %s: not a function", g_base_info_get_name(info));
        return FALSE;
    }
    return g_function_info_prep_invoker(info, invoker, error);
}
#define gi_function_invoker_new_for_address g_function_invoker_new_for_address
#define gi_function_invoker_clear g_function_invoker_destroy

// ---- Registered types -------------------------------------------------------

#define gi_registered_type_info_get_type_name g_registered_type_info_get_type_name
#define gi_registered_type_info_get_type_init_function_name g_registered_type_info_get_type_init
#define gi_registered_type_info_get_g_type g_registered_type_info_get_g_type

#define gi_struct_info_get_n_fields g_struct_info_get_n_fields
#define gi_struct_info_get_field g_struct_info_get_field
#define gi_struct_info_find_field g_struct_info_find_field
#define gi_struct_info_get_n_methods g_struct_info_get_n_methods
#define gi_struct_info_get_method g_struct_info_get_method
#define gi_struct_info_find_method g_struct_info_find_method
#define gi_struct_info_get_size g_struct_info_get_size
#define gi_struct_info_get_alignment g_struct_info_get_alignment
#define gi_struct_info_is_gtype_struct g_struct_info_is_gtype_struct
#define gi_struct_info_is_foreign g_struct_info_is_foreign

#define gi_enum_info_get_n_values g_enum_info_get_n_values
#define gi_enum_info_get_value g_enum_info_get_value
#define gi_enum_info_get_n_methods g_enum_info_get_n_methods
#define gi_enum_info_get_method g_enum_info_get_method
#define gi_enum_info_get_storage_type g_enum_info_get_storage_type

#define gi_object_info_get_parent g_object_info_get_parent
#define gi_object_info_get_n_methods g_object_info_get_n_methods
#define gi_object_info_get_method g_object_info_get_method
#define gi_object_info_find_method g_object_info_find_method
#define gi_object_info_get_n_fields g_object_info_get_n_fields
#define gi_object_info_get_field g_object_info_get_field
#define gi_object_info_get_n_properties g_object_info_get_n_properties
#define gi_object_info_get_property g_object_info_get_property
#define gi_object_info_get_n_signals g_object_info_get_n_signals
#define gi_object_info_get_signal g_object_info_get_signal
#define gi_object_info_find_signal g_object_info_find_signal
#define gi_object_info_get_n_interfaces g_object_info_get_n_interfaces
#define gi_object_info_get_interface g_object_info_get_interface
#define gi_object_info_get_n_constants g_object_info_get_n_constants
#define gi_object_info_get_constant g_object_info_get_constant
#define gi_object_info_get_n_vfuncs g_object_info_get_n_vfuncs
#define gi_object_info_get_vfunc g_object_info_get_vfunc
#define gi_object_info_find_vfunc g_object_info_find_vfunc
#define gi_object_info_get_abstract g_object_info_get_abstract
#define gi_object_info_get_type_name g_object_info_get_type_name
#define gi_object_info_get_type_init_function_name g_object_info_get_type_init
#define gi_object_info_get_fundamental g_object_info_get_fundamental
#define gi_object_info_get_class_struct g_object_info_get_class_struct
#define gi_object_info_get_unref_function_name g_object_info_get_unref_function
#define gi_object_info_get_ref_function_name g_object_info_get_ref_function
#define gi_object_info_get_set_value_function_name g_object_info_get_set_value_function
#define gi_object_info_get_get_value_function_name g_object_info_get_get_value_function
#define gi_object_info_get_ref_function_pointer g_object_info_get_ref_function_pointer
#define gi_object_info_get_unref_function_pointer g_object_info_get_unref_function_pointer
#define gi_object_info_get_set_value_function_pointer g_object_info_get_set_value_function_pointer
#define gi_object_info_get_get_value_function_pointer g_object_info_get_get_value_function_pointer

#define gi_interface_info_get_n_prerequisites g_interface_info_get_n_prerequisites
#define gi_interface_info_get_prerequisite g_interface_info_get_prerequisite
#define gi_interface_info_get_n_properties g_interface_info_get_n_properties
#define gi_interface_info_get_property g_interface_info_get_property
#define gi_interface_info_get_n_methods g_interface_info_get_n_methods
#define gi_interface_info_get_method g_interface_info_get_method
#define gi_interface_info_find_method g_interface_info_find_method
#define gi_interface_info_get_n_signals g_interface_info_get_n_signals
#define gi_interface_info_get_signal g_interface_info_get_signal
#define gi_interface_info_find_signal g_interface_info_find_signal
#define gi_interface_info_get_n_vfuncs g_interface_info_get_n_vfuncs
#define gi_interface_info_get_vfunc g_interface_info_get_vfunc
#define gi_interface_info_find_vfunc g_interface_info_find_vfunc
#define gi_interface_info_get_n_constants g_interface_info_get_n_constants
#define gi_interface_info_get_constant g_interface_info_get_constant
#define gi_interface_info_get_iface_struct g_interface_info_get_iface_struct

#define gi_union_info_get_n_fields g_union_info_get_n_fields
#define gi_union_info_get_field g_union_info_get_field
#define gi_union_info_get_n_methods g_union_info_get_n_methods
#define gi_union_info_get_method g_union_info_get_method
#define gi_union_info_get_size g_union_info_get_size
#define gi_union_info_get_alignment g_union_info_get_alignment

// ---- Constants, values, fields, properties, arguments, types ----------------

#define gi_constant_info_get_type_info g_constant_info_get_type
#define gi_constant_info_get_value g_constant_info_get_value
#define gi_constant_info_free_value g_constant_info_free_value
#define gi_value_info_get_value g_value_info_get_value

#define gi_field_info_get_flags g_field_info_get_flags
#define gi_field_info_get_size g_field_info_get_size
#define gi_field_info_get_offset g_field_info_get_offset
#define gi_field_info_get_type_info g_field_info_get_type
#define gi_field_info_get_field g_field_info_get_field
#define gi_field_info_set_field g_field_info_set_field

#define gi_property_info_get_flags g_property_info_get_flags
#define gi_property_info_get_type_info g_property_info_get_type
#define gi_property_info_get_ownership_transfer g_property_info_get_ownership_transfer

#define gi_arg_info_get_direction g_arg_info_get_direction
#define gi_arg_info_is_caller_allocates g_arg_info_is_caller_allocates
#define gi_arg_info_is_return_value g_arg_info_is_return_value
#define gi_arg_info_is_optional g_arg_info_is_optional
#define gi_arg_info_may_be_null g_arg_info_may_be_null
#define gi_arg_info_get_ownership_transfer g_arg_info_get_ownership_transfer
#define gi_arg_info_get_scope g_arg_info_get_scope
#define gi_arg_info_get_type_info g_arg_info_get_type

namespace native::compat {

// An index or size that 1.x gives as -1 for "none", in the newer form: TRUE
// with the value stored, or FALSE with 0 stored.
template <typename T>
gboolean present(int value, T *out) {
    if (out)
        *out = value < 0 ? 0 : static_cast<T>(value);
    return value >= 0;
}

inline bool is_array(GITypeInfo *info) { return g_type_info_get_tag(info) == GI_TYPE_TAG_ARRAY; }

}  // namespace native::compat

inline gboolean gi_arg_info_get_closure_index(GIArgInfo *info, unsigned *out) {
    return native::compat::present(g_arg_info_get_closure(info), out);
}

inline gboolean gi_arg_info_get_destroy_index(GIArgInfo *info, unsigned *out) {
    return native::compat::present(g_arg_info_get_destroy(info), out);
}

#define gi_type_info_is_pointer g_type_info_is_pointer
#define gi_type_info_get_tag g_type_info_get_tag
#define gi_type_tag_to_string g_type_tag_to_string
#define gi_type_info_get_interface g_type_info_get_interface

// The array getters assert on other tags: those are no arrays of any kind.
inline gboolean gi_type_info_is_zero_terminated(GITypeInfo *info) {
    return native::compat::is_array(info) && g_type_info_is_zero_terminated(info);
}

inline int gi_type_info_get_array_type(GITypeInfo *info) {
    return native::compat::is_array(info) ? static_cast<int>(g_type_info_get_array_type(info)) : -1;
}

inline gboolean gi_type_info_get_array_length_index(GITypeInfo *info, unsigned *out) {
    return native::compat::present(
        native::compat::is_array(info) ? g_type_info_get_array_length(info) : -1, out);
}

inline gboolean gi_type_info_get_array_fixed_size(GITypeInfo *info, size_t *out) {
    return native::compat::present(
        native::compat::is_array(info) ? g_type_info_get_array_fixed_size(info) : -1, out);
}

// The library reads past its parameter table for an index it has none for:
// only containers have parameters (hash tables two, the others one).
inline GITypeInfo *gi_type_info_get_param_type(GITypeInfo *info, unsigned n) {
    GITypeTag tag = g_type_info_get_tag(info);
    unsigned count = 0;
    if (tag == GI_TYPE_TAG_ARRAY || tag == GI_TYPE_TAG_GLIST || tag == GI_TYPE_TAG_GSLIST)
        count = 1;
    else if (tag == GI_TYPE_TAG_GHASH)
        count = 2;
    return n < count ? g_type_info_get_param_type(info, static_cast<gint>(n)) : nullptr;
}

#endif  // 2.80

// ---- Kinds of infos ---------------------------------------------------------

#if NATIVE_GIREPOSITORY_VERSION < 28000

// The kinds the binding tells apart. A boxed info is a struct info; a flags
// info is a kind of its own, though it is read with the enum calls.
enum class InfoKind {
    invalid, function, callback, struct_, enum_, flags, object, interface, constant, union_,
    value, signal, vfunc, property, field, arg, type, unresolved
};

inline InfoKind gi_info_kind(GIBaseInfo *info) {
    switch (g_base_info_get_type(info)) {
    case GI_INFO_TYPE_FUNCTION: return InfoKind::function;
    case GI_INFO_TYPE_CALLBACK: return InfoKind::callback;
    case GI_INFO_TYPE_STRUCT:
    case GI_INFO_TYPE_BOXED: return InfoKind::struct_;
    case GI_INFO_TYPE_ENUM: return InfoKind::enum_;
    case GI_INFO_TYPE_FLAGS: return InfoKind::flags;
    case GI_INFO_TYPE_OBJECT: return InfoKind::object;
    case GI_INFO_TYPE_INTERFACE: return InfoKind::interface;
    case GI_INFO_TYPE_CONSTANT: return InfoKind::constant;
    case GI_INFO_TYPE_UNION: return InfoKind::union_;
    case GI_INFO_TYPE_VALUE: return InfoKind::value;
    case GI_INFO_TYPE_SIGNAL: return InfoKind::signal;
    case GI_INFO_TYPE_VFUNC: return InfoKind::vfunc;
    case GI_INFO_TYPE_PROPERTY: return InfoKind::property;
    case GI_INFO_TYPE_FIELD: return InfoKind::field;
    case GI_INFO_TYPE_ARG: return InfoKind::arg;
    case GI_INFO_TYPE_TYPE: return InfoKind::type;
    case GI_INFO_TYPE_UNRESOLVED: return InfoKind::unresolved;
    default: return InfoKind::invalid;
    }
}

// What gi_type_tag_extract_ffi_return_value takes to know a return value's
// interface: its info type (2.0 takes the info's GType).
using GIFFIReturnInterface = GIInfoType;
inline GIFFIReturnInterface gi_ffi_return_interface(GIBaseInfo *iface) {
    return g_base_info_get_type(iface);
}
constexpr GIFFIReturnInterface gi_ffi_return_no_interface = GI_INFO_TYPE_INVALID;

#else
#error "the kinds of infos are read the 1.x way only; girepository 2.0 gives each kind its own type"
#endif

// The type name the newer library gives each kind of info (its infos are
// type instances there).
inline const char *gi_info_type_name(GIBaseInfo *info) {
    switch (gi_info_kind(info)) {
    case InfoKind::function: return "GIFunctionInfo";
    case InfoKind::callback: return "GICallbackInfo";
    case InfoKind::struct_: return "GIStructInfo";
    case InfoKind::enum_: return "GIEnumInfo";
    case InfoKind::flags: return "GIFlagsInfo";
    case InfoKind::object: return "GIObjectInfo";
    case InfoKind::interface: return "GIInterfaceInfo";
    case InfoKind::constant: return "GIConstantInfo";
    case InfoKind::union_: return "GIUnionInfo";
    case InfoKind::value: return "GIValueInfo";
    case InfoKind::signal: return "GISignalInfo";
    case InfoKind::vfunc: return "GIVFuncInfo";
    case InfoKind::property: return "GIPropertyInfo";
    case InfoKind::field: return "GIFieldInfo";
    case InfoKind::arg: return "GIArgInfo";
    case InfoKind::type: return "GITypeInfo";
    case InfoKind::unresolved: return "GIUnresolvedInfo";
    default: return "GIBaseInfo";
    }
}

// An enum info or a flags info: both are read with the enum calls.
inline bool gi_is_enum_info(GIBaseInfo *info) {
    InfoKind kind = gi_info_kind(info);
    return kind == InfoKind::enum_ || kind == InfoKind::flags;
}
inline bool gi_is_flags_info(GIBaseInfo *info) { return gi_info_kind(info) == InfoKind::flags; }
inline bool gi_is_registered_type_info(GIBaseInfo *info) {
    switch (gi_info_kind(info)) {
    case InfoKind::struct_: case InfoKind::enum_: case InfoKind::flags: case InfoKind::object:
    case InfoKind::interface: case InfoKind::union_: return true;
    default: return false;
    }
}
