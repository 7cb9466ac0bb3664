// The install adaptor of DepCache.commit: the package manager runs in a child
// process while the parent reports to a Python progress object.
#include <apt-pkg/install-progress.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "apt_pkg.h"
#include "progress.h"

namespace {

using Result = pkgPackageManager::OrderResult;

// The int a method of the progress object returns; false, with the message
// of the failure written, when the call fails (its exception kept for the
// caller of commit) or the result is no int.
bool int_result(PyCallbackObj &adaptor, const char *name, const char *invalid, const char *unparsable,
                int &value) {
    PyRef result = PyRef::steal(PyObject_CallMethod(adaptor.CallbackObject(), name, nullptr));
    if (!result) {
        std::cerr << invalid << std::endl;
        adaptor.KeepException(name);
        return false;
    }
    if (!PyArg_Parse(result.get(), "i", &value)) {
        PyErr_Clear();
        std::cerr << unparsable << std::endl;
        return false;
    }
    return true;
}

// The package manager knows three results; whatever else a child or a wait
// method reports is a failure, not a value the caller would misread.
Result as_result(long code) {
    switch (code) {
    case pkgPackageManager::Completed:
    case pkgPackageManager::Incomplete:
        return static_cast<Result>(code);
    default:
        return pkgPackageManager::Failed;
    }
}

// The C library's fork with the interpreter's fork hooks around it, so that
// its locks and thread states are sound on both sides.
pid_t fork_with_hooks() {
    PyOS_BeforeFork();
    pid_t pid = fork();
    int saved = errno;
    if (pid == 0)
        PyOS_AfterFork_Child();
    else
        PyOS_AfterFork_Parent();
    errno = saved;
    return pid;
}

}  // namespace

void PyInstallProgress::StartUpdate() {
    RunSimpleCallback("start_update");
    ReleaseLock();
}

void PyInstallProgress::UpdateInterface() {
    if (Raised())
        return;
    CallbackLock lock(*this);
    RunSimpleCallback("update_interface");
}

void PyInstallProgress::FinishUpdate() { RunSimpleCallback("finish_update"); }

Result PyInstallProgress::Run(pkgPackageManager *pm) {
    pid_t child;
    int fork_error = 0;
    pid_t parent = getpid();
    if (HasAttr("fork")) {
        int pid;
        if (!int_result(*this, "fork", "fork method invalid", "custom fork() result could not be parsed?", pid))
            return pkgPackageManager::Failed;
        child = pid;
    } else {
        child = fork_with_hooks();
        fork_error = errno;
    }
    SetAttr("child_pid", PyLong_FromLong(child));
    if (child < 0) {
        // A pid below 0 would make the wait below take any child at all.
        std::cerr << "fork() failed" << (fork_error != 0 ? ": " : "") << (fork_error != 0 ? strerror(fork_error) : "")
                  << std::endl;
        return pkgPackageManager::Failed;
    }
    // A custom fork() that answers 0 without forking would have the
    // interpreter's own process install and exit.
    if (child == 0 && getpid() == parent) {
        std::cerr << "custom fork() returned 0 in the parent process" << std::endl;
        return pkgPackageManager::Failed;
    }

    if (child == 0) {
        // The child never returns to Python: whatever happens, it exits.
        int fd = -1;
        PyRef writefd = PyRef::steal(PyObject_GetAttrString(callback_object, "writefd"));
        if (writefd)
            fd = PyObject_AsFileDescriptor(writefd.get());
        if (fd < 0) {
            PyErr_Clear();
            fd = -1;
        }
        int code = pkgPackageManager::Failed;
        try {
            APT::Progress::PackageManagerProgressFd progress(fd);
            code = pm->DoInstall(&progress);
        } catch (...) {
        }
        std::cout.flush();
        std::cerr.flush();
        _exit(code);
    }

    StartUpdate();
    TakeLock();

    if (HasAttr("waitChild") || HasAttr("wait_child")) {
        int code;
        if (!int_result(*this, HasAttr("waitChild") ? "waitChild" : "wait_child", "waitChild method invalid",
                        "custom waitChild() result could not be parsed?", code))
            return pkgPackageManager::Failed;
        FinishUpdate();
        return as_result(code);
    }

    // Only this adaptor's own child is waited for; the pace of the polls is
    // the progress object's. Once it raised, it is not called again, and the
    // wait blocks.
    ReleaseLock();
    int status = 0;
    pid_t waited;
    for (;;) {
        waited = waitpid(child, &status, Raised() ? 0 : WNOHANG);
        if (waited == 0)
            UpdateInterface();
        else if (waited != -1 || errno != EINTR)
            break;
    }
    TakeLock();
    // A child killed by a signal has no exit code to read as a result.
    Result result = waited == child && WIFEXITED(status) ? as_result(WEXITSTATUS(status)) : pkgPackageManager::Failed;
    FinishUpdate();
    return result;
}
