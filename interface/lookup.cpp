// LookupBase and VerifyingBase: the lookup caches in front of an adapter
// registry's Python look-ups.
//
// lookup_cache maps provided -> P, where P maps a required key to the answer
// for calls without a name, and a non-empty name to a dict N of required key
// -> answer. A single required specification is its own key, so the common
// one-element look-ups need no tuple. The other two caches map provided ->
// required tuple -> answer. A cached answer is exactly what the Python method
// returned, None included; defaults are never stored.
#include "speedups.h"

#include "native/args.h"
#include "native/errors.h"
#include "native/methods.h"
#include "native/pyref.h"
#include "native/type.h"

#include <utility>

namespace vesk {

using native::PyRef;

namespace {

// ---- garbage-collector support -------------------------------------------

int LookupBase_traverse(LookupObject *self, visitproc visit, void *arg) {
    // An instance of a heap type owns a reference to that type, so the type is visited with the
    // fields. VerifyingBase_traverse ends by calling this function and so must not visit the type
    // itself: a second visit would make the collector count one reference twice.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(self->lookup_cache);
    Py_VISIT(self->lookup_all_cache);
    Py_VISIT(self->subscriptions_cache);
    return 0;
}

// Py_CLEAR nulls a field before releasing its dict, so Python code run by the release finds an
// absent cache, which cache_of simply builds again.
int LookupBase_clear(LookupObject *self) {
    Py_CLEAR(self->lookup_cache);
    Py_CLEAR(self->lookup_all_cache);
    Py_CLEAR(self->subscriptions_cache);
    return 0;
}

// Untracks, clears the record through `clear`, frees it and drops the type.
template <typename Record, int (*clear)(Record *)>
void dealloc(Record *self) {
    // The type is read first and released last: self cannot be read after tp_free, and the
    // instance's own reference may be the last one keeping the type alive. Untracking comes before
    // clearing so that a collection started by a release does not traverse a record being torn
    // down.
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

int VerifyingBase_traverse(VerifyingObject *self, visitproc visit, void *arg) {
    Py_VISIT(self->cached_ro);
    Py_VISIT(self->cached_generations);
    return LookupBase_traverse(&self->lookup, visit, arg);
}

// Clears the two snapshot fields here and leaves the three caches to LookupBase_clear. With both
// snapshots null, a later _verify calls changed before any cached answer is used.
int VerifyingBase_clear(VerifyingObject *self) {
    Py_CLEAR(self->cached_generations);
    Py_CLEAR(self->cached_ro);
    return LookupBase_clear(&self->lookup);
}

// ---- the caches ----------------------------------------------------------

// The steps of a cache hit are inlined into the methods whole: each is a few
// instructions, and calls between them would cost as much as the steps.
#define HIT_PATH [[gnu::always_inline]] inline

// The cache dict of a field, made on demand. Making a dict may run the
// garbage collector and so Python code: a dict stored meanwhile wins.
HIT_PATH PyRef cache_of(PyObject **field) {
    if (!*field) {
        PyObject *made = PyDict_New();
        if (!made)
            return PyRef();
        if (!*field)
            *field = made;
        else
            Py_DECREF(made);
    }
    // The caller gets its own reference, so the dict outlives a changed() that empties the field
    // while the caller is still working with it.
    return PyRef::borrow(*field);
}

// The dict stored under key in cache, made and stored when absent.
HIT_PATH PyRef inner_dict(PyObject *cache, PyObject *key) {
    // Borrowed for the moment between the look-up and taking a reference.
    PyObject *inner = PyDict_GetItemWithError(cache, key);
    if (inner)
        return PyRef::borrow(inner);
    // A null result without an error means the key is absent. With one, hashing or comparing the
    // key failed, and the exception must reach the caller instead of being taken for a miss.
    if (PyErr_Occurred())
        return PyRef();
    PyRef made = PyRef::steal(PyDict_New());
    if (!made)
        return PyRef();
    // Hashing and comparing keys can run Python code that stores a dict under the same key. In
    // that case inner receives the stored dict and made is dropped, so nested look-ups fill one
    // dict. On success inner is a new reference either way, hence the steal below.
    if (PyDict_SetDefaultRef(cache, key, made.get(), &inner) < 0)
        return PyRef();
    return PyRef::steal(inner);
}

// A null name passes and stands for a call without one. This check must come before
// _get_lookup_cache, which reads the length of any non-null name as a string's.
HIT_PATH bool name_is_valid(PyObject *name) {
    if (name && !PyUnicode_Check(name)) {
        PyErr_SetString(PyExc_ValueError, "name is not a string");
        return false;
    }
    return true;
}

// Only an exact tuple is used as it is. A list, another iterable or an instance of a tuple
// subclass is copied into a plain tuple, so cache keys of several elements hash and compare by
// tuple rules and cannot be altered by the caller afterwards.
PyRef as_tuple(PyObject *required) {
    if (PyTuple_CheckExact(required))
        return PyRef::borrow(required);
    return PyRef::steal(PySequence_Tuple(required));
}

HIT_PATH PyRef _get_lookup_cache(LookupObject *self, PyObject *provided,
                                                      PyObject *name) {
    PyRef cache = cache_of(&self->lookup_cache);
    if (!cache)
        return cache;
    PyRef by_provided = inner_dict(cache.get(), provided);
    // A null name and an empty one both select P itself. For instance, name "" returns P, while
    // name "a" returns the dict stored as P["a"], made on the first such call.
    if (!by_provided || !name || PyUnicode_GET_LENGTH(name) == 0)
        return by_provided;
    return inner_dict(by_provided.get(), name);
}

// Substitutes the default only on the way out, leaving None in the cache, so two calls with
// different defaults can share one entry. Without a default the None itself is returned. Takes
// over the caller's reference to the answer and returns a new reference.
HIT_PATH PyObject *answer_or_default(PyRef answer, PyObject *default_) {
    if (answer.get() == Py_None && default_)
        return Py_NewRef(default_);
    return answer.release();
}

PyObject *_cached_lookup(LookupObject *self, PyObject *required, PyObject *provided,
                         PyObject *name, PyObject *default_) {
    if (!name_is_valid(name))
        return nullptr;
    // Converting may iterate a Python object, whose code can call changed. Fetching the cache only
    // afterwards means the look-up works with the dict that is current by then.
    PyRef tuple = as_tuple(required);
    if (!tuple)
        return nullptr;
    PyRef cache = _get_lookup_cache(self, provided, name);
    if (!cache)
        return nullptr;

    // A required of (A,) is stored under A, the same key _cached_lookup1 uses, so the two share
    // entries. (A, B) and the empty tuple are stored under the tuple. The key is borrowed from
    // tuple, which must therefore live until the answer is stored.
    PyObject *key = PyTuple_GET_SIZE(tuple.get()) == 1 ? PyTuple_GET_ITEM(tuple.get(), 0)
                                                      : tuple.get();
    PyObject *cached = nullptr;
    int found = PyDict_GetItemRef(cache.get(), key, &cached);
    if (found < 0)
        return nullptr;
    PyRef answer = PyRef::steal(cached);
    if (!found) {
        // A null name is left off the call, so the Python method sees three arguments, self
        // included, and applies its own default for the name. The required argument is passed as
        // the full tuple, even where the cache key is its single element.
        PyObject *args[] = {&self->ob_base, tuple.get(), provided, name};
        answer = PyRef::steal(PyObject_VectorcallMethod(names::_uncached_lookup, args,
                                                        name ? 4 : 3, nullptr));
        if (!answer)
            return nullptr;
        // The Python method may have called changed meanwhile. This dict is then no longer
        // reachable from the field, so the answer goes into a dropped cache and look-ups that
        // start later compute afresh. A failed store fails the whole call, although an answer is
        // at hand.
        if (PyDict_SetItem(cache.get(), key, answer.get()) < 0)
            return nullptr;
    }
    return answer_or_default(std::move(answer), default_);
}

HIT_PATH PyObject *_cached_lookup1(LookupObject *self, PyObject *required,
                                                        PyObject *provided, PyObject *name, PyObject *default_) {
    if (!name_is_valid(name))
        return nullptr;
    PyRef cache = _get_lookup_cache(self, provided, name);
    if (!cache)
        return nullptr;
    // On a hit no tuple is built. The borrowed result gets its own reference before anything else
    // can run and remove it from the dict.
    if (PyObject *cached = PyDict_GetItemWithError(cache.get(), required))
        return answer_or_default(PyRef::borrow(cached), default_);
    if (PyErr_Occurred())
        return nullptr;
    PyRef tuple = PyRef::steal(PyTuple_Pack(1, required));
    if (!tuple)
        return nullptr;
    // A miss goes through _cached_lookup, which searches again under the same key, since the
    // one-element tuple is reduced to its element, and then calls _uncached_lookup and stores the
    // answer. The default is applied there, so it must not be applied again here.
    return _cached_lookup(self, tuple.get(), provided, name, default_);
}

// lookupAll and subscriptions: provided -> required tuple -> answer.
PyObject *cached_by_tuple(LookupObject *self, PyObject **field, PyObject *method,
                          PyObject *required, PyObject *provided) {
    // Unlike _cached_lookup, this keeps the whole tuple as the key: (A,) is stored as (A,), not as
    // A. There is no name level and no default, so a None answer is returned as None.
    PyRef tuple = as_tuple(required);
    if (!tuple)
        return nullptr;
    PyRef cache = cache_of(field);
    if (!cache)
        return nullptr;
    PyRef by_provided = inner_dict(cache.get(), provided);
    if (!by_provided)
        return nullptr;
    PyObject *cached = nullptr;
    int found = PyDict_GetItemRef(by_provided.get(), tuple.get(), &cached);
    if (found < 0)
        return nullptr;
    // PyDict_GetItemRef has already produced a new reference, so the hit is handed to the caller
    // as it is.
    if (found)
        return cached;
    PyObject *args[] = {&self->ob_base, tuple.get(), provided};
    PyRef answer = PyRef::steal(PyObject_VectorcallMethod(method, args, 3, nullptr));
    // The order of the tests matters: a failed call leaves answer null, which must not reach
    // PyDict_SetItem. As in _cached_lookup, an answer computed across a changed() lands in a dict
    // the field no longer holds.
    if (!answer || PyDict_SetItem(by_provided.get(), tuple.get(), answer.get()) < 0)
        return nullptr;
    return answer.release();
}

PyObject *_cached_lookupAll(LookupObject *self, PyObject *required, PyObject *provided) {
    // The address of the field is passed, not its value, because cache_of has to store a new dict
    // there when the field is null.
    return cached_by_tuple(self, &self->lookup_all_cache, names::_uncached_lookupAll, required,
                           provided);
}

PyObject *_cached_subscriptions(LookupObject *self, PyObject *required, PyObject *provided) {
    return cached_by_tuple(self, &self->subscriptions_cache, names::_uncached_subscriptions,
                           required, provided);
}

PyObject *_cached_adapter_hook(LookupObject *self, PyObject *provided, PyObject *object,
                               PyObject *name, PyObject *default_) {
    // Checked ahead of providedBy so that a bad name is reported before any code of the object
    // runs. _cached_lookup1 repeats the check for its direct callers.
    if (!name_is_valid(name))
        return nullptr;
    PyObject *module = module_of(&self->ob_base);
    if (!module)
        return nullptr;
    PyRef spec = PyRef::steal(providedBy(module, object));
    if (!spec)
        return nullptr;
    // None is passed as the default so that a missing factory comes back as None. Passing default_
    // here would make the caller's default look like a factory, and it would be called with the
    // object.
    PyRef factory = PyRef::steal(_cached_lookup1(self, spec.get(), provided, name, Py_None));
    spec.reset();
    if (!factory)
        return nullptr;
    if (factory.get() != Py_None) {
        // A super object is looked up by what it provides, but the factory
        // gets the object it is bound to.
        PyRef adaptee = PyObject_TypeCheck(object, &PySuper_Type)
                            ? PyRef::steal(PyObject_GetAttr(object, names::dunder_self))
                            : PyRef::borrow(object);
        if (!adaptee)
            return nullptr;
        PyRef adapted = PyRef::steal(PyObject_CallOneArg(factory.get(), adaptee.get()));
        if (!adapted)
            return nullptr;
        // A factory that returns None has declined, and the call falls through to the default
        // exactly as if no factory had been found. Other results are returned as they are, false
        // ones such as 0 or an empty list included.
        if (adapted.get() != Py_None)
            return adapted.release();
    }
    return Py_NewRef(default_ ? default_ : Py_None);
}

// ---- changed and the generation check --------------------------------------

void drop_caches(LookupObject *self) {
    PyObject *dropped[] = {self->lookup_cache, self->lookup_all_cache, self->subscriptions_cache};
    // Unset every field before any release can run Python code.
    self->lookup_cache = self->lookup_all_cache = self->subscriptions_cache = nullptr;
    // A cache that was never built is null, hence the X form. Releasing may run code that looks
    // something up and builds new caches; these go into the fields, which the loop does not touch.
    for (PyObject *cache : dropped)
        Py_XDECREF(cache);
}

PyObject *LookupBase_changed(LookupObject *self, PyObject *) {
    drop_caches(self);
    Py_RETURN_NONE;
}

PyObject *VerifyingBase_changed(VerifyingObject *verifying, PyObject *) {
    // Caches and snapshots are dropped before anything that can fail. If an attribute read below
    // raises, both snapshots are normally still null, so the next look-up's _verify calls changed
    // again instead of relying on half-finished state.
    drop_caches(&verifying->lookup);
    PyObject *dropped[] = {verifying->cached_ro, verifying->cached_generations};
    verifying->cached_ro = verifying->cached_generations = nullptr;
    for (PyObject *snapshot : dropped)
        Py_XDECREF(snapshot);

    PyObject *self = &verifying->lookup.ob_base;
    PyRef registry = PyRef::steal(PyObject_GetAttr(self, names::_registry));
    if (!registry)
        return nullptr;
    PyRef ro = PyRef::steal(PyObject_GetAttr(registry.get(), names::ro));
    if (!ro)
        return nullptr;
    PyRef all = PyRef::steal(
        PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyTuple_Type), ro.get()));
    if (!all)
        return nullptr;
    // The first entry of ro is left out: (R, B1, B2) gives (B1, B2). An empty ro gives an empty
    // tuple, since the slice bounds are clamped.
    PyRef bases = PyRef::steal(PyTuple_GetSlice(all.get(), 1, PyTuple_GET_SIZE(all.get())));
    all.reset();
    if (!bases)
        return nullptr;

    Py_ssize_t count = PyTuple_GET_SIZE(bases.get());
    PyRef generations = PyRef::steal(PyTuple_New(count));
    if (!generations)
        return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        // Each read can run Python code or fail. Returning early drops the partly filled tuple,
        // whose remaining slots are null, which tuple deallocation allows. PyTuple_SET_ITEM takes
        // over the new reference, so generation is not released here.
        PyObject *generation = PyObject_GetAttr(PyTuple_GET_ITEM(bases.get(), i),
                                                names::_generation);
        if (!generation)
            return nullptr;
        PyTuple_SET_ITEM(generations.get(), i, generation);
    }
    // The attribute reads above may have led to a nested changed that stored its own snapshots, so
    // the fields are not assumed to be null: the old values are released as the new ones go in.
    Py_XSETREF(verifying->cached_ro, bases.release());
    Py_XSETREF(verifying->cached_generations, generations.release());
    Py_RETURN_NONE;
}

int _verify(VerifyingObject *verifying) {
    // Returns 0 when the caches may be used and -1 with an exception set. Missing snapshots count
    // as out of date. The sizes must agree because the loop uses one index for both tuples.
    if (verifying->cached_ro && verifying->cached_generations &&
        PyTuple_GET_SIZE(verifying->cached_ro) == PyTuple_GET_SIZE(verifying->cached_generations)) {
        // The reads and comparisons run Python code, which may call changed
        // and replace both snapshots: hold the ones being checked.
        PyRef ro = PyRef::borrow(verifying->cached_ro);
        PyRef generations = PyRef::borrow(verifying->cached_generations);
        bool current = true;
        for (Py_ssize_t i = 0; current && i < PyTuple_GET_SIZE(ro.get()); ++i) {
            PyRef generation = PyRef::steal(
                PyObject_GetAttr(PyTuple_GET_ITEM(ro.get(), i), names::_generation));
            if (!generation)
                return -1;
            // With a snapshot of (3, 7) and bases now at 3 and 8, the first comparison gives 1 and
            // the second 0, which ends the loop and leads to changed. With no bases the loop does
            // not run and the caches count as current.
            int same = PyObject_RichCompareBool(generation.get(),
                                                PyTuple_GET_ITEM(generations.get(), i), Py_EQ);
            if (same < 0)
                return -1;
            current = same;
        }
        if (current)
            return 0;
    }
    // Called by name, so an override of changed in a subclass runs too. The None only fills the
    // method's one argument, and the result is dropped: only failure matters.
    PyRef result = PyRef::steal(
        PyObject_CallMethodOneArg(&verifying->lookup.ob_base, names::changed, Py_None));
    return result ? 0 : -1;
}

// ---- the methods -----------------------------------------------------------

// The plain registry's look-ups name themselves in their argument errors;
// the others say "function", as the interpreter's parser does without a name.
constexpr native::Parameters lookup_parameters{"LookupBase.lookup", 2, "required", "provided", "name",
                                               "default"};
constexpr native::Parameters lookup1_parameters{"LookupBase.lookup1", 2, "required", "provided", "name",
                                                "default"};
constexpr native::Parameters queryAdapter_parameters{"LookupBase.queryAdapter", 2, "object", "provided",
                                                     "name", "default"};
// The order of the names fixes the slots the cores read. Here provided is slot 0 and object slot
// 1, the reverse of queryAdapter, so an order changed here must be changed in the core as well.
constexpr native::Parameters adapter_hook_parameters{"LookupBase.adapter_hook", 2, "provided", "object",
                                                     "name", "default"};
constexpr native::Parameters lookupAll_parameters{"LookupBase.lookupAll", 2, "required", "provided"};
constexpr native::Parameters lookup_unnamed{nullptr, 2, "required", "provided", "name", "default"};
constexpr native::Parameters adapter_unnamed{nullptr, 2, "object", "provided", "name", "default"};
constexpr native::Parameters hook_unnamed{nullptr, 2, "provided", "object", "name", "default"};
// Serves lookupAll and subscriptions of the verifying type, and also subscriptions of the plain
// one, whose argument errors therefore carry no method name.
constexpr native::Parameters pair_unnamed{nullptr, 2, "required", "provided"};

PyObject *lookup_core(LookupObject *self, PyObject *const *a) {
    return _cached_lookup(self, a[0], a[1], a[2], a[3]);
}
PyObject *lookup1_core(LookupObject *self, PyObject *const *a) {
    return _cached_lookup1(self, a[0], a[1], a[2], a[3]);
}
PyObject *queryAdapter_core(LookupObject *self, PyObject *const *a) {
    // Slots 0 and 1 are swapped because queryAdapter takes the object first, while
    // _cached_adapter_hook takes provided first.
    return _cached_adapter_hook(self, a[1], a[0], a[2], a[3]);
}
PyObject *adapter_hook_core(LookupObject *self, PyObject *const *a) {
    return _cached_adapter_hook(self, a[0], a[1], a[2], a[3]);
}
PyObject *lookupAll_core(LookupObject *self, PyObject *const *a) {
    return _cached_lookupAll(self, a[0], a[1]);
}
PyObject *subscriptions_core(LookupObject *self, PyObject *const *a) {
    return _cached_subscriptions(self, a[0], a[1]);
}

using Core = PyObject *(*)(LookupObject *, PyObject *const *);

// A plain registry's caches are current until changed() drops them; a
// verifying one first compares its bases' generations with its snapshot.
bool up_to_date(LookupObject *) { return true; }
bool up_to_date(VerifyingObject *self) { return _verify(self) == 0; }
LookupObject *caches_of(LookupObject *self) { return self; }
LookupObject *caches_of(VerifyingObject *self) { return &self->lookup; }

// One fastcall method: parse, verify when the registry is a verifying one,
// then run the core.
template <typename Record, Core core, const auto &parameters>
PyObject *method(Record *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *argv[std::remove_cvref_t<decltype(parameters)>::count];
    if (!parameters.parse(args, nargs, kwnames, argv))
        return nullptr;
    // Verification must precede the core, since it may drop the caches the core is about to read.
    // It follows parsing, so a call with bad arguments fails without reading any generation. When
    // it fails, _verify has already set the exception.
    if (!up_to_date(self))
        return nullptr;
    return native::guarded([&] { return core(caches_of(self), argv); });
}

PyMethodDef LookupBase_methods[] = {
    native::onearg<LookupBase_changed>("changed", ""),
    native::fastcall_keywords<method<LookupObject, lookup_core, lookup_parameters>>("lookup", ""),
    native::fastcall_keywords<method<LookupObject, lookup1_core, lookup1_parameters>>("lookup1", ""),
    native::fastcall_keywords<method<LookupObject, queryAdapter_core, queryAdapter_parameters>>(
        "queryAdapter", ""),
    native::fastcall_keywords<method<LookupObject, adapter_hook_core, adapter_hook_parameters>>(
        "adapter_hook", ""),
    native::fastcall_keywords<method<LookupObject, lookupAll_core, lookupAll_parameters>>(
        "lookupAll", ""),
    native::fastcall_keywords<method<LookupObject, subscriptions_core, pair_unnamed>>(
        "subscriptions", ""),
    native::end_of_methods,
};

// Repeats every look-up of LookupBase_methods with VerifyingObject as the record. An entry left
// out would be inherited from LookupBase and would read the caches without checking the
// generations, so a look-up added there is needed here too.
PyMethodDef VerifyingBase_methods[] = {
    native::onearg<VerifyingBase_changed>("changed", ""),
    native::fastcall_keywords<method<VerifyingObject, lookup_core, lookup_unnamed>>("lookup", ""),
    native::fastcall_keywords<method<VerifyingObject, lookup1_core, lookup_unnamed>>("lookup1", ""),
    native::fastcall_keywords<method<VerifyingObject, queryAdapter_core, adapter_unnamed>>(
        "queryAdapter", ""),
    native::fastcall_keywords<method<VerifyingObject, adapter_hook_core, hook_unnamed>>(
        "adapter_hook", ""),
    native::fastcall_keywords<method<VerifyingObject, lookupAll_core, pair_unnamed>>("lookupAll", ""),
    native::fastcall_keywords<method<VerifyingObject, subscriptions_core, pair_unnamed>>(
        "subscriptions", ""),
    native::end_of_methods,
};

PyType_Slot LookupBase_slots[] = {
    native::slot<Py_tp_doc>("Base class for adapter registries"),
    native::slot<Py_tp_traverse>(native::with_self<LookupBase_traverse>),
    native::slot<Py_tp_clear>(native::with_self<LookupBase_clear>),
    native::slot<Py_tp_dealloc>(native::with_self<dealloc<LookupObject, LookupBase_clear>>),
    native::slot<Py_tp_methods>(LookupBase_methods),
    native::end_of_slots,
};

// The collector slots and dealloc are given anew because LookupBase's own would miss cached_ro and
// cached_generations.
PyType_Slot VerifyingBase_slots[] = {
    native::slot<Py_tp_doc>("Base class for verifying adapter registries."),
    native::slot<Py_tp_traverse>(native::with_self<VerifyingBase_traverse>),
    native::slot<Py_tp_clear>(native::with_self<VerifyingBase_clear>),
    native::slot<Py_tp_dealloc>(native::with_self<dealloc<VerifyingObject, VerifyingBase_clear>>),
    native::slot<Py_tp_methods>(VerifyingBase_methods),
    native::end_of_slots,
};

}  // namespace

// The type may be subclassed and needs to be: the _uncached_ methods called on a miss are not in
// its method table. No constructor slot is set; instance memory starts zeroed, so the caches begin
// as null and are built on first use.
PyType_Spec LookupBase_spec = {
    .name = "_vesk_speedups.LookupBase",
    .basicsize = sizeof(LookupObject),
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .slots = LookupBase_slots,
};

// Created with LookupBase as its base, so a VerifyingObject must begin with its LookupObject: code
// of the base type receives the same pointer.
PyType_Spec VerifyingBase_spec = {
    .name = "_vesk_speedups.VerifyingBase",
    .basicsize = sizeof(VerifyingObject),
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .slots = VerifyingBase_slots,
};

}  // namespace vesk
