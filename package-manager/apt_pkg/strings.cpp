// Version comparison, dependency parsing and the string utilities.
#include <apt-pkg/aptconfiguration.h>
#include <apt-pkg/deblistparser.h>
#include <apt-pkg/fileutl.h>
#include <apt-pkg/gpgv.h>
#include <apt-pkg/pkgsystem.h>
#include <apt-pkg/strutl.h>
#include <apt-pkg/version.h>

#include <libintl.h>
#include <unistd.h>

#include <cstring>

#include "apt_pkg.h"
#include "arguments.h"

// These take their arguments by the fast calling convention and convert
// them as the interpreter's parser does for the format units named beside
// them, wrong calls worded as its own: a keyword refused by the function's
// name, other faults with none ("function takes exactly 2 arguments (1
// given)", "argument 1 must be str, not int").

namespace {

constexpr native::PositionalParameters one_argument{nullptr, 1, 1};
constexpr native::PositionalParameters two_arguments{nullptr, 2, 2};
constexpr native::PositionalParameters three_arguments{nullptr, 3, 3};

// Argument i (from 1) of such a call, for the converters' messages.
constexpr native::Argument nth(int i) { return {nullptr, nullptr, i}; }

// Whether a call of the function gave no keywords (refused by its bare name,
// as a function of positional arguments only is) and as many arguments as
// it takes.
inline bool positional(const char *function, const native::PositionalParameters &parameters, Py_ssize_t nargs,
                       PyObject *kwnames) {
    // Keywords are looked at before the count, so a call wrong in both ways is reported for its
    // keyword. The caller may pass null for kwnames when there are none.
    if (kwnames != nullptr && !native::no_keywords(function, kwnames))
        return false;
    return parameters.check(nargs);
}

}  // namespace

// "s#s#"
PyObject *VersionCompare(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    // Both pointers refer to text held by the argument objects, which the caller keeps alive
    // during the call. The separate lengths let a string with an embedded NUL be compared in full.
    const char *a, *b;
    Py_ssize_t a_len, b_len;
    // The order of these tests matters: args[0] and args[1] may be read only once positional() has
    // confirmed that two arguments were given.
    if (!positional("version_compare", two_arguments, nargs, kwnames) ||
        !aptargs::text_and_length(nth(1), args[0], a, a_len) || !aptargs::text_and_length(nth(2), args[1], b, b_len))
        return nullptr;
    // The versioning rules come from the configured packaging system, and _system is null until
    // one is set up. Testing this after the arguments means that a wrong call is reported as such
    // even before initialisation.
    if (!RequireSystem())
        return nullptr;
    // Takes each version as a begin and end pointer. Only the sign of the result has meaning:
    // "1.0" against "1.1" gives a negative number, equal versions give 0, and the reverse order
    // gives a positive one.
    return native::guarded([&] { return PyLong_FromLong(_system->VS->DoCmpVersion(a, a + a_len, b, b + b_len)); });
}

// "s"
PyObject *UpstreamVersion(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    const char *version;
    if (!positional("upstream_version", one_argument, nargs, kwnames) || !aptargs::text(nth(1), args[0], version))
        return nullptr;
    if (!RequireSystem())
        return nullptr;
    // Under Debian's rules the epoch and the revision are dropped, so "1:2.0-3" gives "2.0".
    return native::guarded([&] { return CppPyString(_system->VS->UpstreamVersion(version)); });
}

// "sss"
PyObject *CheckDep(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    const char *pkg_ver, *dep_op, *dep_ver;
    if (!positional("check_dep", three_arguments, nargs, kwnames) || !aptargs::text(nth(1), args[0], pkg_ver) ||
        !aptargs::text(nth(2), args[1], dep_op) || !aptargs::text(nth(3), args[2], dep_ver))
        return nullptr;
    // A lone ">" or "<" means the strict relation, as in dependency fields.
    if (strcmp(dep_op, ">") == 0)
        dep_op = ">>";
    else if (strcmp(dep_op, "<") == 0)
        dep_op = "<<";
    // An empty operator converts completely, to no relation at all, which
    // every version would satisfy.
    unsigned int op = 0;
    // ConvertRelation() returns the position after the operator it read, and anything left over
    // makes the operator invalid. For ">=x" it stops after two characters while the end lies at
    // three, so the call raises ValueError.
    if (*dep_op == '\0' || debListParser::ConvertRelation(dep_op, op) != dep_op + strlen(dep_op)) {
        PyErr_SetString(PyExc_ValueError, "Bad comparison operation");
        return nullptr;
    }
    if (!RequireSystem())
        return nullptr;
    // With the operator rewritten above, check_dep("1.0", ">", "1.0") tests for strictly later and
    // gives False; ">=" with the same versions gives True.
    return native::guarded([&] { return PyBool_FromLong(_system->VS->CheckDep(pkg_ver, op, dep_ver)); });
}

namespace {

// This table and the next differ only in the function name used for messages; one shared
// implementation parses both, so their parameters must stay alike.
constexpr native::Parameters parse_depends_parameters{"parse_depends", 1, "s", "strip_multi_arch",
                                                       "architecture"};
constexpr native::Parameters parse_src_depends_parameters{"parse_src_depends", 1, "s", "strip_multi_arch",
                                                           "architecture"};

// The arguments of parse_depends and parse_src_depends, "s#|bs" in the
// keyword parser, with the defaults where one is left out.
struct DependsArguments {
    const char *text = nullptr;
    Py_ssize_t length = 0;
    // An unsigned char, as the "b" unit stores one; any nonzero value counts as true when the
    // reader is made.
    unsigned char strip_multi_arch = 1;
    const char *architecture = "";

    // Converts the first count parameters that were given; false with the
    // error. The parser names a wrong one by its position, given by name or
    // not.
    bool convert(const char *function, PyObject *const (&given)[3], std::size_t count) {
        // An argument is converted only if it is among the first count and was given at all. With
        // count 2 and the second left out, only the first is converted, even if the third is
        // present.
        auto at = [&](std::size_t i) { return i < count && given[i] != nullptr; };
        // Converts from left to right and stops at the first fault, so the error reported is that
        // of the earliest wrong argument. An argument left out counts as success and keeps its
        // default.
        return (!at(0) || aptargs::text_and_length({function, nullptr, 1}, given[0], text, length)) &&
               (!at(1) || aptargs::unsigned_byte(given[1], strip_multi_arch)) &&
               (!at(2) || aptargs::text({function, nullptr, 3}, given[2], architecture));
    }
};

PyObject *parse_depends(const native::Parameters<3> &parameters, PyObject *const *args, Py_ssize_t nargs,
                        PyObject *kwnames, bool source) {
    PyObject *given[3];
    DependsArguments arguments;
    if (!parameters.parse(args, nargs, kwnames, given)) {
        // In this calling convention nargs counts positional arguments only, and the keyword names
        // come in their own tuple. A call with one positional argument and strip_multi_arch=False
        // has nargs 1 and one name, hence a count of 2.
        Py_ssize_t count = nargs + (kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0);
        // The interpreter's parser converts arguments as it goes, so a wrong type can be reported
        // ahead of a later fault in the call. The callback repeats that conversion on a throwaway
        // object, of which only the error matters.
        aptargs::keyword_fault(given, count, 1, [&](PyObject *const(&placed)[3], std::size_t converted) {
            return DependsArguments().convert(parameters.function(), placed, converted);
        });
        return nullptr;
    }
    if (!arguments.convert(parameters.function(), given, 3))
        return nullptr;
    return native::guarded([&]() -> PyObject * {
        // The source flag is passed twice, since it selects two of the reader's settings;
        // parse_depends() turns both off and parse_src_depends() turns both on.
        DependencyReader reader(arguments.text, static_cast<size_t>(arguments.length), source,
                                arguments.strip_multi_arch != 0, source, arguments.architecture);
        PyObject *groups = ReadDependencyGroups(reader);
        // Only a failure of the reader itself means malformed text. Any other null comes with a
        // Python exception, such as MemoryError, which must not be replaced by this ValueError.
        if (groups == nullptr && reader.failed())
            PyErr_SetString(PyExc_ValueError, "Problem Parsing Dependency");
        return groups;
    });
}

}  // namespace

PyObject *ParseDepends(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return parse_depends(parse_depends_parameters, args, nargs, kwnames, false);
}

PyObject *ParseSrcDepends(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return parse_depends(parse_src_depends_parameters, args, nargs, kwnames, true);
}

PyObject *GetArchitectures(PyObject *, PyObject *args) {
    if (!PyArg_ParseTuple(args, ""))
        return nullptr;
    return native::guarded([&]() -> PyObject * {
        // The true lets libapt-pkg answer from its cached list, so a change to the configured
        // architectures after the first query may not show.
        std::vector<std::string> archs = APT::Configuration::getArchitectures(true);
        PyRef list = PyRef::steal(PyList_New(0));
        if (!list)
            return nullptr;
        for (const std::string &arch : archs) {
            if (!AppendNew(list.get(), CppPyString(arch)))
                return nullptr;
        }
        return list.release();
    });
}

PyObject *PkgGetText(PyObject *, PyObject *args) {
    const char *message, *domain = "rookery";
    if (!PyArg_ParseTuple(args, "s|s:gettext", &message, &domain))
        return nullptr;
    // dgettext() returns the message itself when the domain has no translation. Either way the
    // text belongs to the caller or to the catalogue and must not be freed here.
    return CppPyString(dgettext(domain, message));
}

PyObject *OpenMaybeClearSignedFile(PyObject *, PyObject *args) {
    PyRook_Filename file;
    if (!PyArg_ParseTuple(args, "O&", PyRook_Filename::Converter, &file))
        return nullptr;
    return native::guarded([&] {
        FileFd fd;
        // The call with two arguments picks libapt-pkg's function, not this one of the same name.
        // FileFd closes its descriptor when the lambda ends, so the Python caller gets a
        // duplicate, which it must close itself.
        int result = OpenMaybeClearSignedFile(file.c_path, fd) ? dup(fd.Fd()) : -1;
        // An open that fails leaves its reason in libapt-pkg's error list, which HandleErrors() is
        // given the chance to raise in place of the -1.
        return HandleErrors(PyLong_FromLong(result));
    });
}

// "s"
PyObject *StrDeQuote(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    const char *text;
    if (!positional("dequote_string", one_argument, nargs, kwnames) || !aptargs::text(nth(1), args[0], text))
        return nullptr;
    // Turns percent escapes back into characters: "a%20b" becomes "a b".
    return native::guarded([&] { return CppPyString(DeQuoteString(text)); });
}

// "ss"
PyObject *StrQuoteString(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    const char *text, *bad;
    if (!positional("quote_string", two_arguments, nargs, kwnames) || !aptargs::text(nth(1), args[0], text) ||
        !aptargs::text(nth(2), args[1], bad))
        return nullptr;
    // Escapes the characters listed in bad, and also percent signs, spaces and unprintable
    // characters whether listed or not. With "/" as bad, "a b/c" becomes "a%20b%2fc".
    return native::guarded([&] { return CppPyString(QuoteString(text, bad)); });
}

// "y"
PyObject *StrBase64Encode(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    const char *value;
    // The value goes on as a C string without a length, so bytes with an embedded NUL must be
    // refused here; the encoder would otherwise see only the part before it.
    if (!positional("base64_encode", one_argument, nargs, kwnames) ||
        !aptargs::bytes_without_nul(nth(1), args[0], value))
        return nullptr;
    // For example, b"abc" gives "YWJj".
    return native::guarded([&] { return CppPyString(Base64Encode(value)); });
}

// "s"
PyObject *StrURItoFileName(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    const char *uri;
    if (!positional("uri_to_filename", one_argument, nargs, kwnames) || !aptargs::text(nth(1), args[0], uri))
        return nullptr;
    // The access method is dropped and slashes become underscores, which leaves a single path
    // component. It is returned through the path conversion because it names a file.
    return native::guarded([&] { return CppPyPath(URItoFileName(uri)); });
}

// "k"
PyObject *StrTimeToStr(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    unsigned long seconds;
    // This conversion masks instead of checking the range, so -1 becomes the largest unsigned long
    // and raises no error.
    if (!positional("time_to_str", one_argument, nargs, kwnames) ||
        !aptargs::unsigned_long_mask(nth(1), args[0], seconds))
        return nullptr;
    // The seconds are split into larger units: 3661 is 3600 + 60 + 1 and gives "1h 1min 1s".
    return native::guarded([&] { return CppPyString(TimeToStr(seconds)); });
}

// "L"
PyObject *StrTimeRFC1123(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    long long unixtime;
    if (!positional("time_rfc1123", one_argument, nargs, kwnames) || !aptargs::long_long(args[0], unixtime))
        return nullptr;
    // The false selects "GMT" as the zone instead of a numeric offset, so 0 gives "Thu, 01 Jan
    // 1970 00:00:00 GMT".
    return native::guarded([&] { return CppPyString(TimeRFC1123(static_cast<time_t>(unixtime), false)); });
}

// "O"
PyObject *StrSizeToStr(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    if (!positional("size_to_str", one_argument, nargs, kwnames))
        return nullptr;
    PyObject *object = args[0];
    double value;
    // bool is a subclass of int, so True is accepted and counts as 1.
    if (PyLong_Check(object))
        value = PyLong_AsDouble(object);
    else if (PyFloat_Check(object))
        value = PyFloat_AsDouble(object);
    else
        return native::fail<PyObject *>(PyExc_TypeError, "Only understand integers and floats");
    // An int too large for a double, such as 10**400, makes PyLong_AsDouble() return -1.0 with
    // OverflowError set. As -1.0 is also a valid input, the value alone cannot show the failure.
    if (PyErr_Occurred())
        return nullptr;
    // Scales in steps of 1000, not 1024: 12345 becomes 12.345 and is printed as "12.3 k".
    return native::guarded([&] { return CppPyString(SizeToStr(value)); });
}

// "s"
PyObject *StrStringToBool(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    const char *text;
    if (!positional("string_to_bool", one_argument, nargs, kwnames) || !aptargs::text(nth(1), args[0], text))
        return nullptr;
    // The -1 is returned for text that is neither a yes nor a no word: "yes" gives 1, "no" gives 0
    // and "maybe" gives -1. The result is therefore an int, and callers must compare it, since -1
    // counts as true in Python.
    return native::guarded([&] { return PyLong_FromLong(StringToBool(text, -1)); });
}

// "s"
PyObject *StrStrToTime(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    const char *text;
    if (!positional("str_to_time", one_argument, nargs, kwnames) || !aptargs::text(nth(1), args[0], text))
        return nullptr;
    return native::guarded([&]() -> PyObject * {
        time_t result;
        // Keeps errors reported during the parsing apart from the caller's, so that an unreadable
        // date is answered with None and nothing more.
        ErrorStackScope quiet;
        // The result variable has no initial value and may be read only after the parser has
        // reported success.
        if (!RFC1123StrToTime(text, result))
            Py_RETURN_NONE;
        return PyLong_FromLongLong(static_cast<long long>(result));
    });
}

// "ss"
PyObject *StrCheckDomainList(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    const char *host, *domains;
    if (!positional("check_domain_list", two_arguments, nargs, kwnames) || !aptargs::text(nth(1), args[0], host) ||
        !aptargs::text(nth(2), args[1], domains))
        return nullptr;
    // The domains form a comma-separated list, and an entry matches when the host name ends with
    // it.
    return native::guarded([&] { return PyBool_FromLong(CheckDomainList(host, domains)); });
}
