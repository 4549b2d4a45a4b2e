/* Thousands of threads started and ended, some of which never touch the
 * heap before they end: the only heap call of such a thread is glibc's own
 * release of its per-thread buffers, made after the thread-specific
 * destructors have run.  The traceback library keeps counts per thread;
 * whatever a thread was given must come back when it ends, however late
 * its first call.  Runs on the traceback backend (this program's name
 * selects it); prints "ok" and exits 0 when the address space stayed
 * within bounds, else says how much it grew and exits 1.
 *
 *   churn [THREADS]   started in rounds of 32 at a time (default 4000) */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pcmon.h>

#define AT_ONCE 32
/* The threads' stacks are glibc's default (8 MiB): more of them than its
 * cache of stacks keeps, so that every round maps new ones. */
#define GROWTH_BOUND_KB (48L * 1024)

static void *quiet(void *arg) {
    (void)arg;
    return NULL;
}

static void *busy(void *arg) {
    void *volatile p = malloc((size_t)(uintptr_t)arg);
    free(p);
    return NULL;
}

static long vm_size_kb(void) {
    FILE *f = fopen("/proc/self/status", "r");
    char line[256];
    long kb = -1;
    while (f && fgets(line, sizeof line, f))
        if (strncmp(line, "VmSize:", 7) == 0) kb = strtol(line + 7, NULL, 10);
    if (f) fclose(f);
    return kb;
}

static int rounds(int threads, int with_heap) {
    for (int done = 0; done < threads; done += AT_ONCE) {
        pthread_t t[AT_ONCE];
        int n = 0;
        for (int i = 0; i < AT_ONCE; i++)
            if (pthread_create(&t[n], NULL, with_heap && i % 2 ? busy : quiet,
                               (void *)(uintptr_t)(16 + i)) == 0)
                n++;
        if (n == 0) {
            fprintf(stderr, "churn: no thread could be started\n");
            return -1;
        }
        for (int i = 0; i < n; i++) pthread_join(t[i], NULL);
    }
    return 0;
}

static char report[256];
static int keep_first_line(const char *text) {
    if (!report[0]) snprintf(report, sizeof report, "%s", text);
    return 0;
}

static int churn(const char *who, int threads) {
    /* A few rounds first, so that glibc's cache of stacks and arenas is
     * full before the size is taken. */
    if (rounds(4 * AT_ONCE, 1) != 0) return 1;
    long before = vm_size_kb();
    if (rounds(threads, 0) != 0 || rounds(threads, 1) != 0) return 1;
    long after = vm_size_kb();
    if (before < 0 || after < 0) {
        fprintf(stderr, "churn: no VmSize in /proc/self/status\n");
        return 1;
    }
    if (after - before > GROWTH_BOUND_KB) {
        fprintf(stderr, "churn (%s): %d threads grew the address space by %ld KiB (%ld -> %ld)\n", who,
                2 * threads, after - before, before, after);
        return 1;
    }
    return 0;
}

int main(int argc, char **argv) {
    int threads = argc > 1 ? atoi(argv[1]) : 4000;
    if (threads <= 0) threads = 4000;
    if (churn("parent", threads) != 0) return 1;
    /* The same in a child forked while the tables are in use. */
    pid_t child = fork();
    if (child == 0) _exit(churn("forked child", threads / 4));
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status)) {
        fprintf(stderr, "churn: the forked child failed\n");
        return 1;
    }
    /* The heap calls went through the traceback library. */
    pcmon_get_allocs(1, NULL, keep_first_line);
    if (strncmp(report, "pcmon: ", 7) != 0) {
        fprintf(stderr, "churn: no report from the traceback library\n");
        return 1;
    }
    puts("ok");
    return 0;
}
