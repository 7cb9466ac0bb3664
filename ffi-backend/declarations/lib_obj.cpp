// The Lib object: the namespace of a module's C functions, global variables
// and constants. A name is built from its global entry on first access and
// cached; a variable is cached as a proxy through which every read and write
// goes to C memory. Also the recognition of a Lib's built-in functions where
// a function pointer is wanted.
#include "declarations/declarations.h"
#include "calls/calls.h"
#include "cdata/cdata.h"
#include "types/types.h"

#include "native/errors.h"
#include "native/gil.h"
#include "native/methods.h"
#include "native/pyref.h"
#include "native/type.h"

#include <dlfcn.h>

#include <cstring>
#include <string>

namespace ligo {

using native::PyRef;

namespace {

// Depth 0 is the lookup made by an attribute access; each delegation to an included module adds
// one. The test is "depth > 100", so depth 100 may still delegate and depth 101 fails, which stops
// modules that include each other from recursing without end.
constexpr int max_include_depth = 100;

// Behind each built-in function a Lib makes; never freed.
struct LibFuncRecord {
    // Has to stay the first member: record_of() turns the function object's PyMethodDef pointer
    // straight back into a pointer to the whole record.
    PyMethodDef method_def;
    // The C function itself, as opposed to the Python-calling wrapper held in method_def. May be
    // null, in which case no function pointer can be made from the built-in.
    void *c_entry;
    // Null until builtin_func_as_cdata() first succeeds; from then on the record owns this
    // reference for the life of the process.
    PyObject *fnptr_cdata;
    int32_t func_type_index;
    // Runs on past the struct's end: the record is allocated with room for the whole text, and
    // method_def's doc pointer refers to it.
    char doc_text[1];
};

LibObj *as_lib(PyObject *ob) { return reinterpret_cast<LibObj *>(ob); }

// ---- the variable proxy ----

void glob_support_dealloc(FFIGlobSupportObj *gs) {
    Py_XDECREF(gs->gsp_name);
    Py_XDECREF(as_object(gs->gsp_type));
    PyObject_Free(gs);
}

// Takes its own reference to `ct`. The callers pass either a fixed `address` or an `address_fn`,
// with null for the other; glob_support_address() tells the two cases apart by whether the address
// is null.
PyObject *new_glob_support(const char *name, CTypeDescrObject *ct, void *address, void *(*address_fn)()) {
    // Made before the object is allocated, because PyObject_New leaves the fields uninitialized: a
    // failure after that point would hand glob_support_dealloc() garbage pointers to release.
    PyRef pyname = PyRef::steal(PyUnicode_FromString(name));
    if (!pyname)
        return nullptr;
    FFIGlobSupportObj *gs = PyObject_New(FFIGlobSupportObj, &FFIGlobSupport_Type);
    if (!gs)
        return nullptr;
    gs->gsp_name = pyname.release();
    gs->gsp_type = as_ctype(Py_NewRef(as_object(ct)));
    gs->gsp_address = address;
    gs->gsp_address_fn = address_fn;
    return as_object(gs);
}

// ---- building an attribute ----

PyObject *not_found(LibObj *lib, PyObject *name) {
    return PyErr_Format(PyExc_AttributeError,
                        "ligo library '%.200U' has no function, constant or global variable named '%.200U'",
                        lib->lib_libname, name);
}

// The argument types of the function at `fidx` of the tables, realized in
// place, as a list; NULL with the exception set.
PyObject *function_arguments(TypeBuilder *b, int64_t fidx) {
    PyRef args = PyRef::steal(PyList_New(0));
    if (!args)
        return nullptr;
    // The arguments follow the function's own word. With the end marker at fidx + 3, slots fidx +
    // 1 and fidx + 2 give a list of two types; with it at fidx + 1 the list is empty.
    for (int64_t j = fidx + 1;; j++) {
        OpWord w;
        if (!types_word(b, j, &w))
            return nullptr;
        // A realized slot is an argument; the end marker is never realized.
        if (!realized_slot(b, j) && op_of(w) == OP_FUNCTION_END)
            break;
        PyRef arg = PyRef::steal(as_object(realize_c_type_not_func(b, context_types(b), j)));
        if (!arg || PyList_Append(args.get(), arg.get()) < 0)
            return nullptr;
    }
    return args.release();
}

// The slot is in one of two states. Once realized it holds a tuple whose first item is the
// function pointer type, and item 1 of that type's ct_stuff is the result type. Before that it
// holds an OP_FUNCTION word whose argument is the index of the result type. Both paths return a
// new reference, and anything else is an error.
PyObject *function_result(TypeBuilder *b, int64_t fidx, const char *name) {
    if (PyObject *done = realized_slot(b, fidx)) {
        if (PyTuple_Check(done))
            return Py_NewRef(PyTuple_GET_ITEM(as_ctype(PyTuple_GET_ITEM(done, 0))->ct_stuff, 1));
    } else if (op_of(b->ctx.types[fidx]) == OP_FUNCTION) {
        return as_object(realize_c_type_not_func(b, context_types(b), arg_of(b->ctx.types[fidx])));
    }
    return PyErr_Format(ffi_error, "'%s' is not a function in the type table", name);
}

// Makes a built-in whose self is the Lib and whose module is the very lib_libname object.
// lib_of_builtin() recognizes the function by this pair, so neither may be replaced by an equal
// copy. Holding the Lib as self also keeps it alive while the function is in use.
PyObject *lib_build_cpython_func(LibObj *lib, const GlobalEntry *g, int flags) {
    TypeBuilder *b = lib->lib_builder;
    int64_t fidx = arg_of(g->type_op);
    OpWord w;
    // The word is not used further; the call is made for its failure result, before
    // function_result() indexes the type table directly with fidx.
    if (!types_word(b, fidx, &w))
        return nullptr;
    if (!g->address)
        return PyErr_Format(ffi_error, "function '%s' has no entry point in the type table", g->name);
    PyRef result = PyRef::steal(function_result(b, fidx, g->name));
    // A failed result type passes on as null arguments, so the single test below covers both
    // failures with the first exception still set.
    PyRef args = PyRef::steal(result ? function_arguments(b, fidx) : nullptr);
    if (!args)
        return nullptr;
    const char *libname = PyUnicode_AsUTF8(lib->lib_libname);
    if (!libname)
        return nullptr;
    std::string doc;
    // Appending to a std::string can throw, so the text is built inside guarded(). The lambda
    // gives 1 for a finished text and 0 when fb_build_name() fails; whatever is not positive ends
    // the build.
    int named = native::guarded([&] {
        if (!fb_build_name(doc, g->name, PySequence_Fast_ITEMS(args.get()), PyList_GET_SIZE(args.get()),
                           as_ctype(result.get()), false, nullptr))
            return 0;
        doc += ";\n\nLIGO C function from ";
        doc += libname;
        doc += ".lib";
        return 1;
    });
    if (named <= 0)
        return nullptr;
    // The terminating zero is already counted by doc_text[1] in sizeof: a text of 40 characters
    // needs 41 bytes, 40 from doc.size() and one from the struct.
    auto *record = static_cast<LibFuncRecord *>(PyMem_Malloc(sizeof(LibFuncRecord) + doc.size()));
    if (!record)
        return PyErr_NoMemory();
    memcpy(record->doc_text, doc.c_str(), doc.size() + 1);
    // The entry's address is the compiled module's wrapper, which takes the
    // Python arguments of this calling convention.
    record->method_def = {g->name, reinterpret_cast<PyCFunction>(g->address), flags, record->doc_text};
    record->c_entry = g->size_or_c_entry;
    record->fnptr_cdata = nullptr;
    record->func_type_index = static_cast<int32_t>(fidx);
    // CPython keeps the PyMethodDef pointer instead of copying the struct, so the record must live
    // at least as long as the function object.
    return PyCFunction_NewEx(&record->method_def, as_object(lib), lib->lib_libname);
}

// Returns a new reference to a type whose size is above zero. build_constant() depends on this,
// since it allocates exactly that many bytes for the getter to fill.
CTypeDescrObject *sized_constant_type(TypeBuilder *b, const GlobalEntry *g) {
    CTypeDescrObject *ct = realize_c_type_not_func(b, context_types(b), arg_of(g->type_op));
    if (ct && ct->ct_bytesize <= 0) {
        PyErr_Format(ffi_error, "constant '%s' is of type '%s', whose size is not known", g->name, ct->ct_name);
        Py_DECREF(ct);
        return nullptr;
    }
    return ct;
}

PyObject *build_constant(LibObj *lib, const GlobalEntry *g) {
    PyRef ct = PyRef::steal(as_object(sized_constant_type(lib->lib_builder, g)));
    if (!ct)
        return nullptr;
    CTypeDescrObject *type = as_ctype(ct.get());
    // Without a getter the constant is read directly from the loaded library's memory, and only an
    // OP_DLOPEN_CONST entry may do so.
    if (!g->address) {
        if (op_of(g->type_op) != OP_DLOPEN_CONST)
            return PyErr_Format(ffi_error, "constant '%s' has no getter in the type table", g->name);
        void *address = lib_dlsym(lib, g->name);
        return address ? convert_to_object(static_cast<char *>(address), type) : nullptr;
    }
    // Never freed: a struct or array constant's cdata points into it.
    char *buffer = static_cast<char *>(PyMem_Malloc(type->ct_bytesize));
    if (!buffer)
        return PyErr_NoMemory();
    // The getter writes the value into the buffer, so it must write no more than the ct_bytesize
    // bytes of the realized type.
    reinterpret_cast<void (*)(char *)>(g->address)(buffer);
    return convert_to_object(buffer, type);
}

PyObject *build_global(LibObj *lib, const GlobalEntry *g) {
    TypeBuilder *b = lib->lib_builder;
    PyRef ct = PyRef::steal(as_object(realize_c_type_not_func(b, context_types(b), arg_of(g->type_op))));
    if (!ct)
        return nullptr;
    Py_ssize_t size = as_ctype(ct.get())->ct_bytesize;
    // For a global variable this pointer-sized word carries the compiled size as a plain integer.
    // Zero means there is nothing to compare, and a declared type without a positive size is not
    // compared either. A declared size of 4 against a compiled 8 is refused, as access through the
    // proxy would use the wrong width.
    auto compiled = static_cast<Py_ssize_t>(reinterpret_cast<intptr_t>(g->size_or_c_entry));
    if (compiled != 0 && size > 0 && compiled != size)
        return PyErr_Format(ffi_error,
                            "global variable '%.200s' should be %zd bytes according to the cdef, but is actually %zd",
                            g->name, size, compiled);
    // Tables that carry an address are used as they are; otherwise the symbol is looked up by name
    // in the library.
    void *address = g->address ? g->address : lib_dlsym(lib, g->name);
    return address ? new_glob_support(g->name, as_ctype(ct.get()), address, nullptr) : nullptr;
}

// Stores the address function without calling it. It runs at each read or write, so a variable
// whose address differs between threads is found anew each time.
PyObject *build_global_fn(LibObj *lib, const GlobalEntry *g) {
    TypeBuilder *b = lib->lib_builder;
    if (!g->address)
        return PyErr_Format(ffi_error, "global variable '%s' has no address function in the type table", g->name);
    PyRef ct = PyRef::steal(as_object(realize_c_type_not_func(b, context_types(b), arg_of(g->type_op))));
    return ct ? new_glob_support(g->name, as_ctype(ct.get()), nullptr, reinterpret_cast<void *(*)()>(g->address))
              : nullptr;
}

PyObject *build_dl_func(LibObj *lib, const GlobalEntry *g) {
    void *address = lib_dlsym(lib, g->name);
    if (!address)
        return nullptr;
    TypeBuilder *b = lib->lib_builder;
    // A function type comes back as a tuple around its function pointer type, which is how it is
    // told from an ordinary type. The tuple owns the type, so `fn` must stay alive until the cdata
    // is made.
    PyRef fn = PyRef::steal(realize_type_or_function(b, context_types(b), arg_of(g->type_op)));
    if (!fn)
        return nullptr;
    if (!PyTuple_Check(fn.get()))
        return PyErr_Format(ffi_error, "'%s' is not a function in the type table", g->name);
    // The function keeps its Lib, and so the library, loaded: a Lib dropped
    // at once (ffi.dlopen(path).f) must not leave the pointer to unmapped code.
    return new_keeping_cdata(as_ctype(PyTuple_GET_ITEM(fn.get(), 0)), static_cast<char *>(address), as_object(lib));
}

PyObject *build_py_extern(LibObj *lib, const GlobalEntry *g) {
    TypeBuilder *b = lib->lib_builder;
    PyRef ct = PyRef::steal(as_object(realize_c_type_not_func(b, context_types(b), arg_of(g->type_op))));
    if (!ct)
        return nullptr;
    // The entry's fourth word is read as a value of this type: nothing but
    // a function pointer fits in it.
    if (!(as_ctype(ct.get())->ct_flags & CT_FUNCTIONPTR))
        return PyErr_Format(ffi_error, "extern \"Python\" function '%s' must have a function pointer type", g->name);
    // convert_to_object() reads a value from memory, so it gets the address of the table word, not
    // the word's content. The cast only removes const to fit the parameter type.
    return convert_to_object(reinterpret_cast<char *>(const_cast<void **>(&g->size_or_c_entry)), as_ctype(ct.get()));
}

// Returns a new reference, which lib_build_and_cache_attr() puts in the Lib's dict. For variables
// this is the proxy and not the current value; lib_getattro() does the reading.
PyObject *build_attr(LibObj *lib, int index) {
    TypeBuilder *b = lib->lib_builder;
    const GlobalEntry *g = &b->ctx.globals[index];
    int op = op_of(g->type_op);
    switch (op) {
    case OP_ENUM:
    case OP_INT_CONSTANT: return global_int_constant_value(b, index);
    case OP_BUILTIN_VARARGS: return lib_build_cpython_func(lib, g, METH_VARARGS);
    case OP_BUILTIN_NOARGS: return lib_build_cpython_func(lib, g, METH_NOARGS);
    case OP_BUILTIN_ONEARG: return lib_build_cpython_func(lib, g, METH_O);
    case OP_CONSTANT:
    case OP_DLOPEN_CONST: return build_constant(lib, g);
    case OP_GLOBAL: return build_global(lib, g);
    case OP_DL_FUNC: return build_dl_func(lib, g);
    case OP_GLOBAL_FN: return build_global_fn(lib, g);
    case OP_PY_EXTERN: return build_py_extern(lib, g);
    default: return PyErr_Format(PyExc_NotImplementedError, "in lib_build_attr: op=%d", op);
    }
}

// A name of an included module: from its Lib (cached there too), or, for
// tables without Libs, an integer constant of its FFI.
PyObject *build_from_includes(LibObj *lib, PyObject *name, const char *text, int depth) {
    TypeBuilder *b = lib->lib_builder;
    // The two tuples run in parallel: slot k of included_libs belongs to slot k of included_ffis.
    // The first include that has the name wins.
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(b->included_ffis); k++) {
        PyObject *other = PyTuple_GET_ITEM(b->included_libs, k);
        PyObject *x;
        if (other && Lib_Check(other)) {
            // lib_cached_attr() returns a borrowed reference, while this function hands out an
            // owned one. The depth passed on is above zero, so a name the included Lib lacks gives
            // null without an exception and the search goes on.
            x = Py_XNewRef(lib_cached_attr(as_lib(other), name, depth + 1));
        } else {
            x = ffi_fetch_int_constant(reinterpret_cast<FFIObj *>(PyTuple_GET_ITEM(b->included_ffis, k)), text,
                                       depth + 1);
        }
        // Null with an exception set is a real failure and ends the search; only null without one
        // moves on to the next include.
        if (x || PyErr_Occurred())
            return x;
    }
    return nullptr;
}

// ---- the type's slots ----

PyObject *lib_all(LibObj *lib, bool variables_too) {
    // Lists this module's own table only; names reached through includes do not appear, although
    // attribute access finds them.
    const TypeContext &ctx = lib->lib_builder->ctx;
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list)
        return nullptr;
    for (int i = 0; i < ctx.count_globals; i++) {
        int op = op_of(ctx.globals[i].type_op);
        // Left out of `__all__`: a star import binds each value once, so an imported variable
        // would no longer follow the C memory. dir() does list them.
        if (!variables_too && (op == OP_GLOBAL || op == OP_GLOBAL_FN))
            continue;
        PyRef s = PyRef::steal(PyUnicode_FromString(ctx.globals[i].name));
        if (!s || PyList_Append(list.get(), s.get()) < 0)
            return nullptr;
    }
    return list.release();
}

PyObject *lib_dict_of_all(LibObj *lib) {
    const TypeContext &ctx = lib->lib_builder->ctx;
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict)
        return nullptr;
    for (int i = 0; i < ctx.count_globals; i++) {
        PyRef name = PyRef::steal(PyUnicode_FromString(ctx.globals[i].name));
        // Builds and caches every name in the table, so one that cannot be built makes the whole
        // dict fail. Variables appear as their proxies, since this goes past the reading step of
        // lib_getattro().
        PyObject *x = name ? lib_cached_attr(lib, name.get(), 0) : nullptr;
        if (!x || PyDict_SetItem(dict.get(), name.get(), x) < 0)
            return nullptr;
    }
    return dict.release();
}

// The names a Lib answers when its tables do not have them.
PyObject *lib_special_attr(LibObj *lib, PyObject *name) {
    // Entered with the failed lookup's exception pending. Returning null for a name not handled
    // here leaves that exception for the caller to see.
    const char *s = PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
    if (!s)
        return nullptr;
    // Chosen first and called only after the pending exception is cleared. Answering `__class__`
    // with the module type makes isinstance(lib, types.ModuleType) true, although the object's
    // real type is Lib.
    PyObject *(*answer)(LibObj *) = nullptr;
    if (strcmp(s, "__all__") == 0)
        answer = [](LibObj *l) { return lib_all(l, false); };
    else if (strcmp(s, "__dict__") == 0)
        answer = lib_dict_of_all;
    else if (strcmp(s, "__class__") == 0)
        answer = [](LibObj *) { return Py_NewRef(as_object(&PyModule_Type)); };
    else if (strcmp(s, "__name__") == 0)
        answer = [](LibObj *l) { return PyUnicode_FromFormat("%U.lib", l->lib_libname); };
    else if (strcmp(s, "__loader__") == 0 || strcmp(s, "__spec__") == 0)
        answer = [](LibObj *) { return Py_NewRef(Py_None); };
    if (!answer)
        return nullptr;
    PyErr_Clear();
    return answer(lib);
}

// Replaces the generic lookup entirely, so methods of the type are not found through an instance;
// dir() still works because it looks up `__dir__` on the type.
PyObject *lib_getattro(LibObj *lib, PyObject *name) {
    PyObject *x = lib_cached_attr(lib, name, 0);
    if (!x)
        return lib_special_attr(lib, name);
    if (GlobSupport_Check(x)) {
        auto *gs = reinterpret_cast<FFIGlobSupportObj *>(x);
        char *address = glob_support_address(gs);
        return address ? convert_to_object(address, gs->gsp_type) : nullptr;
    }
    // `x` is borrowed from the Lib's dict, and the slot must return a reference of its own.
    return Py_NewRef(x);
}

int lib_setattro(LibObj *lib, PyObject *name, PyObject *value) {
    // The lookup comes first, so assigning or deleting an unknown name reports the missing name
    // instead of a refused write.
    PyObject *x = lib_cached_attr(lib, name, 0);
    if (!x)
        return -1;
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "C attribute cannot be deleted");
        return -1;
    }
    // Only variables have a proxy in the cache; functions and constants fall through to the error
    // below.
    if (GlobSupport_Check(x)) {
        auto *gs = reinterpret_cast<FFIGlobSupportObj *>(x);
        char *address = glob_support_address(gs);
        return address ? convert_from_object(address, gs->gsp_type, value) : -1;
    }
    const char *text = PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
    PyErr_Clear();
    PyErr_Format(PyExc_AttributeError, "cannot write to function or constant '%.200s'", text ? text : "?");
    return -1;
}

PyObject *lib_repr(LibObj *lib) { return PyUnicode_FromFormat("<Lib object for '%.200U'>", lib->lib_libname); }

PyObject *lib_dir(LibObj *lib) { return lib_all(lib, true); }

// lib_builder is absent because the Lib holds no reference to it, only a plain pointer.
int lib_traverse(LibObj *lib, visitproc visit, void *arg) {
    Py_VISIT(lib->lib_dict);
    Py_VISIT(lib->lib_libname);
    Py_VISIT(lib->lib_ffi);
    return 0;
}

void lib_dealloc(LibObj *lib) {
    // Must come before the fields are cleared, so that the collector cannot traverse a Lib that is
    // half torn down.
    PyObject_GC_UnTrack(lib);
    if (lib->lib_autoclose && lib->lib_dlhandle)
        dlclose(lib->lib_dlhandle);
    Py_CLEAR(lib->lib_dict);
    Py_CLEAR(lib->lib_libname);
    Py_CLEAR(lib->lib_ffi);
    PyObject_GC_Del(lib);
}

PyMethodDef lib_methods[] = {
    native::noargs<lib_dir>("__dir__", "The names of the library's functions, variables and constants."),
    native::end_of_methods,
};

}  // namespace

PyTypeObject Lib_Type = native::static_type({
    .tp_name = "_ligo_backend.Lib",
    .tp_basicsize = sizeof(LibObj),
    .tp_dealloc = native::with_self<lib_dealloc>,
    .tp_repr = native::with_self<lib_repr>,
    .tp_getattro = native::with_self<lib_getattro>,
    .tp_setattro = native::with_self<lib_setattro>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = native::with_self<lib_traverse>,
    .tp_methods = lib_methods,
    .tp_dictoffset = offsetof(LibObj, lib_dict),
});

PyTypeObject FFIGlobSupport_Type = native::static_type({
    .tp_name = "_ligo_backend.__FFIGlobSupport",
    .tp_basicsize = sizeof(FFIGlobSupportObj),
    .tp_dealloc = native::with_self<glob_support_dealloc>,
    .tp_getattro = PyObject_GenericGetAttr,
    .tp_flags = Py_TPFLAGS_DEFAULT,
});

// Takes new references to `ffi` and `libname`, but none for `builder`, which must outlive the Lib.
// With `autoclose`, the Lib closes `dlhandle` when it is deallocated; if this call fails the
// handle is not closed and remains the caller's.
LibObj *lib_new(TypeBuilder *builder, PyObject *ffi, PyObject *libname, void *dlhandle, bool autoclose) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict)
        return nullptr;
    LibObj *lib = PyObject_GC_New(LibObj, &Lib_Type);
    if (!lib)
        return nullptr;
    lib->lib_builder = builder;
    lib->lib_dict = dict.release();
    lib->lib_libname = Py_NewRef(libname);
    lib->lib_ffi = Py_NewRef(ffi);
    lib->lib_dlhandle = dlhandle;
    lib->lib_autoclose = autoclose;
    // Tracked only once every field is set, because PyObject_GC_New does not initialize them and
    // the collector may traverse the object from here on.
    PyObject_GC_Track(lib);
    return lib;
}

// Returns a borrowed reference. At depth 0 a null result comes with an exception set; deeper down,
// null without an exception tells build_from_includes() that this module lacks the name. The
// module's own table is searched before its includes.
PyObject *lib_build_and_cache_attr(LibObj *lib, PyObject *name, int depth) {
    const char *text = PyUnicode_AsUTF8(name);
    if (!text)
        return nullptr;
    TypeBuilder *b = lib->lib_builder;
    int i = search_by_name(b->ctx.globals, b->ctx.count_globals, text, strlen(text));
    PyRef x;
    if (i >= 0) {
        x = PyRef::steal(build_attr(lib, i));
        if (!x)
            return nullptr;
    } else if (b->included_ffis) {
        if (depth > max_include_depth)
            return PyErr_Format(PyExc_RuntimeError, "recursion overflow in ffi.include() delegations");
        x = PyRef::steal(build_from_includes(lib, name, text, depth));
        if (!x && PyErr_Occurred())
            return nullptr;
    }
    if (!x)
        return depth == 0 ? not_found(lib, name) : nullptr;
    // A name found through an include is stored here as well, so later accesses do not repeat the
    // delegation.
    if (PyDict_SetItem(lib->lib_dict, name, x.get()) < 0)
        return nullptr;
    return x.get();  // the dict holds it
}

// Returns a borrowed reference owned by the Lib's dict. The error check separates a missing key,
// which leads to a build, from a failed dict lookup, which is passed on.
PyObject *lib_cached_attr(LibObj *lib, PyObject *name, int depth) {
    PyObject *x = PyDict_GetItemWithError(lib->lib_dict, name);
    if (!x && !PyErr_Occurred())
        x = lib_build_and_cache_attr(lib, name, depth);
    return x;
}

LibObj *lib_of_builtin(PyObject *obj) {
    if (!PyCFunction_Check(obj))
        return nullptr;
    PyObject *self = PyCFunction_GET_SELF(obj);
    if (!self || !Lib_Check(self))
        return nullptr;
    LibObj *lib = as_lib(self);
    // Compared by identity, since lib_build_cpython_func() passed this same object. Self alone is
    // not enough: the type's own `__dir__`, bound to a Lib, is also a built-in with a Lib as self,
    // but no LibFuncRecord lies behind its method definition.
    return reinterpret_cast<PyCFunctionObject *>(obj)->m_module == lib->lib_libname ? lib : nullptr;
}

// Valid only for a function that lib_of_builtin() has accepted; any other built-in has a bare
// PyMethodDef here, and the fields after it would be read from unrelated memory.
static LibFuncRecord *record_of(PyObject *func) {
    return reinterpret_cast<LibFuncRecord *>(reinterpret_cast<PyCFunctionObject *>(func)->m_ml);
}

// `func` must be one of this Lib's built-ins, as its record is read without a check. Returns a new
// reference to the function pointer type.
PyObject *lib_builtin_type(LibObj *lib, PyObject *func) {
    TypeBuilder *b = lib->lib_builder;
    PyRef fn = PyRef::steal(realize_type_or_function(b, context_types(b), record_of(func)->func_type_index));
    if (!fn)
        return nullptr;
    if (!PyTuple_Check(fn.get()))
        return PyErr_Format(ffi_error, "the type of a Lib function is not a function type");
    return Py_NewRef(PyTuple_GET_ITEM(fn.get(), 0));
}

// Has four outcomes: null without an exception for an object that is no Lib function, null with
// one when the conversion fails, `obj` itself when there is no C entry, and otherwise the cached
// cdata. The result is borrowed, from the record or from the caller.
PyObject *builtin_func_as_cdata(PyObject *obj) {
    LibObj *lib = lib_of_builtin(obj);
    if (!lib)
        return nullptr;
    LibFuncRecord *record = record_of(obj);
    if (record->fnptr_cdata)
        return record->fnptr_cdata;
    if (!record->c_entry)
        return obj;
    PyRef fnptr = PyRef::steal(lib_builtin_type(lib, obj));
    if (!fnptr)
        return nullptr;
    // Points at the plain C function, not at the wrapper, so C code can call it with C arguments.
    // On failure the field stays null and the next call tries again.
    record->fnptr_cdata = new_simple_cdata(static_cast<char *>(record->c_entry), as_ctype(fnptr.get()));
    return record->fnptr_cdata;
}

// Gives 1 with `*address` set, 0 when the object offers no C address, and -1 with an exception
// set. `*address` is written only in the first case.
int builtin_func_address(PyObject *obj, char **address) {
    if (!PyCFunction_Check(obj))
        return 0;
    PyObject *fn = builtin_func_as_cdata(obj);
    if (!fn)
        return PyErr_Occurred() ? -1 : 0;
    // A function without a C entry comes back as itself and not as a cdata, which counts as no
    // address rather than as an error.
    if (!CData_Check(fn))
        return 0;
    *address = as_cdata(fn)->c_ptr;
    return 1;
}

char *glob_support_address(FFIGlobSupportObj *gs) {
    void *address = gs->gsp_address;
    // The address function is C code, so it runs with the GIL released. The thread's saved errno
    // is put back just before the call and saved right after it, inside the unlocked scope, so
    // that releasing and retaking the lock cannot disturb the value. The GIL is held again when
    // the scope ends, which the PyErr_Format() below needs.
    if (!address) {
        native::GilRelease unlocked;
        errno_restore_from_thread();
        address = gs->gsp_address_fn();
        errno_save_to_thread();
    }
    if (!address)
        PyErr_Format(ffi_error, "global variable '%U' is at address NULL", gs->gsp_name);
    return static_cast<char *>(address);
}

}  // namespace ligo
