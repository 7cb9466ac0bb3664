// libyaml's vocabularies as the package's values: optional strings, scalar
// texts, styles, encodings, and what both collection starts carry.
#pragma once

#include <Python.h>
#include <yaml.h>

#include <cstddef>

namespace yamlbind {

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

}  // namespace yamlbind
