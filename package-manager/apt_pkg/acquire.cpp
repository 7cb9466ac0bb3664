// The download engine: apt_pkg.Acquire, its items (apt_pkg.AcquireItem and
// the files Python asks for, apt_pkg.AcquireFile), the item descriptions
// handed to progress objects (apt_pkg.AcquireItemDesc) and the workers
// (apt_pkg.AcquireWorker).
#include <apt-pkg/strutl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "acquire.h"
#include "apt_pkg.h"
#include "progress.h"

namespace {

// These texts go with the exceptions raised when a Python wrapper can no longer reach its library
// object. The wrappers hold raw pointers into structures the fetcher can delete, so an access
// first goes through UsableFetcher, LiveItem, LiveDesc or LiveWorker, which check the pointer
// against the fetcher. RuntimeError means the fetcher is in use and the same call can succeed
// later; ValueError means the object is gone for good.
const char kItemGone[] = "Acquire() has been shut down or the AcquireFile() object has been deallocated.";
const char kDescGone[] = "Acquire has been shutdown";
const char kWorkerGone[] = "AcquireWorker() object: its Acquire() has been shut down or its run has ended.";
const char kFetcherGone[] = "Acquire() object: the download it belonged to has ended.";
const char kBusy[] = "Acquire() object: a download on another thread is working on it.";
const char kRunning[] = "Acquire() object: not while it runs.";

// A download on another thread works on the fetcher without the lock; the
// library's structures are then no place to read from.
bool busy_elsewhere(const AcquireRecord *acquire) {
    // Without a progress adaptor the lock is not given up during a run, so no other thread can get
    // here meanwhile and the answer is false.
    return acquire->progress != nullptr && acquire->progress->LockReleased();
}

// Compares addresses only and never reads through item, so the pointer may belong to an item that
// has already been deleted.
bool listed(pkgAcquire *fetcher, pkgAcquire::Item *item) {
    return std::find(fetcher->ItemsBegin(), fetcher->ItemsEnd(), item) != fetcher->ItemsEnd();
}

// Takes the wanted worker as a plain address, because it may be stale; the pointer returned comes
// from the fetcher's own chain. Returns null when no running worker has that address.
pkgAcquire::Worker *listed_worker(pkgAcquire *fetcher, const void *wanted) {
    for (pkgAcquire::Worker *worker = fetcher->WorkersBegin(); worker != nullptr; worker = fetcher->WorkerStep(worker))
        if (worker == wanted)
            return worker;
    return nullptr;
}

// Whether some worker is fetching desc right now. The search compares addresses and does not read
// desc, so callers may pass a description that no longer exists and must not look inside it before
// this returns true.
bool is_current_item(pkgAcquire *fetcher, const pkgAcquire::ItemDesc *desc) {
    for (pkgAcquire::Worker *worker = fetcher->WorkersBegin(); worker != nullptr; worker = fetcher->WorkerStep(worker))
        if (worker->CurrentItem != nullptr && static_cast<pkgAcquire::ItemDesc *>(worker->CurrentItem) == desc)
            return true;
    return false;
}

// The item of an AcquireFile made from Python. Whoever deletes it (its
// wrapper, Shutdown(), the fetcher's end), the wrapper learns of it.
class PyAcqFile : public pkgAcqFile {
public:
    using pkgAcqFile::pkgAcqFile;
    // Clears the pointer in the Python object, so that LiveItem answers with ValueError and
    // item_release has nothing left to delete. When the wrapper goes first, item_release resets
    // the wrapper field instead, and this does nothing.
    ~PyAcqFile() override {
        if (wrapper != nullptr)
            wrapper->wrapped_value = nullptr;
    }
    // Borrowed back pointer, set by file_new once the item exists. It must be null before the
    // wrapper's memory is freed, or the destructor above would write into freed memory.
    ItemRecord *wrapper = nullptr;
};

template <class Record>
Record *record(PyObject *self) {
    // An unchecked cast: the caller must already know that self has this layout, from the type
    // slot it was called through or from a type check such as the one in AcquireOf.
    return reinterpret_cast<Record *>(self);
}

}  // namespace

// Gives a borrowed pointer, or null without setting an exception when owner is null or of another
// type. Instances of Python subclasses of Acquire are accepted.
AcquireRecord *AcquireOf(PyObject *owner) {
    return owner != nullptr && PyObject_TypeCheck(owner, &PyAcquire_Type) ? record<AcquireRecord>(owner) : nullptr;
}

// Sets the exception itself, so callers only pass the null on. It permits calls made from inside a
// progress report, where this thread holds the lock again; calls that must not happen there use
// idle_fetcher.
pkgAcquire *UsableFetcher(AcquireRecord *acquire) {
    if (busy_elsewhere(acquire))
        return native::fail<pkgAcquire *>(PyExc_RuntimeError, kBusy);
    // Reached only when no other thread works on the fetcher, so the pointer can be trusted to be
    // either current or already emptied.
    if (acquire->wrapped_value == nullptr)
        return native::fail<pkgAcquire *>(PyExc_ValueError, kFetcherGone);
    return acquire->wrapped_value;
}

// An item wrapper whose owner is no Acquire object was made by another
// module, which answers for the item; every other one is checked against
// its fetcher's list.
pkgAcquire::Item *LiveItem(PyObject *self) {
    // The busy check has to come before the list is searched, since a download on another thread
    // may be changing that list.
    ItemRecord *w = record<ItemRecord>(self);
    AcquireRecord *acquire = AcquireOf(w->owner);
    if (acquire != nullptr && busy_elsewhere(acquire))
        return native::fail<pkgAcquire::Item *>(PyExc_RuntimeError, kBusy);
    pkgAcquire::Item *item = w->wrapped_value;
    // The generation is compared as well as the address, because the allocator can reuse memory. A
    // wrapper made in generation 0 is refused once the Acquire object is at 1, even if a new item
    // now sits at the old address and listed() would find it.
    if (item != nullptr && acquire != nullptr &&
        (w->generation != acquire->item_generation || acquire->wrapped_value == nullptr ||
         !listed(acquire->wrapped_value, item)))
        item = nullptr;
    if (item == nullptr)
        return native::fail<pkgAcquire::Item *>(PyExc_ValueError, kItemGone);
    return item;
}

// There are two kinds of description. One with of_worker set is checked against the fetcher's
// workers on each use; any other is taken as valid until ForgetDesc empties it.
pkgAcquire::ItemDesc *LiveDesc(PyObject *self) {
    DescRecord *d = record<DescRecord>(self);
    pkgAcquire::ItemDesc *desc = d->wrapped_value;
    if (desc != nullptr && d->of_worker) {
        // Its owner is the item wrapper made with it, whose owner is the
        // Acquire object; a cleared owner leaves nothing to check against.
        // A description at the address of one gone belongs to another item.
        PyObject *item = d->owner;
        AcquireRecord *acquire = item != nullptr ? AcquireOf(GetOwner<pkgAcquire::Item *>(item)) : nullptr;
        if (acquire != nullptr && busy_elsewhere(acquire))
            return native::fail<pkgAcquire::ItemDesc *>(PyExc_RuntimeError, kBusy);
        // The order matters: desc->Owner is read only after is_current_item has shown that desc
        // still exists. The last test then catches a new description at a reused address, because
        // its item differs from the one wrapped along with the old description.
        if (acquire == nullptr || acquire->wrapped_value == nullptr || !is_current_item(acquire->wrapped_value, desc) ||
            desc->Owner != GetCpp<pkgAcquire::Item *>(item))
            desc = nullptr;
    }
    if (desc == nullptr)
        return native::fail<pkgAcquire::ItemDesc *>(PyExc_ValueError, kDescGone);
    return desc;
}

// As with items, a worker whose owner is no Acquire object is returned unchecked, and any other
// must match both the generation and the address.
pkgAcquire::Worker *LiveWorker(PyObject *self) {
    WorkerRecord *w = record<WorkerRecord>(self);
    AcquireRecord *acquire = AcquireOf(w->owner);
    if (acquire == nullptr)
        return w->wrapped_value;
    if (busy_elsewhere(acquire))
        return native::fail<pkgAcquire::Worker *>(PyExc_RuntimeError, kBusy);
    // The generation is tested before the search, so a worker of a later run that happens to reuse
    // the address is not mistaken for the wrapped one.
    pkgAcquire::Worker *worker = acquire->wrapped_value != nullptr && w->generation == acquire->worker_generation
                                     ? listed_worker(acquire->wrapped_value, w->wrapped_value)
                                     : nullptr;
    if (worker == nullptr)
        return native::fail<pkgAcquire::Worker *>(PyExc_ValueError, kWorkerGone);
    return worker;
}

// Ends the life of a description wrapper that Python code may still hold. From then on LiveDesc
// raises ValueError for it, while desc_get_owner still hands out an owner it already has.
void ForgetDesc(PyObject *desc) { record<DescRecord>(desc)->wrapped_value = nullptr; }

namespace {

// Acquire ------------------------------------------------------------------

// Deletes what the object owns: the fetcher (whose end deletes its items),
// then its adaptor. The fetcher loses its log first, so that nothing reports
// to an object on its way out.
void acquire_release(AcquireRecord *a) {
    // The record is emptied before the deletion starts, so anything that looks at it meanwhile
    // finds no fetcher, and a second call has nothing to delete. A fetcher marked no_delete
    // belongs to someone else and is left alone, log included.
    pkgAcquire *fetcher = std::exchange(a->wrapped_value, nullptr);
    if (fetcher != nullptr && !a->no_delete) {
        fetcher->SetLog(nullptr);
        delete fetcher;
    }
    // Comes after the fetcher's end, as the fetcher may use its log until then. The pointer is
    // dropped below even when the adaptor is not owned, so that busy_elsewhere cannot read one
    // that has gone.
    if (a->owns_progress)
        delete a->progress;
    a->progress = nullptr;
    a->owns_progress = false;
}

// The object leaves the collector's tracking first, so that a collection started by the teardown
// cannot traverse it half taken apart. The owner is released only after the fetcher.
void acquire_dealloc(AcquireRecord *self) {
    PyObject_GC_UnTrack(self);
    acquire_release(self);
    Py_CLEAR(self->owner);
    Py_TYPE(self)->tp_free(self);
}

// The progress object can hold the Acquire object (pulse() hands it out), a
// cycle through the adaptor that only these two functions let the collector
// see and break.
int acquire_traverse(AcquireRecord *self, visitproc visit, void *arg) {
    Py_VISIT(self->owner);
    // The callback object is visited only through an owned adaptor. Reporting a reference that
    // this object does not account for would upset the collector's reference counts.
    if (self->owns_progress && self->progress != nullptr)
        Py_VISIT(self->progress->CallbackObject());
    return 0;
}

int acquire_clear(AcquireRecord *self) {
    // During a run the library is still calling the adaptor, so it stays. Otherwise only the
    // adaptor goes and the fetcher remains usable by item wrappers that outlive this step.
    if (self->owns_progress && !self->running) {
        // The fetcher outlives the adaptor here, so its log pointer has to be reset before the
        // adaptor is deleted.
        if (self->wrapped_value != nullptr)
            self->wrapped_value->SetLog(nullptr);
        delete self->progress;
        // Both fields are reset so that acquire_release, which still runs at deallocation, does
        // not delete the adaptor a second time.
        self->progress = nullptr;
        self->owns_progress = false;
    }
    Py_CLEAR(self->owner);
    return 0;
}

// Builds the adaptor before the fetcher and keeps it in a unique_ptr until the record takes it
// over. If creating the fetcher throws, the adaptor is freed by the pointer and the half-made
// object by its PyRef.
PyObject *acquire_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"progress", nullptr};
    PyObject *progress = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|O", kwlist, &progress))
        return nullptr;
    return native::guarded([&]() -> PyObject * {
        PyRef self = PyRef::steal(type->tp_alloc(type, 0));
        if (!self)
            return nullptr;
        AcquireRecord *a = record<AcquireRecord>(self.get());
        std::unique_ptr<PyFetchProgress> adaptor;
        // Tests for a missing argument, not for None: Acquire(None) gets an adaptor too, and with
        // it a run that lets other threads work.
        if (progress != nullptr)
            adaptor = std::make_unique<PyFetchProgress>(progress);
        a->wrapped_value = new pkgAcquire();
        if (adaptor) {
            a->wrapped_value->SetLog(adaptor.get());
            // The adaptor is told which Acquire object it serves before any run can start;
            // release() then moves ownership to the record, where owns_progress makes
            // acquire_release delete it.
            adaptor->SetAcquire(a);
            a->progress = adaptor.release();
            a->owns_progress = true;
        }
        return HandleErrors(self.release());
    });
}

// The fetcher for a call that must not run inside a run of it (a progress
// report calling back in), nor while another thread downloads with it.
pkgAcquire *idle_fetcher(AcquireRecord *self) {
    // The two checks differ. UsableFetcher refuses while another thread downloads without the
    // lock; the running flag also covers the moments when a report holds the lock, in which
    // UsableFetcher alone would let the call through.
    pkgAcquire *fetcher = UsableFetcher(self);
    if (fetcher != nullptr && self->running)
        return native::fail<pkgAcquire *>(PyExc_RuntimeError, kRunning);
    return fetcher;
}

// Arguments are parsed and the fetcher checked before the flag is set, so a refused nested call
// leaves the flag of the outer run as it was.
PyObject *acquire_run(AcquireRecord *self, PyObject *args) {
    int interval = 500000;
    if (!PyArg_ParseTuple(args, "|i", &interval))
        return nullptr;
    pkgAcquire *fetcher = idle_fetcher(self);
    if (fetcher == nullptr)
        return nullptr;
    return native::guarded([&]() -> PyObject * {
        pkgAcquire::RunResult result;
        // While this is set, run() and shutdown() are refused, the adaptor survives a collector
        // clear, and item wrappers that go away leave their items to the fetcher.
        self->running = true;
        {
            // The lock comes back first: the flag is read with it held.
            struct Stopped {
                // Locals are destroyed in reverse order, so lock_back, declared after stopped,
                // takes the lock back before the flag is reset. Both also happen when Run throws.
                // Swapping the two declarations would change the flag while another thread may be
                // reading it.
                AcquireRecord *a;
                ~Stopped() { a->running = false; }
            } stopped{self};
            LockBackOnExit lock_back(self->progress);
            result = fetcher->Run(interval);
        }
        // Runs with the lock held and the flag already cleared, before the result is built, so
        // Python code sees the workers of this run as ended as soon as run() returns or raises.
        WorkersGone(self);
        return ProgressResult(PyLong_FromLong(result), {self->progress});
    });
}

// Uses idle_fetcher because Shutdown() destroys the items, which a run in progress would still be
// using.
PyObject *acquire_shutdown(AcquireRecord *self, PyObject *) {
    pkgAcquire *fetcher = idle_fetcher(self);
    if (fetcher == nullptr)
        return nullptr;
    return native::guarded([&] {
        // Deleting the items empties the wrappers of AcquireFile objects through ~PyAcqFile. Plain
        // AcquireItem wrappers get no such notice, so they depend on ItemsGone and on the checks
        // in LiveItem.
        fetcher->Shutdown();
        ItemsGone(self);
        return HandleErrors(Py_NewRef(Py_None));
    });
}

PyObject *acquire_get_lock(AcquireRecord *self, PyObject *args) {
    PyRook_Filename path;
    if (!PyArg_ParseTuple(args, "O&", PyRook_Filename::Converter, &path))
        return nullptr;
    // UsableFetcher rather than idle_fetcher, so this may also be called from a progress report.
    pkgAcquire *fetcher = UsableFetcher(self);
    if (fetcher == nullptr)
        return nullptr;
    return native::guarded([&] {
        // The result is not looked at here: a failure is left on the library's error stack, and
        // HandleErrors turns it into the Python exception.
        fetcher->GetLock(path.c_path);
        return HandleErrors(Py_NewRef(Py_None));
    });
}

// Gives UsableFetcher the PyObject signature that WithLive needs for its template argument, the
// same shape as LiveItem and LiveWorker.
pkgAcquire *usable_fetcher_of(PyObject *self) { return UsableFetcher(record<AcquireRecord>(self)); }

PyObject *acquire_get_fetch_needed(PyObject *self, void *) {
    return WithLive<usable_fetcher_of>(self, [](pkgAcquire &f) { return PyLong_FromUnsignedLongLong(f.FetchNeeded()); });
}

PyObject *acquire_get_partial_present(PyObject *self, void *) {
    return WithLive<usable_fetcher_of>(self, [](pkgAcquire &f) { return PyLong_FromUnsignedLongLong(f.PartialPresent()); });
}

PyObject *acquire_get_total_needed(PyObject *self, void *) {
    return WithLive<usable_fetcher_of>(self, [](pkgAcquire &f) { return PyLong_FromUnsignedLongLong(f.TotalNeeded()); });
}

// Builds a snapshot: items queued later do not appear in a list already returned. Each wrapper is
// made with Delete false and self as owner, so it does not delete its item and LiveItem can find
// the fetcher to check against.
PyObject *acquire_get_items(PyObject *self, void *) {
    return WithLive<usable_fetcher_of>(self, [&](pkgAcquire &f) -> PyObject * {
        PyRef list = PyRef::steal(PyList_New(0));
        if (!list)
            return nullptr;
        // On a failed append the PyRef drops the partly filled list together with the wrappers
        // already in it.
        for (auto item = f.ItemsBegin(); item != f.ItemsEnd(); ++item)
            if (!AppendNew(list.get(), PyAcquireItem_FromCpp(*item, false, self)))
                return nullptr;
        return list.release();
    });
}

// Workers form a chain that WorkerStep follows to a null end. The wrappers carry the current
// worker generation, which is what LiveWorker later compares.
PyObject *acquire_get_workers(PyObject *self, void *) {
    return WithLive<usable_fetcher_of>(self, [&](pkgAcquire &f) -> PyObject * {
        PyRef list = PyRef::steal(PyList_New(0));
        if (!list)
            return nullptr;
        for (pkgAcquire::Worker *worker = f.WorkersBegin(); worker != nullptr; worker = f.WorkerStep(worker))
            if (!AppendNew(list.get(), PyAcquireWorker_FromCpp(worker, false, self)))
                return nullptr;
        return list.release();
    });
}

PyMethodDef acquire_methods[] = {
    native::varargs<acquire_run>("run",
        "run([pulse_interval: int = 500000]) -> int\n\nFetch every queued item, reporting to the progress object every\n"
        "pulse_interval microseconds. Return one of RESULT_CONTINUE,\nRESULT_FAILED and RESULT_CANCELLED."),
    native::noargs<acquire_shutdown>("shutdown",
        "shutdown()\n\nRemove and destroy every item and stop the workers. AcquireFile\n"
        "objects of the removed items raise ValueError from then on."),
    native::varargs<acquire_get_lock>("get_lock",
        "get_lock(dir: str)\n\nLock the directory, so that no other fetcher downloads into it, and\n"
        "set up its partial/ folder. Raise apt_pkg.Error when that fails."),
    native::end_of_methods,
};

PyGetSetDef acquire_getset[] = {
    native::read_only<acquire_get_fetch_needed>("fetch_needed", "The bytes still to download."),
    native::read_only<acquire_get_items>("items", "The queued items, as AcquireItem objects."),
    native::read_only<acquire_get_workers>("workers", "The running workers, as AcquireWorker objects."),
    native::read_only<acquire_get_partial_present>("partial_present",
        "The bytes of partial downloads already present."),
    native::read_only<acquire_get_total_needed>("total_needed", "The size in bytes of every queued item."),
    native::end_of_getset,
};

// AcquireItem and AcquireFile ----------------------------------------------

// An owning wrapper deletes its item if it still exists. A run keeps the
// item (it may be reporting on it right now): its fetcher deletes it when it
// shuts down.
void item_release(ItemRecord *w) {
    // Taking the pointer out first makes this run at most once per item: item_clear may be
    // followed by item_dealloc, which then finds null and returns.
    pkgAcquire::Item *item = std::exchange(w->wrapped_value, nullptr);
    if (item == nullptr || w->no_delete)
        return;
    AcquireRecord *acquire = AcquireOf(w->owner);
    if (acquire != nullptr) {
        // The item stays with the fetcher, but the wrapper is going away, so the back pointer has
        // to be cut; otherwise ~PyAcqFile would later write to freed memory. Only tracked items
        // are cast, since only file_new creates a PyAcqFile.
        if (busy_elsewhere(acquire) || acquire->running) {
            if (w->tracked)
                static_cast<PyAcqFile *>(item)->wrapper = nullptr;
            return;
        }
        // An item that is no longer listed has already been deleted by the fetcher, so it must be
        // neither read nor deleted here.
        if (acquire->wrapped_value == nullptr || !listed(acquire->wrapped_value, item))
            return;
    }
    if (w->tracked)
        static_cast<PyAcqFile *>(item)->wrapper = nullptr;
    // An item a cancelled run left fetching refuses to leave its queue, which
    // would keep pointing at it; the fetcher's Shutdown() marks such items
    // failed before it deletes them, and so does this. What the deletion
    // reports belongs to no call of the caller's.
    if (item->Status == pkgAcquire::Item::StatFetching)
        item->Status = pkgAcquire::Item::StatError;
    ErrorStackScope quiet;
    delete item;
}

// item_release reads the owner to find the fetcher, so the owner reference has to be dropped after
// it.
void item_dealloc(ItemRecord *self) {
    PyObject_GC_UnTrack(self);
    item_release(self);
    Py_CLEAR(self->owner);
    Py_TYPE(self)->tp_free(self);
}

// The item goes before its owner, which keeps its fetcher alive.
int item_clear(ItemRecord *self) {
    item_release(self);
    Py_CLEAR(self->owner);
    return 0;
}

// The getters from here on check the item anew on every read through LiveItem. A wrapper that
// worked a moment ago can therefore raise ValueError on the next attribute, and no value is cached
// in it.
PyObject *item_get_complete(PyObject *self, void *) {
    return WithLive<LiveItem>(self, [](pkgAcquire::Item &i) { return PyBool_FromLong(i.Complete); });
}
PyObject *item_get_desc_uri(PyObject *self, void *) {
    return WithLive<LiveItem>(self, [](pkgAcquire::Item &i) { return CppPyStringReplaced(i.DescURI()); });
}
PyObject *item_get_destfile(PyObject *self, void *) {
    return WithLive<LiveItem>(self, [](pkgAcquire::Item &i) { return CppPyPath(i.DestFile); });
}
PyObject *item_get_error_text(PyObject *self, void *) {
    return WithLive<LiveItem>(self, [](pkgAcquire::Item &i) { return CppPyStringReplaced(i.ErrorText); });
}
PyObject *item_get_filesize(PyObject *self, void *) {
    return WithLive<LiveItem>(self, [](pkgAcquire::Item &i) { return PyLong_FromUnsignedLongLong(i.FileSize); });
}
PyObject *item_get_id(PyObject *self, void *) {
    return WithLive<LiveItem>(self, [](pkgAcquire::Item &i) { return PyLong_FromUnsignedLong(i.ID); });
}
PyObject *item_get_active_subprocess(PyObject *self, void *) {
    return WithLive<LiveItem>(self, [](pkgAcquire::Item &i) { return CppPyStringReplaced(i.ActiveSubprocess); });
}
PyObject *item_get_is_trusted(PyObject *self, void *) {
    return WithLive<LiveItem>(self, [](pkgAcquire::Item &i) { return PyBool_FromLong(i.IsTrusted()); });
}
PyObject *item_get_local(PyObject *self, void *) {
    return WithLive<LiveItem>(self, [](pkgAcquire::Item &i) { return PyBool_FromLong(i.Local); });
}
PyObject *item_get_partialsize(PyObject *self, void *) {
    return WithLive<LiveItem>(self, [](pkgAcquire::Item &i) { return PyLong_FromUnsignedLongLong(i.PartialSize); });
}
PyObject *item_get_status(PyObject *self, void *) {
    return WithLive<LiveItem>(self, [](pkgAcquire::Item &i) { return PyLong_FromLong(i.Status); });
}

PyObject *item_get_mode(PyObject *self, void *closure) {
    // When warnings are turned into errors, PyErr_WarnEx returns -1 with the exception set, and
    // the item is not read at all.
    if (PyErr_WarnEx(PyExc_DeprecationWarning,
                     "AcquireItem.mode is deprecated, use AcquireItem.active_subprocess instead.", 1) == -1)
        return nullptr;
    return item_get_active_subprocess(self, closure);
}

int item_set_id(PyObject *self, PyObject *value, void *) {
    // Python calls a setter with a null value for `del item.id`.
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "cannot delete the id of an item");
        return -1;
    }
    // The item is looked up before the value's type is checked, so a dead item raises ValueError
    // whatever is assigned. The pointer stays good until the store, because converting a real int
    // runs no Python code.
    pkgAcquire::Item *item = LiveItem(self);
    if (item == nullptr)
        return -1;
    if (!PyLong_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "value must be integer.");
        return -1;
    }
    // Negative or too large: OverflowError, rather than a value wrapped
    // round to something else.
    unsigned long id = PyLong_AsUnsignedLong(value);
    // The error value, the largest unsigned long, is also a valid id, so only PyErr_Occurred()
    // tells the two apart. On failure the old id is kept.
    if (id == static_cast<unsigned long>(-1) && PyErr_Occurred())
        return -1;
    item->ID = id;
    return 0;
}

// Goes through LiveItem like the getters, so even repr() of a dead item raises ValueError. The
// type name is taken from the object, so an AcquireFile, which inherits this function, shows as
// "<apt_pkg.AcquireFile object:Status: 0 Complete: 0 ...".
PyObject *item_repr(PyObject *self) {
    return WithLive<LiveItem>(self, [&](pkgAcquire::Item &i) {
        std::string text;
        strprintf(text,
                  "<%s object:Status: %i Complete: %i Local: %i IsTrusted: %i FileSize: %llu DestFile:'%s' "
                  "DescURI: '%s' ID:%lu ErrorText: '%s'>",
                  Py_TYPE(self)->tp_name, static_cast<int>(i.Status), i.Complete ? 1 : 0, i.Local ? 1 : 0,
                  i.IsTrusted() ? 1 : 0, i.FileSize, i.DestFile.c_str(), i.DescURI().c_str(), i.ID,
                  i.ErrorText.c_str());
        return CppPyPath(text);
    });
}

PyGetSetDef item_getset[] = {
    native::read_only<item_get_complete>("complete", "Whether the item was fetched completely."),
    native::read_only<item_get_desc_uri>("desc_uri", "The URI the item describes itself by."),
    native::read_only<item_get_destfile>("destfile", "The file the item is fetched into."),
    native::read_only<item_get_error_text>("error_text", "Why the item failed, or ''."),
    native::read_only<item_get_filesize>("filesize", "The size of the item's file in bytes, 0 when unknown."),
    native::read_write<item_get_id, item_set_id>("id", "A number free for the caller's use."),
    native::read_only<item_get_mode>("mode", "Deprecated: use active_subprocess."),
    native::read_only<item_get_active_subprocess>("active_subprocess",
        "The method sub-process working on the item, such as 'http' or 'gzip'."),
    native::read_only<item_get_is_trusted>("is_trusted", "Whether the item comes from a trusted source."),
    native::read_only<item_get_local>("local", "Whether the item is a local file."),
    native::read_only<item_get_partialsize>("partialsize", "The bytes of the file fetched so far."),
    native::read_only<item_get_status>("status", "The item's state, one of the STAT_* values."),
    native::end_of_getset,
};

// The expected hashes of an AcquireFile; false with TypeError for a value of
// another kind.
bool expected_hashes(PyObject *hash, HashStringList &hashes) {
    // No hash given leaves the list empty and is not an error.
    if (hash == nullptr)
        return true;
    if (PyUnicode_Check(hash)) {
        Py_ssize_t length;
        const char *text = PyUnicode_AsUTF8AndSize(hash, &length);
        if (text == nullptr)
            return false;
        // HashString takes a C string and would stop at the first null character. A five-character
        // text "ab\0cd" has a strlen of 2, and the mismatch with 5 refuses it instead of using a
        // shortened hash.
        if (strlen(text) != static_cast<size_t>(length)) {
            PyErr_SetString(PyExc_ValueError, "embedded null character");
            return false;
        }
        // A text of length 0 adds nothing, so it counts the same as leaving the argument out.
        if (length > 0)
            hashes.push_back(HashString(text));
        return true;
    }
    if (PyObject_TypeCheck(hash, &PyHashStringList_Type)) {
        hashes = GetCpp<HashStringList>(hash);
        return true;
    }
    PyErr_SetString(PyExc_TypeError, "'hash' value must be an apt_pkg.HashStringList or a string");
    return false;
}

PyObject *file_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"owner", "uri", "hash", "size", "descr", "short_descr", "destdir", "destfile",
                                   nullptr};
    // Only owner and uri are required, so owner and uri have no initial value while the optional
    // arguments start with their defaults. "O!" makes sure that owner is an Acquire object, which
    // the casts below rely on.
    PyObject *owner;
    const char *uri;
    PyObject *hash = nullptr;
    unsigned long long size = 0;
    const char *descr = "";
    const char *short_descr = "";
    PyRook_Filename destdir, destfile;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O!s|OKssO&O&", kwlist, &PyAcquire_Type,
                                     &owner, &uri, &hash, &size, &descr, &short_descr, PyRook_Filename::Converter,
                                     &destdir, PyRook_Filename::Converter, &destfile))
        return nullptr;
    return native::guarded([&]() -> PyObject * {
        HashStringList hashes;
        // The hash is converted before anything is allocated or queued, so a bad value leaves the
        // fetcher's queue untouched.
        if (!expected_hashes(hash, hashes))
            return nullptr;
        // A file may be queued from inside a progress report, as UsableFetcher does not look at
        // the running flag.
        pkgAcquire *fetcher = UsableFetcher(record<AcquireRecord>(owner));
        if (fetcher == nullptr)
            return nullptr;
        PyRef self = PyRef::steal(type->tp_alloc(type, 0));
        if (!self)
            return nullptr;
        ItemRecord *w = record<ItemRecord>(self.get());
        // Owner and generation are stored before the item exists. If its constructor throws,
        // item_dealloc finds a null wrapped_value and just drops the owner.
        w->owner = Py_NewRef(owner);
        w->generation = record<AcquireRecord>(owner)->item_generation;
        // The constructor adds the item to the fetcher's queue. From here on it can be deleted
        // either by the fetcher or by this wrapper, which is why the two need links in both
        // directions. A path that was not given is passed as an empty string.
        auto *file = new PyAcqFile(fetcher, uri, hashes, size, descr, short_descr,
                                   destdir.c_path != nullptr ? destdir.c_path : "",
                                   destfile.c_path != nullptr ? destfile.c_path : "", false);
        // These three go together: the item can empty the wrapper, the wrapper can reach the item,
        // and tracked tells item_release that the cast to PyAcqFile is valid. no_delete is left
        // unset, so the wrapper owns the item.
        file->wrapper = w;
        w->wrapped_value = file;
        w->tracked = true;
        return HandleErrors(self.release());
    });
}

// AcquireItemDesc ----------------------------------------------------------

PyObject *desc_get_uri(PyObject *self, void *) {
    return WithLive<LiveDesc>(self, [](pkgAcquire::ItemDesc &d) { return CppPyStringReplaced(d.URI); });
}
PyObject *desc_get_description(PyObject *self, void *) {
    return WithLive<LiveDesc>(self, [](pkgAcquire::ItemDesc &d) { return CppPyStringReplaced(d.Description); });
}
PyObject *desc_get_shortdesc(PyObject *self, void *) {
    return WithLive<LiveDesc>(self, [](pkgAcquire::ItemDesc &d) { return CppPyStringReplaced(d.ShortDesc); });
}

PyObject *desc_get_owner(DescRecord *self, void *) {
    // An owner already held is returned without asking LiveDesc, so this attribute keeps working
    // after the description itself has gone, unlike the three text attributes.
    if (self->owner != nullptr)
        return Py_NewRef(self->owner);
    if (self->wrapped_value == nullptr || self->wrapped_value->Owner == nullptr)
        Py_RETURN_NONE;
    // Only a description another module wrapped comes here: its item is
    // taken on its word, as the description is.
    PyObject *item = native::guarded(
        [&] { return PyAcquireItem_FromCpp(self->wrapped_value->Owner, false, nullptr); });
    if (item == nullptr)
        return nullptr;
    // The new reference stays in the record and the caller gets a second one, so later reads
    // return the same item object.
    self->owner = item;
    return Py_NewRef(item);
}

PyGetSetDef desc_getset[] = {
    native::read_only<desc_get_uri>("uri", "The URI the item is fetched from."),
    native::read_only<desc_get_description>("description", "The long description of the item."),
    native::read_only<desc_get_shortdesc>("shortdesc", "The short description of the item."),
    native::read_only<desc_get_owner>("owner", "The AcquireItem this description belongs to, or None."),
    native::end_of_getset,
};

// AcquireWorker and AcquireItemDesc point at objects their fetcher owns and
// never delete them, whatever their flag says; clearing drops the owner only.
int owner_only_clear(PyObject *self) {
    // The cast relies on the owner field lying at the same place in the record whatever pointer
    // type is wrapped. wrapped_value is kept, but without an owner the Live checks have no fetcher
    // to compare with.
    Py_CLEAR(reinterpret_cast<OwnerWrapper<void *> *>(self)->owner);
    return 0;
}

// AcquireWorker ------------------------------------------------------------

PyObject *worker_get_current_item(PyObject *self, void *) {
    // The wrapper returned links description to item to Acquire object, and LiveDesc follows that
    // chain back on later use.
    pkgAcquire::Worker *worker = LiveWorker(self);
    if (worker == nullptr)
        return nullptr;
    if (worker->CurrentItem == nullptr)
        Py_RETURN_NONE;
    return native::guarded([&]() -> PyObject * {
        pkgAcquire::ItemDesc *desc = worker->CurrentItem;
        PyRef item;
        if (desc->Owner != nullptr) {
            // The item's owner is the worker's owner, not the worker, because AcquireOf has to
            // find the Acquire object there.
            item = PyRef::steal(PyAcquireItem_FromCpp(desc->Owner, false, GetOwner<pkgAcquire::Worker *>(self)));
            if (!item)
                return nullptr;
        }
        PyObject *wrapped = PyAcquireItemDesc_FromCpp(desc, false, item.get());
        // Set only here: no report will call ForgetDesc for this wrapper, so LiveDesc has to check
        // by itself whether a worker is still on the description.
        if (wrapped != nullptr)
            record<DescRecord>(wrapped)->of_worker = true;
        return wrapped;
    });
}

PyObject *worker_get_status(PyObject *self, void *) {
    return WithLive<LiveWorker>(self, [](pkgAcquire::Worker &w) { return CppPyStringReplaced(w.Status); });
}

// The current item's sizes; 0 while the worker has none.
template <class Read>
PyObject *current_size(PyObject *self, Read read) {
    // read is called only when there is a current item. An idle worker gives 0, so a 0 does not
    // tell an idle worker from one whose size is still unknown; current_item being None does.
    return WithLive<LiveWorker>(self, [&](pkgAcquire::Worker &w) {
        return PyLong_FromUnsignedLongLong(w.CurrentItem != nullptr ? read(*w.CurrentItem) : 0);
    });
}

PyObject *worker_get_current_size(PyObject *self, void *) {
    return current_size(self, [](auto &item) { return item.CurrentSize; });
}
PyObject *worker_get_total_size(PyObject *self, void *) {
    return current_size(self, [](auto &item) { return item.TotalSize; });
}
PyObject *worker_get_resumepoint(PyObject *self, void *) {
    return current_size(self, [](auto &item) { return item.ResumePoint; });
}

PyGetSetDef worker_getset[] = {
    native::read_only<worker_get_current_item>("current_item",
        "The AcquireItemDesc the worker is fetching, or None."),
    native::read_only<worker_get_status>("status", "The worker's status text."),
    native::read_only<worker_get_current_size>("current_size", "The bytes of the current item fetched so far."),
    native::read_only<worker_get_total_size>("total_size", "The size of the current item in bytes."),
    native::read_only<worker_get_resumepoint>("resumepoint",
        "The bytes of the current item that were present before the worker\nstarted on it."),
    native::end_of_getset,
};

}  // namespace

// No adaptor is attached here. With Delete false the fetcher stays the property of whoever made
// it.
PyObject *PyAcquire_FromCpp(pkgAcquire *fetcher, bool Delete, PyObject *Owner) {
    return CppFromValue<pkgAcquire *>(&PyAcquire_Type, fetcher, Delete, Owner);
}

namespace {

// A wrapper of an Acquire object's item or worker belongs to the generation
// that is current when it is made.
template <class Record>
PyObject *generation_member(PyObject *made, unsigned long AcquireRecord::*generation) {
    // The member pointer selects which counter applies, for items or for workers. A null from a
    // failed creation is passed through with its exception, and a wrapper without an Acquire owner
    // gets no generation, as the Live checks do not compare one for it.
    if (made != nullptr)
        if (AcquireRecord *acquire = AcquireOf(GetOwner<decltype(Record::wrapped_value)>(made)))
            record<Record>(made)->generation = acquire->*generation;
    return made;
}

}  // namespace

// tracked is not set for these wrappers, since the object may be a plain pkgAcqFile with no back
// pointer; item_release must not cast it to PyAcqFile.
PyObject *PyAcquireFile_FromCpp(pkgAcqFile *const &obj, bool Delete, PyObject *Owner) {
    return generation_member<ItemRecord>(CppFromValue<pkgAcquire::Item *>(&PyAcquireFile_Type, obj, Delete, Owner),
                                         &AcquireRecord::item_generation);
}

PyObject *PyAcquireItem_FromCpp(pkgAcquire::Item *const &obj, bool Delete, PyObject *Owner) {
    return generation_member<ItemRecord>(CppFromValue<pkgAcquire::Item *>(&PyAcquireItem_Type, obj, Delete, Owner),
                                         &AcquireRecord::item_generation);
}

// Descriptions and workers are never deleted by their wrappers.
PyObject *PyAcquireItemDesc_FromCpp(pkgAcquire::ItemDesc *const &obj, bool, PyObject *Owner) {
    return CppFromValue<pkgAcquire::ItemDesc *>(&PyAcquireItemDesc_Type, obj, false, Owner);
}

// The Delete argument is accepted for the common signature but ignored; false is passed on in its
// place.
PyObject *PyAcquireWorker_FromCpp(pkgAcquire::Worker *const &obj, bool, PyObject *Owner) {
    return generation_member<WorkerRecord>(CppFromValue<pkgAcquire::Worker *>(&PyAcquireWorker_Type, obj, false, Owner),
                                           &AcquireRecord::worker_generation);
}

// Takes part in garbage collection because of the cycle through the progress object, and may be
// subclassed, which AcquireOf allows for.
PyTypeObject PyAcquire_Type = native::static_type({
    .tp_name = "apt_pkg.Acquire",
    .tp_basicsize = sizeof(AcquireRecord),
    .tp_dealloc = native::with_self<acquire_dealloc>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "Acquire([progress: apt_pkg.AcquireProgress])\n\nThe download engine: queue items (AcquireFile, the "
              "indexes of a\nSourceList, a package manager's archives) and fetch them with run().\n"
              "progress receives the reports of the download; with it, even None,\nother threads run while it "
              "downloads.",
    .tp_traverse = native::with_self<acquire_traverse>,
    .tp_clear = native::with_self<acquire_clear>,
    .tp_methods = acquire_methods,
    .tp_getset = acquire_getset,
    .tp_new = acquire_new,
});

// Has no tp_new of its own; its instances come from PyAcquireItem_FromCpp, with an item that
// already exists.
PyTypeObject PyAcquireItem_Type = native::static_type({
    .tp_name = "apt_pkg.AcquireItem",
    .tp_basicsize = sizeof(ItemRecord),
    .tp_dealloc = native::with_self<item_dealloc>,
    .tp_repr = item_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "An item of an Acquire object's queue. It raises ValueError once its\nAcquire has been shut down, "
              "has ended its download or removed it.",
    .tp_traverse = CppTraverse<pkgAcquire::Item *>,
    .tp_clear = native::with_self<item_clear>,
    .tp_getset = item_getset,
});

// Shares ItemRecord and the release functions with its base type, which is what lets the inherited
// attributes and repr work on it unchanged.
PyTypeObject PyAcquireFile_Type = native::static_type({
    .tp_name = "apt_pkg.AcquireFile",
    .tp_basicsize = sizeof(ItemRecord),
    .tp_dealloc = native::with_self<item_dealloc>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "AcquireFile(owner: Acquire, uri: str[, hash: str | HashStringList,\n            size: int, descr: str, "
              "short_descr: str, destdir: str,\n            destfile: str])\n\nQueue the file at uri in owner, to be "
              "fetched into destfile (or a file\nof destdir) and checked against hash, a 'type:value' text or a\n"
              "HashStringList. The item leaves the queue when this object goes.",
    .tp_traverse = CppTraverse<pkgAcquire::Item *>,
    .tp_clear = native::with_self<item_clear>,
    .tp_base = &PyAcquireItem_Type,
    .tp_new = file_new,
});

// Clearing uses owner_only_clear rather than item_clear, since the description belongs to the
// library.
PyTypeObject PyAcquireItemDesc_Type = native::static_type({
    .tp_name = "apt_pkg.AcquireItemDesc",
    .tp_basicsize = sizeof(DescRecord),
    .tp_dealloc = CppDealloc<pkgAcquire::ItemDesc *>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "The description of an item being fetched, as a progress object's\nreports and AcquireWorker."
              "current_item hand it out. It raises\nValueError once the report has returned or the worker has moved "
              "on.",
    .tp_traverse = CppTraverse<pkgAcquire::ItemDesc *>,
    .tp_clear = owner_only_clear,
    .tp_getset = desc_getset,
});

// Like descriptions, a worker wrapper keeps its Acquire object alive through the owner reference
// but has no say in how long the worker itself lives.
PyTypeObject PyAcquireWorker_Type = native::static_type({
    .tp_name = "apt_pkg.AcquireWorker",
    .tp_basicsize = sizeof(WorkerRecord),
    .tp_dealloc = CppDealloc<pkgAcquire::Worker *>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "A method sub-process of an Acquire object, fetching one item at a\ntime. It raises ValueError once "
              "its run has ended.",
    .tp_traverse = CppTraverse<pkgAcquire::Worker *>,
    .tp_clear = owner_only_clear,
    .tp_getset = worker_getset,
});
