// apt_pkg.Cdrom: identifying installation media and adding them to the
// source list.
#include <apt-pkg/cdrom.h>

#include "apt_pkg.h"
#include "progress.h"

namespace {

// Lets Python identify installation media and add their indexes to the source list through
// libapt-pkg's pkgCdrom. Both operations take the same path: the Python progress object is put
// behind an adaptor, the library runs with that adaptor, and ProgressResult settles whether the
// caller gets the value or an exception raised by the progress object. The pkgCdrom is held by
// value in the wrapper, which has no owner.
PyObject *cdrom_new(PyTypeObject *type, PyObject *, PyObject *) {
    return native::guarded([&] { return reinterpret_cast<PyObject *>(WrapperNew<pkgCdrom>(type, nullptr)); });
}

PyObject *cdrom_add(PyObject *self, PyObject *args) {
    PyObject *progress;
    if (!PyArg_ParseTuple(args, "O", &progress))
        return nullptr;
    return native::guarded([&] {
        PyCdromProgress adaptor(progress);
        bool added = GetCpp<pkgCdrom>(self).Add(&adaptor);
        // The bool is made even when the progress object raised; ProgressResult is given both and
        // decides between them.
        return ProgressResult(PyBool_FromLong(added), {&adaptor});
    });
}

// What the library leaves on its error stack goes to the caller on success
// too: left there, it would surface as the failure of some later call.
PyObject *cdrom_ident(PyObject *self, PyObject *args) {
    PyObject *progress;
    if (!PyArg_ParseTuple(args, "O", &progress))
        return nullptr;
    return native::guarded([&]() -> PyObject * {
        PyCdromProgress adaptor(progress);
        std::string ident;
        // Failing to identify the medium is not an exception in itself: the caller gets None,
        // unless the progress object raised or the library left an error.
        if (!GetCpp<pkgCdrom>(self).Ident(ident, &adaptor))
            return ProgressResult(Py_NewRef(Py_None), {&adaptor});
        return ProgressResult(CppPyStringReplaced(ident), {&adaptor});
    });
}

PyMethodDef cdrom_methods[] = {
    native::varargs<cdrom_add>("add",
        "add(progress: apt_pkg.CdromProgress) -> bool\n\nScan the medium at Acquire::cdrom::mount and add its "
        "indexes to the\nsource list, reporting to progress."),
    native::varargs<cdrom_ident>("ident",
        "ident(progress: apt_pkg.CdromProgress) -> str\n\nIdentify the medium at Acquire::cdrom::mount, reporting to "
        "progress;\nNone when it cannot be identified."),
    native::end_of_methods,
};

}  // namespace

PyObject *PyCdrom_FromCpp(const pkgCdrom &obj, bool Delete, PyObject *Owner) {
    return CppFromValue<pkgCdrom>(&PyCdrom_Type, obj, Delete, Owner);
}

// Subclasses are allowed, and cdrom_new passes on the type it is given, so calling a subclass
// makes an instance of that subclass.
PyTypeObject PyCdrom_Type = native::static_type({
    .tp_name = "apt_pkg.Cdrom",
    .tp_basicsize = sizeof(OwnerWrapper<pkgCdrom>),
    .tp_dealloc = CppDealloc<pkgCdrom>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "Cdrom()\n\nInstallation media: identify them (ident()) and add their indexes to\nthe source list "
              "(add()). The medium is read at Acquire::cdrom::mount.",
    .tp_methods = cdrom_methods,
    .tp_new = cdrom_new,
});
