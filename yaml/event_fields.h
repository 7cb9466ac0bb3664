// The fields of an event on their way to libyaml: strings converted from the
// package's objects, version and tag directives, and libyaml's event
// initialisers over them with their refusals turned into exceptions.
#pragma once

#include <Python.h>
#include <yaml.h>

#include "native/pyref.h"

namespace yamlbind {

// A string field on its way to libyaml: exact str as UTF-8, exact bytes as is.
struct StringField {
    native::PyRef owner;         // keeps the bytes alive until libyaml copied them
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

// The libyaml style and encoding a setting's text names; `error` is set when
// comparing the text raised.
yaml_scalar_style_t scalar_style_of(PyObject *style, bool *error);
yaml_encoding_t encoding_of(PyObject *encoding, bool *error);

}  // namespace yamlbind
