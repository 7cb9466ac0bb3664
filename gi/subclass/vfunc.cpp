// hook_up_vfunc_implementation: a Python function as the implementation of
// one virtual function of a class, or of an interface the class implements,
// through a closure written into the function table.
#include "subclass/subclass.h"

#include "call/call.h"
#include "repository/repository.h"
#include "types/types.h"

namespace gi {

namespace {

// The function table of the implementor that holds the virtual function,
// and the struct info that describes it; an empty table (nothing to
// install) or nullptr with an error.
struct FunctionTable {
    gpointer table = nullptr;
    gsize size = 0;
    InfoRef layout;
};

bool find_function_table(GTypeClass *klass, GIBaseInfo *container, FunctionTable *out) {
    GType implementor = G_TYPE_FROM_CLASS(klass);
    if (gi_info_kind(container) == InfoKind::interface) {
        GType iface = gi_registered_type_info_get_g_type(container);
        out->table = g_type_interface_peek(klass, iface);
        if (!out->table) {
            PyErr_Format(PyExc_RuntimeError,
                         "Couldn't find GType of implementor of interface %s. Forgot to set __gtype_name__?",
                         g_type_name(iface));
            return false;
        }
        // An interface is not classed, so g_type_query fills in nothing of
        // it but its type of 0: the structure's size comes from the typelib.
        out->layout = InfoRef::steal(gi_interface_info_get_iface_struct(container));
        out->size = out->layout ? gi_struct_info_get_size(out->layout.get()) : 0;
        return true;
    }
    out->table = klass;
    GTypeQuery query{};
    g_type_query(implementor, &query);
    out->size = query.class_size;
    out->layout = InfoRef::steal(gi_object_info_get_class_struct(container));
    return true;
}

}  // namespace

PyObject *module_hook_up_vfunc_implementation(PyObject *, PyObject *args) {
    PyObject *info_object, *gtype_object, *function;
    if (!PyArg_ParseTuple(args, "O!O!O:hook_up_vfunc_implementation", &BaseInfoType, &info_object,
                          &TypeWrapperType, &gtype_object, &function))
        return nullptr;
    GIBaseInfo *vfunc = reinterpret_cast<BaseInfoObject *>(info_object)->info.get();
    GType implementor = type_wrapper_gtype(gtype_object);
    if (!G_TYPE_IS_CLASSED(implementor))
        return PyErr_Format(PyExc_TypeError, "%s is not a classed type: it has no virtual functions",
                            g_type_name(implementor) ? g_type_name(implementor) : "the invalid GType");
    GIBaseInfo *container = gi_base_info_get_container(vfunc);  // borrowed
    InfoKind kind = container ? gi_info_kind(container) : InfoKind::invalid;
    if (kind != InfoKind::object && kind != InfoKind::interface)
        return PyErr_Format(PyExc_TypeError, "%s is no virtual function of an object or interface",
                            info_safe_name(vfunc));
    ClassRef klass = ClassRef::steal(static_cast<GTypeClass *>(g_type_class_ref(implementor)));
    FunctionTable table;
    if (!find_function_table(klass.get(), container, &table))
        return nullptr;
    const char *name = gi_base_info_get_name(vfunc);
    InfoRef field = table.layout ? InfoRef::steal(gi_struct_info_find_field(table.layout.get(), name)) : InfoRef();
    if (!field)
        Py_RETURN_NONE;
    InfoRef field_type = InfoRef::steal(gi_field_info_get_type_info(field.get()));
    if (gi_type_info_get_tag(field_type.get()) != GI_TYPE_TAG_INTERFACE)
        Py_RETURN_NONE;
    InfoRef callback = InfoRef::steal(gi_type_info_get_interface(field_type.get()));
    if (!callback || gi_info_kind(callback.get()) != InfoKind::callback)
        Py_RETURN_NONE;
    int offset = gi_field_info_get_offset(field.get());
    // The typelib describes the structure; the type system knows how big it
    // really is. A slot past its end belongs to something else.
    if (offset < 0 || static_cast<gsize>(offset) + sizeof(gpointer) > table.size)
        return PyErr_Format(PyExc_RuntimeError,
                            "virtual function %s lies at offset %d, outside the %zu bytes of the class "
                            "structure of %s",
                            name, offset, static_cast<size_t>(table.size), g_type_name(implementor));
    gpointer address = vfunc_closure_new(callback.get(), function);
    if (!address)
        return nullptr;
    *reinterpret_cast<gpointer *>(static_cast<char *>(table.table) + offset) = address;
    Py_RETURN_NONE;
}

}  // namespace gi
