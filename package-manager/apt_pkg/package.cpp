// The read-only views of single cache records: apt_pkg.Package, Version,
// Dependency, DependencyList, Description and PackageFile.
#include <apt-pkg/pkgsystem.h>
#include <apt-pkg/version.h>

#include <iterator>
#include <memory>

#include "apt_pkg.h"
#include "phasing.h"

// Indexed by the cache's dependency type number: 1 is Depends and 9 is Enhances, while 0 stands
// for no type. The order therefore has to follow the library's enumeration, and an entry added
// here needs its counterpart in aptnames::dep_types.
const char *UntranslatedDepTypes[] = {"",          "Depends",  "PreDepends", "Suggests", "Recommends",
                                      "Conflicts", "Replaces", "Obsoletes",  "Breaks",   "Enhances"};

namespace {

using PkgIter = pkgCache::PkgIterator;
using VerIter = pkgCache::VerIterator;
using DepIter = pkgCache::DepIterator;
using DescIter = pkgCache::DescIterator;
using FileIter = pkgCache::PkgFileIterator;

// Cache strings can be null where a record lacks the field. The %s of PyUnicode_FromFormat and the
// version comparison both read through the pointer, so null has to be replaced first.
const char *or_empty(const char *text) { return text != nullptr ? text : ""; }

// The dependency type's name as control files spell it; "" for a type the
// table does not know.
const char *untranslated_dep_type(unsigned int type) {
    // The bound is tested before the table is read. Ten entries make 9 the last valid type; 10 and
    // above give the empty text.
    return type < std::size(UntranslatedDepTypes) ? UntranslatedDepTypes[type] : "";
}

// The same as an interned str (borrowed).
PyObject *untranslated_dep_type_name(unsigned int type) {
    // Only the lengths are compared at compile time. That the two tables agree entry by entry has
    // to be kept by hand.
    static_assert(std::size(aptnames::dep_types) == std::size(UntranslatedDepTypes));
    // A type past the end uses entry 0, so the unknown types all share one key. The reference
    // belongs to the table, and callers must not release it.
    return aptnames::dep_types[type < std::size(aptnames::dep_types) ? type : 0];
}

// Objects made from one of these views take the view's owner (GetOwner), so
// every view keeps the Cache alive directly.

// Package ------------------------------------------------------------------

PkgIter &pkg_of(PyObject *self) { return GetCpp<PkgIter>(self); }

// The name is made by PackageName, which gets the owner as well as the package.
// PrefetchPackageName is called with the same pair when a dependency's target is read.
PyObject *pkg_get_name(PyObject *self, void *) { return PackageName(pkg_of(self), GetOwner<PkgIter>(self)); }
PyObject *pkg_get_architecture(PyObject *self, void *) { return CppPyStringReplaced(pkg_of(self).Arch()); }
PyObject *pkg_get_id(PyObject *self, void *) { return PyLong_FromUnsignedLong(pkg_of(self)->ID); }
PyObject *pkg_get_selected_state(PyObject *self, void *) { return PyLong_FromLong(pkg_of(self)->SelectedState); }
PyObject *pkg_get_inst_state(PyObject *self, void *) { return PyLong_FromLong(pkg_of(self)->InstState); }
PyObject *pkg_get_current_state(PyObject *self, void *) { return PyLong_FromLong(pkg_of(self)->CurrentState); }
PyObject *pkg_get_essential(PyObject *self, void *) {
    // Flags is a set of bits, so the one of interest is masked out and reduced to 0 or 1.
    return PyBool_FromLong((pkg_of(self)->Flags & pkgCache::Flag::Essential) != 0);
}
PyObject *pkg_get_important(PyObject *self, void *) {
    return PyBool_FromLong((pkg_of(self)->Flags & pkgCache::Flag::Important) != 0);
}
// The field is the position of the first version record, with 0 for none, so the answer needs no
// walk. A package that is only named in dependencies or provided by others has no versions.
PyObject *pkg_get_has_versions(PyObject *self, void *) { return PyBool_FromLong(pkg_of(self)->VersionList != 0); }
PyObject *pkg_get_has_provides(PyObject *self, void *) { return PyBool_FromLong(pkg_of(self)->ProvidesList != 0); }

PyObject *pkg_get_current_ver(PyObject *self, void *) {
    VerIter current = pkg_of(self).CurrentVer();
    // A package that is not installed gives an end iterator. It has no record behind it and must
    // not be wrapped as a Version.
    if (current.end())
        Py_RETURN_NONE;
    return PyVersion_FromCpp(current, true, GetOwner<PkgIter>(self));
}

PyObject *pkg_get_version_list(PyObject *self, void *) {
    return native::guarded([&]() -> PyObject * {
        // The versions form a linked list without a stored length, so a first pass counts them and
        // the second fills a list of exactly that size. Both passes see the same records because
        // nothing here changes the cache.
        Py_ssize_t count = 0;
        for (VerIter ver = pkg_of(self).VersionList(); !ver.end(); ++ver)
            ++count;
        PyRef list = PyRef::steal(PyList_New(count));
        if (!list)
            return nullptr;
        Py_ssize_t i = 0;
        for (VerIter ver = pkg_of(self).VersionList(); !ver.end(); ++ver) {
            // What is read of a version next: its string and its first
            // dependency, which the interpreter would wait for one by one.
            __builtin_prefetch(ver.VerStr());
            // A version without dependencies has index 0 here. The address is only a hint to the
            // processor and is not read by the program, so no test is needed.
            __builtin_prefetch(ver.Cache()->DepP + ver->DependsList);
            PyObject *item = PyVersion_FromCpp(ver, true, GetOwner<PkgIter>(self));
            // The list still has empty slots at this point. PyRef releases it on return, and the
            // list's own clean-up skips slots that are null.
            if (item == nullptr)
                return nullptr;
            // The macro takes over the reference to item and does not release what was in the slot
            // before. That suits a new list, whose slots are null.
            PyList_SET_ITEM(list.get(), i++, item);
        }
        return list.release();
    });
}

// (provided name, provided version or None, providing Version) per record.
PyObject *provides_list(pkgCache::PrvIterator prv, PyObject *owner) {
    // Serves both directions: from a package it lists the versions that provide it, from a version
    // the names that version provides. The records have the same form, and only the chain the
    // iterator follows differs. A version "b" that provides "x" without a version gives ("x",
    // None, <Version of b>).
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list)
        return nullptr;
    // An iterator that was never tied to a cache has no records to test for an end, so the list is
    // returned empty before the loop asks.
    if (prv.Cache() == nullptr)
        return list.release();
    for (; !prv.end(); ++prv) {
        // The "s" format turns a null version into None, which is why or_empty is not used here.
        // "N" hands the new Version over to the tuple. If making it failed, the tuple fails as
        // well, and the null goes to AppendNew as the item.
        if (!AppendNew(list.get(), Py_BuildValue("ssN", prv.Name(), prv.ProvideVersion(),
                                                 PyVersion_FromCpp(prv.OwnerVer(), true, owner))))
            return nullptr;
    }
    return list.release();
}

PyObject *pkg_get_provides_list(PyObject *self, void *) {
    return native::guarded([&] { return provides_list(pkg_of(self).ProvidesList(), GetOwner<PkgIter>(self)); });
}

PyObject *pkg_get_rev_depends_list(PyObject *self, void *) {
    return native::guarded([&]() -> PyObject * {
        // Nothing is walked here. The object stores only the first reverse dependency, so asking
        // for the list costs the same for a package with ten dependants as for one with ten
        // thousand.
        return reinterpret_cast<PyObject *>(WrapperNew<RDepListStruct>(&PyDependencyList_Type, GetOwner<PkgIter>(self),
                                                                       pkg_of(self).RevDependsList()));
    });
}

PyObject *pkg_get_fullname(PyObject *self, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"pretty", nullptr};
    // The "b" format reads a small integer: True becomes 1, and 256 raises OverflowError. It
    // leaves the variable alone when the argument is absent, so the 0 set here is the default.
    char pretty = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|b", kwlist, &pretty))
        return nullptr;
    return native::guarded([&] { return CppPyStringReplaced(pkg_of(self).FullName(pretty != 0)); });
}

PyObject *pkg_repr(PyObject *self) {
    // Arguments after the format are not converted to the type it names, so the number is cast to
    // exactly what %u reads. The other repr functions cast their numbers for the same reason.
    return PyUnicode_FromFormat("<%s object: name:'%s' id:%u>", Py_TYPE(self)->tp_name, pkg_of(self).Name(),
                                static_cast<unsigned int>(pkg_of(self)->ID));
}

PyMethodDef pkg_methods[] = {
    native::keywords<pkg_get_fullname>("get_fullname",
        "get_fullname([pretty: bool = False]) -> str\n\nGet the full name of the package, including the "
        "architecture.\nIf 'pretty' is True, the architecture is omitted for native packages."),
    native::end_of_methods,
};

// Both the type and ViewAttributes read this table, so a new attribute needs an entry here and
// nothing else. ViewAttributes compares names in this order, which makes the earlier entries the
// quicker ones to find.
PyGetSetDef pkg_getset[] = {
    native::read_only<pkg_get_name>("name", "The name (of the package's group)."),
    native::read_only<pkg_get_architecture>("architecture", "The architecture."),
    native::read_only<pkg_get_id>("id", "The package's number in the cache."),
    native::read_only<pkg_get_selected_state>("selected_state",
        "What was selected for the package, one of the SELSTATE_* values."),
    native::read_only<pkg_get_inst_state>("inst_state", "The installation flag, one of the INSTSTATE_* values."),
    native::read_only<pkg_get_current_state>("current_state",
        "The state of the installed package, one of the CURSTATE_* values."),
    native::read_only<pkg_get_essential>("essential", "Whether the package is marked essential."),
    native::read_only<pkg_get_important>("important", "Whether the package is marked important."),
    native::read_only<pkg_get_has_versions>("has_versions", "Whether the cache knows a version of the package."),
    native::read_only<pkg_get_has_provides>("has_provides", "Whether some version provides the package."),
    native::read_only<pkg_get_current_ver>("current_ver", "The installed Version, or None."),
    native::read_only<pkg_get_version_list>("version_list", "The known versions, newest first."),
    native::read_only<pkg_get_provides_list>("provides_list",
        "(name, version or None, providing Version) for each version that\nprovides the package."),
    native::read_only<pkg_get_rev_depends_list>("rev_depends_list",
        "The dependencies on the package, as a DependencyList."),
    native::end_of_getset,
};

// Version ------------------------------------------------------------------

VerIter &ver_of(PyObject *self) { return GetCpp<VerIter>(self); }

PyObject *ver_get_ver_str(PyObject *self, void *) { return CppPyStringReplaced(ver_of(self).VerStr()); }
PyObject *ver_get_section(PyObject *self, void *) { return CppPyStringReplaced(ver_of(self).Section()); }
PyObject *ver_get_arch(PyObject *self, void *) { return CppPyStringReplaced(ver_of(self).Arch()); }
// Sizes are 64-bit in the cache, hence the wider conversion than the one used for hash and id.
PyObject *ver_get_size(PyObject *self, void *) { return PyLong_FromUnsignedLongLong(ver_of(self)->Size); }
PyObject *ver_get_installed_size(PyObject *self, void *) {
    return PyLong_FromUnsignedLongLong(ver_of(self)->InstalledSize);
}
PyObject *ver_get_hash(PyObject *self, void *) { return PyLong_FromUnsignedLong(ver_of(self)->Hash); }
PyObject *ver_get_id(PyObject *self, void *) { return PyLong_FromUnsignedLong(ver_of(self)->ID); }
PyObject *ver_get_priority(PyObject *self, void *) { return PyLong_FromLong(ver_of(self)->Priority); }
PyObject *ver_get_priority_str(PyObject *self, void *) { return CppPyStringReplaced(ver_of(self).PriorityType()); }
PyObject *ver_get_multi_arch(PyObject *self, void *) { return PyLong_FromLong(ver_of(self)->MultiArch); }

PyObject *ver_get_parent_pkg(PyObject *self, void *) {
    // The Package gets the Version's owner and not the Version, so a chain such as
    // pkg.current_ver.parent_pkg does not keep the objects in between alive.
    return PyPackage_FromCpp(ver_of(self).ParentPkg(), true, GetOwner<VerIter>(self));
}

// {"Depends": [[dep, dep], [dep]], ...}: or-groups under the type of their
// first member, in cache order.
PyObject *depends_dict(PyObject *self, bool as_strings) {
    // Builds the dictionary behind both depends_list and depends_list_str; only the innermost
    // items differ. For "Depends: a | b, c" the result is {"Depends": [[a, b], [c]]}. On failure
    // the PyRefs drop whatever was built and nullptr is returned, so a partial dictionary is never
    // seen.
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict)
        return nullptr;
    PyObject *owner = GetOwner<VerIter>(self);
    // Stays valid between rounds because the dictionary owns the list and no key is removed or
    // replaced in this function.
    PyObject *entry = nullptr;  // borrowed from dict
    // No type is negative, so the first group has to look up its list.
    int last_type = -1;
    DepIter dep = ver_of(self).DependsList();
    while (!dep.end()) {
        DepIter start, end;
        // Sets start and end to the first and last member of the or-group and moves dep past it.
        // For "a | b, c" the first call gives a and b and leaves dep at c; the second gives c for
        // both and leaves dep at the end. This is the only step that advances the outer loop.
        dep.GlobOr(start, end);
        int type = start->Type;
        // Neighbouring groups of one type reuse the list already found. When a type comes back
        // after another one, the look-up finds its earlier list, so Depends, Recommends, Depends
        // still gives one list of Depends.
        if (type != last_type || entry == nullptr) {
            PyObject *key = untranslated_dep_type_name(type);
            entry = PyDict_GetItemWithError(dict.get(), key);
            if (entry == nullptr) {
                // The look-up returns null both for a missing key and for an error. A pending
                // exception means the error, and then no list is made and the test below fails.
                PyRef fresh = PyRef::steal(PyErr_Occurred() ? nullptr : PyList_New(0));
                if (!fresh || PyDict_SetItem(dict.get(), key, fresh.get()) < 0)
                    return nullptr;
                // The dictionary has taken a reference of its own, so the list survives when fresh
                // goes out of scope at the end of this block.
                entry = fresh.get();
            }
            last_type = type;
        }
        PyRef group = PyRef::steal(PyList_New(0));
        if (!group)
            return nullptr;
        while (true) {
            // A walk reads each dependency's target next, one record after
            // another from the interpreter; fetching them now lets the
            // memory reads of a version's dependencies overlap.
            __builtin_prefetch(&start.TargetPkg()->ID);
            // A dependency without a version gets an empty text here. Passed as null it would come
            // out as None and break the promise of three strings.
            PyObject *item = as_strings ? Py_BuildValue("(sss)", start.TargetPkg().Name(), or_empty(start.TargetVer()),
                                                        start.CompType())
                                        : PyDependency_FromCpp(start, true, owner);
            if (!AppendNew(group.get(), item))
                return nullptr;
            // End is the last member itself, not the place after it, so the test comes after the
            // item is added. A group of one has start equal to end and leaves after its single
            // item.
            if (start == end)
                break;
            ++start;
        }
        // The append takes its own reference, and group releases the one it holds when the round
        // ends.
        if (PyList_Append(entry, group.get()) < 0)
            return nullptr;
    }
    return dict.release();
}

PyObject *ver_get_depends_list(PyObject *self, void *) {
    return native::guarded([&] { return depends_dict(self, false); });
}
PyObject *ver_get_depends_list_str(PyObject *self, void *) {
    return native::guarded([&] { return depends_dict(self, true); });
}

PyObject *ver_get_provides_list(PyObject *self, void *) {
    // Here the chain holds what this version provides, so the third element of each tuple is this
    // same version. On a Package, provides_list names other packages' versions instead.
    return native::guarded([&] { return provides_list(ver_of(self).ProvidesList(), GetOwner<VerIter>(self)); });
}

// (PackageFile, index in the cache's file table) for each file record.
template <class FileRecordIter>
PyObject *file_records(FileRecordIter file, PyObject *owner) {
    // Works for the file records of versions and of descriptions alike; the iterator only needs
    // File(), Index(), end() and an increment.
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list)
        return nullptr;
    for (; !file.end(); ++file) {
        // Both new references pass to the tuple through "N", so neither is released here. The
        // PackageFile gets the same owner as the view that was asked.
        if (!AppendNew(list.get(), Py_BuildValue("NN", PyPackageFile_FromCpp(file.File(), true, owner),
                                                 PyLong_FromUnsignedLong(file.Index()))))
            return nullptr;
    }
    return list.release();
}

PyObject *ver_get_file_list(PyObject *self, void *) {
    return native::guarded([&] { return file_records(ver_of(self).FileList(), GetOwner<VerIter>(self)); });
}

PyObject *ver_get_translated_description(PyObject *self, void *) {
    return native::guarded([&] {
        // The language is chosen when the attribute is read, not when the Version is made.
        return PyDescription_FromCpp(ver_of(self).TranslatedDescription(), true, GetOwner<VerIter>(self));
    });
}

PyObject *ver_get_downloadable(PyObject *self, void *) {
    return native::guarded([&] { return PyBool_FromLong(ver_of(self).Downloadable()); });
}

PyObject *ver_get_is_security_update(PyObject *self, void *) {
    // The decision is left to the phasing code, so a change to the rule belongs there and not in
    // this getter.
    return native::guarded([&] { return PyBool_FromLong(phasing::IsSecurityUpdate(ver_of(self))); });
}

PyObject *ver_repr(PyObject *self) {
    VerIter &ver = ver_of(self);
    // Section and the other strings can be missing from a record, so they go through or_empty
    // before %s reads them.
    return PyUnicode_FromFormat(
        "<%s object: Pkg:'%s' Ver:'%s' Section:'%s'  Arch:'%s' Size:%lu ISize:%lu Hash:%u ID:%u Priority:%u>",
        Py_TYPE(self)->tp_name, ver.ParentPkg().Name(), or_empty(ver.VerStr()),
        or_empty(ver.Section()), or_empty(ver.Arch()), static_cast<unsigned long>(ver->Size),
        static_cast<unsigned long>(ver->InstalledSize), static_cast<unsigned int>(ver->Hash),
        static_cast<unsigned int>(ver->ID), static_cast<unsigned int>(ver->Priority));
}

PyObject *ver_richcompare(PyObject *a, PyObject *b, int op) {
    // NotImplemented lets Python try the other operand. With an unrelated type, == then comes out
    // False and < raises TypeError.
    if (!PyObject_TypeCheck(b, &PyVersion_Type) || !PyObject_TypeCheck(a, &PyVersion_Type))
        Py_RETURN_NOTIMPLEMENTED;
    // The comparison uses the global _system, which is null until the packaging system has been
    // set up, so this test has to come before it is used.
    if (!RequireSystem())
        return nullptr;
    return native::guarded([&]() -> PyObject * {
        const char *x = ver_of(a).VerStr(), *y = ver_of(b).VerStr();
        // Only the version text counts: "1.9" is less than "1.10" because digits compare as
        // numbers, and two different packages that are both at "1.0" compare equal. The result is
        // negative, zero or positive, and comparing it with 0 answers all six operators.
        int r = _system->VS->CmpVersion(or_empty(x), or_empty(y));
        Py_RETURN_RICHCOMPARE(r, 0, op);
    });
}

// ViewAttributes takes at most 31 entries from this table; a longer one makes CreateViewAttributes
// fail.
PyGetSetDef ver_getset[] = {
    native::read_only<ver_get_arch>("arch", "The architecture of the version: 'all' or the package's."),
    native::read_only<ver_get_depends_list>("depends_list",
        "The dependencies by type name: for each type a list of or-groups,\neach a list of Dependency objects."),
    native::read_only<ver_get_depends_list_str>("depends_list_str",
        "As depends_list, with (name, version, relation) tuples in place of\nDependency objects."),
    native::read_only<ver_get_downloadable>("downloadable", "Whether an index offers the version for download."),
    native::read_only<ver_get_file_list>("file_list", "(PackageFile, record index) for each index file listing it."),
    native::read_only<ver_get_hash>("hash", "The hash value the cache keeps for the version."),
    native::read_only<ver_get_id>("id", "The version's number in the cache."),
    native::read_only<ver_get_installed_size>("installed_size", "The size once installed, in bytes."),
    native::read_only<ver_get_multi_arch>("multi_arch",
        "The multi-architecture kind, a combination of MULTI_ARCH_* values."),
    native::read_only<ver_get_parent_pkg>("parent_pkg", "The Package the version belongs to."),
    native::read_only<ver_get_priority>("priority", "The priority, one of the PRI_* values."),
    native::read_only<ver_get_priority_str>("priority_str", "The priority's name."),
    native::read_only<ver_get_provides_list>("provides_list",
        "(name, version or None, this Version) for each package it provides."),
    native::read_only<ver_get_section>("section", "The archive section."),
    native::read_only<ver_get_size>("size", "The download size, in bytes."),
    native::read_only<ver_get_translated_description>("translated_description",
        "The Description in the configured language, else the untranslated one."),
    native::read_only<ver_get_is_security_update>("is_security_update", "Whether this version is a security update."),
    native::read_only<ver_get_ver_str>("ver_str", "The version text."),
    native::end_of_getset,
};

// Dependency ---------------------------------------------------------------

DepIter &dep_of(PyObject *self) { return GetCpp<DepIter>(self); }

PyObject *dep_get_target_pkg(PyObject *self, void *) {
    // The target may be a package without any version, since a dependency can name a package that
    // is not available.
    PkgIter target = dep_of(self).TargetPkg();
    // The target's name is what a walk of the dependencies reads next.
    PrefetchPackageName(target, GetOwner<DepIter>(self));
    return PyPackage_FromCpp(target, true, GetOwner<DepIter>(self));
}
PyObject *dep_get_target_ver(PyObject *self, void *) { return CppPyStringReplaced(dep_of(self).TargetVer()); }
PyObject *dep_get_parent_ver(PyObject *self, void *) {
    return PyVersion_FromCpp(dep_of(self).ParentVer(), true, GetOwner<DepIter>(self));
}
PyObject *dep_get_parent_pkg(PyObject *self, void *) {
    return PyPackage_FromCpp(dep_of(self).ParentPkg(), true, GetOwner<DepIter>(self));
}
PyObject *dep_get_comp_type(PyObject *self, void *) { return CppPyStringReplaced(dep_of(self).CompType()); }
PyObject *dep_get_comp_type_deb(PyObject *self, void *) {
    // CompareOp also holds the bit that joins or-groups, which CompTypeDeb masks off. Where
    // comp_type gives '<' or '>', this gives '<<' or '>>'.
    return CppPyStringReplaced(pkgCache::CompTypeDeb(dep_of(self)->CompareOp));
}
PyObject *dep_get_dep_type(PyObject *self, void *) { return CppPyStringReplaced(dep_of(self).DepType()); }
PyObject *dep_get_dep_type_untranslated(PyObject *self, void *) {
    // Taken from the table above and not from the library's text, which follows the user's
    // language. Code that compares type names needs this one or dep_type_enum.
    return CppPyStringReplaced(untranslated_dep_type(dep_of(self)->Type));
}
PyObject *dep_get_dep_type_enum(PyObject *self, void *) { return PyLong_FromLong(dep_of(self)->Type); }
PyObject *dep_get_id(PyObject *self, void *) { return PyLong_FromUnsignedLong(dep_of(self)->ID); }

PyObject *dep_all_targets(PyObject *self, PyObject *) {
    return native::guarded([&]() -> PyObject * {
        DepIter &dep = dep_of(self);
        // The library allocates the array with new[] and leaves freeing it to the caller. The
        // array form of unique_ptr uses delete[], on the early returns as well.
        std::unique_ptr<pkgCache::Version *[]> targets(dep.AllTargets());
        PyRef list = PyRef::steal(PyList_New(0));
        if (!list)
            return nullptr;
        // A null pointer ends the array. If nothing satisfies the dependency, that is its first
        // element and the list stays empty.
        for (pkgCache::Version **v = targets.get(); *v != nullptr; ++v) {
            // The array holds bare records, so each is joined with the dependency's cache again to
            // make an iterator that can be wrapped.
            if (!AppendNew(list.get(), PyVersion_FromCpp(VerIter(*dep.Cache(), *v), true, GetOwner<DepIter>(self))))
                return nullptr;
        }
        return list.release();
    });
}

PyObject *dep_repr(PyObject *self) {
    DepIter &dep = dep_of(self);
    return PyUnicode_FromFormat("<%s object: pkg:'%s' ver:'%s' comp:'%s'>", Py_TYPE(self)->tp_name,
                                dep.TargetPkg().Name(), or_empty(dep.TargetVer()), or_empty(dep.CompType()));
}

PyMethodDef dep_methods[] = {
    native::noargs<dep_all_targets>("all_targets",
        "all_targets() -> list\n\nEvery Version that satisfies the dependency."),
    native::end_of_methods,
};

// Method names such as all_targets are not in this table, so ViewAttributes leaves them to the
// generic look-up.
PyGetSetDef dep_getset[] = {
    native::read_only<dep_get_comp_type>("comp_type", "The version relation ('<', '<=', '=', ...), '' when none."),
    native::read_only<dep_get_comp_type_deb>("comp_type_deb",
        "The version relation as control files write it ('<<', ...)."),
    native::read_only<dep_get_dep_type>("dep_type", "The dependency type's name, translated."),
    native::read_only<dep_get_dep_type_untranslated>("dep_type_untranslated", "The dependency type's name."),
    native::read_only<dep_get_dep_type_enum>("dep_type_enum", "The dependency type, one of the TYPE_* values."),
    native::read_only<dep_get_id>("id", "The dependency's number in the cache."),
    native::read_only<dep_get_parent_pkg>("parent_pkg", "The Package of the depending version."),
    native::read_only<dep_get_parent_ver>("parent_ver", "The depending Version."),
    native::read_only<dep_get_target_pkg>("target_pkg", "The Package depended on."),
    native::read_only<dep_get_target_ver>("target_ver", "The version in the relation, '' when none."),
    native::end_of_getset,
};

// Description --------------------------------------------------------------

DescIter &desc_of(PyObject *self) { return GetCpp<DescIter>(self); }

PyObject *desc_get_language_code(PyObject *self, void *) { return CppPyStringReplaced(desc_of(self).LanguageCode()); }
PyObject *desc_get_md5(PyObject *self, void *) { return CppPyStringReplaced(desc_of(self).md5()); }
PyObject *desc_get_file_list(PyObject *self, void *) {
    // The records name the index files that carry this description, which may differ from those
    // that list the version.
    return native::guarded([&] { return file_records(desc_of(self).FileList(), GetOwner<DescIter>(self)); });
}

PyObject *desc_repr(PyObject *self) {
    return PyUnicode_FromFormat("<%s object: language_code:'%s' md5:'%s'>", Py_TYPE(self)->tp_name,
                                desc_of(self).LanguageCode(), desc_of(self).md5());
}

PyGetSetDef desc_getset[] = {
    native::read_only<desc_get_file_list>("file_list", "(PackageFile, record index) for each index file listing it."),
    native::read_only<desc_get_language_code>("language_code",
        "The language code, '' for the untranslated description."),
    native::read_only<desc_get_md5>("md5", "The MD5 checksum of the description text."),
    native::end_of_getset,
};

// PackageFile --------------------------------------------------------------

FileIter &file_of(PyObject *self) { return GetCpp<FileIter>(self); }

PyObject *pf_get_filename(PyObject *self, void *) {
    const char *name = file_of(self).FileName();
    // Goes through the path conversion, unlike the other texts of this type, because it names a
    // file on disk. A null name becomes an empty path.
    return CppPyPath(or_empty(name));
}
PyObject *pf_get_archive(PyObject *self, void *) { return CppPyStringReplaced(file_of(self).Archive()); }
PyObject *pf_get_component(PyObject *self, void *) { return CppPyStringReplaced(file_of(self).Component()); }
PyObject *pf_get_version(PyObject *self, void *) { return CppPyStringReplaced(file_of(self).Version()); }
PyObject *pf_get_origin(PyObject *self, void *) { return CppPyStringReplaced(file_of(self).Origin()); }
PyObject *pf_get_label(PyObject *self, void *) { return CppPyStringReplaced(file_of(self).Label()); }
PyObject *pf_get_codename(PyObject *self, void *) { return CppPyStringReplaced(file_of(self).Codename()); }
PyObject *pf_get_site(PyObject *self, void *) { return CppPyStringReplaced(file_of(self).Site()); }
PyObject *pf_get_architecture(PyObject *self, void *) { return CppPyStringReplaced(file_of(self).Architecture()); }
PyObject *pf_get_index_type(PyObject *self, void *) { return CppPyStringReplaced(file_of(self).IndexType()); }
PyObject *pf_get_size(PyObject *self, void *) { return PyLong_FromUnsignedLongLong(file_of(self)->Size); }
PyObject *pf_get_id(PyObject *self, void *) { return PyLong_FromUnsignedLong(file_of(self)->ID); }
PyObject *pf_get_not_source(PyObject *self, void *) {
    return PyBool_FromLong(file_of(self).Flagged(pkgCache::Flag::NotSource));
}
// The release file's flag: a file from an archive that is not installed
// from automatically.
PyObject *pf_get_not_automatic(PyObject *self, void *) {
    return PyBool_FromLong(file_of(self).Flagged(pkgCache::Flag::NotAutomatic));
}

PyObject *pf_repr(PyObject *self) {
    FileIter &f = file_of(self);
    // Many of these fields come from a release file. An index without one, such as the list of
    // installed packages, lacks them, so each string goes through or_empty.
    return PyUnicode_FromFormat(
        "<%s object: filename:'%s'  a=%s,c=%s,v=%s,o=%s,l=%s arch='%s' site='%s' IndexType='%s' Size=%lu ID:%u>",
        Py_TYPE(self)->tp_name, or_empty(f.FileName()), or_empty(f.Archive()), or_empty(f.Component()),
        or_empty(f.Version()), or_empty(f.Origin()), or_empty(f.Label()), or_empty(f.Architecture()),
        or_empty(f.Site()), or_empty(f.IndexType()), static_cast<unsigned long>(f->Size),
        static_cast<unsigned int>(f->ID));
}

// Read by the generic look-up only: neither PackageFile nor Description uses ViewAttributes, so
// the limit on its table size does not apply here.
PyGetSetDef pf_getset[] = {
    native::read_only<pf_get_architecture>("architecture", "The architecture the index is for."),
    native::read_only<pf_get_archive>("archive", "The suite of the release file, else the component."),
    native::read_only<pf_get_codename>("codename", "The release file's codename."),
    native::read_only<pf_get_component>("component", "The component of the index."),
    native::read_only<pf_get_filename>("filename", "The path of the index file."),
    native::read_only<pf_get_id>("id", "The file's number in the cache."),
    native::read_only<pf_get_index_type>("index_type", "The kind of index."),
    native::read_only<pf_get_label>("label", "The release file's label."),
    native::read_only<pf_get_not_automatic>("not_automatic",
        "Whether the release file marks the archive as not installed from\nautomatically."),
    native::read_only<pf_get_not_source>("not_source", "Whether nothing can be downloaded from this index."),
    native::read_only<pf_get_origin>("origin", "The release file's origin."),
    native::read_only<pf_get_site>("site", "The host the index comes from."),
    native::read_only<pf_get_size>("size", "The index file's size, in bytes."),
    native::read_only<pf_get_version>("version", "The release file's version."),
    native::end_of_getset,
};

// The attribute look-up of a view: its getters found by the name itself.
// The interpreter hands over attribute names interned, so one comparison of
// pointers finds each; a view's type is immutable and has no instance
// dictionary, so what the generic look-up would find for these names is
// these getters. Any other name takes the generic look-up.
template <PyGetSetDef *Table>
struct ViewAttributes {
    // Each table has its own array, and names[i] belongs to Table[i]. Static storage starts out
    // null, and the first null ends the search, so until create() has run each name takes the
    // generic look-up. The references are kept for the life of the process.
    static inline PyObject *names[32];

    static int create() {
        for (size_t i = 0; Table[i].name != nullptr; ++i) {
            // The last of the 32 slots has to stay null as the end mark, so 31 names fit. A 32nd
            // entry is refused here; storing it would let getattro run past the array.
            if (i == std::size(names) - 1)
                return native::fail<int>(PyExc_SystemError, "too many attributes");
            // A slot that is already filled is kept, so calling create() again neither leaks
            // references nor changes the names.
            if (names[i] == nullptr && (names[i] = PyUnicode_InternFromString(Table[i].name)) == nullptr)
                return -1;
        }
        return 0;
    }

    static PyObject *getattro(PyObject *self, PyObject *name) {
        for (size_t i = 0; names[i] != nullptr; ++i) {
            // Equal text in a different object does not match here. A name put together at run
            // time and not interned goes on to the generic look-up, which compares the text and
            // reaches the same getter, so only speed depends on interning.
            if (names[i] == name)
                return Table[i].get(self, Table[i].closure);
        }
        // Also the way to methods, to attributes that come from object, and to the AttributeError
        // for a name that does not exist.
        return PyObject_GenericGetAttr(self, name);
    }
};

}  // namespace

int CreateViewAttributes() {
    // Covers the three types that use ViewAttributes as their look-up; a further type that does so
    // has to be added here. The first failure stops the chain and leaves its exception set.
    return ViewAttributes<pkg_getset>::create() < 0 || ViewAttributes<ver_getset>::create() < 0 ||
                   ViewAttributes<dep_getset>::create() < 0
               ? -1
               : 0;
}

PyObject *PyPackage_FromCpp(const PkgIter &obj, bool Delete, PyObject *Owner) {
    // Callers pass temporaries, for example the result of TargetPkg(), so the new object needs its
    // own copy of the iterator. Owner is what keeps the cache's memory, which the iterator points
    // into, alive.
    return CppFromValue<PkgIter>(&PyPackage_Type, obj, Delete, Owner);
}
PyObject *PyVersion_FromCpp(const VerIter &obj, bool Delete, PyObject *Owner) {
    return CppFromValue<VerIter>(&PyVersion_Type, obj, Delete, Owner);
}
PyObject *PyDependency_FromCpp(const DepIter &obj, bool Delete, PyObject *Owner) {
    return CppFromValue<DepIter>(&PyDependency_Type, obj, Delete, Owner);
}
PyObject *PyDescription_FromCpp(const DescIter &obj, bool Delete, PyObject *Owner) {
    return CppFromValue<DescIter>(&PyDescription_Type, obj, Delete, Owner);
}
PyObject *PyPackageFile_FromCpp(const FileIter &obj, bool Delete, PyObject *Owner) {
    return CppFromValue<FileIter>(&PyPackageFile_Type, obj, Delete, Owner);
}

// The fields every read-only view starts with: its name, and a record that
// holds the iterator in place.
#define VIEW_TYPE(T, pyname) \
    .tp_name = pyname, \
    .tp_basicsize = sizeof(OwnerWrapper<T>), \
    .tp_dealloc = CppDealloc<T>

// Designated initializers must follow the order in which the struct declares its fields. The macro
// supplies the first ones, so it has to come first, and a field added later must go in its proper
// place. The object refers to its owner, so the type joins garbage collection and needs both
// traverse and clear.
PyTypeObject PyPackage_Type = native::static_type({
    VIEW_TYPE(PkgIter, "apt_pkg.Package"),
    .tp_repr = pkg_repr,
    .tp_getattro = ViewAttributes<pkg_getset>::getattro,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "A package of the cache: a name and an architecture with the versions\n"
              "known for it, its installed version and its dependants.",
    .tp_traverse = CppTraverse<PkgIter>,
    .tp_clear = CppClear<PkgIter>,
    .tp_methods = pkg_methods,
    .tp_getset = pkg_getset,
});

// Versions compare equal by the rules for version numbers and not by their text: "1.0" equals
// "1.00". A hash of the text would differ for such a pair, so hashing is turned off, and using a
// Version as a dictionary key or set member raises TypeError.
PyTypeObject PyVersion_Type = native::static_type({
    VIEW_TYPE(VerIter, "apt_pkg.Version"),
    .tp_repr = ver_repr,
    .tp_hash = PyObject_HashNotImplemented,
    .tp_getattro = ViewAttributes<ver_getset>::getattro,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "A version of a package as the cache holds it. Versions compare by\n"
              "their version strings.",
    .tp_traverse = CppTraverse<VerIter>,
    .tp_clear = CppClear<VerIter>,
    .tp_richcompare = ver_richcompare,
    .tp_getset = ver_getset,
});

// No comparison is set here, unlike on Version, so code that wants to match dependencies should
// compare their id values within one cache.
PyTypeObject PyDependency_Type = native::static_type({
    VIEW_TYPE(DepIter, "apt_pkg.Dependency"),
    .tp_repr = dep_repr,
    .tp_getattro = ViewAttributes<dep_getset>::getattro,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "A dependency of a version on a package, possibly restricted by a\n"
              "version relation.",
    .tp_traverse = CppTraverse<DepIter>,
    .tp_clear = CppClear<DepIter>,
    .tp_methods = dep_methods,
    .tp_getset = dep_getset,
});

// The sequence is put together from the record that tracks the position and the function that
// wraps one element. Package.rev_depends_list creates its objects, already holding the first
// reverse dependency.
PyTypeObject PyDependencyList_Type = ListType<RDepListStruct, PyDependency_FromCpp>(
    "apt_pkg.DependencyList",
    "The reverse dependencies of a package as a sequence; its Dependency\n"
    "objects are made when they are read.");

// Sets no tp_getattro, so its attributes are found through the type's dictionary and need no
// preparation by CreateViewAttributes.
PyTypeObject PyDescription_Type = native::static_type({
    VIEW_TYPE(DescIter, "apt_pkg.Description"),
    .tp_repr = desc_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "A description of a version: its language and checksum and the index\n"
              "files it comes from.",
    .tp_traverse = CppTraverse<DescIter>,
    .tp_clear = CppClear<DescIter>,
    .tp_getset = desc_getset,
});

// Reached through the file_list of a Version or a Description, where each object is paired with
// the index of the record in that file.
PyTypeObject PyPackageFile_Type = native::static_type({
    VIEW_TYPE(FileIter, "apt_pkg.PackageFile"),
    .tp_repr = pf_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "An index file the cache was built from, with the fields of its\n"
              "release file.",
    .tp_traverse = CppTraverse<FileIter>,
    .tp_clear = CppClear<FileIter>,
    .tp_getset = pf_getset,
});
