// Writing containers: variants (with the type guessed from the value), structs,
// arrays, dicts and byte arrays, each counted against the nesting limits and
// the wire bound.
#include "append.h"

#include <string>
#include <vector>

namespace relay {

namespace {

// Whether obj is a mapping to write as a D-Bus dict: a dict, or what dict()
// itself takes for one, an object with keys(). A list or tuple iterates
// values, not keys: looking items up by them would write a wrong dict.
int is_mapping(PyObject *obj) {
    if (PyDict_Check(obj))
        return 1;
    return PyObject_HasAttrWithError(obj, names::keys);
}

// Whether obj can be written as the dict under sig; false with TypeError when
// it is no mapping, or with the exception finding that out raised.
bool check_mapping(const DBusSignatureIter *sig, PyObject *obj) {
    int mapping = is_mapping(obj);
    if (mapping == 0) {
        LibdbusText dict_sig = LibdbusText::steal(dbus_signature_iter_get_signature(sig));
        PyErr_Format(PyExc_TypeError, "Expected a mapping for the D-Bus dict %s, not %.200s",
                     dict_sig ? dict_sig.get() : "a{...}", Py_TYPE(obj)->tp_name);
    }
    return mapping > 0;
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

}  // namespace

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
        NestingScope scope(&nesting.variants, 1);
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
    NestingScope scope(&nesting.variants, static_cast<int>(n));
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

bool Writer::write_container(DBusMessageIter *appender, const DBusSignatureIter *sig, int code,
                             PyObject *obj) {
    if (code == DBUS_TYPE_DICT_ENTRY && !check_mapping(sig, obj))
        return false;
    PyRef iterator = PyRef::steal(PyObject_GetIter(obj));
    if (!iterator)
        return false;
    DBusSignatureIter sub_sig;
    dbus_signature_iter_recurse(sig, &sub_sig);
    if (code == DBUS_TYPE_STRUCT)
        return write_struct(appender, &sub_sig, iterator.get());
    return write_array(appender, &sub_sig, code, obj, iterator.get());
}

// One member per item the iterator gives, as many as the struct's signature has.
bool Writer::write_struct(DBusMessageIter *appender, DBusSignatureIter *member_sig,
                          PyObject *iterator) {
    if (!nesting.enter(&nesting.structs))
        return false;
    NestingScope scope(&nesting.structs, 1);
    bound += kStructBound;
    DBusMessageIter sub;
    if (!open_container(appender, DBUS_TYPE_STRUCT, nullptr, &sub))
        return false;
    bool more = true;
    bool ok = true;
    while (ok) {
        PyRef item = PyRef::steal(PyIter_Next(iterator));
        if (!item)
            break;
        if (!more) {
            PyErr_SetString(PyExc_TypeError,
                            "Fewer items found in struct's D-Bus signature than in Python "
                            "arguments ");
            ok = false;
        } else {
            ok = write_arg(&sub, member_sig, item.get(), &more);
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

// An array of element_sig's type (for a dict, of its entries).
bool Writer::write_array(DBusMessageIter *appender, const DBusSignatureIter *element_sig,
                         int code, PyObject *obj, PyObject *iterator) {
    if (!nesting.enter(&nesting.arrays))
        return false;
    NestingScope scope(&nesting.arrays, 1);
    // libdbus's text is copied and freed before the elements are written:
    // freed after them, it measurably slows their own allocations.
    std::string element_text;
    {
        LibdbusText element = LibdbusText::steal(dbus_signature_iter_get_signature(element_sig));
        if (!element) {
            PyErr_NoMemory();
            return false;
        }
        element_text = element.get();
    }
    bound += kArrayBound;
    const size_t elements_start = bound;
    DBusMessageIter sub;
    if (!open_container(appender, DBUS_TYPE_ARRAY, element_text.c_str(), &sub))
        return false;
    const bool ok = code == DBUS_TYPE_DICT_ENTRY
                        ? write_dict_entries(&sub, element_sig, obj, iterator)
                        : write_elements(&sub, element_sig, obj, iterator);
    if (bound - elements_start > DBUS_MAXIMUM_ARRAY_LENGTH)
        long_array = true;
    return finish_container(appender, &sub, ok && !PyErr_Occurred());
}

// A dict entry per key of the mapping. Every entry is written from the same
// place in the signature, its key's and its value's, read once for all.
bool Writer::write_dict_entries(DBusMessageIter *array, const DBusSignatureIter *entry_sig,
                                PyObject *mapping, PyObject *iterator) {
    DBusSignatureIter key_sig, value_sig;
    dbus_signature_iter_recurse(entry_sig, &key_sig);
    value_sig = key_sig;
    dbus_signature_iter_next(&value_sig);
    const int key_code = dbus_signature_iter_get_current_type(&key_sig);
    const int value_code = dbus_signature_iter_get_current_type(&value_sig);
    MappingItems items(mapping, iterator);
    PyRef key, value;
    bool ok = true;
    while (ok && items.next(key, value)) {
        if (!nesting.enter(&nesting.structs))
            return false;
        NestingScope entry_scope(&nesting.structs, 1);
        bound += kStructBound;
        DBusMessageIter entry;
        ok = open_container(array, DBUS_TYPE_DICT_ENTRY, nullptr, &entry) &&
             finish_container(array, &entry,
                              write_value(&entry, &key_sig, key_code, key.get()) &&
                                  write_value(&entry, &value_sig, value_code, value.get()));
    }
    return ok;
}

// An element per item the iterator gives, all written from element_sig. A
// ByteArray iterates ints: in variants each goes as the Byte it holds.
bool Writer::write_elements(DBusMessageIter *array, const DBusSignatureIter *element_sig,
                            PyObject *obj, PyObject *iterator) {
    const int element_code = dbus_signature_iter_get_current_type(element_sig);
    const bool is_byte_array = PyObject_TypeCheck(obj, &ByteArrayType);
    bool ok = true;
    while (ok) {
        PyRef item = PyRef::steal(PyIter_Next(iterator));
        if (!item)
            break;
        if (is_byte_array && element_code == DBUS_TYPE_VARIANT) {
            PyRef byte = PyRef::steal(
                PyObject_CallOneArg(reinterpret_cast<PyObject *>(&ByteType), item.get()));
            ok = byte && write_variant(array, byte.get());
        } else {
            ok = write_value(array, element_sig, element_code, item.get());
        }
    }
    return ok;
}

}  // namespace relay
