// The lifecycle CParser and CEmitter share: made with every object field set
// to None, initialised while marked busy, cleared back to None by the
// collector, freed after libyaml's state, and never pickled.
//
// Each type describes itself once in a Lifecycle record:
//
//     struct ParserLifecycle {
//         using Record = CParserObject;
//         static constexpr const char *type_name = "CParser";
//         static constexpr const char *pickle_refusal = "...";
//         static constexpr const ParserOps *ops = &parser_ops;
//         static constexpr PyObject *CParserObject::*fields[] = {&CParserObject::stream, ...};
//         static void release_libyaml(CParserObject *self);
//     };
//
// A record that holds references outside those fields adds traverse_more and
// clear_more, which the collector's slots and the deallocator call as well.
//
// and takes the slots and methods below for it.
#pragma once

#include <Python.h>

#include "args.h"
#include "native/errors.h"
#include "traceback.h"

namespace yamlbind::lifecycle {

template <typename Life>
PyObject *new_record(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    if (type->tp_flags & Py_TPFLAGS_IS_ABSTRACT)
        return PyBaseObject_Type.tp_new(type, args, kwargs);
    PyObject *obj = type->tp_alloc(type, 0);
    if (!obj) return nullptr;
    auto *self = reinterpret_cast<typename Life::Record *>(obj);
    self->ops = Life::ops;
    for (auto field : Life::fields) self->*field = Py_NewRef(Py_None);
    return obj;
}

// Runs the steps of __init__ with the object marked busy: they look up
// attributes of the stream, which runs Python code that must not get in.
template <typename Life, typename Steps>
int init_while_busy(typename Life::Record *self, Steps steps) {
    if (self->busy) {
        PyErr_Format(PyExc_RuntimeError, "%s object is already in use", Life::type_name);
        add_traceback(Life::type_name, "__init__");
        return -1;
    }
    self->busy = true;
    int result = native::guarded(steps);
    self->busy = false;
    if (result < 0) add_traceback(Life::type_name, "__init__");
    return result;
}

template <typename Life>
int traverse(typename Life::Record *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    for (auto field : Life::fields) Py_VISIT(self->*field);
    if constexpr (requires { Life::traverse_more(self, visit, arg); })
        return Life::traverse_more(self, visit, arg);
    return 0;
}

// The collector's clear leaves None, never NULL, so every method still finds
// an object in each field (and refuses a cleared object as not initialised).
template <typename Life>
int clear(typename Life::Record *self) {
    for (auto field : Life::fields) Py_SETREF(self->*field, Py_NewRef(Py_None));
    if constexpr (requires { Life::clear_more(self); }) Life::clear_more(self);
    return 0;
}

template <typename Life>
void dealloc(typename Life::Record *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    // libyaml only frees here; it never calls the read or write callback from
    // its delete calls, so no Python code runs on a dying object.
    PyObject *exc = PyErr_GetRaisedException();
    Life::release_libyaml(self);
    PyErr_SetRaisedException(exc);
    for (auto field : Life::fields) Py_CLEAR(self->*field);
    if constexpr (requires { Life::clear_more(self); }) Life::clear_more(self);
    type->tp_free(self);
    Py_DECREF(type);
}

template <typename Life>
PyObject *dispose(typename Life::Record *, PyObject *const *, Py_ssize_t nargs,
                  PyObject *kwnames) {
    if (!no_args("dispose", nargs, kwnames)) {
        add_traceback(Life::type_name, "dispose");
        return nullptr;
    }
    Py_RETURN_NONE;
}

// __reduce__ and __setstate__ check their arguments and then refuse.
template <typename Life>
PyObject *refuse_reduce(typename Life::Record *, PyObject *const *, Py_ssize_t nargs,
                        PyObject *kwnames) {
    if (no_args("__reduce_native__", nargs, kwnames))
        PyErr_SetString(PyExc_TypeError, Life::pickle_refusal);
    add_traceback(Life::type_name, "__reduce_native__");
    return nullptr;
}

template <typename Life>
PyObject *refuse_setstate(typename Life::Record *, PyObject *const *args, Py_ssize_t nargs,
                          PyObject *kwnames) {
    static constexpr auto parameters = yamlbind::parameters("__setstate_native__", 1, "state");
    PyObject *value[1];
    if (parameters.parse(args, nargs, kwnames, value))
        PyErr_SetString(PyExc_TypeError, Life::pickle_refusal);
    add_traceback(Life::type_name, "__setstate_native__");
    return nullptr;
}

}  // namespace yamlbind::lifecycle
