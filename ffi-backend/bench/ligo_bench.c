/* What the call benchmark needs beyond the C library: a thread that the
 * interpreter has never seen, calling a function pointer again and again
 * (bench_calls.py passes a callback of ours, or of ctypes), and the loop a
 * ctypes callback is called from where ours is an extern "Python" function. */
#include <pthread.h>

struct job {
    void (*fn)(int);
    int n;
};

static void *run_job(void *p) {
    struct job *job = p;
    for (int i = 0; i < job->n; i++)
        job->fn(i);
    return 0;
}

/* Calls fn(0) .. fn(n - 1) on a new thread and waits for it: 0, or the
 * error of pthread_create or pthread_join. */
int ligo_bench_call_on_new_thread(void (*fn)(int), int n) {
    struct job job = {fn, n};
    pthread_t thread;
    int err = pthread_create(&thread, 0, run_job, &job);
    if (err)
        return err;
    return pthread_join(thread, 0);
}

/* The sum of fn(0) .. fn(n - 1): the loop of the compiled test module's
 * call_many, over a function pointer. */
long long ligo_bench_sum_calls(int (*fn)(int), int n) {
    long long sum = 0;
    for (int i = 0; i < n; i++)
        sum += fn(i);
    return sum;
}
