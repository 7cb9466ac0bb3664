// The _reader._Reader type: its method table, attributes and type object.
#include "reader.h"

namespace {

#define METHOD(name, function, flags, doc) \
    {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function)), flags, doc}

PyMethodDef methods[] = {
    METHOD("fileno", reader::fileno, METH_NOARGS,
           "fileno() -> int\n\n"
           "The descriptor to poll for journal changes (inotify based)."),
    METHOD("reliable_fd", reader::reliable_fd, METH_NOARGS,
           "reliable_fd() -> bool\n\n"
           "False when the descriptor alone may miss changes, so that waiting\n"
           "needs the timeout that get_timeout() gives."),
    METHOD("get_events", reader::get_events, METH_NOARGS,
           "get_events() -> int\n\n"
           "The poll() event mask to wait for on the descriptor."),
    METHOD("get_timeout", reader::get_timeout, METH_NOARGS,
           "get_timeout() -> int or None\n\n"
           "The CLOCK_MONOTONIC time in microseconds by which process() must be\n"
           "called even without an event, or None for no deadline."),
    METHOD("get_timeout_ms", reader::get_timeout_ms, METH_NOARGS,
           "get_timeout_ms() -> int\n\n"
           "Milliseconds until the deadline of get_timeout(), for poll():\n"
           "-1 for none, 0 when it has passed."),
    METHOD("close", reader::close, METH_NOARGS,
           "close() -> None\n\n"
           "Close the journal; calling it again does nothing."),
    METHOD("get_usage", reader::get_usage, METH_NOARGS,
           "get_usage() -> int\n\n"
           "Bytes on disk taken by the open journal files."),
    METHOD("__enter__", reader::enter, METH_NOARGS,
           "__enter__() -> self\n\nThe reader itself, for the with statement."),
    METHOD("__exit__", reader::exit, METH_VARARGS,
           "__exit__(type, value, traceback) -> None\n\nClose the journal."),
    METHOD("_next", reader::next, METH_VARARGS,
           "next([skip]) -> bool\n\n"
           "Move skip entries forward (backward when negative), by default one.\n"
           "False when there is no entry in that direction."),
    METHOD("_previous", reader::previous, METH_VARARGS,
           "previous([skip]) -> bool\n\n"
           "Move skip entries backward, by default one; the same as next(-skip)."),
    METHOD("_get", reader::get, METH_VARARGS,
           "get(field) -> bytes\n\n"
           "The value of a field of the current entry (its first value when the\n"
           "field repeats). KeyError when the entry lacks it."),
    METHOD("_get_all", reader::get_all, METH_NOARGS,
           "_get_all() -> dict\n\n"
           "Every field of the current entry: a bytes value per name, or a list\n"
           "of them for a name that occurs more than once."),
    METHOD("_get_realtime", reader::get_realtime, METH_NOARGS,
           "get_realtime() -> int\n\n"
           "The wallclock time of the current entry, in microseconds since the epoch."),
    METHOD("_get_monotonic", reader::get_monotonic, METH_NOARGS,
           "get_monotonic() -> (timestamp, bootid)\n\n"
           "The monotonic time of the current entry in microseconds and the\n"
           "16 bytes of the id of the boot it counts from."),
    METHOD("add_match", reader::add_match, METH_VARARGS | METH_KEYWORDS,
           "add_match(match) -> None\n\n"
           "Show only entries with the field value FIELD=value. Matches of\n"
           "different fields must all hold, matches of one field any of them."),
    METHOD("add_disjunction", reader::add_disjunction, METH_NOARGS,
           "add_disjunction() -> None\n\n"
           "Start a new group of matches, joined to the earlier ones with OR."),
    METHOD("add_conjunction", reader::add_conjunction, METH_NOARGS,
           "add_conjunction() -> None\n\n"
           "Start a new group of disjunctions, joined to the earlier ones with AND."),
    METHOD("flush_matches", reader::flush_matches, METH_NOARGS,
           "flush_matches() -> None\n\nDrop every match."),
    METHOD("seek_head", reader::seek_head, METH_NOARGS,
           "seek_head() -> None\n\n"
           "Go before the first entry: next() then reads the first one."),
    METHOD("seek_tail", reader::seek_tail, METH_NOARGS,
           "seek_tail() -> None\n\n"
           "Go after the last entry: previous() then reads the last one."),
    METHOD("seek_realtime", reader::seek_realtime, METH_VARARGS,
           "seek_realtime(realtime) -> None\n\n"
           "Go to the entry nearest to a wallclock time in microseconds since the epoch."),
    METHOD("seek_monotonic", reader::seek_monotonic, METH_VARARGS,
           "seek_monotonic(monotonic[, bootid]) -> None\n\n"
           "Go to the entry nearest to a monotonic time in microseconds of the\n"
           "given boot (a 128-bit id in text form), by default the current one."),
    METHOD("_get_start", reader::get_start, METH_NOARGS,
           "get_start() -> int\n\n"
           "The wallclock time of the oldest entry, in microseconds since the epoch."),
    METHOD("_get_end", reader::get_end, METH_NOARGS,
           "get_end() -> int\n\n"
           "The wallclock time of the newest entry, in microseconds since the epoch."),
    METHOD("process", reader::process, METH_NOARGS,
           "process() -> state change (integer)\n\n"
           "Take in what woke the descriptor: NOP, APPEND or INVALIDATE."),
    METHOD("wait", reader::wait, METH_VARARGS,
           "wait([timeout]) -> state change (integer)\n\n"
           "Wait at most timeout microseconds (-1, the default: without limit)\n"
           "for the journal to change: NOP, APPEND or INVALIDATE."),
    METHOD("seek_cursor", reader::seek_cursor, METH_VARARGS,
           "seek_cursor(cursor) -> None\n\nGo to the entry that a cursor names."),
    METHOD("_get_cursor", reader::get_cursor, METH_NOARGS,
           "get_cursor() -> str\n\nThe cursor of the current entry."),
    METHOD("test_cursor", reader::test_cursor, METH_VARARGS,
           "test_cursor(cursor) -> bool\n\n"
           "Whether the current entry is the one the cursor names."),
    METHOD("query_unique", reader::query_unique, METH_VARARGS,
           "query_unique(field) -> a set of values\n\n"
           "Every value of the field in the open journal files, as bytes, whatever\n"
           "the matches select."),
    METHOD("enumerate_fields", reader::enumerate_fields, METH_NOARGS,
           "enumerate_fields() -> a set of values\n\n"
           "The names of every field in the open journal files."),
    METHOD("has_runtime_files", reader::has_runtime_files, METH_NOARGS,
           "has_runtime_files() -> bool\n\n"
           "Whether any of the open journal files is volatile (under /run)."),
    METHOD("has_persistent_files", reader::has_persistent_files, METH_NOARGS,
           "has_persistent_files() -> bool\n\n"
           "Whether any of the open journal files is persistent."),
    METHOD("get_catalog", reader::get_catalog, METH_NOARGS,
           "get_catalog() -> str\n\n"
           "The catalog text of the current entry's MESSAGE_ID, with the entry's\n"
           "fields filled in. KeyError with the id when there is none for it,\n"
           "IndexError when the entry has no MESSAGE_ID."),
    {nullptr, nullptr, 0, nullptr},
};

#undef METHOD

PyGetSetDef getset[] = {
    {"data_threshold", reinterpret_cast<getter>(reader::get_data_threshold),
     reinterpret_cast<setter>(reader::set_data_threshold),
     "Threshold for field size truncation in bytes.\n\n"
     "Fields longer than this will be truncated to the threshold size.\n"
     "Defaults to 64Kb.",
     nullptr},
    {"closed", reinterpret_cast<getter>(reader::get_closed), nullptr,
     "True iff journal is closed", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char reader_doc[] =
    "_Reader([flags | path | files | namespace]) -> ...\n\n"
    "A reader of journal entries, with filtering, seeking and waiting for new\n"
    "ones; field values come back as bytes.\n\n"
    "Argument `flags` sets open flags of the journal, which can be one of, or an\n"
    "ORed combination of constants: LOCAL_ONLY (default) opens journal on local\n"
    "machine only; RUNTIME_ONLY opens only volatile journal files; SYSTEM opens\n"
    "journals of system services and the kernel; CURRENT_USER opens files of the\n"
    "current user; OS_ROOT treats `path` as the root of an operating system tree.\n\n"
    "Argument `path` is the directory of journal files, either a path or an open\n"
    "descriptor of the directory; `flags` then may only hold SYSTEM,\n"
    "CURRENT_USER and OS_ROOT.\n\n"
    "Argument `files` is a list of journal files to open, as paths or as open\n"
    "descriptors; `flags` must then be 0. `path` and `files` exclude each other.\n"
    "Descriptors pass to the journal once it is open: closing it closes them.\n\n"
    "Argument `namespace` opens the journal of that namespace.\n\n"
    "_Reader implements the context manager protocol: the journal is closed\n"
    "when the with block ends.";

}  // namespace

PyTypeObject ReaderType = [] {
    PyTypeObject type{};
    type.ob_base = PyVarObject{PyObject_HEAD_INIT(nullptr) 0};
    type.tp_name = "_reader._Reader";
    type.tp_basicsize = sizeof(Reader);
    type.tp_dealloc = reinterpret_cast<destructor>(reader::dealloc);
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    type.tp_doc = reader_doc;
    type.tp_methods = methods;
    type.tp_getset = getset;
    type.tp_init = reinterpret_cast<initproc>(reader::init);
    type.tp_new = PyType_GenericNew;
    return type;
}();
