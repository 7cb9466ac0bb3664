// Entries from C against a live interpreter: the lock taken on a thread that
// has none, an exception already pending kept apart, each error policy, C++
// exceptions turned into Python ones, callbacks defined through the template;
// then the checked additions of module set-up and the guard of table entries.
#include "native/entry.h"
#include "native/methods.h"
#include "native/module.h"
#include "native/pyref.h"
#include "native/type.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using native::CallbackEntry;
using native::OnError;
using native::PyRef;

// Collects what an entry prints and reports as unraisable while it lives.
class Reports {
public:
    // Sends stderr into a StringIO and makes the append method of a list the unraisable hook, so
    // that each report object lands in the list as the hook's one argument. The tests can then
    // compare the text and the reports after the entry's scope has closed.
    Reports() {
        PyRef io = PyRef::steal(PyImport_ImportModule("io"));
        stream_ = PyRef::steal(PyObject_CallMethod(io.get(), "StringIO", nullptr));
        // PySys_GetObject lends its reference, and the next line replaces the entry in sys. The
        // old stream needs a reference of its own to live until the destructor puts it back.
        saved_stderr_ = PyRef::borrow(PySys_GetObject("stderr"));
        PySys_SetObject("stderr", stream_.get());
        PyRef sys = PyRef::steal(PyImport_ImportModule("sys"));
        saved_hook_ = PyRef::steal(PyObject_GetAttrString(sys.get(), "unraisablehook"));
        unraisable_ = PyRef::steal(PyList_New(0));
        PyRef append = PyRef::steal(PyObject_GetAttrString(unraisable_.get(), "append"));
        PyObject_SetAttrString(sys.get(), "unraisablehook", append.get());
    }
    // Puts both back before the members are dropped, so that sys no longer points at this object's
    // stream and list when the next test runs.
    ~Reports() {
        PySys_SetObject("stderr", saved_stderr_.get());
        PyRef sys = PyRef::steal(PyImport_ImportModule("sys"));
        PyObject_SetAttrString(sys.get(), "unraisablehook", saved_hook_.get());
    }
    std::string printed() const {
        PyRef text = PyRef::steal(PyObject_CallMethod(stream_.get(), "getvalue", nullptr));
        return PyUnicode_AsUTF8(text.get());
    }
    // The type name of each unraisable report's exception, and what it names.
    std::string unraisable() const {
        // One report gives "ValueError in 'the hook';" when an object was named, the quotes coming
        // from its repr, and plain "MemoryError;" when the object is None. Reports are joined in
        // the order they arrived.
        std::string all;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(unraisable_.get()); i++) {
            PyObject *report = PyList_GET_ITEM(unraisable_.get(), i);
            PyRef type = PyRef::steal(PyObject_GetAttrString(report, "exc_type"));
            PyRef object = PyRef::steal(PyObject_GetAttrString(report, "object"));
            all += reinterpret_cast<PyTypeObject *>(type.get())->tp_name;
            if (object.get() != Py_None) {
                PyRef repr = PyRef::steal(PyObject_Repr(object.get()));
                all += std::string(" in ") + PyUnicode_AsUTF8(repr.get());
            }
            all += ";";
        }
        return all;
    }

private:
    PyRef stream_, saved_stderr_, saved_hook_, unraisable_;
};

// Takes the pending exception away as it reads it, so each check also leaves a clean indicator for
// the next step. An empty string means that nothing was pending.
std::string pending_type() {
    PyObject *exc = PyErr_GetRaisedException();
    std::string name = exc ? Py_TYPE(exc)->tp_name : "";
    Py_XDECREF(exc);
    return name;
}

TEST(CallbackEntry, PrintsWhatItRaisedAndPutsBackWhatWasPending) {
    Reports reports;
    PyErr_SetString(PyExc_KeyError, "on its way up");
    {
        // The constructor sets the KeyError aside, so code inside starts with a clean indicator.
        // The destructor deals with the ValueError first and then puts the KeyError back, which is
        // why the checks stand outside this block.
        CallbackEntry entry(OnError::print);
        EXPECT_TRUE(entry.had_pending());
        EXPECT_FALSE(PyErr_Occurred());
        PyErr_SetString(PyExc_ValueError, "raised inside");
    }
    EXPECT_EQ(pending_type(), "KeyError");
    EXPECT_NE(reports.printed().find("ValueError: raised inside"), std::string::npos);
}

TEST(CallbackEntry, ReportsUnraisableNamingItsContext) {
    Reports reports;
    PyRef context = PyRef::steal(PyUnicode_FromString("the hook"));
    {
        CallbackEntry entry(OnError::unraisable);
        // The object given here becomes the `object` of the unraisable report. Its repr is what
        // the expected text below shows in quotes.
        entry.failed_in(context.get());
        PyErr_SetString(PyExc_ValueError, "raised inside");
    }
    EXPECT_EQ(pending_type(), "");
    EXPECT_EQ(reports.unraisable(), "ValueError in 'the hook';");
}

TEST(CallbackEntry, LeavesItsErrorOnlyForACallerThatLooks) {
    Reports reports;
    {
        // Declared before the entry and therefore destroyed after it: the checking call must still
        // be waiting when the entry's destructor decides where the error goes.
        native::ErrorCheckedCall checked;
        CallbackEntry entry(OnError::pending);
        PyErr_SetString(PyExc_ValueError, "for the caller");
    }
    EXPECT_EQ(pending_type(), "ValueError");
    {
        CallbackEntry entry(OnError::pending);  // no checking call waits
        PyErr_SetString(PyExc_ValueError, "nobody looks");
    }
    EXPECT_EQ(pending_type(), "");
    {
        native::ErrorCheckedCall checked;
        // Set before the entry is built, so it counts as already pending. One indicator cannot
        // hold both errors: the KeyError is put back and the ValueError goes to the unraisable
        // hook.
        PyErr_SetString(PyExc_KeyError, "first");
        CallbackEntry entry(OnError::pending);  // the earlier one comes first
        PyErr_SetString(PyExc_ValueError, "second");
    }
    EXPECT_EQ(pending_type(), "KeyError");
    // The two reports come from the second and third blocks. The first block's error was left to
    // its caller and is not among them.
    EXPECT_EQ(reports.unraisable(), "ValueError;ValueError;");
}

// A checking call outside an entry says nothing about Python code run inside it. The outer entry
// hides it, so the inner one reports its error as unraisable, and the outer one's end makes it
// count again.
TEST(CallbackEntry, StartsItsPythonCodeWithNoCheckingCall) {
    Reports reports;
    native::ErrorCheckedCall checked;
    {
        CallbackEntry outer(OnError::print);
        // Destroyed before `outer`, so its ValueError is already dealt with when the outer entry
        // ends and finds nothing to print.
        CallbackEntry inner(OnError::pending);  // reached from the outer entry's code
        PyErr_SetString(PyExc_ValueError, "nested");
    }
    EXPECT_EQ(reports.unraisable(), "ValueError;");
    {
        CallbackEntry again(OnError::pending);  // the checking call is back
        PyErr_SetString(PyExc_ValueError, "for the caller");
    }
    EXPECT_EQ(pending_type(), "ValueError");
}

TEST(CallbackEntry, TurnsCppExceptionsIntoItsPolicy) {
    Reports reports;
    {
        native::ErrorCheckedCall checked;
        CallbackEntry entry(OnError::pending);
        // run() gives back its second argument when the body throws, here -7, and the bad_alloc
        // becomes a MemoryError that the entry's policy then handles.
        EXPECT_EQ(entry.run([]() -> int { throw std::bad_alloc(); }, -7), -7);
    }
    EXPECT_EQ(pending_type(), "MemoryError");
    {
        CallbackEntry entry(OnError::print);
        // A body without a result needs no fallback value. The text of what() becomes the message
        // of the RuntimeError.
        entry.run([] { throw std::runtime_error("from the library"); });
    }
    EXPECT_NE(reports.printed().find("RuntimeError: from the library"), std::string::npos);
}

// ---- callbacks defined through the template --------------------------------------------------

int calls = 0;

// Adds by way of Python objects, so it needs the interpreter lock that its entry holds. `calls`
// shows whether the body was reached at all.
int add_in_python(CallbackEntry &, int a, int b) {
    calls++;
    PyRef x = PyRef::steal(PyLong_FromLong(a));
    PyRef y = PyRef::steal(PyLong_FromLong(b));
    PyRef sum = PyRef::steal(PyNumber_Add(x.get(), y.get()));
    return static_cast<int>(PyLong_AsLong(sum.get()));
}

int throwing(CallbackEntry &, int) { throw std::bad_alloc(); }

bool closed() { return false; }

TEST(Callback, HasTheLibrarysSignatureAndTakesTheLockOnAnyThread) {
    // The pointer has the two int parameters alone: the template supplies the CallbackEntry
    // itself, so a C library can call the function without knowing of it.
    int (*from_c)(int, int) = native::callback<add_in_python>;
    EXPECT_EQ(from_c(40, 2), 42);
    int result = 0;
    Py_BEGIN_ALLOW_THREADS
    std::thread other([&] { result = from_c(1, 2); });
    // The join stays inside the block that gives up the lock. Joining with the lock held would
    // wait for a thread that is itself waiting for the lock in its callback.
    other.join();
    Py_END_ALLOW_THREADS
    EXPECT_EQ(result, 3);
}

TEST(Callback, ReturnsZeroOnACppExceptionAndNothingWhenItsGateIsClosed) {
    Reports reports;
    EXPECT_EQ((native::callback<throwing, OnError::unraisable>(5)), 0);
    EXPECT_EQ(reports.unraisable(), "MemoryError;");
    // An earlier test also counts here, so the counter starts again from zero before the closed
    // gate is tried.
    calls = 0;
    // With the gate closed the result is 0 and not 1 + 2 = 3, and the body does not run.
    EXPECT_EQ((native::callback<add_in_python, OnError::print, closed>(1, 2)), 0);
    EXPECT_EQ(calls, 0);
}

// ---- module set-up -----------------------------------------------------------------------------

TEST(ModuleSetUp, AdditionsAreCheckedAndKeepTheirError) {
    PyRef module = PyRef::steal(PyModule_New("setup"));
    EXPECT_EQ(native::add_object(module.get(), "text", PyRef::steal(PyUnicode_FromString("a"))), 0);
    // Acts as the failed creation of an object: an error is pending and the reference passed next
    // is empty. add_object must answer -1 and leave that MemoryError as it is.
    PyErr_NoMemory();
    EXPECT_EQ(native::add_object(module.get(), "failed", PyRef()), -1);  // the call that failed
    EXPECT_EQ(pending_type(), "MemoryError");
    // 1LL << 40 is 1099511627776, which does not fit in 32 bits, so the check of BIG below fails
    // if a value is narrowed on its way.
    static const native::IntConstant table[] = {{"ONE", 1}, {"BIG", 1LL << 40}};
    EXPECT_EQ(native::add_int_constants(module.get(), table), 0);
    EXPECT_EQ(native::add_int_constants(module.get(), {{"TWO", 2}}), 0);
    PyRef big = PyRef::steal(PyObject_GetAttrString(module.get(), "BIG"));
    EXPECT_EQ(PyLong_AsLongLong(big.get()), 1LL << 40);
    PyRef two = PyRef::steal(PyObject_GetAttrString(module.get(), "TWO"));
    EXPECT_EQ(PyLong_AsLong(two.get()), 2);
    // The two escaped bytes are the UTF-8 form of one character. Reading the same bytes back shows
    // that the text was decoded as UTF-8.
    EXPECT_EQ(native::add_string_constants(module.get(), {{"PATH", "/caf\xc3\xa9"}}), 0);
    PyRef path = PyRef::steal(PyObject_GetAttrString(module.get(), "PATH"));
    EXPECT_STREQ(PyUnicode_AsUTF8(path.get()), "/caf\xc3\xa9");
}

PyTypeObject Flags_Type = native::static_type({
    .tp_name = "setup.Flags",
    .tp_basicsize = sizeof(PyObject),
    .tp_flags = Py_TPFLAGS_DEFAULT,
});

TEST(ModuleSetUp, ConstantsOfAReadyTypeAreSeenThroughItsCache) {
    ASSERT_TRUE(native::ready_types({&Flags_Type}));
    PyObject *type = reinterpret_cast<PyObject *>(&Flags_Type);
    PyRef missing = PyRef::steal(PyObject_GetAttrString(type, "READ"));  // cached as absent
    PyErr_Clear();
    // The failed look-up above may have left "absent" in the type's cache. The addition has to
    // make that answer stale, or READ would still seem to be missing.
    ASSERT_EQ(native::add_int_constants(&Flags_Type, {{"READ", 4}}), 0);
    PyRef read = PyRef::steal(PyObject_GetAttrString(type, "READ"));
    EXPECT_EQ(PyLong_AsLong(read.get()), 4);
}

// ---- entries from Python ----------------------------------------------------------------------

struct Box {
    PyObject_HEAD
};

PyObject *box_grow(Box *) { throw std::bad_alloc(); }
PyObject *box_fail(PyObject *, PyObject *) { throw std::runtime_error("wrapped library failed"); }
// The argument is borrowed and a method must return a reference of its own, hence Py_NewRef.
PyObject *box_quiet(PyObject *, PyObject *arg) noexcept { return Py_NewRef(arg); }
// Frees the object before it throws, so the memory is already returned and just the exception is
// left for the wrapper to handle.
void box_dealloc(Box *self) {
    Py_TYPE(self)->tp_free(self);
    throw std::bad_alloc();
}

// The order matters to the test below, which reads the entry of box_quiet by its index, 2.
PyMethodDef box_methods[] = {
    native::noargs<box_grow>("grow"),
    native::onearg<box_fail>("fail"),
    native::onearg<box_quiet>("quiet"),
    native::end_of_methods,
};

PyTypeObject Box_Type = native::static_type({
    .tp_name = "entries.Box",
    .tp_basicsize = sizeof(Box),
    .tp_dealloc = native::with_self<box_dealloc>,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_methods = box_methods,
    .tp_new = PyType_GenericNew,
});

TEST(TableEntries, LetNoCppExceptionReachTheInterpreter) {
    Reports reports;
    ASSERT_TRUE(native::ready_types({&Box_Type}));
    PyObject *box = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&Box_Type));
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(PyObject_CallMethod(box, "grow", nullptr), nullptr);
    EXPECT_EQ(pending_type(), "MemoryError");
    // The format "i" builds a single int, the one argument that a METH_O method takes.
    EXPECT_EQ(PyObject_CallMethod(box, "fail", "i", 1), nullptr);
    EXPECT_EQ(pending_type(), "RuntimeError");
    // A noexcept function of the table's own signature is its entry as it is.
    EXPECT_EQ(box_methods[2].ml_meth, reinterpret_cast<PyCFunction>(box_quiet));
    Py_DECREF(box);  // the dealloc's exception is reported, never left pending
    EXPECT_EQ(pending_type(), "");
    EXPECT_EQ(reports.unraisable(), "MemoryError;");
}

}  // namespace
