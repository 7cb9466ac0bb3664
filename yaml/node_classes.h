// The package's three node classes as the composer and the serializer meet
// them on every node: the module globals ScalarNode, SequenceNode and
// MappingNode, and where instances of each keep the attributes the
// serializer reads, when those are plain slots.
#pragma once

#include <Python.h>

#include <optional>

#include "module.h"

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

namespace detail {

// The slot layout of one node class, checked against its version tag: the
// interpreter gives a class a new tag whenever it or a base changes.
struct CheckedClass {
    PyTypeObject *type;  // compared only, never followed
    unsigned int version;
    bool slots_usable;
    NodeSlots slots;
};

// The three globals as the module dict holds them, by kind. The references
// are borrowed from the dict: a watcher on it clears `valid` before any
// change to the dict takes effect, and they are looked up again at the next
// use.
struct NodeClassCache {
    PyObject *classes[3];
    bool valid;
    PyObject *watched;  // the dict the watcher is on
    CheckedClass checked[3];
};

extern NodeClassCache node_class_cache;

const NodeSlots *node_slots_checked(PyObject *node, NodeKind *kind);

}  // namespace detail

// The slots of `node` when its type is exactly the class of a global (the
// kind is stored) and attribute reads on that class's instances are reads of
// those slots: the generic attribute access, object's own `__class__` (so
// that `node.__class__` is the node's type), and `tag`, `value` and its
// style each a slot of any object, unaudited. nullptr otherwise, and
// attributes are then read as attributes. A class is checked again only
// after it or one of its bases changed; this is the serializer's test of
// every node, so the answer for an unchanged class and module dict is
// found here.
inline const NodeSlots *node_slots(PyObject *node, NodeKind *kind) {
    const detail::NodeClassCache &cache = detail::node_class_cache;
    PyTypeObject *type = Py_TYPE(node);
    if (cache.valid && cache.watched == state.dict) {
        int i = 0;
        while (i < 3 && reinterpret_cast<PyObject *>(type) != cache.classes[i]) ++i;
        if (i == 3) return nullptr;
        const detail::CheckedClass &checked = cache.checked[i];
        if (checked.type == type && checked.version != 0 && checked.version == type->tp_version_tag) {
            *kind = static_cast<NodeKind>(i);
            return checked.slots_usable ? &checked.slots : nullptr;
        }
    }
    return detail::node_slots_checked(node, kind);
}

// A slot's value as a new reference; an empty slot is read as the attribute,
// which raises the interpreter's own AttributeError.
inline PyObject *read_slot(PyObject *node, Py_ssize_t offset, PyObject *name) {
    PyObject *value = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(node) + offset);
    return value ? Py_NewRef(value) : PyObject_GetAttr(node, name);
}

}  // namespace yamlbind
