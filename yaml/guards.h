// Scope guards of the composer and the serializer, which walk trees the
// caller controls: the depth and stack they may use, and the collector.
#pragma once

#include <Python.h>

#include <cstdint>

namespace yamlbind {

// Keeps C recursion bounded by the interpreter's own limit, so deep nesting is
// a RecursionError and never a stack overflow.
class DepthGuard {
public:
    // `origin` records where on the C stack the outermost level began, so
    // that the stack used is bounded too, whatever the frames cost.
    DepthGuard(int *depth, uintptr_t *origin, const char *where) : depth_(depth), ok_(false) {
        // The interpreter's limit bounds our own recursion too, independently
        // of how deep the Python stack already is; so does the stack we used.
        uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
        if (*depth == 0) *origin = here;
        if (*depth >= Py_GetRecursionLimit() || (*origin > here && *origin - here > stack_budget)) {
            refuse(where);
            return;
        }
        if (Py_EnterRecursiveCall(where)) return;
        ++*depth;
        ok_ = true;
    }
    ~DepthGuard() {
        if (ok_) {
            --*depth_;
            Py_LeaveRecursiveCall();
        }
    }
    DepthGuard(const DepthGuard &) = delete;
    DepthGuard &operator=(const DepthGuard &) = delete;
    explicit operator bool() const { return ok_; }

private:
    static constexpr uintptr_t stack_budget = 2 * 1024 * 1024;
    static void refuse(const char *where);

    int *depth_;
    bool ok_;
};

// Pauses the cyclic collector while a document is composed: everything the
// composer makes stays reachable from the tree, so collections in between
// would find nothing and cost time in proportion to the tree built so far.
class CollectorPause {
public:
    CollectorPause() : was_enabled_(PyGC_Disable()) {}
    ~CollectorPause() {
        if (was_enabled_) PyGC_Enable();
    }
    CollectorPause(const CollectorPause &) = delete;
    CollectorPause &operator=(const CollectorPause &) = delete;

private:
    int was_enabled_;
};

}  // namespace yamlbind
