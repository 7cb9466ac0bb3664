// A getter that returns int instead of an object must not compile.
#include "native/methods.h"

struct Record {
    PyObject_HEAD
};
int count(Record *) { return 0; }
PyGetSetDef table[] = {native::read_only<count>("count"), native::end_of_getset};
