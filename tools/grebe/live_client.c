/* Fetches the machine-readable snapshot from a program's helper (the
 * GREBE_RUN_OP_SNAPSHOT request of tools/shared/protocol.h). */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <grebe/types.h>

#include "protocol.h"
#include "live.h"

/* The most rows a helper can send: every type of every slot of both
 * registries. */
#define MAX_ROWS (2u * GREBE_MAX_HDLS * GREBE_MAX_TYPES)
/* The longest snapshot answer: every row with the longest cut names, and
 * every "Non grebe users" type of both registries with a whole name (less
 * than LIVE_ANSWER_MAX).  A peer that sends more is not read on. */
#define MAX_SNAPSHOT                                                                           \
    (sizeof(grebe_run_snap_head) +                                                             \
     (size_t)MAX_ROWS * (sizeof(grebe_run_snap_row) + GREBE_HDL_NAME_LEN + GREBE_TYPE_NAME_LEN) + \
     2u * GREBE_MAX_TYPES * (size_t)GREBE_RUN_NAME_LIMIT)
/* Ties the two bounds together at build time: raising the slot, type or name limits until a full
   snapshot no longer fits under LIVE_ANSWER_MAX stops the build here. */
_Static_assert(MAX_SNAPSHOT <= LIVE_ANSWER_MAX, "a snapshot fits the bound of every answer");

/* Milliseconds on the monotonic clock, so setting the system's time neither shortens nor stretches
   a running deadline. 2 s and 500000000 ns give 2500. */
static long long now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Time left in the form poll() takes. The clamp at 0 matters because poll() reads a negative
   timeout as "wait for ever": a deadline of 5000 seen at 5300 gives 0, not -300. The upper clamp
   keeps the cast to int in range. */
static int left_ms(long long deadline) {
    long long left = deadline - now_ms();
    return left < 0 ? 0 : left > INT_MAX ? INT_MAX : (int)left;
}

/* Connects without blocking past the deadline and checks that the peer is
 * a process of this user.  Returns the socket or -1 with `why`. */
static int connect_helper(const char *dir, long pid, long long deadline, char *why, size_t size) {
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    int n = snprintf(addr.sun_path, sizeof addr.sun_path, "%s/%ld.sock", dir, pid);
    /* snprintf returns the length the whole name needs, so n >= the size of sun_path means it was
       cut. A cut name could be the path of something else, hence the refusal before any connect. */
    if (n < 0 || (size_t)n >= sizeof addr.sun_path) {
        snprintf(why, size, "socket name too long");
        return -1;
    }
    /* The socket is non-blocking so that connect, send and recv return at once; the waiting is
       done in poll() or short sleeps, which the deadline bounds. */
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        snprintf(why, size, "%s", strerror(errno));
        return -1;
    }
    /* A listener whose queue of connections is full (other clients at the
     * same moment) answers EAGAIN at once, and the socket stays
     * unconnected: it is tried again until the deadline. */
    int rc;
    /* The errno of the last failed connect is still read after the loop to choose the message, so
       nothing that changes errno may be added behind the connect in this condition. */
    while ((rc = connect(fd, (struct sockaddr *)&addr, sizeof addr)) != 0 &&
           (errno == EINTR || errno == EAGAIN) && left_ms(deadline) > 0) {
        if (errno == EAGAIN) {
            struct timespec pause = {0, 20 * 1000 * 1000};
            nanosleep(&pause, NULL);
        }
    }
    if (rc != 0) {
        if (errno == EAGAIN) {
            snprintf(why, size, "no answer in time");
            close(fd);
            return -1;
        }
        /* EINPROGRESS is the one failure that goes on: the connection is still being made, and the
           poll below waits for its outcome. Other errors are final and close the socket. */
        if (errno != EINPROGRESS) {
            snprintf(why, size, "%s", errno == ENOENT ? "no such socket (was it started with grebe run?)"
                                     : errno == ECONNREFUSED ? "no longer serves statistics"
                                                             : strerror(errno));
            close(fd);
            return -1;
        }
        struct pollfd p = {fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        /* A socket that becomes writable has finished connecting, for good or ill; SO_ERROR tells
           which. err stays 0 when poll runs out of time, and that selects the "no answer in time"
           text. */
        if (poll(&p, 1, left_ms(deadline)) != 1 ||
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err) {
            snprintf(why, size, "%s", err ? strerror(err) : "no answer in time");
            close(fd);
            return -1;
        }
    }
    struct ucred cred;
    socklen_t len = sizeof cred;
    /* The kernel supplies the peer's identity, not the peer itself. The effective uid must match
       exactly, so even root is turned away from another user's program. */
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
        snprintf(why, size, "the socket is served by another user");
        close(fd);
        return -1;
    }
    return fd;
}

/* Sends all of buf, or reads exactly `size` bytes (want_all) or up to the
 * end of the stream, before the deadline.  Returns the bytes moved, -1 on
 * an error or at the deadline. */
static ssize_t io_until(int fd, int out, void *buf, size_t size, long long deadline) {
    size_t done = 0;
    while (done < size) {
        /* MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE
           would by default end the whole tool. */
        ssize_t n = out ? send(fd, (char *)buf + done, size - done, MSG_NOSIGNAL)
                        : recv(fd, (char *)buf + done, size - done, 0);
        if (n > 0) {
            done += (size_t)n;
            continue;
        }
        /* End of the stream: the count returned is then smaller than `size`. Callers rely on this,
           ask() both to notice a missing header and to find the end of the body. */
        if (n == 0) break;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        struct pollfd p = {fd, out ? POLLOUT : POLLIN, 0};
        if (poll(&p, 1, left_ms(deadline)) != 1) return -1;
    }
    return (ssize_t)done;
}

/* One request; the answer's header is checked and the rest of the answer
 * read into a buffer of its own (NUL-terminated).  Returns its length or
 * -1 with `why`. */
static ssize_t ask(const char *dir, long pid, uint32_t op, long long deadline, char **text,
                   size_t limit, char *why, size_t size) {
    *text = NULL;
    /* From here on fd is open, and each way out of this function has to close it. */
    int fd = connect_helper(dir, pid, deadline, why, size);
    if (fd < 0) return -1;
    /* The values are positional and follow the field order of grebe_run_req: after the operation
       come flags 0, library identifier 0 and detail 1. */
    grebe_run_req q = {GREBE_RUN_REQ_MAGIC, GREBE_RUN_PROTO_VERSION, op, 0, 0, 1};
    grebe_run_ans a;
    if (io_until(fd, 1, &q, sizeof q, deadline) != (ssize_t)sizeof q ||
        io_until(fd, 0, &a, sizeof a, deadline) != (ssize_t)sizeof a) {
        snprintf(why, size, "no answer in time (or the program refused the connection)");
        close(fd);
        return -1;
    }
    if (a.magic != GREBE_RUN_ANS_MAGIC) {
        snprintf(why, size, "not a grebe run helper");
        close(fd);
        return -1;
    }
    size_t cap = 4096, len = 0;
    /* One byte more than `cap` is allocated here and at each growth, so the closing NUL fits even
       when the text fills the buffer. */
    char *buf = malloc(cap + 1);
    for (;;) {
        /* Catches both the first malloc and a failed realloc, which comes back here through
           `continue` with buf NULL and the old block already freed. */
        if (!buf) {
            snprintf(why, size, "out of memory");
            close(fd);
            return -1;
        }
        /* A full buffer may have more behind it, so it doubles and reads again. 10000 bytes go
           through 4096, 8192 and 16384, and end with a short read of 1808. The limit is tested
           only when the buffer is full: with a limit of 4096, an answer must stay below 4096
           bytes. */
        if (len == cap) {
            if (cap >= limit) {
                snprintf(why, size, "the answer is too large");
                free(buf);
                close(fd);
                return -1;
            }
            cap *= 2;
            char *more = realloc(buf, cap + 1);
            if (!more) free(buf);
            buf = more;
            continue;
        }
        ssize_t n = io_until(fd, 0, buf + len, cap - len, deadline);
        if (n < 0) {
            snprintf(why, size, "the answer broke off (or took too long)");
            free(buf);
            close(fd);
            return -1;
        }
        len += (size_t)n;
        if (len < cap) break; /* end of the stream */
    }
    close(fd);
    buf[len] = '\0';
    /* In a refusal the body is the reason as text. Only its first line is passed on, at most 200
       bytes of it, and *text stays NULL. */
    if (a.status != GREBE_RUN_OK) {
        buf[strcspn(buf, "\n")] = '\0';
        snprintf(why, size, "refused: %.200s", buf);
        free(buf);
        return -1;
    }
    *text = buf;
    return (ssize_t)len;
}

/* Expects a zeroed `snap`: nrows is counted up from what it holds, and an earlier rows pointer
   would be overwritten. After a failure snap->rows may already be allocated, so the caller frees
   it then too, as live_fetch does with live_free. */
int live_parse_rows(struct live_snapshot *snap, const char *data, size_t len, char *why,
                    size_t size) {
    grebe_run_snap_head head;
    if (len < sizeof head) goto short_answer;
    /* Headers and rows are copied out with memcpy because names of any length stand between them,
       so a row may start at an unaligned address. */
    memcpy(&head, data, sizeof head);
    if (head.magic != GREBE_RUN_SNAP_MAGIC || head.nrows > MAX_ROWS) {
        snprintf(why, size, "not a snapshot answer");
        return -1;
    }
    snap->tracking = head.tracking != 0;
    snap->total_bytes = head.total_bytes;
    snap->hwm_bytes = head.hwm_bytes;
    /* Asks for at least one element: calloc of zero may return NULL, which would pass for lack of
       memory. The bound on head.nrows above has already limited the size. */
    snap->rows = calloc(head.nrows ? head.nrows : 1, sizeof *snap->rows);
    if (!snap->rows) {
        snprintf(why, size, "out of memory");
        return -1;
    }
    size_t off = sizeof head;
    for (uint32_t i = 0; i < head.nrows; i++) {
        grebe_run_snap_row r;
        /* `off` never passes `len`, so the subtraction cannot wrap. Written as off + size > len,
           the test would not have that guarantee. */
        if (len - off < sizeof r) goto short_answer;
        memcpy(&r, data + off, sizeof r);
        off += sizeof r;
        if (r.registry > 1 || r.handle_len > GREBE_HDL_NAME_LEN ||
            r.type_len > GREBE_RUN_NAME_LIMIT) {
            snprintf(why, size, "a damaged snapshot row");
            return -1;
        }
        if (len - off < (size_t)r.handle_len + r.type_len) goto short_answer;
        struct live_row *row = &snap->rows[i];
        *row = (struct live_row){r.registry, r.libid, r.type_index, r.cur_allocs, r.max_allocs,
                                 r.cur_bytes, r.max_bytes, data + off,
                                 data + off + r.handle_len, r.handle_len, r.type_len};
        /* Steps over both names to the next row: a handle of 5 bytes and a type of 7 move it by
           12. */
        off += (size_t)r.handle_len + r.type_len;
        snap->nrows++;
    }
    /* The rows must use up the answer exactly; bytes left over mean that the count and the
       contents disagree. */
    if (off != len) {
        snprintf(why, size, "a damaged snapshot (bytes after its rows)");
        return -1;
    }
    return 0;
short_answer:
    snprintf(why, size, "the snapshot broke off");
    return -1;
}

/* One deadline covers both requests, so time spent on the first is missing from the second. `snap`
   is zeroed first, which leaves live_free nothing but null pointers after an early failure. */
int live_fetch(const char *dir, long pid, int timeout_ms, struct live_snapshot *snap, char *why,
               size_t why_size) {
    memset(snap, 0, sizeof *snap);
    snap->pid = pid;
    long long deadline = now_ms() + timeout_ms;
    char *info;
    /* Only a stop by a signal (1) ends the fetch before asking. A debugger's hold (2) may be over
       in a moment, so it is reported only once a request has failed. */
    if (live_pid_stopped(pid) == 1) {
        snprintf(why, why_size, "%s", LIVE_STOPPED_TEXT);
        return -1;
    }
    /* "<pid>\t<backend>\t<program>\n" */
    if (ask(dir, pid, GREBE_RUN_OP_INFO, deadline, &info, 4096, why, why_size) < 0) {
        if (live_pid_stopped(pid)) snprintf(why, why_size, "%s", LIVE_STOPPED_TEXT);
        return -1;
    }
    char *program = strchr(info, '\t');
    program = program ? strchr(program + 1, '\t') : NULL;
    if (!program) {
        snprintf(why, why_size, "not a grebe run helper");
        free(info);
        return -1;
    }
    /* Past the second tab: "412\tx\tdemo\n" leaves "demo". The copy into snap->program is cut to
       255 bytes and a NUL. */
    program++;
    program[strcspn(program, "\n")] = '\0';
    snprintf(snap->program, sizeof snap->program, "%s", program);
    free(info);

    /* The buffer goes straight into snap->data and must live as long as the rows, whose names
       point into it. */
    ssize_t len = ask(dir, pid, GREBE_RUN_OP_SNAPSHOT, deadline, &snap->data, MAX_SNAPSHOT, why,
                      why_size);
    if (len < 0) {
        if (live_pid_stopped(pid)) snprintf(why, why_size, "%s", LIVE_STOPPED_TEXT);
        return -1;
    }
    if (live_parse_rows(snap, snap->data, (size_t)len, why, why_size) != 0) {
        live_free(snap);
        return -1;
    }
    return 0;
}

void live_free(struct live_snapshot *snap) {
    free(snap->rows);
    free(snap->data);
    snap->rows = NULL;
    snap->data = NULL;
    snap->nrows = 0;
}

/* Reads the state letter from /proc: 'T' is a stop by a signal, 't' a tracing stop. A process that
   is gone or cannot be read counts as not stopped. */
int live_pid_stopped(long pid) {
    char path[64], buf[512];
    snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    /* "pid (comm) S ...": the name may hold blanks and parentheses. */
    char *close_paren = strrchr(buf, ')');
    /* The last parenthesis ends the name, as only the state and numbers follow it: "77 (a) b) T 1"
       gives T. */
    if (!close_paren || close_paren[1] != ' ') return 0;
    return close_paren[2] == 'T' ? 1 : close_paren[2] == 't' ? 2 : 0;
}

/* Compares instead of subtracting, since a difference of two longs may not fit the int that qsort
   expects. */
static int by_value(const void *a, const void *b) {
    long x = *(const long *)a, y = *(const long *)b;
    return (x > y) - (x < y);
}

/* Lists the pids that have a "<pid>.sock" entry in `dir`, in ascending order, into an array the
   caller frees. A missing directory counts as empty (0); another failure to open it gives -1. An
   entry shows only that the name exists, not that a helper still answers. */
long live_list(const char *dir, long **pids) {
    *pids = NULL;
    DIR *d = opendir(dir);
    if (!d) return errno == ENOENT ? 0 : -1;
    size_t count = 0, cap = 0;
    struct dirent *e;
    while ((e = readdir(d))) {
        char *end;
        errno = 0;
        long pid = strtol(e->d_name, &end, 10);
        /* "412.sock" gives 412; "x.sock", "0.sock" and "412.sock.tmp" are passed over. errno is
           cleared before strtol because a number out of range shows only there. */
        if (errno || pid <= 0 || end == e->d_name || strcmp(end, ".sock") != 0) continue;
        if (count == cap) {
            size_t ncap = cap ? cap * 2 : 16;
            long *more = realloc(*pids, ncap * sizeof *more);
            if (!more) break;
            *pids = more;
            cap = ncap;
        }
        (*pids)[count++] = pid;
    }
    closedir(d);
    if (count) qsort(*pids, count, sizeof **pids, by_value);
    return (long)count;
}
