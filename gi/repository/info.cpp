// Info objects: one Python type per kind of introspection record, each
// holding one reference to its record and reading it through the library.
#include "repository/repository.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <new>
#include <unordered_map>

#include "call/call.h"
#include "types/types.h"

namespace gi {

namespace {

// Wraps introspection records as Python objects and answers questions about them. info_new looks
// at a record's kind, picks the matching static type and stores a counted reference in the new
// object; methods get the record back through info_of, and most are small templates around one
// library call. A child record goes through info_new in turn, so walking from an object to its
// methods and their arguments makes new wrappers at each step. Callable kinds also carry a
// vectorcall entry and a cache that is freed with them. setup_info_types prepares and exports the
// types and has to run before Python code uses them.
GIBaseInfo *info_of(BaseInfoObject *self) { return self->info.get(); }

PyObject *str_or_none(const char *text) {
    // Null becomes None, while an empty string stays an empty str, so Python can tell a missing
    // text from a blank one.
    if (!text)
        Py_RETURN_NONE;
    return PyUnicode_FromString(text);
}

// An info result the library handed over with a reference of its own.
PyObject *info_or_none(InfoRef info) {
    if (!info)
        Py_RETURN_NONE;
    // info_new takes a reference for the Python object, and the parameter's destructor then drops
    // the one the library handed over, leaving the count balanced even if wrapping fails.
    return info_new(info.get());
}

// The one string argument of find_* and the attribute getters: None or str.
bool string_argument(PyObject *arg, const char **out) {
    // The size is needed by the helper but not passed on: callers work with the null-terminated
    // text. On success a null in out stands for None, so callers test for it separately from
    // failure.
    Py_ssize_t size;
    return utf8_or_none(arg, out, &size);
}

// Names live in the loaded typelibs, which stay mapped for the life of the
// process: the escaped Python name of each is made once and kept, keyed by
// the address of the library's string. Used under the interpreter lock only.
std::unordered_map<const char *, PyObject *> escaped_names;

PyObject *name_with_escape(GIBaseInfo *info) {
    const char *name = info_safe_name(info);
    if (!name)
        Py_RETURN_NONE;
    // The key is the address, not the text, so a hit costs no string comparison. Equal names at
    // two addresses merely get two entries. A name in memory that could be freed and reused must
    // not be looked up here, as it could match an old entry.
    auto found = escaped_names.find(name);
    if (found != escaped_names.end())
        return Py_NewRef(found->second);
    PyRef text = PyRef::steal(PyUnicode_FromString(name));
    if (!text)
        return nullptr;
    // The answer has three states: negative is an error with the exception set, zero is no
    // keyword, positive is a keyword.
    int keyword = is_python_keyword_str(text.get());
    if (keyword < 0)
        return nullptr;
    // A name Python reserves could not be written after a dot, so "import" is given out as
    // "import_". Repository.find_by_name takes that underscore off again, and the two must stay in
    // step.
    if (keyword)
        text = PyRef::steal(PyUnicode_FromFormat("%s_", name));
    if (!text)
        return nullptr;
    // The map receives a second reference that is never dropped here, so the cached string lives
    // on after the caller lets go of its own. Nothing is stored when an earlier step failed, so a
    // later call can try again.
    escaped_names.emplace(name, text.new_ref());
    return text.release();
}

}  // namespace

// ---- Shared naming routines -------------------------------------------------

const char *info_safe_name(GIBaseInfo *info) {
    // A type record gets a fixed text in place of a library name. For the other kinds the
    // library's answer is passed on unchanged and can be null, which callers have to allow for.
    // The result is not theirs to free.
    if (gi_info_kind(info) == InfoKind::type)
        return "type_type_instance";
    return gi_base_info_get_name(info);
}

OwnedString info_full_name(GIBaseInfo *info) {
    // The container is borrowed, so it is not released here. With one, the result has three parts,
    // such as "Gtk.Widget.show"; without one it has two, such as "Gtk.Widget". Just the nearest
    // container is named, and a missing name leaves the last part empty.
    GIBaseInfo *container = gi_base_info_get_container(info);
    const char *name = info_safe_name(info);
    OwnedString result = OwnedString::steal(
        container ? g_strdup_printf("%s.%s.%s", gi_base_info_get_namespace(container),
                                    info_safe_name(container), name ? name : "")
                  : g_strdup_printf("%s.%s", gi_base_info_get_namespace(info), name ? name : ""));
    if (!result)
        PyErr_NoMemory();
    return result;
}

InfoRef info_from_class(PyObject *object, PyTypeObject *expected) {
    // An empty InfoRef means failure with an exception set, whether the attribute is missing or
    // has the wrong type.
    PyRef value = PyRef::steal(PyObject_GetAttr(object, names::info));
    if (!value)
        return InfoRef();
    // The check accepts subtypes: asking for RegisteredTypeInfoType lets an ObjectInfo or a
    // StructInfo through. It must come before the cast below, which reads the object as a
    // BaseInfoObject.
    if (!PyObject_TypeCheck(value.get(), expected)) {
        PyErr_Format(PyExc_TypeError, "attribute '__info__' must be %s, not %s",
                     expected->tp_name, Py_TYPE(value.get())->tp_name);
        return InfoRef();
    }
    // The result takes a reference of its own, because value is released on return and may have
    // been the last owner of the info object.
    return InfoRef::borrow(info_of(reinterpret_cast<BaseInfoObject *>(value.get())));
}

// ---- Factory ------------------------------------------------------------------

PyObject *info_new(GIBaseInfo *info) {
    PyTypeObject *type;
    // Stays null for kinds that cannot be called. A non-null value also tells the code below that
    // the object has the larger CallableInfoObject layout, so a case that sets it must choose a
    // type made by callable_type.
    vectorcallfunc call = nullptr;
    switch (gi_info_kind(info)) {
    case InfoKind::function: type = &FunctionInfoType; call = function_info_vectorcall; break;
    case InfoKind::callback: type = &CallbackInfoType; call = callable_info_vectorcall; break;
    case InfoKind::struct_: type = &StructInfoType; break;
    // Enumerations and flags share one Python type; its is_flags method tells them apart.
    case InfoKind::enum_:
    case InfoKind::flags: type = &EnumInfoType; break;
    case InfoKind::object: type = &ObjectInfoType; break;
    case InfoKind::interface: type = &InterfaceInfoType; break;
    case InfoKind::constant: type = &ConstantInfoType; break;
    case InfoKind::union_: type = &UnionInfoType; break;
    case InfoKind::value: type = &ValueInfoType; break;
    case InfoKind::signal: type = &SignalInfoType; call = callable_info_vectorcall; break;
    case InfoKind::vfunc: type = &VFuncInfoType; call = callable_info_vectorcall; break;
    case InfoKind::property: type = &PropertyInfoType; break;
    case InfoKind::field: type = &FieldInfoType; break;
    case InfoKind::arg: type = &ArgInfoType; break;
    case InfoKind::type: type = &TypeInfoType; break;
    case InfoKind::unresolved: type = &UnresolvedInfoType; break;
    // A kind without a case raises before anything is allocated, so no object is made with a type
    // that does not fit its record.
    default:
        PyErr_SetString(PyExc_RuntimeError, "Invalid info type");
        return nullptr;
    }
    // tp_alloc returns zeroed memory, so a callable's cache starts out null without being set
    // here.
    PyObject *self = type->tp_alloc(type, 0);
    if (!self)
        return nullptr;
    auto *record = reinterpret_cast<BaseInfoObject *>(self);
    // The allocator runs no C++ constructors, so the member is built in place; plain assignment
    // would treat raw bytes as an existing InfoRef. borrow takes an extra reference, and the
    // caller keeps its own and must still release it.
    new (&record->info) InfoRef(InfoRef::borrow(info));
    record->weakreflist = nullptr;
    // The entry is stored per object, which lets functions use a different one from callbacks,
    // signals and virtual functions while sharing the layout.
    if (call)
        reinterpret_cast<CallableInfoObject *>(self)->vectorcall = call;
    return self;
}

// ---- Slots of BaseInfo --------------------------------------------------------

namespace {

void base_info_dealloc(BaseInfoObject *self) {
    // Weak references are cleared first, because their callbacks can run Python code and the
    // object's fields should still be whole at that point.
    if (self->weakreflist)
        PyObject_ClearWeakRefs(reinterpret_cast<PyObject *>(self));
    // Counterpart of the placement new in info_new: tp_free returns the memory but runs no
    // destructor, so without this line the record's reference would leak.
    std::destroy_at(&self->info);
    Py_TYPE(self)->tp_free(self);
}

void callable_info_dealloc(CallableInfoObject *self) {
    // The cache is null for a callable that never needed one. It is freed before the base part,
    // while the record is still held.
    if (self->cache) {
        callable_cache_free(self->cache);
        self->cache = nullptr;
    }
    // This ends by freeing the object's memory, so nothing may touch self after it.
    base_info_dealloc(&self->base);
}

PyObject *base_info_repr(BaseInfoObject *self) {
    const char *name = info_safe_name(info_of(self));
    // Uses the library's own name, without the keyword underscore, and the name of the object's
    // actual type: a function called show reads as gi.FunctionInfo(show). A missing name leaves
    // the brackets empty.
    return PyUnicode_FromFormat("%s(%s)", Py_TYPE(self)->tp_name, name ? name : "");
}

PyObject *base_info_richcompare(BaseInfoObject *self, PyObject *other, int op) {
    // that is cast before its type is known, so it may be read only in the branches where is_info
    // holds.
    bool is_info = PyObject_TypeCheck(other, &BaseInfoType);
    auto *that = reinterpret_cast<BaseInfoObject *>(other);
    if (op == Py_EQ) {
        // Against a foreign object, == returns NotImplemented so that the other operand gets its
        // turn, whereas != answers True at once.
        if (!is_info)
            Py_RETURN_NOTIMPLEMENTED;
        // Equality is decided by the library on the records, not by the identity of the wrappers.
        // This matters because info_new makes a new wrapper each time, so two lookups of one class
        // give different objects that still compare equal.
        return PyBool_FromLong(gi_base_info_equal(info_of(self), info_of(that)));
    }
    if (op == Py_NE) {
        if (!is_info)
            Py_RETURN_TRUE;
        return PyBool_FromLong(!gi_base_info_equal(info_of(self), info_of(that)));
    }
    // Ordering is not defined for infos; Python turns this into a TypeError unless the other
    // operand knows better.
    Py_RETURN_NOTIMPLEMENTED;
}

// The documentation and signature generators of the companion package, found
// on first use and kept for the process.
PyObject *doc_generator = nullptr;
// Like doc_generator, holds a strong reference once filled by call_generator. Replacing the Python
// function in its module later has no effect on the one kept here.
PyObject *signature_generator = nullptr;

PyObject *call_generator(PyObject **slot, const char *module, const char *attr, PyObject *self) {
    // The slot is passed by address so that both generators share this code. If the import or the
    // attribute lookup fails, the slot stays null, the exception goes to the caller and the next
    // request tries again.
    if (!*slot) {
        PyRef mod = PyRef::steal(PyImport_ImportModule(module));
        if (!mod)
            return nullptr;
        *slot = PyObject_GetAttrString(mod.get(), attr);
        if (!*slot)
            return nullptr;
    }
    return PyObject_CallOneArg(*slot, self);
}

}  // namespace

PyObject *generate_doc_string(PyObject *info) {
    return call_generator(&doc_generator, "gi.docstring", "generate_doc_string", info);
}

namespace {

// __doc__ is a data descriptor of the type rather than a custom attribute
// lookup, so that method calls on info objects keep the interpreter's fast path.
PyObject *base_info_get_doc(PyObject *self) { return generate_doc_string(self); }

PyObject *base_info_get_module(BaseInfoObject *self) {
    // An info from the Gtk namespace reports "gi.repository.Gtk", the module through which Python
    // code reaches it.
    return PyUnicode_FromFormat("gi.repository.%s", gi_base_info_get_namespace(info_of(self)));
}

PyObject *callable_info_get_signature(PyObject *self) {
    // The Python module is imported when a signature is first asked for, so programs that do not
    // inspect signatures avoid that cost.
    return call_generator(&signature_generator, "gi._signature", "generate_signature", self);
}

// ---- Methods of one library call ----------------------------------------------
// Most methods read the info through one library call and give its result as
// Python sees it: each table entry names the call and how its result reads.
// They take an unused argument so that the same getter serves the tables whose
// methods accept an argument tuple.

template <auto Call>
PyObject *as_int(BaseInfoObject *self, PyObject *) {
    // The library call is a template argument, so each use becomes a separate function whose
    // address can go in a method table. The cast to long also lets calls that return an enum share
    // this path.
    return PyLong_FromLong(static_cast<long>(Call(info_of(self))));
}

template <auto Call>
PyObject *as_uint(BaseInfoObject *self, PyObject *) {
    // The Python result cannot be negative; a negative value from the call would wrap to a large
    // positive one. Use as_int where a sign has meaning.
    return PyLong_FromUnsignedLong(static_cast<unsigned long>(Call(info_of(self))));
}

template <auto Call>
PyObject *as_size(BaseInfoObject *self, PyObject *) {
    // Sizes and offsets can be wider than long on some platforms, so they keep size_t all the way
    // to Python.
    return PyLong_FromSize_t(static_cast<size_t>(Call(info_of(self))));
}

template <auto Call>
PyObject *as_bool(BaseInfoObject *self, PyObject *) {
    // The library's gboolean is an int; any nonzero value becomes True.
    return PyBool_FromLong(Call(info_of(self)) ? 1 : 0);
}

template <auto Call, auto Flag>
PyObject *has_flag(BaseInfoObject *self, PyObject *) {
    // Tests one bit of a flag word. With flags 3 and flag 2 the mask gives 2, so True; with flags
    // 1 it gives 0, so False.
    return PyBool_FromLong((Call(info_of(self)) & Flag) != 0);
}

template <auto Call>
PyObject *as_str(BaseInfoObject *self, PyObject *) {
    // The text is copied into a Python str and not freed, so this suits calls whose string stays
    // the library's property.
    return str_or_none(Call(info_of(self)));
}

// An info the call hands over with a reference of its own, or None.
template <auto Call>
PyObject *as_info(BaseInfoObject *self, PyObject *) {
    // steal adds no reference, so Call must be one that hands its result over. A borrowed result,
    // such as the container's, would be released once too often here.
    return info_or_none(InfoRef::steal(Call(info_of(self))));
}

// The infos a count and an indexed getter give, as a tuple.
template <auto Count, auto Get>
PyObject *as_infos(BaseInfoObject *self, PyObject *) {
    GIBaseInfo *owner = info_of(self);
    // A negative count is treated as zero, since PyTuple_New rejects a negative size. Count and
    // Get must belong to the same list, or the indexes would run past its end.
    int n = std::max(0, static_cast<int>(Count(owner)));
    PyRef tuple = PyRef::steal(PyTuple_New(n));
    if (!tuple)
        return nullptr;
    for (int i = 0; i < n; i++) {
        // A null record fills its slot with None and does not stop the loop; null from
        // info_or_none means an exception.
        PyObject *item = info_or_none(InfoRef::steal(Get(owner, i)));
        if (!item)
            return nullptr;
        // The tuple takes over the item's reference. On an early return the unfilled slots are
        // null, which releasing a tuple allows.
        PyTuple_SET_ITEM(tuple.get(), i, item);
    }
    return tuple.release();
}

// The type of a getter's out-parameter.
template <typename Fn>
struct OutParameter;
// Matches a pointer to a function of an info and an out-pointer and picks out the pointed-to type.
// as_index can then declare a variable of exactly that type, so getters that write integers of
// different widths share one template.
template <typename R, typename Info, typename T>
struct OutParameter<R (*)(Info *, T *)> {
    using Type = T;
};

// An optional index or size: the value, or -1 where the record has none.
template <auto Call>
PyObject *as_index(BaseInfoObject *self, PyObject *) {
    // Left unset on purpose to be read only when Call returns true. An index of 2 gives 2; a false
    // return gives -1, which cannot be mistaken for the valid index 0.
    typename OutParameter<decltype(Call)>::Type value;
    return PyLong_FromLong(Call(info_of(self), &value) ? static_cast<long>(value) : -1);
}

// The info of a name (str or None) the call looks up.
template <auto Find>
PyObject *found(BaseInfoObject *self, PyObject *arg) {
    // None as the name and a name that is not found both give None; an exception arises when the
    // argument is of the wrong type or wrapping fails.
    const char *name;
    if (!string_argument(arg, &name))
        return nullptr;
    if (!name)
        Py_RETURN_NONE;
    return info_or_none(InfoRef::steal(Find(info_of(self), name)));
}

// ---- BaseInfo ---------------------------------------------------------------------

PyObject *base_get_name(BaseInfoObject *self) { return name_with_escape(info_of(self)); }

PyObject *base_get_attribute(BaseInfoObject *self, PyObject *arg) {
    const char *name;
    if (!string_argument(arg, &name))
        return nullptr;
    // A None name skips the library call. An absent attribute gives None too, unlike
    // get_return_attribute, which raises.
    return str_or_none(name ? gi_base_info_get_attribute(info_of(self), name) : nullptr);
}

PyObject *base_get_container(BaseInfoObject *self) {
    // The library keeps ownership of the container, so this method cannot use as_info: stealing
    // the reference would release one that was not given.
    GIBaseInfo *container = gi_base_info_get_container(info_of(self));
    if (!container)
        Py_RETURN_NONE;
    return info_new(container);  // borrowed from the library
}

PyObject *base_equal(BaseInfoObject *self, PyObject *other) {
    // Called as a plain method, so a non-info argument yields the NotImplemented object itself;
    // the interpreter's fallback applies to the == operator.
    return base_info_richcompare(self, other, Py_EQ);
}

PyGetSetDef base_info_getset[] = {
    native::read_only<base_info_get_doc>("__doc__"),
    native::read_only<base_get_name>("__name__", "Name"),
    native::read_only<base_info_get_module>("__module__", "Module name"),
    native::end_of_getset,
};

// get_name gives the name as Python code writes it, get_name_unescaped as the library has it:
// "import_" against "import". Every info type inherits these, and a subtype's table may redefine
// an entry.
PyMethodDef base_info_methods[] = {
    native::noargs<base_get_name>("get_name"),
    native::noargs<as_str<info_safe_name>>("get_name_unescaped"),
    native::noargs<as_str<gi_base_info_get_namespace>>("get_namespace"),
    native::noargs<as_bool<gi_base_info_is_deprecated>>("is_deprecated"),
    native::onearg<base_get_attribute>("get_attribute"),
    native::noargs<base_get_container>("get_container"),
    native::onearg<base_equal>("equal"),
    native::end_of_methods,
};

// ---- CallableInfo ----------------------------------------------------------

PyObject *callable_invoke(PyObject *self, PyObject *args, PyObject *kwargs) {
    // Goes through the type's tp_call and so ends in the same vectorcall entry as calling the info
    // directly.
    return PyObject_Call(self, args, kwargs);
}

PyObject *callable_get_return_attribute(BaseInfoObject *self, PyObject *arg) {
    const char *name;
    if (!string_argument(arg, &name))
        return nullptr;
    // A None name and an unknown attribute take the same path to AttributeError; the placeholder
    // keeps a null pointer out of the %s format.
    const char *value = name ? gi_callable_info_get_return_attribute(info_of(self), name) : nullptr;
    if (!value)
        return PyErr_Format(PyExc_AttributeError, "return attribute %s not found",
                            name ? name : "(null)");
    return PyUnicode_FromString(value);
}

// inspect.signature looks for __signature__, so Python's tools can describe these callables
// without calling them.
PyGetSetDef callable_info_getset[] = {
    native::read_only<callable_info_get_signature>("__signature__"),
    native::end_of_getset,
};

// get_caller_owns returns a plain integer that compares with the values in gi.Transfer: 0 for
// nothing, 1 for the container, 2 for everything.
PyMethodDef callable_info_methods[] = {
    native::keywords<callable_invoke>("invoke"),
    native::noargs<as_infos<gi_callable_info_get_n_args, gi_callable_info_get_arg>>("get_arguments"),
    native::noargs<as_info<gi_callable_info_get_return_type>>("get_return_type"),
    native::noargs<as_int<gi_callable_info_get_caller_owns>>("get_caller_owns"),
    native::noargs<as_bool<gi_callable_info_may_return_null>>("may_return_null"),
    native::noargs<as_bool<gi_callable_info_skip_return>>("skip_return"),
    native::onearg<callable_get_return_attribute>("get_return_attribute"),
    native::noargs<as_bool<gi_callable_info_can_throw_gerror>>("can_throw_gerror"),
    native::end_of_methods,
};

// ---- FunctionInfo ------------------------------------------------------------

PyObject *function_get_finish_func(CallableInfoObject *self) {
    // The finish function is read from the call cache, so asking for it can require that cache to
    // be built. Both a null cache and a pending exception count as failure, because going on with
    // an exception set would confuse the interpreter.
    CallableCache *cache = callable_info_get_cache(self);
    if (!cache || PyErr_Occurred())
        return nullptr;
    return callable_finish_func(cache);
}

PyMethodDef function_info_methods[] = {
    native::noargs<has_flag<gi_function_info_get_flags, GI_FUNCTION_IS_CONSTRUCTOR>>("is_constructor"),
    native::noargs<has_flag<gi_function_info_get_flags, GI_FUNCTION_IS_METHOD>>("is_method"),
    native::noargs<as_str<gi_function_info_get_symbol>>("get_symbol"),
    native::noargs<as_int<gi_function_info_get_flags>>("get_flags"),
    native::noargs<as_info<gi_function_info_get_property>>("get_property"),
    native::noargs<as_info<gi_function_info_get_vfunc>>("get_vfunc"),
    native::noargs<function_get_finish_func>("get_finish_func"),
    native::end_of_methods,
};

PyObject *function_info_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    // Read from a class, where obj is null, the function comes back as it is. Read from an
    // instance it becomes a bound method, so widget.show() calls show with widget as its first
    // argument.
    if (!obj || obj == Py_None)
        return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// ---- VFuncInfo -------------------------------------------------------------

PyMethodDef vfunc_info_methods[] = {
    native::noargs<as_int<gi_vfunc_info_get_flags>>("get_flags"),
    native::noargs<as_size<gi_vfunc_info_get_offset>>("get_offset"),
    native::noargs<as_info<gi_vfunc_info_get_signal>>("get_signal"),
    native::noargs<as_info<gi_vfunc_info_get_invoker>>("get_invoker"),
    native::end_of_methods,
};

// A virtual function always receives the GType of the class it is read from.
PyObject *vfunc_info_descr_get(PyObject *self, PyObject *obj, PyObject *type) {
    // Reading through an instance or a class normally supplies type; without it the instance's own
    // type is used. An object whose class lacks the attribute named by names::gtype makes the
    // lookup below raise.
    PyObject *klass = type ? type : reinterpret_cast<PyObject *>(Py_TYPE(obj));
    PyRef gtype = PyRef::steal(PyObject_GetAttr(klass, names::gtype));
    if (!gtype)
        return nullptr;
    // What is bound is the GType, not the instance, so a caller passes the instance explicitly as
    // the next argument.
    return PyMethod_New(self, gtype.get());
}

// ---- SignalInfo ------------------------------------------------------------

PyMethodDef signal_info_methods[] = {
    native::noargs<as_int<gi_signal_info_get_flags>>("get_flags"),
    native::noargs<as_info<gi_signal_info_get_class_closure>>("get_class_closure"),
    native::noargs<as_bool<gi_signal_info_true_stops_emit>>("true_stops_emit"),
    native::end_of_methods,
};

// ---- RegisteredTypeInfo ------------------------------------------------------------

PyObject *registered_get_g_type(BaseInfoObject *self) {
    return type_wrapper_new(gi_registered_type_info_get_g_type(info_of(self)));
}

// Struct, enum, object, interface and union infos inherit these through their base type.
PyMethodDef registered_type_info_methods[] = {
    native::noargs<as_str<gi_registered_type_info_get_type_name>>("get_type_name"),
    native::noargs<as_str<gi_registered_type_info_get_type_init_function_name>>("get_type_init"),
    native::noargs<registered_get_g_type>("get_g_type"),
    native::end_of_methods,
};

// ---- StructInfo ----------------------------------------------------------------

PyMethodDef struct_info_methods[] = {
    native::noargs<as_infos<gi_struct_info_get_n_fields, gi_struct_info_get_field>>("get_fields"),
    native::onearg<found<gi_struct_info_find_field>>("find_field"),
    native::noargs<as_infos<gi_struct_info_get_n_methods, gi_struct_info_get_method>>("get_methods"),
    native::onearg<found<gi_struct_info_find_method>>("find_method"),
    native::noargs<as_size<gi_struct_info_get_size>>("get_size"),
    native::noargs<as_size<gi_struct_info_get_alignment>>("get_alignment"),
    native::noargs<as_bool<gi_struct_info_is_gtype_struct>>("is_gtype_struct"),
    native::noargs<as_bool<gi_struct_info_is_foreign>>("is_foreign"),
    native::end_of_methods,
};

// ---- EnumInfo ------------------------------------------------------------------

PyMethodDef enum_info_methods[] = {
    native::noargs<as_infos<gi_enum_info_get_n_values, gi_enum_info_get_value>>("get_values"),
    native::noargs<as_bool<gi_is_flags_info>>("is_flags"),
    native::noargs<as_infos<gi_enum_info_get_n_methods, gi_enum_info_get_method>>("get_methods"),
    native::noargs<as_int<gi_enum_info_get_storage_type>>("get_storage_type"),
    native::end_of_methods,
};

// ---- ObjectInfo ----------------------------------------------------------------

PyMethodDef object_info_methods[] = {
    native::noargs<as_info<gi_object_info_get_parent>>("get_parent"),
    native::noargs<as_infos<gi_object_info_get_n_methods, gi_object_info_get_method>>("get_methods"),
    native::onearg<found<gi_object_info_find_method>>("find_method"),
    native::noargs<as_infos<gi_object_info_get_n_fields, gi_object_info_get_field>>("get_fields"),
    native::noargs<as_infos<gi_object_info_get_n_properties, gi_object_info_get_property>>(
        "get_properties"),
    native::noargs<as_infos<gi_object_info_get_n_signals, gi_object_info_get_signal>>("get_signals"),
    native::noargs<as_infos<gi_object_info_get_n_interfaces, gi_object_info_get_interface>>(
        "get_interfaces"),
    native::noargs<as_infos<gi_object_info_get_n_constants, gi_object_info_get_constant>>(
        "get_constants"),
    native::noargs<as_infos<gi_object_info_get_n_vfuncs, gi_object_info_get_vfunc>>("get_vfuncs"),
    native::onearg<found<gi_object_info_find_vfunc>>("find_vfunc"),
    native::noargs<as_bool<gi_object_info_get_abstract>>("get_abstract"),
    native::noargs<as_str<gi_object_info_get_type_name>>("get_type_name"),
    native::noargs<as_str<gi_object_info_get_type_init_function_name>>("get_type_init"),
    native::noargs<as_bool<gi_object_info_get_fundamental>>("get_fundamental"),
    native::noargs<as_info<gi_object_info_get_class_struct>>("get_class_struct"),
    native::noargs<as_str<gi_object_info_get_unref_function_name>>("get_unref_function"),
    native::noargs<as_str<gi_object_info_get_ref_function_name>>("get_ref_function"),
    native::noargs<as_str<gi_object_info_get_set_value_function_name>>("get_set_value_function"),
    native::noargs<as_str<gi_object_info_get_get_value_function_name>>("get_get_value_function"),
    native::end_of_methods,
};

// ---- InterfaceInfo ---------------------------------------------------------------

PyMethodDef interface_info_methods[] = {
    native::noargs<as_infos<gi_interface_info_get_n_prerequisites,
                            gi_interface_info_get_prerequisite>>("get_prerequisites"),
    native::noargs<as_infos<gi_interface_info_get_n_properties, gi_interface_info_get_property>>(
        "get_properties"),
    native::noargs<as_infos<gi_interface_info_get_n_methods, gi_interface_info_get_method>>(
        "get_methods"),
    native::onearg<found<gi_interface_info_find_method>>("find_method"),
    native::noargs<as_infos<gi_interface_info_get_n_signals, gi_interface_info_get_signal>>(
        "get_signals"),
    native::onearg<found<gi_interface_info_find_signal>>("find_signal"),
    native::noargs<as_infos<gi_interface_info_get_n_vfuncs, gi_interface_info_get_vfunc>>(
        "get_vfuncs"),
    native::noargs<as_infos<gi_interface_info_get_n_constants, gi_interface_info_get_constant>>(
        "get_constants"),
    native::noargs<as_info<gi_interface_info_get_iface_struct>>("get_iface_struct"),
    native::onearg<found<gi_interface_info_find_vfunc>>("find_vfunc"),
    native::end_of_methods,
};

// ---- ConstantInfo, ValueInfo --------------------------------------------------

PyObject *constant_get_value(BaseInfoObject *self) {
    GIBaseInfo *info = info_of(self);
    GIArgument value{};
    // A negative return reports failure. At this point value has not been filled, so there is
    // nothing to free.
    if (gi_constant_info_get_value(info, &value) < 0)
        return PyErr_Format(PyExc_RuntimeError, "constant %s has no value", info_safe_name(info));
    InfoRef type_info = InfoRef::steal(gi_constant_info_get_type_info(info));
    // GI_TRANSFER_NOTHING tells the conversion not to take over memory inside value. That memory
    // belongs to gi_constant_info_free_value, which has to run after the conversion and also runs
    // when it failed and result is null.
    PyObject *result = argument_to_py_with_typeinfo(type_info.get(), &value, GI_TRANSFER_NOTHING);
    gi_constant_info_free_value(info, &value);
    return result;
}

PyMethodDef constant_info_methods[] = {
    native::noargs<constant_get_value>("get_value"),
    native::end_of_methods,
};

PyObject *value_get_value(BaseInfoObject *self) {
    // Enum values are 64-bit in the library, so 4294967295 comes through unchanged even where long
    // has 32 bits and as_int would cut it.
    return PyLong_FromLongLong(gi_value_info_get_value(info_of(self)));
}

PyMethodDef value_info_methods[] = {
    native::noargs<value_get_value>("get_value"),
    native::end_of_methods,
};

// ---- FieldInfo -------------------------------------------------------------------
// These take an argument tuple; only the value accessors read it.

PyMethodDef field_info_methods[] = {
    native::varargs<field_info_get_value>("get_value"),
    native::varargs<field_info_set_value>("set_value"),
    native::varargs<as_int<gi_field_info_get_flags>>("get_flags"),
    native::varargs<as_int<gi_field_info_get_size>>("get_size"),
    native::varargs<as_int<gi_field_info_get_offset>>("get_offset"),
    native::varargs<as_info<gi_field_info_get_type_info>>("get_type_info"),
    native::end_of_methods,
};

// ---- UnionInfo ------------------------------------------------------------------

PyMethodDef union_info_methods[] = {
    native::noargs<as_infos<gi_union_info_get_n_fields, gi_union_info_get_field>>("get_fields"),
    native::noargs<as_infos<gi_union_info_get_n_methods, gi_union_info_get_method>>("get_methods"),
    native::noargs<as_size<gi_union_info_get_size>>("get_size"),
    native::noargs<as_size<gi_union_info_get_alignment>>("get_alignment"),
    native::end_of_methods,
};

// ---- PropertyInfo ------------------------------------------------------------------

PyMethodDef property_info_methods[] = {
    native::noargs<as_uint<gi_property_info_get_flags>>("get_flags"),
    native::noargs<as_info<gi_property_info_get_type_info>>("get_type_info"),
    native::noargs<as_int<gi_property_info_get_ownership_transfer>>("get_ownership_transfer"),
    native::end_of_methods,
};

// ---- ArgInfo ------------------------------------------------------------------------

PyMethodDef arg_info_methods[] = {
    native::noargs<as_int<gi_arg_info_get_direction>>("get_direction"),
    native::noargs<as_bool<gi_arg_info_is_caller_allocates>>("is_caller_allocates"),
    native::noargs<as_bool<gi_arg_info_is_return_value>>("is_return_value"),
    native::noargs<as_bool<gi_arg_info_is_optional>>("is_optional"),
    native::noargs<as_bool<gi_arg_info_may_be_null>>("may_be_null"),
    native::noargs<as_int<gi_arg_info_get_ownership_transfer>>("get_ownership_transfer"),
    native::noargs<as_int<gi_arg_info_get_scope>>("get_scope"),
    native::noargs<as_index<gi_arg_info_get_closure_index>>("get_closure_index"),
    native::noargs<as_index<gi_arg_info_get_destroy_index>>("get_destroy_index"),
    native::noargs<as_info<gi_arg_info_get_type_info>>("get_type_info"),
    native::end_of_methods,
};

// ---- TypeInfo ------------------------------------------------------------------

PyObject *type_get_tag_as_string(BaseInfoObject *self) {
    // Turns the numeric tag into the library's own word for it; a tag of 13 reads as "utf8".
    return str_or_none(gi_type_tag_to_string(gi_type_info_get_tag(info_of(self))));
}

PyObject *type_get_param_type(BaseInfoObject *self, PyObject *arg) {
    gint n;
    if (!pyobject_to_gint(arg, &n))
        return nullptr;
    // Checked before the cast, which would turn -1 into 4294967295. For a hash table, index 0 is
    // the key type and 1 the value type.
    if (n < 0)
        Py_RETURN_NONE;
    return info_or_none(
        InfoRef::steal(gi_type_info_get_param_type(info_of(self), static_cast<unsigned>(n))));
}

PyMethodDef type_info_methods[] = {
    native::noargs<as_bool<gi_type_info_is_pointer>>("is_pointer"),
    native::noargs<as_int<gi_type_info_get_tag>>("get_tag"),
    native::noargs<type_get_tag_as_string>("get_tag_as_string"),
    native::onearg<type_get_param_type>("get_param_type"),
    native::noargs<as_info<gi_type_info_get_interface>>("get_interface"),
    native::noargs<as_index<gi_type_info_get_array_length_index>>("get_array_length_index"),
    native::noargs<as_index<gi_type_info_get_array_fixed_size>>("get_array_fixed_size"),
    native::noargs<as_bool<gi_type_info_is_zero_terminated>>("is_zero_terminated"),
    native::noargs<as_int<gi_type_info_get_array_type>>("get_array_type"),
    native::end_of_methods,
};

// Py_TPFLAGS_BASETYPE lets these types be subclassed, which the derived info types also rely on.
constexpr unsigned long info_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;

// The info types differ by name, base and methods; all keep their weak
// reference list where BaseInfo has it, and the callables are called through
// their vectorcall entry and release their plan.
constexpr PyTypeObject info_type(const char *name, PyTypeObject *base, PyMethodDef *methods) {
    // No dealloc, repr or comparison is given, so these come from BaseInfo when the type is
    // readied. The size stays that of BaseInfoObject; a type needing more fields requires its own
    // layout and dealloc.
    return native::static_type({
        .tp_name = name,
        .tp_basicsize = sizeof(BaseInfoObject),
        .tp_flags = info_flags,
        .tp_weaklistoffset = offsetof(BaseInfoObject, weakreflist),
        .tp_methods = methods,
        .tp_base = base,
    });
}

constexpr PyTypeObject callable_type(const char *name, PyTypeObject *base, PyMethodDef *methods,
                                     descrgetfunc descr_get = nullptr,
                                     unsigned long extra_flags = 0, PyGetSetDef *getset = nullptr) {
    // The interpreter finds the entry set by info_new through tp_vectorcall_offset, and
    // PyVectorcall_Call serves callers that come with a tuple and dict. Sharing BaseInfo's
    // weak-list offset works because the base part lies at the start of CallableInfoObject.
    return native::static_type({
        .tp_name = name,
        .tp_basicsize = sizeof(CallableInfoObject),
        .tp_dealloc = native::with_self<callable_info_dealloc>,
        .tp_vectorcall_offset = offsetof(CallableInfoObject, vectorcall),
        .tp_call = PyVectorcall_Call,
        .tp_flags = info_flags | Py_TPFLAGS_HAVE_VECTORCALL | extra_flags,
        .tp_weaklistoffset = offsetof(BaseInfoObject, weakreflist),
        .tp_methods = methods,
        .tp_getset = getset,
        .tp_base = base,
        .tp_descr_get = descr_get,
    });
}

}  // namespace

PyTypeObject BaseInfoType = native::static_type({
    .tp_name = "gi.BaseInfo",
    .tp_basicsize = sizeof(BaseInfoObject),
    .tp_dealloc = native::with_self<base_info_dealloc>,
    .tp_repr = native::with_self<base_info_repr>,
    .tp_flags = info_flags,
    .tp_richcompare = native::with_self<base_info_richcompare>,
    .tp_weaklistoffset = offsetof(BaseInfoObject, weakreflist),
    .tp_methods = base_info_methods,
    .tp_getset = base_info_getset,
});

PyTypeObject CallableInfoType = callable_type("gi.CallableInfo", &BaseInfoType,
                                              callable_info_methods, nullptr, 0,
                                              callable_info_getset);
// Py_TPFLAGS_METHOD_DESCRIPTOR lets the interpreter call an instance's method without making a
// bound method first. It promises that binding just puts the instance in front of the arguments,
// which function_info_descr_get must continue to do.
PyTypeObject FunctionInfoType = callable_type("gi.FunctionInfo", &CallableInfoType,
                                              function_info_methods, function_info_descr_get,
                                              Py_TPFLAGS_METHOD_DESCRIPTOR);
// Leaves out the method-descriptor flag because its binding puts a GType in front, not the
// instance; with the flag, the interpreter would skip that step.
PyTypeObject VFuncInfoType = callable_type("gi.VFuncInfo", &CallableInfoType, vfunc_info_methods,
                                           vfunc_info_descr_get);
PyTypeObject SignalInfoType = callable_type("gi.SignalInfo", &CallableInfoType, signal_info_methods);
// Adds no methods of its own and no descriptor behaviour: reading a callback info from a class or
// an instance gives the info itself.
PyTypeObject CallbackInfoType = callable_type("gi.CallbackInfo", &CallableInfoType, nullptr);

PyTypeObject UnresolvedInfoType = info_type("gi.UnresolvedInfo", &BaseInfoType, nullptr);
PyTypeObject RegisteredTypeInfoType = info_type("gi.RegisteredTypeInfo", &BaseInfoType,
                                                registered_type_info_methods);
// This name, like those of ObjectInfo and InterfaceInfo, has no "gi." prefix, so repr shows
// StructInfo(Rectangle).
PyTypeObject StructInfoType = info_type("StructInfo", &RegisteredTypeInfoType, struct_info_methods);
PyTypeObject EnumInfoType = info_type("gi.EnumInfo", &RegisteredTypeInfoType, enum_info_methods);
PyTypeObject ObjectInfoType = info_type("ObjectInfo", &RegisteredTypeInfoType, object_info_methods);
PyTypeObject InterfaceInfoType = info_type("InterfaceInfo", &RegisteredTypeInfoType,
                                           interface_info_methods);
PyTypeObject ConstantInfoType = info_type("gi.ConstantInfo", &BaseInfoType, constant_info_methods);
PyTypeObject ValueInfoType = info_type("gi.ValueInfo", &BaseInfoType, value_info_methods);
PyTypeObject FieldInfoType = info_type("gi.FieldInfo", &BaseInfoType, field_info_methods);
PyTypeObject UnionInfoType = info_type("gi.UnionInfo", &RegisteredTypeInfoType, union_info_methods);
PyTypeObject ErrorDomainInfoType = info_type("gi.ErrorDomainInfo", &BaseInfoType, nullptr);
PyTypeObject PropertyInfoType = info_type("gi.PropertyInfo", &BaseInfoType, property_info_methods);
PyTypeObject ArgInfoType = info_type("gi.ArgInfo", &BaseInfoType, arg_info_methods);
PyTypeObject TypeInfoType = info_type("gi.TypeInfo", &BaseInfoType, type_info_methods);

// ---- Set-up ----------------------------------------------------------------

namespace {

struct Member {
    const char *name;
    long value;
};

// A plain class whose attributes name the values of one of the library's
// enums (gi.Direction.OUT is 1).
bool add_namespace_class(Exports &exports, const char *name, std::initializer_list<Member> members) {
    PyRef dict = PyRef::steal(PyDict_New());
    // Set by hand because the type call would otherwise take the module from whichever Python
    // frame is running.
    if (!dict || PyDict_SetItemString(dict.get(), "__module__", exports.module_name) < 0)
        return false;
    for (const Member &m : members) {
        PyRef value = PyRef::steal(PyLong_FromLong(m.value));
        if (!value || PyDict_SetItemString(dict.get(), m.name, value.get()) < 0)
            return false;
    }
    PyObject *type = reinterpret_cast<PyObject *>(&PyType_Type);
    // Amounts to type(name, (type,), dict): the metatype called and the single base class are both
    // type, and dict supplies the named values as class attributes.
    return exports.add(name,
                       PyRef::steal(PyObject_CallFunction(type, "s(O)O", name, &PyType_Type, dict.get())));
}

}  // namespace

bool setup_info_types(Exports &exports) {
    struct {
        const char *name;
        PyTypeObject *type;
    } info_types[] = {
        {"BaseInfo", &BaseInfoType}, {"CallableInfo", &CallableInfoType},
        {"FunctionInfo", &FunctionInfoType}, {"VFuncInfo", &VFuncInfoType},
        {"SignalInfo", &SignalInfoType}, {"UnresolvedInfo", &UnresolvedInfoType},
        {"CallbackInfo", &CallbackInfoType}, {"RegisteredTypeInfo", &RegisteredTypeInfoType},
        {"StructInfo", &StructInfoType}, {"EnumInfo", &EnumInfoType},
        {"ObjectInfo", &ObjectInfoType}, {"InterfaceInfo", &InterfaceInfoType},
        {"ConstantInfo", &ConstantInfoType}, {"ValueInfo", &ValueInfoType},
        {"FieldInfo", &FieldInfoType}, {"UnionInfo", &UnionInfoType},
        {"ErrorDomainInfo", &ErrorDomainInfoType}, {"PropertyInfo", &PropertyInfoType},
        {"ArgInfo", &ArgInfoType}, {"TypeInfo", &TypeInfoType},
    };
    for (auto &entry : info_types) {
        // Sets the metatype at run time, before the type is added; the address of PyType_Type may
        // not be a link-time constant when it lives in another library.
        Py_SET_TYPE(entry.type, &PyType_Type);
        if (!exports.add_type(entry.name, entry.type))
            return false;
        // Readying gives each type a __doc__ of None that would hide the
        // computed __doc__ of BaseInfo.
        if (entry.type != &BaseInfoType) {
            // With the entry gone, lookup falls through to BaseInfo's computed __doc__. BaseInfo
            // is skipped since its own entry is that descriptor. A failed deletion is ignored, as
            // an absent entry is the state wanted.
            if (PyDict_DelItemString(entry.type->tp_dict, "__doc__") < 0)
                PyErr_Clear();
            // tp_dict was changed directly, so the interpreter's cached attribute lookups for the
            // type have to be discarded.
            PyType_Modified(entry.type);
        }
    }
    // The chain stops at the first class that fails and returns false. The numbers are written out
    // by hand and must equal the library's, since methods such as get_direction return raw
    // integers to compare with them. Flag classes use single bits: field flags of 3 mean readable
    // and writable.
    return add_namespace_class(exports, "Direction", {{"IN", 0}, {"OUT", 1}, {"INOUT", 2}}) &&
           add_namespace_class(exports, "Transfer",
                               {{"NOTHING", 0}, {"CONTAINER", 1}, {"EVERYTHING", 2}}) &&
           add_namespace_class(exports, "ArrayType",
                               {{"C", 0}, {"ARRAY", 1}, {"PTR_ARRAY", 2}, {"BYTE_ARRAY", 3}}) &&
           add_namespace_class(exports, "ScopeType",
                               {{"INVALID", 0}, {"CALL", 1}, {"ASYNC", 2}, {"NOTIFIED", 3}}) &&
           add_namespace_class(exports, "VFuncInfoFlags",
                               {{"CHAIN_UP", 1}, {"OVERRIDE", 2}, {"NOT_OVERRIDE", 4}}) &&
           add_namespace_class(exports, "FieldInfoFlags", {{"IS_READABLE", 1}, {"IS_WRITABLE", 2}}) &&
           add_namespace_class(exports, "FunctionInfoFlags",
                               {{"IS_METHOD", 1}, {"IS_CONSTRUCTOR", 2}, {"IS_GETTER", 4},
                                {"IS_SETTER", 8}, {"WRAPS_VFUNC", 16}}) &&
           add_namespace_class(exports, "TypeTag",
                               {{"VOID", 0}, {"BOOLEAN", 1}, {"INT8", 2}, {"UINT8", 3},
                                {"INT16", 4}, {"UINT16", 5}, {"INT32", 6}, {"UINT32", 7},
                                {"INT64", 8}, {"UINT64", 9}, {"FLOAT", 10}, {"DOUBLE", 11},
                                {"GTYPE", 12}, {"UTF8", 13}, {"FILENAME", 14}, {"ARRAY", 15},
                                {"INTERFACE", 16}, {"GLIST", 17}, {"GSLIST", 18}, {"GHASH", 19},
                                {"ERROR", 20}, {"UNICHAR", 21}});
}

}  // namespace gi
