// A dealloc slot given a function of another shape must not compile.
#include "native/type.h"

struct Record {
    PyObject_HEAD
};
int not_a_destructor(Record *) { return 0; }
PyTypeObject type = native::static_type({.tp_dealloc = native::with_self<not_a_destructor>});
