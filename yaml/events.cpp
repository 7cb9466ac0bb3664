// Events: libyaml events as the package's event objects, and the one-event
// look-ahead the composer reads.
#include "binding.h"

namespace yamlbind {

namespace {

CParserObject *as_parser(PyObject *self) { return reinterpret_cast<CParserObject *>(self); }

PyObject *optional_text(const yaml_char_t *value) {
    return value ? PyUnicode_FromString(reinterpret_cast<const char *>(value)) : Py_NewRef(Py_None);
}

PyObject *call_class(PyObject *name, PyObject *const *args, size_t nargs) {
    PyRef cls = PyRef::steal(lookup_global(name));
    if (!cls) return nullptr;
    return PyObject_Vectorcall(cls.get(), args, nargs, nullptr);
}

PyObject *document_tags(const yaml_event_t *event) {
    const auto &doc = event->data.document_start;
    if (!doc.tag_directives.start) return Py_NewRef(Py_None);
    PyRef tags = PyRef::steal(PyDict_New());
    if (!tags) return nullptr;
    for (yaml_tag_directive_t *d = doc.tag_directives.start; d != doc.tag_directives.end; ++d) {
        PyRef handle = PyRef::steal(optional_text(d->handle));
        PyRef prefix = handle ? PyRef::steal(optional_text(d->prefix)) : PyRef();
        if (!prefix || PyDict_SetItem(tags.get(), handle.get(), prefix.get()) < 0) return nullptr;
    }
    return tags.release();
}

PyObject *convert_event(CParserObject *self, yaml_event_t *event, PyObject *start, PyObject *end) {
    const Names &n = state.names;
    switch (event->type) {
    case YAML_NO_EVENT:
        return Py_NewRef(Py_None);
    case YAML_STREAM_START_EVENT: {
        PyObject *args[] = {start, end,
                            encoding_name(event->data.stream_start.encoding, self->text_input)};
        return call_class(n.StreamStartEvent, args, 3);
    }
    case YAML_STREAM_END_EVENT: {
        PyObject *args[] = {start, end};
        return call_class(n.StreamEndEvent, args, 2);
    }
    case YAML_DOCUMENT_START_EVENT: {
        const auto &doc = event->data.document_start;
        PyObject *explicit_ = doc.implicit == 0 ? Py_True : Py_False;
        PyRef version = PyRef::steal(doc.version_directive
                                         ? Py_BuildValue("(ii)", doc.version_directive->major,
                                                         doc.version_directive->minor)
                                         : Py_NewRef(Py_None));
        if (!version) return nullptr;
        PyRef tags = PyRef::steal(document_tags(event));
        if (!tags) return nullptr;
        PyObject *args[] = {start, end, explicit_, version.get(), tags.get()};
        return call_class(n.DocumentStartEvent, args, 5);
    }
    case YAML_DOCUMENT_END_EVENT: {
        PyObject *args[] = {start, end, event->data.document_end.implicit == 0 ? Py_True : Py_False};
        return call_class(n.DocumentEndEvent, args, 3);
    }
    case YAML_ALIAS_EVENT: {
        PyRef anchor = PyRef::steal(optional_text(event->data.alias.anchor));
        if (!anchor) return nullptr;
        PyObject *args[] = {anchor.get(), start, end};
        return call_class(n.AliasEvent, args, 3);
    }
    case YAML_SCALAR_EVENT: {
        const auto &s = event->data.scalar;
        PyRef anchor = PyRef::steal(optional_text(s.anchor));
        if (!anchor) return nullptr;
        PyRef tag = PyRef::steal(optional_text(s.tag));
        if (!tag) return nullptr;
        PyObject *implicit = implicit_pair(s.plain_implicit == 1, s.quoted_implicit == 1);
        PyRef value = PyRef::steal(PyUnicode_DecodeUTF8(reinterpret_cast<const char *>(s.value),
                                                        (Py_ssize_t)s.length, "strict"));
        if (!value) return nullptr;
        PyObject *args[] = {anchor.get(), tag.get(), implicit, value.get(),
                            start, end, scalar_style_char(s.style)};
        return call_class(n.ScalarEvent, args, 7);
    }
    case YAML_SEQUENCE_START_EVENT:
    case YAML_MAPPING_START_EVENT: {
        bool sequence = event->type == YAML_SEQUENCE_START_EVENT;
        const yaml_char_t *raw_anchor = sequence ? event->data.sequence_start.anchor
                                                 : event->data.mapping_start.anchor;
        const yaml_char_t *raw_tag = sequence ? event->data.sequence_start.tag
                                              : event->data.mapping_start.tag;
        int implicit = sequence ? event->data.sequence_start.implicit
                                : event->data.mapping_start.implicit;
        int style = sequence ? (int)event->data.sequence_start.style
                             : (int)event->data.mapping_start.style;
        PyRef anchor = PyRef::steal(optional_text(raw_anchor));
        if (!anchor) return nullptr;
        PyRef tag = PyRef::steal(optional_text(raw_tag));
        if (!tag) return nullptr;
        PyObject *args[] = {anchor.get(), tag.get(), implicit == 1 ? Py_True : Py_False,
                            start, end, flow_style_value(style)};
        return call_class(sequence ? n.SequenceStartEvent : n.MappingStartEvent, args, 6);
    }
    case YAML_SEQUENCE_END_EVENT:
    case YAML_MAPPING_END_EVENT: {
        PyObject *args[] = {start, end};
        return call_class(event->type == YAML_SEQUENCE_END_EVENT ? n.SequenceEndEvent
                                                                 : n.MappingEndEvent,
                          args, 2);
    }
    }
    PyErr_SetString(PyExc_ValueError, "unknown event type");
    return nullptr;
}

PyObject *next_event(CParserObject *self) {
    if (self->cached_event != Py_None) {
        PyObject *event = self->cached_event;
        self->cached_event = Py_NewRef(Py_None);
        return event;
    }
    return self->ops->parse(self);
}

bool fill_cached_event(CParserObject *self) {
    if (self->cached_event != Py_None) return true;
    PyObject *event = self->ops->parse(self);
    if (!event) return false;
    Py_SETREF(self->cached_event, event);
    return true;
}

// One call of libyaml's parser with the precedence rule applied.
bool parse_into(CParserObject *self, yaml_event_t *event) {
    int done = yaml_parser_parse(&self->parser, event);
    if (PyErr_Occurred()) {
        if (done) yaml_event_delete(event);
        return false;
    }
    if (!done) {
        raise_parser_error(self);
        return false;
    }
    return true;
}

}  // namespace

PyObject *event_to_object(CParserObject *self, yaml_event_t *event) {
    PyRef start = PyRef::steal(make_mark(self->input_name, event->start_mark));
    PyRef end = start ? PyRef::steal(make_mark(self->input_name, event->end_mark)) : PyRef();
    PyObject *result = end ? convert_event(self, event, start.get(), end.get()) : nullptr;
    if (!result) add_traceback("CParser._event_to_object");
    return result;
}

PyObject *parser_parse(CParserObject *self) {
    yaml_event_t event;
    if (!parse_into(self, &event)) {
        add_traceback("CParser._parse");
        return nullptr;
    }
    PyObject *result = self->ops->event_to_object(self, &event);
    yaml_event_delete(&event);
    if (!result) add_traceback("CParser._parse");
    return result;
}

int parse_next_event(CParserObject *self) {
    if (self->parsed_event.type != YAML_NO_EVENT) return 1;
    if (!parse_into(self, &self->parsed_event)) {
        add_traceback("CParser._parse_next_event");
        return 0;
    }
    return 1;
}

PyObject *CParser_raw_parse(PyObject *obj, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
    CParserObject *self = as_parser(obj);
    if (no_args("raw_parse", nargs, kwnames)) {
        ParserUse use(self);
        if (use) {
            Py_ssize_t count = 0;
            for (;;) {
                yaml_event_t event;
                if (!parse_into(self, &event)) break;
                bool end = event.type == YAML_NO_EVENT;
                yaml_event_delete(&event);
                if (end) return PyLong_FromSsize_t(count);
                ++count;
            }
        }
    }
    add_traceback("CParser.raw_parse");
    return nullptr;
}

PyObject *CParser_get_event(PyObject *obj, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
    CParserObject *self = as_parser(obj);
    PyObject *result = nullptr;
    if (no_args("get_event", nargs, kwnames)) {
        ParserUse use(self);
        if (use) result = next_event(self);
    }
    if (!result) add_traceback("CParser.get_event");
    return result;
}

PyObject *CParser_peek_event(PyObject *obj, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
    CParserObject *self = as_parser(obj);
    if (no_args("peek_event", nargs, kwnames)) {
        ParserUse use(self);
        if (use && fill_cached_event(self)) return Py_NewRef(self->cached_event);
    }
    add_traceback("CParser.peek_event");
    return nullptr;
}

PyObject *CParser_check_event(PyObject *obj, PyObject *const *args, Py_ssize_t nargs,
                              PyObject *kwnames) {
    CParserObject *self = as_parser(obj);
    if (no_keywords("check_event", kwnames)) {
        ParserUse use(self);
        if (use && fill_cached_event(self)) {
            if (self->cached_event == Py_None) Py_RETURN_FALSE;
            if (nargs == 0) Py_RETURN_TRUE;
            PyRef cls = PyRef::steal(PyObject_GetAttr(self->cached_event, state.names.__class__));
            if (cls) {
                for (Py_ssize_t i = 0; i < nargs; i++)
                    if (args[i] == cls.get()) Py_RETURN_TRUE;
                Py_RETURN_FALSE;
            }
        }
    }
    add_traceback("CParser.check_event");
    return nullptr;
}

}  // namespace yamlbind
