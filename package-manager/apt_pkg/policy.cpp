// apt_pkg.Policy: priorities, pins and candidate selection, either the
// policy a cache file's dependency cache decides with or one of its own.
#include <apt-pkg/policy.h>
#include <apt-pkg/versionmatch.h>

#include <cstring>

#include "apt_pkg.h"

namespace {

using PkgIter = pkgCache::PkgIterator;
using VerIter = pkgCache::VerIterator;
using FileIter = pkgCache::PkgFileIterator;

// The cache a policy was made on is a protected member; a derived class may
// name it through a member pointer.
struct PolicyCache : pkgPolicy {
    // No PolicyCache object is ever made. Naming the member through the derived class satisfies
    // the access check, yet the resulting pointer has the type of a pkgPolicy member, so it
    // applies to a plain pkgPolicy.
    static pkgCache *of(const pkgPolicy &policy) { return policy.*(&PolicyCache::Cache); }
};

// Callers return NULL at once when this gives null and set no exception themselves, so they rely
// on HeldPointer to have raised one.
pkgPolicy *policy_of(PyObject *self) { return HeldPointer<pkgPolicy>(self); }

// The policy's tables are indexed by the IDs of its own cache's packages,
// versions and files.
template <class Iter>
bool same_cache(pkgPolicy &policy, const Iter &iter) {
    // A foreign iterator would carry an ID that means another package, version or file here, or
    // lies past the end of the table. Callers return NULL on false without raising, so SameCache
    // has to leave the exception pending.
    return SameCache(PolicyCache::of(policy), iter.Cache());
}

PyObject *policy_new(PyTypeObject *, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"cache", nullptr};
    PyObject *cache;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O", kwlist, &cache))
        return nullptr;
    // The format is a plain "O", so the type is tested here with its own message. The test has to
    // precede GetCpp, which reads the object's memory as a Cache wrapper.
    if (!PyObject_TypeCheck(cache, &PyCache_Type))
        return native::fail<PyObject *>(PyExc_TypeError, "`cache` must be a apt_pkg.Cache().");
    return native::guarded([&] {
        pkgCache *owner = GetCpp<pkgCache *>(cache);
        // The Cache object is passed as the wrapper's owner because the policy keeps using the
        // pkgCache it was built on. The policy is created inside the lambda, so a C++ exception
        // from its constructor stays within guarded.
        return WrapperNewPtr<pkgPolicy>(&PyPolicy_Type, cache, [owner] { return new pkgPolicy(owner); });
    });
}

PyObject *policy_get_priority(PyObject *self, PyObject *object) {
    pkgPolicy *policy = policy_of(self);
    if (policy == nullptr)
        return nullptr;
    return native::guarded([&]() -> PyObject * {
        if (PyObject_TypeCheck(object, &PyVersion_Type)) {
            VerIter &ver = GetCpp<VerIter>(object);
            if (!same_cache(*policy, ver))
                return nullptr;
            // The second argument makes the package files count: a version without a pin of its
            // own takes the highest priority among the files that list it. A version found in
            // files of priority 100 and 500 answers 500.
            return PyLong_FromLong(policy->GetPriority(ver, true));
        }
        if (PyObject_TypeCheck(object, &PyPackageFile_Type)) {
            FileIter &file = GetCpp<FileIter>(object);
            if (!same_cache(*policy, file))
                return nullptr;
            // A file's priority is a single table entry, with no versions involved.
            return PyLong_FromLong(policy->GetPriority(file));
        }
        return native::fail<PyObject *>(PyExc_TypeError, "Argument must be of Version or PackageFile.");
    });
}

PyObject *policy_set_priority(PyObject *self, PyObject *args) {
    PyObject *which;
    short priority;
    // The "h" format checks the range of a C short, -32768 to 32767. A priority of 40000 therefore
    // raises OverflowError here, before the policy is touched, instead of wrapping to a negative
    // pin.
    if (!PyArg_ParseTuple(args, "Oh", &which, &priority))
        return nullptr;
    pkgPolicy *policy = policy_of(self);
    if (policy == nullptr)
        return nullptr;
    return native::guarded([&]() -> PyObject * {
        if (PyObject_TypeCheck(which, &PyVersion_Type)) {
            VerIter &ver = GetCpp<VerIter>(which);
            if (!same_cache(*policy, ver))
                return nullptr;
            policy->SetPriority(ver, priority);
        } else if (PyObject_TypeCheck(which, &PyPackageFile_Type)) {
            FileIter &file = GetCpp<FileIter>(which);
            if (!same_cache(*policy, file))
                return nullptr;
            policy->SetPriority(file, priority);
        } else {
            return native::fail<PyObject *>(PyExc_TypeError, "Argument must be of Version or PackageFile.");
        }
        // Both branches end here, so an error the library stacked while storing the priority is
        // looked at before None is returned.
        return HandleErrors(Py_NewRef(Py_None));
    });
}

PyObject *policy_get_candidate_ver(PyObject *self, PyObject *package) {
    if (!PyObject_TypeCheck(package, &PyPackage_Type))
        return native::fail<PyObject *>(PyExc_TypeError, "Argument must be of Package().");
    pkgPolicy *policy = policy_of(self);
    if (policy == nullptr)
        return nullptr;
    PkgIter &pkg = GetCpp<PkgIter>(package);
    // The candidate is looked up by the package's ID, so the cache must be compared first. This
    // returns outside guarded, with the exception SameCache set.
    if (!same_cache(*policy, pkg))
        return nullptr;
    return native::guarded([&]() -> PyObject * {
        VerIter candidate = policy->GetCandidateVer(pkg);
        // An end iterator is the library's way of saying that no version qualifies. It has to be
        // tested before wrapping, since a Version object around it would have no record to read.
        if (candidate.end())
            return HandleErrors(Py_NewRef(Py_None));
        // The Package object becomes the owner of the new Version, which ties the version to the
        // package and, through it, to the cache its iterator points into.
        return HandleErrors(PyVersion_FromCpp(candidate, true, package));
    });
}

// read_pinfile and read_pindir answer with the reader's result alone; what
// it pushed on the error stack goes with it instead of surfacing as the
// error of a later, unrelated call.
template <bool (*Read)(pkgPolicy &, std::string)>
PyObject *read_pins(PyObject *self, PyObject *args) {
    PyRook_Filename path;
    if (!PyArg_ParseTuple(args, "O&", PyRook_Filename::Converter, &path))
        return nullptr;
    pkgPolicy *policy = policy_of(self);
    if (policy == nullptr)
        return nullptr;
    return native::guarded([&] {
        // The scope has to be opened before Read runs and stay open until the result is built. A
        // file that cannot be parsed thus gives False without an exception, and HandleErrors is
        // deliberately not called on this path.
        ErrorStackScope own_messages;
        return PyBool_FromLong(Read(*policy, path.c_path));
    });
}

// Each word is listed capitalised and in lower case because the comparison is exact: "Release" and
// "release" match, "RELEASE" does not.
const struct {
    const char *name;
    pkgVersionMatch::MatchType type;
} match_types[] = {
    {"Version", pkgVersionMatch::Version}, {"version", pkgVersionMatch::Version},
    {"Release", pkgVersionMatch::Release}, {"release", pkgVersionMatch::Release},
    {"Origin", pkgVersionMatch::Origin},   {"origin", pkgVersionMatch::Origin},
};

// Any other word pins nothing: libapt-pkg's match type None.
pkgVersionMatch::MatchType match_type(const char *type) {
    for (const auto &known : match_types)
        if (std::strcmp(type, known.name) == 0)
            return known.type;
    return pkgVersionMatch::None;
}

PyObject *policy_create_pin(PyObject *self, PyObject *args) {
    const char *type, *pkg, *data;
    short priority;
    // The three "s" arguments must be str without embedded null characters; None raises TypeError.
    // The pointers belong to the argument objects, which outlive the call.
    if (!PyArg_ParseTuple(args, "sssh", &type, &pkg, &data, &priority))
        return nullptr;
    pkgPolicy *policy = policy_of(self);
    if (policy == nullptr)
        return nullptr;
    return native::guarded([&] {
        // An unknown type word is not rejected: it reaches the library as None. With an empty pkg
        // the pin goes to the library's general list, which InitDefaults applies to package files,
        // so such a release pin shows in file priorities once init_defaults() has run.
        policy->CreatePin(match_type(type), pkg, data, priority);
        return HandleErrors(Py_NewRef(Py_None));
    });
}

PyObject *policy_init_defaults(PyObject *self, PyObject *) {
    pkgPolicy *policy = policy_of(self);
    if (policy == nullptr)
        return nullptr;
    return native::guarded([&] {
        // This recomputes the priority of every package file, so values given earlier through
        // set_priority() for a file are replaced. Call it after the general pins are in place and
        // before setting single files by hand.
        policy->InitDefaults();
        return HandleErrors(Py_NewRef(Py_None));
    });
}

// The handlers are template arguments, so each entry's calling convention (one argument, a tuple,
// none) must fit the function's use of its second parameter. Python reads the table up to the
// closing entry, which must stay last.
PyMethodDef policy_methods[] = {
    native::onearg<policy_get_priority>("get_priority",
        "get_priority(package: Union[apt_pkg.Version, apt_pkg.PackageFile]) -> int\n\nReturn the priority of the "
        "version (taking its package files into\naccount) or of the package file."),
    native::varargs<policy_set_priority>("set_priority",
        "set_priority(which: Union[apt_pkg.Version, apt_pkg.PackageFile], priority: int)\n\nSet the priority of "
        "the version or package file."),
    native::onearg<policy_get_candidate_ver>("get_candidate_ver",
        "get_candidate_ver(package: apt_pkg.Package) -> apt_pkg.Version\n\nReturn the version the policy chooses "
        "for the package, or None."),
    native::varargs<read_pins<ReadPinFile>>("read_pinfile",
        "read_pinfile(filename: str) -> bool\n\nRead the pins of a preferences file into this policy."),
    native::varargs<read_pins<ReadPinDir>>("read_pindir",
        "read_pindir(dirname: str) -> bool\n\nRead the pins of every preferences file of the directory into\nthis "
        "policy."),
    native::varargs<policy_create_pin>("create_pin",
        "create_pin(type: str, pkg: str, data: str, priority: int)\n\nPin the versions of pkg (every package "
        "when empty) that match data:\nby version, release or origin as type ('Version', 'Release',\n'Origin') "
        "says."),
    native::noargs<policy_init_defaults>("init_defaults",
        "init_defaults()\n\nGive each package file its default priority again, taking the\nrelease pins into "
        "account."),
    native::end_of_methods,
};

}  // namespace

// Delete and Owner pass through unchanged, so the caller decides whether the wrapper frees the
// policy and which object it keeps alive.
PyObject *PyPolicy_FromCpp(pkgPolicy *const &obj, bool Delete, PyObject *Owner) {
    return CppFromValue<pkgPolicy *>(&PyPolicy_Type, obj, Delete, Owner);
}

// The size, deallocator, traverse and clear entries must name the same held type, pkgPolicy *,
// because each works on the same OwnerWrapper layout. The garbage collection flag requires the
// traverse function.
PyTypeObject PyPolicy_Type = native::static_type({
    .tp_name = "apt_pkg.Policy",
    .tp_basicsize = sizeof(OwnerWrapper<pkgPolicy *>),
    .tp_dealloc = CppDeallocPtr<pkgPolicy *>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "Policy(cache: apt_pkg.Cache)\n\nPriorities of versions and package files, pins, and the choice of\n"
              "each package's candidate. Policy(cache) makes a policy of its own,\n"
              "without the configured preferences; Cache.policy and DepCache.policy\n"
              "are the one the dependency cache decides with.",
    .tp_traverse = CppTraverse<pkgPolicy *>,
    .tp_clear = CppClear<pkgPolicy *>,
    .tp_methods = policy_methods,
    .tp_new = policy_new,
});
