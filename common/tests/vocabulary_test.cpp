// The house vocabulary against a live interpreter: static and heap types,
// typed method and attribute tables, interned names, library handles and the
// one-interpreter guard.
#include "native/handle.h"
#include "native/methods.h"
#include "native/names.h"
#include "native/pyref.h"
#include "native/single_interpreter.h"
#include "native/type.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using native::PyRef;

// ---- an object record and functions written for it -------------------------

struct Counter {
    // The header comes first, so a PyObject pointer and a Counter pointer to one object hold the
    // same address.
    PyObject_HEAD
    long count;
};

void counter_dealloc(Counter *self) { Py_TYPE(self)->tp_free(self); }

// Allocation through PyType_GenericNew zeroes the record, so a fresh counter answers 1 to its
// first bump.
PyObject *counter_bump(Counter *self) { return PyLong_FromLong(++self->count); }

PyObject *counter_add(Counter *self, PyObject *arg) {
    // -1 is both a valid number and the error value of PyLong_AsLong. Only together with a pending
    // exception does it mean failure, so add(-1) works.
    long n = PyLong_AsLong(arg);
    if (n == -1 && PyErr_Occurred())
        return nullptr;
    self->count += n;
    return PyLong_FromLong(self->count);
}

// In this calling convention the keyword values follow the positional ones in `args`, while
// `nargs` counts the positional ones alone and `kwnames` is null without keywords. For sum(1, 2,
// x=3) on a fresh counter, nargs is 2 and one name is added, so three values are read and the
// total is 0 + 1 + 2 + 3 = 6.
PyObject *counter_sum(Counter *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    long total = self->count;
    Py_ssize_t all = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    for (Py_ssize_t i = 0; i < all; i++)
        total += PyLong_AsLong(args[i]);
    return PyLong_FromLong(total);
}

// `kwargs` is null when the call has no keywords, and None takes its place because "O" needs an
// object.
PyObject *counter_pair(PyObject *, PyObject *args, PyObject *kwargs) {
    return Py_BuildValue("(OO)", args, kwargs ? kwargs : Py_None);
}

PyObject *counter_get(Counter *self) { return PyLong_FromLong(self->count); }

int counter_set(Counter *self, PyObject *value) {
    // Deleting an attribute reaches the setter as a null value, which has to be refused before the
    // conversion below would use it.
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "cannot delete count");
        return -1;
    }
    self->count = PyLong_AsLong(value);
    // Asks for a pending exception and does not compare with -1, since -1 is a count that may be
    // set.
    return PyErr_Occurred() ? -1 : 0;
}

// A getter with a second parameter receives the closure pointer stored in its table entry, here
// the C string given for "label".
PyObject *counter_closure(Counter *, void *closure) {
    return PyUnicode_FromString(static_cast<const char *>(closure));
}

// The order is part of a test: MethodFlagsFollowTheConvention reads the first four entries by
// index.
PyMethodDef counter_methods[] = {
    native::noargs<counter_bump>("bump", "bump() -> the new count"),
    native::onearg<counter_add>("add"),
    native::fastcall_keywords<counter_sum>("sum"),
    native::keywords<counter_pair>("pair"),
    native::end_of_methods,
};

PyGetSetDef counter_getset[] = {
    native::read_write<counter_get, counter_set>("count", "the count"),
    native::read_only<counter_closure>("label", nullptr, const_cast<char *>("a counter")),
    native::end_of_getset,
};

// tp_new is named because a static type based directly on object does not inherit it, and without
// it calling Counter() would fail.
PyTypeObject Counter_Type = native::static_type({
    .tp_name = "vocabulary.Counter",
    .tp_basicsize = sizeof(Counter),
    .tp_dealloc = native::with_self<counter_dealloc>,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "A counter.",
    .tp_methods = counter_methods,
    .tp_getset = counter_getset,
    .tp_new = PyType_GenericNew,
});

// Runs code with `Counter` and `c` (a fresh instance) bound; returns repr(result).
std::string run(const char *code) {
    PyRef globals = PyRef::steal(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    PyDict_SetItemString(globals.get(), "Counter", reinterpret_cast<PyObject *>(&Counter_Type));
    // Each call gets a new instance, so counts start from zero and nothing carries over from one
    // run() to the next.
    PyRef counter = PyRef::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&Counter_Type)));
    PyDict_SetItemString(globals.get(), "c", counter.get());
    // Py_eval_input accepts a single expression and no statements. That is why the tests chain
    // steps in a tuple and write setattr() where an assignment would not parse.
    PyRef result = PyRef::steal(PyRun_String(code, Py_eval_input, globals.get(), globals.get()));
    if (!result) {
        // Prints and also clears the exception, so a test that expects "<error>" leaves nothing
        // pending for the next one.
        PyErr_Print();
        return "<error>";
    }
    PyRef text = PyRef::steal(PyObject_Repr(result.get()));
    return PyUnicode_AsUTF8(text.get());
}

class StaticTypeTest : public ::testing::Test {
protected:
    // Runs before each test of the fixture, so ready_types() also meets a type that is already
    // ready and must accept it.
    void SetUp() override { ASSERT_TRUE(native::ready_types({&Counter_Type})); }
};

TEST_F(StaticTypeTest, KeepsNameDocAndFlags) {
    EXPECT_STREQ(Counter_Type.tp_name, "vocabulary.Counter");
    EXPECT_EQ(run("Counter.__doc__"), "'A counter.'");
    EXPECT_FALSE(Counter_Type.tp_flags & Py_TPFLAGS_BASETYPE);
    EXPECT_EQ(run("type(Counter) is type"), "True");
}

TEST_F(StaticTypeTest, MethodsReachTheRecord) {
    // Tuple items are evaluated from left to right on one instance: 0 becomes 1, then 2, then 2 +
    // 40 = 42.
    EXPECT_EQ(run("(c.bump(), c.bump(), c.add(40))"), "(1, 2, 42)");
    EXPECT_EQ(run("c.sum(1, 2, x=3)"), "6");
    EXPECT_EQ(run("c.pair(1, k=2)"), "((1,), {'k': 2})");
    EXPECT_EQ(run("Counter.bump.__doc__"), "'bump() -> the new count'");
}

TEST_F(StaticTypeTest, MethodFlagsFollowTheConvention) {
    EXPECT_EQ(counter_methods[0].ml_flags, METH_NOARGS);
    EXPECT_EQ(counter_methods[1].ml_flags, METH_O);
    EXPECT_EQ(counter_methods[2].ml_flags, METH_FASTCALL | METH_KEYWORDS);
    EXPECT_EQ(counter_methods[3].ml_flags, METH_VARARGS | METH_KEYWORDS);
    EXPECT_EQ(run("c.bump(1)"), "<error>");  // METH_NOARGS refuses arguments
}

TEST_F(StaticTypeTest, AttributesWithAndWithoutClosure) {
    EXPECT_EQ(run("(setattr(c, 'count', 7), c.count, c.label)"), "(None, 7, 'a counter')");
    // The deletion calls counter_set with a null value, whose AttributeError run() turns into
    // "<error>".
    EXPECT_EQ(run("delattr(c, 'count')"), "<error>");
}

// static constexpr makes the compiler build the whole type object, so this fails to compile if
// static_type needs work at run time. Members that are not named stay zero, as tp_basicsize shows.
TEST(StaticType, IsAConstant) {
    static constexpr PyTypeObject constant = native::static_type({.tp_name = "vocabulary.Constant"});
    EXPECT_STREQ(constant.tp_name, "vocabulary.Constant");
    EXPECT_EQ(constant.tp_basicsize, 0);
}

// ---- a heap type from a specification --------------------------------------

PyType_Slot heap_slots[] = {
    native::slot<Py_tp_doc>("A heap counter."),
    native::slot<Py_tp_dealloc>(native::with_self<counter_dealloc>),
    native::slot<Py_tp_methods>(counter_methods),
    native::slot<Py_tp_getset>(counter_getset),
    native::end_of_slots,
};

PyType_Spec heap_spec = {"vocabulary.HeapCounter", sizeof(Counter), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, heap_slots};

TEST(HeapType, SlotsArriveInTheType) {
    PyRef type = PyRef::steal(PyType_FromSpec(&heap_spec));
    ASSERT_TRUE(type);
    // The specification does not name this flag: PyType_FromSpec sets it on the types it makes.
    EXPECT_TRUE(PyType_GetFlags(reinterpret_cast<PyTypeObject *>(type.get())) & Py_TPFLAGS_HEAPTYPE);
    PyRef obj = PyRef::steal(PyObject_CallNoArgs(type.get()));
    ASSERT_TRUE(obj);
    PyRef n = PyRef::steal(PyObject_CallMethod(obj.get(), "add", "i", 5));
    EXPECT_EQ(PyLong_AsLong(n.get()), 5);
    PyRef doc = PyRef::steal(PyObject_GetAttrString(type.get(), "__doc__"));
    EXPECT_STREQ(PyUnicode_AsUTF8(doc.get()), "A heap counter.");
}

// ---- a module of multi-phase initialisation ---------------------------------

int exec_step(PyObject *module) { return PyModule_AddIntConstant(module, "answer", 42); }

PyModuleDef_Slot phase_slots[] = {
    native::module_slot<Py_mod_exec>(exec_step),
    native::module_slot<Py_mod_multiple_interpreters>(Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED),
    native::end_of_module_slots,
};

// The size 0 declares that the module has no state of its own. Multi-phase initialisation refuses
// a negative size.
PyModuleDef phase_def = {PyModuleDef_HEAD_INIT, "phased", nullptr, 0, nullptr, phase_slots};

TEST(ModuleSlots, StepsRunFromTheDefinition) {
    PyRef spec_module = PyRef::steal(PyImport_ImportModule("importlib.machinery"));
    // PyModule_FromDefAndSpec takes the module's name from a spec object, so one is built by hand,
    // with None as its loader.
    PyRef spec = PyRef::steal(PyObject_CallMethod(spec_module.get(), "ModuleSpec", "sO", "phased", Py_None));
    ASSERT_TRUE(spec);
    PyRef module = PyRef::steal(PyModule_FromDefAndSpec(&phase_def, spec.get()));
    ASSERT_TRUE(module);
    // Creating the module does not run its exec slots. `answer` exists only after this call.
    ASSERT_EQ(PyModule_ExecDef(module.get(), &phase_def), 0);
    PyRef answer = PyRef::steal(PyObject_GetAttrString(module.get(), "answer"));
    EXPECT_EQ(PyLong_AsLong(answer.get()), 42);
}

// ---- interned names ----------------------------------------------------------

constinit native::NameTable test_names;
// Both names are bound to the table when they are constructed, and its create() and clear() act on
// them. The table is constant-initialised, so it is ready before these constructors run.
native::Name name_read{test_names, "read"};
native::Name name_dash{test_names, "\xe2\x80\x94"};  // UTF-8 text

TEST(Names, CreatedInternedAndClearedAgain) {
    EXPECT_EQ(name_read.get(), nullptr);
    ASSERT_EQ(test_names.create(), 0);
    EXPECT_TRUE(test_names.created());
    PyRef same = PyRef::steal(PyUnicode_InternFromString("read"));
    // Equal pointers, not just equal text: the name is the interpreter's one interned "read".
    EXPECT_EQ(name_read.get(), same.get());
    // The three bytes of the name decode to one character, U+2014, so the length is 1.
    EXPECT_EQ(PyUnicode_GetLength(name_dash), 1);
    EXPECT_EQ(PyUnicode_READ_CHAR(name_dash.get(), 0), 0x2014u);
    test_names.clear();
    EXPECT_EQ(name_read.get(), nullptr);
    EXPECT_FALSE(test_names.created());
    ASSERT_EQ(test_names.create(), 0);
    EXPECT_NE(name_read.get(), nullptr);
    // Drops the strings while the interpreter is still running, since the table and the names live
    // on until the process ends.
    test_names.clear();
}

// ---- library handles ---------------------------------------------------------

struct Resource {
    int refs;
};
int released = 0;
// `released` counts how often a resource reaches zero references, not how often this function is
// called. Dropping one of two references leaves it unchanged.
void resource_release(Resource *r) {
    if (--r->refs == 0)
        released++;
}
void resource_retain(Resource *r) { r->refs++; }
using ResourceRef = native::Handle<Resource, resource_release, resource_retain>;

TEST(Handle, StealReleasesOnceOnEveryPath) {
    released = 0;
    Resource r{1};
    {
        ResourceRef held = ResourceRef::steal(&r);
        // The move leaves `held` empty, so of the two destructors just one releases, and refs goes
        // from 1 to 0 once.
        ResourceRef moved = std::move(held);
        EXPECT_FALSE(held);
        EXPECT_EQ(moved.get(), &r);
    }
    EXPECT_EQ(released, 1);
    EXPECT_EQ(r.refs, 0);
}

TEST(Handle, BorrowTakesItsOwnReference) {
    released = 0;
    Resource r{1};
    {
        ResourceRef held = ResourceRef::borrow(&r);
        EXPECT_EQ(r.refs, 2);
    }
    EXPECT_EQ(r.refs, 1);
    EXPECT_EQ(released, 0);
}

// Release and retain calls of a shared library, as the wrapped libraries' are.
using ObjectRef = native::Handle<PyObject, Py_DecRef, Py_IncRef>;

TEST(Handle, BorrowThroughLibraryCalls) {
    // The handle's template arguments must be real functions. Py_DecRef and Py_IncRef are, unlike
    // the macro forms Py_DECREF and Py_INCREF.
    ObjectRef list = ObjectRef::steal(PyList_New(0));
    ASSERT_TRUE(list);
    {
        ObjectRef held = ObjectRef::borrow(list.get());
        EXPECT_EQ(Py_REFCNT(list.get()), 2);
    }
    EXPECT_EQ(Py_REFCNT(list.get()), 1);
}

TEST(Handle, ReleaseAndOutParameter) {
    released = 0;
    Resource a{1}, b{1};
    ResourceRef held = ResourceRef::steal(&a);
    Resource *handed = held.release();
    EXPECT_EQ(handed, &a);
    EXPECT_EQ(released, 0);
    // release() handed the pointer over without calling resource_release, so a.refs is still 1 and
    // the same reference can be taken over again.
    held = ResourceRef::steal(&a);
    *held.out() = &b;  // what a library call would store
    // out() lets go of what the handle holds before it gives the address to write to. a.refs falls
    // to 0 here, while b is released when `held` ends.
    EXPECT_EQ(released, 1);  // a went first
    EXPECT_EQ(held.get(), &b);
}

struct Error {
    bool set;
    int frees;
};
void error_init(Error *e) { *e = {false, 0}; }
int error_frees = 0;
// Adds 1 for the call itself plus the record's own `frees`, which error_init sets to 0. A total of
// 1 therefore means one free of an initialised record.
void error_free(Error *e) { error_frees += 1 + e->frees; }
using ErrorScope = native::Scope<Error, error_init, error_free>;

TEST(Scope, InitialisedInPlaceAndFreedAtScopeEnd) {
    error_frees = 0;
    {
        ErrorScope error;
        EXPECT_FALSE(error->set);
        error.get()->set = true;
    }
    EXPECT_EQ(error_frees, 1);
}

// ---- the one-interpreter guard ---------------------------------------------------

// The text of the ImportError that `guard` (false when it refuses) raised in
// a new subinterpreter; empty when it did not refuse so.
template <typename F>
std::string refusal_in_subinterpreter(F guard) {
    // Kept because Py_NewInterpreter makes the new interpreter's thread state current, and this
    // one has to be made current again at the end.
    PyThreadState *main = PyThreadState_Get();
    PyThreadState *sub = Py_NewInterpreter();
    if (!sub)
        return "no subinterpreter";
    std::string text;
    if (!guard() && PyErr_ExceptionMatches(PyExc_ImportError)) {
        PyObject *exc = PyErr_GetRaisedException();
        PyRef str = PyRef::steal(PyObject_Str(exc));
        // The text is copied into a std::string while the subinterpreter is alive. The exception
        // and its str belong to it and must be dropped before it ends.
        text = str ? PyUnicode_AsUTF8(str.get()) : "";
        Py_DECREF(exc);
    }
    PyErr_Clear();
    // Ends the interpreter whose thread state is current and leaves the thread with none, so the
    // swap that follows is needed before any further Python call.
    Py_EndInterpreter(sub);
    PyThreadState_Swap(main);
    return text;
}

TEST(MainInterpreterOnly, AnyOtherInterpreterIsRefused) {
    EXPECT_TRUE(native::main_interpreter_only("guarded"));
    EXPECT_EQ(refusal_in_subinterpreter([] { return native::main_interpreter_only("guarded"); }),
              "guarded can only be loaded in the main interpreter: its state is shared by the whole "
              "process");
}

TEST(SingleInterpreter, OwnerMayRetryAnotherIsRefused) {
    native::SingleInterpreter guard;
    // The first claim ties the guard to the current interpreter. Later claims from there succeed,
    // with or without a module set.
    ASSERT_TRUE(guard.claim());
    EXPECT_EQ(guard.module(), nullptr);  // a failed set-up leaves no module...
    ASSERT_TRUE(guard.claim());          // ...and the same interpreter may retry

    EXPECT_EQ(refusal_in_subinterpreter([&] { return guard.claim(); }),
              "Interpreter change detected - this module can only be loaded into one "
              "interpreter per process.");

    PyRef module = PyRef::steal(PyModule_New("guarded"));
    guard.set_module(module.get());
    // The refused claim of the subinterpreter has not moved the ownership: the first interpreter
    // can still claim, and now finds its module.
    EXPECT_TRUE(guard.claim());
    EXPECT_EQ(guard.module(), module.get());
}

}  // namespace
