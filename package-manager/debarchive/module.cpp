// The debarchive module: its set-up, the file-handle type every reader of an
// archive shares, and the conversions and guards the types share.
#include <algorithm>
#include <cstring>
#include <vector>

#include "debarchive.h"
#include "native/module.h"

// debarchive.__FileFd -----------------------------------------------------------

PyTypeObject PyFileFd_Type = native::static_type({
    .tp_name = "debarchive.__FileFd",
    .tp_basicsize = sizeof(FileFdRecord),
    .tp_dealloc = CppDealloc<FileFd>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "Internal helper type, representing a FileFd.",
    .tp_traverse = CppTraverse<FileFd>,
    .tp_clear = CppClear<FileFd>,
});

PyObject *open_file_handle(PyObject *file) {
    PathArg path;
    int taken = path.take(file);
    if (taken < 0)
        return nullptr;
    if (taken > 0) {
        FileFdRecord *handle = WrapperNew<FileFd>(&PyFileFd_Type, nullptr);
        if (handle != nullptr)
            handle->wrapped_value.Open(path.c_path, FileFd::ReadOnly, FileFd::None, 0666);
        return reinterpret_cast<PyObject *>(handle);
    }
    int fd = PyObject_AsFileDescriptor(file);
    if (fd < 0)
        return nullptr;
    if (!WalkClaim::available(fd))
        return nullptr;
    // Not closing: the descriptor stays the owner's.
    return reinterpret_cast<PyObject *>(WrapperNew<FileFd>(&PyFileFd_Type, file, fd, false));
}

// Conversions and guards --------------------------------------------------------

namespace {

bool refuse_nul(const PathArg &path) {
    if (strlen(path.c_path) == static_cast<size_t>(path.size()))
        return true;
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    return false;
}

std::vector<int> &claimed_descriptors() {
    static std::vector<int> claimed;
    return claimed;
}

}  // namespace

int PathArg::Converter(PyObject *object, void *out) {
    int taken = static_cast<PathArg *>(out)->take(object);
    if (taken == 0)
        PyErr_Format(PyExc_TypeError, "expected str, bytes or os.PathLike object, not %.200s",
                     Py_TYPE(object)->tp_name);
    return taken > 0;
}

int PathArg::take(PyObject *object) {
    PyRef path = PyRef::borrow(object);
    // An os.PathLike object gives its path through __fspath__, which the
    // shared converter does not ask for.
    if (!PyUnicode_Check(object) && !PyBytes_Check(object)) {
        PyObject *found = nullptr;
        if (PyObject_GetOptionalAttrString(reinterpret_cast<PyObject *>(Py_TYPE(object)), "__fspath__", &found) < 0)
            return -1;
        PyRef method = PyRef::steal(found);
        if (!method)
            return 0;
        path = PyRef::steal(PyOS_FSPath(object));
        if (!path)
            return -1;
    }
    if (!init(path.get()))
        return PyErr_Occurred() ? -1 : 0;
    return refuse_nul(*this) ? 1 : -1;
}

FileFd *archive_file(ArArchiveRecord *self) {
    if (self->fd == nullptr)
        return native::fail<FileFd *>(PyExc_ValueError, "The archive has been cleared");
    return &GetCpp<FileFd>(self->fd);
}

WalkClaim::WalkClaim(int fd) : fd_(fd), claimed_(available(fd)) {
    if (claimed_)
        claimed_descriptors().push_back(fd);
}

WalkClaim::~WalkClaim() {
    if (!claimed_)
        return;
    auto &claimed = claimed_descriptors();
    claimed.erase(std::find(claimed.begin(), claimed.end(), fd_));
}

bool WalkClaim::available(int fd) {
    auto &claimed = claimed_descriptors();
    if (std::find(claimed.begin(), claimed.end(), fd) == claimed.end())
        return true;
    PyErr_SetString(PyExc_RuntimeError,
                    "The archive is being walked: it cannot be read again until that walk is over");
    return false;
}

PyObject *os_error(int error, const std::string &path) {
    PyRef name = PyRef::steal(CppPyPath(path));
    if (!name)
        return nullptr;
    errno = error;
    return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.get());
}

// The module ----------------------------------------------------------------------

namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "debarchive",
    "Functions for working with ar/tar archives and .deb packages.\n\n"
    "This module provides useful classes and functions to work with\n"
    "archives, modelled after the 'TarFile' class in the 'tarfile' module.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyObject *init_module() {
    PyRef module = PyRef::steal(PyModule_Create2(&module_def, 1013));
    if (!module)
        return nullptr;
    // The helper set raises apt_pkg's own classes, so that code catching
    // apt_pkg.Error catches this module's failures as well.
    PyRef apt_pkg = PyRef::steal(PyImport_ImportModule("apt_pkg"));
    if (!apt_pkg)
        return nullptr;
    PyRef error = PyRef::steal(PyObject_GetAttrString(apt_pkg.get(), "Error"));
    if (!error)
        return nullptr;
    PyRef warning = PyRef::steal(PyObject_GetAttrString(apt_pkg.get(), "Warning"));
    if (!warning)
        return nullptr;
    Py_XSETREF(PyRookError, error.release());
    Py_XSETREF(PyRookWarning, warning.release());
    if (native::add_object(module.get(), "Error", PyRef::borrow(PyRookError)) < 0 ||
        native::add_object(module.get(), "Warning", PyRef::borrow(PyRookWarning)) < 0)
        return nullptr;

    static const struct {
        const char *name;
        PyTypeObject *type;
    } types[] = {
        {"ArMember", &PyArMember_Type},   {"ArArchive", &PyArArchive_Type}, {"DebFile", &PyDebFile_Type},
        {"TarFile", &PyTarFile_Type},     {"TarMember", &PyTarMember_Type}, {"__FileFd", &PyFileFd_Type},
    };
    for (const auto &t : types) {
        if (!native::ready_types({t.type}) ||
            native::add_object(module.get(), t.name, PyRef::borrow(reinterpret_cast<PyObject *>(t.type))) < 0)
            return nullptr;
    }
    return module.release();
}

}  // namespace

PyMODINIT_FUNC PyInit_debarchive(void) {
    return native::guarded([] { return init_module(); });
}
