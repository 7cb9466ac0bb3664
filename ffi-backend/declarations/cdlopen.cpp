// Modules used without a C compiler: FFI.__init__ turns their tables, packed
// into byte strings of big-endian 32-bit words, into type tables, and
// FFI.dlopen and FFI.dlclose load and unload the library their Lib reads
// its symbols from.
//
// The byte strings come from Python code: every record is checked for its
// type and length here, and every index it holds is checked where it is
// used, so that a malformed table is an ffi.error and never a read or write
// outside the tables.
#include "declarations/declarations.h"
#include "calls/calls.h"

#include "native/errors.h"
#include "native/pyref.h"

#include <dlfcn.h>

#include <cstring>

namespace ligo {

using native::PyRef;

namespace {

// The value of an integer constant, placed after the global entries.
struct ConstantValue {
    uint64_t value;
    int flag;  // 1: the constant is <= 0
};

int32_t read_be32(const char *p) {
    auto *u = reinterpret_cast<const unsigned char *>(p);
    uint32_t v = (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
    return static_cast<int32_t>(v);
}

int abi_constant_getter(ConstantQuery *query) {
    const TypeContext *ctx = query->context;
    auto *values = reinterpret_cast<const ConstantValue *>(ctx->globals + ctx->count_globals);
    query->value = values[query->global_index].value;
    return values[query->global_index].flag;
}

// The data of a record of at least `min` bytes, or NULL with ffi.error.
const char *record(PyObject *ob, Py_ssize_t min, const char *what) {
    if (!PyBytes_CheckExact(ob)) {
        PyErr_Format(ffi_error, "%s record must be bytes, not %.200s", what, Py_TYPE(ob)->tp_name);
        return nullptr;
    }
    if (PyBytes_GET_SIZE(ob) < min) {
        PyErr_Format(ffi_error, "%s record of %zd bytes is too short (at least %zd expected)", what,
                     PyBytes_GET_SIZE(ob), min);
        return nullptr;
    }
    return PyBytes_AS_STRING(ob);
}

bool table_count(Py_ssize_t n, const char *what, int32_t *out) {
    if (n > INT32_MAX) {
        PyErr_Format(ffi_error, "the %s table is too long", what);
        return false;
    }
    *out = static_cast<int32_t>(n);
    return true;
}

int build_types(TypeBuilder *b, const char *data, Py_ssize_t len) {
    int32_t count;
    if (!table_count(len / 4, "type", &count))
        return -1;
    if (count == 0)
        return 0;
    auto *types = static_cast<OpWord *>(PyMem_Malloc(sizeof(OpWord) * count));
    auto *realized = static_cast<PyObject **>(PyMem_Calloc(count, sizeof(PyObject *)));
    if (!types || !realized) {
        PyMem_Free(types);
        PyMem_Free(realized);
        PyErr_NoMemory();
        return -1;
    }
    for (int32_t i = 0; i < count; i++)
        types[i] = read_be32(data + 4 * i);
    b->ctx.types = types;
    b->realized = realized;
    b->ctx.count_types = count;
    return 0;
}

int build_globals(TypeBuilder *b, PyObject *items) {
    Py_ssize_t n2 = PyTuple_GET_SIZE(items);
    if (n2 % 2) {
        PyErr_SetString(ffi_error, "the globals table must pair each name record with a value");
        return -1;
    }
    int32_t n;
    if (!table_count(n2 / 2, "global", &n))
        return -1;
    if (n == 0)
        return 0;
    void *block = PyMem_Calloc(n, sizeof(GlobalEntry) + sizeof(ConstantValue));
    if (!block) {
        PyErr_NoMemory();
        return -1;
    }
    auto *globals = static_cast<GlobalEntry *>(block);
    auto *values = reinterpret_cast<ConstantValue *>(globals + n);
    for (int32_t i = 0; i < n; i++) {
        const char *data = record(PyTuple_GET_ITEM(items, 2 * i), 4, "global");
        if (!data) {
            PyMem_Free(block);
            return -1;
        }
        GlobalEntry &g = globals[i];
        g.type_op = read_be32(data);
        g.name = data + 4;
        int op = op_of(g.type_op);
        if (op != OP_INT_CONSTANT && op != OP_ENUM)
            continue;
        PyObject *value = PyTuple_GET_ITEM(items, 2 * i + 1);
        unsigned long long v = PyLong_AsUnsignedLongLongMask(value);
        int flag = v == static_cast<unsigned long long>(-1) && PyErr_Occurred()
                       ? -1
                       : PyObject_RichCompareBool(value, Py_False, Py_LE);
        if (flag < 0) {
            PyMem_Free(block);
            return -1;
        }
        g.address = reinterpret_cast<void *>(abi_constant_getter);
        values[i] = {v, flag};
    }
    b->ctx.globals = globals;
    b->ctx.count_globals = n;
    return 0;
}

int build_field(FieldEntry *f, PyObject *ob) {
    const char *data = record(ob, 4, "field");
    if (!data)
        return -1;
    f->field_type_op = read_be32(data);
    f->field_offset = ~0ULL;
    if (op_of(f->field_type_op) == OP_SKIP) {
        f->field_size = ~0ULL;
        f->name = data + 4;
        return 0;
    }
    if (!record(ob, 8, "bit field"))
        return -1;
    f->field_size = static_cast<uint64_t>(static_cast<int64_t>(read_be32(data + 4)));
    f->name = data + 8;
    return 0;
}

int build_struct_unions(TypeBuilder *b, PyObject *items) {
    int32_t n, nfields;
    Py_ssize_t total = 0;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items); i++) {
        PyObject *t = PyTuple_GET_ITEM(items, i);
        if (!PyTuple_Check(t) || PyTuple_GET_SIZE(t) < 1) {
            PyErr_Format(ffi_error, "struct or union entry must be a non-empty tuple, not %.200s",
                         Py_TYPE(t)->tp_name);
            return -1;
        }
        total += PyTuple_GET_SIZE(t) - 1;
    }
    if (!table_count(PyTuple_GET_SIZE(items), "struct and union", &n) || !table_count(total, "field", &nfields))
        return -1;
    if (n == 0)
        return 0;
    void *block = PyMem_Calloc(1, sizeof(StructUnionEntry) * n + sizeof(FieldEntry) * nfields);
    if (!block) {
        PyErr_NoMemory();
        return -1;
    }
    auto *entries = static_cast<StructUnionEntry *>(block);
    auto *fields = reinterpret_cast<FieldEntry *>(entries + n);
    int32_t next_field = 0;
    for (int32_t i = 0; i < n; i++) {
        PyObject *t = PyTuple_GET_ITEM(items, i);
        const char *data = record(PyTuple_GET_ITEM(t, 0), 8, "struct or union");
        if (!data) {
            PyMem_Free(block);
            return -1;
        }
        StructUnionEntry &s = entries[i];
        s.type_index = read_be32(data);
        s.flags = read_be32(data + 4);
        s.name = data + 8;
        int32_t count = static_cast<int32_t>(PyTuple_GET_SIZE(t) - 1);
        if (s.flags & (SU_EXTERNAL | SU_OPAQUE)) {
            if (count > 0) {
                PyErr_Format(ffi_error, "'%.200s' is opaque or external but comes with fields", s.name);
                PyMem_Free(block);
                return -1;
            }
            s.size = -1;
            s.alignment = -1;
            s.first_field_index = -1;
            continue;
        }
        s.size = -2;
        s.alignment = -2;
        s.first_field_index = next_field;
        s.count_fields = count;
        for (int32_t k = 0; k < count; k++) {
            if (build_field(&fields[next_field++], PyTuple_GET_ITEM(t, k + 1)) < 0) {
                PyMem_Free(block);
                return -1;
            }
        }
    }
    b->ctx.struct_unions = entries;
    b->ctx.fields = fields;
    b->ctx.count_struct_unions = n;
    b->count_fields = nfields;
    return 0;
}

// A table of one record per item, each at least `min` bytes: the entries
// `fill` makes of them, in one block, or -1 with nothing kept.
template <typename Entry, typename Fill>
int build_records(PyObject *items, Py_ssize_t min, const char *what, const Entry **table, int32_t *count,
                  Fill fill) {
    int32_t n;
    if (!table_count(PyTuple_GET_SIZE(items), what, &n))
        return -1;
    if (n == 0)
        return 0;
    auto *entries = static_cast<Entry *>(PyMem_Calloc(n, sizeof(Entry)));
    if (!entries) {
        PyErr_NoMemory();
        return -1;
    }
    for (int32_t i = 0; i < n; i++) {
        PyObject *ob = PyTuple_GET_ITEM(items, i);
        const char *data = record(ob, min, what);
        if (!data) {
            PyMem_Free(entries);
            return -1;
        }
        entries[i] = fill(data, data + PyBytes_GET_SIZE(ob));
    }
    *table = entries;
    *count = n;
    return 0;
}

int build_enums(TypeBuilder *b, PyObject *items) {
    return build_records(items, 8, "enum", &b->ctx.enums, &b->ctx.count_enums, [](const char *data, const char *end) {
        auto *nul = static_cast<const char *>(memchr(data + 8, 0, static_cast<size_t>(end - (data + 8))));
        // Without an inner NUL there are no enumerators: the name ends at the
        // bytes' own terminator, which the empty list then shares.
        return EnumEntry{data + 8, read_be32(data), read_be32(data + 4), nul ? nul + 1 : end};
    });
}

int build_typenames(TypeBuilder *b, PyObject *items) {
    return build_records(items, 4, "typedef", &b->ctx.typenames, &b->ctx.count_typenames,
                         [](const char *data, const char *) { return TypenameEntry{data + 4, read_be32(data), 0}; });
}

int build_includes(TypeBuilder *b, PyObject *items) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items); i++) {
        PyObject *x = PyTuple_GET_ITEM(items, i);
        if (!FFI_Check(x)) {
            PyErr_Format(ffi_error, "included module must be an FFI, not %.200s", Py_TYPE(x)->tp_name);
            return -1;
        }
    }
    // The Libs of these FFIs are unknown here: their slots stay empty.
    PyObject *libs = PyTuple_New(PyTuple_GET_SIZE(items));
    if (!libs)
        return -1;
    b->included_ffis = Py_NewRef(items);
    b->included_libs = libs;
    return 0;
}

PyObject *empty_tuple() { return PyTuple_New(0); }

}  // namespace

int ffi_init(FFIObj *ffi, PyObject *args, PyObject *kwds) {
    static const char *names[] = {"module_name", "_version", "_types", "_globals", "_struct_unions",
                                  "_enums", "_typenames", "_includes", nullptr};
    const char *module_name = "?";
    Py_ssize_t version = -1;
    const char *types = nullptr;
    Py_ssize_t types_len = 0;
    PyObject *globals = nullptr, *struct_unions = nullptr, *enums = nullptr, *typenames = nullptr,
             *includes = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|sns#O!O!O!O!O!:FFI", names, &module_name,
                                     &version, &types, &types_len, &PyTuple_Type, &globals, &PyTuple_Type,
                                     &struct_unions, &PyTuple_Type, &enums, &PyTuple_Type, &typenames,
                                     &PyTuple_Type, &includes))
        return -1;
    if (ffi->ffi_init_called) {
        PyErr_SetString(PyExc_ValueError, "cannot call FFI.__init__() more than once");
        return -1;
    }
    ffi->ffi_init_called = 1;
    if (version == -1 && types_len == 0)
        return 0;
    if (version < 0x2601 || version > 0x28FF) {
        PyErr_Format(PyExc_ImportError, "ligo out-of-line Python module '%s' has unknown version %p", module_name,
                     reinterpret_cast<void *>(version));
        return -1;
    }
    TypeBuilder *b = &ffi->ffi_builder;
    PyRef none = PyRef::steal(empty_tuple());
    if (!none)
        return -1;
    auto or_empty = [&](PyObject *t) { return t ? t : none.get(); };
    // The names of every entry point into these bytes objects: they live
    // as long as the tables.
    if (build_types(b, types, types_len) < 0 || build_globals(b, or_empty(globals)) < 0 ||
        build_struct_unions(b, or_empty(struct_unions)) < 0 || build_enums(b, or_empty(enums)) < 0 ||
        build_typenames(b, or_empty(typenames)) < 0 || (includes && build_includes(b, includes) < 0) ||
        !(b->keepalive_args = PyTuple_Pack(4, or_empty(globals), or_empty(struct_unions), or_empty(enums),
                                           or_empty(typenames)))) {
        // A refused table set is dropped whole: the FFI outlives a failed
        // __init__ (made with __new__ first, or by a subclass), and the
        // tables built so far point into records nothing else keeps.
        builder_release_tables(b);
        Py_CLEAR(b->included_ffis);
        Py_CLEAR(b->included_libs);
        return -1;
    }
    // Texts looked up before the tables came were read without them: a
    // typedef of these tables may now name another type.
    PyDict_Clear(b->type_cache);
    return 0;
}

PyObject *ffi_dlopen(FFIObj *ffi, PyObject *args) {
    OpenedLibrary opened;
    // -1 when it threw, as 0 when it failed: either way the error is set.
    if (native::guarded([&] { return b_do_dlopen(args, opened) ? 1 : 0; }) <= 0)
        return nullptr;
    PyRef name = PyRef::steal(PyUnicode_DecodeUTF8(opened.name.data(), static_cast<Py_ssize_t>(opened.name.size()),
                                                   "replace"));
    LibObj *lib = name ? lib_new(&ffi->ffi_builder, as_object(ffi), name.get(), opened.handle, opened.close_on_free)
                       : nullptr;
    if (!lib && opened.close_on_free)
        dlclose(opened.handle);
    return as_object(lib);
}

PyObject *ffi_dlclose(FFIObj *, PyObject *args) {
    PyObject *ob;
    if (!PyArg_ParseTuple(args, "O!:dlclose", &Lib_Type, &ob))
        return nullptr;
    LibObj *lib = reinterpret_cast<LibObj *>(ob);
    void *handle = lib->lib_dlhandle;
    if (!handle)
        Py_RETURN_NONE;
    // Later look-ups go back to the library and find it closed.
    lib->lib_dlhandle = nullptr;
    PyDict_Clear(lib->lib_dict);
    if (dlclose(handle) != 0) {
        const char *why = dlerror();
        return PyErr_Format(ffi_error, "closing library '%U': %s", lib->lib_libname, why ? why : "unknown error");
    }
    Py_RETURN_NONE;
}

void *lib_dlsym(LibObj *lib, const char *name) {
    if (!lib->lib_dlhandle) {
        PyErr_Format(ffi_error, "library '%U' has been closed", lib->lib_libname);
        return nullptr;
    }
    dlerror();
    void *address = dlsym(lib->lib_dlhandle, name);
    if (!address) {
        const char *why = dlerror();
        PyErr_Format(ffi_error, "symbol '%s' not found in library '%U': %s", name, lib->lib_libname,
                     why ? why : "its address is NULL");
    }
    return address;
}

}  // namespace ligo
