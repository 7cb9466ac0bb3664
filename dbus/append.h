// What the sources of Message.append share: the nesting limits, the guess of a
// value's signature, and the Writer that puts Python values into a message
// body through libdbus's iterators.
#pragma once

#include "relaycore.h"

#include <array>
#include <cstddef>
#include <string>

namespace relay {

// ---- nesting ----------------------------------------------------------------------------

inline constexpr const char kTooDeep[] =
    "Value is nested too deeply for D-Bus: at most 32 arrays, 32 structs and 64 containers in all";
inline constexpr int kMaxKindDepth = DBUS_MAXIMUM_TYPE_RECURSION_DEPTH;
inline constexpr int kMaxTotalDepth = 2 * DBUS_MAXIMUM_TYPE_RECURSION_DEPTH;

// How many containers enclose the value being written. libdbus accepts no more
// than 32 nested arrays, 32 nested structs (dict entries among them) and 64
// containers in all, variants included; a peer drops a message that nests
// deeper, and Python values (a list holding itself) could otherwise recurse
// without end.
struct Nesting {
    int arrays = 0, structs = 0, variants = 0;

    bool enter(int *kind, int count = 1) {
        *kind += count;
        if (arrays > kMaxKindDepth || structs > kMaxKindDepth ||
            arrays + structs + variants > kMaxTotalDepth) {
            *kind -= count;
            PyErr_SetString(PyExc_ValueError, kTooDeep);
            return false;
        }
        return true;
    }
};

// Leaves the containers a successful Nesting::enter counted.
class NestingScope {
public:
    NestingScope(int *kind, int count) : kind_(kind), count_(count) {}
    ~NestingScope() { *kind_ -= count_; }

private:
    int *kind_;
    int count_;
};

// ---- guessing (signature-guess.cpp) ----------------------------------------------------

// The signature of a plain builtin scalar (an int, str, float, bool or bytes
// of the builtin type itself), or null for any other object. Such a value
// carries no level and cannot have a __dbus_object_path__: it is guessed
// without the look-ups other objects take.
inline const char *builtin_scalar_signature(PyObject *obj) {
    const PyTypeObject *type = Py_TYPE(obj);
    return type == &PyLong_Type      ? "i"
           : type == &PyUnicode_Type ? "s"
           : type == &PyFloat_Type   ? "d"
           : type == &PyBool_Type    ? "b"
           : type == &PyBytes_Type   ? "s"
                                     : nullptr;
}

// The object's __dbus_object_path__: a new reference, None when it has none, or
// null on failure.
PyObject *lookup_dbus_object_path_attr(PyObject *obj);

// Appends the signature of one complete type for obj to out. With level_slot,
// obj's variant level goes there and the type is obj's own even when it has a
// level; without, a value with a level is guessed as a variant. depth counts
// the containers guessed around obj.
bool guess(PyObject *obj, std::string &out, long *level_slot, int depth);

// ---- writing ----------------------------------------------------------------------------

inline bool write_basic(DBusMessageIter *appender, int code, const void *value) {
    if (!dbus_message_iter_append_basic(appender, code, value)) {
        PyErr_NoMemory();
        return false;
    }
    return true;
}

inline bool open_container(DBusMessageIter *parent, int code, const char *contained,
                           DBusMessageIter *sub) {
    if (!dbus_message_iter_open_container(parent, code, contained, sub)) {
        PyErr_NoMemory();
        return false;
    }
    return true;
}

// Closes sub into its parent when its contents were written (ok), or abandons
// it when they were not; libdbus needs one or the other before the parent is
// used again.
inline bool finish_container(DBusMessageIter *parent, DBusMessageIter *sub, bool ok) {
    if (!ok) {
        dbus_message_iter_abandon_container(parent, sub);
        return false;
    }
    if (!dbus_message_iter_close_container(parent, sub)) {
        PyErr_NoMemory();
        return false;
    }
    return true;
}

// The most bytes a value of a basic type takes on the wire, the padding before
// it included; a string or signature adds its length. Containers add their own.
inline constexpr std::array<unsigned char, 128> kWireBound = [] {
    std::array<unsigned char, 128> most{};
    most['y'] = 1;
    most['n'] = most['q'] = 1 + 2;
    most['b'] = most['i'] = most['u'] = most['h'] = 3 + 4;
    most['x'] = most['t'] = most['d'] = 7 + 8;
    most['s'] = most['o'] = 3 + 4 + 1;  // padding, length, terminating NUL
    most['g'] = 1 + 1;                  // length, terminating NUL
    return most;
}();
inline constexpr size_t kArrayBound = 3 + 4 + 7;  // padding, length, padding to the elements
inline constexpr size_t kStructBound = 7;         // padding to 8 (structs and dict entries)

// Basic values and the dispatch on type codes are in append-basic.cpp;
// variants, structs, arrays and dicts in append-containers.cpp.
struct Writer {
    Nesting nesting;
    // An upper bound of the bytes written so far, and whether some array's
    // share of it exceeds libdbus's array limit. Both cost an addition per
    // value; libdbus itself measures only when a bound comes out too high.
    size_t bound = 0;
    bool long_array = false;

    // Writes obj as the complete type under sig, then moves sig past it; more
    // says whether another type follows.
    bool write_arg(DBusMessageIter *appender, DBusSignatureIter *sig, PyObject *obj, bool *more);
    // Writes obj as the complete type under sig, whose code is given; sig stays.
    bool write_value(DBusMessageIter *appender, const DBusSignatureIter *sig, int code,
                     PyObject *obj);
    bool write_string(DBusMessageIter *appender, int code, PyObject *obj, bool use_path_attr);
    bool write_variant(DBusMessageIter *appender, PyObject *obj);
    // A struct (code DBUS_TYPE_STRUCT), a dict (DBUS_TYPE_DICT_ENTRY) or
    // another array (DBUS_TYPE_ARRAY) under sig.
    bool write_container(DBusMessageIter *appender, const DBusSignatureIter *sig, int code,
                         PyObject *obj);
    bool write_byte_array(DBusMessageIter *appender, PyObject *bytes);

private:
    // The parts of write_container; member_sig is the type inside sig's
    // container (a struct's first member, an array's element).
    bool write_struct(DBusMessageIter *appender, DBusSignatureIter *member_sig,
                      PyObject *iterator);
    bool write_array(DBusMessageIter *appender, const DBusSignatureIter *element_sig, int code,
                     PyObject *obj, PyObject *iterator);
    bool write_dict_entries(DBusMessageIter *array, const DBusSignatureIter *entry_sig,
                            PyObject *mapping, PyObject *iterator);
    bool write_elements(DBusMessageIter *array, const DBusSignatureIter *element_sig,
                        PyObject *obj, PyObject *iterator);
};

}  // namespace relay
