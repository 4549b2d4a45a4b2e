/* The live statistics socket and the helper thread (see server.h). */
#define _GNU_SOURCE
#include "server.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <grebe/registry.h>

#include "deadline_io.h"
#include "ends.h"
#include "helper.h"
#include "helper_thread.h"
#include "ownfd.h"
#include "protocol.h"
#include "relay.h"
#include "reports.h"
#include "request.h"
#include "socket_dir.h"

/* How long one live request may take in all, from its connection to its
 * last byte, for a client that neither reads nor goes away. */
#define REQUEST_DEADLINE_SEC 5
#define WORKER_STACK (256u * 1024u)

static struct {
    char sockpath[sizeof(((struct sockaddr_un *)0)->sun_path)];
    struct own_fd listen;
    struct own_fd wake[2]; /* the exit hook wakes the helper thread through this pipe */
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
} srv = {.listen = NO_FD,
         .wake = {NO_FD, NO_FD},
         .lock = PTHREAD_MUTEX_INITIALIZER,
         .changed = PTHREAD_COND_INITIALIZER,
         .client = NO_FD};

/* Listens on "<dir>/<pid>.sock", in a folder private to the user (made
 * when missing, refused otherwise: socket_dir.h); sets srv.listen and
 * srv.sockpath, or leaves them empty. */
static void open_socket(const char *dir) {
    const char *why;
    if (grebe_socket_dir_private(dir, 1, &why) != 0) return;
    int n = snprintf(srv.sockpath, sizeof srv.sockpath, "%s/%d.sock", dir, (int)getpid());
    if (n < 0 || (size_t)n >= sizeof srv.sockpath) {
        srv.sockpath[0] = '\0';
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
    memcpy(addr.sun_path, srv.sockpath, (size_t)n + 1);
    /* A socket left by an earlier process of the same pid.  The directory
     * is private to this user, so nobody else can have put it there. */
    unlink(srv.sockpath);
    if (bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0) goto fail;
    /* Only the owner may connect (the directory already keeps others out;
     * each connection's peer is checked as well). */
    if (chmod(srv.sockpath, 0600) != 0 || listen(fd, 8) != 0) goto fail_bound;
    own_fd_take(&srv.listen, fd);
    if (srv.listen.fd < 0) {
        fd = -1;
        goto fail_bound;
    }
    return;
fail_bound:
    unlink(srv.sockpath);
fail:
    if (fd >= 0) close(fd);
    srv.sockpath[0] = '\0';
}

/* Serves one client, all of it before one deadline. */
static void serve(int fd) {
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred ||
        cred.uid != helper.owner_uid)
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
        send_answer(fd, GREBE_RUN_MALFORMED, "malformed request\n", &deadline);
        return;
    }

    struct relay r = {.to_client = 1, .deadline = &deadline};
    if (q.op == GREBE_RUN_OP_SNAPSHOT) {
        if (run_with_relay(fd, &r, send_snapshot, NULL) != 0)
            send_answer(fd, GREBE_RUN_EXITING, "the program cannot serve statistics now\n", &deadline);
        return;
    }

    if (q.op == GREBE_RUN_OP_INFO) {
        char line[sizeof helper.app + 64];
        snprintf(line, sizeof line, "%d\t%s\t%s\n", (int)getpid(),
                 helper.tracking ? "tracking" : "traceback", helper.app[0] ? helper.app : "?");
        send_answer(fd, GREBE_RUN_OK, line, &deadline);
        return;
    }

    /* The registry's slot table is read without the lock: one aligned word,
     * and a handle registered or removed a moment later is reported as the
     * listing finds it. */
    if (helper.tracking && q.libid != 0 &&
        __atomic_load_n(&grebe_main_hdl.libid_slot[q.libid], __ATOMIC_RELAXED) == GREBE_NO_SLOT) {
        char line[96];
        snprintf(line, sizeof line, "no library with UUID %u in this process\n",
                 (unsigned)q.libid);
        send_answer(fd, GREBE_RUN_NO_LIBRARY, line, &deadline);
        return;
    }

    if (run_with_relay(fd, &r, send_live_report, &q) != 0)
        send_answer(fd, GREBE_RUN_EXITING, "the program cannot serve statistics now\n", &deadline);
}

/* Whether the helper thread may go on after its poll returned: not when
 * the exit hook runs, and not when its wake pipe was taken away (the
 * program closed the descriptor, or put a file of its own on the number),
 * since the exit hook could no longer wake it. */
static int worker_may_go_on(void) {
    pthread_mutex_lock(&srv.lock);
    int go_on = !srv.exiting && own_fd_is_ours(&srv.wake[0]);
    pthread_mutex_unlock(&srv.lock);
    return go_on;
}

/* Accepts one client on the listening socket and serves it.  The exit hook
 * finds the client in srv.client and shuts the connection down. */
static void serve_next_client(void) {
    pthread_mutex_lock(&srv.lock);
    if (srv.exiting) {
        pthread_mutex_unlock(&srv.lock);
        return;
    }
    srv.serving = 1;
    pthread_mutex_unlock(&srv.lock);

    int c = accept4(srv.listen.fd, NULL, NULL, SOCK_CLOEXEC);
    if (c < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED)
        srv.listen.fd = -1;
    c = fd_above_stdio(c); /* the library writes to descriptor 1 as stdout */
    if (c >= 0) {
        pthread_mutex_lock(&srv.lock);
        own_fd_take(&srv.client, c);
        int stop = srv.exiting;
        pthread_mutex_unlock(&srv.lock);
        if (!stop && srv.client.fd >= 0) serve(c);
    }
    pthread_mutex_lock(&srv.lock);
    own_fd_close(&srv.client);
    srv.serving = 0;
    pthread_cond_broadcast(&srv.changed);
    pthread_mutex_unlock(&srv.lock);
}

static void *worker_main(void *arg) {
    (void)arg;
    for (;;) {
        struct pollfd p[2] = {{srv.wake[0].fd, POLLIN, 0}, {srv.listen.fd, POLLIN, 0}};
        int n = srv.listen.fd >= 0 ? 2 : 1;
        if (poll(p, (nfds_t)n, -1) < 0 && errno != EINTR) break;
        if (!worker_may_go_on()) break;
        /* Anything on the wake pipe (the exit hook's byte, its write end
         * gone, its number closed) ends the thread, except the byte of a
         * failed exec, which put a new listening socket on the number. */
        if (p[0].revents) {
            char byte = 0;
            if (!(p[0].revents & POLLIN) || read(srv.wake[0].fd, &byte, 1) != 1 || byte != 'r') break;
            continue;
        }
        if (n < 2 || !p[1].revents) continue;
        /* The program may close descriptors it does not know about and
         * reuse the number: accept only on our own socket. */
        if (!own_fd_is_ours(&srv.listen) || (p[1].revents & (POLLERR | POLLHUP | POLLNVAL))) {
            srv.listen.fd = -1;
            continue;
        }
        serve_next_client();
    }
    pthread_mutex_lock(&srv.lock);
    srv.worker_done = 1;
    pthread_cond_broadcast(&srv.changed);
    pthread_mutex_unlock(&srv.lock);
    return NULL;
}

static int start_worker(void) {
    int wake[2];
    if (pipe2(wake, O_CLOEXEC) != 0) return -1;
    own_fd_take(&srv.wake[0], fd_above_stdio(wake[0]));
    own_fd_take(&srv.wake[1], fd_above_stdio(wake[1]));
    if (srv.wake[0].fd >= 0 && srv.wake[1].fd >= 0 &&
        start_thread(&srv.worker, worker_main, NULL, WORKER_STACK) == 0)
        return 0;
    own_fd_close(&srv.wake[0]);
    own_fd_close(&srv.wake[1]);
    return -1;
}

/* Ends the helper thread before the exit job: no new client is served, the
 * connection of one being served is shut down (a client that never reads
 * cannot hold up the exit), and the thread is woken through its pipe if
 * that is still ours.  A thread that can no longer be woken is parked on
 * descriptors it no longer has and touches nothing when it wakes. */
static void stop_worker(void) {
    pthread_mutex_lock(&srv.lock);
    srv.exiting = 1;
    if (own_fd_is_ours(&srv.client)) shutdown(srv.client.fd, SHUT_RDWR);
    pthread_mutex_unlock(&srv.lock);
    if (!srv.worker_running) return;
    int woken = own_fd_is_ours(&srv.wake[1]) && write(srv.wake[1].fd, "x", 1) == 1;
    pthread_mutex_lock(&srv.lock);
    while (!srv.worker_done && (srv.serving || woken)) pthread_cond_wait(&srv.changed, &srv.lock);
    int done = srv.worker_done;
    pthread_mutex_unlock(&srv.lock);
    if (done) pthread_join(srv.worker, NULL);
    srv.worker_running = 0;
}

/* The socket around exec and _exit (ends.c).
 *
 * Before the process replaces its program or ends without exit(): its
 * socket file goes, since nothing of ours runs afterwards.  A program that
 * exec starts with the helper opens the socket again under the same name. */
void helper_socket_leaving(void) {
    if (srv.sockpath[0] && getpid() == helper.owner) unlink(srv.sockpath);
}

/* After an exec that failed: the process goes on with a socket again.  A
 * new listening socket takes the old one's number and the helper thread is
 * told to look again. */
void helper_socket_back(void) {
    if (!srv.sockpath[0] || getpid() != helper.owner || !srv.worker_running) return;
    int old = srv.listen.fd;
    struct own_fd keep_wake = srv.wake[1];
    char dir[sizeof helper.sockdir];
    snprintf(dir, sizeof dir, "%s", helper.sockdir);
    struct own_fd prev = srv.listen;
    srv.listen.fd = -1;
    open_socket(dir);
    if (srv.listen.fd >= 0 && old >= 0 && own_fd_same_file(&prev) &&
        dup3(srv.listen.fd, old, O_CLOEXEC) == old) {
        close(srv.listen.fd);
        own_fd_take(&srv.listen, old);
    }
    if (own_fd_is_ours(&keep_wake)) {
        ssize_t n = write(keep_wake.fd, "r", 1);
        (void)n;
    }
}


void server_open(void) {
    if (helper.sockdir[0]) open_socket(helper.sockdir);
    if (srv.listen.fd >= 0) srv.worker_running = srv.worker_started = start_worker() == 0;
    if (!srv.worker_running && srv.listen.fd >= 0) {
        own_fd_close(&srv.listen);
        unlink(srv.sockpath);
        srv.sockpath[0] = '\0';
    }
}

int server_has_socket(void) { return srv.sockpath[0] != '\0'; }

int server_thread_started(void) { return srv.worker_started; }

void server_stop(void) {
    if (srv.sockpath[0]) unlink(srv.sockpath); /* no new clients from here on */
    stop_worker();
    own_fd_close(&srv.listen);
    own_fd_close(&srv.wake[0]);
    own_fd_close(&srv.wake[1]);
}

void server_forget_in_child(void) {
    own_fd_close(&srv.listen);
    own_fd_close(&srv.wake[0]);
    own_fd_close(&srv.wake[1]);
    own_fd_close(&srv.client);
    /* The parent's helper thread may have held these at the fork. */
    pthread_mutex_init(&srv.lock, NULL);
    pthread_cond_init(&srv.changed, NULL);
    srv.exiting = srv.serving = srv.worker_done = 0;
    srv.worker_running = srv.worker_started = 0;
    srv.sockpath[0] = '\0';
}
