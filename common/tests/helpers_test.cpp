// The shared helpers against a live interpreter: reference ownership of PyRef
// and the exception-to-error translation of guarded().
#include "native/errors.h"
#include "native/pyref.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// Starts the interpreter before the first test and finalizes it after the last one, so tests can
// use the C API without set-up of their own.
class Interpreter : public ::testing::Environment {
public:
    void SetUp() override { Py_InitializeEx(0); }
    void TearDown() override { Py_FinalizeEx(); }
};

// Initialised before main runs, which registers the environment in time for RUN_ALL_TESTS.
// GoogleTest takes ownership of the object and deletes it.
const auto *const interpreter = ::testing::AddGlobalTestEnvironment(new Interpreter);

using native::PyRef;

TEST(PyRef, StealTakesOverAndReleaseHandsBack) {
    PyObject *raw = PyList_New(0);
    const Py_ssize_t before = Py_REFCNT(raw);
    {
        PyRef held = PyRef::steal(raw);
        EXPECT_EQ(Py_REFCNT(raw), before);
        // After release() the reference belongs to the test again. The empty holder drops nothing
        // at scope end, so the final Py_DECREF is the one that frees the list.
        PyObject *out = held.release();
        EXPECT_FALSE(held);
        EXPECT_EQ(out, raw);
    }
    EXPECT_EQ(Py_REFCNT(raw), before);
    Py_DECREF(raw);
}

// The count goes from 1 to 2 with the borrow, stays 2 through the move, and returns to 1 when
// `moved` ends.
TEST(PyRef, BorrowTakesItsOwnReferenceAndDropsItAtScopeEnd) {
    PyObject *raw = PyList_New(0);
    {
        PyRef held = PyRef::borrow(raw);
        EXPECT_EQ(Py_REFCNT(raw), 2);
        PyRef moved = std::move(held);
        EXPECT_FALSE(held);
        EXPECT_EQ(Py_REFCNT(raw), 2);
    }
    EXPECT_EQ(Py_REFCNT(raw), 1);
    Py_DECREF(raw);
}

TEST(PyRef, StealOfFailedCallIsEmpty) {
    PyRef held = PyRef::steal(nullptr);
    EXPECT_FALSE(held);
    EXPECT_EQ(held.new_ref(), nullptr);
}

// The body's return type chooses the error value: nullptr for a pointer here, -1 for int and false
// for bool in the tests below.
TEST(Guarded, BadAllocBecomesMemoryError) {
    PyObject *result = native::guarded([]() -> PyObject * { throw std::bad_alloc(); });
    EXPECT_EQ(result, nullptr);
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_MemoryError));
    PyErr_Clear();
}

TEST(Guarded, OtherExceptionsBecomeRuntimeErrorWithTheirText) {
    int result = native::guarded([]() -> int { throw std::runtime_error("broken invariant"); });
    EXPECT_EQ(result, -1);
    ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_RuntimeError));
    PyObject *exc = PyErr_GetRaisedException();
    PyRef text = PyRef::steal(PyObject_Str(exc));
    EXPECT_STREQ(PyUnicode_AsUTF8(text.get()), "broken invariant");
    Py_DECREF(exc);
}

TEST(Guarded, ABoolBodyThatThrowsGivesFalse) {
    bool result = native::guarded([]() -> bool { throw std::runtime_error("no"); });
    EXPECT_FALSE(result);
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_RuntimeError));
    PyErr_Clear();
}

TEST(Fail, SetsFormattedErrorAndReturnsErrorValue) {
    EXPECT_EQ(native::fail<PyObject *>(PyExc_TypeError, "bad %s", "thing"), nullptr);
    // The TypeError of the line before is still pending here, and the ValueError takes its place.
    EXPECT_EQ(native::fail<int>(PyExc_ValueError, "n=%d", 3), -1);
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_ValueError));
    PyErr_Clear();
}

}  // namespace
