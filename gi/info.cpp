// Info objects: one Python type per kind of introspection record, each
// holding one reference to its record and reading it through the library.
#include "binding.h"

#include <cstddef>
#include <unordered_map>

namespace gi {

namespace {

// The cast is unchecked, so self must be an instance of BaseInfo or of a type derived from it. The
// record is borrowed: it stays valid only while self holds its reference.
GIBaseInfo *info_of(PyObject *self) { return reinterpret_cast<BaseInfoObject *>(self)->info; }

// A null string becomes None, while an empty one stays an empty str. The text is decoded as UTF-8,
// so malformed bytes raise an exception. The C string is not freed, so callers must pass borrowed
// text.
PyObject *str_or_none(const char *text) {
    if (!text)
        Py_RETURN_NONE;
    return PyUnicode_FromString(text);
}

// An info result the library handed over with a reference of its own.
PyObject *info_or_none_full(GIBaseInfo *info) {
    // Null is an ordinary answer from the library, meaning there is no such record, and becomes
    // None without an exception.
    if (!info)
        Py_RETURN_NONE;
    PyObject *result = info_new(info);
    // info_new took a reference for the wrapper, so the one handed over is dropped here, also when
    // info_new failed. Without this each call would leak one reference to the record.
    gi_base_info_unref(info);
    return result;
}

// Builds a tuple with one wrapper for each of the owner's children. get must return a reference
// that the caller owns, because info_or_none_full releases it; a getter that only lends its record
// would be released once too often.
template <typename Count, typename Get>
PyObject *infos_tuple(GIBaseInfo *owner, Count count, Get get) {
    int n = count(owner);
    // A negative count is treated as no children and gives an empty tuple; PyTuple_New would raise
    // an error for a negative size.
    if (n < 0)
        n = 0;
    PyRef tuple = PyRef::steal(PyTuple_New(n));
    if (!tuple)
        return nullptr;
    for (int i = 0; i < n; i++) {
        PyObject *item = info_or_none_full(get(owner, i));
        // Leaving early drops the tuple while its later slots are still null, which tuple
        // deallocation allows. Items already stored are released with it.
        if (!item)
            return nullptr;
        // The tuple takes over the reference to item, so item must not be released here. The macro
        // skips all checks and suits only a new tuple that no other code has seen.
        PyTuple_SET_ITEM(tuple.get(), i, item);
    }
    return tuple.release();
}

// The one string argument of find_* and the attribute getters: None or str.
bool string_argument(PyObject *arg, const char **out) {
    // None succeeds with a null pointer, so callers have to tell three outcomes apart: false with
    // an exception set, true with null, and true with text.
    if (arg == Py_None) {
        *out = nullptr;
        return true;
    }
    if (!PyUnicode_Check(arg)) {
        PyErr_Format(PyExc_TypeError, "Must be string, not %s", Py_TYPE(arg)->tp_name);
        return false;
    }
    *out = PyUnicode_AsUTF8(arg);
    // The text is a buffer cached inside the str, so it must not be freed and is valid only as
    // long as arg lives. Null means that the str could not be encoded, for example because of a
    // lone surrogate, and the exception is already set.
    return *out != nullptr;
}

// Names live in the loaded typelibs, which stay mapped for the life of the
// process: the escaped Python name of each is made once and kept, keyed by
// the address of the library's string. Used under the interpreter lock only.
std::unordered_map<const char *, PyObject *> escaped_names;

// Returns a new reference to the name as Python code can write it. A record called "import" gives
// "import_", since the plain word could not follow a dot in Python source; "show" is kept as it
// is. A record without a name gives None and adds nothing to the cache.
PyObject *name_with_escape(GIBaseInfo *info) {
    const char *name = info_safe_name(info);
    if (!name)
        Py_RETURN_NONE;
    // The lookup compares addresses, not text. Two records with equal names at different addresses
    // get separate entries, and a name from memory that is freed and reused would find the wrong
    // entry, so such strings must not be passed in.
    auto found = escaped_names.find(name);
    if (found != escaped_names.end())
        return Py_NewRef(found->second);
    PyRef text = PyRef::steal(PyUnicode_FromString(name));
    if (!text)
        return nullptr;
    // The result has three meanings: negative is a failure with an exception set, zero is an
    // ordinary name, positive is a keyword.
    int keyword = is_python_keyword_str(text.get());
    if (keyword < 0)
        return nullptr;
    if (keyword)
        text = PyRef::steal(PyUnicode_FromFormat("%s_", name));
    // Catches a failed PyUnicode_FromFormat in the keyword branch. Without it a null object would
    // go into the cache and be returned by later lookups.
    if (!text)
        return nullptr;
    // The map keeps one reference and the caller gets another. Failures return before this point,
    // so an unfinished name is not cached and the next call tries again.
    escaped_names.emplace(name, text.new_ref());
    return text.release();
}

}  // namespace

// ---- Shared naming routines -------------------------------------------------

const char *info_safe_name(GIBaseInfo *info) {
    // Type records are answered with a fixed text and do not reach gi_base_info_get_name. The repr
    // of such a record is therefore "gi.TypeInfo(type_type_instance)". The literal has a constant
    // address, which also suits the name cache.
    if (gi_info_kind(info) == InfoKind::type)
        return "type_type_instance";
    return gi_base_info_get_name(info);
}

// Builds the dotted name of a record: a method "show" in the class Widget of Gtk gives
// "Gtk.Widget.show", and a top-level function "init" gives "Gtk.init". Only the direct container
// is included. The string is newly allocated and the caller must release it with g_free.
char *info_full_name(GIBaseInfo *info) {
    GIBaseInfo *container = gi_base_info_get_container(info);
    // Can be null for a record without a name. The formats below then use an empty text, which
    // leaves the trailing dot, as in "Gtk.".
    const char *name = info_safe_name(info);
    char *result;
    if (container)
        result = g_strdup_printf("%s.%s.%s", gi_base_info_get_namespace(container),
                                 info_safe_name(container), name ? name : "");
    else
        result = g_strdup_printf("%s.%s", gi_base_info_get_namespace(info), name ? name : "");
    if (!result)
        PyErr_NoMemory();
    return result;
}

// Fetches the record behind a Python class through its __info__ attribute. The result carries a
// reference that the caller must drop with gi_base_info_unref; null means that a Python exception
// is set.
GIBaseInfo *info_from_class(PyObject *object, PyTypeObject *expected) {
    PyRef value = PyRef::steal(PyObject_GetAttrString(object, "__info__"));
    if (!value)
        return nullptr;
    // Subtypes of expected are accepted as well. The check has to precede info_of, which would
    // otherwise read an unrelated object as if it were a record.
    if (!PyObject_TypeCheck(value.get(), expected)) {
        PyErr_Format(PyExc_TypeError, "attribute '__info__' must be %s, not %s",
                     expected->tp_name, Py_TYPE(value.get())->tp_name);
        return nullptr;
    }
    // The extra reference is needed because value is released on return. If it were the last
    // holder of the wrapper, the record could be freed before the caller used it.
    return gi_base_info_ref(info_of(value.get()));
}

// ---- Factory ------------------------------------------------------------------

PyObject *info_new(GIBaseInfo *info) {
    // The wrapper takes its own reference and the caller keeps the one it came with. Nothing is
    // looked up or reused, so asking twice for one record gives two distinct objects; they compare
    // equal with == but not with "is".
    PyTypeObject *type;
    vectorcallfunc call = nullptr;
    switch (gi_info_kind(info)) {
    // Functions have an entry point of their own, while callbacks, signals and virtual functions
    // share the general one. A kind added here with a callable type must set call too, or its
    // objects cannot be called.
    case InfoKind::function: type = &FunctionInfoType; call = function_info_vectorcall; break;
    case InfoKind::callback: type = &CallbackInfoType; call = callable_info_vectorcall; break;
    case InfoKind::struct_: type = &StructInfoType; break;
    // Enums and flags share one Python type; the is_flags method tells them apart.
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
    default:
        PyErr_SetString(PyExc_RuntimeError, "Invalid info type");
        return nullptr;
    }
    // tp_alloc fills the object with zeros, so the cache pointer of a callable starts as null,
    // which callable_info_dealloc relies on. No __new__ or __init__ runs on this path.
    PyObject *self = type->tp_alloc(type, 0);
    if (!self)
        return nullptr;
    auto *record = reinterpret_cast<BaseInfoObject *>(self);
    record->info = gi_base_info_ref(info);
    record->weakreflist = nullptr;
    // The cast is valid because call is set only for the types declared with the larger
    // CallableInfoObject record. For the others this write would land beyond the end of the
    // object.
    if (call)
        reinterpret_cast<CallableInfoObject *>(self)->vectorcall = call;
    return self;
}

// ---- Slots of BaseInfo --------------------------------------------------------

namespace {

void base_info_dealloc(PyObject *self) {
    auto *record = reinterpret_cast<BaseInfoObject *>(self);
    // Weak references are cleared first, while the object is still whole, because their callbacks
    // can run Python code.
    if (record->weakreflist)
        PyObject_ClearWeakRefs(self);
    // The pointer may be null in an object that never received a record, so it is tested before
    // the reference is dropped.
    if (record->info)
        gi_base_info_unref(record->info);
    record->info = nullptr;
    Py_TYPE(self)->tp_free(self);
}

// The cache must go before the base part, since base_info_dealloc ends by freeing the memory of
// self. Nothing may touch self after that call.
void callable_info_dealloc(PyObject *self) {
    auto *record = reinterpret_cast<CallableInfoObject *>(self);
    if (record->cache) {
        callable_cache_free(record->cache);
        record->cache = nullptr;
    }
    base_info_dealloc(self);
}

// Shows the library's own name, not the escaped one: a function called "import" prints as
// "gi.FunctionInfo(import)" although its __name__ is "import_". A missing name gives empty
// parentheses.
PyObject *base_info_repr(PyObject *self) {
    const char *name = info_safe_name(info_of(self));
    return PyUnicode_FromFormat("%s(%s)", Py_TYPE(self)->tp_name, name ? name : "");
}

// Two wrappers are equal when gi_base_info_equal says that their records are, whatever their
// identity. Against an object that is no info, == returns NotImplemented so that the other operand
// can answer, while != is true at once. Ordering is not supported.
PyObject *base_info_richcompare(PyObject *self, PyObject *other, int op) {
    bool is_info = PyObject_TypeCheck(other, &BaseInfoType);
    if (op == Py_EQ) {
        if (!is_info)
            Py_RETURN_NOTIMPLEMENTED;
        return PyBool_FromLong(gi_base_info_equal(info_of(self), info_of(other)));
    }
    if (op == Py_NE) {
        if (!is_info)
            Py_RETURN_TRUE;
        return PyBool_FromLong(!gi_base_info_equal(info_of(self), info_of(other)));
    }
    Py_RETURN_NOTIMPLEMENTED;
}

// The documentation and signature generators of the companion package, found
// on first use and kept for the process.
PyObject *doc_generator = nullptr;
PyObject *signature_generator = nullptr;

// Resolves module.attr on the first call, stores it in slot and then calls it with self. Importing
// this late means the Python module is loaded only when somebody asks for the text.
PyObject *call_generator(PyObject **slot, const char *module, const char *attr, PyObject *self) {
    if (!*slot) {
        PyRef mod = PyRef::steal(PyImport_ImportModule(module));
        if (!mod)
            return nullptr;
        *slot = PyObject_GetAttrString(mod.get(), attr);
        // A failed import or lookup leaves the slot null, so the next call tries again instead of
        // remembering the failure. On success the slot keeps its reference and the module object
        // can be released.
        if (!*slot)
            return nullptr;
    }
    return PyObject_CallOneArg(*slot, self);
}

}  // namespace

// Placed outside the unnamed namespace so that other sources can call it; they then share the
// generator cached in doc_generator.
PyObject *generate_doc_string(PyObject *info) {
    return call_generator(&doc_generator, "gi.docstring", "generate_doc_string", info);
}

namespace {

// __doc__ is a data descriptor of the type rather than a custom attribute
// lookup, so that method calls on info objects keep the interpreter's fast path.
PyObject *base_info_get_doc(PyObject *self, void *) { return generate_doc_string(self); }

// Uses the same escaped text as get_name, so __name__ is a name that can be written in Python
// source.
PyObject *base_info_get_name_attr(PyObject *self, void *) { return name_with_escape(info_of(self)); }

// Built from the record's namespace: a record from Gtk reports "gi.repository.Gtk", the module
// Python code imports it from.
PyObject *base_info_get_module(PyObject *self, void *) {
    return PyUnicode_FromFormat("gi.repository.%s", gi_base_info_get_namespace(info_of(self)));
}

// inspect.signature reads __signature__ from an object, which is how callables that have no Python
// code can still describe their parameters.
PyObject *callable_info_get_signature(PyObject *self, void *) {
    return call_generator(&signature_generator, "gi._signature", "generate_signature", self);
}

// The null setters make these attributes read-only, so assigning to them raises AttributeError.
// The all-null last entry ends the table and must stay last.
PyGetSetDef base_info_getset[] = {
    {"__doc__", base_info_get_doc, nullptr, nullptr, nullptr},
    {"__name__", base_info_get_name_attr, nullptr, "Name", nullptr},
    {"__module__", base_info_get_module, nullptr, "Module name", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Kept apart from the base table so that only callable records have __signature__. The name,
// module and doc attributes still reach them through the base type.
PyGetSetDef callable_info_getset[] = {
    {"__signature__", callable_info_get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- BaseInfo methods ------------------------------------------------------------

PyObject *base_get_name(PyObject *self, PyObject *) { return name_with_escape(info_of(self)); }

// Gives the name as the library spells it. This is the form to pass to the find methods: a lookup
// for "import_" would not match a method stored as "import".
PyObject *base_get_name_unescaped(PyObject *self, PyObject *) {
    return str_or_none(info_safe_name(info_of(self)));
}

PyObject *base_get_namespace(PyObject *self, PyObject *) {
    return str_or_none(gi_base_info_get_namespace(info_of(self)));
}

PyObject *base_is_deprecated(PyObject *self, PyObject *) {
    return PyBool_FromLong(gi_base_info_is_deprecated(info_of(self)));
}

PyObject *base_get_attribute(PyObject *self, PyObject *arg) {
    const char *name;
    if (!string_argument(arg, &name))
        return nullptr;
    // None as the name and an attribute that does not exist both give None. get_return_attribute
    // on callables differs and raises AttributeError in both cases.
    return str_or_none(name ? gi_base_info_get_attribute(info_of(self), name) : nullptr);
}

PyObject *base_get_container(PyObject *self, PyObject *) {
    // The container is only lent, so it goes straight to info_new. info_or_none_full would release
    // a reference that is not held here.
    GIBaseInfo *container = gi_base_info_get_container(info_of(self));
    if (!container)
        Py_RETURN_NONE;
    return info_new(container);  // borrowed from the library
}

PyObject *base_equal(PyObject *self, PyObject *other) {
    return base_info_richcompare(self, other, Py_EQ);
}

// METH_NOARGS methods receive null as their second parameter and METH_O methods the bare argument,
// not a tuple. The flag must therefore match what the function does with that parameter.
PyMethodDef base_info_methods[] = {
    {"get_name", base_get_name, METH_NOARGS, nullptr},
    {"get_name_unescaped", base_get_name_unescaped, METH_NOARGS, nullptr},
    {"get_namespace", base_get_namespace, METH_NOARGS, nullptr},
    {"is_deprecated", base_is_deprecated, METH_NOARGS, nullptr},
    {"get_attribute", base_get_attribute, METH_O, nullptr},
    {"get_container", base_get_container, METH_NOARGS, nullptr},
    {"equal", base_equal, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- Method generators -----------------------------------------------------

#define GI_INT_METHOD(fn, call) \
    PyObject *fn(PyObject *self, PyObject *) { return PyLong_FromLong(static_cast<long>(call(info_of(self)))); }
#define GI_UINT_METHOD(fn, call) \
    PyObject *fn(PyObject *self, PyObject *) { \
        return PyLong_FromUnsignedLong(static_cast<unsigned long>(call(info_of(self)))); }
// Sizes and offsets go through size_t because long can be narrower than a pointer, as on 64-bit
// Windows.
#define GI_SIZE_METHOD(fn, call) \
    PyObject *fn(PyObject *self, PyObject *) { \
        return PyLong_FromSize_t(static_cast<size_t>(call(info_of(self)))); }
#define GI_BOOL_METHOD(fn, call) \
    PyObject *fn(PyObject *self, PyObject *) { return PyBool_FromLong(call(info_of(self)) ? 1 : 0); }
// For calls that return a string owned by the library. The text is copied into a str and not
// freed, so a call returning a newly allocated string would leak here.
#define GI_STR_METHOD(fn, call) \
    PyObject *fn(PyObject *self, PyObject *) { return str_or_none(call(info_of(self))); }
// The call must hand over a reference, which info_or_none_full drops once the wrapper has its own.
// For a getter that lends its record, follow base_get_container instead.
#define GI_INFO_METHOD(fn, call) \
    PyObject *fn(PyObject *self, PyObject *) { return info_or_none_full(call(info_of(self))); }
// The lambdas bring the library's various count and getter functions to the one shape infos_tuple
// expects: an int count and a GIBaseInfo pointer. The getters must return references of their own.
#define GI_TUPLE_METHOD(fn, count, get) \
    PyObject *fn(PyObject *self, PyObject *) { \
        return infos_tuple(info_of(self), [](GIBaseInfo *i) { return static_cast<int>(count(i)); }, \
                           [](GIBaseInfo *i, int n) { return static_cast<GIBaseInfo *>(get(i, n)); }); }
// An optional index or size: the value, or -1 where the record has none.
#define GI_INDEX_METHOD(fn, call, type) \
    PyObject *fn(PyObject *self, PyObject *) { \
        type value; \
        return PyLong_FromLong(call(info_of(self), &value) ? static_cast<long>(value) : -1); }
// Tests one bit of a flags word. With flags 5 and the mask 2 the result of the AND is 0, giving
// False; with the mask 1 it is 1, giving True.
#define GI_FLAG_METHOD(fn, call, flag) \
    PyObject *fn(PyObject *self, PyObject *) { return PyBool_FromLong((call(info_of(self)) & flag) != 0); }
// Passing None gives None without asking the library, and so does a name that is not found. The
// name is borrowed from arg, which the caller keeps alive during the lookup.
#define GI_FIND_METHOD(fn, call) \
    PyObject *fn(PyObject *self, PyObject *arg) { \
        const char *name; \
        if (!string_argument(arg, &name)) return nullptr; \
        if (!name) Py_RETURN_NONE; \
        return info_or_none_full(call(info_of(self), name)); }

// ---- CallableInfo ----------------------------------------------------------

PyObject *callable_invoke(PyObject *self, PyObject *args, PyObject *kwargs) {
    // Goes through tp_call, and so PyVectorcall_Call, to the entry point info_new stored in the
    // object. Calling invoke is therefore the same as calling the object itself, whatever kind of
    // callable it is.
    return PyObject_Call(self, args, kwargs);
}

// The tuple and its wrappers are built anew on each call, so callers that need them often should
// keep the result.
GI_TUPLE_METHOD(callable_get_arguments, gi_callable_info_get_n_args, gi_callable_info_get_arg)
GI_INFO_METHOD(callable_get_return_type, gi_callable_info_get_return_type)
GI_INT_METHOD(callable_get_caller_owns, gi_callable_info_get_caller_owns)
GI_BOOL_METHOD(callable_may_return_null, gi_callable_info_may_return_null)
GI_BOOL_METHOD(callable_skip_return, gi_callable_info_skip_return)
GI_BOOL_METHOD(callable_can_throw_gerror, gi_callable_info_can_throw_gerror)

PyObject *callable_get_return_attribute(PyObject *self, PyObject *arg) {
    const char *name;
    if (!string_argument(arg, &name))
        return nullptr;
    // A null name skips the lookup and joins the path for a missing attribute. The message then
    // needs the substitute text, because %s cannot take a null pointer.
    const char *value = name ? gi_callable_info_get_return_attribute(info_of(self), name) : nullptr;
    if (!value)
        return PyErr_Format(PyExc_AttributeError, "return attribute %s not found",
                            name ? name : "(null)");
    return PyUnicode_FromString(value);
}

// callable_invoke has three parameters, unlike PyCFunction, so it is cast by way of a plain
// function pointer. METH_KEYWORDS makes the interpreter call it with all three; removing that flag
// would leave kwargs undefined.
PyMethodDef callable_info_methods[] = {
    {"invoke", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(callable_invoke)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"get_arguments", callable_get_arguments, METH_NOARGS, nullptr},
    {"get_return_type", callable_get_return_type, METH_NOARGS, nullptr},
    {"get_caller_owns", callable_get_caller_owns, METH_NOARGS, nullptr},
    {"may_return_null", callable_may_return_null, METH_NOARGS, nullptr},
    {"skip_return", callable_skip_return, METH_NOARGS, nullptr},
    {"get_return_attribute", callable_get_return_attribute, METH_O, nullptr},
    {"can_throw_gerror", callable_can_throw_gerror, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- FunctionInfo ------------------------------------------------------------

GI_FLAG_METHOD(function_is_constructor, gi_function_info_get_flags, GI_FUNCTION_IS_CONSTRUCTOR)
GI_FLAG_METHOD(function_is_method, gi_function_info_get_flags, GI_FUNCTION_IS_METHOD)
GI_STR_METHOD(function_get_symbol, gi_function_info_get_symbol)
GI_INT_METHOD(function_get_flags, gi_function_info_get_flags)
GI_INFO_METHOD(function_get_property, gi_function_info_get_property)
GI_INFO_METHOD(function_get_vfunc, gi_function_info_get_vfunc)

PyObject *function_get_finish_func(PyObject *self, PyObject *) {
    // The finish function comes from the callable's cache and not directly from the record, so
    // this call needs a usable cache first.
    CallableCache *cache = callable_info_get_cache(reinterpret_cast<CallableInfoObject *>(self));
    // A non-null cache is not enough: an exception may be pending all the same, and returning an
    // object while one is set would make the interpreter raise SystemError.
    if (!cache || PyErr_Occurred())
        return nullptr;
    return callable_finish_func(cache);
}

PyMethodDef function_info_methods[] = {
    {"is_constructor", function_is_constructor, METH_NOARGS, nullptr},
    {"is_method", function_is_method, METH_NOARGS, nullptr},
    {"get_symbol", function_get_symbol, METH_NOARGS, nullptr},
    {"get_flags", function_get_flags, METH_NOARGS, nullptr},
    {"get_property", function_get_property, METH_NOARGS, nullptr},
    {"get_vfunc", function_get_vfunc, METH_NOARGS, nullptr},
    {"get_finish_func", function_get_finish_func, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Makes functions behave like Python methods. Read from a class, obj is null and the function
// itself comes back; read from an instance, the result is bound to it. The type also sets
// Py_TPFLAGS_METHOD_DESCRIPTOR, which lets the interpreter skip this step in a direct call and
// pass the instance first, so both routes must keep the same meaning.
PyObject *function_info_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (!obj || obj == Py_None)
        return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// ---- VFuncInfo -------------------------------------------------------------

GI_INT_METHOD(vfunc_get_flags, gi_vfunc_info_get_flags)
GI_SIZE_METHOD(vfunc_get_offset, gi_vfunc_info_get_offset)
GI_INFO_METHOD(vfunc_get_signal, gi_vfunc_info_get_signal)
GI_INFO_METHOD(vfunc_get_invoker, gi_vfunc_info_get_invoker)

PyMethodDef vfunc_info_methods[] = {
    {"get_flags", vfunc_get_flags, METH_NOARGS, nullptr},
    {"get_offset", vfunc_get_offset, METH_NOARGS, nullptr},
    {"get_signal", vfunc_get_signal, METH_NOARGS, nullptr},
    {"get_invoker", vfunc_get_invoker, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// A virtual function always receives the GType of the class it is read from.
PyObject *vfunc_info_descr_get(PyObject *self, PyObject *obj, PyObject *type) {
    // type can be null when __get__ is called by hand with an instance alone; the class of that
    // instance is used then.
    PyObject *klass = type ? type : reinterpret_cast<PyObject *>(Py_TYPE(obj));
    PyRef gtype = PyRef::steal(PyObject_GetAttrString(klass, "__gtype__"));
    // A class without __gtype__ ends here with the AttributeError from the lookup.
    if (!gtype)
        return nullptr;
    // The first argument bound is the GType, not obj, even when read from an instance, so the
    // caller still has to pass the instance explicitly. The method object holds its own reference
    // to gtype, so the local one can go.
    return PyMethod_New(self, gtype.get());
}

// ---- SignalInfo ------------------------------------------------------------

GI_INT_METHOD(signal_get_flags, gi_signal_info_get_flags)
GI_INFO_METHOD(signal_get_class_closure, gi_signal_info_get_class_closure)
GI_BOOL_METHOD(signal_true_stops_emit, gi_signal_info_true_stops_emit)

PyMethodDef signal_info_methods[] = {
    {"get_flags", signal_get_flags, METH_NOARGS, nullptr},
    {"get_class_closure", signal_get_class_closure, METH_NOARGS, nullptr},
    {"true_stops_emit", signal_true_stops_emit, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- RegisteredTypeInfo ------------------------------------------------------------

GI_STR_METHOD(registered_get_type_name, gi_registered_type_info_get_type_name)
GI_STR_METHOD(registered_get_type_init, gi_registered_type_info_get_type_init_function_name)

PyObject *registered_get_g_type(PyObject *self, PyObject *) {
    // Wraps the numeric GType in its Python object, so that scripts do not see a bare integer.
    return type_wrapper_new(gi_registered_type_info_get_g_type(info_of(self)));
}

// Struct, enum, object, interface and union records inherit these through their base type, so they
// need not be repeated in the tables below.
PyMethodDef registered_type_info_methods[] = {
    {"get_type_name", registered_get_type_name, METH_NOARGS, nullptr},
    {"get_type_init", registered_get_type_init, METH_NOARGS, nullptr},
    {"get_g_type", registered_get_g_type, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- StructInfo ----------------------------------------------------------------

GI_TUPLE_METHOD(struct_get_fields, gi_struct_info_get_n_fields, gi_struct_info_get_field)
GI_FIND_METHOD(struct_find_field, gi_struct_info_find_field)
GI_TUPLE_METHOD(struct_get_methods, gi_struct_info_get_n_methods, gi_struct_info_get_method)
GI_FIND_METHOD(struct_find_method, gi_struct_info_find_method)
GI_SIZE_METHOD(struct_get_size, gi_struct_info_get_size)
GI_SIZE_METHOD(struct_get_alignment, gi_struct_info_get_alignment)
GI_BOOL_METHOD(struct_is_gtype_struct, gi_struct_info_is_gtype_struct)
GI_BOOL_METHOD(struct_is_foreign, gi_struct_info_is_foreign)

PyMethodDef struct_info_methods[] = {
    {"get_fields", struct_get_fields, METH_NOARGS, nullptr},
    {"find_field", struct_find_field, METH_O, nullptr},
    {"get_methods", struct_get_methods, METH_NOARGS, nullptr},
    {"find_method", struct_find_method, METH_O, nullptr},
    {"get_size", struct_get_size, METH_NOARGS, nullptr},
    {"get_alignment", struct_get_alignment, METH_NOARGS, nullptr},
    {"is_gtype_struct", struct_is_gtype_struct, METH_NOARGS, nullptr},
    {"is_foreign", struct_is_foreign, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- EnumInfo ------------------------------------------------------------------

GI_TUPLE_METHOD(enum_get_values, gi_enum_info_get_n_values, gi_enum_info_get_value)
GI_TUPLE_METHOD(enum_get_methods, gi_enum_info_get_n_methods, gi_enum_info_get_method)
GI_INT_METHOD(enum_get_storage_type, gi_enum_info_get_storage_type)

PyObject *enum_is_flags(PyObject *self, PyObject *) {
    // Needed because info_new gives both enum and flags records the type EnumInfo, so the Python
    // class does not show the difference.
    return PyBool_FromLong(gi_is_flags_info(info_of(self)));
}

PyMethodDef enum_info_methods[] = {
    {"get_values", enum_get_values, METH_NOARGS, nullptr},
    {"is_flags", enum_is_flags, METH_NOARGS, nullptr},
    {"get_methods", enum_get_methods, METH_NOARGS, nullptr},
    {"get_storage_type", enum_get_storage_type, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- ObjectInfo ----------------------------------------------------------------

GI_INFO_METHOD(object_get_parent, gi_object_info_get_parent)
GI_TUPLE_METHOD(object_get_methods, gi_object_info_get_n_methods, gi_object_info_get_method)
GI_FIND_METHOD(object_find_method, gi_object_info_find_method)
GI_TUPLE_METHOD(object_get_fields, gi_object_info_get_n_fields, gi_object_info_get_field)
GI_TUPLE_METHOD(object_get_properties, gi_object_info_get_n_properties, gi_object_info_get_property)
GI_TUPLE_METHOD(object_get_signals, gi_object_info_get_n_signals, gi_object_info_get_signal)
GI_TUPLE_METHOD(object_get_interfaces, gi_object_info_get_n_interfaces, gi_object_info_get_interface)
GI_TUPLE_METHOD(object_get_constants, gi_object_info_get_n_constants, gi_object_info_get_constant)
GI_TUPLE_METHOD(object_get_vfuncs, gi_object_info_get_n_vfuncs, gi_object_info_get_vfunc)
GI_FIND_METHOD(object_find_vfunc, gi_object_info_find_vfunc)
GI_BOOL_METHOD(object_get_abstract, gi_object_info_get_abstract)
GI_STR_METHOD(object_get_type_name, gi_object_info_get_type_name)
GI_STR_METHOD(object_get_type_init, gi_object_info_get_type_init_function_name)
GI_BOOL_METHOD(object_get_fundamental, gi_object_info_get_fundamental)
GI_INFO_METHOD(object_get_class_struct, gi_object_info_get_class_struct)
GI_STR_METHOD(object_get_unref_function, gi_object_info_get_unref_function_name)
GI_STR_METHOD(object_get_ref_function, gi_object_info_get_ref_function_name)
GI_STR_METHOD(object_get_set_value_function, gi_object_info_get_set_value_function_name)
GI_STR_METHOD(object_get_get_value_function, gi_object_info_get_get_value_function_name)

PyMethodDef object_info_methods[] = {
    {"get_parent", object_get_parent, METH_NOARGS, nullptr},
    {"get_methods", object_get_methods, METH_NOARGS, nullptr},
    {"find_method", object_find_method, METH_O, nullptr},
    {"get_fields", object_get_fields, METH_NOARGS, nullptr},
    {"get_properties", object_get_properties, METH_NOARGS, nullptr},
    {"get_signals", object_get_signals, METH_NOARGS, nullptr},
    {"get_interfaces", object_get_interfaces, METH_NOARGS, nullptr},
    {"get_constants", object_get_constants, METH_NOARGS, nullptr},
    {"get_vfuncs", object_get_vfuncs, METH_NOARGS, nullptr},
    {"find_vfunc", object_find_vfunc, METH_O, nullptr},
    {"get_abstract", object_get_abstract, METH_NOARGS, nullptr},
    {"get_type_name", object_get_type_name, METH_NOARGS, nullptr},
    {"get_type_init", object_get_type_init, METH_NOARGS, nullptr},
    {"get_fundamental", object_get_fundamental, METH_NOARGS, nullptr},
    {"get_class_struct", object_get_class_struct, METH_NOARGS, nullptr},
    {"get_unref_function", object_get_unref_function, METH_NOARGS, nullptr},
    {"get_ref_function", object_get_ref_function, METH_NOARGS, nullptr},
    {"get_set_value_function", object_get_set_value_function, METH_NOARGS, nullptr},
    {"get_get_value_function", object_get_get_value_function, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- InterfaceInfo ---------------------------------------------------------------

GI_TUPLE_METHOD(interface_get_prerequisites, gi_interface_info_get_n_prerequisites,
                gi_interface_info_get_prerequisite)
GI_TUPLE_METHOD(interface_get_properties, gi_interface_info_get_n_properties,
                gi_interface_info_get_property)
GI_TUPLE_METHOD(interface_get_methods, gi_interface_info_get_n_methods, gi_interface_info_get_method)
GI_FIND_METHOD(interface_find_method, gi_interface_info_find_method)
GI_TUPLE_METHOD(interface_get_signals, gi_interface_info_get_n_signals, gi_interface_info_get_signal)
GI_FIND_METHOD(interface_find_signal, gi_interface_info_find_signal)
GI_TUPLE_METHOD(interface_get_vfuncs, gi_interface_info_get_n_vfuncs, gi_interface_info_get_vfunc)
GI_TUPLE_METHOD(interface_get_constants, gi_interface_info_get_n_constants,
                gi_interface_info_get_constant)
GI_INFO_METHOD(interface_get_iface_struct, gi_interface_info_get_iface_struct)
GI_FIND_METHOD(interface_find_vfunc, gi_interface_info_find_vfunc)

PyMethodDef interface_info_methods[] = {
    {"get_prerequisites", interface_get_prerequisites, METH_NOARGS, nullptr},
    {"get_properties", interface_get_properties, METH_NOARGS, nullptr},
    {"get_methods", interface_get_methods, METH_NOARGS, nullptr},
    {"find_method", interface_find_method, METH_O, nullptr},
    {"get_signals", interface_get_signals, METH_NOARGS, nullptr},
    {"find_signal", interface_find_signal, METH_O, nullptr},
    {"get_vfuncs", interface_get_vfuncs, METH_NOARGS, nullptr},
    {"get_constants", interface_get_constants, METH_NOARGS, nullptr},
    {"get_iface_struct", interface_get_iface_struct, METH_NOARGS, nullptr},
    {"find_vfunc", interface_find_vfunc, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- ConstantInfo, ValueInfo --------------------------------------------------

PyObject *constant_get_value(PyObject *self, PyObject *) {
    GIBaseInfo *info = info_of(self);
    // Starts zeroed, so the bytes that a smaller constant does not fill have a defined value.
    GIArgument value{};
    if (gi_constant_info_get_value(info, &value) < 0)
        return PyErr_Format(PyExc_RuntimeError, "constant %s has no value", info_safe_name(info));
    GITypeInfo *type_info = gi_constant_info_get_type_info(info);
    // The conversion must finish before the value is freed: with GI_TRANSFER_NOTHING it does not
    // take over the memory, and a string constant would otherwise be read after its release.
    PyObject *result = argument_to_py_with_typeinfo(type_info, &value, GI_TRANSFER_NOTHING);
    // Runs also when the conversion returned null, so a failed conversion leaks neither the value
    // nor the type record. The pending exception then travels out with the null result.
    gi_constant_info_free_value(info, &value);
    gi_base_info_unref(type_info);
    return result;
}

PyMethodDef constant_info_methods[] = {
    {"get_value", constant_get_value, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyObject *value_get_value(PyObject *self, PyObject *) {
    // Uses long long because long has 32 bits on some platforms, where a member such as 0x80000000
    // would not fit.
    return PyLong_FromLongLong(gi_value_info_get_value(info_of(self)));
}

PyMethodDef value_info_methods[] = {
    {"get_value", value_get_value, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- FieldInfo -------------------------------------------------------------------
// These take an argument tuple; only the value accessors read it.

GI_INT_METHOD(field_get_flags, gi_field_info_get_flags)
GI_INT_METHOD(field_get_size, gi_field_info_get_size)
GI_INT_METHOD(field_get_offset, gi_field_info_get_offset)
GI_INFO_METHOD(field_get_type_info, gi_field_info_get_type_info)

PyMethodDef field_info_methods[] = {
    {"get_value", field_info_get_value, METH_VARARGS, nullptr},
    {"set_value", field_info_set_value, METH_VARARGS, nullptr},
    {"get_flags", field_get_flags, METH_VARARGS, nullptr},
    {"get_size", field_get_size, METH_VARARGS, nullptr},
    {"get_offset", field_get_offset, METH_VARARGS, nullptr},
    {"get_type_info", field_get_type_info, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- UnionInfo ------------------------------------------------------------------

GI_TUPLE_METHOD(union_get_fields, gi_union_info_get_n_fields, gi_union_info_get_field)
GI_TUPLE_METHOD(union_get_methods, gi_union_info_get_n_methods, gi_union_info_get_method)
GI_SIZE_METHOD(union_get_size, gi_union_info_get_size)
GI_SIZE_METHOD(union_get_alignment, gi_union_info_get_alignment)

PyMethodDef union_info_methods[] = {
    {"get_fields", union_get_fields, METH_NOARGS, nullptr},
    {"get_methods", union_get_methods, METH_NOARGS, nullptr},
    {"get_size", union_get_size, METH_NOARGS, nullptr},
    {"get_alignment", union_get_alignment, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- PropertyInfo ------------------------------------------------------------------

GI_UINT_METHOD(property_get_flags, gi_property_info_get_flags)
GI_INFO_METHOD(property_get_type_info, gi_property_info_get_type_info)
GI_INT_METHOD(property_get_ownership_transfer, gi_property_info_get_ownership_transfer)

PyMethodDef property_info_methods[] = {
    {"get_flags", property_get_flags, METH_NOARGS, nullptr},
    {"get_type_info", property_get_type_info, METH_NOARGS, nullptr},
    {"get_ownership_transfer", property_get_ownership_transfer, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- ArgInfo ------------------------------------------------------------------------

GI_INT_METHOD(arg_get_direction, gi_arg_info_get_direction)
GI_BOOL_METHOD(arg_is_caller_allocates, gi_arg_info_is_caller_allocates)
GI_BOOL_METHOD(arg_is_return_value, gi_arg_info_is_return_value)
GI_BOOL_METHOD(arg_is_optional, gi_arg_info_is_optional)
GI_BOOL_METHOD(arg_may_be_null, gi_arg_info_may_be_null)
GI_INT_METHOD(arg_get_ownership_transfer, gi_arg_info_get_ownership_transfer)
GI_INT_METHOD(arg_get_scope, gi_arg_info_get_scope)
GI_INFO_METHOD(arg_get_type_info, gi_arg_info_get_type_info)

GI_INDEX_METHOD(arg_get_closure_index, gi_arg_info_get_closure_index, unsigned)
GI_INDEX_METHOD(arg_get_destroy_index, gi_arg_info_get_destroy_index, unsigned)

PyMethodDef arg_info_methods[] = {
    {"get_direction", arg_get_direction, METH_NOARGS, nullptr},
    {"is_caller_allocates", arg_is_caller_allocates, METH_NOARGS, nullptr},
    {"is_return_value", arg_is_return_value, METH_NOARGS, nullptr},
    {"is_optional", arg_is_optional, METH_NOARGS, nullptr},
    {"may_be_null", arg_may_be_null, METH_NOARGS, nullptr},
    {"get_ownership_transfer", arg_get_ownership_transfer, METH_NOARGS, nullptr},
    {"get_scope", arg_get_scope, METH_NOARGS, nullptr},
    {"get_closure_index", arg_get_closure_index, METH_NOARGS, nullptr},
    {"get_destroy_index", arg_get_destroy_index, METH_NOARGS, nullptr},
    {"get_type_info", arg_get_type_info, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- TypeInfo ------------------------------------------------------------------

GI_BOOL_METHOD(type_is_pointer, gi_type_info_is_pointer)
GI_INT_METHOD(type_get_tag, gi_type_info_get_tag)
GI_INFO_METHOD(type_get_interface, gi_type_info_get_interface)
GI_BOOL_METHOD(type_is_zero_terminated, gi_type_info_is_zero_terminated)
GI_INT_METHOD(type_get_array_type, gi_type_info_get_array_type)

PyObject *type_get_tag_as_string(PyObject *self, PyObject *) {
    // The library's own spelling of the tag, "utf8" for GI_TYPE_TAG_UTF8 for example, while
    // get_tag gives the same tag as a number.
    return str_or_none(gi_type_tag_to_string(gi_type_info_get_tag(info_of(self))));
}

// Returns the type of a container's element by position: 0 for the items of an array or list, and
// for a hash table 0 for the keys and 1 for the values.
PyObject *type_get_param_type(PyObject *self, PyObject *arg) {
    gint n;
    if (!pyobject_to_gint(arg, &n))
        return nullptr;
    // Negative positions give None and must be stopped before the cast, which would turn -1 into
    // 4294967295.
    if (n < 0)
        Py_RETURN_NONE;
    return info_or_none_full(gi_type_info_get_param_type(info_of(self), static_cast<unsigned>(n)));
}

// For an array whose length is passed in argument 2 this gives 2, and for one without such an
// argument -1. The local value in the macro is not initialised, so it may be read only after the
// call has returned true. The fixed size below works in the same way.
GI_INDEX_METHOD(type_get_array_length_index, gi_type_info_get_array_length_index, unsigned)
GI_INDEX_METHOD(type_get_array_fixed_size, gi_type_info_get_array_fixed_size, size_t)

PyMethodDef type_info_methods[] = {
    {"is_pointer", type_is_pointer, METH_NOARGS, nullptr},
    {"get_tag", type_get_tag, METH_NOARGS, nullptr},
    {"get_tag_as_string", type_get_tag_as_string, METH_NOARGS, nullptr},
    {"get_param_type", type_get_param_type, METH_O, nullptr},
    {"get_interface", type_get_interface, METH_NOARGS, nullptr},
    {"get_array_length_index", type_get_array_length_index, METH_NOARGS, nullptr},
    {"get_array_fixed_size", type_get_array_fixed_size, METH_NOARGS, nullptr},
    {"is_zero_terminated", type_is_zero_terminated, METH_NOARGS, nullptr},
    {"get_array_type", type_get_array_type, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// For kinds that add no methods of their own. They still have what their base types define, since
// the lookup continues there.
PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

// Py_TPFLAGS_BASETYPE allows these types to be subclassed, both by the derived types below and by
// Python classes.
constexpr unsigned long info_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
// The vectorcall flag tells the interpreter to read a function pointer inside each object at
// tp_vectorcall_offset, so the flag and the offset have to be set together.
constexpr unsigned long callable_flags = info_flags | Py_TPFLAGS_HAVE_VECTORCALL;

}  // namespace

// Fills in one type object through a lambda during static initialisation. extra runs last and can
// replace what was set before it; its statements are separated by semicolons, because a bare comma
// would split the macro argument, and (void)0 stands for nothing to add. base_type is only an
// address, so the order of the definitions does not matter. The weak reference offset is taken
// from BaseInfoObject for every type, so larger records must begin with the same fields.
#define GI_INFO_TYPE(var, name, record, base_type, methods_, extra)      \
    PyTypeObject var = [] {                                               \
        PyTypeObject t = blank_type(name, sizeof(record), info_flags);    \
        t.tp_weaklistoffset = offsetof(BaseInfoObject, weakreflist);      \
        t.tp_methods = methods_;                                          \
        t.tp_base = base_type;                                            \
        extra;                                                            \
        return t;                                                         \
    }();

// The parts a callable type needs on top of the common ones. tp_flags is assigned and not
// combined, so further flags have to be added after this macro, as FunctionInfoType does with |=.
// The last statement has no semicolon because the place of use supplies it.
#define GI_CALLABLE_EXTRA                                                 \
    t.tp_flags = callable_flags;                                          \
    t.tp_vectorcall_offset = offsetof(CallableInfoObject, vectorcall);    \
    t.tp_call = PyVectorcall_Call;                                        \
    t.tp_dealloc = callable_info_dealloc

// Root of the info types. Its null base makes object the parent once PyType_Ready runs. Slots that
// a derived type leaves empty, such as repr and comparison, are inherited from here; callable
// types replace the deallocator so that their cache is freed too.
GI_INFO_TYPE(BaseInfoType, "gi.BaseInfo", BaseInfoObject, nullptr, base_info_methods,
             t.tp_dealloc = base_info_dealloc; t.tp_repr = base_info_repr;
             t.tp_richcompare = base_info_richcompare;
             t.tp_getset = base_info_getset)
GI_INFO_TYPE(CallableInfoType, "gi.CallableInfo", CallableInfoObject, &BaseInfoType,
             callable_info_methods, GI_CALLABLE_EXTRA; t.tp_getset = callable_info_getset)
GI_INFO_TYPE(FunctionInfoType, "gi.FunctionInfo", CallableInfoObject, &CallableInfoType,
             function_info_methods,
             GI_CALLABLE_EXTRA; t.tp_flags |= Py_TPFLAGS_METHOD_DESCRIPTOR;
             t.tp_descr_get = function_info_descr_get)
GI_INFO_TYPE(VFuncInfoType, "gi.VFuncInfo", CallableInfoObject, &CallableInfoType,
             vfunc_info_methods, GI_CALLABLE_EXTRA; t.tp_descr_get = vfunc_info_descr_get)
GI_INFO_TYPE(SignalInfoType, "gi.SignalInfo", CallableInfoObject, &CallableInfoType,
             signal_info_methods, GI_CALLABLE_EXTRA)
GI_INFO_TYPE(UnresolvedInfoType, "gi.UnresolvedInfo", BaseInfoObject, &BaseInfoType,
             no_methods, (void)0)
GI_INFO_TYPE(CallbackInfoType, "gi.CallbackInfo", CallableInfoObject, &CallableInfoType,
             no_methods, GI_CALLABLE_EXTRA)
GI_INFO_TYPE(RegisteredTypeInfoType, "gi.RegisteredTypeInfo", BaseInfoObject, &BaseInfoType,
             registered_type_info_methods, (void)0)
GI_INFO_TYPE(StructInfoType, "StructInfo", BaseInfoObject, &RegisteredTypeInfoType,
             struct_info_methods, (void)0)
GI_INFO_TYPE(EnumInfoType, "gi.EnumInfo", BaseInfoObject, &RegisteredTypeInfoType,
             enum_info_methods, (void)0)
GI_INFO_TYPE(ObjectInfoType, "ObjectInfo", BaseInfoObject, &RegisteredTypeInfoType,
             object_info_methods, (void)0)
GI_INFO_TYPE(InterfaceInfoType, "InterfaceInfo", BaseInfoObject, &RegisteredTypeInfoType,
             interface_info_methods, (void)0)
GI_INFO_TYPE(ConstantInfoType, "gi.ConstantInfo", BaseInfoObject, &BaseInfoType,
             constant_info_methods, (void)0)
GI_INFO_TYPE(ValueInfoType, "gi.ValueInfo", BaseInfoObject, &BaseInfoType, value_info_methods,
             (void)0)
GI_INFO_TYPE(FieldInfoType, "gi.FieldInfo", BaseInfoObject, &BaseInfoType, field_info_methods,
             (void)0)
GI_INFO_TYPE(UnionInfoType, "gi.UnionInfo", BaseInfoObject, &RegisteredTypeInfoType,
             union_info_methods, (void)0)
GI_INFO_TYPE(ErrorDomainInfoType, "gi.ErrorDomainInfo", BaseInfoObject, &BaseInfoType,
             no_methods, (void)0)
GI_INFO_TYPE(PropertyInfoType, "gi.PropertyInfo", BaseInfoObject, &BaseInfoType,
             property_info_methods, (void)0)
GI_INFO_TYPE(ArgInfoType, "gi.ArgInfo", BaseInfoObject, &BaseInfoType, arg_info_methods,
             (void)0)
GI_INFO_TYPE(TypeInfoType, "gi.TypeInfo", BaseInfoObject, &BaseInfoType, type_info_methods,
             (void)0)

}  // namespace gi
