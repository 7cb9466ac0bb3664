// The Python objects of a journal field, made once per recently seen field.
#pragma once

#include <Python.h>

#include <stddef.h>

namespace reader {

// New references to the name (str, strict UTF-8) and the value (bytes) of a
// "NAME=value" item; false with an exception set on failure, OSError for an
// item without '=' (see split_field).
//
// Entries repeat a small set of names, and many values too (boot ids,
// units, identifiers, source files), and libsystemd stores each distinct
// field once, so the same item comes back at the same address entry after
// entry. A small process-wide table remembers the objects made for items
// that came back, keyed by that address and checked against the item's bytes
// before use, so that repeats cost two comparisons instead of a search for
// '=', a decode and a copy; items seen once (most messages and timestamps)
// pass by without taking a place. The objects are immutable, so handing out
// the same ones again is safe.
bool field_objects(const char *item, size_t length, PyObject **name, PyObject **value);

// Empties the item table: called as the last open journal closes, when no
// address it is keyed by can come back with the same bytes but by chance,
// so that a program opening one journal after another holds no objects of
// the closed ones. The names, keyed by their text, stay.
void forget_items() noexcept;

}  // namespace reader
