// The download adaptor: libapt-pkg's download reports as calls of a Python
// progress object, with the interpreter lock given up between them.
#include <apt-pkg/acquire-item.h>

#include <iostream>

#include "acquire.h"
#include "apt_pkg.h"
#include "progress.h"

namespace {

// Report codes of update_status and update_status_full.
enum ItemReportCode { kItemDone = 0, kItemFetching = 1, kItemFailed = 2, kItemHit = 3, kItemIgnored = 4 };

}  // namespace

PyFetchProgress::~PyFetchProgress() {
    if (made_acquire && py_acquire != nullptr) {
        // The fetcher belonged to the call that made this adaptor and is
        // gone with it; what Python kept of it must not reach it.
        py_acquire->wrapped_value = nullptr;
        py_acquire->progress = nullptr;
        py_acquire->running = false;
        Py_DECREF(reinterpret_cast<PyObject *>(py_acquire));
    }
}

AcquireRecord *PyFetchProgress::AcquireFor(pkgAcquire *fetcher) {
    if (py_acquire == nullptr && fetcher != nullptr) {
        PyObject *made = native::guarded([&] { return PyAcquire_FromCpp(fetcher, false, nullptr); });
        if (made == nullptr)
            return nullptr;
        py_acquire = reinterpret_cast<AcquireRecord *>(made);
        made_acquire = true;
        py_acquire->progress = this;
        // The library call that owns the fetcher drives it throughout: it is
        // never Python's to run or shut down.
        py_acquire->running = true;
    }
    if (py_acquire == nullptr)
        PyErr_SetString(PyExc_RuntimeError, "the download has no fetcher to report");
    return py_acquire;
}

PyObject *PyFetchProgress::GetDesc(pkgAcquire::ItemDesc &Itm) {
    if (py_acquire == nullptr && Itm.Owner != nullptr && AcquireFor(Itm.Owner->GetOwner()) == nullptr)
        return nullptr;
    return native::guarded([&]() -> PyObject * {
        PyRef item;
        if (Itm.Owner != nullptr) {
            item = PyRef::steal(PyAcquireItem_FromCpp(Itm.Owner, false, reinterpret_cast<PyObject *>(py_acquire)));
            if (!item)
                return nullptr;
        }
        return PyAcquireItemDesc_FromCpp(&Itm, false, item.get());
    });
}

void PyFetchProgress::CallWithDesc(const char *name, pkgAcquire::ItemDesc &Itm) {
    PyRef desc = PyRef::steal(GetDesc(Itm));
    RunSimpleCallback(name, desc ? PyTuple_Pack(1, desc.get()) : nullptr);
    if (desc)
        ForgetDesc(desc.get());
}

void PyFetchProgress::UpdateStatus(pkgAcquire::ItemDesc &Itm, int status) {
    unsigned long long file_size = Itm.Owner != nullptr ? Itm.Owner->FileSize : 0;
    unsigned long long partial_size = Itm.Owner != nullptr ? Itm.Owner->PartialSize : 0;
    RunSimpleCallback("update_status_full",
                      Py_BuildValue("(NNNNNN)", CppPyStringReplaced(Itm.URI), CppPyStringReplaced(Itm.Description),
                                    CppPyStringReplaced(Itm.ShortDesc), PyLong_FromLong(status),
                                    PyLong_FromUnsignedLongLong(file_size),
                                    PyLong_FromUnsignedLongLong(partial_size)));
    RunSimpleCallback(HasAttr("updateStatus") ? "updateStatus" : "update_status",
                      Py_BuildValue("(NNNN)", CppPyStringReplaced(Itm.URI), CppPyStringReplaced(Itm.Description),
                                    CppPyStringReplaced(Itm.ShortDesc), PyLong_FromLong(status)));
}

// Once a report raised, the download is being cancelled (at the next
// pulse): the progress object hears nothing more of it but stop().
void PyFetchProgress::ItemReport(const char *name, pkgAcquire::ItemDesc &Itm, int status) {
    if (Raised())
        return;
    CallbackLock lock(*this);
    if (HasAttr(name))
        CallWithDesc(name, Itm);
    else
        UpdateStatus(Itm, status);
}

void PyFetchProgress::IMSHit(pkgAcquire::ItemDesc &Itm) { ItemReport("ims_hit", Itm, kItemHit); }
void PyFetchProgress::Fetch(pkgAcquire::ItemDesc &Itm) { ItemReport("fetch", Itm, kItemFetching); }
void PyFetchProgress::Done(pkgAcquire::ItemDesc &Itm) { ItemReport("done", Itm, kItemDone); }

void PyFetchProgress::Fail(pkgAcquire::ItemDesc &Itm) {
    if (Raised())
        return;
    CallbackLock lock(*this);
    if (HasAttr("fail")) {
        CallWithDesc("fail", Itm);
        return;
    }
    pkgAcquire::Item::ItemState state = Itm.Owner != nullptr ? Itm.Owner->Status : pkgAcquire::Item::StatError;
    if (state == pkgAcquire::Item::StatIdle)
        return;
    if (state == pkgAcquire::Item::StatDone)
        UpdateStatus(Itm, kItemIgnored);
    // The report above may have given the object a fail method.
    if (HasAttr("fail"))
        CallWithDesc("fail", Itm);
    else
        UpdateStatus(Itm, kItemFailed);
}

bool PyFetchProgress::MediaChange(std::string Media, std::string Drive) {
    if (Raised())
        return false;
    CallbackLock lock(*this);
    PyObject *raw = nullptr;
    RunSimpleCallback(HasAttr("mediaChange") ? "mediaChange" : "media_change",
                      Py_BuildValue("(NN)", CppPyStringReplaced(Media), CppPyStringReplaced(Drive)), &raw);
    PyRef result = PyRef::steal(raw);
    unsigned char answer = 1;
    if (!result || !PyArg_Parse(result.get(), "b", &answer)) {
        PyErr_Clear();
        return false;
    }
    return answer != 0;
}

bool PyFetchProgress::Pulse(pkgAcquire *Owner) {
    // A report raised: the download stops, and the caller of the run
    // raises the exception once the library is done.
    if (Raised())
        return false;
    CallbackLock lock(*this);
    pkgAcquireStatus::Pulse(Owner);
    if (callback_object == nullptr)
        return false;
    SetAttr("last_bytes", PyLong_FromUnsignedLongLong(LastBytes));
    SetAttr("current_cps", PyLong_FromUnsignedLongLong(CurrentCPS));
    SetAttr("current_bytes", PyLong_FromUnsignedLongLong(CurrentBytes));
    SetAttr("total_bytes", PyLong_FromUnsignedLongLong(TotalBytes));
    SetAttr("fetched_bytes", PyLong_FromUnsignedLongLong(FetchedBytes));
    SetAttr("elapsed_time", PyLong_FromUnsignedLongLong(ElapsedTime));
    SetAttr("current_items", PyLong_FromUnsignedLong(CurrentItems));
    SetAttr("total_items", PyLong_FromUnsignedLong(TotalItems));
    // An object of the old interface is not asked: the download stops.
    if (HasAttr("updateStatus"))
        return false;
    AcquireRecord *acquire = AcquireFor(Owner);
    if (acquire == nullptr) {
        KeepException("pulse");
        return false;
    }
    PyObject *raw = nullptr;
    bool called = RunSimpleCallback("pulse", PyTuple_Pack(1, reinterpret_cast<PyObject *>(acquire)), &raw);
    PyRef result = PyRef::steal(raw);
    if (Raised())
        return false;
    unsigned char go_on = 1;
    if (!called || result.get() == Py_None || !PyArg_Parse(result.get(), "b", &go_on)) {
        PyErr_Clear();
        return true;
    }
    return go_on != 0;
}

void PyFetchProgress::ItemsRemoved() {
    if (made_acquire && py_acquire != nullptr)
        ItemsGone(py_acquire);
}

void PyFetchProgress::Start() {
    TakeLock();
    pkgAcquireStatus::Start();
    RunSimpleCallback("start");
    ReleaseLock();
}

void PyFetchProgress::Stop() {
    TakeLock();
    pkgAcquireStatus::Stop();
    if (made_acquire && py_acquire != nullptr)
        WorkersGone(py_acquire);
    RunSimpleCallback("stop");
}
