/* grebe plot FILE -o REPORT.html: the timeline of `grebe run --timeline`
 * as one self-contained HTML page: a stacked area chart of live bytes (or
 * blocks) over time by library, drawn here as inline SVG, with a legend,
 * the values under the pointer and a table of each library's peak and
 * final figures.  The page loads nothing: no network, no files.
 *
 * A library is a registered handle, or for "Non grebe users" each mapped
 * object (program or shared object).  The largest libraries by peak bytes
 * get their own band, the rest are added up as "other". */
#define _GNU_SOURCE
#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "outfile.h"
#include "textesc.h"
#include "cli.h"
#include "commands.h"
#include "jsonl.h"

#define DEFAULT_TOP 6
#define MAX_TOP 20
#define MAX_POINTS 1500 /* points per band drawn; the table uses every sample */
/* Samples kept per run: beyond it the kept ones are thinned to every
 * second one (the later of each pair) and later samples are kept at that
 * spacing, so that a file of any length is drawn in bounded memory.  The
 * table's figures of each library are taken from every sample read. */
#define MAX_KEPT 4096
/* The longest line read; a longer one is skipped and counted. */
#define MAX_LINE (4u << 20)
/* Names longer than this are shortened in the page, whole in a tooltip. */
#define SHORT_NAME 64

/* Chart geometry, in SVG units. */
#define CHART_W 960
#define CHART_H 420
#define PAD_L 86
#define PAD_R 20
#define PAD_T 16
#define PAD_B 48

struct library {
    char *key;   /* registry, libid and name: what makes it one library */
    char *label; /* shown */
    char *short_label; /* label, or its beginning and end when it is long */
    /* Of every sample read (not only those kept). */
    double peak_bytes, peak_blocks, final_bytes, final_blocks;
    size_t last_raw;         /* the last sample read that holds it, plus 1 */
    double cur_bytes, cur_blocks; /* its values in the sample being read */
    size_t cur_mark;         /* that sample's number plus 1 when set */
    /* Per sample from the first that holds a value of it (`first`, with
     * `filled` samples; 0 before and after): a library costs memory for the
     * samples it appears in, not for every sample of the file. */
    size_t first, filled, cap;
    double *bytes, *blocks;
    int band; /* index of its band, or the "other" band */
};

struct plot {
    char *program;
    long pid;
    double interval_ms;
    size_t nsamples, cap_samples;
    double *t; /* milliseconds */
    size_t nlibs, cap_libs;
    struct library *libs;
    /* The libraries by key: open addressing, each slot a library's index
     * plus 1 (0 empty), at most half full; a file may define a series for
     * every line. */
    size_t *lib_slots, nslots;
    size_t nseries, cap_series;
    long *series_lib; /* series number -> library, -1 unknown */
    size_t bad_lines;  /* every line skipped, of any of the reasons below */
    size_t long_lines, backwards, bad_values;
    size_t raw_samples; /* samples read of the last run */
    size_t stride;      /* samples read per sample kept */
    double last_t;
    size_t *touched, ntouched, cap_touched; /* libraries of the sample being read */
    size_t *slot_libs, nslot_libs, cap_slot_libs; /* libraries stored at the last kept sample */
    int final_seen;
    size_t runs; /* header lines: a file a service appends to at each start */
};

void grebe_plot_usage(FILE *out) {
    fputs("Usage: grebe plot [options] FILE -o REPORT.html\n"
          "\n"
          "Draws the timeline that 'grebe run --timeline FILE' wrote as one HTML page:\n"
          "a stacked area chart of the live bytes over time by library (a registered\n"
          "handle, or each program and shared object of \"Non grebe users\"), the\n"
          "largest few with a band of their own and the rest as \"other\", switchable\n"
          "to live blocks, with the values under the pointer, and a table of each\n"
          "library's peak and final figures.  The page is self-contained: it loads\n"
          "nothing from the network or other files.\n"
          "\n"
          "Options:\n"
          "  -o, --output FILE  the HTML page to write (required; replaced whole)\n"
          "  --top N            libraries with a band of their own (1 to 20, default 6)\n"
          "  --title TEXT       the page's title (default: the program's name and PID)\n"
          "  -h, --help         this text\n"
          "  --version          the version, and the backend of this process\n"
          "\n"
          "Timeline format (JSON Lines, one object per line): a first line\n"
          "{\"grebe_timeline\":1,\"pid\":..,\"program\":..,\"backend\":..,\"interval_ms\":..,\n"
          "\"start_unix_ms\":..}; a line {\"series\":N,\"registry\":..,\"libid\":..,\n"
          "\"handle\":..,\"type_index\":..,\"type\":..} for each memory type before its\n"
          "first sample; one line per sample {\"t\":MS,\"total_bytes\":..,\"hwm_bytes\":..,\n"
          "\"v\":[[N,live_blocks,live_bytes],...]}, the last one at exit with\n"
          "\"final\":true.  Lines that cannot be read (a program killed while a line\n"
          "was written cannot leave one, but a file cut short can) are skipped and\n"
          "counted.  A file that holds several runs (a service that preloads the\n"
          "helper appends one at each start) is drawn from its last run.\n"
          "\n"
          "Exit status: 0 written, 1 the timeline could not be read or holds no\n"
          "sample, or the page could not be written, 2 wrong usage.\n",
          out);
}

static int usage_error(const char *fmt, const char *arg) {
    return grebe_tool_usage_error("plot", grebe_plot_usage, fmt, arg);
}

/* Makes room for need elements by doubling from 16: with a capacity of 16, a need of 100 gives
   128. New elements are not cleared, so callers fill them. On lack of memory the program exits,
   hence no caller checks for NULL. */
static void *grow(void *p, size_t *cap, size_t need, size_t size) {
    if (need <= *cap) return p;
    size_t n = *cap ? *cap : 16;
    while (n < need) n *= 2;
    void *q = realloc(p, n * size);
    if (!q) {
        grebe_tool_error("plot: out of memory");
        exit(GREBE_EXIT_FAILURE);
    }
    *cap = n;
    return q;
}

/* ---- reading ---- */

static const char *str_of(const struct json_node *n) {
    /* Accepts the NULL that json_get gives for a missing member. The text belongs to the node, so
       it has to be copied before json_free if it is to be kept. */
    return n && n->kind == JSON_STRING ? n->text : NULL;
}

/* A number of the file; one too large for a double ("1e999") is refused
 * like any other damage. */
static int num_of(const struct json_node *n, double *out) {
    if (!n || n->kind != JSON_NUMBER || !isfinite(n->number)) return -1;
    *out = n->number;
    return 0;
}

/* A name of at most SHORT_NAME bytes: a longer one keeps its beginning and
 * its end (where a path has its file name) around an ellipsis, cut between
 * UTF-8 characters. */
static char *shorten(const char *name) {
    size_t n = strlen(name);
    if (n <= SHORT_NAME) {
        char *copy = strdup(name);
        if (!copy) {
            grebe_tool_error("plot: out of memory");
            exit(GREBE_EXIT_FAILURE);
        }
        return copy;
    }
    size_t head = SHORT_NAME / 3, tail = n - (SHORT_NAME - head - 3);
    while (head > 0 && ((unsigned char)name[head] & 0xC0) == 0x80) head--;
    while (tail < n && ((unsigned char)name[tail] & 0xC0) == 0x80) tail++;
    char *s;
    if (asprintf(&s, "%.*s\xe2\x80\xa6%s", (int)head, name, name + tail) < 0) {
        grebe_tool_error("plot: out of memory");
        exit(GREBE_EXIT_FAILURE);
    }
    return s;
}

static size_t key_hash(const char *key) {
    size_t h = 2166136261u;
    for (const unsigned char *c = (const unsigned char *)key; *c; c++) h = (h ^ *c) * 16777619u;
    return h;
}

/* The slot of `key`: the one that holds its library, or the empty one
 * where it goes. */
static size_t *library_slot(const struct plot *p, const char *key) {
    size_t i = key_hash(key) & (p->nslots - 1);
    while (p->lib_slots[i] && strcmp(p->libs[p->lib_slots[i] - 1].key, key) != 0)
        i = (i + 1) & (p->nslots - 1);
    return &p->lib_slots[i];
}

/* The library of `key`, or -1; makes room for one more library. */
static long find_library(struct plot *p, const char *key) {
    if ((p->nlibs + 1) * 2 > p->nslots) {
        size_t n = p->nslots ? p->nslots * 2 : 64;
        free(p->lib_slots);
        p->lib_slots = calloc(n, sizeof *p->lib_slots);
        if (!p->lib_slots) {
            grebe_tool_error("plot: out of memory");
            exit(GREBE_EXIT_FAILURE);
        }
        p->nslots = n;
        for (size_t i = 0; i < p->nlibs; i++) *library_slot(p, p->libs[i].key) = i + 1;
    }
    size_t at = *library_slot(p, key);
    return at ? (long)at - 1 : -1;
}

static void add_series(struct plot *p, const struct json_node *line) {
    double id, libid;
    const char *registry = str_of(json_get(line, "registry"));
    const char *handle = str_of(json_get(line, "handle"));
    const char *type = str_of(json_get(line, "type"));
    if (num_of(json_get(line, "series"), &id) != 0 || num_of(json_get(line, "libid"), &libid) != 0 ||
        !registry || !handle || !type || id < 0 || id > 1e7 || floor(id) != id) {
        p->bad_lines++;
        return;
    }
    int shared = strcmp(registry, "shared") == 0;
    const char *name = handle;
    if (libid == 0) {
        name = type; /* one library per mapping: "[perm]path" shown as the path */
        if (name[0] == '[' && strchr(name, ']')) name = strchr(name, ']') + 1;
    }
    char *key, *label;
    if (asprintf(&key, "%s/%.0f/%s", registry, libid, name) < 0 ||
        asprintf(&label, "%s%s", shared ? "shared: " : "", name) < 0) {
        grebe_tool_error("plot: out of memory");
        exit(GREBE_EXIT_FAILURE);
    }
    long lib = find_library(p, key);
    if (lib < 0) {
        p->libs = grow(p->libs, &p->cap_libs, p->nlibs + 1, sizeof *p->libs);
        struct library *l = &p->libs[p->nlibs];
        memset(l, 0, sizeof *l);
        l->first = SIZE_MAX;
        l->key = key;
        l->label = label;
        l->short_label = shorten(label);
        lib = (long)p->nlibs++;
        *library_slot(p, key) = p->nlibs;
    } else {
        free(key);
        free(label);
    }
    size_t n = (size_t)id;
    p->series_lib = grow(p->series_lib, &p->cap_series, n + 1, sizeof *p->series_lib);
    while (p->nseries <= n) p->series_lib[p->nseries++] = -1;
    p->series_lib[n] = lib;
}

/* A counter as the helper writes it: a whole number of 32 bits. */
static int counter_of(const struct json_node *n, double *out) {
    /* Sums of such values stay exact in a double: 2^21 of them at the largest still lie below
       2^53. */
    return num_of(n, out) == 0 && *out >= 0 && *out <= 4294967295.0 && floor(*out) == *out ? 0 : -1;
}

/* One series value of a sample line: its library, -1 for a series that
 * was never defined, -2 when the entry is not [series, blocks, bytes]
 * with counters. */
static long entry_library(const struct plot *p, const struct json_node *e, double *blocks,
                          double *bytes) {
    double id;
    if (e->kind != JSON_ARRAY || e->len != 3 || num_of(&e->kids[0], &id) != 0 ||
        counter_of(&e->kids[1], blocks) != 0 || counter_of(&e->kids[2], bytes) != 0 || id < 0 ||
        floor(id) != id)
        return -2;
    /* A series the file never defined has no library to count for. */
    return id < (double)p->nseries ? p->series_lib[(size_t)id] : -1;
}

/* Sets a library's value at kept sample k, with zeros for the kept
 * samples since its last one. */
static void store_value(struct library *l, size_t k, double bytes, double blocks) {
    if (l->first == SIZE_MAX) l->first = k;
    size_t at = k - l->first;
    if (at >= l->filled) {
        size_t cap = l->cap;
        l->bytes = grow(l->bytes, &cap, at + 1, sizeof *l->bytes);
        l->blocks = grow(l->blocks, &l->cap, at + 1, sizeof *l->blocks);
        for (; l->filled <= at; l->filled++) l->bytes[l->filled] = l->blocks[l->filled] = 0;
    }
    l->bytes[at] = bytes;
    l->blocks[at] = blocks;
}

/* Halves the kept samples: kept sample i becomes the later of 2i and
 * 2i+1, and from now on one sample is kept of twice as many read. */
static void thin_out(struct plot *p) {
    size_t half = p->nsamples / 2;
    for (size_t i = 0; i < half; i++) p->t[i] = p->t[2 * i + 1];
    for (size_t j = 0; j < p->nlibs; j++) {
        struct library *l = &p->libs[j];
        if (l->first == SIZE_MAX || l->filled == 0) continue;
        size_t first = l->first, end = l->first + l->filled;
        size_t nfirst = first / 2, nend = (end - 1) / 2 + 1;
        if (nend > half) nend = half;
        /* Read ahead of the write: in place. */
        for (size_t i = nfirst; i < nend; i++) {
            size_t c = 2 * i + 1;
            int in = c >= first && c < end;
            l->bytes[i - nfirst] = in ? l->bytes[c - first] : 0;
            l->blocks[i - nfirst] = in ? l->blocks[c - first] : 0;
        }
        l->first = nfirst;
        l->filled = nend > nfirst ? nend - nfirst : 0;
        if (!l->filled) l->first = SIZE_MAX;
    }
    p->nsamples = half;
    p->stride *= 2;
    p->nslot_libs = 0;
}

static void add_sample(struct plot *p, const struct json_node *line) {
    double t;
    const struct json_node *v = json_get(line, "v");
    /* Milliseconds since the start, in the range a double counts exactly. */
    if (num_of(json_get(line, "t"), &t) != 0 || t < 0 || t > 9007199254740992.0 || !v ||
        v->kind != JSON_ARRAY) {
        p->bad_lines++;
        return;
    }
    /* Time that goes back (a damaged or spliced file) would draw outside
     * the axes: such a sample is skipped. */
    if (p->raw_samples && t < p->last_t) {
        p->backwards++;
        p->bad_lines++;
        return;
    }
    /* A value that is no counter (negative, too large, not whole) spoils
     * the whole sample. */
    for (size_t i = 0; i < v->len; i++) {
        double blocks, bytes;
        if (entry_library(p, &v->kids[i], &blocks, &bytes) == -2) {
            p->bad_values++;
            p->bad_lines++;
            return;
        }
    }
    size_t raw = p->raw_samples++;
    p->last_t = t;
    /* The sample's value of each library (several series may be one). */
    p->ntouched = 0;
    for (size_t i = 0; i < v->len; i++) {
        double blocks, bytes;
        long lib = entry_library(p, &v->kids[i], &blocks, &bytes);
        if (lib < 0) continue;
        struct library *l = &p->libs[lib];
        if (l->cur_mark != raw + 1) {
            l->cur_mark = raw + 1;
            l->cur_bytes = l->cur_blocks = 0;
            p->touched = grow(p->touched, &p->cap_touched, p->ntouched + 1, sizeof *p->touched);
            p->touched[p->ntouched++] = (size_t)lib;
        }
        l->cur_bytes += bytes;
        l->cur_blocks += blocks;
    }
    for (size_t i = 0; i < p->ntouched; i++) {
        struct library *l = &p->libs[p->touched[i]];
        if (l->cur_bytes > l->peak_bytes) l->peak_bytes = l->cur_bytes;
        if (l->cur_blocks > l->peak_blocks) l->peak_blocks = l->cur_blocks;
        l->final_bytes = l->cur_bytes;
        l->final_blocks = l->cur_blocks;
        l->last_raw = raw + 1;
    }
    if (json_get(line, "final")) p->final_seen = 1;

    /* Kept: sample `raw` belongs to kept sample raw / stride, whose value
     * is the latest sample read of its group. */
    size_t k = raw / p->stride;
    if (k >= MAX_KEPT) {
        thin_out(p);
        k = raw / p->stride;
    }
    if (k < p->nsamples) {
        for (size_t i = 0; i < p->nslot_libs; i++) store_value(&p->libs[p->slot_libs[i]], k, 0, 0);
    } else {
        p->t = grow(p->t, &p->cap_samples, k + 1, sizeof *p->t);
        p->nsamples = k + 1;
    }
    p->t[k] = t;
    for (size_t i = 0; i < p->ntouched; i++) {
        struct library *l = &p->libs[p->touched[i]];
        store_value(l, k, l->cur_bytes, l->cur_blocks);
    }
    size_t *swap = p->slot_libs, cap = p->cap_slot_libs;
    p->slot_libs = p->touched;
    p->cap_slot_libs = p->cap_touched;
    p->nslot_libs = p->ntouched;
    p->touched = swap;
    p->cap_touched = cap;
    p->ntouched = 0;
}

/* Forgets the runs read so far: only the last run of a file is drawn. */
static void forget_runs(struct plot *p) {
    for (size_t i = 0; i < p->nlibs; i++) {
        free(p->libs[i].key);
        free(p->libs[i].label);
        free(p->libs[i].short_label);
        free(p->libs[i].bytes);
        free(p->libs[i].blocks);
    }
    free(p->libs);
    free(p->lib_slots);
    p->lib_slots = NULL;
    p->nslots = 0;
    free(p->series_lib);
    free(p->t);
    free(p->touched);
    free(p->slot_libs);
    p->libs = NULL;
    p->series_lib = NULL;
    p->t = NULL;
    p->touched = p->slot_libs = NULL;
    p->nlibs = p->cap_libs = p->nseries = p->cap_series = p->nsamples = p->cap_samples = 0;
    p->ntouched = p->cap_touched = p->nslot_libs = p->cap_slot_libs = 0;
    p->raw_samples = 0;
    p->stride = 1;
    p->last_t = 0;
    p->final_seen = 0;
}

/* Reads one line into `line` (MAX_LINE + 1 bytes).  Returns its length
 * (with its '\n' unless it is the last and has none), 0 at the end of the
 * file, or -1 for a line longer than MAX_LINE, which is read to its end
 * but not kept. */
static ssize_t read_line(FILE *f, char *line) {
    size_t len = 0;
    int c, too_long = 0;
    while ((c = getc_unlocked(f)) != EOF) {
        if (len < MAX_LINE)
            line[len++] = (char)c;
        else
            too_long = 1;
        if (c == '\n') break;
    }
    if (too_long) return -1;
    line[len] = '\0';
    return (ssize_t)len;
}

static int read_timeline(const char *path, struct plot *p) {
    FILE *f = fopen(path, "re");
    if (!f) {
        grebe_tool_error("plot: %s: %s", path, strerror(errno));
        return -1;
    }
    char *line = malloc(MAX_LINE + 1);
    if (!line) {
        grebe_tool_error("plot: out of memory");
        fclose(f);
        return -1;
    }
    ssize_t len;
    int header = 0;
    p->stride = 1;
    while ((len = read_line(f, line)) != 0) {
        if (len == -1) { /* longer than any line of a timeline */
            p->long_lines++;
            p->bad_lines++;
            continue;
        }
        if (line[len - 1] != '\n') { /* a last line without its end */
            p->bad_lines++;
            break;
        }
        struct json_node *n = json_parse(line, (size_t)len);
        if (!n || n->kind != JSON_OBJECT) {
            p->bad_lines++;
            json_free(n);
            continue;
        }
        if (json_get(n, "grebe_timeline")) {
            /* Another run begins: its series numbers and times start
             * again, so only the last run is drawn. */
            double pid, interval;
            const char *program = str_of(json_get(n, "program"));
            forget_runs(p);
            p->runs++;
            free(p->program);
            p->program = strdup(program ? program : "?");
            /* A PID the system can have, else none (0). */
            p->pid = num_of(json_get(n, "pid"), &pid) == 0 && pid >= 1 && pid <= INT32_MAX &&
                             floor(pid) == pid
                         ? (long)pid
                         : 0;
            p->interval_ms = num_of(json_get(n, "interval_ms"), &interval) == 0 ? interval : 0;
            header = 1;
        } else if (json_get(n, "series")) {
            add_series(p, n);
        } else if (json_get(n, "t")) {
            add_sample(p, n);
        } else {
            p->bad_lines++;
        }
        json_free(n);
    }
    int err = ferror(f);
    free(line);
    fclose(f);
    if (err) {
        grebe_tool_error("plot: %s: cannot read", path);
        return -1;
    }
    if (!header) {
        grebe_tool_error("plot: %s: not a timeline of grebe run (no header line)", path);
        return -1;
    }
    if (!p->nsamples) {
        grebe_tool_error("plot: %s: the timeline holds no sample", path);
        return -1;
    }
    for (size_t i = 0; i < p->nlibs; i++) {
        struct library *l = &p->libs[i];
        /* Its final figures are those of the last sample, 0 when it was
         * not in it. */
        if (l->last_raw != p->raw_samples) l->final_bytes = l->final_blocks = 0;
    }
    return 0;
}

/* Adds a library's values (m 0: bytes, 1: blocks) to a band's, sample by
 * sample. */
static void add_library(double *band, const struct library *l, int m) {
    /* band needs a slot for each sample. A library never sampled has first at SIZE_MAX but filled
       at 0, so the loop does not run and that index is never used. */
    const double *v = m ? l->blocks : l->bytes;
    for (size_t k = 0; k < l->filled; k++) band[l->first + k] += v[k];
}

/* ---- writing ---- */

/* Text for HTML: markup characters as entities, every byte that is not
 * valid UTF-8 as U+FFFD. */
static void put_html(FILE *out, const char *s) {
    const unsigned char *u = (const unsigned char *)s;
    size_t n = strlen(s);
    for (size_t i = 0; i < n;) {
        unsigned char c = u[i];
        if (c == '&') fputs("&amp;", out);
        else if (c == '<') fputs("&lt;", out);
        else if (c == '>') fputs("&gt;", out);
        else if (c == '"') fputs("&quot;", out);
        else if (c == '\'') fputs("&#39;", out);
        else if (c < 0x20 || c == 0x7F) fputs("&#xFFFD;", out);
        else if (c < 0x80) putc(c, out);
        else {
            /* At an invalid sequence only one byte is used up, so the text resumes at the next
               byte. */
            size_t len = textesc_utf8_len(u + i, n - i);
            if (!len) fputs("&#xFFFD;", out), len = 1;
            else fwrite(u + i, 1, len, out);
            i += len;
            continue;
        }
        i++;
    }
}

/* A JSON string inside a <script> element: "<" written as \u003c so that
 * no name can end the element. */
static void put_script_string(FILE *out, const char *s) {
    size_t n = strlen(s);
    char *buf = malloc(TEXTESC_JSON_MAX(n));
    if (!buf) return;
    size_t len = textesc_json(buf, s, n);
    for (size_t i = 0; i < len; i++) {
        if (buf[i] == '<') fputs("\\u003c", out);
        else putc(buf[i], out);
    }
    free(buf);
}

/* Keeps about three digits: 1536 gives "1.50 KiB", 10240 "10.0 KiB" and 102400 "100 KiB". hb in
   kScript follows the same steps, so axis and pointer values agree. */
static void human_bytes(double v, char *buf, size_t size) {
    static const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    while (v >= 1024 && u < 4) v /= 1024, u++;
    if (u == 0) snprintf(buf, size, "%.0f B", v);
    else snprintf(buf, size, v < 10 ? "%.2f %s" : v < 100 ? "%.1f %s" : "%.0f %s", v, units[u]);
}

static void human_count(double v, char *buf, size_t size) {
    if (v >= 1e9) snprintf(buf, size, "%.3gG", v / 1e9);
    else if (v >= 1e6) snprintf(buf, size, "%.3gM", v / 1e6);
    else if (v >= 1e4) snprintf(buf, size, "%.3gk", v / 1e3);
    else snprintf(buf, size, "%.0f", v);
}

static void human_time(double ms, double span, char *buf, size_t size) {
    /* The unit depends on the whole span, not on ms, so all ticks of an axis share one: with a
       span of 90 s, 45000 gives "45 s". */
    if (span >= 600000) snprintf(buf, size, "%.1f min", ms / 60000);
    else if (span >= 10000) snprintf(buf, size, "%.0f s", ms / 1000);
    else if (span >= 2000) snprintf(buf, size, "%.1f s", ms / 1000);
    else snprintf(buf, size, "%.2f s", ms / 1000);
}

/* A tick step of 1, 2 or 5 times a power of `base` (10, or 1024 for
 * bytes), with about `want` steps up to `max`. */
static double nice_step(double max, int want, int bytes) {
    if (max <= 0) return 1;
    /* A maximum of 100 MiB and five steps gives raw = 20 MiB; base becomes 1 MiB and raw 20, mag
       is 10 and f is 2, so the step is 20 MiB. For blocks, a maximum of 700 gives raw 140, f 1.4
       and a step of 200. */
    double raw = max / want;
    double base = 1;
    if (bytes) {
        while (base * 1024 <= raw) base *= 1024;
        raw /= base;
    }
    double mag = pow(10, floor(log10(raw)));
    double f = raw / mag;
    double step = (f <= 1 ? 1 : f <= 2 ? 2 : f <= 5 ? 5 : 10) * mag * base;
    /* A span too small for the logarithm (a sub-normal one): one step. */
    return step > 0 && isfinite(step) ? step : max;
}

/* Twenty different colours, one for each possible band, so no two own bands look alike;
   OTHER_COLOR is not among them. */
static const char *const kColors[] = {"#4e79a7", "#f28e2b", "#59a14f", "#e15759", "#76b7b2",
                                      "#edc948", "#b07aa1", "#ff9da7", "#9c755f", "#86bcb6",
                                      "#8cd17d", "#d4a6c8", "#fabfd2", "#79706e", "#d37295",
                                      "#a0cbe8", "#ffbe7d", "#f1ce63", "#499894", "#b6992d"};
#define OTHER_COLOR "#bab0ac"

struct bands {
    size_t n; /* bands, "other" last when present */
    int has_other;
    size_t order[MAX_TOP]; /* library of each own band */
    const char *label[MAX_TOP + 1]; /* shortened */
    const char *whole[MAX_TOP + 1];
    double *values[2][MAX_TOP + 1]; /* [bytes, blocks][band][sample] */
    /* For "other" this is the peak of the summed band, which may be less than the sum of its
       libraries' peaks, as these need not fall in one sample. */
    double peak[2][MAX_TOP + 1], final[2][MAX_TOP + 1];
};

static int by_peak_desc(const void *a, const void *b, void *arg) {
    const struct library *libs = arg;
    double x = libs[*(const size_t *)a].peak_bytes, y = libs[*(const size_t *)b].peak_bytes;
    return (x < y) - (x > y);
}

static void make_bands(struct plot *p, int top, struct bands *b) {
    memset(b, 0, sizeof *b);
    size_t *idx = malloc((p->nlibs + 1) * sizeof *idx);
    size_t used = 0;
    for (size_t i = 0; i < p->nlibs; i++)
        if (p->libs[i].peak_blocks > 0 || p->libs[i].peak_bytes > 0) idx[used++] = i;
    qsort_r(idx, used, sizeof *idx, by_peak_desc, p->libs);
    size_t own = used <= (size_t)top ? used : (size_t)top - 1;
    if (used > (size_t)top) b->has_other = 1;
    b->n = own + (size_t)b->has_other;
    for (size_t k = 0; k < b->n; k++)
        for (int m = 0; m < 2; m++)
            if (!(b->values[m][k] = calloc(p->nsamples, sizeof(double)))) {
                grebe_tool_error("plot: out of memory");
                exit(GREBE_EXIT_FAILURE);
            }
    for (size_t k = 0; k < own; k++) {
        b->order[k] = idx[k];
        b->label[k] = p->libs[idx[k]].short_label;
        b->whole[k] = p->libs[idx[k]].label;
        add_library(b->values[0][k], &p->libs[idx[k]], 0);
        add_library(b->values[1][k], &p->libs[idx[k]], 1);
    }
    if (b->has_other) {
        b->label[own] = b->whole[own] = "other";
        for (size_t i = own; i < used; i++) {
            add_library(b->values[0][own], &p->libs[idx[i]], 0);
            add_library(b->values[1][own], &p->libs[idx[i]], 1);
        }
    }
    /* A library's own band has its figures of every sample read; "other"
     * the peak of the samples kept and the sum of its libraries' finals. */
    for (size_t k = 0; k < b->n; k++)
        for (int m = 0; m < 2; m++) {
            if (k < own) {
                const struct library *l = &p->libs[idx[k]];
                b->peak[m][k] = m ? l->peak_blocks : l->peak_bytes;
                b->final[m][k] = m ? l->final_blocks : l->final_bytes;
                continue;
            }
            for (size_t s = 0; s < p->nsamples; s++)
                if (b->values[m][k][s] > b->peak[m][k]) b->peak[m][k] = b->values[m][k][s];
            for (size_t i = own; i < used; i++)
                b->final[m][k] += m ? p->libs[idx[i]].final_blocks : p->libs[idx[i]].final_bytes;
        }
    free(idx);
}

/* The samples drawn: all of them, or evenly spaced ones and the last. */
static size_t point_at(const struct plot *p, size_t i, size_t npoints) {
    /* With 3000 samples and 1500 points, point 1 is sample 2999 / 1499, cut to 2. The last point
       is set directly, so rounding cannot lose the final sample. The division is reached only when
       npoints is 1500, so its divisor is never 0. Chart and page data both use this mapping, so a
       point has the same index in each. */
    if (npoints == p->nsamples) return i;
    return i == npoints - 1 ? p->nsamples - 1 : (size_t)((double)i * (double)(p->nsamples - 1) / (double)(npoints - 1));
}

static void write_chart(FILE *out, const struct plot *p, const struct bands *b, int m) {
    const char *id = m ? "chart-blocks" : "chart-bytes";
    size_t npoints = p->nsamples < MAX_POINTS ? p->nsamples : MAX_POINTS;
    double t0 = p->t[0], span = p->t[p->nsamples - 1] - t0;
    if (span <= 0) span = 1;
    double max = 0;
    for (size_t s = 0; s < p->nsamples; s++) {
        double sum = 0;
        for (size_t k = 0; k < b->n; k++) sum += b->values[m][k][s];
        if (sum > max) max = sum;
    }
    double step = nice_step(max, 5, !m);
    double top = max > 0 ? ceil(max / step) * step : step;
    const double w = CHART_W - PAD_L - PAD_R, h = CHART_H - PAD_T - PAD_B;

    fprintf(out, "<svg id=\"%s\" class=\"chart\" viewBox=\"0 0 %d %d\" width=\"%d\" height=\"%d\" "
                 "role=\"img\" aria-label=\"live %s over time\"%s data-top=\"%.17g\" data-t0=\"%.17g\" "
                 "data-span=\"%.17g\">\n",
            id, CHART_W, CHART_H, CHART_W, CHART_H, m ? "blocks" : "bytes",
            m ? " style=\"display:none\"" : "", top, t0, span);
    /* grid and y axis */
    for (double v = 0; v <= top + step / 2; v += step) {
        double y = PAD_T + h - v / top * h;
        char label[32];
        if (m) human_count(v, label, sizeof label);
        else human_bytes(v, label, sizeof label);
        fprintf(out, "<line class=\"grid\" x1=\"%d\" x2=\"%d\" y1=\"%.1f\" y2=\"%.1f\"/>"
                     "<text class=\"tick\" x=\"%d\" y=\"%.1f\" text-anchor=\"end\">%s</text>\n",
                PAD_L, CHART_W - PAD_R, y, y, PAD_L - 6, y + 4, label);
    }
    /* x axis */
    double tstep = nice_step(span, 8, 0);
    for (double v = 0; v <= span + tstep / 1000; v += tstep) {
        double x = PAD_L + v / span * w;
        char label[32];
        human_time(v, span, label, sizeof label);
        fprintf(out, "<line class=\"axis\" x1=\"%.1f\" x2=\"%.1f\" y1=\"%d\" y2=\"%d\"/>"
                     "<text class=\"tick\" x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">%s</text>\n",
                x, x, CHART_H - PAD_B, CHART_H - PAD_B + 5, x, CHART_H - PAD_B + 19, label);
    }
    fprintf(out, "<text class=\"axis-title\" x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">time since "
                 "start</text>\n<text class=\"axis-title\" transform=\"translate(16 %.1f) rotate(-90)\" "
                 "text-anchor=\"middle\">live %s</text>\n",
            PAD_L + w / 2, CHART_H - 8, PAD_T + h / 2, m ? "blocks" : "bytes");
    /* bands, bottom first */
    double *base = calloc(npoints, sizeof *base);
    double *upper = calloc(npoints, sizeof *upper);
    for (size_t k = 0; k < b->n; k++) {
        const char *color = b->has_other && k == b->n - 1 ? OTHER_COLOR : kColors[k % 20];
        fprintf(out, "<path class=\"series\" data-band=\"%zu\" data-library=\"", k);
        put_html(out, b->whole[k]);
        fprintf(out, "\" fill=\"%s\" stroke=\"%s\" d=\"", color, color);
        for (size_t i = 0; i < npoints; i++) {
            size_t s = point_at(p, i, npoints);
            upper[i] = base[i] + b->values[m][k][s];
            fprintf(out, "%s%.1f %.1f", i ? " L" : "M", PAD_L + (p->t[s] - t0) / span * w,
                    PAD_T + h - upper[i] / top * h);
        }
        for (size_t i = npoints; i-- > 0;) {
            size_t s = point_at(p, i, npoints);
            fprintf(out, " L%.1f %.1f", PAD_L + (p->t[s] - t0) / span * w, PAD_T + h - base[i] / top * h);
        }
        fputs(" Z\"><title>", out);
        put_html(out, b->whole[k]);
        fputs("</title></path>\n", out);
        memcpy(base, upper, npoints * sizeof *base);
    }
    free(base);
    free(upper);
    fprintf(out, "<line class=\"cursor\" x1=\"0\" x2=\"0\" y1=\"%d\" y2=\"%d\" style=\"display:none\"/>\n"
                 "<rect class=\"hover\" x=\"%d\" y=\"%d\" width=\"%.1f\" height=\"%.1f\" fill=\"transparent\"/>\n"
                 "</svg>\n",
            PAD_T, CHART_H - PAD_B, PAD_L, PAD_T, w, h);
}

static const char kStyle[] =
    "body{font:14px/1.4 system-ui,sans-serif;margin:24px;color:#222;background:#fff}"
    "h1{font-size:20px;margin:0 0 4px;overflow-wrap:anywhere}p.sub{margin:0 0 12px;color:#555}"
    ".controls{margin:8px 0}.controls label{margin-right:16px}"
    ".wrap{position:relative;display:inline-block}"
    ".chart .grid{stroke:#e4e4e4}.chart .axis{stroke:#888}.chart .tick{font-size:11px;fill:#555}"
    ".chart .axis-title{font-size:12px;fill:#333}.chart path.series{fill-opacity:.85;stroke-width:.5}"
    ".chart .cursor{stroke:#333;stroke-dasharray:3 3}"
    "#tip{position:absolute;pointer-events:none;background:rgba(255,255,255,.95);border:1px solid #aaa;"
    "padding:6px 8px;font-size:12px;display:none;white-space:nowrap}"
    "#tip .sw,.legend .sw{display:inline-block;width:10px;height:10px;margin-right:6px}"
    ".legend{list-style:none;padding:0;margin:8px 0;display:flex;flex-wrap:wrap;gap:6px 18px}"
    "table{border-collapse:collapse;margin-top:16px}th,td{padding:4px 10px;border-bottom:1px solid #ddd}"
    "td.n,th.n{text-align:right;font-variant-numeric:tabular-nums}";

/* Looks up its elements as soon as it runs, so it has to follow them in the page. It converts the
   pointer's position to a time, finds the nearest drawn sample by a binary search, which relies on
   ascending times, and lists the bands from the top of the stack down. Names enter as text nodes,
   so markup in them is shown and not interpreted. */
static const char kScript[] =
    "(function(){'use strict';\n"
    "var D=JSON.parse(document.getElementById('grebe-data').textContent);\n"
    "var mode=0,tip=document.getElementById('tip');\n"
    "function hb(v){var u=['B','KiB','MiB','GiB','TiB'],i=0;while(v>=1024&&i<4){v/=1024;i++;}"
    "return i?v.toFixed(v<10?2:v<100?1:0)+' '+u[i]:Math.round(v)+' B';}\n"
    "function hc(v){return Math.round(v).toLocaleString('en-US');}\n"
    "function show(m){mode=m;['chart-bytes','chart-blocks'].forEach(function(id,i){"
    "document.getElementById(id).style.display=i===m?'':'none';});tip.style.display='none';}\n"
    "document.getElementById('mode-bytes').addEventListener('change',function(){show(0);});\n"
    "document.getElementById('mode-blocks').addEventListener('change',function(){show(1);});\n"
    "['chart-bytes','chart-blocks'].forEach(function(id,m){\n"
    " var svg=document.getElementById(id),r=svg.querySelector('rect.hover'),c=svg.querySelector('line.cursor');\n"
    " var t0=+svg.dataset.t0,span=+svg.dataset.span,x0=+r.getAttribute('x'),w=+r.getAttribute('width');\n"
    " r.addEventListener('mousemove',function(ev){\n"
    "  var b=svg.getBoundingClientRect(),x=(ev.clientX-b.left)*svg.viewBox.baseVal.width/b.width;\n"
    "  var t=t0+(x-x0)/w*span,lo=0,hi=D.t.length-1;\n"
    "  while(lo<hi){var mid=(lo+hi)>>1;if(D.t[mid]<t)lo=mid+1;else hi=mid;}\n"
    "  if(lo>0&&Math.abs(D.t[lo-1]-t)<Math.abs(D.t[lo]-t))lo--;\n"
    "  var cx=x0+(D.t[lo]-t0)/span*w;c.setAttribute('x1',cx);c.setAttribute('x2',cx);c.style.display='';\n"
    "  var f=m?hc:hb,sum=0,rows='';\n"
    "  for(var k=D.bands.length-1;k>=0;k--){var v=D.bands[k].v[m][lo];sum+=v;\n"
    "   var row=document.createElement('div'),sw=document.createElement('span');sw.className='sw';"
    "sw.style.background=D.bands[k].color;row.appendChild(sw);"
    "row.appendChild(document.createTextNode(D.bands[k].name+': '+f(v)));rows+=row.outerHTML;}\n"
    "  tip.innerHTML='';var head=document.createElement('b');head.textContent=(D.t[lo]/1000).toFixed(2)+' s, total '+f(sum);\n"
    "  tip.appendChild(head);tip.insertAdjacentHTML('beforeend',rows);\n"
    "  var wb=svg.parentNode.getBoundingClientRect();tip.style.display='block';\n"
    "  tip.style.left=(ev.clientX-wb.left+14)+'px';tip.style.top=(ev.clientY-wb.top+10)+'px';});\n"
    " r.addEventListener('mouseleave',function(){tip.style.display='none';c.style.display='none';});\n"
    "});\n"
    "document.body.setAttribute('data-ready','1');\n"
    "})();\n";

/* The values at the samples drawn: the page's data for the pointer holds
 * no more points than the chart, however long the run. */
static void write_numbers(FILE *out, const struct plot *p, const double *v) {
    size_t npoints = p->nsamples < MAX_POINTS ? p->nsamples : MAX_POINTS;
    putc('[', out);
    /* Seventeen digits carry a double over unchanged, and the values are finite, so the output is
       valid JSON. */
    for (size_t i = 0; i < npoints; i++) fprintf(out, "%s%.17g", i ? "," : "", v[point_at(p, i, npoints)]);
    putc(']', out);
}

static void write_page(FILE *out, const struct plot *p, const struct bands *b, const char *title) {
    char deftitle[512];
    if (!title) {
        snprintf(deftitle, sizeof deftitle, "Heap of %s (PID %ld)", p->program, p->pid);
        title = deftitle;
    }
    fputs("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
          "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
          "style-src 'unsafe-inline'; script-src 'unsafe-inline'\">\n<title>",
          out);
    put_html(out, title);
    fprintf(out, "</title>\n<style>%s</style></head>\n<body>\n<h1>", kStyle);
    put_html(out, title);
    char span[32];
    human_time(p->t[p->nsamples - 1] - p->t[0], p->t[p->nsamples - 1] - p->t[0], span, sizeof span);
    char kept[64] = "";
    if (p->stride > 1) snprintf(kept, sizeof kept, " (one in %zu drawn)", p->stride);
    fprintf(out, "</h1>\n<p class=\"sub\">%zu samples%s over %s, every %.0f ms%s; %zu libraries%s.</p>\n",
            p->raw_samples, kept, span, p->interval_ms, p->final_seen ? ", the last at exit" : "",
            p->nlibs, b->has_other ? ", the smaller ones added up as \"other\"" : "");
    fputs("<div class=\"controls\"><label><input type=\"radio\" name=\"mode\" id=\"mode-bytes\" checked> "
          "live bytes</label><label><input type=\"radio\" name=\"mode\" id=\"mode-blocks\"> live "
          "blocks</label></div>\n<div class=\"wrap\">\n",
          out);
    write_chart(out, p, b, 0);
    write_chart(out, p, b, 1);
    fputs("<div id=\"tip\"></div>\n</div>\n<ul class=\"legend\">\n", out);
    for (size_t k = b->n; k-- > 0;) {
        const char *color = b->has_other && k == b->n - 1 ? OTHER_COLOR : kColors[k % 20];
        fprintf(out, "<li data-band=\"%zu\" title=\"", k);
        put_html(out, b->whole[k]);
        fprintf(out, "\"><span class=\"sw\" style=\"background:%s\"></span>", color);
        put_html(out, b->label[k]);
        fputs("</li>\n", out);
    }
    fputs("</ul>\n<table id=\"peaks\"><thead><tr><th>library</th><th class=\"n\">peak bytes</th>"
          "<th class=\"n\">final bytes</th><th class=\"n\">peak blocks</th><th class=\"n\">final "
          "blocks</th></tr></thead><tbody>\n",
          out);
    for (size_t k = 0; k < b->n; k++) {
        char pb[32], fb[32];
        human_bytes(b->peak[0][k], pb, sizeof pb);
        human_bytes(b->final[0][k], fb, sizeof fb);
        if (b->label[k] != b->whole[k] && strcmp(b->label[k], b->whole[k]) != 0) {
            fputs("<tr><td title=\"", out);
            put_html(out, b->whole[k]);
            fputs("\">", out);
        } else {
            fputs("<tr><td>", out);
        }
        put_html(out, b->label[k]);
        fprintf(out, "</td><td class=\"n\" title=\"%.0f\">%s</td><td class=\"n\" title=\"%.0f\">%s</td>"
                     "<td class=\"n\">%.0f</td><td class=\"n\">%.0f</td></tr>\n",
                b->peak[0][k], pb, b->final[0][k], fb, b->peak[1][k], b->final[1][k]);
    }
    fputs("</tbody></table>\n<script type=\"application/json\" id=\"grebe-data\">{\"t\":", out);
    write_numbers(out, p, p->t);
    fputs(",\"bands\":[", out);
    for (size_t k = 0; k < b->n; k++) {
        const char *color = b->has_other && k == b->n - 1 ? OTHER_COLOR : kColors[k % 20];
        fputs(k ? ",{\"name\":" : "{\"name\":", out);
        put_script_string(out, b->label[k]);
        fprintf(out, ",\"color\":\"%s\",\"v\":[", color);
        write_numbers(out, p, b->values[0][k]);
        putc(',', out);
        write_numbers(out, p, b->values[1][k]);
        fputs("]}", out);
    }
    fprintf(out, "]}</script>\n<script>%s</script>\n</body></html>\n", kScript);
}

/* Gives back what read_timeline and make_bands built. */
static void free_plot(struct plot *p, struct bands *b) {
    /* Works after a failed read too, as b->n is then still 0. */
    for (size_t k = 0; k < b->n; k++)
        for (int m = 0; m < 2; m++) free(b->values[m][k]);
    forget_runs(p);
    free(p->program);
}

int grebe_plot_main(int argc, char **argv) {
    static const struct option longopts[] = {{"output", required_argument, NULL, 'o'},
                                             {"top", required_argument, NULL, 'n'},
                                             {"title", required_argument, NULL, 't'},
                                             {"help", no_argument, NULL, 'h'},
                                             {"version", no_argument, NULL, 'V'},
                                             {NULL, 0, NULL, 0}};
    const char *output = NULL, *title = NULL;
    int top = DEFAULT_TOP;
    opterr = 0;
    optind = 1;
    int c;
    char refused[3];
    while ((c = getopt_long(argc, argv, ":ho:", longopts, NULL)) != -1) {
        switch (c) {
        case 'o': output = optarg; break;
        case 't': title = optarg; break;
        case 'n': {
            char *end;
            long v = strtol(optarg, &end, 10);
            if (*end || end == optarg || v < 1 || v > MAX_TOP)
                return usage_error("--top needs a number from 1 to 20, not '%s'", optarg);
            top = (int)v;
            break;
        }
        case 'h': grebe_plot_usage(stdout); return GREBE_EXIT_OK;
        case 'V': return grebe_cli_version();
        case ':': return usage_error("%s needs a value", grebe_cli_refused_option(argc, argv, longopts, refused));
        default:
            return usage_error("unknown option: %s", grebe_cli_refused_option(argc, argv, longopts, refused));
        }
    }
    if (argc - optind != 1) return usage_error("%s", argc - optind ? "one timeline file, please" : "no timeline file given");
    if (!output) return usage_error("%s", "no output file given (-o REPORT.html)");

    struct plot p = {0};
    struct bands b;
    memset(&b, 0, sizeof b);
    if (read_timeline(argv[optind], &p) != 0) {
        free_plot(&p, &b);
        return GREBE_EXIT_FAILURE;
    }
    make_bands(&p, top, &b);

    /* Written beside the output and renamed over it: a reader never sees
     * half a page. */
    char *tmp;
    if (asprintf(&tmp, "%s.tmp.%d", output, (int)getpid()) < 0) return GREBE_EXIT_FAILURE;
    /* What the page replaces must be a regular file of this user too: the
     * rename would put the page in place of a link, a FIFO, or another
     * user's file in a shared folder. */
    const char *why = NULL;
    struct stat was;
    if (lstat(output, &was) == 0) {
        if (S_ISLNK(was.st_mode)) why = "a symbolic link (not followed)";
        else if (!S_ISREG(was.st_mode)) why = "not a regular file";
        else if (was.st_uid != geteuid()) why = "owned by another user";
        else if (was.st_nlink != 1) why = "has more than one name (hard link)";
    }
    int fd = why ? -1 : outfile_open(tmp, OUTFILE_TRUNCATE, &why);
    FILE *out = fd >= 0 ? fdopen(fd, "w") : NULL;
    if (fd >= 0 && !out) close(fd);
    if (!out) {
        grebe_tool_error("plot: cannot write %s: %s", output, why ? why : strerror(errno));
        if (fd >= 0) unlink(tmp);
        free(tmp);
        free_plot(&p, &b);
        return GREBE_EXIT_FAILURE;
    }
    write_page(out, &p, &b, title);
    int bad = ferror(out) != 0;
    bad |= fclose(out) != 0;
    if (bad || rename(tmp, output) != 0) {
        grebe_tool_error("plot: cannot write %s: %s", output, strerror(errno));
        unlink(tmp);
        free(tmp);
        free_plot(&p, &b);
        return GREBE_EXIT_FAILURE;
    }
    free(tmp);
    free_plot(&p, &b);
    if (p.runs > 1)
        grebe_tool_error("%s holds %zu runs; the last one is drawn", argv[optind], p.runs);
    if (p.bad_lines) {
        char why[160] = "";
        int at = 0;
        const struct {
            size_t n;
            const char *what;
        } reasons[] = {{p.long_lines, "longer than 4 MiB"},
                       {p.backwards, "going back in time"},
                       {p.bad_values, "with values that are no counters"}};
        for (size_t i = 0; i < 3; i++)
            if (reasons[i].n && at >= 0 && (size_t)at < sizeof why)
                at += snprintf(why + at, sizeof why - (size_t)at, "%s%zu %s", at ? ", " : " (",
                               reasons[i].n, reasons[i].what);
        if (at > 0 && (size_t)at < sizeof why - 1) strcat(why, ")");
        grebe_tool_error("%zu line%s of %s could not be read and %s skipped%s",
                p.bad_lines, p.bad_lines == 1 ? "" : "s", argv[optind],
                p.bad_lines == 1 ? "was" : "were", why);
    }
    return GREBE_EXIT_OK;
}
