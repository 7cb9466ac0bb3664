// dbus.lowlevel.Message and its four subclasses: one DBusMessage each.
#include "relaycore.h"

#include <cstring>

namespace relay {

namespace {

// libdbus locks a message once it has a serial (sent or received) and aborts
// the process on any later change; refuse those changes here instead.
DBusMessage *modifiable_message(MessageObject *self) {
    DBusMessage *msg = usable_message(self);
    // When msg is null, usable_message has already set the exception, so both refusals reach the
    // caller as null with an error pending. A serial of 0 means the message has not been numbered
    // for sending. The duplicate made by copy() starts again at serial 0, which is how a caller
    // gets a changeable version of a sent message.
    if (msg && dbus_message_get_serial(msg) != 0) {
        raise_dbus_exception("Message has been sent or received and can no longer be changed");
        return nullptr;
    }
    return msg;
}

// The message a reply is built for must have been sent or received: libdbus
// aborts when asked to answer serial 0.
DBusMessage *answerable_message(PyObject *original) {
    // The cast is unchecked. method_return_init and error_init parse this argument with "O!" and
    // MessageType, so what arrives here is a Message or an instance of a subclass. The pointer
    // returned is borrowed from that object and must not be unreferenced.
    DBusMessage *msg = usable_message(reinterpret_cast<MessageObject *>(original));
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
int install_message(MessageObject *self, DBusMessage *made, const char *path = nullptr) {
    // steal takes over the reference libdbus returned, so callers hand over made and must not
    // unref it. Running __init__ again on an existing object comes through here too and swaps its
    // message.
    self->msg = MessageRef::steal(made);
    self->signature_length = self->body_bound = 0;
    // Method calls and signals pass the path they were built with. Returns and errors carry none,
    // so their bound is worked out from null. set_path later refreshes the same field through
    // note_path.
    self->header_bound = header_bound(path);
    if (!made) {
        PyErr_NoMemory();
        return -1;
    }
    return 0;
}

// Gives an object with no message yet: the subclasses' init functions fill it through
// install_message, and wrap_dbus_message moves a message in directly. Until one of these happens
// usable_message raises, so a Message that was never initialised fails with an exception instead
// of passing null to libdbus.
PyObject *message_tp_new(PyTypeObject *type, PyObject *, PyObject *) {
    auto *self = reinterpret_cast<MessageObject *>(type->tp_alloc(type, 0));
    if (self) {
        // tp_alloc hands back zeroed raw memory and runs no C++ constructor, so the handle's
        // lifetime has to be started by hand before anything assigns to it. message_dealloc holds
        // the matching destroy_at.
        std::construct_at(&self->msg);
        // wrap_dbus_message leaves these as they are, because a message that came from elsewhere
        // may already have a body that was not measured here.
        self->signature_length = self->body_bound = self->header_bound = kUnknownSize;
    }
    return reinterpret_cast<PyObject *>(self);
}

// The handle is destroyed first because tp_free releases only the memory and knows nothing of C++
// members. In the other order the destructor would read freed memory.
void message_dealloc(MessageObject *self) {
    std::destroy_at(&self->msg);
    Py_TYPE(self)->tp_free(self);
}

// Shared by __init__ and the vectorcall path so that both apply the same checks. A null
// destination or interface is allowed and skips its check, while path and method are required. A
// failed check returns -1 without setting an exception here, so the check functions must raise
// their own. Checking comes before building because libdbus treats a malformed name as a
// programming error and reports no usable failure for it.
int init_method_call(MessageObject *self, const char *destination, const char *path,
                     const char *interface, const char *method) {
    if (destination && !check_bus_name(destination))
        return -1;
    if (!check_object_path(path) || (interface && !check_interface_name(interface)) ||
        !check_member_name(method))
        return -1;
    return install_message(
        self, dbus_message_new_method_call(destination, path, interface, method), path);
}

// In "zszs" the z places (destination, interface) accept None and yield null, and the s places
// refuse it. The texts point into the argument objects, which outlive this call; libdbus copies
// them into the message.
int method_call_init(MessageObject *self, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"destination", "path", "interface", "method", nullptr};
    const char *destination, *path, *interface, *method;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "zszs:__init__", kwlist,
                                     &destination, &path, &interface, &method))
        return -1;
    return init_method_call(self, destination, path, interface, method);
}

// A call of MethodCallMessage itself (not of a subclass: the slot is not
// inherited). The usual call, four texts by position, is read here and the
// object made and initialised as the type's call does; any other call is the
// type's own, whose argument parser words the errors.
PyObject *method_call_vectorcall(PyObject *type, PyObject *const *args, size_t nargsf,
                                 PyObject *kwnames) {
    // nargsf can carry a flag bit beside the count, which PyVectorcall_NARGS strips; comparing
    // nargsf itself with 4 could miss a valid call.
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const char *destination, *path, *interface, *method;
    // The true and false flags follow the z and s places of method_call_init's format, so the two
    // must change together. An argument that does not qualify is not an error here: the call drops
    // to the general route below, which parses it again from the start.
    if (!kwnames && nargs == 4 && plain_text_argument(args[0], true, &destination) &&
        plain_text_argument(args[1], false, &path) &&
        plain_text_argument(args[2], true, &interface) &&
        plain_text_argument(args[3], false, &method)) {
        auto *tp = reinterpret_cast<PyTypeObject *>(type);
        PyRef self = PyRef::steal(message_tp_new(tp, empty_tuple, nullptr));
        if (!self || init_method_call(reinterpret_cast<MessageObject *>(self.get()), destination,
                                      path, interface, method) < 0)
            return nullptr;
        return self.release();
    }
    PyRef positional, keywords;
    if (!tuple_and_dict(args, nargs, kwnames, positional, keywords))
        return nullptr;
    // The metatype's tp_call slot is used directly, which runs tp_new and then tp_init. Going
    // through PyObject_Call would find this type's vectorcall and come straight back into this
    // function.
    return PyType_Type.tp_call(type, positional.get(), keywords.get());
}

// The argument may be any Message, not just a method call; what counts is that it has a serial.
// libdbus copies that serial into the reply and addresses the reply to the original's sender.
int method_return_init(MessageObject *self, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"method_call", nullptr};
    PyObject *call;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!:__init__", kwlist,
                                     &MessageType, &call))
        return -1;
    // The reply is made before the old handle goes, which may be the one answered.
    DBusMessage *original = answerable_message(call);
    if (!original)
        return -1;
    return install_message(self, dbus_message_new_method_return(original));
}

// The error name goes through the interface check because D-Bus gives error names the same syntax,
// such as "org.example.Failed". An error_message of None arrives as null, skips the UTF-8 test and
// makes an error without a text argument.
int error_init(MessageObject *self, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"reply_to", "error_name", "error_message", nullptr};
    PyObject *reply_to;
    const char *name, *text;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!sz:__init__", kwlist,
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

// All three texts are required, since a signal without a path, interface or member is not valid
// D-Bus. No destination is taken here, so a new signal is a broadcast until set_destination names
// a receiver.
int signal_init(MessageObject *self, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"path", "interface", "name", nullptr};
    const char *path, *interface, *name;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "sss:__init__", kwlist,
                                     &path, &interface, &name))
        return -1;
    if (!check_object_path(path) || !check_interface_name(interface) || !check_member_name(name))
        return -1;
    return install_message(self, dbus_message_new_signal(path, interface, name), path);
}

// PyUnicode_FromFormat cannot take a null for %s, and libdbus returns null for each absent header
// field, so the reprs pass every field through here.
const char *or_na(const char *text, const char *fallback = "n/a") { return text ? text : fallback; }

// Reads the handle directly instead of calling usable_message, which would raise: a repr should
// still work on an object without a message, for instance while a debugger or traceback prints it.
PyObject *method_call_repr(MessageObject *self) {
    DBusMessage *msg = self->msg.get();
    if (!msg)
        return PyUnicode_FromFormat("<%s (unusable)>", Py_TYPE(self)->tp_name);
    return PyUnicode_FromFormat("<%s path: %s, iface: %s, member: %s dest: %s>",
                                Py_TYPE(self)->tp_name, or_na(dbus_message_get_path(msg)),
                                or_na(dbus_message_get_interface(msg)),
                                or_na(dbus_message_get_member(msg)),
                                or_na(dbus_message_get_destination(msg)));
}

// A missing destination is normal for a signal, so it is shown as "(broadcast)" where the other
// fields fall back to "n/a".
PyObject *signal_repr(MessageObject *self) {
    DBusMessage *msg = self->msg.get();
    if (!msg)
        return PyUnicode_FromFormat("<%s (unusable)>", Py_TYPE(self)->tp_name);
    return PyUnicode_FromFormat("<%s path: %s, iface: %s, member: %s, dest: %s>",
                                Py_TYPE(self)->tp_name, or_na(dbus_message_get_path(msg)),
                                or_na(dbus_message_get_interface(msg)),
                                or_na(dbus_message_get_member(msg)),
                                or_na(dbus_message_get_destination(msg), "(broadcast)"));
}

// libdbus sends any message, and a peer that receives one without the header
// fields its type requires, or on the path or interface libdbus keeps for
// itself, drops the connection (the bus does). The setters can remove fields.
const char *missing_header_field(DBusMessage *msg) {
    switch (dbus_message_get_type(msg)) {
    // Gives the first problem found as a constant text, or null when the fields tested are
    // present. The interface is left out of this case because D-Bus makes it optional for method
    // calls. For example, after set_member(None) on a call that has a path, the first test passes
    // and the second returns the text about the member.
    case DBUS_MESSAGE_TYPE_METHOD_CALL:
        if (!dbus_message_get_path(msg))
            return "Cannot send a method call without a path";
        if (!dbus_message_get_member(msg))
            return "Cannot send a method call without a member";
        return nullptr;
    case DBUS_MESSAGE_TYPE_SIGNAL:
        if (!dbus_message_get_path(msg))
            return "Cannot send a signal without a path";
        if (!dbus_message_get_interface(msg))
            return "Cannot send a signal without an interface";
        if (!dbus_message_get_member(msg))
            return "Cannot send a signal without a member";
        return nullptr;
    case DBUS_MESSAGE_TYPE_ERROR:
        if (!dbus_message_get_error_name(msg))
            return "Cannot send an error without an error name";
        return nullptr;
    default:
        return nullptr;  // a method return always answers a serial
    }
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

// The libdbus getter is a template argument, so each instance is a separate function with the
// plain signature the method table needs. An absent field gives None; null with an exception means
// that the object has no message.
template <Getter get>
PyObject *get_field(MessageObject *self) {
    DBusMessage *msg = usable_message(self);
    return msg ? optional_str(get(msg)) : nullptr;
}

// Gives set_field a function of exactly the type its check parameter asks for. SETTER uses it for
// destination and sender alike.
bool check_bus_name_both(const char *name) { return check_bus_name(name); }

// A setter whose field append's header bound counts (the path) names a
// function to note the new value.
template <Setter set, bool (*check)(const char *),
          void (*note)(MessageObject *, const char *) = nullptr>
PyObject *set_field(MessageObject *self, PyObject *args, const char *format) {
    // Null stands for None and asks libdbus to remove the field, so it bypasses the check. The
    // lock test runs before the check: on a sent message an invalid name reports that the message
    // is locked, not that the name is bad. Once the value has passed, a false from the libdbus
    // setter can only mean that memory ran out.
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
    // Runs only after the field has really changed, so a refused or failed set leaves the recorded
    // bound matching the old value. A removed path is noted as null.
    if constexpr (note != nullptr)
        note(self, value);
    Py_RETURN_NONE;
}

// The format decides whether None is accepted. With "z" the tester can receive null, so it has to
// be used only with libdbus functions that allow it.
template <Tester test>
PyObject *has_field(MessageObject *self, PyObject *args, const char *format) {
    const char *value;
    if (!PyArg_ParseTuple(args, format, &value))
        return nullptr;
    DBusMessage *msg = usable_message(self);
    if (!msg)
        return nullptr;
    return PyBool_FromLong(test(msg, value));
}

// The stringised name ends up in the parser's error text: SETTER(set_sender, ...) passes
// "z:set_sender". The C++ function must therefore be named like the Python method. There is no
// place for a note function, so a setter that affects the header bound has to be written out as
// set_path is.
#define SETTER(name, libdbus_set, check)                                                  \
    PyObject *name(MessageObject *self, PyObject *args) {                                 \
        return set_field<libdbus_set, check>(self, args, "z:" #name);                    \
    }
#define TESTER(name, libdbus_has, format)                                                 \
    PyObject *name(MessageObject *self, PyObject *args) {                                 \
        return has_field<libdbus_has>(self, args, format ":" #name);                     \
    }

SETTER(set_destination, dbus_message_set_destination, check_bus_name_both)
SETTER(set_sender, dbus_message_set_sender, check_bus_name_both)
SETTER(set_interface, dbus_message_set_interface, check_interface_name)
SETTER(set_error_name, dbus_message_set_error_name, check_interface_name)
SETTER(set_member, dbus_message_set_member, check_member_name)

void note_path(MessageObject *self, const char *path) { self->header_bound = header_bound(path); }

PyObject *set_path(MessageObject *self, PyObject *args) {
    return set_field<dbus_message_set_path, check_object_path, note_path>(self, args,
                                                                         "z:set_path");
}

// For interface, member and path, None asks whether the field is absent: has_path(None) is True on
// a message without a path. libdbus requires a real string for destination, sender and signature,
// hence their "s".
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
PyObject *get_flag(MessageObject *self) {
    DBusMessage *msg = usable_message(self);
    return msg ? PyBool_FromLong(get(msg)) : nullptr;
}

// Any integer is accepted and reduced to TRUE or FALSE, so 2 sets the flag just as True does. The
// libdbus flag setters return nothing, so there is no failure to turn into an exception. Flags are
// part of the header and follow the same lock rule as the fields.
template <FlagSetter set>
PyObject *set_flag(MessageObject *self, PyObject *args) {
    int value;
    if (!PyArg_ParseTuple(args, "i", &value))
        return nullptr;
    DBusMessage *msg = modifiable_message(self);
    if (!msg)
        return nullptr;
    set(msg, value ? TRUE : FALSE);
    Py_RETURN_NONE;
}

PyObject *copy(MessageObject *self) {
    DBusMessage *msg = usable_message(self);
    if (!msg)
        return nullptr;
    MessageRef duplicate = MessageRef::steal(dbus_message_copy(msg));
    if (!duplicate)
        return PyErr_NoMemory();
    // wrap_dbus_message picks the class from the message type, so copying an instance of a Python
    // subclass gives the built-in message class, without the subclass's attributes. On failure the
    // duplicate is released with the moved handle.
    auto *copied = reinterpret_cast<MessageObject *>(wrap_dbus_message(std::move(duplicate)));
    if (copied) {
        // The duplicate has the same path and body as the source, so the source's sizes hold for
        // it. Without these lines it would keep the kUnknownSize values from message_tp_new.
        copied->signature_length = self->signature_length;
        copied->body_bound = self->body_bound;
        copied->header_bound = self->header_bound;
    }
    return reinterpret_cast<PyObject *>(copied);
}

// True needs the type, member and interface to agree, but libdbus counts a call that carries no
// interface as matching whichever one is asked for, since callers may omit it.
PyObject *is_method_call(MessageObject *self, PyObject *args) {
    const char *interface, *member;
    if (!PyArg_ParseTuple(args, "ss:is_method_call", &interface, &member))
        return nullptr;
    DBusMessage *msg = usable_message(self);
    return msg ? PyBool_FromLong(dbus_message_is_method_call(msg, interface, member)) : nullptr;
}

PyObject *is_signal(MessageObject *self, PyObject *args) {
    const char *interface, *member;
    if (!PyArg_ParseTuple(args, "ss:is_signal", &interface, &member))
        return nullptr;
    DBusMessage *msg = usable_message(self);
    return msg ? PyBool_FromLong(dbus_message_is_signal(msg, interface, member)) : nullptr;
}

// Checks the message type as well as the name, so an error name set on another kind of message
// does not match.
PyObject *is_error(MessageObject *self, PyObject *args) {
    const char *name;
    if (!PyArg_ParseTuple(args, "s:is_error", &name))
        return nullptr;
    DBusMessage *msg = usable_message(self);
    return msg ? PyBool_FromLong(dbus_message_is_error(msg, name)) : nullptr;
}

// Separate from get_field because the result is an ObjectPath, not a plain str, so it keeps its
// D-Bus type when it is passed on as an argument.
PyObject *get_path(MessageObject *self) {
    DBusMessage *msg = usable_message(self);
    if (!msg)
        return nullptr;
    const char *path = dbus_message_get_path(msg);
    if (!path)
        Py_RETURN_NONE;
    return PyObject_CallFunction(reinterpret_cast<PyObject *>(&ObjectPathType), "s", path);
}

PyObject *get_path_decomposed(MessageObject *self) {
    DBusMessage *msg = usable_message(self);
    if (!msg)
        return nullptr;
    LibdbusStrings parts;
    // A false return means that memory ran out. A missing path is a success that leaves parts
    // null, which becomes None. The root path "/" has no components and gives an empty list, so
    // callers can tell the two apart; "/com/example" gives "com" and "example".
    if (!dbus_message_get_path_decomposed(msg, parts.out()))
        return PyErr_NoMemory();
    if (!parts)
        Py_RETURN_NONE;
    return string_list(parts);
}

// A result of 0 means that no reply serial is set, as on an ordinary method call.
PyObject *get_reply_serial(MessageObject *self) {
    DBusMessage *msg = usable_message(self);
    return msg ? PyLong_FromUnsignedLong(dbus_message_get_reply_serial(msg)) : nullptr;
}

PyObject *set_reply_serial(MessageObject *self, PyObject *args) {
    unsigned long value;
    if (!PyArg_ParseTuple(args, "k", &value))
        return nullptr;
    DBusMessage *msg = modifiable_message(self);
    if (!msg)
        return nullptr;
    // The "k" format does no overflow checking, and D-Bus serials have 32 bits. The zero test has
    // to follow the narrowing: 4294967296 is not zero as parsed but becomes 0 here, and would
    // otherwise reach libdbus and abort the process.
    auto serial = static_cast<dbus_uint32_t>(value);
    // libdbus aborts on a reply serial of 0, which means "no reply serial".
    if (serial == 0)
        return native::fail<PyObject *>(PyExc_ValueError, "Reply serial must not be 0");
    if (!dbus_message_set_reply_serial(msg, serial))
        return PyErr_NoMemory();
    Py_RETURN_NONE;
}

// Gives 0 until the message is sent or received, the same test modifiable_message and
// answerable_message apply.
PyObject *get_serial(MessageObject *self) {
    DBusMessage *msg = usable_message(self);
    return msg ? PyLong_FromUnsignedLong(dbus_message_get_serial(msg)) : nullptr;
}

PyObject *get_signature(MessageObject *self) {
    DBusMessage *msg = usable_message(self);
    if (!msg)
        return nullptr;
    const char *sig = dbus_message_get_signature(msg);
    return PyObject_CallFunction(reinterpret_cast<PyObject *>(&SignatureType), "s",
                                 sig ? sig : "");
}

PyObject *get_type(MessageObject *self) {
    DBusMessage *msg = usable_message(self);
    return msg ? PyLong_FromLong(dbus_message_get_type(msg)) : nullptr;
}

// The native helpers wrap each function in the calling convention that its entry declares, so a
// function's parameters and its helper must agree. The last entry is the sentinel at which CPython
// stops reading the table.
PyMethodDef message_methods[] = {
    native::noargs<copy>("copy"),
    native::varargs<is_method_call>("is_method_call"),
    native::varargs<is_signal>("is_signal"),
    native::varargs<is_error>("is_error"),
    native::keywords<message_get_args_list>("get_args_list"),
    native::varargs<message_guess_signature>(
        "guess_signature",
        "guess_signature(*args) -> Signature\n\nThe signature append() would use for these "
        "values when given none (a static method).",
        METH_STATIC),
    native::fastcall_keywords<message_append>("append"),
    native::noargs<get_flag<dbus_message_get_auto_start>>("get_auto_start"),
    native::varargs<set_flag<dbus_message_set_auto_start>>("set_auto_start"),
    native::noargs<get_field<dbus_message_get_destination>>("get_destination"),
    native::varargs<set_destination>("set_destination"),
    native::varargs<has_destination>("has_destination"),
    native::noargs<get_field<error_name_of>>("get_error_name"),
    native::varargs<set_error_name>("set_error_name"),
    native::noargs<get_field<dbus_message_get_interface>>("get_interface"),
    native::varargs<set_interface>("set_interface"),
    native::varargs<has_interface>("has_interface"),
    native::noargs<get_field<dbus_message_get_member>>("get_member"),
    native::varargs<set_member>("set_member"),
    native::varargs<has_member>("has_member"),
    native::noargs<get_path>("get_path"),
    native::noargs<get_path_decomposed>("get_path_decomposed"),
    native::varargs<set_path>("set_path"),
    native::varargs<has_path>("has_path"),
    native::noargs<get_flag<dbus_message_get_no_reply>>("get_no_reply"),
    native::varargs<set_flag<dbus_message_set_no_reply>>("set_no_reply"),
    native::noargs<get_flag<dbus_message_get_allow_interactive_authorization>>(
        "get_allow_interactive_authorization"),
    native::varargs<set_flag<dbus_message_set_allow_interactive_authorization>>(
        "set_allow_interactive_authorization"),
    native::noargs<get_reply_serial>("get_reply_serial"),
    native::varargs<set_reply_serial>("set_reply_serial"),
    native::noargs<get_field<dbus_message_get_sender>>("get_sender"),
    native::varargs<set_sender>("set_sender"),
    native::varargs<has_sender>("has_sender"),
    native::noargs<get_serial>("get_serial"),
    native::noargs<get_signature>("get_signature"),
    native::varargs<has_signature>("has_signature"),
    native::noargs<get_type>("get_type"),
    native::end_of_methods,
};

// The four subclasses inherit Message's allocation step, deallocator and methods.
constexpr PyTypeObject message_subtype(const char *name, const char *doc, initproc init,
                                       reprfunc repr, vectorcallfunc call = nullptr) {
    // Fields not named here, such as the instance size and tp_new, are filled in from tp_base when
    // the type is readied. A subclass therefore cannot add C++ members without setting its own
    // size and deallocator. wrap_dbus_message calls tp_new through the subclass and so depends on
    // the types having been readied.
    return native::static_type({
        .tp_name = name,
        .tp_repr = repr,
        .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
        .tp_doc = doc,
        .tp_base = &MessageType,
        .tp_init = init,
        .tp_vectorcall = call,
    });
}

}  // namespace

// The common gate for methods that touch the message. The pointer is borrowed and stays valid only
// while self keeps this message: running __init__ again replaces it.
DBusMessage *usable_message(MessageObject *self) {
    DBusMessage *msg = self->msg.get();
    if (!msg)
        raise_dbus_exception(kUnusableMessage);
    return msg;
}

// The last test before a message goes to libdbus for sending. The type test comes first because
// the cast depends on it. The field tests cannot be left to the constructors, because setters may
// have removed or replaced values since.
DBusMessage *sendable_message(PyObject *obj) {
    if (!PyObject_TypeCheck(obj, &MessageType)) {
        PyErr_SetString(PyExc_TypeError, "A dbus.lowlevel.Message instance is required");
        return nullptr;
    }
    DBusMessage *msg = usable_message(reinterpret_cast<MessageObject *>(obj));
    if (!msg)
        return nullptr;
    if (const char *missing = missing_header_field(msg))
        return native::fail<DBusMessage *>(PyExc_ValueError, "%s", missing);
    const char *path = dbus_message_get_path(msg);
    // Returns and errors usually have no path, so null is passed over. The comparison is exact:
    // the reserved path itself is refused, but a longer path beneath it is not.
    if (path && strcmp(path, DBUS_PATH_LOCAL) == 0)
        return native::fail<DBusMessage *>(
            PyExc_ValueError, "Cannot send a message on the reserved path %s", path);
    const char *interface = dbus_message_get_interface(msg);
    if (interface && strcmp(interface, DBUS_INTERFACE_LOCAL) == 0)
        return native::fail<DBusMessage *>(
            PyExc_ValueError, "Cannot send a message with the reserved interface %s", interface);
    return msg;
}

// Takes ownership of msg, which must not be null. tp_init is bypassed, so nothing is validated or
// rebuilt. If allocation fails, the by-value handle still holds the reference and drops it on
// return. A type code outside the four known ones becomes a plain Message.
PyObject *wrap_dbus_message(MessageRef msg) {
    PyTypeObject *type;
    switch (dbus_message_get_type(msg.get())) {
    case DBUS_MESSAGE_TYPE_METHOD_CALL: type = &MethodCallMessageType; break;
    case DBUS_MESSAGE_TYPE_METHOD_RETURN: type = &MethodReturnMessageType; break;
    case DBUS_MESSAGE_TYPE_ERROR: type = &ErrorMessageType; break;
    case DBUS_MESSAGE_TYPE_SIGNAL: type = &SignalMessageType; break;
    default: type = &MessageType;
    }
    PyObject *self = type->tp_new(type, empty_tuple, nullptr);
    if (self)
        reinterpret_cast<MessageObject *>(self)->msg = std::move(msg);
    return self;
}

// No tp_init is given, so calling Message() directly yields an object without a message, and its
// methods raise the unusable-message error. Messages with content come from the four subclasses or
// from wrap_dbus_message.
PyTypeObject MessageType = native::static_type({
    .tp_name = "dbus.lowlevel.Message",
    .tp_basicsize = sizeof(MessageObject),
    .tp_dealloc = native::with_self<message_dealloc>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "A message to be sent or received over a D-Bus Connection.\n",
    .tp_methods = message_methods,
    .tp_new = message_tp_new,
});

// The one subclass given a vectorcall; the others are constructed by the ordinary tp_new and
// tp_init route.
PyTypeObject MethodCallMessageType = message_subtype(
    "dbus.lowlevel.MethodCallMessage",
    "dbus.lowlevel.MethodCallMessage(destination: str or None, path: str, interface: str or "
    "None, method: str)\n\nA method call. A destination of None sends it to the peer at the "
    "other end of the connection.\n",
    native::with_self<method_call_init>, native::with_self<method_call_repr>,
    method_call_vectorcall);

PyTypeObject MethodReturnMessageType = message_subtype(
    "dbus.lowlevel.MethodReturnMessage",
    "dbus.lowlevel.MethodReturnMessage(method_call: MethodCallMessage)\n\nThe reply to a "
    "method call that was sent or received.",
    native::with_self<method_return_init>, nullptr);

PyTypeObject ErrorMessageType = message_subtype(
    "dbus.lowlevel.ErrorMessage",
    "dbus.lowlevel.ErrorMessage(reply_to: Message, error_name: str, error_message: str or "
    "None)\n\nAn error reply to a message that was sent or received.",
    native::with_self<error_init>, nullptr);

PyTypeObject SignalMessageType = message_subtype(
    "dbus.lowlevel.SignalMessage",
    "dbus.lowlevel.SignalMessage(path: str, interface: str, method: str)\n\nA signal, "
    "broadcast unless given a destination.",
    native::with_self<signal_init>, native::with_self<signal_repr>);

}  // namespace relay
