// The interpreter calls this build supplies itself (native/compat/python.h).
#include "native/compat/python.h"
#include "native/pyref.h"

#include <gtest/gtest.h>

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

}  // namespace
