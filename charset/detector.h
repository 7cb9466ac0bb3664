// The Python face shared by the nine detectors: constructor, entry points with
// their argument checks, the ratio property, garbage-collector support and the
// class creation. A detector D supplies its record, fields, bodies and the
// source lines of its traceback entries:
//
//   struct D {
//       struct Record { SIFT_NATIVE_HEAD ... };  using R = Record;
//       static const char *const name, *const dotted;
//       static const FieldSpec fields[];
//       static PyTypeObject *type;
//       static int init(R *); static int feed(R *, PyObject *, CharInfoObject *);
//       static int reset(R *); static double ratio(R *);
//       static constexpr int feed_line, ratio_line, reset_line, init_line;
//       static constexpr bool init_method;  // __init__ re-runs the initialiser
//   };
//
// and exports its class as `const DetectorClass x_detector = detector_class<D>();`.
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
        return native::with_self<D::feed>(self, character, info);
    }
    static int reset_checked(PyObject *self) {
        if (!ensure_complete(self, spec))
            return -1;
        return native::with_self<D::reset>(self);
    }
    static double ratio_checked(PyObject *self) {
        if (!ensure_complete(self, spec))
            return kFloatError;
        return native::with_self<D::ratio>(self);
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
        static constexpr auto params = parameters("feed_info", 2, "character", "info");
        PyObject *a[2];
        if (!params.parse(args, nargs, kwnames, a))
            return nullptr;
        if (!check_self(self, D::feed_line, "feed_info"))
            return nullptr;
        if (!feed_arguments_checked(a[0], a[1], D::feed_line))
            return nullptr;
        if (feed_checked(self, a[0], reinterpret_cast<CharInfoObject *>(a[1])) < 0)
            return nullptr;
        Py_RETURN_NONE;
    }

    static PyObject *reset_entry(PyObject *self, PyObject *const *, Py_ssize_t nargs,
                                 PyObject *kwnames) {
        static constexpr auto params = parameters("reset", 0);
        if (!params.check(nargs, kwnames))
            return nullptr;
        if (!check_self(self, D::reset_line, "reset"))
            return nullptr;
        if (reset_checked(self) < 0)
            return nullptr;
        Py_RETURN_NONE;
    }

    static PyObject *init_entry(PyObject *self, PyObject *const *, Py_ssize_t nargs,
                                PyObject *kwnames) {
        static constexpr auto params = parameters("__init__", 0);
        if (!params.check(nargs, kwnames))
            return nullptr;
        if (!check_self(self, D::init_line, "__init__"))
            return nullptr;
        if (native::with_self<D::init>(self) < 0)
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

    using Class = NativeClass<spec>;

    // __init__ first: without an __init__ of its own the class shows the
    // slot's, and its table starts one entry later.
    static inline PyMethodDef methods[] = {
        native::fastcall_keywords<init_entry>("__init__", "__init__($self)\n--\n\n",
                                              METH_COEXIST),
        native::fastcall_keywords<feed_entry>("feed_info",
                                              "feed_info($self, character, info)\n--\n\n"),
        native::fastcall_keywords<reset_entry>("reset", "reset($self)\n--\n\n"),
        native::onearg<Class::setup>("__internal_quern_setup"),
        native::noargs<quern_getstate>("__getstate__"),
        native::onearg<quern_setstate>("__setstate__"),
        native::end_of_methods,
    };

    static int create(PyObject *globals, PyObject *base) {
        static PyGetSetDef getsets[field_count + 2];
        fill_getsets(spec, getsets);
        getsets[field_count] = native::read_only<ratio_get>("ratio");
        getsets[field_count + 1] = native::end_of_getset;
        static std::string doc = std::string(D::name) + "()\n--\n\n";
        return Class::create(globals, D::init_method ? methods : methods + 1, getsets,
                             doc.c_str(), base, true);
    }
};

template <typename D>
const DetectorVTable Detector<D>::vtable = {Detector<D>::feed_checked, Detector<D>::reset_checked,
                                            Detector<D>::ratio_checked};

template <typename D>
const ClassSpec Detector<D>::spec = {D::name, D::dotted, D::fields, field_count,
                                     sizeof(typename D::Record), &D::type, &Detector<D>::vtable,
                                     native::with_self<D::init>};

// What mess_ratio and the module body need of the detector class D.
template <typename D>
constexpr DetectorClass detector_class() {
    return {&D::type, is_native_bound<Detector<D>::feed_entry>, Detector<D>::create,
            &Detector<D>::vtable, native::with_self<D::feed>};
}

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

}  // namespace sift
