// What the sources of the charset engine share: the module slots and globals,
// the error conventions (type-mismatch texts, traceback entries, argument
// parsing), and the typed-field machinery of the native classes.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "native/args.h"
#include "native/errors.h"
#include "native/methods.h"
#include "native/pyref.h"
#include "native/type.h"
#include "names.h"

namespace sift {

using native::PyRef;

// File names carried by the traceback entries of each module's native code.
inline constexpr const char *kMdSource = "src/glyphsift/md";
inline constexpr const char *kCdSource = "src/glyphsift/cd";

// The error value of native bodies that return a double; it is an error only
// when an exception is pending.
inline constexpr double kFloatError = -113.0;
inline bool float_failed(double value) { return value == kFloatError && PyErr_Occurred(); }

// ---- module state (process-wide, as the interpreter lock serialises it) ----

extern PyObject *md_module;   // owned; empty until glyphsift.md is created
extern PyObject *md_globals;  // owned; md's __dict__ once its execution began
extern PyObject *cd_module;
extern PyObject *cd_globals;

// The C signature of the module functions and of most methods of both
// modules: fast-call entries that take keywords.
using FastcallEntry = PyObject *(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                 PyObject *kwnames);

PyObject *init_md();      // capsule entry: new reference or null
int exec_md();            // runs md's body on md_module
PyObject *init_only_md(); // create md without running it (native import)
int run_md_body(PyObject *globals);
void drop_md_types();
extern PyMethodDef md_functions[];

PyObject *init_cd();
int run_cd_body(PyObject *globals);
int create_cd_types(PyObject *module);  // with the module's __name__ as theirs
void drop_cd_types();
extern PyMethodDef cd_functions[];

// Undoes a module's init that failed half-way: takes name (when given) out of
// sys.modules again, drops the module's types (drop_types, when given) and
// empties its slots, keeping the exception that caused the failure.
void forget_module(PyObject *name, void (*drop_types)(), PyObject *&module, PyObject *&globals);

// The __file__ of the siftcore entry of sys.modules (new reference), which the
// modules of this library carry as their own.
PyObject *group_file();
// Adds the dunder attributes a module of this library carries.
int set_dunder_attrs(PyObject *module, PyObject *name, PyObject *group_file, bool is_package);

// `import M` / `from M import a, b` of a module body: binds into globals.
int import_module_as(PyObject *globals, const char *module, PyObject *bound);
int import_names(PyObject *globals, const char *module, const char *const *names,
                 const char *const *bound);
// `@lru_cache(maxsize=...)` of a module body: replaces globals[name] by
// lru_cache(maxsize=maxsize)(globals[name]), or lru_cache()(...) for a null
// maxsize; 0 or -1.
int wrap_in_cache(PyObject *globals, PyObject *name, PyObject *maxsize);
int wrap_in_cache(PyObject *globals, PyObject *name, long maxsize);

// Reads a module global: a borrowed reference, or null with KeyError(name).
// Reads of the modules' own dicts are answered from a small table while the
// dicts are unchanged: a dict watcher moves the epoch on every change to a
// watched dict (and on its destruction), so a read still sees the value bound
// at that moment, and a borrowed value stays alive while its entry is valid.
// An entry holds its name, so that no other str takes the name's address.
// A name lives at its home slot or, when that is taken, at one of the next
// few; only the home slot is looked at inline.
struct CachedGlobal {
    PyObject *dict;
    PyObject *name;  // strong, or null for an empty slot
    PyObject *value;
    uint64_t epoch;
};
inline constexpr size_t kCachedGlobals = 256;
inline constexpr size_t kGlobalProbes = 8;
extern CachedGlobal cached_globals[kCachedGlobals];
extern uint64_t globals_epoch;
inline size_t cached_global_home(PyObject *globals, PyObject *name) {
    uint64_t h = ((uint64_t)(uintptr_t)name ^ ((uint64_t)(uintptr_t)globals << 7)) *
                 0x9E3779B97F4A7C15ull;
    return (size_t)(h >> 56) & (kCachedGlobals - 1);
}
PyObject *global_lookup(PyObject *globals, PyObject *name);
inline PyObject *global(PyObject *globals, PyObject *name) {
    const CachedGlobal &slot = cached_globals[cached_global_home(globals, name)];
    if (slot.epoch == globals_epoch && slot.name == name && slot.dict == globals && globals)
        return slot.value;
    return global_lookup(globals, name);
}
// A global read at one place of a per-character path: the value found there
// last, with the epoch it was found at, so that reading it again looks at the
// site alone (the sites of one function share a cache line or two, where the
// table above spreads its names over many).
struct GlobalSite {
    uint64_t epoch = 0;
    PyObject *globals = nullptr;
    PyObject *value = nullptr;
};
PyObject *global_refill(GlobalSite &site, PyObject *globals, PyObject *name);
inline PyObject *global(GlobalSite &site, PyObject *globals, PyObject *name) {
    if (site.epoch == globals_epoch && site.globals == globals && globals)
        return site.value;
    return global_refill(site, globals, name);
}

// The version of the watched module dicts: it moves on every change to any
// of them, so what was derived from their values at one version holds while
// it stands. 0 when changes are not watched: nothing derived may be kept.
extern bool globals_watched;
inline uint64_t globals_version() { return globals_watched ? globals_epoch : 0; }
// A name of the builtins module, looked up at its moment of use (borrowed), or
// null with KeyError(name).
PyObject *builtin(PyObject *name);
// Calls an object read from the globals while holding it, since the call may
// rebind the global that kept it alive.
inline PyObject *call_held(PyObject *fn, PyObject *arg) {
    Py_INCREF(fn);
    PyObject *result = PyObject_CallOneArg(fn, arg);
    Py_DECREF(fn);
    return result;
}
inline PyObject *call_held(PyObject *fn, PyObject *const *args, size_t nargs) {
    Py_INCREF(fn);
    PyObject *result = PyObject_Vectorcall(fn, args, nargs, nullptr);
    Py_DECREF(fn);
    return result;
}
// call_held for the per-character calls of the engine: objects without a
// vectorcall entry (the functools caches among them) take their arguments as a
// tuple, and a spare tuple is reused whenever the call left nobody holding it.
PyObject *call_fast(PyObject *fn, PyObject *const *args, Py_ssize_t nargs);
inline PyObject *call_fast(PyObject *fn, PyObject *arg) { return call_fast(fn, &arg, 1); }
// The one-character str of a code point, shared for the process (borrowed).
PyObject *character_str(Py_UCS4 cp);
// Registers a module dict whose reads global() may answer from its cache.
void watch_globals(PyObject *globals);
void invalidate_globals();

// ---- error conventions ----

// Adds a traceback entry naming file, function and line.
void add_traceback(const char *file, const char *function, int line);
// TypeError "%s object expected; got %U" with the engine's description of value.
void type_mismatch(const char *expected, PyObject *value);
// The class name without its module ("CharInfo").
const char *short_name(PyTypeObject *type);
// AttributeError "attribute 'x' of 'T' undefined".
void attribute_undefined(const char *attribute, PyTypeObject *type);

// ---- companion calls and reads of a module's globals, with their results checked ----
// Globals are read at their moment of use, so a rebound one takes effect at once.

// Takes the new reference a call returned, which must be a bool: 1, 0 or -1
// (also when the call itself failed).
inline int bool_result(PyObject *result) {
    PyRef held = PyRef::steal(result);
    if (!held)
        return -1;
    if (!PyBool_Check(result)) {
        type_mismatch("bool", result);
        return -1;
    }
    return result == Py_True;
}

// A function of globals called with args; it must answer with a bool: 1, 0 or -1.
inline int global_predicate(PyObject *globals, PyObject *name, PyObject *const *args,
                            Py_ssize_t nargs) {
    PyObject *fn = global(globals, name);
    return fn ? bool_result(call_fast(fn, args, nargs)) : -1;
}
inline int global_predicate(PyObject *globals, PyObject *name, PyObject *arg) {
    return global_predicate(globals, name, &arg, 1);
}
inline int global_predicate(GlobalSite &site, PyObject *globals, PyObject *name,
                            PyObject *const *args, Py_ssize_t nargs) {
    PyObject *fn = global(site, globals, name);
    return fn ? bool_result(call_fast(fn, args, nargs)) : -1;
}
inline int global_predicate(GlobalSite &site, PyObject *globals, PyObject *name,
                            PyObject *arg) {
    return global_predicate(site, globals, name, &arg, 1);
}

// fn, a function read from a module's globals (null: the read's error),
// called with one argument whose result must be a str, or None as well when
// none_allowed: a new reference, or null on error.
inline PyObject *str_call(PyObject *fn, PyObject *arg, bool none_allowed) {
    if (!fn)
        return nullptr;
    PyObject *result = call_fast(fn, arg);
    if (result && !PyUnicode_Check(result) && !(none_allowed && result == Py_None)) {
        type_mismatch(none_allowed ? "str or None" : "str", result);
        Py_CLEAR(result);
    }
    return result;
}
inline PyObject *global_str_call(PyObject *globals, PyObject *name, PyObject *arg,
                                 bool none_allowed) {
    return str_call(global(globals, name), arg, none_allowed);
}
inline PyObject *global_str_call(GlobalSite &site, PyObject *globals, PyObject *name,
                                 PyObject *arg, bool none_allowed) {
    return str_call(global(site, globals, name), arg, none_allowed);
}

// PySet_Contains for a frozenset, answered from what an earlier test of the
// same one-character str found where that cannot differ: 1, 0 or -1.
int frozen_set_contains(PyObject *set, PyObject *item);

// Membership in a frozenset read from a module's globals (null: the read's
// error): 1, 0 or -1.
inline int global_set_contains(PyObject *set, PyObject *item) {
    if (!set)
        return -1;
    if (!PyFrozenSet_Check(set)) {
        type_mismatch("frozenset", set);
        return -1;
    }
    return frozen_set_contains(set, item);
}
inline int in_global_set(PyObject *globals, PyObject *name, PyObject *item) {
    return global_set_contains(global(globals, name), item);
}
inline int in_global_set(GlobalSite &site, PyObject *globals, PyObject *name, PyObject *item) {
    return global_set_contains(global(site, globals, name), item);
}

// The parameter lists of the entries (native/args.h): the interpreter's
// keyword parser's messages, a stray keyword in its earlier wording
// ("'x' is an invalid keyword argument for f()").
template <typename... Names>
constexpr native::Parameters<sizeof...(Names)> parameters(const char *function, std::size_t required,
                                                         Names... names) {
    return {native::Wording::keyword_parser_invalid_keyword, function, required, names...};
}
// A float argument: whatever converts to a double, else the TypeError naming
// "float" in place of the conversion's own error.
bool float_argument(PyObject *value, double *out);

// ---- typed fields of native class records ----

// An int field: small values inline, others as an int object. The unset state
// is a reserved inline value with no object.
struct IntField {
    static constexpr int64_t kUnset = INT64_MIN;
    int64_t small;
    PyObject *big;

    bool is_set() const { return big || small != kUnset; }
    void set_small(int64_t v) {
        Py_CLEAR(big);
        small = v;
    }
    // Adds n (small, non-negative); falls back to an int object past int64.
    bool add(int64_t n) {
        if (!big && small <= INT64_MAX - n) {
            small += n;
            return true;
        }
        return add_slow(n);
    }
    bool add_slow(int64_t n);
    // Adds another field, of any sign and size.
    bool add(const IntField &n) {
        if (!n.big && n.small >= 0)
            return add(n.small);
        return add_slow(n);
    }
    bool add_slow(const IntField &n);
    bool is_zero() const { return !big && small == 0; }
    PyObject *to_object() const;           // new reference
    bool assign(PyObject *value);          // value an int (bool taken as 0/1)
    // value <op> n comparisons for the thresholds of the detectors.
    bool compare_small(int64_t n, int op, bool *result) const {
        if (big)
            return compare_slow(n, op, result);
        switch (op) {
        case Py_LT: *result = small < n; break;
        case Py_LE: *result = small <= n; break;
        case Py_GT: *result = small > n; break;
        case Py_GE: *result = small >= n; break;
        case Py_EQ: *result = small == n; break;
        default: *result = small != n; break;
        }
        return true;
    }
    bool compare_slow(int64_t n, int op, bool *result) const;
};

// Bools are one byte: 0 false, 1 true, 2 unset.
inline constexpr char kBoolUnset = 2;

enum class FieldKind { Str, StrOrNone, Int, Bool };

struct FieldSpec {
    const char *name;
    FieldKind kind;
    Py_ssize_t offset;
};

// The field of a record named by its member.
#define SIFT_FIELD(Record, member, kind) \
    FieldSpec { #member, FieldKind::kind, (Py_ssize_t)offsetof(Record, member) }

// What the generic parts of a native class need to know of it.
struct ClassSpec {
    const char *name;          // "CharInfo"
    const char *dotted;        // "glyphsift.md.CharInfo"
    const FieldSpec *fields;
    int field_count;
    Py_ssize_t basic_size;
    PyTypeObject **slot;       // the type slot holding the created class
    const void *vtable;        // the native method table instances carry
    int (*init)(PyObject *self);  // the native initialiser, or null
};

bool fields_all_set(PyObject *self, const ClassSpec &spec);

// The header every native record starts with: the object header, the native
// method table the instance carries, and whether it is complete, that is set
// once every field holds a value (after the native initialiser, or once a
// check found them all written); fields never become unset again.
#define SIFT_NATIVE_HEAD \
    PyObject_HEAD        \
    const void *vtable;  \
    bool complete;

struct NativeObject {
    SIFT_NATIVE_HEAD
};

// Raises the undefined-attribute error unless every field of self is set.
inline bool ensure_complete(PyObject *self, const ClassSpec &spec) {
    auto *obj = reinterpret_cast<NativeObject *>(self);
    if (obj->complete)
        return true;
    return fields_all_set(self, spec) && (obj->complete = true);
}

// Allocates an instance of exactly the described class with every field unset.
PyObject *native_alloc(const ClassSpec &spec, PyTypeObject *type);
// tp_new: exact class only, no arguments, then the native initialiser.
PyObject *native_new(const ClassSpec &spec, PyTypeObject *type, PyObject *args, PyObject *kwds);
int native_traverse(PyObject *self, visitproc visit, void *arg, const ClassSpec &spec);
int native_clear(PyObject *self, const ClassSpec &spec);
void native_dealloc(PyObject *self, const ClassSpec &spec);
// Fills a getset table (one more entry for the terminator) from the fields.
void fill_getsets(const ClassSpec &spec, PyGetSetDef *out);

// Creates the heap type from the slots, binds it under its name in globals,
// stores it in its slot and sets __quern_attrs__.
int create_class(PyObject *globals, const ClassSpec &spec, PyType_Slot *slots,
                 PyObject *base, unsigned flags);

// Members every native class has: __getstate__, __setstate__ and
// __internal_quern_setup (through NativeClass<Spec>::setup below).
PyObject *quern_getstate(PyObject *self, PyObject *);
PyObject *quern_setstate(PyObject *self, PyObject *state);
PyObject *quern_setup(const ClassSpec &spec, PyObject *cls);

// The slot functions every native class has, bound to the class's spec, and
// the creation of the class from them and its own methods, attributes and doc.
template <const ClassSpec &Spec>
struct NativeClass {
    static PyObject *tp_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
        return native_new(Spec, type, args, kwds);
    }
    // The interpreter-level initialiser does nothing: construction already ran
    // the native one.
    static int tp_init(PyObject *, PyObject *, PyObject *) { return 0; }
    static int traverse(PyObject *self, visitproc visit, void *arg) {
        return native_traverse(self, visit, arg, Spec);
    }
    static int clear(PyObject *self) { return native_clear(self, Spec); }
    static void dealloc(PyObject *self) { native_dealloc(self, Spec); }
    // __internal_quern_setup
    static PyObject *setup(PyObject *, PyObject *cls) { return quern_setup(Spec, cls); }

    // init_slot: whether the class has the tp_init above or inherits its base's.
    static int create(PyObject *globals, PyMethodDef *methods, PyGetSetDef *getsets,
                      const char *doc, PyObject *base, bool init_slot) {
        PyType_Slot slots[] = {
            native::slot<Py_tp_new>(tp_new),
            native::slot<Py_tp_traverse>(traverse),
            native::slot<Py_tp_clear>(clear),
            native::slot<Py_tp_dealloc>(dealloc),
            native::slot<Py_tp_methods>(methods),
            native::slot<Py_tp_getset>(getsets),
            native::slot<Py_tp_doc>(doc),
            init_slot ? native::slot<Py_tp_init>(tp_init) : native::end_of_slots,
            native::end_of_slots,
        };
        return create_class(globals, Spec, slots, base, 0);
    }
};

template <typename T>
T &field(PyObject *self, Py_ssize_t offset) {
    return *reinterpret_cast<T *>(reinterpret_cast<char *>(self) + offset);
}

// True division of two ints as the interpreter does it (correctly rounded).
bool int_true_divide(const IntField &a, const IntField &b, double *out);
bool int_true_divide(PyObject *a, PyObject *b, double *out);
// (a * k + b) / n as the interpreter computes it on ints; b may be null.
bool linear_ratio(const IntField &a, int64_t k, const IntField *b, const IntField &n,
                  double *out);

// Whether a bound method is the native method F of self (a fast-call entry
// taking keywords), so that its body may be called directly instead of
// through the interpreter's call machinery.
template <FastcallEntry *F>
bool is_native_bound(PyObject *bound, PyObject *self) {
    return PyCFunction_CheckExact(bound) &&
           PyCFunction_GET_FUNCTION(bound) == native::fastcall_keywords<F>(nullptr).ml_meth &&
           PyCFunction_GET_SELF(bound) == self;
}

}  // namespace sift
