/*
 * Translates between C conventions and Python's: errno results, poll() deadlines, paths and owned
 * memory. The functions keep no state of their own and can be called in any order, but those that
 * touch Python objects or exceptions need the interpreter lock held.
 */
#include "exported_helpers.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <time.h>

int set_error(int r, const char *path, const char *invalid_message) {
    if (r >= 0)
        return r;
    if (r == -EINVAL && invalid_message)
        PyErr_SetString(PyExc_ValueError, invalid_message);
    else if (r == -ENOMEM)
        PyErr_SetString(PyExc_MemoryError, "Not enough memory");
    else {
        errno = -r;
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path);
    }
    return -1;
}

PyObject *absolute_timeout(uint64_t t) {
    if (t == UINT64_MAX)
        return PyLong_FromLong(-1);

    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t now = (uint64_t)ts.tv_sec * 1000000 + (uint64_t)ts.tv_nsec / 1000;

    int ms = 0;
    if (t > now) {
        // Rounds up so that poll() does not wake before the deadline: 1 microsecond left gives 1
        // ms, 1001 give 2.
        uint64_t left = (t - now + 999) / 1000;
        // poll() takes an int: a deadline more than INT_MAX ms (24.8 days)
        // away waits as long as poll() can rather than wrapping negative.
        ms = left > (uint64_t)INT_MAX ? INT_MAX : (int)left;
    }
    return PyLong_FromLong(ms);
}

int Unicode_FSConverter(PyObject *obj, PyObject **result) {
    if (!result)
        return 0;
    if (obj == Py_None) {
        *result = nullptr;
        return 1;
    }
    return PyUnicode_FSConverter(obj, result);
}

char **strv_clear(char **v) {
    if (!v)
        return nullptr;
    for (char **s = v; *s; s++)
        free(*s);
    // Leaves an empty vector, so clearing it again frees nothing twice.
    v[0] = nullptr;
    return nullptr;
}

char **strv_free(char **v) {
    strv_clear(v);
    free(v);
    return nullptr;
}

void cleanup_Py_DECREFp(PyObject **p) {
    if (*p)
        Py_DECREF(*p);
}
