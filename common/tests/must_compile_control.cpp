// The right-shaped counterparts of must_not_compile/: compiled with the same
// command, so that those files fail for their wrong signature and nothing else.
#include "native/args.h"
#include "native/entry.h"
#include "native/methods.h"
#include "native/type.h"

struct Record {
    PyObject_HEAD
};
PyObject *takes_one(PyObject *, PyObject *) { return nullptr; }
void destroy(Record *) {}
PyObject *count(Record *) { return nullptr; }
PyMethodDef methods[] = {native::onearg<takes_one>("f"), native::end_of_methods};
PyGetSetDef getset[] = {native::read_only<count>("count"), native::end_of_getset};
PyTypeObject type = native::static_type({.tp_dealloc = native::with_self<destroy>});
constexpr native::InstanceOf<PyListObject> list_argument{&PyList_Type};
constexpr native::Parameters parameters{"f", 1, "items"};
PyListObject *as_list(PyObject *value) { return list_argument(parameters.argument(0), value); }
int guarded_body(native::CallbackEntry &, int value) { return value; }
int (*from_c)(int) = native::callback<guarded_body>;
