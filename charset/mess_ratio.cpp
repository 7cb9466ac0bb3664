// mess_ratio: feeds a text through one CharInfo and the nine detectors block
// by block, stopping once the summed ratios reach the threshold.
#include <iterator>

#include "md.h"

namespace sift {

namespace {

// Scores a text in one pass over fixed-size blocks. set_up makes the detectors and the shared info
// record; feed_character then updates that record and passes each character to the detectors its
// flags select, and Run::mean sums the ratios after every block. The update has to come first,
// because both the choice of detectors and the feeds work from the record. Failures travel up as
// -1, or as kFloatError from the body, with the Python exception left set. All state lives in a
// Run local to the call, so nothing carries over between texts.
constexpr const char *kFunction = "mess_ratio";

// Indices into detector_classes.
enum Detector { Symbols, Accents, Unprintable, DuplicateAccent, Range, WeirdWord, Cjk,
                UpperLower, Arabic, kDetectorCount };
// Catches an entry added to or removed from the table, but not a reordering: the enumerators must
// be kept in the table's order by hand.
static_assert(std::size(detector_classes) == kDetectorCount);

// Adds a traceback entry to the pending exception and returns -1, so an int helper can fail in one
// statement. The body returns a double, so it ignores this result and returns kFloatError itself.
int failed(int line) {
    add_traceback(kMdSource, kFunction, line);
    return -1;
}

// One detector of the call with its bound feed_info, called natively when the
// bound method is the detector's own entry (the detector was made here by its
// constructor, so its fields are all set).
struct Fed {
    PyRef detector;
    PyRef bound;
    const DetectorVTable *vtable = nullptr;
    // Stays null unless set_up finds that the bound method is the detector's own; null sends feed
    // through the Python call.
    int (*native_feed)(PyObject *self, PyObject *character, CharInfoObject *info) = nullptr;

    int feed(PyObject *c, PyObject *info) const {
        if (native_feed)
            return native_feed(detector.get(), c, reinterpret_cast<CharInfoObject *>(info));
        // The bound method already carries its detector, so only the character and the record are
        // passed.
        PyObject *args[] = {c, info};
        PyRef result = PyRef::steal(PyObject_Vectorcall(bound.get(), args, 2, nullptr));
        return result ? 0 : -1;
    }
};

// Owns every object of one call. The PyRef members release them on each return path, including
// when set_up fails halfway.
struct Run {
    Fed detectors[kDetectorCount];
    PyRef info;
    PyRef update;
    bool update_native = false;

    // Changes the one shared record in place, so the flags of the previous character are gone
    // afterwards. Makes the same native or Python choice as Fed::feed.
    int update_with(PyObject *c) const {
        if (update_native)
            return char_info_update(info.get(), c);
        PyRef result = PyRef::steal(PyObject_CallOneArg(update.get(), c));
        return result ? 0 : -1;
    }

    // The nine ratios summed left to right in table order.
    int mean(double *out) const {
        // The sum is not divided by the number of detectors: ratios of 0.1 and 0.15 with the rest
        // at zero give 0.25, which is already over the default threshold of 0.2. On failure *out
        // keeps its earlier value.
        double sum = 0.0;
        for (const Fed &d : detectors) {
            double r = d.vtable->ratio(d.detector.get());
            if (float_failed(r))
                return -1;
            sum += r;
        }
        *out = sum;
        return 0;
    }
};

int set_up(Run &run) {
    PyRef empty = PyRef::steal(PyTuple_New(0));
    if (!empty)
        return -1;
    for (int i = 0; i < kDetectorCount; i++) {
        // Read through the slot on each call, since the type pointer is null while the module's
        // types do not exist.
        PyTypeObject *type = *detector_classes[i]->slot;
        if (!type) {
            PyErr_SetString(PyExc_RuntimeError, "glyphsift.md is not initialised");
            return -1;
        }
        // Calling tp_new directly skips the type's __call__, so no __init__ runs; the empty tuple
        // stands for a call without arguments.
        run.detectors[i].detector = PyRef::steal(type->tp_new(type, empty.get(), nullptr));
        if (!run.detectors[i].detector)
            return failed(826);
        run.detectors[i].vtable = detector_classes[i]->vtable;
    }
    for (int i = 0; i < kDetectorCount; i++) {
        Fed &d = run.detectors[i];
        // An ordinary attribute look-up, so a feed_info replaced from Python is found and called.
        // The shortcut is set only after is_own_feed confirms the method is the built-in one.
        d.bound = PyRef::steal(PyObject_GetAttr(d.detector.get(), names::feed_info));
        if (!d.bound)
            return failed(838);
        if (detector_classes[i]->is_own_feed(d.bound.get(), d.detector.get()))
            d.native_feed = detector_classes[i]->feed_complete;
    }
    run.info = PyRef::steal(char_info_new());
    if (!run.info)
        return failed(846);
    run.update = PyRef::steal(PyObject_GetAttr(run.info.get(), names::update));
    if (!run.update)
        return failed(847);
    run.update_native = is_native_bound<char_info_update_entry>(run.update.get(), run.info.get());
    return 0;
}

// With printable, alpha and latin at 1 and the other two flags at 0, a character reaches seven
// detectors; with all five flags at 0 it reaches just the three unconditional ones.
int feed_character(const Run &run, PyObject *c) {
    if (run.update_with(c) < 0)
        return failed(856);
    PyObject *info = run.info.get();
    const CharInfoObject *record = reinterpret_cast<const CharInfoObject *>(info);
    const Fed *d = run.detectors;
    // Spelled out rather than looped over index lists: this runs for every
    // character, and the calls then go straight to their detectors.
    if (d[Unprintable].feed(c, info) < 0 || d[WeirdWord].feed(c, info) < 0 ||
        d[UpperLower].feed(c, info) < 0)
        return failed(858);
    // Flags are compared with 1 exactly, so any other stored value counts as not set.
    if (record->printable == 1 && (d[Symbols].feed(c, info) < 0 || d[Range].feed(c, info) < 0))
        return failed(862);
    // The latin, is_cjk and is_arabic flags matter only for alphabetic characters; without alpha
    // these four detectors see nothing.
    if (record->alpha == 1) {
        if (d[Accents].feed(c, info) < 0)
            return failed(866);
        if (record->latin == 1 && d[DuplicateAccent].feed(c, info) < 0)
            return failed(868);
        if (record->is_cjk == 1 && d[Cjk].feed(c, info) < 0)
            return failed(870);
        if (record->is_arabic == 1 && d[Arabic].feed(c, info) < 0)
            return failed(872);
    }
    return 0;
}

int log_line(PyObject *logger, PyObject *message) {
    // Looked up for every line, so a TRACE rebound in the module's globals takes effect at once;
    // the value must be an int.
    PyObject *level = global(md_globals, names::TRACE);
    if (!level)
        return -1;
    if (!PyLong_Check(level)) {
        type_mismatch("int", level);
        return -1;
    }
    // The logger is args[0] and counts among the three. The offset flag allows that slot to be
    // overwritten during the call, which a local array permits.
    PyObject *args[] = {logger, level, message};
    PyRef done = PyRef::steal(PyObject_VectorcallMethod(
        names::log, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    return done ? 0 : -1;
}

// Runs after scoring and leaves the score alone, but a failure while logging still fails the whole
// mess_ratio call.
int debug_output(const Run &run, PyObject *text, Py_ssize_t block, double mean,
                 double threshold) {
    PyObject *get_logger = global(md_globals, names::getLogger);
    if (!get_logger)
        return failed(906);
    PyRef logger = PyRef::steal(call_held(get_logger, names::lit_glyphsift));
    if (!logger)
        return failed(906);
    PyRef mean_obj = PyRef::steal(PyFloat_FromDouble(mean));
    // Each step passes a null on to the next, so the single check on summary covers all three
    // allocations.
    PyRef threshold_obj = PyRef::steal(mean_obj ? PyFloat_FromDouble(threshold) : nullptr);
    PyRef summary = PyRef::steal(
        threshold_obj
            ? PyUnicode_FromFormat("Mess-detector extended-analysis start. "
                                   "intermediary_mean_mess_ratio_calc=%zd mean_mess_ratio=%S "
                                   "maximum_threshold=%S",
                                   block, mean_obj.get(), threshold_obj.get())
            : nullptr);
    if (!summary || log_line(logger.get(), summary.get()) < 0)
        return failed(907);
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    // Texts of 16 characters or fewer get neither line. Just above that the two excerpts overlap:
    // at length 17 they cover characters 0 to 15 and 1 to 16.
    if (length > 16) {
        PyRef head = PyRef::steal(PyUnicode_Substring(text, 0, 16));
        PyRef start = PyRef::steal(head ? PyUnicode_FromFormat("Starting with: %U", head.get())
                                        : nullptr);
        if (!start || log_line(logger.get(), start.get()) < 0)
            return failed(912);
        PyRef tail = PyRef::steal(PyUnicode_Substring(text, length - 16, length));
        PyRef end = PyRef::steal(tail ? PyUnicode_FromFormat("Ending with: %U", tail.get())
                                      : nullptr);
        if (!end || log_line(logger.get(), end.get()) < 0)
            return failed(913);
    }
    PyRef listed = PyRef::steal(PyList_New(kDetectorCount));
    if (!listed)
        return failed(931);
    // PyList_SET_ITEM steals a reference, so each detector needs a new one to stay owned by the
    // Run as well.
    for (int i = 0; i < kDetectorCount; i++)
        PyList_SET_ITEM(listed.get(), i, run.detectors[i].detector.new_ref());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(listed.get()); i++) {
        PyObject *d = PyList_GET_ITEM(listed.get(), i);
        // The cast below relies on the object's layout, so the type is checked before its vtable
        // is read.
        if (!PyObject_TypeCheck(d, MessDetectorPlugin_type)) {
            type_mismatch("glyphsift.md.MessDetectorPlugin", d);
            return failed(933);
        }
        auto *vtable = static_cast<const DetectorVTable *>(
            reinterpret_cast<NativeObject *>(d)->vtable);
        double r = vtable->ratio(d);
        if (float_failed(r))
            return failed(933);
        PyRef ratio = PyRef::steal(PyFloat_FromDouble(r));
        PyRef line = PyRef::steal(
            ratio ? PyUnicode_FromFormat("%S: %S", (PyObject *)Py_TYPE(d), ratio.get())
                  : nullptr);
        if (!line || log_line(logger.get(), line.get()) < 0)
            return failed(933);
    }
    return 0;
}

// Rounds with the interpreter's own round(x, 3).
int rounded(double value, double *out) {
    // Calls the builtin so that the result agrees with Python's rounding, for example 0.1234 to
    // 0.123.
    PyObject *round = builtin(names::round);
    if (!round)
        return -1;
    PyRef x = PyRef::steal(PyFloat_FromDouble(value));
    PyRef places = PyRef::steal(x ? PyLong_FromLong(3) : nullptr);
    if (!places)
        return -1;
    PyObject *args[] = {x.get(), places.get()};
    PyRef result = PyRef::steal(call_held(round, args, 2));
    if (!result)
        return -1;
    double v = PyFloat_AsDouble(result.get());
    // -1.0 can also be a genuine value, so only a pending exception marks a failure.
    if (v == -1.0 && PyErr_Occurred())
        return -1;
    *out = v;
    return 0;
}

}  // namespace

double mess_ratio_body(PyObject *text, double threshold, bool debug) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    // Longer texts are checked at wider intervals: 510 characters give blocks of 32, 511 to 1023
    // blocks of 64, and 1024 or more blocks of 128. A text of 100 is summed after 32, 64, 96 and
    // 100 characters.
    Py_ssize_t block = length <= 510 ? 32 : length < 1024 ? 64 : 128;
    Run run;
    if (set_up(run) < 0)
        return kFloatError;
    int kind = PyUnicode_KIND(text);
    const void *data = PyUnicode_DATA(text);
    double mean = 0.0;
    bool stopped = false;
    for (Py_ssize_t start = 0; start < length && !stopped; start += block) {
        Py_ssize_t end = start + block < length ? start + block : length;
        for (Py_ssize_t i = start; i < end; i++) {
            // Held for the character's whole round: a callback could evict it.
            PyRef c = PyRef::borrow(character_str(PyUnicode_READ(kind, data, i)));
            if (!c || feed_character(run, c.get()) < 0)
                return kFloatError;
        }
        if (run.mean(&mean) < 0) {
            failed(875);
            return kFloatError;
        }
        // Reaching the threshold exactly is enough to stop. This also holds for the last block,
        // and then the closing newline below is skipped.
        stopped = mean >= threshold;
    }
    // A text read to its end without stopping is closed with a newline; an empty text comes here
    // too. The newline goes to three detectors directly instead of through feed_character, so no
    // flag is consulted.
    if (!stopped) {
        if (run.update_with(names::lit_newline) < 0) {
            failed(882);
            return kFloatError;
        }
        for (int i : {WeirdWord, UpperLower, Unprintable}) {
            if (run.detectors[i].feed(names::lit_newline, run.info.get()) < 0) {
                failed(884);
                return kFloatError;
            }
        }
        // Summed again because the newline may have changed the ratios of the detectors that
        // received it.
        if (run.mean(&mean) < 0) {
            failed(888);
            return kFloatError;
        }
    }
    // Logs the unrounded mean; rounding applies only to the returned value.
    if (debug && debug_output(run, text, block, mean, threshold) < 0)
        return kFloatError;
    double result;
    if (rounded(mean, &result) < 0) {
        failed(932);
        return kFloatError;
    }
    return result;
}

PyObject *mess_ratio_entry(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                           PyObject *kwnames) {
    // Only the first parameter is required; an omitted one arrives as null, which the checks below
    // rely on.
    static constexpr auto params = parameters(kFunction, 1, "decoded_sequence", "maximum_threshold", "debug");
    PyObject *a[3];
    if (!params.parse(args, nargs, kwnames, a))
        return nullptr;
    if (!PyUnicode_Check(a[0])) {
        type_mismatch("str", a[0]);
        failed(811);
        return nullptr;
    }
    double threshold = 0.2;
    if (a[1] && !float_argument(a[1], &threshold)) {
        failed(811);
        return nullptr;
    }
    // Only True or False is accepted: an int such as 1 raises a type error.
    if (a[2] && !PyBool_Check(a[2])) {
        type_mismatch("bool", a[2]);
        failed(811);
        return nullptr;
    }
    // An omitted debug is null, which differs from Py_True and so means false. The body has
    // already added its traceback entries.
    double r = mess_ratio_body(a[0], threshold, a[2] == Py_True);
    if (float_failed(r))
        return nullptr;
    return PyFloat_FromDouble(r);
}

}  // namespace sift
