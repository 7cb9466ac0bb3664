// get/peek/check for tokens and for events: one object read ahead of the
// caller, in the slot the parser keeps for each.
#include "args.h"
#include "names.h"
#include "native/pyref.h"
#include "parser.h"
#include "traceback.h"

namespace yamlbind {

using native::PyRef;

namespace {

// Where one kind of object waits, how a fresh one is read, and the names
// of the methods over it.
struct LookAhead {
    // While nothing has been read ahead the slot holds None, not null, and otherwise it owns one
    // reference to the waiting object.
    PyObject *CParserObject::*cached;
    // A read hands over a new reference, or nullptr with an exception set. take_next passes either
    // one straight on to its caller.
    PyObject *(*ParserOps::*read)(CParserObject *);
    const char *get, *peek, *check;
};

// Tokens and events wait in separate slots, so a token peeked at through this record is not seen
// by the event functions here, which look only at cached_event.
const LookAhead token_look_ahead = {&CParserObject::cached_token, &ParserOps::scan,
                                    "get_token", "peek_token", "check_token"};
const LookAhead event_look_ahead = {&CParserObject::cached_event, &ParserOps::parse,
                                    "get_event", "peek_event", "check_event"};

// The object read ahead, else a fresh one; nullptr with an exception set.
PyObject *take_next(CParserObject *self, const LookAhead &kind) {
    // A reference to the parser's own slot, so the assignment below empties the slot itself and
    // not a local copy.
    PyObject *&cached = self->*kind.cached;
    if (cached != Py_None) {
        PyObject *item = cached;
        // The slot's reference moves to the caller, so the count of `item` is left alone. None
        // goes back in to mark the slot empty.
        cached = Py_NewRef(Py_None);
        return item;
    }
    return (self->ops->*kind.read)(self);
}

// Fills the look-ahead slot; false with an exception set.
bool fill_ahead(CParserObject *self, const LookAhead &kind) {
    PyObject *&cached = self->*kind.cached;
    // Repeated peeks and checks stop here, so they advance the input by one object at most until a
    // get empties the slot.
    if (cached != Py_None) return true;
    PyObject *item = (self->ops->*kind.read)(self);
    if (!item) return false;
    // Reached only after a successful read. A failed one leaves None in the slot, so the next call
    // tries to read again.
    Py_SETREF(cached, item);
    return true;
}

PyObject *get_steps(CParserObject *self, const LookAhead &kind, Py_ssize_t nargs, PyObject *kwnames) {
    if (!no_args(kind.get, nargs, kwnames)) return nullptr;
    // `use` stays in scope until the object has been taken, and the slot is not touched when it
    // tests false.
    ParserUse use(self);
    return use ? take_next(self, kind) : nullptr;
}

PyObject *peek_steps(CParserObject *self, const LookAhead &kind, Py_ssize_t nargs, PyObject *kwnames) {
    if (!no_args(kind.peek, nargs, kwnames)) return nullptr;
    ParserUse use(self);
    if (!use || !fill_ahead(self, kind)) return nullptr;
    // The caller gets a reference of its own while the slot keeps the object, so the next get
    // returns this same object.
    return Py_NewRef(self->*kind.cached);
}

PyObject *check_steps(CParserObject *self, const LookAhead &kind, PyObject *const *args,
                      Py_ssize_t nargs, PyObject *kwnames) {
    if (!no_keywords(kind.check, kwnames)) return nullptr;
    ParserUse use(self);
    if (!use || !fill_ahead(self, kind)) return nullptr;
    PyObject *cached = self->*kind.cached;
    // None after a successful fill means that the read itself returned None. No object is waiting
    // then, so the answer is False even when no classes were asked for.
    if (cached == Py_None) Py_RETURN_FALSE;
    // Without classes the question is only whether another object follows.
    if (nargs == 0) Py_RETURN_TRUE;
    PyRef cls = PyRef::steal(PyObject_GetAttr(cached, names::dunder_class));
    if (!cls) return nullptr;
    // Classes are compared by identity and subclasses do not count. With a ScalarEvent waiting,
    // check_event(AliasEvent, ScalarEvent) misses at i = 0 and matches at i = 1, while a base
    // class of ScalarEvent alone would give False.
    for (Py_ssize_t i = 0; i < nargs; i++)
        if (args[i] == cls.get()) Py_RETURN_TRUE;
    Py_RETURN_FALSE;
}

PyObject *look_ahead_get(CParserObject *self, const LookAhead &kind, Py_ssize_t nargs,
                         PyObject *kwnames) {
    // The steps have several early returns but one caller, so a failure adds its traceback entry
    // in this one place.
    PyObject *result = get_steps(self, kind, nargs, kwnames);
    if (!result) add_traceback("CParser", kind.get);
    return result;
}

PyObject *look_ahead_peek(CParserObject *self, const LookAhead &kind, Py_ssize_t nargs,
                          PyObject *kwnames) {
    PyObject *result = peek_steps(self, kind, nargs, kwnames);
    if (!result) add_traceback("CParser", kind.peek);
    return result;
}

PyObject *look_ahead_check(CParserObject *self, const LookAhead &kind, PyObject *const *args,
                           Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *result = check_steps(self, kind, args, nargs, kwnames);
    if (!result) add_traceback("CParser", kind.check);
    return result;
}

}  // namespace

PyObject *CParser_get_token(CParserObject *self, PyObject *const *, Py_ssize_t nargs,
                            PyObject *kwnames) {
    return look_ahead_get(self, token_look_ahead, nargs, kwnames);
}

PyObject *CParser_peek_token(CParserObject *self, PyObject *const *, Py_ssize_t nargs,
                             PyObject *kwnames) {
    return look_ahead_peek(self, token_look_ahead, nargs, kwnames);
}

PyObject *CParser_check_token(CParserObject *self, PyObject *const *args, Py_ssize_t nargs,
                              PyObject *kwnames) {
    return look_ahead_check(self, token_look_ahead, args, nargs, kwnames);
}

PyObject *CParser_get_event(CParserObject *self, PyObject *const *, Py_ssize_t nargs,
                            PyObject *kwnames) {
    return look_ahead_get(self, event_look_ahead, nargs, kwnames);
}

PyObject *CParser_peek_event(CParserObject *self, PyObject *const *, Py_ssize_t nargs,
                             PyObject *kwnames) {
    return look_ahead_peek(self, event_look_ahead, nargs, kwnames);
}

PyObject *CParser_check_event(CParserObject *self, PyObject *const *args, Py_ssize_t nargs,
                              PyObject *kwnames) {
    return look_ahead_check(self, event_look_ahead, args, nargs, kwnames);
}

}  // namespace yamlbind
