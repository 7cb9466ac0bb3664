// What the download types and the download adaptor share: the records of
// apt_pkg.Acquire and its items, and the checks that keep every wrapper off
// library objects that are gone.
//
// The library frees items, descriptions and workers behind the wrappers'
// backs: Shutdown() and the fetcher's destructor delete every item, a worker
// goes when its run ends, a description handed to a progress report lives
// only while the report runs. So a wrapper never trusts its pointer: an item
// or worker must still be listed by its fetcher, a description must be a
// worker's current item or the one of the report that is running. A new
// object may take the address of a freed one, so a wrapper also belongs to a
// generation of its fetcher's items or workers, and a shutdown or the end of
// a run starts the next one.
#pragma once

#include <apt-pkg/acquire-item.h>
#include <apt-pkg/acquire-worker.h>
#include <apt-pkg/acquire.h>

#include "apt_pkg.h"

class PyFetchProgress;

// apt_pkg.Acquire. A wrapper the download adaptor makes for a fetcher that a
// library call owns (Cache.update, DepCache.commit) loses the fetcher when
// that call ends: wrapped_value is then NULL.
struct AcquireRecord : OwnerWrapper<pkgAcquire *> {
    PyFetchProgress *progress;  // the fetcher's adaptor, or NULL
    bool owns_progress;         // made by Acquire(progress): deleted here
    bool running;               // inside pkgAcquire::Run
    unsigned long item_generation;    // one more with each shutdown
    unsigned long worker_generation;  // one more with each run's end
};

// apt_pkg.AcquireItem and apt_pkg.AcquireFile.
struct ItemRecord : OwnerWrapper<pkgAcquire::Item *> {
    // An AcquireFile made by its constructor: its item empties wrapped_value
    // when anything deletes it.
    bool tracked;
    unsigned long generation;
};

// apt_pkg.AcquireWorker.
struct WorkerRecord : OwnerWrapper<pkgAcquire::Worker *> {
    unsigned long generation;
};

// apt_pkg.AcquireItemDesc.
struct DescRecord : OwnerWrapper<pkgAcquire::ItemDesc *> {
    // Made from a worker's current item: valid while it still is one.
    bool of_worker;
};

// The Acquire object behind an owner, or NULL when the owner is none.
AcquireRecord *AcquireOf(PyObject *owner);

// The fetcher of an Acquire object, for a call that uses it; NULL with
// ValueError once the fetch it belonged to has ended, RuntimeError while a
// download on another thread works on it.
pkgAcquire *UsableFetcher(AcquireRecord *acquire);

// The live object a wrapper points to, or NULL with ValueError (or the
// RuntimeError above).
pkgAcquire::Item *LiveItem(PyObject *self);
pkgAcquire::ItemDesc *LiveDesc(PyObject *self);
pkgAcquire::Worker *LiveWorker(PyObject *self);

// A report's description is gone once the report returns.
void ForgetDesc(PyObject *desc);

// The fetcher's items or workers went: wrappers of them made so far are
// retired.
inline void ItemsGone(AcquireRecord *acquire) {
    ++acquire->item_generation;
    ++acquire->worker_generation;
}
inline void WorkersGone(AcquireRecord *acquire) { ++acquire->worker_generation; }
