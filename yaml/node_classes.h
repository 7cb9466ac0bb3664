// The package's three node classes as the composer and the serializer meet
// them on every node: the module globals ScalarNode, SequenceNode and
// MappingNode, and where instances of each keep the attributes the
// serializer reads, when those are plain slots.
#pragma once

#include <Python.h>

#include <optional>

namespace yamlbind {

enum class NodeKind { scalar, sequence, mapping };

// The global of that kind's class, as lookup_global finds it at this moment:
// a new reference, or nullptr with NameError. The globals are kept between
// calls only while the module dict stays unchanged, so a global rebound from
// Python (by a resolver hook, mid-document, too) is seen by the next call.
PyObject *node_class_global(NodeKind kind);

// The kind whose global is `cls` (looked up in the order scalar, sequence,
// mapping, as far as needed), or none for any other class. False when a
// look-up failed.
bool kind_of_class(PyObject *cls, std::optional<NodeKind> *kind);

// Where an instance of a node class keeps the attributes the serializer
// reads: the offsets of plain object slots.
struct NodeSlots {
    Py_ssize_t tag;
    Py_ssize_t value;
    Py_ssize_t style;  // `style` of a scalar, `flow_style` of a collection
};

// The slots of `node` when its type is exactly the class of a global (the
// kind is stored) and attribute reads on that class's instances are reads of
// those slots: the generic attribute access, object's own `__class__` (so
// that `node.__class__` is the node's type), and `tag`, `value` and its
// style each a slot of any object, unaudited. nullptr otherwise, and
// attributes are then read as attributes. A class is checked again only
// after it or one of its bases changed.
const NodeSlots *node_slots(PyObject *node, NodeKind *kind);

// A slot's value as a new reference; an empty slot is read as the attribute,
// which raises the interpreter's own AttributeError.
inline PyObject *read_slot(PyObject *node, Py_ssize_t offset, PyObject *name) {
    PyObject *value = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(node) + offset);
    return value ? Py_NewRef(value) : PyObject_GetAttr(node, name);
}

}  // namespace yamlbind
