// The serializer: one node tree as one document, with anchors for the nodes
// met more than once and tags left implicit where the resolver agrees.
#include <climits>
#include <memory>
#include <optional>
#include <utility>

#include "args.h"
#include "class_lookup.h"
#include "emitter.h"
#include "event_fields.h"
#include "guards.h"
#include "module.h"
#include "names.h"
#include "native/errors.h"
#include "native/pyref.h"
#include "node_classes.h"
#include "node_table.h"
#include "traceback.h"

namespace yamlbind {

using native::PyRef;

namespace {

// The class a node is read as, and its slots when it is exactly one of the
// node classes and they can be read directly.
struct NodeView {
    PyRef cls;
    const NodeSlots *slots = nullptr;
    std::optional<NodeKind> kind;
};

// Reads node.__class__ into `view`; with its slots, the kind too.
bool read_class(PyObject *node, NodeView *view) {
    NodeKind kind;
    view->slots = node_slots(node, &kind);
    if (view->slots) {
        view->cls = PyRef::borrow(reinterpret_cast<PyObject *>(Py_TYPE(node)));
        view->kind = kind;
        return true;
    }
    view->cls = PyRef::steal(PyObject_GetAttr(node, names::dunder_class));
    view->kind.reset();
    return bool(view->cls);
}

// The view's slots as they stand after Python code ran (a resolver hook):
// they count only while the node is still of the class read and that class
// still reads as slots.
const NodeSlots *slots_now(PyObject *node, const NodeView &view, NodeKind *kind) {
    const NodeSlots *slots = node_slots(node, kind);
    return slots && reinterpret_cast<PyObject *>(Py_TYPE(node)) == view.cls.get() ? slots : nullptr;
}
const NodeSlots *slots_now(PyObject *node, const NodeView &view) {
    NodeKind kind;
    return slots_now(node, view, &kind);
}

// The kind of the class read before, by the globals as they are now.
bool settle_kind(PyObject *node, NodeView *view) {
    NodeKind kind;
    view->slots = slots_now(node, *view, &kind);
    if (!view->slots) return kind_of_class(view->cls.get(), &view->kind);
    view->kind = kind;
    return true;
}

// An attribute of the node: its slot where there are slots to read.
PyObject *attribute(PyObject *node, const NodeSlots *slots, Py_ssize_t NodeSlots::*slot,
                    PyObject *name) {
    return slots ? read_slot(node, slots->*slot, name) : PyObject_GetAttr(node, name);
}

// Calls f(item, position) for each item; lists and tuples by position, so
// items appended meanwhile are reached, anything else through its iterator.
template <typename F>
bool for_each_item(PyObject *value, F f) {
    if (PyList_Check(value) || PyTuple_Check(value)) {
        for (Py_ssize_t i = 0;; i++) {
            PyRef item;
            if (PyList_Check(value)) {
                if (i >= PyList_GET_SIZE(value)) break;
                item = PyRef::steal(PyList_GetItemRef(value, i));
            } else {
                if (i >= PyTuple_GET_SIZE(value)) break;
                item = PyRef::borrow(PyTuple_GET_ITEM(value, i));
            }
            if (!item || !f(item.get(), i)) return false;
        }
        return true;
    }
    PyRef iterator = PyRef::steal(PyObject_GetIter(value));
    if (!iterator) return false;
    for (Py_ssize_t i = 0;; i++) {
        PyRef item = PyRef::steal(PyIter_Next(iterator.get()));
        if (!item) return !PyErr_Occurred();
        if (!f(item.get(), i)) return false;
    }
}

void raise_unpack(Py_ssize_t found) {
    if (found > 2)
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", (Py_ssize_t)2);
    else
        PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", found,
                     found == 1 ? "" : "s");
}

// Unpacks a mapping item into exactly (key, value).
bool unpack_pair(PyObject *item, PyRef *key, PyRef *value) {
    if (PyTuple_CheckExact(item) || PyList_CheckExact(item)) {
        Py_ssize_t size = PySequence_Fast_GET_SIZE(item);
        if (size != 2) {
            raise_unpack(size);
            return false;
        }
        *key = PyRef::borrow(PySequence_Fast_GET_ITEM(item, 0));
        *value = PyRef::borrow(PySequence_Fast_GET_ITEM(item, 1));
        return true;
    }
    PyRef iterator = PyRef::steal(PyObject_GetIter(item));
    if (!iterator) return false;
    PyRef parts[3];
    Py_ssize_t found = 0;
    while (found < 3) {
        parts[found] = PyRef::steal(PyIter_Next(iterator.get()));
        if (!parts[found]) {
            if (PyErr_Occurred()) return false;
            break;
        }
        ++found;
    }
    if (found != 2) {
        raise_unpack(found);
        return false;
    }
    *key = std::move(parts[0]);
    *value = std::move(parts[1]);
    return true;
}

constinit HookCall resolve_hook{names::resolve};
constinit HookCall descend_hook{names::descend_resolver};
constinit HookCall ascend_hook{names::ascend_resolver};

PyObject *call_method(CEmitterObject *self, HookCall &hook, PyObject *a, PyObject *b,
                      PyObject *c, size_t nargs) {
    PyObject *args[] = {&self->ob_base, a, b, c};
    return hook.call(args, nargs + 1);
}

// Whether resolve(node_class, value, implicit) == tag.
bool resolves_to(CEmitterObject *self, PyObject *node_class, PyObject *value, PyObject *implicit,
                 PyObject *tag, int *out) {
    PyRef resolved = PyRef::steal(call_method(self, resolve_hook, node_class, value, implicit, 3));
    if (!resolved) return false;
    *out = python_equal(resolved.get(), tag);
    return *out >= 0;
}

// The per-document tables. While every node met hashes and compares as
// object does, they are kept by identity in node_table (a dict would find
// the nodes by identity alone, too); from the first node that does not, they
// are the dicts node_anchors and emitted_nodes, found by the nodes' own hash
// and equality, with every node met before moved into them.
bool move_to_dicts(CEmitterObject *self) {
    const NodeTable &table = self->node_table;
    for (size_t i = 0; i < table.count; i++) {
        const NodeEntry &entry = table.entries[i];
        PyObject *anchor = entry.anchor ? entry.anchor : Py_None;
        if (PyDict_SetItem(self->node_anchors, entry.node, anchor) < 0 ||
            (entry.emitted && PyDict_SetItem(self->emitted_nodes, entry.node, Py_True) < 0))
            return false;
    }
    clear_nodes(&self->node_table);
    self->nodes_in_dicts = true;
    return true;
}

bool in_node_table(CEmitterObject *self, PyObject *node) {
    return !self->nodes_in_dicts && keyed_by_identity(node);
}

// For a node the table cannot keep: the dicts, from now on.
bool use_dicts(CEmitterObject *self) { return self->nodes_in_dicts || move_to_dicts(self); }

PyObject *next_anchor_name(CEmitterObject *self) {
    if (self->last_anchor_number == INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "too many anchors in one document");
        return nullptr;
    }
    PyObject *name = PyUnicode_FromFormat("id%03d", self->last_anchor_number + 1);
    if (name) ++self->last_anchor_number;
    return name;
}

// Records a node the anchor pass meets; *first says whether it is the first
// meeting. A second meeting names the node's anchor.
bool meet(CEmitterObject *self, PyObject *node, bool *first) {
    if (in_node_table(self, node)) {
        NodeEntry *entry = meet_node(&self->node_table, node, first);
        if (!entry) return false;
        if (!*first && !entry->anchor && !(entry->anchor = next_anchor_name(self))) return false;
        return true;
    }
    if (!use_dicts(self)) return false;
    // One probe both finds a node met before and records one met first.
    PyObject *known = nullptr;
    int met = PyDict_SetDefaultRef(self->node_anchors, node, Py_None, &known);
    if (met < 0) return false;
    PyRef holder = PyRef::steal(known);
    *first = !met;
    if (met && known == Py_None) {
        PyRef name = PyRef::steal(next_anchor_name(self));
        if (!name || PyDict_SetItem(self->node_anchors, node, name.get()) < 0) return false;
    }
    return true;
}

bool anchor_steps(CEmitterObject *self, PyObject *node) {
    bool first = false;
    if (!meet(self, node, &first)) return false;
    if (!first) return true;
    NodeView view;
    if (!read_class(node, &view) || (!view.slots && !kind_of_class(view.cls.get(), &view.kind)))
        return false;
    if (view.kind != NodeKind::sequence && view.kind != NodeKind::mapping) return true;
    PyRef value = PyRef::steal(attribute(node, view.slots, &NodeSlots::value, names::value));
    if (!value) return false;
    if (view.kind == NodeKind::sequence)
        return for_each_item(value.get(), [&](PyObject *item, Py_ssize_t) {
            return self->ops->anchor_node(self, item) != 0;
        });
    return for_each_item(value.get(), [&](PyObject *item, Py_ssize_t) {
        PyRef key, item_value;
        return unpack_pair(item, &key, &item_value) && self->ops->anchor_node(self, key.get()) &&
               self->ops->anchor_node(self, item_value.get());
    });
}

// The anchor the anchor pass gave the node (KeyError for a node it never
// met), and whether the node's events were started before, recording that
// they are now.
bool take_for_emitting(CEmitterObject *self, PyObject *node, StringField *anchor, bool *emitted) {
    if (in_node_table(self, node)) {
        NodeEntry *entry = walk_to_node(&self->node_table, node);
        if (!entry) {
            PyErr_SetObject(PyExc_KeyError, node);
            return false;
        }
        if (entry->anchor && !convert_string_field(entry->anchor, "anchor", anchor)) return false;
        *emitted = entry->emitted;
        entry->emitted = true;
        return true;
    }
    if (!use_dicts(self)) return false;
    PyRef anchor_obj = PyRef::steal(PyObject_GetItem(self->node_anchors, node));
    if (!anchor_obj) return false;
    if (anchor_obj.get() != Py_None && !convert_string_field(anchor_obj.get(), "anchor", anchor))
        return false;
    // Records the node as emitted and says whether it already was, in one probe.
    PyObject *previous = nullptr;
    int met = PyDict_SetDefaultRef(self->emitted_nodes, node, Py_True, &previous);
    if (met < 0) return false;
    Py_DECREF(previous);
    *emitted = met;
    return true;
}

bool emit_scalar(CEmitterObject *self, PyObject *node, const StringField &anchor,
                 const NodeView &view) {
    PyRef tag = PyRef::steal(attribute(node, view.slots, &NodeSlots::tag, names::tag));
    if (!tag) return false;
    PyRef value = PyRef::steal(attribute(node, view.slots, &NodeSlots::value, names::value));
    if (!value) return false;
    int plain = 0, quoted = 0;
    PyObject *node_class = view.cls.get();
    if (!resolves_to(self, node_class, value.get(), state.plain_implicit, tag.get(), &plain) ||
        !resolves_to(self, node_class, value.get(), state.quoted_implicit, tag.get(), &quoted))
        return false;
    StringField tag_field, value_field;
    if (tag.get() != Py_None && !convert_string_field(tag.get(), "tag", &tag_field)) return false;
    if (!convert_string_field(value.get(), "value", &value_field) || !check_scalar_length(value_field))
        return false;
    // The resolver ran Python code: the style is read as the node holds it now.
    PyRef style_obj =
        PyRef::steal(attribute(node, slots_now(node, view), &NodeSlots::style, names::style));
    if (!style_obj) return false;
    bool error = false;
    yaml_scalar_style_t style = scalar_style_of(style_obj.get(), &error);
    yaml_event_t event;
    return !error && init_scalar_event(&event, anchor, tag_field, value_field, plain, quoted, style) &&
           emit_event(self, &event);
}

bool emit_collection(CEmitterObject *self, PyObject *node, const StringField &anchor,
                     const NodeView &view, bool sequence) {
    PyRef tag = PyRef::steal(attribute(node, view.slots, &NodeSlots::tag, names::tag));
    if (!tag) return false;
    PyRef value = PyRef::steal(attribute(node, view.slots, &NodeSlots::value, names::value));
    if (!value) return false;
    int implicit = 0;
    if (!resolves_to(self, view.cls.get(), value.get(), Py_True, tag.get(), &implicit)) return false;
    StringField tag_field;
    if (tag.get() != Py_None && !convert_string_field(tag.get(), "tag", &tag_field)) return false;
    // The resolver ran Python code: the style is read as the node holds it now.
    PyRef flow_obj =
        PyRef::steal(attribute(node, slots_now(node, view), &NodeSlots::style, names::flow_style));
    if (!flow_obj) return false;
    int flow = truth(flow_obj.get());
    if (flow < 0) return false;
    yaml_event_t event;
    if (!init_collection_start_event(&event, sequence, anchor, tag_field, implicit, flow) ||
        !emit_event(self, &event))
        return false;
    bool walked;
    if (sequence) {
        walked = for_each_item(value.get(), [&](PyObject *item, Py_ssize_t i) {
            PyRef position = PyRef::steal(PyLong_FromSsize_t(i));
            return position && self->ops->serialize_node(self, item, node, position.get());
        });
    } else {
        walked = for_each_item(value.get(), [&](PyObject *item, Py_ssize_t) {
            PyRef key, item_value;
            return unpack_pair(item, &key, &item_value) &&
                   self->ops->serialize_node(self, key.get(), node, Py_None) &&
                   self->ops->serialize_node(self, item_value.get(), node, key.get());
        });
    }
    if (!walked) return false;
    if (sequence)
        yaml_sequence_end_event_initialize(&event);
    else
        yaml_mapping_end_event_initialize(&event);
    return emit_event(self, &event);
}

bool serialize_steps(CEmitterObject *self, PyObject *node, PyObject *parent, PyObject *index) {
    StringField anchor;
    bool emitted = false;
    if (!take_for_emitting(self, node, &anchor, &emitted)) return false;
    if (emitted) {
        // Only a tree changed between the anchor pass and this walk gets here
        // without an anchor; libyaml cannot take an alias of nothing.
        if (!anchor.data)
            return raise_serializer_error(
                "a node met again has no anchor: the tree changed while it was serialized");
        yaml_event_t event;
        return init_alias_event(&event, anchor) && emit_event(self, &event);
    }
    NodeView view;
    if (!read_class(node, &view)) return false;
    PyRef descended = PyRef::steal(call_method(self, descend_hook, parent, index,
                                               nullptr, 2));
    if (!descended || !settle_kind(node, &view)) return false;
    bool done = true;
    if (view.kind == NodeKind::scalar)
        done = emit_scalar(self, node, anchor, view);
    else if (view.kind)
        done = emit_collection(self, node, anchor, view, view.kind == NodeKind::sequence);
    if (!done) return false;
    PyRef ascended = PyRef::steal(call_method(self, ascend_hook, nullptr, nullptr,
                                              nullptr, 0));
    return bool(ascended);
}

bool document_steps(CEmitterObject *self, PyObject *node) {
    if (self->open_state == -1) return raise_serializer_error("serializer is not opened");
    if (self->open_state == 1) return raise_serializer_error("serializer is closed");
    yaml_version_directive_t version;
    bool has_version = false;
    if (!read_optional_version(self->requested_version, &version, &has_version)) return false;
    auto directives = std::make_unique<TagDirectives>();
    if (!fill_optional_tags(self->requested_tags, directives.get())) return false;
    yaml_event_t event;
    if (!init_document_start_event(&event, has_version ? &version : nullptr, *directives,
                                   self->document_start_implicit))
        return false;
    directives.reset();
    if (!emit_event(self, &event)) return false;
    start_walk_here(&self->node_table);
    if (!self->ops->anchor_node(self, node) || !self->ops->serialize_node(self, node, Py_None, Py_None))
        return false;
    yaml_document_end_event_initialize(&event, self->document_end_implicit);
    return emit_event(self, &event) && reset_document_tables(self);
}

}  // namespace

int anchor_node(CEmitterObject *self, PyObject *node) {
    DepthGuard depth(&self->depth, &self->stack_origin, " while serializing a node");
    if (depth && anchor_steps(self, node)) return 1;
    add_traceback("CEmitter._anchor_node");
    return 0;
}

int serialize_node(CEmitterObject *self, PyObject *node, PyObject *parent, PyObject *index) {
    DepthGuard depth(&self->depth, &self->stack_origin, " while serializing a node");
    if (depth && serialize_steps(self, node, parent, index)) return 1;
    add_traceback("CEmitter._serialize_node");
    return 0;
}

PyObject *CEmitter_serialize(CEmitterObject *self, PyObject *const *args, Py_ssize_t nargs,
                             PyObject *kwnames) {
    static constexpr auto parameters = yamlbind::parameters("serialize", 1, "node");
    PyObject *node[1];
    if (parameters.parse(args, nargs, kwnames, node)) {
        EmitterUse use(self);
        // guarded() reports a C++ exception as -1, so the body answers 1 or 0.
        if (use && native::guarded([&]() -> int { return document_steps(self, node[0]); }) == 1)
            Py_RETURN_NONE;
    }
    add_traceback("CEmitter.serialize");
    return nullptr;
}

}  // namespace yamlbind
