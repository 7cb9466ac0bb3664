// The error conventions every native body of both modules follows, and the
// int arithmetic of the typed fields.
#include <cmath>
#include <cstring>
#include <string>

#include "engine.h"

#include <frameobject.h>

namespace sift {

void add_traceback(const char *file, const char *function, int line) {
    // An interpreter call may fail without setting an exception
    // (PyType_FromSpec when it cannot copy the type's name): the entry is
    // added to a SystemError then, as there is nothing else to add it to.
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
    // The entry is a frame of an empty code object whose first line is the
    // statement's; the pending exception is kept across its creation.
    PyObject *exc = PyErr_GetRaisedException();
    PyCodeObject *code = PyCode_NewEmpty(file, function, line);
    PyObject *globals = code ? PyDict_New() : nullptr;
    PyFrameObject *frame =
        globals ? PyFrame_New(PyThreadState_Get(), code, globals, nullptr) : nullptr;
    // Failing to make the entry must not replace the error being reported.
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
    if (frame)
        PyTraceBack_Here(frame);
    Py_XDECREF(frame);
    Py_XDECREF(globals);
    Py_XDECREF(code);
}

namespace {

// The engine's description of a value's type for the type-mismatch message.
bool describe(PyObject *value, std::string &out) {
    if (value == Py_None) {
        out += "None";
        return true;
    }
    if (PyTuple_Check(value)) {
        Py_ssize_t n = PyTuple_GET_SIZE(value);
        if (n > 10) {
            out += "tuple[<" + std::to_string(n) + " items>]";
            return true;
        }
        out += "tuple[";
        for (Py_ssize_t i = 0; i < n; i++) {
            if (i)
                out += ", ";
            if (!describe(PyTuple_GET_ITEM(value, i), out))
                return false;
        }
        out += "]";
        return true;
    }
    PyTypeObject *type = Py_TYPE(value);
    PyRef module = PyRef::steal(PyType_GetModuleName(type));
    PyRef qualname = PyRef::steal(PyType_GetQualName(type));
    if (!module || !qualname || !PyUnicode_Check(module.get()) ||
        !PyUnicode_Check(qualname.get()))
        return false;
    const char *m = PyUnicode_AsUTF8(module.get());
    const char *q = PyUnicode_AsUTF8(qualname.get());
    if (!m || !q)
        return false;
    if (std::string_view(m) != "builtins")
        out += std::string(m) + ".";
    out += q;
    return true;
}

}  // namespace

void type_mismatch(const char *expected, PyObject *value) {
    try {
        std::string description;
        if (describe(value, description)) {
            PyRef got = PyRef::steal(PyUnicode_DecodeUTF8(description.data(),
                                                          (Py_ssize_t)description.size(),
                                                          "surrogatepass"));
            if (got) {
                PyErr_Format(PyExc_TypeError, "%s object expected; got %U", expected,
                             got.get());
                return;
            }
        }
    } catch (const std::bad_alloc &) {
    }
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s object expected; and errored formatting real type!",
                 expected);
}

const char *short_name(PyTypeObject *type) {
    const char *dot = strrchr(type->tp_name, '.');
    return dot ? dot + 1 : type->tp_name;
}

void attribute_undefined(const char *attribute, PyTypeObject *type) {
    PyErr_Format(PyExc_AttributeError, "attribute '%.200s' of '%.200s' undefined", attribute,
                 short_name(type));
}

CachedGlobal cached_globals[kCachedGlobals];
uint64_t globals_epoch = 1;
bool globals_watched = false;

namespace {

int watcher_id = -1;

int on_dict_event(PyDict_WatchEvent, PyObject *, PyObject *, PyObject *) {
    globals_epoch++;
    return 0;
}

}  // namespace

namespace {

// The call slot itself, as PyObject_Call would call it: what that adds is a
// recursion count (a Python callee counts its own) and the check here.
PyObject *call_slot(ternaryfunc call, PyObject *fn, PyObject *tuple) {
    Py_INCREF(fn);
    PyObject *result = call(fn, tuple, nullptr);
    if (!result && !PyErr_Occurred())
        PyErr_Format(PyExc_SystemError, "%R returned NULL without setting an exception", fn);
    Py_DECREF(fn);
    return result;
}

// Argument tuples of two that a callee kept: a cache keeps the tuple it
// missed on as its key, and handed the very same tuple again its look-up
// matches on identity instead of comparing items. Tuples are immutable, so
// one may be shared; an entry keeps its pair alive only until another pair
// takes its slot.
PyObject *kept_pairs[256];

PyObject *&kept_pair_slot(PyObject *a, PyObject *b) {
    uint64_t h = (uint64_t)(uintptr_t)a * 0x9E3779B97F4A7C15ull ^
                 (uint64_t)(uintptr_t)b * 0xC2B2AE3D27D4EB4Full;
    return kept_pairs[h >> 56];
}

}  // namespace

PyObject *call_fast(PyObject *fn, PyObject *const *args, Py_ssize_t nargs) {
    ternaryfunc call = Py_TYPE(fn)->tp_call;
    if (!call || PyType_HasFeature(Py_TYPE(fn), Py_TPFLAGS_HAVE_VECTORCALL) || nargs < 1 ||
        nargs > 2)
        return call_held(fn, args, (size_t)nargs);
    PyObject **kept = nullptr;
    if (nargs == 2) {
        kept = &kept_pair_slot(args[0], args[1]);
        PyObject *pair = *kept;
        if (pair && PyTuple_GET_ITEM(pair, 0) == args[0] && PyTuple_GET_ITEM(pair, 1) == args[1]) {
            PyRef held = PyRef::borrow(pair);  // the call may replace the entry
            return call_slot(call, fn, pair);
        }
    }
    // A spare holds no items: it is out of the collector's sight, and no one
    // else can reach it.
    static PyObject *spare[2] = {nullptr, nullptr};
    PyObject *&slot = spare[nargs - 1];
    // The spare is taken out while in use, so a nested call builds its own.
    PyObject *tuple = slot;
    slot = nullptr;
    bool fresh = !tuple;
    if (fresh && !(tuple = PyTuple_New(nargs)))
        return nullptr;
    for (Py_ssize_t i = 0; i < nargs; i++)
        PyTuple_SET_ITEM(tuple, i, Py_NewRef(args[i]));
    PyObject *result = call_slot(call, fn, tuple);
    if (Py_REFCNT(tuple) == 1 && !slot) {
        // Nobody kept the tuple: empty it so it holds no argument alive, and
        // keep it for the next call.
        for (Py_ssize_t i = 0; i < nargs; i++) {
            PyObject *arg = PyTuple_GET_ITEM(tuple, i);
            PyTuple_SET_ITEM(tuple, i, nullptr);
            Py_DECREF(arg);
        }
        // A released argument may have run code that left a spare of its own.
        if (!slot) {
            if (fresh)
                PyObject_GC_UnTrack(tuple);
            slot = tuple;
            return result;
        }
    } else if (kept && Py_REFCNT(tuple) > 1) {
        Py_XSETREF(*kept, Py_NewRef(tuple));
    }
    Py_DECREF(tuple);
    return result;
}

void invalidate_globals() { globals_epoch++; }

void watch_globals(PyObject *globals) {
    globals_epoch++;
    if (watcher_id < 0 && watcher_id != -2) {
        watcher_id = PyDict_AddWatcher(on_dict_event);
        if (watcher_id < 0) {
            // Every watcher slot is taken: reads then always go to the dict.
            PyErr_Clear();
            watcher_id = -2;
        }
        globals_watched = watcher_id >= 0;
    }
    if (watcher_id >= 0 && PyDict_Watch(watcher_id, globals) < 0)
        PyErr_Clear();
}

PyObject *global_lookup(PyObject *globals, PyObject *name) {
    if (!globals) {
        // A function kept from a module whose body failed outlives its globals.
        PyErr_SetString(PyExc_RuntimeError, "the module of this function is not initialised");
        return nullptr;
    }
    bool cacheable = watcher_id >= 0 && (globals == md_globals || globals == cd_globals);
    size_t home = cached_global_home(globals, name);
    auto slot_at = [home](size_t k) -> CachedGlobal & {
        return cached_globals[(home + k) & (kCachedGlobals - 1)];
    };
    if (cacheable) {
        for (size_t k = 1; k < kGlobalProbes; k++) {
            const CachedGlobal &e = slot_at(k);
            if (e.name == name && e.dict == globals && e.epoch == globals_epoch)
                return e.value;
        }
    }
    // A key's comparison may run code that changes the dict: the entry is
    // stored under the epoch seen before the look-up, so it is stale then.
    uint64_t epoch_before = globals_epoch;
    PyObject *value = PyDict_GetItemWithError(globals, name);
    if (!value) {
        if (!PyErr_Occurred())
            PyErr_SetObject(PyExc_KeyError, name);
        return nullptr;
    }
    if (!cacheable)
        return value;
    // The home slot unless another valid entry holds it; then the first
    // empty or stale slot after it, or the home slot after all.
    auto usable = [&](const CachedGlobal &e) {
        return !e.name || e.epoch != globals_epoch || (e.name == name && e.dict == globals);
    };
    CachedGlobal *target = &slot_at(0);
    for (size_t k = 0; k < kGlobalProbes; k++) {
        if (usable(slot_at(k))) {
            target = &slot_at(k);
            break;
        }
    }
    if (target->name != name)
        Py_XSETREF(target->name, Py_NewRef(name));
    target->dict = globals;
    target->value = value;
    target->epoch = epoch_before;
    return value;
}

PyObject *global_refill(GlobalSite &site, PyObject *globals, PyObject *name) {
    // Found at the epoch seen before the look-up: one that changed the dict
    // leaves the site stale.
    uint64_t epoch_before = globals_epoch;
    PyObject *value = global(globals, name);
    if (value && watcher_id >= 0 && (globals == md_globals || globals == cd_globals))
        site = GlobalSite{epoch_before, globals, value};
    return value;
}

PyObject *builtin(PyObject *name) {
    PyObject *builtins = PyEval_GetBuiltins();
    PyObject *value = builtins ? PyDict_GetItemWithError(builtins, name) : nullptr;
    if (!value && !PyErr_Occurred())
        PyErr_SetObject(PyExc_KeyError, name);
    return value;
}

bool float_argument(PyObject *value, double *out) {
    *out = PyFloat_AsDouble(value);
    if (*out == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        type_mismatch("float", value);
        return false;
    }
    return true;
}

// ---- int fields ----

PyObject *IntField::to_object() const {
    if (big)
        return Py_NewRef(big);
    return PyLong_FromLongLong(small);
}

bool IntField::assign(PyObject *value) {
    if (PyBool_Check(value)) {
        set_small(value == Py_True ? 1 : 0);
        return true;
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (v == -1 && PyErr_Occurred())
        return false;
    if (!overflow && v != kUnset) {
        set_small(v);
        return true;
    }
    // An exact int of the same value, so a subclass instance reads back as int.
    PyObject *exact = PyNumber_Long(value);
    if (!exact)
        return false;
    Py_XSETREF(big, exact);
    small = 0;
    return true;
}

bool IntField::add_slow(int64_t n) {
    PyRef current = PyRef::steal(to_object());
    PyRef step = PyRef::steal(current ? PyLong_FromLongLong(n) : nullptr);
    PyRef sum = PyRef::steal(step ? PyNumber_Add(current.get(), step.get()) : nullptr);
    if (!sum)
        return false;
    return assign(sum.get());
}

bool IntField::add_slow(const IntField &n) {
    PyRef current = PyRef::steal(to_object());
    PyRef step = PyRef::steal(current ? n.to_object() : nullptr);
    PyRef sum = PyRef::steal(step ? PyNumber_Add(current.get(), step.get()) : nullptr);
    return sum && assign(sum.get());
}

bool IntField::compare_slow(int64_t n, int op, bool *result) const {
    PyRef other = PyRef::steal(PyLong_FromLongLong(n));
    if (!other)
        return false;
    int r = PyObject_RichCompareBool(big, other.get(), op);
    if (r < 0)
        return false;
    *result = r;
    return true;
}

namespace {
constexpr int64_t kExactDoubleLimit = int64_t(1) << 53;
bool exact_in_double(const IntField &f) {
    return !f.big && f.small >= -kExactDoubleLimit && f.small <= kExactDoubleLimit;
}
}  // namespace

bool int_true_divide(PyObject *a, PyObject *b, double *out) {
    PyRef q = PyRef::steal(PyNumber_TrueDivide(a, b));
    if (!q)
        return false;
    *out = PyFloat_AsDouble(q.get());
    return !(*out == -1.0 && PyErr_Occurred());
}

bool int_true_divide(const IntField &a, const IntField &b, double *out) {
    if (exact_in_double(a) && exact_in_double(b)) {
        if (b.small == 0) {
            PyErr_SetString(PyExc_ZeroDivisionError, "division by zero");
            return false;
        }
        // Both operands are exact doubles, so one IEEE division rounds as the
        // interpreter's int division does.
        *out = double(a.small) / double(b.small);
        return true;
    }
    PyRef x = PyRef::steal(a.to_object());
    PyRef y = PyRef::steal(x ? b.to_object() : nullptr);
    return y && int_true_divide(x.get(), y.get(), out);
}

bool linear_ratio(const IntField &a, int64_t k, const IntField *b, const IntField &n,
                  double *out) {
    constexpr int64_t limit = int64_t(1) << 40;
    auto small = [&](const IntField &f) { return !f.big && f.small > -limit && f.small < limit; };
    if (small(a) && (!b || small(*b)) && k > -limit && k < limit) {
        IntField v{a.small * k + (b ? b->small : 0), nullptr};
        return int_true_divide(v, n, out);
    }
    PyRef x = PyRef::steal(a.to_object());
    PyRef factor = PyRef::steal(x ? PyLong_FromLongLong(k) : nullptr);
    PyRef product = PyRef::steal(factor ? PyNumber_Multiply(x.get(), factor.get()) : nullptr);
    if (!product)
        return false;
    if (b) {
        PyRef y = PyRef::steal(b->to_object());
        product = PyRef::steal(y ? PyNumber_Add(product.get(), y.get()) : nullptr);
        if (!product)
            return false;
    }
    PyRef d = PyRef::steal(n.to_object());
    return d && int_true_divide(product.get(), d.get(), out);
}

// One-character strs, kept for the process so that every call hands the
// companion caches the same object for a character (their look-ups then match
// on identity). Characters below 256 are the interpreter's own shared objects.
// Two-way sets, so that characters whose code points share a slot (a kana
// and the kanji 0x1000 above it) do not take turns; a newcomer enters the
// first way and pushes the other out.
PyObject *character_str(Py_UCS4 cp) {  // borrowed
    struct Entry {
        Py_UCS4 cp;
        PyObject *str;
    };
    struct alignas(32) Set {
        Entry ways[2];
    };
    static Set sets[4096];
    Set &set = sets[((uint32_t)cp * 0x9E3779B1u) >> 20];
    for (const Entry &e : set.ways)
        if (e.str && e.cp == cp)
            return e.str;
    PyObject *fresh = PyUnicode_FromOrdinal(cp);
    if (!fresh)
        return nullptr;
    PyObject *pushed_out = set.ways[1].str;
    set.ways[1] = set.ways[0];
    set.ways[0] = Entry{cp, fresh};
    Py_XDECREF(pushed_out);
    return fresh;
}

}  // namespace sift
