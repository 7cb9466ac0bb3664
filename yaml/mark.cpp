// Mark: a position in a named input, its text form and its pickled form.
#include "mark.h"

#include <structmember.h>

#include <cstdint>

#include "args.h"
#include "module.h"
#include "names.h"
#include "native/methods.h"
#include "native/pyref.h"
#include "native/type.h"
#include "traceback.h"
#include "types.h"

namespace yamlbind {

using native::PyRef;

namespace {

// Ignores its arguments, which mark_init reads. The object fields start as None and the three
// numbers as the zeros tp_alloc leaves, so a mark whose __init__ never ran can still be printed
// and pickled.
PyObject *mark_new(PyTypeObject *type, PyObject *, PyObject *) {
    PyObject *self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    MarkObject *m = reinterpret_cast<MarkObject *>(self);
    m->name = Py_NewRef(Py_None);
    m->buffer = Py_NewRef(Py_None);
    m->pointer = Py_NewRef(Py_None);
    return self;
}

// A mark the parser made is left untracked (make_mark). One whose fields are
// set from Python may come to hold a container, and then take part in a
// cycle: from then on the collector must see it.
void track(MarkObject *m) {
    // Tracking an object twice is an error in the interpreter. Marks from mark_new arrive tracked
    // and those from make_mark mostly do not, so the test is needed before either kind is changed.
    if (!PyObject_GC_IsTracked(&m->ob_base)) PyObject_GC_Track(m);
}

int mark_init(MarkObject *m, PyObject *args, PyObject *kwargs) {
    static constexpr auto parameters =
        yamlbind::parameters("__init__", 6, "name", "index", "line", "column", "buffer", "pointer");
    PyObject *values[6];
    if (!parameters.parse(args, kwargs, values)) {
        add_traceback("Mark.__init__");
        return -1;
    }
    // All three numbers are converted into locals before a field changes, so a value that
    // to_size_t refuses leaves the mark as it was.
    size_t index, line, column;
    if (!to_size_t(values[1], &index) || !to_size_t(values[2], &line) ||
        !to_size_t(values[3], &column)) {
        add_traceback("Mark.__init__");
        return -1;
    }
    // Comes before the stores, as any of the three objects set below may be a container that leads
    // back to this mark.
    track(m);
    // Py_SETREF stores the new object before it releases the old one. The release may run Python
    // code, which then finds a valid object in the field, also when __init__ is called a second
    // time.
    Py_SETREF(m->name, Py_NewRef(values[0]));
    m->index = index;
    m->line = line;
    m->column = column;
    Py_SETREF(m->buffer, Py_NewRef(values[4]));
    Py_SETREF(m->pointer, Py_NewRef(values[5]));
    return 0;
}

// The type is visited too, because an instance of a heap type owns a reference to it. Py_VISIT
// skips null, which matters for a collection that comes before mark_new has filled the fields.
int mark_traverse(MarkObject *m, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(m));
    Py_VISIT(m->name);
    Py_VISIT(m->buffer);
    Py_VISIT(m->pointer);
    return 0;
}

// Breaks cycles by putting None in the object fields. A cleared mark may still be reached from
// other objects in the cycle, and mark_str and reduce_steps use these fields without a null test.
int mark_clear(MarkObject *m) {
    Py_SETREF(m->name, Py_NewRef(Py_None));
    Py_SETREF(m->buffer, Py_NewRef(Py_None));
    Py_SETREF(m->pointer, Py_NewRef(Py_None));
    return 0;
}

// Untracking comes first so that the collector cannot traverse a half-cleared mark; it does no
// harm to one that was never tracked. The type is saved before the memory goes, and its reference
// is dropped last because tp_free is reached through it.
void mark_dealloc(MarkObject *m) {
    PyTypeObject *type = Py_TYPE(m);
    PyObject_GC_UnTrack(m);
    Py_CLEAR(m->name);
    Py_CLEAR(m->buffer);
    Py_CLEAR(m->pointer);
    type->tp_free(m);
    Py_DECREF(type);
}

PyObject *mark_str(MarkObject *m) {
    PyRef name = PyRef::steal(PyObject_Str(m->name));
    if (!name) {
        add_traceback("Mark.__str__");
        return nullptr;
    }
    // str() may return an instance of a str subclass. Its own __format__ then decides the text,
    // while an exact str is used directly.
    if (!PyUnicode_CheckExact(name.get())) {
        name = PyRef::steal(PyObject_Format(name.get(), nullptr));
        if (!name) {
            add_traceback("Mark.__str__");
            return nullptr;
        }
    }
    PyObject *result = PyUnicode_FromFormat(
        "%U%U%U%llu%U%llu", texts::mark_in.get(), name.get(), texts::mark_line.get(),
        (unsigned long long)((uint64_t)m->line + 1), texts::mark_column.get(),
        (unsigned long long)((uint64_t)m->column + 1));
    if (!result) add_traceback("Mark.__str__");
    return result;
}

// The member pointer is a template argument, so each field gets a getter of its own without a
// closure value to decode.
template <size_t MarkObject::*field>
PyObject *size_field(MarkObject *m) {
    return PyLong_FromSize_t(m->*field);
}

PyGetSetDef mark_getset[] = {
    native::read_only<size_field<&MarkObject::index>>("index"),
    native::read_only<size_field<&MarkObject::line>>("line"),
    native::read_only<size_field<&MarkObject::column>>("column"),
    native::end_of_getset,
};

// These fields are read-only to Python attribute access; __init__ and __setstate__ are the ways to
// change them. Py_T_OBJECT_EX would raise AttributeError for null, but returns a None field as
// None.
PyMemberDef mark_members[] = {
    {"name", Py_T_OBJECT_EX, offsetof(MarkObject, name), Py_READONLY, nullptr},
    {"buffer", Py_T_OBJECT_EX, offsetof(MarkObject, buffer), Py_READONLY, nullptr},
    {"pointer", Py_T_OBJECT_EX, offsetof(MarkObject, pointer), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Gives None for every mark, whatever its buffer and pointer hold; only the arguments are checked.
PyObject *get_snippet(MarkObject *, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
    if (!no_args("get_snippet", nargs, kwnames)) {
        add_traceback("Mark.get_snippet");
        return nullptr;
    }
    Py_RETURN_NONE;
}

// The fields in the stored order, and an instance dict (a subclass's) last.
PyObject *mark_state_tuple(MarkObject *m, PyObject *dict) {
    // The order is buffer, column, index, line, name, pointer. restore_mark_state reads by the
    // same positions, so a change here must be made there too, and would no longer fit pickles
    // already stored.
    PyRef column = PyRef::steal(PyLong_FromSize_t(m->column));
    PyRef index = PyRef::steal(PyLong_FromSize_t(m->index));
    PyRef line = PyRef::steal(PyLong_FromSize_t(m->line));
    if (!column || !index || !line) return nullptr;
    // PyTuple_Pack reads only as many objects as the count says. With 6 it stops after pointer and
    // never looks at the null `dict`.
    return PyTuple_Pack(dict ? 7 : 6, m->buffer, column.get(), index.get(), line.get(), m->name,
                        m->pointer, dict);
}

// Builds one of two pickle forms. A mark with no dict and only None in its object fields gives
// (restore, (type, checksum, state)); any other gives (restore, (type, checksum, None), state).
PyObject *reduce_steps(MarkObject *m) {
    PyObject *dict = nullptr;
    // A missing __dict__ is not an error here and leaves `dict` null. The holder owns the
    // reference until the function returns, even when `dict` itself is reset below.
    if (PyObject_GetOptionalAttr(&m->ob_base, names::dunder_dict, &dict) < 0) return nullptr;
    PyRef dict_holder = PyRef::steal(dict);
    if (dict == Py_None) dict = nullptr;
    PyRef state_tuple = PyRef::steal(mark_state_tuple(m, dict));
    if (!state_tuple) return nullptr;
    // Objects in the state may refer back to this mark. As a third item the state is pickled after
    // the mark has been recorded, so such a cycle can be restored; plain numbers cannot form one
    // and travel in the arguments.
    bool use_setstate =
        dict || m->buffer != Py_None || m->name != Py_None || m->pointer != Py_None;
    PyRef restore = PyRef::steal(lookup_global(names::_restore_Mark));
    if (!restore) return nullptr;
    PyRef checksum = PyRef::steal(PyLong_FromLong(mark_checksum));
    if (!checksum) return nullptr;
    // The object's actual type is stored, so an instance of a subclass comes back as that
    // subclass.
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(m));
    if (use_setstate) {
        PyRef args = PyRef::steal(PyTuple_Pack(3, type, checksum.get(), Py_None));
        if (!args) return nullptr;
        return PyTuple_Pack(3, restore.get(), args.get(), state_tuple.get());
    }
    PyRef args = PyRef::steal(PyTuple_Pack(3, type, checksum.get(), state_tuple.get()));
    if (!args) return nullptr;
    return PyTuple_Pack(2, restore.get(), args.get());
}

PyObject *mark_reduce(MarkObject *m, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *result = no_args("__reduce_native__", nargs, kwnames) ? reduce_steps(m) : nullptr;
    if (!result) add_traceback("Mark.__reduce_native__");
    return result;
}

// Applies a state tuple (or refuses None) field by field.
bool restore_mark_state(MarkObject *m, PyObject *state_tuple) {
    // check_state_type lets None through, so __setstate__(None) ends here. restore_steps never
    // gets this far with None, since it skips the call.
    if (state_tuple == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
        return false;
    }
    // The state may bring in containers, so the mark has to be visible to the collector before the
    // first of them is stored.
    track(m);
    Py_ssize_t size = PyTuple_GET_SIZE(state_tuple);
    // Returns a borrowed reference, hence the Py_NewRef at each store. Fields are applied one at a
    // time: a tuple of three items sets buffer, column and index, then raises IndexError at item 3
    // with line, name and pointer unchanged.
    auto item = [&](Py_ssize_t i) -> PyObject * {
        if (i >= size) {
            PyErr_SetString(PyExc_IndexError, "tuple index out of range");
            return nullptr;
        }
        return PyTuple_GET_ITEM(state_tuple, i);
    };
    PyObject *v;
    if (!(v = item(0))) return false;
    Py_SETREF(m->buffer, Py_NewRef(v));
    if (!(v = item(1)) || !to_size_t(v, &m->column)) return false;
    if (!(v = item(2)) || !to_size_t(v, &m->index)) return false;
    if (!(v = item(3)) || !to_size_t(v, &m->line)) return false;
    if (!(v = item(4))) return false;
    Py_SETREF(m->name, Py_NewRef(v));
    if (!(v = item(5))) return false;
    Py_SETREF(m->pointer, Py_NewRef(v));
    // A seventh item is merged into the instance dict with update(), so entries already there
    // under other keys remain. An object without a __dict__ ignores it.
    if (size > 6) {
        PyObject *dict = nullptr;
        if (PyObject_GetOptionalAttr(&m->ob_base, names::dunder_dict, &dict) < 0) return false;
        if (dict) {
            PyRef holder = PyRef::steal(dict);
            PyRef done = PyRef::steal(
                PyObject_CallMethodOneArg(dict, names::update, PyTuple_GET_ITEM(state_tuple, 6)));
            if (!done) return false;
        }
    }
    return true;
}

// Only an exact tuple or None passes. restore_mark_state depends on that, because it uses the
// tuple macros, which do not check what they are given.
bool check_state_type(PyObject *state_tuple) {
    if (state_tuple != Py_None && !PyTuple_CheckExact(state_tuple)) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "tuple",
                     Py_TYPE(state_tuple)->tp_name);
        return false;
    }
    return true;
}

PyObject *mark_setstate(MarkObject *m, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static constexpr auto parameters = yamlbind::parameters("__setstate_native__", 1, "state");
    PyObject *value[1];
    // The order of the tests matters: each step runs only if the one before it succeeded, so the
    // state is known to be a tuple or None before it is applied.
    if (!parameters.parse(args, nargs, kwnames, value) || !check_state_type(value[0]) ||
        !restore_mark_state(m, value[0])) {
        add_traceback("Mark.__setstate_native__");
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Rebuilds a mark in three steps: check that the checksum is known, create an empty object of the
// wanted type, then apply the state if there is one. With None the empty mark is returned and the
// unpickler applies the state through __setstate__.
PyObject *restore_steps(PyObject *const *values) {
    PyObject *mark_type = values[0], *checksum_obj = values[1], *state_tuple = values[2];
    PyObject *checksum_int = nullptr;
    // An int is taken as it is, and another object only if its type defines __int__. This turns
    // away a str, which PyNumber_Long alone would parse as a number.
    if (PyLong_Check(checksum_obj)) {
        checksum_int = Py_NewRef(checksum_obj);
    } else if (Py_TYPE(checksum_obj)->tp_as_number && Py_TYPE(checksum_obj)->tp_as_number->nb_int) {
        checksum_int = PyNumber_Long(checksum_obj);
    } else {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
    }
    PyRef checksum_holder = PyRef::steal(checksum_int);
    // Covers both failures above, a refused type and a failed conversion; either way the exception
    // is already set.
    if (!checksum_int) return nullptr;
    long checksum = PyLong_AsLong(checksum_int);
    // -1 is also a value an int may have, so it means failure only together with a pending
    // exception.
    if (checksum == -1 && PyErr_Occurred()) return nullptr;
    // Three checksums are accepted, but reduce_steps writes only mark_checksum. They all lead to
    // the same field order in restore_mark_state.
    if (checksum != mark_checksum && checksum != mark_checksum_alt1 &&
        checksum != mark_checksum_alt2) {
        // The pickle module is needed only for its exception class, so it is imported just when a
        // checksum does not match.
        PyRef pickle = PyRef::steal(
            PyImport_ImportModuleLevel("pickle", state.dict, nullptr, nullptr, 0));
        if (!pickle) return nullptr;
        PyObject *error = nullptr;
        if (PyObject_GetOptionalAttrString(pickle.get(), "PickleError", &error) < 0) return nullptr;
        if (!error) {
            PyErr_SetString(PyExc_ImportError, "cannot import name PickleError");
            return nullptr;
        }
        PyRef error_holder = PyRef::steal(error);
        PyErr_Format(error,
                     "Incompatible checksums (0x%lx vs (0x27a7a5c, 0x5c0fd87, 0x3fa45b6) = "
                     "(buffer, column, index, line, name, pointer))",
                     (unsigned long)checksum);
        return nullptr;
    }
    // Calls Mark.__new__ with the wanted type, so the object is made without running an __init__,
    // which would demand six arguments.
    PyRef new_method = PyRef::steal(
        PyObject_GetAttr(reinterpret_cast<PyObject *>(state.Mark_type), names::dunder_new));
    if (!new_method) return nullptr;
    PyRef result = PyRef::steal(PyObject_CallOneArg(new_method.get(), mark_type));
    if (!result) return nullptr;
    if (!check_state_type(state_tuple)) return nullptr;
    if (state_tuple != Py_None) {
        // Guards the cast below, since writing the fields of an object with another layout would
        // corrupt memory.
        if (!PyObject_TypeCheck(result.get(), state.Mark_type)) {
            PyErr_SetString(PyExc_TypeError, "_restore_Mark() needs a Mark type");
            return nullptr;
        }
        if (!restore_mark_state(reinterpret_cast<MarkObject *>(result.get()), state_tuple))
            return nullptr;
    }
    return result.release();
}

PyObject *restore_mark(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static constexpr auto parameters = yamlbind::parameters("_restore_Mark", 3, "mark_type", "checksum", "state");
    PyObject *values[3];
    PyObject *result = parameters.parse(args, nargs, kwnames, values) ? restore_steps(values) : nullptr;
    if (!result) add_traceback("_restore_Mark");
    return result;
}

PyMethodDef mark_methods[] = {
    native::fastcall_keywords<get_snippet>("get_snippet"),
    native::end_of_methods,
};

// These two stay out of mark_methods because expose_pickling installs them under other names,
// __reduce__ and __setstate__.
PyMethodDef mark_reduce_def = native::fastcall_keywords<mark_reduce>("__reduce_native__");
PyMethodDef mark_setstate_def = native::fastcall_keywords<mark_setstate>("__setstate_native__");

PyType_Slot mark_slots[] = {
    native::slot<Py_tp_new>(mark_new),
    native::slot<Py_tp_init>(native::with_self<mark_init>),
    native::slot<Py_tp_dealloc>(native::with_self<mark_dealloc>),
    native::slot<Py_tp_traverse>(native::with_self<mark_traverse>),
    native::slot<Py_tp_clear>(native::with_self<mark_clear>),
    native::slot<Py_tp_str>(native::with_self<mark_str>),
    native::slot<Py_tp_methods>(mark_methods),
    native::slot<Py_tp_members>(mark_members),
    native::slot<Py_tp_getset>(mark_getset),
    native::end_of_slots,
};

// Python code may subclass Mark but cannot set attributes on the type itself. The collector flag
// is needed although most marks stay untracked, as it gives each object the header that tracking
// uses.
PyType_Spec mark_spec = {
    .name = "yaml._yaml.Mark",
    .basicsize = sizeof(MarkObject),
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC |
             Py_TPFLAGS_IMMUTABLETYPE,
    .slots = mark_slots,
};

}  // namespace

PyMethodDef restore_mark_def = native::fastcall_keywords<restore_mark>("_restore_Mark");

// create_type in the module set-up builds the type from the spec and then installs the two
// pickling methods.
const TypeRecipe mark_recipe = {&mark_spec, &mark_reduce_def, &mark_setstate_def};

PyObject *make_mark(PyObject *name, const yaml_mark_t &position) {
    // Made untracked: a mark that holds only a str (or None) can never be
    // part of a cycle, and leaving millions of them to the collector would
    // only make every collection of a big composed tree slower.
    MarkObject *m = PyObject_GC_New(MarkObject, state.Mark_type);
    if (!m) return nullptr;
    // PyObject_GC_New neither clears the memory nor calls mark_new, so each field has to be set
    // here; one left out would hold garbage that deallocation then releases.
    m->name = Py_NewRef(name);
    m->index = position.index;
    m->line = position.line;
    m->column = position.column;
    m->buffer = Py_NewRef(Py_None);
    m->pointer = Py_NewRef(Py_None);
    // A str subclass or any other object can hold references and so close a cycle. Tracking waits
    // until all fields are set, because the collector may visit the mark from then on.
    if (name != Py_None && !PyUnicode_CheckExact(name)) PyObject_GC_Track(m);
    return &m->ob_base;
}

}  // namespace yamlbind
