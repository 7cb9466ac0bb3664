// The library, FFI, Lib and global-support types. The module publishes them
// from the start; what their instances do is added as the parts that make
// them arrive (loaded libraries, FFI objects, compiled modules' namespaces).
#include "backend.h"

#include <initializer_list>

namespace ligo {

PyTypeObject CLibrary_Type{};
PyTypeObject FFI_Type{};
PyTypeObject Lib_Type{};
PyTypeObject FFIGlobSupport_Type{};

int init_namespace_types() {
    init_static_type(CLibrary_Type, "_ligo_backend.CLibrary", sizeof(PyObject));
    init_static_type(FFI_Type, "_ligo_backend.FFI", sizeof(PyObject));
    init_static_type(Lib_Type, "_ligo_backend.Lib", sizeof(PyObject));
    init_static_type(FFIGlobSupport_Type, "_ligo_backend.__FFIGlobSupport", sizeof(PyObject));
    for (PyTypeObject *t : {&CLibrary_Type, &FFI_Type, &Lib_Type, &FFIGlobSupport_Type}) {
        t->tp_flags = Py_TPFLAGS_DEFAULT;
        t->tp_getattro = PyObject_GenericGetAttr;
    }
    return 0;
}

}  // namespace ligo
