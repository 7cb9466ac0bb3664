// dbus.lowlevel.PendingCall: a method call whose reply is still to be handled.
#include "relaycore.h"

namespace relay {

using native::GilRelease;

namespace {

DBusPendingCall *pending_of(PyObject *self) {
    return reinterpret_cast<PendingCallObject *>(self)->pending;
}

PyObject *block(PyObject *self, PyObject *) {
    if (DBusPendingCall *pending = pending_of(self)) {
        GilRelease unlocked;
        dbus_pending_call_block(pending);
    }
    Py_RETURN_NONE;
}

PyObject *cancel(PyObject *self, PyObject *) {
    if (DBusPendingCall *pending = pending_of(self)) {
        GilRelease unlocked;
        dbus_pending_call_cancel(pending);
    }
    Py_RETURN_NONE;
}

PyObject *get_completed(PyObject *self, PyObject *) {
    dbus_bool_t completed = FALSE;
    if (DBusPendingCall *pending = pending_of(self)) {
        GilRelease unlocked;
        completed = dbus_pending_call_get_completed(pending);
    }
    return PyBool_FromLong(completed);
}

void pending_call_dealloc(PyObject *self) {
    if (DBusPendingCall *pending = pending_of(self)) {
        GilRelease unlocked;
        dbus_pending_call_unref(pending);
    }
    PyObject_Free(self);
}

PyMethodDef pending_call_methods[] = {
    {"block", block, METH_NOARGS,
     "block()\n\nWaits for the reply and runs the reply handler, if that has not happened "
     "yet.\n"},
    {"cancel", cancel, METH_NOARGS,
     "cancel()\n\nForgets the call: a reply arriving later is dropped and the handler never "
     "runs.\n"},
    {"get_completed", get_completed, METH_NOARGS,
     "get_completed() -> bool\n\nWhether the reply (or a timeout error) has arrived.\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyObject *new_pending_call(DBusPendingCall *pending) {
    auto *self = PyObject_New(PendingCallObject, &PendingCallType);
    if (self)
        self->pending = pending;
    return reinterpret_cast<PyObject *>(self);
}

void reply_notify_cb(DBusPendingCall *pending, void *data) {
    native::GilAcquire locked;
    auto *list = static_cast<PyObject *>(data);
    PyObject *item = PyList_GetItem(list, 0);
    if (!item) {
        PyErr_Print();
        return;
    }
    if (item == Py_None)
        return;
    // Taking the handler out first makes a second notification do nothing.
    PyRef handler = PyRef::borrow(item);
    PyList_SetItem(list, 0, Py_NewRef(Py_None));
    DBusMessage *reply = dbus_pending_call_steal_reply(pending);
    if (!reply) {
        if (PyErr_WarnEx(PyExc_UserWarning,
                         "D-Bus notify function was called for an incomplete pending call "
                         "(shouldn't happen)",
                         1) < 0)
            PyErr_Print();  // under -W error: reported here, never left pending
        return;
    }
    PyRef msg = PyRef::steal(wrap_dbus_message(reply));
    if (!msg) {
        PyErr_Print();
        return;
    }
    PyRef result = PyRef::steal(PyObject_CallOneArg(handler.get(), msg.get()));
    if (!result)
        PyErr_Print();
}

PyTypeObject PendingCallType = [] {
    PyTypeObject t = blank_type();
    t.tp_name = "dbus.lowlevel.PendingCall";
    t.tp_basicsize = sizeof(PendingCallObject);
    t.tp_dealloc = pending_call_dealloc;
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc = "Object representing a pending D-Bus call, returned by\n"
               "Connection.send_message_with_reply(). Cannot be instantiated directly.\n";
    t.tp_methods = pending_call_methods;
    return t;
}();

}  // namespace relay
