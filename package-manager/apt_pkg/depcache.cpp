// apt_pkg.DepCache: the decision state of a cache file's dependency cache,
// shared by every DepCache made from one Cache.
#include <apt-pkg/algorithms.h>
#include <apt-pkg/depcache.h>
#include <apt-pkg/policy.h>
#include <apt-pkg/upgrade.h>

#include <optional>

#include <list>
#include <memory>
#include <utility>

#include "apt_pkg.h"
#include "native/gil.h"
#include "phasing.h"
#include "progress.h"

bool SameCache(const pkgCache *expected, const pkgCache *given) {
    if (expected == given)
        return true;
    PyErr_SetString(PyRookCacheMismatchError,
                    "Object of different cache passed as argument to apt_pkg.DepCache method");
    return false;
}

pkgCacheFile *CacheFileOf(PyObject *cache) {
    PyObject *owner = GetOwner<pkgCache *>(cache);
    if (owner == nullptr || !PyObject_TypeCheck(owner, &PyCacheFile_Type) || GetCpp<pkgCacheFile *>(owner) == nullptr) {
        PyErr_SetString(PyExc_ValueError, "the Cache object has no cache file");
        return nullptr;
    }
    return GetCpp<pkgCacheFile *>(owner);
}

namespace {

using PkgIter = pkgCache::PkgIterator;
using VerIter = pkgCache::VerIterator;
using State = pkgDepCache::StateCache;

// The arguments of a method whose first is a Package of the dependency
// cache's own cache: format starts with "O!" for it, the rest are parsed
// into the given addresses. Gives the dependency cache, the package object
// and its iterator; false with an exception otherwise.
struct PackageArg {
    pkgDepCache *cache;
    PyObject *object;
    PkgIter pkg;
};

template <class... Rest>
bool package_arg(PyObject *self, PyObject *args, const char *format, PackageArg &arg, Rest... rest) {
    if (!PyArg_ParseTuple(args, format, &PyPackage_Type, &arg.object, rest...))
        return false;
    arg.cache = HeldPointer<pkgDepCache>(self);
    if (arg.cache == nullptr)
        return false;
    arg.pkg = GetCpp<PkgIter>(arg.object);
    return SameCache(&arg.cache->GetCache(), arg.pkg.Cache());
}

PyObject *depcache_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"cache", nullptr};
    PyObject *cache;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O!", kwlist, &PyCache_Type, &cache))
        return nullptr;
    return native::guarded([&]() -> PyObject * {
        pkgCacheFile *file = CacheFileOf(cache);
        if (file == nullptr)
            return nullptr;
        pkgDepCache *depcache = file->GetDepCache();
        if (depcache == nullptr)
            return HandleErrors(nullptr);
        auto *w = WrapperNew<pkgDepCache *>(type, cache, depcache);
        if (w == nullptr)
            return nullptr;
        w->no_delete = true;
        return HandleErrors(reinterpret_cast<PyObject *>(w));
    });
}

namespace {

// The state tables pkgDepCache keeps to itself, reached through a class of
// ours derived from it (never made: it only names the protected members).
struct StateTables : pkgDepCache {
    static StateCache *&packages(pkgDepCache &cache) { return cache.*&StateTables::PkgState; }
    static unsigned char *&dependencies(pkgDepCache &cache) { return cache.*&StateTables::DepState; }
};

// pkgDepCache::Init frees its package and dependency state tables before it
// allocates their replacements, and sweeps the tables for unused packages
// as its action group ends. When one of those allocations fails, it sweeps
// freed memory, writing into whatever the allocator handed it on to, and
// the cache keeps the freed tables to read and free again. So the tables to
// fall back on are allocated first, and Init runs inside an action group of
// ours, which keeps its own from sweeping: a failed Init leaves the spare
// tables (every package kept at its installed version, no other state; a
// later init() computes it), and our group's sweep runs over them. A
// replacement Init had made before failing is lost: a leak, only on that
// failure.
void init_states(pkgDepCache &cache, OpProgress *progress) {
    pkgCache &records = cache.GetCache();
    unsigned long package_count = records.HeaderP->PackageCount;
    std::unique_ptr<pkgDepCache::StateCache[]> packages(new pkgDepCache::StateCache[package_count]());
    std::unique_ptr<unsigned char[]> dependencies(new unsigned char[records.HeaderP->DependsCount]());
    for (pkgCache::PkgIterator pkg = records.PkgBegin(); !pkg.end(); ++pkg) {
        pkgDepCache::StateCache &state = packages[pkg->ID];
        state.Mode = pkgDepCache::ModeKeep;
        state.InstallVer = pkg.CurrentVer();
    }
    pkgDepCache::ActionGroup group(cache);
    try {
        cache.Init(progress);
    } catch (...) {
        StateTables::packages(cache) = packages.release();
        StateTables::dependencies(cache) = dependencies.release();
        throw;
    }
}

}  // namespace

PyObject *depcache_init(PyObject *self, PyObject *args) {
    PyObject *progress = nullptr;
    if (!PyArg_ParseTuple(args, "|O", &progress))
        return nullptr;
    pkgDepCache *cache = HeldPointer<pkgDepCache>(self);
    if (cache == nullptr)
        return nullptr;
    return native::guarded([&] {
        std::optional<PyOpProgress> adaptor;
        if (progress != nullptr)
            adaptor.emplace(progress);
        init_states(*cache, adaptor ? &*adaptor : nullptr);
        pkgApplyStatus(*cache);
        return ProgressResult(Py_NewRef(Py_None), {adaptor ? &*adaptor : nullptr});
    });
}

// The methods that take one package and change or read its state.
template <auto Action>
PyObject *on_package(PyObject *self, PyObject *args) {
    PackageArg arg;
    if (!package_arg(self, args, "O!", arg))
        return nullptr;
    return native::guarded([&] { return HandleErrors(Action(*arg.cache, arg.pkg)); });
}

// The state queries: a test of the package's state record.
template <bool (*Test)(const State &)>
PyObject *state_query(PyObject *self, PyObject *args) {
    return on_package<[](pkgDepCache &cache, const PkgIter &pkg) {
        return PyBool_FromLong(Test(cache[pkg]));
    }>(self, args);
}

bool upgradable(const State &s) { return s.Status >= 1 && s.CandidateVer != nullptr; }
bool now_broken(const State &s) { return (s.DepState & pkgDepCache::DepNowMin) == 0; }
bool inst_broken(const State &s) { return (s.DepState & pkgDepCache::DepInstMin) == 0; }
bool garbage(const State &s) { return s.Garbage; }
bool auto_installed(const State &s) { return (s.Flags & pkgCache::Flag::Auto) != 0; }
bool new_install(const State &s) { return s.Status == 2 && s.Mode == pkgDepCache::ModeInstall; }
bool upgrade(const State &s) { return s.Status > 0 && s.Mode == pkgDepCache::ModeInstall; }
bool downgrade(const State &s) { return s.Status < 0 && s.Mode == pkgDepCache::ModeInstall; }
bool delete_(const State &s) { return s.Mode == pkgDepCache::ModeDelete; }
bool keep(const State &s) { return s.Mode == pkgDepCache::ModeKeep; }
// SetReInstall leaves an installed package in keep mode with the reinstall
// bit: a reinstall is any package not marked for removal that has the bit.
bool reinstall(const State &s) {
    return s.Mode != pkgDepCache::ModeDelete && (s.iFlags & pkgDepCache::ReInstall) != 0;
}

PyObject *candidate_of(PyObject *package, const VerIter &candidate) {
    if (candidate.end())
        Py_RETURN_NONE;
    return PyVersion_FromCpp(candidate, true, package);
}

PyObject *depcache_get_candidate_ver(PyObject *self, PyObject *args) {
    PackageArg arg;
    if (!package_arg(self, args, "O!", arg))
        return nullptr;
    return native::guarded(
        [&] { return candidate_of(arg.object, (*arg.cache)[arg.pkg].CandidateVerIter(*arg.cache)); });
}

PyObject *depcache_set_candidate_ver(PyObject *self, PyObject *args) {
    PackageArg arg;
    PyObject *version;
    if (!package_arg(self, args, "O!O!", arg, &PyVersion_Type, &version))
        return nullptr;
    VerIter &ver = GetCpp<VerIter>(version);
    if (ver.Cache() == nullptr || ver.end())
        return HandleErrors(Py_NewRef(Py_False));
    if (!SameCache(arg.pkg.Cache(), ver.Cache()))
        return nullptr;
    if (ver.ParentPkg() != arg.pkg)
        return native::fail<PyObject *>(PyExc_ValueError, "Version does not belong to package");
    return native::guarded([&] {
        arg.cache->SetCandidateVersion(ver);
        return HandleErrors(Py_NewRef(Py_True));
    });
}

PyObject *depcache_set_candidate_release(PyObject *self, PyObject *args) {
    PyObject *package, *version;
    const char *release;
    if (!PyArg_ParseTuple(args, "O!O!s", &PyPackage_Type, &package, &PyVersion_Type, &version, &release))
        return nullptr;
    pkgDepCache *cache = HeldPointer<pkgDepCache>(self);
    if (cache == nullptr)
        return nullptr;
    VerIter &ver = GetCpp<VerIter>(version);
    if (ver.Cache() == nullptr || ver.end())
        return HandleErrors(Py_NewRef(Py_False));
    if (!SameCache(&cache->GetCache(), ver.Cache()))
        return nullptr;
    return native::guarded([&] {
        std::list<std::pair<VerIter, VerIter>> changed;
        return HandleErrors(PyBool_FromLong(cache->SetCandidateRelease(ver, release, changed)));
    });
}

// The solver calls run with the interpreter lock released; what they
// report is translated once it is taken back.
template <class Call>
PyObject *solver_call(PyObject *self, Call call) {
    pkgDepCache *cache = HeldPointer<pkgDepCache>(self);
    if (cache == nullptr)
        return nullptr;
    return native::guarded([&] {
        bool done;
        {
            native::GilRelease unlocked;
            done = call(*cache);
        }
        return HandleErrors(PyBool_FromLong(done));
    });
}

PyObject *depcache_upgrade(PyObject *self, PyObject *args) {
    char dist_upgrade = 0;
    if (!PyArg_ParseTuple(args, "|b", &dist_upgrade))
        return nullptr;
    int mode = dist_upgrade ? APT::Upgrade::ALLOW_EVERYTHING
                            : APT::Upgrade::FORBID_REMOVE_PACKAGES | APT::Upgrade::FORBID_INSTALL_NEW_PACKAGES;
    return solver_call(self, [mode](pkgDepCache &cache) { return APT::Upgrade::Upgrade(cache, mode, nullptr); });
}

PyObject *depcache_minimize_upgrade(PyObject *self, PyObject *args) {
    if (!PyArg_ParseTuple(args, ""))
        return nullptr;
    return solver_call(self, [](pkgDepCache &cache) { return pkgMinimizeUpgrade(cache); });
}

PyObject *depcache_fix_broken(PyObject *self, PyObject *args) {
    if (!PyArg_ParseTuple(args, ""))
        return nullptr;
    pkgDepCache *cache = HeldPointer<pkgDepCache>(self);
    if (cache == nullptr)
        return nullptr;
    return native::guarded([&] {
        bool fixed = pkgFixBroken(*cache);
        bool minimized = pkgMinimizeUpgrade(*cache);
        return HandleErrors(PyBool_FromLong(fixed && minimized));
    });
}

// The policy the dependency cache decides with. A cache file's dependency
// cache always uses its pkgPolicy; one made elsewhere may not.
pkgPolicy *policy_of(pkgDepCache &cache) {
    auto *policy = dynamic_cast<pkgPolicy *>(&cache.GetPolicy());
    if (policy == nullptr)
        PyErr_SetString(PyExc_TypeError, "the dependency cache's policy is no apt_pkg.Policy");
    return policy;
}

PyObject *depcache_read_pinfile(PyObject *self, PyObject *args) {
    const char *file = "";
    if (!PyArg_ParseTuple(args, "|s", &file))
        return nullptr;
    pkgDepCache *cache = HeldPointer<pkgDepCache>(self);
    if (cache == nullptr)
        return nullptr;
    return native::guarded([&]() -> PyObject * {
        pkgPolicy *policy = policy_of(*cache);
        if (policy == nullptr)
            return nullptr;
        // What the file's reading reports is translated here; the notices
        // below warning level that the translation leaves go with the scope
        // rather than linger for a later call.
        ErrorStackScope own_messages;
        ReadPinFile(*policy, file);
        return HandleErrors(Py_NewRef(Py_None));
    });
}

PyObject *depcache_mark_install(PyObject *self, PyObject *args) {
    PackageArg arg;
    char auto_inst = 1, from_user = 1;
    if (!package_arg(self, args, "O!|bb", arg, &auto_inst, &from_user))
        return nullptr;
    return native::guarded([&] {
        {
            native::GilRelease unlocked;
            arg.cache->MarkInstall(arg.pkg, auto_inst != 0, 0, from_user != 0, false);
        }
        return HandleErrors(Py_NewRef(Py_None));
    });
}

// A package and one flag: mark_delete, mark_auto, set_reinstall.
template <auto Action>
PyObject *with_flag(PyObject *self, PyObject *args, const char *format) {
    PackageArg arg;
    char flag = 0;
    if (!package_arg(self, args, format, arg, &flag))
        return nullptr;
    return native::guarded([&] {
        Action(*arg.cache, arg.pkg, flag != 0);
        return HandleErrors(Py_NewRef(Py_None));
    });
}

PyObject *depcache_mark_delete(PyObject *self, PyObject *args) {
    return with_flag<[](pkgDepCache &cache, const PkgIter &pkg, bool purge) {
        cache.MarkDelete(pkg, purge, 0, true);
    }>(self, args, "O!|b");
}

PyObject *depcache_mark_auto(PyObject *self, PyObject *args) {
    return with_flag<[](pkgDepCache &cache, const PkgIter &pkg, bool automatic) {
        cache.MarkAuto(pkg, automatic);
    }>(self, args, "O!b");
}

PyObject *depcache_set_reinstall(PyObject *self, PyObject *args) {
    return with_flag<[](pkgDepCache &cache, const PkgIter &pkg, bool reinstall) {
        cache.SetReInstall(pkg, reinstall);
    }>(self, args, "O!b");
}

PyObject *keep_package(pkgDepCache &cache, const PkgIter &pkg) {
    cache.MarkKeep(pkg, false, true, 0);
    return Py_NewRef(Py_None);
}

PyObject *phasing_applied(pkgDepCache &cache, const PkgIter &pkg) {
    return PyBool_FromLong(phasing::PhasingApplied(cache, pkg));
}

// The dependency cache's counters.
template <auto Count>
PyObject *counter(PyObject *self, void *) {
    pkgDepCache *cache = HeldPointer<pkgDepCache>(self);
    if (cache == nullptr)
        return nullptr;
    return PyLong_FromUnsignedLong((cache->*Count)());
}

PyObject *depcache_get_usr_size(PyObject *self, void *) {
    pkgDepCache *cache = HeldPointer<pkgDepCache>(self);
    return cache == nullptr ? nullptr : PyLong_FromLongLong(cache->UsrSize());
}

PyObject *depcache_get_deb_size(PyObject *self, void *) {
    pkgDepCache *cache = HeldPointer<pkgDepCache>(self);
    return cache == nullptr ? nullptr : PyLong_FromUnsignedLongLong(cache->DebSize());
}

PyObject *depcache_get_policy(PyObject *self, void *) {
    pkgDepCache *cache = HeldPointer<pkgDepCache>(self);
    if (cache == nullptr)
        return nullptr;
    return native::guarded([&]() -> PyObject * {
        pkgPolicy *policy = policy_of(*cache);
        if (policy == nullptr)
            return nullptr;
        return PyPolicy_FromCpp(policy, false, GetOwner<pkgDepCache *>(self));
    });
}

// A state query's entry: its doc string starts with its signature.
#define STATE_QUERY(test, name, whether) \
    native::varargs<state_query<test>>(name, name "(pkg: apt_pkg.Package) -> bool\n\nWhether " whether)

PyMethodDef depcache_methods[] = {
    native::varargs<depcache_init>("init",
        "init(progress: apt_pkg.OpProgress = None)\n\nBuild the decision state again from the installed system, "
        "dropping\nevery mark; progress (an object with update() and done()) receives\nthe reports."),
    native::varargs<depcache_get_candidate_ver>("get_candidate_ver",
        "get_candidate_ver(pkg: apt_pkg.Package) -> apt_pkg.Version\n\nReturn the version that would be "
        "installed for the package, or None."),
    native::varargs<depcache_set_candidate_ver>("set_candidate_ver",
        "set_candidate_ver(pkg: apt_pkg.Package, ver: apt_pkg.Version) -> bool\n\nMake ver, a version of pkg, "
        "the one that would be installed."),
    native::varargs<depcache_set_candidate_release>("set_candidate_release",
        "set_candidate_release(pkg: apt_pkg.Package, ver: apt_pkg.Version, rel: str) -> bool\n\nMake ver the "
        "candidate, and switch the candidates of the dependencies\nit needs to versions of the release rel where "
        "that is required."),
    native::varargs<depcache_upgrade>("upgrade",
        "upgrade([dist_upgrade: bool = False]) -> bool\n\nMark every installed package for upgrade. Without "
        "dist_upgrade no\npackage is removed and none newly installed; with it both may happen."),
    native::varargs<depcache_minimize_upgrade>("minimize_upgrade",
        "minimize_upgrade() -> bool\n\nUndo every upgrade mark that no other change needs."),
    native::varargs<depcache_fix_broken>("fix_broken",
        "fix_broken() -> bool\n\nMark what repairs the broken dependencies of the installed system,\nthen undo "
        "the upgrades that are not needed."),
    native::varargs<depcache_read_pinfile>("read_pinfile",
        "read_pinfile([file: str])\n\nRead the pins of a preferences file into the policy of the\ndependency "
        "cache; without file, the configured preferences file."),
    native::varargs<on_package<phasing_applied>>("phasing_applied",
        "phasing_applied(pkg: apt_pkg.Package) -> bool\n\nWhether the update of the installed package is held "
        "back because it\nis phased and this system's turn has not come."),
    native::varargs<on_package<keep_package>>("mark_keep",
        "mark_keep(pkg: apt_pkg.Package)\n\nKeep the package as it is."),
    native::varargs<depcache_mark_delete>("mark_delete",
        "mark_delete(pkg: apt_pkg.Package[, purge: bool = False])\n\nMark the package for removal; with purge, "
        "its configuration files go too."),
    native::varargs<depcache_mark_install>("mark_install",
        "mark_install(pkg: apt_pkg.Package[, auto_inst: bool = True[, from_user: bool = True]])\n\nMark the "
        "package for installation; with auto_inst, its dependencies\ntoo. from_user says whether the user asked "
        "for it (else it counts as\nautomatically installed)."),
    native::varargs<depcache_mark_auto>("mark_auto",
        "mark_auto(pkg: apt_pkg.Package, auto: bool)\n\nSet whether the package counts as automatically "
        "installed."),
    native::varargs<depcache_set_reinstall>("set_reinstall",
        "set_reinstall(pkg: apt_pkg.Package, reinstall: bool)\n\nSet whether the installed package is to be "
        "installed again."),
    native::varargs<DepCacheCommit>("commit",
        "commit(acquire_progress: apt_pkg.AcquireProgress, install_progress: apt_pkg.InstallProgress) -> bool\n\n"
        "Fetch the archives of the marked changes, reporting to\nacquire_progress, and install them, reporting to "
        "install_progress.\nFalse when archives were missing (nothing is installed) or the\ninstallation failed."),
    STATE_QUERY(upgradable, "is_upgradable", "the package has a candidate other than its installed version."),
    STATE_QUERY(now_broken, "is_now_broken", "the dependencies of the installed package are unsatisfied now."),
    STATE_QUERY(inst_broken, "is_inst_broken",
                "the dependencies of the package are unsatisfied once the\nmarked changes are made."),
    STATE_QUERY(garbage, "is_garbage", "the package is automatically installed and nothing needs it."),
    STATE_QUERY(auto_installed, "is_auto_installed", "the package counts as automatically installed."),
    STATE_QUERY(new_install, "marked_install", "the package is marked for a new installation."),
    STATE_QUERY(upgrade, "marked_upgrade", "the package is marked for an upgrade."),
    STATE_QUERY(downgrade, "marked_downgrade", "the package is marked for a downgrade."),
    STATE_QUERY(delete_, "marked_delete", "the package is marked for removal."),
    STATE_QUERY(keep, "marked_keep", "the package is kept as it is."),
    STATE_QUERY(reinstall, "marked_reinstall", "the package is marked to be installed again."),
    native::end_of_methods,
};
#undef STATE_QUERY

PyGetSetDef depcache_getset[] = {
    native::read_only<counter<&pkgDepCache::BrokenCount>>("broken_count",
        "How many packages have unsatisfied dependencies once the marked\nchanges are made."),
    native::read_only<depcache_get_deb_size>("deb_size", "How many bytes the marked changes download."),
    native::read_only<counter<&pkgDepCache::DelCount>>("del_count", "How many packages are marked for removal."),
    native::read_only<counter<&pkgDepCache::InstCount>>("inst_count",
        "How many packages are marked for installation, upgrade, downgrade\nor reinstallation."),
    native::read_only<counter<&pkgDepCache::KeepCount>>("keep_count",
        "How many packages with a newer candidate are kept back."),
    native::read_only<depcache_get_policy>("policy", "The Policy the dependency cache decides with."),
    native::read_only<depcache_get_usr_size>("usr_size",
        "How many bytes the marked changes add to the installed size\n(negative when they free space)."),
    native::end_of_getset,
};

}  // namespace

PyObject *PyDepCache_FromCpp(pkgDepCache *const &obj, bool Delete, PyObject *Owner) {
    return CppFromValue<pkgDepCache *>(&PyDepCache_Type, obj, Delete, Owner);
}

// No clear of its own: the owner is the Cache, which no cycle runs through
// (a cycle needs a container, whose clear breaks it), and dropping it early
// could free the cache file under an ActionGroup of the same cycle that has
// yet to end.
PyTypeObject PyDepCache_Type = native::static_type({
    .tp_name = "apt_pkg.DepCache",
    .tp_basicsize = sizeof(OwnerWrapper<pkgDepCache *>),
    .tp_dealloc = CppDeallocPtr<pkgDepCache *>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "DepCache(cache: apt_pkg.Cache)\n\nThe decision state of the cache: candidates, marks for installation,\n"
              "removal and keeping, and the dependencies they break. Every DepCache\n"
              "of one Cache shares one state.",
    .tp_traverse = CppTraverse<pkgDepCache *>,
    .tp_methods = depcache_methods,
    .tp_getset = depcache_getset,
    .tp_new = depcache_new,
});
