/* The diagnostic section of a live --debug request (see diagnostics.h). */
#define _GNU_SOURCE
#include "diagnostics.h"

#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <grebe/attrib.h>
#include <grebe/heap.h>
#include <grebe/registry.h>

#include "deadline_io.h"

#define DIAG_NAME_COPY (4096 + 16) /* "[perm]path", whole as in every other view */
#define DIAG_LINE 200      /* the descriptor sink's line buffer */
#define DIAG_TYPE_BITS 2048u
#define DIAG_BATCH 64
#define DIAG_ARENA (4 * DIAG_NAME_COPY)

/* One batch of entries, their names one after another in the arena; the
 * next batch begins after the last entry of this one (trees are walked in
 * the order of their keys: the name, or the start address).  Only the
 * worker thread sends a diagnostic section. */
static struct diag_entry {
    uint32_t start, end;
    int32_t type;
    const char *name;
} diag_entries[DIAG_BATCH];
static char diag_arena[DIAG_ARENA];
static char diag_after_name[DIAG_NAME_COPY];
static uint32_t diag_after_start;
static int diag_by_name, diag_resume, diag_stopped;
static unsigned diag_count;
static size_t diag_used;

static gboolean copy_diag_entry(gpointer key, gpointer value, gpointer data) {
    (void)key;
    (void)data;
    const grebe_info *rec = value;
    const char *name = rec->name ? rec->name : "";
    if (diag_resume && (diag_by_name ? strcmp(name, diag_after_name) <= 0 : rec->start <= diag_after_start))
        return FALSE;
    size_t len = strnlen(name, DIAG_NAME_COPY - 1);
    if (diag_count == DIAG_BATCH || (diag_count && diag_used + len + 1 > DIAG_ARENA)) {
        diag_stopped = 1;
        return TRUE;
    }
    struct diag_entry *e = &diag_entries[diag_count++];
    e->start = rec->start;
    e->end = rec->end;
    e->type = rec->type;
    memcpy(diag_arena + diag_used, name, len);
    diag_arena[diag_used + len] = '\0';
    e->name = diag_arena + diag_used;
    diag_used += len + 1;
    return FALSE;
}

/* One line as the descriptor sink delivers it: cut to its buffer, followed
 * by its NUL byte. */
static void send_sink_line(int fd, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void send_sink_line(int fd, const char *fmt, ...) {
    char line[DIAG_LINE];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    size_t len = (size_t)n < sizeof line ? (size_t)n : sizeof line - 1;
    size_t off = 0;
    while (off < len + 1) {
        ssize_t sent = send(fd, line + off, len + 1 - off, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return;
        off += (size_t)sent;
    }
}

static void send_tree(int fd, const char *title, GTree **tree, int by_name) {
    static char line[DIAG_NAME_COPY + 64];
    sm_lock_hdl(&grebe_lock);
    unsigned nodes = *tree ? (unsigned)g_tree_nnodes(*tree) : 0;
    sm_unlock_hdl(&grebe_lock);
    send_sink_line(fd, "%s: %d\n", title, (int)nodes);
    diag_by_name = by_name;
    diag_resume = 0;
    for (;;) {
        diag_count = 0;
        diag_used = 0;
        diag_stopped = 0;
        sm_lock_hdl(&grebe_lock);
        if (*tree) g_tree_foreach(*tree, copy_diag_entry, NULL);
        sm_unlock_hdl(&grebe_lock);
        for (unsigned i = 0; i < diag_count; i++) {
            const struct diag_entry *e = &diag_entries[i];
            snprintf(line, sizeof line, "T:%d (0x%x - 0x%x) %s \n", e->type, e->start, e->end, e->name);
            send_text(fd, line);
            /* The entry's line whole, with its NUL, as the library sends it. */
            snprintf(line, sizeof line, "T:%d %s (0x%x - 0x%x) \n", e->type, e->name, e->start, e->end);
            send_bytes(fd, line, strlen(line) + 1);
        }
        if (!diag_stopped || diag_count == 0) return;
        const struct diag_entry *last = &diag_entries[diag_count - 1];
        snprintf(diag_after_name, sizeof diag_after_name, "%s", last->name);
        diag_after_start = last->start;
        diag_resume = 1;
    }
}

/* The type numbers in use: runs of two or more as "first-last", items
 * separated by ",". */
static void types_in_use(const grebe_bitset2048 *set, char *out, size_t size) {
    size_t pos = 0;
    out[0] = '\0';
    for (uint32_t bit = 0; bit < DIAG_TYPE_BITS && pos < size - 1; bit++) {
        if (!(set->bytes[bit / 8] & (0x80u >> (bit % 8)))) continue;
        uint32_t first = bit;
        while (bit + 1 < DIAG_TYPE_BITS && (set->bytes[(bit + 1) / 8] & (0x80u >> ((bit + 1) % 8)))) bit++;
        int n = first == bit ? snprintf(out + pos, size - pos, "%s%u", pos ? "," : "", first)
                             : snprintf(out + pos, size - pos, "%s%u-%u", pos ? "," : "", first, bit);
        if (n < 0) break;
        pos += (size_t)n;
    }
}

void send_diagnostics(int fd) {
    send_tree(fd, "Final libname tree", &grebe_libname_lookup_tree, 1);
    send_tree(fd, "Addr tree", &grebe_addr_lookup_tree, 0);
    static grebe_bitset2048 in_use;
    static char list[DIAG_LINE];
    sm_lock_hdl(&grebe_lock);
    memcpy(&in_use, &grebe_free_libtype_bitset, sizeof in_use);
    uint32_t scans = grebe_mmap_scan_count;
    int32_t last = grebe_last_allocated_type(0);
    uint32_t failures = type_failure_count, failed_ip = latest_type_failed_ip;
    sm_unlock_hdl(&grebe_lock);
    types_in_use(&in_use, list, sizeof list);
    send_sink_line(fd, "mmap_scan_count %d\n", (int)scans);
    send_sink_line(fd, "Last allocated type %d\n", last);
    send_sink_line(fd, "Type failure count %d, latest failed ip %p\n", (int)failures,
                   (void *)(uintptr_t)failed_ip);
    send_sink_line(fd, "Types in use \n%s\n", list);
}
