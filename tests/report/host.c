/* A small host process for the report commands: it provides the command
 * output ("cmd_prt"), the command-line print function ("cli_cmd_printf")
 * and the pager ("cli_more_output") that libgrebe looks up by name, and
 * echoes everything they receive on standard output, in order, tagged with
 * the context passed:
 *
 *   {cmd:<ctx>}text{/}          one call of cmd_prt
 *   {cli:<ctx>:<format>}text{/} one call of cli_cmd_printf (text formatted)
 *   {more:<ctx>}                one call of cli_more_output
 *
 * Contexts are small numbers.  The pager answers "go on" until the budget
 * given with --pager N is used up.  Run it with a scenario name; without
 * PCMON_ENABLE its name selects the tracking backend. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <grebe/heap.h>
#include <grebe/registry.h>
#include <grebe/report.h>

static int pager_budget = -1; /* -1: never stop */
static int quiet;             /* count pieces per context instead of echoing */
static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;

/* Per-thread record of the context the thread's command was given, and
 * the pieces that arrived on the thread with any other context. */
static __thread uintptr_t thread_ctx;
static unsigned long mismatches, pieces;

#define CTX(n) ((void *)(uintptr_t)(n))

static void note_piece(void *ctx) {
    pthread_mutex_lock(&mu);
    pieces++;
    if ((uintptr_t)ctx != thread_ctx) mismatches++;
    pthread_mutex_unlock(&mu);
}

int cmd_prt(void *ctx, const char *text) {
    if (quiet) {
        note_piece(ctx);
        return 7;
    }
    printf("{cmd:%lu}%s{/}", (unsigned long)(uintptr_t)ctx, text);
    return 7;
}

int cli_cmd_printf(void *ctx, const char *fmt, ...) {
    char buf[8192];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (quiet) {
        note_piece(ctx);
        return n;
    }
    printf("{cli:%lu:%s}%s{/}", (unsigned long)(uintptr_t)ctx, fmt, buf);
    return n;
}

int cli_more_output(void *ctx) {
    if (quiet) return 1;
    printf("{more:%lu}", (unsigned long)(uintptr_t)ctx);
    if (pager_budget < 0) return 1;
    if (pager_budget == 0) return 0;
    return --pager_budget != 0;
}

static void mark(const char *what) { printf("{mark:%s}", what); }

static const char *types3[] = {"HostT0", "HostT1", "HostT2"};

/* A call site of its own that allocated once and holds nothing now. */
static __attribute__((noinline)) void one_freed_site(void) {
    void *volatile p = malloc(77);
    free(p);
}

/* ---- scenarios ---- */

/* The traceback backend's listings and dump commands. */
static int traceback_reports(void) {
    mark("cmd1");
    grebe_cmd_print_stats(CTX(11), 1);
    mark("cmd0");
    grebe_cmd_print_stats(CTX(12), 0);
    mark("cmd-int");
    printf("{ret:%d}", grebe_cmd_int_print_stats(CTX(13), 1));
    mark("cmd-uuid");
    grebe_cmd_int_print_stats_uuid(CTX(14), 103, 1);
    mark("fd1");
    grebe_int_print_stats(1, 1);
    mark("fd-after");
    fflush(stdout);
    /* The caller's descriptor stays open. */
    if (write(1, "still-open", 10) != 10) return 1;

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 1;
    mark("sock0");
    grebe_int_print_stats(sv[0], 0);
    shutdown(sv[0], SHUT_WR);
    char buf[4096];
    ssize_t got, all = 0;
    while ((got = read(sv[1], buf + all, sizeof buf - 1 - (size_t)all)) > 0) all += got;
    buf[all] = '\0';
    printf("{sock:%s}", buf);
    close(sv[0]);
    close(sv[1]);

    mark("cli-private");
    grebe_int_cli_dump_memstats(CTX(21), 0, 1, 0);
    mark("cli-shared");
    grebe_int_cli_dump_memstats(CTX(22), 0, 1, 1);
    mark("end");
    return 0;
}

/* The request codes of the descriptor dump command. */
static int traceback_requests(void) {
    one_freed_site();
    grebe_memstats_req req = {0, 1, 0, 0};
    static const uint32_t codes[] = {1, 2, 4, 5, 0, 6};
    for (unsigned i = 0; i < sizeof codes / sizeof codes[0]; ++i) {
        printf("{mark:code%u}", codes[i]);
        req.trcbk_cmd = codes[i];
        grebe_dump_memstats(1, &req);
    }
    mark("detail0");
    req.trcbk_cmd = 5;
    req.detail = 0;
    grebe_dump_memstats(1, &req);
    mark("count19");
    req.trcbk_cmd = 3;
    req.trcbk_count = 19;
    grebe_dump_memstats(1, &req);
    req.trcbk_cmd = 4;
    grebe_dump_memstats(1, &req);
    mark("count20");
    req.trcbk_cmd = 3;
    req.trcbk_count = 20;
    grebe_dump_memstats(1, &req);
    req.trcbk_cmd = 4;
    grebe_dump_memstats(1, &req);
    mark("null");
    printf("{ret:%d}", grebe_dump_memstats(1, NULL));
    mark("end");
    return 0;
}

/* The eight traceback commands (on either backend). */
static int traceback_commands(void) {
    one_freed_site();
    mark("cmd-count0");
    printf("{ret:%d}", grebe_cmd_trcbk_count(CTX(31), 0));
    mark("cmd-count1");
    printf("{ret:%d}", grebe_cmd_trcbk_count(CTX(31), 1));
    mark("cmd-stats0");
    grebe_cmd_trcbk_print_stats(CTX(32), 0);
    mark("cmd-stats1");
    grebe_cmd_trcbk_print_stats(CTX(32), 1);
    mark("cmd-detail1");
    grebe_cmd_detail_print_stats(CTX(33), 1);
    mark("cli-count0");
    printf("{ret:%d}", grebe_int_cli_show_trcbk_count(CTX(41), 0));
    mark("cli-count1");
    grebe_int_cli_show_trcbk_count(CTX(41), 1);
    mark("cli-stats3");
    grebe_int_cli_trcbk_dump_memstats(CTX(42), 3);
    mark("cli-stats1");
    grebe_int_cli_trcbk_dump_memstats(CTX(42), 1);
    mark("cli-detail2");
    grebe_int_cli_detail_dump_memstats(CTX(43), 2);
    mark("cli-detail1");
    grebe_int_cli_detail_dump_memstats(CTX(43), 1);
    mark("en50");
    grebe_cmd_en_trcbk(CTX(51), 50);
    grebe_cmd_trcbk_count(CTX(51), 1);
    mark("en7");
    grebe_int_cli_en_trcbk(CTX(52), 7);
    grebe_int_cli_show_trcbk_count(CTX(52), 1);
    /* The thread's context slot is empty again after every command. */
    printf("{slot:%p}", pthread_getspecific(print_ctx_key));
    mark("end");
    return 0;
}

struct worker {
    uintptr_t ctx;
    int rounds;
};

static void *work(void *arg) {
    struct worker *w = arg;
    thread_ctx = w->ctx;
    for (int i = 0; i < w->rounds; ++i) {
        grebe_cmd_print_stats(CTX(w->ctx), i & 1);
        grebe_cmd_trcbk_count(CTX(w->ctx), 1);
        grebe_int_cli_show_trcbk_count(CTX(w->ctx), 1);
        grebe_int_cli_dump_memstats(CTX(w->ctx), 0, 0, 0);
        if (pthread_getspecific(print_ctx_key) != NULL) {
            pthread_mutex_lock(&mu);
            mismatches++;
            pthread_mutex_unlock(&mu);
        }
    }
    return NULL;
}

/* Commands on several threads at once, each with its own context. */
static int threads(void) {
    quiet = 1;
    struct worker w[4] = {{101, 200}, {102, 200}, {103, 200}, {104, 200}};
    pthread_t t[4];
    for (int i = 0; i < 4; ++i) pthread_create(&t[i], NULL, work, &w[i]);
    for (int i = 0; i < 4; ++i) pthread_join(t[i], NULL);
    quiet = 0;
    printf("{threads:pieces=%s mismatches=%lu}", pieces ? "some" : "none", mismatches);
    return 0;
}

/* Registration, naming and validation on the traceback backend. */
static int traceback_registry(void) {
    char block[32] = {0};
    printf("{add:%d}", grebe_int_add_memtypename(77, "Name", 0));
    printf("{validate:%d,%d}", grebe_validate_uuid(block + 12, 5), grebe_validate_uuid_and_type(block + 12, 5, 9));
    grebe_int_uninit(77);
    grebe_int_uninit(103);
    printf("{init:%p}", (void *)grebe_int_init("Host", 77, types3, 3));
    mark("end");
    return 0;
}

/* The tracking backend's command listing with the diagnostic section. */
static int tracking_listing(void) {
    if (!grebe_int_init("Host Library", 77, types3, 3)) return 1;
    void *a = grebe_int_alloc(77, 1, 100, 0);
    mark("cmd1");
    grebe_cmd_print_stats(CTX(61), 1);
    mark("cmd-uuid");
    grebe_cmd_int_print_stats_uuid(CTX(62), 77, 1);
    mark("debug");
    grebe_extended_debug = 1;
    grebe_cmd_print_stats(CTX(63), 0);
    grebe_extended_debug = 0;
    mark("end");
    grebe_int_free(a, 0);
    return 0;
}

/* Naming a type of a library that never registered ends the process. */
static int name_unregistered(void) {
    grebe_int_init("Host Library", 77, types3, 3);
    printf("{before}");
    fflush(stdout);
    grebe_int_add_memtypename(2500, "Late", 0);
    printf("{not-reached}");
    return 0;
}

/* Reports to sockets whose peer has gone, also with standard output such a
 * socket: no signal reaches the process, and the program's own SIGPIPE
 * disposition (the default, or a handler of its own) is left as it was. */
static volatile sig_atomic_t pipe_signals;
static void on_pipe(int sig) {
    (void)sig;
    pipe_signals++;
}

static int closed_peer_socket(void) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return -1;
    close(sv[1]);
    return sv[0];
}

static int closed_peer(int own_handler) {
    if (own_handler) signal(SIGPIPE, on_pipe);
    grebe_int_init("Host Library", 77, types3, 3);
    void *a = grebe_int_alloc(77, 1, 100, 0);
    grebe_memstats_req req = {0, 1, 0, 0};
    static const uint32_t codes[] = {1, 2, 4, 5};
    for (unsigned i = 0; i < sizeof codes / sizeof codes[0]; ++i) {
        int fd = closed_peer_socket();
        req.trcbk_cmd = codes[i];
        grebe_dump_memstats(fd, &req);
        close(fd);
    }
    int fd = closed_peer_socket();
    grebe_int_print_stats(fd, 1);
    grebe_int_print_stats_uuid(fd, 77, 1);
    close(fd);
    mark("stdout");
    fflush(stdout);
    int saved = dup(1);
    fd = closed_peer_socket();
    dup2(fd, 1);
    close(fd);
    grebe_int_print_stats(1, 1);
    req.trcbk_cmd = 5;
    grebe_dump_memstats(1, &req);
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    struct sigaction sa;
    sigaction(SIGPIPE, NULL, &sa);
    printf("{pipe:%s signals=%d}",
           sa.sa_handler == SIG_DFL ? "default" : sa.sa_handler == on_pipe ? "own" : "other", (int)pipe_signals);
    grebe_int_free(a, 0);
    return 0;
}

/* Reports to a non-blocking socket whose sends the host makes come out in
 * pieces: every other send finds the socket full (EAGAIN), the others take
 * a few bytes.  The report must arrive whole and once, as on a socket that
 * takes everything. */
static int flaky_send;
static unsigned long send_calls;
ssize_t send(int fd, const void *buf, size_t len, int flags) {
    static ssize_t (*real)(int, const void *, size_t, int);
    if (!real) real = (ssize_t(*)(int, const void *, size_t, int))dlsym(RTLD_NEXT, "send");
    if (flaky_send && (send_calls++ % 2 == 0)) {
        errno = EAGAIN;
        return -1;
    }
    return real(fd, buf, flaky_send && len > 7 ? 7 : len, flags);
}

static size_t report_to_socket(int flaky, char *out, size_t cap) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    int big = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    if (flaky) fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    flaky_send = flaky;
    grebe_int_print_stats(sv[0], 1);
    flaky_send = 0;
    close(sv[0]);
    size_t n = 0;
    ssize_t k;
    while (n < cap && (k = read(sv[1], out + n, cap - n)) > 0) n += (size_t)k;
    close(sv[1]);
    return n;
}

/* Each run of digits as one '#': the counters of the reporting itself
 * (calls, snapshot buffer) may differ from one report to the next, the
 * text around them may not. */
static size_t digits_as_one(char *t, size_t n) {
    size_t out = 0;
    for (size_t i = 0; i < n; ++i) {
        int digit = t[i] >= '0' && t[i] <= '9';
        if (digit && out && t[out - 1] == '#') continue;
        t[out++] = digit ? '#' : t[i];
    }
    return out;
}

static int nonblocking_socket(void) {
    static char plain[1 << 16], flaky[1 << 16];
    grebe_int_init("Host Library", 77, types3, 3);
    void *a = grebe_int_alloc(77, 1, 100, 0);
    size_t np = digits_as_one(plain, report_to_socket(0, plain, sizeof plain));
    size_t nf = digits_as_one(flaky, report_to_socket(1, flaky, sizeof flaky));
    printf("{nonblock:%s %zu %zu}", np > 0 && np == nf && memcmp(plain, flaky, np) == 0 ? "same" : "differ",
           np, nf);
    grebe_int_free(a, 0);
    return 0;
}

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    for (int i = 2; i + 1 < argc; ++i)
        if (strcmp(argv[i], "--pager") == 0) pager_budget = atoi(argv[i + 1]);
    const char *s = argv[1];
    int rc = 2;
    if (strcmp(s, "traceback-reports") == 0) rc = traceback_reports();
    else if (strcmp(s, "traceback-requests") == 0) rc = traceback_requests();
    else if (strcmp(s, "traceback-commands") == 0) rc = traceback_commands();
    else if (strcmp(s, "threads") == 0) rc = threads();
    else if (strcmp(s, "traceback-registry") == 0) rc = traceback_registry();
    else if (strcmp(s, "tracking-listing") == 0) rc = tracking_listing();
    else if (strcmp(s, "name-unregistered") == 0) rc = name_unregistered();
    else if (strcmp(s, "closed-peer") == 0) rc = closed_peer(0);
    else if (strcmp(s, "closed-peer-own-handler") == 0) rc = closed_peer(1);
    else if (strcmp(s, "nonblocking-socket") == 0) rc = nonblocking_socket();
    fflush(stdout);
    return rc;
}
