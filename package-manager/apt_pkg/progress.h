// Adaptors that forward libapt-pkg's progress reports to Python objects.
#pragma once

#include <Python.h>

#include <apt-pkg/acquire.h>
#include <apt-pkg/cdrom.h>
#include <apt-pkg/packagemanager.h>
#include <apt-pkg/progress.h>

#include <initializer_list>
#include <string>

// The part every adaptor shares: the caller's progress object, and the first
// exception a call of it raised.
//
// An exception never reaches the library, which goes on calling the adaptor:
// the first is kept, and the caller of the library operation raises it once
// the library has returned (ProgressResult); later ones, which it would hide,
// are printed. The download adaptor also stops the download at its next
// pulse, as a pulse() answering False does.
class PyCallbackObj {
public:
    explicit PyCallbackObj(PyObject *object) : callback_object(Py_XNewRef(object)) {}
    PyCallbackObj(const PyCallbackObj &) = delete;
    PyCallbackObj &operator=(const PyCallbackObj &) = delete;
    ~PyCallbackObj() {
        Py_XDECREF(raised);
        Py_XDECREF(callback_object);
    }

    // Calls method `name` with `args` (taken over; NULL means no arguments,
    // NULL with an exception pending arguments that failed to build). False
    // when there is no object or method, or the call raised; an exception is
    // kept (KeepException), never left pending.
    bool RunSimpleCallback(const char *name, PyObject *args = nullptr, PyObject **result = nullptr);

    // Stores an attribute on the progress object. Failures are skipped (an
    // object may refuse attributes, None does), except an interruption such
    // as KeyboardInterrupt, which is kept.
    void SetAttr(const char *name, PyObject *value);

    // Whether the progress object has the attribute. An exception of the
    // look-up other than AttributeError is kept, and answers false.
    bool HasAttr(const char *name);

    // Takes the pending exception over: kept when it is the first, else
    // printed after "Error in function <name>".
    void KeepException(const char *name);
    // Whether a call of the progress object raised since the library
    // operation began.
    bool Raised() const { return raised != nullptr; }
    // The kept exception as the pending one, handed over; false when there
    // is none.
    bool RestoreRaised();

    // The interpreter lock around library work that may take long: given up
    // with the thread state kept in saved_thread, taken back before any call
    // into Python. Both do nothing when the lock is already in that state, so
    // a report made outside the released span finds the lock held. The flag
    // is written with the lock held, so another thread reads it reliably
    // (saved_thread is stored only once the lock is gone).
    void ReleaseLock() {
        if (!lock_released) {
            lock_released = true;
            saved_thread = PyEval_SaveThread();
        }
    }
    void TakeLock() {
        if (lock_released) {
            PyEval_RestoreThread(saved_thread);
            saved_thread = nullptr;
            lock_released = false;
        }
    }
    // True while library work runs without the lock: a caller that holds the
    // lock then is on another thread.
    bool LockReleased() const { return lock_released; }
    PyObject *CallbackObject() const { return callback_object; }

protected:
    PyObject *callback_object;
    PyObject *raised = nullptr;  // the first exception a call raised, owned
    PyThreadState *saved_thread = nullptr;
    bool lock_released = false;
};

// The result of a library operation that reported to these adaptors (NULL
// ones are skipped): the first exception a progress object raised wins over
// the result (released) and over what the library left on its error stack
// (dropped); otherwise HandleErrors(result).
PyObject *ProgressResult(PyObject *result, std::initializer_list<PyCallbackObj *> adaptors);

// Holds the interpreter lock for one report and gives it up again afterwards
// when it was given up before.
class CallbackLock {
public:
    explicit CallbackLock(PyCallbackObj &adaptor) : adaptor_(adaptor), released_(adaptor.LockReleased()) {
        adaptor_.TakeLock();
    }
    ~CallbackLock() {
        if (released_)
            adaptor_.ReleaseLock();
    }
    CallbackLock(const CallbackLock &) = delete;
    CallbackLock &operator=(const CallbackLock &) = delete;

private:
    PyCallbackObj &adaptor_;
    bool released_;
};

// Takes the lock back, for good, when a library run that an adaptor may have
// left without it ends, on every way out.
class LockBackOnExit {
public:
    explicit LockBackOnExit(PyCallbackObj *adaptor) : adaptor_(adaptor) {}
    ~LockBackOnExit() {
        if (adaptor_ != nullptr)
            adaptor_->TakeLock();
    }
    LockBackOnExit(const LockBackOnExit &) = delete;
    LockBackOnExit &operator=(const LockBackOnExit &) = delete;

private:
    PyCallbackObj *adaptor_;
};

// Reports of opening and building the cache; runs with the lock held.
class PyOpProgress : public OpProgress, public PyCallbackObj {
public:
    explicit PyOpProgress(PyObject *object) : PyCallbackObj(object) {}
    void Update() override;
    void Done() override;
};

struct AcquireRecord;

// Reports of a download. The lock is given up from Start() to Stop(); each
// report takes it back while it calls Python.
class PyFetchProgress : public pkgAcquireStatus, public PyCallbackObj {
public:
    explicit PyFetchProgress(PyObject *object) : PyCallbackObj(object) {}
    ~PyFetchProgress() override;

    bool MediaChange(std::string Media, std::string Drive) override;
    void IMSHit(pkgAcquire::ItemDesc &Itm) override;
    void Fetch(pkgAcquire::ItemDesc &Itm) override;
    void Done(pkgAcquire::ItemDesc &Itm) override;
    void Fail(pkgAcquire::ItemDesc &Itm) override;
    bool Pulse(pkgAcquire *Owner) override;
    void Start() override;
    void Stop() override;

    // Acquire(progress): the object that owns this adaptor, handed to pulse()
    // and owning the item wrappers. Borrowed: a reference would keep the
    // object, its fetcher and the fetcher's lock alive for good.
    void SetAcquire(AcquireRecord *acquire) { py_acquire = acquire; }
    // The library call that owns the fetcher shut it down.
    void ItemsRemoved();

private:
    // The Acquire object reports hand out: for a fetcher that a library call
    // owns (Cache.update, DepCache.commit) one of its own, which loses the
    // fetcher when the adaptor goes. NULL with an exception when it cannot
    // be made.
    AcquireRecord *AcquireFor(pkgAcquire *fetcher);
    // A description wrapper valid while one report runs, or NULL with an
    // exception.
    PyObject *GetDesc(pkgAcquire::ItemDesc &Itm);
    void CallWithDesc(const char *name, pkgAcquire::ItemDesc &Itm);
    void UpdateStatus(pkgAcquire::ItemDesc &Itm, int status);
    void ItemReport(const char *name, pkgAcquire::ItemDesc &Itm, int status);

    AcquireRecord *py_acquire = nullptr;
    bool made_acquire = false;
};

// Reports of adding or identifying a CD-ROM; runs with the lock held.
class PyCdromProgress : public pkgCdromStatus, public PyCallbackObj {
public:
    explicit PyCdromProgress(PyObject *object) : PyCallbackObj(object) {}
    void Update(std::string text, int current) override;
    bool ChangeCdrom() override;
    bool AskCdromName(std::string &Name) override;
};

// The install step of DepCache.commit: runs the package manager in a child
// process and reports while it waits for it.
class PyInstallProgress : public PyCallbackObj {
public:
    explicit PyInstallProgress(PyObject *object) : PyCallbackObj(object) {}
    void StartUpdate();
    void UpdateInterface();
    void FinishUpdate();
    // Entered and left with the lock held; one of pkgPackageManager's
    // OrderResult values.
    pkgPackageManager::OrderResult Run(pkgPackageManager *pm);
};
