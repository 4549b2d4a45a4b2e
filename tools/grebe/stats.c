/* grebe stats [PID [--uuid N] [--summary] [--debug]]: live statistics of a
 * program started with `grebe run`.
 *
 * The helper in that program listens on "<dir>/<pid>.sock" (see
 * tools/shared/protocol.h).  With a PID, one request is sent and the
 * answer printed as text; without one, every socket in the directory is
 * asked who it is, and the programs that answer are listed. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <grebe/types.h>

#include "protocol.h"
#include "cli.h"
#include "commands.h"
#include "live.h"

/* How long the list of programs waits for them, in all. */
#define LIST_SECONDS 3

struct stats_options {
    long pid; /* 0: list the reachable programs */
    uint32_t libid;
    int summary;
    int debug;
    int raw;
    int timeout;
    int have_timeout;
    long long deadline; /* of the request under way, in ms */
    int format; /* enum live_format */
    char dir[GREBE_RUN_SOCKDIR_MAX + 8];
};

void grebe_stats_usage(FILE *out) {
    fputs("Usage: grebe stats [options] PID [--uuid N] [--summary] [--debug]\n"
          "       grebe stats [options] PID --format csv|json|openmetrics [--uuid N]\n"
          "       grebe stats [options]\n"
          "\n"
          "Shows the heap statistics of a running program that was started with\n"
          "'grebe run': the table of every handle and the grand total, as the\n"
          "listing at exit shows them.  Without a PID, lists the programs started\n"
          "by you with 'grebe run' that can be reached, every process of their trees\n"
          "(forked children, daemons, programs they started) with its parent (PPID).\n"
          "\n"
          "Options:\n"
          "  --uuid N          only the library registered under identifier N (the\n"
          "                    \"Non grebe users\" handle, 0, is part of every listing)\n"
          "  --summary         one summary line per handle instead of full tables\n"
          "  --debug           add the diagnostic section (library trees, counters,\n"
          "                    memory types in use)\n"
          "  --format text     the tables, as above (default)\n"
          "  --format csv      one row per memory type that has ever held a block:\n"
          "                    registry (private or shared), libid, handle,\n"
          "                    type_index, type, live_blocks, peak_blocks, live_bytes,\n"
          "                    peak_bytes, after a header line\n"
          "  --format json     one object: pid, program, backend, total_bytes,\n"
          "                    hwm_bytes (the process heap's live bytes and their\n"
          "                    high-water mark) and \"types\", the rows of the CSV\n"
          "  --format openmetrics\n"
          "                    the same as metric families for a scraper (see\n"
          "                    'grebe export --help'); labels pid, program, registry,\n"
          "                    libid, handle, type_index, type\n"
          "                    In these formats the types of \"Non grebe users\" carry\n"
          "                    the whole mapping name, not the table's cut name;\n"
          "                    names that are not UTF-8 have U+FFFD for each bad byte\n"
          "                    (JSON, OpenMetrics) and CSV keeps their bytes.  On the\n"
          "                    traceback backend the process heap's rows are the\n"
          "                    traceback library's call sites added up per object\n"
          "                    (\"Non grebe users\", type: the object's file), without\n"
          "                    type index, peaks or high-water mark (empty in CSV,\n"
          "                    null in JSON, left out of the metrics)\n"
          "  --raw             the answer as the program sends it: the NUL byte that\n"
          "                    follows every line and control characters are kept\n"
          "                    (otherwise control characters are shown as '?')\n"
          "  --timeout SEC     give up when the program has not sent its whole answer\n"
          "                    within SEC seconds (default 10); the list of programs\n"
          "                    asks them all at once and waits at most 3 seconds in\n"
          "                    all unless SEC is given\n"
          "  --socket-dir DIR  where the sockets are (default $GREBE_SOCKET_DIR, else\n"
          "                    /tmp/grebe-UID)\n"
          "  -h, --help        this text\n"
          "  --version         the version, and the backend of this process\n"
          "\n"
          "Only the user who started a program can read its statistics: the socket\n"
          "directory must be yours and closed to others, and a program that\n"
          "answers must run as you.  Programs running on the traceback backend\n"
          "answer with the traceback library's report.  An answer longer than\n"
          "64 MiB is cut off; a stopped program is reported as stopped.\n"
          "\n"
          "Exit status: 0 printed, 1 the program could not be reached or refused,\n"
          "2 wrong usage.\n",
          out);
}

static int usage_error(const char *fmt, const char *arg) {
    return grebe_tool_usage_error("stats", grebe_stats_usage, fmt, arg);
}

static long long now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Waits until `fd` is ready for `events` or the deadline passes.  Returns
 * 1 when ready, 0 with errno ETIMEDOUT at the deadline, -1 on an error. */
static int wait_until(int fd, short events, long long deadline) {
    for (;;) {
        long long left = deadline - now_ms();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return 0;
        }
        struct pollfd p = {fd, events, 0};
        int n = poll(&p, 1, left > INT_MAX ? INT_MAX : (int)left);
        if (n > 0) return 1;
        if (n < 0 && errno != EINTR) return -1;
    }
}

/* Connects to the helper of `pid` without waiting past opt->deadline; the
 * socket stays non-blocking, and every later wait is bounded by the same
 * deadline.  Returns the socket, or -1 with errno (EPERM: the process
 * listening there runs as another user; ETIMEDOUT: the deadline). */
static int connect_to(const struct stats_options *opt, long pid) {
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    int n = snprintf(addr.sun_path, sizeof addr.sun_path, "%s/%ld.sock", opt->dir, pid);
    if (n < 0 || (size_t)n >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    /* A listener whose queue is full answers EAGAIN at once: it is tried
     * again until the deadline. */
    while (connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
        int err = errno;
        if (err == EINTR) continue;
        if (err == EINPROGRESS) {
            int ready = wait_until(fd, POLLOUT, opt->deadline), so_error = 0;
            socklen_t len = sizeof so_error;
            if (ready != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0 || so_error) {
                err = ready != 1 ? errno : so_error ? so_error : errno;
                close(fd);
                errno = err;
                return -1;
            }
            break;
        }
        if (err == EAGAIN && now_ms() < opt->deadline) {
            struct timespec pause = {0, 20 * 1000 * 1000};
            nanosleep(&pause, NULL);
            continue;
        }
        close(fd);
        errno = err == EAGAIN ? ETIMEDOUT : err;
        return -1;
    }
    /* Whoever answers must be one of our own programs: what it sends is
     * printed on our terminal. */
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred ||
        cred.uid != geteuid()) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

static int send_request(int fd, uint32_t op, uint32_t libid, int detail, uint32_t flags,
                        long long deadline) {
    grebe_run_req q = {GREBE_RUN_REQ_MAGIC, GREBE_RUN_PROTO_VERSION, op, flags, libid, detail};
    const char *p = (const char *)&q;
    size_t left = sizeof q;
    while (left) {
        ssize_t n = send(fd, p, left, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (wait_until(fd, POLLOUT, deadline) != 1) return -1;
            continue;
        }
        if (n <= 0) return -1;
        p += n;
        left -= (size_t)n;
    }
    return 0;
}

/* One read before the deadline: the bytes read, 0 at the end of the
 * answer, -1 with errno (ETIMEDOUT at the deadline). */
static ssize_t recv_before(int fd, void *buf, size_t size, long long deadline) {
    for (;;) {
        ssize_t n = recv(fd, buf, size, 0);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (wait_until(fd, POLLIN, deadline) != 1) return -1;
    }
}

/* Reads the answer header.  Returns its status, or -1 when the helper
 * closed the connection without answering (it refuses other users), or -2
 * on a read error or at the deadline (errno set). */
static int read_answer(int fd, long long deadline) {
    grebe_run_ans a;
    size_t got = 0;
    while (got < sizeof a) {
        ssize_t n = recv_before(fd, (char *)&a + got, sizeof a - got, deadline);
        /* A helper that refuses closes without reading the request, which
         * resets the connection. */
        if (n == 0 || (n < 0 && got == 0 && errno == ECONNRESET)) return -1;
        if (n < 0) return -2;
        got += (size_t)n;
    }
    if (a.magic != GREBE_RUN_ANS_MAGIC) {
        errno = EPROTO;
        return -2;
    }
    return a.status;
}

/* A byte of an answer as printed: control characters other than the line
 * end are shown as '?', so that text from the program's memory (type and
 * library names) cannot drive the terminal. */
static int shown_byte(unsigned char c) { return (c < 0x20 && c != '\n') || c == 0x7F ? '?' : c; }

/* Copies the rest of the answer to `out`, without the NUL bytes and with
 * control characters replaced unless raw, up to LIVE_ANSWER_MAX bytes and
 * the deadline.  Returns 0 at the end of the answer, -1 on a read error or
 * at the deadline (errno set), -2 when the answer is too long. */
static int copy_text(int fd, FILE *out, int raw, long long deadline) {
    char buf[4096];
    size_t total = 0;
    for (;;) {
        ssize_t n = recv_before(fd, buf, sizeof buf, deadline);
        if (n < 0) return -1;
        if (n == 0) return 0;
        if ((total += (size_t)n) > LIVE_ANSWER_MAX) return -2;
        for (ssize_t i = 0; i < n; i++) {
            if (raw)
                putc(buf[i], out);
            else if (buf[i] != '\0')
                putc(shown_byte((unsigned char)buf[i]), out);
        }
    }
}

static void explain_connect_error(const struct stats_options *opt, long pid, int err) {
    if (err == ENOENT)
        grebe_tool_error("no program with PID %ld is reachable (no socket %s/%ld.sock); "
                         "was it started with grebe run?",
                         pid, opt->dir, pid);
    else if (err == ECONNREFUSED)
        grebe_tool_error("PID %ld no longer serves statistics (it has exited or "
                         "replaced its program)",
                         pid);
    else if (err == EPERM)
        grebe_tool_error("PID %ld: the process that answers on %s/%ld.sock runs as another "
                         "user; nothing is read from it",
                         pid, opt->dir, pid);
    else if (err == EACCES)
        grebe_tool_error("PID %ld: %s (only the user who started it may connect)", pid,
                         strerror(err));
    else if (err == ETIMEDOUT && live_pid_stopped(pid))
        grebe_tool_error("PID %ld: %s", pid, LIVE_STOPPED_TEXT);
    else if (err == ETIMEDOUT)
        grebe_tool_error("PID %ld: no answer within %d seconds", pid, opt->timeout);
    else
        grebe_tool_error("PID %ld: %s", pid, strerror(err));
}

/* The socket directory must be one that `grebe run` would use: ours, not a
 * link, closed to others.  Anybody else could have put a socket there that
 * answers in the name of any PID.  Returns 0, or -1 after the message. */
static int check_socket_dir(const struct stats_options *opt) {
    const char *why;
    if (grebe_run_private_dir(opt->dir, 0, &why) == 0) return 0;
    grebe_tool_error("stats: socket directory %s: %s; not used", opt->dir, why);
    return -1;
}

static int show_stats(const struct stats_options *opt) {
    struct stat st;
    if (lstat(opt->dir, &st) != 0 && errno == ENOENT) {
        explain_connect_error(opt, opt->pid, ENOENT);
        return GREBE_EXIT_FAILURE;
    }
    if (check_socket_dir(opt) != 0) return GREBE_EXIT_FAILURE;
    if (live_pid_stopped(opt->pid) == 1) {
        grebe_tool_error("stats: PID %ld: %s", opt->pid, LIVE_STOPPED_TEXT);
        return GREBE_EXIT_FAILURE;
    }
    int fd = connect_to(opt, opt->pid);
    if (fd < 0) {
        explain_connect_error(opt, opt->pid, errno);
        return GREBE_EXIT_FAILURE;
    }
    uint32_t flags = opt->debug ? GREBE_RUN_FLAG_DEBUG : 0;
    int sent = send_request(fd, GREBE_RUN_OP_STATS, opt->libid, opt->summary ? 0 : 1, flags,
                            opt->deadline);
    /* A helper that refuses may close before the request is even sent. */
    int status = sent == 0                                   ? read_answer(fd, opt->deadline)
                 : (errno == EPIPE || errno == ECONNRESET) ? -1
                                                           : -3;
    if (status == -3) {
        grebe_tool_error("stats: PID %ld: cannot send the request: %s", opt->pid,
                         strerror(errno));
        close(fd);
        return GREBE_EXIT_FAILURE;
    }
    if (status == -1) {
        grebe_tool_error("stats: PID %ld refused the connection (it belongs to another user?)",
                         opt->pid);
        close(fd);
        return GREBE_EXIT_FAILURE;
    }
    if (status == -2) {
        if (errno == ETIMEDOUT)
            explain_connect_error(opt, opt->pid, ETIMEDOUT);
        else
            grebe_tool_error("PID %ld: no answer: %s", opt->pid, strerror(errno));
        close(fd);
        return GREBE_EXIT_FAILURE;
    }
    if (status != GREBE_RUN_OK) {
        fprintf(stderr, "grebe stats: PID %ld: ", opt->pid);
        copy_text(fd, stderr, 0, opt->deadline);
        close(fd);
        return GREBE_EXIT_FAILURE;
    }
    int rc = copy_text(fd, stdout, opt->raw, opt->deadline);
    int err = errno;
    close(fd);
    if (rc != 0) {
        fflush(stdout);
        if (rc == -2)
            grebe_tool_error("stats: PID %ld: the answer is too long (more than %u MiB); the rest "
                             "is not read",
                             opt->pid, LIVE_ANSWER_MAX >> 20);
        else if (err == ETIMEDOUT)
            grebe_tool_error("stats: PID %ld: the answer was not complete within %d seconds; the "
                             "rest is not read",
                             opt->pid, opt->timeout);
        else
            grebe_tool_error("stats: PID %ld: the answer broke off: %s", opt->pid, strerror(err));
        return GREBE_EXIT_FAILURE;
    }
    return GREBE_EXIT_OK;
}

/* One program of the listing while it is asked. */
struct program_entry {
    long pid;
    int fd;     /* -1 once done */
    int state;  /* ASK_* */
    size_t got; /* bytes of `buf` */
    char buf[sizeof(grebe_run_ans) + 320];
};

enum { ASK_WAITING, ASK_ANSWERED, ASK_REFUSED, ASK_SILENT, ASK_STOPPED, ASK_QUEUE_FULL };

/* Compares instead of subtracting, since the difference of two longs need not fit the int that
   qsort expects. For 300 and 1200 this gives 0 - 1 = -1, so 300 is listed first. */
static int by_pid(const void *a, const void *b) {
    long x = ((const struct program_entry *)a)->pid, y = ((const struct program_entry *)b)->pid;
    return (x > y) - (x < y);
}

/* Reads what a program sent; its answer ends when it closes the
 * connection or the buffer is full. */
static void take_answer(struct program_entry *p) {
    for (;;) {
        ssize_t n = recv(p->fd, p->buf + p->got, sizeof p->buf - 1 - p->got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n > 0) p->got += (size_t)n;
        if (n > 0 && p->got < sizeof p->buf - 1) continue;
        grebe_run_ans a = {0, -1};
        if (p->got >= sizeof a) memcpy(&a, p->buf, sizeof a);
        p->state = p->got > sizeof a && a.magic == GREBE_RUN_ANS_MAGIC && a.status == GREBE_RUN_OK
                       ? ASK_ANSWERED
                       : ASK_REFUSED;
        p->buf[p->got] = '\0';
        close(p->fd);
        p->fd = -1;
        return;
    }
}

/* Connects to one program and sends it the request, without waiting: a
 * program whose queue of connections is full (other clients at the same
 * moment) is left ASK_QUEUE_FULL, to be tried again, so that the others
 * do not wait behind it. */
static void start_asking(const struct stats_options *opt, struct program_entry *p) {
    struct stats_options at_once = *opt;
    at_once.deadline = now_ms();
    int fd = connect_to(&at_once, p->pid);
    if (fd < 0) {
        p->state = errno == ETIMEDOUT ? ASK_QUEUE_FULL : ASK_REFUSED;
        return;
    }
    /* The request is small: it fits the new socket's buffer. */
    if (send_request(fd, GREBE_RUN_OP_INFO, 0, 1, 0, opt->deadline) != 0) {
        close(fd);
        p->state = ASK_REFUSED;
        return;
    }
    p->fd = fd;
    p->state = ASK_WAITING;
}

/* How often a program with a full queue is tried again, in ms. */
#define QUEUE_RETRY_MS 20

/* Asks every program at once who it is, all within one deadline: a
 * program that is stopped or does not answer costs no more than that. */
static void ask_all(const struct stats_options *opt, struct program_entry *p, size_t count) {
    struct pollfd *polls = calloc(count, sizeof *polls);
    size_t *which = calloc(count, sizeof *which);
    /* One descriptor per program at once: as many as the hard limit
     * allows. */
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    for (size_t i = 0; i < count; i++) {
        p[i].fd = -1;
        p[i].got = 0;
        p[i].state = ASK_REFUSED;
        if (live_pid_stopped(p[i].pid) == 1) {
            p[i].state = ASK_STOPPED;
            continue;
        }
        start_asking(opt, &p[i]);
    }
    for (;;) {
        size_t n = 0, queued = 0;
        for (size_t i = 0; i < count && polls && which; i++) {
            queued += p[i].state == ASK_QUEUE_FULL;
            if (p[i].fd < 0) continue;
            polls[n] = (struct pollfd){p[i].fd, POLLIN, 0};
            which[n++] = i;
        }
        long long left = opt->deadline - now_ms();
        if ((n == 0 && queued == 0) || left <= 0) break;
        if (queued && left > QUEUE_RETRY_MS) left = QUEUE_RETRY_MS;
        int ready = poll(polls, n, left > INT_MAX ? INT_MAX : (int)left);
        if (ready < 0 && errno != EINTR) break;
        for (size_t k = 0; ready > 0 && k < n; k++)
            if (polls[k].revents) take_answer(&p[which[k]]);
        for (size_t i = 0; queued && i < count; i++)
            if (p[i].state == ASK_QUEUE_FULL) start_asking(opt, &p[i]);
    }
    for (size_t i = 0; i < count; i++) {
        if (p[i].fd < 0 && p[i].state != ASK_QUEUE_FULL) continue;
        if (p[i].fd >= 0) close(p[i].fd);
        p[i].fd = -1;
        p[i].state = live_pid_stopped(p[i].pid) ? ASK_STOPPED : ASK_SILENT;
    }
    free(polls);
    free(which);
}

/* The parent of `pid` as the system has it now (field 4 of
 * /proc/PID/stat, after the name in parentheses), or 0 when unknown.  A
 * daemon's parent is whoever took it over (1, or a subreaper). */
static long parent_of(long pid) {
    char path[64], buf[512];
    snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE *f = fopen(path, "re");
    if (!f) return 0;
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    char *close_paren = strrchr(buf, ')');
    long ppid = 0;
    if (!close_paren || sscanf(close_paren + 1, " %*c %ld", &ppid) != 1) return 0;
    return ppid;
}

static int list_programs(struct stats_options *opt) {
    DIR *d = opendir(opt->dir);
    if (!d) {
        if (errno == ENOENT) {
            printf("No programs started with grebe run (%s does not exist).\n", opt->dir);
            return GREBE_EXIT_OK;
        }
        grebe_tool_error("stats: %s: %s", opt->dir, strerror(errno));
        return GREBE_EXIT_FAILURE;
    }
    if (check_socket_dir(opt) != 0) {
        closedir(d);
        return GREBE_EXIT_FAILURE;
    }
    struct program_entry *entries = NULL;
    size_t count = 0, cap = 0;
    struct dirent *e;
    while ((e = readdir(d))) {
        char *end;
        errno = 0;
        long pid = strtol(e->d_name, &end, 10);
        if (errno || pid <= 0 || end == e->d_name || strcmp(end, ".sock") != 0) continue;
        if (count == cap) {
            size_t ncap = cap ? cap * 2 : 16;
            struct program_entry *n = realloc(entries, ncap * sizeof *n);
            if (!n) break;
            entries = n;
            cap = ncap;
        }
        entries[count++].pid = pid;
    }
    /* Left-over sockets are removed through the directory as opened, and
     * only when that directory is ours and closed to others (whatever its
     * name points to by then): nobody else can put or swap an entry in it
     * between the check of an entry and its removal.  Our own processes
     * can, which is no harm done to anybody else; a new program that gets
     * a dead program's PID and binds its socket in that instant loses it. */
    struct stat dst;
    int dfd = fstat(dirfd(d), &dst) == 0 && S_ISDIR(dst.st_mode) && dst.st_uid == geteuid() &&
                      !(dst.st_mode & 077)
                  ? dirfd(d)
                  : -1;
    /* The whole listing within a few seconds, however many programs are
     * silent or stopped. */
    opt->deadline = now_ms() + (opt->have_timeout ? opt->timeout : LIST_SECONDS) * 1000LL;
    if (count) ask_all(opt, entries, count);
    size_t kept = 0;
    for (size_t i = 0; i < count; i++) {
        if (entries[i].state != ASK_REFUSED) {
            entries[kept++] = entries[i];
            continue;
        }
        /* A socket whose process is gone is left over from a crash; in our
         * own private directory it is safe to remove when it is a socket
         * of ours (a FIFO or a file of that name is not ours to delete). */
        if (dfd >= 0 && kill((pid_t)entries[i].pid, 0) != 0 && errno == ESRCH) {
            char name[32];
            struct stat st;
            snprintf(name, sizeof name, "%ld.sock", entries[i].pid);
            if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
                st.st_uid == geteuid())
                unlinkat(dfd, name, 0);
        }
    }
    closedir(d);
    count = kept;
    if (count == 0) {
        printf("No reachable programs started with grebe run in %s.\n", opt->dir);
        free(entries);
        return GREBE_EXIT_OK;
    }
    qsort(entries, count, sizeof *entries, by_pid);
    printf("%-8s %-8s %-10s %s\n", "PID", "PPID", "BACKEND", "PROGRAM");
    for (size_t i = 0; i < count; i++) {
        char parent[24] = "-";
        long ppid = parent_of(entries[i].pid);
        if (ppid > 0) snprintf(parent, sizeof parent, "%ld", ppid);
        if (entries[i].state == ASK_STOPPED || entries[i].state == ASK_SILENT) {
            printf("%-8ld %-8s %-10s %s\n", entries[i].pid, parent, "?",
                   entries[i].state == ASK_STOPPED ? "(stopped: cannot answer until it is continued)"
                                                   : "(no answer in time)");
            continue;
        }
        /* "<pid>\t<backend>\t<program>\n" after the answer header */
        char *line = entries[i].buf + sizeof(grebe_run_ans);
        char *backend = strchr(line, '\t');
        char *program = backend ? strchr(backend + 1, '\t') : NULL;
        if (!program) continue;
        *backend++ = '\0';
        *program++ = '\0';
        program[strcspn(program, "\n")] = '\0';
        for (char *c = backend; *c; c++) *c = (char)shown_byte((unsigned char)*c);
        for (char *c = program; *c; c++) *c = (char)shown_byte((unsigned char)*c);
        printf("%-8ld %-8s %-10s %s\n", entries[i].pid, parent, backend, program);
    }
    free(entries);
    return GREBE_EXIT_OK;
}

int grebe_stats_main(int argc, char **argv) {
    static const struct option longopts[] = {
        {"uuid", required_argument, NULL, 'u'},  {"summary", no_argument, NULL, 's'},
        {"debug", no_argument, NULL, 'd'},       {"raw", no_argument, NULL, 'r'},
        {"timeout", required_argument, NULL, 't'}, {"socket-dir", required_argument, NULL, 'S'},
        {"help", no_argument, NULL, 'h'},        {"format", required_argument, NULL, 'f'},
        {"version", no_argument, NULL, 'V'},
        {NULL, 0, NULL, 0}};
    struct stats_options opt = {.timeout = 10};
    const char *socket_dir = NULL;
    int have_uuid = 0;
    unsigned long v;

    opterr = 0;
    optind = 1;
    int c;
    char refused[3];
    while ((c = getopt_long(argc, argv, ":h", longopts, NULL)) != -1) {
        switch (c) {
        case 'u':
            if (grebe_tool_parse_number(optarg, GREBE_MAX_LIBID - 1, &v) != 0)
                return usage_error("--uuid needs a library identifier from 0 to 2596, not '%s'",
                                   optarg);
            opt.libid = (uint32_t)v;
            have_uuid = 1;
            break;
        case 's': opt.summary = 1; break;
        case 'd': opt.debug = 1; break;
        case 'r': opt.raw = 1; break;
        case 't':
            if (grebe_tool_parse_number(optarg, 3600, &v) != 0 || v == 0)
                return usage_error("--timeout needs seconds from 1 to 3600, not '%s'", optarg);
            opt.timeout = (int)v;
            opt.have_timeout = 1;
            break;
        case 'S': socket_dir = optarg; break;
        case 'f':
            if ((opt.format = live_parse_format(optarg)) < 0)
                return usage_error("--format must be text, csv, json or openmetrics, not '%s'", optarg);
            break;
        case 'h': grebe_stats_usage(stdout); return GREBE_EXIT_OK;
        case 'V': return grebe_cli_version();
        case ':': return usage_error("%s needs a value", grebe_cli_refused_option(argc, argv, longopts, refused));
        default: return usage_error("unknown option: %s", grebe_cli_refused_option(argc, argv, longopts, refused));
        }
    }
    if (argc - optind > 1) return usage_error("unexpected argument '%s'", argv[optind + 1]);
    if (argc - optind == 1) {
        if (grebe_tool_parse_number(argv[optind], INT32_MAX, &v) != 0 || v == 0)
            return usage_error("'%s' is not a process ID", argv[optind]);
        opt.pid = (long)v;
    } else if (have_uuid || opt.summary || opt.debug || opt.raw || opt.format) {
        return usage_error("%s", "--uuid, --summary, --debug, --raw and --format need a PID");
    }
    if (opt.format && (opt.summary || opt.debug || opt.raw))
        return usage_error("%s", "--summary, --debug and --raw go with the text format only");

    if (socket_dir) {
        if ((size_t)snprintf(opt.dir, sizeof opt.dir, "%s", socket_dir) > GREBE_RUN_SOCKDIR_MAX)
            return usage_error("socket directory name too long: %s", socket_dir);
    } else if (grebe_run_default_sockdir(opt.dir, sizeof opt.dir) != 0) {
        grebe_tool_error("stats: the socket directory name is too long");
        return GREBE_EXIT_FAILURE;
    }
    if (opt.format)
        return grebe_stats_print_formatted(opt.dir, opt.pid, opt.timeout, opt.format,
                                           have_uuid ? (long)opt.libid : -1);
    opt.deadline = now_ms() + opt.timeout * 1000LL;
    return opt.pid ? show_stats(&opt) : list_programs(&opt);
}
