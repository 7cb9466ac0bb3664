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

PyObject *VersionCompare(PyObject *, PyObject *args) {
    const char *a, *b;
    Py_ssize_t a_len, b_len;
    if (!PyArg_ParseTuple(args, "s#s#", &a, &a_len, &b, &b_len))
        return nullptr;
    if (!RequireSystem())
        return nullptr;
    return native::guarded([&] { return PyLong_FromLong(_system->VS->DoCmpVersion(a, a + a_len, b, b + b_len)); });
}

PyObject *UpstreamVersion(PyObject *, PyObject *args) {
    const char *version;
    if (!PyArg_ParseTuple(args, "s", &version))
        return nullptr;
    if (!RequireSystem())
        return nullptr;
    return native::guarded([&] { return CppPyString(_system->VS->UpstreamVersion(version)); });
}

PyObject *CheckDep(PyObject *, PyObject *args) {
    const char *pkg_ver, *dep_op, *dep_ver;
    if (!PyArg_ParseTuple(args, "sss", &pkg_ver, &dep_op, &dep_ver))
        return nullptr;
    // A lone ">" or "<" means the strict relation, as in dependency fields.
    if (strcmp(dep_op, ">") == 0)
        dep_op = ">>";
    else if (strcmp(dep_op, "<") == 0)
        dep_op = "<<";
    // An empty operator converts completely, to no relation at all, which
    // every version would satisfy.
    unsigned int op = 0;
    if (*dep_op == '\0' || debListParser::ConvertRelation(dep_op, op) != dep_op + strlen(dep_op)) {
        PyErr_SetString(PyExc_ValueError, "Bad comparison operation");
        return nullptr;
    }
    if (!RequireSystem())
        return nullptr;
    return native::guarded([&] { return PyBool_FromLong(_system->VS->CheckDep(pkg_ver, op, dep_ver)); });
}

namespace {

PyObject *parse_depends(PyObject *args, PyObject *kwds, bool source, const char *format) {
    static const char *kwlist[] = {"s", "strip_multi_arch", "architecture", nullptr};
    const char *text;
    Py_ssize_t length;
    unsigned char strip_multi_arch = 1;
    const char *architecture = "";
    if (!PyArg_ParseTupleAndKeywords(args, kwds, format, kwlist, &text, &length,
                                     &strip_multi_arch, &architecture))
        return nullptr;
    return native::guarded([&]() -> PyObject * {
        DependencyReader reader(text, static_cast<size_t>(length), source, strip_multi_arch != 0, source,
                                architecture);
        PyObject *groups = ReadDependencyGroups(reader);
        if (groups == nullptr && reader.failed())
            PyErr_SetString(PyExc_ValueError, "Problem Parsing Dependency");
        return groups;
    });
}

}  // namespace

PyObject *ParseDepends(PyObject *, PyObject *args, PyObject *kwds) {
    return parse_depends(args, kwds, false, "s#|bs:parse_depends");
}

PyObject *ParseSrcDepends(PyObject *, PyObject *args, PyObject *kwds) {
    return parse_depends(args, kwds, true, "s#|bs:parse_src_depends");
}

PyObject *GetArchitectures(PyObject *, PyObject *args) {
    if (!PyArg_ParseTuple(args, ""))
        return nullptr;
    return native::guarded([&]() -> PyObject * {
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
    return CppPyString(dgettext(domain, message));
}

PyObject *OpenMaybeClearSignedFile(PyObject *, PyObject *args) {
    PyRook_Filename file;
    if (!PyArg_ParseTuple(args, "O&", PyRook_Filename::Converter, &file))
        return nullptr;
    return native::guarded([&] {
        FileFd fd;
        int result = OpenMaybeClearSignedFile(file.c_path, fd) ? dup(fd.Fd()) : -1;
        return HandleErrors(PyLong_FromLong(result));
    });
}

PyObject *StrDeQuote(PyObject *, PyObject *args) {
    const char *text;
    if (!PyArg_ParseTuple(args, "s", &text))
        return nullptr;
    return native::guarded([&] { return CppPyString(DeQuoteString(text)); });
}

PyObject *StrQuoteString(PyObject *, PyObject *args) {
    const char *text, *bad;
    if (!PyArg_ParseTuple(args, "ss", &text, &bad))
        return nullptr;
    return native::guarded([&] { return CppPyString(QuoteString(text, bad)); });
}

PyObject *StrBase64Encode(PyObject *, PyObject *args) {
    const char *value;
    if (!PyArg_ParseTuple(args, "y", &value))
        return nullptr;
    return native::guarded([&] { return CppPyString(Base64Encode(value)); });
}

PyObject *StrURItoFileName(PyObject *, PyObject *args) {
    const char *uri;
    if (!PyArg_ParseTuple(args, "s", &uri))
        return nullptr;
    return native::guarded([&] { return CppPyPath(URItoFileName(uri)); });
}

PyObject *StrTimeToStr(PyObject *, PyObject *args) {
    unsigned long seconds;
    if (!PyArg_ParseTuple(args, "k", &seconds))
        return nullptr;
    return native::guarded([&] { return CppPyString(TimeToStr(seconds)); });
}

PyObject *StrTimeRFC1123(PyObject *, PyObject *args) {
    long long unixtime;
    if (!PyArg_ParseTuple(args, "L", &unixtime))
        return nullptr;
    return native::guarded([&] { return CppPyString(TimeRFC1123(static_cast<time_t>(unixtime), false)); });
}

PyObject *StrSizeToStr(PyObject *, PyObject *args) {
    PyObject *object;
    if (!PyArg_ParseTuple(args, "O", &object))
        return nullptr;
    double value;
    if (PyLong_Check(object))
        value = PyLong_AsDouble(object);
    else if (PyFloat_Check(object))
        value = PyFloat_AsDouble(object);
    else
        return native::fail<PyObject *>(PyExc_TypeError, "Only understand integers and floats");
    if (PyErr_Occurred())
        return nullptr;
    return native::guarded([&] { return CppPyString(SizeToStr(value)); });
}

PyObject *StrStringToBool(PyObject *, PyObject *args) {
    const char *text;
    if (!PyArg_ParseTuple(args, "s", &text))
        return nullptr;
    return native::guarded([&] { return PyLong_FromLong(StringToBool(text, -1)); });
}

PyObject *StrStrToTime(PyObject *, PyObject *args) {
    const char *text;
    if (!PyArg_ParseTuple(args, "s", &text))
        return nullptr;
    return native::guarded([&]() -> PyObject * {
        time_t result;
        ErrorStackScope quiet;
        if (!RFC1123StrToTime(text, result))
            Py_RETURN_NONE;
        return PyLong_FromLongLong(static_cast<long long>(result));
    });
}

PyObject *StrCheckDomainList(PyObject *, PyObject *args) {
    const char *host, *domains;
    if (!PyArg_ParseTuple(args, "ss", &host, &domains))
        return nullptr;
    return native::guarded([&] { return PyBool_FromLong(CheckDomainList(host, domains)); });
}
