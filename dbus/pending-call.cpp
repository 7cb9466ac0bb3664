// dbus.lowlevel.PendingCall: a method call whose reply is still to be handled.
#include "relaycore.h"

namespace relay {

using native::GilRelease;

namespace {

// The wait can last until the call times out, and the reply handler it runs needs the GIL, so
// holding the GIL here would deadlock. An object without a call returns None at once.
PyObject *block(PendingCallObject *self) {
    if (DBusPendingCall *pending = self->pending.get()) {
        GilRelease unlocked;
        dbus_pending_call_block(pending);
    }
    Py_RETURN_NONE;
}

PyObject *cancel(PendingCallObject *self) {
    if (DBusPendingCall *pending = self->pending.get()) {
        GilRelease unlocked;
        dbus_pending_call_cancel(pending);
    }
    Py_RETURN_NONE;
}

// An object that holds no call answers False. The bool is made after the inner block, once the GIL
// is held again.
PyObject *get_completed(PendingCallObject *self) {
    dbus_bool_t completed = FALSE;
    if (DBusPendingCall *pending = self->pending.get()) {
        GilRelease unlocked;
        completed = dbus_pending_call_get_completed(pending);
    }
    return PyBool_FromLong(completed);
}

// The handle is emptied without the GIL, so destroy_at has nothing left to release, and
// PyObject_Free runs with the GIL held again.
void pending_call_dealloc(PendingCallObject *self) {
    {
        // Dropping the call takes its connection's lock, which a thread in a
        // callback may hold while it waits for ours.
        GilRelease unlocked;
        self->pending.reset();
    }
    std::destroy_at(&self->pending);
    PyObject_Free(self);
}

PyMethodDef pending_call_methods[] = {
    native::noargs<block>(
        "block",
        "block()\n\nWaits for the reply and runs the reply handler, if that has not happened "
        "yet.\n"),
    native::noargs<cancel>(
        "cancel",
        "cancel()\n\nForgets the call: a reply arriving later is dropped and the handler never "
        "runs.\n"),
    native::noargs<get_completed>(
        "get_completed",
        "get_completed() -> bool\n\nWhether the reply (or a timeout error) has arrived.\n"),
    native::end_of_methods,
};

}  // namespace

// PyObject_New runs no C++ constructors, so the handle is built here; without that, the
// deallocator would reset garbage.
PyObject *new_pending_call() {
    auto *self = PyObject_New(PendingCallObject, &PendingCallType);
    if (self)
        std::construct_at(&self->pending);
    return reinterpret_cast<PyObject *>(self);
}

// data is a list whose item 0 is the handler, or None once it has been used. libdbus takes no
// result, so errors are printed here.
void reply_notify(native::CallbackEntry &, DBusPendingCall *pending, void *data) {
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
    // Releases the list's reference to the handler; the one in handler keeps it alive for the
    // call.
    PyList_SetItem(list, 0, Py_NewRef(Py_None));
    MessageRef reply = MessageRef::steal(dbus_pending_call_steal_reply(pending));
    if (!reply) {
        if (PyErr_WarnEx(PyExc_UserWarning,
                         "D-Bus notify function was called for an incomplete pending call "
                         "(shouldn't happen)",
                         1) < 0)
            PyErr_Print();  // under -W error: reported here, never left pending
        return;
    }
    // Error replies and timeouts take this path too: the handler gets them as messages, not as
    // exceptions.
    PyRef msg = PyRef::steal(wrap_dbus_message(std::move(reply)));
    if (!msg) {
        PyErr_Print();
        return;
    }
    PyRef result = PyRef::steal(PyObject_CallOneArg(handler.get(), msg.get()));
    if (!result)
        PyErr_Print();
}

// Without a tp_new, which a static type based on object does not inherit, calling the type raises
// TypeError.
PyTypeObject PendingCallType = native::static_type({
    .tp_name = "dbus.lowlevel.PendingCall",
    .tp_basicsize = sizeof(PendingCallObject),
    .tp_dealloc = native::with_self<pending_call_dealloc>,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "Object representing a pending D-Bus call, returned by\n"
              "Connection.send_message_with_reply(). Cannot be instantiated directly.\n",
    .tp_methods = pending_call_methods,
});

}  // namespace relay
