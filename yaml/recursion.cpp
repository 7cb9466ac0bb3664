// The refusal of a nesting deeper than the composer and the serializer go.
#include "guards.h"

namespace yamlbind {

void DepthGuard::refuse(const char *where) {
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
}

}  // namespace yamlbind
