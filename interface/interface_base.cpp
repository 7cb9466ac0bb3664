// InterfaceBase: a specification with a name and a module that hashes and
// orders by them and adapts objects when called.
#include "speedups.h"

#include "native/args.h"
#include "native/errors.h"
#include "native/export.h"
#include "native/methods.h"
#include "native/pyref.h"
#include "native/type.h"

#include <cstddef>

// Exported for native code that documents its own adapt methods alike.
extern "C" NATIVE_EXPORT const char IB__adapt____doc__[] = "Adapt an object to the receiver";

namespace vesk {

using native::PyRef;

namespace {

// The instance layout with the vectorcall entry that lets `IFace(ob)` skip
// building an argument tuple.
struct InterfaceCallable {
    // Must stay the first member: the functions below cast one address between InterfaceObject and
    // this struct, and the offsets in the member table count from the same start.
    InterfaceObject iface;
    vectorcallfunc vectorcall;
};

// Instances of a heap type own a reference to their type, so the type is visited beside the
// fields; otherwise the collector could not see a cycle that runs through the class. Py_VISIT
// returns early when a visit gives non-zero.
int InterfaceBase_traverse(InterfaceObject *self, visitproc visit, void *arg) {
    Py_VISIT(self->name);
    Py_VISIT(self->module);
    Py_VISIT(Py_TYPE(self));
    return spec_traverse_fields(&self->spec, visit, arg);
}

// Shared by the collector, the deallocator and `__init__`. It can leave a live object with null
// name and module, which is why hashing and comparing test both before use. The cached hash is
// left alone.
int InterfaceBase_clear(InterfaceObject *self) {
    Py_CLEAR(self->name);
    Py_CLEAR(self->module);
    spec_clear_fields(&self->spec);
    return 0;
}

// Untracking comes first so that the collector cannot traverse the object while its fields are
// being dropped. The base deallocator comes last, as nothing here may touch the object after it.
void InterfaceBase_dealloc(InterfaceObject *self) {
    PyObject_GC_UnTrack(self);
    InterfaceBase_clear(self);
    SpecificationBase_dealloc(&self->spec);
}

int InterfaceBase_init(InterfaceObject *iface, PyObject *args, PyObject *kwds) {
    static const char *const kwlist[] = {"__name__", "__module__", nullptr};
    PyObject *name = nullptr;
    PyObject *module = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|OO:InterfaceBase.__init__", kwlist, &name,
                                     &module))
        return -1;
    // Arguments are parsed before anything is dropped, so a bad call leaves the object as it was.
    // Clearing then releases the values of an earlier `__init__`, including the specification's
    // fields; the new name and module are still held by the caller's arguments.
    InterfaceBase_clear(iface);
    iface->module = Py_NewRef(module ? module : Py_None);
    iface->name = Py_NewRef(name ? name : Py_None);
    // cached_hash stays: an interface's hash never changes once computed.
    return 0;
}

// Hashes the tuple (name, module). The unset tests precede the cache, so an object that has lost
// either field raises AttributeError even when its hash is already known.
Py_hash_t InterfaceBase_hash(InterfaceObject *iface) {
    if (!iface->module)
        return native::fail<Py_hash_t>(PyExc_AttributeError, "__module__");
    if (!iface->name)
        return native::fail<Py_hash_t>(PyExc_AttributeError, "__name__");
    // Zero stands for "not computed yet", as the allocator leaves it. A tuple that really hashes
    // to 0 is just hashed again on each call, with the same result.
    if (iface->cached_hash != 0)
        return iface->cached_hash;
    PyRef key = PyRef::steal(PyTuple_Pack(2, iface->name, iface->module));
    if (!key)
        return -1;
    Py_hash_t hash = PyObject_Hash(key.get());
    // -1 signals an error and is not stored, so a later call tries again.
    if (hash != -1)
        iface->cached_hash = hash;
    return hash;
}

PyObject *boolean(bool value) { return Py_NewRef(value ? Py_True : Py_False); }

// Orders by name first and by module only between equal names: ("IA", "z") sorts before ("IB",
// "a"), while ("IA", "a") sorts before ("IA", "b").
PyObject *InterfaceBase_richcompare(InterfaceObject *iface, PyObject *other, int op) {
    PyObject *self = &iface->spec.ob_base;
    if (other == self) {
        switch (op) {
        case Py_EQ:
        case Py_LE:
        case Py_GE:
            return boolean(true);
        case Py_NE:
            return boolean(false);
        default:
            break;  // `<` and `>` compare the module with itself
        }
    }
    // None sorts after every interface: `iface < None` is true, `iface > None` and `iface == None`
    // are false.
    if (other == Py_None)
        return boolean(op == Py_LT || op == Py_LE || op == Py_NE);

    PyObject *module = module_of(self);
    if (!module)
        return nullptr;
    // An interface whose name or module is unset has nothing to compare by.
    if (!iface->name || !iface->module)
        Py_RETURN_NOTIMPLEMENTED;
    // The comparisons below run Python code that may reassign any of these.
    PyRef name = PyRef::borrow(iface->name);
    PyRef own_module = PyRef::borrow(iface->module);

    PyRef other_name;
    PyRef other_module;
    // Another InterfaceBase instance has its fields read directly, with no attribute look-up.
    if (PyObject_TypeCheck(other, state_of(module)->InterfaceBase)) {
        InterfaceObject *other_iface = reinterpret_cast<InterfaceObject *>(other);
        other_name = PyRef::borrow(other_iface->name);
        other_module = PyRef::borrow(other_iface->module);
        if (!other_name || !other_module)
            Py_RETURN_NOTIMPLEMENTED;
    } else {
        // Anything else is compared by its `__name__` and `__module__` attributes. A missing one
        // gives NotImplemented, which lets the interpreter try the other operand; any other error
        // is passed on.
        PyObject *value = nullptr;
        if (PyObject_GetOptionalAttr(other, names::dunder_name, &value) < 0)
            return nullptr;
        if (!value)
            Py_RETURN_NOTIMPLEMENTED;
        other_name = PyRef::steal(value);
        if (PyObject_GetOptionalAttr(other, names::dunder_module, &value) < 0)
            return nullptr;
        if (!value)
            Py_RETURN_NOTIMPLEMENTED;
        other_module = PyRef::steal(value);
    }

    int same_name = PyObject_RichCompareBool(name.get(), other_name.get(), Py_EQ);
    if (same_name < 0)
        return nullptr;
    // The operator is applied to one pair only. With names "IA" and "IB", `==` is answered by the
    // names as false and the modules are never looked at.
    int result = same_name
                     ? PyObject_RichCompareBool(own_module.get(), other_module.get(), op)
                     : PyObject_RichCompareBool(name.get(), other_name.get(), op);
    if (result < 0)
        return nullptr;
    return boolean(result);
}

// ---- adaptation ----------------------------------------------------------

PyObject *IB__adapt__(PyObject *self, PyObject *obj) {
    PyObject *module = module_of(self);
    if (!module)
        return nullptr;
    PyRef spec = PyRef::steal(providedBy(module, obj));
    if (!spec)
        return nullptr;

    // The state is read after providedBy, which can run Python code, and its fields are tested for
    // null before use.
    _vesk_speedups_state *state = state_of(module);
    int provides;
    if (state->SpecificationBase && is_specification(state, spec.get())) {
        provides = implied_contains(spec.get(), self);
    } else {
        // A declaration that is not a native specification is called with the interface, and the
        // truth of its answer decides.
        PyRef answer = PyRef::steal(PyObject_CallOneArg(spec.get(), self));
        if (!answer)
            return nullptr;
        provides = PyObject_IsTrue(answer.get());
    }
    spec.reset();
    if (provides < 0)
        return nullptr;
    if (provides)
        return Py_NewRef(obj);

    if (!state->adapter_hooks)
        return native::fail<PyObject *>(PyExc_RuntimeError,
                                        "the _vesk_speedups module has been cleared");
    // A hook may add to or remove from the list while the loop runs: the
    // list and each hook are held across the call, and the loop never reads
    // past the list's current end.
    PyRef hooks = PyRef::borrow(state->adapter_hooks);
    // The count is fixed at the start, so hooks appended during the loop wait for the next
    // adaptation. A list of 3 that shrinks to 1 during the first hook ends the loop at i = 1.
    Py_ssize_t count = PyList_GET_SIZE(hooks.get());
    for (Py_ssize_t i = 0; i < count && i < PyList_GET_SIZE(hooks.get()); ++i) {
        PyRef hook = PyRef::borrow(PyList_GET_ITEM(hooks.get(), i));
        PyObject *args[] = {self, obj};
        PyRef adapted = PyRef::steal(PyObject_Vectorcall(hook.get(), args, 2, nullptr));
        if (!adapted)
            return nullptr;
        // The first hook with an answer other than None wins; an exception ends the search at
        // once.
        if (adapted.get() != Py_None)
            return adapted.release();
    }
    Py_RETURN_NONE;
}

// Tries `__conform__`, then `__adapt__`, then the alternate, and raises TypeError last. None from
// either of the first two means "no answer" and moves on; an exception stops the sequence.
PyObject *adapt(PyObject *self, PyObject *obj, PyObject *alternate) {
    PyObject *conform = nullptr;
    if (PyObject_GetOptionalAttr(obj, names::dunder_conform, &conform) < 0)
        return nullptr;
    if (conform) {
        PyRef held = PyRef::steal(conform);
        if (conform != Py_None) {
            // Called as a method of the interface, so a subclass can override how `__conform__` is
            // invoked.
            PyRef adapted =
                PyRef::steal(PyObject_CallMethodOneArg(self, names::_call_conform, conform));
            if (!adapted)
                return nullptr;
            if (adapted.get() != Py_None)
                return adapted.release();
        }
    }

    // Only the type's own dictionary asks for a Python __adapt__: a subclass
    // that does not ask again gets the native one.
    PyRef own_dict = PyRef::steal(PyType_GetDict(Py_TYPE(self)));
    int custom = own_dict ? PyDict_Contains(own_dict.get(), names::_CALL_CUSTOM_ADAPT) : 0;
    own_dict.reset();
    if (custom < 0)
        return nullptr;
    // Without the marker the native function is called directly, sparing the method look-up.
    PyRef adapted = PyRef::steal(custom ? PyObject_CallMethodOneArg(self, names::dunder_adapt, obj)
                                        : IB__adapt__(self, obj));
    if (!adapted)
        return nullptr;
    if (adapted.get() != Py_None)
        return adapted.release();

    // Tests for a null pointer, not for None: an explicit None alternate is returned as the result
    // instead of raising.
    if (alternate)
        return Py_NewRef(alternate);
    // The tuple becomes the exception's arguments: message, object, interface. If building it
    // fails, that error stays pending instead.
    PyRef error = PyRef::steal(Py_BuildValue("sOO", "Could not adapt", obj, self));
    if (error)
        PyErr_SetObject(PyExc_TypeError, error.get());
    return nullptr;
}

// Used by both call entries below, so they accept the same arguments.
constexpr native::Parameters call_parameters{nullptr, 1, "obj", "alternate"};

PyObject *InterfaceBase_call(PyObject *self, PyObject *args, PyObject *kwds) {
    PyObject *parsed[2];
    if (!call_parameters.parse(args, kwds, parsed))
        return nullptr;
    return adapt(self, parsed[0], parsed[1]);
}

// PyVectorcall_NARGS strips the flag bit that the caller may set in nargsf, leaving the positional
// count.
PyObject *InterfaceBase_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                                   PyObject *kwnames) {
    PyObject *parsed[2];
    if (!call_parameters.parse(args, PyVectorcall_NARGS(nargsf), kwnames, parsed))
        return nullptr;
    return adapt(self, parsed[0], parsed[1]);
}

// Ignores the arguments, which `__init__` takes. The entry point must be set here because the
// interpreter reads it from the instance; the other fields start as zero from the allocator.
PyObject *InterfaceBase_new(PyTypeObject *type, PyObject *, PyObject *) {
    PyObject *self = type->tp_alloc(type, 0);
    if (self)
        reinterpret_cast<InterfaceCallable *>(self)->vectorcall = InterfaceBase_vectorcall;
    return self;
}

PyMethodDef InterfaceBase_methods[] = {
    native::onearg<IB__adapt__>("__adapt__", IB__adapt____doc__),
    native::end_of_methods,
};

// `__module__` and `__ibmodule__` expose one field, the first read-only and the second writable.
// Reading an unset object field raises AttributeError. `__vectorcalloffset__` tells the type
// machinery where the instance keeps its entry point.
PyMemberDef InterfaceBase_members[] = {
    {"__name__", Py_T_OBJECT_EX, offsetof(InterfaceObject, name), 0, ""},
    {"__module__", Py_T_OBJECT_EX, offsetof(InterfaceObject, module), Py_READONLY, ""},
    {"__ibmodule__", Py_T_OBJECT_EX, offsetof(InterfaceObject, module), 0, ""},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(InterfaceCallable, vectorcall),
     Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Hash and comparison are given together: a type that defines comparison alone does not inherit a
// hash.
PyType_Slot InterfaceBase_slots[] = {
    native::slot<Py_tp_doc>("Interface base type providing __call__ and __adapt__"),
    native::slot<Py_tp_new>(InterfaceBase_new),
    native::slot<Py_tp_init>(native::with_self<InterfaceBase_init>),
    native::slot<Py_tp_hash>(native::with_self<InterfaceBase_hash>),
    native::slot<Py_tp_richcompare>(native::with_self<InterfaceBase_richcompare>),
    native::slot<Py_tp_call>(InterfaceBase_call),
    native::slot<Py_tp_traverse>(native::with_self<InterfaceBase_traverse>),
    native::slot<Py_tp_clear>(native::with_self<InterfaceBase_clear>),
    native::slot<Py_tp_dealloc>(native::with_self<InterfaceBase_dealloc>),
    native::slot<Py_tp_methods>(InterfaceBase_methods),
    native::slot<Py_tp_members>(InterfaceBase_members),
    native::end_of_slots,
};

}  // namespace

// The size is that of InterfaceCallable, not InterfaceObject; with the smaller one, storing the
// vectorcall pointer would write past the allocation.
PyType_Spec InterfaceBase_spec = {
    .name = "_vesk_speedups.InterfaceBase",
    .basicsize = sizeof(InterfaceCallable),
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC |
             Py_TPFLAGS_HAVE_VECTORCALL,
    .slots = InterfaceBase_slots,
};

}  // namespace vesk
