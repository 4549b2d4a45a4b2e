// grebe export: serving the metrics text over HTTP.
//
// HTTP is libmicrohttpd's: a small pool of threads that poll their
// connections, so a slow client holds no thread; requests are limited in
// size and time, only GET (and HEAD) of "/metrics" and "/" are answered.
// Connections are accepted here, never more than MAX_CONNECTIONS at once:
// the others wait in the listen queue until one ends, rather than being
// refused, and a connection that is idle or has not sent a whole request
// within a few seconds is closed, so that neither half-open connections
// nor many honest scrapers keep a scrape out.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli.h"
#include "commands.h"
#include "live.h"
#include "live_client.h"
#include "options.hpp"
#include "protocol.h"
#include "socket_dir.h"
#include "export.hpp"

using grebe::live::Deadline;
using grebe::live::now_ms;
using grebe::exporter::metrics_for_scrape;

// libmicrohttpd, and the TLS libraries it needs, are loaded only by this
// command, when it starts: every other command of the tool (`grebe run`
// above all, in front of every program it starts) is spared their loading
// and start-up.  The functions are called through pointers of their own
// types, under their own names.
static struct {
    decltype(&MHD_add_connection) add_connection;
    decltype(&MHD_add_response_header) add_response_header;
    decltype(&MHD_create_response_from_buffer) create_response_from_buffer;
    decltype(&MHD_destroy_response) destroy_response;
    decltype(&MHD_get_connection_info) get_connection_info;
    decltype(&MHD_lookup_connection_value) lookup_connection_value;
    decltype(&MHD_queue_response) queue_response;
    decltype(&MHD_start_daemon) start_daemon;
    decltype(&MHD_stop_daemon) stop_daemon;
} mhd;
#define MHD_add_connection (*mhd.add_connection)
#define MHD_add_response_header (*mhd.add_response_header)
#define MHD_create_response_from_buffer (*mhd.create_response_from_buffer)
#define MHD_destroy_response (*mhd.destroy_response)
#define MHD_get_connection_info (*mhd.get_connection_info)
#define MHD_lookup_connection_value (*mhd.lookup_connection_value)
#define MHD_queue_response (*mhd.queue_response)
#define MHD_start_daemon (*mhd.start_daemon)
#define MHD_stop_daemon (*mhd.stop_daemon)

// Loads the library and finds every function: false (and *why) when one
// is missing.
static int load_mhd(const char **why) {
    void *lib = dlopen(GREBE_MHD_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        *why = dlerror();
        return 0;
    }
#define GREBE_MHD_FIND(field, name)                          \
    if (!(mhd.field = reinterpret_cast<decltype(mhd.field)>(dlsym(lib, name)))) { \
        *why = dlerror();                                    \
        return 0;                                            \
    }
    GREBE_MHD_FIND(add_connection, "MHD_add_connection")
    GREBE_MHD_FIND(add_response_header, "MHD_add_response_header")
    GREBE_MHD_FIND(create_response_from_buffer, "MHD_create_response_from_buffer")
    GREBE_MHD_FIND(destroy_response, "MHD_destroy_response")
    GREBE_MHD_FIND(get_connection_info, "MHD_get_connection_info")
    GREBE_MHD_FIND(lookup_connection_value, "MHD_lookup_connection_value")
    GREBE_MHD_FIND(queue_response, "MHD_queue_response")
    GREBE_MHD_FIND(start_daemon, "MHD_start_daemon")
    GREBE_MHD_FIND(stop_daemon, "MHD_stop_daemon")
#undef GREBE_MHD_FIND
    return 1;
}

// ---- clients that take too long to ask ----
//
// The server drops a client that sends nothing for a while, but one that
// sends a byte now and then would hold its connection for ever, and a few
// dozen of them (from as many loopback addresses) would take every
// connection there is.  Each connection therefore has until its deadline
// to complete a request; a thread of ours shuts the socket of one that has
// not, and the server then closes it.  The server reports a connection
// closed before it closes the socket, so under `lock` a descriptor here is
// always still the connection's.

struct watched {
    int used, busy; // busy: a whole request is being answered
    int fd;
    long long since; // connected, answered last, or (busy) asked last
    long long born; // connected
};

// How long a request may be busy: the scrape's time, and then the time to
// send the answer (a client that takes it a little at a time, with more
// requests sent behind it, would otherwise keep its connection for ever).
static long long answer_deadline_ms = (DEFAULT_BUDGET_MS / 1000 + ANSWER_DEADLINE_SEC) * 1000LL;

static struct {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t freed = PTHREAD_COND_INITIALIZER; // a connection ended: the accepting thread may go on
    unsigned open = 0; // connections handed to the server and not yet closed
    struct watched conn[MAX_CONNECTIONS] = {};
} watch;

static void on_connection(void *cls, struct MHD_Connection *c, void **socket_context,
                          enum MHD_ConnectionNotificationCode code) {
    (void)cls;
    pthread_mutex_lock(&watch.lock);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const union MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
        for (unsigned i = 0; info && i < MAX_CONNECTIONS; i++)
            if (!watch.conn[i].used) {
                watch.conn[i] = watched{1, 0, info->connect_fd, now_ms(), now_ms()};
                *socket_context = &watch.conn[i];
                break;
            }
    } else {
        if (*socket_context) static_cast<struct watched *>(*socket_context)->used = 0;
        *socket_context = nullptr;
        if (watch.open) watch.open--;
        pthread_cond_signal(&watch.freed);
    }
    pthread_mutex_unlock(&watch.lock);
}

static void mark_busy(struct MHD_Connection *c, int busy) {
    const union MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    struct watched *w = info ? static_cast<struct watched *>(info->socket_context) : nullptr;
    if (!w) return;
    pthread_mutex_lock(&watch.lock);
    w->busy = busy;
    w->since = now_ms();
    pthread_mutex_unlock(&watch.lock);
}

// Whether the connection has been open KEEP_OPEN_SEC: its answer then
// closes it, so that nobody keeps a connection by sending request after
// request.
static int old_connection(struct MHD_Connection *c) {
    const union MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    struct watched *w = info ? static_cast<struct watched *>(info->socket_context) : nullptr;
    if (!w) return 1;
    pthread_mutex_lock(&watch.lock);
    int old = now_ms() - w->born >= KEEP_OPEN_SEC * 1000LL;
    pthread_mutex_unlock(&watch.lock);
    return old;
}

static void on_completed(void *cls, struct MHD_Connection *c, void **state,
                         enum MHD_RequestTerminationCode code) {
    (void)cls;
    (void)state;
    (void)code;
    mark_busy(c, 0);
}

static void *watch_main(void *arg) {
    (void)arg;
    for (;;) {
        struct timespec second = {1, 0};
        nanosleep(&second, nullptr);
        long long now = now_ms();
        pthread_mutex_lock(&watch.lock);
        for (unsigned i = 0; i < MAX_CONNECTIONS; i++) {
            struct watched *w = &watch.conn[i];
            long long limit = w->busy ? answer_deadline_ms : REQUEST_DEADLINE_SEC * 1000LL;
            if (w->used && now - w->since >= limit) {
                shutdown(w->fd, SHUT_RDWR);
                w->since = now;
            }
        }
        pthread_mutex_unlock(&watch.lock);
    }
    return nullptr;
}

// Accepts a connection only while fewer than MAX_CONNECTIONS are open: the
// others wait in the listen queue, unrefused, until one ends.
struct acceptor {
    int fd;
    struct MHD_Daemon *daemon;
    pthread_mutex_t lock; // held while a connection is handed over
    int stopping;
};

static void *accept_main(void *arg) {
    struct acceptor *a = static_cast<struct acceptor *>(arg);
    for (;;) {
        pthread_mutex_lock(&watch.lock);
        while (watch.open >= MAX_CONNECTIONS) pthread_cond_wait(&watch.freed, &watch.lock);
        pthread_mutex_unlock(&watch.lock);
        struct sockaddr_storage from;
        socklen_t len = sizeof from;
        int c = accept4(a->fd, reinterpret_cast<sockaddr *>(&from), &len, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                struct timespec pause = {0, 100 * 1000 * 1000};
                nanosleep(&pause, nullptr);
            }
            continue;
        }
        if (from.ss_family == AF_UNIX || len < sizeof(struct sockaddr_in)) {
            // The server wants an address of the peer: a Unix socket's
            // peer is told as the loopback address.
            struct sockaddr_in *lo = reinterpret_cast<sockaddr_in *>(&from);
            memset(&from, 0, sizeof from);
            lo->sin_family = AF_INET;
            lo->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *lo;
        }
        pthread_mutex_lock(&a->lock);
        if (a->stopping) {
            pthread_mutex_unlock(&a->lock);
            close(c);
            return nullptr;
        }
        pthread_mutex_lock(&watch.lock);
        watch.open++;
        pthread_mutex_unlock(&watch.lock);
        // The server closes the socket when it cannot take it.
        enum MHD_Result added = MHD_add_connection(a->daemon, c, reinterpret_cast<sockaddr *>(&from), len);
        pthread_mutex_unlock(&a->lock);
        if (added != MHD_YES) {
            pthread_mutex_lock(&watch.lock);
            if (watch.open) watch.open--;
            pthread_mutex_unlock(&watch.lock);
        }
    }
    return nullptr;
}

// The listening socket: TCP at opt->addr, or a Unix socket at
// opt->unix_path with opt->unix_mode (made with that mode from the start:
// no moment when others could connect).  An old socket of this user at
// the path is replaced; anything else there is left alone and refused.
static int open_listener(const struct export_options *opt, const char **why) {
    if (!opt->unix_path) {
        int fd = socket(opt->addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        if (fd < 0) {
            *why = strerror(errno);
            return -1;
        }
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (opt->addr.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        if (bind(fd, reinterpret_cast<const sockaddr *>(&opt->addr), opt->addr_len) != 0 || listen(fd, LISTEN_QUEUE) != 0) {
            *why = strerror(errno);
            close(fd);
            return -1;
        }
        return fd;
    }
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    if (strlen(opt->unix_path) >= sizeof a.sun_path) {
        *why = "the socket's name is too long";
        return -1;
    }
    strcpy(a.sun_path, opt->unix_path);
    struct stat st;
    if (lstat(opt->unix_path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) {
            *why = "something else is at that name (only an old socket of yours is replaced)";
            return -1;
        }
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int live = probe >= 0 && connect(probe, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        if (probe >= 0) close(probe);
        if (live) {
            *why = "another server is listening there";
            return -1;
        }
        unlink(opt->unix_path);
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why = strerror(errno);
        return -1;
    }
    // The mode comes from the umask at the bind, never from a chmod by name
    // after it: that would follow whatever another user who may write the
    // folder put at the name meanwhile (a link to a file of ours).
    mode_t old = umask(0777 & ~opt->unix_mode);
    int rc = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    umask(old);
    if (rc != 0 || listen(fd, LISTEN_QUEUE) != 0) {
        *why = strerror(errno);
        close(fd);
        return -1;
    }
    // What is at the name now must be our socket, no more open than asked
    // (a default ACL of the folder overrides the umask).
    if (lstat(opt->unix_path, &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 0777 & ~opt->unix_mode)) {
        *why = "the socket was replaced at its name, or came out more open than asked "
               "(a default ACL of the folder)";
        close(fd);
        return -1;
    }
    return fd;
}

// ---- HTTP ----

static const char kIndex[] =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>grebe export</title></head>\n"
    "<body><h1>grebe export</h1><p>Heap statistics of the programs started with grebe run, for a "
    "metrics scraper: <a href=\"/metrics\">/metrics</a>.</p></body></html>\n";

static enum MHD_Result send_text(struct MHD_Connection *c, unsigned status, const char *type,
                                 const char *body, size_t len, enum MHD_ResponseMemoryMode mode) {
    struct MHD_Response *r = MHD_create_response_from_buffer(len, const_cast<char *>(body), mode);
    if (!r) return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    if (old_connection(c)) MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
    enum MHD_Result rc = MHD_queue_response(c, status, r);
    MHD_destroy_response(r);
    return rc;
}

static enum MHD_Result plain(struct MHD_Connection *c, unsigned status, const char *text) {
    return send_text(c, status, "text/plain; charset=utf-8", text, strlen(text), MHD_RESPMEM_PERSISTENT);
}

static enum MHD_Result on_request(void *cls, struct MHD_Connection *c, const char *url,
                                  const char *method, const char *version, const char *upload,
                                  size_t *upload_size, void **state) {
    (void)version;
    (void)upload;
    const struct export_options *opt = static_cast<const struct export_options *>(cls);
    // A refusal is queued at the first call, before any body is read (the
    // server then closes the connection); an answer at the second, once the
    // request is whole, so that the connection stays open for the next one
    // (an answer queued at the first call closes it, and requests already
    // sent behind this one would go unanswered).
    if (*state == (void *)2) {
        *upload_size = 0;
        return MHD_YES;
    }
    if (!*state) {
        mark_busy(c, 1);
        *state = (void *)2;
        if (strcmp(method, MHD_HTTP_METHOD_GET) != 0 && strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
            return plain(c, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD\n");
        // "Content-Length: 0" (some clients send it with every GET) is no body.
        const char *length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
        if ((length && strspn(length, "0") != strlen(length)) || (length && !*length) ||
            MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING))
            return plain(c, MHD_HTTP_CONTENT_TOO_LARGE, "a request with a body is not served\n");
        *state = (void *)1;
        return MHD_YES;
    }
    *state = (void *)2;
    *upload_size = 0;
    if (strcmp(url, "/") == 0)
        return send_text(c, MHD_HTTP_OK, "text/html; charset=utf-8", kIndex, sizeof kIndex - 1,
                         MHD_RESPMEM_PERSISTENT);
    if (strcmp(url, "/metrics") != 0) return plain(c, MHD_HTTP_NOT_FOUND, "not found: try /metrics\n");

    size_t len = 0;
    char *text = metrics_for_scrape(opt, &len);
    if (!text) return plain(c, MHD_HTTP_INTERNAL_SERVER_ERROR, "out of memory\n");
    const char *accept = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT);
    const char *type = accept && strstr(accept, "application/openmetrics-text")
                           ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
                           : "text/plain; version=0.0.4; charset=utf-8";
    return send_text(c, MHD_HTTP_OK, type, text, len, MHD_RESPMEM_MUST_FREE);
}

namespace grebe::exporter {

int serve(struct export_options *opt, const char *listen) {
    answer_deadline_ms = opt->budget_ms + ANSWER_DEADLINE_SEC * 1000LL;
    // Signals end the program through sigwait below; the server's threads
    // inherit the mask.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);
    sigaddset(&stop, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    const char *why = nullptr;
    if (!load_mhd(&why)) {
        grebe::error("cannot load {}: {}", GREBE_MHD_SONAME, why ? why : "unknown error");
        return GREBE_EXIT_FAILURE;
    }
    int listener = open_listener(opt, &why);
    if (listener < 0) {
        grebe::error("cannot listen on {}: {}", listen, why);
        return GREBE_EXIT_FAILURE;
    }
    // Connections come from accept_main; the server polls them in a pool.
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ITC;
    struct MHD_Daemon *d = MHD_start_daemon(
        flags, 0, nullptr, nullptr, on_request, opt, MHD_OPTION_THREAD_POOL_SIZE, 4u,
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(CLIENT_TIMEOUT_SEC), MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        static_cast<size_t>(REQUEST_MEMORY), MHD_OPTION_CONNECTION_LIMIT, MAX_CONNECTIONS + 4u,
        MHD_OPTION_STRICT_FOR_CLIENT, 1, MHD_OPTION_NOTIFY_CONNECTION, on_connection, nullptr,
        MHD_OPTION_NOTIFY_COMPLETED, on_completed, nullptr, MHD_OPTION_END);
    if (!d) {
        grebe::error("cannot start the server: {}", errno ? strerror(errno) : "refused");
        close(listener);
        return GREBE_EXIT_FAILURE;
    }
    static struct acceptor acceptor;
    acceptor = {listener, d, PTHREAD_MUTEX_INITIALIZER, 0};
    pthread_t accepting;
    if (pthread_create(&accepting, nullptr, accept_main, &acceptor) != 0) {
        grebe::error("cannot start its thread: {}", strerror(errno));
        MHD_stop_daemon(d);
        return GREBE_EXIT_FAILURE;
    }
    pthread_detach(accepting);
    pthread_t watcher;
    if (pthread_create(&watcher, nullptr, watch_main, nullptr) != 0) {
        grebe::error("cannot start its thread: {}", strerror(errno));
        MHD_stop_daemon(d);
        return GREBE_EXIT_FAILURE;
    }
    pthread_detach(watcher);
    struct sockaddr_storage bound;
    socklen_t bound_len = sizeof bound;
    unsigned port = 0;
    if (getsockname(listener, reinterpret_cast<sockaddr *>(&bound), &bound_len) == 0)
        port = ntohs(bound.ss_family == AF_INET6 ? (reinterpret_cast<sockaddr_in6 *>(&bound))->sin6_port
                                                 : (reinterpret_cast<sockaddr_in *>(&bound))->sin_port);
    char host[INET6_ADDRSTRLEN];
    if (opt->unix_path) {
        printf("grebe export: serving unix:%s (mode %04o)\n", opt->unix_path, opt->unix_mode);
    } else if (opt->addr.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &(reinterpret_cast<sockaddr_in6 *>(&opt->addr))->sin6_addr, host, sizeof host);
        printf("grebe export: serving http://[%s]:%u/\n", host, port);
    } else {
        inet_ntop(AF_INET, &(reinterpret_cast<sockaddr_in *>(&opt->addr))->sin_addr, host, sizeof host);
        printf("grebe export: serving http://%s:%u/\n", host, port);
    }
    fflush(stdout);

    int sig;
    sigdelset(&stop, SIGPIPE);
    while (sigwait(&stop, &sig) != 0) {
    }
    pthread_mutex_lock(&acceptor.lock);
    acceptor.stopping = 1;
    pthread_mutex_unlock(&acceptor.lock);
    shutdown(listener, SHUT_RDWR);
    MHD_stop_daemon(d);
    if (opt->unix_path) unlink(opt->unix_path);
    return GREBE_EXIT_OK;
}

}  // namespace grebe::exporter
