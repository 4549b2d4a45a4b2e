/* The timeline of `grebe run --timeline FILE`: a thread of the helper's own
 * samples the counters of every memory type at a fixed interval and appends
 * them to FILE as JSON Lines (one JSON object per line):
 *
 *   {"grebe_timeline":1,"pid":P,"program":"...","backend":"tracking",
 *    "interval_ms":100,"start_unix_ms":T}                      first line
 *   {"series":N,"registry":"private","libid":L,"handle":"...",
 *    "type_index":I,"type":"..."}          a memory type, before its first use
 *   {"t":MS,"total_bytes":B,"hwm_bytes":H,"v":[[N,blocks,bytes],...]}
 *
 * "t" counts milliseconds from the start; "v" holds every series that has
 * ever held a block, with its live blocks and bytes; the last sample, taken
 * when the program exits, also has "final":true.  "type" is the whole
 * mapping name for the types of "Non grebe users".  Each sample, with the
 * series lines it needs, is written with one write() to the file opened
 * with O_APPEND, and cut back when the write falls short: a reader finds
 * every line complete or not at all, also after a SIGKILL (which can only
 * cut the last line of a write longer than a page; a run appended later
 * then begins on a line of its own).
 *
 * The thread holds grebe_lock only while the counters are copied
 * (collect.c); formatting and writing run without it. */
#define _GNU_SOURCE
#include "timeline.h"

#include "outfile.h"

#include <errno.h>
#include <stdarg.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <grebe/registry.h>

#include "collect.h"
#include "protocol.h"
#include "textesc.h"

#define MAX_SERIES 16384u
#define SERIES_HASH 32768u /* a power of two above MAX_SERIES */
#define TIMELINE_STACK (256u * 1024u)

struct series {
    uint32_t registry, libid, type;
    char cut[GREBE_TYPE_NAME_LEN]; /* the entry's own name, to notice reuse */
};

static struct {
    char path[PATH_MAX];
    char program[256];
    unsigned interval_ms;
    pid_t owner;
    int running;
    int stopped; /* the file became unusable */
    int stop;    /* set under `mutex`: take the last sample and end */
    int final_written; /* set under `mutex`: the thread has ended */
    pthread_mutex_t mutex;
    pthread_cond_t wake;
    pthread_t thread;
    struct timespec start;
    uint32_t nseries;
    uint32_t samples;
    collect_buf counters;
    char *line;
    size_t line_cap, line_len;
} tl = {.mutex = PTHREAD_MUTEX_INITIALIZER};

static struct series series[MAX_SERIES];
static uint32_t series_hash[SERIES_HASH]; /* series number + 1; 0: empty */
static uint32_t new_series[MAX_SERIES];   /* found in this sample: row i, type t */
static uint32_t series_prev[MAX_SERIES];  /* the hash slot's value before series n */

static uint32_t hash_key(uint32_t registry, uint32_t libid, uint32_t type) {
    uint32_t h = registry * 0x9E3779B1u ^ libid * 0x85EBCA77u ^ type * 0xC2B2AE3Du;
    return (h ^ h >> 15) & (SERIES_HASH - 1);
}

/* The hash slot of a key: the one holding it, or the empty one where it
 * goes. */
static uint32_t *slot_for(uint32_t registry, uint32_t libid, uint32_t type) {
    uint32_t h = hash_key(registry, libid, type);
    for (;;) {
        uint32_t *slot = &series_hash[h];
        if (!*slot) return slot;
        const struct series *s = &series[*slot - 1];
        if (s->registry == registry && s->libid == libid && s->type == type) return slot;
        h = (h + 1) & (SERIES_HASH - 1);
    }
}

/* The series of a type entry, or -1 when it is new (its name changed, or
 * the table is full: then -2). */
static int32_t series_of(uint32_t registry, uint32_t libid, uint32_t type, const char *cut) {
    uint32_t *slot = slot_for(registry, libid, type);
    if (*slot && memcmp(series[*slot - 1].cut, cut, GREBE_TYPE_NAME_LEN) == 0)
        return (int32_t)(*slot - 1);
    return tl.nseries < MAX_SERIES ? -1 : -2;
}

static uint32_t add_series(uint32_t registry, uint32_t libid, uint32_t type, const char *cut) {
    uint32_t *slot = slot_for(registry, libid, type);
    uint32_t n = tl.nseries++;
    series[n].registry = registry;
    series[n].libid = libid;
    series[n].type = type;
    memcpy(series[n].cut, cut, GREBE_TYPE_NAME_LEN);
    series_prev[n] = *slot;
    *slot = n + 1;
    return n;
}

/* Takes back the series numbered from `first` on, newest first: their
 * lines did not reach the file, so the next sample defines them again. */
static void forget_series_since(uint32_t first) {
    while (tl.nseries > first) {
        uint32_t n = --tl.nseries;
        *slot_for(series[n].registry, series[n].libid, series[n].type) = series_prev[n];
    }
}

/* ---- the line buffer ---- */

static int room(size_t more) {
    return collect_reserve(&tl.line, &tl.line_cap, tl.line_len + more);
}

static void put_str(const char *s) {
    size_t n = strlen(s);
    memcpy(tl.line + tl.line_len, s, n);
    tl.line_len += n;
}

static void put_fmt(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void put_fmt(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(tl.line + tl.line_len, tl.line_cap - tl.line_len, fmt, ap);
    va_end(ap);
    if (n > 0) tl.line_len += (size_t)n < tl.line_cap - tl.line_len ? (size_t)n : 0;
}

static void put_json(const char *s, size_t n) { tl.line_len += textesc_json(tl.line + tl.line_len, s, n); }

static long long ms_since(const struct timespec *a, const struct timespec *b) {
    return (long long)(b->tv_sec - a->tv_sec) * 1000 + (b->tv_nsec - a->tv_nsec) / 1000000;
}

/* ---- one sample ---- */

static int format_sample(int final) {
    collect_buf *c = &tl.counters;
    if (collect_take(c, 0) != 0) return -1;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);

    /* New memory types first: they need their whole names. */
    uint32_t nnew = 0;
    for (uint32_t i = 0; i < c->nhdls && nnew < MAX_SERIES; i++) {
        const grebe_hdl *h = collect_hdl(c, i);
        for (uint32_t t = 0; t < h->ntypes && nnew < MAX_SERIES; t++)
            if (h->types[t].max_allocs &&
                series_of(c->hdl_registry[i], h->libid, t, h->types[t].name) == -1)
                new_series[nnew++] = i << 16 | t;
    }
    if (nnew && collect_names(c) != 0) return -1;

    tl.line_len = 0;
    if (tl.samples == 0) {
        struct timespec wall;
        clock_gettime(CLOCK_REALTIME, &wall);
        if (room(TEXTESC_JSON_MAX(strlen(tl.program)) + 200) != 0) return -1;
        put_fmt("{\"grebe_timeline\":1,\"pid\":%d,\"program\":", (int)getpid());
        put_json(tl.program, strlen(tl.program));
        put_fmt(",\"backend\":\"%s\",\"interval_ms\":%u,\"start_unix_ms\":%lld}\n",
                lib_init_done ? "tracking" : "traceback", tl.interval_ms,
                (long long)wall.tv_sec * 1000 + wall.tv_nsec / 1000000 - ms_since(&tl.start, &now));
    }
    for (uint32_t k = 0; k < nnew; k++) {
        uint32_t i = new_series[k] >> 16, t = new_series[k] & 0xFFFFu;
        const grebe_hdl *h = collect_hdl(c, i);
        uint32_t r = c->hdl_registry[i];
        /* Two entries of one sample may not both be new under one key. */
        if (series_of(r, h->libid, t, h->types[t].name) != -1) continue;
        size_t hlen, tlen;
        const char *hname = collect_hdl_name(c, i, &hlen);
        const char *tname = collect_type_name(c, i, t, &tlen);
        if (room(TEXTESC_JSON_MAX(hlen) + TEXTESC_JSON_MAX(tlen) + 160) != 0) return -1;
        uint32_t n = add_series(r, h->libid, t, h->types[t].name);
        put_fmt("{\"series\":%u,\"registry\":\"%s\",\"libid\":%u,\"handle\":", n,
                r ? "shared" : "private", h->libid);
        put_json(hname, hlen);
        put_fmt(",\"type_index\":%u,\"type\":", h->types[t].bits & 0x3FFu);
        put_json(tname, tlen);
        put_str("}\n");
    }

    if (room(128) != 0) return -1;
    put_fmt("{\"t\":%lld,\"total_bytes\":%u,\"hwm_bytes\":%u,\"v\":[", ms_since(&tl.start, &now),
            c->total_bytes, c->hwm_bytes);
    int first = 1;
    for (uint32_t i = 0; i < c->nhdls; i++) {
        const grebe_hdl *h = collect_hdl(c, i);
        for (uint32_t t = 0; t < h->ntypes; t++) {
            const grebe_type_entry *e = &h->types[t];
            if (!e->max_allocs) continue;
            int32_t n = series_of(c->hdl_registry[i], h->libid, t, e->name);
            if (n < 0) continue; /* past the series limit */
            if (room(40) != 0) return -1;
            put_fmt("%s[%d,%u,%u]", first ? "" : ",", n, e->cur_allocs, e->cur_bytes);
            first = 0;
        }
    }
    if (room(32) != 0) return -1;
    put_str(final ? "],\"final\":true}\n" : "]}\n");
    return 0;
}

/* Appends the formatted lines with one write.  The file is opened for each
 * sample, so that a program that closes or reuses descriptors it does not
 * know about never receives a sample in a file of its own. */
/* Whether the timeline's last byte (of `size`) ends a line; a file that
 * cannot be read is taken as whole. */
static int ends_a_line(off_t size) {
    int fd = open(tl.path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return 1;
    char last = '\n';
    if (pread(fd, &last, 1, size - 1) != 1) last = '\n';
    close(fd);
    return last == '\n';
}

static int append_sample(void) {
    /* Created by the first sample when absent (a service that preloads the
     * helper itself); a file removed later is not made again. */
    int create = tl.samples == 0 ? O_CREAT : 0;
    const char *why;
    int fd = outfile_open(tl.path, OUTFILE_APPEND | (create ? 0 : OUTFILE_NO_CREATE), &why);
    if (fd < 0) {
        /* A program that has used up its descriptors for a moment misses
         * this sample only; a file removed or replaced has nothing to
         * append to. */
        if (errno != EMFILE && errno != ENFILE && errno != ENOMEM && errno != EINTR) tl.stopped = 1;
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        tl.stopped = 1;
        close(fd);
        return -1;
    }
    /* A run appended to a file whose last line was cut (a program killed
     * in the middle of a long write) begins on a line of its own. */
    if (tl.samples == 0 && st.st_size > 0 && !ends_a_line(st.st_size)) {
        if (room(1) != 0) {
            close(fd);
            return -1;
        }
        memmove(tl.line + 1, tl.line, tl.line_len++);
        tl.line[0] = '\n';
    }
    ssize_t n;
    do n = write(fd, tl.line, tl.line_len);
    while (n < 0 && errno == EINTR);
    int ok = n == (ssize_t)tl.line_len;
    if (ok) {
        tl.samples++;
    } else if (n > 0 && ftruncate(fd, st.st_size) != 0) {
        tl.stopped = 1; /* a full disk: the part written is taken away again */
    }
    close(fd);
    return ok ? 0 : -1;
}

static void take_sample(int final) {
    if (tl.stopped) return;
    uint32_t known = tl.nseries;
    if (format_sample(final) != 0 || append_sample() != 0) forget_series_since(known);
}

/* The thread waits on a condition variable, not a descriptor: a program
 * may close descriptors it does not know about and reuse their numbers. */
static void *timeline_main(void *arg) {
    (void)arg;
    struct timespec next = tl.start;
    pthread_mutex_lock(&tl.mutex);
    while (!tl.stop) {
        pthread_mutex_unlock(&tl.mutex);
        take_sample(0);
        long long step = tl.interval_ms;
        next.tv_sec += step / 1000;
        next.tv_nsec += (step % 1000) * 1000000;
        if (next.tv_nsec >= 1000000000) next.tv_sec++, next.tv_nsec -= 1000000000;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (ms_since(&now, &next) < 0) next = now; /* fell behind (a stopped process) */
        pthread_mutex_lock(&tl.mutex);
        while (!tl.stop && pthread_cond_timedwait(&tl.wake, &tl.mutex, &next) == EINTR) {
        }
    }
    pthread_mutex_unlock(&tl.mutex);
    take_sample(1);
    return NULL;
}

static void timeline_in_child(void) {
    /* The child has no sampling thread; its exit writes nothing. */
    tl.running = 0;
}

static int timeline_thread_started;

/* Runs before the helper's own start-up (which removes GREBE_RUN_APP). */
__attribute__((constructor(200))) static void timeline_start(void) {
    const char *path = getenv(GREBE_RUN_ENV_TIMELINE);
    const char *interval = getenv(GREBE_RUN_ENV_INTERVAL);
    const char *app = getenv(GREBE_RUN_ENV_APP);
    int usable = path && path[0] == '/' && strlen(path) < sizeof tl.path;
    if (usable) memcpy(tl.path, path, strlen(path) + 1);
    snprintf(tl.program, sizeof tl.program, "%s", app && *app ? app : program_invocation_short_name);
    tl.interval_ms = 100;
    if (interval) {
        char *end;
        unsigned long v = strtoul(interval, &end, 10);
        if (!*end && v >= 1 && v <= 3600000) tl.interval_ms = (unsigned)v;
    }
    /* The samples are the first process's (also after it replaced its
     * program by exec, which goes on appending); the other processes of
     * the tree leave the variables for the programs they start. */
    const char *first = getenv(GREBE_RUN_ENV_FIRST), *follow = getenv(GREBE_RUN_ENV_FOLLOW);
    if (first && strtol(first, NULL, 10) != (long)getpid()) usable = 0;
    if (!follow || strcmp(follow, "1") != 0) {
        unsetenv(GREBE_RUN_ENV_TIMELINE);
        unsetenv(GREBE_RUN_ENV_INTERVAL);
    }
    if (!usable) return;

    tl.owner = getpid();
    clock_gettime(CLOCK_MONOTONIC, &tl.start);
    pthread_condattr_t cattr;
    if (pthread_condattr_init(&cattr) != 0) return;
    pthread_condattr_setclock(&cattr, CLOCK_MONOTONIC);
    int rc = pthread_cond_init(&tl.wake, &cattr);
    pthread_condattr_destroy(&cattr);
    if (rc != 0) return;
    pthread_atfork(NULL, NULL, timeline_in_child);

    pthread_attr_t attr;
    sigset_t all, old;
    if (pthread_attr_init(&attr) != 0) return;
    pthread_attr_setstacksize(&attr, TIMELINE_STACK);
    /* Signals stay with the program's own threads. */
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    tl.running = pthread_create(&tl.thread, &attr, timeline_main, NULL) == 0;
    timeline_thread_started = tl.running;
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    pthread_attr_destroy(&attr);
}

int helper_timeline_thread_started(void) { return timeline_thread_started && getpid() == tl.owner; }

int helper_timeline_running(void) { return tl.running && getpid() == tl.owner; }

void helper_timeline_final(void) {
    /* Claimed once: the signal thread's report and the destructor below
     * may both get here, and the thread is joined only once.  The other
     * caller waits until the last sample is in the file: the signal
     * thread ends the process as soon as its report returns. */
    if (getpid() != tl.owner) return;
    pthread_mutex_lock(&tl.mutex);
    if (!__atomic_exchange_n(&tl.running, 0, __ATOMIC_ACQ_REL)) {
        while (tl.stop && !tl.final_written) pthread_cond_wait(&tl.wake, &tl.mutex);
        pthread_mutex_unlock(&tl.mutex);
        return;
    }
    /* The thread takes its last sample and ends. */
    tl.stop = 1;
    pthread_cond_signal(&tl.wake);
    pthread_mutex_unlock(&tl.mutex);
    pthread_join(tl.thread, NULL);
    pthread_mutex_lock(&tl.mutex);
    tl.final_written = 1;
    pthread_cond_broadcast(&tl.wake);
    pthread_mutex_unlock(&tl.mutex);
}

__attribute__((destructor)) static void timeline_at_exit(void) { helper_timeline_final(); }
