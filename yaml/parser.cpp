// CParser: the record, construction over a stream, a str or a bytes value,
// libyaml's read callback and the object's lifecycle.
#include "binding.h"

#include <cstring>

#include "native/errors.h"

namespace yamlbind {

const ParserOps parser_ops = {
    parser_error,     parser_scan,      token_to_object,       parser_parse,
    event_to_object,  compose_document, compose_node,          compose_scalar_node,
    compose_sequence_node, compose_mapping_node, parse_next_event,
};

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
    if (self->read_chunk == Py_None) {
        PyRef size_obj = PyRef::steal(PyLong_FromSize_t(size));
        if (!size_obj) {
            add_traceback("input_handler");
            return 0;
        }
        PyRef chunk = PyRef::steal(
            PyObject_CallMethodOneArg(self->stream, state.names.read, size_obj.get()));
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
    size_t count = (size_t)left < size ? (size_t)left : size;
    if (count) memcpy(buffer, PyBytes_AS_STRING(self->read_chunk) + self->read_chunk_offset, count);
    *size_read = count;
    self->read_chunk_offset += (Py_ssize_t)count;
    if (self->read_chunk_offset == self->read_chunk_length)
        Py_SETREF(self->read_chunk, Py_NewRef(Py_None));
    return 1;
}

PyObject *parser_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    if (type->tp_flags & Py_TPFLAGS_IS_ABSTRACT)
        return PyBaseObject_Type.tp_new(type, args, kwargs);
    PyObject *obj = type->tp_alloc(type, 0);
    if (!obj) return nullptr;
    CParserObject *self = as_parser(obj);
    self->ops = &parser_ops;
    self->stream = Py_NewRef(Py_None);
    self->input_name = Py_NewRef(Py_None);
    self->cached_token = Py_NewRef(Py_None);
    self->cached_event = Py_NewRef(Py_None);
    self->anchor_nodes = Py_NewRef(Py_None);
    self->read_chunk = Py_NewRef(Py_None);
    self->input_bytes = nullptr;
    return obj;
}

// Frees libyaml's state and the bytes it reads, in that order.
void release_libyaml(CParserObject *self) {
    if (self->libyaml_ready) {
        yaml_parser_delete(&self->parser);
        self->libyaml_ready = false;
    }
    yaml_event_delete(&self->parsed_event);
    memset(&self->parsed_event, 0, sizeof self->parsed_event);
    Py_CLEAR(self->input_bytes);
}

int init_steps(CParserObject *self, PyObject *stream) {
    // A second __init__ starts over: libyaml refuses a second input on one state.
    release_libyaml(self);
    self->initialized = false;
    memset(&self->parser, 0, sizeof self->parser);
    if (!yaml_parser_initialize(&self->parser)) {
        PyErr_NoMemory();
        return -1;
    }
    self->libyaml_ready = true;

    PyObject *read = nullptr;
    if (PyObject_GetOptionalAttr(stream, state.names.read, &read) < 0) return -1;
    bool readable = read != nullptr;
    Py_XDECREF(read);
    self->text_input = 0;
    if (readable) {
        Py_SETREF(self->stream, Py_NewRef(stream));
        PyObject *name = nullptr;
        if (PyObject_GetOptionalAttr(stream, state.names.name, &name) < 0) return -1;
        Py_SETREF(self->input_name, name ? name : Py_NewRef(state.texts.file_input));
        Py_SETREF(self->read_chunk, Py_NewRef(Py_None));
        self->read_chunk_length = 0;
        self->read_chunk_offset = 0;
        yaml_parser_set_input(&self->parser, input_handler, self);
    } else {
        PyRef input = PyRef::borrow(stream);
        if (PyUnicode_CheckExact(stream)) {
            input = PyRef::steal(PyUnicode_AsUTF8String(stream));
            if (!input) return -1;
            Py_SETREF(self->input_name, Py_NewRef(state.texts.unicode_input));
            self->text_input = 1;
        } else {
            Py_SETREF(self->input_name, Py_NewRef(state.texts.byte_input));
        }
        if (!PyBytes_CheckExact(input.get())) {
            PyErr_SetString(PyExc_TypeError, "a string or stream input is required");
            return -1;
        }
        Py_SETREF(self->stream, Py_NewRef(input.get()));
        self->input_bytes = input.release();
        yaml_parser_set_input_string(&self->parser,
                                     reinterpret_cast<const unsigned char *>(
                                         PyBytes_AS_STRING(self->input_bytes)),
                                     (size_t)PyBytes_GET_SIZE(self->input_bytes));
    }
    Py_SETREF(self->cached_token, Py_NewRef(Py_None));
    Py_SETREF(self->cached_event, Py_NewRef(Py_None));
    PyObject *anchors = PyDict_New();
    if (!anchors) return -1;
    Py_SETREF(self->anchor_nodes, anchors);
    self->depth = 0;
    self->initialized = true;
    return 0;
}

int parser_init(PyObject *obj, PyObject *args, PyObject *kwargs) {
    static const char *const names[] = {"stream"};
    CParserObject *self = as_parser(obj);
    PyObject *stream;
    if (!parse_tuple_args("__init__", args, kwargs, names, 1, 1, &stream)) {
        add_traceback("CParser.__init__");
        return -1;
    }
    if (self->busy) {
        PyErr_SetString(PyExc_RuntimeError, "CParser object is already in use");
        add_traceback("CParser.__init__");
        return -1;
    }
    // Attribute lookups on the stream run Python code, which must not get in.
    self->busy = true;
    int result = native::guarded([&] { return init_steps(self, stream); });
    self->busy = false;
    if (result < 0) add_traceback("CParser.__init__");
    return result;
}

int parser_traverse(PyObject *obj, visitproc visit, void *arg) {
    CParserObject *self = as_parser(obj);
    Py_VISIT(Py_TYPE(obj));
    Py_VISIT(self->stream);
    Py_VISIT(self->input_name);
    Py_VISIT(self->cached_token);
    Py_VISIT(self->cached_event);
    Py_VISIT(self->anchor_nodes);
    Py_VISIT(self->read_chunk);
    return 0;
}

int parser_clear(PyObject *obj) {
    CParserObject *self = as_parser(obj);
    Py_SETREF(self->stream, Py_NewRef(Py_None));
    Py_SETREF(self->input_name, Py_NewRef(Py_None));
    Py_SETREF(self->cached_token, Py_NewRef(Py_None));
    Py_SETREF(self->cached_event, Py_NewRef(Py_None));
    Py_SETREF(self->anchor_nodes, Py_NewRef(Py_None));
    Py_SETREF(self->read_chunk, Py_NewRef(Py_None));
    return 0;
}

void parser_dealloc(PyObject *obj) {
    PyTypeObject *type = Py_TYPE(obj);
    CParserObject *self = as_parser(obj);
    PyObject_GC_UnTrack(obj);
    PyObject *exc = PyErr_GetRaisedException();
    release_libyaml(self);
    PyErr_SetRaisedException(exc);
    Py_CLEAR(self->stream);
    Py_CLEAR(self->input_name);
    Py_CLEAR(self->cached_token);
    Py_CLEAR(self->cached_event);
    Py_CLEAR(self->anchor_nodes);
    Py_CLEAR(self->read_chunk);
    type->tp_free(obj);
    Py_DECREF(type);
}

PyObject *parser_dispose(PyObject *, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
    if (!no_args("dispose", nargs, kwnames)) {
        add_traceback("CParser.dispose");
        return nullptr;
    }
    Py_RETURN_NONE;
}

const char pickle_refusal[] = "self.parsed_event cannot be converted to a Python object for pickling";

PyObject *parser_reduce(PyObject *, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
    if (no_args("__reduce_native__", nargs, kwnames)) PyErr_SetString(PyExc_TypeError, pickle_refusal);
    add_traceback("CParser.__reduce_native__");
    return nullptr;
}

PyObject *parser_setstate(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const char *const names[] = {"state"};
    PyObject *value;
    if (parse_args("__setstate_native__", args, nargs, kwnames, names, 1, 1, &value))
        PyErr_SetString(PyExc_TypeError, pickle_refusal);
    add_traceback("CParser.__setstate_native__");
    return nullptr;
}

PyMethodDef parser_methods[] = {
    YAMLBIND_METHOD("dispose", parser_dispose),
    YAMLBIND_METHOD("raw_scan", CParser_raw_scan),
    YAMLBIND_METHOD("get_token", CParser_get_token),
    YAMLBIND_METHOD("peek_token", CParser_peek_token),
    YAMLBIND_METHOD("check_token", CParser_check_token),
    YAMLBIND_METHOD("raw_parse", CParser_raw_parse),
    YAMLBIND_METHOD("get_event", CParser_get_event),
    YAMLBIND_METHOD("peek_event", CParser_peek_event),
    YAMLBIND_METHOD("check_event", CParser_check_event),
    YAMLBIND_METHOD("check_node", CParser_check_node),
    YAMLBIND_METHOD("get_node", CParser_get_node),
    YAMLBIND_METHOD("get_single_node", CParser_get_single_node),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef parser_reduce_def = YAMLBIND_METHOD("__reduce_native__", parser_reduce);
PyMethodDef parser_setstate_def = YAMLBIND_METHOD("__setstate_native__", parser_setstate);

PyType_Slot parser_slots[] = {
    {Py_tp_new, (void *)parser_new},
    {Py_tp_init, (void *)parser_init},
    {Py_tp_dealloc, (void *)parser_dealloc},
    {Py_tp_traverse, (void *)parser_traverse},
    {Py_tp_clear, (void *)parser_clear},
    {Py_tp_methods, parser_methods},
    {0, nullptr},
};

PyType_Spec parser_spec = {
    "yaml._yaml.CParser", sizeof(CParserObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    parser_slots,
};

}  // namespace

PyTypeObject *create_parser_type(PyObject *module) {
    PyRef type = PyRef::steal(PyType_FromModuleAndSpec(module, &parser_spec, nullptr));
    if (!type) return nullptr;
    if (!expose_pickling((PyTypeObject *)type.get(), &parser_reduce_def, &parser_setstate_def))
        return nullptr;
    return (PyTypeObject *)type.release();
}

}  // namespace yamlbind
