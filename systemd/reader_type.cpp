// The _reader._Reader type: its method table, attributes and type object.
#include "native/methods.h"
#include "native/type.h"
#include "reader.h"

namespace {

// Exposes the reader functions to Python as one type, _reader._Reader. The method and attribute
// tables and the doc text feed the type object at the end, whose slots create the record with an
// empty journal holder, let reader::init set it up, and destroy the holder with the object. Each
// entry's wrapper has to suit its function's parameters: query_unique takes self and an argument
// tuple under varargs, while add_match has a third parameter under keywords. Python looks up the
// name string, not the signature in the docstring, so next([skip]) is reached as _next. The end
// marker must stay last, because the interpreter walks the table until it meets it.
PyMethodDef methods[] = {
    native::noargs<reader::fileno>("fileno",
        "fileno() -> int\n\n"
        "The descriptor to poll for journal changes (inotify based)."),
    native::noargs<reader::reliable_fd>("reliable_fd",
        "reliable_fd() -> bool\n\n"
        "False when the descriptor alone may miss changes, so that waiting\n"
        "needs the timeout that get_timeout() gives."),
    native::noargs<reader::get_events>("get_events",
        "get_events() -> int\n\n"
        "The poll() event mask to wait for on the descriptor."),
    native::noargs<reader::get_timeout>("get_timeout",
        "get_timeout() -> int or None\n\n"
        "The CLOCK_MONOTONIC time in microseconds by which process() must be\n"
        "called even without an event, or None for no deadline."),
    native::noargs<reader::get_timeout_ms>("get_timeout_ms",
        "get_timeout_ms() -> int\n\n"
        "Milliseconds until the deadline of get_timeout(), for poll():\n"
        "-1 for none, 0 when it has passed."),
    native::noargs<reader::close>("close",
        "close() -> None\n\n"
        "Close the journal; calling it again does nothing."),
    native::noargs<reader::get_usage>("get_usage",
        "get_usage() -> int\n\n"
        "Bytes on disk taken by the open journal files."),
    native::noargs<reader::enter>("__enter__",
        "__enter__() -> self\n\nThe reader itself, for the with statement."),
    native::varargs<reader::exit>("__exit__",
        "__exit__(type, value, traceback) -> None\n\nClose the journal."),
    native::fastcall<reader::next>("_next",
        "next([skip]) -> bool\n\n"
        "Move skip entries forward (backward when negative), by default one.\n"
        "False when there is no entry in that direction."),
    native::fastcall<reader::previous>("_previous",
        "previous([skip]) -> bool\n\n"
        "Move skip entries backward, by default one; the same as next(-skip)."),
    native::varargs<reader::get>("_get",
        "get(field) -> bytes\n\n"
        "The value of a field of the current entry (its first value when the\n"
        "field repeats). KeyError when the entry lacks it."),
    native::noargs<reader::get_all>("_get_all",
        "_get_all() -> dict\n\n"
        "Every field of the current entry: a bytes value per name, or a list\n"
        "of them for a name that occurs more than once."),
    native::noargs<reader::get_realtime>("_get_realtime",
        "get_realtime() -> int\n\n"
        "The wallclock time of the current entry, in microseconds since the epoch."),
    native::noargs<reader::get_monotonic>("_get_monotonic",
        "get_monotonic() -> (timestamp, bootid)\n\n"
        "The monotonic time of the current entry in microseconds and the\n"
        "16 bytes of the id of the boot it counts from."),
    native::keywords<reader::add_match>("add_match",
        "add_match(match) -> None\n\n"
        "Show only entries with the field value FIELD=value. Matches of\n"
        "different fields must all hold, matches of one field any of them."),
    native::noargs<reader::add_disjunction>("add_disjunction",
        "add_disjunction() -> None\n\n"
        "Start a new group of matches, joined to the earlier ones with OR."),
    native::noargs<reader::add_conjunction>("add_conjunction",
        "add_conjunction() -> None\n\n"
        "Start a new group of disjunctions, joined to the earlier ones with AND."),
    native::noargs<reader::flush_matches>("flush_matches",
        "flush_matches() -> None\n\nDrop every match."),
    native::noargs<reader::seek_head>("seek_head",
        "seek_head() -> None\n\n"
        "Go before the first entry: next() then reads the first one."),
    native::noargs<reader::seek_tail>("seek_tail",
        "seek_tail() -> None\n\n"
        "Go after the last entry: previous() then reads the last one."),
    native::varargs<reader::seek_realtime>("seek_realtime",
        "seek_realtime(realtime) -> None\n\n"
        "Go to the entry nearest to a wallclock time in microseconds since the epoch."),
    native::varargs<reader::seek_monotonic>("seek_monotonic",
        "seek_monotonic(monotonic[, bootid]) -> None\n\n"
        "Go to the entry nearest to a monotonic time in microseconds of the\n"
        "given boot (a 128-bit id in text form), by default the current one."),
    native::noargs<reader::get_start>("_get_start",
        "get_start() -> int\n\n"
        "The wallclock time of the oldest entry, in microseconds since the epoch."),
    native::noargs<reader::get_end>("_get_end",
        "get_end() -> int\n\n"
        "The wallclock time of the newest entry, in microseconds since the epoch."),
    native::noargs<reader::process>("process",
        "process() -> state change (integer)\n\n"
        "Take in what woke the descriptor: NOP, APPEND or INVALIDATE."),
    native::varargs<reader::wait>("wait",
        "wait([timeout]) -> state change (integer)\n\n"
        "Wait at most timeout microseconds (-1, the default: without limit)\n"
        "for the journal to change: NOP, APPEND or INVALIDATE."),
    native::varargs<reader::seek_cursor>("seek_cursor",
        "seek_cursor(cursor) -> None\n\nGo to the entry that a cursor names."),
    native::noargs<reader::get_cursor>("_get_cursor",
        "get_cursor() -> str\n\nThe cursor of the current entry."),
    native::varargs<reader::test_cursor>("test_cursor",
        "test_cursor(cursor) -> bool\n\n"
        "Whether the current entry is the one the cursor names."),
    native::varargs<reader::query_unique>("query_unique",
        "query_unique(field) -> a set of values\n\n"
        "Every value of the field in the open journal files, as bytes, whatever\n"
        "the matches select."),
    native::noargs<reader::enumerate_fields>("enumerate_fields",
        "enumerate_fields() -> a set of values\n\n"
        "The names of every field in the open journal files."),
    native::noargs<reader::has_runtime_files>("has_runtime_files",
        "has_runtime_files() -> bool\n\n"
        "Whether any of the open journal files is volatile (under /run)."),
    native::noargs<reader::has_persistent_files>("has_persistent_files",
        "has_persistent_files() -> bool\n\n"
        "Whether any of the open journal files is persistent."),
    native::noargs<reader::get_catalog>("get_catalog",
        "get_catalog() -> str\n\n"
        "The catalog text of the current entry's MESSAGE_ID, with the entry's\n"
        "fields filled in. KeyError with the id when there is none for it,\n"
        "IndexError when the entry has no MESSAGE_ID."),
    native::end_of_methods,
};

// Reading data_threshold runs the getter and assigning to it runs the setter; both work on the
// open journal handle, so the value lives in libsystemd and not in a field of the object. For
// example, assigning 1024 converts it to a long, hands it over as a size_t and returns 0, and a
// later read gives 1024 back. Deleting the attribute also arrives at the setter, with a null
// value, which it turns into AttributeError. closed is given a getter alone, so it can't be
// assigned. As with the methods, the end marker has to remain the last entry.
PyGetSetDef getset[] = {
    native::read_write<reader::get_data_threshold, reader::set_data_threshold>("data_threshold",
        "Threshold for field size truncation in bytes.\n\n"
        "Fields longer than this will be truncated to the threshold size.\n"
        "Defaults to 64Kb."),
    native::read_only<reader::get_closed>("closed", "True iff journal is closed"),
    native::end_of_getset,
};

// This becomes the type's __doc__. It starts with the type's name and a parenthesis, as a
// signature would, but lacks the "--" line by which CPython recognizes one, so the whole text is
// shown, first line included. Adjacent literals are joined without a separator, so each line break
// must be written as \n. The array has static storage because the type object keeps a pointer to
// it for as long as it exists. The text enforces nothing: constructor arguments go to reader::init
// through tp_init, so a change to the accepted combinations has to be made there and repeated
// here.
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

// tp_new makes the journal holder before tp_init runs, so tp_dealloc can destroy it even when
// initialization fails or a subclass never calls it. Deallocation closes a held journal first and
// then frees the memory through the object's actual type, which matters because BASETYPE permits
// subclasses. Only the journal member is constructed and destroyed by these slots: another member
// of Reader that owns something would need its own handling. The type doesn't set the garbage
// collection flag, so a Python reference stored in Reader could form a cycle that is never
// collected. C++ requires these designated initializers to keep the order of the struct's members.
PyTypeObject ReaderType = native::static_type({
    .tp_name = "_reader._Reader",
    .tp_basicsize = sizeof(Reader),
    .tp_dealloc = native::with_self<sdpy::dealloc_holding<&Reader::journal>>,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = reader_doc,
    .tp_methods = methods,
    .tp_getset = getset,
    .tp_init = native::with_self<reader::init>,
    .tp_new = sdpy::new_holding<&Reader::journal>,
});
