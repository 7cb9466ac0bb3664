// Libraries opened through the dynamic loader, and the functions and global
// variables found in them by name.
#include "calls/calls.h"
#include "cdata/cdata.h"
#include "types/types.h"

#include "native/errors.h"
#include "native/methods.h"
#include "native/pyref.h"
#include "native/type.h"

#include <dlfcn.h>

#include <cstdlib>

namespace ligo {

using native::PyRef;

namespace {

// A library object as Python sees it. A non-NULL handle means open; after close_lib() the object
// stays valid, and its name still serves error messages and the repr.
struct CLibraryObj {
    PyObject_HEAD
    void *cl_handle;  // NULL once closed
    char *cl_name;    // owned, from malloc
    // Nonzero for a handle that dlopen() returned here, 0 for one the caller passed in as a 'void
    // *'. Deallocation alone reads it; an explicit close_lib() closes either kind.
    int cl_close_on_free;
};

// The loader's text for the last failure of this thread.
const char *loader_error() {
    // dlerror() also clears the message it returns, so this can be asked once per failure; a
    // second call would give the fallback text.
    const char *text = dlerror();
    return text ? text : "unknown error";
}

// The symbol's address (NULL when the loader has none), or false with
// ValueError for a closed library. The loader's error state is cleared right
// before: it is per thread, and may hold an older failure.
bool find_symbol(CLibraryObj *lib, const char *name, void **address) {
    if (!lib->cl_handle) {
        PyErr_Format(PyExc_ValueError, "library '%s' has already been closed", lib->cl_name);
        return false;
    }
    dlerror();
    *address = dlsym(lib->cl_handle, name);
    // True even when the address is NULL: each caller raises its own exception type for a missing
    // symbol.
    return true;
}

PyObject *load_function(CLibraryObj *lib, PyObject *args) {
    PyObject *ctob;
    const char *name;
    void *address;
    if (!PyArg_ParseTuple(args, "O!s:load_function", &CTypeDescr_Type, &ctob, &name))
        return nullptr;
    CTypeDescrObject *ct = as_ctype(ctob);
    // The type is checked only while the library is open, so that a closed one gets
    // find_symbol()'s ValueError whatever type was asked for.
    if (lib->cl_handle && !(ct->ct_flags & (CT_FUNCTIONPTR | CT_DATA_POINTER | CT_ARRAY_TYPE)))
        return PyErr_Format(PyExc_TypeError, "function or pointer or array cdata expected, got '%s'",
                            ct->ct_name);
    if (!find_symbol(lib, name, &address))
        return nullptr;
    if (!address)
        return PyErr_Format(PyExc_AttributeError, "function/symbol '%s' not found in library '%s': %s",
                            name, lib->cl_name, loader_error());
    // An array type without a length, such as int[], becomes its pointer type from ct_stuff, while
    // int[5] stays an array.
    if ((ct->ct_flags & CT_ARRAY_TYPE) && ct->ct_count_or_align < 0)
        ct = as_ctype(ct->ct_stuff);
    // What was found keeps the library open, so that a function of a library
    // object that is then dropped stays callable; close_lib() still closes.
    return new_keeping_cdata(ct, static_cast<char *>(address), as_object(lib));
}

// Converts the variable's current memory to a Python object at each call. The loader supplies only
// an address, so the given ctype must match the variable's real type.
PyObject *read_variable(CLibraryObj *lib, PyObject *args) {
    PyObject *ctob;
    const char *name;
    void *address;
    if (!PyArg_ParseTuple(args, "O!s:read_variable", &CTypeDescr_Type, &ctob, &name) ||
        !find_symbol(lib, name, &address))
        return nullptr;
    if (!address) {
        // A symbol the loader resolves to address 0 exists, but has no value
        // to read: it is not found either.
        const char *text = dlerror();
        return PyErr_Format(PyExc_KeyError, "variable '%s' not found in library '%s': %s", name,
                            lib->cl_name, text ? text : "symbol resolves to NULL");
    }
    return convert_to_object(static_cast<char *>(address), as_ctype(ctob));
}

// Converts the value straight into the library's own memory, under the same condition on the ctype
// as read_variable().
PyObject *write_variable(CLibraryObj *lib, PyObject *args) {
    PyObject *ctob, *value;
    const char *name;
    void *address;
    if (!PyArg_ParseTuple(args, "O!sO:write_variable", &CTypeDescr_Type, &ctob, &name, &value) ||
        !find_symbol(lib, name, &address))
        return nullptr;
    if (!address)
        return PyErr_Format(PyExc_KeyError, "variable '%s' not found in library '%s': %s", name,
                            lib->cl_name, loader_error());
    if (convert_from_object(static_cast<char *>(address), as_ctype(ctob), value) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// Closing again does nothing. Addresses already handed out by load_function() are not tracked, so
// they must not be used once the loader has unmapped the library.
PyObject *close_lib(CLibraryObj *lib) {
    if (lib->cl_handle) {
        dlclose(lib->cl_handle);
        // The NULL makes later look-ups raise ValueError and keeps clibrary_dealloc() from closing
        // the handle a second time.
        lib->cl_handle = nullptr;
    }
    Py_RETURN_NONE;
}

void clibrary_dealloc(CLibraryObj *lib) {
    if (lib->cl_handle && lib->cl_close_on_free)
        dlclose(lib->cl_handle);
    free(lib->cl_name);
    PyObject_Free(lib);
}

PyObject *clibrary_repr(CLibraryObj *lib) { return PyUnicode_FromFormat("<clibrary '%s'>", lib->cl_name); }

PyMethodDef clibrary_methods[] = {
    native::varargs<load_function>("load_function"),
    native::varargs<read_variable>("read_variable"),
    native::varargs<write_variable>("write_variable"),
    native::noargs<close_lib>("close_lib"),
    native::end_of_methods,
};

}  // namespace

PyTypeObject CLibrary_Type = native::static_type({
    .tp_name = "_ligo_backend.CLibrary",
    .tp_basicsize = sizeof(CLibraryObj),
    .tp_dealloc = native::with_self<clibrary_dealloc>,
    .tp_repr = native::with_self<clibrary_repr>,
    .tp_getattro = PyObject_GenericGetAttr,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_methods = clibrary_methods,
});

// Takes None or no argument, a 'void *' cdata, or a file name, each with optional flags. On false
// an exception is set and there is no handle for the caller to close.
bool b_do_dlopen(PyObject *args, OpenedLibrary &out) {
    PyObject *first = PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0) : Py_None;
    int flags = 0;
    if (first == Py_None) {
        PyObject *ignored;
        if (!PyArg_ParseTuple(args, "|Oi:load_library", &ignored, &flags))
            return false;
        out.name = "<None>";
    } else if (CData_Check(first)) {
        PyObject *ignored;
        // The flags are parsed here only to validate the arguments: the handle is already open, so
        // they have no effect.
        if (!PyArg_ParseTuple(args, "O|i:load_library", &ignored, &flags))
            return false;
        CDataObj *cd = as_cdata(first);
        if (!(cd->c_type->ct_flags & CT_IS_VOID_PTR)) {
            PyErr_Format(PyExc_TypeError, "dlopen() takes a file name or 'void *' handle, not '%s'",
                         cd->c_type->ct_name);
            return false;
        }
        if (!cd->c_ptr) {
            PyErr_SetString(PyExc_RuntimeError, "cannot call dlopen(NULL)");
            return false;
        }
        // Room enough for a 64-bit pointer: "0x", 16 hex digits and the terminator take 19 bytes.
        char text[32];
        snprintf(text, sizeof text, "%p", static_cast<void *>(cd->c_ptr));
        out.name = text;
        out.handle = cd->c_ptr;
        // The handle still belongs to whoever opened it, so dropping the library object must not
        // close it.
        out.close_on_free = false;
        return true;
    }
    PyRef encoded;
    if (first != Py_None) {
        PyObject *path;
        // The converter returns a new bytes object in the file system's encoding, which must
        // outlive the dlopen() call below.
        if (!PyArg_ParseTuple(args, "O&|i:load_library", PyUnicode_FSConverter, &path, &flags))
            return false;
        encoded = PyRef::steal(path);
        const char *text = PyUnicode_AsUTF8(first);  // a str alone has a printable text
        if (!text)
            return false;
        out.name = text;
    }
    // dlopen() requires one of the two binding modes: flags of 0 become RTLD_NOW, and RTLD_GLOBAL
    // alone becomes RTLD_GLOBAL | RTLD_NOW.
    if (!(flags & (RTLD_NOW | RTLD_LAZY)))
        flags |= RTLD_NOW;
    // With None there is no encoded path, and dlopen(NULL) opens the main program with the symbols
    // global to it.
    void *handle = dlopen(encoded ? PyBytes_AS_STRING(encoded.get()) : nullptr, flags);
    if (!handle) {
        PyErr_Format(PyExc_OSError, "cannot load library '%s': %s", out.name.c_str(), loader_error());
        return false;
    }
    out.handle = handle;
    out.close_on_free = true;
    return true;
}

PyObject *b_load_library(PyObject *, PyObject *args) {
    return native::guarded([&]() -> PyObject * {
        OpenedLibrary opened;
        if (!b_do_dlopen(args, opened))
            return nullptr;
        char *name = strdup(opened.name.c_str());
        CLibraryObj *lib = name ? PyObject_New(CLibraryObj, &CLibrary_Type) : nullptr;
        // Either allocation may have failed; free() accepts the NULL of a failed strdup(). The
        // handle is closed only if it was opened here.
        if (!lib) {
            free(name);
            if (opened.close_on_free)
                dlclose(opened.handle);
            return PyErr_NoMemory();
        }
        // PyObject_New() leaves these fields uninitialized, and clibrary_dealloc() reads them all,
        // so they are set before the object can be released.
        lib->cl_handle = opened.handle;
        lib->cl_name = name;
        lib->cl_close_on_free = opened.close_on_free;
        return as_object(lib);
    });
}

}  // namespace ligo
