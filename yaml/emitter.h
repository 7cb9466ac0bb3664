// CEmitter: the emitter's record, the table of its internal operations, the
// guard every entry point takes, and the functions of the files that turn
// event objects and node trees into libyaml events.
#pragma once

#include <Python.h>
#include <yaml.h>

#include <cstdint>

#include "node_table.h"

namespace yamlbind {

struct CEmitterObject;

// The emitter's internal operations, called through the table every emitter
// object points to.
struct EmitterOps {
    PyObject *(*emitter_error)(CEmitterObject *);
    int (*object_to_event)(CEmitterObject *, PyObject *event_object, yaml_event_t *event);
    int (*anchor_node)(CEmitterObject *, PyObject *node);
    int (*serialize_node)(CEmitterObject *, PyObject *node, PyObject *parent, PyObject *index);
};

struct CEmitterObject {
    PyObject_HEAD
    const EmitterOps *ops;
    yaml_emitter_t emitter;
    PyObject *stream;
    int document_start_implicit;
    int document_end_implicit;
    PyObject *requested_version;
    PyObject *requested_tags;
    PyObject *emitted_nodes;
    PyObject *node_anchors;
    // The two tables above by identity, while no node met in the document
    // hashes or compares in its own way (serializer.cpp).
    NodeTable node_table;
    bool nodes_in_dicts;
    int last_anchor_number;
    int open_state;  // -1 not opened, 0 open, 1 closed
    int text_output;
    PyObject *requested_encoding;
    bool libyaml_ready;  // yaml_emitter_initialize succeeded: delete on teardown
    bool initialized;    // __init__ completed
    bool busy;           // inside a call that may run Python callbacks
    int depth;           // nesting of the node being serialized
    uintptr_t stack_origin;
};

extern const EmitterOps emitter_ops;

// Marks the emitter in use for the lifetime of the scope; refuses an emitter
// that was never initialised or that is already running.
class EmitterUse {
public:
    explicit EmitterUse(CEmitterObject *e);
    ~EmitterUse() {
        if (ok_) emitter_->busy = false;
    }
    EmitterUse(const EmitterUse &) = delete;
    EmitterUse &operator=(const EmitterUse &) = delete;
    explicit operator bool() const { return ok_; }

private:
    CEmitterObject *emitter_;
    bool ok_;
};

// The signature of the emitter's methods (vectorcall with keywords).
using EmitterMethod = PyObject *(CEmitterObject *self, PyObject *const *args, Py_ssize_t nargs,
                                 PyObject *kwnames);

// emitter.cpp: raises the package's SerializerError; always false.
bool raise_serializer_error(const char *message);
// Fresh anchor and emitted-node tables for the next document.
bool reset_document_tables(CEmitterObject *self);
// emission.cpp
PyObject *emitter_error(CEmitterObject *self);
int object_to_event(CEmitterObject *self, PyObject *event_object, yaml_event_t *event);
// Hands an initialised event to libyaml and applies the emitting-call rule.
bool emit_event(CEmitterObject *self, yaml_event_t *event);
EmitterMethod CEmitter_emit;
// serializer.cpp
int anchor_node(CEmitterObject *self, PyObject *node);
int serialize_node(CEmitterObject *self, PyObject *node, PyObject *parent, PyObject *index);
EmitterMethod CEmitter_serialize;

}  // namespace yamlbind
