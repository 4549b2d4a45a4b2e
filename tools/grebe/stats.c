/* grebe stats [PID [--uuid N] [--summary] [--debug]]: live statistics of a
 * program started with `grebe run`.
 *
 * The helper in that program listens on "<dir>/<pid>.sock" (see
 * tools/preload/protocol.h).  With a PID, one request is sent and the
 * answer printed as text; without one, every socket in the directory is
 * asked who it is, and the programs that answer are listed. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <grebe/types.h>

#include "../preload/protocol.h"
#include "cli.h"
#include "commands.h"
#include "live.h"

struct stats_options {
    long pid; /* 0: list the reachable programs */
    uint32_t libid;
    int summary;
    int debug;
    int raw;
    int timeout;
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
          "by you with 'grebe run' that can be reached.\n"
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
          "  --timeout SEC     give up when the program does not answer (default 10)\n"
          "  --socket-dir DIR  where the sockets are (default $GREBE_SOCKET_DIR, else\n"
          "                    /tmp/grebe-UID)\n"
          "  -h, --help        this text\n"
          "  --version         the version, and the backend of this process\n"
          "\n"
          "Only the user who started a program can read its statistics: the socket\n"
          "directory must be yours and closed to others, and a program that\n"
          "answers must run as you.  Programs running on the traceback backend\n"
          "answer with the traceback library's report.\n"
          "\n"
          "Exit status: 0 printed, 1 the program could not be reached or refused,\n"
          "2 wrong usage.\n",
          out);
}

static int usage_error(const char *fmt, const char *arg) {
    return grebe_tool_usage_error("stats", grebe_stats_usage, fmt, arg);
}

int grebe_tool_parse_number(const char *text, unsigned long max, unsigned long *out) {
    char *end;
    errno = 0;
    if (!*text || *text == '-' || *text == '+') return -1;
    unsigned long v = strtoul(text, &end, 10);
    if (errno || *end || v > max) return -1;
    *out = v;
    return 0;
}

/* Connects to the helper of `pid`.  Returns the socket, or -1 with errno
 * (EPERM: the process listening there runs as another user). */
static int connect_to(const struct stats_options *opt, long pid) {
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    int n = snprintf(addr.sun_path, sizeof addr.sun_path, "%s/%ld.sock", opt->dir, pid);
    if (n < 0 || (size_t)n >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct timeval tv = {opt->timeout, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
        int err = errno;
        close(fd);
        errno = err;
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

static int send_request(int fd, uint32_t op, uint32_t libid, int detail, uint32_t flags) {
    grebe_run_req q = {GREBE_RUN_REQ_MAGIC, GREBE_RUN_PROTO_VERSION, op, flags, libid, detail};
    const char *p = (const char *)&q;
    size_t left = sizeof q;
    while (left) {
        ssize_t n = send(fd, p, left, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        p += n;
        left -= (size_t)n;
    }
    return 0;
}

/* Reads the answer header.  Returns its status, or -1 when the helper
 * closed the connection without answering (it refuses other users), or -2
 * on a read error or timeout (errno set). */
static int read_answer(int fd) {
    grebe_run_ans a;
    size_t got = 0;
    while (got < sizeof a) {
        ssize_t n = recv(fd, (char *)&a + got, sizeof a - got, 0);
        if (n < 0 && errno == EINTR) continue;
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
 * control characters replaced unless raw.  Returns 0 at the end of the
 * answer, -1 on a read error or timeout. */
static int copy_text(int fd, FILE *out, int raw) {
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) return 0;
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
    int fd = connect_to(opt, opt->pid);
    if (fd < 0) {
        explain_connect_error(opt, opt->pid, errno);
        return GREBE_EXIT_FAILURE;
    }
    uint32_t flags = opt->debug ? GREBE_RUN_FLAG_DEBUG : 0;
    int sent = send_request(fd, GREBE_RUN_OP_STATS, opt->libid, opt->summary ? 0 : 1, flags);
    /* A helper that refuses may close before the request is even sent. */
    int status = sent == 0 ? read_answer(fd) : (errno == EPIPE || errno == ECONNRESET) ? -1 : -3;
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
        grebe_tool_error("stats: PID %ld: no answer: %s", opt->pid, strerror(errno));
        close(fd);
        return GREBE_EXIT_FAILURE;
    }
    if (status != GREBE_RUN_OK) {
        fprintf(stderr, "grebe stats: PID %ld: ", opt->pid);
        copy_text(fd, stderr, 0);
        close(fd);
        return GREBE_EXIT_FAILURE;
    }
    int rc = copy_text(fd, stdout, opt->raw);
    int err = errno;
    close(fd);
    if (rc != 0) {
        fflush(stdout);
        grebe_tool_error("stats: PID %ld: the answer broke off: %s", opt->pid, strerror(err));
        return GREBE_EXIT_FAILURE;
    }
    return GREBE_EXIT_OK;
}

struct program_entry {
    long pid;
    char line[320];
};

static int by_pid(const void *a, const void *b) {
    long x = ((const struct program_entry *)a)->pid, y = ((const struct program_entry *)b)->pid;
    return (x > y) - (x < y);
}

/* Asks one socket who it is.  Returns 0 with the answer line. */
static int ask_info(const struct stats_options *opt, long pid, char *line, size_t size) {
    int fd = connect_to(opt, pid);
    if (fd < 0) return -1;
    int rc = -1;
    if (send_request(fd, GREBE_RUN_OP_INFO, 0, 1, 0) == 0 && read_answer(fd) == GREBE_RUN_OK) {
        size_t len = 0;
        for (;;) {
            ssize_t n = recv(fd, line + len, size - 1 - len, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            len += (size_t)n;
            if (len == size - 1) break;
        }
        line[len] = '\0';
        rc = len ? 0 : -1;
    }
    close(fd);
    return rc;
}

static int list_programs(const struct stats_options *opt) {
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
        char line[320];
        if (ask_info(opt, pid, line, sizeof line) != 0) {
            /* A socket whose process is gone is left over from a crash;
             * in our own private directory it is safe to remove. */
            if (kill((pid_t)pid, 0) != 0 && errno == ESRCH) {
                char path[PATH_MAX];
                snprintf(path, sizeof path, "%s/%s", opt->dir, e->d_name);
                unlink(path);
            }
            continue;
        }
        if (count == cap) {
            size_t ncap = cap ? cap * 2 : 16;
            struct program_entry *n = realloc(entries, ncap * sizeof *n);
            if (!n) break;
            entries = n;
            cap = ncap;
        }
        entries[count].pid = pid;
        snprintf(entries[count].line, sizeof entries[count].line, "%s", line);
        count++;
    }
    closedir(d);
    if (count == 0) {
        printf("No reachable programs started with grebe run in %s.\n", opt->dir);
        free(entries);
        return GREBE_EXIT_OK;
    }
    qsort(entries, count, sizeof *entries, by_pid);
    printf("%-8s %-10s %s\n", "PID", "BACKEND", "PROGRAM");
    for (size_t i = 0; i < count; i++) {
        /* "<pid>\t<backend>\t<program>\n" */
        char *backend = strchr(entries[i].line, '\t');
        char *program = backend ? strchr(backend + 1, '\t') : NULL;
        if (!program) continue;
        *backend++ = '\0';
        *program++ = '\0';
        program[strcspn(program, "\n")] = '\0';
        for (char *c = backend; *c; c++) *c = (char)shown_byte((unsigned char)*c);
        for (char *c = program; *c; c++) *c = (char)shown_byte((unsigned char)*c);
        printf("%-8ld %-10s %s\n", entries[i].pid, backend, program);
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
    while ((c = getopt_long(argc, argv, "h", longopts, NULL)) != -1) {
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
            break;
        case 'S': socket_dir = optarg; break;
        case 'f':
            if ((opt.format = live_parse_format(optarg)) < 0)
                return usage_error("--format must be text, csv, json or openmetrics, not '%s'", optarg);
            break;
        case 'h': grebe_stats_usage(stdout); return GREBE_EXIT_OK;
        case 'V': return grebe_cli_version();
        default: return usage_error("unknown option or missing argument: %s", argv[optind - 1]);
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
    return opt.pid ? show_stats(&opt) : list_programs(&opt);
}

/* For other subcommands: one request to the helper of `pid` (see
 * commands.h). */
#define FETCH_MAX (64u << 20)
int grebe_stats_fetch(const char *dir, long pid, int timeout, uint32_t op, char **text, size_t *len) {
    struct stats_options opt = {.pid = pid, .timeout = timeout};
    *text = NULL;
    *len = 0;
    if ((size_t)snprintf(opt.dir, sizeof opt.dir, "%s", dir) > GREBE_RUN_SOCKDIR_MAX) {
        grebe_tool_error("socket directory name too long: %s", dir);
        return -1;
    }
    int fd = connect_to(&opt, pid);
    if (fd < 0) {
        explain_connect_error(&opt, pid, errno);
        return -1;
    }
    char *buf = NULL;
    size_t used = 0, cap = 0;
    int status = send_request(fd, op, 0, 1, 0) == 0 ? read_answer(fd) : -1;
    if (status != GREBE_RUN_OK) {
        if (status == -2)
            grebe_tool_error("PID %ld: no answer: %s", pid, strerror(errno));
        else
            grebe_tool_error("PID %ld refused the request (status %d)", pid, status);
        goto fail;
    }
    for (;;) {
        if (cap - used < 4096) {
            /* A listing of every slot and type is a few megabytes. */
            size_t ncap = cap ? cap * 2 : 65536;
            char *n = ncap <= FETCH_MAX ? realloc(buf, ncap + 1) : NULL;
            if (!n) {
                grebe_tool_error("PID %ld: the answer is too long", pid);
                goto fail;
            }
            buf = n;
            cap = ncap;
        }
        ssize_t n = recv(fd, buf + used, cap - used, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            grebe_tool_error("PID %ld: the answer broke off: %s", pid, strerror(errno));
            goto fail;
        }
        if (n == 0) break;
        /* The descriptor sink follows every line with a NUL byte. */
        size_t kept = used;
        for (size_t i = used; i < used + (size_t)n; i++)
            if (buf[i] != '\0') buf[kept++] = buf[i];
        used = kept;
    }
    close(fd);
    buf[used] = '\0';
    *text = buf;
    *len = used;
    return 0;
fail:
    free(buf);
    close(fd);
    return -1;
}
