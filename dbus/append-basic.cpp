// Writing one value under its type code: the basic types here, each refused
// outside its range or type with its own message; containers handed on.
#include "append.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace relay {

namespace {

// An index-convertible number written as a T, refused outside T's range.
template <typename T>
bool write_ranged(DBusMessageIter *appender, int code, PyObject *obj, const char *type_name) {
    // Takes an int or an object with __index__, so a float is refused with TypeError and not
    // truncated.
    PyRef index = PyRef::steal(PyNumber_Index(obj));
    if (!index)
        return false;
    // -1 is both a legal number and the error return, so only a pending exception tells them
    // apart. A number too big for long long fails here, with Python's own OverflowError.
    long long number = PyLong_AsLongLong(index.get());
    if (number == -1 && PyErr_Occurred())
        return false;
    // Compared while still a long long: narrowed first, 40000 as an Int16 would wrap to -25536 and
    // pass.
    if (number < std::numeric_limits<T>::min() || number > std::numeric_limits<T>::max()) {
        PyErr_Format(PyExc_OverflowError, "Value %lld out of range for %s", number, type_name);
        return false;
    }
    T value = static_cast<T>(number);
    return write_basic(appender, code, &value);
}

// A length-1 bytes or an index-convertible number from 0 to 255.
bool write_byte(DBusMessageIter *appender, PyObject *obj) {
    unsigned char byte;
    if (PyBytes_Check(obj)) {
        if (PyBytes_GET_SIZE(obj) != 1) {
            PyErr_Format(PyExc_ValueError, "Expected a length-1 bytes but found %zd bytes",
                         PyBytes_GET_SIZE(obj));
            return false;
        }
        // The cast keeps the byte's value where char is signed: b"\xff" gives 255, not -1.
        byte = static_cast<unsigned char>(PyBytes_AS_STRING(obj)[0]);
    } else {
        PyRef index = PyRef::steal(PyNumber_Index(obj));
        if (!index)
            return false;
        long value = PyLong_AsLong(index.get());
        if (value == -1 && PyErr_Occurred())
            return false;
        // 256 gets this ValueError, while a number too big for a long has already failed above
        // with OverflowError.
        if (value < 0 || value > 255) {
            PyErr_Format(PyExc_ValueError, "%ld outside range for a byte value", value);
            return false;
        }
        byte = static_cast<unsigned char>(value);
    }
    return write_basic(appender, DBUS_TYPE_BYTE, &byte);
}

// Follows Python truth, so an empty list is written as false and a non-empty string as true; it
// fails only when the truth test itself raises.
bool write_boolean(DBusMessageIter *appender, PyObject *obj) {
    int truth = PyObject_IsTrue(obj);
    if (truth < 0)
        return false;
    // A D-Bus boolean is a 32-bit value that may hold only 0 or 1.
    dbus_bool_t value = truth ? TRUE : FALSE;
    return write_basic(appender, DBUS_TYPE_BOOLEAN, &value);
}

bool write_uint32(DBusMessageIter *appender, PyObject *obj) {
    dbus_uint32_t value = check_uint32_range(obj);
    // 4294967295 is itself a valid UInt32, so that result means failure only with an exception
    // set.
    if (value == UINT32_MAX && PyErr_Occurred())
        return false;
    return write_basic(appender, DBUS_TYPE_UINT32, &value);
}

// A 64-bit value, T, of what int() makes of obj, whose conversion to T
// refuses what is outside T's range.
template <typename T, auto convert>
bool write_int64(DBusMessageIter *appender, int code, PyObject *obj) {
    // Looser than the index conversion of the narrower integers: int() turns 2.9 into 2 and "12"
    // into 12.
    PyRef as_int = PyRef::steal(PyNumber_Long(obj));
    if (!as_int)
        return false;
    T value = convert(as_int.get());
    // For the unsigned T this marker is 18446744073709551615, a legal value, hence the second
    // test. A negative number given for a UInt64 ends here with OverflowError.
    if (value == static_cast<T>(-1) && PyErr_Occurred())
        return false;
    return write_basic(appender, code, &value);
}

bool write_double(DBusMessageIter *appender, PyObject *obj) {
    double value = PyFloat_AsDouble(obj);
    if (value == -1.0 && PyErr_Occurred())
        return false;
    return write_basic(appender, DBUS_TYPE_DOUBLE, &value);
}

// libdbus appends a duplicate of the descriptor and reports a failed dup() as
// it reports a failed allocation: tell the descriptors UnixFd refuses apart,
// with its texts, and leave MemoryError to the rest.
bool write_descriptor(DBusMessageIter *appender, int fd) {
    if (fd < 0) {
        PyErr_SetString(PyExc_ValueError, "int is outside fd range");
        return false;
    }
    if (dbus_message_iter_append_basic(appender, DBUS_TYPE_UNIX_FD, &fd))
        return true;
    // F_GETFD changes nothing and fails with EBADF when fd is not open. Asking afresh avoids
    // relying on whatever errno libdbus left behind.
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
        PyErr_SetString(PyExc_ValueError, "Invalid file descriptor");
    else
        PyErr_NoMemory();
    return false;
}

// The descriptor a UnixFd holds, or an int within int's range.
bool write_unix_fd(DBusMessageIter *appender, PyObject *obj) {
    int fd;
    if (PyObject_TypeCheck(obj, &UnixFdType)) {
        fd = reinterpret_cast<UnixFdObject *>(obj)->fd;
        // A negative number marks a UnixFd that no longer holds a descriptor; tested here, it gets
        // its own message and not the range error of write_descriptor.
        if (fd < 0) {
            PyErr_SetString(PyExc_ValueError, "File descriptor already taken");
            return false;
        }
    } else if (PyLong_Check(obj)) {
        long long value = PyLong_AsLongLong(obj);
        if (value == -1 && PyErr_Occurred())
            return false;
        // Only keeps the cast to int exact: 3000000000 is refused here, while -5 passes and is
        // refused by write_descriptor.
        if (value < INT32_MIN || value > INT32_MAX) {
            PyErr_Format(PyExc_ValueError, "out of int range: %lld", value);
            return false;
        }
        fd = static_cast<int>(value);
    } else {
        PyErr_Format(PyExc_TypeError,
                     "A dbus.UnixFd or an int is required for a Unix file descriptor, not %s",
                     Py_TYPE(obj)->tp_name);
        return false;
    }
    return write_descriptor(appender, fd);
}

}  // namespace

bool Writer::write_string(DBusMessageIter *appender, int code, PyObject *obj, bool use_path_attr) {
    // An object with a __dbus_object_path__ is written as that path. The inner call passes false,
    // so the attribute's value must itself be a str or bytes and is not looked up again; path
    // holds it alive until it has been written.
    if (code == DBUS_TYPE_OBJECT_PATH && use_path_attr) {
        PyRef path = PyRef::steal(lookup_dbus_object_path_attr(obj));
        if (!path)
            return false;
        if (path.get() != Py_None)
            return write_string(appender, code, path.get(), false);
    }
    const char *text;
    Py_ssize_t size;
    if (PyBytes_Check(obj)) {
        text = PyBytes_AS_STRING(obj);
        size = PyBytes_GET_SIZE(obj);
    } else if (PyUnicode_Check(obj)) {
        // The str caches its UTF-8 form (ASCII text is its own): no copy.
        text = PyUnicode_AsUTF8AndSize(obj, &size);
        if (!text)
            return false;
    } else {
        PyErr_SetString(PyExc_TypeError, "Expected a string or unicode object");
        return false;
    }
    // libdbus gets a pointer without a length and would stop at the first NUL: b"ab\0c" has size 4
    // but strlen 2, and its tail would be lost silently.
    if (strlen(text) != static_cast<size_t>(size)) {
        PyErr_SetString(PyExc_ValueError, "embedded null byte");
        return false;
    }
    // The UTF-8 of an ASCII str is its ASCII, valid as it stands.
    const bool ascii = PyUnicode_Check(obj) && PyUnicode_IS_ASCII(obj);
    // Bytes are checked whatever they contain, since only a str can count as ascii here.
    if (!ascii && !dbus_validate_utf8(text, nullptr)) {
        PyErr_SetString(PyExc_UnicodeError,
                        "String parameters to be sent over D-Bus must be valid UTF-8 with no "
                        "noncharacter code points");
        return false;
    }
    // libdbus aborts on an invalid path or signature: check their syntax first.
    if (code == DBUS_TYPE_OBJECT_PATH && !check_object_path(text))
        return false;
    if (code == DBUS_TYPE_SIGNATURE && !check_signature(text, "Corrupt type signature"))
        return false;
    // write_value has already counted the fixed part, so "abc" as a string comes to 8 + 3 = 11
    // bytes at most.
    bound += static_cast<size_t>(size);
    // For string-like types libdbus expects the address of the char pointer, not the pointer
    // itself.
    return write_basic(appender, code, &text);
}

bool Writer::write_arg(DBusMessageIter *appender, DBusSignatureIter *sig, PyObject *obj,
                       bool *more) {
    // On failure sig has not moved and more is left as it was.
    if (!write_value(appender, sig, dbus_signature_iter_get_current_type(sig), obj))
        return false;
    *more = dbus_signature_iter_next(sig);
    return true;
}

bool Writer::write_value(DBusMessageIter *appender, const DBusSignatureIter *sig, int code,
                         PyObject *obj) {
    // The mask keeps the index inside the 128 entries. Container codes have a zero entry there, as
    // their writers add their own bounds.
    bound += kWireBound[code & 0x7f];
    // The basic types and variants do not read sig, which lets write_variant pass null for a
    // builtin scalar; structs and arrays need it.
    switch (code) {
    case DBUS_TYPE_BYTE:
        return write_byte(appender, obj);
    case DBUS_TYPE_BOOLEAN:
        return write_boolean(appender, obj);
    case DBUS_TYPE_INT16:
        return write_ranged<dbus_int16_t>(appender, code, obj, "Int16");
    case DBUS_TYPE_UINT16:
        return write_ranged<dbus_uint16_t>(appender, code, obj, "UInt16");
    case DBUS_TYPE_INT32:
        return write_ranged<dbus_int32_t>(appender, code, obj, "Int32");
    case DBUS_TYPE_UINT32:
        return write_uint32(appender, obj);
    case DBUS_TYPE_INT64:
        return write_int64<dbus_int64_t, PyLong_AsLongLong>(appender, code, obj);
    case DBUS_TYPE_UINT64:
        return write_int64<dbus_uint64_t, PyLong_AsUnsignedLongLong>(appender, code, obj);
    case DBUS_TYPE_DOUBLE:
        return write_double(appender, obj);
    case DBUS_TYPE_UNIX_FD:
        return write_unix_fd(appender, obj);
    case DBUS_TYPE_STRING:
    case DBUS_TYPE_OBJECT_PATH:
    case DBUS_TYPE_SIGNATURE:
        return write_string(appender, code, obj, true);
    case DBUS_TYPE_VARIANT:
        return write_variant(appender, obj);
    case DBUS_TYPE_STRUCT:
        return write_container(appender, sig, DBUS_TYPE_STRUCT, obj);
    case DBUS_TYPE_ARRAY: {
        const int element = dbus_signature_iter_get_element_type(sig);
        // D-Bus spells a dict as an array of entries, a{sv} for example. The entry code makes
        // write_container insist on a mapping before it iterates.
        if (element == DBUS_TYPE_DICT_ENTRY)
            return write_container(appender, sig, DBUS_TYPE_DICT_ENTRY, obj);
        // Bytes are appended in one block; another iterable, such as a list of ints, goes through
        // write_byte item by item.
        if (element == DBUS_TYPE_BYTE && PyBytes_Check(obj))
            return write_byte_array(appender, obj);
        return write_container(appender, sig, DBUS_TYPE_ARRAY, obj);
    }
    // The signature iterator gives this code once it is past the last type, so a value is left
    // over with no type to write it as.
    case DBUS_TYPE_INVALID:
        PyErr_SetString(PyExc_TypeError,
                        "Fewer items found in D-Bus signature than in Python arguments");
        return false;
    default:
        PyErr_Format(PyExc_TypeError, "Unknown type '\\x%x' in D-Bus signature", code);
        return false;
    }
}

}  // namespace relay
