// The three types the module adds: what set-up needs to make each one for the
// module object that holds it.
#pragma once

#include <Python.h>

namespace yamlbind {

// A type's specification and the methods set-up installs as its __reduce__
// and __setstate__, where the function objects keep their own names
// (__reduce_native__, __setstate_native__).
struct TypeRecipe {
    PyType_Spec *spec;
    PyMethodDef *reduce;
    PyMethodDef *setstate;
};

extern const TypeRecipe mark_recipe;
extern const TypeRecipe parser_recipe;
extern const TypeRecipe emitter_recipe;

}  // namespace yamlbind
