// A converter gives the record of its own type: taking a list argument as a
// tuple record must not compile.
#include "native/args.h"

constexpr native::InstanceOf<PyListObject> list_argument{&PyList_Type};
constexpr native::Parameters parameters{"f", 1, "items"};
PyTupleObject *as_tuple(PyObject *value) { return list_argument(parameters.argument(0), value); }
