// Token scanning: libyaml tokens as the package's token objects, and the
// style and encoding vocabularies shared with events, nodes and the emitter.
#include "args.h"
#include "libyaml_values.h"
#include "mark.h"
#include "module.h"
#include "names.h"
#include "native/pyref.h"
#include "parser.h"
#include "traceback.h"

namespace yamlbind {

using native::PyRef;

// Turns scanned libyaml tokens into Python token objects. A scan pulls one token, builds its start
// and end marks, picks the class and arguments by token type, then frees the libyaml token;
// raw_scan only counts tokens. The small style and encoding lookups return borrowed references,
// whereas the conversion functions return a new reference, or null with a Python exception set. On
// failure each outer function adds its own traceback entry as the error passes through.
PyObject *scalar_style_char(yaml_scalar_style_t style) {
    switch (style) {
    case YAML_PLAIN_SCALAR_STYLE: return texts::style_plain;
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return texts::style_single;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return texts::style_double;
    case YAML_LITERAL_SCALAR_STYLE: return texts::style_literal;
    case YAML_FOLDED_SCALAR_STYLE: return texts::style_folded;
    default: return Py_None;
    }
}

// UTF-8 is reported as None when text_input is set; the UTF-16 names are returned either way. The
// result is borrowed, so a caller that keeps it must take its own reference.
PyObject *encoding_name(yaml_encoding_t encoding, int text_input) {
    switch (encoding) {
    case YAML_UTF8_ENCODING: return text_input ? Py_None : texts::utf_8;
    case YAML_UTF16LE_ENCODING: return texts::utf_16_le;
    case YAML_UTF16BE_ENCODING: return texts::utf_16_be;
    default: return Py_None;
    }
}

// Takes an int because libyaml's sequence and mapping styles are separate enums with the same
// numbering: 1 is block, giving False, and 2 is flow, giving True. Anything else, such as the
// "any" style 0, gives None.
PyObject *flow_style_value(int style) {
    if (style == 1) return Py_False;
    if (style == 2) return Py_True;
    return Py_None;
}

namespace {

// Decodes UTF-8 up to the terminating zero into a new string, or returns null with the exception
// set when decoding fails. Scalar values take another route because they carry a length.
PyObject *text(const yaml_char_t *value) {
    return PyUnicode_FromString(reinterpret_cast<const char *>(value));
}

PyObject *marks_only(PyObject *name, PyObject *start, PyObject *end) {
    PyObject *args[] = {start, end};
    return call_global(name, args, 2);
}

// The marks are borrowed from the caller. Temporaries are held in PyRef, so an early return after
// a failed step releases those already made.
PyObject *convert_token(CParserObject *self, yaml_token_t *token, PyObject *start, PyObject *end) {
    switch (token->type) {
    case YAML_NO_TOKEN:
        // The caller owns the result, so even None is returned as a new reference.
        return Py_NewRef(Py_None);
    case YAML_STREAM_START_TOKEN: {
        PyObject *args[] = {start, end,
                            encoding_name(token->data.stream_start.encoding, self->text_input)};
        return call_global(names::StreamStartToken, args, 3);
    }
    case YAML_STREAM_END_TOKEN: return marks_only(names::StreamEndToken, start, end);
    case YAML_VERSION_DIRECTIVE_TOKEN: {
        // The parentheses in the format make a tuple: a %YAML 1.1 directive gets the value (1, 1).
        PyRef value = PyRef::steal(Py_BuildValue("(ii)", token->data.version_directive.major,
                                                 token->data.version_directive.minor));
        if (!value) return nullptr;
        PyObject *args[] = {texts::YAML, value.get(), start, end};
        return call_global(names::DirectiveToken, args, 4);
    }
    case YAML_TAG_DIRECTIVE_TOKEN: {
        PyRef handle = PyRef::steal(text(token->data.tag_directive.handle));
        if (!handle) return nullptr;
        PyRef prefix = PyRef::steal(text(token->data.tag_directive.prefix));
        if (!prefix) return nullptr;
        // PyTuple_Pack takes its own references, so handle and prefix are still released here when
        // their holders go out of scope.
        PyRef value = PyRef::steal(PyTuple_Pack(2, handle.get(), prefix.get()));
        if (!value) return nullptr;
        PyObject *args[] = {texts::TAG, value.get(), start, end};
        return call_global(names::DirectiveToken, args, 4);
    }
    case YAML_DOCUMENT_START_TOKEN: return marks_only(names::DocumentStartToken, start, end);
    case YAML_DOCUMENT_END_TOKEN: return marks_only(names::DocumentEndToken, start, end);
    case YAML_BLOCK_SEQUENCE_START_TOKEN:
        return marks_only(names::BlockSequenceStartToken, start, end);
    case YAML_BLOCK_MAPPING_START_TOKEN:
        return marks_only(names::BlockMappingStartToken, start, end);
    case YAML_BLOCK_END_TOKEN: return marks_only(names::BlockEndToken, start, end);
    case YAML_FLOW_SEQUENCE_START_TOKEN:
        return marks_only(names::FlowSequenceStartToken, start, end);
    case YAML_FLOW_SEQUENCE_END_TOKEN: return marks_only(names::FlowSequenceEndToken, start, end);
    case YAML_FLOW_MAPPING_START_TOKEN: return marks_only(names::FlowMappingStartToken, start, end);
    case YAML_FLOW_MAPPING_END_TOKEN: return marks_only(names::FlowMappingEndToken, start, end);
    case YAML_BLOCK_ENTRY_TOKEN: return marks_only(names::BlockEntryToken, start, end);
    case YAML_FLOW_ENTRY_TOKEN: return marks_only(names::FlowEntryToken, start, end);
    case YAML_KEY_TOKEN: return marks_only(names::KeyToken, start, end);
    case YAML_VALUE_TOKEN: return marks_only(names::ValueToken, start, end);
    case YAML_ALIAS_TOKEN:
    case YAML_ANCHOR_TOKEN: {
        // Alias and anchor differ only in the union member read and the class called, and the type
        // must choose both alike.
        const yaml_char_t *raw = token->type == YAML_ALIAS_TOKEN ? token->data.alias.value
                                                                  : token->data.anchor.value;
        PyRef value = PyRef::steal(text(raw));
        if (!value) return nullptr;
        PyObject *args[] = {value.get(), start, end};
        return call_global(token->type == YAML_ALIAS_TOKEN ? names::AliasToken : names::AnchorToken,
                           args, 3);
    }
    case YAML_TAG_TOKEN: {
        PyRef handle = PyRef::steal(text(token->data.tag.handle));
        if (!handle) return nullptr;
        PyRef suffix = PyRef::steal(text(token->data.tag.suffix));
        if (!suffix) return nullptr;
        // libyaml gives an empty handle for a verbatim tag and for a lone "!", and the token shows
        // it as None. So !<x> becomes (None, "x"), while !!str becomes ("!!", "str").
        if (PyUnicode_GET_LENGTH(handle.get()) == 0) handle = PyRef::borrow(Py_None);
        PyRef value = PyRef::steal(PyTuple_Pack(2, handle.get(), suffix.get()));
        if (!value) return nullptr;
        PyObject *args[] = {value.get(), start, end};
        return call_global(names::TagToken, args, 3);
    }
    case YAML_SCALAR_TOKEN: {
        // The length is passed because a double-quoted scalar can hold a zero character through an
        // escape.
        PyRef value = PyRef::steal(scalar_text(token->data.scalar.value, token->data.scalar.length));
        if (!value) return nullptr;
        PyObject *plain = token->data.scalar.style == YAML_PLAIN_SCALAR_STYLE ? Py_True : Py_False;
        PyObject *args[] = {value.get(), plain, start, end,
                            scalar_style_char(token->data.scalar.style)};
        return call_global(names::ScalarToken, args, 5);
    }
    }
    // Every case above returns, so this is reached only for a type value that none of them names.
    PyErr_SetString(PyExc_ValueError, "unknown token type");
    return nullptr;
}

bool scan_into(CParserObject *self, yaml_token_t *token) {
    return libyaml_step<yaml_token_t, yaml_parser_scan, yaml_token_delete>(self, token);
}

}  // namespace

PyObject *token_to_object(CParserObject *self, yaml_token_t *token) {
    PyRef start = PyRef::steal(make_mark(self->input_name, token->start_mark));
    // The end mark is attempted only if the start mark succeeded, and the conversion only if both
    // did, so no step runs with an exception already pending.
    PyRef end = start ? PyRef::steal(make_mark(self->input_name, token->end_mark)) : PyRef();
    PyObject *result = end ? convert_token(self, token, start.get(), end.get()) : nullptr;
    if (!result) add_traceback("CParser._token_to_object");
    return result;
}

PyObject *parser_scan(CParserObject *self) {
    yaml_token_t token;
    if (!scan_into(self, &token)) {
        add_traceback("CParser._scan");
        return nullptr;
    }
    // Conversion goes through the object's ops table, so the function installed there decides what
    // is built.
    PyObject *result = self->ops->token_to_object(self, &token);
    // Freed before the result is checked, so success and failure both release the token. The
    // string objects hold their own copies of its text.
    yaml_token_delete(&token);
    if (!result) add_traceback("CParser._scan");
    return result;
}

// The result stays null if the argument check, the ParserUse guard or the count fails, and all
// three meet at the single traceback call. The guard is scoped to the inner block, so it ends
// before that call.
PyObject *CParser_raw_scan(CParserObject *self, PyObject *const *, Py_ssize_t nargs,
                           PyObject *kwnames) {
    PyObject *result = nullptr;
    if (no_args("raw_scan", nargs, kwnames)) {
        ParserUse use(self);
        if (use) result = count_items<yaml_token_t, yaml_parser_scan, yaml_token_delete>(self);
    }
    if (!result) add_traceback("CParser.raw_scan");
    return result;
}

}  // namespace yamlbind
