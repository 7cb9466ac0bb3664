// apt_pkg.PackageRecords: the full stanza of a version's record, read again
// from the index file the cache was built from.
#include <apt-pkg/pkgrecords.h>

#include <langinfo.h>

#include "apt_pkg.h"
#include "native/compat/apt.h"

namespace {

using Parser = pkgRecords::Parser;

// The struct lives inside the wrapper, so the reference is good only as long as the wrapper holds
// its value. It pairs the library's reader with current_parser, the parser that the last lookup
// chose.
PkgRecordsStruct &records_of(PyObject *self) { return GetCpp<PkgRecordsStruct>(self); }

PyObject *records_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"cache", nullptr};
    PyObject *cache;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O!", kwlist, &PyCache_Type, &cache))
        return nullptr;
    return native::guarded([&] {
        // The library's reader opens a parser for each index file as it is constructed and reports
        // trouble on the error stack, not by throwing. HandleErrors therefore looks at the stack
        // once the object exists.
        return HandleErrors(
            reinterpret_cast<PyObject *>(WrapperNew<PkgRecordsStruct>(type, cache, *GetCpp<pkgCache *>(cache))));
    });
}

// The cache the records read: the one of the Cache they were made on. The
// collector's clear releases the reader with the Cache; NULL with an
// exception then.
pkgCache *cache_of(PyObject *self) {
    // The owner doubles as the sign of life: it is gone once the collector has cleared the object.
    // Methods ask for it before touching the reader, which was released at the same time.
    PyObject *owner = GetOwner<PkgRecordsStruct>(self);
    if (owner == nullptr) {
        PyErr_SetString(PyExc_ValueError, "apt_pkg.PackageRecords object has been released");
        return nullptr;
    }
    return GetCpp<pkgCache *>(owner);
}

// lookup((packagefile, index)): index is a version-file record's place in
// the cache's table, as Version.file_list gives it. Records lie anywhere in
// the mapped data, so the index is checked against the mapping's end, and
// the record must belong to the given file of this cache.
PyObject *records_lookup(PyObject *self, PyObject *args) {
    PyObject *file_object;
    long index;
    // The parentheses in the format unpack a nested tuple, so the method takes one argument, a
    // pair: lookup((file, 12)) and not lookup(file, 12). That lets an entry of Version.file_list
    // be passed as it is.
    if (!PyArg_ParseTuple(args, "(O!l)", &PyPackageFile_Type, &file_object, &index))
        return nullptr;
    pkgCache *cache = cache_of(self);
    if (cache == nullptr)
        return nullptr;
    return native::guarded([&]() -> PyObject * {
        pkgCache::PkgFileIterator &file = GetCpp<pkgCache::PkgFileIterator>(file_object);
        // This counts how many whole records would fit if the mapping held nothing else. Were the
        // mapping 1000 bytes and a record 16, slots would be 62: index 61 passes the bound and 62
        // raises IndexError.
        unsigned long long slots = native::compat::MappedSize(*cache) / sizeof(pkgCache::VerFile);
        // The negative test comes first, so the cast to unsigned only sees values of zero or more.
        // All these tests must precede the read of VerFileP[index] below. A file of another cache
        // is answered with IndexError too, like an index out of range.
        if (index < 0 || static_cast<unsigned long long>(index) >= slots || file.Cache() != cache || file.end()) {
            PyErr_SetNone(PyExc_IndexError);
            return nullptr;
        }
        auto link = cache->VerFileP[index].File;  // the conversion to an offset is not const
        // An index within the bound may still land on bytes of another kind of record or on a
        // version of another file. The stored link has to equal the position of the file given, or
        // the lookup is refused before the parser is moved.
        if (static_cast<uint32_t>(link) != file.Index()) {
            PyErr_SetNone(PyExc_IndexError);
            return nullptr;
        }
        pkgCache::VerFileIterator record(*cache, cache->VerFileP + index);
        // The parser belongs to the reader, which has one for each index file, so the stored
        // pointer stays good as long as the reader does. A later lookup in the same file moves
        // that same parser, and the attributes then read the new record.
        records_of(self).current_parser = &records_of(self).records.Lookup(record);
        // The answer is True whenever there is one; a refused lookup raises instead of giving
        // False.
        return HandleErrors(Py_NewRef(Py_True));
    });
}

// The parser the last lookup positioned; AttributeError with the given text
// before the first.
Parser *parser_or(PyObject *self, const char *what) {
    // The release check has to come first, because current_parser lies in the struct that is gone
    // after a clear.
    if (cache_of(self) == nullptr)
        return nullptr;
    Parser *parser = records_of(self).current_parser;
    // AttributeError makes hasattr() false and lets getattr() use its default before the first
    // lookup. The text is the bare name passed in.
    if (parser == nullptr)
        PyErr_SetString(PyExc_AttributeError, what);
    return parser;
}

// A str attribute of the current record.
template <std::string (Parser::*Field)(), const char *What>
PyObject *text_field(PyObject *self, void *) {
    Parser *parser = parser_or(self, What);
    if (parser == nullptr)
        return nullptr;
    return native::guarded([&] { return CppPyStringReplaced((parser->*Field)()); });
}

// Descriptions come in the locale's character set.
template <std::string (Parser::*Field)(std::string const &), const char *What>
PyObject *description(PyObject *self, void *) {
    Parser *parser = parser_or(self, What);
    if (parser == nullptr)
        return nullptr;
    return native::guarded([&] {
        std::string text = (parser->*Field)("");
        // The character set is asked for at each call, so it follows the process's current locale.
        // With "replace", bytes that do not decode become U+FFFD and reading a description does
        // not raise UnicodeDecodeError.
        return PyUnicode_Decode(text.data(), static_cast<Py_ssize_t>(text.size()), nl_langinfo(CODESET), "replace");
    });
}

// These are named arrays because a string literal cannot be a template argument, while the address
// of a static array can.
constexpr char kFileName[] = "FileName", kSourcePkg[] = "SourcePkg", kSourceVer[] = "SourceVer",
               kMaintainer[] = "Maintainer", kName[] = "Name", kHomepage[] = "Homepage", kShortDesc[] = "ShortDesc",
               kLongDesc[] = "LongDesc", kRecord[] = "Record", kHashes[] = "Hashes", kMD5Hash[] = "MD5Hash",
               kSHA1Hash[] = "SHA1Hash", kSHA256Hash[] = "SHA256Hash";

PyObject *records_get_filename(PyObject *self, void *) {
    Parser *parser = parser_or(self, kFileName);
    if (parser == nullptr)
        return nullptr;
    return native::guarded([&] { return CppPyPath(parser->FileName()); });
}

PyObject *records_get_record(PyObject *self, void *) {
    Parser *parser = parser_or(self, kRecord);
    if (parser == nullptr)
        return nullptr;
    return native::guarded([&] {
        const char *start, *stop;
        parser->GetRec(start, stop);
        // The parser gives the stanza as two pointers into its own buffer, not as a terminated
        // string, so the length is their difference. The text is copied into the str before the
        // parser can move. A null start gives an empty str.
        return start != nullptr ? CppPyStringReplaced(start, static_cast<size_t>(stop - start))
                                : CppPyStringReplaced("", 0);
    });
}

PyObject *records_get_hashes(PyObject *self, void *) {
    Parser *parser = parser_or(self, kHashes);
    if (parser == nullptr)
        return nullptr;
    return native::guarded([&] {
        // No owner is passed because Hashes() returns a list by value: the HashStringList object
        // stands alone and is unaffected by later lookups.
        return reinterpret_cast<PyObject *>(
            WrapperNew<HashStringList>(&PyHashStringList_Type, nullptr, parser->Hashes()));
    });
}

// One hash of the record's list; "" when the record has none of that kind,
// as indexing the record with a field it lacks gives.
template <const char *Type, const char *What>
PyObject *one_hash(PyObject *self, void *) {
    Parser *parser = parser_or(self, What);
    if (parser == nullptr)
        return nullptr;
    return native::guarded([&] {
        // The list is kept in a local variable because find() returns a pointer into it. The
        // library ignores case when comparing types, so "md5sum" finds an entry named MD5Sum.
        HashStringList hashes = parser->Hashes();
        const HashString *found = hashes.find(Type);
        return CppPyStringReplaced(found != nullptr ? found->HashValue() : std::string());
    });
}

constexpr char kMD5Sum[] = "md5sum", kSHA1[] = "sha1", kSHA256[] = "sha256";

// records[key] and key in records: the field of the current stanza.
Parser *field_parser(PyObject *self, PyObject *key, const char *&name) {
    Parser *parser = parser_or(self, "__contains__");
    if (parser == nullptr)
        return nullptr;
    if (!PyUnicode_Check(key)) {
        PyErr_SetString(PyExc_TypeError, "Argument must be str.");
        return nullptr;
    }
    // The UTF-8 text is stored inside the key object, so name is valid only while the caller holds
    // the key. A str with lone surrogates cannot be encoded and gives NULL with an exception.
    name = PyUnicode_AsUTF8(key);
    return name != nullptr ? parser : nullptr;
}

PyObject *records_subscript(PyObject *self, PyObject *key) {
    const char *name;
    Parser *parser = field_parser(self, key, name);
    if (parser == nullptr)
        return nullptr;
    // A field the stanza lacks gives an empty str, not KeyError, so a caller has to test with "in"
    // or compare with "".
    return native::guarded([&] { return CppPyStringReplaced(parser->RecordField(name)); });
}

int records_contains(PyObject *self, PyObject *key) {
    const char *name;
    Parser *parser = field_parser(self, key, name);
    if (parser == nullptr)
        return -1;
    // A field counts as present only when its value is not empty, so "in" agrees with what
    // records[key] returns.
    return native::guarded([&] { return parser->RecordField(name).empty() ? 0 : 1; });
}

PyMethodDef records_methods[] = {
    native::varargs<records_lookup>("lookup",
        "lookup((packagefile: apt_pkg.PackageFile, index: int)) -> bool\n\nMove to the record of a version in a "
        "package file: one entry of\nVersion.file_list. IndexError when the index is no record of that\nfile."),
    native::end_of_methods,
};

PyGetSetDef records_getset[] = {
    native::read_only<records_get_filename>("filename", "The archive's path in the repository."),
    native::read_only<text_field<&Parser::SourcePkg, kSourcePkg>>("source_pkg", "The source package's name."),
    native::read_only<text_field<&Parser::SourceVer, kSourceVer>>("source_ver", "The source package's version."),
    native::read_only<text_field<&Parser::Maintainer, kMaintainer>>("maintainer", "The maintainer."),
    native::read_only<text_field<&Parser::Name, kName>>("name", "The package's name."),
    native::read_only<text_field<&Parser::Homepage, kHomepage>>("homepage", "The project's home page."),
    native::read_only<description<&Parser::ShortDesc, kShortDesc>>("short_desc",
        "The first line of the description."),
    native::read_only<description<&Parser::LongDesc, kLongDesc>>("long_desc", "The whole description."),
    native::read_only<records_get_record>("record", "The stanza as the index file has it."),
    native::read_only<records_get_hashes>("hashes", "The archive's hashes, as a HashStringList."),
    native::read_only<one_hash<kMD5Sum, kMD5Hash>>("md5_hash", "The archive's MD5 sum, '' when none is given."),
    native::read_only<one_hash<kSHA1, kSHA1Hash>>("sha1_hash", "The archive's SHA-1 sum, '' when none is given."),
    native::read_only<one_hash<kSHA256, kSHA256Hash>>("sha256_hash",
        "The archive's SHA-256 sum, '' when none is given."),
    native::end_of_getset,
};

// The null entries leave out len() and item assignment: the object has no length and its fields
// are read-only. Membership needs the sequence slot below, since without it Python would try to
// iterate over the object.
PyMappingMethods records_as_mapping = {nullptr, records_subscript, nullptr};
PySequenceMethods records_as_sequence = {
    .sq_contains = records_contains,
};

}  // namespace

// Unlike a type that holds a pointer, this one stores the struct by value, so it uses CppDealloc
// and a basic size that includes the whole struct.
PyTypeObject PyPackageRecords_Type = native::static_type({
    .tp_name = "apt_pkg.PackageRecords",
    .tp_basicsize = sizeof(OwnerWrapper<PkgRecordsStruct>),
    .tp_dealloc = CppDealloc<PkgRecordsStruct>,
    .tp_as_sequence = &records_as_sequence,
    .tp_as_mapping = &records_as_mapping,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "PackageRecords(cache: apt_pkg.Cache)\n\nThe full records of the cache's versions, read from their "
              "index\nfiles: lookup() moves to one, the attributes and records[field]\nread it.",
    .tp_traverse = CppTraverse<PkgRecordsStruct>,
    .tp_clear = CppClear<PkgRecordsStruct>,
    .tp_methods = records_methods,
    .tp_getset = records_getset,
    .tp_new = records_new,
});
