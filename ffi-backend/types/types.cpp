// Primitive, void, pointer, array and enum types, and the size, alignment,
// name and offset queries over any type.
#include "backend.h"
#include "type_tables.h"

#include "native/pyref.h"

#include <complex>
#include <cstring>
#include <cwchar>
#include <algorithm>
#include <array>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>

#include "native/errors.h"

namespace ligo {

using native::PyRef;

namespace {

// One row per primitive C type. Besides its data, a row supplies an identity: its address is the
// one-word key under which its type sits in the unique-type cache, so the table must stay a single
// static array whose rows never move.
struct PrimitiveRow {
    const char *name;
    Py_ssize_t size;
    Py_ssize_t align;
    uint32_t flags;
};

// Casting -1 to wchar_t keeps it negative only where wchar_t is signed; elsewhere it wraps to the
// largest value and the extra bit stays off. ffi_type_for_row() reads that bit to choose between
// sign and zero extension.
constexpr uint32_t WCHAR_FLAGS =
    CT_CHAR_TYPE | (static_cast<wchar_t>(-1) < 0 ? uint32_t{CT_WCHAR_SIGNED} : uint32_t{0});

#define ROW(name, type, flags) {name, sizeof(type), alignof(type), flags}
// Sizes and alignments come from the compiler, so names whose width varies by platform, such as
// long or int_fast16_t, get the values of the build target. A row's position is also its index in
// live_rows and the number stored in rows_by_str; look-up by name does not depend on the order
// here.
constexpr PrimitiveRow primitive_rows[] = {
    ROW("char", char, CT_CHAR_TYPE),
    ROW("short", short, CT_INT_SIGNED),
    ROW("int", int, CT_INT_SIGNED),
    ROW("long", long, CT_INT_SIGNED),
    ROW("long long", long long, CT_INT_SIGNED),
    ROW("signed char", signed char, CT_INT_SIGNED),
    ROW("unsigned char", unsigned char, CT_INT_UNSIGNED),
    ROW("unsigned short", unsigned short, CT_INT_UNSIGNED),
    ROW("unsigned int", unsigned int, CT_INT_UNSIGNED),
    ROW("unsigned long", unsigned long, CT_INT_UNSIGNED),
    ROW("unsigned long long", unsigned long long, CT_INT_UNSIGNED),
    ROW("float", float, CT_FLOAT_TYPE),
    ROW("double", double, CT_FLOAT_TYPE),
    ROW("long double", long double, CT_FLOAT_TYPE | CT_EXTENDED_FLOAT),
    ROW("_ligo_float_complex_t", std::complex<float>, CT_COMPLEX_TYPE),
    ROW("_ligo_double_complex_t", std::complex<double>, CT_COMPLEX_TYPE),
    ROW("wchar_t", wchar_t, WCHAR_FLAGS),
    ROW("char16_t", char16_t, CT_CHAR_TYPE),
    ROW("char32_t", char32_t, CT_CHAR_TYPE),
    ROW("_Bool", bool, CT_INT_UNSIGNED | CT_BOOLEAN),
    ROW("int8_t", int8_t, CT_INT_SIGNED),
    ROW("uint8_t", uint8_t, CT_INT_UNSIGNED),
    ROW("int16_t", int16_t, CT_INT_SIGNED),
    ROW("uint16_t", uint16_t, CT_INT_UNSIGNED),
    ROW("int32_t", int32_t, CT_INT_SIGNED),
    ROW("uint32_t", uint32_t, CT_INT_UNSIGNED),
    ROW("int64_t", int64_t, CT_INT_SIGNED),
    ROW("uint64_t", uint64_t, CT_INT_UNSIGNED),
    ROW("int_least8_t", int_least8_t, CT_INT_SIGNED),
    ROW("uint_least8_t", uint_least8_t, CT_INT_UNSIGNED),
    ROW("int_least16_t", int_least16_t, CT_INT_SIGNED),
    ROW("uint_least16_t", uint_least16_t, CT_INT_UNSIGNED),
    ROW("int_least32_t", int_least32_t, CT_INT_SIGNED),
    ROW("uint_least32_t", uint_least32_t, CT_INT_UNSIGNED),
    ROW("int_least64_t", int_least64_t, CT_INT_SIGNED),
    ROW("uint_least64_t", uint_least64_t, CT_INT_UNSIGNED),
    ROW("int_fast8_t", int_fast8_t, CT_INT_SIGNED),
    ROW("uint_fast8_t", uint_fast8_t, CT_INT_UNSIGNED),
    ROW("int_fast16_t", int_fast16_t, CT_INT_SIGNED),
    ROW("uint_fast16_t", uint_fast16_t, CT_INT_UNSIGNED),
    ROW("int_fast32_t", int_fast32_t, CT_INT_SIGNED),
    ROW("uint_fast32_t", uint_fast32_t, CT_INT_UNSIGNED),
    ROW("int_fast64_t", int_fast64_t, CT_INT_SIGNED),
    ROW("uint_fast64_t", uint_fast64_t, CT_INT_UNSIGNED),
    ROW("intptr_t", intptr_t, CT_INT_SIGNED),
    ROW("uintptr_t", uintptr_t, CT_INT_UNSIGNED),
    ROW("intmax_t", intmax_t, CT_INT_SIGNED),
    ROW("uintmax_t", uintmax_t, CT_INT_UNSIGNED),
    ROW("ptrdiff_t", ptrdiff_t, CT_INT_SIGNED),
    ROW("size_t", size_t, CT_INT_UNSIGNED),
    ROW("ssize_t", Py_ssize_t, CT_INT_SIGNED),
};
#undef ROW

// The 51 names together with void as number 0 fill the numbers 0 to 51, the range
// primitive_type_by_number() accepts.
static_assert(sizeof(primitive_rows) / sizeof(primitive_rows[0]) == 51);
static_assert(sizeof(void *) == 8, "the unique keys and the pointer size assume 64 bits");
static_assert(alignof(void *) == 8);
static_assert(sizeof(std::complex<float>) == 2 * sizeof(float));
static_assert(sizeof(std::complex<double>) == 2 * sizeof(double));
static_assert(sizeof(long double) <= sizeof(InlineValue));

// The unique key of void: the address of this object, stable and distinct
// from any CType's.
const char void_token = 0;

// Returns one of libffi's static descriptors, so nothing here is owned or freed. A null result
// carries no exception: primitive_type_of_row() turns it into NotImplementedError, and does not
// call this for complex types.
ffi_type *ffi_type_for_row(const PrimitiveRow &row) {
    // Floating types are told apart by name because size is not enough: on some platforms long
    // double is exactly as wide as double, yet libffi has a descriptor for each.
    if (row.flags & CT_FLOAT_TYPE) {
        if (strcmp(row.name, "float") == 0)
            return &ffi_type_float;
        if (strcmp(row.name, "double") == 0)
            return &ffi_type_double;
        if (strcmp(row.name, "long double") == 0)
            return &ffi_type_longdouble;
        return nullptr;
    }
    // Plain char and wchar_t widen with the platform's own signedness: a
    // callee may rely on the caller having widened a narrow argument.
    bool is_signed = (row.flags & (CT_INT_SIGNED | CT_WCHAR_SIGNED)) != 0 ||
                     (std::string_view(row.name) == "char" && std::is_signed_v<char>);
    // Integers and characters need only width and signedness. "unsigned short" has size 2 and no
    // signed bit, giving uint16; a 4-byte signed wchar_t gives sint32; _Bool with size 1 gives
    // uint8.
    switch (row.size) {
    case 1: return is_signed ? &ffi_type_sint8 : &ffi_type_uint8;
    case 2: return is_signed ? &ffi_type_sint16 : &ffi_type_uint16;
    case 4: return is_signed ? &ffi_type_sint32 : &ffi_type_uint32;
    case 8: return is_signed ? &ffi_type_sint64 : &ffi_type_uint64;
    default: return nullptr;
    }
}

// The rows in name order, for a look-up that does not walk them all.
struct NamedRow {
    std::string_view name;
    const PrimitiveRow *row;
};

// Sorted during compilation, so look-ups need no start-up step and there is no initialisation
// order to respect. The entries point into primitive_rows rather than copying it, which keeps the
// row address usable as a cache key.
constexpr auto rows_by_name = [] {
    std::array<NamedRow, std::size(primitive_rows)> order{};
    for (size_t i = 0; i < order.size(); i++)
        order[i] = {primitive_rows[i].name, &primitive_rows[i]};
    std::sort(order.begin(), order.end(), [](const NamedRow &a, const NamedRow &b) { return a.name < b.name; });
    return order;
}();

const PrimitiveRow *find_primitive_row(std::string_view name) {
    // The binary search yields the first name not below the wanted one, which for an unknown name
    // is merely a neighbour. "flat" lands on "float", and the equality test below then turns it
    // into a null result.
    auto found = std::lower_bound(rows_by_name.begin(), rows_by_name.end(), name,
                                  [](const NamedRow &entry, std::string_view n) { return entry.name < n; });
    return found != rows_by_name.end() && found->name == name ? found->row : nullptr;
}

// Each row's live type, borrowed, as the unique-type cache holds it: a hit
// of new_primitive_type() is then the one dict look-up of its name. A type
// leaves its slot when it leaves that cache.
CTypeDescrObject *live_rows[std::size(primitive_rows)];

// The row a unique key of one word names, or -1 for a key of another type.
Py_ssize_t row_of_key(std::string_view key) {
    // Array keys are two words long and a type outside the cache has an empty key; both are turned
    // away here. A key of one word may still belong to void or to a pointer type, so the address
    // is tested next.
    if (key.size() != sizeof(void *))
        return -1;
    // The addresses are compared as integers because ordering pointers into unrelated objects is
    // not defined in C++. The key's bytes are copied out with memcpy since a string_view promises
    // no alignment.
    uintptr_t word, first = reinterpret_cast<uintptr_t>(&primitive_rows[0]);
    memcpy(&word, key.data(), sizeof word);
    // Only an address exactly at the start of a row counts. With 32-byte rows, first + 64 is row
    // 2, "int", while first + 40 leaves a remainder of 8 and is refused.
    if (word < first || word >= first + sizeof(primitive_rows) || (word - first) % sizeof(PrimitiveRow))
        return -1;
    return static_cast<Py_ssize_t>((word - first) / sizeof(PrimitiveRow));
}

// Tries the row's slot, then the unique-type cache, and builds the type only when both miss. The
// caller gets a new reference in each case, while the slot holds none: forget_primitive_type()
// must clear it before the type dies.
PyObject *primitive_type_of_row(const PrimitiveRow *row) {
    CTypeDescrObject *&live = live_rows[row - primitive_rows];
    if (live)
        return Py_NewRef(as_object(live));
    const void *key[1] = {row};
    UniqueMiss miss;
    if (PyObject *cached = find_unique_type(key, 1, &miss)) {
        live = as_ctype(cached);
        return cached;
    }
    // Complex types keep a null ct_ffi_info and are still created; for any other row a missing
    // descriptor is an error, raised before anything is allocated.
    ffi_type *ffi = nullptr;
    if (!(row->flags & CT_COMPLEX_TYPE)) {
        ffi = ffi_type_for_row(*row);
        if (!ffi)
            return PyErr_Format(PyExc_NotImplementedError,
                                "primitive type '%s' has size %d; the supported sizes are 1, 2, 4, 8",
                                row->name, static_cast<int>(row->size));
    }
    CTypeDescrObject *ct = ctypedescr_new_named(row->name, 1);
    if (!ct)
        return nullptr;
    ct->ct_bytesize = row->size;
    ct->ct_count_or_align = row->align;
    ct->ct_flags = row->flags;
    // Marks types whose every value fits in a C long. A signed or character type may be as wide as
    // long, but an unsigned one must be narrower: with an 8-byte long, int64_t and uint32_t
    // qualify and uint64_t does not.
    if (((row->flags & (CT_INT_SIGNED | CT_CHAR_TYPE)) && row->size <= static_cast<Py_ssize_t>(sizeof(long))) ||
        ((row->flags & CT_INT_UNSIGNED) && row->size < static_cast<Py_ssize_t>(sizeof(long))))
        ct->ct_flags |= CT_WITHIN_LONG;
    ct->ct_ffi_info = ffi;
    // The insertion takes over ct, on failure too, so there is no release here. It may hand back
    // an equal type entered in the meantime, which is why the slot is set from the result and not
    // from ct.
    PyObject *entered = insert_unique_type(ct, key, 1, miss);
    if (entered)
        live = as_ctype(entered);
    return entered;
}

// The primitive names as str -> their row's index, so that a str argument
// finds its row by its cached hash.
PyObject *rows_by_str = nullptr;

PyObject *primitive_type_named(std::string_view name) {
    const PrimitiveRow *row = find_primitive_row(name);
    if (!row) {
        // The KeyError carries the name as a str object. If that object cannot be made, the
        // exception from the attempt is left standing instead.
        PyRef key = PyRef::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
        if (key)
            PyErr_SetObject(PyExc_KeyError, key.get());
        return nullptr;
    }
    return primitive_type_of_row(row);
}

}  // namespace

// Types by primitive number, with void at 0. Unlike live_rows, these entries own a reference, so a
// type once fetched by number stays alive.
PyObject *primitive_cache[53];

PyObject *primitive_type_by_name(const char *name) { return primitive_type_named(name); }

// Has to run while ct still has its cache key: once the key is gone, unique_key() is empty, no row
// is found and the slot would be left pointing at a dead type. The comparison with ct protects a
// newer type that may already occupy the slot.
void forget_primitive_type(CTypeDescrObject *ct) {
    Py_ssize_t index = row_of_key(unique_key(ct));
    if (index >= 0 && live_rows[index] == ct)
        live_rows[index] = nullptr;
}

// Must succeed before b_new_primitive_type() is called, since that searches rows_by_str without
// testing it for null. Calling it again is harmless.
int init_primitive_names() {
    if (rows_by_str)
        return 0;
    PyRef rows = PyRef::steal(PyDict_New());
    if (!rows)
        return -1;
    for (size_t i = 0; i < std::size(primitive_rows); i++) {
        // Interned names let the dict match most literal arguments by identity, without comparing
        // characters.
        PyRef name = PyRef::steal(PyUnicode_InternFromString(primitive_rows[i].name));
        PyRef index = PyRef::steal(PyLong_FromSize_t(i));
        if (!name || !index || PyDict_SetItem(rows.get(), name.get(), index.get()) < 0)
            return -1;
    }
    // Published only when complete, so a failure halfway leaves the pointer null and a later call
    // starts afresh.
    rows_by_str = rows.release();
    return 0;
}

// Numbers 0 to 51 name types, and -1 to -3 are error codes standing in for a type, each with its
// own message. The result is a new reference.
PyObject *primitive_type_by_number(int num) {
    if (num >= 0 && num < 52 && primitive_cache[num])
        return Py_NewRef(primitive_cache[num]);
    PyObject *ct;
    if (num == 0)
        ct = build_void_type();
    else if (num > 0 && num < 52)
        ct = primitive_type_by_name(primitive_name(num));
    else if (num == -1)
        return PyErr_Format(ffi_error, "primitive integer type with an unexpected size (or not an integer type at all)");
    else if (num == -2)
        return PyErr_Format(ffi_error, "primitive floating-point type with an unexpected size (or not a float type at all)");
    else if (num == -3)
        return PyErr_Format(ffi_error, "primitive floating-point type is 'long double', not supported for now with the syntax 'typedef double... xxx;'");
    else
        return PyErr_Format(PyExc_NotImplementedError, "prim=%d", num);
    if (!ct)
        return nullptr;
    // Every error branch has returned by now, so num is a valid index. The cache takes a reference
    // of its own and the one from the builder goes to the caller.
    primitive_cache[num] = Py_NewRef(ct);
    return ct;
}

PyObject *build_void_type() {
    // Void has no row and no item type to be identified by, so a dedicated object's address serves
    // as its key.
    const void *key[1] = {&void_token};
    UniqueMiss miss;
    if (PyObject *cached = find_unique_type(key, 1, &miss))
        return cached;
    CTypeDescrObject *ct = ctypedescr_new_named("void", 1);
    if (!ct)
        return nullptr;
    ct->ct_flags = CT_VOID_TYPE | CT_IS_OPAQUE;
    return insert_unique_type(ct, key, 1, miss);
}

// The item's address is the whole key, so asking twice for a pointer to the same live type yields
// the same object, and pointer types can be compared by identity.
PyObject *build_pointer_type(CTypeDescrObject *item) {
    const void *key[1] = {item};
    UniqueMiss miss;
    if (PyObject *cached = find_unique_type(key, 1, &miss))
        return cached;
    using namespace std::string_view_literals;
    // C needs parentheses for a pointer to an array: "int[3]" becomes "int(*)[3]", whereas "int"
    // becomes "int *". The offset 2 puts the place for the next declarator right after the star,
    // which in the first form is inside the parentheses.
    std::string_view text = (item->ct_flags & CT_ARRAY_TYPE) ? "(*)"sv : " *"sv;
    CTypeDescrObject *ct = ctypedescr_new_on_top(item, text, 2, 1);
    if (!ct)
        return nullptr;
    ct->ct_bytesize = sizeof(void *);
    // This field is an alignment for primitives and structs and a length for arrays. A pointer has
    // neither, and ctype_alignment() answers for pointers without reading it.
    ct->ct_count_or_align = -1;
    ct->ct_flags = CT_DATA_POINTER;
    if (item->ct_flags & (CT_STRUCT | CT_UNION))
        ct->ct_flags |= CT_IS_PTR_TO_OWNED;
    if (item->ct_flags & CT_VOID_TYPE)
        ct->ct_flags |= CT_IS_VOID_PTR | CT_VOID_OR_CHAR_PTR;
    // The size test leaves out wchar_t, char16_t and char32_t, which share the character bit.
    // "signed char" and "unsigned char" are integers in the table and do not qualify either.
    if ((item->ct_flags & CT_CHAR_TYPE) && item->ct_bytesize == 1)
        ct->ct_flags |= CT_VOID_OR_CHAR_PTR;
    return insert_unique_type(ct, key, 1, miss);
}

// Takes the pointer-to-item type rather than the item itself, and keys the array on that pointer
// and the length. A negative length means an open array.
PyObject *build_array_type(CTypeDescrObject *ptrtype, Py_ssize_t length) {
    if (!(ptrtype->ct_flags & CT_DATA_POINTER))
        return PyErr_Format(PyExc_TypeError, "first arg must be a pointer ctype");
    // Folding all negative lengths into -1 gives open arrays of one item a single key; no real
    // length can collide with it.
    if (length < 0)
        length = -1;
    const void *key[2] = {ptrtype, reinterpret_cast<const void *>(length)};
    UniqueMiss miss;
    if (PyObject *cached = find_unique_type(key, 2, &miss))
        return cached;
    CTypeDescrObject *item = ptrtype->ct_item;
    // Opaque items and open arrays have a negative size, so only the outermost dimension can be
    // left open: an array of int[3] may be open, but an array of int[] is refused. A cache hit
    // skips this test because the type passed it when it was built.
    if (item->ct_bytesize < 0)
        return PyErr_Format(PyExc_ValueError, "array item of unknown size: '%s'", item->ct_name);
    // The longest text, a 19-digit length in brackets, takes 21 characters and a terminator.
    char text[32];
    int text_size;
    Py_ssize_t size;
    if (length < 0) {
        text_size = snprintf(text, sizeof text, "[]");
        size = -1;
    } else {
        text_size = snprintf(text, sizeof text, "[%zd]", length);
        // A length of 2^60 with 8-byte items would need 2^63 bytes, one more than Py_ssize_t
        // holds, and is rejected. Length 0 is allowed and gives size 0.
        if (__builtin_mul_overflow(length, item->ct_bytesize, &size))
            return PyErr_Format(PyExc_OverflowError, "array size would overflow a Py_ssize_t");
    }
    // Offset 0 keeps the insertion point ahead of the new brackets. Five items of "int[3]"
    // therefore read "int[5][3]", the outer dimension first, as C writes it.
    CTypeDescrObject *ct = ctypedescr_new_on_top(item, {text, static_cast<size_t>(text_size)}, 0, 2);
    if (!ct)
        return nullptr;
    // The owned reference keeps the pointer type alive, so its address, half of this array's key,
    // cannot be reused by another type while the array exists.
    ct->ct_stuff = Py_NewRef(as_object(ptrtype));
    ct->ct_bytesize = size;
    ct->ct_count_or_align = length;
    ct->ct_flags = CT_ARRAY_TYPE;
    return insert_unique_type(ct, key, 2, miss);
}

// An array is aligned as its item is, so the loop peels off dimensions: int[2][3] goes to int[3],
// then to int, whose alignment is the answer. Returns -1 with an exception set on failure.
Py_ssize_t ctype_alignment(CTypeDescrObject *ct) {
    for (;;) {
        uint32_t f = ct->ct_flags;
        // An opaque or unfinished struct fails this test, matches neither the pointer nor the
        // array case, and ends in the ValueError, as void does.
        if ((f & (CT_PRIMITIVE_ANY | CT_STRUCT | CT_UNION)) && !(f & CT_IS_OPAQUE) &&
            !ct->ct_not_completed)
            break;
        if (f & (CT_DATA_POINTER | CT_FUNCTIONPTR))
            return alignof(void *);
        if (f & CT_ARRAY_TYPE) {
            ct = ct->ct_item;
            continue;
        }
        PyErr_Format(PyExc_ValueError, "ctype '%s' is of unknown alignment", ct->ct_name);
        return -1;
    }
    // Pending fields are read in before the alignment is used, so an error in the struct's
    // definition surfaces here instead of an alignment being returned.
    if ((ct->ct_flags & (CT_STRUCT | CT_UNION)) && ct->ct_fields_pending) {
        if (force_lazy_struct(ct) < 0)
            return -1;
    }
    Py_ssize_t align = ct->ct_count_or_align;
    if (!is_power_of_two(align)) {
        PyErr_Format(PyExc_SystemError, "found for ctype '%s' bogus alignment '%d'", ct->ct_name,
                     static_cast<int>(align));
        return -1;
    }
    return align;
}

// ---- module functions ----

// The type constructors are called in loops (a parser, a type table): parsed
// by hand, with the argument parser's messages.

PyObject *b_new_primitive_type(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    constexpr native::PositionalParameters parameters{"new_primitive_type", 1, 1};
    if (!parameters.check(nargs, kwnames) || !native::str_argument(parameters.argument(0), args[0]))
        return nullptr;
    // The reference is borrowed and a miss returns null without an exception, so PyErr_Occurred()
    // is needed to tell an unknown name from a failed look-up. A name that is merely unknown goes
    // on to primitive_type_named() for its KeyError.
    PyObject *index = PyDict_GetItemWithError(rows_by_str, args[0]);
    if (index)
        return primitive_type_of_row(&primitive_rows[PyLong_AsSsize_t(index)]);
    if (PyErr_Occurred())
        return nullptr;
    Py_ssize_t size;
    const char *name = PyUnicode_AsUTF8AndSize(args[0], &size);
    if (!name)
        return nullptr;
    // Checked separately so that such a string raises ValueError, as the interpreter's "s" format
    // does, and not KeyError.
    if (memchr(name, 0, static_cast<size_t>(size)))
        return PyErr_Format(PyExc_ValueError, "embedded null character");
    return primitive_type_named({name, static_cast<size_t>(size)});
}

PyObject *b_new_pointer_type(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    constexpr native::PositionalParameters parameters{"new_pointer_type", 1, 1};
    CTypeDescrObject *item;
    // The argument count is verified first; only then may args[0] be read.
    if (!parameters.check(nargs, kwnames) || !(item = ctype_argument(parameters.argument(0), args[0])))
        return nullptr;
    return build_pointer_type(item);
}

PyObject *b_new_array_type(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    constexpr native::PositionalParameters parameters{"new_array_type", 2, 2};
    CTypeDescrObject *item;
    // Despite its name, item is the pointer type here; build_array_type() refuses anything else.
    if (!parameters.check(nargs, kwnames) || !(item = ctype_argument(parameters.argument(0), args[0])))
        return nullptr;
    Py_ssize_t length = -1;
    // None asks for an open array. An explicit negative number is rejected here because
    // build_array_type() would take it for an open one.
    if (args[1] != Py_None) {
        length = PyNumber_AsSsize_t(args[1], PyExc_OverflowError);
        // The conversion returns -1 both on error and for a genuine -1, so ValueError is set only
        // when no exception is pending.
        if (length < 0) {
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_ValueError, "negative array length");
            return nullptr;
        }
    }
    return build_array_type(item, length);
}

PyObject *b_new_void_type(PyObject *, PyObject *) { return build_void_type(); }

// Enum types stay outside the unique-type cache: two calls with identical arguments give two
// distinct types.
PyObject *b_new_enum_type(PyObject *, PyObject *args) {
    const char *ename;
    PyObject *enumerators, *values, *basetype_ob;
    if (!PyArg_ParseTuple(args, "sO!O!O!:new_enum_type", &ename, &PyTuple_Type, &enumerators,
                          &PyTuple_Type, &values, &CTypeDescr_Type, &basetype_ob))
        return nullptr;
    CTypeDescrObject *basetype = as_ctype(basetype_ob);
    Py_ssize_t n = PyTuple_GET_SIZE(enumerators);
    if (n != PyTuple_GET_SIZE(values))
        return PyErr_Format(PyExc_ValueError, "tuple args must have the same size");
    // Floating, character and complex bases are refused. _Bool passes, as its row carries the
    // unsigned bit.
    if (!(basetype->ct_flags & (CT_INT_SIGNED | CT_INT_UNSIGNED)))
        return PyErr_Format(PyExc_TypeError, "expected a primitive signed or unsigned base type");
    PyRef by_name = PyRef::steal(PyDict_New());
    PyRef by_value = PyRef::steal(PyDict_New());
    if (!by_name || !by_value)
        return nullptr;
    // Backwards, so that for a shared value the first name wins in the
    // value -> name dict.
    for (Py_ssize_t i = n; --i >= 0;) {
        PyObject *key = PyTuple_GET_ITEM(enumerators, i);
        PyObject *value = PyTuple_GET_ITEM(values, i);
        if (!PyUnicode_Check(key))
            return PyErr_Format(PyExc_TypeError, "enumerators must be a list of strings");
        // The conversion serves purely as a check that the base type accepts the value. The bytes
        // are dropped, and the dicts keep the original Python object.
        InlineValue scratch;
        if (convert_from_object(scratch.raw, basetype, value) < 0)
            return nullptr;
        if (PyDict_SetItem(by_name.get(), key, value) < 0 || PyDict_SetItem(by_value.get(), value, key) < 0)
            return nullptr;
    }
    // The order is fixed: name -> value first, value -> name second.
    PyRef stuff = PyRef::steal(PyTuple_Pack(2, by_name.get(), by_value.get()));
    if (!stuff)
        return nullptr;
    CTypeDescrObject *ct = ctypedescr_new_named(ename);
    if (!ct)
        return nullptr;
    ct->ct_stuff = stuff.release();
    ct->ct_ffi_info = basetype->ct_ffi_info;
    ct->ct_bytesize = basetype->ct_bytesize;
    ct->ct_count_or_align = basetype->ct_count_or_align;
    // Inheriting the base's flags along with its size and libffi descriptor makes the enum an
    // integer type to flag tests, including CT_WITHIN_LONG where the base has it.
    ct->ct_flags = basetype->ct_flags | CT_IS_ENUM;
    return as_object(ct);
}

PyObject *b_alignof(PyObject *, PyObject *arg) {
    if (!CType_Check(arg))
        return PyErr_Format(PyExc_TypeError, "expected a 'ctype' object");
    Py_ssize_t align = ctype_alignment(as_ctype(arg));
    if (align < 0)
        return nullptr;
    return PyLong_FromSsize_t(align);
}

PyObject *b_sizeof(PyObject *, PyObject *arg) {
    if (CData_Check(arg)) {
        CDataObj *cd = as_cdata(arg);
        CTypeDescrObject *ct = cd->c_type;
        // An open array type has no size of its own, so the length comes from the object: an int[]
        // holding 5 items of 4 bytes gives 20.
        if (ct->ct_flags & CT_ARRAY_TYPE)
            return PyLong_FromSsize_t(get_array_length(cd) * ct->ct_item->ct_bytesize);
        if (ct->ct_flags & (CT_STRUCT | CT_UNION)) {
            // A struct object may record its own byte size, which then takes precedence over the
            // type's. A negative result means none is recorded.
            Py_ssize_t stored = owned_var_length(cd);
            if (stored >= 0)
                return PyLong_FromSsize_t(stored);
        }
        return PyLong_FromSsize_t(ct->ct_bytesize);
    }
    if (CType_Check(arg)) {
        CTypeDescrObject *ct = as_ctype(arg);
        // Opaque structs and open arrays end here; for an open array, only an object can tell the
        // size.
        if (ct->ct_bytesize < 0)
            return PyErr_Format(PyExc_ValueError, "ctype '%s' is of unknown size", ct->ct_name);
        return PyLong_FromSsize_t(ct->ct_bytesize);
    }
    return PyErr_Format(PyExc_TypeError, "expected a 'cdata' or 'ctype' object");
}

PyObject *b_typeof(PyObject *, PyObject *arg) {
    if (!CData_Check(arg))
        return PyErr_Format(PyExc_TypeError, "expected a 'cdata' object");
    return Py_NewRef(as_object(as_cdata(arg)->c_type));
}

// Puts the replacement where a declarator's name would stand. For "int(*)[3]" the insertion index
// is 5, so "p" yields "int(*p)[3]".
PyObject *b_getcname(PyObject *, PyObject *args) {
    PyObject *ctob;
    const char *replacement;
    if (!PyArg_ParseTuple(args, "O!s:getcname", &CTypeDescr_Type, &ctob, &replacement))
        return nullptr;
    CTypeDescrObject *ct = as_ctype(ctob);
    // std::string can throw when memory runs out, and a C++ exception must not unwind through the
    // interpreter's C frames.
    return native::guarded([&]() -> PyObject * {
        std::string name(ct->ct_name);
        name.insert(static_cast<size_t>(ct->ct_name_insert), replacement);
        return PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), nullptr);
    });
}

// A str key selects a field and anything else is tried as an index. *ctp changes only on success,
// but *offset may already hold a wrapped product when the index overflows. The type handed back is
// borrowed.
int field_step(CTypeDescrObject **ctp, PyObject *key, bool following, Py_ssize_t *offset) {
    CTypeDescrObject *ct = *ctp;
    if (PyUnicode_Check(key)) {
        // Only the first step may go through a pointer. Further along, the pointer would have to
        // be loaded from memory, and no constant offset could describe that.
        if (!following && (ct->ct_flags & CT_DATA_POINTER))
            ct = ct->ct_item;
        if (!(ct->ct_flags & (CT_STRUCT | CT_UNION))) {
            PyErr_SetString(PyExc_TypeError, "with a field name argument, expected a struct or union ctype");
            return -1;
        }
        // Forcing comes before ct_stuff is read, because a lazy struct's field dict may not exist
        // until then. A result of 0 sets no exception, so the opaque message is added only if none
        // is pending.
        int r = force_lazy_struct(ct);
        if (r <= 0 || !ct->ct_stuff) {
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_TypeError, "struct/union is opaque");
            return -1;
        }
        PyObject *cf = PyDict_GetItemWithError(ct->ct_stuff, key);
        if (!cf) {
            if (!PyErr_Occurred())
                PyErr_SetObject(PyExc_KeyError, key);
            return -1;
        }
        auto *field = reinterpret_cast<CFieldObj *>(cf);
        // A bitfield has no byte address of its own. Both markers for other fields, BITSHIFT_PLAIN
        // and BITSHIFT_EMPTY_ARRAY, are negative and pass.
        if (field->fld_bitshift >= 0) {
            PyErr_SetString(PyExc_TypeError, "not supported for bitfields");
            return -1;
        }
        *ctp = field->fld_type;
        *offset = field->fld_offset;
        return 0;
    }
    Py_ssize_t index = PyNumber_AsSsize_t(key, PyExc_OverflowError);
    // -1 is a valid index, hence the second test. Whatever the conversion raised, even an
    // overflow, is replaced by this TypeError.
    if (index == -1 && PyErr_Occurred()) {
        PyErr_SetString(PyExc_TypeError, "field name or array index expected");
        return -1;
    }
    if (!(ct->ct_flags & (CT_ARRAY_TYPE | CT_DATA_POINTER)) || ct->ct_item->ct_bytesize < 0) {
        PyErr_SetString(PyExc_TypeError,
                        "with an integer argument, expected an array ctype or a pointer to non-opaque");
        return -1;
    }
    // This is plain pointer arithmetic, not tied to the array's length: on int[3], index 5 gives
    // 20 and index -2 gives -8.
    if (__builtin_mul_overflow(index, ct->ct_item->ct_bytesize, offset)) {
        PyErr_SetString(PyExc_OverflowError, "array offset would overflow a Py_ssize_t");
        return -1;
    }
    *ctp = ct->ct_item;
    return 0;
}

PyObject *b_typeoffsetof(PyObject *, PyObject *args) {
    PyObject *ctob, *fieldname;
    int following = 0;
    if (!PyArg_ParseTuple(args, "O!O|i:typeoffsetof", &CTypeDescr_Type, &ctob, &fieldname, &following))
        return nullptr;
    CTypeDescrObject *ct = as_ctype(ctob);
    Py_ssize_t offset;
    if (field_step(&ct, fieldname, following != 0, &offset) < 0)
        return nullptr;
    // "O" adds the reference the tuple needs to the borrowed type. A longer path takes one call
    // per step, with `following` set after the first and the offsets added up.
    return Py_BuildValue("(On)", as_object(ct), offset);
}

PyObject *b_get_common_types(PyObject *, PyObject *arg) {
    if (!PyDict_Check(arg))
        return PyErr_Format(PyExc_TypeError, "expected a dict, not %.200s", Py_TYPE(arg)->tp_name);
    // The values are C type names as text, not ctype objects. They go straight into the caller's
    // dict, replacing entries of the same name, and a failure on the second leaves the first in
    // place.
    static const char *const aliases[][2] = {{"FILE", "struct _IO_FILE"}, {"bool", "_Bool"}};
    for (const auto &alias : aliases) {
        PyRef value = PyRef::steal(PyUnicode_FromString(alias[1]));
        if (!value || PyDict_SetItemString(arg, alias[0], value.get()) < 0)
            return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace ligo
