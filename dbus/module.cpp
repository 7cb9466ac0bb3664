// PyInit__relaycore: the process-wide state, the type objects, the constants
// and the C API capsule.
#include "relaycore.h"

#include <cstdio>

#include "native/module.h"
#include "native/single_interpreter.h"

namespace relay {

// Null until init_module makes it. The objects here outlive a failed import: a later attempt tests
// each for null and creates just what is missing.
PyObject *empty_tuple = nullptr;
// Keyed by id, so an entry keeps no object alive. It has to be removed when its object is
// deallocated, or a later object at the same address would take over the level.
PyObject *variant_levels = nullptr;
// Also keyed by id, but created in ready_types, just before StructType is readied.
PyObject *struct_signatures = nullptr;
// libdbus writes the allocated slot number here. The value has to start at -1, which its allocator
// takes to mean that the slot is still free to be assigned.
dbus_int32_t connection_slot = -1;
dbus_int32_t server_slot = -1;
PyObject *default_main_loop = nullptr;

namespace {

// validate_error_name is bound to the same C++ function as validate_interface_name, so changing
// that check changes both. The functions Python builds from this table point back into it, so it
// must last as long as they do, and end_of_methods must stay last.
PyMethodDef module_functions[] = {
    native::varargs<validate_interface_name>(
        "validate_interface_name",
        "validate_interface_name(name)\n\nChecks an interface name; ValueError says what is "
        "wrong with it."),
    native::varargs<validate_member_name>(
        "validate_member_name",
        "validate_member_name(name)\n\nChecks a method or signal name; ValueError says what is "
        "wrong with it."),
    native::keywords<validate_bus_name>(
        "validate_bus_name",
        "validate_bus_name(name, allow_unique=True, allow_well_known=True)\n\nChecks a bus "
        "name, unique (':1.5') or well-known ('com.example.App'), as the switches allow."),
    native::varargs<validate_object_path>(
        "validate_object_path",
        "validate_object_path(path)\n\nChecks an object path; ValueError says what is wrong "
        "with it."),
    native::varargs<set_default_main_loop>(
        "set_default_main_loop",
        "set_default_main_loop(loop)\n\nSets the NativeMainLoop that connections and servers "
        "made without a mainloop argument attach to."),
    native::noargs<get_default_main_loop>(
        "get_default_main_loop",
        "get_default_main_loop()\n\nThe NativeMainLoop set by set_default_main_loop, or None."),
    native::varargs<validate_interface_name>(
        "validate_error_name",
        "validate_error_name(name)\n\nChecks an error name (the rules of interface names)."),
    native::end_of_methods,
};

// The null after module_functions is the slot array: without slots the module uses single-phase
// initialisation, where PyInit__relaycore returns a finished module. The other three nulls are the
// traverse, clear and free hooks, which have no module state to work on.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_relaycore",
    "Low-level Python bindings for libdbus. Don't use this module directly -\nthe public API is "
    "provided by the `dbus`, `dbus.service`, `dbus.mainloop`\nand `dbus.mainloop.glib` modules, "
    "with a lower-level API provided by the\n`dbus.lowlevel` module.\n",
    // No per-module state; 0 rather than -1 so that an interpreter that
    // imports the module runs the init function, which refuses all but the
    // main one, instead of getting a copy of the main interpreter's module.
    0,
    module_functions,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Every step may run again when an earlier set-up failed half-way: what it
// made then is kept, and readying a type that is ready does nothing.
bool ready_types() {
    if (!native::ready_types({&BytesBaseType, &FloatBaseType, &LongBaseType, &StrBaseType,
                              &SignatureIterType, &SignatureType, &Int16Type, &UInt16Type,
                              &Int32Type, &UInt32Type, &Int64Type, &UInt64Type, &BooleanType,
                              &UnixFdType}))
        return false;
    // String keeps its level in a field after the str object, which needs
    // str objects of a fixed size.
    if (PyUnicode_Type.tp_itemsize != 0) {
        fputs("wicket is not compatible with this version of Python (unicode objects are "
              "assumed to be fixed-size)",
              stderr);
        return false;
    }
    if (!native::ready_types({&StringType, &ObjectPathType, &DoubleType}))
        return false;
    // The registry is in place before StructType is readied, and so before a Struct can be made
    // that needs an entry in it.
    if (!struct_signatures && !(struct_signatures = PyDict_New()))
        return false;
    if (!native::ready_types({&ArrayType, &DictionaryType, &StructType, &ByteType,
                              &ByteArrayType, &MessageType, &MethodCallMessageType,
                              &MethodReturnMessageType, &SignalMessageType, &ErrorMessageType,
                              &PendingCallType, &NativeMainLoopType, &LibDBusConnectionType}))
        return false;
    // A slot is -1 until allocated, and allocated once for the process. The
    // allocators fail only for want of memory, and set no exception.
    if (connection_slot == -1 && !dbus_connection_allocate_data_slot(&connection_slot)) {
        // The exception has to be set by hand: an init function that returns null without one
        // makes the import fail with SystemError, which would hide the real cause.
        PyErr_NoMemory();
        return false;
    }
    // ConnectionType waits for its slot, because the slot is where a libdbus connection keeps the
    // weak reference to its Python object. Readied earlier, the type could be used while
    // connection_slot is still -1.
    if (!native::ready_types({&ConnectionType}))
        return false;
    // The two slots are tested separately. If a first attempt got connection_slot = 0 and then
    // failed here, the next one skips the connection allocator, since 0 is not -1, and asks for
    // the server slot alone.
    if (server_slot == -1 && !dbus_server_allocate_data_slot(&server_slot)) {
        PyErr_NoMemory();
        return false;
    }
    return native::ready_types({&ServerType});
}

// Turns add_object's 0 for success into true. The type is a static object that the module does not
// own, so it goes in through PyRef::borrow rather than steal, which would give away a reference
// nobody took.
bool add_type(PyObject *module, const char *name, PyTypeObject &type) {
    PyObject *object = reinterpret_cast<PyObject *>(&type);
    return native::add_object(module, name, PyRef::borrow(object)) == 0;
}

// Copies libdbus's own macros into the module, so that Python code compares against the values
// this build was compiled with. False means that an entry could not be added.
bool add_constants(PyObject *module) {
    // LOCAL_PATH and LOCAL_IFACE belong to messages libdbus creates inside the process, such as
    // the Disconnected signal; they do not come from a peer.
    static const native::StringConstant strings[] = {
        {"BUS_DAEMON_NAME", DBUS_SERVICE_DBUS},
        {"BUS_DAEMON_PATH", DBUS_PATH_DBUS},
        {"BUS_DAEMON_IFACE", DBUS_INTERFACE_DBUS},
        {"LOCAL_PATH", DBUS_PATH_LOCAL},
        {"LOCAL_IFACE", DBUS_INTERFACE_LOCAL},
        {"INTROSPECTABLE_IFACE", DBUS_INTERFACE_INTROSPECTABLE},
        {"PEER_IFACE", DBUS_INTERFACE_PEER},
        {"PROPERTIES_IFACE", DBUS_INTERFACE_PROPERTIES},
        {"DBUS_INTROSPECT_1_0_XML_PUBLIC_IDENTIFIER", DBUS_INTROSPECT_1_0_XML_PUBLIC_IDENTIFIER},
        {"DBUS_INTROSPECT_1_0_XML_SYSTEM_IDENTIFIER", DBUS_INTROSPECT_1_0_XML_SYSTEM_IDENTIFIER},
        {"DBUS_INTROSPECT_1_0_XML_DOCTYPE_DECL_NODE", DBUS_INTROSPECT_1_0_XML_DOCTYPE_DECL_NODE},
    };
    if (native::add_string_constants(module, strings) < 0)
        return false;
    // The TYPE_ values are character codes, not strings: TYPE_INT32 is 105, the code of 'i'.
    // Containers have two kinds: TYPE_STRUCT is 'r' (114), which an iterator reports, while a
    // signature spells a struct with STRUCT_BEGIN '(' (40) and STRUCT_END ')' (41). The NAME_FLAG_
    // and WATCH_ values are bits to be combined with |.
    static const native::IntConstant ints[] = {
        {"DBUS_START_REPLY_SUCCESS", DBUS_START_REPLY_SUCCESS},
        {"DBUS_START_REPLY_ALREADY_RUNNING", DBUS_START_REPLY_ALREADY_RUNNING},
        {"RELEASE_NAME_REPLY_RELEASED", DBUS_RELEASE_NAME_REPLY_RELEASED},
        {"RELEASE_NAME_REPLY_NON_EXISTENT", DBUS_RELEASE_NAME_REPLY_NON_EXISTENT},
        {"RELEASE_NAME_REPLY_NOT_OWNER", DBUS_RELEASE_NAME_REPLY_NOT_OWNER},
        {"REQUEST_NAME_REPLY_PRIMARY_OWNER", DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER},
        {"REQUEST_NAME_REPLY_IN_QUEUE", DBUS_REQUEST_NAME_REPLY_IN_QUEUE},
        {"REQUEST_NAME_REPLY_EXISTS", DBUS_REQUEST_NAME_REPLY_EXISTS},
        {"REQUEST_NAME_REPLY_ALREADY_OWNER", DBUS_REQUEST_NAME_REPLY_ALREADY_OWNER},
        {"NAME_FLAG_ALLOW_REPLACEMENT", DBUS_NAME_FLAG_ALLOW_REPLACEMENT},
        {"NAME_FLAG_REPLACE_EXISTING", DBUS_NAME_FLAG_REPLACE_EXISTING},
        {"NAME_FLAG_DO_NOT_QUEUE", DBUS_NAME_FLAG_DO_NOT_QUEUE},
        {"BUS_SESSION", DBUS_BUS_SESSION},
        {"BUS_SYSTEM", DBUS_BUS_SYSTEM},
        {"BUS_STARTER", DBUS_BUS_STARTER},
        {"MESSAGE_TYPE_INVALID", DBUS_MESSAGE_TYPE_INVALID},
        {"MESSAGE_TYPE_METHOD_CALL", DBUS_MESSAGE_TYPE_METHOD_CALL},
        {"MESSAGE_TYPE_METHOD_RETURN", DBUS_MESSAGE_TYPE_METHOD_RETURN},
        {"MESSAGE_TYPE_ERROR", DBUS_MESSAGE_TYPE_ERROR},
        {"MESSAGE_TYPE_SIGNAL", DBUS_MESSAGE_TYPE_SIGNAL},
        {"TYPE_INVALID", DBUS_TYPE_INVALID},
        {"TYPE_BYTE", DBUS_TYPE_BYTE},
        {"TYPE_BOOLEAN", DBUS_TYPE_BOOLEAN},
        {"TYPE_INT16", DBUS_TYPE_INT16},
        {"TYPE_UINT16", DBUS_TYPE_UINT16},
        {"TYPE_INT32", DBUS_TYPE_INT32},
        {"TYPE_UNIX_FD", DBUS_TYPE_UNIX_FD},
        {"TYPE_UINT32", DBUS_TYPE_UINT32},
        {"TYPE_INT64", DBUS_TYPE_INT64},
        {"TYPE_UINT64", DBUS_TYPE_UINT64},
        {"TYPE_DOUBLE", DBUS_TYPE_DOUBLE},
        {"TYPE_STRING", DBUS_TYPE_STRING},
        {"TYPE_OBJECT_PATH", DBUS_TYPE_OBJECT_PATH},
        {"TYPE_SIGNATURE", DBUS_TYPE_SIGNATURE},
        {"TYPE_ARRAY", DBUS_TYPE_ARRAY},
        {"TYPE_STRUCT", DBUS_TYPE_STRUCT},
        {"STRUCT_BEGIN", DBUS_STRUCT_BEGIN_CHAR},
        {"STRUCT_END", DBUS_STRUCT_END_CHAR},
        {"TYPE_VARIANT", DBUS_TYPE_VARIANT},
        {"TYPE_DICT_ENTRY", DBUS_TYPE_DICT_ENTRY},
        {"DICT_ENTRY_BEGIN", DBUS_DICT_ENTRY_BEGIN_CHAR},
        {"DICT_ENTRY_END", DBUS_DICT_ENTRY_END_CHAR},
        {"HANDLER_RESULT_HANDLED", DBUS_HANDLER_RESULT_HANDLED},
        {"HANDLER_RESULT_NOT_YET_HANDLED", DBUS_HANDLER_RESULT_NOT_YET_HANDLED},
        {"HANDLER_RESULT_NEED_MEMORY", DBUS_HANDLER_RESULT_NEED_MEMORY},
        {"WATCH_READABLE", DBUS_WATCH_READABLE},
        {"WATCH_WRITABLE", DBUS_WATCH_WRITABLE},
        {"WATCH_HANGUP", DBUS_WATCH_HANGUP},
        {"WATCH_ERROR", DBUS_WATCH_ERROR},
    };
    return native::add_int_constants(module, ints) == 0;
}

// The state above is process-wide and holds objects of one interpreter, the
// main one, which lives as long as the process: state made in a
// subinterpreter (the DBusException class it imported, a default main loop)
// would dangle once that interpreter is destroyed.
native::SingleInterpreter guard;

// Builds the module once and hands out that same object afterwards. The order matters: interpreter
// checks, shared state, types, then the module that exposes them. It returns a new reference, or
// null on failure, and a failure leaves the guard without a module, so the next import goes
// through the steps again.
PyObject *init_module() {
    // Both checks run before any shared state is touched, so a refused import leaves the state of
    // the main interpreter as it was.
    if (!native::main_interpreter_only("_relaycore") || !guard.claim())
        return nullptr;
    // Reached again when the module is imported after being removed from sys.modules, for example.
    // The caller gets its own reference to the finished module.
    if (PyObject *done = guard.module())
        return Py_NewRef(done);
    // Must stay below the early return: run for a finished module, it would drop the loop chosen
    // with set_default_main_loop.
    Py_CLEAR(default_main_loop);
    if (!empty_tuple && !(empty_tuple = PyTuple_New(0)))
        return nullptr;
    if (!variant_levels && !(variant_levels = PyDict_New()))
        return nullptr;
    // The interned names are made before the types are readied, so they exist by the time an
    // instance can be created.
    if (names::table.create() < 0)
        return nullptr;
    if (!ready_types())
        return nullptr;

    // The PyRef owns the module until the release at the end, so each early return below also
    // drops the half-filled module. The types and registries made above are kept.
    PyRef module = PyRef::steal(PyModule_Create2(&module_def, 1013));
    if (!module)
        return nullptr;
    PyObject *m = module.get();
    // All of these are ready by now, so the order of the entries carries no dependency. The name
    // on the left is the module attribute, which is separate from the type's own tp_name.
    const std::pair<const char *, PyTypeObject *> types[] = {
        {"_BytesBase", &BytesBaseType},
        {"_LongBase", &LongBaseType},
        {"_StrBase", &StrBaseType},
        {"_FloatBase", &FloatBaseType},
        {"Signature", &SignatureType},
        {"_SignatureIter", &SignatureIterType},
        {"Int16", &Int16Type},
        {"UInt16", &UInt16Type},
        {"Int32", &Int32Type},
        {"UInt32", &UInt32Type},
        {"Int64", &Int64Type},
        {"UInt64", &UInt64Type},
        {"Boolean", &BooleanType},
        {"UnixFd", &UnixFdType},
        {"ObjectPath", &ObjectPathType},
        {"String", &StringType},
        {"Double", &DoubleType},
        {"Array", &ArrayType},
        {"Dictionary", &DictionaryType},
        {"Struct", &StructType},
        {"Byte", &ByteType},
        {"ByteArray", &ByteArrayType},
        {"Message", &MessageType},
        {"MethodCallMessage", &MethodCallMessageType},
        {"MethodReturnMessage", &MethodReturnMessageType},
        {"ErrorMessage", &ErrorMessageType},
        {"SignalMessage", &SignalMessageType},
        {"PendingCall", &PendingCallType},
    };
    for (auto [name, type] : types)
        if (!add_type(m, name, *type))
            return nullptr;
    // A main loop object whose set-up functions are the no-op ones. It carries no data, hence the
    // null free function. NativeMainLoopType has to be ready before this call.
    PyRef null_main_loop = PyRef::steal(
        new_native_main_loop(noop_connection_setup, noop_server_setup, nullptr, nullptr));
    if (!null_main_loop)
        return nullptr;
    // Two conventions meet in this chain: add_type gives false on failure, add_object a negative
    // number. The move hands the reference over, so null_main_loop must not be used afterwards.
    if (!add_type(m, "NativeMainLoop", NativeMainLoopType) ||
        native::add_object(m, "NULL_MAIN_LOOP", std::move(null_main_loop)) < 0 ||
        !add_type(m, "_LibDBusConnection", LibDBusConnectionType) ||
        !add_type(m, "Connection", ConnectionType) || !add_type(m, "_Server", ServerType))
        return nullptr;
    if (!add_constants(m))
        return nullptr;
    // _python_version records the Python headers the module was compiled against, which need not
    // match the release of the running interpreter.
    if (native::add_string_constants(m, {{"__docformat__", "restructuredtext"},
                                         {"__version__", "1.5.1"}}) < 0 ||
        native::add_int_constants(m, {{"_python_version", PY_VERSION_HEX}}) < 0)
        return nullptr;
    // Without the capsule no native main loop can attach: the import fails.
    PyRef capsule = PyRef::steal(PyCapsule_New(capi_table, "_relaycore._C_API", nullptr));
    // The capsule's internal name has to equal the dotted path that PyCapsule_Import is given, so
    // "_relaycore._C_API" and the attribute name "_C_API" must change together. capi_table is a
    // static array, so the capsule needs no destructor.
    if (native::add_object(m, "_C_API", std::move(capsule)) < 0)
        return nullptr;
    // Comes last, once nothing can fail any more: set earlier, a failed import would leave a
    // half-filled module for the early return above to hand out.
    guard.set_module(module.get());
    return module.release();
}

}  // namespace

}  // namespace relay

// Python finds this function by its name, PyInit_ followed by the module's name, so it has to
// agree with the name in module_def.
extern "C" PyMODINIT_FUNC PyInit__relaycore() {
    return native::guarded([] { return relay::init_module(); });
}
