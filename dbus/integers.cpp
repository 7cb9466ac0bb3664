// The integer value types: Int16 to UInt64, Boolean and Byte, plus ByteArray.
#include "relaycore.h"

namespace relay {

namespace {

// Builds the value through _LongBase, then refuses numbers outside [low, high].
template <long long Low, long long High>
PyObject *ranged_new(PyTypeObject *type, PyObject *args, PyObject *kwargs, const char *type_name) {
    PyRef self = PyRef::steal(long_base_new(type, args, kwargs));
    if (!self)
        return nullptr;
    // The conversion fails by itself for numbers beyond 64 bits, and that exception is passed on.
    // As -1 is also a valid value, the error indicator decides.
    long long value = PyLong_AsLongLong(self.get());
    if (value == -1 && PyErr_Occurred())
        return nullptr;
    // Both bounds are included: Int16 takes 32767 and refuses 32768. The object already exists at
    // this point and is released on refusal.
    if (value < Low || value > High)
        return native::fail<PyObject *>(PyExc_OverflowError, "Value %lld out of range for %s",
                                        value, type_name);
    return self.release();
}

PyObject *int16_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    return ranged_new<INT16_MIN, INT16_MAX>(type, args, kwargs, "Int16");
}

// The lower bound of 0 is what refuses negative numbers.
PyObject *uint16_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    return ranged_new<0, UINT16_MAX>(type, args, kwargs, "UInt16");
}

PyObject *int32_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    return ranged_new<INT32_MIN, INT32_MAX>(type, args, kwargs, "Int32");
}

PyObject *uint32_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    PyRef self = PyRef::steal(long_base_new(type, args, kwargs));
    if (!self)
        return nullptr;
    // Success is read from the error indicator, not from the helper's result, so no exception may
    // be pending when this is reached.
    check_uint32_range(self.get());
    return PyErr_Occurred() ? nullptr : self.release();
}

PyObject *int64_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    PyRef self = PyRef::steal(long_base_new(type, args, kwargs));
    // The conversion is the range check: long long holds just the signed 64-bit numbers, so no
    // bounds are compared.
    if (!self || (PyLong_AsLongLong(self.get()) == -1 && PyErr_Occurred()))
        return nullptr;
    return self.release();
}

PyObject *uint64_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    PyRef self = PyRef::steal(long_base_new(type, args, kwargs));
    // The largest valid value, 18446744073709551615, equals the error marker, so the exception
    // test is what lets it through. Negative numbers fail in the conversion.
    if (!self || (PyLong_AsUnsignedLongLong(self.get()) == (unsigned long long)-1 &&
                  PyErr_Occurred()))
        return nullptr;
    return self.release();
}

// _LongBase's constructor called with the single number given.
PyObject *long_base_from(PyTypeObject *type, PyObject *number, PyObject *kwargs) {
    // The keywords are passed on unchanged, so that variant_level still reaches the base
    // constructor.
    PyRef args = PyRef::steal(PyTuple_Pack(1, number));
    return args ? long_base_new(type, args.get(), kwargs) : nullptr;
}

constexpr const char kByteExpected[] =
    "Expected a bytes or str of length 1, or an int in the range 0-255";

PyObject *byte_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    if (PyTuple_GET_SIZE(args) > 1)
        return native::fail<PyObject *>(PyExc_TypeError,
                                        "Byte constructor takes no more than one positional "
                                        "argument");
    // The level is needed here only to decide whether an existing value can be returned as it is;
    // the new object gets its own from kwargs.
    long level;
    if (!parse_variant_level(kwargs, &level))
        return nullptr;
    // The first positional argument is required: libdbus needs a number to send.
    if (PyTuple_GET_SIZE(args) == 0)
        return native::fail<PyObject *>(PyExc_TypeError, kByteExpected);
    PyObject *arg = PyTuple_GET_ITEM(args, 0);
    PyRef number;
    if (PyBytes_Check(arg)) {
        if (PyBytes_GET_SIZE(arg) != 1)
            return native::fail<PyObject *>(PyExc_TypeError, kByteExpected);
        // The cast keeps bytes from 128 up positive where char is signed: b"\xff" gives 255, not
        // -1.
        number = PyRef::steal(PyLong_FromLong((unsigned char)PyBytes_AS_STRING(arg)[0]));
        if (!number)
            return nullptr;
    } else if (PyLong_Check(arg)) {
        long long value = PyLong_AsLongLong(arg);
        // An int too large for long long has its overflow error replaced by the TypeError with the
        // general text, while one that fits but is out of range, such as 300, gets the ValueError
        // below.
        if (value == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return native::fail<PyObject *>(PyExc_TypeError, kByteExpected);
        }
        long arg_level = registry_variant_level(arg);
        if (arg_level < 0)
            return nullptr;
        // An int can't change, so an argument of exactly this type and level is returned itself.
        // Byte(Byte(5)) gives back the same object, while Byte(Byte(5), variant_level=1) builds a
        // new one. A subclass instance is rebuilt as well.
        if (Py_TYPE(arg) == type && arg_level == level)
            return Py_NewRef(arg);
        if (value < 0 || value > 255)
            return native::fail<PyObject *>(PyExc_ValueError, "Integer outside range 0-255");
        number = PyRef::borrow(arg);
    } else {
        return native::fail<PyObject *>(PyExc_TypeError, kByteExpected);
    }
    return long_base_from(type, number.get(), kwargs);
}

// Gives the character, not the digits: str() of Byte(65) is "A". The range is tested before the
// number is used as a code point.
PyObject *byte_str(PyObject *self) {
    long value = PyLong_AsLong(self);
    if (value == -1 && PyErr_Occurred())
        return nullptr;
    if (value < 0 || value > 255)
        return native::fail<PyObject *>(PyExc_RuntimeError, "Integer outside range 0-255");
    // 128 to 255 give the character of that code point, as chr() would.
    return PyUnicode_FromOrdinal(static_cast<int>(value));
}

PyObject *boolean_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"_", "variant_level", nullptr};
    // Without an argument the value is None, which is false, so Boolean() equals 0.
    PyObject *value = Py_None;
    long level = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|Ol:__new__", kwlist,
                                     &value, &level))
        return nullptr;
    if (level < 0)
        return native::fail<PyObject *>(PyExc_ValueError, "variant_level must be non-negative");
    // Any object is accepted by its truth value, so 7 becomes 1. The test can run Python code and
    // fail, which gives a negative result.
    int truth = PyObject_IsTrue(value);
    if (truth < 0)
        return nullptr;
    PyRef number = PyRef::steal(PyLong_FromLong(truth));
    return number ? long_base_from(type, number.get(), kwargs) : nullptr;
}

// Differs from the repr on purpose of use: str() gives the digit, repr() the word True or False.
PyObject *boolean_str(PyObject *self) {
    int truth = PyObject_IsTrue(self);
    if (truth < 0)
        return nullptr;
    return PyUnicode_FromString(truth ? "1" : "0");
}

PyObject *boolean_repr(PyObject *self) {
    int truth = PyObject_IsTrue(self);
    if (truth < 0)
        return nullptr;
    long level = registry_variant_level(self);
    if (level < 0)
        return nullptr;
    // A level of 2 reads dbus.Boolean(True, variant_level=2); at level 0 that part is left out.
    const char *text = truth ? "True" : "False";
    if (level > 0)
        return PyUnicode_FromFormat("%s(%s, variant_level=%ld)", Py_TYPE(self)->tp_name, text,
                                    level);
    return PyUnicode_FromFormat("%s(%s)", Py_TYPE(self)->tp_name, text);
}

// An int subtype through _LongBase; repr and str null inherit _LongBase's.
constexpr PyTypeObject integer_type(const char *name, newfunc constructor, const char *doc,
                                    reprfunc repr = nullptr, reprfunc str = nullptr) {
    // No size is given, as these types add no fields to their base. Each differs in its
    // constructor, which holds the range rule, and at most in repr and str.
    return native::static_type({
        .tp_name = name,
        .tp_repr = repr,
        .tp_str = str,
        .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
        .tp_doc = doc,
        .tp_base = &LongBaseType,
        .tp_new = constructor,
    });
}

}  // namespace

PyTypeObject Int16Type = integer_type(
    "dbus.Int16", int16_new,
    "dbus.Int16(value=0, *, variant_level=0)\n\nAn int sent as a signed 16-bit number.");
PyTypeObject UInt16Type = integer_type(
    "dbus.UInt16", uint16_new,
    "dbus.UInt16(value=0, *, variant_level=0)\n\nAn int sent as an unsigned 16-bit number.");
PyTypeObject Int32Type = integer_type(
    "dbus.Int32", int32_new,
    "dbus.Int32(value=0, *, variant_level=0)\n\nAn int sent as a signed 32-bit number.");
PyTypeObject UInt32Type = integer_type(
    "dbus.UInt32", uint32_new,
    "dbus.UInt32(value=0, *, variant_level=0)\n\nAn int sent as an unsigned 32-bit number.");
PyTypeObject Int64Type = integer_type(
    "dbus.Int64", int64_new,
    "dbus.Int64(value=0, *, variant_level=0)\n\nAn int sent as a signed 64-bit number.");
PyTypeObject UInt64Type = integer_type(
    "dbus.UInt64", uint64_new,
    "dbus.UInt64(value=0, *, variant_level=0)\n\nAn int sent as an unsigned 64-bit number.");

PyTypeObject BooleanType = integer_type(
    "dbus.Boolean", boolean_new,
    "dbus.Boolean(value=False, *, variant_level=0)\n\nA truth value sent as a D-Bus "
    "boolean; an int subtype, since bool has none.",
    boolean_repr, boolean_str);

// The null leaves repr to _LongBase, so only str() shows the character.
PyTypeObject ByteType = integer_type(
    "dbus.Byte", byte_new,
    "dbus.Byte(value, *, variant_level=0)\n\nAn int from 0 to 255, or a bytes object "
    "of length 1, sent as a D-Bus byte.",
    nullptr, byte_str);

// Adds no slots of its own: construction, level and repr all come from the base type.
PyTypeObject ByteArrayType = native::static_type({
    .tp_name = "dbus.ByteArray",
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "dbus.ByteArray(value=b\"\", *, variant_level=0)\n\nA bytes object sent as a "
              "D-Bus array of bytes (ay) in one piece.",
    .tp_base = &BytesBaseType,
});

}  // namespace relay
