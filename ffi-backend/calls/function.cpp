// Function types: their C names and the call descriptions that calls and
// callbacks hand to libffi.
#include "backend.h"

#include "native/errors.h"
#include "native/pyref.h"

#include <vector>

namespace ligo {

using native::PyRef;

namespace {

constexpr Py_ssize_t align_up(Py_ssize_t v, Py_ssize_t alignment) {
    return (v + alignment - 1) & ~(alignment - 1);
}

// What a struct descriptor stands for while the first pass only counts: the
// real records exist only in the second pass's block.
ffi_type counting_placeholder = {1, 1, FFI_TYPE_STRUCT, nullptr};

// The two passes over one signature. The first (no block) counts the bytes of
// the call description; the second lays it out in a block of that size. Both
// take the same pieces in the same order, so the second ends where the first
// counted.
class FuncBuilder {
public:
    FuncBuilder() = default;
    explicit FuncBuilder(char *block) : bufferp_(block) {}

    Py_ssize_t nb_bytes() const { return nb_bytes_; }
    ffi_type *result_type() const { return rtype_; }
    ffi_type **argument_types() const { return atypes_; }

    // The header, offsets and descriptors of the call description for these
    // arguments and result; -1 with an exception set.
    int build(PyObject *fargs, CTypeDescrObject *fresult);
    // libffi's descriptor of a CType, or NULL with an exception set.
    ffi_type *fill_type(CTypeDescrObject *ct, bool is_result);

private:
    bool counting() const { return bufferp_ == nullptr; }
    template <typename T>
    T *take(Py_ssize_t count) {
        Py_ssize_t n = count * static_cast<Py_ssize_t>(sizeof(T));
        // Several huge structs together can still pass the counter's range:
        // it stops at its maximum, which no allocation satisfies.
        if (__builtin_add_overflow(nb_bytes_, n, &nb_bytes_))
            nb_bytes_ = PY_SSIZE_T_MAX;
        if (counting())
            return nullptr;
        T *p = reinterpret_cast<T *>(bufferp_);
        bufferp_ += n;
        return p;
    }
    ffi_type *fill_struct(CTypeDescrObject *ct, const char *place);
    ffi_type *fill_rest(ffi_type *item, Py_ssize_t count);

    char *bufferp_ = nullptr;
    Py_ssize_t nb_bytes_ = 0;
    ffi_type *rtype_ = nullptr;
    ffi_type **atypes_ = nullptr;
};

const char api_mode_note[] =
    "if the function is 'API mode' and non-variadic (i.e. declared inside "
    "ffibuilder.cdef()+ffibuilder.set_source() and not taking a final '...' argument)";

// More items than a description could ever hold: arrays of empty structs
// multiply past any size, and a description takes a word per item.
constexpr Py_ssize_t too_many_items = PY_SSIZE_T_MAX / static_cast<Py_ssize_t>(sizeof(ffi_type *)) - 1;

// A struct larger than this travels in memory on every ABI libffi serves (the
// largest aggregate passed in registers is eight 16-byte floats, on ppc64le):
// libffi then reads its size and alignment, and its elements only for the
// offsets and floats of its first bytes.
constexpr Py_ssize_t register_bound = 128;
// In such a struct, how many items of a long array field are described one
// by one; one record of their size stands for the rest. More than an
// aggregate of floats may have members, so that none is taken for one.
constexpr Py_ssize_t items_described = 9;

// How many elements an array field of n items takes in the description.
Py_ssize_t described_elements(Py_ssize_t n, bool compact) {
    return compact && n > items_described ? items_described + 1 : n;
}

// The most bytes of structs one call passes by value: libffi copies them onto
// the calling thread's stack, which a bigger copy would run over.
constexpr Py_ssize_t by_value_limit = Py_ssize_t{1} << 20;

// An array field's total number of innermost items (nested arrays multiply)
// and that innermost type; 1 and the type itself for anything else.
// Counts past too_many_items give too_many_items.
Py_ssize_t flat_length(CTypeDescrObject *ct, CTypeDescrObject **inner) {
    Py_ssize_t n = 1;
    while (ct->ct_flags & CT_ARRAY_TYPE) {
        if (ct->ct_count_or_align <= 0)
            return ct->ct_count_or_align < 0 ? -1 : 0;
        if (__builtin_mul_overflow(n, ct->ct_count_or_align, &n) || n > too_many_items)
            n = too_many_items;
        ct = ct->ct_item;
    }
    *inner = ct;
    return n;
}

// Why libffi cannot take this struct by value, or NULL when it can.
const char *struct_refusal(CTypeDescrObject *ct) {
    if (ct->ct_layout_flags & CT_LAYOUT_FIXED)
        return "It is a struct declared with \"...;\", but the C calling convention may depend on "
               "the missing fields; or, it contains anonymous struct/unions";
    if (ct->ct_layout_flags & CT_LAYOUT_PACKED)
        return "It is a 'packed' structure, with a different layout than expected by libffi";
    for (auto *cf = static_cast<CFieldObj *>(ct->ct_ffi_info); cf; cf = cf->fld_next) {
        if (cf->fld_bitshift >= 0)
            return "It is a struct with bit fields, which libffi does not support";
        CTypeDescrObject *inner;
        if (flat_length(cf->fld_type, &inner) <= 0)
            return "It is a struct with a zero-length array, which libffi does not support";
    }
    return nullptr;
}

ffi_type *FuncBuilder::fill_struct(CTypeDescrObject *ct, const char *place) {
    if (force_lazy_struct(ct) < 0)
        return nullptr;
    if (const char *reason = struct_refusal(ct)) {
        PyErr_Format(PyExc_NotImplementedError,
                     "ctype '%s' not supported as %s.  %s.  Such structs are only supported as %s %s",
                     ct->ct_name, place, reason, place, api_mode_note);
        return nullptr;
    }
    // Arrays of a struct too large for registers are described compactly, so
    // that a description's size follows its fields, not its items.
    bool compact = ct->ct_bytesize > register_bound;
    Py_ssize_t nflat = 0, nfields = 0;
    for (auto *cf = static_cast<CFieldObj *>(ct->ct_ffi_info); cf; cf = cf->fld_next, nfields++) {
        CTypeDescrObject *inner;
        nflat += described_elements(flat_length(cf->fld_type, &inner), compact);
        if (nflat > too_many_items)
            nflat = too_many_items;
    }
    if (!ct->ct_stuff || nfields != PyDict_GET_SIZE(ct->ct_stuff))
        Py_FatalError("fb_fill_type: the field chain disagrees with the field dict");
    // Refused before any byte is counted: the description's size would not
    // fit the counter, let alone memory.
    if (nflat >= too_many_items) {
        PyErr_NoMemory();
        return nullptr;
    }
#if defined(__x86_64__)
    // A struct of a single long double comes back in the x87 register, as a
    // bare long double does, where libffi would expect it in memory from a
    // struct descriptor; passed, both go in memory alike.
    if (nflat == 1) {
        CTypeDescrObject *inner = nullptr;
        flat_length(static_cast<CFieldObj *>(ct->ct_ffi_info)->fld_type, &inner);
        if ((inner->ct_flags & CT_EXTENDED_FLOAT) && ct->ct_bytesize == sizeof(long double))
            return &ffi_type_longdouble;
    }
#endif
    ffi_type **elements = take<ffi_type *>(nflat + 1);
    Py_ssize_t k = 0;
    for (auto *cf = static_cast<CFieldObj *>(ct->ct_ffi_info); cf; cf = cf->fld_next) {
        CTypeDescrObject *inner = nullptr;
        Py_ssize_t n = flat_length(cf->fld_type, &inner);
        ffi_type *item = fill_type(inner, false);
        if (!item)
            return nullptr;
        Py_ssize_t one_by_one = n;
        if (described_elements(n, compact) != n)
            one_by_one = items_described;
        for (Py_ssize_t j = 0; j < one_by_one; j++, k++)
            if (elements)
                elements[k] = item;
        if (one_by_one < n) {
            ffi_type *rest = fill_rest(item, n - one_by_one);
            if (elements)
                elements[k] = rest;
            k++;
        }
    }
    ffi_type *record = take<ffi_type>(1);
    if (counting())
        return &counting_placeholder;
    elements[k] = nullptr;
    record->size = static_cast<size_t>(ct->ct_bytesize);
    record->alignment = static_cast<unsigned short>(ct->ct_count_or_align);
    record->type = FFI_TYPE_STRUCT;
    record->elements = elements;
    return record;
}

// The items of an array field past those described one by one: a record of
// their size and alignment whose one element is the item.
ffi_type *FuncBuilder::fill_rest(ffi_type *item, Py_ssize_t count) {
    ffi_type **elements = take<ffi_type *>(2);
    ffi_type *record = take<ffi_type>(1);
    if (counting())
        return &counting_placeholder;
    elements[0] = item;
    elements[1] = nullptr;
    record->size = item->size * static_cast<size_t>(count);
    record->alignment = item->alignment;
    record->type = FFI_TYPE_STRUCT;
    record->elements = elements;
    return record;
}

ffi_type *FuncBuilder::fill_type(CTypeDescrObject *ct, bool is_result) {
    const char *place = is_result ? "return value" : "argument";
    uint32_t f = ct->ct_flags;
    if (f & (CT_INT_SIGNED | CT_INT_UNSIGNED | CT_CHAR_TYPE | CT_FLOAT_TYPE))
        return static_cast<ffi_type *>(ct->ct_ffi_info);
    if (f & CT_POINTER_LIKE)
        return &ffi_type_pointer;
    if (is_result && (f & CT_VOID_TYPE))
        return &ffi_type_void;
    if (ct->ct_bytesize <= 0) {
        PyErr_Format(PyExc_TypeError, ct->ct_bytesize < 0 ? "ctype '%s' has incomplete type"
                                                          : "ctype '%s' has size 0",
                     ct->ct_name);
        return nullptr;
    }
    if (f & CT_STRUCT)
        return fill_struct(ct, place);
    if (f & CT_UNION) {
        PyErr_Format(PyExc_NotImplementedError,
                     "ctype '%s' not supported as %s by libffi.  Unions are only supported as %s %s",
                     ct->ct_name, place, place, api_mode_note);
        return nullptr;
    }
    PyErr_Format(PyExc_NotImplementedError, "ctype '%s' (size %zd) not supported as %s%s", ct->ct_name,
                 ct->ct_bytesize, place,
                 (f & CT_COMPLEX_TYPE)
                     ? " (the support for complex types inside libffi is mostly missing at this point, "
                       "so LIGO only supports complex types as arguments or return value in API-mode "
                       "functions)"
                     : "");
    return nullptr;
}

// An argument's type as a call passes it: an array decays to its pointer.
CTypeDescrObject *passed_type(PyObject *arg) {
    CTypeDescrObject *ct = as_ctype(arg);
    if (ct->ct_flags & CT_ARRAY_TYPE) {
        if (!ct->ct_stuff)
            Py_FatalError("fb_build: an array type without its pointer type");
        ct = as_ctype(ct->ct_stuff);
    }
    return ct;
}

int FuncBuilder::build(PyObject *fargs, CTypeDescrObject *fresult) {
    Py_ssize_t n = PyTuple_GET_SIZE(fargs);
    CallDescription *head = take<CallDescription>(1);
    Py_ssize_t *offsets = take<Py_ssize_t>(n);
    atypes_ = take<ffi_type *>(n);
    rtype_ = fill_type(fresult, true);
    if (!rtype_)
        return -1;
    Py_ssize_t end = 0;
    if (!counting()) {
        head->result_offset = align_up(align_up(n * 8, rtype_->alignment), 8);
        if (__builtin_add_overflow(head->result_offset,
                                   std::max<Py_ssize_t>(static_cast<Py_ssize_t>(rtype_->size), 8), &end)) {
            PyErr_NoMemory();
            return -1;
        }
    }
    Py_ssize_t by_value = 0;
    for (Py_ssize_t i = 0; i < n; i++) {
        CTypeDescrObject *argtype = passed_type(PyTuple_GET_ITEM(fargs, i));
        ffi_type *atype = fill_type(argtype, false);
        if (!atype)
            return -1;
        if (argtype->ct_flags & CT_STRUCT) {
            if (argtype->ct_bytesize > by_value_limit - by_value) {
                PyErr_Format(PyExc_NotImplementedError,
                             "ctype '%s' not supported as argument.  The structs a call passes by value "
                             "are copied onto the calling thread's stack, and more than %zd bytes of "
                             "them are refused",
                             argtype->ct_name, by_value_limit);
                return -1;
            }
            by_value += argtype->ct_bytesize;
        }
        if (counting())
            continue;
        atypes_[i] = atype;
        offsets[i] = align_up(align_up(end, atype->alignment), 8);
        end = offsets[i] + static_cast<Py_ssize_t>(atype->size);
    }
    if (!counting())
        head->buffer_size = align_up(end, 8);
    return 0;
}

// The unique-type key of a function type: the result, the abi and variadic
// flag, the argument count and each argument as passed.
std::vector<const void *> function_key(PyObject *fargs, CTypeDescrObject *fresult, int ellipsis, int fabi) {
    Py_ssize_t n = PyTuple_GET_SIZE(fargs);
    std::vector<const void *> key;
    key.reserve(static_cast<size_t>(n) + 3);
    key.push_back(fresult);
    key.push_back(reinterpret_cast<const void *>(static_cast<intptr_t>(fabi) * 2 + (ellipsis ? 1 : 0)));
    key.push_back(reinterpret_cast<const void *>(n));
    for (Py_ssize_t i = 0; i < n; i++)
        key.push_back(passed_type(PyTuple_GET_ITEM(fargs, i)));
    return key;
}

PyObject *refuse_result_type(CTypeDescrObject *fresult) {
    const char *format = "invalid result type: '%s'";
    if (fresult->ct_flags & CT_IS_OPAQUE)
        format = "result type '%s' is opaque";
    else if (fresult->ct_not_completed)
        format = "result type '%s' is not yet initialized";
    else if (fresult->ct_in_progress)
        format = "result type '%s' is under construction";
    return PyErr_Format(PyExc_TypeError, format, fresult->ct_name);
}

}  // namespace

bool fb_build_name(std::string &out, const char *text, PyObject *const *fargs, Py_ssize_t nargs,
                   CTypeDescrObject *fresult, bool ellipsis, int32_t *insert) {
    const char *name = fresult->ct_name;
    size_t p = static_cast<size_t>(fresult->ct_name_insert);
    out.assign(name, p);
    if (text[0] != '(' && p > 0 && name[p - 1] != '*')
        out += ' ';
    out += text;
    if (insert)
        *insert = static_cast<int32_t>(out.size() - 1);
    out += '(';
    for (Py_ssize_t i = 0; i < nargs; i++) {
        if (!CType_Check(fargs[i])) {
            PyErr_SetString(PyExc_TypeError, "expected a tuple of ctypes");
            return false;
        }
        if (i > 0)
            out += ", ";
        out += as_ctype(fargs[i])->ct_name;
    }
    if (ellipsis)
        out += nargs > 0 ? ", ..." : "...";
    out += ')';
    out += name + p;
    return true;
}

CallDescription *fb_prepare_cif(PyObject *fargs, CTypeDescrObject *fresult, int fabi) {
    FuncBuilder count;
    if (count.build(fargs, fresult) < 0)
        return nullptr;
    if (count.nb_bytes() == PY_SSIZE_T_MAX)
        return reinterpret_cast<CallDescription *>(PyErr_NoMemory());
    CallDescriptionRef desc = CallDescriptionRef::steal(
        static_cast<CallDescription *>(PyObject_Malloc(static_cast<size_t>(count.nb_bytes()))));
    if (!desc)
        return reinterpret_cast<CallDescription *>(PyErr_NoMemory());
    FuncBuilder fill(reinterpret_cast<char *>(desc.get()));
    if (fill.build(fargs, fresult) < 0)
        return nullptr;
    if (fill.nb_bytes() != count.nb_bytes())
        Py_FatalError("fb_prepare_cif: the description's fill ended off its count");
    if (ffi_prep_cif(&desc->cif, static_cast<ffi_abi>(fabi),
                     static_cast<unsigned>(PyTuple_GET_SIZE(fargs)), fill.result_type(),
                     fill.argument_types()) != FFI_OK)
        return static_cast<CallDescription *>(
            native::fail<void *>(PyExc_SystemError, "libffi failed to build this function type"));
    return desc.release();
}

PyObject *new_function_type(PyObject *fargs, CTypeDescrObject *fresult, int ellipsis, int fabi) {
    if ((fresult->ct_bytesize < 0 && !(fresult->ct_flags & CT_VOID_TYPE)) ||
        (fresult->ct_flags & CT_ARRAY_TYPE))
        return refuse_result_type(fresult);
    Py_ssize_t n = PyTuple_GET_SIZE(fargs);
    return native::guarded([&]() -> PyObject * {
        std::string name;
        int32_t insert;
        if (!fb_build_name(name, "(*)", PySequence_Fast_ITEMS(fargs), n, fresult, ellipsis != 0, &insert))
            return nullptr;
        std::vector<const void *> key = function_key(fargs, fresult, ellipsis, fabi);
        UniqueMiss miss;
        if (PyObject *cached = find_unique_type(key.data(), static_cast<int>(key.size()), &miss))
            return cached;
        CallDescriptionRef desc;
        if (!ellipsis) {
            desc = CallDescriptionRef::steal(fb_prepare_cif(fargs, fresult, fabi));
            if (!desc) {
                // Refused by libffi: the type exists, and calling it raises
                // the refusal again.
                if (!PyErr_ExceptionMatches(PyExc_NotImplementedError))
                    return nullptr;
                PyErr_Clear();
            }
        }
        PyRef stuff = PyRef::steal(PyTuple_New(n + 2));
        if (!stuff)
            return nullptr;
        PyTuple_SET_ITEM(stuff.get(), 0, PyLong_FromLong(fabi));
        if (!PyTuple_GET_ITEM(stuff.get(), 0))
            return nullptr;
        PyTuple_SET_ITEM(stuff.get(), 1, Py_NewRef(as_object(fresult)));
        for (Py_ssize_t i = 0; i < n; i++)
            PyTuple_SET_ITEM(stuff.get(), i + 2,
                             Py_NewRef(as_object(const_cast<void *>(key[static_cast<size_t>(i) + 3]))));
        CTypeDescrObject *ct = ctypedescr_new(static_cast<Py_ssize_t>(name.size()) + 1, static_cast<int>(key.size()));
        if (!ct)
            return nullptr;
        memcpy(ct->ct_name, name.c_str(), name.size() + 1);
        ct->ct_name_insert = insert;
        ct->ct_bytesize = sizeof(void *);
        ct->ct_flags = CT_FUNCTIONPTR;
        ct->ct_ffi_info = desc.release();
        ct->ct_stuff = stuff.release();
        return insert_unique_type(ct, key.data(), static_cast<int>(key.size()), miss);
    });
}

PyObject *b_new_function_type(PyObject *, PyObject *args) {
    PyObject *fargs, *fresult;
    int ellipsis = 0, fabi = FFI_DEFAULT_ABI;
    if (!PyArg_ParseTuple(args, "O!O!|ii:new_function_type", &PyTuple_Type, &fargs, &CTypeDescr_Type,
                          &fresult, &ellipsis, &fabi))
        return nullptr;
    return new_function_type(fargs, as_ctype(fresult), ellipsis, fabi);
}

}  // namespace ligo
