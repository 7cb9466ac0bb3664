// The table behind the capsule "gi._API", for native modules that convert the
// structs of one namespace that the binding leaves to them ("foreign"
// structs). Its one entry and the converter signatures are a fixed interface
// for compiled clients; a client imports the capsule and registers each
// struct once, with strings that outlive the process:
//
//     auto *api = static_cast<gi::ForeignApi *>(PyCapsule_Import("gi._API", 0));
//     api->register_foreign_struct("Ns", "Name", to_c, from_c, release);
#pragma once

#include <Python.h>

#include <girepository.h>

namespace gi {

// Stores the C value of object into *out; None on success, nullptr with an
// error on failure.
using ForeignToC = PyObject *(*)(PyObject *object, GIBaseInfo *info, GITransfer transfer,
                                 gpointer *out);
// A new reference for a C value, or nullptr with an error.
using ForeignFromC = PyObject *(*)(GIBaseInfo *info, GITransfer transfer, gpointer pointer);
// Frees a C value of the struct; its result is None or nullptr, and dropped.
using ForeignRelease = PyObject *(*)(GIBaseInfo *info, gpointer pointer);

struct ForeignStruct {
    const char *ns;
    const char *name;
    ForeignToC to_c;
    ForeignFromC from_c;
    ForeignRelease release;
};

struct ForeignApi {
    void (*register_foreign_struct)(const char *ns, const char *name, void *to_c, void *from_c,
                                    void *release);
};

}  // namespace gi
