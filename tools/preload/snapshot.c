/* The snapshot request of the live socket: the counters of every memory
 * type that has ever held a block, with whole names, as binary rows that
 * `grebe stats --format` and `grebe export` turn into CSV, JSON and
 * metrics. */
#define _GNU_SOURCE
#include "snapshot.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>

#include "collect.h"
#include "objects.h"
#include "protocol.h"

/* Served by one thread at a time (the helper's socket thread). */
static collect_buf snap;

/* Bytes are gathered into a page before each send. */
static struct {
    int fd;
    int failed;
    size_t len;
    char buf[8192];
} out;

static void flush_out(void) {
    size_t off = 0;
    while (!out.failed && off < out.len) {
        ssize_t n = send(out.fd, out.buf + off, out.len - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) out.failed = 1;
        else off += (size_t)n;
    }
    out.len = 0;
}

static void put(const void *p, size_t n) {
    const char *s = p;
    while (n && !out.failed) {
        size_t room = sizeof out.buf - out.len;
        size_t k = n < room ? n : room;
        memcpy(out.buf + out.len, s, k);
        out.len += k;
        s += k;
        n -= k;
        if (out.len == sizeof out.buf) flush_out();
    }
}

static uint32_t count_rows(void) {
    uint32_t rows = 0;
    for (uint32_t i = 0; i < snap.nhdls; i++) {
        const grebe_hdl *h = collect_hdl(&snap, i);
        for (uint32_t t = 0; t < h->ntypes; t++) rows += h->types[t].max_allocs != 0;
    }
    return rows;
}

static const char kUsersName[] = "Non grebe users";

/* The traceback library's report as rows (see protocol.h). */
static void put_object_rows(const struct helper_object *objects, unsigned n) {
    for (unsigned i = 0; i < n && !out.failed; i++) {
        const struct helper_object *o = &objects[i];
        size_t tlen = strlen(o->name);
        if (tlen > GREBE_RUN_NAME_LIMIT) tlen = GREBE_RUN_NAME_LIMIT;
        uint32_t bytes = o->live_bytes > UINT32_MAX ? UINT32_MAX : (uint32_t)o->live_bytes;
        grebe_run_snap_row row = {0, 0, GREBE_RUN_SNAP_UNKNOWN, o->live_blocks, GREBE_RUN_SNAP_UNKNOWN,
                                  bytes, GREBE_RUN_SNAP_UNKNOWN, (uint16_t)(sizeof kUsersName - 1),
                                  (uint16_t)tlen};
        put(&row, sizeof row);
        put(kUsersName, sizeof kUsersName - 1);
        put(o->name, tlen);
    }
}

void helper_send_snapshot(int fd, int tracking) {
    out.fd = fd;
    out.failed = 0;
    out.len = 0;
    grebe_run_ans a = {GREBE_RUN_ANS_MAGIC, GREBE_RUN_OK};
    if (collect_take(&snap, 1) != 0) {
        static const char why[] = "out of memory for the snapshot\n";
        a.status = GREBE_RUN_MALFORMED;
        put(&a, sizeof a);
        put(why, sizeof why - 1);
        flush_out();
        return;
    }
    grebe_run_snap_head head = {GREBE_RUN_SNAP_MAGIC, tracking ? 1u : 0u, snap.total_bytes,
                                snap.hwm_bytes, count_rows(), 0};
    const struct helper_object *objects = NULL;
    unsigned nobjects = 0;
    if (!tracking) {
        /* The process heap is the traceback library's: its live bytes are
         * the sum over its call sites; it keeps no high-water mark. */
        nobjects = helper_collect_objects(&objects);
        unsigned long long live = 0;
        for (unsigned i = 0; i < nobjects; i++) live += objects[i].live_bytes;
        head.total_bytes = live > UINT32_MAX ? UINT32_MAX : (uint32_t)live;
        head.hwm_bytes = GREBE_RUN_SNAP_UNKNOWN;
        head.nrows += nobjects;
    }
    put(&a, sizeof a);
    put(&head, sizeof head);
    put_object_rows(objects, nobjects);
    for (uint32_t i = 0; i < snap.nhdls && !out.failed; i++) {
        const grebe_hdl *h = collect_hdl(&snap, i);
        size_t hlen;
        const char *hname = collect_hdl_name(&snap, i, &hlen);
        for (uint32_t t = 0; t < h->ntypes; t++) {
            const grebe_type_entry *e = &h->types[t];
            if (!e->max_allocs) continue;
            size_t tlen;
            const char *tname = collect_type_name(&snap, i, t, &tlen);
            if (tlen > GREBE_RUN_NAME_LIMIT) tlen = GREBE_RUN_NAME_LIMIT;
            grebe_run_snap_row row = {snap.hdl_registry[i], h->libid, e->bits & 0x3FFu,
                                      e->cur_allocs, e->max_allocs, e->cur_bytes,
                                      e->max_bytes, (uint16_t)hlen, (uint16_t)tlen};
            put(&row, sizeof row);
            put(hname, hlen);
            put(tname, tlen);
        }
    }
    flush_out();
}
