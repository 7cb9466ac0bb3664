// libFuzzer over an embedded interpreter. Each input goes to the run() of a
// driver in <subsystem>/fuzz/ (NATIVE_FUZZ_TARGET names it), exactly as the
// fork-server engine runs it: an expected exception is a clean run, any
// other finding leaves the process (which libFuzzer records with its input).
// The interpreter itself carries no coverage counters; the modules under
// test do, so the coverage that guides the mutations is that of our code.
#include <Python.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

PyObject *one_input = nullptr;

[[noreturn]] void fail(const char *what) {
    if (PyErr_Occurred())
        PyErr_Print();
    std::fprintf(stderr, "native_libfuzzer: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const char *target = std::getenv("NATIVE_FUZZ_TARGET");
    if (target == nullptr)
        fail("set NATIVE_FUZZ_TARGET to a driver's target name (see ./run fuzz --coverage)");
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    config.install_signal_handlers = 0;
    PyStatus status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status))
        Py_ExitStatusException(status);
    PyObject *entry = PyImport_ImportModule("fuzz.coverage_entry");
    if (entry == nullptr)
        fail("cannot import fuzz.coverage_entry (is tools/ on PYTHONPATH?)");
    one_input = PyObject_CallMethod(entry, "load", "s", target);
    Py_DECREF(entry);
    if (one_input == nullptr)
        fail("the driver did not load");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    PyObject *bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(data),
                                                static_cast<Py_ssize_t>(size));
    if (bytes == nullptr)
        fail("out of memory for an input");
    PyObject *result = PyObject_CallOneArg(one_input, bytes);
    Py_DECREF(bytes);
    if (result == nullptr)
        fail("the driver's run raised outside its own handling");
    Py_DECREF(result);
    return 0;
}
