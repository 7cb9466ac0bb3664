// MessDetectorPlugin: the base every detector derives from. Its own bodies
// raise NotImplementedError; each detector overrides all three.
#include "md.h"

namespace sift {

// Defines an abstract class whose feed, reset and ratio raise NotImplementedError and add a
// traceback entry. The functions in the vtable do the raising, and the Python entry points call
// those same functions directly once their checks have passed. create_plugin_base creates the
// class, and check_self compares against this pointer, so creation has to come first.
PyTypeObject *MessDetectorPlugin_type = nullptr;

namespace {

int raise_not_implemented(const char *function, int line) {
    // Taken from builtins at the moment of raising, as the class itself.
    PyObject *builtins = PyEval_GetBuiltins();
    // Both lookups lend their references, so nothing is released. A name missing from builtins
    // falls back to the interpreter's own class.
    PyObject *cls = builtins ? PyDict_GetItemString(builtins, "NotImplementedError") : nullptr;
    PyErr_SetNone(cls ? cls : PyExc_NotImplementedError);
    add_traceback(kMdSource, function, line);
    return -1;
}

int base_feed(PyObject *, PyObject *, CharInfoObject *) {
    return raise_not_implemented("feed_info", 219);
}
int base_reset(PyObject *) { return raise_not_implemented("reset", 225); }
// A double has no -1 convention, so kFloatError is returned while the exception is pending.
double base_ratio(PyObject *) {
    raise_not_implemented("ratio", 233);
    return kFloatError;
}

const DetectorVTable vtable = {base_feed, base_reset, base_ratio};
// The field table is empty and there is no initialiser, so the loops over fields do nothing and
// native_new goes straight to marking the record complete.
const ClassSpec spec = {"MessDetectorPlugin", "glyphsift.md.MessDetectorPlugin", nullptr, 0,
                        sizeof(NativeObject), &MessDetectorPlugin_type, &vtable, nullptr};

// Subclasses pass too, so a detector instance may be given to the base's methods.
bool check_self(PyObject *self, const char *function, int line) {
    if (PyObject_TypeCheck(self, MessDetectorPlugin_type))
        return true;
    type_mismatch("glyphsift.md.MessDetectorPlugin", self);
    add_traceback(kMdSource, function, line);
    return false;
}

PyObject *feed_entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static constexpr auto params = parameters("feed_info", 2, "character", "info");
    PyObject *a[2];
    // The checks stop at the first failure. The arguments have to be checked before the cast
    // below, which does no checking itself.
    if (!params.parse(args, nargs, kwnames, a) ||
        !check_self(self, "feed_info", 214) || !feed_arguments_checked(a[0], a[1], 214))
        return nullptr;
    base_feed(self, a[0], reinterpret_cast<CharInfoObject *>(a[1]));
    // base_feed has always raised by now, so null is the only possible result; reset_entry and
    // ratio_get end the same way.
    return nullptr;
}

PyObject *reset_entry(PyObject *self, PyObject *const *, Py_ssize_t nargs,
                      PyObject *kwnames) {
    static constexpr auto params = parameters("reset", 0);
    if (!params.check(nargs, kwnames) ||
        !check_self(self, "reset", 221))
        return nullptr;
    base_reset(self);
    return nullptr;
}

PyObject *ratio_get(PyObject *self, void *) {
    base_ratio(self);
    return nullptr;
}

using Class = NativeClass<spec>;

PyMethodDef methods[] = {
    native::onearg<Class::setup>("__internal_quern_setup"),
    native::noargs<quern_getstate>("__getstate__"),
    native::onearg<quern_setstate>("__setstate__"),
    native::fastcall_keywords<feed_entry>("feed_info", "feed_info($self, character, info)\n--\n\n"),
    native::fastcall_keywords<reset_entry>("reset", "reset($self)\n--\n\n"),
    native::end_of_methods,
};

PyGetSetDef getsets[] = {
    native::read_only<ratio_get>("ratio"),
    native::end_of_getset,
};

}  // namespace

int create_plugin_base(PyObject *globals) {
    // No init slot: the class keeps object's.
    return Class::create(globals, methods, getsets, "MessDetectorPlugin()\n--\n\n", nullptr,
                         false);
}

}  // namespace sift
