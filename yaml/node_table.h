// The serializer's record of the nodes of one document, by identity: for each
// node met, its anchor name (once it has one) and whether its events have
// been started. It stands for the anchor and emitted-node dicts while every
// node met hashes and compares as object does, when a dict finds a node
// exactly by identity too.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace yamlbind {

struct NodeEntry {
    PyObject *node;    // strong
    PyObject *anchor;  // strong; nullptr while the node has none
    bool emitted;
};

// A slot of the index: the entry's number plus one (0 for a free slot) and
// bits of the node's hash that most probes settle without the entry.
struct NodeSlot {
    uint32_t entry;
    uint32_t tag;
};

// Entries in the order the anchor pass first meets their nodes, under an
// open-addressing index by address. The walk meets the nodes it starts in
// that same order (unless the tree changed in between), so it finds them at
// `walk` in turn, without the index, and the big table is touched once per
// node, not twice. All zero is an empty table, so that it can live in an
// object record the interpreter allocates zeroed.
struct NodeTable {
    NodeEntry *entries;
    size_t count;
    size_t capacity;
    NodeSlot *slots;
    size_t mask;     // slots - 1, the number of slots a power of two
    unsigned shift;  // 64 - log2(slots)
    size_t walk;     // the entry the walk expects to start next
};

// Whether a dict keyed by nodes of this type finds them by identity alone.
inline bool keyed_by_identity(PyObject *node) {
    PyTypeObject *type = Py_TYPE(node);
    return type->tp_hash == PyBaseObject_Type.tp_hash &&
           type->tp_richcompare == PyBaseObject_Type.tp_richcompare;
}

// The entry of `node`, made (with a reference to the node) when there was
// none, which *added then says; nullptr with MemoryError. Entries move when
// the table grows.
NodeEntry *meet_node(NodeTable *table, PyObject *node, bool *added);
// The entry of `node`, or nullptr: for the walk, which takes the entries it
// starts in order.
NodeEntry *walk_to_node(NodeTable *table, PyObject *node);
// Where the walk of a document whose anchor pass begins now starts.
inline void start_walk_here(NodeTable *table) { table->walk = table->count; }
// Empties the table. The references go only once it is empty, so code run
// by a dying node finds it empty, never half torn down.
void clear_nodes(NodeTable *table);
int traverse_nodes(const NodeTable &table, visitproc visit, void *arg);

}  // namespace yamlbind
