// dbus.lowlevel.Message and its four subclasses: one DBusMessage each.
#include "relaycore.h"

namespace relay {

namespace {

MessageObject *as_message(PyObject *self) { return reinterpret_cast<MessageObject *>(self); }

// libdbus locks a message once it has a serial (sent or received) and aborts
// the process on any later change; refuse those changes here instead.
DBusMessage *modifiable_message(PyObject *self) {
    DBusMessage *msg = usable_message(self);
    if (msg && dbus_message_get_serial(msg) != 0) {
        raise_dbus_exception("Message has been sent or received and can no longer be changed");
        return nullptr;
    }
    return msg;
}

// The message a reply is built for must have been sent or received: libdbus
// aborts when asked to answer serial 0.
DBusMessage *answerable_message(PyObject *original) {
    DBusMessage *msg = usable_message(original);
    if (msg && dbus_message_get_serial(msg) == 0) {
        PyErr_SetString(PyExc_ValueError,
                        "Cannot reply to a message that has not been sent or received (its "
                        "serial is 0)");
        return nullptr;
    }
    return msg;
}

// Puts a message just made by libdbus in place of the old one; a failed
// allocation (null) leaves the object unusable.
int install_message(PyObject *self, DBusMessage *msg) {
    MessageObject *m = as_message(self);
    if (m->msg)
        dbus_message_unref(m->msg);
    m->msg = msg;
    if (!msg) {
        PyErr_NoMemory();
        return -1;
    }
    return 0;
}

PyObject *message_tp_new(PyTypeObject *type, PyObject *, PyObject *) {
    PyObject *self = type->tp_alloc(type, 0);
    if (self)
        as_message(self)->msg = nullptr;
    return self;
}

void message_dealloc(PyObject *self) {
    if (as_message(self)->msg)
        dbus_message_unref(as_message(self)->msg);
    Py_TYPE(self)->tp_free(self);
}

int method_call_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"destination", "path", "interface", "method", nullptr};
    const char *destination, *path, *interface, *method;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "zszs:__init__", const_cast<char **>(kwlist),
                                     &destination, &path, &interface, &method))
        return -1;
    if (destination && !check_bus_name(destination))
        return -1;
    if (!check_object_path(path) || (interface && !check_interface_name(interface)) ||
        !check_member_name(method))
        return -1;
    return install_message(self,
                           dbus_message_new_method_call(destination, path, interface, method));
}

int method_return_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"method_call", nullptr};
    PyObject *call;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!:__init__", const_cast<char **>(kwlist),
                                     &MessageType, &call))
        return -1;
    // The reply is made before the old handle goes, which may be the one answered.
    DBusMessage *original = answerable_message(call);
    if (!original)
        return -1;
    return install_message(self, dbus_message_new_method_return(original));
}

int error_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"reply_to", "error_name", "error_message", nullptr};
    PyObject *reply_to;
    const char *name, *text;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!sz:__init__", const_cast<char **>(kwlist),
                                     &MessageType, &reply_to, &name, &text))
        return -1;
    if (!check_interface_name(name))
        return -1;
    if (text && !dbus_validate_utf8(text, nullptr)) {
        PyErr_SetString(PyExc_UnicodeError,
                        "String parameters to be sent over D-Bus must be valid UTF-8 with no "
                        "noncharacter code points");
        return -1;
    }
    DBusMessage *original = answerable_message(reply_to);
    if (!original)
        return -1;
    return install_message(self, dbus_message_new_error(original, name, text));
}

int signal_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"path", "interface", "name", nullptr};
    const char *path, *interface, *name;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "sss:__init__", const_cast<char **>(kwlist),
                                     &path, &interface, &name))
        return -1;
    if (!check_object_path(path) || !check_interface_name(interface) || !check_member_name(name))
        return -1;
    return install_message(self, dbus_message_new_signal(path, interface, name));
}

const char *or_na(const char *text, const char *fallback = "n/a") { return text ? text : fallback; }

PyObject *method_call_repr(PyObject *self) {
    DBusMessage *msg = as_message(self)->msg;
    if (!msg)
        return PyUnicode_FromFormat("<%s (unusable)>", Py_TYPE(self)->tp_name);
    return PyUnicode_FromFormat("<%s path: %s, iface: %s, member: %s dest: %s>",
                                Py_TYPE(self)->tp_name, or_na(dbus_message_get_path(msg)),
                                or_na(dbus_message_get_interface(msg)),
                                or_na(dbus_message_get_member(msg)),
                                or_na(dbus_message_get_destination(msg)));
}

PyObject *signal_repr(PyObject *self) {
    DBusMessage *msg = as_message(self)->msg;
    if (!msg)
        return PyUnicode_FromFormat("<%s (unusable)>", Py_TYPE(self)->tp_name);
    return PyUnicode_FromFormat("<%s path: %s, iface: %s, member: %s, dest: %s>",
                                Py_TYPE(self)->tp_name, or_na(dbus_message_get_path(msg)),
                                or_na(dbus_message_get_interface(msg)),
                                or_na(dbus_message_get_member(msg)),
                                or_na(dbus_message_get_destination(msg), "(broadcast)"));
}

// ---- methods ------------------------------------------------------------------------

PyObject *optional_str(const char *text) {
    if (!text)
        Py_RETURN_NONE;
    return PyUnicode_FromString(text);
}

using Getter = const char *(*)(DBusMessage *);
using Setter = dbus_bool_t (*)(DBusMessage *, const char *);
using Tester = dbus_bool_t (*)(DBusMessage *, const char *);

template <Getter get>
PyObject *get_field(PyObject *self, PyObject *) {
    DBusMessage *msg = usable_message(self);
    return msg ? optional_str(get(msg)) : nullptr;
}

bool check_bus_name_both(const char *name) { return check_bus_name(name); }

template <Setter set, bool (*check)(const char *)>
PyObject *set_field(PyObject *self, PyObject *args, const char *format) {
    const char *value;
    if (!PyArg_ParseTuple(args, format, &value))
        return nullptr;
    DBusMessage *msg = modifiable_message(self);
    if (!msg)
        return nullptr;
    if (value && !check(value))
        return nullptr;
    if (!set(msg, value))
        return PyErr_NoMemory();
    Py_RETURN_NONE;
}

template <Tester test>
PyObject *has_field(PyObject *self, PyObject *args, const char *format) {
    const char *value;
    if (!PyArg_ParseTuple(args, format, &value))
        return nullptr;
    DBusMessage *msg = usable_message(self);
    if (!msg)
        return nullptr;
    return PyBool_FromLong(test(msg, value));
}

#define SETTER(name, libdbus_set, check)                                                  \
    PyObject *name(PyObject *self, PyObject *args) {                                      \
        return set_field<libdbus_set, check>(self, args, "z:" #name);                    \
    }
#define TESTER(name, libdbus_has, format)                                                 \
    PyObject *name(PyObject *self, PyObject *args) {                                      \
        return has_field<libdbus_has>(self, args, format ":" #name);                     \
    }

SETTER(set_destination, dbus_message_set_destination, check_bus_name_both)
SETTER(set_sender, dbus_message_set_sender, check_bus_name_both)
SETTER(set_interface, dbus_message_set_interface, check_interface_name)
SETTER(set_error_name, dbus_message_set_error_name, check_interface_name)
SETTER(set_member, dbus_message_set_member, check_member_name)
SETTER(set_path, dbus_message_set_path, check_object_path)
TESTER(has_destination, dbus_message_has_destination, "s")
TESTER(has_sender, dbus_message_has_sender, "s")
TESTER(has_signature, dbus_message_has_signature, "s")
TESTER(has_interface, dbus_message_has_interface, "z")
TESTER(has_member, dbus_message_has_member, "z")
TESTER(has_path, dbus_message_has_path, "z")

const char *error_name_of(DBusMessage *msg) { return dbus_message_get_error_name(msg); }

using FlagGetter = dbus_bool_t (*)(DBusMessage *);
using FlagSetter = void (*)(DBusMessage *, dbus_bool_t);

template <FlagGetter get>
PyObject *get_flag(PyObject *self, PyObject *) {
    DBusMessage *msg = usable_message(self);
    return msg ? PyBool_FromLong(get(msg)) : nullptr;
}

template <FlagSetter set>
PyObject *set_flag(PyObject *self, PyObject *args) {
    int value;
    if (!PyArg_ParseTuple(args, "i", &value))
        return nullptr;
    DBusMessage *msg = modifiable_message(self);
    if (!msg)
        return nullptr;
    set(msg, value ? TRUE : FALSE);
    Py_RETURN_NONE;
}

PyObject *copy(PyObject *self, PyObject *) {
    DBusMessage *msg = usable_message(self);
    if (!msg)
        return nullptr;
    DBusMessage *duplicate = dbus_message_copy(msg);
    if (!duplicate)
        return PyErr_NoMemory();
    return wrap_dbus_message(duplicate);
}

PyObject *is_method_call(PyObject *self, PyObject *args) {
    const char *interface, *member;
    if (!PyArg_ParseTuple(args, "ss:is_method_call", &interface, &member))
        return nullptr;
    DBusMessage *msg = usable_message(self);
    return msg ? PyBool_FromLong(dbus_message_is_method_call(msg, interface, member)) : nullptr;
}

PyObject *is_signal(PyObject *self, PyObject *args) {
    const char *interface, *member;
    if (!PyArg_ParseTuple(args, "ss:is_signal", &interface, &member))
        return nullptr;
    DBusMessage *msg = usable_message(self);
    return msg ? PyBool_FromLong(dbus_message_is_signal(msg, interface, member)) : nullptr;
}

PyObject *is_error(PyObject *self, PyObject *args) {
    const char *name;
    if (!PyArg_ParseTuple(args, "s:is_error", &name))
        return nullptr;
    DBusMessage *msg = usable_message(self);
    return msg ? PyBool_FromLong(dbus_message_is_error(msg, name)) : nullptr;
}

PyObject *get_path(PyObject *self, PyObject *) {
    DBusMessage *msg = usable_message(self);
    if (!msg)
        return nullptr;
    const char *path = dbus_message_get_path(msg);
    if (!path)
        Py_RETURN_NONE;
    return PyObject_CallFunction(reinterpret_cast<PyObject *>(&ObjectPathType), "s", path);
}

PyObject *get_path_decomposed(PyObject *self, PyObject *) {
    DBusMessage *msg = usable_message(self);
    if (!msg)
        return nullptr;
    char **parts = nullptr;
    if (!dbus_message_get_path_decomposed(msg, &parts))
        return PyErr_NoMemory();
    if (!parts)
        Py_RETURN_NONE;
    return take_string_array(parts);
}

PyObject *get_reply_serial(PyObject *self, PyObject *) {
    DBusMessage *msg = usable_message(self);
    return msg ? PyLong_FromUnsignedLong(dbus_message_get_reply_serial(msg)) : nullptr;
}

PyObject *set_reply_serial(PyObject *self, PyObject *args) {
    unsigned long value;
    if (!PyArg_ParseTuple(args, "k", &value))
        return nullptr;
    DBusMessage *msg = modifiable_message(self);
    if (!msg)
        return nullptr;
    auto serial = static_cast<dbus_uint32_t>(value);
    // libdbus aborts on a reply serial of 0, which means "no reply serial".
    if (serial == 0)
        return native::fail<PyObject *>(PyExc_ValueError, "Reply serial must not be 0");
    if (!dbus_message_set_reply_serial(msg, serial))
        return PyErr_NoMemory();
    Py_RETURN_NONE;
}

PyObject *get_serial(PyObject *self, PyObject *) {
    DBusMessage *msg = usable_message(self);
    return msg ? PyLong_FromUnsignedLong(dbus_message_get_serial(msg)) : nullptr;
}

PyObject *get_signature(PyObject *self, PyObject *) {
    DBusMessage *msg = usable_message(self);
    if (!msg)
        return nullptr;
    const char *sig = dbus_message_get_signature(msg);
    return PyObject_CallFunction(reinterpret_cast<PyObject *>(&SignatureType), "s",
                                 sig ? sig : "");
}

PyObject *get_type(PyObject *self, PyObject *) {
    DBusMessage *msg = usable_message(self);
    return msg ? PyLong_FromLong(dbus_message_get_type(msg)) : nullptr;
}

PyMethodDef message_methods[] = {
    NOARGS("copy", copy),
    VARARGS("is_method_call", is_method_call),
    VARARGS("is_signal", is_signal),
    VARARGS("is_error", is_error),
    KEYWORDS("get_args_list", message_get_args_list),
    {"guess_signature", message_guess_signature, METH_VARARGS | METH_STATIC,
     "guess_signature(*args) -> Signature\n\nThe signature append() would use for these "
     "values when given none (a static method)."},
    KEYWORDS("append", message_append),
    NOARGS("get_auto_start", get_flag<dbus_message_get_auto_start>),
    VARARGS("set_auto_start", set_flag<dbus_message_set_auto_start>),
    NOARGS("get_destination", get_field<dbus_message_get_destination>),
    VARARGS("set_destination", set_destination),
    VARARGS("has_destination", has_destination),
    NOARGS("get_error_name", get_field<error_name_of>),
    VARARGS("set_error_name", set_error_name),
    NOARGS("get_interface", get_field<dbus_message_get_interface>),
    VARARGS("set_interface", set_interface),
    VARARGS("has_interface", has_interface),
    NOARGS("get_member", get_field<dbus_message_get_member>),
    VARARGS("set_member", set_member),
    VARARGS("has_member", has_member),
    NOARGS("get_path", get_path),
    NOARGS("get_path_decomposed", get_path_decomposed),
    VARARGS("set_path", set_path),
    VARARGS("has_path", has_path),
    NOARGS("get_no_reply", get_flag<dbus_message_get_no_reply>),
    VARARGS("set_no_reply", set_flag<dbus_message_set_no_reply>),
    NOARGS("get_allow_interactive_authorization",
           get_flag<dbus_message_get_allow_interactive_authorization>),
    VARARGS("set_allow_interactive_authorization",
            set_flag<dbus_message_set_allow_interactive_authorization>),
    NOARGS("get_reply_serial", get_reply_serial),
    VARARGS("set_reply_serial", set_reply_serial),
    NOARGS("get_sender", get_field<dbus_message_get_sender>),
    VARARGS("set_sender", set_sender),
    VARARGS("has_sender", has_sender),
    NOARGS("get_serial", get_serial),
    NOARGS("get_signature", get_signature),
    VARARGS("has_signature", has_signature),
    NOARGS("get_type", get_type),
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject message_subtype(const char *name, const char *doc, initproc init, reprfunc repr) {
    PyTypeObject t = blank_type();
    t.tp_name = name;
    t.tp_repr = repr;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    t.tp_doc = doc;
    t.tp_base = &MessageType;
    t.tp_init = init;
    return t;
}

}  // namespace

DBusMessage *usable_message(PyObject *self) {
    DBusMessage *msg = as_message(self)->msg;
    if (!msg)
        raise_dbus_exception(kUnusableMessage);
    return msg;
}

PyObject *wrap_dbus_message(DBusMessage *msg) {
    PyTypeObject *type;
    switch (dbus_message_get_type(msg)) {
    case DBUS_MESSAGE_TYPE_METHOD_CALL: type = &MethodCallMessageType; break;
    case DBUS_MESSAGE_TYPE_METHOD_RETURN: type = &MethodReturnMessageType; break;
    case DBUS_MESSAGE_TYPE_ERROR: type = &ErrorMessageType; break;
    case DBUS_MESSAGE_TYPE_SIGNAL: type = &SignalMessageType; break;
    default: type = &MessageType;
    }
    PyObject *self = type->tp_new(type, empty_tuple, nullptr);
    if (self)
        as_message(self)->msg = msg;
    else
        dbus_message_unref(msg);
    return self;
}

PyTypeObject MessageType = [] {
    PyTypeObject t = blank_type();
    t.tp_name = "dbus.lowlevel.Message";
    t.tp_basicsize = sizeof(MessageObject);
    t.tp_dealloc = message_dealloc;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    t.tp_doc = "A message to be sent or received over a D-Bus Connection.\n";
    t.tp_methods = message_methods;
    t.tp_new = message_tp_new;
    return t;
}();

PyTypeObject MethodCallMessageType = message_subtype(
    "dbus.lowlevel.MethodCallMessage",
    "dbus.lowlevel.MethodCallMessage(destination: str or None, path: str, interface: str or "
    "None, method: str)\n\nA method call. A destination of None sends it to the peer at the "
    "other end of the connection.\n",
    method_call_init, method_call_repr);

PyTypeObject MethodReturnMessageType = message_subtype(
    "dbus.lowlevel.MethodReturnMessage",
    "dbus.lowlevel.MethodReturnMessage(method_call: MethodCallMessage)\n\nThe reply to a "
    "method call that was sent or received.",
    method_return_init, nullptr);

PyTypeObject ErrorMessageType = message_subtype(
    "dbus.lowlevel.ErrorMessage",
    "dbus.lowlevel.ErrorMessage(reply_to: Message, error_name: str, error_message: str or "
    "None)\n\nAn error reply to a message that was sent or received.",
    error_init, nullptr);

PyTypeObject SignalMessageType = message_subtype(
    "dbus.lowlevel.SignalMessage",
    "dbus.lowlevel.SignalMessage(path: str, interface: str, method: str)\n\nA signal, "
    "broadcast unless given a destination.",
    signal_init, signal_repr);

}  // namespace relay
