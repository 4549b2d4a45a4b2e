/* CSV, JSON and OpenMetrics text of live snapshots (see live.h), and
 * `grebe stats PID --format ...`. */
#define _GNU_SOURCE
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "protocol.h"
#include "textesc.h"
#include "commands.h"
#include "live.h"

/* Turns live snapshots into CSV, JSON or OpenMetrics text on a stdio stream. The command at the
   end fetches one snapshot, hands it to the printer for the chosen format, then frees it and
   checks the stream for write errors. The printers share one libid filter and one way of escaping
   names, and each handles values the backend does not keep in its own format's way. The
   OpenMetrics printer also takes an array of snapshots and a callback, so other callers can add
   metrics before the end marker. The format number is the index of its name in a table, so that
   order must agree with the LIVE_ constants. */
int live_parse_format(const char *name) {
    static const char *const names[] = {"text", "csv", "json", "openmetrics"};
    for (int i = 0; i < 4; i++)
        if (strcmp(name, names[i]) == 0) return i;
    return -1;
}

/* Any nonzero registry reads as "shared"; the number itself is not printed. */
static const char *registry_name(uint32_t r) { return r ? "shared" : "private"; }

/* Escapes through a buffer of the worst-case size. */
static void put_escaped(FILE *out, const char *s, size_t n, size_t (*esc)(char *, const void *, size_t),
                        size_t worst) {
    /* Names whose worst case fits in 1024 bytes are escaped on the stack, so a heap buffer is
       needed only for longer ones. */
    char small[1024];
    char *buf = worst <= sizeof small ? small : malloc(worst);
    if (!buf) return;
    /* The escaper returns the length it wrote, so fwrite needs no terminating NUL and the unused
       tail of the buffer is never printed. */
    fwrite(buf, 1, esc(buf, s, n), out);
    if (buf != small) free(buf);
}

static void put_csv(FILE *out, const char *s, size_t n) {
    put_escaped(out, s, n, textesc_csv, TEXTESC_CSV_MAX(n));
}

static void put_json(FILE *out, const char *s, size_t n) {
    put_escaped(out, s, n, textesc_json, TEXTESC_JSON_MAX(n));
}

/* Writes the surrounding quotes itself, so callers print only the label name and the equals sign
   before it. */
void live_put_label(FILE *out, const char *s, size_t n) {
    putc('"', out);
    put_escaped(out, s, n, textesc_label, TEXTESC_LABEL_MAX(n));
    putc('"', out);
}

/* A negative libid selects every row. That test has to come before the cast, which would turn -1
   into 4294967295 and match almost nothing. */
static int row_wanted(const struct live_row *r, long libid) { return libid < 0 || r->libid == (uint32_t)libid; }

/* A number the backend keeps, or nothing (CSV) or null (JSON): the
 * traceback backend keeps no type index, no peaks and no high-water mark
 * (see GREBE_RUN_SNAP_UNKNOWN). */
static void put_csv_number(FILE *out, uint32_t v) {
    /* Writes no separator either way; the caller prints the commas, so an unknown value leaves an
       empty column and later columns do not shift. */
    if (v != GREBE_RUN_SNAP_UNKNOWN) fprintf(out, "%u", v);
}

static void put_json_number(FILE *out, uint32_t v) {
    if (v != GREBE_RUN_SNAP_UNKNOWN)
        fprintf(out, "%u", v);
    else
        fputs("null", out);
}

/* The column order here must match the order of the writes in live_print_csv, since nothing else
   ties them together. */
static const char kCsvHeader[] =
    "registry,libid,handle,type_index,type,live_blocks,peak_blocks,live_bytes,peak_bytes\n";

void live_print_csv(FILE *out, const struct live_snapshot *snap, long libid) {
    fputs(kCsvHeader, out);
    for (size_t i = 0; i < snap->nrows; i++) {
        const struct live_row *r = &snap->rows[i];
        if (!row_wanted(r, libid)) continue;
        /* With registry 0, libid 7, handle h, type t, 3 live blocks, 96 live bytes and the rest
           unknown, the row is private,7,h,,t,3,,96, with the last column empty. */
        fprintf(out, "%s,%u,", registry_name(r->registry), r->libid);
        put_csv(out, r->handle, r->handle_len);
        putc(',', out);
        put_csv_number(out, r->type_index);
        putc(',', out);
        put_csv(out, r->type, r->type_len);
        fprintf(out, ",%u,", r->cur_allocs);
        put_csv_number(out, r->max_allocs);
        fprintf(out, ",%u,", r->cur_bytes);
        put_csv_number(out, r->max_bytes);
        putc('\n', out);
    }
}

void live_print_json(FILE *out, const struct live_snapshot *snap, long libid) {
    /* The process totals in this head come from the whole snapshot; libid narrows only the types
       array. */
    fprintf(out, "{\"pid\":%ld,\"program\":", snap->pid);
    put_json(out, snap->program, strlen(snap->program));
    fprintf(out, ",\"backend\":\"%s\",\"total_bytes\":%u,\"hwm_bytes\":",
            snap->tracking ? "tracking" : "traceback", snap->total_bytes);
    put_json_number(out, snap->hwm_bytes);
    fputs(",\"types\":[", out);
    /* Stays set until a row is printed, not until the first index is passed, so skipped rows
       cannot cause a leading comma. */
    int first = 1;
    for (size_t i = 0; i < snap->nrows; i++) {
        const struct live_row *r = &snap->rows[i];
        if (!row_wanted(r, libid)) continue;
        /* The comma goes before each object except the first, because it is not known in advance
           whether a later row will pass the filter. */
        fprintf(out, "%s\n  {\"registry\":\"%s\",\"libid\":%u,\"handle\":", first ? "" : ",",
                registry_name(r->registry), r->libid);
        put_json(out, r->handle, r->handle_len);
        fputs(",\"type_index\":", out);
        put_json_number(out, r->type_index);
        fputs(",\"type\":", out);
        put_json(out, r->type, r->type_len);
        fprintf(out, ",\"live_blocks\":%u,\"peak_blocks\":", r->cur_allocs);
        put_json_number(out, r->max_allocs);
        fprintf(out, ",\"live_bytes\":%u,\"peak_bytes\":", r->cur_bytes);
        put_json_number(out, r->max_bytes);
        putc('}', out);
        first = 0;
    }
    /* With no rows printed the array closes on the same line as "types":[]; otherwise the bracket
       goes on a line of its own. */
    fputs(first ? "]}\n" : "\n]}\n", out);
}

/* ---- OpenMetrics ---- */

struct family {
    const char *name, *help;
    /* Readers copy a uint32_t from this offset, so a family may only name a field of that type.
       The offset does not record which structure it belongs to, so the row and process tables must
       not be mixed. */
    size_t field; /* offset of the value in its structure */
};

static const struct family kTypeFamilies[] = {
    {"grebe_live_bytes", "Requested bytes of the live blocks of a memory type.",
     offsetof(struct live_row, cur_bytes)},
    {"grebe_live_blocks", "Live blocks of a memory type.", offsetof(struct live_row, cur_allocs)},
    {"grebe_peak_bytes", "Highest requested bytes a memory type has held at once.",
     offsetof(struct live_row, max_bytes)},
    {"grebe_peak_blocks", "Most blocks a memory type has held at once.",
     offsetof(struct live_row, max_allocs)},
};

static void program_labels(FILE *out, const struct live_snapshot *s) {
    /* Leaves out the braces and any trailing comma, so it can stand alone or be followed by more
       labels. The program name must be NUL-terminated, unlike handles and types, which carry a
       length. */
    fprintf(out, "pid=\"%ld\",program=", s->pid);
    live_put_label(out, s->program, strlen(s->program));
}

void live_print_openmetrics(FILE *out, const struct live_snapshot *snaps, size_t n, long libid,
                            void (*extra)(FILE *out, void *arg), void *arg) {
    /* Families are the outer loop because OpenMetrics wants all samples of one metric together
       under its TYPE and HELP lines. Looping over snapshots first would repeat those heads for
       each process. */
    for (size_t f = 0; f < sizeof kTypeFamilies / sizeof kTypeFamilies[0]; f++) {
        const struct family *fam = &kTypeFamilies[f];
        fprintf(out, "# TYPE %s gauge\n# HELP %s %s\n", fam->name, fam->name, fam->help);
        for (size_t k = 0; k < n; k++) {
            const struct live_snapshot *s = &snaps[k];
            for (size_t i = 0; i < s->nrows; i++) {
                const struct live_row *r = &s->rows[i];
                if (!row_wanted(r, libid)) continue;
                uint32_t value;
                /* Copies the value out by byte offset, which lets one loop serve all four fields
                   without a branch for each. */
                memcpy(&value, (const char *)r + fam->field, sizeof value);
                if (value == GREBE_RUN_SNAP_UNKNOWN) continue; /* a peak the backend does not keep */
                fprintf(out, "%s{", fam->name);
                program_labels(out, s);
                fprintf(out, ",registry=\"%s\",libid=\"%u\",handle=", registry_name(r->registry),
                        r->libid);
                live_put_label(out, r->handle, r->handle_len);
                /* An unknown index drops only this label and the sample is still printed, whereas
                   an unknown value drops the whole sample. */
                if (r->type_index != GREBE_RUN_SNAP_UNKNOWN) fprintf(out, ",type_index=\"%u\"", r->type_index);
                fputs(",type=", out);
                live_put_label(out, r->type, r->type_len);
                fprintf(out, "} %u\n", value);
            }
        }
    }
    static const struct family kProcessFamilies[] = {
        {"grebe_process_live_bytes", "Requested bytes of all live blocks of the process heap.",
         offsetof(struct live_snapshot, total_bytes)},
        {"grebe_process_hwm_bytes", "High-water mark of the live bytes of the process heap.",
         offsetof(struct live_snapshot, hwm_bytes)},
    };
    /* These samples are per process, so libid has no effect here: filtering to one library still
       reports the totals of the whole heap. */
    for (size_t f = 0; f < sizeof kProcessFamilies / sizeof kProcessFamilies[0]; f++) {
        const struct family *fam = &kProcessFamilies[f];
        fprintf(out, "# TYPE %s gauge\n# HELP %s %s\n", fam->name, fam->name, fam->help);
        for (size_t k = 0; k < n; k++) {
            uint32_t value;
            memcpy(&value, (const char *)&snaps[k] + fam->field, sizeof value);
            if (value == GREBE_RUN_SNAP_UNKNOWN) continue;
            fprintf(out, "%s{", fam->name);
            program_labels(out, &snaps[k]);
            fprintf(out, "} %u\n", value);
        }
    }
    /* The callback must run before the EOF line, since OpenMetrics allows nothing after it. It
       should write complete metric families and no EOF of its own. */
    if (extra) extra(out, arg);
    fputs("# EOF\n", out);
}

/* grebe stats PID --format csv|json|openmetrics */
int grebe_stats_print_formatted(const char *dir, long pid, int timeout_sec, int format, long libid) {
    struct live_snapshot snap;
    char why[256];
    /* The timeout arrives in seconds and is passed multiplied by 1000, so 5 becomes 5000. On
       failure the text in why goes into the error message and nothing is printed to stdout. */
    if (live_fetch(dir, pid, timeout_sec * 1000, &snap, why, sizeof why) != 0) {
        grebe_tool_error("stats: PID %ld: %s", pid, why);
        return GREBE_EXIT_FAILURE;
    }
    if (format == LIVE_CSV) live_print_csv(stdout, &snap, libid);
    else if (format == LIVE_JSON) live_print_json(stdout, &snap, libid);
    else live_print_openmetrics(stdout, &snap, 1, libid, NULL, NULL);
    /* Must follow the printing, which reads rows and names straight from the snapshot. */
    live_free(&snap);
    /* The printers ignore the results of their writes. The flush pushes out what is still
       buffered, and ferror catches a failure in an earlier write. */
    if (fflush(stdout) != 0 || ferror(stdout)) {
        grebe_tool_error("stats: cannot write the output: %s", strerror(errno));
        return GREBE_EXIT_FAILURE;
    }
    return GREBE_EXIT_OK;
}
