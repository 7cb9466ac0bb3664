// The Python face shared by the nine detectors: constructor, entry points with
// their argument checks, the ratio property, garbage-collector support and the
// class creation. A detector D supplies its record, fields, bodies and the
// source lines of its traceback entries:
//
//   struct D {
//       using Record = ...;  static const char *const name, *const dotted;
//       static const FieldSpec fields[];
//       static PyTypeObject *type;
//       static int init(PyObject *); static int feed(PyObject *, PyObject *, CharInfoObject *);
//       static int reset(PyObject *); static double ratio(PyObject *);
//       static constexpr int feed_line, ratio_line, reset_line, init_line;
//       static constexpr bool init_method;  // __init__ re-runs the initialiser
//   };
#pragma once

#include <iterator>
#include <string>

#include "md.h"

namespace sift {

template <typename D>
struct Detector {
    static constexpr int field_count = (int)std::size(D::fields);
    static const ClassSpec spec;
    static const DetectorVTable vtable;

    static int feed_checked(PyObject *self, PyObject *character, CharInfoObject *info) {
        if (!ensure_complete(self, spec))
            return -1;
        return D::feed(self, character, info);
    }
    static int reset_checked(PyObject *self) {
        if (!ensure_complete(self, spec))
            return -1;
        return D::reset(self);
    }
    static double ratio_checked(PyObject *self) {
        if (!ensure_complete(self, spec))
            return kFloatError;
        return D::ratio(self);
    }

    static bool check_self(PyObject *self, int line, const char *function) {
        if (Py_TYPE(self) == D::type)
            return true;
        type_mismatch(D::dotted, self);
        add_traceback(kMdSource, function, line);
        return false;
    }

    static PyObject *feed_entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                PyObject *kwnames) {
        static const char *const params[] = {"character", "info", nullptr};
        PyObject *a[2];
        if (!parse_arguments({"feed_info", params, 2}, args, nargs, kwnames, a))
            return nullptr;
        if (!check_self(self, D::feed_line, "feed_info"))
            return nullptr;
        if (!feed_arguments_checked(a[0], a[1], D::feed_line))
            return nullptr;
        if (feed_checked(self, a[0], reinterpret_cast<CharInfoObject *>(a[1])) < 0)
            return nullptr;
        Py_RETURN_NONE;
    }

    static PyObject *reset_entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                 PyObject *kwnames) {
        static const char *const params[] = {nullptr};
        if (!parse_arguments({"reset", params, 0}, args, nargs, kwnames, nullptr))
            return nullptr;
        if (!check_self(self, D::reset_line, "reset"))
            return nullptr;
        if (reset_checked(self) < 0)
            return nullptr;
        Py_RETURN_NONE;
    }

    static PyObject *init_entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                PyObject *kwnames) {
        static const char *const params[] = {nullptr};
        if (!parse_arguments({"__init__", params, 0}, args, nargs, kwnames, nullptr))
            return nullptr;
        if (!check_self(self, D::init_line, "__init__"))
            return nullptr;
        if (D::init(self) < 0)
            return nullptr;
        reinterpret_cast<NativeObject *>(self)->complete = true;
        Py_RETURN_NONE;
    }

    static PyObject *ratio_get(PyObject *self, void *) {
        double r = ratio_checked(self);
        if (float_failed(r)) {
            add_traceback(kMdSource, "ratio", D::ratio_line);
            return nullptr;
        }
        return PyFloat_FromDouble(r);
    }

    static PyObject *tp_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
        return native_new(spec, type, args, kwds);
    }
    // The interpreter-level initialiser does nothing: construction already ran
    // the native one.
    static int tp_init(PyObject *, PyObject *, PyObject *) { return 0; }
    static int traverse(PyObject *self, visitproc visit, void *arg) {
        return native_traverse(self, visit, arg, spec);
    }
    static int clear(PyObject *self) { return native_clear(self, spec); }
    static void dealloc(PyObject *self) { native_dealloc(self, spec); }
    static PyObject *setup(PyObject *, PyObject *cls) { return quern_setup(spec, cls); }

    static int create(PyObject *globals, PyObject *base) {
        static PyGetSetDef getsets[field_count + 2];
        fill_getsets(spec, getsets);
        getsets[field_count] = {"ratio", ratio_get, nullptr, nullptr, nullptr};
        getsets[field_count + 1] = {nullptr, nullptr, nullptr, nullptr, nullptr};
#define SIFT_DETECTOR_METHODS                                                             \
    {"feed_info", (PyCFunction)(void (*)(void))feed_entry, METH_FASTCALL | METH_KEYWORDS,     \
     "feed_info($self, character, info)\n--\n\n"},                                           \
        {"reset", (PyCFunction)(void (*)(void))reset_entry, METH_FASTCALL | METH_KEYWORDS,    \
         "reset($self)\n--\n\n"},                                                             \
        SIFT_QUERN_METHODS(setup)
        static PyMethodDef with_init[] = {
            {"__init__", (PyCFunction)(void (*)(void))init_entry,
             METH_FASTCALL | METH_KEYWORDS | METH_COEXIST, "__init__($self)\n--\n\n"},
            SIFT_DETECTOR_METHODS,
            {nullptr, nullptr, 0, nullptr}};
        // Without an __init__ of its own the class shows the slot's.
        static PyMethodDef without_init[] = {SIFT_DETECTOR_METHODS, {nullptr, nullptr, 0, nullptr}};
#undef SIFT_DETECTOR_METHODS
        PyMethodDef *methods = D::init_method ? with_init : without_init;
        static std::string doc = std::string(D::name) + "()\n--\n\n";
        PyType_Slot slots[] = {
            {Py_tp_new, (void *)tp_new},         {Py_tp_init, (void *)tp_init},
            {Py_tp_traverse, (void *)traverse},  {Py_tp_clear, (void *)clear},
            {Py_tp_dealloc, (void *)dealloc},    {Py_tp_methods, methods},
            {Py_tp_getset, getsets},             {Py_tp_doc, (void *)doc.c_str()},
            {0, nullptr}};
        return create_class(globals, spec, slots, base, 0);
    }
};

template <typename D>
const DetectorVTable Detector<D>::vtable = {Detector<D>::feed_checked, Detector<D>::reset_checked,
                                            Detector<D>::ratio_checked};

template <typename D>
const ClassSpec Detector<D>::spec = {
    D::name,         D::dotted, D::fields, field_count, sizeof(typename D::Record),
    &D::type,        &Detector<D>::vtable, D::init};

// The record of a detector starts like every native record.
#define SIFT_DETECTOR_HEAD \
    PyObject_HEAD          \
    const void *vtable;    \
    bool complete;

// field <op> n for the thresholds of the ratios: 1, 0 or -1 on error.
inline int compare(const IntField &f, int op, int64_t n) {
    bool r;
    return f.compare_small(n, op, &r) ? r : -1;
}

// a / n and a * k / n as ratio bodies return them: kFloatError on failure.
inline double ratio_of(const IntField &a, const IntField &n) {
    double value;
    return int_true_divide(a, n, &value) ? value : kFloatError;
}
inline double weighted_ratio(const IntField &a, int64_t k, const IntField &n) {
    double value;
    return linear_ratio(a, k, nullptr, n, &value) ? value : kFloatError;
}

inline int feed_failed(int line) {
    add_traceback(kMdSource, "feed_info", line);
    return -1;
}

#define SIFT_EXPORT_DETECTOR(var, D)                                                \
    const DetectorClass var = {&D::type,                                            \
                               (PyCFunction)(void (*)(void))Detector<D>::feed_entry, \
                               Detector<D>::create, &Detector<D>::vtable};

#define SIFT_FIELD(Record, member, kind) \
    FieldSpec { #member, FieldKind::kind, (Py_ssize_t)offsetof(Record, member) }

}  // namespace sift
