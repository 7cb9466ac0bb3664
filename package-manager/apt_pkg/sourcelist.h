// What the source-list types share: the checks that keep a MetaIndex or
// IndexFile wrapper off what a second read_main_list() deleted.
#pragma once

#include <apt-pkg/indexfile.h>
#include <apt-pkg/metaindex.h>
#include <apt-pkg/sourcelist.h>

#include "apt_pkg.h"

// apt_pkg.SourceList: each reading deletes what the list held and starts a
// new generation of its entries.
struct SourceListRecord : OwnerWrapper<pkgSourceList *> {
    unsigned long generation;
};

// apt_pkg.MetaIndex and apt_pkg.IndexFile: an entry of the generation of its
// source list that was current when the wrapper was made. A checked pointer
// could belong to a new entry at a freed one's address; the generation
// cannot.
template <class T>
struct ListEntryRecord : OwnerWrapper<T> {
    unsigned long generation;
};

// The source list an owner is, or NULL.
SourceListRecord *SourceListOf(PyObject *owner);

// A new wrapper of an entry of its owner's source list.
template <class T>
PyObject *ListEntry(PyTypeObject *type, T entry, PyObject *owner, unsigned long generation) {
    PyObject *made = CppFromValue<T>(type, entry, false, owner);
    if (made != nullptr)
        reinterpret_cast<ListEntryRecord<T> *>(made)->generation = generation;
    return made;
}

// The meta index or index file a wrapper points to while its source list
// still holds it; NULL with ValueError once a new reading deleted it.
// Wrappers whose owner holds no source list (those of SourceRecords, or
// made by another module) are taken on trust.
metaIndex *LiveMetaIndex(PyObject *self);
pkgIndexFile *LiveIndexFile(PyObject *self);
