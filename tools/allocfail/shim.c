// Preloaded into a process under test (LD_PRELOAD, first in the list): fails
// one allocation, the Nth counted once the process has armed the count, so
// that a sweep over N reaches every allocation of a code path in turn.
//
//   ALLOCFAIL_N       the counted allocation to fail, from 1; unset or 0: none
//                     (the run only counts)
//   ALLOCFAIL_ARMED   1: count from the start (no allocfail_arm() call)
//   ALLOCFAIL_SCOPE   path prefixes, ':' between them: count only allocations
//                     made by code of an object under one of them, directly or
//                     through the libraries it calls (a frame of such an
//                     object among the ALLOCFAIL_DEPTH innermost, default 64,
//                     before any frame of a function ALLOCFAIL_STOP names);
//                     unset: every allocation
//   ALLOCFAIL_STOP    function names, ':' between them, where the search for
//                     such a frame ends: the interpreter's evaluation loop,
//                     so that what Python code run from our code allocates
//                     is the interpreter's and not counted
//   ALLOCFAIL_REPORT  the file the shim appends to: "failed N pid call size"
//                     with the failing allocation's frames, "crash SIGNAL pid"
//                     with the frames at a fatal signal, "counted N pid" when
//                     the count is disarmed
//   ALLOCFAIL_TRACE   1, in a run that only counts: "counted-at N pid call
//                     size" for each counted allocation, with its frames up to
//                     the end of the innermost run of frames of ours (what a
//                     sweep that picks its allocations by function looks at)
//
// malloc, calloc, realloc, posix_memalign, aligned_alloc, memalign, valloc,
// pvalloc and every operator new are counted; each forwards to the next
// definition (libc's, or the sanitizer runtime's when it is preloaded after
// this one). Nothing the shim does for itself is counted.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <unwind.h>

#define EXPORT __attribute__((visibility("default")))

// ---- the functions this one stands in front of

static void *(*next_malloc)(size_t);
static void *(*next_calloc)(size_t, size_t);
static void *(*next_realloc)(void *, size_t);
static void (*next_free)(void *);
static int (*next_posix_memalign)(void **, size_t, size_t);
static void *(*next_aligned_alloc)(size_t, size_t);
static void *(*next_memalign)(size_t, size_t);
static void *(*next_valloc)(size_t);
static void *(*next_pvalloc)(size_t);

// dlsym allocates while it looks the functions up: those few blocks come from
// here and are never given back.
static _Alignas(max_align_t) char bootstrap[64 * 1024];
static size_t bootstrap_used;
static atomic_int resolving;

static int from_bootstrap(const void *p) {
    return (const char *)p >= bootstrap && (const char *)p < bootstrap + sizeof bootstrap;
}

static void *bootstrap_alloc(size_t size) {
    size_t start = (bootstrap_used + 15) & ~(size_t)15;
    if (start + size + 16 > sizeof bootstrap)
        return NULL;
    // The block's size sits before it, for a realloc out of the bootstrap area.
    *(size_t *)(bootstrap + start) = size;
    bootstrap_used = start + 16 + size;
    return bootstrap + start + 16;
}

static void resolve(void) {
    if (next_malloc || atomic_exchange(&resolving, 1))
        return;
    next_calloc = dlsym(RTLD_NEXT, "calloc");
    next_realloc = dlsym(RTLD_NEXT, "realloc");
    next_free = dlsym(RTLD_NEXT, "free");
    next_posix_memalign = dlsym(RTLD_NEXT, "posix_memalign");
    next_aligned_alloc = dlsym(RTLD_NEXT, "aligned_alloc");
    next_memalign = dlsym(RTLD_NEXT, "memalign");
    next_valloc = dlsym(RTLD_NEXT, "valloc");
    next_pvalloc = dlsym(RTLD_NEXT, "pvalloc");
    next_malloc = dlsym(RTLD_NEXT, "malloc");
    atomic_store(&resolving, 0);
}

// ---- settings and state

static long fail_at;
static int tracing;
static atomic_int armed;
static atomic_long counted;
static int report_fd = -1;
static unsigned depth = 64;
static char scope[4096];       // the prefixes, NUL between them, an empty one last
static int scoped;
static char stop_names[4096];  // likewise
static struct {
    uintptr_t start, end;
} stops[16];
static int stop_count = -1;    // -1: not looked up yet
static char program[4096];     // the main program's path (its link map entry has none)
static Dl_info self_info;

// The shim's own work (unwinding, writing the report, a forwarded operator
// new) allocates through the functions below: none of it is counted.
static __thread int busy __attribute__((tls_model("initial-exec")));

static void say(const char *format, ...) {
    if (report_fd < 0)
        return;
    char line[1024];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n > (int)sizeof line - 1)
        n = sizeof line - 1;
    if (n > 0)
        (void)!write(report_fd, line, (size_t)n);
}

// ---- where a program counter lies: the executable segments of the loaded
// objects, rebuilt when the loader reports objects added since the last look

struct segment {
    uintptr_t start, end, base;
    const char *path;
    int ours, self;
    int own_cxx_runtime;  // links the C++ runtime in rather than loading libstdc++
};

#define MAX_SEGMENTS 1024
static struct segment segments[MAX_SEGMENTS];
static int segment_count;
// The loader's counts of objects added and removed when the table was built.
static unsigned long long segments_adds = ~0ULL, segments_subs = ~0ULL;
static pthread_mutex_t segments_lock = PTHREAD_MUTEX_INITIALIZER;

static int in_scope(const char *path) {
    if (!scoped || !path || !*path)
        return 0;
    for (const char *prefix = scope; *prefix; prefix += strlen(prefix) + 1)
        if (strncmp(path, prefix, strlen(prefix)) == 0)
            return 1;
    return 0;
}

struct collected {
    struct segment *out;
    int count;
    unsigned long long adds, subs;
};

// Whether the object lists libstdc++ among the libraries it needs. The loader
// may have relocated the string table's address in place, or not.
static int needs_libstdcxx(const struct dl_phdr_info *info) {
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) *ph = &info->dlpi_phdr[i];
        if (ph->p_type != PT_DYNAMIC)
            continue;
        const ElfW(Dyn) *dyn = (const ElfW(Dyn) *)(info->dlpi_addr + ph->p_vaddr);
        uintptr_t strtab = 0;
        for (const ElfW(Dyn) *d = dyn; d->d_tag != DT_NULL; d++)
            if (d->d_tag == DT_STRTAB)
                strtab = d->d_un.d_ptr < info->dlpi_addr ? info->dlpi_addr + d->d_un.d_ptr : d->d_un.d_ptr;
        for (const ElfW(Dyn) *d = dyn; strtab && d->d_tag != DT_NULL; d++)
            if (d->d_tag == DT_NEEDED && strstr((const char *)(strtab + d->d_un.d_val), "libstdc++"))
                return 1;
    }
    return 0;
}

// With no table to fill, only the loader's counts are read (from the first
// object: they are the same in every one).
static int collect_segment(struct dl_phdr_info *info, size_t size, void *data) {
    (void)size;
    struct collected *c = data;
    c->adds = info->dlpi_adds;
    c->subs = info->dlpi_subs;
    if (!c->out)
        return 1;
    const char *path = info->dlpi_name && *info->dlpi_name ? info->dlpi_name : program;
    int self = self_info.dli_fname && strcmp(path, self_info.dli_fname) == 0;
    int ours = !self && in_scope(path);
    int own_cxx_runtime = !strstr(path, "libstdc++") && !needs_libstdcxx(info);
    for (int i = 0; i < info->dlpi_phnum && c->count < MAX_SEGMENTS; i++) {
        const ElfW(Phdr) *ph = &info->dlpi_phdr[i];
        if (ph->p_type != PT_LOAD || !(ph->p_flags & PF_X))
            continue;
        uintptr_t start = info->dlpi_addr + ph->p_vaddr;
        c->out[c->count++] =
            (struct segment){start, start + ph->p_memsz, info->dlpi_addr, path, ours, self, own_cxx_runtime};
    }
    return 0;
}

static int by_start(const void *a, const void *b) {
    uintptr_t x = ((const struct segment *)a)->start, y = ((const struct segment *)b)->start;
    return x < y ? -1 : x > y;
}

static const struct segment *find_segment(uintptr_t pc) {
    int lo = 0, hi = segment_count - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        if (pc < segments[mid].start)
            hi = mid - 1;
        else if (pc >= segments[mid].end)
            lo = mid + 1;
        else
            return &segments[mid];
    }
    return NULL;
}

// Called with segments_lock held. The loader's counts are read first, so the
// walk over every object is made only after an object came or went.
static void refresh_segments(void) {
    static struct segment fresh[MAX_SEGMENTS];
    struct collected c = {NULL, 0, 0, 0};
    dl_iterate_phdr(collect_segment, &c);
    if (c.adds == segments_adds && c.subs == segments_subs)
        return;
    c.out = fresh;
    dl_iterate_phdr(collect_segment, &c);
    qsort(fresh, (size_t)c.count, sizeof fresh[0], by_start);
    memcpy(segments, fresh, (size_t)c.count * sizeof fresh[0]);
    segment_count = c.count;
    segments_adds = c.adds;
    segments_subs = c.subs;
}

// ---- unwinding

struct frames {
    uintptr_t pc[64];
    unsigned count, limit;
};

static _Unwind_Reason_Code take_frame(struct _Unwind_Context *context, void *data) {
    struct frames *f = data;
    uintptr_t pc = _Unwind_GetIP(context);
    if (f->count >= f->limit || pc == 0 || pc == UINTPTR_MAX)
        return _URC_END_OF_STACK;
    f->pc[f->count++] = pc;
    return _URC_NO_REASON;
}

static void unwind(struct frames *f, unsigned limit) {
    f->count = 0;
    f->limit = limit < 64 ? limit : 64;
    _Unwind_Backtrace(take_frame, f);
}

// The functions named in ALLOCFAIL_STOP are looked up once the process is
// armed: the interpreter's library is loaded by then.
static void find_stops(void) {
    stop_count = 0;
    for (const char *name = stop_names; *name && stop_count < 16; name += strlen(name) + 1) {
        Dl_info info;
        const ElfW(Sym) *symbol = NULL;
        void *address = dlsym(RTLD_DEFAULT, name);
        if (!address || !dladdr1(address, &info, (void **)&symbol, RTLD_DL_SYMENT) || !symbol)
            continue;
        stops[stop_count].start = (uintptr_t)address;
        stops[stop_count].end = (uintptr_t)address + (symbol->st_size ? symbol->st_size : 1);
        stop_count++;
    }
}

static int at_stop(uintptr_t pc) {
    for (int i = 0; i < stop_count; i++)
        if (pc >= stops[i].start && pc < stops[i].end)
            return 1;
    return 0;
}

struct search {
    unsigned seen;
    int found;
};

// Called with segments_lock held; ends the walk at the first frame that
// decides.
static _Unwind_Reason_Code judge_frame(struct _Unwind_Context *context, void *data) {
    struct search *search = data;
    uintptr_t pc = _Unwind_GetIP(context);
    if (search->seen++ >= depth || pc == 0 || pc == UINTPTR_MAX || at_stop(pc - 1))
        return _URC_END_OF_STACK;
    const struct segment *s = find_segment(pc);
    if (!s) {
        refresh_segments();
        s = find_segment(pc);
    }
    if (s && s->ours) {
        search->found = 1;
        return _URC_END_OF_STACK;
    }
    return _URC_NO_REASON;
}

static int made_by_our_code(void) {
    if (stop_count < 0)
        find_stops();
    struct search search = {0, 0};
    pthread_mutex_lock(&segments_lock);
    _Unwind_Backtrace(judge_frame, &search);
    pthread_mutex_unlock(&segments_lock);
    return search.found;
}

// The frames outside this shim, innermost first, in the form a report's
// reader symbolizes: "#i 0xPC in symbol (object+0xoffset)", the offset from
// the object's load bias (what addr2line takes). A return address is shown one
// byte back, inside the call it returns from. At a fatal signal the table may
// be held by the thread that died: then objects go unnamed. With
// through_ours, the list ends with the innermost run of frames of ours.
static void say_frames(int at_signal, int through_ours) {
    struct frames f;
    unwind(&f, 64);
    unsigned shown = 0;
    int in_ours = 0;
    for (unsigned i = 0; i < f.count; i++) {
        uintptr_t pc = f.pc[i] - (i > 0);
        struct segment where = {.path = "?"};
        if (at_signal ? pthread_mutex_trylock(&segments_lock) == 0
                      : pthread_mutex_lock(&segments_lock) == 0) {
            const struct segment *s = find_segment(pc);
            if (!s) {
                refresh_segments();
                s = find_segment(pc);
            }
            if (s)
                where = *s;
            pthread_mutex_unlock(&segments_lock);
        }
        if (where.self)
            continue;
        if (through_ours && in_ours && !where.ours)
            break;
        in_ours = where.ours;
        Dl_info info;
        const char *symbol = dladdr((void *)pc, &info) ? info.dli_sname : NULL;
        if (symbol)
            say("  #%u 0x%lx in %s (%s+0x%lx)\n", shown++, (unsigned long)pc, symbol, where.path,
                (unsigned long)(pc - where.base));
        else
            say("  #%u 0x%lx (%s+0x%lx)\n", shown++, (unsigned long)pc, where.path,
                (unsigned long)(pc - where.base));
    }
}

// ---- the decision

// Once the chosen allocation has failed the rest go through unexamined: a
// run costs what the count up to its point costs.
static atomic_int failed;

static int should_fail(const char *call, size_t size) {
    if (!atomic_load_explicit(&armed, memory_order_relaxed) || busy ||
        atomic_load_explicit(&failed, memory_order_relaxed))
        return 0;
    busy = 1;
    int fail = 0;
    if (!scoped || made_by_our_code()) {
        long n = atomic_fetch_add(&counted, 1) + 1;
        if (n == fail_at) {
            atomic_store(&failed, 1);
            say("failed %ld %d %s %zu\n", n, (int)getpid(), call, size);
            say_frames(0, 0);
            fail = 1;
        } else if (tracing && fail_at == 0) {
            say("counted-at %ld %d %s %zu\n", n, (int)getpid(), call, size);
            say_frames(0, 1);
        }
    }
    busy = 0;
    return fail;
}

EXPORT void allocfail_arm(void) {
    atomic_store(&armed, 1);
}

EXPORT long allocfail_disarm(void) {
    atomic_store(&armed, 0);
    long n = atomic_load(&counted);
    busy = 1;
    say("counted %ld %d\n", n, (int)getpid());
    busy = 0;
    return n;
}

EXPORT long allocfail_count(void) {
    return atomic_load(&counted);
}

// ---- the allocation functions

EXPORT void *malloc(size_t size) {
    if (!next_malloc) {
        if (atomic_load(&resolving))
            return bootstrap_alloc(size);
        resolve();
    }
    if (should_fail("malloc", size))
        return NULL;
    return next_malloc(size);
}

EXPORT void *calloc(size_t count, size_t size) {
    if (!next_malloc) {
        if (atomic_load(&resolving)) {
            // The bootstrap area is zero and never reused.
            return size && count > SIZE_MAX / size ? NULL : bootstrap_alloc(count * size);
        }
        resolve();
    }
    if (should_fail("calloc", count * size))
        return NULL;
    return next_calloc(count, size);
}

EXPORT void *realloc(void *p, size_t size) {
    if (!next_malloc) {
        if (atomic_load(&resolving)) {
            void *q = bootstrap_alloc(size);
            if (q && p)
                memcpy(q, p, ((size_t *)p)[-2] < size ? ((size_t *)p)[-2] : size);
            return q;
        }
        resolve();
    }
    if (from_bootstrap(p)) {
        void *q = next_malloc(size);
        if (q)
            memcpy(q, p, ((size_t *)p)[-2] < size ? ((size_t *)p)[-2] : size);
        return q;
    }
    // realloc(p, 0) frees: nothing to fail.
    if ((size || !p) && should_fail("realloc", size))
        return NULL;
    return next_realloc(p, size);
}

EXPORT void free(void *p) {
    if (!p || from_bootstrap(p))
        return;
    if (!next_free)
        resolve();
    next_free(p);
}

EXPORT int posix_memalign(void **out, size_t alignment, size_t size) {
    if (!next_malloc)
        resolve();
    if (should_fail("posix_memalign", size))
        return ENOMEM;
    return next_posix_memalign(out, alignment, size);
}

// The aligned and page forms fail as malloc does: NULL with errno ENOMEM.
#define FAIL_OR_FORWARD(label, size, forward)                                              \
    do {                                                                                   \
        if (!next_malloc)                                                                  \
            resolve();                                                                     \
        if (should_fail(label, size)) {                                                    \
            errno = ENOMEM;                                                                \
            return NULL;                                                                   \
        }                                                                                  \
        return forward;                                                                    \
    } while (0)

EXPORT void *aligned_alloc(size_t alignment, size_t size) {
    FAIL_OR_FORWARD("aligned_alloc", size, next_aligned_alloc(alignment, size));
}

EXPORT void *memalign(size_t alignment, size_t size) {
    FAIL_OR_FORWARD("memalign", size, next_memalign(alignment, size));
}

EXPORT void *valloc(size_t size) {
    FAIL_OR_FORWARD("valloc", size, next_valloc(size));
}

EXPORT void *pvalloc(size_t size) {
    FAIL_OR_FORWARD("pvalloc", size, next_pvalloc(size));
}

// ---- operator new: each forwards to the next definition (libstdc++'s calls
// malloc, a sanitizer runtime's does not), so a failure is decided here, once
// per call, and reported as the C++ runtime would: std::bad_alloc, or NULL
// for the nothrow forms. The forwarded call's own malloc is not counted again.

// A sanitizer runtime preloaded after this shim is found in the global scope;
// libstdc++ may only be in the local scope of the extension module that
// brought it in, and is asked for by name.
static void *next_symbol(void **slot, const char *name) {
    void *f = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (!f) {
        f = dlsym(RTLD_NEXT, name);
        if (!f) {
            void *library = dlopen("libstdc++.so.6", RTLD_LAZY | RTLD_NOLOAD);
            if (library) {
                f = dlsym(library, name);
                dlclose(library);
            }
        }
        if (!f)
            abort();
        __atomic_store_n(slot, f, __ATOMIC_RELEASE);
    }
    return f;
}

__attribute__((noreturn)) static void throw_bad_alloc(void) {
    static void *thrower;
    int was_busy = busy;
    busy = 1;
    void (*thrower_function)(void) = (void (*)(void))next_symbol(&thrower, "_ZSt17__throw_bad_allocv");
    busy = was_busy;
    thrower_function();
    abort();
}

// A module that links the C++ runtime in (-static-libstdc++) carries its own
// unwinder, which cannot catch what the shared runtime throws: it aborts.
// Such a module reaches this operator new only where a sanitizer runtime
// defines the one it binds to, which never throws; its allocations are left
// alone.
static int carries_cxx_runtime(const void *caller) {
    pthread_mutex_lock(&segments_lock);
    const struct segment *s = find_segment((uintptr_t)caller);
    if (!s) {
        refresh_segments();
        s = find_segment((uintptr_t)caller);
    }
    int own = s && s->own_cxx_runtime;
    pthread_mutex_unlock(&segments_lock);
    return own;
}

// Each form with its parameter list, the arguments it passes on, and what it
// does when its allocation is the one to fail.
#define DEFINE_NEW(symbol, label, on_failure, parameters, ...)                             \
    EXPORT void *symbol parameters {                                                       \
        static void *next;                                                                 \
        if (atomic_load_explicit(&armed, memory_order_relaxed) && !busy &&                 \
            !carries_cxx_runtime(__builtin_return_address(0)) && should_fail(label, size)) \
            on_failure;                                                                    \
        int was_busy = busy;                                                               \
        busy = 1;                                                                          \
        void *p = ((void *(*)parameters)next_symbol(&next, #symbol))(__VA_ARGS__);         \
        busy = was_busy;                                                                   \
        return p;                                                                          \
    }

#define THROWING (size_t size), size
#define ALIGNED (size_t size, size_t alignment), size, alignment
#define NOTHROW (size_t size, const void *tag), size, tag
#define ALIGNED_NOTHROW (size_t size, size_t alignment, const void *tag), size, alignment, tag

// One more expansion, so that a form's list is split into its parts.
#define DEFINE(...) DEFINE_NEW(__VA_ARGS__)
DEFINE(_Znwm, "operator new", throw_bad_alloc(), THROWING)
DEFINE(_Znam, "operator new[]", throw_bad_alloc(), THROWING)
DEFINE(_ZnwmSt11align_val_t, "operator new", throw_bad_alloc(), ALIGNED)
DEFINE(_ZnamSt11align_val_t, "operator new[]", throw_bad_alloc(), ALIGNED)
DEFINE(_ZnwmRKSt9nothrow_t, "operator new(nothrow)", return NULL, NOTHROW)
DEFINE(_ZnamRKSt9nothrow_t, "operator new[](nothrow)", return NULL, NOTHROW)
DEFINE(_ZnwmSt11align_val_tRKSt9nothrow_t, "operator new(nothrow)", return NULL, ALIGNED_NOTHROW)
DEFINE(_ZnamSt11align_val_tRKSt9nothrow_t, "operator new[](nothrow)", return NULL, ALIGNED_NOTHROW)

// ---- the stack at a fatal signal

static void on_fatal_signal(int sig) {
    busy = 1;
    say("crash %s %d\n", sigabbrev_np(sig) ? sigabbrev_np(sig) : "?", (int)getpid());
    say_frames(1, 0);
    // SA_RESETHAND put the default action back and SA_NODEFER lets it arrive
    // now: a breakpoint trap or a raise() would otherwise return and go on.
    raise(sig);
}

static void watch_fatal_signals(void) {
    static const int fatal[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
    for (size_t i = 0; i < sizeof fatal / sizeof fatal[0]; i++) {
        struct sigaction old;
        if (sigaction(fatal[i], NULL, &old) != 0 || old.sa_handler != SIG_DFL)
            continue;  // a sanitizer runtime's own handler stays
        struct sigaction action = {0};
        action.sa_handler = on_fatal_signal;
        action.sa_flags = SA_RESETHAND | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        sigaction(fatal[i], &action, NULL);
    }
}

// A ':'-separated list from the environment as NUL-separated items with an
// empty one last; whether there was one.
static int read_list(const char *variable, char *out, size_t size) {
    const char *value = getenv(variable);
    if (!value || !*value || strlen(value) + 2 > size)
        return 0;
    strcpy(out, value);
    out[strlen(value) + 1] = '\0';
    for (char *c = out; *c; c++)
        if (*c == ':')
            *c = '\0';
    return 1;
}

__attribute__((constructor)) static void start(void) {
    resolve();
    busy = 1;
    dladdr((void *)start, &self_info);
    ssize_t n = readlink("/proc/self/exe", program, sizeof program - 1);
    program[n > 0 ? n : 0] = '\0';
    const char *value = getenv("ALLOCFAIL_N");
    fail_at = value ? atol(value) : 0;
    value = getenv("ALLOCFAIL_TRACE");
    tracing = value && strcmp(value, "1") == 0;
    value = getenv("ALLOCFAIL_DEPTH");
    if (value && atoi(value) > 0)
        depth = (unsigned)atoi(value);
    scoped = read_list("ALLOCFAIL_SCOPE", scope, sizeof scope);
    read_list("ALLOCFAIL_STOP", stop_names, sizeof stop_names);
    value = getenv("ALLOCFAIL_REPORT");
    if (value && *value) {
        report_fd = open(value, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        watch_fatal_signals();
    }
    // The first unwinding sets the unwinder up (and allocates): not in a count.
    struct frames f;
    unwind(&f, 2);
    value = getenv("ALLOCFAIL_ARMED");
    if (value && strcmp(value, "1") == 0)
        allocfail_arm();
    busy = 0;
}
