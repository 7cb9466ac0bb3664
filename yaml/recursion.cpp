// The bound on how deep the composer and the serializer recurse.
#include "guards.h"

namespace yamlbind {

DepthGuard::DepthGuard(int *depth, uintptr_t *origin, const char *where)
    : depth_(depth), ok_(false) {
    // The interpreter's limit bounds our own recursion too, independently of
    // how deep the Python stack already is; so does the stack we used.
    constexpr uintptr_t stack_budget = 2 * 1024 * 1024;
    uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (*depth == 0) *origin = here;
    if (*depth >= Py_GetRecursionLimit() || (*origin > here && *origin - here > stack_budget)) {
        PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
        return;
    }
    if (Py_EnterRecursiveCall(where)) return;
    ++*depth;
    ok_ = true;
}

}  // namespace yamlbind
