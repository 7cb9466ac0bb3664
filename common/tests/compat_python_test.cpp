// The interpreter calls this build supplies itself (native/compat/python.h).
#include "native/compat/python.h"
#include "native/pyref.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using native::PyRef;

TEST(CompatPython, ImportModuleAttrString) {
    PyRef sep = PyRef::steal(PyImport_ImportModuleAttrString("os", "sep"));
    ASSERT_TRUE(sep);
    EXPECT_STREQ(PyUnicode_AsUTF8(sep.get()), "/");
    EXPECT_EQ(PyImport_ImportModuleAttrString("os", "no_such_attribute"), nullptr);
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_AttributeError));
    PyErr_Clear();
    EXPECT_EQ(PyImport_ImportModuleAttrString("no_such_module_here", "x"), nullptr);
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_ModuleNotFoundError));
    PyErr_Clear();
}

// A thread that got a thread state through the GIL-state API and exited
// with it still counted leaves an orphan; deleting the orphan from this
// thread must leave this thread's own binding in place.
TEST(CompatPython, OrphanedThreadStateDeletedWithoutUnbindingTheCaller) {
    PyThreadState *own = PyThreadState_Get();
    ASSERT_EQ(PyGILState_GetThisThreadState(), own);
    PyThreadState *orphan = nullptr;
    Py_BEGIN_ALLOW_THREADS
    std::thread([&orphan] {
        PyGILState_Ensure();  // never released: the thread state stays
        orphan = PyThreadState_Get();
        PyEval_SaveThread();
    }).join();
    Py_END_ALLOW_THREADS
    ASSERT_NE(orphan, nullptr);
    ASSERT_NE(orphan, own);
    PyThreadState_Clear(orphan);
    native::disown_gilstate_binding(orphan);
    PyThreadState_Delete(orphan);
    EXPECT_EQ(PyGILState_GetThisThreadState(), own);
    EXPECT_TRUE(PyGILState_Check());
}

}  // namespace
