// The identity table of the serializer's nodes.
#include "node_table.h"

#include <cstdint>
#include <cstring>

namespace yamlbind {

namespace {

constexpr size_t first_capacity = 64;

size_t home_of(const NodeTable &table, PyObject *node) {
    // Objects are 16-byte aligned: the low bits say nothing. The multiply
    // spreads the rest over the table.
    uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(node) >> 4);
    h *= 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h >> 32) & table.mask;
}

NodeEntry *slot_for(const NodeTable &table, PyObject *node) {
    for (size_t i = home_of(table, node);; i = (i + 1) & table.mask) {
        NodeEntry *entry = &table.entries[i];
        if (entry->node == node || !entry->node) return entry;
    }
}

bool grow(NodeTable *table) {
    size_t capacity = table->entries ? (table->mask + 1) * 2 : first_capacity;
    if (capacity > PY_SSIZE_T_MAX / sizeof(NodeEntry)) {
        PyErr_NoMemory();
        return false;
    }
    auto *entries = static_cast<NodeEntry *>(PyMem_Calloc(capacity, sizeof(NodeEntry)));
    if (!entries) {
        PyErr_NoMemory();
        return false;
    }
    NodeTable grown{entries, capacity - 1, table->used};
    if (table->entries) {
        for (size_t i = 0; i <= table->mask; i++)
            if (table->entries[i].node) *slot_for(grown, table->entries[i].node) = table->entries[i];
        PyMem_Free(table->entries);
    }
    *table = grown;
    return true;
}

}  // namespace

NodeEntry *find_node(const NodeTable &table, PyObject *node) {
    if (!table.entries) return nullptr;
    NodeEntry *entry = slot_for(table, node);
    return entry->node ? entry : nullptr;
}

NodeEntry *meet_node(NodeTable *table, PyObject *node, bool *added) {
    // At most half full, so that probes stay short and one always ends.
    if ((!table->entries || 2 * (table->used + 1) > table->mask + 1) && !grow(table)) return nullptr;
    NodeEntry *entry = slot_for(*table, node);
    *added = !entry->node;
    if (*added) {
        *entry = NodeEntry{Py_NewRef(node), nullptr, false};
        ++table->used;
    }
    return entry;
}

void clear_nodes(NodeTable *table) {
    NodeTable old = *table;
    *table = NodeTable{};
    if (!old.entries) return;
    for (size_t i = 0; i <= old.mask; i++) {
        Py_XDECREF(old.entries[i].anchor);
        Py_XDECREF(old.entries[i].node);
    }
    PyMem_Free(old.entries);
}

int traverse_nodes(const NodeTable &table, visitproc visit, void *arg) {
    if (!table.entries) return 0;
    for (size_t i = 0; i <= table.mask; i++) {
        Py_VISIT(table.entries[i].node);
        Py_VISIT(table.entries[i].anchor);
    }
    return 0;
}

}  // namespace yamlbind
