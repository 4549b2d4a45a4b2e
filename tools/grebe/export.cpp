// grebe export [--listen ADDR:PORT | unix:PATH]: serves the statistics of
// every program the user started with `grebe run` to a metrics scraper, in
// the OpenMetrics text format, collected from the programs' sockets (at
// most once a second, however many scrapers ask).
//
// HTTP serving is in export_http.cpp.
#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// Collects the heap statistics of running programs into one metrics text and hands the serving of
// it to grebe::exporter::serve. The main function checks the options, picks a TCP address or a
// Unix socket path and the socket directory, and passes them on in one structure. For a scrape,
// metrics_for_scrape returns a copy of a cached text, and when that is too old it first has
// collect_metrics ask the programs in batches of threads. The cache is shared between callers
// under its lock, which is held during a collection so that one run can serve those who wait.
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
          "                      another address is given here; every local user can\n"
          "                      connect to a loopback address\n"
          "  --listen unix:PATH  listen on a Unix socket at PATH instead: only those\n"
          "                      the socket's mode lets in can read the statistics\n"
          "                      (also --web.listen-address)\n"
          "  --socket-mode MODE  permissions of that socket (octal, default 0600:\n"
          "                      you alone; 0660 lets your group in too)\n"
          "  --cache MS          one collection answers every scrape for MS\n"
          "                      milliseconds (0 to 60000, default 1000), so that\n"
          "                      many scrapers cost the programs no more\n"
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
          "client that sends nothing for 5 s, or has not sent a whole request 5 s\n"
          "after it connected (or after its last answer), is disconnected; so is\n"
          "one that has not taken its whole answer 5 s after the scrape's time,\n"
          "and a connection open for 5 s is closed after its next answer.  At most\n"
          "64 connections are served at once; up to 512 more wait their turn (they\n"
          "are not refused).\n"
          "\n"
          "Exit status: 0 stopped by a signal, 1 the address cannot be used,\n"
          "2 wrong usage.\n",
          out);
}

// "ADDR:PORT" or "[ADDR6]:PORT".  Returns 0 or -1.
static int parse_listen(const char *text, struct export_options *opt) {
    // Longer addresses are refused before the copy, which leaves room for the terminator written
    // below.
    char host[INET6_ADDRSTRLEN + 2];
    const char *colon;
    size_t hlen;
    if (text[0] == '[') {
        const char *close = strchr(text, ']');
        // A port has to follow the bracket directly, so "[::1]" and "[::1]9647" are refused.
        if (!close || close[1] != ':') return -1;
        hlen = static_cast<size_t>(close - text - 1);
        if (hlen >= sizeof host) return -1;
        memcpy(host, text + 1, hlen);
        colon = close + 1;
    } else {
        // Searched from the end, so the port is what follows the last colon and the address may
        // hold colons of its own.
        colon = strrchr(text, ':');
        if (!colon) return -1;
        hlen = static_cast<size_t>(colon - text);
        if (hlen >= sizeof host) return -1;
        memcpy(host, text, hlen);
    }
    host[hlen] = '\0';
    char *end;
    // strtoul does not reset errno on success, so an older error would otherwise refuse a good
    // port.
    errno = 0;
    unsigned long port = strtoul(colon + 1, &end, 10);
    // "9647x", "" and "65536" fail here, and so does a leading sign, which strtoul would accept. 0
    // is allowed and means a port picked by the system.
    if (errno || end == colon + 1 || *end || port > 65535 || colon[1] == '-' || colon[1] == '+') return -1;
    memset(&opt->addr, 0, sizeof opt->addr);
    struct sockaddr_in *a4 = reinterpret_cast<sockaddr_in *>(&opt->addr);
    struct sockaddr_in6 *a6 = reinterpret_cast<sockaddr_in6 *>(&opt->addr);
    // IPv4 is tried first and IPv6 only if that fails; text that is neither, such as a host name,
    // is refused without any lookup.
    if (inet_pton(AF_INET, host, &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons(static_cast<uint16_t>(port));
        opt->addr_len = sizeof *a4;
    } else if (inet_pton(AF_INET6, host, &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<uint16_t>(port));
        opt->addr_len = sizeof *a6;
    } else {
        return -1;
    }
    return 0;
}

static int is_loopback(const struct sockaddr_storage *addr) {
    if (addr->ss_family == AF_INET)
        return (ntohl((reinterpret_cast<const sockaddr_in *>(addr))->sin_addr.s_addr) >> 24) == 127;
    // Any family other than AF_INET is taken for IPv6, so the address must have been set by
    // parse_listen.
    const struct in6_addr *a6 = &(reinterpret_cast<const sockaddr_in6 *>(addr))->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(a6) ||
           (IN6_IS_ADDR_V4MAPPED(a6) && a6->s6_addr[12] == 127);
}

// ---- one scrape ----

struct scrape {
    // Their sum is the number of sockets listed; programs skipped for lack of time are among the
    // unreachable.
    size_t reachable, unreachable;
};

// A callback for live_print_openmetrics; `arg` must be the totals of this scrape, which have to be
// final before printing starts.
static void export_families(FILE *out, void *arg) {
    const struct scrape *s = static_cast<const struct scrape *>(arg);
    fprintf(out,
            "# TYPE grebe_export_programs gauge\n"
            "# HELP grebe_export_programs Programs started with grebe run found at this scrape.\n"
            "grebe_export_programs{state=\"reachable\"} %zu\n"
            "grebe_export_programs{state=\"unreachable\"} %zu\n",
            s->reachable, s->unreachable);
}

// One program's fetch, on a thread of its own.
struct fetch {
    const char *dir;
    long pid;
    int timeout_ms;
    int ok;
    // Holds data only when `ok` is set, and is then released through the copy in `snaps`.
    struct live_snapshot snap;
    // `thread` has a meaning only when this is set; it stays 0 for a program that was skipped or
    // asked without a thread.
    int started; // on a thread, to be joined
    pthread_t thread;
};

// Writes its result only into its own structure, so the fetches of a batch need no lock between
// them.
static void *fetch_main(void *arg) {
    struct fetch *f = static_cast<struct fetch *>(arg);
    char reason[256];
    f->ok = live_fetch(f->dir, f->pid, f->timeout_ms, &f->snap, reason, sizeof reason) == 0;
    return nullptr;
}

// The metrics text (malloc'ed, for the server to free); null when out of
// memory.
static char *collect_metrics(const struct export_options *opt, size_t *len) {
    struct scrape s = {0, 0};
    // Stays empty when the directory is refused or cannot be listed; the scrape then succeeds with
    // both totals at 0.
    std::vector<long> pids;
    const char *why;
    // A directory someone else could have filled is not read.
    if (grebe_socket_dir_private(opt->dir, 0, &why) != 0 || !grebe::live::list_sockets(opt->dir, pids))
        pids.clear();
    // Sized once and not resized after that, because the threads hold pointers to its elements.
    // The elements start zeroed, so `ok` and `started` are 0 until set.
    std::vector<struct fetch> fetches(pids.size());
    // The programs are asked side by side, some at a time, so that ones
    // that do not answer cost one wait, not one each; all within the
    // scrape's time.
    Deadline deadline = Deadline::in_ms(opt->budget_ms);
    pthread_attr_t attr;
    int have_attr = pthread_attr_init(&attr) == 0;
    if (have_attr) pthread_attr_setstacksize(&attr, FETCH_STACK);
    for (size_t first = 0; first < pids.size(); first += FETCH_AT_ONCE) {
        size_t last = std::min(first + FETCH_AT_ONCE, pids.size());
        // Measured once for each batch, after the one before it has been joined; a batch that
        // waited long leaves less time to the later ones.
        int left = deadline.left_ms();
        for (size_t i = first; i < last; i++) {
            struct fetch &f = fetches[i];
            f.dir = opt->dir;
            f.pid = pids[i];
            // With 1200 ms left and a limit of 2000 per program, the programs of this batch get
            // 1200.
            f.timeout_ms = std::min(left, PROGRAM_TIMEOUT_MS);
            // Out of time: the program is not asked, and its `ok` of 0 counts it as unreachable.
            if (left <= 0) continue;
            f.started = pthread_create(&f.thread, have_attr ? &attr : nullptr, fetch_main, &f) == 0;
            // Without a thread the program is asked here and now, which holds up the rest of the
            // batch but still gives a result.
            if (!f.started) fetch_main(&f);
        }
        // Joining makes the results visible to this thread and has to finish before `fetches` is
        // read or destroyed.
        for (size_t i = first; i < last; i++)
            if (fetches[i].started) pthread_join(fetches[i].thread, nullptr);
    }
    if (have_attr) pthread_attr_destroy(&attr);
    std::vector<struct live_snapshot> snaps;
    for (struct fetch &f : fetches) {
        // A shallow copy: from here on `snaps` owns what the snapshot points to, and live_free is
        // called only on that copy.
        if (f.ok) snaps.push_back(f.snap);
        else s.unreachable++;
    }
    s.reachable = snaps.size();
    char *text = nullptr;
    FILE *out = open_memstream(&text, len);
    if (out) {
        live_print_openmetrics(out, snaps.data(), snaps.size(), -1, export_families, &s);
        // Closing the stream settles `text` and `*len`; if it fails the text may be cut short, so
        // the caller gets null.
        if (fclose(out) != 0) {
            free(text);
            text = nullptr;
        }
    }
    for (struct live_snapshot &snap : snaps) live_free(&snap);
    return text;
}

// The metrics text for a scrape: a copy of the last collection while it is
// younger than the cache time, else a new one.  Scrapers that ask while a
// collection runs wait for it and share it.
static struct {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    // The last collection that succeeded, owned by the cache and replaced whole; null until there
    // has been one.
    char *text = nullptr;
    size_t len = 0;
    // When that collection ended, on the clock of now_ms.
    long long at = 0;
} cache;

namespace grebe::exporter {

// Returns a malloc'ed copy that the caller owns, or null when there is no text to copy or no
// memory for it. `*len` is set only on success.
char *metrics_for_scrape(const struct export_options *opt, size_t *len) {
    pthread_mutex_lock(&cache.lock);
    long long now = now_ms();
    // With 1000 ms and a collection that ended at 50000, a call at 50999 gets the cached text and
    // one at 51000 collects anew. A cache time of 0 collects on every call.
    if (!cache.text || opt->cache_ms == 0 || now - cache.at >= opt->cache_ms) {
        size_t n = 0;
        // Runs with the lock held, which is what makes other callers wait instead of asking the
        // programs again.
        char *fresh = collect_metrics(opt, &n);
        // When collecting fails, the older text and its time are kept: this caller gets that text,
        // and the next call tries again.
        if (fresh) {
            free(cache.text);
            cache.text = fresh;
            cache.len = n;
            // Read again after collecting. With the time from before, a collection of 3 s would
            // already be out of date for a cache of 1 s, and the callers waiting for it would each
            // start another.
            cache.at = now_ms();
        }
    }
    // A copy, because a later call may free the cached text while this answer is still being sent.
    // The extra byte is the NUL that open_memstream keeps after the text, not counted in `len`.
    char *copy = cache.text ? static_cast<char *>(malloc(cache.len + 1)) : nullptr;
    if (copy) {
        memcpy(copy, cache.text, cache.len + 1);
        *len = cache.len;
    }
    pthread_mutex_unlock(&cache.lock);
    return copy;
}

}  // namespace grebe::exporter

// A check of a number option: "" when `v` is a number in `base` from lo
// to hi, else the usage error `refusal` names it in.
static std::function<std::string(const std::string &)> number_check(int base, unsigned long lo, unsigned long hi,
                                                                    const char *refusal) {
    // Captures by value because the function outlives this call. `refusal` is captured as a
    // pointer only, so it has to be a string that lasts, such as a literal.
    return [=](const std::string &v) {
        // Tests whether a number was read, not its value, so 0 is accepted where the range allows
        // it. fmt::runtime is needed as the format is not known at compile time.
        return grebe::read_number(v, lo, hi, base) ? std::string() : fmt::format(fmt::runtime(refusal), v);
    };
}

int grebe_export_main(int argc, char **argv) {
    grebe::Options opts("export", grebe_export_usage);
    CLI::App &app = opts.app();
    struct export_options opt;
    std::string listen_word = DEFAULT_ADDR ":9647", socket_dir, timeout, mode, cache;
    app.add_option("--listen,--web.listen-address", listen_word);
    // Base 8, so "0660" is read as 432 and a digit 8 or 9 is refused.
    CLI::Option *mode_given = opts.check(app.add_option("--socket-mode", mode),
        number_check(8, 0, 0777, "--socket-mode needs an octal mode such as 0600, not '{}'"));
    CLI::Option *cache_given = opts.check(app.add_option("--cache", cache),
        number_check(10, 0, 60000, "--cache needs milliseconds from 0 to 60000, not '{}'"));
    CLI::Option *dir_given = app.add_option("--socket-dir", socket_dir);
    CLI::Option *timeout_given = opts.check(app.add_option("--timeout", timeout),
        number_check(10, 1, 60, "--timeout needs seconds from 1 to 60, not '{}'"));
    // A value means that the command is finished and is its exit status; without one the options
    // are ready to use.
    if (std::optional<int> status = opts.parse(argc, argv)) return *status;
    std::optional<unsigned long> v;
    // The text was checked during parsing and is read again here for its number, so range and base
    // must match those given to number_check. Options not given keep the defaults of the
    // structure.
    if (timeout_given->count() && (v = grebe::read_number(timeout, 1, 60))) opt.budget_ms = static_cast<int>(*v) * 1000;
    if (mode_given->count() && (v = grebe::read_number(mode, 0, 0777, 8))) opt.unix_mode = static_cast<unsigned>(*v);
    if (cache_given->count() && (v = grebe::read_number(cache, 0, 60000))) opt.cache_ms = static_cast<int>(*v);
    // The command takes no operands, so the first one is reported as wrong usage.
    if (!opts.operands().empty()) return opts.usage_error("unexpected argument '{}'", opts.operands()[0]);
    // Points into `listen_word`, as does `unix_path` below, so that string must stay unchanged
    // until serve returns.
    const char *listen = listen_word.c_str();
    const char *socket_dir_given = dir_given->count() ? socket_dir.c_str() : nullptr;
    // "unix:/run/g.sock" gives the path "/run/g.sock". A bare "unix:" goes on to parse_listen,
    // which refuses it for its empty port.
    if (strncmp(listen, "unix:", 5) == 0 && listen[5]) {
        opt.unix_path = listen + 5;
        // Leaves a valid address in `addr`, the default one with port 0, although the Unix socket
        // path is what was asked for.
        parse_listen(DEFAULT_ADDR ":0", &opt);
    } else if (parse_listen(listen, &opt) != 0)
        return opts.usage_error("--listen needs ADDR:PORT (an IPv4 address, or an IPv6 one in brackets), not '{}'",
                                listen_word);
    char msg[512];
    // A name that is too long is wrong usage when the user gave it, but a failure when it is the
    // default one, as the command line is then not at fault.
    switch (grebe_socket_dir_choose(socket_dir_given, opt.dir, sizeof opt.dir, msg, sizeof msg)) {
    case GREBE_SOCKET_DIR_GIVEN_TOO_LONG: return opts.usage_error(std::string(msg));
    case GREBE_SOCKET_DIR_DEFAULT_TOO_LONG: grebe::error("{}", msg); return GREBE_EXIT_FAILURE;
    default: break;
    }
    // Only a warning: the address was asked for, so serving goes on. A Unix socket is left out
    // because `addr` does not say where it listens.
    if (!opt.unix_path && !is_loopback(&opt.addr))
        fprintf(stderr, "grebe export: serving %s, which is not a loopback address: every host "
                        "that reaches it can read the statistics\n", listen);
    // `opt` and the strings it points to live in this function, so they last for as long as serve
    // runs; its result becomes the exit status.
    return grebe::exporter::serve(&opt, listen);
}
