// What the parts of the yaml._yaml binding share: the process-wide module
// state, the three object records, argument parsing, traceback entries and
// the libyaml vocabularies.
#pragma once

#include <Python.h>
#include <yaml.h>

#include <cstdint>

#include "native/pyref.h"

namespace yamlbind {

using native::PyRef;

// Interned identifiers, made once at start-up so that every attribute, method
// and global lookup is one probe with a cached hash.
#define YAMLBIND_NAMES(X)                                                              \
    X(read) X(name) X(write) X(encoding) X(resolve) X(descend_resolver)                \
    X(ascend_resolver) X(start_mark) X(end_mark) X(tag) X(value) X(style)              \
    X(flow_style) X(anchor) X(implicit) X(explicit_) X(version) X(tags) X(update)      \
    X(__class__) X(__dict__) X(__new__) X(_restore_Mark) X(yaml)                       \
    X(YAMLError) X(ReaderError) X(ScannerError) X(ParserError) X(ComposerError)        \
    X(ConstructorError) X(EmitterError) X(SerializerError) X(RepresenterError)         \
    X(StreamStartToken) X(StreamEndToken) X(DirectiveToken) X(DocumentStartToken)      \
    X(DocumentEndToken) X(BlockSequenceStartToken) X(BlockMappingStartToken)           \
    X(BlockEndToken) X(FlowSequenceStartToken) X(FlowMappingStartToken)                \
    X(FlowSequenceEndToken) X(FlowMappingEndToken) X(KeyToken) X(ValueToken)           \
    X(BlockEntryToken) X(FlowEntryToken) X(AliasToken) X(AnchorToken) X(TagToken)      \
    X(ScalarToken) X(StreamStartEvent) X(StreamEndEvent) X(DocumentStartEvent)         \
    X(DocumentEndEvent) X(AliasEvent) X(ScalarEvent) X(SequenceStartEvent)             \
    X(SequenceEndEvent) X(MappingStartEvent) X(MappingEndEvent) X(ScalarNode)          \
    X(SequenceNode) X(MappingNode)

struct Names {
#define YAMLBIND_NAME_FIELD(n) PyObject *n;
    YAMLBIND_NAMES(YAMLBIND_NAME_FIELD)
#undef YAMLBIND_NAME_FIELD
};

// Constant texts the parser and emitter hand out again and again.
struct Texts {
    PyObject *utf_8, *utf_16_le, *utf_16_be;   // encoding names
    PyObject *style_plain, *style_single, *style_double, *style_literal, *style_folded;
    PyObject *YAML, *TAG;                       // directive token names
    PyObject *unicode_input, *byte_input, *file_input;  // input names
    PyObject *cr, *ln, *crln;                   // line-break settings
    PyObject *mark_in, *mark_line, *mark_column;  // pieces of str(Mark)
};

// The module keeps all of its state process-wide: one module object per
// process, in the first interpreter that imports it.
struct State {
    PyObject *module = nullptr;   // set by a successful execution step
    PyObject *dict = nullptr;     // the module's dict
    PyObject *builtins = nullptr;
    int64_t interpreter_id = -1;
    bool constants_ready = false;
    Names names{};
    Texts texts{};
    PyObject *plain_implicit = nullptr;   // (True, False)
    PyObject *quoted_implicit = nullptr;  // (False, True)
    PyObject *both_implicit = nullptr;    // (True, True)
    PyObject *no_implicit = nullptr;      // (False, False)
    PyTypeObject *Mark_type = nullptr;
    PyTypeObject *CParser_type = nullptr;
    PyTypeObject *CEmitter_type = nullptr;
};

extern State state;

// Mark checksums of the stored pickled form.
constexpr long mark_checksum = 0x27a7a5c;
constexpr long mark_checksum_alt1 = 0x5c0fd87;
constexpr long mark_checksum_alt2 = 0x3fa45b6;

// ---- module.cpp -----------------------------------------------------------

// The module global of that name, else the builtin, else NameError.
PyObject *lookup_global(PyObject *name);
// Calls the global of that name (one of the bound package classes).
PyObject *call_global(PyObject *name, PyObject *const *args, size_t nargs);
// Raises what calling the global of that name makes (an exception class).
void raise_global(PyObject *name, PyObject *const *args, size_t nargs);

// A method entry taking the vectorcall convention with keywords.
#define YAMLBIND_METHOD(name, function) \
    {name, (PyCFunction)(void (*)(void))function, METH_FASTCALL | METH_KEYWORDS, nullptr}

// A libyaml string that may be absent, as str or None.
inline PyObject *optional_text(const char *value) {
    return value ? PyUnicode_FromString(value) : Py_NewRef(Py_None);
}
inline PyObject *optional_text(const yaml_char_t *value) {
    return optional_text(reinterpret_cast<const char *>(value));
}
// A scalar's value: libyaml hands its length, as the text may hold NULs.
inline PyObject *scalar_text(const yaml_char_t *value, size_t length) {
    return PyUnicode_DecodeUTF8(reinterpret_cast<const char *>(value), (Py_ssize_t)length, "strict");
}

// ---- traceback.cpp --------------------------------------------------------

// Adds the entry "yaml._yaml.<qualname>" to the pending exception's traceback.
void add_traceback(const char *qualname);
// The same for "yaml._yaml.<owner>.<method>".
void add_traceback(const char *owner, const char *method);
// Adds an entry whose function name is exactly `funcname`.
void add_traceback_named(const char *funcname);

// ---- args.cpp --------------------------------------------------------------

// Positional-or-keyword parsing with the interpreter's wording. `names` lists
// every parameter; the first `required` of them must be given. Fills `out`
// with borrowed references (nullptr for an omitted optional one).
bool parse_args(const char *function, PyObject *const *args, Py_ssize_t nargs,
                PyObject *kwnames, const char *const *names, Py_ssize_t required,
                Py_ssize_t total, PyObject **out);
// The same for tuple-and-dict calls (type initialisers).
bool parse_tuple_args(const char *function, PyObject *args, PyObject *kwargs,
                      const char *const *names, Py_ssize_t required, Py_ssize_t total,
                      PyObject **out);
// A method that takes no arguments.
bool no_args(const char *function, Py_ssize_t nargs, PyObject *kwnames);
// A method that takes positional arguments only.
bool no_keywords(const char *function, PyObject *kwnames);

// C int conversion of the emitter's settings: int or __int__, else
// "an integer is required".
bool to_c_int(PyObject *obj, int *out);
// size_t conversion of the Mark fields.
bool to_size_t(PyObject *obj, size_t *out);
// Truth test; -1 on error.
inline int truth(PyObject *obj) {
    if (obj == Py_True) return 1;
    if (obj == Py_False || obj == Py_None) return 0;
    return PyObject_IsTrue(obj);
}

// ---- mark.cpp --------------------------------------------------------------

struct MarkObject {
    PyObject_HEAD
    PyObject *name;
    size_t index;
    size_t line;
    size_t column;
    PyObject *buffer;
    PyObject *pointer;
};

PyTypeObject *create_mark_type(PyObject *module);
// A Mark for a libyaml position of an input called `name`.
PyObject *make_mark(PyObject *name, const yaml_mark_t &position);
extern PyMethodDef restore_mark_def;
// Installs a type's pickling methods under __reduce__ and __setstate__ while
// their function objects keep their own names.
bool expose_pickling(PyTypeObject *type, PyMethodDef *reduce, PyMethodDef *setstate);

// ---- parser ----------------------------------------------------------------

struct CParserObject;

// The parser's internal operations, called through the table every parser
// object points to.
struct ParserOps {
    PyObject *(*parser_error)(CParserObject *);
    PyObject *(*scan)(CParserObject *);
    PyObject *(*token_to_object)(CParserObject *, yaml_token_t *);
    PyObject *(*parse)(CParserObject *);
    PyObject *(*event_to_object)(CParserObject *, yaml_event_t *);
    PyObject *(*compose_document)(CParserObject *);
    PyObject *(*compose_node)(CParserObject *, PyObject *parent, PyObject *index);
    PyObject *(*compose_scalar_node)(CParserObject *, PyObject *anchor);
    PyObject *(*compose_sequence_node)(CParserObject *, PyObject *anchor);
    PyObject *(*compose_mapping_node)(CParserObject *, PyObject *anchor);
    int (*parse_next_event)(CParserObject *);
};

struct CParserObject {
    PyObject_HEAD
    const ParserOps *ops;
    yaml_parser_t parser;
    yaml_event_t parsed_event;
    PyObject *stream;
    PyObject *input_name;
    PyObject *cached_token;
    PyObject *cached_event;
    PyObject *anchor_nodes;
    PyObject *read_chunk;
    // The bytes libyaml reads in place. Kept apart from `stream`, which the
    // collector may clear, and released only with libyaml's state.
    PyObject *input_bytes;
    Py_ssize_t read_chunk_length;
    Py_ssize_t read_chunk_offset;
    int text_input;
    bool libyaml_ready;  // yaml_parser_initialize succeeded: delete on teardown
    bool initialized;    // __init__ completed
    bool busy;           // inside a call that may run Python callbacks
    int depth;           // nesting of the node being composed
    uintptr_t stack_origin;
};

extern const ParserOps parser_ops;
PyTypeObject *create_parser_type(PyObject *module);

inline CParserObject *as_parser(PyObject *self) { return reinterpret_cast<CParserObject *>(self); }

// Marks the parser in use for the lifetime of the scope; refuses a parser that
// was never initialised or that is already running (a callback re-entering it,
// or another thread while a callback let go of the lock).
class ParserUse {
public:
    explicit ParserUse(CParserObject *p);
    ~ParserUse() {
        if (ok_) parser_->busy = false;
    }
    explicit operator bool() const { return ok_; }

private:
    CParserObject *parser_;
    bool ok_;
};

// lookahead.cpp: get/peek/check over the token or the event read ahead.
PyObject *CParser_get_token(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *CParser_peek_token(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *CParser_check_token(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *CParser_get_event(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *CParser_peek_event(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *CParser_check_event(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
// parser_errors.cpp
// Raises an exception instance or class the way `raise` does.
void raise_object(PyObject *error);
PyObject *parser_error(CParserObject *self);
// Raises the translated libyaml error; always returns nullptr.
PyObject *raise_parser_error(CParserObject *self);

// One call of libyaml's scanner or parser into `item`. An exception a read
// callback raised takes precedence over libyaml's own error, which it caused.
template <typename Item, int (*step)(yaml_parser_t *, Item *), void (*discard)(Item *)>
bool libyaml_step(CParserObject *self, Item *item) {
    int done = step(&self->parser, item);
    if (PyErr_Occurred()) {
        if (done) discard(item);
        return false;
    }
    if (!done) {
        raise_parser_error(self);
        return false;
    }
    return true;
}

// How many tokens or events are left, none of them made into objects (the
// work of raw_scan and raw_parse). libyaml marks the end with type 0.
template <typename Item, int (*step)(yaml_parser_t *, Item *), void (*discard)(Item *)>
PyObject *count_items(CParserObject *self) {
    for (Py_ssize_t count = 0;; ++count) {
        Item item;
        if (!libyaml_step<Item, step, discard>(self, &item)) return nullptr;
        bool end = item.type == 0;
        discard(&item);
        if (end) return PyLong_FromSsize_t(count);
    }
}
// tokens.cpp
PyObject *parser_scan(CParserObject *self);
PyObject *token_to_object(CParserObject *self, yaml_token_t *token);
PyObject *CParser_raw_scan(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
// events.cpp
PyObject *parser_parse(CParserObject *self);
PyObject *event_to_object(CParserObject *self, yaml_event_t *event);
int parse_next_event(CParserObject *self);
PyObject *CParser_raw_parse(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
// composer.cpp
PyObject *compose_document(CParserObject *self);
PyObject *compose_node(CParserObject *self, PyObject *parent, PyObject *index);
PyObject *compose_scalar_node(CParserObject *self, PyObject *anchor);
PyObject *compose_sequence_node(CParserObject *self, PyObject *anchor);
PyObject *compose_mapping_node(CParserObject *self, PyObject *anchor);
PyObject *CParser_check_node(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *CParser_get_node(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
PyObject *CParser_get_single_node(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);

// ---- emitter ---------------------------------------------------------------

struct CEmitterObject;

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
    int last_anchor_number;
    int open_state;
    int text_output;
    PyObject *requested_encoding;
    bool libyaml_ready;
    bool initialized;
    bool busy;
    int depth;
    uintptr_t stack_origin;
};

extern const EmitterOps emitter_ops;
PyTypeObject *create_emitter_type(PyObject *module);

inline CEmitterObject *as_emitter(PyObject *self) { return reinterpret_cast<CEmitterObject *>(self); }

class EmitterUse {
public:
    explicit EmitterUse(CEmitterObject *e);
    ~EmitterUse() {
        if (ok_) emitter_->busy = false;
    }
    explicit operator bool() const { return ok_; }

private:
    CEmitterObject *emitter_;
    bool ok_;
};

// emitter.cpp: raises the package's SerializerError; always false.
bool raise_serializer_error(const char *message);
// Fresh anchor and emitted-node tables for the next document.
bool reset_document_tables(CEmitterObject *self);
// emission.cpp
PyObject *emitter_error(CEmitterObject *self);
int object_to_event(CEmitterObject *self, PyObject *event_object, yaml_event_t *event);
// Hands an initialised event to libyaml and applies the emitting-call rule.
bool emit_event(CEmitterObject *self, yaml_event_t *event);
PyObject *CEmitter_emit(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);

// A string field on its way to libyaml: exact str as UTF-8, exact bytes as is.
struct StringField {
    PyRef owner;             // keeps the bytes alive until libyaml copied them
    const char *data = nullptr;  // nullptr for a field left out
    Py_ssize_t size = 0;
    bool from_bytes = false;
    const yaml_char_t *chars() const { return reinterpret_cast<const yaml_char_t *>(data); }
};
// Converts `obj`; a wrong type raises TypeError "<what> must be a string".
bool convert_string_field(PyObject *obj, const char *what, StringField *out);
// Refuses a value longer than libyaml's int length (OverflowError).
bool check_scalar_length(const StringField &value);
// The tag directives of a document start: at most this many.
constexpr Py_ssize_t max_tag_directives = 128;
struct TagDirectives {
    StringField handles[max_tag_directives];
    StringField prefixes[max_tag_directives];
    yaml_tag_directive_t pairs[max_tag_directives];
    Py_ssize_t count = 0;
};
// A version pair and a tag mapping that a false value leaves out.
bool read_optional_version(PyObject *version, yaml_version_directive_t *out, bool *present);
bool fill_optional_tags(PyObject *tags, TagDirectives *out);
// libyaml's event initialisers over converted fields. They refuse invalid
// UTF-8 as well as memory: a refusal raises EmitterError or MemoryError.
bool init_document_start_event(yaml_event_t *event, yaml_version_directive_t *version,
                               TagDirectives &tags, int implicit);
bool init_scalar_event(yaml_event_t *event, const StringField &anchor, const StringField &tag,
                       const StringField &value, int plain_implicit, int quoted_implicit,
                       yaml_scalar_style_t style);
bool init_collection_start_event(yaml_event_t *event, bool sequence, const StringField &anchor,
                                 const StringField &tag, int implicit, bool flow);
bool init_alias_event(yaml_event_t *event, const StringField &anchor);
yaml_scalar_style_t scalar_style_of(PyObject *style, bool *error);
yaml_encoding_t encoding_of(PyObject *encoding, bool *error);

// serializer.cpp
int anchor_node(CEmitterObject *self, PyObject *node);
int serialize_node(CEmitterObject *self, PyObject *node, PyObject *parent, PyObject *index);
PyObject *CEmitter_serialize(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);

// ---- vocabularies (tokens.cpp) --------------------------------------------

// Borrowed style text of a libyaml scalar style (None for any other).
PyObject *scalar_style_char(yaml_scalar_style_t style);
// Borrowed encoding name of a stream start (None when the input was text).
PyObject *encoding_name(yaml_encoding_t encoding, int text_input);
// Borrowed True/False/None for a collection style.
PyObject *flow_style_value(int style);

// What a sequence start and a mapping start event both carry.
struct CollectionStart {
    bool sequence;
    const yaml_char_t *anchor;
    const yaml_char_t *tag;
    int implicit;
    int style;
};
inline CollectionStart collection_start(const yaml_event_t &event) {
    if (event.type == YAML_SEQUENCE_START_EVENT) {
        const auto &s = event.data.sequence_start;
        return {true, s.anchor, s.tag, s.implicit, (int)s.style};
    }
    const auto &m = event.data.mapping_start;
    return {false, m.anchor, m.tag, m.implicit, (int)m.style};
}

// The (plain, quoted) implicit pair as one of the shared constant tuples.
inline PyObject *implicit_pair(bool plain, bool quoted) {
    return plain ? (quoted ? state.both_implicit : state.plain_implicit)
                 : (quoted ? state.quoted_implicit : state.no_implicit);
}

// Pauses the cyclic collector while a document is composed: everything the
// composer makes stays reachable from the tree, so collections in between
// would find nothing and cost time in proportion to the tree built so far.
class CollectorPause {
public:
    CollectorPause() : was_enabled_(PyGC_Disable()) {}
    ~CollectorPause() {
        if (was_enabled_) PyGC_Enable();
    }
    CollectorPause(const CollectorPause &) = delete;
    CollectorPause &operator=(const CollectorPause &) = delete;

private:
    int was_enabled_;
};

// Keeps C recursion bounded by the interpreter's own limit, so deep nesting is
// a RecursionError and never a stack overflow.
class DepthGuard {
public:
    // `origin` records where on the C stack the outermost level began, so
    // that the stack used is bounded too, whatever the frames cost.
    DepthGuard(int *depth, uintptr_t *origin, const char *where);
    ~DepthGuard() {
        if (ok_) {
            --*depth_;
            Py_LeaveRecursiveCall();
        }
    }
    explicit operator bool() const { return ok_; }

private:
    int *depth_;
    bool ok_;
};

}  // namespace yamlbind
