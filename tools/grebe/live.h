/* The machine-readable side of the live statistics: fetching a snapshot
 * from the helper of a program started with `grebe run` (live_client.cpp,
 * on the one client of live_client.h) and printing snapshots as CSV, JSON
 * or OpenMetrics text (stats_format.cpp).  Used by `grebe stats --format`,
 * `grebe export` and `grebe diff --live`; callable from C. */
#ifndef GREBE_TOOL_LIVE_H
#define GREBE_TOOL_LIVE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

struct live_row {
    uint32_t registry; /* 0 private, 1 shared */
    uint32_t libid, type_index;
    uint32_t cur_allocs, max_allocs, cur_bytes, max_bytes;
    const char *handle, *type; /* not terminated: use the lengths */
    size_t handle_len, type_len;
};

struct live_snapshot {
    long pid;
    char program[256];
    int tracking;
    uint32_t total_bytes, hwm_bytes;
    size_t nrows;
    struct live_row *rows;
    char *data; /* the answer as received; rows point into it */
};

/* Asks the helper of `pid` (socket "<dir>/<pid>.sock") who it is and for
 * its snapshot, giving up after timeout_ms in all.  Returns 0, or -1 with
 * the reason in `why`.  live_free releases what a fetch filled (rows and
 * data are malloc'ed). */
int live_fetch(const char *dir, long pid, int timeout_ms, struct live_snapshot *snap, char *why,
               size_t why_size);
void live_free(struct live_snapshot *snap);

/* Reads the rows of a snapshot answer (`data`, `len` bytes after the
 * answer's header) into `snap`, whose rows then point into `data`.  Sets
 * tracking, the totals and the rows (snap->rows to be freed with free);
 * returns 0,
 * or -1 with the reason in `why`. */
int live_parse_rows(struct live_snapshot *snap, const char *data, size_t len, char *why,
                    size_t size);

/* The longest answer any client of the helpers reads (a listing of
 * every slot and type is a few megabytes): a peer that sends more is
 * cut off with a message. */
#define LIVE_ANSWER_MAX (64u << 20)

/* 1 when the process `pid` is stopped by a signal, 2 when a debugger
 * holds it (which may be for a moment only), 0 otherwise: a stopped
 * process cannot answer until it is continued. */
int live_pid_stopped(long pid);
#define LIVE_STOPPED_TEXT "the program is stopped (by a signal or a debugger); it cannot answer until it is continued"

enum live_format { LIVE_TEXT, LIVE_CSV, LIVE_JSON, LIVE_OPENMETRICS };

/* Parses "text", "csv", "json" or "openmetrics"; -1 for anything else. */
int live_parse_format(const char *name);

/* Prints the rows of one snapshot whose library identifier is `libid`
 * (all rows when libid is negative). */
void live_print_csv(FILE *out, const struct live_snapshot *snap, long libid);
void live_print_json(FILE *out, const struct live_snapshot *snap, long libid);

/* Prints the metric families of `n` snapshots, each sample labelled with
 * pid and program, and the closing "# EOF".  `extra` (may be NULL) is
 * called between the last family and "# EOF" to add families of its own. */
void live_print_openmetrics(FILE *out, const struct live_snapshot *snaps, size_t n, long libid,
                            void (*extra)(FILE *out, void *arg), void *arg);

/* Writes a label value, escaped, with its quotes. */
void live_put_label(FILE *out, const char *s, size_t n);

#ifdef __cplusplus
}
#endif

#endif
