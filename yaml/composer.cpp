// The composer: the events of one document as a tree of the package's nodes,
// with aliases resolved through the anchor table and tags from the resolver.
#include "args.h"
#include "class_lookup.h"
#include "guards.h"
#include "libyaml_values.h"
#include "mark.h"
#include "module.h"
#include "names.h"
#include "native/pyref.h"
#include "node_classes.h"
#include "parser.h"
#include "traceback.h"

namespace yamlbind {

using native::PyRef;

namespace {

// Releases the held event, so that the next parse_next_event reads a new one.
void release_held(CParserObject *self) { yaml_event_delete(&self->parsed_event); }

yaml_event_type_t held_type(CParserObject *self) { return self->parsed_event.type; }

// Raises ComposerError with the four arguments in this order and returns nullptr in every case, so
// a caller can return the result directly. If the problem text can't be built, the exception from
// that failure stands instead. The context is a ready Python object, and callers with nothing to
// say there pass None for it and its mark.
PyObject *composer_error(PyObject *context, PyObject *context_mark, const char *problem,
                         PyObject *problem_mark) {
    PyRef problem_text = PyRef::steal(PyUnicode_FromString(problem));
    if (!problem_text) return nullptr;
    PyObject *args[] = {context, context_mark, problem_text.get(), problem_mark};
    raise_global(names::ComposerError, args, 4);
    return nullptr;
}

// Works only while the event is held: yaml_event_delete zeroes the event, marks included, so error
// paths take their mark before any release_held.
PyObject *held_start_mark(CParserObject *self) {
    return make_mark(self->input_name, self->parsed_event.start_mark);
}

// One set of kept look-ups serves every parser in the process. Each hook remembers a single class,
// so parsers of two different classes used in turn make it look up again at each switch, which
// costs time but gives the same answer.
constinit HookCall resolve_hook{names::resolve};
constinit HookCall descend_hook{names::descend_resolver};
constinit HookCall ascend_hook{names::ascend_resolver};

// The tag of a node: the event's own, or the resolver's for none and for the
// non-specific "!".
PyObject *node_tag(CParserObject *self, const yaml_char_t *tag, PyObject *node_class,
                   PyObject *value, PyObject *implicit) {
    // The second byte is read only once the first is known to be '!', so the test stays inside the
    // string. A tag of "!" goes on to the resolver, while "!local" has 'l' as its second byte and
    // is kept as it stands.
    if (tag && !(tag[0] == '!' && tag[1] == '\0'))
        return PyUnicode_FromString(reinterpret_cast<const char *>(tag));
    PyObject *args[] = {&self->ob_base, node_class, value, implicit};
    return resolve_hook.call(args, 4);
}

// A null parent means a call with self alone, as for the ascend hook; otherwise parent and index
// go along. The root node passes None as its parent, which isn't null, so its descend hook still
// gets three arguments. The hook's return value is dropped and only an exception counts.
bool call_hook(CParserObject *self, HookCall &hook, PyObject *parent, PyObject *index) {
    PyObject *args[] = {&self->ob_base, parent, index};
    PyRef result = PyRef::steal(hook.call(args, parent ? 3 : 1));
    return bool(result);
}

// None stands for "no anchor" and succeeds without touching the table. The dict takes its own
// references, so the caller keeps its own.
bool register_anchor(CParserObject *self, PyObject *anchor, PyObject *node) {
    return anchor == Py_None || PyDict_SetItem(self->anchor_nodes, anchor, node) == 0;
}

// Sets end_mark from the held end event, then releases it.
bool finish_collection(CParserObject *self, PyObject *node) {
    PyRef end = PyRef::steal(make_mark(self->input_name, self->parsed_event.end_mark));
    if (!end || PyObject_SetAttr(node, names::end_mark, end.get()) < 0) return false;
    release_held(self);
    return true;
}

// Builds a sequence or mapping node from the held start event, then reads children until the
// matching end event. Each child goes back through compose_node, which finds the event this loop
// has already peeked at still held and consumes it. On success the end event is released too.
PyObject *collection_node(CParserObject *self, PyObject *anchor) {
    const yaml_event_t &event = self->parsed_event;
    PyRef start = PyRef::steal(make_mark(self->input_name, event.start_mark));
    if (!start) return nullptr;
    // Everything wanted from the start event has to be used before release_held below, since the
    // event's strings are freed there. The loop afterwards needs just the copied flag `sequence`.
    const CollectionStart c = collection_start(event);
    const bool sequence = c.sequence;
    PyRef node_class =
        PyRef::steal(node_class_global(sequence ? NodeKind::sequence : NodeKind::mapping));
    if (!node_class) return nullptr;
    // A collection has no text to resolve by, so the value is None, and its implicit argument is a
    // single bool where a scalar passes a pair.
    PyRef tag = PyRef::steal(node_tag(self, c.tag, node_class.get(), Py_None,
                                      c.implicit == 1 ? Py_True : Py_False));
    if (!tag) return nullptr;
    PyRef items = PyRef::steal(PyList_New(0));
    if (!items) return nullptr;
    // The node gets the list while it is still empty, and children are appended to that same list
    // object later. The end mark is None until finish_collection sets it, because the end event
    // hasn't been read yet.
    PyObject *args[] = {tag.get(), items.get(), start.get(), Py_None, flow_style_value(c.style)};
    PyRef node = PyRef::steal(PyObject_Vectorcall(node_class.get(), args, 5, nullptr));
    // The anchor is registered before any child is composed, so an alias inside the collection can
    // refer to the collection itself: in "&a [*a]" the inner alias finds this node.
    if (!node || !register_anchor(self, anchor, node.get())) return nullptr;
    release_held(self);
    if (!self->ops->parse_next_event(self)) return nullptr;
    yaml_event_type_t end_type = sequence ? YAML_SEQUENCE_END_EVENT : YAML_MAPPING_END_EVENT;
    Py_ssize_t index = 0;
    // For "[x, y]" the loop sees x held and composes it with index 0, reads y and composes it with
    // index 1, then reads the sequence end and stops. An empty collection has its end event held
    // at once and the body doesn't run.
    while (held_type(self) != end_type) {
        if (sequence) {
            PyRef position = PyRef::steal(PyLong_FromSsize_t(index));
            if (!position) return nullptr;
            PyRef item = PyRef::steal(self->ops->compose_node(self, node.get(), position.get()));
            if (!item || PyList_Append(items.get(), item.get()) < 0) return nullptr;
            ++index;
        } else {
            // The key is composed with index None and the value with the key node as index, which
            // lets the descend hook tell the two apart. For "{a: 1}" that gives the pair (a, 1).
            // Pairs are appended without comparing keys, so duplicate keys all stay in the list.
            PyRef key = PyRef::steal(self->ops->compose_node(self, node.get(), Py_None));
            if (!key) return nullptr;
            PyRef value = PyRef::steal(self->ops->compose_node(self, node.get(), key.get()));
            if (!value) return nullptr;
            PyRef pair = PyRef::steal(PyTuple_Pack(2, key.get(), value.get()));
            if (!pair || PyList_Append(items.get(), pair.get()) < 0) return nullptr;
        }
        // compose_node released the child's last event, so this reads a fresh one for the loop
        // condition to examine. Leaving it out would make the condition test a cleared event.
        if (!self->ops->parse_next_event(self)) return nullptr;
    }
    if (!finish_collection(self, node.get())) return nullptr;
    return node.release();
}

// A scalar is one event, so both marks come from it and the node is complete when constructed. `s`
// refers into the held event, which is why the release comes last.
PyObject *scalar_node(CParserObject *self, PyObject *anchor) {
    const auto &s = self->parsed_event.data.scalar;
    PyRef start = PyRef::steal(make_mark(self->input_name, self->parsed_event.start_mark));
    if (!start) return nullptr;
    PyRef end = PyRef::steal(make_mark(self->input_name, self->parsed_event.end_mark));
    if (!end) return nullptr;
    // The length goes along because a scalar may contain NUL bytes. The text is made before the
    // tag, since the resolver is given it as the value.
    PyRef value = PyRef::steal(scalar_text(s.value, s.length));
    if (!value) return nullptr;
    // libyaml sets the flags to 1 and 0 for an untagged plain scalar such as 12, to 0 and 1 for an
    // untagged quoted "12", and to 0 and 0 when an explicit tag like !!str is given.
    PyObject *implicit = implicit_pair(s.plain_implicit == 1, s.quoted_implicit == 1);
    PyRef node_class = PyRef::steal(node_class_global(NodeKind::scalar));
    if (!node_class) return nullptr;
    PyRef tag = PyRef::steal(node_tag(self, s.tag, node_class.get(), value.get(), implicit));
    if (!tag) return nullptr;
    PyObject *args[] = {tag.get(), value.get(), start.get(), end.get(), scalar_style_char(s.style)};
    PyRef node = PyRef::steal(PyObject_Vectorcall(node_class.get(), args, 5, nullptr));
    if (!node || !register_anchor(self, anchor, node.get())) return nullptr;
    release_held(self);
    return node.release();
}

}  // namespace

PyObject *compose_scalar_node(CParserObject *self, PyObject *anchor) {
    PyObject *node = scalar_node(self, anchor);
    if (!node) add_traceback("CParser._compose_scalar_node");
    return node;
}

// Shares its body with compose_mapping_node: collection_node decides by the held event, and the
// two entries differ only in the name they add to the traceback.
PyObject *compose_sequence_node(CParserObject *self, PyObject *anchor) {
    PyObject *node = collection_node(self, anchor);
    if (!node) add_traceback("CParser._compose_sequence_node");
    return node;
}

PyObject *compose_mapping_node(CParserObject *self, PyObject *anchor) {
    PyObject *node = collection_node(self, anchor);
    if (!node) add_traceback("CParser._compose_mapping_node");
    return node;
}

namespace {

// Composes the node that starts at the next event. An alias returns the node already in the anchor
// table; anything else is checked for a repeated anchor, then built between the descend and ascend
// hooks. On success the node's events have been released.
PyObject *compose_node_steps(CParserObject *self, PyObject *parent, PyObject *index) {
    if (!self->ops->parse_next_event(self)) return nullptr;
    yaml_event_t &event = self->parsed_event;
    if (event.type == YAML_ALIAS_EVENT) {
        PyRef name = PyRef::steal(optional_text(event.data.alias.anchor));
        if (!name) return nullptr;
        PyObject *node = nullptr;
        // Gives a new reference, so the node can be returned as it is. A missing name is no error
        // here: the result is 0 and `node` stays null. An alias thus yields the very same node
        // object as its anchor, and no resolver hook runs for it.
        if (PyDict_GetItemRef(self->anchor_nodes, name.get(), &node) < 0) return nullptr;
        if (!node) {
            PyRef mark = PyRef::steal(held_start_mark(self));
            if (!mark) return nullptr;
            return composer_error(Py_None, Py_None, "found undefined alias", mark.get());
        }
        release_held(self);
        return node;
    }
    const yaml_char_t *raw_anchor = nullptr;
    switch (event.type) {
    case YAML_SCALAR_EVENT: raw_anchor = event.data.scalar.anchor; break;
    case YAML_SEQUENCE_START_EVENT:
    case YAML_MAPPING_START_EVENT: raw_anchor = collection_start(event).anchor; break;
    default: {
        // Not a node at all (a stray document or stream event, or nothing after
        // a libyaml error): refused before any resolver hook runs.
        PyRef mark = PyRef::steal(held_start_mark(self));
        if (!mark) return nullptr;
        return composer_error(Py_None, Py_None, "expected a node", mark.get());
    }
    }
    PyRef anchor = PyRef::steal(optional_text(raw_anchor));
    if (!anchor) return nullptr;
    // An anchor may be defined once per document. For "[&a 1, &a 2]" the second &a finds the first
    // node in the table, and the error carries that node's start mark as context and the held
    // event's as the problem.
    if (anchor.get() != Py_None) {
        PyObject *first = nullptr;
        if (PyDict_GetItemRef(self->anchor_nodes, anchor.get(), &first) < 0) return nullptr;
        if (first) {
            PyRef first_holder = PyRef::steal(first);
            PyRef first_mark = PyRef::steal(PyObject_GetAttr(first, names::start_mark));
            if (!first_mark) return nullptr;
            PyRef second_mark = PyRef::steal(held_start_mark(self));
            if (!second_mark) return nullptr;
            PyRef context = PyRef::steal(PyUnicode_FromString("found duplicate anchor; first occurrence"));
            if (!context) return nullptr;
            return composer_error(context.get(), first_mark.get(), "second occurrence",
                                  second_mark.get());
        }
    }
    // This must come before the node is built, because building it calls the resolver for the tag,
    // and that call should see the position just descended to.
    if (!call_hook(self, descend_hook, parent, index)) return nullptr;
    // The hook ran Python code, but it cannot have touched the held event:
    // the parser refuses to be entered again while it composes.
    PyRef node;
    // The switch above has let through just three event types, so the default here is a mapping
    // start.
    switch (self->parsed_event.type) {
    case YAML_SCALAR_EVENT: node = PyRef::steal(self->ops->compose_scalar_node(self, anchor.get())); break;
    case YAML_SEQUENCE_START_EVENT:
        node = PyRef::steal(self->ops->compose_sequence_node(self, anchor.get()));
        break;
    default: node = PyRef::steal(self->ops->compose_mapping_node(self, anchor.get())); break;
    }
    // The ascend hook balances the descend hook once the node is built. If it fails, the PyRef
    // drops the finished node.
    if (!node || !call_hook(self, ascend_hook, nullptr, nullptr)) return nullptr;
    return node.release();
}

}  // namespace

// Nesting in the document is recursion on the C stack: "[[x]]" has three of these calls active at
// its deepest point. The guard lives until the return, so it covers the whole subtree, and when it
// refuses, no event is read.
PyObject *compose_node(CParserObject *self, PyObject *parent, PyObject *index) {
    PyObject *node = nullptr;
    DepthGuard depth(&self->depth, &self->stack_origin, " while composing a node");
    if (depth) node = compose_node_steps(self, parent, index);
    if (!node) add_traceback("CParser._compose_node");
    return node;
}

// Expects the document start event to be held and releases it, composes the root, then reads and
// releases the document end. The next document's first event, or the stream end, is therefore
// still unread on return.
PyObject *compose_document(CParserObject *self) {
    release_held(self);
    PyRef node = PyRef::steal(self->ops->compose_node(self, Py_None, Py_None));
    if (node && self->ops->parse_next_event(self)) {
        release_held(self);
        PyObject *anchors = PyDict_New();
        if (anchors) {
            // Anchors are valid within one document, so the next one starts with an empty table.
            // Py_SETREF stores the new dict before dropping the old one, so code run by that drop
            // never meets a dangling field.
            Py_SETREF(self->anchor_nodes, anchors);
            return node.release();
        }
    }
    add_traceback("CParser._compose_document");
    return nullptr;
}

namespace {

// Holds the next event past the stream start, which comes first on a fresh
// parser: check_node() and get_node() both look at the first document then.
bool hold_next_past_stream_start(CParserObject *self) {
    if (!self->ops->parse_next_event(self)) return false;
    if (held_type(self) != YAML_STREAM_START_EVENT) return true;
    release_held(self);
    return self->ops->parse_next_event(self);
}

}  // namespace

// Leaves the event it looked at held, so a following get_node starts from the same event and
// repeated calls give the same answer, also at the end of the stream.
PyObject *CParser_check_node(CParserObject *self, PyObject *const *, Py_ssize_t nargs,
                             PyObject *kwnames) {
    if (no_args("check_node", nargs, kwnames)) {
        ParserUse use(self);
        if (use && hold_next_past_stream_start(self))
            return PyBool_FromLong(held_type(self) != YAML_STREAM_END_EVENT);
    }
    add_traceback("CParser.check_node");
    return nullptr;
}

// Returns the next document's root, or None once the stream end is held. That event isn't
// released, so further calls return None again.
PyObject *CParser_get_node(CParserObject *self, PyObject *const *, Py_ssize_t nargs,
                           PyObject *kwnames) {
    PyObject *result = nullptr;
    if (no_args("get_node", nargs, kwnames)) {
        ParserUse use(self);
        CollectorPause pause;
        if (use && hold_next_past_stream_start(self)) {
            if (held_type(self) == YAML_STREAM_END_EVENT)
                result = Py_NewRef(Py_None);
            else
                result = self->ops->compose_document(self);
        }
    }
    if (!result) add_traceback("CParser.get_node");
    return result;
}

namespace {

// Drops the first event, the stream start, and looks at the one after it. An empty stream has its
// end there and gives None; otherwise one document is composed and the stream must end after it.
PyObject *single_node_steps(CParserObject *self) {
    if (!self->ops->parse_next_event(self)) return nullptr;
    release_held(self);
    if (!self->ops->parse_next_event(self)) return nullptr;
    // borrow takes a reference of its own, so release() at the end hands out an owned None just as
    // it would an owned node.
    PyRef document = PyRef::borrow(Py_None);
    if (held_type(self) != YAML_STREAM_END_EVENT) {
        document = PyRef::steal(self->ops->compose_document(self));
        if (!document) return nullptr;
    }
    // After a document this reads a new event. For an empty stream the end event is still held,
    // nothing is read and the test below fails, so the error branch is reached only with a real
    // node whose start_mark can be fetched.
    if (!self->ops->parse_next_event(self)) return nullptr;
    if (held_type(self) != YAML_STREAM_END_EVENT) {
        PyRef first_mark = PyRef::steal(PyObject_GetAttr(document.get(), names::start_mark));
        if (!first_mark) return nullptr;
        PyRef second_mark = PyRef::steal(held_start_mark(self));
        if (!second_mark) return nullptr;
        PyRef context = PyRef::steal(PyUnicode_FromString("expected a single document in the stream"));
        if (!context) return nullptr;
        return composer_error(context.get(), first_mark.get(), "but found another document",
                              second_mark.get());
    }
    return document.release();
}

}  // namespace

PyObject *CParser_get_single_node(CParserObject *self, PyObject *const *, Py_ssize_t nargs,
                                  PyObject *kwnames) {
    PyObject *result = nullptr;
    if (no_args("get_single_node", nargs, kwnames)) {
        ParserUse use(self);
        CollectorPause pause;
        if (use) result = single_node_steps(self);
    }
    if (!result) add_traceback("CParser.get_single_node");
    return result;
}

}  // namespace yamlbind
