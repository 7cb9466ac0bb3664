// The login module's Monitor type.
#pragma once

#include <Python.h>

#include <systemd/sd-login.h>

#include "scoped.h"

struct Monitor {
    PyObject_HEAD
    sdpy::LoginMonitor monitor;  // empty before a successful init and after close
    bool busy;                   // a thread is inside an unlocked libsystemd call
};

extern PyTypeObject MonitorType;
