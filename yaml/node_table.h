// The serializer's record of the nodes of one document, by identity: for each
// node met, its anchor name (once it has one) and whether its events have
// been started. It stands for the anchor and emitted-node dicts while every
// node met hashes and compares as object does, when a dict finds a node
// exactly by identity too.
#pragma once

#include <Python.h>

#include <cstddef>

namespace yamlbind {

struct NodeEntry {
    PyObject *node;    // strong; nullptr for a free entry
    PyObject *anchor;  // strong; nullptr while the node has none
    bool emitted;
};

// Open addressing over the nodes' addresses. All zero is an empty table, so
// that it can live in an object record the interpreter allocates zeroed.
struct NodeTable {
    NodeEntry *entries;
    size_t mask;  // capacity - 1, the capacity a power of two
    size_t used;
};

// Whether a dict keyed by nodes of this type finds them by identity alone.
inline bool keyed_by_identity(PyObject *node) {
    PyTypeObject *type = Py_TYPE(node);
    return type->tp_hash == PyBaseObject_Type.tp_hash &&
           type->tp_richcompare == PyBaseObject_Type.tp_richcompare;
}

// The entry of `node`, or nullptr. Entries move when the table grows.
NodeEntry *find_node(const NodeTable &table, PyObject *node);
// The entry of `node`, made (with a reference to the node) when there was
// none, which *added then says; nullptr with MemoryError.
NodeEntry *meet_node(NodeTable *table, PyObject *node, bool *added);
// Empties the table. The references go only once it is empty, so code run
// by a dying node finds it empty, never half torn down.
void clear_nodes(NodeTable *table);
int traverse_nodes(const NodeTable &table, visitproc visit, void *arg);

}  // namespace yamlbind
