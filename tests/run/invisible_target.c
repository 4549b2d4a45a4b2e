/* A program whose behaviour must be the same with and without libgrebe:
 * the tests run it plainly and under `grebe run` and compare.
 *
 *   invisible_target end HOW SIG THREADS
 *        starts THREADS threads that allocate and free without end, then
 *        sends itself SIG (HOW: raise, kill, self for pthread_kill of the
 *        calling thread, other for pthread_kill of main from a thread,
 *        ignored for SIG_IGN and SIG_DFL again before raise, default
 *        for SIG_DFL before raise, midlock for raise while the thread
 *        has taken libgrebe's lock word but not yet written itself in as
 *        its owner, as a heap call can be stopped, twice for raise with
 *        SIGINT sent to the process while the first signal's handler
 *        runs), prints
 *        "after" and leaves by _exit(0)
 *   invisible_target oom
 *        allocates 1 MiB blocks until malloc fails, then prints
 *        "null errno=NAME" and exits 0
 *   invisible_target oomheld
 *        as oom, while another thread holds the lock of stdout for good
 *        (as one blocked in printf on an output nobody reads); ends by
 *        SIGALRM after 120 s if the heap call hangs
 *   invisible_target failures
 *        prints one line for each call of a table of heap calls that
 *        libc refuses or serves at the edge: the call, whether it gave a
 *        block, errno, and whether the block is aligned as asked
 *   invisible_target lowmem
 *        registers a low-memory callback that frees a reserve, fills the
 *        heap and prints whether the request after the callback was
 *        served */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

static pthread_barrier_t started;
static pthread_t main_thread;

static void *churn(void *arg) {
    (void)arg;
    pthread_barrier_wait(&started);
    for (;;) {
        void *p = malloc(64);
        if (p) memset(p, 1, 64);
        free(p);
    }
    return NULL;
}

static volatile int main_waits;

static void *send_to_main(void *arg) {
    /* Once main is past pthread_create, which blocks every signal for a
     * moment, and the signal would end the process at once. */
    while (!main_waits) sched_yield();
    pthread_kill(main_thread, (int)(intptr_t)arg);
    /* This thread goes on; the process is to end by the signal. */
    printf("after\n");
    fflush(stdout);
    _exit(0);
    return NULL;
}

static volatile int main_tid;

/* Whether the thread `tid` sleeps and blocks `sig` but not `not_sig`, as
 * the system shows it. */
static int task_waits_blocking(int tid, int sig, int not_sig) {
    char path[64], text[2048];
    snprintf(path, sizeof path, "/proc/self/task/%d/status", tid);
    int fd = open(path, O_RDONLY);
    if (fd < 0) return 0;
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return 0;
    text[n] = '\0';
    const char *state = strstr(text, "\nState:");
    const char *blk = strstr(text, "\nSigBlk:");
    if (!state || !blk) return 0;
    state += 8;
    while (*state == ' ' || *state == '\t') state++;
    unsigned long long mask = strtoull(blk + 9, NULL, 16);
    return *state == 'S' && ((mask >> (sig - 1)) & 1u) && !((mask >> (not_sig - 1)) & 1u);
}

/* Sends SIGINT to the process once main waits in the handler of its
 * signal (which blocks the four signals, and not SIGUSR1 as raise itself
 * does for a moment; it sleeps only once it has taken the signal's
 * report). */
static void *second_signal(void *arg) {
    (void)arg;
    sigset_t four;
    sigemptyset(&four);
    sigaddset(&four, SIGTERM);
    sigaddset(&four, SIGINT);
    sigaddset(&four, SIGHUP);
    sigaddset(&four, SIGQUIT);
    pthread_sigmask(SIG_BLOCK, &four, NULL);
    while (!main_tid || !task_waits_blocking(main_tid, SIGTERM, SIGUSR1)) sched_yield();
    syscall(SYS_kill, getpid(), SIGINT);
    for (;;) pause();
    return NULL;
}

static int end_by(const char *how, int sig, int threads) {
    main_thread = pthread_self();
    pthread_barrier_init(&started, NULL, (unsigned)threads + 1);
    for (int i = 0; i < threads; i++) {
        pthread_t t;
        if (pthread_create(&t, NULL, churn, NULL) != 0) return 2;
    }
    pthread_barrier_wait(&started);
    void *keep = malloc(1000); /* something to list */
    (void)keep;
    if (strcmp(how, "raise") == 0) {
        raise(sig);
    } else if (strcmp(how, "kill") == 0) {
        kill(getpid(), sig);
    } else if (strcmp(how, "self") == 0) {
        pthread_kill(pthread_self(), sig);
    } else if (strcmp(how, "other") == 0) {
        pthread_t t;
        if (pthread_create(&t, NULL, send_to_main, (void *)(intptr_t)sig) != 0) return 2;
        main_waits = 1;
        for (;;) pause();
    } else if (strcmp(how, "full") == 0) {
        /* Its standard error a pipe nobody reads, filled to the last byte:
         * the listing cannot go out. */
        int flags = fcntl(2, F_GETFL);
        fcntl(2, F_SETFL, flags | O_NONBLOCK);
        static char fill[4096];
        memset(fill, 'x', sizeof fill);
        while (write(2, fill, sizeof fill) > 0) {
        }
        while (write(2, fill, 1) > 0) {
        }
        fcntl(2, F_SETFL, flags);
        raise(sig);
    } else if (strcmp(how, "midlock") == 0) {
        /* The state of a heap call stopped between the two steps of its
         * lock's acquisition; the rest of the acquisition and the release
         * follow if the signal lets the thread run on. */
        pthread_mutex_t *lock = (pthread_mutex_t *)dlsym(RTLD_DEFAULT, "grebe_lock");
        int expected = 0;
        while (lock && !__atomic_compare_exchange_n(&lock->__data.__lock, &expected, 1, 0,
                                                    __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
            expected = 0;
            sched_yield();
        }
        raise(sig);
        if (lock) {
            lock->__data.__owner = gettid();
            lock->__data.__count = 1;
            lock->__data.__nusers++;
            pthread_mutex_unlock(lock);
            for (;;) pause(); /* the report ends the process */
        }
    } else if (strcmp(how, "twice") == 0) {
        pthread_t t;
        if (pthread_create(&t, NULL, second_signal, NULL) != 0) return 2;
        main_tid = gettid();
        raise(sig);
    } else if (strcmp(how, "default") == 0) {
        signal(sig, SIG_DFL);
        raise(sig);
    } else if (strcmp(how, "ignored") == 0) {
        signal(sig, SIG_IGN);
        raise(sig); /* ignored */
        signal(sig, SIG_DFL);
        raise(sig);
    } else {
        return 2;
    }
    printf("after\n");
    fflush(stdout);
    _exit(0);
}

static const char *errno_name(int e) {
    switch (e) {
    case 0: return "0";
    case ENOMEM: return "ENOMEM";
    case EINVAL: return "EINVAL";
    default: return "other";
    }
}

static int oom(void) {
    /* Bounded address space, so that the loop ends soon. */
    struct rlimit lim = {256u << 20, 256u << 20};
    if (setrlimit(RLIMIT_AS, &lim) != 0) return 2;
    unsigned n = 0;
    errno = 0;
    while (malloc(1u << 20)) n++;
    int e = errno;
    printf("null errno=%s after %s\n", errno_name(e), n > 10 ? "many" : "few");
    return 0;
}

static void *hold_stdout(void *arg) {
    flockfile(stdout);
    pthread_barrier_wait((pthread_barrier_t *)arg);
    for (;;) pause();
    return NULL;
}

static int oom_with_stdout_held(void) {
    pthread_barrier_t held;
    pthread_barrier_init(&held, NULL, 2);
    pthread_t t;
    if (pthread_create(&t, NULL, hold_stdout, &held) != 0) return 2;
    pthread_barrier_wait(&held);
    alarm(120);
    return oom();
}

/* Sizes and alignments the compiler must not see through. */
static size_t opaque(size_t n) {
    volatile size_t v = n;
    return v;
}

static void show(const char *call, void *p, size_t align) {
    int e = errno;
    printf("%s: %s errno=%s%s\n", call, p ? "block" : "null", errno_name(p ? 0 : e),
           p && align && ((uintptr_t)p % align) ? " misaligned" : "");
    free(p);
}

static int failures(void) {
    struct {
        const char *call;
        int kind;
        size_t a, b;
    } calls[] = {
        {"malloc(0xFFFFFFFF)", 0, 0xFFFFFFFFu, 0},
        {"malloc(0xFFFFFFF0)", 0, 0xFFFFFFF0u, 0},
        {"malloc(3u<<30)", 0, 3u << 30, 0},
        {"calloc(0x10000, 0x10001)", 1, 0x10000, 0x10001},
        {"calloc(0x10000, 0x10000)", 1, 0x10000, 0x10000},
        {"realloc(NULL, 0xFFFFFFFF)", 2, 0xFFFFFFFFu, 0},
        {"realloc(p, 0xFFFFFFF8)", 3, 0xFFFFFFF8u, 0},
        {"valloc(0xFFFFF001)", 4, 0xFFFFF001u, 0},
        {"pvalloc(0xFFFFF001)", 5, 0xFFFFF001u, 0},
        {"memalign(0x80000001, 1)", 6, 0x80000001u, 1},
        {"memalign(0x80000000, 0x80000000)", 6, 0x80000000u, 0x80000000u},
        {"memalign(1<<30, 100)", 6, 1u << 30, 100},
        {"memalign(1<<20, 100)", 6, 1u << 20, 100},
        {"memalign(24, 10)", 6, 24, 10},
        {"memalign(64, 0xFFFFFFC0)", 6, 64, 0xFFFFFFC0u},
        {"aligned_alloc(1<<30, 100)", 7, 1u << 30, 100},
        {"posix_memalign(1u<<30, 100)", 8, 1u << 30, 100},
        {"posix_memalign(3, 10)", 8, 3, 10},
        {"posix_memalign(0, 10)", 8, 0, 10},
        {"posix_memalign(64, 0xFFFFFFC0)", 8, 64, 0xFFFFFFC0u},
    };
    for (size_t i = 0; i < sizeof calls / sizeof calls[0]; i++) {
        size_t a = opaque(calls[i].a), b = opaque(calls[i].b);
        void *p = NULL;
        errno = 0;
        switch (calls[i].kind) {
        case 0: p = malloc(a); break;
        case 1: p = calloc(a, b); break;
        case 2: p = realloc(NULL, a); break;
        case 3: {
            void *q = malloc(10);
            errno = 0;
            p = realloc(q, a);
            if (!p) free(q);
            break;
        }
        case 4: p = valloc(a); break;
        case 5: p = pvalloc(a); break;
        case 6: p = memalign(a, b); break;
        case 7: p = aligned_alloc(a, b); break;
        case 8: {
            void *r = NULL;
            int rc = posix_memalign(&r, a, b);
            int e = errno;
            printf("%s: rc=%s %s errno=%s%s\n", calls[i].call, errno_name(rc), r ? "block" : "null",
                   errno_name(e), r && ((uintptr_t)r % a) ? " misaligned" : "");
            free(r);
            continue;
        }
        }
        show(calls[i].call, p, calls[i].kind >= 6 ? (calls[i].a & (calls[i].a - 1) ? 32 : a) : 0);
    }
    return 0;
}

/* The low-memory callback frees the reserve; the request that failed is
 * then asked again and served from it. */
static void *reserve;
static volatile int callbacks;
static void release_reserve(void) {
    callbacks++;
    free(reserve);
    reserve = NULL;
}

static int lowmem(void) {
    void (*set_cb)(void (*)(void)) =
        (void (*)(void (*)(void)))dlsym(RTLD_DEFAULT, "grebe_set_low_memory_callback");
    if (!set_cb) {
        printf("no library\n");
        return 0;
    }
    struct rlimit lim = {256u << 20, 256u << 20};
    if (setrlimit(RLIMIT_AS, &lim) != 0) return 2;
    reserve = malloc(64u << 20);
    if (!reserve) return 2;
    set_cb(release_reserve);
    /* Fill the rest with blocks of a quarter of the reserve: the request
     * that fails first calls the callback, and is then served from the
     * memory the reserve gave back. */
    int served_after_callback = 0;
    void *p;
    while ((p = malloc(16u << 20)) != NULL)
        if (callbacks == 1) served_after_callback = 1;
    printf("callbacks=%s; the request that called it was %s\n", callbacks ? "yes" : "no",
           served_after_callback ? "served" : "refused");
    return 0;
}

int main(int argc, char **argv) {
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (argc >= 5 && strcmp(argv[1], "end") == 0)
        return end_by(argv[2], atoi(argv[3]), atoi(argv[4]));
    if (argc >= 2 && strcmp(argv[1], "oom") == 0) return oom();
    if (argc >= 2 && strcmp(argv[1], "oomheld") == 0) return oom_with_stdout_held();
    if (argc >= 2 && strcmp(argv[1], "failures") == 0) return failures();
    if (argc >= 2 && strcmp(argv[1], "lowmem") == 0) return lowmem();
    fprintf(stderr, "invisible_target: unknown mode\n");
    return 2;
}
