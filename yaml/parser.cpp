// CParser: the record, construction over a stream, a str or a bytes value,
// libyaml's read callback and the object's lifecycle.
#include "parser.h"

#include <cstring>

#include "args.h"
#include "lifecycle.h"
#include "names.h"
#include "native/methods.h"
#include "native/pyref.h"
#include "native/type.h"
#include "traceback.h"
#include "types.h"

namespace yamlbind {

using native::PyRef;

// Sets up a parser object over libyaml and feeds it input. Construction picks one of two sources:
// an object with a read attribute is pulled chunk by chunk through input_handler, while a str or
// bytes value is handed over whole, the str as UTF-8. ParserUse then admits a call only once
// construction has finished and no other call is running. The table here is filled by position, so
// its order must match ParserOps; the scalar, sequence and mapping composers share one signature,
// and swapping them would still compile.
const ParserOps parser_ops = {
    parser_error,     parser_scan,      token_to_object,       parser_parse,
    event_to_object,  compose_document, compose_node,          compose_scalar_node,
    compose_sequence_node, compose_mapping_node, parse_next_event,
};

// A constructor cannot return failure, so a refusal leaves a Python exception set and ok_ false.
// The destructor clears busy only when ok_ is true, so a refused nested guard leaves the outer
// call's mark in place.
ParserUse::ParserUse(CParserObject *p) : parser_(p), ok_(false) {
    // A parser the collector has cleared holds None where its anchor table was.
    if (!p->initialized || !PyDict_CheckExact(p->anchor_nodes)) {
        PyErr_SetString(PyExc_RuntimeError, "CParser object is not initialized");
        return;
    }
    if (p->busy) {
        PyErr_SetString(PyExc_RuntimeError, "CParser object is already in use");
        return;
    }
    p->busy = true;
    ok_ = true;
}

namespace {

// libyaml pulls input through this while the parser scans or parses; a
// Python exception makes it return 0 and is reported in place of libyaml's.
int input_handler(void *data, unsigned char *buffer, size_t size, size_t *size_read) {
    CParserObject *self = static_cast<CParserObject *>(data);
    // None means no chunk is pending; otherwise the rest of the last chunk is served first and
    // read is not called.
    if (self->read_chunk == Py_None) {
        PyRef size_obj = PyRef::steal(PyLong_FromSize_t(size));
        if (!size_obj) {
            add_traceback("input_handler");
            return 0;
        }
        // The size is only a request: the stream may return more, and text may grow further when
        // encoded. The surplus stays in read_chunk for later calls.
        PyRef chunk = PyRef::steal(
            PyObject_CallMethodOneArg(self->stream, names::read, size_obj.get()));
        if (!chunk) {
            add_traceback("input_handler");
            return 0;
        }
        if (PyUnicode_CheckExact(chunk.get())) {
            chunk = PyRef::steal(PyUnicode_AsUTF8String(chunk.get()));
            if (!chunk) {
                add_traceback("input_handler");
                return 0;
            }
            self->text_input = 1;
        }
        if (!PyBytes_CheckExact(chunk.get())) {
            PyErr_SetString(PyExc_TypeError, "a string value is expected");
            add_traceback("input_handler");
            return 0;
        }
        self->read_chunk_offset = 0;
        self->read_chunk_length = PyBytes_GET_SIZE(chunk.get());
        Py_SETREF(self->read_chunk, chunk.release());
    }
    // Offsets are Py_ssize_t, so a single read result of any size is handed
    // out correctly over as many calls as it takes.
    Py_ssize_t left = self->read_chunk_length - self->read_chunk_offset;
    // With a 10-byte chunk and room for 4, successive calls hand out 4, 4 and 2 bytes; the third
    // brings the offset to 10 and drops the chunk.
    size_t count = (size_t)left < size ? (size_t)left : size;
    if (count) memcpy(buffer, PyBytes_AS_STRING(self->read_chunk) + self->read_chunk_offset, count);
    *size_read = count;
    self->read_chunk_offset += (Py_ssize_t)count;
    if (self->read_chunk_offset == self->read_chunk_length)
        Py_SETREF(self->read_chunk, Py_NewRef(Py_None));
    // Success with *size_read at 0, as after an empty chunk, is how libyaml learns of the end of
    // input; a return of 0 would mean an error.
    return 1;
}

// Compile-time description of CParser, passed as the template argument to the lifecycle functions
// that fill the method and slot tables below.
struct ParserLifecycle {
    using Record = CParserObject;
    static constexpr const char *type_name = "CParser";
    static constexpr const char *pickle_refusal =
        "self.parsed_event cannot be converted to a Python object for pickling";
    static constexpr const ParserOps *ops = &parser_ops;
    // input_bytes is not among them: it is NULL when empty and goes with
    // libyaml's state.
    static constexpr PyObject *CParserObject::*fields[] = {
        &CParserObject::stream,       &CParserObject::input_name,
        &CParserObject::cached_token, &CParserObject::cached_event,
        &CParserObject::anchor_nodes, &CParserObject::read_chunk,
    };

    // Frees libyaml's state and the bytes it reads, in that order.
    static void release_libyaml(CParserObject *self) {
        if (self->libyaml_ready) {
            yaml_parser_delete(&self->parser);
            self->libyaml_ready = false;
        }
        // parsed_event is a separate libyaml value that yaml_parser_delete does not free. Once
        // zeroed its type is 0, for which a later delete has nothing to free.
        yaml_event_delete(&self->parsed_event);
        memset(&self->parsed_event, 0, sizeof self->parsed_event);
        Py_CLEAR(self->input_bytes);
    }
};

int init_steps(CParserObject *self, PyObject *stream) {
    // A second __init__ starts over: libyaml refuses a second input on one state.
    ParserLifecycle::release_libyaml(self);
    // Stays false until the last step, so an __init__ that fails anywhere below leaves a parser
    // that ParserUse refuses, even if an earlier __init__ had succeeded.
    self->initialized = false;
    memset(&self->parser, 0, sizeof self->parser);
    if (!yaml_parser_initialize(&self->parser)) {
        PyErr_NoMemory();
        return -1;
    }
    // Set at once, so that a failure in the steps below still leaves the state marked for
    // deletion.
    self->libyaml_ready = true;

    PyObject *read = nullptr;
    // Only the presence of read matters here; input_handler looks it up again by name for each
    // chunk. A missing attribute leaves read null without an error, while any other failure of the
    // lookup ends __init__.
    if (PyObject_GetOptionalAttr(stream, names::read, &read) < 0) return -1;
    bool readable = read != nullptr;
    Py_XDECREF(read);
    self->text_input = 0;
    if (readable) {
        Py_SETREF(self->stream, Py_NewRef(stream));
        PyObject *name = nullptr;
        if (PyObject_GetOptionalAttr(stream, names::name, &name) < 0) return -1;
        Py_SETREF(self->input_name, name ? name : Py_NewRef(texts::file_input));
        Py_SETREF(self->read_chunk, Py_NewRef(Py_None));
        self->read_chunk_length = 0;
        self->read_chunk_offset = 0;
        // libyaml keeps self as a plain pointer without a reference, which works because the
        // parser state is embedded in the same record.
        yaml_parser_set_input(&self->parser, input_handler, self);
    } else {
        PyRef input = PyRef::borrow(stream);
        if (PyUnicode_CheckExact(stream)) {
            input = PyRef::steal(PyUnicode_AsUTF8String(stream));
            if (!input) return -1;
            Py_SETREF(self->input_name, Py_NewRef(texts::unicode_input));
            self->text_input = 1;
        } else {
            Py_SETREF(self->input_name, Py_NewRef(texts::byte_input));
        }
        // An exact str was encoded above, so only exact bytes pass; subclasses of str and bytes
        // are turned down.
        if (!PyBytes_CheckExact(input.get())) {
            PyErr_SetString(PyExc_TypeError, "a string or stream input is required");
            return -1;
        }
        Py_SETREF(self->stream, Py_NewRef(input.get()));
        // Plain assignment instead of Py_SETREF leaks nothing, as release_libyaml emptied this
        // field at the start.
        self->input_bytes = input.release();
        yaml_parser_set_input_string(&self->parser,
                                     reinterpret_cast<const unsigned char *>(
                                         PyBytes_AS_STRING(self->input_bytes)),
                                     (size_t)PyBytes_GET_SIZE(self->input_bytes));
    }
    Py_SETREF(self->cached_token, Py_NewRef(Py_None));
    Py_SETREF(self->cached_event, Py_NewRef(Py_None));
    // Created before the swap, so a failed allocation leaves the field's old value in place rather
    // than NULL.
    PyObject *anchors = PyDict_New();
    if (!anchors) return -1;
    Py_SETREF(self->anchor_nodes, anchors);
    self->depth = 0;
    self->initialized = true;
    return 0;
}

int parser_init(CParserObject *self, PyObject *args, PyObject *kwargs) {
    static constexpr auto parameters = yamlbind::parameters("__init__", 1, "stream");
    PyObject *stream[1];
    if (!parameters.parse(args, kwargs, stream)) {
        add_traceback("CParser.__init__");
        return -1;
    }
    // The steps look up attributes on the stream, which can run Python code that reaches this same
    // object.
    return lifecycle::init_while_busy<ParserLifecycle>(self,
                                                       [&] { return init_steps(self, stream[0]); });
}

PyMethodDef parser_methods[] = {
    native::fastcall_keywords<lifecycle::dispose<ParserLifecycle>>("dispose"),
    native::fastcall_keywords<CParser_raw_scan>("raw_scan"),
    native::fastcall_keywords<CParser_get_token>("get_token"),
    native::fastcall_keywords<CParser_peek_token>("peek_token"),
    native::fastcall_keywords<CParser_check_token>("check_token"),
    native::fastcall_keywords<CParser_raw_parse>("raw_parse"),
    native::fastcall_keywords<CParser_get_event>("get_event"),
    native::fastcall_keywords<CParser_peek_event>("peek_event"),
    native::fastcall_keywords<CParser_check_event>("check_event"),
    native::fastcall_keywords<CParser_check_node>("check_node"),
    native::fastcall_keywords<CParser_get_node>("get_node"),
    native::fastcall_keywords<CParser_get_single_node>("get_single_node"),
    native::end_of_methods,
};

PyMethodDef parser_reduce_def =
    native::fastcall_keywords<lifecycle::refuse_reduce<ParserLifecycle>>("__reduce_native__");
PyMethodDef parser_setstate_def =
    native::fastcall_keywords<lifecycle::refuse_setstate<ParserLifecycle>>("__setstate_native__");

PyType_Slot parser_slots[] = {
    native::slot<Py_tp_new>(lifecycle::new_record<ParserLifecycle>),
    native::slot<Py_tp_init>(native::with_self<parser_init>),
    native::slot<Py_tp_dealloc>(native::with_self<lifecycle::dealloc<ParserLifecycle>>),
    native::slot<Py_tp_traverse>(native::with_self<lifecycle::traverse<ParserLifecycle>>),
    native::slot<Py_tp_clear>(native::with_self<lifecycle::clear<ParserLifecycle>>),
    native::slot<Py_tp_methods>(parser_methods),
    native::end_of_slots,
};

// Subclassing is allowed, but the type's own attributes cannot be reassigned. Py_TPFLAGS_HAVE_GC
// requires the traverse slot above.
PyType_Spec parser_spec = {
    .name = "yaml._yaml.CParser",
    .basicsize = sizeof(CParserObject),
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC |
             Py_TPFLAGS_IMMUTABLETYPE,
    .slots = parser_slots,
};

}  // namespace

const TypeRecipe parser_recipe = {&parser_spec, &parser_reduce_def, &parser_setstate_def};

}  // namespace yamlbind
