// The _reader module: its init function, constants, the Monotonic record
// and the catalog look-up by message id.
#include <Python.h>
#include <datetime.h>

#include <systemd/sd-id128.h>

#include "native/gil.h"
#include "native/methods.h"
#include "native/module.h"
#include "native/pyref.h"
#include "native/type.h"
#include "reader.h"

using native::PyRef;

// Sets up the extension module: a single entry point prepares the reader type and the method name
// table, builds the record type from the two tables below, and hangs both types, the journal flags
// and a version string on a new module object. The record type is defined here but filled by the
// reader's `get_monotonic`. The one module-level function looks up catalog text from an id alone,
// so it needs no open journal and no busy check.
PyTypeObject MonotonicType;

namespace {

// The order is the tuple order: `get_monotonic` stores the time at index 0 and the boot id bytes
// at index 1, so a change here must be made there too.
PyStructSequence_Field monotonic_fields[] = {
    {"timestamp", "Time"},
    {"bootid", "Unique identifier of the boot"},
    {nullptr, nullptr},
};

PyStructSequence_Desc monotonic_desc = {
    "journal.Monotonic",
    "A tuple of (timestamp, bootid) for holding monotonic timestamps",
    monotonic_fields,
    2,
};

PyObject *get_catalog_for_id(PyObject *, PyObject *args) {
    const char *id_text;
    if (!PyArg_ParseTuple(args, "z:get_catalog", &id_text))
        return nullptr;
    sd_id128_t id;
    // A None id reaches libsystemd as a null string, which it refuses too.
    if (set_error(sd_id128_from_string(id_text, &id), nullptr, "Invalid id128") < 0)
        return nullptr;
    sdpy::Malloced<char> text;
    int r;
    {
        // The lock is back at the closing brace, before `set_error` may raise a Python exception.
        native::GilRelease unlocked;
        r = sd_journal_get_catalog_for_message_id(id, text.out());
    }
    if (set_error(r, nullptr, nullptr) < 0)
        return nullptr;
    return PyUnicode_FromString(text.get());
}

PyMethodDef module_methods[] = {
    native::varargs<get_catalog_for_id>("_get_catalog",
                                        "_get_catalog(id) -> str\n\n"
                                        "The catalog text of a message id given as 32 hex digits."),
    native::end_of_methods,
};

PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_reader",
    .m_doc = "Class to reads the systemd journal similar to journalctl.",
    .m_size = -1,
    .m_methods = module_methods,
};

const native::IntConstant constants[] = {
    {"NOP", SD_JOURNAL_NOP},
    {"APPEND", SD_JOURNAL_APPEND},
    {"INVALIDATE", SD_JOURNAL_INVALIDATE},
    {"LOCAL_ONLY", SD_JOURNAL_LOCAL_ONLY},
    {"RUNTIME_ONLY", SD_JOURNAL_RUNTIME_ONLY},
    {"SYSTEM", SD_JOURNAL_SYSTEM},
    {"SYSTEM_ONLY", SD_JOURNAL_SYSTEM},  // the older name of SYSTEM
    {"CURRENT_USER", SD_JOURNAL_CURRENT_USER},
    {"OS_ROOT", SD_JOURNAL_OS_ROOT},
};

}  // namespace

PyMODINIT_FUNC PyInit__reader(void) {
    // Held for the life of the process; nothing else here uses it.
    if (!PyDateTimeAPI) {
        // The macro reports nothing itself; a failed import shows only as a pointer that is still
        // null.
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI)
            return nullptr;
    }

    if (reader::names::table.create() < 0 || !native::ready_types({&ReaderType}))
        return nullptr;

    PyRef module = PyRef::steal(PyModule_Create(&module_def));
    if (!module)
        return nullptr;

    // The type is static and outlives a module object, so a set name means an earlier run already
    // initialised it.
    if (!MonotonicType.tp_name && PyStructSequence_InitType2(&MonotonicType, &monotonic_desc) < 0)
        return nullptr;

    PyObject *m = module.get();
    PyObject *reader = reinterpret_cast<PyObject *>(&ReaderType);
    PyObject *monotonic = reinterpret_cast<PyObject *>(&MonotonicType);
    if (native::add_object(m, "_Reader", PyRef::borrow(reader)) < 0 ||
        native::add_object(m, "Monotonic", PyRef::borrow(monotonic)) < 0 ||
        native::add_int_constants(m, constants) < 0 ||
        native::add_object(m, "__version__", PyRef::steal(PyUnicode_FromString("235"))) < 0)
        return nullptr;
    // Earlier failure returns drop the half-built module through `PyRef`; here its reference
    // passes to the interpreter.
    return module.release();
}
