/* The marshalling test library checks the values it is given with GLib's
 * assertions, which abort the process. Built for the binding's tests, a
 * failed check is counted and reported instead, so that a wrong value fails
 * the test that passed it (it reads gimt_failed_assertions) rather than the
 * whole run. Force-included into the library's one source file. */
#ifndef GIMT_SOFT_ASSERTIONS_H
#define GIMT_SOFT_ASSERTIONS_H

#include <glib.h>
#include <math.h>
#include <stdio.h>

int gimt_failed_assertions = 0;

static inline void gimt_check(int ok, const char *file, int line, const char *expression) {
    if (ok)
        return;
    gimt_failed_assertions++;
    fprintf(stderr, "GIMarshallingTests: check failed at %s:%d: %s\n", file, line, expression);
}

#undef g_assert
#define g_assert(expr) gimt_check(!!(expr), __FILE__, __LINE__, #expr)
#undef g_assert_cmpint
#define g_assert_cmpint(a, op, b) \
    gimt_check((gint64)(a) op (gint64)(b), __FILE__, __LINE__, #a " " #op " " #b)
#undef g_assert_cmpuint
#define g_assert_cmpuint(a, op, b) \
    gimt_check((guint64)(a) op (guint64)(b), __FILE__, __LINE__, #a " " #op " " #b)
#undef g_assert_cmpstr
#define g_assert_cmpstr(a, op, b) \
    gimt_check(g_strcmp0((a), (b)) op 0, __FILE__, __LINE__, #a " " #op " " #b)
#undef g_assert_cmpfloat
#define g_assert_cmpfloat(a, op, b) \
    gimt_check((long double)(a) op (long double)(b), __FILE__, __LINE__, #a " " #op " " #b)
#undef g_assert_cmpfloat_with_epsilon
#define g_assert_cmpfloat_with_epsilon(a, b, epsilon) \
    gimt_check(fabs((double)(a) - (double)(b)) < (epsilon), __FILE__, __LINE__, #a " ~ " #b)

#endif
