// A METH_O entry for a function that takes keyword arguments must not compile.
#include "native/methods.h"

PyObject *takes_keywords(PyObject *, PyObject *, PyObject *) { return nullptr; }
PyMethodDef table[] = {native::onearg<takes_keywords>("f"), native::end_of_methods};
