/* libgrebe-run.so: the helper that `grebe run` preloads next to libgrebe.so.
 *
 * At start (a constructor, which runs after libgrebe's own start-up and
 * before the program's main) it reads the options `grebe run` left in the
 * environment (and leaves them there, with its LD_PRELOAD entries, so that
 * the programs the program starts by exec run with it too, unless
 * --no-follow-exec asked it to remove them), starts the per-library
 * attribution of libgrebe's tracking backend, and starts one helper thread
 * that serves live statistics on a Unix socket private to the user.  A
 * forked child gets a socket and a helper thread of its own; only the first
 * process of the tree prints its listing unless --children listing.
 *
 * At exit (a destructor, which the dynamic loader runs after every atexit
 * handler of the program) it stops the helper thread, prints the full
 * listing to standard error (its own duplicate, taken at start) or to a
 * file, and writes the dump files, on the exiting thread (signals.c runs the
 * same exit report from a thread of its own when SIGTERM, SIGINT, SIGHUP or
 * SIGQUIT ends the program).  Live reports run
 * on the helper thread, one at a time; every report goes through the
 * library's descriptor sink into a socket pair whose other end a short-lived
 * relay thread copies to the client or the output.  Nothing here runs in a
 * signal handler or inside a heap call.
 *
 * The program owns its descriptors: it may close every descriptor it does
 * not know about and reuse the numbers.  The helper therefore remembers what
 * each of its own descriptors refers to (device and inode), and never
 * writes to, waits on or closes a number that no longer refers to it; the
 * program's standard output and error are never written by a live request. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <grebe/attrib.h>
#include <grebe/dumpfile.h>
#include <grebe/heap.h>
#include <grebe/registry.h>
#include <grebe/report.h>
#include <pcmon.h>

#include "outfile.h"
#include "protocol.h"
#include "request.h"
#include "ends.h"
#include "signals.h"
#include "snapshot.h"

#define HELPER_API __attribute__((visibility("default")))

/* How long one live request may take in all, from its connection to its
 * last byte, for a client that neither reads nor goes away. */
#define REQUEST_DEADLINE_SEC 5
/* How long the listing of a signal's report waits for an output that takes
 * nothing (a pipe nobody reads): the signal is to end the program, and its
 * caller may not wait much longer before it kills it. */
#define STUCK_OUTPUT_SEC 2
#define WORKER_STACK (256u * 1024u)
#define RELAY_STACK (64u * 1024u)

/* A descriptor the helper opened, and what it referred to then. */
struct own_fd {
    int fd;
    dev_t dev;
    ino_t ino;
};
#define NO_FD {-1, 0, 0}

static struct {
    int report;  /* 1: listing at exit */
    int report_children; /* what g.report is in a forked child */
    int detail;  /* 1: full tables, 0: summary forms */
    int tracking;
    pid_t owner; /* the process these descriptors, socket and threads belong to */
    int first;   /* 1: the first process of the tree (the program grebe run started) */
    int children_listing; /* processes other than the first report at exit too */
    int follow;  /* the programs the program execs keep the library */
    char sockdir[GREBE_RUN_SOCKDIR_MAX + 1];
    uid_t owner_uid; /* the user who started it: the only one served */
    char output[PATH_MAX];
    char dump[PATH_MAX];
    char app[256];
    char dump_app[280]; /* the dump files' application name: app, and .PID for the others */
    char sockpath[sizeof(((struct sockaddr_un *)0)->sun_path)];
    struct own_fd listen;
    struct own_fd wake[2]; /* the exit hook wakes the helper thread through this pipe */
    struct own_fd err;     /* private duplicate of the standard error at start */
    int worker_running;
    int worker_started; /* the helper thread ran at some time */
    pthread_t worker;
    /* Between the helper thread and the exit hook, under `lock`. */
    pthread_mutex_t lock;
    pthread_cond_t changed;
    int exiting;      /* the exit hook runs: serve nothing more */
    int serving;      /* the helper thread is busy with a client */
    int worker_done;  /* the helper thread has returned */
    struct own_fd client; /* the client being served */
} g = {.listen = NO_FD,
       .wake = {NO_FD, NO_FD},
       .err = NO_FD,
       .lock = PTHREAD_MUTEX_INITIALIZER,
       .changed = PTHREAD_COND_INITIALIZER,
       .client = NO_FD};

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

/* ---- descriptors of our own ---- */

/* Remembers `fd` (or -1) with what it refers to now. */
static void own_fd_take(struct own_fd *o, int fd) {
    struct stat st;
    o->fd = -1;
    if (fd < 0) return;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return;
    }
    o->fd = fd;
    o->dev = st.st_dev;
    o->ino = st.st_ino;
}

/* Whether the number refers to the same file as when it was taken. */
static int own_fd_same_file(const struct own_fd *o) {
    struct stat st;
    return o->fd >= 0 && fstat(o->fd, &st) == 0 && st.st_dev == o->dev && st.st_ino == o->ino;
}

/* Whether the number still is the descriptor the helper opened: the same
 * file, and close-on-exec as every descriptor of the helper's.  A program
 * that opens the file of its standard error again on a number it closed
 * gets the same device and inode, usually without close-on-exec; that
 * descriptor is the program's, which the helper must not close. */
static int own_fd_is_ours(const struct own_fd *o) {
    if (!own_fd_same_file(o)) return 0;
    int flags = fcntl(o->fd, F_GETFD);
    return flags != -1 && (flags & FD_CLOEXEC);
}

/* Closes the descriptor if it is still ours; forgets it in any case. */
static void own_fd_close(struct own_fd *o) {
    if (own_fd_is_ours(o)) close(o->fd);
    o->fd = -1;
}

/* Where messages and the listing at exit go when no --output was asked
 * for: the private duplicate of the standard error while it is still ours,
 * else descriptor 2 while it is still the file the duplicate was taken
 * from (a program that closes its descriptors 3 and up), else nowhere (a
 * program that put a file of its own on descriptor 2).  -1: nowhere. */
static int own_stderr(void) {
    if (own_fd_is_ours(&g.err)) return g.err.fd;
    struct own_fd two = {2, g.err.dev, g.err.ino};
    return g.err.fd >= 0 && own_fd_same_file(&two) ? 2 : -1;
}

/* ---- sending within a deadline ---- */

static struct timespec deadline_in(int seconds) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += seconds;
    return t;
}

/* Milliseconds left until the deadline, rounded up (at most a minute at a
 * time), 0 when it has passed, -1 for no deadline. */
static int ms_left(const struct timespec *deadline) {
    if (!deadline) return -1;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ns = (long long)(deadline->tv_sec - now.tv_sec) * 1000000000LL +
                   (deadline->tv_nsec - now.tv_nsec);
    if (ns <= 0) return 0;
    long long ms = (ns + 999999) / 1000000;
    return ms > 60000 ? 60000 : (int)ms;
}

/* Waits until `fd` is ready for `events` (or has an error or hang-up).
 * Returns 1, or 0 when the deadline passed, -1 on a failed poll. */
static int wait_for(int fd, short events, const struct timespec *deadline) {
    for (;;) {
        int ms = ms_left(deadline);
        if (ms == 0) return 0;
        struct pollfd p = {fd, events, 0};
        int n = poll(&p, 1, ms);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n > 0) return 1;
    }
}

/* Sends all of buf before the deadline.  Returns 0, or -1 at the first
 * send that fails or would wait past the deadline. */
static int send_before(int fd, const char *buf, size_t len, const struct timespec *deadline) {
    while (len) {
        ssize_t n = send(fd, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            buf += n;
            len -= (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd, POLLOUT, deadline) > 0)
            continue;
        return -1;
    }
    return 0;
}

static void send_bytes(int fd, const char *p, size_t len) {
    while (len) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        len -= (size_t)n;
    }
}

static void send_text(int fd, const char *text) {
    send_bytes(fd, text, strlen(text));
}

static int write_all(int fd, const char *buf, size_t len) {
    while (len && fd >= 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        buf += n;
        len -= (size_t)n;
    }
    return fd >= 0 ? 0 : -1;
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

/* Writes to an output of the exit report: for a signal's report only
 * while the output takes something within STUCK_OUTPUT_SEC (the signal
 * is to end the program), else all of it. */
static int write_out(int fd, const char *buf, size_t len) {
    if (fd < 0) return -1;
    return grebe_run_signals_ending() ? write_all_bounded(fd, buf, len) : write_all(fd, buf, len);
}

/* A message of the exit report on the standard error (see own_stderr). */
static void say(const char *text) { write_out(own_stderr(), text, strlen(text)); }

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

/* The helper's file.  The loader found it in grebe run's preload folder,
 * through a link to the folder it lies in: the name is given with the
 * folder the link leads to. */
static const char *helper_path(void) {
    static char real[PATH_MAX];
    Dl_info info;
    if (!dladdr((void *)&helper_path, &info) || !info.dli_fname) return "libgrebe-run.so";
    const char *slash = strrchr(info.dli_fname, '/');
    size_t len = slash ? (size_t)(slash - info.dli_fname) : 0;
    char dir[PATH_MAX], target[PATH_MAX];
    if (!len || len >= sizeof dir) return info.dli_fname;
    memcpy(dir, info.dli_fname, len);
    dir[len] = '\0';
    ssize_t n = readlink(dir, target, sizeof target - 1);
    if (n <= 0 || target[0] != '/') return info.dli_fname;
    target[n] = '\0';
    if ((size_t)snprintf(real, sizeof real, "%s%s", target, slash) >= sizeof real)
        return info.dli_fname;
    return real;
}

/* The closing note of a full listing: the helper's own heap use.  The
 * helper itself calls no heap function; starting a thread makes the
 * dynamic loader allocate one block (the thread's TLS vector), which the
 * C library keeps with the thread's stack for a later thread: at most one
 * block for each thread the helper has started (the relay thread, the
 * helper thread, the signal thread of signals.c, the timeline's thread). */
static void send_helper_note(int fd) {
    char line[PATH_MAX + 160];
    int threads = 1 + (g.worker_started != 0) + (grebe_run_signals_threads() != 0) +
                  (helper_timeline_thread_started() != 0);
    char blocks[32];
    if (threads == 1)
        snprintf(blocks, sizeof blocks, "one block");
    else
        snprintf(blocks, sizeof blocks, "at most %d blocks", threads);
    snprintf(line, sizeof line,
             "grebe run: pid %d (%s backend); the helper's own heap use is %s in the "
             "dynamic loader's row (its threads' start-up); %s allocates nothing else\n",
             (int)getpid(), g.tracking ? "tracking" : "traceback", blocks, helper_path());
    send_text(fd, line);
}

/* ---- traceback backend: live blocks by object ---- */

/* The traceback library reports by call site.  For a listing that reads
 * like the tracking backend's, the sites are added up per shared object
 * (or program) that holds the call site. */
#define MAX_OBJECTS 128
static struct helper_object objects[MAX_OBJECTS];
static unsigned nobjects;
static char exe_path[PATH_MAX];

static const char *object_of(uint32_t site) {
    Dl_info info;
    struct link_map *map = NULL;
    if (site == 0) return "(call sites the traceback library could not keep)";
    if (!dladdr1((void *)(uintptr_t)site, &info, (void **)&map, RTLD_DL_LINKMAP) || !info.dli_fname)
        return "(no object: anonymous or unmapped code)";
    /* The program itself has no name in the loader's list: the loader
     * names it by argv[0], whose memory the program may have rewritten
     * with a title of its own ("redis-server *:6379").  Its file is the
     * one the kernel started.  A shared object keeps the name the loader
     * found it by, also a relative one ("./plugin.so"). */
    if (!map || !map->l_name || !map->l_name[0]) {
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
        else objects[nobjects++] = (struct helper_object){.name = name};
    }
    objects[i].sites++;
    objects[i].live_blocks += live_blocks;
    objects[i].live_bytes += live_bytes;
    objects[i].allocs += allocs;
    objects[i].bytes += bytes;
    return 0;
}

unsigned helper_collect_objects(const struct helper_object **out) {
    nobjects = 0;
    pcmon_get_allocs(0, NULL, add_site_line);
    *out = objects;
    return nobjects;
}

static void send_objects_table(int fd) {
    char line[PATH_MAX + 96];
    const struct helper_object *unused;
    helper_collect_objects(&unused);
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

/* ---- the listing ---- */

/* The traceback library hands its report over piece by piece on the
 * calling thread; the pieces go to the report's socket.  Reports run one at
 * a time (the live ones on the helper thread, the one at exit after that
 * thread has stopped). */
static int piece_fd = -1;

static int send_piece(const char *text) {
    send_text(piece_fd, text);
    return 0;
}

/* The listing of every handle (libid 0) or one library, into the socket
 * `out`.  The traceback library's report is asked for with a print
 * function rather than through the library's stream, which announces
 * itself on the program's standard output. */
static void send_listing(int out, uint32_t libid, int detail) {
    if (g.tracking) {
        if (libid != 0)
            grebe_int_print_stats_uuid(out, libid, detail);
        else
            grebe_int_print_stats(out, detail);
        return;
    }
    piece_fd = out;
    pcmon_get_allocs(detail == 1 ? 1 : 2, NULL, send_piece);
    piece_fd = -1;
}

/* ---- the diagnostic section of a live --debug request ---- */

/* The section the library appends to a listing when grebe_extended_debug
 * is set, line for line, with the echo of each tree entry that the library
 * writes to the program's standard output sent to the client instead.
 * Setting the flag for a request would also change what the program's own
 * listings show meanwhile.  Entries are copied under grebe_lock and sent
 * after it is released: the setup of the types replaces the trees under
 * the lock, and no send may hold up the program's heap calls. */
#define DIAG_NAME_COPY (4096 + 16) /* "[perm]path", whole as in every other view */
#define DIAG_LINE 200      /* the descriptor sink's line buffer */
#define DIAG_TYPE_BITS 2048u
#define DIAG_BATCH 64
#define DIAG_ARENA (4 * DIAG_NAME_COPY)

/* One batch of entries, their names one after another in the arena; the
 * next batch begins after the last entry of this one (trees are walked in
 * the order of their keys: the name, or the start address).  Only the
 * worker thread sends a diagnostic section. */
static struct diag_entry {
    uint32_t start, end;
    int32_t type;
    const char *name;
} diag_entries[DIAG_BATCH];
static char diag_arena[DIAG_ARENA];
static char diag_after_name[DIAG_NAME_COPY];
static uint32_t diag_after_start;
static int diag_by_name, diag_resume, diag_stopped;
static unsigned diag_count;
static size_t diag_used;

static gboolean copy_diag_entry(gpointer key, gpointer value, gpointer data) {
    (void)key;
    (void)data;
    const grebe_info *rec = value;
    const char *name = rec->name ? rec->name : "";
    if (diag_resume && (diag_by_name ? strcmp(name, diag_after_name) <= 0 : rec->start <= diag_after_start))
        return FALSE;
    size_t len = strnlen(name, DIAG_NAME_COPY - 1);
    if (diag_count == DIAG_BATCH || (diag_count && diag_used + len + 1 > DIAG_ARENA)) {
        diag_stopped = 1;
        return TRUE;
    }
    struct diag_entry *e = &diag_entries[diag_count++];
    e->start = rec->start;
    e->end = rec->end;
    e->type = rec->type;
    memcpy(diag_arena + diag_used, name, len);
    diag_arena[diag_used + len] = '\0';
    e->name = diag_arena + diag_used;
    diag_used += len + 1;
    return FALSE;
}

/* One line as the descriptor sink delivers it: cut to its buffer, followed
 * by its NUL byte. */
static void send_sink_line(int fd, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void send_sink_line(int fd, const char *fmt, ...) {
    char line[DIAG_LINE];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    size_t len = (size_t)n < sizeof line ? (size_t)n : sizeof line - 1;
    size_t off = 0;
    while (off < len + 1) {
        ssize_t sent = send(fd, line + off, len + 1 - off, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return;
        off += (size_t)sent;
    }
}

static void send_tree(int fd, const char *title, GTree **tree, int by_name) {
    static char line[DIAG_NAME_COPY + 64];
    sm_lock_hdl(&grebe_lock);
    unsigned nodes = *tree ? (unsigned)g_tree_nnodes(*tree) : 0;
    sm_unlock_hdl(&grebe_lock);
    send_sink_line(fd, "%s: %d\n", title, (int)nodes);
    diag_by_name = by_name;
    diag_resume = 0;
    for (;;) {
        diag_count = 0;
        diag_used = 0;
        diag_stopped = 0;
        sm_lock_hdl(&grebe_lock);
        if (*tree) g_tree_foreach(*tree, copy_diag_entry, NULL);
        sm_unlock_hdl(&grebe_lock);
        for (unsigned i = 0; i < diag_count; i++) {
            const struct diag_entry *e = &diag_entries[i];
            snprintf(line, sizeof line, "T:%d (0x%x - 0x%x) %s \n", e->type, e->start, e->end, e->name);
            send_text(fd, line);
            /* The entry's line whole, with its NUL, as the library sends it. */
            snprintf(line, sizeof line, "T:%d %s (0x%x - 0x%x) \n", e->type, e->name, e->start, e->end);
            send_bytes(fd, line, strlen(line) + 1);
        }
        if (!diag_stopped || diag_count == 0) return;
        const struct diag_entry *last = &diag_entries[diag_count - 1];
        snprintf(diag_after_name, sizeof diag_after_name, "%s", last->name);
        diag_after_start = last->start;
        diag_resume = 1;
    }
}

/* The type numbers in use: runs of two or more as "first-last", items
 * separated by ",". */
static void types_in_use(const grebe_bitset2048 *set, char *out, size_t size) {
    size_t pos = 0;
    out[0] = '\0';
    for (uint32_t bit = 0; bit < DIAG_TYPE_BITS && pos < size - 1; bit++) {
        if (!(set->bytes[bit / 8] & (0x80u >> (bit % 8)))) continue;
        uint32_t first = bit;
        while (bit + 1 < DIAG_TYPE_BITS && (set->bytes[(bit + 1) / 8] & (0x80u >> ((bit + 1) % 8)))) bit++;
        int n = first == bit ? snprintf(out + pos, size - pos, "%s%u", pos ? "," : "", first)
                             : snprintf(out + pos, size - pos, "%s%u-%u", pos ? "," : "", first, bit);
        if (n < 0) break;
        pos += (size_t)n;
    }
}

static void send_diagnostics(int fd) {
    send_tree(fd, "Final libname tree", &grebe_libname_lookup_tree, 1);
    send_tree(fd, "Addr tree", &grebe_addr_lookup_tree, 0);
    static grebe_bitset2048 in_use;
    static char list[DIAG_LINE];
    sm_lock_hdl(&grebe_lock);
    memcpy(&in_use, &grebe_free_libtype_bitset, sizeof in_use);
    uint32_t scans = grebe_mmap_scan_count;
    int32_t last = grebe_last_allocated_type(0);
    uint32_t failures = type_failure_count, failed_ip = latest_type_failed_ip;
    sm_unlock_hdl(&grebe_lock);
    types_in_use(&in_use, list, sizeof list);
    send_sink_line(fd, "mmap_scan_count %d\n", (int)scans);
    send_sink_line(fd, "Last allocated type %d\n", last);
    send_sink_line(fd, "Type failure count %d, latest failed ip %p\n", (int)failures,
                   (void *)(uintptr_t)failed_ip);
    send_sink_line(fd, "Types in use \n%s\n", list);
}

/* ---- relay: a report's socket pair to its destination ---- */

/* A report is written into one end of a socket pair; a relay thread copies
 * the other end to the destination.  At the first write to the destination
 * that fails (or, for a client, that would wait past the request's
 * deadline) the relay closes its end, and every further write of the report
 * fails at once.
 *
 * The relay first takes the whole report into a memory file of its own and
 * only then copies it to the destination: the report is written while the
 * library holds its report lock, which the program's fork() and the
 * program's own reports wait for, so the report must never wait for a
 * client that does not read.  Without a memory file the report goes
 * straight through. */
struct relay {
    int from;
    struct own_fd to;                 /* written only while it is still ours */
    int to_client;                    /* 1: send before the deadline; 0: write */
    int strip_nul;                    /* the listing at exit is plain text */
    const struct timespec *deadline;
};

/* Copies one piece of at most 4096 bytes to the destination.  Returns 0,
 * or -1 when the destination failed. */
static int relay_piece(struct relay *r, const char *buf, size_t n) {
    char text[4096];
    if (r->strip_nul) {
        /* The descriptor sink ends every line with a NUL byte.  Names come
         * from the program's memory (library paths, type names): their
         * control characters are shown as '?', as grebe stats and grebe
         * read show them, so that they cannot drive the terminal. */
        size_t len = 0;
        for (size_t i = 0; i < n; i++) {
            unsigned char c = (unsigned char)buf[i];
            if (c == '\0') continue;
            text[len++] = (c < 0x20 && c != '\n') || c == 0x7F ? '?' : (char)c;
        }
        buf = text;
        n = len;
    }
    if (!own_fd_same_file(&r->to)) return -1;
    if (r->to_client) return send_before(r->to.fd, buf, n, r->deadline);
    /* The listing of a signal's report gives up on an output that takes
     * nothing (a pipe nobody reads): the signal is to end the program. */
    return write_out(r->to.fd, buf, n);
}

/* Copies the first `stored` bytes of the memory file to the destination. */
static int relay_stored(struct relay *r, const struct own_fd *store, off_t stored) {
    char buf[4096];
    off_t pos = 0;
    while (pos < stored) {
        size_t want = stored - pos < (off_t)sizeof buf ? (size_t)(stored - pos) : sizeof buf;
        ssize_t n = own_fd_is_ours(store) ? pread(store->fd, buf, want, pos) : -1;
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || relay_piece(r, buf, (size_t)n) != 0) return -1;
        pos += n;
    }
    return 0;
}

static void *relay_main(void *arg) {
    struct relay *r = arg;
    char buf[4096];
    struct own_fd store;
    own_fd_take(&store, fd_above_stdio(memfd_create("grebe-run-report", MFD_CLOEXEC)));
    off_t stored = 0;
    int failed = 0;
    for (;;) {
        ssize_t n = read(r->from, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (store.fd >= 0 && own_fd_is_ours(&store) && write_all(store.fd, buf, (size_t)n) == 0) {
            stored += n;
            continue;
        }
        /* The memory file is full or gone: what it holds, then the rest
         * straight through. */
        if (store.fd >= 0) {
            failed = relay_stored(r, &store, stored) != 0;
            own_fd_close(&store);
        }
        if (failed || relay_piece(r, buf, (size_t)n) != 0) {
            failed = 1;
            break;
        }
    }
    /* Shut down, not only closed: a child the program forked meanwhile
     * holds a copy of this end, which would keep the report's writes
     * waiting for a reader. */
    shutdown(r->from, SHUT_RDWR);
    close(r->from);
    if (store.fd >= 0) {
        if (!failed) relay_stored(r, &store, stored);
        own_fd_close(&store);
    }
    /* A write to a closed pipe raised SIGPIPE on this thread, where it is
     * blocked: it goes with the thread. */
    drop_own_sigpipe(0);
    return NULL;
}

/* Starts a thread that blocks every signal, so that the program's signals
 * keep reaching the program's own threads. */
static int start_thread(pthread_t *t, void *(*fn)(void *), void *arg, size_t stack) {
    pthread_attr_t attr;
    sigset_t all, old;
    if (pthread_attr_init(&attr) != 0) return -1;
    pthread_attr_setstacksize(&attr, stack);
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int rc = pthread_create(t, &attr, fn, arg);
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    pthread_attr_destroy(&attr);
    return rc == 0 ? 0 : -1;
}

/* Runs produce(socket, arg) with a relay to `to`.  Returns 0, or -1 when
 * no socket pair or relay thread could be had (nothing was sent). */
static int run_with_relay(int to, struct relay *r, void (*produce)(int fd, void *arg), void *arg) {
    struct stat st;
    if (fstat(to, &st) != 0) return -1;
    r->to = (struct own_fd){to, st.st_dev, st.st_ino};
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    /* The library writes to descriptor 1 as standard output. */
    sv[0] = fd_above_stdio(sv[0]);
    sv[1] = fd_above_stdio(sv[1]);
    pthread_t t;
    r->from = sv[1];
    if (sv[0] < 0 || sv[1] < 0 || start_thread(&t, relay_main, r, RELAY_STACK) != 0) {
        if (sv[0] >= 0) close(sv[0]);
        if (sv[1] >= 0) close(sv[1]);
        return -1;
    }
    produce(sv[0], arg);
    /* The end of the report, also for a relay whose other end a forked
     * child of the program holds a copy of. */
    shutdown(sv[0], SHUT_WR);
    close(sv[0]);
    pthread_join(t, NULL);
    return 0;
}

/* Runs fn (the void (*)(void) at arg) with descriptor 1 pointing at `fd`. */
static void run_on_stdout(int fd, void *arg) {
    void (*fn)(void) = *(void (**)(void))arg;
    fflush(stdout);
    int saved = dup(1);
    if (fd >= 0) dup2(fd, 1);
    fn();
    fflush(stdout);
    if (saved >= 0) {
        dup2(saved, 1);
        close(saved);
    } else {
        close(1);
    }
}

/* Runs fn with the process's descriptor 1 pointing at `to` (or at nothing
 * when `to` is -1), so that the library's own messages on standard output
 * do not end up in the program's output.  They go through a relay, which
 * gives up on an output that takes nothing for a signal's report, as the
 * listing does.  When the stream stays busy for a signal's report, `what`
 * is left out and a line says so.  Only used at exit, for the messages of
 * the dump files. */
static void with_stdout_on(int to, void (*fn)(void), const char *what) {
    if (!stdout_moves()) {
        char line[128];
        snprintf(line, sizeof line,
                 "grebe run: the program's standard output does not move; %s left out\n", what);
        say(line);
        return;
    }
    int target = to >= 0 ? to : open("/dev/null", O_WRONLY | O_CLOEXEC);
    struct relay r = {0};
    if (target < 0 || run_with_relay(target, &r, run_on_stdout, &fn) != 0)
        run_on_stdout(target, &fn); /* no relay to be had: straight to the output */
    if (to < 0 && target >= 0) close(target);
}

/* ---- live statistics ---- */

static void open_socket(const char *dir) {
    const char *why;
    if (grebe_run_private_dir(dir, 1, &why) != 0) return;
    int n = snprintf(g.sockpath, sizeof g.sockpath, "%s/%d.sock", dir, (int)getpid());
    if (n < 0 || (size_t)n >= sizeof g.sockpath) {
        g.sockpath[0] = '\0';
        return;
    }
    /* Not blocking: a client that left between poll and accept must not
     * keep the helper thread in accept. */
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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
    own_fd_take(&g.listen, fd);
    if (g.listen.fd < 0) {
        fd = -1;
        goto fail_bound;
    }
    return;
fail_bound:
    unlink(g.sockpath);
fail:
    if (fd >= 0) close(fd);
    g.sockpath[0] = '\0';
}

static void answer(int fd, int status, const char *text, const struct timespec *deadline) {
    grebe_run_ans a = {GREBE_RUN_ANS_MAGIC, status};
    char buf[sizeof a + 256];
    size_t len = strlen(text);
    if (len > 256) len = 256;
    memcpy(buf, &a, sizeof a);
    memcpy(buf + sizeof a, text, len);
    send_before(fd, buf, sizeof a + len, deadline);
}

/* The answer to a valid statistics request, written into the relay's
 * socket: the answer header, the listing, and the sections that follow. */
static void send_live_report(int out, void *arg) {
    const grebe_run_req *q = arg;
    answer(out, GREBE_RUN_OK, "", NULL);
    send_listing(out, q->libid, q->detail);
    if (q->flags & GREBE_RUN_FLAG_DEBUG) send_diagnostics(out);
    /* The helper's note on its own heap use is for the listing at exit,
     * which grebe run prints; a live answer is the listing alone. */
    if (q->libid == 0 && q->detail == 1 && !g.tracking) send_objects_table(out);
}

/* The answer to a snapshot request, written into the relay's socket. */
static void send_snapshot(int out, void *arg) {
    (void)arg;
    helper_send_snapshot(out, g.tracking);
}

/* Serves one client, all of it before one deadline. */
static void serve(int fd) {
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred ||
        cred.uid != g.owner_uid)
        return; /* another user: closed without a word */

    struct timespec deadline = deadline_in(REQUEST_DEADLINE_SEC);
    grebe_run_req q;
    size_t got = 0;
    while (got < sizeof q && wait_for(fd, POLLIN, &deadline) > 0) {
        ssize_t n = recv(fd, (char *)&q + got, sizeof q - got, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) break;
        got += (size_t)n;
    }
    if (got == 0) return; /* connected and left */
    if (!grebe_run_request_parse(&q, got, &q)) {
        answer(fd, GREBE_RUN_MALFORMED, "malformed request\n", &deadline);
        return;
    }

    struct relay r = {.to_client = 1, .deadline = &deadline};
    if (q.op == GREBE_RUN_OP_SNAPSHOT) {
        if (run_with_relay(fd, &r, send_snapshot, NULL) != 0)
            answer(fd, GREBE_RUN_EXITING, "the program cannot serve statistics now\n", &deadline);
        return;
    }

    if (q.op == GREBE_RUN_OP_INFO) {
        char line[sizeof g.app + 64];
        snprintf(line, sizeof line, "%d\t%s\t%s\n", (int)getpid(),
                 g.tracking ? "tracking" : "traceback", g.app[0] ? g.app : "?");
        answer(fd, GREBE_RUN_OK, line, &deadline);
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
        answer(fd, GREBE_RUN_NO_LIBRARY, line, &deadline);
        return;
    }

    if (run_with_relay(fd, &r, send_live_report, &q) != 0)
        answer(fd, GREBE_RUN_EXITING, "the program cannot serve statistics now\n", &deadline);
}

/* ---- the helper thread ---- */

/* Whether the helper thread may go on after its poll returned: not when
 * the exit hook runs, and not when its wake pipe was taken away (the
 * program closed the descriptor, or put a file of its own on the number),
 * since the exit hook could no longer wake it. */
static int worker_may_go_on(void) {
    pthread_mutex_lock(&g.lock);
    int go_on = !g.exiting && own_fd_is_ours(&g.wake[0]);
    pthread_mutex_unlock(&g.lock);
    return go_on;
}

/* Accepts one client on the listening socket and serves it.  The exit hook
 * finds the client in g.client and shuts the connection down. */
static void serve_next_client(void) {
    pthread_mutex_lock(&g.lock);
    if (g.exiting) {
        pthread_mutex_unlock(&g.lock);
        return;
    }
    g.serving = 1;
    pthread_mutex_unlock(&g.lock);

    int c = accept4(g.listen.fd, NULL, NULL, SOCK_CLOEXEC);
    if (c < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED)
        g.listen.fd = -1;
    c = fd_above_stdio(c); /* the library writes to descriptor 1 as stdout */
    if (c >= 0) {
        pthread_mutex_lock(&g.lock);
        own_fd_take(&g.client, c);
        int stop = g.exiting;
        pthread_mutex_unlock(&g.lock);
        if (!stop && g.client.fd >= 0) serve(c);
    }
    pthread_mutex_lock(&g.lock);
    own_fd_close(&g.client);
    g.serving = 0;
    pthread_cond_broadcast(&g.changed);
    pthread_mutex_unlock(&g.lock);
}

static void *worker_main(void *arg) {
    (void)arg;
    for (;;) {
        struct pollfd p[2] = {{g.wake[0].fd, POLLIN, 0}, {g.listen.fd, POLLIN, 0}};
        int n = g.listen.fd >= 0 ? 2 : 1;
        if (poll(p, (nfds_t)n, -1) < 0 && errno != EINTR) break;
        if (!worker_may_go_on()) break;
        /* Anything on the wake pipe (the exit hook's byte, its write end
         * gone, its number closed) ends the thread, except the byte of a
         * failed exec, which put a new listening socket on the number. */
        if (p[0].revents) {
            char byte = 0;
            if (!(p[0].revents & POLLIN) || read(g.wake[0].fd, &byte, 1) != 1 || byte != 'r') break;
            continue;
        }
        if (n < 2 || !p[1].revents) continue;
        /* The program may close descriptors it does not know about and
         * reuse the number: accept only on our own socket. */
        if (!own_fd_is_ours(&g.listen) || (p[1].revents & (POLLERR | POLLHUP | POLLNVAL))) {
            g.listen.fd = -1;
            continue;
        }
        serve_next_client();
    }
    pthread_mutex_lock(&g.lock);
    g.worker_done = 1;
    pthread_cond_broadcast(&g.changed);
    pthread_mutex_unlock(&g.lock);
    return NULL;
}

static int start_worker(void) {
    int wake[2];
    if (pipe2(wake, O_CLOEXEC) != 0) return -1;
    own_fd_take(&g.wake[0], fd_above_stdio(wake[0]));
    own_fd_take(&g.wake[1], fd_above_stdio(wake[1]));
    if (g.wake[0].fd >= 0 && g.wake[1].fd >= 0 &&
        start_thread(&g.worker, worker_main, NULL, WORKER_STACK) == 0)
        return 0;
    own_fd_close(&g.wake[0]);
    own_fd_close(&g.wake[1]);
    return -1;
}

/* Ends the helper thread before the exit job: no new client is served, the
 * connection of one being served is shut down (a client that never reads
 * cannot hold up the exit), and the thread is woken through its pipe if
 * that is still ours.  A thread that can no longer be woken is parked on
 * descriptors it no longer has and touches nothing when it wakes. */
static void stop_worker(void) {
    pthread_mutex_lock(&g.lock);
    g.exiting = 1;
    if (own_fd_is_ours(&g.client)) shutdown(g.client.fd, SHUT_RDWR);
    pthread_mutex_unlock(&g.lock);
    if (!g.worker_running) return;
    int woken = own_fd_is_ours(&g.wake[1]) && write(g.wake[1].fd, "x", 1) == 1;
    pthread_mutex_lock(&g.lock);
    while (!g.worker_done && (g.serving || woken)) pthread_cond_wait(&g.changed, &g.lock);
    int done = g.worker_done;
    pthread_mutex_unlock(&g.lock);
    if (done) pthread_join(g.worker, NULL);
    g.worker_running = 0;
}

/* ---- the exit job, run on the exiting thread ---- */

static void send_exit_listing(int out, void *arg) {
    (void)arg;
    send_listing(out, 0, g.detail);
    if (g.detail == 1) {
        if (!g.tracking) send_objects_table(out);
        send_helper_note(out);
    }
}

static void exit_dump(void) { grebe_dump_all_memstats_to_file(g.dump, 0, 0, g.dump_app, 0); }

static void run_exit_job(void) {
    if (g.report) {
        int out = own_stderr(), opened = -1;
        if (g.output[0]) {
            const char *why;
            opened = out = outfile_open(g.output, OUTFILE_TRUNCATE, &why);
            if (out < 0) {
                char line[PATH_MAX + 64];
                snprintf(line, sizeof line, "grebe run: cannot write %s: %s\n", g.output, why);
                say(line);
            }
        }
        struct relay r = {.strip_nul = 1};
        if (out >= 0 && run_with_relay(out, &r, send_exit_listing, NULL) != 0) {
            static const char kNoRelay[] = "grebe run: no listing at exit: cannot start a thread\n";
            say(kNoRelay);
        }
        if (opened >= 0) close(opened);
    }
    if (g.dump[0]) with_stdout_on(own_stderr(), exit_dump, "the dump files are");
}

/* The files of a process other than the first: FILE.PID beside FILE, and
 * dump files under the application name APP.PID, so that they take
 * nothing of the first process's. */
static void output_of_other(void) {
    snprintf(g.dump_app, sizeof g.dump_app, "%s.%d", g.app, (int)getpid());
    if (!g.output[0]) return;
    size_t len = strlen(g.output);
    int n = snprintf(g.output + len, sizeof g.output - len, ".%d", (int)getpid());
    if (n < 0 || (size_t)n >= sizeof g.output - len) g.output[0] = '\0';
}

static void exit_report(void);

/* A forked child goes on as a process of its own: a worker, a daemon, the
 * child of a shell before its exec.  The parent keeps its socket and
 * threads; only what is still ours is closed (the numbers may be the
 * program's now), and the child gets a socket and a helper thread of its
 * own.  glibc has reset its loader, malloc and stdio locks when fork
 * handlers run, so a thread can be started here. */
static void in_forked_child(void) {
    own_fd_close(&g.listen);
    own_fd_close(&g.wake[0]);
    own_fd_close(&g.wake[1]);
    own_fd_close(&g.client);
    /* The parent's helper thread may have held these at the fork. */
    pthread_mutex_init(&g.lock, NULL);
    pthread_cond_init(&g.changed, NULL);
    g.exiting = g.serving = g.worker_done = 0;
    g.worker_running = g.worker_started = 0;
    g.sockpath[0] = '\0';
    g.owner = getpid();
    /* Only a child that is to report keeps the standard error it started
     * with, and writes its listing to a file of its own. */
    g.report = g.report_children;
    if (!g.children_listing) {
        own_fd_close(&g.err);
        g.dump[0] = '\0';
    } else if (g.first) {
        output_of_other();
    } else {
        /* FILE.PARENT of the parent becomes FILE.CHILD. */
        char *dot = strrchr(g.output, '.');
        if (dot) *dot = '\0';
        output_of_other();
    }
    g.first = 0;
    if (g.sockdir[0]) open_socket(g.sockdir);
    if (g.listen.fd >= 0) g.worker_running = g.worker_started = start_worker() == 0;
    if (!g.worker_running && g.listen.fd >= 0) {
        own_fd_close(&g.listen);
        unlink(g.sockpath);
        g.sockpath[0] = '\0';
    }
    /* A child with nothing to do at a signal keeps the default action (and
     * starts no thread: with --no-live a child stays single-threaded, as a
     * child that enters a new user namespace must be). */
    if (g.sockpath[0] || g.report || g.dump[0]) grebe_run_signals_forked();
}

/* ---- the socket around exec and _exit (see ends.c) ---- */

/* Before the process replaces its program or ends without exit(): its
 * socket file goes, since nothing of ours runs afterwards.  A program that
 * exec starts with the helper opens the socket again under the same name. */
void helper_socket_leaving(void) {
    if (g.sockpath[0] && getpid() == g.owner) unlink(g.sockpath);
}

/* After an exec that failed: the process goes on with a socket again.  A
 * new listening socket takes the old one's number and the helper thread is
 * told to look again. */
void helper_socket_back(void) {
    if (!g.sockpath[0] || getpid() != g.owner || !g.worker_running) return;
    int old = g.listen.fd;
    struct own_fd keep_wake = g.wake[1];
    char dir[sizeof g.sockdir];
    snprintf(dir, sizeof dir, "%s", g.sockdir);
    struct own_fd prev = g.listen;
    g.listen.fd = -1;
    open_socket(dir);
    if (g.listen.fd >= 0 && old >= 0 && own_fd_same_file(&prev) &&
        dup3(g.listen.fd, old, O_CLOEXEC) == old) {
        close(g.listen.fd);
        own_fd_take(&g.listen, old);
    }
    if (own_fd_is_ours(&keep_wake)) {
        ssize_t n = write(keep_wake.fd, "r", 1);
        (void)n;
    }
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

/* Whether this process is the first of the tree: the program grebe run
 * started, under that program or one it replaced itself with by exec. */
static int first_of_tree(void) {
    const char *first = getenv(GREBE_RUN_ENV_FIRST);
    if (!first) return 1;
    char *end;
    long pid = strtol(first, &end, 10);
    return *end || pid == (long)getpid();
}

__attribute__((constructor)) static void grebe_run_start(void) {
    char value[16];

    g.owner = getpid();
    g.owner_uid = geteuid();
    g.first = first_of_tree();
    /* Set by grebe run; a service that preloads the helper by itself
     * without it keeps the helper's variables to itself. */
    g.follow = env_is(GREBE_RUN_ENV_FOLLOW, "1");
    g.children_listing = env_is(GREBE_RUN_ENV_CHILDREN, "listing");
    copy_env(GREBE_RUN_ENV_REPORT, value, sizeof value);
    g.report_children = g.children_listing;
    g.report = g.first ? strcmp(value, "none") != 0 : g.report_children;
    g.detail = env_is(GREBE_RUN_ENV_SUMMARY, "1") ? 0 : 1;
    copy_env(GREBE_RUN_ENV_OUTPUT, g.output, sizeof g.output);
    copy_env(GREBE_RUN_ENV_DUMP, g.dump, sizeof g.dump);
    copy_env(GREBE_RUN_ENV_APP, g.app, sizeof g.app);
    copy_env(GREBE_RUN_ENV_SOCKDIR, g.sockdir, sizeof g.sockdir);
    if (!g.app[0]) {
        extern char *__progname;
        snprintf(g.app, sizeof g.app, "%s", __progname);
    }
    snprintf(g.dump_app, sizeof g.dump_app, "%s", g.app);
    if (!g.first) {
        output_of_other();
        if (!g.children_listing) g.dump[0] = '\0';
    }

    /* A failed allocation of the program returns NULL, as it would without
     * libgrebe, unless the user asked for the service policy of ending the
     * process. */
    if (!env_is(GREBE_RUN_ENV_ALLOC_ABORT, "1")) grebe_int_ignore_alloc_abort(1);

    if (!g.follow) {
        /* Only the first program: what it starts runs without us. */
        restore_preload();
        if (env_is(GREBE_RUN_ENV_UNSET_PCMON, "1")) unsetenv("PCMON_ENABLE");
        if (env_is(GREBE_RUN_ENV_UNSET_BACKEND, "1")) unsetenv("GREBE_BACKEND");
        unsetenv(GREBE_RUN_ENV_REPORT);
        unsetenv(GREBE_RUN_ENV_SUMMARY);
        unsetenv(GREBE_RUN_ENV_OUTPUT);
        unsetenv(GREBE_RUN_ENV_DUMP);
        unsetenv(GREBE_RUN_ENV_SOCKDIR);
        unsetenv(GREBE_RUN_ENV_PRELOAD_SKIP);
        unsetenv(GREBE_RUN_ENV_UNSET_PCMON);
        unsetenv(GREBE_RUN_ENV_UNSET_BACKEND);
        unsetenv(GREBE_RUN_ENV_FIRST);
        unsetenv(GREBE_RUN_ENV_FOLLOW);
        unsetenv(GREBE_RUN_ENV_CHILDREN);
        unsetenv(GREBE_RUN_ENV_ALLOC_ABORT);
    }
    unsetenv(GREBE_RUN_ENV_APP);

    /* libgrebe's start-up builds the private registry only on the tracking
     * backend.  Attribution by caller address normally begins with the
     * first library registration; a program that never registers gets it
     * from here, without a handle of ours in the listing. */
    g.tracking = lib_init_done != 0;
    if (g.tracking && !lib_all_libs_loaded) grebe_setup_non_grebe_user_info(0);

    pthread_atfork(NULL, NULL, in_forked_child);
    /* The listing at exit and the messages go to the standard error the
     * program started with, not to whatever it has on descriptor 2 then. */
    if (g.report || g.dump[0] || g.children_listing)
        own_fd_take(&g.err, fcntl(2, F_DUPFD_CLOEXEC, 3));
    if (g.sockdir[0]) open_socket(g.sockdir);
    /* Without live statistics no thread is started: the exit job runs on
     * the exiting thread. */
    if (g.listen.fd >= 0) g.worker_running = g.worker_started = start_worker() == 0;
    if (!g.worker_running && g.listen.fd >= 0) {
        own_fd_close(&g.listen);
        unlink(g.sockpath);
        g.sockpath[0] = '\0';
    }
    /* Also for the socket alone: a process ended by one of the signals
     * takes its socket file with it. */
    if (g.report || g.dump[0] || helper_timeline_running() || g.sockpath[0] ||
        g.children_listing)
        grebe_run_signals_start(exit_report);
}

/* The listing and the dump files at the end of the process: run by the
 * exit hook below, or by the signal thread when one of the signals that
 * signals.c watches ends the program. */
static void exit_report(void) {
    /* A write of ours into a pipe whose reader is gone (the wake pipe whose
     * read end the program closed, a standard error nobody reads) must not
     * end the program by SIGPIPE: it is blocked here and taken off again. */
    sigset_t pipe_only, old, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    int was_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
    helper_timeline_final(); /* the last sample, also when a signal ends the program */
    if (g.sockpath[0]) unlink(g.sockpath); /* no new clients from here on */
    stop_worker();
    own_fd_close(&g.listen);
    own_fd_close(&g.wake[0]);
    own_fd_close(&g.wake[1]);
    run_exit_job();
    own_fd_close(&g.err);
    drop_own_sigpipe(was_pending);
    pthread_sigmask(SIG_SETMASK, &old, NULL);
}

__attribute__((destructor)) static void grebe_run_at_exit(void) {
    if (getpid() != g.owner) return; /* a vfork child's exit */
    grebe_run_signals_enter_exit(); /* a signal's report ends the process itself */
    exit_report();
}

/* Lets a test or a debugger see that the helper is loaded. */
HELPER_API const char grebe_run_helper_version[] = "1";
