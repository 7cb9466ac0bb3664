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

// The public look-up finds what the interpreter's finds: in the type's own
// dict, in a base's, in a static built-in's (whose dict is not tp_dict), and
// nothing for a name no class holds.
TEST(CompatPython, TypeLookupByMroAgreesWithTheInterpreters) {
    PyRef globals = PyRef::steal(PyDict_New());
    ASSERT_TRUE(globals);
    PyRef done = PyRef::steal(PyRun_String("class Base:\n"
                                           "    inherited = 1\n"
                                           "class Derived(Base):\n"
                                           "    own = 2\n",
                                           Py_file_input, globals.get(), globals.get()));
    ASSERT_TRUE(done);
    auto *derived = reinterpret_cast<PyTypeObject *>(PyDict_GetItemString(globals.get(), "Derived"));
    ASSERT_NE(derived, nullptr);
    for (const char *text : {"own", "inherited", "__class__", "__init__", "no_class_holds_this"}) {
        PyRef name = PyRef::steal(PyUnicode_InternFromString(text));
        ASSERT_TRUE(name);
        EXPECT_EQ(native::type_lookup_by_mro(derived, name.get()), native::type_lookup(derived, name.get()))
            << text;
        EXPECT_FALSE(PyErr_Occurred()) << text;
    }
    PyRef dunder_class = PyRef::steal(PyUnicode_InternFromString("__class__"));
    PyObject *found = native::type_lookup_by_mro(&PyBaseObject_Type, dunder_class.get());
    ASSERT_NE(found, nullptr);
    EXPECT_TRUE(Py_IS_TYPE(found, &PyGetSetDescr_Type));
    EXPECT_EQ(found, native::type_lookup(&PyBaseObject_Type, dunder_class.get()));
}

TEST(CompatPython, PresizedDictHoldsWhatAnyDictHolds) {
    PyRef dict = PyRef::steal(native::dict_new_presized(12));
    ASSERT_TRUE(dict);
    ASSERT_TRUE(PyDict_CheckExact(dict.get()));
    EXPECT_EQ(PyDict_GET_SIZE(dict.get()), 0);
    for (long i = 0; i < 12; i++) {
        PyRef key = PyRef::steal(PyLong_FromLong(i));
        ASSERT_TRUE(key);
        ASSERT_EQ(PyDict_SetItem(dict.get(), key.get(), key.get()), 0);
    }
    EXPECT_EQ(PyDict_GET_SIZE(dict.get()), 12);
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
