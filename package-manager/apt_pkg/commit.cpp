// DepCache.commit: fetches the archives of what the dependency cache marks
// and runs the installation, reporting to a download and an install progress
// object.
#include <apt-pkg/acquire-item.h>
#include <apt-pkg/configuration.h>
#include <apt-pkg/depcache.h>
#include <apt-pkg/error.h>
#include <apt-pkg/packagemanager.h>
#include <apt-pkg/pkgrecords.h>
#include <apt-pkg/pkgsystem.h>
#include <apt-pkg/sourcelist.h>

#include <iostream>
#include <memory>

#include "apt_pkg.h"
#include "progress.h"

namespace {

enum class Fetched { All, Transient, Failed, TransientAndFailed };

// What the last run left: every item done, some still idle (a transient
// problem), some failed (each one a warning).
Fetched inspect(pkgAcquire &fetcher) {
    bool transient = false, failed = false;
    for (auto item = fetcher.ItemsBegin(); item != fetcher.ItemsEnd(); ++item) {
        if ((*item)->Status == pkgAcquire::Item::StatDone && (*item)->Complete)
            continue;
        if ((*item)->Status == pkgAcquire::Item::StatIdle) {
            transient = true;
            continue;
        }
        _error->Warning("Failed to fetch %s  %s\n", (*item)->DescURI().c_str(), (*item)->ErrorText.c_str());
        failed = true;
    }
    if (transient && failed)
        return Fetched::TransientAndFailed;
    return failed ? Fetched::Failed : (transient ? Fetched::Transient : Fetched::All);
}

PyObject *commit(pkgDepCache &depcache, PyObject *acquire_progress, PyObject *install_progress) {
    pkgAcquire fetcher;
    if (!fetcher.GetLock(_config->FindDir("Dir::Cache::Archives")))
        return HandleErrors(Py_NewRef(Py_None));
    pkgRecords records(depcache.GetCache());
    if (_error->PendingError())
        return HandleErrors(Py_NewRef(Py_None));
    pkgSourceList sources;
    if (!sources.ReadMainList())
        return HandleErrors(Py_NewRef(Py_None));

    // Destroyed before the fetcher, which must then no longer report to it.
    PyFetchProgress fetch_progress(acquire_progress);
    fetcher.SetLog(&fetch_progress);
    struct Unlogged {
        pkgAcquire &fetcher;
        ~Unlogged() { fetcher.SetLog(nullptr); }
    } unlogged{fetcher};
    PyInstallProgress install(install_progress);
    // What a progress object raised wins over the result.
    auto result_of = [&](PyObject *result) { return ProgressResult(result, {&fetch_progress, &install}); };

    std::unique_ptr<pkgPackageManager> pm(_system->CreatePM(&depcache));
    if (!pm->GetArchives(&fetcher, &sources, &records) || _error->PendingError()) {
        std::cerr << "Error in GetArchives" << std::endl;
        return result_of(nullptr);
    }

    for (;;) {
        pkgAcquire::RunResult run;
        {
            LockBackOnExit lock_back(&fetch_progress);
            run = fetcher.Run(500000);
        }
        // A download report raised: the download was cancelled, and nothing
        // is installed.
        if (run == pkgAcquire::Failed || fetch_progress.Raised())
            return result_of(nullptr);
        switch (inspect(fetcher)) {
        case Fetched::TransientAndFailed:
            _error->Error("--fix-missing and media swapping is not currently supported");
            return result_of(Py_NewRef(Py_None));
        case Fetched::Failed:
            if (!pm->FixMissing()) {
                _error->Error("Aborting install.");
                return result_of(Py_NewRef(Py_None));
            }
            // Nothing is installed; the failures go to the caller as warnings.
            return result_of(Py_NewRef(Py_False));
        case Fetched::All:
        case Fetched::Transient:
            break;
        }

        // dpkg needs the inner lock of the system lock the caller holds
        // (pkgsystem_lock()), which is taken back for the next medium. Without
        // that lock there is nothing to give up: the library would close
        // whatever descriptor it last locked with, long since reused.
        bool system_locked = _system->IsLocked();
        if (system_locked)
            _system->UnLockInner(true);
        pkgPackageManager::OrderResult result = install.Run(pm.get());
        if (result == pkgPackageManager::Failed || _error->PendingError())
            return result_of(Py_NewRef(Py_False));
        if (result == pkgPackageManager::Completed)
            return result_of(Py_NewRef(Py_True));

        // A media change: fetch what the next medium holds.
        fetcher.Shutdown();
        fetch_progress.ItemsRemoved();
        if (!pm->GetArchives(&fetcher, &sources, &records))
            return result_of(Py_NewRef(Py_False));
        if (system_locked)
            _system->LockInner(nullptr, 0);
    }
}

}  // namespace

PyObject *DepCacheCommit(PyObject *self, PyObject *args) {
    PyObject *acquire_progress, *install_progress;
    if (!PyArg_ParseTuple(args, "OO", &acquire_progress, &install_progress))
        return nullptr;
    pkgDepCache *depcache = HeldPointer<pkgDepCache>(self);
    if (depcache == nullptr || !RequireSystem())
        return nullptr;
    return native::guarded([&] { return commit(*depcache, acquire_progress, install_progress); });
}
