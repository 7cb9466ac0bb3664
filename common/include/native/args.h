// Arguments of calls from Python: one parser for positional-or-keyword
// parameters, one for positional ones, and converters of single arguments.
//
// A function lists its parameters once, as a constant, and parses its
// fastcall arguments (METH_FASTCALL | METH_KEYWORDS, vectorcall) into an
// array of borrowed references, positional arguments first, then keywords by
// name; an optional parameter left out is nullptr:
//
//     constexpr native::Parameters coherence_parameters{
//         "coherence_ratio", 1, "decoded_sequence", "threshold", "lg_inclusion"};
//
//     PyObject *a[3];
//     if (!coherence_parameters.parse(args, nargs, kwnames, a))
//         return nullptr;
//
// The same list parses a tuple and a dict (tp_init, tp_call) and is the
// keyword list PyArg_ParseTupleAndKeywords takes, as it stands:
//
//     PyArg_ParseTupleAndKeywords(args, kwargs, "O|O", call_parameters.keywords(), &obj, &alt);
//
// A wrong call raises TypeError in the list's Wording. The default is the
// interpreter's own keyword parser, PyArg_ParseTupleAndKeywords, text for
// text and fault for fault (the first it would name is the one named), so a
// function moves here from it unchanged. A null function name reads
// "function" in the messages, as that parser's does without a name.
//
// Functions that take positional arguments only check their count with
// PositionalParameters, in the texts of PyArg_ParseTuple.
//
// Converters check one argument and name it in their TypeError, as the
// interpreter's generated parsers do ("f() argument 'name' must be str, not
// int", or "argument 1" for a positional-only one). Each gives the value in
// the C type it stands for, so a converted argument cannot be taken for
// another: `CTypeObject *t = ctype_argument(params.argument(0), a[0]);` only
// compiles where ctype_argument is an InstanceOf<CTypeObject>.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstring>
#include <type_traits>

namespace native {

// The texts of argument errors.
enum class Wording {
    // The interpreter's keyword parser: "f() takes at most 2 arguments (3 given)",
    // "f() missing required argument 'x' (pos 1)", "argument for f() given by
    // name ('x') and position (1)", "f() got an unexpected keyword argument 'y'",
    // "keywords must be strings". Faults are named in the parser's order: the
    // count of all arguments, a required one left out, one given by position
    // and by name, then the first stray keyword.
    keyword_parser,
    // The same with the parser's earlier text for a stray keyword:
    // "'y' is an invalid keyword argument for f()".
    keyword_parser_invalid_keyword,
    // Counts of positional arguments: "f() takes exactly 1 positional argument
    // (0 given)" ("at least", "at most"), "f() got an unexpected keyword
    // argument 'y'", "f() got multiple values for keyword argument 'x'",
    // "f() keywords must be strings". Named in this order: too many positional
    // arguments, the first keyword (by the call's order) that cannot be
    // placed, then the first required parameter left out, counted as the
    // arguments given before it.
    positional_count,
};

// The argument a converter's message names: by name, or by its position
// (from 1) when name is null.
struct Argument {
    const char *function;  // null: no function in the message
    const char *name;
    int position;
};

namespace detail {

// A parameter list as the parser reads it.
struct ParameterView {
    Wording wording;
    const char *function;
    const char *const *names;
    Py_ssize_t count;
    Py_ssize_t required;
};

// The keyword arguments of a call: fastcall's names and values, or a dict.
struct Keywords {
    PyObject *names = nullptr;
    PyObject *const *values = nullptr;
    PyObject *dict = nullptr;
    Py_ssize_t count = 0;
};

// What placing a call's arguments found; each fault is the first of its kind.
struct Placement {
    enum class Fault { none, not_str, repeated, unknown };
    Py_ssize_t nargs = 0;
    Py_ssize_t nkw = 0;
    Py_ssize_t missing = -1;           // the first required parameter left without a value
    Py_ssize_t given_twice = -1;       // the first parameter given by position and named again
    PyObject *stray = nullptr;         // the first keyword naming no parameter, or no str
    PyObject *first_fault = nullptr;   // the first keyword, by the call's order, not placed
    Fault first_fault_kind = Fault::none;
};

inline const char *function_or(const char *function, const char *none) noexcept {
    return function ? function : none;
}
inline const char *call_parentheses(const char *function) noexcept { return function ? "()" : ""; }

// "takes exactly / at least / at most n positional argument(s) (given given)".
inline void raise_positional_count(const ParameterView &p, Py_ssize_t given) noexcept {
    const char *how;
    Py_ssize_t expected;
    if (p.required == p.count) {
        how = "exactly";
        expected = p.required;
    } else if (given < p.required) {
        how = "at least";
        expected = p.required;
    } else {
        how = "at most";
        expected = p.count;
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 p.function, how, expected, expected == 1 ? "" : "s", given);
}

inline void raise_keyword_parser_fault(const ParameterView &p, const Placement &found) noexcept {
    const char *f = function_or(p.function, "function");
    const char *parens = call_parentheses(p.function);
    if (found.nargs + found.nkw > p.count) {
        PyErr_Format(PyExc_TypeError, "%.200s%s takes at most %d %sargument%s (%zd given)", f, parens,
                     static_cast<int>(p.count), found.nargs == 0 ? "keyword " : "",
                     p.count == 1 ? "" : "s", found.nargs + found.nkw);
    } else if (found.missing >= 0) {
        PyErr_Format(PyExc_TypeError, "%.200s%s missing required argument '%s' (pos %d)", f, parens,
                     p.names[found.missing], static_cast<int>(found.missing + 1));
    } else if (found.given_twice >= 0) {
        PyErr_Format(PyExc_TypeError, "argument for %.200s%s given by name ('%s') and position (%d)", f,
                     parens, p.names[found.given_twice], static_cast<int>(found.given_twice + 1));
    } else if (found.stray && !PyUnicode_Check(found.stray)) {
        PyErr_SetString(PyExc_TypeError, "keywords must be strings");
    } else if (found.stray && p.wording == Wording::keyword_parser_invalid_keyword) {
        PyErr_Format(PyExc_TypeError, "'%S' is an invalid keyword argument for %.200s%s", found.stray,
                     function_or(p.function, "this function"), parens);
    } else if (found.stray) {
        PyErr_Format(PyExc_TypeError, "%.200s%s got an unexpected keyword argument '%U'",
                     function_or(p.function, "this function"), parens, found.stray);
    } else {
        // Only a caller from C can name one parameter twice among the keywords.
        PyErr_Format(PyExc_TypeError, "%.200s%s got multiple values for argument '%U'", f, parens,
                     found.first_fault);
    }
}

inline void raise_positional_count_fault(const ParameterView &p, const Placement &found) noexcept {
    using Fault = Placement::Fault;
    if (found.nargs > p.count)
        return raise_positional_count(p, found.nargs);
    switch (found.first_fault_kind) {
    case Fault::not_str:
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", p.function);
        return;
    case Fault::repeated:
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", p.function,
                     found.first_fault);
        return;
    case Fault::unknown:
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", p.function,
                     found.first_fault);
        return;
    case Fault::none:
        break;
    }
    raise_positional_count(p, found.missing);
}

// Places the keywords into out (whose first nargs items hold the positional
// arguments, the rest nullptr) and checks the required parameters; false with
// the wording's TypeError.
inline bool place_keywords(const ParameterView &p, Py_ssize_t nargs, const Keywords &keywords,
                           PyObject **out) noexcept {
    using Fault = Placement::Fault;
    Placement found;
    found.nargs = nargs;
    found.nkw = keywords.count;
    bool faulty = nargs > p.count || nargs + keywords.count > p.count;
    Py_ssize_t next = 0;
    for (Py_ssize_t k = 0; k < keywords.count; k++) {
        PyObject *key, *value = nullptr;
        if (keywords.dict)
            PyDict_Next(keywords.dict, &next, &key, &value);
        else
            key = PyTuple_GET_ITEM(keywords.names, k);
        Fault fault = Fault::unknown;
        Py_ssize_t index = -1;
        if (!PyUnicode_Check(key)) {
            fault = Fault::not_str;
        } else {
            for (Py_ssize_t i = 0; i < p.count; i++) {
                if (PyUnicode_EqualToUTF8(key, p.names[i])) {
                    index = i;
                    break;
                }
            }
            if (index >= 0)
                fault = index < nargs || out[index] ? Fault::repeated : Fault::none;
        }
        if (fault == Fault::none) {
            out[index] = keywords.dict ? value : keywords.values[k];
            continue;
        }
        faulty = true;
        if (found.first_fault_kind == Fault::none) {
            found.first_fault_kind = fault;
            found.first_fault = key;
        }
        if (fault == Fault::repeated && index < nargs &&
            (found.given_twice < 0 || index < found.given_twice))
            found.given_twice = index;
        if (fault != Fault::repeated && !found.stray)
            found.stray = key;
    }
    for (Py_ssize_t i = nargs; i < p.required; i++) {
        if (!out[i]) {
            found.missing = i;
            faulty = true;
            break;
        }
    }
    if (!faulty)
        return true;
    if (p.wording == Wording::positional_count)
        raise_positional_count_fault(p, found);
    else
        raise_keyword_parser_fault(p, found);
    return false;
}

inline bool parse_vector(const ParameterView &p, PyObject *const *args, Py_ssize_t nargs,
                         PyObject *kwnames, PyObject **out) noexcept {
    Keywords keywords;
    if (kwnames) {
        keywords.names = kwnames;
        // Without parameters nothing is placed, and no values need be given.
        keywords.values = args ? args + nargs : nullptr;
        keywords.count = PyTuple_GET_SIZE(kwnames);
    }
    for (Py_ssize_t i = 0; i < p.count; i++)
        out[i] = i < nargs ? args[i] : nullptr;
    return place_keywords(p, nargs, keywords, out);
}

inline bool parse_tuple(const ParameterView &p, PyObject *args, PyObject *kwargs,
                        PyObject **out) noexcept {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    Keywords keywords;
    if (kwargs) {
        keywords.dict = kwargs;
        keywords.count = PyDict_GET_SIZE(kwargs);
    }
    for (Py_ssize_t i = 0; i < p.count; i++)
        out[i] = i < nargs ? PyTuple_GET_ITEM(args, i) : nullptr;
    return place_keywords(p, nargs, keywords, out);
}

// Not constexpr: a constant parameter list that requires more parameters
// than it has does not compile, and one made at run time stops the process.
[[noreturn]] inline void more_required_than_parameters() noexcept {
    Py_FatalError("a parameter list requires more parameters than it has");
}

// The type name a converter's message gives for what it got.
inline const char *got_name(PyObject *value) noexcept {
    return value == Py_None ? "None" : Py_TYPE(value)->tp_name;
}

}  // namespace detail

// The parameters of one function, all positional-or-keyword, the first
// `required` of them required.
template <std::size_t N>
class Parameters {
public:
    static constexpr std::size_t count = N;

    template <typename... Names>
    constexpr Parameters(Wording wording, const char *function, std::size_t required, Names... names) noexcept
        : wording_(wording), function_(function), required_(required), names_{names..., nullptr} {
        static_assert(sizeof...(Names) == N);
        static_assert((std::is_convertible_v<Names, const char *> && ...), "parameter names are texts");
        if (required > N)
            detail::more_required_than_parameters();
    }
    template <typename... Names>
    constexpr Parameters(const char *function, std::size_t required, Names... names) noexcept
        : Parameters(Wording::keyword_parser, function, required, names...) {}

    // A fastcall's arguments into out; false with the TypeError set.
    bool parse(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
               PyObject *(&out)[N > 0 ? N : 1]) const noexcept {
        if (!kwnames && nargs >= static_cast<Py_ssize_t>(required_) && nargs <= static_cast<Py_ssize_t>(N)) {
            for (std::size_t i = 0; i < N; i++)
                out[i] = static_cast<Py_ssize_t>(i) < nargs ? args[i] : nullptr;
            return true;
        }
        return detail::parse_vector(view(), args, nargs, kwnames, out);
    }
    // For a function without parameters: that the call gave none.
    bool check(Py_ssize_t nargs, PyObject *kwnames) const noexcept
        requires(N == 0) {
        PyObject *none[1];
        return (!kwnames && nargs == 0) || detail::parse_vector(view(), nullptr, nargs, kwnames, none);
    }
    // The arguments of a tuple-and-dict call (tp_init, tp_call) into out.
    bool parse(PyObject *args, PyObject *kwargs, PyObject *(&out)[N > 0 ? N : 1]) const noexcept {
        return detail::parse_tuple(view(), args, kwargs, out);
    }

    // The names as a null-terminated keyword list.
    constexpr const char *const *keywords() const noexcept { return names_; }
    // Parameter i, for a converter's message.
    constexpr Argument argument(std::size_t i) const noexcept {
        return {function_, names_[i], static_cast<int>(i + 1)};
    }
    constexpr const char *function() const noexcept { return function_; }

private:
    detail::ParameterView view() const noexcept {
        return {wording_, function_, names_, static_cast<Py_ssize_t>(N), static_cast<Py_ssize_t>(required_)};
    }

    Wording wording_;
    const char *function_;
    std::size_t required_;
    const char *names_[N + 1];
};

template <typename... Names>
Parameters(Wording, const char *, std::size_t, Names...) -> Parameters<sizeof...(Names)>;
template <typename... Names>
Parameters(const char *, std::size_t, Names...) -> Parameters<sizeof...(Names)>;

// A function of positional parameters only, min to max of them, in the texts
// of PyArg_ParseTuple: "f() takes exactly 1 argument (0 given)" ("at least",
// "at most"), and "f() takes no keyword arguments".
class PositionalParameters {
public:
    constexpr PositionalParameters(const char *function, Py_ssize_t min, Py_ssize_t max) noexcept
        : function_(function), min_(min), max_(max) {}

    // True when a fastcall's arguments fit; false with the TypeError set.
    bool check(Py_ssize_t nargs, PyObject *kwnames = nullptr) const noexcept {
        if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
            PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", function_);
            return false;
        }
        if (nargs >= min_ && nargs <= max_)
            return true;
        Py_ssize_t bound = nargs < min_ ? min_ : max_;
        PyErr_Format(PyExc_TypeError, "%.150s%s takes %s %d argument%s (%zd given)",
                     detail::function_or(function_, "function"), detail::call_parentheses(function_),
                     min_ == max_ ? "exactly" : nargs < min_ ? "at least" : "at most",
                     static_cast<int>(bound), bound == 1 ? "" : "s", nargs);
        return false;
    }
    // Argument i, named by its position.
    constexpr Argument argument(int i) const noexcept { return {function_, nullptr, i + 1}; }

private:
    const char *function_;
    Py_ssize_t min_;
    Py_ssize_t max_;
};

// A function that takes no keyword arguments: true, or false with the
// wording's TypeError ("f() takes no keyword arguments", or in the
// positional-count wording the first keyword named as unexpected).
inline bool no_keywords(const char *function, PyObject *kwnames,
                        Wording wording = Wording::keyword_parser) noexcept {
    if (!kwnames || PyTuple_GET_SIZE(kwnames) == 0)
        return true;
    if (wording == Wording::positional_count)
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function,
                     PyTuple_GET_ITEM(kwnames, 0));
    else
        PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", function);
    return false;
}

// ---- converters --------------------------------------------------------------------------------

// The TypeError of an argument that is not what the converter takes:
// "f() argument 'x' must be str, not int".
inline void bad_argument(const Argument &argument, const char *expected, PyObject *value) noexcept {
    const char *got = detail::got_name(value);
    const char *f = argument.function ? argument.function : "";
    const char *parens = argument.function ? "() " : "";
    if (argument.name)
        PyErr_Format(PyExc_TypeError, "%.200s%sargument '%.200s' must be %.50s, not %.50s", f, parens,
                     argument.name, expected, got);
    else
        PyErr_Format(PyExc_TypeError, "%.200s%sargument %d must be %.50s, not %.50s", f, parens,
                     argument.position, expected, got);
}

// A str argument, as it is (borrowed).
inline PyObject *str_argument(const Argument &argument, PyObject *value) noexcept {
    if (PyUnicode_Check(value))
        return value;
    bad_argument(argument, "str", value);
    return nullptr;
}

// A str argument as its UTF-8 text, which the str keeps; one holding a NUL is
// ValueError "embedded null character". nullptr with the error set.
inline const char *utf8_argument(const Argument &argument, PyObject *value) noexcept {
    if (!str_argument(argument, value))
        return nullptr;
    Py_ssize_t size;
    const char *text = PyUnicode_AsUTF8AndSize(value, &size);
    if (text && std::strlen(text) != static_cast<size_t>(size)) {
        PyErr_SetString(PyExc_ValueError, "embedded null character");
        return nullptr;
    }
    return text;
}

// An argument that must be an instance of one type (or a subtype), given as
// the object record of that type:
//
//     constexpr native::InstanceOf<CTypeObject> ctype_argument{&CType_Type};
//     CTypeObject *ct = ctype_argument(params.argument(0), a[0]);
template <typename Record>
class InstanceOf {
    static_assert(std::is_class_v<Record> && sizeof(Record) >= sizeof(PyObject),
                  "an instance converter gives an object record");

public:
    constexpr explicit InstanceOf(PyTypeObject *type) noexcept : type_(type) {}

    // The argument as its record (borrowed), or nullptr with the TypeError set.
    Record *operator()(const Argument &argument, PyObject *value) const noexcept {
        if (PyObject_TypeCheck(value, type_))
            return reinterpret_cast<Record *>(value);
        bad_argument(argument, type_->tp_name, value);
        return nullptr;
    }
    PyTypeObject *type() const noexcept { return type_; }

private:
    PyTypeObject *type_;
};

}  // namespace native
