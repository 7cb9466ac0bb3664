// apt_pkg.OrderList: the package manager's install-order list over a
// dependency cache, with its flag word per package.
#include <apt-pkg/depcache.h>
#include <apt-pkg/orderlist.h>

#include "apt_pkg.h"

namespace {

using PkgIter = pkgCache::PkgIterator;

// Flag words hold nine flag bits.
constexpr unsigned int kAllFlags = 511;

// The list, and through it the dependency cache it orders, which is that of
// its owner: an OrderList is made over a DepCache and holds it. The
// collector's clear deletes the list with the owner.
pkgOrderList *list_of(PyObject *self) {
    // The pointer is read before the owner is looked at. A null list falls through to the return
    // at the end, and callers pass it on as their own failure without raising anything themselves.
    pkgOrderList *list = HeldPointer<pkgOrderList>(self);
    PyObject *owner = GetOwner<pkgOrderList *>(self);
    // Without a DepCache as owner, depcache_of() would cast some other object's contents to a
    // dependency cache, so the type is tested here, once, before a method gets hold of the list.
    if (list != nullptr && (owner == nullptr || !PyObject_TypeCheck(owner, &PyDepCache_Type)))
        return native::fail<pkgOrderList *>(PyExc_ValueError, "apt_pkg.OrderList object has no DepCache");
    return list;
}

// Makes no check of its own: call it only after list_of() has returned a list, which proves that
// the owner is there and is a DepCache.
pkgDepCache &depcache_of(PyObject *self) { return *GetCpp<pkgDepCache *>(GetOwner<pkgOrderList *>(self)); }

// The flag words are indexed by package number: a package of another cache
// would index them out of bounds.
bool checked(PyObject *self, PyObject *package, pkgOrderList *&list, PkgIter &pkg) {
    // Fills in both list and pkg for the caller. When it returns false the caller returns nullptr
    // to the interpreter, so an exception has to be set on each failing path.
    list = list_of(self);
    if (list == nullptr)
        return false;
    pkg = GetCpp<PkgIter>(package);
    return SameCache(&depcache_of(self).GetCache(), pkg.Cache());
}

// The lowest nine bits make up 511, so 511 passes and 512 is refused. A Python -1 parsed with the
// "I" format arrives as 4294967295 and is refused too. The name goes into the message to tell the
// caller which argument was wrong.
bool valid_flags(unsigned int flags, const char *name) {
    if (flags <= kAllFlags)
        return true;
    PyErr_Format(PyExc_ValueError, "%s (%u) is not a valid combination of flags.", name, flags);
    return false;
}

PyObject *orderlist_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"depcache", nullptr};
    PyObject *depcache;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O!", kwlist, &PyDepCache_Type, &depcache))
        return nullptr;
    return native::guarded([&] {
        // The DepCache is handed over as the owner as well as being used by the factory: the list
        // refers to that cache for its whole life, so the cache has to outlive it.
        return WrapperNewPtr<pkgOrderList>(type, depcache,
                                           [&] { return new pkgOrderList(GetCpp<pkgDepCache *>(depcache)); });
    });
}

Py_ssize_t orderlist_length(PyObject *self) {
    pkgOrderList *list = list_of(self);
    // A length slot reports failure as -1 with an exception set; 0 would be taken for an empty
    // list.
    return list == nullptr ? -1 : static_cast<Py_ssize_t>(list->size());
}

PyObject *orderlist_item(PyObject *self, Py_ssize_t index) {
    pkgOrderList *list = list_of(self);
    if (list == nullptr)
        return nullptr;
    // The interpreter adds the length to a negative index before it calls this slot. With three
    // packages, list[-1] arrives as 2 and is found, while list[-4] arrives as -1 and is refused.
    // The IndexError is also what ends a Python loop over the list, since the type sets no
    // iterator of its own.
    if (index < 0 || static_cast<size_t>(index) >= list->size())
        return native::fail<PyObject *>(PyExc_IndexError, "Out of range: %zd", index);
    return native::guarded([&] {
        // The list stores bare record pointers, so the cache is needed again to make an iterator.
        // The Package gets the list's owner as its own owner, not the list, and so stays usable
        // after the list is gone.
        PkgIter pkg(depcache_of(self).GetCache(), list->begin()[index]);
        return PyPackage_FromCpp(pkg, true, GetOwner<pkgOrderList *>(self));
    });
}

// One method over a package of the list's cache.
template <class Call>
PyObject *with_package(PyObject *self, PyObject *args, const char *format, Call call) {
    // The format must begin with "O!" and ask for nothing more, because just the type and one
    // object pointer are supplied to the parser. Methods with further arguments, such as flag(),
    // do their own parsing.
    PyObject *package;
    if (!PyArg_ParseTuple(args, format, &PyPackage_Type, &package))
        return nullptr;
    pkgOrderList *list;
    PkgIter pkg;
    if (!checked(self, package, list, pkg))
        return nullptr;
    return native::guarded([&] { return call(*list, pkg); });
}

// The list has room for each package of the cache once; the library does not
// look before it writes past the end.
PyObject *orderlist_append(PyObject *self, PyObject *args) {
    return with_package(self, args, "O!", [&](pkgOrderList &list, PkgIter &pkg) -> PyObject * {
        // With three packages in the cache, appends at sizes 0, 1 and 2 go through and one at size
        // 3 is refused. The test counts entries and does not look for duplicates, so appending a
        // package again uses up another place.
        if (list.size() >= depcache_of(self).GetCache().HeaderP->PackageCount)
            return native::fail<PyObject *>(PyExc_IndexError, "OrderList is full: it holds each package once");
        list.push_back(pkg);
        Py_RETURN_NONE;
    });
}

PyObject *orderlist_score(PyObject *self, PyObject *args) {
    return with_package(self, args, "O!",
                        [](pkgOrderList &list, PkgIter &pkg) { return PyLong_FromLong(list.Score(pkg)); });
}

PyObject *orderlist_is_now(PyObject *self, PyObject *args) {
    // The answer comes from the package's flag word, so flag() and wipe_flags() can change it.
    return with_package(self, args, "O!",
                        [](pkgOrderList &list, PkgIter &pkg) { return PyBool_FromLong(list.IsNow(pkg)); });
}

PyObject *orderlist_is_missing(PyObject *self, PyObject *args) {
    return with_package(self, args, "O!",
                        [](pkgOrderList &list, PkgIter &pkg) { return PyBool_FromLong(list.IsMissing(pkg)); });
}

PyObject *orderlist_flag(PyObject *self, PyObject *args) {
    PyObject *package;
    unsigned int flags, unset_flags = 0;
    if (!PyArg_ParseTuple(args, "O!I|I", &PyPackage_Type, &package, &flags, &unset_flags))
        return nullptr;
    // Both words are checked before the list is touched, so a bad unset_flags does not leave the
    // flags half applied.
    if (!valid_flags(flags, "flags") || !valid_flags(unset_flags, "unset_flags"))
        return nullptr;
    pkgOrderList *list;
    PkgIter pkg;
    if (!checked(self, package, list, pkg))
        return nullptr;
    // Clearing comes before setting. A word of 6 with flags 1 and unset_flags 2 becomes 4 and then
    // 5; a bit named in both arguments ends up set.
    list->Flag(pkg, flags, unset_flags);
    Py_RETURN_NONE;
}

PyObject *orderlist_is_flag(PyObject *self, PyObject *args) {
    PyObject *package;
    unsigned int flags;
    if (!PyArg_ParseTuple(args, "O!I", &PyPackage_Type, &package, &flags))
        return nullptr;
    if (!valid_flags(flags, "flags"))
        return nullptr;
    pkgOrderList *list;
    PkgIter pkg;
    if (!checked(self, package, list, pkg))
        return nullptr;
    // The whole combination is tested: with a word of 5, asking for 1 or 5 gives True and asking
    // for 3 gives False, because bit 2 is missing.
    return PyBool_FromLong(list->IsFlag(pkg, flags));
}

PyObject *orderlist_wipe_flags(PyObject *self, PyObject *args) {
    unsigned int flags;
    if (!PyArg_ParseTuple(args, "I", &flags))
        return nullptr;
    if (!valid_flags(flags, "flags"))
        return nullptr;
    // No package is involved, so there is no cache to compare and list_of() alone is enough.
    pkgOrderList *list = list_of(self);
    if (list == nullptr)
        return nullptr;
    list->WipeFlags(flags);
    Py_RETURN_NONE;
}

// The three orderings; their bool is not the result, the error stack is.
template <bool (*Order)(pkgOrderList &)>
PyObject *orderlist_order(PyObject *self, PyObject *) {
    // The ordering is a template argument, so each one becomes a separate function with the plain
    // signature a method table needs.
    pkgOrderList *list = list_of(self);
    if (list == nullptr)
        return nullptr;
    return native::guarded([&] {
        Order(*list);
        return HandleErrors(Py_NewRef(Py_None));
    });
}

// The template takes a pointer to an ordinary function, so these three wrap the member functions.
bool order_critical(pkgOrderList &list) { return list.OrderCritical(); }
bool order_unpack(pkgOrderList &list) { return list.OrderUnpack(); }
bool order_configure(pkgOrderList &list) { return list.OrderConfigure(); }

PyMethodDef orderlist_methods[] = {
    native::varargs<orderlist_append>("append", "append(pkg: Package)\n\nAdd the package at the end of the list."),
    native::varargs<orderlist_score>("score",
        "score(pkg: Package) -> int\n\nThe score that orders the package among the others."),
    native::noargs<orderlist_order<order_critical>>("order_critical",
        "order_critical()\n\nOrder the list by pre-dependencies only."),
    native::noargs<orderlist_order<order_unpack>>("order_unpack",
        "order_unpack()\n\nOrder the list for unpacking."),
    native::noargs<orderlist_order<order_configure>>("order_configure",
        "order_configure()\n\nOrder the list for configuration."),
    native::varargs<orderlist_flag>("flag",
        "flag(pkg: Package, flags: int[, unset_flags: int])\n\nSet the flags of the package, after clearing "
        "unset_flags."),
    native::varargs<orderlist_is_flag>("is_flag",
        "is_flag(pkg: Package, flags: int) -> bool\n\nWhether every one of the flags is set for the package."),
    native::varargs<orderlist_is_now>("is_now",
        "is_now(pkg: Package) -> bool\n\nWhether the package is neither unpacked nor configured yet."),
    native::varargs<orderlist_is_missing>("is_missing",
        "is_missing(pkg: Package) -> bool\n\nWhether the package is to be installed without an archive to\n"
        "install it from."),
    native::varargs<orderlist_wipe_flags>("wipe_flags",
        "wipe_flags(flags: int)\n\nClear the flags on every package."),
    native::end_of_methods,
};

PySequenceMethods orderlist_as_sequence = {
    .sq_length = orderlist_length,
    .sq_item = orderlist_item,
};

}  // namespace

// Owner has to be the DepCache the list was made over. Any other object is accepted here, but
// list_of() then raises ValueError at the first use of the list.
PyObject *PyOrderList_FromCpp(pkgOrderList *const &obj, bool Delete, PyObject *Owner) {
    return CppFromValue<pkgOrderList *>(&PyOrderList_Type, obj, Delete, Owner);
}

// Collected: a DepCache subclass can hold its OrderList, and the list's
// clear deletes it before it lets go of the dependency cache it reads.
PyTypeObject PyOrderList_Type = native::static_type({
    .tp_name = "apt_pkg.OrderList",
    .tp_basicsize = sizeof(OwnerWrapper<pkgOrderList *>),
    .tp_dealloc = CppDeallocPtr<pkgOrderList *>,
    .tp_as_sequence = &orderlist_as_sequence,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "OrderList(depcache: DepCache)\n\nThe order in which the package manager unpacks and configures\n"
              "packages, with a word of flags for each package.",
    .tp_traverse = CppTraverse<pkgOrderList *>,
    .tp_clear = CppClear<pkgOrderList *>,
    .tp_methods = orderlist_methods,
    .tp_new = orderlist_new,
});
