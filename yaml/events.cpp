// Events: libyaml events as the package's event objects, and the one-event
// look-ahead the composer reads.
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

namespace {

// A null start pointer means the document had no tag directives and gives None rather than an
// empty dict. Otherwise end points one past the last pair, so two directives give a dict with two
// handles as keys.
PyObject *document_tags(const yaml_event_t *event) {
    const auto &doc = event->data.document_start;
    if (!doc.tag_directives.start) return Py_NewRef(Py_None);
    PyRef tags = PyRef::steal(PyDict_New());
    if (!tags) return nullptr;
    for (yaml_tag_directive_t *d = doc.tag_directives.start; d != doc.tag_directives.end; ++d) {
        PyRef handle = PyRef::steal(optional_text(d->handle));
        // If the handle fails, the prefix stays empty too, so the one test below covers both
        // conversions.
        PyRef prefix = handle ? PyRef::steal(optional_text(d->prefix)) : PyRef();
        if (!prefix || PyDict_SetItem(tags.get(), handle.get(), prefix.get()) < 0) return nullptr;
    }
    return tags.release();
}

// Picks the event class by type and passes its arguments by position, so each array must match
// that class's constructor. Converted fields sit in PyRef locals and are released on every return.
// The marks and the libyaml event remain the caller's; a null result means an exception is set.
PyObject *convert_event(CParserObject *self, yaml_event_t *event, PyObject *start, PyObject *end) {
    switch (event->type) {
    case YAML_NO_EVENT:
        // libyaml reports success with an empty event when asked to parse past the end of the
        // stream, so this is a normal result.
        return Py_NewRef(Py_None);
    case YAML_STREAM_START_EVENT: {
        PyObject *args[] = {start, end,
                            encoding_name(event->data.stream_start.encoding, self->text_input)};
        return call_global(names::StreamStartEvent, args, 3);
    }
    case YAML_STREAM_END_EVENT: {
        PyObject *args[] = {start, end};
        return call_global(names::StreamEndEvent, args, 2);
    }
    case YAML_DOCUMENT_START_EVENT: {
        const auto &doc = event->data.document_start;
        // The package's flag is the reverse of libyaml's: implicit 0, a document with a written
        // start marker, becomes True.
        PyObject *explicit_ = doc.implicit == 0 ? Py_True : Py_False;
        // A %YAML 1.1 directive gives the tuple (1, 1); without a directive the version is None.
        PyRef version = PyRef::steal(doc.version_directive
                                         ? Py_BuildValue("(ii)", doc.version_directive->major,
                                                         doc.version_directive->minor)
                                         : Py_NewRef(Py_None));
        if (!version) return nullptr;
        PyRef tags = PyRef::steal(document_tags(event));
        if (!tags) return nullptr;
        PyObject *args[] = {start, end, explicit_, version.get(), tags.get()};
        return call_global(names::DocumentStartEvent, args, 5);
    }
    case YAML_DOCUMENT_END_EVENT: {
        PyObject *args[] = {start, end, event->data.document_end.implicit == 0 ? Py_True : Py_False};
        return call_global(names::DocumentEndEvent, args, 3);
    }
    case YAML_ALIAS_EVENT: {
        PyRef anchor = PyRef::steal(optional_text(event->data.alias.anchor));
        if (!anchor) return nullptr;
        // The anchor comes before the marks here, unlike in the stream and document events.
        PyObject *args[] = {anchor.get(), start, end};
        return call_global(names::AliasEvent, args, 3);
    }
    case YAML_SCALAR_EVENT: {
        const auto &s = event->data.scalar;
        PyRef anchor = PyRef::steal(optional_text(s.anchor));
        if (!anchor) return nullptr;
        PyRef tag = PyRef::steal(optional_text(s.tag));
        if (!tag) return nullptr;
        PyObject *implicit = implicit_pair(s.plain_implicit == 1, s.quoted_implicit == 1);
        // Passed with its length because a scalar may contain a NUL character, for example from
        // the escape "\0" in double quotes. The anchor and tag go by pointer alone.
        PyRef value = PyRef::steal(scalar_text(s.value, s.length));
        if (!value) return nullptr;
        PyObject *args[] = {anchor.get(), tag.get(), implicit, value.get(),
                            start, end, scalar_style_char(s.style)};
        return call_global(names::ScalarEvent, args, 7);
    }
    case YAML_SEQUENCE_START_EVENT:
    case YAML_MAPPING_START_EVENT: {
        // Gives both kinds of collection one shape, so the sequence flag matters only for choosing
        // the class.
        CollectionStart c = collection_start(*event);
        PyRef anchor = PyRef::steal(optional_text(c.anchor));
        if (!anchor) return nullptr;
        PyRef tag = PyRef::steal(optional_text(c.tag));
        if (!tag) return nullptr;
        PyObject *args[] = {anchor.get(), tag.get(), c.implicit == 1 ? Py_True : Py_False,
                            start, end, flow_style_value(c.style)};
        return call_global(c.sequence ? names::SequenceStartEvent : names::MappingStartEvent, args,
                           6);
    }
    case YAML_SEQUENCE_END_EVENT:
    case YAML_MAPPING_END_EVENT: {
        PyObject *args[] = {start, end};
        return call_global(event->type == YAML_SEQUENCE_END_EVENT ? names::SequenceEndEvent
                                                                 : names::MappingEndEvent,
                          args, 2);
    }
    }
    // Reached only for a type value that matches no case above.
    PyErr_SetString(PyExc_ValueError, "unknown event type");
    return nullptr;
}

// Binds the shared step to libyaml's parse and delete functions for events. Its callers add only a
// traceback entry on false, so the exception must already be set by then.
bool parse_into(CParserObject *self, yaml_event_t *event) {
    return libyaml_step<yaml_event_t, yaml_parser_parse, yaml_event_delete>(self, event);
}

}  // namespace

// Builds both marks before looking at the event type, and skips the conversion if either fails. It
// does not delete the event, which lets each caller decide how long the event lives.
PyObject *event_to_object(CParserObject *self, yaml_event_t *event) {
    PyRef start = PyRef::steal(make_mark(self->input_name, event->start_mark));
    PyRef end = start ? PyRef::steal(make_mark(self->input_name, event->end_mark)) : PyRef();
    PyObject *result = end ? convert_event(self, event, start.get(), end.get()) : nullptr;
    if (!result) add_traceback("CParser._event_to_object");
    return result;
}

// Parses straight into a local event and does not consult the look-ahead in parsed_event. The
// conversion goes through the ops table.
PyObject *parser_parse(CParserObject *self) {
    yaml_event_t event;
    if (!parse_into(self, &event)) {
        add_traceback("CParser._parse");
        return nullptr;
    }
    PyObject *result = self->ops->event_to_object(self, &event);
    // Runs whether or not the conversion succeeded, since the event owns libyaml memory. The
    // result must therefore not point into it.
    yaml_event_delete(&event);
    if (!result) add_traceback("CParser._parse");
    return result;
}

// Fills the one-event look-ahead and returns 1, or 0 with an exception set. YAML_NO_EVENT marks
// the slot as empty, so repeated calls keep the same event until a consumer empties the slot;
// yaml_event_delete does that by zeroing it.
int parse_next_event(CParserObject *self) {
    if (self->parsed_event.type != YAML_NO_EVENT) return 1;
    if (!parse_into(self, &self->parsed_event)) {
        add_traceback("CParser._parse_next_event");
        return 0;
    }
    return 1;
}

// Runs under a ParserUse guard and does not go through event_to_object. The result starts as null,
// so bad arguments, a refused guard and a failed run share one traceback entry.
PyObject *CParser_raw_parse(CParserObject *self, PyObject *const *, Py_ssize_t nargs,
                            PyObject *kwnames) {
    PyObject *result = nullptr;
    if (no_args("raw_parse", nargs, kwnames)) {
        ParserUse use(self);
        if (use) result = count_items<yaml_event_t, yaml_parser_parse, yaml_event_delete>(self);
    }
    if (!result) add_traceback("CParser.raw_parse");
    return result;
}

}  // namespace yamlbind
