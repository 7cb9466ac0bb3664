// The module gi._gi: its definition and its execution step.
//
// All of the binding's state is process-wide. The first execution creates it;
// a later execution (a second module object, e.g. after the module was removed
// from sys.modules) publishes the same objects in the new module instead of
// creating them again, so every module object shares one set of types,
// classes and quarks.
#include "call.h"

#include <cfloat>

#include "foreign_api.h"

namespace gi {

// Both objects start out empty and are filled by setup_process_wide. Some members are tested for
// null there before they are made, so a set-up that failed part-way and is run again keeps what
// the earlier attempt left in them.
Globals globals;
Quarks quarks;

namespace {

// Name -> object, in the order the module publishes them.
PyObject *exports = nullptr;

// A null object counts as failure, so a call that creates an object can be passed in directly and
// its exception reaches the importer. The dict takes a reference of its own and the stolen one is
// dropped on return, whether or not the insertion worked. Needs exports to exist already.
bool export_object(const char *name, PyObject *object) {  // steals object
    PyRef held = PyRef::steal(object);
    return held && PyDict_SetItemString(exports, name, held.get()) == 0;
}

// The type objects are static, so the reference handed to export_object must be a fresh one;
// giving away the type's own would unbalance its count. PyType_Ready returns at once for a type
// that is already ready, which lets a repeated set-up pass through here again.
bool export_type(const char *name, PyTypeObject *type) {
    if (PyType_Ready(type) < 0)
        return false;
    return export_object(name, Py_NewRef(reinterpret_cast<PyObject *>(type)));
}

// Writes into tp_dict directly because an ordinary attribute assignment on a static type is
// refused. The type must have been through PyType_Ready first, as that is what creates tp_dict. A
// null value is reported as failure, as in export_object.
bool set_type_attr(PyTypeObject *type, const char *name, PyObject *value) {  // steals value
    PyRef held = PyRef::steal(value);
    if (!held || PyDict_SetItemString(type->tp_dict, name, held.get()) < 0)
        return false;
    // A direct write to tp_dict goes past the interpreter's attribute cache; without this call a
    // lookup could still return the earlier result.
    PyType_Modified(type);
    return true;
}

// Returns a new reference, or null with the exception of the failed import or lookup set. The
// module reference is dropped on return; the attribute keeps itself alive through its own.
PyObject *import_attr(const char *module, const char *attr) {
    PyRef mod = PyRef::steal(PyImport_ImportModule(module));
    if (!mod)
        return nullptr;
    return PyObject_GetAttrString(mod.get(), attr);
}

// ---- GValue converters registered at start-up ---------------------------------

PyObject *gerror_gvalue_to_pyobject(const GValue *value) {
    auto *error = static_cast<const GError *>(g_value_get_boxed(value));
    if (!error)
        Py_RETURN_NONE;
    native::GilAcquire gil;
    return gerror_to_exception_object(error);
}

// The new GError is handed over with g_value_take_boxed, which makes the GValue its owner without
// a copy, so it must not be freed here afterwards. On failure the GValue is left untouched.
int gerror_gvalue_from_pyobject(GValue *value, PyObject *object) {
    GError *error = nullptr;
    if (!gerror_from_pyobject(object, &error))
        return -1;
    g_value_take_boxed(value, error);
    return 0;
}

// Builds a list of str from the null-terminated vector, which stays owned by the GValue. A GValue
// holding no vector gives an empty list, not None. If a string can't be decoded as UTF-8, the
// part-built list is released and null is returned.
PyObject *strv_gvalue_to_pyobject(const GValue *value) {
    auto **strings = static_cast<char **>(g_value_get_boxed(value));
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list)
        return nullptr;
    for (char **s = strings; s && *s; s++) {
        PyRef item = PyRef::steal(PyUnicode_FromString(*s));
        if (!item || PyList_Append(list.get(), item.get()) < 0)
            return nullptr;
    }
    return list.release();
}

// A list or tuple of str. None is refused like any other item that is no
// str: C would read it as the end of the vector and drop what follows.
int strv_gvalue_from_pyobject(GValue *value, PyObject *object) {
    if (!PyList_Check(object) && !PyTuple_Check(object))
        return -1;
    // For a list or tuple this is the same object with one more reference, so the items fetched
    // below are borrowed from it and no copy is made.
    PyRef sequence = PyRef::steal(PySequence_Fast(object, ""));
    if (!sequence)
        return -1;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(sequence.get());
    // One slot more than there are items, all zeroed: ["a", "b"] gives three slots, the last
    // staying null as the terminator. The zeroing also matters when an item fails, since the
    // vector then ends at the first unfilled slot and can be released as it stands.
    OwnedStrv strings = OwnedStrv::steal(g_new0(char *, n + 1));
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *item = PySequence_Fast_GET_ITEM(sequence.get(), i);
        if (!PyUnicode_Check(item)) {
            PyErr_Format(PyExc_TypeError, "Item %zd: Must be string, not %s", i, Py_TYPE(item)->tp_name);
            return -1;
        }
        if (!pyobject_to_utf8(item, &strings.get()[i]))
            return -1;
    }
    // Ownership moves from strings to the GValue in one step. Until this point every early return
    // leaves the vector with strings and the GValue unchanged.
    g_value_take_boxed(value, strings.release());
    return 0;
}

// ---- Namespace classes and constants --------------------------------------------

struct Member {
    const char *name;
    long value;
};

// Calls type(name, (type,), dict), so each result is a class whose one base is type itself and
// whose members are plain int attributes: Direction.OUT is simply 1, not an enum instance. A null
// result of the call is caught by export_object.
bool export_namespace_class(PyObject *module_name, const char *name,
                            std::initializer_list<Member> members) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict || PyDict_SetItemString(dict.get(), "__module__", module_name) < 0)
        return false;
    for (const Member &m : members) {
        PyRef value = PyRef::steal(PyLong_FromLong(m.value));
        if (!value || PyDict_SetItemString(dict.get(), m.name, value.get()) < 0)
            return false;
    }
    return export_object(name, PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyType_Type),
                                                     "s(O)O", name, &PyType_Type, dict.get()));
}

// ---- The foreign-struct capsule -----------------------------------------------------------

// The table behind "gi._API": its one entry and its order are a fixed
// interface for compiled clients.
ForeignApi foreign_api = {register_foreign_struct};

// ---- The one-time set-up ---------------------------------------------------------------

bool setup_process_wide(PyObject *module_name) {
    exports = PyDict_New();
    if (!exports)
        return false;
    // An array made by an earlier attempt is kept, together with whatever has been registered in
    // it.
    if (!globals.foreign_structs)
        globals.foreign_structs = g_ptr_array_new();

    globals.gerror_class = import_attr("gi._error", "GError");
    if (!globals.gerror_class)
        return false;

    if (names::table.create() < 0)
        return false;
    register_gvalue_converters(G_TYPE_ERROR, gerror_gvalue_to_pyobject, gerror_gvalue_from_pyobject);

    if (!export_type("Repository", &RepositoryType))
        return false;
    // The part before the dot becomes the class's __module__ and the rest its name. globals keeps
    // the reference returned here, and exports gets a second one through Py_NewRef.
    globals.repository_error = PyErr_NewException("gi.RepositoryError", nullptr, nullptr);
    if (!globals.repository_error ||
        !export_object("RepositoryError", Py_NewRef(globals.repository_error)))
        return false;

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
        // Has to come before PyType_Ready, which takes the metatype from the base class only while
        // this field is still null.
        Py_SET_TYPE(entry.type, &PyType_Type);
        if (!export_type(entry.name, entry.type))
            return false;
        // Readying gives each type a __doc__ of None that would hide the
        // computed __doc__ of BaseInfo.
        if (entry.type != &BaseInfoType) {
            // The key may be absent, for instance when a repeated set-up meets a type whose
            // __doc__ was already removed; PyType_Ready doesn't put it back. The KeyError is
            // cleared so that it isn't mistaken for a failed import.
            if (PyDict_DelItemString(entry.type->tp_dict, "__doc__") < 0)
                PyErr_Clear();
            PyType_Modified(entry.type);
        }
    }

    // Enumerations count up from 0, whereas the three Flags classes use one bit per member so that
    // values can be combined: IS_METHOD with IS_SETTER is 1 | 8 = 9. The chain stops at the first
    // class that can't be made.
    if (!export_namespace_class(module_name, "Direction", {{"IN", 0}, {"OUT", 1}, {"INOUT", 2}}) ||
        !export_namespace_class(module_name, "Transfer",
                                {{"NOTHING", 0}, {"CONTAINER", 1}, {"EVERYTHING", 2}}) ||
        !export_namespace_class(module_name, "ArrayType",
                                {{"C", 0}, {"ARRAY", 1}, {"PTR_ARRAY", 2}, {"BYTE_ARRAY", 3}}) ||
        !export_namespace_class(module_name, "ScopeType",
                                {{"INVALID", 0}, {"CALL", 1}, {"ASYNC", 2}, {"NOTIFIED", 3}}) ||
        !export_namespace_class(module_name, "VFuncInfoFlags",
                                {{"CHAIN_UP", 1}, {"OVERRIDE", 2}, {"NOT_OVERRIDE", 4}}) ||
        !export_namespace_class(module_name, "FieldInfoFlags",
                                {{"IS_READABLE", 1}, {"IS_WRITABLE", 2}}) ||
        !export_namespace_class(module_name, "FunctionInfoFlags",
                                {{"IS_METHOD", 1}, {"IS_CONSTRUCTOR", 2}, {"IS_GETTER", 4},
                                 {"IS_SETTER", 8}, {"WRAPS_VFUNC", 16}}) ||
        !export_namespace_class(module_name, "TypeTag",
                                {{"VOID", 0}, {"BOOLEAN", 1}, {"INT8", 2}, {"UINT8", 3},
                                 {"INT16", 4}, {"UINT16", 5}, {"INT32", 6}, {"UINT32", 7},
                                 {"INT64", 8}, {"UINT64", 9}, {"FLOAT", 10}, {"DOUBLE", 11},
                                 {"GTYPE", 12}, {"UTF8", 13}, {"FILENAME", 14}, {"ARRAY", 15},
                                 {"INTERFACE", 16}, {"GLIST", 17}, {"GSLIST", 18}, {"GHASH", 19},
                                 {"ERROR", 20}, {"UNICHAR", 21}}))
        return false;

    // Comes ahead of the first type_wrapper_new call below.
    if (!export_type("GType", &TypeWrapperType))
        return false;
    register_gvalue_converters(G_TYPE_STRV, strv_gvalue_to_pyobject, strv_gvalue_from_pyobject);

    // GLib keeps the pointer given to g_quark_from_static_string instead of copying the text, so
    // the argument must live as long as the process, as a literal does. Asking again for the same
    // string yields the same quark, which makes a repeated set-up harmless here and for the quarks
    // below.
    quarks.pointer_class = g_quark_from_static_string("QslPointer::class");
    // The three steps depend on their order: PyType_Ready creates the dict that set_type_attr
    // writes to, and the type is published only once __gtype__ is in place.
    if (PyType_Ready(&PointerType) < 0 ||
        !set_type_attr(&PointerType, "__gtype__", type_wrapper_new(G_TYPE_POINTER)) ||
        !export_object("GPointer", Py_NewRef(reinterpret_cast<PyObject *>(&PointerType))))
        return false;
    Py_SET_TYPE(&StructType, &PyType_Type);
    if (!export_type("Struct", &StructType))
        return false;
    quarks.boxed_class = g_quark_from_static_string("QslBoxed::class");
    // GBoxed carries the GType of GPointer, not G_TYPE_BOXED, as clients expect.
    if (PyType_Ready(&BoxedType) < 0 ||
        !set_type_attr(&BoxedType, "__gtype__", type_wrapper_new(G_TYPE_POINTER)) ||
        !export_object("GBoxed", Py_NewRef(reinterpret_cast<PyObject *>(&BoxedType))))
        return false;
    Py_SET_TYPE(&FundamentalType, &PyType_Type);
    Py_SET_TYPE(&GiBoxedType, &PyType_Type);
    Py_SET_TYPE(&CCallbackType, &PyType_Type);
    if (!export_type("Fundamental", &FundamentalType) || !export_type("Boxed", &GiBoxedType) ||
        !export_type("CCallback", &CCallbackType) || !export_type("ResultTuple", &ResultTupleType))
        return false;

    if (!export_type("Async", &AsyncType))
        return false;
    globals.invalid_state_error = import_attr("asyncio", "InvalidStateError");
    // The second import is skipped when the first failed, so it doesn't run with an exception
    // pending. A null get_running_loop therefore stands for either failure, and the one test below
    // covers both.
    globals.get_running_loop = globals.invalid_state_error
                                   ? import_attr("asyncio", "_get_running_loop")
                                   : nullptr;
    if (!globals.get_running_loop)
        return false;

    // G_MINFLOAT and G_MINDOUBLE are the smallest positive normal values, not the most negative
    // ones. The conversion function follows the width of each constant: G_MAXUINT, 4294967295 with
    // a 32-bit int, would not fit a signed long where long has 32 bits too, and the offsets are
    // 64-bit on every platform.
    if (!export_object("G_MINFLOAT", PyFloat_FromDouble(FLT_MIN)) ||
        !export_object("G_MAXFLOAT", PyFloat_FromDouble(FLT_MAX)) ||
        !export_object("G_MINDOUBLE", PyFloat_FromDouble(DBL_MIN)) ||
        !export_object("G_MAXDOUBLE", PyFloat_FromDouble(DBL_MAX)) ||
        !export_object("G_MINSHORT", PyLong_FromLong(G_MINSHORT)) ||
        !export_object("G_MAXSHORT", PyLong_FromLong(G_MAXSHORT)) ||
        !export_object("G_MAXUSHORT", PyLong_FromLong(G_MAXUSHORT)) ||
        !export_object("G_MININT", PyLong_FromLong(G_MININT)) ||
        !export_object("G_MAXINT", PyLong_FromLong(G_MAXINT)) ||
        !export_object("G_MAXUINT", PyLong_FromUnsignedLong(G_MAXUINT)) ||
        !export_object("G_MINLONG", PyLong_FromLong(G_MINLONG)) ||
        !export_object("G_MAXLONG", PyLong_FromLong(G_MAXLONG)) ||
        !export_object("G_MAXULONG", PyLong_FromUnsignedLong(G_MAXULONG)) ||
        !export_object("G_MAXSIZE", PyLong_FromSize_t(G_MAXSIZE)) ||
        !export_object("G_MAXSSIZE", PyLong_FromSsize_t(G_MAXSSIZE)) ||
        !export_object("G_MINSSIZE", PyLong_FromSsize_t(G_MINSSIZE)) ||
        !export_object("G_MINOFFSET", PyLong_FromLongLong(G_MINOFFSET)) ||
        !export_object("G_MAXOFFSET", PyLong_FromLongLong(G_MAXOFFSET)) ||
        !export_object("SIGNAL_RUN_FIRST", PyLong_FromLong(G_SIGNAL_RUN_FIRST)) ||
        !export_object("PARAM_READWRITE", PyLong_FromLong(G_PARAM_READWRITE)) ||
        !export_object("TYPE_INVALID", type_wrapper_new(G_TYPE_INVALID)) ||
        !export_object("TYPE_GSTRING", type_wrapper_new(G_TYPE_GSTRING)) ||
        !export_object("tarsel_version", Py_BuildValue("(iii)", 3, 58, 1)))
        return false;

    globals.warning_class = PyErr_NewException("gobject.Warning", PyExc_Warning, nullptr);
    if (!globals.warning_class || !export_object("Warning", Py_NewRef(globals.warning_class)))
        return false;
    for (const char *domain : {"GLib", "GLib-GObject", "GThread"})
        if (!warning_redirection_off())
            add_warning_redirection(domain, globals.warning_class);

    // Readied but not exported: these types aren't published as module attributes. An instance of
    // GPropsDescrType is made further down for GObject's props, and that needs the type to be
    // ready.
    if (PyType_Ready(&GPropsType) < 0 || PyType_Ready(&GPropsDescrType) < 0 ||
        PyType_Ready(&GPropsIterType) < 0)
        return false;

    quarks.custom = g_quark_from_static_string("Tarsel::custom");
    quarks.klass = g_quark_from_static_string("Tarsel::class");
    quarks.class_init = g_quark_from_static_string("Tarsel::class-init");
    quarks.wrapper = g_quark_from_static_string("Tarsel::wrapper");
    quarks.instance_init_ref_count = g_quark_from_static_string("Tarsel::instance-init-ref-count");
    quarks.instance_data = g_quark_from_static_string("Tarsel::instance-data");

    // The test lets a set-up that starts over reuse the GType registered by an earlier attempt
    // instead of registering it a second time.
    if (!globals.pyobject_boxed_type)
        globals.pyobject_boxed_type = register_pyobject_boxed_type();

    // Shared by GObject and GInterface. set_type_attr steals what it is given, so each use below
    // passes a new reference.
    PyObject *doc = doc_descriptor();
    if (!doc)
        return false;
    // Failure isn't read from the call itself. It is judged afterwards by a pending exception or
    // by GObject missing from exports, and only then are the extra attributes added to the class.
    register_class(exports, "GObject", G_TYPE_OBJECT, &GObjectType, nullptr);
    // PyDict_GetItemString would swallow a MemoryError of its own and leave
    // the import failing without an exception.
    if (PyErr_Occurred() || PyDict_ContainsString(exports, "GObject") != 1 ||
        !set_type_attr(&GObjectType, "__gdoc__", Py_NewRef(doc)) ||
        !set_type_attr(&GObjectType, "props", PyObject_New(PyObject, &GPropsDescrType)) ||
        !set_type_attr(&GObjectType, "__module__", PyUnicode_FromString("gi._gi")))
        return false;

    if (!export_type("GObjectWeakRef", &GObjectWeakRefType))
        return false;

    quarks.interface_type = g_quark_from_static_string("QslInterface::type");
    quarks.interface_info = g_quark_from_static_string("QslInterface::info");
    // Here the descriptor serves as __doc__ as well as __gdoc__; for GObject this function sets
    // only __gdoc__.
    if (PyType_Ready(&GInterfaceType) < 0 ||
        !set_type_attr(&GInterfaceType, "__gtype__", type_wrapper_new(G_TYPE_INTERFACE)) ||
        !set_type_attr(&GInterfaceType, "__doc__", Py_NewRef(doc)) ||
        !set_type_attr(&GInterfaceType, "__gdoc__", Py_NewRef(doc)) ||
        !export_object("GInterface", Py_NewRef(reinterpret_cast<PyObject *>(&GInterfaceType))))
        return false;

    // setup_enum_bases must run first, because Py_NewRef can't take a null pointer and the two
    // globals are read only after it has succeeded. The left-to-right evaluation of || guarantees
    // that order.
    if (!setup_enum_bases() || !export_object("GEnum", Py_NewRef(globals.genum)) ||
        !export_object("GFlags", Py_NewRef(globals.gflags)) ||
        !export_object("_Tarsel_API", tarsel_api_capsule()))
        return false;

    globals.tarsi_warning = PyErr_NewException("gi.TarsiWarning", PyExc_Warning, nullptr);
    globals.tarsi_deprecation_warning =
        PyErr_NewException("gi.TarsiDeprecationWarning", PyExc_DeprecationWarning, nullptr);
    globals.missing_arg_marker = PyList_New(0);
    if (!globals.tarsi_warning || !globals.tarsi_deprecation_warning ||
        !globals.missing_arg_marker ||
        !export_object("TarsiWarning", Py_NewRef(globals.tarsi_warning)) ||
        !export_object("TarsiDeprecationWarning", Py_NewRef(globals.tarsi_deprecation_warning)))
        return false;
    // The capsule holds the address of a static table, so it needs no destructor. Its name is
    // compared when a client asks for the pointer, so changing "gi._API" would make existing
    // clients fail. The string isn't copied either and must outlive the capsule.
    return export_object("_API", PyCapsule_New(&foreign_api, "gi._API", nullptr));
}

// Runs once for each module object. The first successful run builds the shared state; every run
// then copies the entries of exports into its own module.
int module_exec(PyObject *module) {
    // The process-wide state holds objects of the interpreter that made it,
    // and a legacy sub-interpreter ignores the slot that refuses it: any
    // interpreter but the main one is refused here.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError,
                        "module gi._gi does not support loading in subinterpreters");
        return -1;
    }
    return native::guarded([&]() -> int {
        PyRef package = PyRef::steal(PyUnicode_FromString("gi._gi"));
        if (!package || PyObject_SetAttrString(module, "__package__", package.get()) < 0)
            return -1;
        if (!globals.initialised) {
            // Only the name of the module being executed during set-up is used: it becomes
            // __module__ of the namespace classes, which later module objects share unchanged.
            PyRef name = PyRef::steal(PyObject_GetAttrString(module, "__name__"));
            if (!name)
                return -1;
            if (!setup_process_wide(name.get())) {
                // A later import starts over; what was made so far stays.
                Py_CLEAR(exports);
                return -1;
            }
            // Set only after the whole set-up has succeeded. Setting it earlier would let a later
            // import publish from an exports dict that is null or incomplete.
            globals.initialised = true;
        }
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        // PyDict_Next hands out borrowed references and requires that the dict isn't resized
        // during the walk. That holds because the loop adds to the module and leaves exports
        // alone. Dicts keep insertion order, so names appear in the order setup_process_wide
        // exported them.
        while (PyDict_Next(exports, &pos, &key, &value))
            if (native::add_object(module, PyUnicode_AsUTF8(key), PyRef::borrow(value)) < 0)
                return -1;
        return 0;
    });
}

// The module functions, in the order of the binding's table.
PyMethodDef module_methods[] = {
    native::varargs<module_tarsel_new_full>("tarsel_new_full"),
    native::keywords<module_enum_add>("enum_add"),
    native::keywords<module_flags_add>("flags_add"),
    native::varargs<module_register_interface_info>("register_interface_info"),
    native::varargs<module_hook_up_vfunc_implementation>("hook_up_vfunc_implementation"),
    native::varargs<module_variant_type_from_string>("variant_type_from_string"),
    native::noargs<module_source_new>("source_new"),
    native::varargs<module_pyos_getsig>("pyos_getsig"),
    native::varargs<module_pyos_setsig>("pyos_setsig"),
    native::varargs<module_source_set_callback>("source_set_callback"),
    native::varargs<module_io_channel_read>("io_channel_read"),
    native::varargs<module_main_context_query>("main_context_query"),
    native::keywords<module_require_foreign>("require_foreign"),
    native::noargs<module_register_foreign>("register_foreign"),
    native::varargs<module_type_register>("type_register"),
    native::varargs<module_enum_register>("enum_register"),
    native::varargs<module_flags_register>("flags_register"),
    native::varargs<module_signal_new>("signal_new"),
    native::varargs<module_list_properties>("list_properties"),
    native::keywords<module_new>("new"),
    native::varargs<module_add_emission_hook>("add_emission_hook"),
    native::onearg<module_install_metaclass>("_install_metaclass"),
    native::onearg<module_gvalue_get>("_gvalue_get"),
    native::onearg<module_gvalue_get_type>("_gvalue_get_type"),
    native::varargs<module_gvalue_set>("_gvalue_set"),
    native::end_of_methods,
};

// With an exec slot the import system creates the module object itself and then calls module_exec
// on it, which is why a repeated import can arrive there with a fresh, empty module.
PyModuleDef_Slot module_slots[] = {
    native::module_slot<Py_mod_exec>(module_exec),
    native::module_slot<Py_mod_multiple_interpreters>(Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED),
    native::end_of_module_slots,
};

// The size of 0 means no per-module state, in keeping with the process-wide globals. A negative
// size would be rejected, as initialisation through slots requires zero or more.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_gi", nullptr, 0, module_methods, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace gi

// Returns the definition, not a finished module; nothing is set up until the exec slot runs. The
// import system looks this function up by name, so the part after PyInit_ must match the last
// component of gi._gi.
PyMODINIT_FUNC PyInit__gi() { return PyModuleDef_Init(&gi::module_def); }
