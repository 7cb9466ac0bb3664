// The library, FFI, Lib and global-support types. The module publishes them
// from the start; what their instances do is added as the parts that make
// them arrive (loaded libraries, FFI objects, compiled modules' namespaces).
#include "backend.h"

#include "native/type.h"

namespace ligo {

namespace {

// The fields every one of these types has until its part arrives.
constexpr PyTypeObject namespace_type(const char *name) {
    return native::static_type({
        .tp_name = name,
        .tp_basicsize = sizeof(PyObject),
        .tp_getattro = PyObject_GenericGetAttr,
        .tp_flags = Py_TPFLAGS_DEFAULT,
    });
}

}  // namespace

PyTypeObject CLibrary_Type = namespace_type("_ligo_backend.CLibrary");
PyTypeObject FFI_Type = namespace_type("_ligo_backend.FFI");
PyTypeObject Lib_Type = namespace_type("_ligo_backend.Lib");
PyTypeObject FFIGlobSupport_Type = namespace_type("_ligo_backend.__FFIGlobSupport");

}  // namespace ligo
