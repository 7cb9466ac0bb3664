// apt_pkg.SourceRecords, the source packages of the configured source
// indexes, and apt_pkg.SourceRecordFiles, one file of a source package.
#include <apt-pkg/error.h>
#include <apt-pkg/sourcelist.h>
#include <apt-pkg/srcrecords.h>
#include <apt-pkg/tagfile.h>

#include "apt_pkg.h"

// The system's source list and the reader over its source indexes, which
// goes before the list it reads.
struct PkgSrcRecordsStruct {
    // Held by value, so it is destroyed only after the destructor's body has deleted the reader.
    // The reader's parsers refer to index files that this list owns.
    pkgSourceList sources;
    pkgSrcRecords *records = nullptr;
    // Borrowed from the reader, which owns its parsers, so it is not deleted here. It is null
    // until the first successful lookup() or step(), and again after a miss.
    pkgSrcRecords::Parser *current_parser = nullptr;

    // The result of ReadMainList() is not examined here. Errors it reports stay in libapt-pkg's
    // error list, and records_new() passes the finished object through HandleErrors().
    PkgSrcRecordsStruct() {
        sources.ReadMainList();
        records = new pkgSrcRecords(sources);
    }
    ~PkgSrcRecordsStruct() { delete records; }
    // A copy would hold the same reader pointer, and both destructors would delete it.
    PkgSrcRecordsStruct(const PkgSrcRecordsStruct &) = delete;
    PkgSrcRecordsStruct &operator=(const PkgSrcRecordsStruct &) = delete;
};

namespace {

using File = pkgSrcRecords::File;
using Parser = pkgSrcRecords::Parser;

// Gives a reference to the struct inside the wrapper, so changes such as a new current_parser
// persist between calls.
PkgSrcRecordsStruct &records_of(PyObject *self) { return GetCpp<PkgSrcRecordsStruct>(self); }

// SourceRecords ------------------------------------------------------------

PyObject *records_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "", kwlist))
        return nullptr;
    // The sources are read while the object is being constructed, so making a SourceRecords does
    // file access and can fail for reasons other than its arguments.
    return native::guarded([&] {
        return HandleErrors(reinterpret_cast<PyObject *>(WrapperNew<PkgSrcRecordsStruct>(type, nullptr)));
    });
}

// After a miss the reader starts again from the first record.
PyObject *positioned(PkgSrcRecordsStruct &r, Parser *parser) {
    // The common end of lookup() and step(). Null is stored as well, so after a miss the record
    // attributes raise AttributeError instead of showing the previous record.
    r.current_parser = parser;
    if (parser != nullptr)
        Py_RETURN_TRUE;
    // With two records in the indexes, four step() calls give True, True, None, True: the third
    // finds no record and rewinds, and the fourth is back at the first.
    r.records->Restart();
    // A read error can also end in a null parser. Passing None through HandleErrors() keeps such
    // an error from looking like a plain end of the records.
    return HandleErrors(Py_NewRef(Py_None));
}

PyObject *records_lookup(PyObject *self, PyObject *args) {
    const char *name;
    if (!PyArg_ParseTuple(args, "s", &name))
        return nullptr;
    return native::guarded([&] {
        PkgSrcRecordsStruct &r = records_of(self);
        // The false means that the search is not limited to source package names, so the name of a
        // binary package finds the source that builds it. The search goes on from the current
        // position, so repeated calls with one name walk through its further matches.
        return positioned(r, r.records->Find(name, false));
    });
}

PyObject *records_step(PyObject *self, PyObject *args) {
    // The method receives a tuple of arguments though it takes none, and the empty format refuses
    // anything in it.
    if (!PyArg_ParseTuple(args, ""))
        return nullptr;
    return native::guarded([&] {
        PkgSrcRecordsStruct &r = records_of(self);
        // Step() hands the parser out as const, though reading its fields
        // (the file list, the build dependencies) is not.
        return positioned(r, const_cast<Parser *>(r.records->Step()));
    });
}

PyObject *records_restart(PyObject *self, PyObject *args) {
    if (!PyArg_ParseTuple(args, ""))
        return nullptr;
    return native::guarded([&] {
        records_of(self).records->Restart();
        // None is passed as a new reference because it becomes the method's return value.
        return HandleErrors(Py_NewRef(Py_None));
    });
}

// The fields of the current record; AttributeError with the field's name
// while there is none.
template <class Read>
PyObject *with_parser(PyObject *self, const char *name, Read read) {
    // Every record attribute goes through this check. AttributeError is what lets hasattr() answer
    // False and getattr() use its default while no record is current. The parser is looked up anew
    // on each access, so the attributes follow lookup() and step().
    Parser *parser = records_of(self).current_parser;
    if (parser == nullptr) {
        PyErr_SetString(PyExc_AttributeError, name);
        return nullptr;
    }
    return native::guarded([&] { return read(*parser); });
}

PyObject *records_get_package(PyObject *self, void *) {
    return with_parser(self, "Package", [](Parser &p) { return CppPyStringReplaced(p.Package()); });
}
PyObject *records_get_version(PyObject *self, void *) {
    return with_parser(self, "Version", [](Parser &p) { return CppPyStringReplaced(p.Version()); });
}
PyObject *records_get_maintainer(PyObject *self, void *) {
    return with_parser(self, "Maintainer", [](Parser &p) { return CppPyStringReplaced(p.Maintainer()); });
}
PyObject *records_get_section(PyObject *self, void *) {
    return with_parser(self, "Section", [](Parser &p) { return CppPyStringReplaced(p.Section()); });
}
PyObject *records_get_record(PyObject *self, void *) {
    return with_parser(self, "Record", [](Parser &p) { return CppPyStringReplaced(p.AsStr()); });
}

PyObject *records_get_binaries(PyObject *self, void *) {
    return with_parser(self, "Binaries", [](Parser &p) -> PyObject * {
        const char **binaries = p.Binaries();
        // A record without a binary list gives an empty Python list, so callers can loop over the
        // attribute without testing for None.
        if (binaries == nullptr)
            return PyList_New(0);
        return CharCharToList(binaries);
    });
}

PyObject *records_get_index(PyObject *self, void *) {
    return with_parser(self, "Index", [&](Parser &p) {
        // The index file belongs to the source list inside this object. The wrapper therefore must
        // not delete it, and holds self so that the list outlives it. The cast is needed because
        // Index() gives a const reference while the wrapper stores a plain pointer.
        return PyIndexFile_FromCpp(const_cast<pkgIndexFile *>(&p.Index()), false, self);
    });
}

PyObject *records_get_files(PyObject *self, void *) {
    return with_parser(self, "Files", [&](Parser &p) -> PyObject * {
        std::vector<File> files;
        // With a null result HandleErrors() has only the pending libapt-pkg error to report, so a
        // file list that cannot be read becomes an exception and not an empty list.
        if (!p.Files(files))
            return HandleErrors(nullptr);
        PyRef list = PyRef::steal(PyList_New(0));
        if (!list)
            return nullptr;
        // Each File is copied into its wrapper, since the vector ends with this call. The objects
        // therefore stay valid after the reader has moved to another record.
        for (const File &file : files)
            if (!AppendNew(list.get(),
                           reinterpret_cast<PyObject *>(WrapperNew<File>(&PySourceRecordFiles_Type, self, file))))
                return nullptr;
        return list.release();
    });
}

// The record's text as a section, ended by the blank line the tag parser
// looks for.
bool scan_record(const std::string &text, std::string &storage, pkgTagSection &section) {
    // The copy belongs to the caller because the section keeps pointers into it: storage has to
    // outlive the section and stay unchanged while it is in use. "Package: a" (10 characters) and
    // the same text with a newline both become "Package: a" followed by two newlines, 12
    // characters in all.
    storage = text;
    if (storage.empty() || storage.back() != '\n')
        storage += '\n';
    storage += '\n';
    return section.Scan(storage.c_str(), storage.size(), true);
}

// Each Build-Depends* field goes through the dependency reader, which checks
// it before libapt-pkg's parser sees it: given an architecture or
// restriction list that never closes, that parser reads past the field.
PyObject *records_get_build_depends(PyObject *self, void *) {
    return with_parser(self, "BuildDepends", [&](Parser &p) -> PyObject * {
        // Declared before the section, and so destroyed after it, because the section and the
        // field bounds below point into this text.
        std::string storage;
        pkgTagSection section;
        if (!scan_record(p.AsStr(), storage, section)) {
            _error->Error("The record of source package %s cannot be read", p.Package().c_str());
            return HandleErrors(nullptr);
        }
        PyRef result = PyRef::steal(PyDict_New());
        if (!result)
            return nullptr;
        // Runs over the parser's build dependency types by number, from BuildDepend to
        // BuildConflictArch, and so relies on those enumerators being consecutive.
        for (unsigned char type = Parser::BuildDepend; type <= Parser::BuildConflictArch; ++type) {
            const char *field = Parser::BuildDepType(type);
            const char *start, *stop;
            // A field the record lacks gets no key in the result, so callers should use get() or
            // test for the key.
            if (field == nullptr || !section.Find(field, start, stop))
                continue;
            // These are the settings parse_src_depends() uses by default: source syntax,
            // architecture qualifiers stripped and no architecture named. The reader works
            // directly on the field's bytes, from start up to but not including stop.
            DependencyReader reader(start, static_cast<size_t>(stop - start), true, true, true, "");
            PyRef groups = PyRef::steal(ReadDependencyGroups(reader));
            // Null has two causes. If the reader failed, the text is malformed and the error names
            // the field and the package; otherwise a Python exception is already set and must be
            // passed on unchanged, as the next test does.
            if (!groups && reader.failed()) {
                _error->Error("Malformed %s field in source package %s", field, p.Package().c_str());
                return HandleErrors(nullptr);
            }
            if (!groups)
                return nullptr;
            // A field that yields no groups is left out like an absent one. The dict takes its own
            // reference, so the PyRef still releases the one held here.
            if (PyList_GET_SIZE(groups.get()) > 0 && PyDict_SetItemString(result.get(), field, groups.get()) < 0)
                return nullptr;
        }
        return result.release();
    });
}

PyMethodDef records_methods[] = {
    native::varargs<records_lookup>("lookup",
        "lookup(name: str) -> bool\n\nMove to the next source record of the source package name, or of the\n"
        "source package that builds the binary package name. True when one\nis found; None (and back to the "
        "start) when there is none."),
    native::varargs<records_restart>("restart", "restart()\n\nStart the next lookup() or step() from the first record."),
    native::varargs<records_step>("step",
        "step() -> bool\n\nMove to the next source record: True, or None (and back to the start)\nafter the last."),
    native::end_of_methods,
};

PyGetSetDef records_getset[] = {
    native::read_only<records_get_binaries>("binaries", "The binary packages the source package builds."),
    native::read_only<records_get_build_depends>("build_depends",
        "The build dependencies: a dict from the field's name (such as\n'Build-Depends') to a list of or-groups, "
        "each a list of\n(package, version, relation) tuples."),
    native::read_only<records_get_files>("files", "The files of the source package, as SourceRecordFiles objects."),
    native::read_only<records_get_index>("index", "The IndexFile the record was read from."),
    native::read_only<records_get_maintainer>("maintainer", "The maintainer of the source package."),
    native::read_only<records_get_package>("package", "The name of the source package."),
    native::read_only<records_get_record>("record", "The whole record, as text."),
    native::read_only<records_get_section>("section", "The section of the source package."),
    native::read_only<records_get_version>("version", "The version of the source package."),
    native::end_of_getset,
};

// SourceRecordFiles --------------------------------------------------------

const File &file_of(PyObject *self) { return GetCpp<File>(self); }

PyObject *file_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "", kwlist))
        return nullptr;
    return native::guarded([&] {
        // The braces value-initialise the struct, so a plain number such as FileSize starts at 0
        // instead of an undefined value.
        File empty{};
        return HandleErrors(reinterpret_cast<PyObject *>(WrapperNew<File>(type, nullptr, empty)));
    });
}

PyObject *file_get_path(PyObject *self, void *) {
    return native::guarded([&] { return CppPyStringReplaced(file_of(self).Path); });
}
PyObject *file_get_type(PyObject *self, void *) {
    return native::guarded([&] { return CppPyStringReplaced(file_of(self).Type); });
}
// Needs no guard, as reading a number and making a Python int throws no C++ exception.
PyObject *file_get_size(PyObject *self, void *) { return PyLong_FromUnsignedLongLong(file_of(self).FileSize); }
PyObject *file_get_hashes(PyObject *self, void *) {
    return native::guarded([&] {
        // The hash list is a copy with no owner, so it remains usable after this object is gone,
        // and changing it does not change the file's own hashes.
        return reinterpret_cast<PyObject *>(
            WrapperNew<HashStringList>(&PyHashStringList_Type, nullptr, file_of(self).Hashes));
    });
}

// The sequence of the older four-item form: (None, size, path, type).
Py_ssize_t file_length(PyObject *) { return 4; }

// The interpreter adds the length to a negative index before calling this: item -1 arrives as 3
// and gives the type, while -5 arrives as -1 and falls to the default case. Iteration and
// unpacking use this function as well, asking for 0, 1, 2, 3 and then 4.
PyObject *file_item(PyObject *self, Py_ssize_t index) {
    switch (index) {
    case 0:
        // Slot 0 is kept as None so that the size, path and type stay at positions 1, 2 and 3 for
        // callers that unpack four items.
        Py_RETURN_NONE;
    case 1:
        return file_get_size(self, nullptr);
    case 2:
        return file_get_path(self, nullptr);
    case 3:
        return file_get_type(self, nullptr);
    default:
        // It must be IndexError, since that is how iteration over a type without its own iterator
        // learns that the sequence has ended.
        return native::fail<PyObject *>(PyExc_IndexError,
                                        "index %zd out of range, consider using the properties instead", index);
    }
}

PyGetSetDef file_getset[] = {
    native::read_only<file_get_hashes>("hashes", "The file's hashes, as a HashStringList."),
    native::read_only<file_get_path>("path", "The path of the file in the archive."),
    native::read_only<file_get_size>("size", "The size of the file in bytes."),
    native::read_only<file_get_type>("type", "The kind of file: 'dsc', 'tar', 'diff' and so on."),
    native::end_of_getset,
};

PySequenceMethods file_as_sequence = {
    .sq_length = file_length,
    .sq_item = file_item,
};

}  // namespace

// The struct lies in the wrapper itself, not behind a pointer, so the size includes it and
// deallocation goes through CppDealloc rather than the pointer variant.
PyTypeObject PySourceRecords_Type = native::static_type({
    .tp_name = "apt_pkg.SourceRecords",
    .tp_basicsize = sizeof(OwnerWrapper<PkgSrcRecordsStruct>),
    .tp_dealloc = CppDealloc<PkgSrcRecordsStruct>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "SourceRecords()\n\nThe source packages of the configured source indexes, read one record\nat a time "
              "with lookup() and step().",
    .tp_methods = records_methods,
    .tp_getset = records_getset,
    .tp_new = records_new,
});

// Offers both the named attributes and the four-item sequence; both read the same stored File, as
// the sequence items call the attribute getters.
PyTypeObject PySourceRecordFiles_Type = native::static_type({
    .tp_name = "apt_pkg.SourceRecordFiles",
    .tp_basicsize = sizeof(OwnerWrapper<File>),
    .tp_dealloc = CppDealloc<File>,
    .tp_as_sequence = &file_as_sequence,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "SourceRecordFiles()\n\nOne file of a source package: its path, type, size and hashes.",
    .tp_getset = file_getset,
    .tp_new = file_new,
});
