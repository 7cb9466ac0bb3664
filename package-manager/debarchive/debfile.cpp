// debarchive.DebFile: an ar archive holding a package's format version and
// its control and data tar archives, under whatever compression they carry.
#include <apt-pkg/aptconfiguration.h>
#include <apt-pkg/error.h>

#include <string>

#include "debarchive.h"

namespace {

// A TarFile on the member `name` followed by the extension of the first
// configured compressor that has one, or on `name` itself, uncompressed.
PyObject *find_tar_member(DebFileRecord *self, const char *name) {
    const std::vector<APT::Configuration::Compressor> compressors = APT::Configuration::getCompressors(true);
    for (const auto &compressor : compressors) {
        const ARArchive::Member *member = self->wrapped_value->FindMember((name + compressor.Extension).c_str());
        if (member != nullptr)
            return tarfile_on_member(self, *member, compressor.Name);
    }
    if (const ARArchive::Member *member = self->wrapped_value->FindMember(name))
        return tarfile_on_member(self, *member, "");
    std::string looked_for = std::string(name) + ".{";
    for (const auto &compressor : compressors)
        if (!compressor.Extension.empty())
            looked_for += compressor.Extension.substr(1);
    looked_for += "}";
    _error->Error("Internal error, could not locate member %s", looked_for.c_str());
    return HandleErrors();
}

PyObject *debfile_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    PyRef held = PyRef::steal(ararchive_new(type, args, kwds));
    if (!held)
        return nullptr;
    auto *self = reinterpret_cast<DebFileRecord *>(held.get());
    return native::guarded([&]() -> PyObject * {
        self->control = find_tar_member(self, "control.tar");
        if (self->control == nullptr)
            return nullptr;
        self->data = find_tar_member(self, "data.tar");
        if (self->data == nullptr)
            return nullptr;
        const ARArchive::Member *version = self->wrapped_value->FindMember("debian-binary");
        if (version == nullptr)
            return native::fail<PyObject *>(PyRookError, "No debian archive, missing %s", "debian-binary");
        self->debian_binary = read_member(self, *version);
        if (self->debian_binary == nullptr)
            return nullptr;
        return held.release();
    });
}

int debfile_traverse(DebFileRecord *self, visitproc visit, void *arg) {
    Py_VISIT(self->data);
    Py_VISIT(self->control);
    Py_VISIT(self->debian_binary);
    return ararchive_traverse(self, visit, arg);
}

int debfile_clear(DebFileRecord *self) {
    Py_CLEAR(self->data);
    Py_CLEAR(self->control);
    Py_CLEAR(self->debian_binary);
    return ararchive_clear(self);
}

void debfile_dealloc(DebFileRecord *self) {
    Py_CLEAR(self->data);
    Py_CLEAR(self->control);
    Py_CLEAR(self->debian_binary);
    ararchive_dealloc(self);
}

// What construction stored, until the collector clears it.
template <PyObject *DebFileRecord::*Field>
PyObject *debfile_stored(DebFileRecord *self) {
    PyObject *value = self->*Field;
    if (value == nullptr)
        return native::fail<PyObject *>(PyExc_ValueError, "The package has been cleared");
    return Py_NewRef(value);
}

PyGetSetDef debfile_getset[] = {
    native::read_only<debfile_stored<&DebFileRecord::control>>(
        "control", "The TarFile object associated with the control.tar.gz member."),
    native::read_only<debfile_stored<&DebFileRecord::data>>(
        "data", "The TarFile object associated with the data.tar.$compression member. All apt compression methods "
                "are supported. "),
    native::read_only<debfile_stored<&DebFileRecord::debian_binary>>(
        "debian_binary", "The package version, as contained in debian-binary."),
    native::end_of_getset,
};

}  // namespace

PyTypeObject PyDebFile_Type = native::static_type({
    .tp_name = "debarchive.DebFile",
    .tp_basicsize = sizeof(DebFileRecord),
    .tp_dealloc = native::with_self<debfile_dealloc>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "DebFile(file: str/int/file)\n\n"
              "A DebFile object represents a file in the .deb package format.\n\n"
              DEBARCHIVE_FILE_DOC "\n\n"
              "It gives access to the package's members: 'control' and 'data' are\n"
              "TarFile objects on its control and data archives, whatever compression\n"
              "they use, and 'debian_binary' holds its format version.",
    .tp_traverse = native::with_self<debfile_traverse>,
    .tp_clear = native::with_self<debfile_clear>,
    .tp_getset = debfile_getset,
    .tp_base = &PyArArchive_Type,
    .tp_new = debfile_new,
});
