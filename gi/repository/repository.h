// The repository and its info objects: what the rest of the binding asks of
// repository.cpp and info.cpp.
#pragma once

#include "common.h"

namespace gi {

struct CallableCache;

extern PyTypeObject RepositoryType;
extern PyTypeObject BaseInfoType, CallableInfoType, FunctionInfoType, VFuncInfoType,
    SignalInfoType, UnresolvedInfoType, CallbackInfoType, RegisteredTypeInfoType,
    StructInfoType, EnumInfoType, ObjectInfoType, InterfaceInfoType, ConstantInfoType,
    ValueInfoType, FieldInfoType, UnionInfoType, ErrorDomainInfoType, PropertyInfoType,
    ArgInfoType, TypeInfoType;

// The info is a C++ holder inside a record the interpreter allocates: it is
// made in place by info_new and destroyed by the deallocator.
struct BaseInfoObject {
    PyObject_HEAD
    InfoRef info;
    PyObject *weakreflist;
};

struct CallableInfoObject {
    BaseInfoObject base;
    CallableCache *cache;
    vectorcallfunc vectorcall;
};

GIRepository *default_repository();
// Whether a namespace is loaded, the guard of the library's look-ups.
bool namespace_loaded(const char *ns);

PyObject *info_new(GIBaseInfo *info);  // the caller keeps its reference
const char *info_safe_name(GIBaseInfo *info);
OwnedString info_full_name(GIBaseInfo *info);  // empty with MemoryError
PyObject *generate_doc_string(PyObject *info);  // the companion package's docstring of an info
InfoRef info_from_class(PyObject *object, PyTypeObject *expected);

bool setup_repository(Exports &exports);  // Repository, RepositoryError (repository.cpp)
bool setup_info_types(Exports &exports);  // the info types and the enums of their values (info.cpp)

}  // namespace gi
