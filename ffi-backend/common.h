// What every folder of the backend shares: the interpreter's and libffi's
// headers and the process-wide state. Each folder's own contract is its
// header (types/types.h, cdata/cdata.h, calls/calls.h,
// declarations/declarations.h); this one holds only what belongs to none.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <ffi.h>

#include "native/export.h"
#include "native/handle.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace ligo {

struct CTypeDescrObject;

inline PyObject *as_object(void *p) { return reinterpret_cast<PyObject *>(p); }

inline bool is_power_of_two(Py_ssize_t v) { return v > 0 && (v & (v - 1)) == 0; }

// ---- process-wide state (module.cpp) ----
extern PyObject *ffi_error;           // ffi.error
extern PyObject *file_base_class;     // _io._IOBase
extern CTypeDescrObject *g_ct_voidp;  // void *
extern CTypeDescrObject *g_ct_chararray;
extern CTypeDescrObject *g_ct_int;

}  // namespace ligo
