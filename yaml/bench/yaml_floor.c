/* The floors of the YAML benchmark: composing a node tree and serializing one
 * with nothing but the work itself. The composer makes exactly the Python
 * objects yaml._yaml must make (the package's nodes, called as the module
 * calls them, two Marks per scalar, the values, tags, item lists and pairs)
 * and calls the resolver as the module must; the serializer reads each
 * node's slots directly, keeps its nodes by identity, makes the resolver
 * calls the module must make and hands the same events to libyaml, whose
 * output reaches the stream as str chunks. The resolver's hooks are looked
 * up once per call. Neither checks what the module checks (depth, re-entry,
 * rebound globals and changed classes, node subclasses, trees changed by a
 * hook). */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <yaml.h>

/* Strings and pairs made once at module init and then borrowed by both halves. Composing and
   serializing only read them, so a function that hands one out gives no new reference and its
   caller must not release it. */
static PyObject *name_descend, *name_ascend, *name_resolve, *name_end_mark, *name_write;
static PyObject *plain_pair, *quoted_pair, *both_pair, *no_pair;
static PyObject *style_texts[6]; /* by libyaml scalar style; [0] is None */

/* The resolver's three hooks, looked up on its class once per call and then
 * called as plain functions with the resolver first. */
struct hooks {
    PyObject *resolver, *descend, *ascend, *resolve;
};

static void drop_hooks(struct hooks *h) {
    Py_CLEAR(h->descend);
    Py_CLEAR(h->ascend);
    Py_CLEAR(h->resolve);
}

/* Each lookup runs only if the one before it succeeded, so a failure leaves exactly one exception
   set and the later fields NULL, and drop_hooks() can then clear a partly filled struct. The
   resolver itself is borrowed and must outlive the hooks. */
static int find_hooks(struct hooks *h, PyObject *resolver) {
    PyObject *type = (PyObject *)Py_TYPE(resolver);
    h->resolver = resolver;
    h->descend = PyObject_GetAttr(type, name_descend);
    h->ascend = h->descend ? PyObject_GetAttr(type, name_ascend) : NULL;
    h->resolve = h->ascend ? PyObject_GetAttr(type, name_resolve) : NULL;
    if (!h->resolve) drop_hooks(h);
    return h->resolve != NULL;
}

/* nargs counts the arguments after the resolver, which fills the first place, hence nargs + 1.
   Places beyond that count are not read and may be NULL: ascend passes nargs 0 and hands over the
   resolver alone, resolve passes 3 and fills all four places. */
static PyObject *call_hook(const struct hooks *h, PyObject *fn, PyObject *a, PyObject *b, PyObject *c,
                           size_t nargs) {
    PyObject *args[] = {h->resolver, a, b, c};
    return PyObject_Vectorcall(fn, args, nargs + 1, NULL);
}

/* The (plain, quoted) tuple the resolver receives for a scalar, borrowed from the statics. An
   untagged 12 arrives as (1, 0) and gives (True, False), a quoted "12" as (0, 1) and gives (False,
   True). */
static PyObject *implicit_pair(int plain, int quoted) {
    return plain ? (quoted ? both_pair : plain_pair) : (quoted ? quoted_pair : no_pair);
}

static PyObject *parse_failure(void) {
    PyErr_SetString(PyExc_ValueError, "libyaml refused the input");
    return NULL;
}

/* ---- composing ----------------------------------------------------------- */

struct composer {
    yaml_parser_t parser;
    /* The struct starts zeroed and YAML_NO_EVENT is 0, so the first hold() parses. Strings of the
       held event belong to it and die with drop(). */
    yaml_event_t event; /* the held event; type 0 when none */
    struct hooks hooks;
    /* mark_type and the three classes are borrowed from the caller's arguments; name and anchors
       are owned and released at the end of floor_compose(). anchors maps an anchor's text to its
       node. */
    PyObject *mark_type, *name, *anchors;
    PyObject *scalar_class, *sequence_class, *mapping_class;
};

/* One event of lookahead: parses only when nothing is held, so repeated calls see the same event
   until drop(). This lets a collection look for its end event and leave any other for
   compose_node() to consume. */
static int hold(struct composer *c) {
    if (c->event.type != YAML_NO_EVENT) return 1;
    if (yaml_parser_parse(&c->parser, &c->event)) return 1;
    parse_failure();
    return 0;
}

/* yaml_event_delete() also zeroes the event, which sets its type back to YAML_NO_EVENT and so
   makes the next hold() parse. */
static void drop(struct composer *c) { yaml_event_delete(&c->event); }

/* A Mark as yaml._yaml lays it out and makes it: filled in place, and left
 * untracked, as a mark holding only a str can be in no cycle. */
struct mark {
    /* The fields must keep the order and types of the real Mark, because make_mark() writes them
       by position without going through the type. */
    PyObject_HEAD
    PyObject *name;
    size_t index, line, column;
    PyObject *buffer, *pointer;
};

static PyObject *make_mark(struct composer *c, yaml_mark_t m) {
    /* PyObject_GC_New leaves the fields after the header uninitialised, so each one has to be
       filled before the mark is handed out. The object fields take their own references. */
    struct mark *mark = PyObject_GC_New(struct mark, (PyTypeObject *)c->mark_type);
    if (!mark) return NULL;
    mark->name = Py_NewRef(c->name);
    mark->index = m.index;
    mark->line = m.line;
    mark->column = m.column;
    mark->buffer = Py_NewRef(Py_None);
    mark->pointer = Py_NewRef(Py_None);
    return (PyObject *)mark;
}

/* A NULL parent selects the call without arguments, as ascending needs. The root is no exception
   to the two-argument form, since it passes Py_None as its parent rather than NULL. The hook's
   result is discarded; only failure counts. */
static int hook(struct composer *c, PyObject *fn, PyObject *parent, PyObject *index) {
    PyObject *r = call_hook(&c->hooks, fn, parent, index, NULL, parent ? 2 : 0);
    Py_XDECREF(r);
    return r != NULL;
}

/* An explicit tag is taken as it stands. A missing tag or the lone "!" names no type, so the
   resolver chooses from the class, the value and the implicit flags. Returns a new reference
   either way. */
static PyObject *tag_of(struct composer *c, const yaml_char_t *tag, PyObject *cls, PyObject *value,
                        PyObject *implicit) {
    if (tag && !(tag[0] == '!' && tag[1] == '\0')) return PyUnicode_FromString((const char *)tag);
    return call_hook(&c->hooks, c->hooks.resolve, cls, value, implicit, 3);
}

static PyObject *compose_node(struct composer *c, PyObject *parent, PyObject *index);

/* Leaves the event held, because the value and tag are read from its memory; compose_node() drops
   it once the node exists. All locals start as NULL or as a call's result, so the single exit can
   release whatever was made. */
static PyObject *compose_scalar(struct composer *c) {
    const yaml_event_t *e = &c->event;
    PyObject *start = make_mark(c, e->start_mark), *end = make_mark(c, e->end_mark);
    PyObject *value = NULL, *tag = NULL, *node = NULL;
    if (!start || !end) goto done;
    value = PyUnicode_DecodeUTF8((const char *)e->data.scalar.value, (Py_ssize_t)e->data.scalar.length, "strict");
    if (!value) goto done;
    tag = tag_of(c, e->data.scalar.tag, c->scalar_class, value,
                 implicit_pair(e->data.scalar.plain_implicit == 1, e->data.scalar.quoted_implicit == 1));
    if (!tag) goto done;
    /* The cast to unsigned turns a negative style into a large number, so one comparison bounds
       the index at both ends. A single-quoted scalar has style 2 and gets "'"; a style outside the
       table gets None. */
    PyObject *style = (unsigned)e->data.scalar.style < 6 ? style_texts[e->data.scalar.style] : Py_None;
    PyObject *args[] = {tag, value, start, end, style};
    node = PyObject_Vectorcall(c->scalar_class, args, 5, NULL);
done:
    Py_XDECREF(start);
    Py_XDECREF(end);
    Py_XDECREF(value);
    Py_XDECREF(tag);
    return node;
}

/* Builds the node before its children, because they need it as the parent for the descend hook and
   an alias inside the collection may refer back to it. The start event is consumed here, and so is
   the matching end event. */
static PyObject *compose_collection(struct composer *c, PyObject *anchor) {
    const yaml_event_t *e = &c->event;
    int sequence = e->type == YAML_SEQUENCE_START_EVENT;
    const yaml_char_t *raw_tag = sequence ? e->data.sequence_start.tag : e->data.mapping_start.tag;
    int implicit = sequence ? e->data.sequence_start.implicit : e->data.mapping_start.implicit;
    int style = sequence ? (int)e->data.sequence_start.style : (int)e->data.mapping_start.style;
    PyObject *cls = sequence ? c->sequence_class : c->mapping_class;
    PyObject *start = make_mark(c, e->start_mark), *tag = NULL, *items = NULL, *node = NULL;
    if (!start) goto fail;
    tag = tag_of(c, raw_tag, cls, Py_None, implicit == 1 ? Py_True : Py_False);
    if (!tag || !(items = PyList_New(0))) goto fail;
    /* One comparison serves both kinds: libyaml numbers the sequence and mapping styles alike,
       with any 0, block 1 and flow 2. Any becomes None. */
    PyObject *flow = style == YAML_FLOW_SEQUENCE_STYLE ? Py_True : style == YAML_BLOCK_SEQUENCE_STYLE ? Py_False : Py_None;
    PyObject *args[] = {tag, items, start, Py_None, flow};
    /* The node is called with the list while it is still empty. The children appended below reach
       the node only if its constructor keeps this very list and not a copy. */
    node = PyObject_Vectorcall(cls, args, 5, NULL);
    if (!node || (anchor && PyDict_SetItem(c->anchors, anchor, node) < 0)) goto fail;
    /* The anchor must be registered before this point so that a child alias finds the node. After
       the drop, raw_tag points to freed memory and e shows whichever event is held next; the
       anchor is a Python str and survives. */
    drop(c);
    yaml_event_type_t end = sequence ? YAML_SEQUENCE_END_EVENT : YAML_MAPPING_END_EVENT;
    for (Py_ssize_t i = 0;; i++) {
        if (!hold(c)) goto fail;
        if (c->event.type == end) break;
        if (sequence) {
            /* A sequence item descends with its position as the index: the third item gets 2. */
            PyObject *position = PyLong_FromSsize_t(i);
            PyObject *item = position ? compose_node(c, node, position) : NULL;
            Py_XDECREF(position);
            int failed = !item || PyList_Append(items, item) < 0;
            Py_XDECREF(item);
            if (failed) goto fail;
        } else {
            /* Key and value are composed in the order their events arrive. The key descends with
               None as its index, the value with the key node itself, so the resolver can tell the
               two apart. If the key fails, the value is not attempted. */
            PyObject *key = compose_node(c, node, Py_None);
            PyObject *value = key ? compose_node(c, node, key) : NULL;
            PyObject *pair = value ? PyTuple_Pack(2, key, value) : NULL;
            Py_XDECREF(key);
            Py_XDECREF(value);
            int failed = !pair || PyList_Append(items, pair) < 0;
            Py_XDECREF(pair);
            if (failed) goto fail;
        }
    }
    /* The end position is known only now, from the end event still held, so the node was made with
       None there and gets its mark by attribute. */
    PyObject *end_mark = make_mark(c, c->event.end_mark);
    int failed = !end_mark || PyObject_SetAttr(node, name_end_mark, end_mark) < 0;
    Py_XDECREF(end_mark);
    if (failed) goto fail;
    drop(c);
    Py_DECREF(start);
    Py_DECREF(tag);
    Py_DECREF(items);
    return node;
fail:
    Py_XDECREF(start);
    Py_XDECREF(tag);
    Py_XDECREF(items);
    Py_XDECREF(node);
    return NULL;
}

/* Composes the node that starts at the held event and returns a new reference, or NULL with an
   exception set. On failure the event may stay held; floor_compose() releases it. */
static PyObject *compose_node(struct composer *c, PyObject *parent, PyObject *index) {
    if (!hold(c)) return NULL;
    const yaml_event_t *e = &c->event;
    const yaml_char_t *raw_anchor = NULL;
    switch (e->type) {
    case YAML_ALIAS_EVENT: {
        PyObject *name = PyUnicode_FromString((const char *)e->data.alias.anchor);
        /* The lookup borrows its result from anchors, which keeps the node alive until a new
           reference is taken. An alias returns the very node composed earlier and calls neither
           hook. If an anchor name was used twice, the dict holds the later node. */
        PyObject *node = name ? PyDict_GetItemWithError(c->anchors, name) : NULL;
        Py_XDECREF(name);
        if (!node) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_KeyError, "undefined alias");
            return NULL;
        }
        drop(c);
        return Py_NewRef(node);
    }
    case YAML_SCALAR_EVENT: raw_anchor = e->data.scalar.anchor; break;
    case YAML_SEQUENCE_START_EVENT: raw_anchor = e->data.sequence_start.anchor; break;
    case YAML_MAPPING_START_EVENT: raw_anchor = e->data.mapping_start.anchor; break;
    default: return parse_failure();
    }
    /* Copied into a str now, because compose_collection() drops the event that owns the raw text. */
    PyObject *anchor = raw_anchor ? PyUnicode_FromString((const char *)raw_anchor) : NULL;
    if (raw_anchor && !anchor) return NULL;
    PyObject *node = NULL;
    /* Descending comes first because the tag is resolved while composing, and the resolver must
       already know the node's place. Ascending follows only a node that was composed, so a failure
       leaves the resolver descended. */
    if (hook(c, c->hooks.descend, parent, index)) {
        if (c->event.type == YAML_SCALAR_EVENT) {
            node = compose_scalar(c);
            /* A scalar has no children that could refer to it, so it is registered after it is
               made. The event is dropped only on success. */
            if (node && anchor && PyDict_SetItem(c->anchors, anchor, node) < 0) Py_CLEAR(node);
            if (node) drop(c);
        } else {
            node = compose_collection(c, anchor);
        }
        if (node && !hook(c, c->hooks.ascend, NULL, NULL)) Py_CLEAR(node);
    }
    Py_XDECREF(anchor);
    return node;
}

/* compose(data, resolver, Mark, ScalarNode, SequenceNode, MappingNode): the
 * root node of the only document of data (bytes), or None. */
static PyObject *floor_compose(PyObject *module, PyObject *const *args, Py_ssize_t nargs) {
    (void)module;
    if (nargs != 6 || !PyBytes_CheckExact(args[0])) {
        PyErr_SetString(PyExc_TypeError, "compose(data, resolver, Mark, ScalarNode, SequenceNode, MappingNode)");
        return NULL;
    }
    struct composer c = {.mark_type = args[2], .scalar_class = args[3], .sequence_class = args[4],
                         .mapping_class = args[5]};
    /* make_mark() writes through struct mark, so a type of another size is refused before any
       object is allocated. */
    if (!PyType_Check(c.mark_type) || ((PyTypeObject *)c.mark_type)->tp_basicsize != sizeof(struct mark)) {
        PyErr_SetString(PyExc_TypeError, "Mark is not laid out as this floor expects");
        return NULL;
    }
    if (!find_hooks(&c.hooks, args[1])) return NULL;
    if (!yaml_parser_initialize(&c.parser)) {
        drop_hooks(&c.hooks);
        return PyErr_NoMemory();
    }
    /* libyaml reads straight from the bytes object without copying it. The caller's argument keeps
       that object alive until the parser is deleted. */
    yaml_parser_set_input_string(&c.parser, (const unsigned char *)PyBytes_AS_STRING(args[0]),
                                 (size_t)PyBytes_GET_SIZE(args[0]));
    PyObject *root = NULL;
    c.name = PyUnicode_FromString("<byte string>");
    c.anchors = PyDict_New();
    if (!c.name || !c.anchors || !hold(&c)) goto done; /* stream start */
    drop(&c);
    if (!hold(&c)) goto done;
    /* Input without a document, such as empty bytes, goes straight from stream start to stream end
       and yields None, with no hook called. */
    if (c.event.type == YAML_STREAM_END_EVENT) {
        root = Py_NewRef(Py_None);
        goto done;
    }
    drop(&c); /* document start */
    root = compose_node(&c, Py_None, Py_None);
    /* The root counts only if the document also ends properly: an error found while parsing the
       document end discards the finished tree. */
    if (root && hold(&c)) drop(&c); /* document end */
    else Py_CLEAR(root);
done:
    /* Releases an event left over from an early exit; when none is held the struct is all zero and
       this does nothing. */
    yaml_event_delete(&c.event);
    yaml_parser_delete(&c.parser);
    drop_hooks(&c.hooks);
    Py_XDECREF(c.name);
    Py_XDECREF(c.anchors);
    return root;
}

/* ---- serializing ---------------------------------------------------------- */

/* The nodes met, by identity: entries in the order the anchor pass first
 * meets them, under an open-addressing index of their addresses (with a tag
 * of hash bits in each slot). The walk starts nodes in that same order and
 * takes their entries in turn; only nodes met again go through the index. */
struct entry {
    /* Borrowed: the tree is kept alive by the caller's root argument, and must not lose nodes
       while it is being serialized. */
    PyObject *node;
    int anchor; /* 0: none */
    int emitted;
};

struct slot {
    /* Storing the number plus one lets calloc() produce an empty table: entry 0 is stored as 1. */
    uint32_t entry; /* number + 1; 0 free */
    uint32_t tag;
};

struct serializer {
    yaml_emitter_t emitter;
    struct hooks hooks;
    PyObject *stream;
    PyObject *scalar_class, *sequence_class, *mapping_class;
    /* Byte offsets of the slots inside a node. Those of tag and value are taken from the scalar
       class and used for collections too, so the three classes must place these slots alike. */
    Py_ssize_t tag_offset, value_offset, style_offset, flow_offset;
    struct entry *entries;
    /* walk is the number of the next entry that the walk expects to start; it moves from 0 towards
       count. */
    size_t count, capacity, walk;
    struct slot *slots;
    size_t mask;
    unsigned shift;
    int last_anchor;
};

/* The shift discards low address bits that alignment leaves with little information. The top bits
   of the product choose the slot and its low 32 bits serve as the tag. */
static uint64_t hash_of(PyObject *node) { return (uint64_t)((uintptr_t)node >> 4) * 0x9E3779B97F4A7C15u; }

/* Returns the slot holding the node, or the free slot where it belongs. The tag spares a read of
   the entries for most unequal nodes, but identity decides. The loop ends only because grow()
   keeps at least half of the slots free. */
static struct slot *probe(const struct serializer *s, PyObject *node) {
    uint64_t h = hash_of(node);
    for (size_t i = (size_t)(h >> s->shift);; i = (i + 1) & s->mask) {
        struct slot *slot = &s->slots[i];
        if (!slot->entry || (slot->tag == (uint32_t)h && s->entries[slot->entry - 1].node == node)) return slot;
    }
}

static int grow(struct serializer *s) {
    /* The first table has 2^10 = 1024 slots with shift 54. The next call computes 64 - 54 + 1 = 11
       bits, so each growth doubles the table. Every entry is then placed anew, since its slot
       depends on the shift. */
    unsigned bits = s->slots ? 64 - s->shift + 1 : 10;
    struct slot *slots = calloc((size_t)1 << bits, sizeof *slots);
    if (!slots) {
        PyErr_NoMemory();
        return 0;
    }
    free(s->slots);
    s->slots = slots;
    s->mask = ((size_t)1 << bits) - 1;
    s->shift = 64 - bits;
    for (size_t i = 0; i < s->count; i++)
        *probe(s, s->entries[i].node) = (struct slot){(uint32_t)(i + 1), (uint32_t)hash_of(s->entries[i].node)};
    return 1;
}

static PyObject *slot_value(PyObject *node, Py_ssize_t offset) {
    PyObject *v = *(PyObject **)((char *)node + offset);
    if (!v) PyErr_SetString(PyExc_AttributeError, "unset node slot");
    return v;
}

/* Visits the tree in document order and gives a number to nodes met more than once. The entry is
   added before the children are visited, so a cycle stops at its second meeting. Numbers follow
   the order of second meetings: in [X, Y, Y, X], Y gets 1 and X gets 2. */
static int anchor_pass(struct serializer *s, PyObject *node) {
    /* Growing must precede probe(), whose result points into the table. With 1024 slots, the 512th
       entry still fits (2 * 512 = 1024) and the 513th doubles the table. Without a table the mask
       is 0, so the first node creates one. */
    if (2 * (s->count + 1) > s->mask + 1 && !grow(s)) return 0;
    struct slot *slot = probe(s, node);
    if (slot->entry) {
        struct entry *e = &s->entries[slot->entry - 1];
        if (!e->anchor) e->anchor = ++s->last_anchor;
        return 1;
    }
    if (s->count == s->capacity) {
        size_t capacity = s->capacity ? 2 * s->capacity : 1024;
        struct entry *grown = realloc(s->entries, capacity * sizeof *grown);
        if (!grown) {
            PyErr_NoMemory();
            return 0;
        }
        s->entries = grown;
        s->capacity = capacity;
    }
    s->entries[s->count] = (struct entry){node, 0, 0};
    *slot = (struct slot){(uint32_t)(s->count + 1), (uint32_t)hash_of(node)};
    s->count++;
    PyTypeObject *type = Py_TYPE(node);
    int sequence = type == (PyTypeObject *)s->sequence_class;
    if (!sequence && type != (PyTypeObject *)s->mapping_class) return 1;
    PyObject *value = slot_value(node, s->value_offset);
    if (!value) return 0;
    if (!PyList_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "a collection's value is not a list");
        return 0;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); i++) {
        PyObject *item = PyList_GET_ITEM(value, i);
        if (sequence) {
            if (!anchor_pass(s, item)) return 0;
        } else if (!anchor_pass(s, PyTuple_GET_ITEM(item, 0)) || !anchor_pass(s, PyTuple_GET_ITEM(item, 1))) {
            return 0;
        }
    }
    return 1;
}

/* For [A, B, A] the entries are the list, A and B. The walk takes these three in turn, after which
   walk equals count and the second A is found through the index. The node must have been met by
   anchor_pass(), or the index gives a free slot and no entry. */
static struct entry *walk_to(struct serializer *s, PyObject *node) {
    if (s->walk < s->count && s->entries[s->walk].node == node && !s->entries[s->walk].emitted)
        return &s->entries[s->walk++];
    return &s->entries[probe(s, node)->entry - 1];
}

/* libyaml takes over the event even when it fails, so callers do not delete it. An exception
   already set, as by a failing stream write, is kept in preference to the general one. */
static int emit(struct serializer *s, yaml_event_t *event) {
    if (yaml_emitter_emit(&s->emitter, event)) return 1;
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "libyaml refused an event");
    return 0;
}

/* Whether the resolver would arrive at this tag by itself, in which case the emitter may leave it
   out: 1 or 0, or -1 with an exception set. */
static int equal_to_resolved(struct serializer *s, PyObject *cls, PyObject *value, PyObject *implicit,
                             PyObject *tag) {
    PyObject *resolved = call_hook(&s->hooks, s->hooks.resolve, cls, value, implicit, 3);
    if (!resolved) return -1;
    int equal = PyObject_RichCompareBool(resolved, tag, Py_EQ);
    Py_DECREF(resolved);
    return equal;
}

/* NULL stands for both None and a failed conversion, so callers compare the tag with None to tell
   them apart. The text is cached inside the str and lives as long as it does. */
static const char *text_of(PyObject *text) {
    if (text == Py_None) return NULL;
    return PyUnicode_AsUTF8(text);
}

static yaml_scalar_style_t style_of(PyObject *style) {
    if (PyUnicode_Check(style) && PyUnicode_GET_LENGTH(style) == 1) {
        switch (PyUnicode_READ_CHAR(style, 0)) {
        case '\'': return YAML_SINGLE_QUOTED_SCALAR_STYLE;
        case '"': return YAML_DOUBLE_QUOTED_SCALAR_STYLE;
        case '|': return YAML_LITERAL_SCALAR_STYLE;
        case '>': return YAML_FOLDED_SCALAR_STYLE;
        }
    }
    return YAML_PLAIN_SCALAR_STYLE;
}

/* Emits a node and its subtree, in the order anchor_pass() recorded. It takes no references to
   nodes or values, so the hooks must leave the tree as it is. */
static int walk(struct serializer *s, PyObject *node, PyObject *parent, PyObject *index) {
    struct entry *e = walk_to(s, node);
    char anchor_text[16];
    const yaml_char_t *anchor = NULL;
    if (e->anchor > 0) {
        /* Number 1 becomes id001 and 1000 becomes id1000. The longest int has ten digits, so the
           text needs at most 13 of the 16 bytes. */
        snprintf(anchor_text, sizeof anchor_text, "id%03d", e->anchor);
        anchor = (const yaml_char_t *)anchor_text;
    }
    yaml_event_t event;
    /* An emitted node was met at least twice, so its anchor is set here. An alias calls no hooks.
       Marking the node before its children makes a reference back to it an alias instead of an
       endless descent. */
    if (e->emitted) return yaml_alias_event_initialize(&event, anchor) && emit(s, &event);
    e->emitted = 1;
    PyObject *r = call_hook(&s->hooks, s->hooks.descend, parent, index, NULL, 2);
    if (!r) return 0;
    Py_DECREF(r);
    PyTypeObject *type = Py_TYPE(node);
    PyObject *tag = slot_value(node, s->tag_offset), *value = slot_value(node, s->value_offset);
    if (!tag || !value) return 0;
    if (type == (PyTypeObject *)s->scalar_class) {
        PyObject *style = slot_value(node, s->style_offset);
        if (!style) return 0;
        /* Asks twice because the emitter needs to know separately whether the tag may be omitted
           in plain and in quoted form. If the resolver reads a plain 12 as an integer but a quoted
           one as a string, an integer node gives plain 1 and quoted 0. */
        int plain = equal_to_resolved(s, s->scalar_class, value, plain_pair, tag);
        int quoted = plain < 0 ? -1 : equal_to_resolved(s, s->scalar_class, value, quoted_pair, tag);
        if (quoted < 0) return 0;
        Py_ssize_t length;
        const char *text = PyUnicode_AsUTF8AndSize(value, &length);
        const char *tag_text = text_of(tag);
        if (!text || (tag != Py_None && !tag_text)) return 0;
        if (!yaml_scalar_event_initialize(&event, anchor, (const yaml_char_t *)tag_text, (const yaml_char_t *)text,
                                          (int)length, plain, quoted, style_of(style)) ||
            !emit(s, &event))
            return 0;
    } else {
        int sequence = type == (PyTypeObject *)s->sequence_class;
        PyObject *flow = slot_value(node, s->flow_offset);
        if (!flow) return 0;
        /* A collection has one implicit flag, so the resolver gets True here instead of a pair. */
        int implicit = equal_to_resolved(s, sequence ? s->sequence_class : s->mapping_class, value, Py_True, tag);
        int flow_style = implicit < 0 ? -1 : PyObject_IsTrue(flow);
        const char *tag_text = text_of(tag);
        if (flow_style < 0 || (tag != Py_None && !tag_text)) return 0;
        int started = sequence ? yaml_sequence_start_event_initialize(
                                     &event, anchor, (const yaml_char_t *)tag_text, implicit,
                                     flow_style ? YAML_FLOW_SEQUENCE_STYLE : YAML_BLOCK_SEQUENCE_STYLE)
                               : yaml_mapping_start_event_initialize(
                                     &event, anchor, (const yaml_char_t *)tag_text, implicit,
                                     flow_style ? YAML_FLOW_MAPPING_STYLE : YAML_BLOCK_MAPPING_STYLE);
        if (!started || !emit(s, &event)) return 0;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); i++) {
            PyObject *item = PyList_GET_ITEM(value, i);
            if (sequence) {
                PyObject *position = PyLong_FromSsize_t(i);
                int done = position && walk(s, item, node, position);
                Py_XDECREF(position);
                if (!done) return 0;
            } else {
                PyObject *key = PyTuple_GET_ITEM(item, 0);
                if (!walk(s, key, node, Py_None) || !walk(s, PyTuple_GET_ITEM(item, 1), node, key)) return 0;
            }
        }
        if (sequence) yaml_sequence_end_event_initialize(&event);
        else yaml_mapping_end_event_initialize(&event);
        if (!emit(s, &event)) return 0;
    }
    r = call_hook(&s->hooks, s->hooks.ascend, NULL, NULL, NULL, 0);
    Py_XDECREF(r);
    return r != NULL;
}

/* Called by libyaml with each full or flushed buffer. Strict decoding relies on a chunk ending at
   a character boundary. Returning 0 makes the emit call fail, and emit() then leaves the exception
   raised here in place. */
static int write_chunk(void *data, unsigned char *buffer, size_t size) {
    struct serializer *s = data;
    PyObject *chunk = PyUnicode_DecodeUTF8((const char *)buffer, (Py_ssize_t)size, "strict");
    PyObject *r = chunk ? PyObject_CallMethodOneArg(s->stream, name_write, chunk) : NULL;
    Py_XDECREF(chunk);
    Py_XDECREF(r);
    return r != NULL;
}

/* A class with __slots__ exposes each slot as a member descriptor, which records where the value
   lies in an instance. Returns -1 with an exception set when the attribute is missing or of
   another kind. */
static Py_ssize_t slot_offset(PyObject *cls, const char *name) {
    PyObject *descr = PyObject_GetAttrString(cls, name);
    Py_ssize_t offset = -1;
    if (descr && Py_IS_TYPE(descr, &PyMemberDescr_Type))
        offset = ((PyMemberDescrObject *)descr)->d_member->offset;
    else if (descr)
        PyErr_Format(PyExc_TypeError, "%s is not a slot", name);
    Py_XDECREF(descr);
    return offset;
}

/* serialize(node, resolver, stream, ScalarNode, SequenceNode, MappingNode):
 * one stream of one document, as open(), serialize(node) and close() of the
 * module write it with its default settings. */
static PyObject *floor_serialize(PyObject *module, PyObject *const *args, Py_ssize_t nargs) {
    (void)module;
    if (nargs != 6) {
        PyErr_SetString(PyExc_TypeError, "serialize(node, resolver, stream, ScalarNode, SequenceNode, MappingNode)");
        return NULL;
    }
    struct serializer s = {.stream = args[2], .scalar_class = args[3], .sequence_class = args[4],
                           .mapping_class = args[5]};
    if ((s.tag_offset = slot_offset(s.scalar_class, "tag")) < 0 ||
        (s.value_offset = slot_offset(s.scalar_class, "value")) < 0 ||
        (s.style_offset = slot_offset(s.scalar_class, "style")) < 0 ||
        (s.flow_offset = slot_offset(s.sequence_class, "flow_style")) < 0)
        return NULL;
    if (!find_hooks(&s.hooks, args[1])) return NULL;
    if (!yaml_emitter_initialize(&s.emitter)) {
        drop_hooks(&s.hooks);
        return PyErr_NoMemory();
    }
    /* The emitter keeps the address of s for write_chunk(), so s has to stay in place until the
       emitter is deleted. */
    yaml_emitter_set_output(&s.emitter, write_chunk, &s);
    yaml_event_t event;
    /* The chain stops at the first failure. anchor_pass() has to finish before walk() starts: an
       anchor is written at a node's first appearance, when only a completed pass knows that it
       appears again, and walk() keeps pointers into entries that a growing array would invalidate. */
    int done = yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING) && emit(&s, &event) &&
               yaml_document_start_event_initialize(&event, NULL, NULL, NULL, 1) && emit(&s, &event) &&
               anchor_pass(&s, args[0]) && walk(&s, args[0], Py_None, Py_None) &&
               yaml_document_end_event_initialize(&event, 1) && emit(&s, &event) &&
               yaml_stream_end_event_initialize(&event) && emit(&s, &event);
    yaml_emitter_delete(&s.emitter);
    drop_hooks(&s.hooks);
    free(s.entries);
    free(s.slots);
    if (!done) return NULL;
    Py_RETURN_NONE;
}

static PyMethodDef floor_methods[] = {
    {"compose", (PyCFunction)(void (*)(void))floor_compose, METH_FASTCALL, NULL},
    {"serialize", (PyCFunction)(void (*)(void))floor_serialize, METH_FASTCALL, NULL},
    {NULL, NULL, 0, NULL},
};

/* The size of -1 says that the module keeps its state in C globals, here the static names, pairs
   and style texts, and so does not support several instances. */
static struct PyModuleDef floor_module = {
    PyModuleDef_HEAD_INIT, .m_name = "yaml_floor", .m_size = -1, .m_methods = floor_methods};

PyMODINIT_FUNC PyInit_yaml_floor(void) {
    /* The order is that of libyaml's scalar styles: any, plain, single-quoted, double-quoted,
       literal, folded. Index 0 has no text and is set to None below, so the loop starts at 1. */
    static const char *styles[] = {NULL, "", "'", "\"", "|", ">"};
    name_descend = PyUnicode_InternFromString("descend_resolver");
    name_ascend = PyUnicode_InternFromString("ascend_resolver");
    name_resolve = PyUnicode_InternFromString("resolve");
    name_end_mark = PyUnicode_InternFromString("end_mark");
    name_write = PyUnicode_InternFromString("write");
    plain_pair = PyTuple_Pack(2, Py_True, Py_False);
    quoted_pair = PyTuple_Pack(2, Py_False, Py_True);
    both_pair = PyTuple_Pack(2, Py_True, Py_True);
    no_pair = PyTuple_Pack(2, Py_False, Py_False);
    if (!name_descend || !name_ascend || !name_resolve || !name_end_mark || !name_write || !plain_pair ||
        !quoted_pair || !both_pair || !no_pair)
        return NULL;
    style_texts[0] = Py_None;
    for (int i = 1; i < 6; i++)
        if (!(style_texts[i] = PyUnicode_FromString(styles[i]))) return NULL;
    return PyModule_Create(&floor_module);
}
