/* grebe export [--listen ADDR:PORT]: serves the statistics of every program
 * the user started with `grebe run` to a metrics scraper, in the OpenMetrics
 * text format, collected from the programs' sockets at each scrape.
 *
 * HTTP is libmicrohttpd's: a small pool of threads that poll their
 * connections, so a slow client holds no thread; requests are limited in
 * size and time, only GET (and HEAD) of "/metrics" and "/" are answered. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "../preload/protocol.h"
#include "cli.h"
#include "commands.h"
#include "live.h"

/* Runs a small HTTP server that asks running programs for their heap statistics and answers with
   one page of metrics. The main function reads the options, blocks the stop signals, starts the
   server and a watcher thread, then sleeps until a signal comes. A request for /metrics lists the
   programs' sockets, fetches from them in batches of threads and formats the snapshots into one
   text. The connection callbacks and the watcher share a table under a lock, through which clients
   slow to finish a request are cut off. */
#define DEFAULT_ADDR "127.0.0.1"
#define DEFAULT_PORT 9647     /* in the range metrics exporters use */
#define DEFAULT_BUDGET_MS 5000 /* for one scrape, all programs together */
#define PROGRAM_TIMEOUT_MS 2000
#define FETCH_AT_ONCE 32 /* programs asked at the same time */
/* A full batch of one scrape takes 32 x 128 KiB = 4 MiB of stacks, so fetch_main and what it calls
   must stay within this size. */
#define FETCH_STACK (128u * 1024u)
#define CLIENT_TIMEOUT_SEC 10
#define REQUEST_MEMORY (16u * 1024u) /* request line and headers of one request */
/* Both the server's connection limit and the size of the watch table; if the server admitted more
   than the table holds, the extra connections would have no deadline. */
#define MAX_CONNECTIONS 64u
#define REQUEST_DEADLINE_SEC 10 /* from connecting (or the last answer) to a whole request */

/* Filled by the main function before the server starts and only read afterwards, so the server's
   threads use it without a lock. */
struct export_options {
    /* Holds an IPv4 or an IPv6 address; ss_family tells which, and parse_listen sets it. */
    struct sockaddr_storage addr;
    socklen_t addr_len;
    char shown[INET6_ADDRSTRLEN + 16];
    char dir[GREBE_RUN_SOCKDIR_MAX + 8];
    int budget_ms;
};

/* Apart from the default address, the figures in this text (port, seconds, KiB) are written out by
   hand, so a change to the constants above needs the same change here. */
void grebe_export_usage(FILE *out) {
    fputs("Usage: grebe export [options]\n"
          "\n"
          "Serves the heap statistics of every program you started with 'grebe run'\n"
          "over HTTP for a metrics scraper: GET /metrics answers in the OpenMetrics\n"
          "text format (or the older text format, to clients that do not ask for\n"
          "OpenMetrics), collected from the programs' sockets at each request;\n"
          "GET / answers with a short page.  Runs until interrupted (SIGINT, SIGTERM).\n"
          "\n"
          "Options:\n"
          "  --listen ADDR:PORT  where to listen (default " DEFAULT_ADDR ":9647; an IPv6\n"
          "                      address in brackets, [::1]:9647; port 0 picks a free\n"
          "                      one).  Only the loopback addresses are served unless\n"
          "                      another address is given here\n"
          "  --socket-dir DIR    where the programs' sockets are (default\n"
          "                      $GREBE_SOCKET_DIR, else /tmp/grebe-UID)\n"
          "  --timeout SEC       time one scrape may take to ask every program\n"
          "                      (1 to 60, default 5); a program gets at most 2 s\n"
          "  -h, --help          this text\n"
          "  --version           the version, and the backend of this process\n"
          "\n"
          "Families: grebe_live_bytes, grebe_live_blocks, grebe_peak_bytes and\n"
          "grebe_peak_blocks (gauges, one sample per memory type that has ever held a\n"
          "block, labels pid, program, registry, libid, handle, type_index, type),\n"
          "grebe_process_live_bytes and grebe_process_hwm_bytes (labels pid,\n"
          "program), and grebe_export_programs (label state: reachable or\n"
          "unreachable).  A program that does not answer in time is left out and\n"
          "counted as unreachable; the scrape itself still succeeds.\n"
          "\n"
          "Once it runs it prints one line, \"grebe export: serving http://ADDR:PORT/\",\n"
          "on standard output.  Requests other than GET or HEAD get 405, other paths\n"
          "404, a request with a body 413, headers over 16 KiB are refused, and a\n"
          "client that sends nothing for 10 s, or has not sent a whole request 10 s\n"
          "after it connected (or after its last answer), is disconnected.\n"
          "\n"
          "Exit status: 0 stopped by a signal, 1 the address cannot be used,\n"
          "2 wrong usage.\n",
          out);
}

/* The format must take exactly one string argument; the result is the exit status for the caller
   to return. */
static int usage_error(const char *fmt, const char *arg) {
    return grebe_tool_usage_error("export", grebe_export_usage, fmt, arg);
}

/* "ADDR:PORT" or "[ADDR6]:PORT".  Returns 0 or -1. */
static int parse_listen(const char *text, struct export_options *opt) {
    /* An address that does not fit with its terminator is refused before it is copied, so the
       memcpy calls below cannot overrun this buffer. */
    char host[INET6_ADDRSTRLEN + 2];
    const char *colon;
    size_t hlen;
    if (text[0] == '[') {
        const char *close = strchr(text, ']');
        if (!close || close[1] != ':') return -1;
        /* The length between the brackets: in "[::1]:9647" the closing bracket is at index 4,
           which gives 4 - 0 - 1 = 3 for "::1". */
        hlen = (size_t)(close - text - 1);
        if (hlen >= sizeof host) return -1;
        memcpy(host, text + 1, hlen);
        colon = close + 1;
    } else {
        colon = strrchr(text, ':');
        if (!colon) return -1;
        hlen = (size_t)(colon - text);
        if (hlen >= sizeof host) return -1;
        memcpy(host, text, hlen);
    }
    host[hlen] = '\0';
    char *end;
    /* strtoul reports overflow through errno and leaves it alone on success, so it has to be
       cleared first. */
    errno = 0;
    unsigned long port = strtoul(colon + 1, &end, 10);
    /* Refuses an empty port, trailing characters and values above 65535. The sign is checked by
       hand because strtoul itself accepts one. Port 0 passes and lets the system pick. */
    if (errno || end == colon + 1 || *end || port > 65535 || colon[1] == '-' || colon[1] == '+') return -1;
    memset(&opt->addr, 0, sizeof opt->addr);
    /* Both pointers view the same storage; the family that inet_pton accepts decides which layout
       is filled in. */
    struct sockaddr_in *a4 = (struct sockaddr_in *)&opt->addr;
    struct sockaddr_in6 *a6 = (struct sockaddr_in6 *)&opt->addr;
    if (inet_pton(AF_INET, host, &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons((uint16_t)port);
        opt->addr_len = sizeof *a4;
    } else if (inet_pton(AF_INET6, host, &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons((uint16_t)port);
        opt->addr_len = sizeof *a6;
    } else {
        return -1;
    }
    return 0;
}

/* Expects an address that parse_listen has filled: whatever is not AF_INET is read as IPv6. */
static int is_loopback(const struct sockaddr_storage *addr) {
    if (addr->ss_family == AF_INET)
        return (ntohl(((const struct sockaddr_in *)addr)->sin_addr.s_addr) >> 24) == 127;
    const struct in6_addr *a6 = &((const struct sockaddr_in6 *)addr)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(a6) ||
           (IN6_IS_ADDR_V4MAPPED(a6) && a6->s6_addr[12] == 127);
}

/* ---- one scrape ---- */

static long long now_ms(void) {
    /* The monotonic clock does not jump when the time of day is set, so deadlines built on it
       hold. 12 s and 345678901 ns give 12345. */
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Totals of one scrape; together they equal the number of programs listed, including those there
   was no time to ask. */
struct scrape {
    size_t reachable, unreachable;
};

/* Passed as a callback to live_print_openmetrics, with the scrape's totals as `arg`, to add this
   command's own family to the page. */
static void export_families(FILE *out, void *arg) {
    const struct scrape *s = arg;
    fprintf(out,
            "# TYPE grebe_export_programs gauge\n"
            "# HELP grebe_export_programs Programs started with grebe run found at this scrape.\n"
            "grebe_export_programs{state=\"reachable\"} %zu\n"
            "grebe_export_programs{state=\"unreachable\"} %zu\n",
            s->reachable, s->unreachable);
}

/* One program's fetch, on a thread of its own. */
struct fetch {
    const char *dir;
    long pid;
    /* Also tells collect_metrics whether there is a thread to join: above 0 after the start loop
       means that one is running. */
    int timeout_ms;
    /* Stays 0 from the initialiser when the program is not asked, which counts it as unreachable. */
    int ok;
    /* Used only when `ok` is set; what it holds then passes to the array that collect_metrics
       frees with live_free. */
    struct live_snapshot snap;
};

/* Runs as a thread, or directly in the collector when no thread can be created. The reason for a
   failure is dropped, since the page reports only how many programs failed. */
static void *fetch_main(void *arg) {
    struct fetch *f = arg;
    char reason[256];
    f->ok = live_fetch(f->dir, f->pid, f->timeout_ms, &f->snap, reason, sizeof reason) == 0;
    return NULL;
}

/* The metrics text; NULL when out of memory. */
static char *collect_metrics(const struct export_options *opt, size_t *len) {
    /* A directory that is refused or cannot be listed counts as no programs, so the page is still
       produced with both totals at 0. */
    struct scrape s = {0, 0};
    long *pids = NULL;
    const char *why;
    /* A directory someone else could have filled is not read. */
    long n = grebe_run_private_dir(opt->dir, 0, &why) == 0 ? live_list(opt->dir, &pids) : 0;
    if (n < 0) n = 0;
    /* One element more than needed, because calloc of zero elements may return NULL, which would
       look like running out of memory when no program is running. */
    struct live_snapshot *snaps = calloc((size_t)n + 1, sizeof *snaps);
    struct fetch *fetches = calloc((size_t)n + 1, sizeof *fetches);
    pthread_t *threads = calloc((size_t)n + 1, sizeof *threads);
    if (!snaps || !fetches || !threads) {
        free(snaps);
        free(fetches);
        free(threads);
        free(pids);
        return NULL;
    }
    /* The programs are asked side by side, some at a time, so that ones
     * that do not answer cost one wait, not one each. */
    long long deadline = now_ms() + opt->budget_ms;
    pthread_attr_t attr;
    int have_attr = pthread_attr_init(&attr) == 0;
    if (have_attr) pthread_attr_setstacksize(&attr, FETCH_STACK);
    /* With 70 silent programs and 5000 ms, the first 32 wait 2000 ms, the next 32 another 2000,
       and the last 6 get only the 1000 or so that remain. */
    for (long first = 0; first < n; first += FETCH_AT_ONCE) {
        long last = first + FETCH_AT_ONCE < n ? first + FETCH_AT_ONCE : n;
        /* Taken once per batch, so that its programs share the same limit and the batches together
           keep to the scrape's time. */
        long long left = deadline - now_ms();
        for (long i = first; i < last; i++) {
            /* Set for a program that will be skipped too: with no time left its timeout is 0 or
               less, so the join loop passes over it. */
            fetches[i] = (struct fetch){.dir = opt->dir, .pid = pids[i],
                                        .timeout_ms = left < PROGRAM_TIMEOUT_MS ? (int)left : PROGRAM_TIMEOUT_MS};
            if (left <= 0) continue;
            /* The thread writes into its element of `fetches`, so the array may not be moved or
               freed before the joins below. */
            if (pthread_create(&threads[i], have_attr ? &attr : NULL, fetch_main, &fetches[i]) != 0) {
                fetch_main(&fetches[i]);
                fetches[i].timeout_ms = 0; /* nothing to join */
            }
        }
        /* The whole batch is joined before the next starts; after this loop the results can be
           read without a lock. */
        for (long i = first; i < last; i++)
            if (fetches[i].timeout_ms > 0) pthread_join(threads[i], NULL);
    }
    if (have_attr) pthread_attr_destroy(&attr);
    size_t got = 0;
    for (long i = 0; i < n; i++) {
        /* A plain structure copy packs the good snapshots at the front and hands over what they
           point to. Freeing `fetches` therefore must not be paired with live_free on its elements. */
        if (fetches[i].ok) snaps[got++] = fetches[i].snap;
        else s.unreachable++;
    }
    free(fetches);
    free(threads);
    s.reachable = got;
    char *text = NULL;
    FILE *out = open_memstream(&text, len);
    if (out) {
        live_print_openmetrics(out, snaps, got, -1, export_families, &s);
        /* The buffer and its length are final only once the stream is closed, and a failed close
           means the text may be incomplete, so it is dropped. */
        if (fclose(out) != 0) {
            free(text);
            text = NULL;
        }
    }
    for (size_t i = 0; i < got; i++) live_free(&snaps[i]);
    free(snaps);
    free(pids);
    return text;
}

/* ---- clients that take too long to ask ----
 *
 * The server drops a client that sends nothing for a while, but one that
 * sends a byte now and then would hold its connection for ever, and a few
 * dozen of them (from as many loopback addresses) would take every
 * connection there is.  Each connection therefore has until its deadline
 * to complete a request; a thread of ours shuts the socket of one that has
 * not, and the server then closes it.  The server reports a connection
 * closed before it closes the socket, so under `lock` a descriptor here is
 * always still the connection's. */

struct watched {
    int used, busy; /* busy: a whole request is being answered */
    /* Borrowed from the server, which closes it; here it may only be shut down. */
    int fd;
    long long since; /* connected, or answered last */
};

/* Shared by the server's threads and the watcher; the fields of a slot are read and written only
   under `lock`. */
static struct {
    pthread_mutex_t lock;
    struct watched conn[MAX_CONNECTIONS];
} watch = {.lock = PTHREAD_MUTEX_INITIALIZER};

/* Takes a slot when a connection starts and gives it back when it closes. A connection that gets
   no slot keeps an empty context, and mark_busy ignores it. */
static void on_connection(void *cls, struct MHD_Connection *c, void **socket_context,
                          enum MHD_ConnectionNotificationCode code) {
    (void)cls;
    pthread_mutex_lock(&watch.lock);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const union MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
        for (unsigned i = 0; info && i < MAX_CONNECTIONS; i++)
            if (!watch.conn[i].used) {
                /* In field order: used, not busy, the descriptor, and the present time, so the
                   first request's deadline runs from connecting. */
                watch.conn[i] = (struct watched){1, 0, info->connect_fd, now_ms()};
                *socket_context = &watch.conn[i];
                break;
            }
    } else if (*socket_context) {
        ((struct watched *)*socket_context)->used = 0;
        *socket_context = NULL;
    }
    pthread_mutex_unlock(&watch.lock);
}

/* Called with 1 when a request's headers have arrived and with 0 when the request has ended. */
static void mark_busy(struct MHD_Connection *c, int busy) {
    const union MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    struct watched *w = info ? info->socket_context : NULL;
    if (!w) return;
    pthread_mutex_lock(&watch.lock);
    w->busy = busy;
    /* On the change back to idle this starts the deadline of the next request on a connection that
       is kept open. */
    w->since = now_ms();
    pthread_mutex_unlock(&watch.lock);
}

static void on_completed(void *cls, struct MHD_Connection *c, void **state,
                         enum MHD_RequestTerminationCode code) {
    (void)cls;
    (void)state;
    (void)code;
    /* Done whatever the termination code says; a slot left busy would be exempt from the deadline
       while its connection lasts. */
    mark_busy(c, 0);
}

/* Looks at the table once a second, so a late client is cut off up to about a second after its
   deadline. It runs until the process ends. */
static void *watch_main(void *arg) {
    (void)arg;
    for (;;) {
        struct timespec second = {1, 0};
        nanosleep(&second, NULL);
        long long now = now_ms();
        pthread_mutex_lock(&watch.lock);
        for (unsigned i = 0; i < MAX_CONNECTIONS; i++) {
            struct watched *w = &watch.conn[i];
            /* A busy connection is passed over, so a long collection is not mistaken for a slow
               client. One idle since 5000 is cut at 15000, when the difference reaches 10 x 1000
               ms. */
            if (w->used && !w->busy && now - w->since >= REQUEST_DEADLINE_SEC * 1000LL) {
                /* Shut down, not closed: closing would free the number for reuse while the server
                   still holds it. */
                shutdown(w->fd, SHUT_RDWR);
                /* Restarts the time so that the same socket is not shut again every second while
                   the server gets round to closing it. */
                w->since = now;
            }
        }
        pthread_mutex_unlock(&watch.lock);
    }
    return NULL;
}

/* ---- HTTP ---- */

static const char kIndex[] =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>grebe export</title></head>\n"
    "<body><h1>grebe export</h1><p>Heap statistics of the programs started with grebe run, for a "
    "metrics scraper: <a href=\"/metrics\">/metrics</a>.</p></body></html>\n";

/* `mode` tells the server who owns `body`: persistent text has to outlive the response, while
   must-free text comes from malloc and is freed with it. */
static enum MHD_Result send_text(struct MHD_Connection *c, unsigned status, const char *type,
                                 const char *body, size_t len, enum MHD_ResponseMemoryMode mode) {
    struct MHD_Response *r = MHD_create_response_from_buffer(len, (void *)body, mode);
    /* MHD_NO makes the server close the connection without an answer. */
    if (!r) return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    /* HTTP requires a 405 answer to name the methods that are allowed. */
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    enum MHD_Result rc = MHD_queue_response(c, status, r);
    /* Drops only this function's reference; the queued response keeps its own until it has been
       sent. */
    MHD_destroy_response(r);
    return rc;
}

/* For string literals only: the text is not copied and is still read after this function returns. */
static enum MHD_Result plain(struct MHD_Connection *c, unsigned status, const char *text) {
    return send_text(c, status, "text/plain; charset=utf-8", text, strlen(text), MHD_RESPMEM_PERSISTENT);
}

/* The server calls this more than once for a request. The first call queues the answer and marks
   `state`, which starts out NULL; later calls only discard data. */
static enum MHD_Result on_request(void *cls, struct MHD_Connection *c, const char *url,
                                  const char *method, const char *version, const char *upload,
                                  size_t *upload_size, void **state) {
    (void)version;
    (void)upload;
    const struct export_options *opt = cls;
    /* Answered at the first call, before any body is read. */
    if (*state) {
        *upload_size = 0;
        /* Setting the size to 0 reports the uploaded bytes as consumed. */
        return MHD_YES;
    }
    *state = (void *)1;
    /* Comes before the checks, so that refused requests too count as being answered until
       on_completed runs. */
    mark_busy(c, 1);
    if (strcmp(method, MHD_HTTP_METHOD_GET) != 0 && strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
        return plain(c, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD\n");
    /* The mere presence of either header refuses the request, so "Content-Length: 0" gets 413 as
       well. */
    if (MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH) ||
        MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING))
        return plain(c, MHD_HTTP_CONTENT_TOO_LARGE, "a request with a body is not served\n");
    /* The length leaves out the terminating NUL of the array, which is not part of the page. */
    if (strcmp(url, "/") == 0)
        return send_text(c, MHD_HTTP_OK, "text/html; charset=utf-8", kIndex, sizeof kIndex - 1,
                         MHD_RESPMEM_PERSISTENT);
    if (strcmp(url, "/metrics") != 0) return plain(c, MHD_HTTP_NOT_FOUND, "not found: try /metrics\n");

    size_t len = 0;
    char *text = collect_metrics(opt, &len);
    if (!text) return plain(c, MHD_HTTP_INTERNAL_SERVER_ERROR, "out of memory\n");
    /* NULL when the client sent no Accept header, which selects the older type below. */
    const char *accept = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT);
    /* A plain substring test, so preference weights in the header are not looked at. Only the
       content type depends on it; the body is the same. */
    const char *type = accept && strstr(accept, "application/openmetrics-text")
                           ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
                           : "text/plain; version=0.0.4; charset=utf-8";
    /* The text came from open_memstream, so the server can release it with free once it is sent. */
    return send_text(c, MHD_HTTP_OK, type, text, len, MHD_RESPMEM_MUST_FREE);
}

int grebe_export_main(int argc, char **argv) {
    /* The letters are only return values for the switch: the short option string is "h", so "-l"
       is refused as unknown. */
    static const struct option longopts[] = {{"listen", required_argument, NULL, 'l'},
                                             {"socket-dir", required_argument, NULL, 'S'},
                                             {"timeout", required_argument, NULL, 't'},
                                             {"help", no_argument, NULL, 'h'},
                                             {"version", no_argument, NULL, 'V'},
                                             {NULL, 0, NULL, 0}};
    struct export_options opt = {.budget_ms = DEFAULT_BUDGET_MS};
    const char *listen = DEFAULT_ADDR ":9647", *socket_dir = NULL;
    /* Silences getopt's own messages, as the default case below prints one with the usage. */
    opterr = 0;
    optind = 1;
    int c;
    while ((c = getopt_long(argc, argv, "h", longopts, NULL)) != -1) {
        switch (c) {
        case 'l': listen = optarg; break;
        case 'S': socket_dir = optarg; break;
        case 't': {
            char *end;
            long v = strtol(optarg, &end, 10);
            /* The whole argument has to be a number: "5s" stops at the "s" and "" converts
               nothing, so both are refused. The upper bound keeps the product at 60000. */
            if (*end || end == optarg || v < 1 || v > 60)
                return usage_error("--timeout needs seconds from 1 to 60, not '%s'", optarg);
            opt.budget_ms = (int)v * 1000;
            break;
        }
        case 'h': grebe_export_usage(stdout); return GREBE_EXIT_OK;
        case 'V': return grebe_cli_version();
        default: return usage_error("unknown option or missing argument: %s", argv[optind - 1]);
        }
    }
    if (optind < argc) return usage_error("unexpected argument '%s'", argv[optind]);
    if (parse_listen(listen, &opt) != 0)
        return usage_error("--listen needs ADDR:PORT (an IPv4 address, or an IPv6 one in brackets), not '%s'",
                           listen);
    if (socket_dir) {
        /* snprintf returns the length the full name would have, so a name that was cut short is
           caught too. */
        if ((size_t)snprintf(opt.dir, sizeof opt.dir, "%s", socket_dir) > GREBE_RUN_SOCKDIR_MAX)
            return usage_error("socket directory name too long: %s", socket_dir);
    } else if (grebe_run_default_sockdir(opt.dir, sizeof opt.dir) != 0) {
        grebe_tool_error("export: the socket directory name is too long");
        return GREBE_EXIT_FAILURE;
    }
    if (!is_loopback(&opt.addr))
        fprintf(stderr, "grebe export: serving %s, which is not a loopback address: every host "
                        "that reaches it can read the statistics\n", listen);

    /* Signals end the program through sigwait below; the server's threads
     * inherit the mask. */
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);
    /* With SIGPIPE blocked, writing to a client that has gone away fails with an error instead of
       ending the process. */
    sigaddset(&stop, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &stop, NULL);

    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL;
    if (opt.addr.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
    /* The port argument is 0 because the socket address option carries the port. The casts matter:
       the values are variable arguments, read back with the exact type each option expects. Both
       notify options take a function and its closure. */
    struct MHD_Daemon *d = MHD_start_daemon(
        flags, 0, NULL, NULL, on_request, &opt, MHD_OPTION_SOCK_ADDR, (struct sockaddr *)&opt.addr,
        MHD_OPTION_THREAD_POOL_SIZE, (unsigned)4, MHD_OPTION_CONNECTION_TIMEOUT,
        (unsigned)CLIENT_TIMEOUT_SEC, MHD_OPTION_CONNECTION_MEMORY_LIMIT, (size_t)REQUEST_MEMORY,
        MHD_OPTION_CONNECTION_LIMIT, MAX_CONNECTIONS, MHD_OPTION_PER_IP_CONNECTION_LIMIT, (unsigned)16,
        MHD_OPTION_STRICT_FOR_CLIENT, (int)1, MHD_OPTION_NOTIFY_CONNECTION, on_connection, NULL,
        MHD_OPTION_NOTIFY_COMPLETED, on_completed, NULL, MHD_OPTION_END);
    if (!d) {
        grebe_tool_error("export: cannot listen on %s: %s", listen, errno ? strerror(errno) : "refused");
        return GREBE_EXIT_FAILURE;
    }
    pthread_t watcher;
    if (pthread_create(&watcher, NULL, watch_main, NULL) != 0) {
        grebe_tool_error("export: cannot start its thread: %s", strerror(errno));
        /* The server is already running and its threads read `opt`, which goes away on return. */
        MHD_stop_daemon(d);
        return GREBE_EXIT_FAILURE;
    }
    pthread_detach(watcher);
    /* Asks for the port really bound, since with port 0 the system has chosen it. */
    const union MHD_DaemonInfo *info = MHD_get_daemon_info(d, MHD_DAEMON_INFO_BIND_PORT);
    unsigned port = info ? info->port : 0;
    char host[INET6_ADDRSTRLEN];
    if (opt.addr.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &((struct sockaddr_in6 *)&opt.addr)->sin6_addr, host, sizeof host);
        /* An IPv6 address needs brackets in a URL, to set its colons apart from the port's. */
        printf("grebe export: serving http://[%s]:%u/\n", host, port);
    } else {
        inet_ntop(AF_INET, &((struct sockaddr_in *)&opt.addr)->sin_addr, host, sizeof host);
        printf("grebe export: serving http://%s:%u/\n", host, port);
    }
    /* Output to a pipe or file is buffered, and a script that waits for this line would not see it
       until exit. */
    fflush(stdout);

    int sig;
    /* SIGPIPE stays blocked but is no longer waited for; otherwise one client hanging up could end
       the program. */
    sigdelset(&stop, SIGPIPE);
    /* Returns 0 once SIGINT, SIGTERM or SIGHUP arrives; which one makes no difference. */
    while (sigwait(&stop, &sig) != 0) {
    }
    MHD_stop_daemon(d);
    return GREBE_EXIT_OK;
}
