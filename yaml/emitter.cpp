// CEmitter: the record, construction with its settings, libyaml's write
// callback, the stream's open/close state and the object's lifecycle.
#include "binding.h"

#include <cstring>
#include <utility>

#include "native/errors.h"

namespace yamlbind {

const EmitterOps emitter_ops = {emitter_error, object_to_event, anchor_node, serialize_node};

bool reset_document_tables(CEmitterObject *self) {
    PyObject *emitted = PyDict_New();
    if (!emitted) return false;
    Py_SETREF(self->emitted_nodes, emitted);
    PyObject *anchors = PyDict_New();
    if (!anchors) return false;
    Py_SETREF(self->node_anchors, anchors);
    self->last_anchor_number = 0;
    return true;
}

EmitterUse::EmitterUse(CEmitterObject *e) : emitter_(e), ok_(false) {
    // An emitter the collector has cleared holds None where its tables were.
    if (!e->initialized || !PyDict_CheckExact(e->emitted_nodes) ||
        !PyDict_CheckExact(e->node_anchors)) {
        PyErr_SetString(PyExc_RuntimeError, "CEmitter object is not initialized");
        return;
    }
    if (e->busy) {
        PyErr_SetString(PyExc_RuntimeError, "CEmitter object is already in use");
        return;
    }
    e->busy = true;
    ok_ = true;
}

namespace {

int output_handler(void *data, unsigned char *buffer, size_t size) {
    PyRef self_ref = PyRef::borrow(static_cast<PyObject *>(data));
    CEmitterObject *self = static_cast<CEmitterObject *>(data);
    PyRef chunk;
    if (size > (size_t)PY_SSIZE_T_MAX) {
        PyErr_NoMemory();
    } else if (self->text_output) {
        chunk = PyRef::steal(PyUnicode_DecodeUTF8(reinterpret_cast<const char *>(buffer),
                                                  (Py_ssize_t)size, "strict"));
    } else {
        chunk = PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char *>(buffer),
                                                       (Py_ssize_t)size));
    }
    if (chunk) {
        PyRef stream = PyRef::borrow(self->stream);
        PyRef result = PyRef::steal(
            PyObject_CallMethodOneArg(stream.get(), state.names.write, chunk.get()));
        if (result) return 1;
    }
    add_traceback("output_handler");
    return 0;
}

PyObject *emitter_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    if (type->tp_flags & Py_TPFLAGS_IS_ABSTRACT)
        return PyBaseObject_Type.tp_new(type, args, kwargs);
    PyObject *obj = type->tp_alloc(type, 0);
    if (!obj) return nullptr;
    CEmitterObject *self = as_emitter(obj);
    self->ops = &emitter_ops;
    self->stream = Py_NewRef(Py_None);
    self->requested_version = Py_NewRef(Py_None);
    self->requested_tags = Py_NewRef(Py_None);
    self->emitted_nodes = Py_NewRef(Py_None);
    self->node_anchors = Py_NewRef(Py_None);
    self->requested_encoding = Py_NewRef(Py_None);
    return obj;
}

void release_libyaml(CEmitterObject *self) {
    if (self->libyaml_ready) {
        yaml_emitter_delete(&self->emitter);
        self->libyaml_ready = false;
    }
}

enum Param { STREAM, CANONICAL, INDENT, WIDTH, ALLOW_UNICODE, LINE_BREAK, ENCODING,
             EXPLICIT_START, EXPLICIT_END, VERSION, TAGS, PARAM_COUNT };

PyObject *or_none(PyObject *value) { return value ? value : Py_None; }

int init_steps(CEmitterObject *self, PyObject **values) {
    // A second __init__ starts over: libyaml refuses a second output on one state.
    release_libyaml(self);
    self->initialized = false;
    memset(&self->emitter, 0, sizeof self->emitter);
    if (!yaml_emitter_initialize(&self->emitter)) {
        PyErr_NoMemory();
        return -1;
    }
    self->libyaml_ready = true;
    Py_SETREF(self->stream, Py_NewRef(values[STREAM]));
    self->text_output = 0;
    PyObject *encoding_attr = nullptr;
    if (PyObject_GetOptionalAttr(values[STREAM], state.names.encoding, &encoding_attr) < 0) return -1;
    if (encoding_attr) {
        Py_DECREF(encoding_attr);
        self->text_output = 1;
    }
    Py_SETREF(self->requested_encoding, Py_NewRef(or_none(values[ENCODING])));
    yaml_emitter_set_output(&self->emitter, output_handler, self);

    // Settings are read in parameter order: each may run Python code.
    auto flag = [&](Param p, int *out) {
        *out = truth(or_none(values[p]));
        return *out >= 0;
    };
    auto number = [&](Param p, void (*apply)(yaml_emitter_t *, int)) {
        if (!values[p] || values[p] == Py_None) return true;
        int n;
        if (!to_c_int(values[p], &n)) return false;
        apply(&self->emitter, n);
        return true;
    };
    int canonical, allow_unicode, explicit_start, explicit_end;
    if (!flag(CANONICAL, &canonical)) return -1;
    if (canonical) yaml_emitter_set_canonical(&self->emitter, 1);
    if (!number(INDENT, yaml_emitter_set_indent) || !number(WIDTH, yaml_emitter_set_width)) return -1;
    if (!flag(ALLOW_UNICODE, &allow_unicode)) return -1;
    if (allow_unicode) yaml_emitter_set_unicode(&self->emitter, 1);
    if (values[LINE_BREAK] && values[LINE_BREAK] != Py_None) {
        const std::pair<PyObject *, yaml_break_t> breaks[] = {
            {state.texts.cr, YAML_CR_BREAK}, {state.texts.ln, YAML_LN_BREAK},
            {state.texts.crln, YAML_CRLN_BREAK}};
        for (const auto &[text, code] : breaks) {
            int equal = PyObject_RichCompareBool(values[LINE_BREAK], text, Py_EQ);
            if (equal < 0) return -1;
            if (equal) {
                yaml_emitter_set_break(&self->emitter, code);
                break;
            }
        }
    }
    if (!flag(EXPLICIT_START, &explicit_start) || !flag(EXPLICIT_END, &explicit_end)) return -1;
    self->document_start_implicit = explicit_start ? 0 : 1;
    self->document_end_implicit = explicit_end ? 0 : 1;
    Py_SETREF(self->requested_version, Py_NewRef(or_none(values[VERSION])));
    Py_SETREF(self->requested_tags, Py_NewRef(or_none(values[TAGS])));
    if (!reset_document_tables(self)) return -1;
    self->open_state = -1;
    self->depth = 0;
    self->initialized = true;
    return 0;
}

int emitter_init(PyObject *obj, PyObject *args, PyObject *kwargs) {
    static const char *const names[] = {"stream", "canonical", "indent", "width", "allow_unicode",
                                        "line_break", "encoding", "explicit_start", "explicit_end",
                                        "version", "tags"};
    CEmitterObject *self = as_emitter(obj);
    PyObject *values[PARAM_COUNT];
    if (!parse_tuple_args("__init__", args, kwargs, names, 1, PARAM_COUNT, values)) {
        add_traceback("CEmitter.__init__");
        return -1;
    }
    if (self->busy) {
        PyErr_SetString(PyExc_RuntimeError, "CEmitter object is already in use");
        add_traceback("CEmitter.__init__");
        return -1;
    }
    self->busy = true;
    int result = native::guarded([&] { return init_steps(self, values); });
    self->busy = false;
    if (result < 0) add_traceback("CEmitter.__init__");
    return result;
}

int emitter_traverse(PyObject *obj, visitproc visit, void *arg) {
    CEmitterObject *self = as_emitter(obj);
    Py_VISIT(Py_TYPE(obj));
    Py_VISIT(self->stream);
    Py_VISIT(self->requested_version);
    Py_VISIT(self->requested_tags);
    Py_VISIT(self->emitted_nodes);
    Py_VISIT(self->node_anchors);
    Py_VISIT(self->requested_encoding);
    return 0;
}

int emitter_clear(PyObject *obj) {
    CEmitterObject *self = as_emitter(obj);
    Py_SETREF(self->stream, Py_NewRef(Py_None));
    Py_SETREF(self->requested_version, Py_NewRef(Py_None));
    Py_SETREF(self->requested_tags, Py_NewRef(Py_None));
    Py_SETREF(self->emitted_nodes, Py_NewRef(Py_None));
    Py_SETREF(self->node_anchors, Py_NewRef(Py_None));
    Py_SETREF(self->requested_encoding, Py_NewRef(Py_None));
    return 0;
}

void emitter_dealloc(PyObject *obj) {
    PyTypeObject *type = Py_TYPE(obj);
    CEmitterObject *self = as_emitter(obj);
    PyObject_GC_UnTrack(obj);
    PyObject *exc = PyErr_GetRaisedException();
    // libyaml only frees here; it never calls the write callback from delete,
    // so no Python code runs on a dying object.
    release_libyaml(self);
    PyErr_SetRaisedException(exc);
    Py_CLEAR(self->stream);
    Py_CLEAR(self->requested_version);
    Py_CLEAR(self->requested_tags);
    Py_CLEAR(self->emitted_nodes);
    Py_CLEAR(self->node_anchors);
    Py_CLEAR(self->requested_encoding);
    type->tp_free(obj);
    Py_DECREF(type);
}

bool open_steps(CEmitterObject *self) {
    if (self->open_state == 1) return raise_serializer_error("serializer is closed");
    if (self->open_state == 0) return raise_serializer_error("serializer is already opened");
    bool error = false;
    yaml_encoding_t encoding = encoding_of(self->requested_encoding, &error);
    if (error) return false;
    if (self->requested_encoding == Py_None) {
        self->text_output = 1;
        encoding = YAML_UTF8_ENCODING;
    } else if (self->text_output) {
        encoding = YAML_UTF8_ENCODING;
    }
    yaml_event_t event;
    yaml_stream_start_event_initialize(&event, encoding);
    if (!emit_event(self, &event)) return false;
    self->open_state = 0;
    return true;
}

bool close_steps(CEmitterObject *self) {
    if (self->open_state == -1) return raise_serializer_error("serializer is not opened");
    if (self->open_state == 0) {
        yaml_event_t event;
        yaml_stream_end_event_initialize(&event);
        if (!emit_event(self, &event)) return false;
        self->open_state = 1;
    }
    return true;
}

PyObject *emitter_open(PyObject *obj, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
    CEmitterObject *self = as_emitter(obj);
    if (no_args("open", nargs, kwnames)) {
        EmitterUse use(self);
        if (use && open_steps(self)) Py_RETURN_NONE;
    }
    add_traceback("CEmitter.open");
    return nullptr;
}

PyObject *emitter_close(PyObject *obj, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
    CEmitterObject *self = as_emitter(obj);
    if (no_args("close", nargs, kwnames)) {
        EmitterUse use(self);
        if (use && close_steps(self)) Py_RETURN_NONE;
    }
    add_traceback("CEmitter.close");
    return nullptr;
}

PyObject *emitter_dispose(PyObject *, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
    if (!no_args("dispose", nargs, kwnames)) {
        add_traceback("CEmitter.dispose");
        return nullptr;
    }
    Py_RETURN_NONE;
}

const char pickle_refusal[] =
    "self.emitter is a native struct member and cannot be pickled unless pickling is requested "
    "explicitly";

PyObject *emitter_reduce(PyObject *, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
    if (no_args("__reduce_native__", nargs, kwnames)) PyErr_SetString(PyExc_TypeError, pickle_refusal);
    add_traceback("CEmitter.__reduce_native__");
    return nullptr;
}

PyObject *emitter_setstate(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const char *const names[] = {"state"};
    PyObject *value;
    if (parse_args("__setstate_native__", args, nargs, kwnames, names, 1, 1, &value))
        PyErr_SetString(PyExc_TypeError, pickle_refusal);
    add_traceback("CEmitter.__setstate_native__");
    return nullptr;
}

PyMethodDef emitter_methods[] = {
    YAMLBIND_METHOD("dispose", emitter_dispose),
    YAMLBIND_METHOD("emit", CEmitter_emit),
    YAMLBIND_METHOD("open", emitter_open),
    YAMLBIND_METHOD("close", emitter_close),
    YAMLBIND_METHOD("serialize", CEmitter_serialize),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef emitter_reduce_def = YAMLBIND_METHOD("__reduce_native__", emitter_reduce);
PyMethodDef emitter_setstate_def = YAMLBIND_METHOD("__setstate_native__", emitter_setstate);

PyType_Slot emitter_slots[] = {
    {Py_tp_new, (void *)emitter_new},
    {Py_tp_init, (void *)emitter_init},
    {Py_tp_dealloc, (void *)emitter_dealloc},
    {Py_tp_traverse, (void *)emitter_traverse},
    {Py_tp_clear, (void *)emitter_clear},
    {Py_tp_methods, emitter_methods},
    {0, nullptr},
};

PyType_Spec emitter_spec = {
    "yaml._yaml.CEmitter", sizeof(CEmitterObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    emitter_slots,
};

}  // namespace

bool raise_serializer_error(const char *message) {
    PyRef text = PyRef::steal(PyUnicode_FromString(message));
    if (!text) return false;
    PyObject *args[] = {text.get()};
    raise_global(state.names.SerializerError, args, 1);
    return false;
}

PyTypeObject *create_emitter_type(PyObject *module) {
    PyRef type = PyRef::steal(PyType_FromModuleAndSpec(module, &emitter_spec, nullptr));
    if (!type) return nullptr;
    if (!expose_pickling((PyTypeObject *)type.get(), &emitter_reduce_def, &emitter_setstate_def))
        return nullptr;
    return (PyTypeObject *)type.release();
}

}  // namespace yamlbind
