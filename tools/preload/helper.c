/* libgrebe-run.so: the helper that `grebe run` preloads next to libgrebe.so.
 *
 * At start (a constructor, which runs after libgrebe's own start-up and
 * before the program's main) it reads the options `grebe run` left in the
 * environment, removes them together with its own LD_PRELOAD entries (so
 * that children of the program run without it), starts the per-library
 * attribution of libgrebe's tracking backend, and starts one helper thread
 * that serves live statistics on a Unix socket private to the user.
 *
 * At exit (a destructor, which the dynamic loader runs after every atexit
 * handler of the program) it prints the full listing to standard error or
 * to a file and writes the dump files; signals.c runs the same exit report
 * from a thread of its own when SIGTERM, SIGINT, SIGHUP or SIGQUIT ends the
 * program.  Every report, live or at exit, runs on the helper thread, one
 * at a time, through the library's descriptor sink; nothing here runs in a
 * signal handler or inside a heap call. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <grebe/attrib.h>
#include <grebe/dumpfile.h>
#include <grebe/registry.h>
#include <grebe/report.h>
#include <pcmon.h>

#include "protocol.h"
#include "snapshot.h"
#include "signals.h"

#define HELPER_API __attribute__((visibility("default")))

/* How long one socket operation of a live request may wait for a client
 * that neither reads nor goes away. */
#define CLIENT_TIMEOUT_SEC 2
/* How long the listing of a signal's report waits for an output that takes
 * nothing (a pipe nobody reads): the signal is to end the program, and its
 * caller may not wait much longer before it kills it. */
#define STUCK_OUTPUT_SEC 2
#define WORKER_STACK (256u * 1024u)

static struct {
    int report;  /* 1: listing at exit */
    int detail;  /* 1: full tables, 0: summary forms */
    int tracking;
    pid_t owner; /* the process whose exit reports; not its forked children */
    uid_t owner_uid; /* the user who started it: the only one served */
    char output[PATH_MAX];
    char dump[PATH_MAX];
    char app[256];
    char sockpath[sizeof(((struct sockaddr_un *)0)->sun_path)];
    int listen_fd;
    dev_t listen_dev;
    ino_t listen_ino;
    int wake[2]; /* the exit hook wakes the helper thread through this pipe */
    int worker_running;
    pthread_t worker;
    int exit_report_fd; /* exit job: socket end the listing goes to */
} g = {.listen_fd = -1, .wake = {-1, -1}, .exit_report_fd = -1};

static volatile sig_atomic_t forked_child;

/* ---- small helpers ---- */

static void copy_env(const char *name, char *buf, size_t size) {
    const char *v = getenv(name);
    buf[0] = '\0';
    if (v && strlen(v) < size) memcpy(buf, v, strlen(v) + 1);
}

static int env_is(const char *name, const char *value) {
    const char *v = getenv(name);
    return v && strcmp(v, value) == 0;
}

static int fd_above_stdio(int fd) {
    if (fd < 0 || fd > 2) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

static void send_text(int fd, const char *text) {
    size_t len = strlen(text);
    while (len) {
        ssize_t n = send(fd, text, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        len -= (size_t)n;
    }
}

static void write_all(int fd, const char *buf, size_t len) {
    while (len && fd >= 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        buf += n;
        len -= (size_t)n;
    }
}

/* write_all for the report of a signal: gives up when `fd` has taken
 * nothing for STUCK_OUTPUT_SEC.  A write of at most PIPE_BUF bytes to a
 * pipe that polls writable does not block.  Returns 0, or -1 when it gave
 * up or `fd` failed. */
static int write_all_bounded(int fd, const char *buf, size_t len) {
    while (len) {
        struct pollfd p = {fd, POLLOUT, 0};
        int ready = poll(&p, 1, STUCK_OUTPUT_SEC * 1000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return -1;
        ssize_t n = write(fd, buf, len < PIPE_BUF ? len : PIPE_BUF);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        buf += n;
        len -= (size_t)n;
    }
    return 0;
}

/* Whether the stdout stream can be flushed.  For a signal's report, its
 * lock must come free within STUCK_OUTPUT_SEC (a thread of the program may
 * hold it while it is blocked on an output nobody reads), and output the
 * stream holds must find room on descriptor 1 within that time too. */
static int stdout_moves(void) {
    if (!grebe_run_signals_ending()) return 1;
    for (unsigned waited_ms = 0; ftrylockfile(stdout) != 0; waited_ms += 10) {
        if (waited_ms >= STUCK_OUTPUT_SEC * 1000u) return 0;
        struct timespec pause_10ms = {0, 10 * 1000 * 1000};
        nanosleep(&pause_10ms, NULL);
    }
    struct pollfd p = {1, POLLOUT, 0};
    int moves = __fpending(stdout) == 0 || poll(&p, 1, STUCK_OUTPUT_SEC * 1000) == 1;
    funlockfile(stdout);
    return moves;
}

/* Runs fn with the process's descriptor 1 pointing at `to` (or at nothing
 * when `to` is -1), so that the library's own messages on standard output
 * do not end up in the program's output.  When the stream stays busy for a
 * signal's report, `what` is left out and a line says so.  Only used at
 * exit. */
static void with_stdout_on(int to, void (*fn)(void), const char *what) {
    if (!stdout_moves()) {
        char line[128];
        snprintf(line, sizeof line,
                 "grebe run: the program's standard output does not move; %s left out\n", what);
        write_all_bounded(2, line, strlen(line));
        return;
    }
    fflush(stdout);
    int saved = dup(1);
    int target = to >= 0 ? to : open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (target >= 0) dup2(target, 1);
    fn();
    fflush(stdout);
    if (saved >= 0) {
        dup2(saved, 1);
        close(saved);
    } else {
        close(1);
    }
    if (to < 0 && target >= 0) close(target);
}

/* A SIGPIPE that a write of ours raised while it was blocked is taken off
 * the calling thread again, unless it was pending before. */
static void drop_own_sigpipe(int was_pending) {
    sigset_t pending, pipe_only;
    if (was_pending || sigpending(&pending) != 0 || !sigismember(&pending, SIGPIPE)) return;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    struct timespec zero = {0, 0};
    sigtimedwait(&pipe_only, NULL, &zero);
}

static const char *helper_path(void) {
    Dl_info info;
    if (dladdr((void *)&helper_path, &info) && info.dli_fname) return info.dli_fname;
    return "libgrebe-run.so";
}

/* The closing note of a full listing: the helper's own heap use.  The
 * helper itself calls no heap function; starting each of its threads (the
 * worker, and the signal thread of signals.c) makes the dynamic loader
 * allocate one block (the thread's TLS vector). */
static void send_helper_note(int fd) {
    char line[PATH_MAX + 160];
    int two = grebe_run_signals_threads() != 0;
    snprintf(line, sizeof line,
             "grebe run: pid %d (%s backend); the helper's own heap use is %s in the "
             "dynamic loader's row (%s start-up); %s allocates nothing else\n",
             (int)getpid(), g.tracking ? "tracking" : "traceback",
             two ? "two blocks" : "one block", two ? "its two threads'" : "its thread's",
             helper_path());
    send_text(fd, line);
}

/* ---- traceback backend: live blocks by object ---- */

/* The traceback library reports by call site.  For a listing that reads
 * like the tracking backend's, the sites are added up per shared object
 * (or program) that holds the call site. */
#define MAX_OBJECTS 128
static struct object_total {
    const char *name;
    unsigned sites, live_blocks;
    unsigned long long live_bytes, allocs, bytes;
} objects[MAX_OBJECTS];
static unsigned nobjects;
static char exe_path[PATH_MAX];

static const char *object_of(uint32_t site) {
    Dl_info info;
    if (site == 0) return "(call sites the traceback library could not keep)";
    if (!dladdr((void *)(uintptr_t)site, &info) || !info.dli_fname)
        return "(no object: anonymous or unmapped code)";
    /* The program itself has no name in the loader's list. */
    if (!info.dli_fname[0] || info.dli_fname[0] != '/') {
        if (!exe_path[0]) {
            ssize_t n = readlink("/proc/self/exe", exe_path, sizeof exe_path - 1);
            if (n > 0) exe_path[n] = '\0';
        }
        if (exe_path[0]) return exe_path;
    }
    return info.dli_fname;
}

/* Print function for pcmon_get_allocs: one call per report line, on the
 * calling thread (the helper thread). */
static int add_site_line(const char *text) {
    unsigned site, live_blocks, live_bytes, allocs;
    unsigned long long bytes;
    if (sscanf(text, "  site 0x%x live %u blocks %u bytes, total %u allocs %llu bytes", &site,
               &live_blocks, &live_bytes, &allocs, &bytes) != 5)
        return 0;
    const char *name = object_of(site);
    unsigned i = 0;
    while (i < nobjects && strcmp(objects[i].name, name) != 0) i++;
    if (i == nobjects) {
        if (nobjects == MAX_OBJECTS) i = MAX_OBJECTS - 1; /* the last one takes the rest */
        else objects[nobjects++] = (struct object_total){.name = name};
    }
    objects[i].sites++;
    objects[i].live_blocks += live_blocks;
    objects[i].live_bytes += live_bytes;
    objects[i].allocs += allocs;
    objects[i].bytes += bytes;
    return 0;
}

static void send_objects_table(int fd) {
    char line[PATH_MAX + 96];
    nobjects = 0;
    pcmon_get_allocs(0, NULL, add_site_line);
    send_text(fd, "\nLive blocks by object (the traceback library's call sites, added up)\n");
    snprintf(line, sizeof line, "%6s %10s %12s %10s %14s  %s\n", "SITES", "LIVE", "LIVE BYTES",
             "ALLOCS", "BYTES", "OBJECT");
    send_text(fd, line);
    for (unsigned i = 0; i < nobjects; i++) {
        snprintf(line, sizeof line, "%6u %10u %12llu %10llu %14llu  %s\n", objects[i].sites,
                 objects[i].live_blocks, objects[i].live_bytes, objects[i].allocs,
                 objects[i].bytes, objects[i].name);
        send_text(fd, line);
    }
}

/* ---- live statistics ---- */

static int listen_fd_is_ours(void) {
    struct stat st;
    return g.listen_fd >= 0 && fstat(g.listen_fd, &st) == 0 && st.st_dev == g.listen_dev &&
           st.st_ino == g.listen_ino;
}

static void open_socket(const char *dir) {
    const char *why;
    if (grebe_run_private_dir(dir, 1, &why) != 0) return;
    int n = snprintf(g.sockpath, sizeof g.sockpath, "%s/%d.sock", dir, (int)getpid());
    if (n < 0 || (size_t)n >= sizeof g.sockpath) {
        g.sockpath[0] = '\0';
        return;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    fd = fd_above_stdio(fd);
    if (fd < 0) goto fail;
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, g.sockpath, (size_t)n + 1);
    /* A socket left by an earlier process of the same pid.  The directory
     * is private to this user, so nobody else can have put it there. */
    unlink(g.sockpath);
    if (bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0) goto fail;
    /* Only the owner may connect (the directory already keeps others out;
     * each connection's peer is checked as well). */
    if (chmod(g.sockpath, 0600) != 0 || listen(fd, 8) != 0) goto fail_bound;
    struct stat st;
    if (fstat(fd, &st) != 0) goto fail_bound;
    g.listen_dev = st.st_dev;
    g.listen_ino = st.st_ino;
    g.listen_fd = fd;
    return;
fail_bound:
    unlink(g.sockpath);
fail:
    if (fd >= 0) close(fd);
    g.sockpath[0] = '\0';
}

static void answer(int fd, int status, const char *text) {
    grebe_run_ans a = {GREBE_RUN_ANS_MAGIC, status};
    char buf[sizeof a + 256];
    size_t len = strlen(text);
    if (len > 256) len = 256;
    memcpy(buf, &a, sizeof a);
    memcpy(buf + sizeof a, text, len);
    size_t total = sizeof a + len, off = 0;
    while (off < total) {
        ssize_t n = send(fd, buf + off, total - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        off += (size_t)n;
    }
}

static int request_is_valid(const grebe_run_req *q) {
    if (q->magic != GREBE_RUN_REQ_MAGIC || q->version != GREBE_RUN_PROTO_VERSION) return 0;
    if (q->op == GREBE_RUN_OP_SNAPSHOT) return !q->flags && !q->libid && q->detail == 1;
    if (q->op != GREBE_RUN_OP_INFO && q->op != GREBE_RUN_OP_STATS) return 0;
    if (q->flags & ~GREBE_RUN_FLAG_DEBUG) return 0;
    if (q->libid >= GREBE_MAX_LIBID) return 0;
    return q->detail == 0 || q->detail == 1;
}

static void serve(int fd) {
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred ||
        cred.uid != g.owner_uid)
        return; /* another user: closed without a word */

    struct timeval tv = {CLIENT_TIMEOUT_SEC, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    grebe_run_req q;
    size_t got = 0;
    while (got < sizeof q) {
        ssize_t n = recv(fd, (char *)&q + got, sizeof q - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
    }
    if (got == 0) return; /* connected and left */
    if (got < sizeof q || !request_is_valid(&q)) {
        answer(fd, GREBE_RUN_MALFORMED, "malformed request\n");
        return;
    }

    if (q.op == GREBE_RUN_OP_SNAPSHOT) {
        helper_send_snapshot(fd, g.tracking);
        return;
    }

    if (q.op == GREBE_RUN_OP_INFO) {
        char line[sizeof g.app + 64];
        snprintf(line, sizeof line, "%d\t%s\t%s\n", (int)getpid(),
                 g.tracking ? "tracking" : "traceback", g.app[0] ? g.app : "?");
        answer(fd, GREBE_RUN_OK, line);
        return;
    }

    /* The registry's slot table is read without the lock: one aligned word,
     * and a handle registered or removed a moment later is reported as the
     * listing finds it. */
    if (g.tracking && q.libid != 0 &&
        __atomic_load_n(&grebe_main_hdl.libid_slot[q.libid], __ATOMIC_RELAXED) == GREBE_NO_SLOT) {
        char line[96];
        snprintf(line, sizeof line, "no library with UUID %u in this process\n",
                 (unsigned)q.libid);
        answer(fd, GREBE_RUN_NO_LIBRARY, line);
        return;
    }

    answer(fd, GREBE_RUN_OK, "");
    int32_t saved_debug = grebe_extended_debug;
    if (q.flags & GREBE_RUN_FLAG_DEBUG) grebe_extended_debug = 1;
    /* Request code 5 asks the traceback library for its listing; the
     * tracking backend ignores it. */
    grebe_memstats_req req = {q.libid, q.detail, 5, 0};
    grebe_dump_memstats(fd, &req);
    if (q.flags & GREBE_RUN_FLAG_DEBUG) grebe_extended_debug = saved_debug;
    if (q.libid == 0 && q.detail == 1) {
        if (!g.tracking) send_objects_table(fd);
        send_helper_note(fd);
    }
}

/* ---- the exit job, run on the helper thread ---- */

static void exit_listing(void) { grebe_int_print_stats(g.exit_report_fd, g.detail); }

static void exit_dump(void) { grebe_dump_all_memstats_to_file(g.dump, 0, 0, g.app, 0); }

static void run_exit_job(void) {
    if (listen_fd_is_ours()) close(g.listen_fd);
    g.listen_fd = -1;
    if (g.exit_report_fd >= 0) {
        if (g.tracking)
            exit_listing();
        else /* the traceback path announces its stream on standard output */
            with_stdout_on(-1, exit_listing, "the listing is");
        if (g.detail == 1) {
            if (!g.tracking) send_objects_table(g.exit_report_fd);
            send_helper_note(g.exit_report_fd);
        }
        close(g.exit_report_fd); /* end of the listing for the exit hook */
        g.exit_report_fd = -1;
    }
    if (g.dump[0]) {
        int err = fcntl(2, F_DUPFD_CLOEXEC, 3);
        with_stdout_on(err, exit_dump, "the dump files are");
        if (err >= 0) close(err);
    }
}

static void *worker_main(void *arg) {
    (void)arg;
    for (;;) {
        struct pollfd p[2] = {{g.wake[0], POLLIN, 0}, {g.listen_fd, POLLIN, 0}};
        int n = g.listen_fd >= 0 ? 2 : 1;
        if (poll(p, (nfds_t)n, -1) < 0) {
            if (errno == EINTR) continue;
            return NULL;
        }
        if (p[0].revents) {
            run_exit_job();
            return NULL;
        }
        if (n < 2 || !p[1].revents) continue;
        /* The program may close descriptors it does not know about and
         * reuse the number: accept only on our own socket. */
        if (!listen_fd_is_ours() || (p[1].revents & (POLLERR | POLLHUP | POLLNVAL))) {
            g.listen_fd = -1;
            continue;
        }
        int c = accept4(g.listen_fd, NULL, NULL, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) g.listen_fd = -1;
            continue;
        }
        c = fd_above_stdio(c); /* the library writes to descriptor 1 as stdout */
        if (c < 0) continue;
        serve(c);
        close(c);
        /* A write to a client that left (the traceback path writes through
         * a stream) raised SIGPIPE on this thread, where it is blocked. */
        drop_own_sigpipe(0);
    }
}

static int start_worker(void) {
    pthread_attr_t attr;
    sigset_t all, old;
    if (pthread_attr_init(&attr) != 0) return -1;
    pthread_attr_setstacksize(&attr, WORKER_STACK);
    /* The thread blocks every signal, so that the program's signals keep
     * reaching the program's own threads. */
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int rc = pthread_create(&g.worker, &attr, worker_main, NULL);
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    pthread_attr_destroy(&attr);
    return rc == 0 ? 0 : -1;
}

static void in_forked_child(void) {
    forked_child = 1;
    /* The parent keeps serving; the child has no helper thread. */
    if (g.listen_fd >= 0) close(g.listen_fd);
    if (g.wake[0] >= 0) close(g.wake[0]);
    if (g.wake[1] >= 0) close(g.wake[1]);
    g.listen_fd = g.wake[0] = g.wake[1] = -1;
}

/* ---- start and exit ---- */

/* LD_PRELOAD as `grebe run` set it: its own two entries, then whatever the
 * user had.  The user's part is moved to the front in place (no heap). */
static void restore_preload(void) {
    const char *skip_text = getenv(GREBE_RUN_ENV_PRELOAD_SKIP);
    char *preload = getenv("LD_PRELOAD");
    if (!skip_text || !preload) return;
    char *end;
    unsigned long skip = strtoul(skip_text, &end, 10);
    size_t len = strlen(preload);
    if (*end || skip == 0 || skip > len) return;
    memmove(preload, preload + skip, len - skip + 1);
    if (!*preload) unsetenv("LD_PRELOAD");
}

static void exit_report(void);

__attribute__((constructor)) static void grebe_run_start(void) {
    char sockdir[GREBE_RUN_SOCKDIR_MAX + 1];
    char value[16];

    g.owner = getpid();
    g.owner_uid = geteuid();
    copy_env(GREBE_RUN_ENV_REPORT, value, sizeof value);
    g.report = strcmp(value, "none") != 0;
    g.detail = env_is(GREBE_RUN_ENV_SUMMARY, "1") ? 0 : 1;
    copy_env(GREBE_RUN_ENV_OUTPUT, g.output, sizeof g.output);
    copy_env(GREBE_RUN_ENV_DUMP, g.dump, sizeof g.dump);
    copy_env(GREBE_RUN_ENV_APP, g.app, sizeof g.app);
    copy_env(GREBE_RUN_ENV_SOCKDIR, sockdir, sizeof sockdir);
    if (!g.app[0]) {
        extern char *__progname;
        snprintf(g.app, sizeof g.app, "%s", __progname);
    }

    restore_preload();
    if (env_is(GREBE_RUN_ENV_UNSET_PCMON, "1")) unsetenv("PCMON_ENABLE");
    unsetenv(GREBE_RUN_ENV_REPORT);
    unsetenv(GREBE_RUN_ENV_SUMMARY);
    unsetenv(GREBE_RUN_ENV_OUTPUT);
    unsetenv(GREBE_RUN_ENV_DUMP);
    unsetenv(GREBE_RUN_ENV_APP);
    unsetenv(GREBE_RUN_ENV_SOCKDIR);
    unsetenv(GREBE_RUN_ENV_PRELOAD_SKIP);
    unsetenv(GREBE_RUN_ENV_UNSET_PCMON);

    /* libgrebe's start-up builds the private registry only on the tracking
     * backend.  Attribution by caller address normally begins with the
     * first library registration; a program that never registers gets it
     * from here, without a handle of ours in the listing. */
    g.tracking = lib_init_done != 0;
    if (g.tracking && !lib_all_libs_loaded) grebe_setup_non_grebe_user_info(0);

    pthread_atfork(NULL, NULL, in_forked_child);
    if (sockdir[0]) open_socket(sockdir);
    if (pipe2(g.wake, O_CLOEXEC) != 0) {
        g.wake[0] = g.wake[1] = -1;
    } else {
        g.wake[0] = fd_above_stdio(g.wake[0]);
        g.wake[1] = fd_above_stdio(g.wake[1]);
    }
    /* Without live statistics the thread is only started at exit. */
    if (g.wake[0] >= 0 && g.wake[1] >= 0 && g.listen_fd >= 0)
        g.worker_running = start_worker() == 0;
    if (!g.worker_running && g.listen_fd >= 0) {
        close(g.listen_fd);
        g.listen_fd = -1;
        unlink(g.sockpath);
        g.sockpath[0] = '\0';
    }
    if (g.report || g.dump[0] || helper_timeline_running()) grebe_run_signals_start(exit_report);
}

/* The listing and the dump files at the end of the process: run by the
 * exit hook below, or by the signal thread when one of the signals that
 * signals.c watches ends the program. */
static void exit_report(void) {
    helper_timeline_final(); /* the last sample, also when a signal ends the program */
    if (g.sockpath[0]) unlink(g.sockpath); /* no new clients from here on */
    if (!g.report && !g.dump[0]) return;
    if (!g.worker_running) {
        if (g.wake[0] < 0 || g.wake[1] < 0 || start_worker() != 0) return;
        g.worker_running = 1;
    }

    int out = -1, sv[2] = {-1, -1};
    if (g.report) {
        if (g.output[0]) {
            out = open(g.output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (out < 0) {
                char line[PATH_MAX + 64];
                snprintf(line, sizeof line, "grebe run: cannot write %s: %s\n", g.output,
                         strerror(errno));
                write_all(2, line, strlen(line));
            }
        } else {
            out = fcntl(2, F_DUPFD_CLOEXEC, 3);
        }
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
            sv[0] = fd_above_stdio(sv[0]);
            sv[1] = fd_above_stdio(sv[1]);
        }
        g.exit_report_fd = sv[0];
    }

    /* The helper thread finishes a live request it may be serving, then
     * runs the listing into sv[0]; this thread copies it to the output. */
    if (write(g.wake[1], "x", 1) != 1) {
        if (sv[0] >= 0) close(sv[0]);
        if (sv[1] >= 0) close(sv[1]);
        if (out >= 0) close(out);
        return;
    }

    sigset_t pipe_only, old, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    int was_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    if (sv[1] >= 0) {
        int by_signal = grebe_run_signals_ending();
        char buf[4096], text[4096];
        for (;;) {
            ssize_t n = read(sv[1], buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            /* The descriptor sink ends every line with a NUL byte: the
             * report is plain text. */
            size_t len = 0;
            for (ssize_t i = 0; i < n; i++)
                if (buf[i] != '\0') text[len++] = buf[i];
            if (!by_signal) {
                write_all(out, text, len);
            } else if (out >= 0 && write_all_bounded(out, text, len) != 0) {
                close(out); /* the rest is read and dropped */
                out = -1;
            }
        }
        close(sv[1]);
    }
    pthread_join(g.worker, NULL);
    g.worker_running = 0;
    if (out >= 0) close(out);
    drop_own_sigpipe(was_pending);
    pthread_sigmask(SIG_SETMASK, &old, NULL);
}

__attribute__((destructor)) static void grebe_run_at_exit(void) {
    if (forked_child || getpid() != g.owner) return;
    grebe_run_signals_enter_exit(); /* a signal's report ends the process itself */
    exit_report();
}

/* Lets a test or a debugger see that the helper is loaded. */
HELPER_API const char grebe_run_helper_version[] = "1";
