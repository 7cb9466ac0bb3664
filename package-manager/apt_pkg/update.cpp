// Cache.update: downloads the index files of a source list.
#include <apt-pkg/sourcelist.h>
#include <apt-pkg/update.h>

#include "apt_pkg.h"
#include "progress.h"

// Runs libapt-pkg's ListUpdate on the caller's source list with the Python progress object wrapped
// in an adaptor, then passes the outcome through ProgressResult.
PyObject *CacheUpdate(PyObject *, PyObject *args) {
    PyObject *progress;
    PyObject *sources;
    // Stays 0 when the optional third argument is omitted.
    int pulse_interval = 0;
    if (!PyArg_ParseTuple(args, "OO!|i", &progress, &PySourceList_Type, &sources, &pulse_interval))
        return nullptr;
    return native::guarded([&] {
        PyFetchProgress adaptor(progress);
        bool updated;
        {
            // The inner block destroys lock_back before PyBool_FromLong, which needs the
            // interpreter lock held.
            LockBackOnExit lock_back(&adaptor);
            updated = ListUpdate(adaptor, *GetCpp<pkgSourceList *>(sources), pulse_interval);
        }
        return ProgressResult(PyBool_FromLong(updated), {&adaptor});
    });
}
