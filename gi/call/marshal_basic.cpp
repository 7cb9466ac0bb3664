// The marshallers of the basic types: numbers, strings, pointers and GErrors,
// and the number rule the rest of the binding shares. One pair per kind of
// value, chosen when a plan is built.
#include "call/call.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "types/types.h"

namespace gi {

namespace {

constexpr const char *pointer_help =
    "Pointer arguments are restricted to integers, capsules, and None. See: "
    "https://docs.python.org/3/c-api/capsule.html";

// The common number rule: a number, converted with int(), range-checked.
PyObject *number_as_long(PyObject *object) {
    // PyNumber_Check also lets floats through, and int() cuts them towards zero, so 3.7 becomes 3.
    // A str is refused here, although int("5") would work in Python. The result is a new reference
    // that the caller must release.
    if (!PyNumber_Check(object)) {
        PyErr_Format(PyExc_TypeError, "Must be number, not %s", Py_TYPE(object)->tp_name);
        return nullptr;
    }
    PyObject *number = PyNumber_Long(object);
    // This replaces whatever int() raised: converting an infinite float fails with OverflowError
    // in Python but leaves here as TypeError. Callers can therefore read a later OverflowError as
    // coming from their own range check.
    if (!number)
        PyErr_SetString(PyExc_TypeError, "expected int argument");
    return number;
}

// Checks a number against an inclusive range and writes *out on success only. There are two ways
// to be out of range, not fitting a C long at all or fitting but lying outside low to high, and
// both end in the same OverflowError. With limits 0 and 255, 300 takes the second way and gives
// "300 not in range 0 to 255".
bool signed_in_range(PyObject *object, long low, long high, long *out) {
    PyRef number = PyRef::steal(number_as_long(object));
    if (!number)
        return false;
    long value = PyLong_AsLong(number.get());
    // -1 is both a legal value and the error return, so only the pending exception tells them
    // apart. A plain -1 goes on to the range test below.
    if (value == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError))
            return false;
        // The overflow error is dropped so that the message at the end, which names the number and
        // the limits, takes its place. Any other error was returned untouched.
        PyErr_Clear();
    } else if (value >= low && value <= high) {
        *out = value;
        return true;
    }
    PyErr_Format(PyExc_OverflowError, "%S not in range %ld to %ld", number.get(), low, high);
    return false;
}

}  // namespace

// On failure an exception is set and *out keeps its old value. Because of the shared number rule,
// a float such as 2.9 is accepted and stored as 2.
bool pyobject_to_gint(PyObject *object, gint *out) {
    long value;
    if (!signed_in_range(object, G_MININT, G_MAXINT, &value))
        return false;
    *out = static_cast<gint>(value);
    return true;
}

// Follows the same contract as pyobject_to_gint with a lower limit of 0, so -1 raises
// OverflowError instead of wrapping to 4294967295.
bool pyobject_to_guint(PyObject *object, guint *out) {
    long value;
    if (!signed_in_range(object, 0, G_MAXUINT, &value))
        return false;
    *out = static_cast<guint>(value);
    return true;
}

namespace {

// Besides numbers this takes text, and the sign of low selects how the byte is read: b"\xff" gives
// -1 for an 8-bit signed target and 255 for an unsigned one. Text is not parsed as a number, so
// "5" gives 53, its byte value.
bool small_int(PyObject *object, long low, long high, long *out) {
    // A one-character string or one byte stands for its byte value.
    if (PyUnicode_Check(object)) {
        Py_ssize_t size;
        const char *text = PyUnicode_AsUTF8AndSize(object, &size);
        if (!text) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, "Could not convert unicode string to bytes");
            return false;
        }
        // The size counts UTF-8 bytes, not characters. Only an ASCII character has size 1; "é"
        // takes two bytes and is refused, as is the empty string.
        if (size != 1) {
            PyErr_SetString(PyExc_TypeError, "Must be a single character");
            return false;
        }
        *out = low < 0 ? static_cast<signed char>(text[0]) : static_cast<unsigned char>(text[0]);
        return true;
    }
    if (PyBytes_Check(object)) {
        if (PyBytes_GET_SIZE(object) != 1) {
            PyErr_SetString(PyExc_TypeError, "Must be a single character");
            return false;
        }
        char byte = PyBytes_AS_STRING(object)[0];
        *out = low < 0 ? static_cast<signed char>(byte) : static_cast<unsigned char>(byte);
        return true;
    }
    return signed_in_range(object, low, high, out);
}

// The 64-bit counterpart of signed_in_range. The C type is exactly as wide as the target, so a
// failed conversion is itself the range check and no comparison follows.
bool to_int64(PyObject *object, gint64 *out) {
    PyRef number = PyRef::steal(number_as_long(object));
    if (!number)
        return false;
    long long value = PyLong_AsLongLong(number.get());
    if (value == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError))
            return false;
        PyErr_Clear();
        // The limits are made into Python integers so that %S can print them beside the number. If
        // making one fails, its own exception stays pending and the function still returns false
        // with an error set.
        PyRef low = PyRef::steal(PyLong_FromLongLong(G_MININT64));
        PyRef high = PyRef::steal(PyLong_FromLongLong(G_MAXINT64));
        if (low && high)
            PyErr_Format(PyExc_OverflowError, "%S not in range %S to %S", number.get(), low.get(),
                         high.get());
        return false;
    }
    *out = value;
    return true;
}

bool to_uint64(PyObject *object, guint64 *out) {
    PyRef number = PyRef::steal(number_as_long(object));
    if (!number)
        return false;
    unsigned long long value = PyLong_AsUnsignedLongLong(number.get());
    // The error marker equals G_MAXUINT64, which is a valid input, so the pending exception
    // decides. Negative numbers also arrive here as OverflowError: -1 reports "-1 not in range 0
    // to 18446744073709551615".
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError))
            return false;
        PyErr_Clear();
        PyRef high = PyRef::steal(PyLong_FromUnsignedLongLong(G_MAXUINT64));
        if (high)
            PyErr_Format(PyExc_OverflowError, "%S not in range %ld to %S", number.get(), 0L,
                         high.get());
        return false;
    }
    *out = value;
    return true;
}

bool to_float(PyObject *object, bool single, double *out) {
    if (!PyNumber_Check(object)) {
        PyErr_Format(PyExc_TypeError, "Must be number, not %s", Py_TYPE(object)->tp_name);
        return false;
    }
    PyRef number = PyRef::steal(PyNumber_Float(object));
    if (!number)
        return false;
    double value = PyFloat_AsDouble(number.get());
    // The limit is tested before the caller narrows the double to float. 1e39 is above G_MAXFLOAT
    // (about 3.4e38) and raises OverflowError, while infinities and NaN skip the test, because a
    // float can hold them.
    if (single && std::isfinite(value) && (value > G_MAXFLOAT || value < -G_MAXFLOAT)) {
        PyRef low = PyRef::steal(PyFloat_FromDouble(-G_MAXFLOAT));
        PyRef high = PyRef::steal(PyFloat_FromDouble(G_MAXFLOAT));
        if (low && high)
            PyErr_Format(PyExc_OverflowError, "%S not in range %S to %S", number.get(), low.get(),
                         high.get());
        return false;
    }
    *out = value;
    return true;
}

// Takes None, str, bytes or an object with __fspath__. On success *out is either null, for None,
// or a new GLib string that the caller must release with g_free.
bool to_filename(PyObject *object, char **out) {
    if (object == Py_None) {
        *out = nullptr;
        return true;
    }
    PyRef path = PyRef::steal(PyOS_FSPath(object));
    if (!path)
        return false;
    PyRef bytes;
    if (PyUnicode_Check(path.get()))
        bytes = PyRef::steal(PyUnicode_EncodeFSDefault(path.get()));
    else if (PyBytes_Check(path.get()))
        bytes = std::move(path);
    else
        return PyErr_Format(PyExc_TypeError, "Must be bytes, not %s", Py_TYPE(path.get())->tp_name),
               false;
    if (!bytes)
        return false;
    const char *text = PyBytes_AS_STRING(bytes.get());
    Py_ssize_t size = PyBytes_GET_SIZE(bytes.get());
    // A path is read up to its first NUL: one inside would name another file.
    if (strlen(text) != static_cast<size_t>(size)) {
        PyErr_SetString(PyExc_ValueError, "embedded null byte");
        return false;
    }
    *out = g_strndup(text, static_cast<gsize>(size));
    return true;
}

}  // namespace

// Converts one value by its tag and returns true only when no exception is pending. Strings are
// new allocations that are also put in *cleanup_data, if given, so that the caller can free them;
// numbers leave *cleanup_data alone. The integers of up to 32 bits go through value, which stays 0
// when the check fails, so *out then holds 0 and not a truncated number.
bool marshal_from_py_basic_type(PyObject *object, GITypeTag tag, GITransfer transfer,
                                GIArgument *out, gpointer *cleanup_data) {
    long value = 0;
    bool ok = false;
    switch (tag) {
    case GI_TYPE_TAG_VOID: {
        if (transfer != GI_TRANSFER_NOTHING)
            g_warning("transfer == GI_TRANSFER_NOTHING");
        if (object == Py_None) {
            out->v_pointer = nullptr;
            ok = true;
        } else if (PyCapsule_CheckExact(object)) {
            // The null name has to match the capsule's own name, so a capsule created with a name
            // is refused with an exception.
            out->v_pointer = PyCapsule_GetPointer(object, nullptr);
            ok = out->v_pointer != nullptr || !PyErr_Occurred();
        } else if (PyLong_Check(object)) {
            out->v_pointer = PyLong_AsVoidPtr(object);
            // Address 0 is a legal result here, so success is judged by the pending exception and
            // not by the pointer. bool is a subclass of int, so True passes as address 1.
            ok = !PyErr_Occurred();
        } else {
            PyErr_SetString(PyExc_ValueError, pointer_help);
        }
        if (ok && cleanup_data)
            *cleanup_data = out->v_pointer;
        break;
    }
    case GI_TYPE_TAG_BOOLEAN: {
        // IsTrue returns -1 when the object's own truth test raises. That counts as failure, and
        // the field is set to false.
        int truth = PyObject_IsTrue(object);
        ok = truth >= 0;
        out->v_boolean = truth > 0;
        break;
    }
    case GI_TYPE_TAG_INT8:
        ok = small_int(object, G_MININT8, G_MAXINT8, &value);
        out->v_int8 = static_cast<gint8>(value);
        break;
    case GI_TYPE_TAG_UINT8:
        ok = small_int(object, 0, G_MAXUINT8, &value);
        out->v_uint8 = static_cast<guint8>(value);
        break;
    case GI_TYPE_TAG_INT16:
        ok = signed_in_range(object, G_MININT16, G_MAXINT16, &value);
        out->v_int16 = static_cast<gint16>(value);
        break;
    case GI_TYPE_TAG_UINT16:
        ok = signed_in_range(object, 0, G_MAXUINT16, &value);
        out->v_uint16 = static_cast<guint16>(value);
        break;
    case GI_TYPE_TAG_INT32:
        ok = signed_in_range(object, G_MININT32, G_MAXINT32, &value);
        out->v_int32 = static_cast<gint32>(value);
        break;
    case GI_TYPE_TAG_UINT32:
        ok = signed_in_range(object, 0, G_MAXUINT32, &value);
        out->v_uint32 = static_cast<guint32>(value);
        break;
    case GI_TYPE_TAG_INT64:
        ok = to_int64(object, &out->v_int64);
        break;
    case GI_TYPE_TAG_UINT64:
        ok = to_uint64(object, &out->v_uint64);
        break;
    case GI_TYPE_TAG_FLOAT: {
        double d = 0;
        ok = to_float(object, true, &d);
        out->v_float = static_cast<float>(d);
        break;
    }
    case GI_TYPE_TAG_DOUBLE:
        ok = to_float(object, false, &out->v_double);
        break;
    case GI_TYPE_TAG_GTYPE: {
        GType type = gtype_from_pyobject(object, true);
        if (type == 0) {
            // A zero type has two meanings: with an exception pending the object could not be read
            // as a type, and the error becomes a TypeError naming the object's class; without one
            // it was read as the invalid type, which is a ValueError.
            if (PyErr_Occurred()) {
                PyErr_Clear();
                PyErr_Format(PyExc_TypeError, "Must be GObject.GType, not %s",
                             Py_TYPE(object)->tp_name);
            } else {
                PyErr_SetString(PyExc_ValueError, "Invalid GType");
            }
        } else {
            out->v_size = type;
            ok = true;
        }
        break;
    }
    case GI_TYPE_TAG_UTF8: {
        // Starting from null keeps *cleanup_data null when the conversion fails before writing
        // text, so a caller that frees what it finds there has nothing to free.
        char *text = nullptr;
        ok = pyobject_to_utf8(object, &text);
        out->v_string = text;
        if (cleanup_data)
            *cleanup_data = text;
        break;
    }
    case GI_TYPE_TAG_FILENAME: {
        char *text = nullptr;
        ok = to_filename(object, &text);
        out->v_string = text;
        if (cleanup_data)
            *cleanup_data = text;
        break;
    }
    case GI_TYPE_TAG_UNICHAR:
        if (object == Py_None)
            break;  // the generic message below
        ok = pyobject_to_unichar(object, &out->v_uint32);
        break;
    default:
        PyErr_Format(PyExc_TypeError, "Type tag %s (%d) not supported", gi_type_tag_to_string(tag),
                     static_cast<int>(tag));
        return false;
    }
    // A fallback for branches that fail without raising, such as None for a unichar. A more
    // precise exception already set is kept.
    if (!ok && !PyErr_Occurred())
        PyErr_Format(PyExc_TypeError, "Object %R Could not be converted type tag %s", object,
                     gi_type_tag_to_string(tag));
    return ok && !PyErr_Occurred();
}

// The reverse direction copies the value into a Python object and leaves the C side as it was;
// freeing a string stays the caller's job. A null string becomes None. UTF-8 text that is not
// valid raises, while file names are decoded with the file system encoding, matching the encoding
// used by to_filename.
PyObject *marshal_to_py_basic_type(GIArgument *arg, GITypeTag tag) {
    switch (tag) {
    case GI_TYPE_TAG_BOOLEAN: return PyBool_FromLong(arg->v_boolean);
    case GI_TYPE_TAG_INT8: return PyLong_FromLong(arg->v_int8);
    case GI_TYPE_TAG_UINT8: return PyLong_FromLong(arg->v_uint8);
    case GI_TYPE_TAG_INT16: return PyLong_FromLong(arg->v_int16);
    case GI_TYPE_TAG_UINT16: return PyLong_FromLong(arg->v_uint16);
    case GI_TYPE_TAG_INT32: return PyLong_FromLong(arg->v_int32);
    case GI_TYPE_TAG_UINT32: return PyLong_FromUnsignedLong(arg->v_uint32);
    case GI_TYPE_TAG_INT64: return PyLong_FromLongLong(arg->v_int64);
    case GI_TYPE_TAG_UINT64: return PyLong_FromUnsignedLongLong(arg->v_uint64);
    case GI_TYPE_TAG_FLOAT: return PyFloat_FromDouble(arg->v_float);
    case GI_TYPE_TAG_DOUBLE: return PyFloat_FromDouble(arg->v_double);
    case GI_TYPE_TAG_GTYPE: return type_wrapper_new(arg->v_size);
    case GI_TYPE_TAG_UTF8:
        if (!arg->v_string)
            Py_RETURN_NONE;
        return PyUnicode_FromString(arg->v_string);
    case GI_TYPE_TAG_FILENAME:
        if (!arg->v_string)
            Py_RETURN_NONE;
        return PyUnicode_DecodeFSDefault(arg->v_string);
    case GI_TYPE_TAG_UNICHAR:
        return unichar_to_pyobject(arg->v_uint32);
    default:
        return PyErr_Format(PyExc_TypeError, "Type tag %d not supported", static_cast<int>(tag));
    }
}

PyObject *argument_to_py_with_typeinfo(GITypeInfo *type_info, GIArgument *arg, GITransfer transfer) {
    // Builds a plan for this single value, uses it and frees it. The marshallers therefore run
    // with null for the invoke state and the callable cache, so one that needs either of them
    // cannot be reached through here.
    ArgCache *cache = arg_cache_new(type_info, nullptr, transfer, TO_PYTHON, nullptr, -1, -1);
    if (!cache)
        return nullptr;
    MarshalCleanup cleanup{};
    PyObject *result = cache->to_py ? cache->to_py(nullptr, nullptr, cache, arg, &cleanup)
                                    : PyErr_Format(PyExc_TypeError, "cannot convert this value");
    // The release waits until the conversion is over, because the marshaller may have read from
    // this memory. Which function runs depends on the result: to_py_object, for example, registers
    // only a failure release, since a successful wrapper has taken the reference over.
    if (cleanup.data) {
        GDestroyNotify release = result ? cleanup.release_on_success : cleanup.release_on_failure;
        if (release)
            release(cleanup.data);
    }
    arg_cache_free(cache);
    return result;
}

namespace {

// ---- Scalars, strings, pointers, errors ----------------------------------------

bool from_py_basic(InvokeState *, CallableCache *, ArgCache *cache, PyObject *object,
                   GIArgument *arg, MarshalCleanup *cleanup) {
    if (!is_number_by_address(cache) || !cache->arg_info)
        return marshal_from_py_basic_type(object, cache->type_tag, cache->transfer, arg, &cleanup->data);
    // The value is lent in a block of its own rather than read as an address.
    auto *value = g_new0(GIArgument, 1);
    if (!marshal_from_py_basic_type(object, cache->type_tag, cache->transfer, value, nullptr)) {
        // Nothing has been registered in cleanup yet, so the block must be freed here.
        g_free(value);
        return false;
    }
    arg->v_pointer = value;
    *cleanup = {value, g_free, g_free};
    return true;
}

PyObject *to_py_basic(InvokeState *, CallableCache *, ArgCache *cache, GIArgument *arg,
                      MarshalCleanup *cleanup) {
    if (!is_number_by_address(cache) || cache->arg_info)
        return marshal_to_py_basic_type(arg, cache->type_tag);
    if (!arg->v_pointer)
        Py_RETURN_NONE;
    // The block is only registered here and freed by the caller later, so the copy below still
    // reads live memory.
    if (cache->transfer == GI_TRANSFER_EVERYTHING)
        *cleanup = {arg->v_pointer, g_free, g_free};
    GIArgument value{};
    // Only the size of the type is copied: a guint16 from C may have just 2 valid bytes behind the
    // pointer, fewer than a GIArgument holds. The union's members share one start address, so the
    // bytes land where the tag's own field reads them.
    memcpy(&value, arg->v_pointer, static_cast<size_t>(type_info_size(cache->type_info.get())));
    return marshal_to_py_basic_type(&value, cache->type_tag);
}

bool from_py_utf8(InvokeState *, CallableCache *, ArgCache *cache, PyObject *object,
                  GIArgument *arg, MarshalCleanup *cleanup) {
    bool ok = marshal_from_py_basic_type(object, cache->type_tag, cache->transfer, arg, &cleanup->data);
    // Stays null for None or a failed conversion, and then there is nothing to release. Otherwise
    // the copy is freed after success only when C does not take it over, and after failure in each
    // case, since C never received it.
    if (cleanup->data) {
        cleanup->release_on_success = cache->transfer == GI_TRANSFER_NOTHING ? g_free : nullptr;
        cleanup->release_on_failure = g_free;
    }
    return ok;
}

PyObject *to_py_utf8(InvokeState *, CallableCache *, ArgCache *cache, GIArgument *arg,
                     MarshalCleanup *cleanup) {
    PyObject *result = marshal_to_py_basic_type(arg, cache->type_tag);
    // The Python string is a copy, so the C string can go whether or not the conversion worked;
    // invalid UTF-8 must not leak it.
    if (cache->transfer == GI_TRANSFER_EVERYTHING && arg->v_string)
        *cleanup = {arg->v_string, g_free, g_free};
    return result;
}

bool from_py_void(InvokeState *, CallableCache *, ArgCache *cache, PyObject *object,
                  GIArgument *arg, MarshalCleanup *) {
    if (cache->transfer != GI_TRANSFER_NOTHING)
        g_warning("arg_cache->transfer == GI_TRANSFER_NOTHING");
    // The null cleanup pointer keeps the address from being recorded as something to free: it
    // belongs to Python. Passing GI_TRANSFER_NOTHING avoids a second warning for the same
    // argument.
    return marshal_from_py_basic_type(object, GI_TYPE_TAG_VOID, GI_TRANSFER_NOTHING, arg, nullptr);
}

PyObject *to_py_void(InvokeState *, CallableCache *, ArgCache *cache, GIArgument *arg,
                     MarshalCleanup *) {
    // A pointer comes back as an integer address, with null as 0, and from_py_void accepts that
    // integer again. A void that is no pointer carries no value and gives None.
    if (cache->is_pointer)
        return PyLong_FromVoidPtr(arg->v_pointer);
    Py_RETURN_NONE;
}

void free_error(gpointer error) { g_error_free(static_cast<GError *>(error)); }

bool from_py_gerror(InvokeState *, CallableCache *, ArgCache *cache, PyObject *object,
                    GIArgument *arg, MarshalCleanup *cleanup) {
    if (object == Py_None) {
        arg->v_pointer = nullptr;
        return true;
    }
    GError *error = nullptr;
    if (!gerror_from_pyobject(object, &error))
        return false;
    // The GError was made for this call. With no transfer it is freed afterwards; otherwise C owns
    // it after success, and the binding frees it only on failure.
    arg->v_pointer = error;
    *cleanup = {error, cache->transfer == GI_TRANSFER_NOTHING ? free_error : nullptr, free_error};
    return true;
}

PyObject *to_py_gerror(InvokeState *, CallableCache *, ArgCache *cache, GIArgument *arg,
                       MarshalCleanup *) {
    auto *error = static_cast<GError *>(arg->v_pointer);
    if (!error)
        Py_RETURN_NONE;
    PyObject *result;
    {
        native::GilAcquire gil;
        result = gerror_to_exception_object(error);
    }
    // Freed here directly instead of through cleanup, and only after the exception object has read
    // it. This also runs when making that object failed, so the error is not lost.
    if (cache->transfer == GI_TRANSFER_EVERYTHING)
        g_error_free(error);
    return result;
}

}  // namespace

void set_basic_marshallers(ArgCache *cache) {
    // The basic pair serves numbers, booleans, GTypes and unichars. The tags singled out below
    // need ownership handling or, as with GI_TYPE_TAG_ERROR, are rejected by the basic functions.
    FromPyFunc from = from_py_basic;
    ToPyFunc to = to_py_basic;
    switch (cache->type_tag) {
    case GI_TYPE_TAG_VOID: from = from_py_void; to = to_py_void; break;
    case GI_TYPE_TAG_UTF8:
    case GI_TYPE_TAG_FILENAME: from = from_py_utf8; to = to_py_utf8; break;
    case GI_TYPE_TAG_ERROR: from = from_py_gerror; to = to_py_gerror; break;
    default: break;
    }
    // direction is a bit mask, so both slots may be filled. A direction that was not asked for
    // stays null, which argument_to_py_with_typeinfo checks before it calls.
    cache->from_py = (cache->direction & FROM_PYTHON) ? from : nullptr;
    cache->to_py = (cache->direction & TO_PYTHON) ? to : nullptr;
}

}  // namespace gi
