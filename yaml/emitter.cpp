// CEmitter: the record, construction with its settings, libyaml's write
// callback, the stream's open/close state and the object's lifecycle.
#include "emitter.h"

#include <cstring>
#include <utility>

#include "args.h"
#include "event_fields.h"
#include "lifecycle.h"
#include "module.h"
#include "names.h"
#include "native/methods.h"
#include "native/pyref.h"
#include "native/type.h"
#include "traceback.h"
#include "types.h"

namespace yamlbind {

using native::PyRef;

// Filled by position, so the order must follow the fields of EmitterOps. The four signatures all
// differ, which means a swapped pair fails to compile.
const EmitterOps emitter_ops = {emitter_error, object_to_event, anchor_node, serialize_node};

// Each new dict is stored only once it exists, and Py_SETREF puts it in place before the old one
// is released, so code run by that release sees a valid table. Clearing nodes_in_dicts sends the
// next document back to the identity table, and anchor numbering restarts with it. On false the
// exception from PyDict_New is set.
bool reset_document_tables(CEmitterObject *self) {
    PyObject *emitted = PyDict_New();
    if (!emitted) return false;
    Py_SETREF(self->emitted_nodes, emitted);
    PyObject *anchors = PyDict_New();
    if (!anchors) return false;
    Py_SETREF(self->node_anchors, anchors);
    clear_nodes(&self->node_table);
    self->nodes_in_dicts = false;
    self->last_anchor_number = 0;
    return true;
}

// The initialized flag is tested first and the exact dict checks follow, because a collected
// emitter can still have the flag set. A refused guard keeps ok_ false, so its destructor leaves
// alone the busy flag that belongs to the outer call.
EmitterUse::EmitterUse(CEmitterObject *e) : emitter_(e), ok_(false) {
    // An emitter the collector has cleared holds None where its tables were.
    if (!e->initialized || !PyDict_CheckExact(e->emitted_nodes) ||
        !PyDict_CheckExact(e->node_anchors)) {
        PyErr_SetString(PyExc_RuntimeError, "CEmitter object is not initialized");
        return;
    }
    // Reached when Python code run by a call comes back to the same emitter, for example a stream
    // whose write method calls close().
    if (e->busy) {
        PyErr_SetString(PyExc_RuntimeError, "CEmitter object is already in use");
        return;
    }
    e->busy = true;
    ok_ = true;
}

namespace {

// libyaml calls this to hand over encoded bytes; 1 means written and 0 makes the emitting call
// fail, with the Python exception left set. Text output decodes the buffer as UTF-8, which holds
// because open_steps forces that encoding whenever text_output is set.
int output_handler(void *data, unsigned char *buffer, size_t size) {
    CEmitterObject *self = static_cast<CEmitterObject *>(data);
    // Not used again by name: it is there to keep the emitter alive while write runs arbitrary
    // Python code.
    PyRef self_ref = PyRef::borrow(&self->ob_base);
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
            PyObject_CallMethodOneArg(stream.get(), names::write, chunk.get()));
        if (result) return 1;
    }
    add_traceback("output_handler");
    return 0;
}

// What the lifecycle templates need to know about this record. The fields array names every
// PyObject pointer in CEmitterObject; a new one has to be added here, or the collector will not
// see it.
struct EmitterLifecycle {
    using Record = CEmitterObject;
    static constexpr const char *type_name = "CEmitter";
    static constexpr const char *pickle_refusal =
        "self.emitter is a native struct member and cannot be pickled unless pickling is "
        "requested explicitly";
    static constexpr const EmitterOps *ops = &emitter_ops;
    static constexpr PyObject *CEmitterObject::*fields[] = {
        &CEmitterObject::stream,        &CEmitterObject::requested_version,
        &CEmitterObject::requested_tags, &CEmitterObject::emitted_nodes,
        &CEmitterObject::node_anchors,  &CEmitterObject::requested_encoding,
    };

    // The nodes the identity table holds, beside the object fields.
    static int traverse_more(CEmitterObject *self, visitproc visit, void *arg) {
        return traverse_nodes(self->node_table, visit, arg);
    }
    static void clear_more(CEmitterObject *self) { clear_nodes(&self->node_table); }

    // Clearing the flag makes a repeated call harmless: a second __init__ and the final teardown
    // can both come here and the libyaml state is deleted once.
    static void release_libyaml(CEmitterObject *self) {
        if (self->libyaml_ready) {
            yaml_emitter_delete(&self->emitter);
            self->libyaml_ready = false;
        }
    }
};

// Indexes into the values array, in the same order as the names in emitter_init: INDENT is 2 and
// "indent" is the third name. Change both lists together.
enum Param { STREAM, CANONICAL, INDENT, WIDTH, ALLOW_UNICODE, LINE_BREAK, ENCODING,
             EXPLICIT_START, EXPLICIT_END, VERSION, TAGS, PARAM_COUNT };

// Returns a borrowed reference, so callers that store the result wrap it in Py_NewRef.
PyObject *or_none(PyObject *value) { return value ? value : Py_None; }

int init_steps(CEmitterObject *self, PyObject **values) {
    // A second __init__ starts over: libyaml refuses a second output on one state.
    EmitterLifecycle::release_libyaml(self);
    // Stays false until the last step, so after any early return below EmitterUse refuses the
    // object instead of running it half configured.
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
    // A missing attribute gives 0 and a null pointer, not an error. Only its presence counts, not
    // its value: io.StringIO has an encoding of None and still gets str, while io.BytesIO has no
    // such attribute and gets bytes unless open_steps decides otherwise.
    if (PyObject_GetOptionalAttr(values[STREAM], names::encoding, &encoding_attr) < 0) return -1;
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
    // Omitted or None leaves libyaml's own default in place.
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
    // libyaml adjusts out-of-range values without an error: an indent from 2 to 9 is kept, while 1
    // or 12 becomes 2.
    if (!number(INDENT, yaml_emitter_set_indent) || !number(WIDTH, yaml_emitter_set_width)) return -1;
    if (!flag(ALLOW_UNICODE, &allow_unicode)) return -1;
    if (allow_unicode) yaml_emitter_set_unicode(&self->emitter, 1);
    if (values[LINE_BREAK] && values[LINE_BREAK] != Py_None) {
        const std::pair<PyObject *, yaml_break_t> breaks[] = {
            {texts::cr, YAML_CR_BREAK}, {texts::ln, YAML_LN_BREAK},
            {texts::crln, YAML_CRLN_BREAK}};
        // A value equal to none of the three raises nothing and leaves libyaml's default line
        // break. The comparison can run Python code, hence the check for a negative result.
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
    // libyaml asks whether a marker is implicit, the reverse of the setting: explicit_start=True
    // stores 0, and False or an omitted argument stores 1.
    self->document_start_implicit = explicit_start ? 0 : 1;
    self->document_end_implicit = explicit_end ? 0 : 1;
    Py_SETREF(self->requested_version, Py_NewRef(or_none(values[VERSION])));
    Py_SETREF(self->requested_tags, Py_NewRef(or_none(values[TAGS])));
    // The tables must exist before initialized is set, since EmitterUse requires both to be exact
    // dicts.
    if (!reset_document_tables(self)) return -1;
    self->open_state = -1;
    self->depth = 0;
    self->initialized = true;
    return 0;
}

// Omitted arguments arrive as null pointers. init_steps handles that for each one except the
// stream, which must therefore stay required.
int emitter_init(CEmitterObject *self, PyObject *args, PyObject *kwargs) {
    static constexpr auto parameters = yamlbind::parameters(
        "__init__", 1, "stream", "canonical", "indent", "width", "allow_unicode", "line_break",
        "encoding", "explicit_start", "explicit_end", "version", "tags");
    PyObject *values[PARAM_COUNT];
    if (!parameters.parse(args, kwargs, values)) {
        add_traceback("CEmitter.__init__");
        return -1;
    }
    return lifecycle::init_while_busy<EmitterLifecycle>(self,
                                                        [&] { return init_steps(self, values); });
}

// Moves open_state from -1 to 0. A closed emitter cannot be opened again; only a new __init__
// returns the state to -1.
bool open_steps(CEmitterObject *self) {
    if (self->open_state == 1) return raise_serializer_error("serializer is closed");
    if (self->open_state == 0) return raise_serializer_error("serializer is already opened");
    bool error = false;
    yaml_encoding_t encoding = encoding_of(self->requested_encoding, &error);
    if (error) return false;
    // With no encoding requested the stream receives str, even if it has no encoding attribute.
    // Text output needs UTF-8 because output_handler decodes it, so a UTF-16 request for a text
    // stream is overridden here.
    if (self->requested_encoding == Py_None) {
        self->text_output = 1;
        encoding = YAML_UTF8_ENCODING;
    } else if (self->text_output) {
        encoding = YAML_UTF8_ENCODING;
    }
    yaml_event_t event;
    yaml_stream_start_event_initialize(&event, encoding);
    if (!emit_event(self, &event)) return false;
    // Set only after the event was accepted; a failed start leaves the emitter unopened.
    self->open_state = 0;
    return true;
}

// Closing twice is allowed: in state 1 nothing is emitted and the call succeeds. If the stream end
// event fails, the state stays 0.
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

// Bad arguments, a refused guard and a failed step all fall through to the single traceback entry
// below, with their exception already set.
PyObject *emitter_open(CEmitterObject *self, PyObject *const *, Py_ssize_t nargs,
                       PyObject *kwnames) {
    if (no_args("open", nargs, kwnames)) {
        EmitterUse use(self);
        if (use && open_steps(self)) Py_RETURN_NONE;
    }
    add_traceback("CEmitter.open");
    return nullptr;
}

PyObject *emitter_close(CEmitterObject *self, PyObject *const *, Py_ssize_t nargs,
                        PyObject *kwnames) {
    if (no_args("close", nargs, kwnames)) {
        EmitterUse use(self);
        if (use && close_steps(self)) Py_RETURN_NONE;
    }
    add_traceback("CEmitter.close");
    return nullptr;
}

PyMethodDef emitter_methods[] = {
    native::fastcall_keywords<lifecycle::dispose<EmitterLifecycle>>("dispose"),
    native::fastcall_keywords<CEmitter_emit>("emit"),
    native::fastcall_keywords<emitter_open>("open"),
    native::fastcall_keywords<emitter_close>("close"),
    native::fastcall_keywords<CEmitter_serialize>("serialize"),
    native::end_of_methods,
};

// Kept out of emitter_methods and handed over separately through emitter_recipe.
PyMethodDef emitter_reduce_def =
    native::fastcall_keywords<lifecycle::refuse_reduce<EmitterLifecycle>>("__reduce_native__");
PyMethodDef emitter_setstate_def =
    native::fastcall_keywords<lifecycle::refuse_setstate<EmitterLifecycle>>("__setstate_native__");

PyType_Slot emitter_slots[] = {
    native::slot<Py_tp_new>(lifecycle::new_record<EmitterLifecycle>),
    native::slot<Py_tp_init>(native::with_self<emitter_init>),
    native::slot<Py_tp_dealloc>(native::with_self<lifecycle::dealloc<EmitterLifecycle>>),
    native::slot<Py_tp_traverse>(native::with_self<lifecycle::traverse<EmitterLifecycle>>),
    native::slot<Py_tp_clear>(native::with_self<lifecycle::clear<EmitterLifecycle>>),
    native::slot<Py_tp_methods>(emitter_methods),
    native::end_of_slots,
};

// Py_TPFLAGS_HAVE_GC depends on the traverse and clear slots above. Py_TPFLAGS_BASETYPE permits
// Python subclasses, whose __init__ may never call this one; the initialized flag covers that
// case.
PyType_Spec emitter_spec = {
    .name = "yaml._yaml.CEmitter",
    .basicsize = sizeof(CEmitterObject),
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC |
             Py_TPFLAGS_IMMUTABLETYPE,
    .slots = emitter_slots,
};

}  // namespace

// The constant false lets callers fail in one statement, as in "return
// raise_serializer_error(...)". If the message string cannot be created, that error is the one
// left set.
bool raise_serializer_error(const char *message) {
    PyRef text = PyRef::steal(PyUnicode_FromString(message));
    if (!text) return false;
    PyObject *args[] = {text.get()};
    raise_global(names::SerializerError, args, 1);
    return false;
}

const TypeRecipe emitter_recipe = {&emitter_spec, &emitter_reduce_def, &emitter_setstate_def};

}  // namespace yamlbind
