// The identity table of the serializer's nodes.
#include "node_table.h"

#include <utility>

namespace yamlbind {

namespace {

constexpr unsigned first_bits = 6;  // 64 slots

uint64_t hash_of(PyObject *node) {
    // Objects are 16-byte aligned: the low bits say nothing. The multiply
    // spreads the rest over the high bits, which pick the slot; the low 32
    // bits (a one-to-one image of the address's) make the tag.
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(node) >> 4) * 0x9E3779B97F4A7C15ull;
}

// The slot that holds `node`, or the free slot where it would go.
NodeSlot *probe(const NodeTable &table, PyObject *node) {
    uint64_t h = hash_of(node);
    uint32_t tag = static_cast<uint32_t>(h);
    for (size_t i = static_cast<size_t>(h >> table.shift);; i = (i + 1) & table.mask) {
        NodeSlot *slot = &table.slots[i];
        if (!slot->entry || (slot->tag == tag && table.entries[slot->entry - 1].node == node))
            return slot;
    }
}

// Twice the slots, or the first ones; kept at most half full, so that probes
// stay short and every probe ends.
bool grow_index(NodeTable *table) {
    unsigned bits = table->slots ? 64 - table->shift + 1 : first_bits;
    size_t size = size_t{1} << bits;
    auto *slots = static_cast<NodeSlot *>(PyMem_Calloc(size, sizeof(NodeSlot)));
    if (!slots) {
        PyErr_NoMemory();
        return false;
    }
    PyMem_Free(table->slots);
    table->slots = slots;
    table->mask = size - 1;
    table->shift = 64 - bits;
    for (size_t i = 0; i < table->count; i++) {
        NodeSlot *slot = probe(*table, table->entries[i].node);
        *slot = NodeSlot{static_cast<uint32_t>(i + 1), static_cast<uint32_t>(hash_of(table->entries[i].node))};
    }
    return true;
}

bool grow_entries(NodeTable *table) {
    // Entry numbers are 32-bit in the index.
    size_t capacity = table->capacity ? table->capacity * 2 : size_t{1} << (first_bits - 1);
    if (capacity > UINT32_MAX - 1 || capacity > PY_SSIZE_T_MAX / sizeof(NodeEntry)) {
        PyErr_NoMemory();
        return false;
    }
    auto *entries = static_cast<NodeEntry *>(PyMem_Realloc(table->entries, capacity * sizeof(NodeEntry)));
    if (!entries) {
        PyErr_NoMemory();
        return false;
    }
    table->entries = entries;
    table->capacity = capacity;
    return true;
}

}  // namespace

NodeEntry *meet_node(NodeTable *table, PyObject *node, bool *added) {
    if ((!table->slots || 2 * (table->count + 1) > table->mask + 1) && !grow_index(table))
        return nullptr;
    NodeSlot *slot = probe(*table, node);
    *added = !slot->entry;
    if (!*added) return &table->entries[slot->entry - 1];
    if (table->count == table->capacity && !grow_entries(table)) return nullptr;
    size_t number = table->count++;
    table->entries[number] = NodeEntry{Py_NewRef(node), nullptr, false};
    *slot = NodeSlot{static_cast<uint32_t>(number + 1), static_cast<uint32_t>(hash_of(node))};
    return &table->entries[number];
}

NodeEntry *walk_to_node(NodeTable *table, PyObject *node) {
    if (table->walk < table->count) {
        NodeEntry *next = &table->entries[table->walk];
        if (next->node == node && !next->emitted) {
            ++table->walk;
            return next;
        }
    }
    if (!table->slots) return nullptr;
    NodeSlot *slot = probe(*table, node);
    return slot->entry ? &table->entries[slot->entry - 1] : nullptr;
}

void clear_nodes(NodeTable *table) {
    NodeTable old = std::exchange(*table, NodeTable{});
    for (size_t i = 0; i < old.count; i++) {
        Py_XDECREF(old.entries[i].anchor);
        Py_DECREF(old.entries[i].node);
    }
    PyMem_Free(old.entries);
    PyMem_Free(old.slots);
}

int traverse_nodes(const NodeTable &table, visitproc visit, void *arg) {
    for (size_t i = 0; i < table.count; i++) {
        Py_VISIT(table.entries[i].node);
        Py_VISIT(table.entries[i].anchor);
    }
    return 0;
}

}  // namespace yamlbind
