/* Relay threads: a report's socket pair to its destination (see relay.h). */
#define _GNU_SOURCE
#include "relay.h"

#include <errno.h>
#include <string.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "deadline_io.h"
#include "helper_thread.h"
#include "textesc.h"

#define RELAY_STACK (64u * 1024u)

/* Copies one piece of at most 4096 bytes to the destination; an empty
 * piece ends the report.  Returns 0, or -1 when the destination failed. */
static int relay_piece(struct relay *r, const char *buf, size_t n) {
    char plain[sizeof r->held + 4096];
    char text[TEXTESC_TEXT_MAX(sizeof plain)];
    if (r->strip_nul) {
        /* The descriptor sink ends every line with a NUL byte, which goes.
         * Names come from the program's memory (library paths, type names):
         * they are shown by the text rule of grebe stats (textesc.h), so
         * that they cannot drive the terminal and the listing is UTF-8.  A
         * character cut at the end of a piece waits for the next one. */
        size_t len = r->nheld;
        memcpy(plain, r->held, r->nheld);
        for (size_t i = 0; i < n; i++)
            if (buf[i] != '\0') plain[len++] = buf[i];
        size_t keep = n ? textesc_utf8_cut((const unsigned char *)plain, len) : 0;
        memcpy(r->held, plain + len - keep, keep);
        r->nheld = (unsigned)keep;
        n = textesc_text(text, plain, len - keep);
        buf = text;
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
        if (!failed) failed = relay_stored(r, &store, stored) != 0;
        own_fd_close(&store);
    }
    /* A character still cut at the end shows as what it is: bytes that are
     * not UTF-8. */
    if (!failed && r->nheld) relay_piece(r, "", 0);
    /* A write to a closed pipe raised SIGPIPE on this thread, where it is
     * blocked: it goes with the thread. */
    drop_own_sigpipe(0);
    return NULL;
}

int run_with_relay(int to, struct relay *r, void (*produce)(int fd, void *arg), void *arg) {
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
