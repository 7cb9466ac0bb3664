// CParser: the parser's record, the table of its internal operations, the
// guard every entry point takes, and the functions of the files that scan
// tokens, parse events and compose nodes over it.
#pragma once

#include <Python.h>
#include <yaml.h>

#include <cstdint>

namespace yamlbind {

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

// Marks the parser in use for the lifetime of the scope; refuses a parser that
// was never initialised or that is already running (a callback re-entering it,
// or another thread while a callback let go of the lock).
class ParserUse {
public:
    explicit ParserUse(CParserObject *p);
    ~ParserUse() {
        if (ok_) parser_->busy = false;
    }
    ParserUse(const ParserUse &) = delete;
    ParserUse &operator=(const ParserUse &) = delete;
    explicit operator bool() const { return ok_; }

private:
    CParserObject *parser_;
    bool ok_;
};

// The signature of the parser's methods (vectorcall with keywords).
using ParserMethod = PyObject *(CParserObject *self, PyObject *const *args, Py_ssize_t nargs,
                                PyObject *kwnames);

// parser_errors.cpp: the libyaml error of the last step as the package's
// exception object, and raising it (always nullptr).
PyObject *parser_error(CParserObject *self);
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

// lookahead.cpp: get/peek/check over the token or the event read ahead.
ParserMethod CParser_get_token, CParser_peek_token, CParser_check_token;
ParserMethod CParser_get_event, CParser_peek_event, CParser_check_event;
// tokens.cpp
PyObject *parser_scan(CParserObject *self);
PyObject *token_to_object(CParserObject *self, yaml_token_t *token);
ParserMethod CParser_raw_scan;
// events.cpp
PyObject *parser_parse(CParserObject *self);
PyObject *event_to_object(CParserObject *self, yaml_event_t *event);
int parse_next_event(CParserObject *self);
ParserMethod CParser_raw_parse;
// composer.cpp
PyObject *compose_document(CParserObject *self);
PyObject *compose_node(CParserObject *self, PyObject *parent, PyObject *index);
PyObject *compose_scalar_node(CParserObject *self, PyObject *anchor);
PyObject *compose_sequence_node(CParserObject *self, PyObject *anchor);
PyObject *compose_mapping_node(CParserObject *self, PyObject *anchor);
ParserMethod CParser_check_node, CParser_get_node, CParser_get_single_node;

}  // namespace yamlbind
