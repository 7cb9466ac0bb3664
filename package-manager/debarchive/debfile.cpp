// debarchive.DebFile: an ar archive holding a package's format version and
// its control and data tar archives, under whatever compression they carry.
#include <apt-pkg/aptconfiguration.h>
#include <apt-pkg/error.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "debarchive.h"

namespace {

// A TarFile on the member `name` followed by the extension of the first
// configured compressor that has one, or on `name` itself, uncompressed;
// member is the one found.
PyObject *find_tar_member(DebFileRecord *self, const char *name, const ARArchive::Member *&member) {
    const std::vector<APT::Configuration::Compressor> compressors = APT::Configuration::getCompressors(true);
    for (const auto &compressor : compressors) {
        member = first_member(*self->wrapped_value, (name + compressor.Extension).c_str());
        if (member != nullptr)
            return tarfile_on_member(self, *member, compressor.Name);
    }
    if ((member = first_member(*self->wrapped_value, name)) != nullptr)
        return tarfile_on_member(self, *member, "");
    std::string looked_for = std::string(name) + ".{";
    for (const auto &compressor : compressors)
        if (!compressor.Extension.empty())
            looked_for += compressor.Extension.substr(1);
    looked_for += "}";
    _error->Error("Internal error, could not locate member %s", looked_for.c_str());
    return HandleErrors();
}

bool starts_with(const std::string &name, std::string_view prefix) { return name.compare(0, prefix.size(), prefix) == 0; }

// The layout the installer insists on, and one rule more: "debian-binary"
// first, then the control member, then the data member, with nothing between
// them but members whose names begin with "_" (the format leaves those to
// extensions), and none of the three twice. The installer passes over a
// second data member after the first; a package that shows one payload to
// whoever vets it here and installs another is refused all the same.
bool check_layout(DebFileRecord *self, const char *control, const char *data) {
    const std::vector<const ARArchive::Member *> members = archive_members(*self->wrapped_value);
    for (const char *kind : {"debian-binary", "control.tar", "data.tar"}) {
        if (std::count_if(members.begin(), members.end(), [&](const auto *m) { return starts_with(m->Name, kind); }) >
            1)
            return _error->Error("The package holds more than one %s member", kind);
    }
    const char *expected[] = {"debian-binary", control, data};
    size_t next = 0;
    for (const ARArchive::Member *m : members) {
        if (next == 3)
            break;
        if (m->Name == expected[next])
            ++next;
        else if (next == 0 || !starts_with(m->Name, "_"))
            return _error->Error("The package's member '%s' comes before '%s'", m->Name.c_str(), expected[next]);
    }
    return true;
}

PyObject *debfile_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    PyRef held = PyRef::steal(ararchive_new(type, args, kwds));
    if (!held)
        return nullptr;
    auto *self = reinterpret_cast<DebFileRecord *>(held.get());
    return native::guarded([&]() -> PyObject * {
        const ARArchive::Member *control, *data;
        self->control = find_tar_member(self, "control.tar", control);
        if (self->control == nullptr)
            return nullptr;
        self->data = find_tar_member(self, "data.tar", data);
        if (self->data == nullptr)
            return nullptr;
        const ARArchive::Member *version = first_member(*self->wrapped_value, "debian-binary");
        if (version == nullptr)
            return native::fail<PyObject *>(PyRookError, "No debian archive, missing %s", "debian-binary");
        if (!check_layout(self, control->Name.c_str(), data->Name.c_str()))
            return HandleErrors();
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
