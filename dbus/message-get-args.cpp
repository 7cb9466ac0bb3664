// Message.get_args_list: a message body into D-Bus value objects, each made
// with the variant level of the variants that wrapped it.
#include "relaycore.h"

#include <unistd.h>

#include <cstring>
#include <utility>

namespace relay {

namespace {

// Calls type(value, **kwargs); kwargs is null at depth 0.
PyObject *make_value(PyTypeObject *type, PyObject *value, PyObject *kwargs) {
    if (!value)
        return nullptr;
    PyRef held = PyRef::steal(value);
    PyRef args = PyRef::steal(PyTuple_Pack(1, value));
    if (!args)
        return nullptr;
    return PyObject_Call(reinterpret_cast<PyObject *>(type), args.get(), kwargs);
}

// The keyword dict of a value read inside `depth` variants (null at depth 0).
bool level_kwargs(long depth, PyRef &kwargs) {
    if (depth == 0)
        return true;
    kwargs = PyRef::steal(PyDict_New());
    if (!kwargs)
        return false;
    PyRef level = PyRef::steal(PyLong_FromLong(depth));
    return level && PyDict_SetItem(kwargs.get(), names::variant_level, level.get()) == 0;
}

bool set_signature_kwarg(PyRef &kwargs, const char *text, size_t skip_front, size_t skip_back) {
    if (!kwargs) {
        kwargs = PyRef::steal(PyDict_New());
        if (!kwargs)
            return false;
    }
    Py_ssize_t len = static_cast<Py_ssize_t>(strlen(text) - skip_front - skip_back);
    PyRef signature = PyRef::steal(PyObject_CallFunction(
        reinterpret_cast<PyObject *>(&SignatureType), "s#", text + skip_front, len));
    return signature && PyDict_SetItem(kwargs.get(), names::signature, signature.get()) == 0;
}

// A ByteArray made straight from libdbus's buffer: one copy where calling the
// type would make two (a bytes object first, then the subtype's own).
PyObject *new_byte_array(const char *data, int n, long depth) {
    PyRef self = PyRef::steal(ByteArrayType.tp_alloc(&ByteArrayType, n));
    if (!self)
        return nullptr;
    char *bytes = PyBytes_AS_STRING(self.get());
    memcpy(bytes, data, n);
    bytes[n] = '\0';
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    reinterpret_cast<PyBytesObject *>(self.get())->ob_shash = -1;
#pragma GCC diagnostic pop
    if (depth > 0 && !store_variant_level(self.get(), depth))
        return nullptr;
    return self.release();
}

// A Double made as float's constructor makes an instance of a subtype (the
// object allocated, then its number set), without the argument tuple and the
// temporary float that calling the constructor takes.
PyObject *new_double(double value, long depth) {
    PyObject *self = DoubleType.tp_alloc(&DoubleType, 0);
    if (self) {
        reinterpret_cast<PyFloatObject *>(self)->ob_fval = value;
        reinterpret_cast<FloatBaseObject *>(self)->variant_level = depth;
    }
    return self;
}

// One get_args_list: its option, and the argument tuple it hands the base
// constructors of the basic values.
class Reader {
public:
    explicit Reader(int byte_arrays) : byte_arrays_(byte_arrays) {}

    // The value under iter, whose type code is given, read inside depth variants.
    PyObject *read_arg(DBusMessageIter *iter, int code, long depth);
    // Reads every value left at iter into list.
    bool read_items(DBusMessageIter *iter, PyObject *list);

private:
    PyObject *make_basic(PyTypeObject *type, PyTypeObject *base, PyObject *value, long depth);
    PyObject *make_text(int code, const char *text, long depth);
    PyObject *read_dict(DBusMessageIter *iter, PyRef &kwargs);
    PyObject *read_array(DBusMessageIter *iter, PyRef &kwargs);

    int byte_arrays_;
    // A 1-tuple reused for every base constructor call: empty between calls,
    // and replaced when a constructor kept a reference to it.
    PyRef args_;
};

// A basic value just made of type, with the level of the variants it was read
// inside recorded where its type keeps it.
PyObject *with_level(PyRef self, PyTypeObject *type, long depth) {
    if (!self)
        return nullptr;
    if (type == &StringType)
        reinterpret_cast<StringObject *>(self.get())->variant_level = depth;
    else if (depth > 0 && !store_variant_level(self.get(), depth))
        return nullptr;
    return self.release();
}

// What make_value gives for a basic value read off the wire, built without
// the keyword dict and argument parsing of a type call: a value libdbus has
// validated always passes the constructor's checks, so only its last steps
// (the base type's construction and recording the level) remain.
PyObject *Reader::make_basic(PyTypeObject *type, PyTypeObject *base, PyObject *value,
                             long depth) {
    if (!value)
        return nullptr;
    PyRef held = PyRef::steal(value);
    if (!args_ || Py_REFCNT(args_.get()) != 1) {
        args_ = PyRef::steal(PyTuple_New(1));
        if (!args_)
            return nullptr;
    }
    PyObject *args = args_.get();
    PyTuple_SET_ITEM(args, 0, value);  // borrowed from held for the call
    PyRef self = PyRef::steal(base->tp_new(type, args, nullptr));
    if (Py_REFCNT(args) == 1) {
        PyTuple_SET_ITEM(args, 0, nullptr);
    } else {
        // Kept by the constructor: the tuple's item becomes a reference of its own.
        Py_INCREF(value);
        args_.reset();
    }
    return with_level(std::move(self), type, depth);
}

// The String, ObjectPath or Signature for a text off the wire. ASCII (every
// path and signature, most strings) is copied straight into the new object;
// other text is decoded from UTF-8 and handed to str's constructor.
PyObject *Reader::make_text(int code, const char *text, long depth) {
    PyTypeObject *type = code == DBUS_TYPE_STRING        ? &StringType
                         : code == DBUS_TYPE_OBJECT_PATH ? &ObjectPathType
                                                         : &SignatureType;
    size_t length = 0;
    unsigned char high = 0;
    for (; text[length]; ++length)
        high |= static_cast<unsigned char>(text[length]);
    if (high & 0x80)
        return make_basic(type, &PyUnicode_Type,
                          PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(length), nullptr),
                          depth);
    PyRef self = PyRef::steal(new_ascii_str(type, text, static_cast<Py_ssize_t>(length)));
    return with_level(std::move(self), type, depth);
}

bool Reader::read_items(DBusMessageIter *iter, PyObject *list) {
    for (int code; (code = dbus_message_iter_get_arg_type(iter)) != DBUS_TYPE_INVALID;) {
        PyRef item = PyRef::steal(read_arg(iter, code, 0));
        if (!item || PyList_Append(list, item.get()) < 0)
            return false;
        dbus_message_iter_next(iter);
    }
    return true;
}

PyObject *Reader::read_dict(DBusMessageIter *iter, PyRef &kwargs) {
    LibdbusText whole = LibdbusText::steal(dbus_message_iter_get_signature(iter));
    if (!whole)
        return PyErr_NoMemory();
    if (!set_signature_kwarg(kwargs, whole.get(), 2, 1))
        return nullptr;
    PyRef dict = PyRef::steal(
        PyObject_Call(reinterpret_cast<PyObject *>(&DictionaryType), empty_tuple, kwargs.get()));
    if (!dict)
        return nullptr;
    // Every entry's key and value have the types the signature a{kv} names:
    // a basic type's code is its character, a struct's begins with '('.
    const int key_code = whole.get()[2];
    const int value_code =
        whole.get()[3] == DBUS_STRUCT_BEGIN_CHAR ? DBUS_TYPE_STRUCT : whole.get()[3];
    DBusMessageIter entries;
    dbus_message_iter_recurse(iter, &entries);
    while (dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_DICT_ENTRY) {
        DBusMessageIter entry;
        dbus_message_iter_recurse(&entries, &entry);
        PyRef key = PyRef::steal(read_arg(&entry, key_code, 0));
        if (!key)
            return nullptr;
        dbus_message_iter_next(&entry);
        PyRef value = PyRef::steal(read_arg(&entry, value_code, 0));
        // A Dictionary's item assignment is dict's own.
        if (!value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0)
            return nullptr;
        dbus_message_iter_next(&entries);
    }
    return dict.release();
}

PyObject *Reader::read_array(DBusMessageIter *iter, PyRef &kwargs) {
    DBusMessageIter items;
    dbus_message_iter_recurse(iter, &items);
    LibdbusText element = LibdbusText::steal(dbus_message_iter_get_signature(&items));
    if (!element)
        return PyErr_NoMemory();
    if (!set_signature_kwarg(kwargs, element.get(), 0, 0))
        return nullptr;
    PyRef array = PyRef::steal(
        PyObject_Call(reinterpret_cast<PyObject *>(&ArrayType), empty_tuple, kwargs.get()));
    if (!array)
        return nullptr;
    return read_items(&items, array.get()) ? array.release() : nullptr;
}

PyObject *Reader::read_arg(DBusMessageIter *iter, int code, long depth) {
    if (code == DBUS_TYPE_VARIANT) {
        DBusMessageIter inner;
        dbus_message_iter_recurse(iter, &inner);
        return read_arg(&inner, dbus_message_iter_get_arg_type(&inner), depth + 1);
    }
    // Containers, descriptors and byte arrays are made by calling their type,
    // with the level as keyword; basic values by make_basic.
    const bool basic = is_basic_code(code);
    PyRef kwargs;
    if (!basic || code == DBUS_TYPE_UNIX_FD) {
        if (!level_kwargs(depth, kwargs))
            return nullptr;
    }
    PyObject *kw = kwargs.get();
    DBusBasicValue value;
    if (basic)
        dbus_message_iter_get_basic(iter, &value);
    switch (code) {
    case DBUS_TYPE_BYTE:
        return make_basic(&ByteType, &PyLong_Type, PyLong_FromLong(value.byt), depth);
    case DBUS_TYPE_BOOLEAN:
        return make_basic(&BooleanType, &PyLong_Type, PyBool_FromLong(value.bool_val), depth);
    case DBUS_TYPE_INT16:
        return make_basic(&Int16Type, &PyLong_Type, PyLong_FromLong(value.i16), depth);
    case DBUS_TYPE_UINT16:
        return make_basic(&UInt16Type, &PyLong_Type, PyLong_FromLong(value.u16), depth);
    case DBUS_TYPE_INT32:
        return make_basic(&Int32Type, &PyLong_Type, PyLong_FromLong(value.i32), depth);
    case DBUS_TYPE_UINT32:
        return make_basic(&UInt32Type, &PyLong_Type, PyLong_FromUnsignedLong(value.u32), depth);
    case DBUS_TYPE_INT64:
        return make_basic(&Int64Type, &PyLong_Type, PyLong_FromLongLong(value.i64), depth);
    case DBUS_TYPE_UINT64:
        return make_basic(&UInt64Type, &PyLong_Type, PyLong_FromUnsignedLongLong(value.u64), depth);
    case DBUS_TYPE_DOUBLE:
        return new_double(value.dbl, depth);
    case DBUS_TYPE_STRING:
    case DBUS_TYPE_OBJECT_PATH:
    case DBUS_TYPE_SIGNATURE:
        return make_text(code, value.str, depth);
    case DBUS_TYPE_UNIX_FD: {
        if (value.fd < 0)
            return native::fail<PyObject *>(PyExc_ValueError, "invalid file descriptor in message");
        PyObject *result = make_value(&UnixFdType, PyLong_FromLong(value.fd), kw);
        close(value.fd);
        return result;
    }
    case DBUS_TYPE_ARRAY: {
        const int element = dbus_message_iter_get_element_type(iter);
        if (element == DBUS_TYPE_DICT_ENTRY)
            return read_dict(iter, kwargs);
        if (element == DBUS_TYPE_BYTE && byte_arrays_) {
            DBusMessageIter items;
            dbus_message_iter_recurse(iter, &items);
            const char *data = nullptr;
            int n = 0;
            dbus_message_iter_get_fixed_array(&items, &data, &n);
            return new_byte_array(n ? data : "", n, depth);
        }
        return read_array(iter, kwargs);
    }
    case DBUS_TYPE_STRUCT: {
        PyRef members = PyRef::steal(PyList_New(0));
        if (!members)
            return nullptr;
        DBusMessageIter sub;
        dbus_message_iter_recurse(iter, &sub);
        if (!read_items(&sub, members.get()))
            return nullptr;
        return make_value(&StructType, members.release(), kw);
    }
    default:
        return native::fail<PyObject *>(PyExc_TypeError, "Unknown type '\\%x' in D-Bus message",
                                        code);
    }
}

}  // namespace

PyObject *message_get_args_list(MessageObject *self, PyObject *args, PyObject *kwargs) {
    if (PyTuple_GET_SIZE(args) != 0)
        return native::fail<PyObject *>(PyExc_TypeError,
                                        "get_args_list takes no positional arguments");
    static const char *kwlist[] = {"byte_arrays", nullptr};
    int byte_arrays = 0;
    if (kwargs && !PyArg_ParseTupleAndKeywords(empty_tuple, kwargs, "|i:get_args_list",
                                               kwlist, &byte_arrays))
        return nullptr;
    DBusMessage *msg = usable_message(self);
    if (!msg)
        return nullptr;
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list)
        return nullptr;
    DBusMessageIter iter;
    Reader reader(byte_arrays);
    if (dbus_message_iter_init(msg, &iter) && !reader.read_items(&iter, list.get()))
        return nullptr;
    return list.release();
}

}  // namespace relay
