// MessDetectorPlugin: the base every detector derives from. Its own bodies
// raise NotImplementedError; each detector overrides all three.
#include "md.h"

namespace sift {

PyTypeObject *MessDetectorPlugin_type = nullptr;

namespace {

int raise_not_implemented(const char *function, int line) {
    // Taken from builtins at the moment of raising, as the class itself.
    PyObject *builtins = PyEval_GetBuiltins();
    PyObject *cls = builtins ? PyDict_GetItemString(builtins, "NotImplementedError") : nullptr;
    PyErr_SetNone(cls ? cls : PyExc_NotImplementedError);
    add_traceback(kMdSource, function, line);
    return -1;
}

int base_feed(PyObject *, PyObject *, CharInfoObject *) {
    return raise_not_implemented("feed_info", 219);
}
int base_reset(PyObject *) { return raise_not_implemented("reset", 225); }
double base_ratio(PyObject *) {
    raise_not_implemented("ratio", 233);
    return kFloatError;
}

const DetectorVTable vtable = {base_feed, base_reset, base_ratio};
const ClassSpec spec = {"MessDetectorPlugin", "glyphsift.md.MessDetectorPlugin", nullptr, 0,
                        sizeof(NativeObject), &MessDetectorPlugin_type, &vtable, nullptr};

bool check_self(PyObject *self, const char *function, int line) {
    if (PyObject_TypeCheck(self, MessDetectorPlugin_type))
        return true;
    type_mismatch("glyphsift.md.MessDetectorPlugin", self);
    add_traceback(kMdSource, function, line);
    return false;
}

PyObject *feed_entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const char *const params[] = {"character", "info", nullptr};
    PyObject *a[2];
    if (!parse_arguments({"feed_info", params, 2}, args, nargs, kwnames, a) ||
        !check_self(self, "feed_info", 214) || !feed_arguments_checked(a[0], a[1], 214))
        return nullptr;
    base_feed(self, a[0], reinterpret_cast<CharInfoObject *>(a[1]));
    return nullptr;
}

PyObject *reset_entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                      PyObject *kwnames) {
    static const char *const params[] = {nullptr};
    if (!parse_arguments({"reset", params, 0}, args, nargs, kwnames, nullptr) ||
        !check_self(self, "reset", 221))
        return nullptr;
    base_reset(self);
    return nullptr;
}

PyObject *ratio_get(PyObject *self, void *) {
    base_ratio(self);
    return nullptr;
}

PyObject *new_(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    return native_new(spec, type, args, kwds);
}
int traverse(PyObject *self, visitproc visit, void *arg) {
    return native_traverse(self, visit, arg, spec);
}
int clear(PyObject *self) { return native_clear(self, spec); }
void dealloc(PyObject *self) { native_dealloc(self, spec); }
PyObject *setup(PyObject *, PyObject *cls) { return quern_setup(spec, cls); }

PyMethodDef methods[] = {
    SIFT_QUERN_METHODS(setup),
    {"feed_info", (PyCFunction)(void (*)(void))feed_entry, METH_FASTCALL | METH_KEYWORDS,
     "feed_info($self, character, info)\n--\n\n"},
    {"reset", (PyCFunction)(void (*)(void))reset_entry, METH_FASTCALL | METH_KEYWORDS,
     "reset($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef getsets[] = {{"ratio", ratio_get, nullptr, nullptr, nullptr},
                         {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

int create_plugin_base(PyObject *globals) {
    PyType_Slot slots[] = {{Py_tp_new, (void *)new_},         {Py_tp_traverse, (void *)traverse},
                           {Py_tp_clear, (void *)clear},       {Py_tp_dealloc, (void *)dealloc},
                           {Py_tp_methods, methods},           {Py_tp_getset, getsets},
                           {Py_tp_doc, (void *)"MessDetectorPlugin()\n--\n\n"},
                           {0, nullptr}};
    return create_class(globals, spec, slots, nullptr, 0);
}

}  // namespace sift
