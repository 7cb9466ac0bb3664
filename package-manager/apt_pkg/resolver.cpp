// apt_pkg.ProblemResolver, libapt-pkg's dependency solver over a DepCache,
// and apt_pkg.ActionGroup, which defers the dependency cache's clean-up
// while many marks are made.
#include <apt-pkg/algorithms.h>
#include <apt-pkg/depcache.h>

#include "apt_pkg.h"
#include "native/gil.h"
#include "phasing.h"

namespace {

using PkgIter = pkgCache::PkgIterator;

// The dependency cache a resolver or action group was made on: its owner.
pkgDepCache *depcache_of(PyObject *owner) {
    // The owner is null once the collector has cleared the object. The type is tested as well
    // before HeldPointer reads the owner as a DepCache wrapper, and that call may find it empty in
    // turn, so callers test for null.
    if (owner == nullptr || !PyObject_TypeCheck(owner, &PyDepCache_Type)) {
        PyErr_SetString(PyExc_ValueError, "the object has no DepCache");
        return nullptr;
    }
    return HeldPointer<pkgDepCache>(owner);
}

// Makes the wrapper of a new heap object on the DepCache argument.
template <class T>
PyObject *new_on_depcache(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"depcache", nullptr};
    PyObject *owner;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O!", kwlist, &PyDepCache_Type, &owner))
        return nullptr;
    // The argument can be a real DepCache whose pointer is gone, so the type check in the format
    // is not enough.
    pkgDepCache *cache = depcache_of(owner);
    if (cache == nullptr)
        return nullptr;
    return native::guarded([&] {
        // The DepCache object becomes the owner, which keeps the dependency cache alive under the
        // resolver or group that refers to it.
        return HandleErrors(WrapperNewPtr<T>(type, owner, [cache] {
            // The resolver's constructor takes a pointer and the action group's a reference. The
            // choice has to be made at compile time, because the branch not taken would not
            // compile for the other type.
            if constexpr (std::is_same_v<T, pkgProblemResolver>)
                return new pkgProblemResolver(cache);
            else
                return new T(*cache);
        }));
    });
}

// ProblemResolver ----------------------------------------------------------

// The resolver of self and the dependency cache it works on; false with an
// exception.
bool resolver_of(PyObject *self, pkgProblemResolver *&fix, pkgDepCache *&cache) {
    // The resolver is checked before its owner is asked for. Both output parameters are usable
    // only when this returns true; after false, cache may be unset.
    fix = HeldPointer<pkgProblemResolver>(self);
    if (fix == nullptr)
        return false;
    cache = depcache_of(GetOwner<pkgProblemResolver *>(self));
    return cache != nullptr;
}

// The resolver of self and the package of a Package argument of its cache.
template <void (*Action)(pkgProblemResolver &, const PkgIter &)>
PyObject *on_package(PyObject *self, PyObject *args) {
    PyObject *package;
    if (!PyArg_ParseTuple(args, "O!", &PyPackage_Type, &package))
        return nullptr;
    pkgProblemResolver *fix;
    pkgDepCache *cache;
    if (!resolver_of(self, fix, cache))
        return nullptr;
    PkgIter &pkg = GetCpp<PkgIter>(package);
    // The resolver keeps its flags in a table indexed by package ID, so a package of another cache
    // would mark the wrong entry or reach past the end.
    if (!SameCache(&cache->GetCache(), pkg.Cache()))
        return nullptr;
    return native::guarded([&] {
        Action(*fix, pkg);
        return HandleErrors(Py_NewRef(Py_None));
    });
}

// These three give the library's members the one signature that on_package accepts as a template
// argument. A further action needs only such a function and an entry in the method table.
void protect(pkgProblemResolver &fix, const PkgIter &pkg) { fix.Protect(pkg); }
void remove(pkgProblemResolver &fix, const PkgIter &pkg) { fix.Remove(pkg); }
void clear(pkgProblemResolver &fix, const PkgIter &pkg) { fix.Clear(pkg); }

// The solving calls, with the interpreter lock released while they work.
template <class Call>
PyObject *solve(PyObject *self, Call call) {
    pkgProblemResolver *fix;
    pkgDepCache *cache;
    if (!resolver_of(self, fix, cache))
        return nullptr;
    return native::guarded([&] {
        // The result is declared outside the inner block so that it outlives the release of the
        // lock. The block ends before PyBool_FromLong and HandleErrors, which need the lock. If
        // call throws, unwinding takes the lock back before the exception reaches guarded.
        bool done;
        {
            native::GilRelease unlocked;
            // The callable runs without the interpreter lock, so it must not touch Python objects:
            // what it needs has to be converted beforehand, as fix_broken is.
            done = call(*fix, *cache);
        }
        return HandleErrors(PyBool_FromLong(done));
    });
}

PyObject *resolver_resolve(PyObject *self, PyObject *args) {
    // The "b" format takes a small integer, so True arrives as 1 and False as 0, while a str
    // raises TypeError. The value set here stands when the argument is left out.
    char fix_broken = 1;
    if (!PyArg_ParseTuple(args, "|b", &fix_broken))
        return nullptr;
    return solve(self, [fix_broken](pkgProblemResolver &fix, pkgDepCache &) {
        // The null pointer is the place for a progress object: no reports are made, so nothing
        // calls into Python while the lock is released.
        return fix.Resolve(fix_broken != 0, nullptr);
    });
}

PyObject *resolver_resolve_by_keep(PyObject *self, PyObject *args) {
    // The method is registered as taking a tuple, so the empty format is what rejects surplus
    // arguments.
    if (!PyArg_ParseTuple(args, ""))
        return nullptr;
    return solve(self, [](pkgProblemResolver &fix, pkgDepCache &) { return fix.ResolveByKeep(nullptr); });
}

PyObject *resolver_keep_phased_updates(PyObject *self, PyObject *args) {
    if (!PyArg_ParseTuple(args, ""))
        return nullptr;
    return solve(self, [](pkgProblemResolver &fix, pkgDepCache &cache) {
        // This is the one solving call that needs the dependency cache beside the resolver, which
        // is why solve passes both.
        return phasing::KeepPhasedUpdates(fix, cache);
    });
}

PyMethodDef resolver_methods[] = {
    native::varargs<on_package<protect>>("protect",
        "protect(pkg: apt_pkg.Package)\n\nKeep the resolver from changing the mark of the package."),
    native::varargs<on_package<remove>>("remove",
        "remove(pkg: apt_pkg.Package)\n\nLet the resolver remove the package to solve a problem."),
    native::varargs<on_package<clear>>("clear",
        "clear(pkg: apt_pkg.Package)\n\nDrop what protect() and remove() said about the package."),
    native::varargs<resolver_resolve>("resolve",
        "resolve([fix_broken: bool = True]) -> bool\n\nChange marks, installing and removing packages, until no "
        "dependency\nis broken; with fix_broken, broken installed packages are fixed too."),
    native::varargs<resolver_resolve_by_keep>("resolve_by_keep",
        "resolve_by_keep() -> bool\n\nSolve the broken dependencies by keeping packages as they are."),
    native::varargs<resolver_keep_phased_updates>("keep_phased_updates",
        "keep_phased_updates() -> bool\n\nKeep back and protect every update that phasing holds back."),
    native::end_of_methods,
};

// ActionGroup --------------------------------------------------------------

PyObject *group_release(PyObject *self, PyObject *) {
    pkgDepCache::ActionGroup *group = HeldPointer<pkgDepCache::ActionGroup>(self);
    if (group == nullptr)
        return nullptr;
    return native::guarded([&] {
        // The library counts open groups. With two open, the first release lowers the count from 2
        // to 1 and nothing else happens; the second brings it to 0 and starts the clean-up.
        // Releasing the same group again does nothing, so release() inside a with-block is
        // allowed.
        group->release();
        return HandleErrors(Py_NewRef(Py_None));
    });
}

// Construction has already opened the group, so there is nothing to start. The with statement
// needs a reference of its own, hence the new one.
PyObject *group_enter(PyObject *self, PyObject *) { return Py_NewRef(self); }

// Releases the group and lets any exception of the block propagate.
PyObject *group_exit(PyObject *self, PyObject *) {
    // GetCpp is used here where release() uses HeldPointer: a group whose pointer is gone is
    // passed over, so leaving the block does not raise a second exception over the one that may be
    // under way.
    pkgDepCache::ActionGroup *group = GetCpp<pkgDepCache::ActionGroup *>(self);
    return native::guarded([&] {
        if (group != nullptr)
            group->release();
        return HandleErrors(Py_NewRef(Py_False));
    });
}

// Python calls __exit__ with three arguments, so it has to be registered as taking a tuple even
// though the function ignores them.
PyMethodDef group_methods[] = {
    native::noargs<group_release>("release",
        "release()\n\nEnd the group now: the dependency cache's clean-up runs when the\nlast group ends."),
    native::noargs<group_enter>("__enter__", "__enter__() -> ActionGroup\n\nThe group itself; it is active already."),
    native::varargs<group_exit>("__exit__", "__exit__(*excinfo) -> bool\n\nEnd the group."),
    native::end_of_methods,
};

}  // namespace

// The resolver must come with its DepCache object as Owner, because resolver_of finds the
// dependency cache through the owner; with another owner the methods raise ValueError.
PyObject *PyProblemResolver_FromCpp(pkgProblemResolver *const &obj, bool Delete, PyObject *Owner) {
    return CppFromValue<pkgProblemResolver *>(&PyProblemResolver_Type, obj, Delete, Owner);
}

PyObject *PyActionGroup_FromCpp(pkgDepCache::ActionGroup *const &obj, bool Delete, PyObject *Owner) {
    return CppFromValue<pkgDepCache::ActionGroup *>(&PyActionGroup_Type, obj, Delete, Owner);
}

// Both clears release the value before the DepCache that owns them: a group
// that ends runs the dependency cache's clean-up.
PyTypeObject PyProblemResolver_Type = native::static_type({
    .tp_name = "apt_pkg.ProblemResolver",
    .tp_basicsize = sizeof(OwnerWrapper<pkgProblemResolver *>),
    .tp_dealloc = CppDeallocPtr<pkgProblemResolver *>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "ProblemResolver(depcache: apt_pkg.DepCache)\n\nThe dependency solver: changes the marks of the "
              "DepCache until no\ndependency is broken.",
    .tp_traverse = CppTraverse<pkgProblemResolver *>,
    .tp_clear = CppClear<pkgProblemResolver *>,
    .tp_methods = resolver_methods,
    .tp_new = new_on_depcache<pkgProblemResolver>,
});

// Destroying the held group ends it too, so dropping the last reference without release() can run
// the clean-up at that moment. The DepCache must therefore still be there when the value is
// deleted.
PyTypeObject PyActionGroup_Type = native::static_type({
    .tp_name = "apt_pkg.ActionGroup",
    .tp_basicsize = sizeof(OwnerWrapper<pkgDepCache::ActionGroup *>),
    .tp_dealloc = CppDeallocPtr<pkgDepCache::ActionGroup *>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "ActionGroup(depcache: apt_pkg.DepCache)\n\nDefers the dependency cache's clean-up while many marks are "
              "made:\nactive from construction until release(), the end of a with-block\nor its deletion. The "
              "clean-up runs when the last group ends.",
    .tp_traverse = CppTraverse<pkgDepCache::ActionGroup *>,
    .tp_clear = CppClear<pkgDepCache::ActionGroup *>,
    .tp_methods = group_methods,
    .tp_new = new_on_depcache<pkgDepCache::ActionGroup>,
});
