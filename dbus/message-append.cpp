// Message.guess_signature and Message.append: the entry points, which read
// the signature (or guess it) and check a write against the protocol's limits.
#include "append.h"

#include <cstring>
#include <string>

namespace relay {

namespace {

// ---- the protocol's limits ----------------------------------------------------------

// libdbus writes arrays and messages of any length, and a peer drops the
// connection that sends one longer than the protocol allows. They are refused
// as libdbus refuses a fixed array over its limit, measured by libdbus when
// the writer's bounds come out too high.

// The byte length of the first array under iter (or in a struct or variant
// there) that is longer than the limit, or 0: an array within it holds none
// longer.
long long oversized_array(DBusMessageIter *iter) {
    do {
        const int type = dbus_message_iter_get_arg_type(iter);
        if (type != DBUS_TYPE_ARRAY && type != DBUS_TYPE_STRUCT && type != DBUS_TYPE_VARIANT)
            continue;
        DBusMessageIter inner;
        dbus_message_iter_recurse(iter, &inner);
        if (type == DBUS_TYPE_ARRAY) {
            // Deprecated as seldom wanted, but it is the length the limit is
            // on; libdbus gives it for the iterator inside the array.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
            const int length = dbus_message_iter_get_array_len(&inner);
#pragma GCC diagnostic pop
            if (length > DBUS_MAXIMUM_ARRAY_LENGTH)
                return length;
        } else if (long long length = oversized_array(&inner)) {
            return length;
        }
    } while (dbus_message_iter_next(iter));
    return 0;
}

// After a write: false with ValueError when an array or the whole message is
// longer than D-Bus allows; otherwise the message's body bound grows.
bool within_wire_limits(MessageObject *message, const Writer &writer) {
    DBusMessage *msg = message->msg.get();
    DBusMessageIter iter;
    if (writer.long_array && dbus_message_iter_init(msg, &iter)) {
        if (long long length = oversized_array(&iter)) {
            PyErr_Format(PyExc_ValueError,
                         "Array of %lld bytes is longer than D-Bus allows (%d bytes)", length,
                         DBUS_MAXIMUM_ARRAY_LENGTH);
            return false;
        }
    }
    size_t body = message->body_bound + writer.bound;
    if (body + message->header_bound > DBUS_MAXIMUM_MESSAGE_LENGTH) {
        LibdbusText whole;
        int length;
        if (!dbus_message_marshal(msg, whole.out(), &length)) {
            PyErr_NoMemory();
            return false;
        }
        if (length > DBUS_MAXIMUM_MESSAGE_LENGTH) {
            PyErr_Format(PyExc_ValueError,
                         "Message of %d bytes is longer than D-Bus allows (%d bytes)", length,
                         DBUS_MAXIMUM_MESSAGE_LENGTH);
            return false;
        }
        body = static_cast<size_t>(length);
    }
    message->body_bound = body;
    return true;
}

// Whether libdbus accepts a signature. One of basic types alone (s, su: the
// usual) is valid as it stands, within the length a signature may have.
// A signature of basic type codes alone is valid as it stands; any other is
// libdbus's to judge (false with the exception set).
bool valid_signature(const char *signature) {
    const char *p = signature;
    while (*p && p - signature < DBUS_MAXIMUM_SIGNATURE_LENGTH && is_basic_code(*p))
        ++p;
    return *p == '\0' || check_signature(signature, "Corrupt type signature");
}

// append's keyword-only signature ("|z:append"): the usual call, a str or
// None by that one keyword, is read here; any other goes to the argument
// parser, which words its errors. The text lives as long as the call's str.
bool append_signature(PyObject *const *values, PyObject *kwnames, const char **signature) {
    *signature = nullptr;
    if (!kwnames || PyTuple_GET_SIZE(kwnames) == 0)
        return true;
    if (PyTuple_GET_SIZE(kwnames) == 1) {
        PyObject *name = PyTuple_GET_ITEM(kwnames, 0);
        if ((name == names::signature || PyUnicode_Compare(name, names::signature) == 0) &&
            plain_text_argument(values[0], true, signature))
            return true;
    }
    PyRef none, kwargs;
    if (!tuple_and_dict(values, 0, kwnames, none, kwargs))
        return false;
    static const char *kwlist[] = {"signature", nullptr};
    return PyArg_ParseTupleAndKeywords(empty_tuple, kwargs.get(), "|z:append", kwlist,
                                       signature);
}

PyObject *guess_arguments(PyObject *args) {
    if (PyTuple_GET_SIZE(args) == 0)
        return PyObject_CallFunction(reinterpret_cast<PyObject *>(&SignatureType), "s", "");
    std::string signature;
    if (!guess(args, signature, nullptr, 0))
        return nullptr;
    if (signature.size() < 2)
        return native::fail<PyObject *>(
            PyExc_RuntimeError,
            "Internal error: _signature_string_from_pyobject returned a bad result");
    return PyObject_CallFunction(reinterpret_cast<PyObject *>(&SignatureType), "s#",
                                 signature.data() + 1,
                                 static_cast<Py_ssize_t>(signature.size() - 2));
}

// Writes one argument per complete type of the (non-empty) signature; the
// two must match in number.
bool write_arguments(Writer &writer, DBusMessageIter *appender, const char *signature,
                     PyObject *const *args, Py_ssize_t nargs) {
    DBusSignatureIter sig;
    dbus_signature_iter_init(&sig, signature);
    bool more = true;
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        PyRef arg = PyRef::borrow(args[i]);
        if (!writer.write_arg(appender, &sig, arg.get(), &more))
            return false;
        if (!more) {
            if (i + 1 == nargs)
                return true;
            PyErr_SetString(PyExc_TypeError,
                            "Fewer items found in D-Bus signature than in Python arguments");
            return false;
        }
    }
    PyErr_SetString(PyExc_TypeError,
                    "More items found in D-Bus signature than in Python arguments");
    return false;
}

}  // namespace

PyObject *message_guess_signature(PyObject *, PyObject *args) {
    return native::guarded([&] { return guess_arguments(args); });
}

PyObject *message_append(MessageObject *message, PyObject *const *args, Py_ssize_t nargs,
                         PyObject *kwnames) {
    return native::guarded([&]() -> PyObject * {
        if (!message->msg)
            return raise_dbus_exception(kUnusableMessage);
        const char *signature = nullptr;
        if (!append_signature(args + nargs, kwnames, &signature))
            return nullptr;
        // libdbus aborts on appending to a locked (sent or received) message.
        if (dbus_message_get_serial(message->msg.get()) != 0)
            return raise_dbus_exception(
                "Message has been sent or received and can no longer be changed");
        PyRef guessed;
        if (!signature) {
            PyRef values, no_keywords;
            if (!tuple_and_dict(args, nargs, nullptr, values, no_keywords))
                return nullptr;
            guessed = PyRef::steal(guess_arguments(values.get()));
            if (!guessed)
                return nullptr;
            signature = PyUnicode_AsUTF8(guessed.get());
            if (!signature)
                return nullptr;
        }
        if (!valid_signature(signature))
            return nullptr;
        if (message->signature_length == kUnknownSize) {
            message->signature_length = strlen(dbus_message_get_signature(message->msg.get()));
            message->header_bound = header_bound(dbus_message_get_path(message->msg.get()));
        }
        // The body's signature is one header field of 255 characters at the
        // most, and libdbus never returns from an append that goes beyond it.
        const size_t whole = message->signature_length + strlen(signature);
        if (whole > DBUS_MAXIMUM_SIGNATURE_LENGTH)
            return native::fail<PyObject *>(
                PyExc_ValueError,
                "Signature of %zu characters is longer than D-Bus allows (%d characters)", whole,
                DBUS_MAXIMUM_SIGNATURE_LENGTH);
        DBusMessageIter appender;
        dbus_message_iter_init_append(message->msg.get(), &appender);
        if (signature[0] == '\0')
            Py_RETURN_NONE;

        Writer writer;
        // A body half-written or too long: discard the message.
        if (!write_arguments(writer, &appender, signature, args, nargs) ||
            !within_wire_limits(message, writer)) {
            message->msg.reset();
            return nullptr;
        }
        message->signature_length = whole;
        Py_RETURN_NONE;
    });
}

}  // namespace relay
