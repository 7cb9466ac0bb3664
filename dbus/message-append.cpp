// Message.guess_signature and Message.append: Python values into a message
// body, one basic value or container at a time through libdbus's iterators.
#include "relaycore.h"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace relay {

namespace {

constexpr const char kTooDeep[] =
    "Value is nested too deeply for D-Bus: at most 32 arrays, 32 structs and 64 containers in all";
constexpr int kMaxKindDepth = DBUS_MAXIMUM_TYPE_RECURSION_DEPTH;
constexpr int kMaxTotalDepth = 2 * DBUS_MAXIMUM_TYPE_RECURSION_DEPTH;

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

class Scope {
public:
    Scope(int *kind, int count) : kind_(kind), count_(count) {}
    ~Scope() { *kind_ -= count_; }

private:
    int *kind_;
    int count_;
};

// ---- guessing -----------------------------------------------------------------------

// The object's __dbus_object_path__: a new reference, None when it has none, or
// null on failure.
PyObject *lookup_dbus_object_path_attr(PyObject *obj) {
    PyObject *value = nullptr;
    // The optional lookup spares making and clearing an AttributeError for
    // every plain value, which is most of them.
    if (PyObject_GetOptionalAttr(obj, names::dbus_object_path, &value) < 0) {
        if (PyErr_ExceptionMatches(PyExc_SystemExit) ||
            PyErr_ExceptionMatches(PyExc_KeyboardInterrupt))
            return nullptr;
        PyErr_Clear();
    }
    PyRef path = PyRef::steal(value);
    if (!path)
        Py_RETURN_NONE;
    if (PyUnicode_Check(value) || PyBytes_Check(value))
        return path.release();
    return native::fail<PyObject *>(PyExc_TypeError, "__dbus_object_path__ must be a string");
}

// The variant level a value carries, or -1 with an exception set.
long variant_level_of(PyObject *obj) {
    if (PyObject_TypeCheck(obj, &StringType))
        return reinterpret_cast<StringObject *>(obj)->variant_level;
    if (PyObject_TypeCheck(obj, &FloatBaseType))
        return reinterpret_cast<FloatBaseObject *>(obj)->variant_level;
    if (PyObject_TypeCheck(obj, &ArrayType))
        return reinterpret_cast<ArrayObject *>(obj)->variant_level;
    if (PyObject_TypeCheck(obj, &DictionaryType))
        return reinterpret_cast<DictionaryObject *>(obj)->variant_level;
    if (PyObject_TypeCheck(obj, &LongBaseType) || PyObject_TypeCheck(obj, &BytesBaseType) ||
        PyObject_TypeCheck(obj, &StrBaseType) || PyObject_TypeCheck(obj, &StructType))
        return registry_variant_level(obj);
    return 0;
}

bool guess(PyObject *obj, std::string &out, long *level_slot, int depth);

bool guess_member(PyObject *obj, std::string &out, int depth) {
    if (depth >= kMaxTotalDepth) {
        PyErr_SetString(PyExc_ValueError, kTooDeep);
        return false;
    }
    return guess(obj, out, nullptr, depth + 1);
}

// The signature of a plain builtin scalar (an int, str, float, bool or bytes
// of the builtin type itself), or null for any other object. Such a value
// carries no level and cannot have a __dbus_object_path__: it is guessed
// without the look-ups other objects take.
const char *builtin_scalar_signature(PyObject *obj) {
    const PyTypeObject *type = Py_TYPE(obj);
    return type == &PyLong_Type      ? "i"
           : type == &PyUnicode_Type ? "s"
           : type == &PyFloat_Type   ? "d"
           : type == &PyBool_Type    ? "b"
           : type == &PyBytes_Type   ? "s"
                                     : nullptr;
}

// Appends the signature of one complete type for obj to out.
bool guess(PyObject *obj, std::string &out, long *level_slot, int depth) {
    if (const char *simple = builtin_scalar_signature(obj)) {
        if (level_slot)
            *level_slot = 0;
        out += simple;
        return true;
    }
    long level = variant_level_of(obj);
    if (level < 0)
        return false;
    if (level_slot) {
        *level_slot = level;
    } else if (level > 0) {
        out += 'v';
        return true;
    }
    if (obj == Py_True || obj == Py_False) {
        out += 'b';
        return true;
    }
    PyRef path = PyRef::steal(lookup_dbus_object_path_attr(obj));
    if (!path)
        return false;
    if (path.get() != Py_None) {
        out += 'o';
        return true;
    }
    if (PyLong_Check(obj)) {
        static const std::pair<PyTypeObject *, char> kinds[] = {
            {&UInt64Type, 't'}, {&Int64Type, 'x'},  {&UInt32Type, 'u'}, {&Int32Type, 'i'},
            {&UInt16Type, 'q'}, {&Int16Type, 'n'},  {&ByteType, 'y'},   {&BooleanType, 'b'},
        };
        for (auto [type, code] : kinds) {
            if (PyObject_TypeCheck(obj, type)) {
                out += code;
                return true;
            }
        }
        out += 'i';
        return true;
    }
    if (PyUnicode_Check(obj)) {
        out += PyObject_TypeCheck(obj, &ObjectPathType) ? 'o'
               : PyObject_TypeCheck(obj, &SignatureType) ? 'g'
                                                         : 's';
        return true;
    }
    if (PyObject_TypeCheck(obj, &UnixFdType)) {
        out += 'h';
        return true;
    }
    if (PyFloat_Check(obj)) {
        out += 'd';
        return true;
    }
    if (PyBytes_Check(obj)) {
        out += PyObject_TypeCheck(obj, &ByteArrayType) ? "ay" : "s";
        return true;
    }
    if (PyTuple_Check(obj)) {
        Py_ssize_t n = PyTuple_GET_SIZE(obj);
        if (n == 0) {
            PyErr_SetString(PyExc_ValueError, "D-Bus structs cannot be empty");
            return false;
        }
        out += '(';
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyRef item = PyRef::borrow(PyTuple_GET_ITEM(obj, i));
            if (!guess_member(item.get(), out, depth))
                return false;
        }
        out += ')';
        return true;
    }
    if (PyList_Check(obj)) {
        if (PyObject_TypeCheck(obj, &ArrayType)) {
            PyObject *signature = reinterpret_cast<ArrayObject *>(obj)->signature;
            if (signature && PyUnicode_Check(signature)) {
                const char *text = PyUnicode_AsUTF8(signature);
                if (!text)
                    return false;
                out += 'a';
                out += text;
                return true;
            }
        }
        if (PyList_GET_SIZE(obj) == 0) {
            PyErr_SetString(PyExc_ValueError, "Unable to guess signature from an empty list");
            return false;
        }
        out += 'a';
        PyRef item = PyRef::borrow(PyList_GET_ITEM(obj, 0));
        return guess_member(item.get(), out, depth);
    }
    if (PyDict_Check(obj)) {
        if (PyObject_TypeCheck(obj, &DictionaryType)) {
            PyObject *signature = reinterpret_cast<DictionaryObject *>(obj)->signature;
            if (signature && PyUnicode_Check(signature)) {
                const char *text = PyUnicode_AsUTF8(signature);
                if (!text)
                    return false;
                out += "a{";
                out += text;
                out += '}';
                return true;
            }
        }
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        if (!PyDict_Next(obj, &pos, &key, &value)) {
            PyErr_SetString(PyExc_ValueError, "Unable to guess signature from an empty dict");
            return false;
        }
        PyRef held_key = PyRef::borrow(key), held_value = PyRef::borrow(value);
        out += "a{";
        if (!guess_member(key, out, depth) || !guess_member(value, out, depth))
            return false;
        out += '}';
        return true;
    }
    PyErr_Format(PyExc_TypeError, "Don't know which D-Bus type to use to encode type \"%s\"",
                 Py_TYPE(obj)->tp_name);
    return false;
}

// ---- writing ----------------------------------------------------------------------------

bool write_basic(DBusMessageIter *appender, int code, const void *value) {
    if (!dbus_message_iter_append_basic(appender, code, value)) {
        PyErr_NoMemory();
        return false;
    }
    return true;
}

bool open_container(DBusMessageIter *parent, int code, const char *contained,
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
bool finish_container(DBusMessageIter *parent, DBusMessageIter *sub, bool ok) {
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
constexpr std::array<unsigned char, 128> kWireBound = [] {
    std::array<unsigned char, 128> most{};
    most['y'] = 1;
    most['n'] = most['q'] = 1 + 2;
    most['b'] = most['i'] = most['u'] = most['h'] = 3 + 4;
    most['x'] = most['t'] = most['d'] = 7 + 8;
    most['s'] = most['o'] = 3 + 4 + 1;  // padding, length, terminating NUL
    most['g'] = 1 + 1;                  // length, terminating NUL
    return most;
}();
constexpr size_t kArrayBound = 3 + 4 + 7;  // padding, length, padding to the elements
constexpr size_t kStructBound = 7;         // padding to 8 (structs and dict entries)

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
    bool write_container(DBusMessageIter *appender, const DBusSignatureIter *sig, int code,
                         PyObject *obj);
    bool write_byte_array(DBusMessageIter *appender, PyObject *bytes);
};

// An index-convertible number written as a T, refused outside T's range.
template <typename T>
bool write_ranged(DBusMessageIter *appender, int code, PyObject *obj, const char *type_name) {
    PyRef index = PyRef::steal(PyNumber_Index(obj));
    if (!index)
        return false;
    long long number = PyLong_AsLongLong(index.get());
    if (number == -1 && PyErr_Occurred())
        return false;
    if (number < std::numeric_limits<T>::min() || number > std::numeric_limits<T>::max()) {
        PyErr_Format(PyExc_OverflowError, "Value %lld out of range for %s", number, type_name);
        return false;
    }
    T value = static_cast<T>(number);
    return write_basic(appender, code, &value);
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
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
        PyErr_SetString(PyExc_ValueError, "Invalid file descriptor");
    else
        PyErr_NoMemory();
    return false;
}

bool Writer::write_string(DBusMessageIter *appender, int code, PyObject *obj, bool use_path_attr) {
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
    if (strlen(text) != static_cast<size_t>(size)) {
        PyErr_SetString(PyExc_ValueError, "embedded null byte");
        return false;
    }
    // The UTF-8 of an ASCII str is its ASCII, valid as it stands.
    const bool ascii = PyUnicode_Check(obj) && PyUnicode_IS_ASCII(obj);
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
    bound += static_cast<size_t>(size);
    return write_basic(appender, code, &text);
}

bool Writer::write_byte_array(DBusMessageIter *appender, PyObject *bytes) {
    Py_ssize_t n = PyBytes_GET_SIZE(bytes);
    // libdbus aborts on a fixed array longer than its maximum.
    if (n > DBUS_MAXIMUM_ARRAY_LENGTH) {
        PyErr_Format(PyExc_ValueError,
                     "Byte array of %zd bytes is longer than D-Bus allows (%d bytes)", n,
                     DBUS_MAXIMUM_ARRAY_LENGTH);
        return false;
    }
    bound += kArrayBound + static_cast<size_t>(n);
    DBusMessageIter sub;
    if (!open_container(appender, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE_AS_STRING, &sub))
        return false;
    const char *data = PyBytes_AS_STRING(bytes);
    const bool ok =
        dbus_message_iter_append_fixed_array(&sub, DBUS_TYPE_BYTE, &data, static_cast<int>(n));
    if (!ok)
        PyErr_NoMemory();
    return finish_container(appender, &sub, ok);
}

bool Writer::write_variant(DBusMessageIter *appender, PyObject *obj) {
    // A builtin scalar goes in one variant of its basic type, the steps below
    // for a guess of one character and level 0.
    if (const char *simple = builtin_scalar_signature(obj)) {
        if (!nesting.enter(&nesting.variants))
            return false;
        Scope scope(&nesting.variants, 1);
        bound += 1 + 2;
        DBusMessageIter inner;
        return open_container(appender, DBUS_TYPE_VARIANT, simple, &inner) &&
               finish_container(appender, &inner, write_value(&inner, nullptr, simple[0], obj));
    }
    std::string signature;
    long level = 0;
    if (!guess(obj, signature, &level, 0))
        return false;
    // libdbus aborts when a variant declares an invalid signature. A guess of
    // one character is a basic type, valid as it stands; only a container's
    // can be refused (a dict keyed by a struct, nesting past the limits).
    if (signature.size() != 1 && !check_single_signature(signature.c_str(), "Corrupt type signature"))
        return false;
    const long n = level > 0 ? level : 1;
    if (n > kMaxTotalDepth) {
        PyErr_SetString(PyExc_ValueError, kTooDeep);
        return false;
    }
    if (!nesting.enter(&nesting.variants, static_cast<int>(n)))
        return false;
    Scope scope(&nesting.variants, static_cast<int>(n));
    // One allocation for the n nested variants (none for the usual one or
    // two); iters[i] lives inside parent(i).
    DBusMessageIter local[4];
    std::vector<DBusMessageIter> heap;
    DBusMessageIter *iters = local;
    if (n > 4) {
        heap.resize(n);
        iters = heap.data();
    }
    auto parent = [&](long i) { return i == 0 ? appender : &iters[i - 1]; };
    // Each variant starts with its signature: "v" for the outer ones.
    bound += static_cast<size_t>(n - 1) * 3 + signature.size() + 2;
    for (long i = 0; i < n; ++i) {
        const char *contained = i + 1 < n ? DBUS_TYPE_VARIANT_AS_STRING : signature.c_str();
        // On failure the outer variants stay open; the caller discards the message.
        if (!open_container(parent(i), DBUS_TYPE_VARIANT, contained, &iters[i]))
            return false;
    }
    DBusSignatureIter sig;
    dbus_signature_iter_init(&sig, signature.c_str());
    // A signature of one character is a basic type's, its code.
    const int code =
        signature.size() == 1 ? signature[0] : dbus_signature_iter_get_current_type(&sig);
    bool ok = write_value(&iters[n - 1], &sig, code, obj);
    for (long i = n - 1; i >= 0; --i)
        ok = finish_container(parent(i), &iters[i], ok);
    return ok;
}

// Whether obj is a mapping to write as a D-Bus dict: a dict, or what dict()
// itself takes for one, an object with keys(). A list or tuple iterates
// values, not keys: looking items up by them would write a wrong dict.
int is_mapping(PyObject *obj) {
    if (PyDict_Check(obj))
        return 1;
    return PyObject_HasAttrWithError(obj, names::keys);
}

// Whether looking key up in a dict runs no Python code: its type hashes and
// compares as one of the builtin types of D-Bus values does.
bool hashes_as_builtin(PyObject *key) {
    const PyTypeObject *type = Py_TYPE(key);
    for (const PyTypeObject *builtin :
         {&PyUnicode_Type, &PyLong_Type, &PyFloat_Type, &PyBytes_Type}) {
        if (type->tp_hash == builtin->tp_hash && type->tp_richcompare == builtin->tp_richcompare)
            return true;
    }
    return false;
}

// Whether a dict can be read entry by entry in place of iterating it and
// looking each key up: its type is dict's or Dictionary's (their iterator
// and look-up are dict's own) and no look-up by its keys runs Python code,
// so each finds the entry its key came from.
bool readable_by_entry(PyObject *mapping) {
    if (!Py_IS_TYPE(mapping, &PyDict_Type) && !Py_IS_TYPE(mapping, &DictionaryType))
        return false;
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (PyDict_Next(mapping, &position, &key, &value))
        if (!hashes_as_builtin(key))
            return false;
    return true;
}

// The entries of a mapping written as a D-Bus dict: each key its iterator
// gives, with the value an item look-up by that key gives. A dict readable by
// entry gives the same in the same order, with the errors its iterator raises
// when Python code that writing a value runs changes the dict.
class MappingItems {
public:
    MappingItems(PyObject *mapping, PyObject *iterator)
        : mapping_(mapping), iterator_(iterator), by_entry_(readable_by_entry(mapping)),
          size_(by_entry_ ? PyDict_GET_SIZE(mapping) : 0), left_(size_) {}

    // The next key and its value; false at the end or with an exception set.
    bool next(PyRef &key, PyRef &value) {
        if (!by_entry_) {
            key = PyRef::steal(PyIter_Next(iterator_));
            return key && (value = PyRef::steal(PyObject_GetItem(mapping_, key.get())));
        }
        if (PyDict_GET_SIZE(mapping_) != size_) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            return false;
        }
        PyObject *k, *v;
        if (!PyDict_Next(mapping_, &position_, &k, &v))
            return false;
        if (left_-- == 0) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
            return false;
        }
        key = PyRef::borrow(k);
        // A key put in by Python code meanwhile may be any object.
        value = hashes_as_builtin(k) ? PyRef::borrow(v)
                                     : PyRef::steal(PyObject_GetItem(mapping_, k));
        return static_cast<bool>(value);
    }

private:
    PyObject *mapping_;
    PyObject *iterator_;
    bool by_entry_;
    Py_ssize_t size_, left_, position_ = 0;
};

bool Writer::write_container(DBusMessageIter *appender, const DBusSignatureIter *sig, int code,
                             PyObject *obj) {
    if (code == DBUS_TYPE_DICT_ENTRY) {
        int mapping = is_mapping(obj);
        if (mapping <= 0) {
            if (mapping == 0) {
                LibdbusText dict_sig = LibdbusText::steal(dbus_signature_iter_get_signature(sig));
                PyErr_Format(PyExc_TypeError, "Expected a mapping for the D-Bus dict %s, not %.200s",
                             dict_sig ? dict_sig.get() : "a{...}", Py_TYPE(obj)->tp_name);
            }
            return false;
        }
    }
    PyRef iterator = PyRef::steal(PyObject_GetIter(obj));
    if (!iterator)
        return false;
    const bool is_byte_array = PyObject_TypeCheck(obj, &ByteArrayType);
    DBusSignatureIter sub_sig;
    dbus_signature_iter_recurse(sig, &sub_sig);

    if (code == DBUS_TYPE_STRUCT) {
        if (!nesting.enter(&nesting.structs))
            return false;
        Scope scope(&nesting.structs, 1);
        bound += kStructBound;
        DBusMessageIter sub;
        if (!open_container(appender, DBUS_TYPE_STRUCT, nullptr, &sub))
            return false;
        bool more = true;
        bool ok = true;
        while (ok) {
            PyRef item = PyRef::steal(PyIter_Next(iterator.get()));
            if (!item)
                break;
            if (!more) {
                PyErr_SetString(PyExc_TypeError,
                                "Fewer items found in struct's D-Bus signature than in Python "
                                "arguments ");
                ok = false;
            } else {
                ok = write_arg(&sub, &sub_sig, item.get(), &more);
            }
        }
        ok = ok && !PyErr_Occurred();
        if (ok && more) {
            PyErr_SetString(PyExc_TypeError,
                            "More items found in struct's D-Bus signature than in Python "
                            "arguments ");
            ok = false;
        }
        return finish_container(appender, &sub, ok);
    }

    if (!nesting.enter(&nesting.arrays))
        return false;
    Scope scope(&nesting.arrays, 1);
    // libdbus's text is copied and freed before the elements are written:
    // freed after them, it measurably slows their own allocations.
    std::string element_sig;
    {
        LibdbusText element = LibdbusText::steal(dbus_signature_iter_get_signature(&sub_sig));
        if (!element) {
            PyErr_NoMemory();
            return false;
        }
        element_sig = element.get();
    }
    bound += kArrayBound;
    const size_t elements_start = bound;
    DBusMessageIter sub;
    if (!open_container(appender, DBUS_TYPE_ARRAY, element_sig.c_str(), &sub))
        return false;
    // Every element is written from the same place in the signature (sub_sig:
    // the element's type; for a dict entry its key's and its value's), read
    // once for all of them.
    const int element_code = dbus_signature_iter_get_current_type(&sub_sig);
    DBusSignatureIter key_sig, value_sig;
    int key_code = DBUS_TYPE_INVALID, value_code = DBUS_TYPE_INVALID;
    if (code == DBUS_TYPE_DICT_ENTRY) {
        dbus_signature_iter_recurse(&sub_sig, &key_sig);
        value_sig = key_sig;
        dbus_signature_iter_next(&value_sig);
        key_code = dbus_signature_iter_get_current_type(&key_sig);
        value_code = dbus_signature_iter_get_current_type(&value_sig);
    }
    bool ok = true;
    if (code == DBUS_TYPE_DICT_ENTRY) {
        MappingItems items(obj, iterator.get());
        PyRef key, value;
        while (ok && items.next(key, value)) {
            if (!nesting.enter(&nesting.structs)) {
                ok = false;
                break;
            }
            Scope entry_scope(&nesting.structs, 1);
            bound += kStructBound;
            DBusMessageIter entry;
            ok = open_container(&sub, DBUS_TYPE_DICT_ENTRY, nullptr, &entry) &&
                 finish_container(&sub, &entry,
                                  write_value(&entry, &key_sig, key_code, key.get()) &&
                                      write_value(&entry, &value_sig, value_code, value.get()));
        }
    } else {
        while (ok) {
            PyRef item = PyRef::steal(PyIter_Next(iterator.get()));
            if (!item)
                break;
            if (is_byte_array && element_code == DBUS_TYPE_VARIANT) {
                PyRef byte = PyRef::steal(
                    PyObject_CallOneArg(reinterpret_cast<PyObject *>(&ByteType), item.get()));
                ok = byte && write_variant(&sub, byte.get());
            } else {
                ok = write_value(&sub, &sub_sig, element_code, item.get());
            }
        }
    }
    if (bound - elements_start > DBUS_MAXIMUM_ARRAY_LENGTH)
        long_array = true;
    return finish_container(appender, &sub, ok && !PyErr_Occurred());
}

bool Writer::write_arg(DBusMessageIter *appender, DBusSignatureIter *sig, PyObject *obj,
                       bool *more) {
    if (!write_value(appender, sig, dbus_signature_iter_get_current_type(sig), obj))
        return false;
    *more = dbus_signature_iter_next(sig);
    return true;
}

bool Writer::write_value(DBusMessageIter *appender, const DBusSignatureIter *sig, int code,
                         PyObject *obj) {
    bound += kWireBound[code & 0x7f];
    bool ok = false;
    switch (code) {
    case DBUS_TYPE_BYTE: {
        unsigned char byte;
        if (PyBytes_Check(obj)) {
            if (PyBytes_GET_SIZE(obj) != 1) {
                PyErr_Format(PyExc_ValueError, "Expected a length-1 bytes but found %zd bytes",
                             PyBytes_GET_SIZE(obj));
                return false;
            }
            byte = static_cast<unsigned char>(PyBytes_AS_STRING(obj)[0]);
        } else {
            PyRef index = PyRef::steal(PyNumber_Index(obj));
            if (!index)
                return false;
            long value = PyLong_AsLong(index.get());
            if (value == -1 && PyErr_Occurred())
                return false;
            if (value < 0 || value > 255) {
                PyErr_Format(PyExc_ValueError, "%ld outside range for a byte value", value);
                return false;
            }
            byte = static_cast<unsigned char>(value);
        }
        ok = write_basic(appender, code, &byte);
        break;
    }
    case DBUS_TYPE_BOOLEAN: {
        int truth = PyObject_IsTrue(obj);
        if (truth < 0)
            return false;
        dbus_bool_t value = truth ? TRUE : FALSE;
        ok = write_basic(appender, code, &value);
        break;
    }
    case DBUS_TYPE_INT16:
        ok = write_ranged<dbus_int16_t>(appender, code, obj, "Int16");
        break;
    case DBUS_TYPE_UINT16:
        ok = write_ranged<dbus_uint16_t>(appender, code, obj, "UInt16");
        break;
    case DBUS_TYPE_INT32:
        ok = write_ranged<dbus_int32_t>(appender, code, obj, "Int32");
        break;
    case DBUS_TYPE_UINT32: {
        dbus_uint32_t value = check_uint32_range(obj);
        if (value == UINT32_MAX && PyErr_Occurred())
            return false;
        ok = write_basic(appender, code, &value);
        break;
    }
    case DBUS_TYPE_INT64: {
        PyRef as_int = PyRef::steal(PyNumber_Long(obj));
        if (!as_int)
            return false;
        dbus_int64_t value = PyLong_AsLongLong(as_int.get());
        if (value == -1 && PyErr_Occurred())
            return false;
        ok = write_basic(appender, code, &value);
        break;
    }
    case DBUS_TYPE_UINT64: {
        PyRef as_int = PyRef::steal(PyNumber_Long(obj));
        if (!as_int)
            return false;
        dbus_uint64_t value = PyLong_AsUnsignedLongLong(as_int.get());
        if (value == (dbus_uint64_t)-1 && PyErr_Occurred())
            return false;
        ok = write_basic(appender, code, &value);
        break;
    }
    case DBUS_TYPE_DOUBLE: {
        double value = PyFloat_AsDouble(obj);
        if (value == -1.0 && PyErr_Occurred())
            return false;
        ok = write_basic(appender, code, &value);
        break;
    }
    case DBUS_TYPE_UNIX_FD: {
        int fd;
        if (PyObject_TypeCheck(obj, &UnixFdType)) {
            fd = reinterpret_cast<UnixFdObject *>(obj)->fd;
            if (fd < 0) {
                PyErr_SetString(PyExc_ValueError, "File descriptor already taken");
                return false;
            }
        } else if (PyLong_Check(obj)) {
            long long value = PyLong_AsLongLong(obj);
            if (value == -1 && PyErr_Occurred())
                return false;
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
        ok = write_descriptor(appender, fd);
        break;
    }
    case DBUS_TYPE_STRING:
    case DBUS_TYPE_OBJECT_PATH:
    case DBUS_TYPE_SIGNATURE:
        ok = write_string(appender, code, obj, true);
        break;
    case DBUS_TYPE_VARIANT:
        ok = write_variant(appender, obj);
        break;
    case DBUS_TYPE_STRUCT:
        ok = write_container(appender, sig, DBUS_TYPE_STRUCT, obj);
        break;
    case DBUS_TYPE_ARRAY: {
        const int element = dbus_signature_iter_get_element_type(sig);
        if (element == DBUS_TYPE_DICT_ENTRY)
            ok = write_container(appender, sig, DBUS_TYPE_DICT_ENTRY, obj);
        else if (element == DBUS_TYPE_BYTE && PyBytes_Check(obj))
            ok = write_byte_array(appender, obj);
        else
            ok = write_container(appender, sig, DBUS_TYPE_ARRAY, obj);
        break;
    }
    case DBUS_TYPE_INVALID:
        PyErr_SetString(PyExc_TypeError,
                        "Fewer items found in D-Bus signature than in Python arguments");
        return false;
    default:
        PyErr_Format(PyExc_TypeError, "Unknown type '\\x%x' in D-Bus signature", code);
        return false;
    }
    return ok;
}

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

        DBusSignatureIter sig;
        dbus_signature_iter_init(&sig, signature);
        Writer writer;
        bool more = true;
        const Py_ssize_t n = nargs;
        bool ok = true;
        for (Py_ssize_t i = 0; ok; ++i) {
            if (i == n) {
                if (more) {
                    PyErr_SetString(PyExc_TypeError,
                                    "More items found in D-Bus signature than in Python arguments");
                    ok = false;
                }
                break;
            }
            PyRef arg = PyRef::borrow(args[i]);
            ok = writer.write_arg(&appender, &sig, arg.get(), &more);
            if (ok && !more && i + 1 < n) {
                PyErr_SetString(PyExc_TypeError,
                                "Fewer items found in D-Bus signature than in Python arguments");
                ok = false;
            }
            if (ok && !more)
                break;
        }
        // A body half-written or too long: discard the message.
        if (!ok || !within_wire_limits(message, writer)) {
            message->msg.reset();
            return nullptr;
        }
        message->signature_length = whole;
        Py_RETURN_NONE;
    });
}

}  // namespace relay
