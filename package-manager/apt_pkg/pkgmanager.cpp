// The package manager: apt_pkg._PackageManager (fetching archives and
// installing, over any of libapt-pkg's package managers), apt_pkg.
// PackageManager (the dpkg one, whose steps Python subclasses may override)
// and apt_pkg.PackageManagerProgressFancy (libapt-pkg's text progress).
#include <apt-pkg/depcache.h>
#include <apt-pkg/dpkgpm.h>
#include <apt-pkg/install-progress.h>
#include <apt-pkg/pkgrecords.h>
#include <apt-pkg/sourcelist.h>

#include <iostream>

#include "acquire.h"
#include "apt_pkg.h"

namespace {

using PkgIter = pkgCache::PkgIterator;
using Fancy = APT::Progress::PackageManagerFancy;

// The dpkg package manager of apt_pkg.PackageManager. Its steps call the
// methods of the Python object that owns it, which may be a subclass's; the
// methods of apt_pkg.PackageManager itself call the library's steps
// directly, so an override can hand on to them.
class PyPkgManager : public pkgDPkgPM {
public:
    // Passes the cache on and nothing more. py_manager is still null after this; manager2_new
    // fills it in before the object reaches Python, and each step below depends on it.
    explicit PyPkgManager(pkgDepCache *cache) : pkgDPkgPM(cache) {}

    // Borrowed: the Python object owns this manager.
    PyObject *py_manager = nullptr;

    // The qualified call skips virtual dispatch. A plain Install(pkg, file) would land in the
    // override below, which calls the Python method install, which comes back here, without end.
    // The same holds for the other Lib methods.
    bool LibInstall(PkgIter pkg, const std::string &file) { return pkgDPkgPM::Install(pkg, file); }
    bool LibConfigure(PkgIter pkg) { return pkgDPkgPM::Configure(pkg); }
    bool LibRemove(PkgIter pkg, bool purge) { return pkgDPkgPM::Remove(pkg, purge); }
    // Wraps the descriptor in a progress object that lives for this one run, since the library's
    // Go takes a progress object and not a number.
    bool LibGo(int status_fd) {
        APT::Progress::PackageManagerProgressFd progress(status_fd);
        return pkgDPkgPM::Go(&progress);
    }
    void LibReset() { pkgDPkgPM::Reset(); }

    using pkgDPkgPM::Go;
    // Declaring a Go here would hide the base's overloads, hence the using-declaration above. The
    // parentheses in "(i)" make a one-element tuple, the form CallBool needs for its arguments.
    virtual bool Go(int StatusFd) { return CallBool("go", Py_BuildValue("(i)", StatusFd)); }

protected:
    // "N" gives both new references to the tuple, so nothing is released here. If either object
    // could not be made, Py_BuildValue returns null and CallBool reports the step as failed.
    bool Install(PkgIter Pkg, std::string File) override {
        return CallBool("install", Py_BuildValue("(NN)", Package(Pkg), CppPyString(File)));
    }
    bool Configure(PkgIter Pkg) override { return CallBool("configure", Py_BuildValue("(N)", Package(Pkg))); }
    // Purge goes over as a Python bool, which the "b" format of manager2_remove accepts, so an
    // override can hand it on unchanged.
    bool Remove(PkgIter Pkg, bool Purge) override {
        return CallBool("remove", Py_BuildValue("(NN)", Package(Pkg), PyBool_FromLong(Purge)));
    }
    // The library expects no result from this step, so an exception can only be printed and the
    // return value of the Python method is dropped.
    void Reset() override {
        PyRef result = PyRef::steal(PyObject_CallMethod(py_manager, "reset", nullptr));
        if (!result)
            Report("reset");
    }

private:
    // A package for the Python side: owned by the Cache behind the DepCache
    // this manager was made on.
    PyObject *Package(const PkgIter &pkg) {
        // Climbs two levels of ownership: from this manager's Python object to its DepCache, and
        // from there to that DepCache's own owner. When the first owner is not a DepCache the
        // package is made with a null owner.
        PyObject *owner = GetOwner<pkgPackageManager *>(py_manager);
        PyObject *cache = owner != nullptr && PyObject_TypeCheck(owner, &PyDepCache_Type)
                              ? GetOwner<pkgDepCache *>(owner)
                              : nullptr;
        return native::guarded([&] { return PyPackage_FromCpp(pkg, true, cache); });
    }

    // Taking the raised exception also clears Python's error indicator, so the library carries on
    // with none pending. The reference taken is ours, hence the release at the end.
    static void Report(const char *name) {
        std::cerr << "Error in function: " << name << std::endl;
        PyObject *exc = PyErr_GetRaisedException();
        PyErr_DisplayException(exc);
        Py_XDECREF(exc);
    }

    // None is success; anything else by its truth; an exception is printed
    // and counts as failure.
    bool CallBool(const char *name, PyObject *args) {
        // Takes over the tuple, so it is released on every way out. A null one means that building
        // it failed; the call is then skipped and that exception is the one reported.
        PyRef arguments = PyRef::steal(args);
        PyRef result;
        if (arguments) {
            // Looking the method up on the instance is what makes a subclass's override win.
            // Without an override it finds the method of apt_pkg.PackageManager, which leads to
            // the matching Lib method.
            PyRef method = PyRef::steal(PyObject_GetAttrString(py_manager, name));
            if (method)
                result = PyRef::steal(PyObject_Call(method.get(), arguments.get(), nullptr));
        }
        if (!result) {
            Report(name);
            return false;
        }
        // Must come before the truth test, because None is false in Python. An override that ends
        // without a return statement therefore succeeds, while one that returns False or 0 fails.
        if (result.get() == Py_None)
            return true;
        // The answer is 1, 0 or -1, the last when the object's own truth test raises. That
        // exception is cleared, and -1 then counts as false just as 0 does.
        int truth = PyObject_IsTrue(result.get());
        if (truth < 0)
            PyErr_Clear();
        return truth > 0;
    }
};

// _PackageManager ----------------------------------------------------------

pkgPackageManager *manager_of(PyObject *self) { return HeldPointer<pkgPackageManager>(self); }

PyObject *manager_get_archives(PyObject *self, PyObject *args) {
    PyObject *acquire, *sources, *records;
    // The "O!" checks are what make the GetCpp casts below valid, since each reads the object as a
    // wrapper of one fixed type.
    if (!PyArg_ParseTuple(args, "O!O!O!", &PyAcquire_Type, &acquire, &PySourceList_Type, &sources,
                          &PyPackageRecords_Type, &records))
        return nullptr;
    pkgPackageManager *pm = manager_of(self);
    if (pm == nullptr)
        return nullptr;
    pkgAcquire *fetcher = UsableFetcher(AcquireOf(acquire));
    if (fetcher == nullptr)
        return nullptr;
    return native::guarded([&] {
        bool queued = pm->GetArchives(fetcher, GetCpp<pkgSourceList *>(sources), &GetCpp<PkgRecordsStruct>(records).records);
        return HandleErrors(PyBool_FromLong(queued));
    });
}

PyObject *manager_do_install(PyObject *self, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"status_fd", "progress", nullptr};
    // Both arguments are optional, and a progress object wins over a descriptor: do_install(5)
    // writes status lines to descriptor 5, while do_install(5, fancy) reports to fancy and leaves
    // 5 unused.
    int status_fd = -1;
    PyObject *progress = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|iO", kwlist, &status_fd, &progress))
        return nullptr;
    // Anything else's wrapped value would be taken for the library's progress.
    if (progress != nullptr && progress != Py_None &&
        !PyObject_TypeCheck(progress, &PyPackageManagerProgressFancy_Type))
        return native::fail<PyObject *>(PyExc_TypeError, "progress must be an apt_pkg.PackageManagerProgressFancy, not %.200s",
                                        Py_TYPE(progress)->tp_name);
    pkgPackageManager *pm = manager_of(self);
    if (pm == nullptr)
        return nullptr;
    return native::guarded([&] {
        pkgPackageManager::OrderResult result;
        // An explicit None is treated like a missing argument and falls through to the descriptor.
        if (progress != nullptr && progress != Py_None) {
            result = pm->DoInstall(GetCpp<Fancy *>(progress));
        } else {
            // Lives on the stack of this branch, so DoInstall has to finish before the block ends.
            APT::Progress::PackageManagerProgressFd fd_progress(status_fd);
            result = pm->DoInstall(&fd_progress);
        }
        return HandleErrors(PyLong_FromLong(result));
    });
}

PyObject *manager_fix_missing(PyObject *self, PyObject *args) {
    if (!PyArg_ParseTuple(args, ""))
        return nullptr;
    pkgPackageManager *pm = manager_of(self);
    if (pm == nullptr)
        return nullptr;
    return native::guarded([&] { return HandleErrors(PyBool_FromLong(pm->FixMissing())); });
}

// PackageManager inherits these through tp_base. On such an object do_install enters the library,
// which comes back through the overrides of PyPkgManager into the Python methods.
PyMethodDef manager_methods[] = {
    native::varargs<manager_get_archives>("get_archives",
        "get_archives(fetcher: Acquire, list: SourceList, recs: PackageRecords) -> bool\n\nQueue the archives of "
        "every package to install in fetcher."),
    native::keywords<manager_do_install>("do_install",
        "do_install([status_fd: int, progress: PackageManagerProgressFancy]) -> int\n\nInstall the fetched "
        "archives and remove what is to go, reporting to\nprogress or writing status lines to status_fd. Return "
        "one of\nRESULT_COMPLETED, RESULT_FAILED and RESULT_INCOMPLETE."),
    native::varargs<manager_fix_missing>("fix_missing",
        "fix_missing() -> bool\n\nKeep back the packages whose archives could not be fetched."),
    native::end_of_methods,
};

// PackageManager -----------------------------------------------------------

PyPkgManager *dpkg_manager_of(PyObject *self) { return static_cast<PyPkgManager *>(manager_of(self)); }

PyObject *manager2_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"depcache", nullptr};
    PyObject *depcache;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O!", kwlist, &PyDepCache_Type, &depcache))
        return nullptr;
    return native::guarded([&]() -> PyObject * {
        // The DepCache becomes the wrapper's owner; Package() and with_package later reach the
        // cache through it.
        PyRef self = PyRef::steal(WrapperNewPtr<pkgPackageManager>(type, depcache, [&] {
            // Cast to the base before it is stored, because the wrapper holds a pkgPackageManager
            // pointer. dpkg_manager_of casts it back down, which is valid because this constructor
            // stores a PyPkgManager.
            return static_cast<pkgPackageManager *>(new PyPkgManager(GetCpp<pkgDepCache *>(depcache)));
        }));
        if (!self)
            return nullptr;
        // Can only be set once the wrapper exists. It takes no reference: a counted one would have
        // the object keep itself alive through its own manager.
        static_cast<PyPkgManager *>(GetCpp<pkgPackageManager *>(self.get()))->py_manager = self.get();
        return self.release();
    });
}

// One step over a package of the manager's cache.
template <class Call>
PyObject *with_package(PyObject *self, PyObject *package, Call call) {
    PyPkgManager *pm = dpkg_manager_of(self);
    if (pm == nullptr)
        return nullptr;
    PkgIter pkg = GetCpp<PkgIter>(package);
    // A package iterator only has meaning within the cache it came from, so a package of another
    // cache is refused before the library sees it.
    PyObject *owner = GetOwner<pkgPackageManager *>(self);
    if (owner != nullptr && PyObject_TypeCheck(owner, &PyDepCache_Type) &&
        !SameCache(&GetCpp<pkgDepCache *>(owner)->GetCache(), pkg.Cache()))
        return nullptr;
    return native::guarded([&] { return HandleErrors(PyBool_FromLong(call(*pm, pkg))); });
}

PyObject *manager2_install(PyObject *self, PyObject *args) {
    PyObject *package;
    PyRook_Filename file;
    if (!PyArg_ParseTuple(args, "O!O&", &PyPackage_Type, &package, PyRook_Filename::Converter, &file))
        return nullptr;
    // Capturing by reference is enough, since with_package runs the call before it returns and
    // file outlives it.
    return with_package(self, package, [&](PyPkgManager &pm, PkgIter &pkg) { return pm.LibInstall(pkg, file.c_path); });
}

PyObject *manager2_configure(PyObject *self, PyObject *args) {
    PyObject *package;
    if (!PyArg_ParseTuple(args, "O!", &PyPackage_Type, &package))
        return nullptr;
    return with_package(self, package, [](PyPkgManager &pm, PkgIter &pkg) { return pm.LibConfigure(pkg); });
}

PyObject *manager2_remove(PyObject *self, PyObject *args) {
    PyObject *package;
    // "b" stores into an unsigned char, so the type has to match. It takes True and False as well
    // as integers up to 255; 2 also means purge, and 300 raises OverflowError.
    unsigned char purge;
    if (!PyArg_ParseTuple(args, "O!b", &PyPackage_Type, &package, &purge))
        return nullptr;
    return with_package(self, package, [&](PyPkgManager &pm, PkgIter &pkg) { return pm.LibRemove(pkg, purge != 0); });
}

PyObject *manager2_go(PyObject *self, PyObject *args) {
    int status_fd;
    if (!PyArg_ParseTuple(args, "i", &status_fd))
        return nullptr;
    PyPkgManager *pm = dpkg_manager_of(self);
    if (pm == nullptr)
        return nullptr;
    // Goes straight to the library's Go, so an override of go() can call this method without being
    // entered again.
    return native::guarded([&] { return HandleErrors(PyBool_FromLong(pm->LibGo(status_fd))); });
}

PyObject *manager2_reset(PyObject *self, PyObject *) {
    PyPkgManager *pm = dpkg_manager_of(self);
    if (pm == nullptr)
        return nullptr;
    return native::guarded([&] {
        // LibReset returns nothing, so a new reference to None is made as the result.
        pm->LibReset();
        return HandleErrors(Py_NewRef(Py_None));
    });
}

// CallBool and Reset look these methods up by name, so the names here must stay the same as the
// strings used in PyPkgManager.
PyMethodDef manager2_methods[] = {
    native::varargs<manager2_install>("install",
        "install(pkg: Package, filename: str) -> bool\n\nAdd the unpacking of the archive filename for the package to "
        "the\ninstallation."),
    native::varargs<manager2_configure>("configure",
        "configure(pkg: Package) -> bool\n\nAdd the configuration of the package to the installation."),
    native::varargs<manager2_remove>("remove",
        "remove(pkg: Package, purge: bool) -> bool\n\nAdd the removal of the package (with its configuration files "
        "when\npurge is true) to the installation."),
    native::varargs<manager2_go>("go",
        "go(status_fd: int) -> bool\n\nRun dpkg on what the installation holds, writing status lines to\n"
        "status_fd."),
    native::varargs<manager2_reset>("reset", "reset()\n\nForget what the installation holds."),
    native::end_of_methods,
};

// PackageManagerProgressFancy ----------------------------------------------

PyObject *fancy_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    // An empty keyword list with an empty format rejects every argument.
    static const char *kwlist[] = {nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "", kwlist))
        return nullptr;
    // The owner is null because the progress object is built from no other Python object.
    return native::guarded([&] { return WrapperNewPtr<Fancy>(type, nullptr, [] { return new Fancy; }); });
}

}  // namespace

// Makes the base type, so the result offers get_archives, do_install and fix_missing but not the
// single dpkg steps.
PyObject *PyPackageManager_FromCpp(pkgPackageManager *const &obj, bool Delete, PyObject *Owner) {
    return CppFromValue<pkgPackageManager *>(&PyPackageManager_Type, obj, Delete, Owner);
}

// Sets no tp_new and no BASETYPE flag: Python code can neither create nor subclass this type, and
// instances come from PyPackageManager_FromCpp.
PyTypeObject PyPackageManager_Type = native::static_type({
    .tp_name = "apt_pkg._PackageManager",
    .tp_basicsize = sizeof(OwnerWrapper<pkgPackageManager *>),
    .tp_dealloc = CppDeallocPtr<pkgPackageManager *>,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "A package manager of libapt-pkg: it fetches the archives of what a\nDepCache marks and installs them.",
    .tp_methods = manager_methods,
});

// Collected: a DepCache subclass can hold its PackageManager, and the
// manager's clear deletes it before it lets go of the dependency cache.
PyTypeObject PyPackageManager2_Type = native::static_type({
    .tp_name = "apt_pkg.PackageManager",
    .tp_basicsize = sizeof(OwnerWrapper<pkgPackageManager *>),
    .tp_dealloc = CppDeallocPtr<pkgPackageManager *>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "PackageManager(depcache: DepCache)\n\nThe dpkg package manager. A subclass may override install(), "
              "configure(),\nremove(), go() and reset(); the library calls them while it installs.",
    .tp_traverse = CppTraverse<pkgPackageManager *>,
    .tp_clear = CppClear<pkgPackageManager *>,
    .tp_methods = manager2_methods,
    .tp_base = &PyPackageManager_Type,
    .tp_new = manager2_new,
});

// Created without an owner, so unlike PackageManager it sets no traverse or clear. do_install
// checks against this type before it reads the wrapped pointer as a Fancy.
PyTypeObject PyPackageManagerProgressFancy_Type = native::static_type({
    .tp_name = "apt_pkg.PackageManagerProgressFancy",
    .tp_basicsize = sizeof(OwnerWrapper<Fancy *>),
    .tp_dealloc = CppDeallocPtr<Fancy *>,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "PackageManagerProgressFancy()\n\nlibapt-pkg's text progress of an installation, with a status line at\n"
              "the bottom of the terminal; for _PackageManager.do_install().",
    .tp_new = fancy_new,
});
