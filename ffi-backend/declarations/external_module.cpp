// Binding a compiled foreign-function module: its init function hands over
// the address of its static descriptor, and gets back a module holding an
// FFI over its tables and the Lib of its functions, with the exports table
// copied into the module's own slot array.
#include "declarations/declarations.h"

#include "native/module.h"
#include "native/pyref.h"

namespace ligo {

using native::PyRef;

namespace {

// The compiled module's static record (a binary interface).
struct ExternalModuleDescriptor {
    const char *module_name;
    intptr_t version;
    void **slots;
    const TypeContext *context;
};
static_assert(sizeof(ExternalModuleDescriptor) == 32);

constexpr intptr_t first_version = 0x2601;
constexpr intptr_t last_version = 0x28FF;
constexpr intptr_t last_version_of_25_slots = 0x2800;
constexpr int context_flag_extern_python = 0x1;

int slots_to_copy(const ExternalModuleDescriptor *d) {
    if (d->version > last_version_of_25_slots)
        return 28;
    return d->context->flags & context_flag_extern_python ? 26 : 25;
}

// ImportError naming both modules, caused by what went wrong in the include.
void include_failed(const char *module_name, const char *include) {
    PyObject *cause = PyErr_GetRaisedException();
    PyErr_Format(PyExc_ImportError, "while loading %.200s: failed to import ffi, lib from %.200s", module_name,
                 include);
    if (cause) {
        PyObject *exc = PyErr_GetRaisedException();
        PyException_SetContext(exc, Py_NewRef(cause));
        PyException_SetCause(exc, cause);
        PyErr_SetRaisedException(exc);
    }
}

int fetch_includes(TypeBuilder *b, const char *module_name) {
    const char *const *names = b->ctx.includes;
    Py_ssize_t n = 0;
    while (names[n])
        n++;
    b->included_ffis = PyTuple_New(n);
    b->included_libs = PyTuple_New(n);
    if (!b->included_ffis || !b->included_libs) {
        Py_CLEAR(b->included_ffis);
        Py_CLEAR(b->included_libs);
        return -1;
    }
    for (Py_ssize_t i = 0; i < n; i++) {
        PyRef module = PyRef::steal(PyImport_ImportModule(names[i]));
        PyObject *ffi = module ? PyObject_GetAttrString(module.get(), "ffi") : nullptr;
        PyObject *lib = ffi ? PyObject_GetAttrString(module.get(), "lib") : nullptr;
        PyTuple_SET_ITEM(b->included_ffis, i, ffi);
        PyTuple_SET_ITEM(b->included_libs, i, lib);
        if (!lib || !FFI_Check(ffi) || !Lib_Check(lib)) {
            include_failed(module_name, names[i]);
            Py_CLEAR(b->included_ffis);
            Py_CLEAR(b->included_libs);
            return -1;
        }
    }
    return 0;
}

int register_module(const char *name, PyObject *module, PyObject *lib) {
    PyObject *modules = PyImport_GetModuleDict();  // borrowed
    if (!modules)
        return -1;
    PyRef lib_name = PyRef::steal(PyUnicode_FromFormat("%s.lib", name));
    if (!lib_name || PyDict_SetItem(modules, lib_name.get(), lib) < 0)
        return -1;
    return PyDict_SetItemString(modules, name, module);
}

}  // namespace

PyObject *b_init_external_module(PyObject *, PyObject *arg) {
    auto *d = static_cast<ExternalModuleDescriptor *>(PyLong_AsVoidPtr(arg));
    if (!d) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_ValueError, "the address of a module descriptor cannot be NULL");
        return nullptr;
    }
    const char *name = d->module_name;
    if (static_cast<uintptr_t>(d->version - first_version) > static_cast<uintptr_t>(last_version - first_version)) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_ImportError,
                         "ligo extension module '%s' uses an unknown version tag %p. This module might need a "
                         "more recent version of ligo than the one currently installed, which is %s",
                         name, reinterpret_cast<void *>(d->version), "2.1.1");
        return nullptr;
    }
    memcpy(d->slots, c_api_slots, sizeof(void *) * slots_to_copy(d));
    // The module's definition lives as long as the process, as the module's
    // static tables do.
    auto *def = static_cast<PyModuleDef *>(PyMem_Malloc(sizeof(PyModuleDef)));
    if (!def)
        return PyErr_NoMemory();
    *def = PyModuleDef{PyModuleDef_HEAD_INIT, name, nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};
    PyRef module = PyRef::steal(PyModule_Create2(def, 1013));
    if (!module)
        return nullptr;
    FFIObj *ffi = ffi_new_object(&FFI_Type, false);
    if (!ffi)
        return nullptr;
    // The reference made here is never released: the tables' FFI lives as
    // long as the tables, and so does what they realize in place.
    ffi->ffi_static_ctx = 1;
    ffi->ffi_init_called = 1;
    ffi->ffi_builder.ctx = *d->context;
    if (native::add_object(module.get(), "ffi", PyRef::borrow(as_object(ffi))) < 0)
        return nullptr;
    PyRef libname = PyRef::steal(PyUnicode_FromString(name));
    PyRef lib = PyRef::steal(libname ? as_object(lib_new(&ffi->ffi_builder, as_object(ffi), libname.get(), nullptr, false))
                                     : nullptr);
    if (native::add_object(module.get(), "lib", PyRef::borrow(lib.get())) < 0)
        return nullptr;
    if (ffi->ffi_builder.ctx.includes && fetch_includes(&ffi->ffi_builder, name) < 0)
        return nullptr;
    if (register_module(name, module.get(), lib.get()) < 0)
        return nullptr;
    return module.release();
}

}  // namespace ligo
