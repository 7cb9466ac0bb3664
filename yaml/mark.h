// Mark: a position in a named input, as the parser's tokens, events, nodes
// and errors carry it.
#pragma once

#include <Python.h>
#include <yaml.h>

#include <cstddef>

namespace yamlbind {

struct MarkObject {
    PyObject_HEAD
    PyObject *name;
    size_t index;
    size_t line;
    size_t column;
    PyObject *buffer;
    PyObject *pointer;
};

// A Mark for a libyaml position of an input called `name`.
PyObject *make_mark(PyObject *name, const yaml_mark_t &position);

// The module function _restore_Mark that unpickles a Mark.
extern PyMethodDef restore_mark_def;

// Mark checksums of the stored pickled form.
constexpr long mark_checksum = 0x27a7a5c;
constexpr long mark_checksum_alt1 = 0x5c0fd87;
constexpr long mark_checksum_alt2 = 0x3fa45b6;

}  // namespace yamlbind
