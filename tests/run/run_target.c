/* A small program for the grebe run tests, started through `grebe run`.
 *
 *   run_target wait N    keeps N blocks of 100 bytes, prints "ready", then
 *                        waits for the end of standard input and exits 0
 *   run_target wait-dlopen LIB  loads LIB as the path is given (relative
 *                        too), lets it keep 40 blocks of 1000 bytes, then
 *                        as "wait 0"
 *   run_target exit N    exits with status N
 *   run_target signal N  raises signal N (default action)
 *   run_target echo      copies standard input to standard output
 *   run_target env       prints argv[0] and the variables grebe run sets
 *   run_target usr1      prints "ready", waits for SIGUSR1 in its own
 *                        handler, prints "got usr1" and exits 5
 *   run_target own-term  prints how it finds SIGTERM ("term=default" when
 *                        at its default), installs its own handler, prints
 *                        "ready", waits for SIGTERM, prints "got term" and
 *                        exits 7
 *   run_target term-reraise  installs a SIGTERM handler that prints
 *                        "cleanup", sets the default again and raises the
 *                        signal; prints "ready" and waits
 *   run_target ignore-term  ignores SIGTERM, prints "ready", waits for the
 *                        end of standard input and exits 0
 *   run_target fork-term forks a child that waits, ends it with SIGTERM,
 *                        prints "child signal N" and exits 0
 *   run_target churn N   N threads allocate and free without end; prints
 *                        "ready" once every thread has begun, then waits
 *   run_target behind-term  sets SIGTERM where a sigaction wrapper does not
 *                        see it (a vfork child's signal(), the raw system
 *                        call, sigignore), prints how sigaction() shows it
 *                        after each, sets the default by signal(), prints
 *                        "ready" and waits for the end of standard input
 *   run_target block-after-term  prints "ready", waits for a signal, then
 *                        blocks SIGTERM and waits without end
 *   run_target stderr-full  fills its standard error (a pipe nobody reads),
 *                        prints "ready" and waits for the end of standard
 *                        input
 *   run_target stdout-full  fills its standard output (a pipe nobody reads),
 *                        prints "ready" on standard error and blocks in
 *                        fwrite to standard output */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

static volatile sig_atomic_t got_usr1;
static void on_usr1(int sig) {
    (void)sig;
    got_usr1 = 1;
}

static volatile sig_atomic_t got_term;
static void on_term(int sig) {
    (void)sig;
    got_term = 1;
}

static void cleanup_and_reraise(int sig) {
    static const char text[] = "cleanup\n";
    if (write(1, text, sizeof text - 1) < 0) _exit(3);
    signal(sig, SIG_DFL);
    raise(sig);
}

static pthread_barrier_t churn_started;
static void *churn(void *arg) {
    unsigned seed = (unsigned)(uintptr_t)arg;
    void *held[64] = {0};
    pthread_barrier_wait(&churn_started);
    for (unsigned i = 0;; i++) {
        seed = seed * 1103515245u + 12345u;
        unsigned slot = (seed >> 8) % 64;
        free(held[slot]);
        held[slot] = malloc(1 + (seed >> 16) % 2000);
        if (i % 1000 == 0) {
            char line[64];
            snprintf(line, sizeof line, "%u", i); /* the stdio locks too */
        }
    }
    return NULL;
}

static void print_term(const char *after) {
    struct sigaction now;
    sigaction(SIGTERM, NULL, &now);
    printf("%s: %s\n", after,
           now.sa_handler == SIG_DFL   ? "default"
           : now.sa_handler == SIG_IGN ? "ignore"
           : now.sa_handler == on_term ? "mine"
                                       : "other");
}

/* The kernel's sigaction of the i386 system call. */
struct raw_sigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)(void);
    uint32_t mask[2];
};

/* Prints "ready", reads standard input to its end and returns 0. */
static int ready_until_end_of_input(void) {
    printf("ready\n");
    fflush(stdout);
    char buf[256];
    while (fread(buf, 1, sizeof buf, stdin) > 0) {
    }
    return 0;
}

/* Fills the pipe on descriptor fd up to its last byte. */
static int fill_pipe(int fd) {
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    static char fill[4096];
    memset(fill, 'x', sizeof fill);
    while (write(fd, fill, sizeof fill) > 0) {
    }
    while (write(fd, fill, 1) > 0) {
    }
    int full = errno == EAGAIN;
    fcntl(fd, F_SETFL, flags);
    return full ? 0 : -1;
}

/* A process ended by SIGQUIT leaves no core file behind. */
static void no_core(void) {
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

int main(int argc, char **argv) {
    const char *mode = argc > 1 ? argv[1] : "";
    long n = argc > 2 ? strtol(argv[2], NULL, 10) : 0;
    /* "wait-retitled N": "wait N" after giving the process a title of its
     * own in argv[0]'s memory, as servers do (redis-server shows
     * "redis-server *:6379"). */
    if (strcmp(mode, "wait-retitled") == 0) {
        size_t room = strlen(argv[0]);
        memset(argv[0], 0, room);
        strncpy(argv[0], "/usr/bin/retitled *:16381", room);
        mode = "wait";
    }
    /* "wait-dlopen LIB": loads LIB (a path as given, relative ones too),
     * lets it keep 40 blocks of 1000 bytes (names_keep), then "wait 0". */
#ifndef RUN_TARGET_STATIC
    if (strcmp(mode, "wait-dlopen") == 0) {
        void *lib = argc > 2 ? dlopen(argv[2], RTLD_NOW) : NULL;
        void (*keep)(int, unsigned) = lib ? (void (*)(int, unsigned))dlsym(lib, "names_keep") : NULL;
        if (!keep) {
            printf("cannot load %s\n", argc > 2 ? argv[2] : "(nothing)");
            return 1;
        }
        keep(40, 1000);
        mode = "wait";
        n = 0;
    }
#endif
    if (strcmp(mode, "wait") == 0) {
        no_core();
        void **keep = calloc((size_t)n + 1, sizeof *keep);
        for (long i = 0; i < n; i++) keep[i] = malloc(100);
        printf("ready\n");
        fflush(stdout);
        char buf[256];
        while (fread(buf, 1, sizeof buf, stdin) > 0) {
        }
        for (long i = 0; i < n; i++) free(keep[i]);
        free(keep);
        return 0;
    }
    if (strcmp(mode, "exit") == 0) return (int)n;
    if (strcmp(mode, "signal") == 0) {
        no_core();
        signal((int)n, SIG_DFL);
        raise((int)n);
        return 99;
    }
    if (strcmp(mode, "echo") == 0) {
        int c;
        while ((c = getchar()) != EOF) putchar(c);
        return 0;
    }
    if (strcmp(mode, "env") == 0) {
        const char *pre = getenv("LD_PRELOAD"), *pc = getenv("PCMON_ENABLE");
        int ours = 0;
        for (char **e = environ; *e; e++)
            if (strncmp(*e, "GREBE_RUN_", 10) == 0) ours++;
        const char *backend = getenv("GREBE_BACKEND");
        printf("argv0=%s\nLD_PRELOAD=%s\nPCMON_ENABLE=%s\nGREBE_RUN_vars=%d\nGREBE_BACKEND=%s\n",
               argv[0], pre ? pre : "(unset)", pc ? pc : "(unset)", ours,
               backend ? backend : "(unset)");
        return 0;
    }
    if (strcmp(mode, "usr1") == 0) {
        sigset_t block, old;
        sigemptyset(&block);
        sigaddset(&block, SIGUSR1);
        sigprocmask(SIG_BLOCK, &block, &old);
        signal(SIGUSR1, on_usr1);
        printf("ready\n");
        fflush(stdout);
        while (!got_usr1) sigsuspend(&old);
        printf("got usr1\n");
        return 5;
    }
    if (strcmp(mode, "own-term") == 0) {
        struct sigaction old, act;
        sigaction(SIGTERM, NULL, &old);
        printf("term=%s\n", old.sa_handler == SIG_DFL ? "default" : "other");
        sigset_t block, unblocked;
        sigemptyset(&block);
        sigaddset(&block, SIGTERM);
        sigprocmask(SIG_BLOCK, &block, &unblocked);
        memset(&act, 0, sizeof act);
        act.sa_handler = on_term;
        sigemptyset(&act.sa_mask);
        sigaction(SIGTERM, &act, NULL);
        printf("ready\n");
        fflush(stdout);
        while (!got_term) sigsuspend(&unblocked);
        printf("got term\n");
        return 7;
    }
    if (strcmp(mode, "term-reraise") == 0) {
        signal(SIGTERM, cleanup_and_reraise);
        printf("ready\n");
        fflush(stdout);
        for (;;) pause();
    }
    if (strcmp(mode, "ignore-term") == 0) {
        signal(SIGTERM, SIG_IGN);
        return ready_until_end_of_input();
    }
    if (strcmp(mode, "fork-term") == 0) {
        int ready[2];
        if (pipe(ready) != 0) return 2;
        pid_t child = fork();
        if (child == 0) {
            close(ready[0]);
            if (write(ready[1], "r", 1) != 1) _exit(2);
            for (;;) pause();
        }
        char c;
        close(ready[1]);
        if (child < 0 || read(ready[0], &c, 1) != 1) return 2;
        kill(child, SIGTERM);
        int status;
        if (waitpid(child, &status, 0) != child) return 2;
        printf("child signal %d\n", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        return 0;
    }
    if (strcmp(mode, "churn") == 0) {
        pthread_barrier_init(&churn_started, NULL, (unsigned)n + 1);
        for (long i = 0; i < n; i++) {
            pthread_t t;
            if (pthread_create(&t, NULL, churn, (void *)(uintptr_t)(i + 1)) != 0) return 2;
        }
        pthread_barrier_wait(&churn_started);
        printf("ready\n");
        fflush(stdout);
        for (;;) { /* the main thread too, until the signal comes */
            void *p = malloc(100);
            printf("%s", "");
            free(p);
        }
    }
    if (strcmp(mode, "alloc-loop") == 0) {
        /* One thread of the program's, in heap calls all the time (no stdio
         * in the loop), until the signal comes; 63 or 64 blocks live. */
        void *held[64];
        for (unsigned i = 0; i < 64; i++) held[i] = malloc(16 + i);
        printf("ready\n");
        fflush(stdout);
        for (unsigned i = 0;; i++) {
            free(held[i % 64]);
            held[i % 64] = malloc(16 + i % 200);
        }
    }
    if (strcmp(mode, "behind-term") == 0) {
        pid_t child = vfork();
        if (child == 0) {
            signal(SIGTERM, SIG_IGN); /* the child's own disposition only */
            execl("/proc/self/exe", argv[0], "exit", "0", (char *)NULL);
            _exit(2);
        }
        if (child < 0 || waitpid(child, NULL, 0) != child) return 2;
        print_term("vfork child ignored");
        struct raw_sigaction raw = {on_term, 0, NULL, {0, 0}};
        if (syscall(SYS_rt_sigaction, SIGTERM, &raw, NULL, sizeof raw.mask) != 0) return 2;
        print_term("raw handler");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        sigignore(SIGTERM);
#pragma GCC diagnostic pop
        print_term("sigignore");
        signal(SIGTERM, SIG_DFL);
        print_term("default");
        return ready_until_end_of_input();
    }
    if (strcmp(mode, "block-after-term") == 0) {
        printf("ready\n");
        fflush(stdout);
        pause();
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        sigprocmask(SIG_BLOCK, &term, NULL);
        for (;;) pause();
    }
    if (strcmp(mode, "stdout-full") == 0) {
        if (fill_pipe(1) != 0) return 2;
        flockfile(stdout); /* held from here on, as fwrite below holds it */
        fprintf(stderr, "ready\n");
        static char more[65536];
        fwrite(more, 1, sizeof more, stdout);
        return 0;
    }
    if (strcmp(mode, "stderr-full") == 0) {
        if (fill_pipe(2) != 0) return 2;
        return ready_until_end_of_input();
    }
    fprintf(stderr, "run_target: unknown mode '%s'\n", mode);
    return 2;
}
