/* Sending within a deadline and writing within bounds (see deadline_io.h). */
#define _GNU_SOURCE
#include "deadline_io.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "signals.h"

/* How long the listing of a signal's report waits for an output that takes
 * nothing (a pipe nobody reads): the signal is to end the program, and its
 * caller may not wait much longer before it kills it. */
#define STUCK_OUTPUT_SEC 2

struct timespec deadline_in(int seconds) {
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

int wait_for(int fd, short events, const struct timespec *deadline) {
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

int send_before(int fd, const char *buf, size_t len, const struct timespec *deadline) {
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

void send_bytes(int fd, const char *p, size_t len) {
    while (len) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        len -= (size_t)n;
    }
}

void send_text(int fd, const char *text) {
    send_bytes(fd, text, strlen(text));
}

int write_all(int fd, const char *buf, size_t len) {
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

int write_out(int fd, const char *buf, size_t len) {
    if (fd < 0) return -1;
    return grebe_run_signals_ending() ? write_all_bounded(fd, buf, len) : write_all(fd, buf, len);
}

int stdout_moves(void) {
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

void drop_own_sigpipe(int was_pending) {
    sigset_t pending, pipe_only;
    if (was_pending || sigpending(&pending) != 0 || !sigismember(&pending, SIGPIPE)) return;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    struct timespec zero = {0, 0};
    sigtimedwait(&pipe_only, NULL, &zero);
}

/* exit() flushes stdio only after the destructors, so without this the
 * program's last lines would follow the listing where both go into one
 * stream (a log, a pipe to a pager).  Only what cannot wait: the stream's
 * lock free now (a thread stopped in a printf keeps it), and the descriptor
 * a regular file or ready now for all that is pending (a pipe takes a
 * write of up to PIPE_BUF bytes when poll says it is writable; stdio's
 * buffer for a pipe is no larger).  A pipe without a reader is left to
 * exit(), whose SIGPIPE then comes after the listing, as it always did. */
void flush_program_stdout(void) {
    if (ftrylockfile(stdout) != 0) return;
    size_t pending = __fpending(stdout);
    int fd = fileno_unlocked(stdout);
    struct stat st;
    struct pollfd p = {fd, POLLOUT, 0};
    if (pending && fd >= 0 && fstat(fd, &st) == 0 &&
        (S_ISREG(st.st_mode) ||
         (pending <= PIPE_BUF && poll(&p, 1, 0) == 1 && p.revents == POLLOUT)))
        fflush_unlocked(stdout);
    funlockfile(stdout);
}
