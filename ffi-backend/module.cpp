// The backend module: its function table, its initialisation and the
// process-wide objects that initialisation makes once.
#include "calls/calls.h"
#include "cdata/cdata.h"
#include "declarations/declarations.h"
#include "types/types.h"

#include "native/compat/python.h"
#include "native/methods.h"
#include "native/module.h"
#include "native/pyref.h"

#include <dlfcn.h>

#include <cstring>

namespace ligo {

using native::PyRef;

// Builds the backend's extension module when the interpreter imports it. PyInit__ligo_backend
// hands over to init_backend, which checks the interpreter, prepares the handle registry and
// primitive names, creates the module object, and then fills it with types, constants and prebuilt
// objects. The order matters: add_types readies the static types, and that creates the
// dictionaries the later steps write into. The global pointers and the two flags outlive a failed
// or repeated initialisation, so a later run makes only what is still absent. The steps report
// failure as -1, which init_backend turns into a null module.
PyObject *ffi_error = nullptr;
PyObject *file_base_class = nullptr;
CTypeDescrObject *g_ct_voidp = nullptr;
CTypeDescrObject *g_ct_chararray = nullptr;
CTypeDescrObject *g_ct_int = nullptr;

namespace {

// Set only once both names are in the dictionary of CData_Type, so an attempt that failed halfway
// is repeated whole.
bool cdatabase_named = false;
bool prebuilt_done = false;

// PyTuple_Pack takes its own references to the two static types, so the caller owns just the
// tuple.
PyObject *b_get_types(PyObject *) {
    return PyTuple_Pack(2, as_object(&CData_Type), as_object(&CTypeDescr_Type));
}

// The helper around each entry fixes its calling convention, so a handler whose signature changes
// has to move to the matching helper. The interpreter reads the table up to the end_of_methods
// entry, which must stay last.
PyMethodDef backend_functions[] = {
    native::varargs<b_load_library>("load_library"),
    native::fastcall_keywords<b_new_primitive_type>("new_primitive_type"),
    native::fastcall_keywords<b_new_pointer_type>("new_pointer_type"),
    native::fastcall_keywords<b_new_array_type>("new_array_type"),
    native::noargs<b_new_void_type>("new_void_type"),
    native::varargs<b_new_struct_type>("new_struct_type"),
    native::varargs<b_new_union_type>("new_union_type"),
    native::varargs<b_complete_struct_or_union>("complete_struct_or_union"),
    native::varargs<b_new_function_type>("new_function_type"),
    native::varargs<b_new_enum_type>("new_enum_type"),
    native::fastcall<b_newp>("newp"),
    native::varargs<b_cast>("cast"),
    native::varargs<b_callback>("callback"),
    native::onearg<b_alignof>("alignof"),
    native::onearg<b_sizeof>("sizeof"),
    native::onearg<b_typeof>("typeof"),
    native::varargs<b_typeoffsetof>("typeoffsetof"),
    native::varargs<b_rawaddressof>("rawaddressof"),
    native::varargs<b_getcname>("getcname"),
    native::keywords<b_string>("string"),
    native::keywords<b_unpack>("unpack"),
    native::noargs<b_get_errno>("get_errno"),
    native::onearg<b_set_errno>("set_errno"),
    native::varargs<b_newp_handle>("newp_handle"),
    native::onearg<b_from_handle>("from_handle"),
    native::varargs<b_from_buffer>("from_buffer"),
    native::keywords<b_memmove>("memmove"),
    native::keywords<b_gcp>("gcp"),
    native::onearg<b_release>("release"),
    native::noargs<b_get_types>("_get_types"),
    native::onearg<b_get_common_types>("_get_common_types"),
    native::varargs<b__testfunc>("_testfunc"),
    native::varargs<b__testbuff>("_testbuff"),
    native::onearg<b_init_external_module>("_init_ligo_1_0_external_module"),
    native::end_of_methods,
};

// The -1 is the size of per-module state. It tells the interpreter that the module keeps its state
// in globals and so does not support sub-interpreters.
PyModuleDef backend_module = {
    PyModuleDef_HEAD_INIT, "_ligo_backend", nullptr, -1, backend_functions,
    nullptr, nullptr, nullptr, nullptr,
};

// Used twice, on FFI_Type in build_prebuilt_types and on the module in add_constants, so an entry
// added here shows up in both places.
const native::IntConstant loader_flags[] = {
    {"RTLD_LAZY", RTLD_LAZY},     {"RTLD_NOW", RTLD_NOW},         {"RTLD_GLOBAL", RTLD_GLOBAL},
    {"RTLD_LOCAL", RTLD_LOCAL},   {"RTLD_NODELETE", RTLD_NODELETE}, {"RTLD_NOLOAD", RTLD_NOLOAD},
    {"RTLD_DEEPBIND", RTLD_DEEPBIND},
};

PyTypeObject *const all_types[] = {
    &CLibrary_Type, &CTypeDescr_Type, &CField_Type, &CData_Type, &CDataOwn_Type,
    &CDataOwnGC_Type, &CDataFromBuf_Type, &CDataGCP_Type, &CDataIter_Type, &BufferView_Type,
    &FFI_Type, &Lib_Type, &FFIGlobSupport_Type,
};

// sys.version is read as an attribute of sys: PySys_GetObject reports its own
// failure (no memory for the name) as unraisable and returns NULL with no
// exception, which read as the wrong version. A MemoryError stays one.
int check_interpreter_version() {
    PyRef version = PyRef::steal(PyImport_ImportModuleAttrString("sys", "version"));
    if (!version) {
        // Other failures, such as a deleted sys.version, are cleared here and end in the
        // ImportError below.
        if (PyErr_ExceptionMatches(PyExc_MemoryError))
            return -1;
        PyErr_Clear();
    }
    PyObject *text = version.get();
    // The length test comes first so that the three reads stay inside the string. Only the prefix
    // counts: "3.12.4" passes, while "3.9.1" fails on its third character.
    if (!text || !PyUnicode_Check(text) || PyUnicode_GET_LENGTH(text) < 3 ||
        PyUnicode_READ_CHAR(text, 0) != '3' || PyUnicode_READ_CHAR(text, 1) != '.' ||
        PyUnicode_READ_CHAR(text, 2) != '1') {
        PyErr_Format(PyExc_ImportError, "this module was compiled for Python %c%c%c", '3', '.', '1');
        return -1;
    }
    return 0;
}

// Each prebuilt type is kept for the life of the process; a step that failed
// is retried by a later initialisation.
int build_prebuilt_types() {
    if (prebuilt_done)
        return 0;
    // Slot 0 holds the void type, which the pointer type below is built from, so this has to come
    // first.
    if (!primitive_cache[0] && !(primitive_cache[0] = build_void_type()))
        return -1;
    if (!g_ct_voidp) {
        PyObject *p = build_pointer_type(as_ctype(primitive_cache[0]));
        if (!p)
            return -1;
        g_ct_voidp = as_ctype(p);
    }
    if (!g_ct_chararray) {
        // The base type and its pointer type are dropped when the block ends; the global keeps
        // only the array type's reference. A null at an earlier step carries through to the single
        // test of ca.
        PyRef c = PyRef::steal(primitive_type_by_number(2));
        PyRef cp = PyRef::steal(c ? build_pointer_type(as_ctype(c.get())) : nullptr);
        PyObject *ca = cp ? build_array_type(as_ctype(cp.get()), -1) : nullptr;
        if (!ca)
            return -1;
        g_ct_chararray = as_ctype(ca);
    }
    if (!g_ct_int) {
        PyObject *i = primitive_type_by_number(7);
        if (!i)
            return -1;
        g_ct_int = as_ctype(i);
    }
    if (!primitive_cache[52] && !(primitive_cache[52] = new_struct_or_union_type("FILE", CT_STRUCT)))
        return -1;
    PyObject *dict = FFI_Type.tp_dict;
    // FFI_Type.tp_dict is null until PyType_Ready has run on the type. The dictionary takes its
    // own reference, and a retry after a failure simply replaces the entry.
    PyRef null = PyRef::steal(new_simple_cdata(nullptr, g_ct_voidp));
    if (!null || PyDict_SetItemString(dict, "NULL", null.get()) < 0)
        return -1;
    // The global keeps the reference from creation and the dictionary adds another, so ffi_error
    // stays valid even if the attribute is removed.
    if (!ffi_error && !(ffi_error = PyErr_NewException("ffi.error", nullptr, nullptr)))
        return -1;
    if (PyDict_SetItemString(dict, "error", ffi_error) < 0 ||
        PyDict_SetItemString(dict, "CType", as_object(&CTypeDescr_Type)) < 0 ||
        PyDict_SetItemString(dict, "CData", as_object(&CData_Type)) < 0 ||
        PyDict_SetItemString(dict, "buffer", as_object(&BufferView_Type)) < 0 ||
        native::add_int_constants(&FFI_Type, loader_flags) < 0)
        return -1;
    prebuilt_done = true;
    return 0;
}

int add_types(PyObject *m) {
    for (PyTypeObject *t : all_types) {
        // The prefix is 14 characters long, so tp_name + 14 turns "_ligo_backend.FFI" into "FFI",
        // the name published in the module.
        if (strncmp(t->tp_name, "_ligo_backend.", 14) != 0) {
            PyErr_Format(PyExc_ImportError, "'%s' is an ill-formed type name", t->tp_name);
            return -1;
        }
        // PyType_Ready returns 0 at once for a type that is already ready, so a repeated
        // initialisation may pass here again.
        if (PyType_Ready(t) < 0 ||
            native::add_object(m, t->tp_name + 14, PyRef::borrow(as_object(t))) < 0)
            return -1;
    }
    return 0;
}

int name_cdata_base_once() {
    if (cdatabase_named)
        return 0;
    PyObject *dict = CData_Type.tp_dict;
    PyRef module_name = PyRef::steal(PyUnicode_FromString("_ligo_backend"));
    PyRef type_name = PyRef::steal(PyUnicode_FromString("<cdata>"));
    if (!module_name || !type_name || PyDict_SetItemString(dict, "__module__", module_name.get()) < 0 ||
        PyDict_SetItemString(dict, "__name__", type_name.get()) < 0)
        return -1;
    // Writing to tp_dict directly bypasses the type's attribute cache, which could otherwise keep
    // giving the answer found before.
    PyType_Modified(&CData_Type);
    cdatabase_named = true;
    return 0;
}

int add_constants(PyObject *m) {
    // A consumer has to pass the same name, "ligo", to PyCapsule_GetPointer. There is no
    // destructor because the capsule does not own c_api_slots.
    if (native::add_object(m, "_C_API", PyRef::steal(PyCapsule_New(c_api_slots, "ligo", nullptr))) < 0 ||
        native::add_object(m, "__version__", PyRef::steal(PyUnicode_FromString("2.1.1"))) < 0 ||
        native::add_int_constants(m, {{"FFI_DEFAULT_ABI", FFI_DEFAULT_ABI},
                                      {"FFI_CDECL", FFI_DEFAULT_ABI}}) < 0)
        return -1;
    return native::add_int_constants(m, loader_flags);
}

int take_file_base_class_once() {
    if (file_base_class)
        return 0;
    // The reference is kept for the life of the process; on failure the pointer stays null and the
    // next initialisation tries again.
    file_base_class = PyImport_ImportModuleAttrString("_io", "_IOBase");
    return file_base_class ? 0 : -1;
}

PyObject *init_backend() {
    if (check_interpreter_version() < 0 || init_handle_registry() < 0 || init_primitive_names() < 0)
        return nullptr;
    PyRef m = PyRef::steal(PyModule_Create2(&backend_module, 1013));
    // The chain stops at the first failure, and m then drops the partly filled module.
    if (!m || add_types(m.get()) < 0 || name_cdata_base_once() < 0 || add_constants(m.get()) < 0 ||
        init_thread_support() < 0 || build_prebuilt_types() < 0 || take_file_base_class_once() < 0)
        return nullptr;
    return m.release();
}

}  // namespace

}  // namespace ligo

// The import system finds this symbol as PyInit_ plus the module's name, so it must change
// together with the name in backend_module.
PyMODINIT_FUNC PyInit__ligo_backend() {
    return ligo::init_backend();
}
