// The floors of the apt benchmark's walks: libapt-pkg's own loops making the
// Python objects apt_pkg must hand out for the same reads, and nothing else
// (no attribute look-ups, no interpreter loop). Loaded with ctypes.PyDLL into
// the process that runs apt_pkg, so each is called with the interpreter lock
// held; each returns what its Python side counts, or -1 with the error set.
//
// The objects are of the wrappers' own records and sizes (generic.h), tracked
// by the collector as apt_pkg's are, and each holds a reference to its owner.
#include <Python.h>

#include <apt-pkg/cachefile.h>
#include <apt-pkg/error.h>
#include <apt-pkg/fileutl.h>
#include <apt-pkg/pkgcache.h>
#include <apt-pkg/tagfile.h>

#include <cstring>
#include <iterator>
#include <new>
#include <vector>

#include "generic.h"
#include "native/type.h"

#define FLOOR_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using native::PyRef;
using PkgIter = pkgCache::PkgIterator;
using VerIter = pkgCache::VerIterator;
using DepIter = pkgCache::DepIterator;

template <class T>
int floor_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(reinterpret_cast<OwnerWrapper<T> *>(self)->owner);
    return 0;
}

template <class T>
void floor_dealloc(PyObject *self) {
    auto *w = reinterpret_cast<OwnerWrapper<T> *>(self);
    PyObject_GC_UnTrack(self);
    w->wrapped_value.~T();
    Py_CLEAR(w->owner);
    Py_TYPE(self)->tp_free(self);
}

// A collector-tracked type of the record OwnerWrapper<T>, or Record which
// extends it.
template <class T, class Record = OwnerWrapper<T>>
constexpr PyTypeObject floor_type(const char *name) {
    return native::static_type({
        .tp_name = name,
        .tp_basicsize = sizeof(Record),
        .tp_dealloc = floor_dealloc<T>,
        .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
        .tp_traverse = floor_traverse<T>,
    });
}

PyTypeObject package_type = floor_type<PkgIter>("apt_floor.Package");
PyTypeObject version_type = floor_type<VerIter>("apt_floor.Version");
PyTypeObject dependency_type = floor_type<DepIter>("apt_floor.Dependency");

bool ready(PyTypeObject *type) { return (type->tp_flags & Py_TPFLAGS_READY) != 0 || PyType_Ready(type) == 0; }

// A new wrapper of value, as Py<Name>_FromCpp makes it.
template <class T>
PyObject *wrap(PyTypeObject *type, const T &value, PyObject *owner) {
    auto *w = reinterpret_cast<OwnerWrapper<T> *>(type->tp_alloc(type, 0));
    if (w == nullptr)
        return nullptr;
    new (&w->wrapped_value) T(value);
    w->owner = Py_NewRef(owner);
    return reinterpret_cast<PyObject *>(w);
}

PyObject *text(const char *value) {
    if (value == nullptr)
        value = "";
    return PyUnicode_DecodeUTF8(value, static_cast<Py_ssize_t>(strlen(value)), "replace");
}

// Each package's name made once, interned, by package ID: the names of one
// cache, kept from walk to walk.
struct Names {
    const pkgCache *cache = nullptr;
    std::vector<PyObject *> by_id;

    PyObject *of(const PkgIter &pkg) {
        if (cache != pkg.Cache()) {
            for (PyObject *name : by_id)
                Py_XDECREF(name);
            by_id.assign(pkg.Cache()->HeaderP->PackageCount, nullptr);
            cache = pkg.Cache();
        }
        PyObject *&name = by_id[pkg->ID];
        if (name == nullptr) {
            name = text(pkg.Name());
            if (name == nullptr)
                return nullptr;
            PyUnicode_InternInPlace(&name);
        }
        return Py_NewRef(name);
    }
};

Names names;

const char *const dep_type_names[] = {"",          "Depends",  "PreDepends", "Suggests", "Recommends",
                                      "Conflicts", "Replaces", "Obsoletes",  "Breaks",   "Enhances"};

// Version.depends_list: {type name: [[Dependency, ...], ...]}.
PyObject *depends_dict(const VerIter &ver, PyObject *owner, PyObject *const *type_names) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict)
        return nullptr;
    PyObject *entry = nullptr;
    int last_type = -1;
    for (DepIter dep = ver.DependsList(); !dep.end();) {
        DepIter start, end;
        dep.GlobOr(start, end);
        int type = start->Type;
        if (type != last_type) {
            PyObject *key = type_names[type < 10 ? type : 0];
            entry = PyDict_GetItemWithError(dict.get(), key);
            if (entry == nullptr) {
                if (PyErr_Occurred())
                    return nullptr;
                PyRef fresh = PyRef::steal(PyList_New(0));
                if (!fresh || PyDict_SetItem(dict.get(), key, fresh.get()) < 0)
                    return nullptr;
                entry = fresh.get();
            }
            last_type = type;
        }
        PyRef group = PyRef::steal(PyList_New(0));
        if (!group)
            return nullptr;
        for (;; ++start) {
            PyRef item = PyRef::steal(wrap(&dependency_type, start, owner));
            if (!item || PyList_Append(group.get(), item.get()) < 0)
                return nullptr;
            if (start == end)
                break;
        }
        if (PyList_Append(entry, group.get()) < 0)
            return nullptr;
    }
    return dict.release();
}

// Reads every dependency object of the dict as the walk does: its target
// package and that package's name. The dependencies read, or -1.
long read_targets(PyObject *dict, PyObject *owner) {
    long count = 0;
    Py_ssize_t position = 0;
    PyObject *key, *groups;
    while (PyDict_Next(dict, &position, &key, &groups)) {
        for (Py_ssize_t g = 0; g < PyList_GET_SIZE(groups); ++g) {
            PyObject *group = PyList_GET_ITEM(groups, g);
            for (Py_ssize_t d = 0; d < PyList_GET_SIZE(group); ++d) {
                DepIter &dep = GetCpp<DepIter>(PyList_GET_ITEM(group, d));
                PyRef target = PyRef::steal(wrap(&package_type, dep.TargetPkg(), owner));
                if (!target)
                    return -1;
                PyRef name = PyRef::steal(names.of(GetCpp<PkgIter>(target.get())));
                if (!name)
                    return -1;
                ++count;
            }
        }
    }
    return count;
}

}  // namespace

// The floor of bench_apt.py's walk: per package a Package and its name, its
// version list of Version objects; per version its version string and its
// depends_list dict of or-group lists of Dependency objects; per dependency
// its target Package and that package's name. owner is what every object
// holds (the apt_pkg.Cache). The dependencies read.
FLOOR_EXPORT long apt_floor_walk(pkgCacheFile *file, PyObject *owner) {
    if (!ready(&package_type) || !ready(&version_type) || !ready(&dependency_type))
        return -1;
    static PyObject *type_names[std::size(dep_type_names)];
    for (size_t i = 0; i < std::size(dep_type_names); ++i) {
        if (type_names[i] == nullptr && (type_names[i] = PyUnicode_InternFromString(dep_type_names[i])) == nullptr)
            return -1;
    }
    pkgCache &cache = *file->GetPkgCache();
    long dependencies = 0;
    for (PkgIter pkg = cache.PkgBegin(); !pkg.end(); ++pkg) {
        PyRef package = PyRef::steal(wrap(&package_type, pkg, owner));
        if (!package)
            return -1;
        PyRef name = PyRef::steal(names.of(pkg));
        if (!name)
            return -1;
        PyRef versions = PyRef::steal(PyList_New(0));
        if (!versions)
            return -1;
        for (VerIter ver = pkg.VersionList(); !ver.end(); ++ver) {
            PyRef version = PyRef::steal(wrap(&version_type, ver, owner));
            if (!version || PyList_Append(versions.get(), version.get()) < 0)
                return -1;
        }
        for (Py_ssize_t v = 0; v < PyList_GET_SIZE(versions.get()); ++v) {
            VerIter &ver = GetCpp<VerIter>(PyList_GET_ITEM(versions.get(), v));
            PyRef ver_str = PyRef::steal(text(ver.VerStr()));
            if (!ver_str)
                return -1;
            PyRef dict = PyRef::steal(depends_dict(ver, owner, type_names));
            if (!dict)
                return -1;
            long read = read_targets(dict.get(), owner);
            if (read < 0)
                return -1;
            dependencies += read;
        }
    }
    return dependencies;
}

namespace {

// The record of apt_pkg.TagSection: the section, its own copy of its text,
// the bytes flag and the encoding.
struct SectionRecord : OwnerWrapper<pkgTagSection> {
    char *data;
    bool bytes;
    PyObject *encoding;
};

void section_dealloc(PyObject *self) {
    auto *r = reinterpret_cast<SectionRecord *>(self);
    delete[] r->data;
    floor_dealloc<pkgTagSection>(self);
}

PyTypeObject section_type = [] {
    PyTypeObject type = floor_type<pkgTagSection, SectionRecord>("apt_floor.TagSection");
    type.tp_dealloc = section_dealloc;
    return type;
}();

}  // namespace

// The floor of iterating a TagFile over path: per section a section object
// (owner what each holds, the TagFile) that the loop steps into and counts
// the fields of. With owning, each section then owns a copy of its text and
// is scanned over it, as each section iteration hands out does. The fields.
FLOOR_EXPORT long apt_floor_tags(const char *path, PyObject *owner, int owning) {
    if (!ready(&section_type))
        return -1;
    FileFd fd(path, FileFd::ReadOnly, FileFd::Extension);
    if (!fd.IsOpen()) {
        _error->Discard();
        PyErr_SetString(PyExc_OSError, "cannot open the tag file");
        return -1;
    }
    pkgTagFile file(&fd, 65536);
    long fields = 0;
    for (;;) {
        auto *r = reinterpret_cast<SectionRecord *>(section_type.tp_alloc(&section_type, 0));
        if (r == nullptr)
            return -1;
        new (&r->wrapped_value) pkgTagSection();
        r->owner = Py_NewRef(owner);
        PyRef section = PyRef::steal(reinterpret_cast<PyObject *>(r));
        if (!file.Step(r->wrapped_value))
            break;
        if (owning) {
            const char *start, *stop;
            r->wrapped_value.GetSection(start, stop);
            size_t length = static_cast<size_t>(stop - start);
            r->data = new char[length + 2];
            memcpy(r->data, start, length);
            r->data[length] = '\n';
            r->data[length + 1] = '\0';
            if (!r->wrapped_value.Scan(r->data, static_cast<unsigned long>(length) + 2, true)) {
                PyErr_SetString(PyExc_ValueError, "a section the library cannot read again");
                return -1;
            }
        }
        fields += r->wrapped_value.Count();
    }
    if (_error->PendingError()) {
        _error->Discard();
        PyErr_SetString(PyExc_OSError, "cannot read the tag file");
        return -1;
    }
    return fields;
}
