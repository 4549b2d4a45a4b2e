/* grebe diff OLD NEW: what changed between two snapshots of a program's
 * heap statistics.
 *
 * A snapshot is one dump file (one handle), a directory of the dump files
 * that one `grebe run --dump` wrote (every handle at one moment), or, as
 * NEW, the live statistics of a running program (`--live PID`, the
 * snapshot the helper's socket answers with, as `grebe export` reads it).  Types are
 * matched by registry, library identifier and handle name, then by type
 * index and name; the change of each counter is NEW minus OLD, and a type
 * or handle found on one side only counts as zero on the other. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <grebe/dumpfile.h>
#include <grebe/types.h>

#include "protocol.h"
#include "cli.h"
#include "commands.h"
#include "dumpread.h"
#include "live.h"

/* Compares two sets of per-type heap counters and prints the change as a table, CSV or JSON.
   grebe_diff_main reads the options and fills one struct snapshot per side: dump files go through
   add_records, a running program through live_fetch and add_live_rows, and both end as entries in
   a growing array. compare refuses unlike snapshots, sets use_index, builds the comparison keys
   and calls match, which sorts both arrays and merges them into pairs. The pairs point into those
   arrays, so the arrays must neither grow nor be freed before the output is printed.
   grebe_diff_buffers takes the same path from bytes in memory. */
enum format { FORMAT_TEXT, FORMAT_CSV, FORMAT_JSON };

/* The four counters of a type, in the order they are shown. */
enum { CUR_ALLOCS, CUR_BYTES, MAX_ALLOCS, MAX_BYTES, NCOUNTERS };
/* The names of `grebe stats --format` and `grebe read --format`. */
static const char *const kCounterNames[NCOUNTERS] = {"live_blocks", "live_bytes", "peak_blocks",
                                                     "peak_bytes"};

/* One memory type of one handle that has held a block. */
struct entry {
    /* 0 private, 1 shared. Only add_live_rows sets it; entries from dump files keep the 0 that
       add_entry wrote. */
    int shared;
    uint32_t libid;
    /* One byte longer than the field it is copied from, since a name that fills its field carries
       no NUL there. */
    char handle[GREBE_HDL_NAME_LEN + 1];
    int has_index; /* not from big-endian writers */
    uint32_t index;
    char name[GREBE_TYPE_NAME_LEN + 1];
    /* Filled by make_keys after loading; empty until then, so key_cmp gives no useful order before
       compare has run it. */
    char key[GREBE_TYPE_NAME_LEN + 1]; /* the name as both sides can compare it */
    /* Indexed by the counter enum (CUR_ALLOCS and so on). */
    uint32_t v[NCOUNTERS];
};

/* One side of the comparison. It starts zeroed except for big, which must start at -1 so that the
   first record can set it; a successful load leaves it 0 or 1. */
struct snapshot {
    /* Borrowed, not freed here: a command-line word, a string literal or the static buffer of
       live_label. */
    const char *label;
    char app[256];
    /* 0 when no application name could be found or it did not fit app; compare then leaves out the
       application check. */
    int have_app;
    int big; /* the writer's byte order: 1 big-endian, 0 little, -1 not known yet */
    int live;
    /* Counts handles that were read, including those whose types were all left out because they
       held no block. */
    unsigned handles;
    /* Owned array of n entries with room for cap; the caller that declared the snapshot frees it. */
    struct entry *e;
    size_t n, cap;
};

/* What the command line asked for. compare itself reads only format and all, so grebe_diff_buffers
   can leave the rest zero. */
struct diff_options {
    enum format format;
    int all;
    /* 0 means that NEW is a path, which is why the option reader refuses 0 as a process ID. */
    long live_pid;
    int timeout;
    /* Has room beyond GREBE_RUN_SOCKDIR_MAX; the length check on --socket-dir uses snprintf's
       result, not this size. */
    char dir[GREBE_RUN_SOCKDIR_MAX + 8];
};

void grebe_diff_usage(FILE *out) {
    fputs("Usage: grebe diff [options] OLD NEW\n"
          "       grebe diff [options] OLD --live PID\n"
          "\n"
          "Shows what changed between two snapshots of a program's heap statistics:\n"
          "per handle and memory type, the change in live blocks and bytes and in\n"
          "their peaks, largest growth first, and a total line.  OLD and NEW are\n"
          "dump files, or directories that 'grebe run --dump DIR' filled (every\n"
          "handle of one moment).  Handles are matched by registry, library\n"
          "identifier (UUID) and name, types by index and name; a type or handle\n"
          "found on one side only counts as zero on the other.\n"
          "\n"
          "Options:\n"
          "  --live PID        NEW is the running program PID, started with\n"
          "                    'grebe run': its statistics now (type names are\n"
          "                    compared on their first 52 characters, as far as\n"
          "                    dump files keep them)\n"
          "  --all             also the types that did not change\n"
          "  --format text     a table (default)\n"
          "  --format csv      one row per type: registry, libid, handle,\n"
          "                    type_index, type (the names of 'grebe stats'), then\n"
          "                    old_, new_ and _change of live_blocks, live_bytes,\n"
          "                    peak_blocks and peak_bytes; a header line and a\n"
          "                    last row 'total'\n"
          "  --format json     one object: the two snapshots, the rows, the total\n"
          "  --socket-dir DIR  with --live: where the sockets are (default\n"
          "                    $GREBE_SOCKET_DIR, else /tmp/grebe-UID)\n"
          "  --timeout SEC     with --live: give up when the program has not sent\n"
          "                    its whole answer within SEC seconds (default 10)\n"
          "  -h, --help        this text\n"
          "  --version         the version, and the backend of this process\n"
          "\n"
          "Snapshots of different applications (the name in the dump files, or\n"
          "the program's name), or written by machines of different byte orders,\n"
          "are not compared: each mismatch is told in one line.  A directory must\n"
          "hold the files of one dump; a file that holds several records (dumps\n"
          "within one second) counts by its last.  A directory entry named like a\n"
          "dump file that is not a regular file (a link, a FIFO) is not read: a\n"
          "line on standard error says so.\n"
          "\n"
          "Exit status: 0 compared (whether or not anything changed), 1 a snapshot\n"
          "could not be read or the snapshots do not match, 2 wrong usage.\n",
          out);
}

/* Returns GREBE_EXIT_USAGE, so the option reader can return its result directly. fmt is used as a
   printf format with arg as its one argument; texts without a value are therefore passed as arg
   under "%s". */
static int usage_error(const char *fmt, const char *arg) {
    return grebe_tool_usage_error("diff", grebe_diff_usage, fmt, arg);
}

/* Looks at the byte of the integer 1 that lies first in memory: it is 1 on a little-endian host
   (result 0) and 0 on a big-endian one (result 1). */
static int host_is_big_endian(void) {
    const uint32_t one = 1;
    return *(const unsigned char *)&one == 0;
}

/* Copies at most `max` bytes of a name field, up to its first NUL. */
static void copy_field(char *dst, const unsigned char *src, size_t max) {
    /* The field need not hold a NUL, so strlen would run past it; memchr stays within max. dst
       must have room for max + 1 bytes. */
    const unsigned char *nul = memchr(src, '\0', max);
    size_t n = nul ? (size_t)(nul - src) : max;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

/* Control characters of a name taken from a file or a program, shown as '?'. */
static void clean(char *s) {
    /* The cast keeps bytes from 0x80 up, such as those of UTF-8 names: as a signed char they would
       be negative and pass the test for less than 0x20. */
    for (; *s; s++)
        if ((unsigned char)*s < 0x20 || *s == 0x7F) *s = '?';
}

/* Appends a zeroed entry and returns it, or NULL with a message when memory runs out. The pointer
   holds only until the next call, because realloc may move the array. */
static struct entry *add_entry(struct snapshot *s) {
    /* Grows by doubling: 256 entries, then 512, then 1024. On failure s->e and its entries are
       untouched and still belong to the snapshot. */
    if (s->n == s->cap) {
        size_t ncap = s->cap ? s->cap * 2 : 256;
        struct entry *e = realloc(s->e, ncap * sizeof *e);
        if (!e) {
            grebe_tool_error("diff: out of memory");
            return NULL;
        }
        s->e = e;
        s->cap = ncap;
    }
    struct entry *e = &s->e[s->n++];
    memset(e, 0, sizeof *e);
    return e;
}

/* ---- Dump files and directories ---- */

/* The application part of a dump file's name, by the library's parser (on
 * the base name, so that a directory named "module-..." stays out). */
static void app_of(const char *path, struct snapshot *s) {
    const char *slash = strrchr(path, '/');
    const char *base = slash ? slash + 1 : path;
    size_t n = strlen(base) + 1;
    /* One zeroed block serves as three strings of n bytes each, as no part of the name can be
       longer than the name itself. The application is the third, at parts + 2 * n. */
    char *parts = calloc(3, n);
    if (!parts) return;
    /* A name the parser refuses, or an application too long for s->app, leaves have_app at 0: that
       is no error, the snapshot just takes no part in the application check. */
    if (grebe_get_elems_from_grebe_filename(base, parts, parts + n, parts + 2 * n) == 0 &&
        strlen(parts + 2 * n) < sizeof s->app) {
        memcpy(s->app, parts + 2 * n, strlen(parts + 2 * n) + 1);
        clean(s->app);
        s->have_app = 1;
    }
    free(parts);
}

/* Adds the handle of one dump file, given as its bytes: its last record. */
static int add_records(struct snapshot *s, const char *path, const unsigned char *data, size_t len) {
    struct record rec = {0}, next;
    /* Walks the records to the end of the data, each starting where the one before it ended, so a
       damaged record refuses the file even though only the last one is used. check_record must
       give a len above zero or the walk would not advance. index counts from 1 for the messages. */
    for (size_t off = 0, index = 1; off < len; off += next.len, index++) {
        if (check_record(path, data, len, off, (unsigned)index, &next) != 0) return -1;
        rec = next;
    }
    /* The loop did not run at all, so len was 0. */
    if (!rec.data) {
        grebe_tool_error("diff: %s: empty file", path);
        return -1;
    }
    /* The first file of a snapshot sets the byte order, and every further file of a directory must
       agree with it. compare relies on one order per side to decide whether type indices can be
       used. */
    if (s->big >= 0 && s->big != rec.swap) {
        grebe_tool_error("diff: %s: the dump files mix byte orders", s->label);
        return -1;
    }
    s->big = rec.swap;
    s->handles++;
    const unsigned char *p = rec.data;
    uint32_t libid = load32(p + GREBE_DUMP_LIBID_OFFSET, rec.swap);
    for (uint32_t i = 0; i < rec.ntypes; i++) {
        const unsigned char *t = p + GREBE_DUMP_TYPES_OFFSET + (size_t)i * sizeof(grebe_type_entry);
        /* The order of these four must be that of the counter enum, since the array is copied
           whole into e->v. */
        uint32_t v[NCOUNTERS] = {
            load32(t + offsetof(grebe_type_entry, cur_allocs), rec.swap),
            load32(t + offsetof(grebe_type_entry, cur_bytes), rec.swap),
            load32(t + offsetof(grebe_type_entry, max_allocs), rec.swap),
            load32(t + offsetof(grebe_type_entry, max_bytes), rec.swap),
        };
        if (v[MAX_ALLOCS] == 0 && v[CUR_ALLOCS] == 0) continue; /* never held a block */
        struct entry *e = add_entry(s);
        if (!e) return -1;
        e->libid = libid;
        copy_field(e->handle, p + GREBE_DUMP_NAME_OFFSET, GREBE_HDL_NAME_LEN);
        copy_field(e->name, t + offsetof(grebe_type_entry, name), GREBE_TYPE_NAME_LEN);
        /* The index is a bit-field whose place depends on the writer's
         * compiler: known for little-endian writers only. */
        e->has_index = !rec.swap;
        /* The mask keeps the low ten bits, so the index lies between 0 and 1023: a word of 0x1405
           gives 5. For a swapped record the value means nothing, but has_index is 0 then, and
           compare turns use_index off. */
        e->index = load32(t + offsetof(grebe_type_entry, bits), 0) & 0x3FFu;
        memcpy(e->v, v, sizeof v);
    }
    return 0;
}

/* Adds the handle of one dump file: its last record. */
static int add_file(struct snapshot *s, const char *path) {
    unsigned char *data;
    size_t len;
    /* The entries hold copies of the names and counters, so the file's bytes can be released as
       soon as add_records returns, also when it failed part-way. */
    if (load_file(path, &data, &len) != 0) return -1;
    int rc = add_records(s, path, data, len);
    free(data);
    return rc;
}

/* A dump file's name without its slot: the same for every file of one dump
 * (module, realm, application and time stamp).  Returns 0, or -1 for a
 * name that is not a dump file's. */
static int dump_key(const char *name, char *key, size_t size) {
    /* Cuts only the digits of the slot out of the name: "module-m_binary_grebe_libid_7_app_1"
       becomes "module-m_binary_grebe_libid__app_1", and slot 12 of the same dump gives the same
       key. */
    static const char kLibid[] = "_binary_grebe_libid_";
    const char *at = strstr(name, kLibid);
    if (!at || strncmp(name, "module-", 7) != 0) return -1;
    const char *slot = at + sizeof kLibid - 1, *end = slot;
    while (*end >= '0' && *end <= '9') end++;
    /* At least one digit is needed, and it must be followed by '_' or the end of the name;
       "libid_7x" is not taken for a slot. */
    if (end == slot || (*end != '_' && *end != '\0')) return -1;
    int n = snprintf(key, size, "%.*s%s", (int)(slot - name), name, end);
    /* A key that was cut off could equal that of another dump, so it counts as no key. */
    return n < 0 || (size_t)n >= size ? -1 : 0;
}

/* Entries of a dump folder that are skipped, told one line each up to
 * this many. */
#define MAX_SKIP_LINES 10

/* qsort hands over pointers to the array's elements, which are themselves char pointers, hence the
   extra level. */
static int by_name(const void *a, const void *b) {
    return strcmp(*(char *const *)a, *(char *const *)b);
}

/* Works in two steps: collect the paths of one dump's files, then load them in sorted order. The
   files are loaded only after the whole directory has been seen, so a directory with files of
   several dumps is refused before any entry is added. Returns 0, or -1 after a message. */
static int add_dir(struct snapshot *s, const char *dir) {
    DIR *d = opendir(dir);
    if (!d) {
        grebe_tool_error("diff: %s: %s", dir, strerror(errno));
        return -1;
    }
    char **names = NULL, first_key[NAME_MAX + 1] = "", key[NAME_MAX + 1];
    size_t count = 0, cap = 0, other_dumps = 0, not_regular = 0;
    int result = 0;
    struct dirent *de;
    while ((de = readdir(d))) {
        if (dump_key(de->d_name, key, sizeof key) != 0) continue;
        char path[PATH_MAX];
        struct stat st;
        if ((size_t)snprintf(path, sizeof path, "%s/%s", dir, de->d_name) >= sizeof path ||
            lstat(path, &st) != 0)
            continue;
        /* lstat above describes the entry itself, so a symbolic link shows up here as a link and
           not as the file it points to. */
        if (!S_ISREG(st.st_mode)) {
            /* Only regular files: a link is not followed, a FIFO or a
             * device is not opened.  It is not silently left out either. */
            if (++not_regular > MAX_SKIP_LINES) continue; /* counted below */
            char shown[PATH_MAX];
            /* A copy is cleaned for display; path itself must stay as it is in the file system. */
            memcpy(shown, path, strlen(path) + 1);
            clean(shown);
            grebe_tool_error("diff: %s: not a regular file (%s); skipped", shown,
                    S_ISLNK(st.st_mode)    ? "a symbolic link"
                    : S_ISFIFO(st.st_mode) ? "a FIFO"
                    : S_ISDIR(st.st_mode)  ? "a directory"
                    : S_ISSOCK(st.st_mode) ? "a socket"
                                           : "a device");
            continue;
        }
        /* The first regular file decides which dump is meant. An empty first_key can mark "none
           yet" because a key from dump_key begins with "module-". */
        if (!first_key[0]) {
            memcpy(first_key, key, sizeof key);
        } else if (strcmp(first_key, key) != 0) {
            /* Only counted here, so that the refusal after the loop is one message, however many
               such files there are. */
            other_dumps++;
            continue;
        }
        if (count == cap) {
            size_t ncap = cap ? cap * 2 : 16;
            char **n = realloc(names, ncap * sizeof *n);
            if (!n) {
                result = -1;
                break;
            }
            names = n;
            cap = ncap;
        }
        /* count goes up only after strdup has succeeded, so the loop at the end frees just the
           slots that were filled. */
        if (!(names[count] = strdup(path))) {
            result = -1;
            break;
        }
        count++;
    }
    closedir(d);
    /* With 13 such entries, 10 have had a line of their own and this one tells of the remaining 3. */
    if (not_regular > MAX_SKIP_LINES)
        grebe_tool_error("diff: %s: %zu more entries named like dump files that are not regular "
                         "files; skipped",
                         dir, not_regular - MAX_SKIP_LINES);
    if (result != 0) {
        grebe_tool_error("diff: out of memory");
    } else if (count == 0) {
        grebe_tool_error("diff: %s: no dump files", dir);
        result = -1;
    } else if (other_dumps) {
        grebe_tool_error("diff: %s: holds the files of more than one dump; give one directory "
                         "per dump, or one file of each",
                         dir);
        result = -1;
    } else {
        /* readdir gives no fixed order; sorting makes the file that names the application, and the
           first file to fail, the same on each run. The first failure ends the loading. */
        qsort(names, count, sizeof *names, by_name);
        app_of(names[0], s);
        for (size_t i = 0; i < count && result == 0; i++) result = add_file(s, names[i]);
    }
    for (size_t i = 0; i < count; i++) free(names[i]);
    free(names);
    return result;
}

static int load_path(struct snapshot *s, const char *path) {
    struct stat st;
    s->label = path;
    /* stat follows a link, so a path given on the command line may be a link to a directory,
       unlike the entries inside one. A path that stat cannot reach goes on to add_file, whose
       loader then reports it. */
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return add_dir(s, path);
    app_of(path, s);
    return add_file(s, path);
}

/* ---- A running program ---- */

/* Copies at most `max` bytes of a name of `n` bytes, up to its first NUL. */
static void copy_name(char *dst, const char *src, size_t n, size_t max) {
    /* Unlike copy_field, the source may be shorter than max, so the search for a NUL is limited to
       the smaller of the two lengths. dst needs max + 1 bytes. */
    if (n > max) n = max;
    const char *nul = memchr(src, '\0', n);
    if (nul) n = (size_t)(nul - src);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

/* The rows of a snapshot answer.  Type names are cut to the length a dump
 * file keeps of them, so that both sides compare alike. */
static int add_live_rows(struct snapshot *s, const struct live_snapshot *snap) {
    if (!snap->tracking) {
        grebe_tool_error("diff: PID %ld runs the traceback backend: it keeps no statistics per "
                         "library to compare",
                         snap->pid);
        return -1;
    }
    /* An empty program name or "?" counts as unknown and leaves have_app at 0; comparing "?" with
       the name from a dump file would refuse every such pair. */
    if (snap->program[0] && strcmp(snap->program, "?") != 0 && strlen(snap->program) < sizeof s->app) {
        memcpy(s->app, snap->program, strlen(snap->program) + 1);
        clean(s->app);
        s->have_app = 1;
    }
    const struct live_row *prev = NULL;
    for (size_t i = 0; i < snap->nrows; i++) {
        const struct live_row *r = &snap->rows[i];
        /* A handle is counted when its registry, library or name differs from the row before, so
           the rows of one handle must follow each other. This stands before the test for unused
           types, so that a handle without used types is counted too. The lengths are compared
           first, which keeps memcmp within both names. */
        if (!prev || prev->registry != r->registry || prev->libid != r->libid ||
            prev->handle_len != r->handle_len || memcmp(prev->handle, r->handle, r->handle_len) != 0)
            s->handles++;
        prev = r;
        if (r->max_allocs == 0 && r->cur_allocs == 0) continue;
        struct entry *e = add_entry(s);
        if (!e) return -1;
        e->shared = r->registry != 0;
        e->libid = r->libid;
        copy_name(e->handle, r->handle, r->handle_len, GREBE_HDL_NAME_LEN);
        copy_name(e->name, r->type, r->type_len, GREBE_TYPE_NAME_LEN);
        e->has_index = 1;
        e->index = r->type_index;
        e->v[CUR_ALLOCS] = r->cur_allocs;
        e->v[MAX_ALLOCS] = r->max_allocs;
        e->v[CUR_BYTES] = r->cur_bytes;
        e->v[MAX_BYTES] = r->max_bytes;
    }
    /* No rows at all, as the first row always counts a handle. Rows whose types held no block do
       not lead here: that snapshot is valid and has no entries. */
    if (s->handles == 0) {
        grebe_tool_error("diff: PID %ld: the answer holds no statistics table", snap->pid);
        return -1;
    }
    return 0;
}

static void live_label(struct snapshot *s, long pid) {
    /* Static because s->label keeps pointing at it after the return. A second call would overwrite
       the text, so only one side can be live. */
    static char label[48];
    snprintf(label, sizeof label, "PID %ld (now)", pid);
    s->label = label;
    s->live = 1;
    /* The live counters are taken as numbers of this host, so compare accepts only an OLD with the
       same byte order. */
    s->big = host_is_big_endian();
}

/* Both requests (who the program is, its snapshot) within one deadline,
 * and an answer of bounded size (live_fetch). */
static int load_live(struct snapshot *s, const struct diff_options *opt) {
    live_label(s, opt->live_pid);
    struct live_snapshot snap;
    char why[256];
    /* timeout is at most 3600 seconds, so the product of 3600000 milliseconds fits an int. */
    if (live_fetch(opt->dir, opt->live_pid, opt->timeout * 1000, &snap, why, sizeof why) != 0) {
        if (strstr(why, "no such socket"))
            grebe_tool_error("diff: no program with PID %ld is reachable: %s", opt->live_pid, why);
        else
            grebe_tool_error("diff: PID %ld: %s", opt->live_pid, why);
        return -1;
    }
    int rc = add_live_rows(s, &snap);
    /* add_live_rows has copied the names it keeps, so the answer can be freed before the
       comparison. */
    live_free(&snap);
    return rc;
}

/* ---- Matching and the change ---- */

struct pair {
    /* Borrowed from the arrays of the two snapshots; NULL marks the side that lacks the type. In
       the pairs that match returns at least one is set, and either() depends on that. */
    const struct entry *old, *new;
    /* NEW minus OLD, with a missing side as zero. Signed 64 bits hold every difference of two
       32-bit counters. */
    long long d[NCOUNTERS];
};

/* Whether key_cmp looks at the type index. It is a file-wide variable because a qsort comparator
   takes no further argument; compare must set it before match sorts, and it must not change until
   the rows are printed. */
static int use_index = 1;

/* The one order for sorting, merging and finding duplicates. Registry, library and handle come
   first, so types of one handle stay together. Identifiers and indices are compared with < and not
   subtracted, since an unsigned difference turned into an int could have the wrong sign. */
static int key_cmp(const struct entry *a, const struct entry *b) {
    if (a->shared != b->shared) return a->shared - b->shared;
    if (a->libid != b->libid) return a->libid < b->libid ? -1 : 1;
    int c = strcmp(a->handle, b->handle);
    if (c) return c;
    if (use_index && a->index != b->index) return a->index < b->index ? -1 : 1;
    return strcmp(a->key, b->key);
}

/* The entries are the array elements themselves, so the pointers go straight to key_cmp. */
static int entry_cmp(const void *a, const void *b) { return key_cmp(a, b); }

static const struct entry *either(const struct pair *p) { return p->old ? p->old : p->new; }

/* Largest growth of the live bytes first, then of the live blocks, then of
 * the peaks; equal changes in the order of the handles and types. */
static int growth_cmp(const void *a, const void *b) {
    const struct pair *x = a, *y = b;
    static const int order[NCOUNTERS] = {CUR_BYTES, CUR_ALLOCS, MAX_BYTES, MAX_ALLOCS};
    /* The first counter whose change differs decides. Changes are signed, so a type that shrank
       sorts after one that stayed equal: +60, 0, -100. */
    for (int i = 0; i < NCOUNTERS; i++) {
        long long dx = x->d[order[i]], dy = y->d[order[i]];
        if (dx != dy) return dx > dy ? -1 : 1;
    }
    /* qsort need not keep equal elements in place; falling back to the key gives the same output
       for the same input. */
    return key_cmp(either(x), either(y));
}

/* The name as both sides can compare it: at most `cut` characters,
 * without trailing blanks. */
static void make_keys(struct snapshot *s, size_t cut) {
    for (size_t i = 0; i < s->n; i++) {
        struct entry *e = &s->e[i];
        size_t n = strlen(e->name);
        /* Trailing blanks are dropped after the cut, so a blank at the cut does not count either.
           e->name stays whole for display. Example: "node  " gets the key "node" and matches a
           "node" on the other side. */
        if (n > cut) n = cut;
        while (n && e->name[n - 1] == ' ') n--;
        memcpy(e->key, e->name, n);
        e->key[n] = '\0';
    }
}

/* Needs the array sorted by key_cmp, where equal keys are neighbours. A key held twice would make
   the pairing arbitrary, so the snapshot is refused. While use_index is on, two types of one name
   with different indices are not duplicates. */
static int check_unique(const struct snapshot *s) {
    for (size_t i = 1; i < s->n; i++) {
        if (key_cmp(&s->e[i - 1], &s->e[i]) == 0) {
            grebe_tool_error("diff: %s: holds the type '%s' of %s(%u) twice", s->label, s->e[i].key,
                             s->e[i].handle, s->e[i].libid);
            return -1;
        }
    }
    return 0;
}

/* key_cmp's equality without the index, for the second pass of match. */
static int same_type_by_name(const struct entry *a, const struct entry *b) {
    return a->shared == b->shared && a->libid == b->libid && strcmp(a->handle, b->handle) == 0 &&
           strcmp(a->key, b->key) == 0;
}

/* Pairs the entries of both sides; returns the number of pairs, or -1. */
static long match(struct snapshot *old, struct snapshot *new, struct pair **out) {
    /* A side without a type that held a block has no array at all. */
    if (old->n) qsort(old->e, old->n, sizeof *old->e, entry_cmp);
    /* From here on the order of the entries is that of key_cmp, which both check_unique and the
       merge below need. */
    if (new->n) qsort(new->e, new->n, sizeof *new->e, entry_cmp);
    if (check_unique(old) != 0 || check_unique(new) != 0) return -1;
    /* Without a common type each entry makes a pair of its own, so the sum of both counts is the
       most that is needed. The extra element keeps the size above zero when both sides are empty,
       where calloc could return NULL without a failure. */
    struct pair *p = calloc(old->n + new->n + 1, sizeof *p);
    if (!p) {
        grebe_tool_error("diff: out of memory");
        return -1;
    }
    size_t i = 0, j = 0, n = 0;
    while (i < old->n || j < new->n) {
        /* A merge of two sorted arrays: a negative c takes the old entry alone, a positive one the
           new entry alone, zero takes both. Old keys A, C and new keys B, C give three pairs: A
           old only, B new only, C with both sides. A side that has run out always yields to the
           other. */
        int c = i == old->n ? 1 : j == new->n ? -1 : key_cmp(&old->e[i], &new->e[j]);
        p[n].old = c <= 0 ? &old->e[i++] : NULL;
        p[n].new = c >= 0 ? &new->e[j++] : NULL;
        /* The casts come before the subtraction; as uint32_t, 100 - 160 would wrap around instead
           of giving -60. */
        for (int k = 0; k < NCOUNTERS; k++)
            p[n].d[k] = (long long)(p[n].new ? p[n].new->v[k] : 0) -
                        (long long)(p[n].old ? p[n].old->v[k] : 0);
        n++;
    }
    /* A type whose index differs between the two (the "Non grebe users"
     * handle numbers the mappings in the order a run found them) is the
     * same type when its name is, within its handle. */
    for (size_t a = 0; a < n; a++) {
        /* Only an old entry still without a partner; a new-only entry
         * taken by an earlier one is left with neither side. */
        if (p[a].new || !p[a].old) continue;
        for (size_t b = 0; b < n; b++) {
            if (p[b].old || !p[b].new || !same_type_by_name(p[a].old, p[b].new)) continue;
            p[a].new = p[b].new;
            /* The old-only pair holds minus the old value and the new-only pair plus the new one,
               so their sum is the change. 100 live bytes at index 3 and 160 at index 5 give -100 +
               160 = +60. */
            for (int k = 0; k < NCOUNTERS; k++) p[a].d[k] += p[b].d[k];
            p[b].new = NULL; /* taken: dropped below */
            break;
        }
    }
    /* Closes the gaps left by taken pairs. kept is at most i, so no pair is overwritten before it
       has been read. The caller frees the array; when match returns -1 there is none to free. */
    size_t kept = 0;
    for (size_t i = 0; i < n; i++)
        if (p[i].old || p[i].new) p[kept++] = p[i];
    *out = p;
    return (long)kept;
}

/* Peaks count as well: a type whose live counters are equal on both sides still changed when its
   peak rose. */
static int changed(const struct pair *p) {
    for (int k = 0; k < NCOUNTERS; k++)
        if (p->d[k]) return 1;
    return 0;
}

/* ---- Output ---- */

static const char *signed_text(long long v, char *buf, size_t size) {
    /* Zero is handled apart because "%+lld" would print it as "+0". The result is buf, so each
       value in one printf call needs its own buffer. */
    if (v == 0)
        snprintf(buf, size, "0");
    else
        snprintf(buf, size, "%+lld", v);
    return buf;
}

/* The fuller of the two names (a live listing cuts them). */
static const char *shown_name(const struct pair *p) {
    /* Names of equal length take OLD's text. The two can differ in trailing blanks, which the key
       leaves out. */
    if (p->old && p->new) return strlen(p->old->name) >= strlen(p->new->name) ? p->old->name : p->new->name;
    return either(p)->name;
}

/* Called only after compare has found the byte orders equal, so s->big is 0 or 1 here. */
static void text_source(const char *which, const struct snapshot *s) {
    printf("%s: ", which);
    write_text((const unsigned char *)s->label, strlen(s->label), 0);
    printf("  (application %s, %s-endian, %u handle%s)\n", s->have_app ? s->app : "?",
           s->big ? "big" : "little", s->handles, s->handles == 1 ? "" : "s");
}

static void print_text(const struct snapshot *old, const struct snapshot *new, struct pair *p, size_t n,
                       const long long total_d[NCOUNTERS], size_t shown, size_t nchanged) {
    char a[32], b[32], c[32], d[32], handle[GREBE_HDL_NAME_LEN + 16];
    text_source("OLD", old);
    text_source("NEW", new);
    /* The column is measured over all n pairs, not just the shown ones, and is at least as wide as
       its heading. */
    int width = (int)strlen("HANDLE(UUID)");
    for (size_t i = 0; i < n; i++) {
        const struct entry *e = either(&p[i]);
        int w = snprintf(handle, sizeof handle, "%s%s(%u)", e->shared ? "Shared " : "", e->handle, e->libid);
        if (w > width) width = w;
    }
    printf("\n%11s %11s %11s %11s  %-*s %4s %s\n", "BLOCKS", "BYTES", "PEAK BLOCKS", "PEAK BYTES",
           width, "HANDLE(UUID)", "TYPE", "NAME");
    for (size_t i = 0; i < shown; i++) {
        const struct entry *e = either(&p[i]);
        printf("%11s %11s %11s %11s  ", signed_text(p[i].d[CUR_ALLOCS], a, sizeof a),
               signed_text(p[i].d[CUR_BYTES], b, sizeof b), signed_text(p[i].d[MAX_ALLOCS], c, sizeof c),
               signed_text(p[i].d[MAX_BYTES], d, sizeof d));
        int w = snprintf(handle, sizeof handle, "%s%s(%u)", e->shared ? "Shared " : "", e->handle, e->libid);
        write_text((const unsigned char *)handle, strlen(handle), 0);
        /* Pads by hand because write_text prints the name without a field width. With a width of
           20, a handle of 14 characters gets 7 blanks: 6 to fill the column and 1 between the
           columns. */
        printf("%*s", width - w + 1, "");
        if (e->has_index)
            printf("%4u ", e->index);
        else
            printf("%4s ", "?");
        const char *name = shown_name(&p[i]);
        write_text((const unsigned char *)name, strlen(name), 0);
        putchar('\n');
    }
    if (shown == 0) printf("%11s (no type changed)\n", "");
    printf("--------------------------------------------------------------------------------\n");
    /* The totals cover every pair, also the unchanged ones that are not listed. The peak columns
       add up the changes of the single types' peaks, which need not have occurred at the same
       moment. */
    printf("%11s %11s %11s %11s  Total of %zu type%s, %zu changed\n",
           signed_text(total_d[CUR_ALLOCS], a, sizeof a), signed_text(total_d[CUR_BYTES], b, sizeof b),
           signed_text(total_d[MAX_ALLOCS], c, sizeof c), signed_text(total_d[MAX_BYTES], d, sizeof d),
           n, n == 1 ? "" : "s", nchanged);
}

/* Starts each group with a comma, so the caller must have written the fields before it without a
   trailing one. It also ends the line. */
static void csv_counters(const unsigned long long o[NCOUNTERS], const unsigned long long w[NCOUNTERS],
                         const long long d[NCOUNTERS]) {
    for (int k = 0; k < NCOUNTERS; k++) printf(",%llu,%llu,%lld", o[k], w[k], d[k]);
    putchar('\n');
}

static void json_counters(const char *name, const unsigned long long v[NCOUNTERS]) {
    printf("\"%s\":{", name);
    for (int k = 0; k < NCOUNTERS; k++) printf("%s\"%s\":%llu", k ? "," : "", kCounterNames[k], v[k]);
    putchar('}');
}

static void json_change(const long long d[NCOUNTERS]) {
    fputs("\"change\":{", stdout);
    for (int k = 0; k < NCOUNTERS; k++) printf("%s\"%s\":%lld", k ? "," : "", kCounterNames[k], d[k]);
    putchar('}');
}

static void json_source(const char *which, const struct snapshot *s) {
    printf("\"%s\":{\"source\":", which);
    json_string((const unsigned char *)s->label, strlen(s->label));
    fputs(",\"application\":", stdout);
    if (s->have_app)
        json_string((const unsigned char *)s->app, strlen(s->app));
    else
        fputs("null", stdout);
    printf(",\"byte_order\":\"%s\",\"live\":%s,\"handles\":%u}", s->big ? "big" : "little",
           s->live ? "true" : "false", s->handles);
}

/* A missing side (e is NULL) reads as four zeros, in keeping with the change that match computed. */
static void values_of(const struct entry *e, unsigned long long v[NCOUNTERS]) {
    for (int k = 0; k < NCOUNTERS; k++) v[k] = e ? e->v[k] : 0;
}

/* Writes CSV and JSON in one pass over the first `shown` pairs, which compare has put in order. */
static void print_data(enum format format, const struct snapshot *old, const struct snapshot *new,
                       const struct pair *p, size_t shown, const unsigned long long total_old[NCOUNTERS],
                       const unsigned long long total_new[NCOUNTERS], const long long total_d[NCOUNTERS]) {
    if (format == FORMAT_CSV) {
        fputs("registry,libid,handle,type_index,type", stdout);
        for (int k = 0; k < NCOUNTERS; k++)
            printf(",old_%s,new_%s,%s_change", kCounterNames[k], kCounterNames[k], kCounterNames[k]);
        putchar('\n');
    } else {
        putchar('{');
        json_source("old", old);
        putchar(',');
        json_source("new", new);
        fputs(",\"rows\":[", stdout);
    }
    for (size_t i = 0; i < shown; i++) {
        const struct entry *e = either(&p[i]);
        const char *name = shown_name(&p[i]);
        unsigned long long o[NCOUNTERS], w[NCOUNTERS];
        values_of(p[i].old, o);
        values_of(p[i].new, w);
        if (format == FORMAT_CSV) {
            printf("%s,%u,", e->shared ? "shared" : "private", e->libid);
            csv_string((const unsigned char *)e->handle, strlen(e->handle));
            putchar(',');
            /* An unknown index leaves the CSV field empty but keeps its comma, so the later
               columns stay in place; JSON writes null instead. */
            if (e->has_index) printf("%u", e->index);
            putchar(',');
            csv_string((const unsigned char *)name, strlen(name));
            csv_counters(o, w, p[i].d);
        } else {
            printf("%s\n  {\"registry\":\"%s\",\"libid\":%u,\"handle\":", i ? "," : "",
                   e->shared ? "shared" : "private", e->libid);
            json_string((const unsigned char *)e->handle, strlen(e->handle));
            fputs(",\"type_index\":", stdout);
            if (e->has_index)
                printf("%u", e->index);
            else
                fputs("null", stdout);
            fputs(",\"type\":", stdout);
            json_string((const unsigned char *)name, strlen(name));
            putchar(',');
            json_counters("old", o);
            putchar(',');
            json_counters("new", w);
            putchar(',');
            json_change(p[i].d);
            putchar('}');
        }
    }
    if (format == FORMAT_CSV) {
        /* "total" and four empty fields fill the five leading columns; the counters then add 12,
           which makes 17 as in the header. */
        fputs("total,,,,", stdout);
        csv_counters(total_old, total_new, total_d);
    } else {
        /* The line break before the bracket belongs to the last row; without rows the array is
           written as []. */
        fputs(shown ? "\n],\"total\":{" : "],\"total\":{", stdout);
        json_counters("old", total_old);
        putchar(',');
        json_counters("new", total_new);
        putchar(',');
        json_change(total_d);
        fputs("}}\n", stdout);
    }
}

/* Returns GREBE_EXIT_OK when the snapshots could be compared, whatever the result, and
   GREBE_EXIT_FAILURE after a message otherwise. Both snapshots are changed on the way: their keys
   are filled and their entries sorted. */
static int compare(struct snapshot *old, struct snapshot *new, const struct diff_options *opt) {
    int bad = 0;
    /* Both mismatches are tested before giving up, so one run tells of each. An unknown
       application on either side is not a mismatch. */
    if (old->have_app && new->have_app && strcmp(old->app, new->app) != 0) {
        grebe_tool_error("diff: mismatched applications: OLD is from %s, NEW from %s", old->app, new->app);
        bad = 1;
    }
    if (old->big != new->big) {
        grebe_tool_error("diff: mismatched byte orders: OLD was written by a %s-endian machine, NEW "
                         "by a %s-endian one",
                         old->big ? "big" : "little", new->big ? "big" : "little");
        bad = 1;
    }
    if (bad) return GREBE_EXIT_FAILURE;

    /* Both sides have the same byte order by now. For big-endian writers the index is not known,
       so types are matched by name alone, and two types of one name in a handle are then refused
       as duplicates. This must stand before match. */
    use_index = !old->big && !new->big;
    /* The names were already limited to this length when copied, so what make_keys changes here is
       the trailing blanks. */
    make_keys(old, GREBE_TYPE_NAME_LEN);
    make_keys(new, GREBE_TYPE_NAME_LEN);
    struct pair *p;
    long count = match(old, new, &p);
    if (count < 0) return GREBE_EXIT_FAILURE;
    size_t n = (size_t)count;

    /* The totals are 64 bits wide since sums of 32-bit counters can exceed 32 bits. */
    unsigned long long total_old[NCOUNTERS] = {0}, total_new[NCOUNTERS] = {0};
    long long total_d[NCOUNTERS] = {0};
    size_t nchanged = 0;
    for (size_t i = 0; i < n; i++) {
        unsigned long long o[NCOUNTERS], w[NCOUNTERS];
        values_of(p[i].old, o);
        values_of(p[i].new, w);
        for (int k = 0; k < NCOUNTERS; k++) {
            total_old[k] += o[k];
            total_new[k] += w[k];
            total_d[k] += p[i].d[k];
        }
        nchanged += (size_t)changed(&p[i]);
    }
    /* The rows to show first, largest growth first among them. */
    size_t shown = 0;
    /* Swaps each pair to show into the next front position and keeps the others behind it, since
       print_text still needs all n. With pairs 0 to 3 of which 1 and 3 changed, the order becomes
       1, 3, 2, 0. The sort afterwards covers the front part only. */
    for (size_t i = 0; i < n; i++) {
        if (!opt->all && !changed(&p[i])) continue;
        struct pair t = p[shown];
        p[shown++] = p[i];
        p[i] = t;
    }
    if (shown) qsort(p, shown, sizeof *p, growth_cmp);

    if (opt->format == FORMAT_TEXT)
        print_text(old, new, p, n, total_d, shown, nchanged);
    else
        print_data(opt->format, old, new, p, shown, total_old, total_new, total_d);
    free(p);
    return GREBE_EXIT_OK;
}

/* Returns the exit status. Options are checked completely before a snapshot is opened, so wrong
   usage gives status 2 even when the files are missing too. */
int grebe_diff_main(int argc, char **argv) {
    static const struct option longopts[] = {
        {"all", no_argument, NULL, 'a'},          {"format", required_argument, NULL, 'f'},
        {"live", required_argument, NULL, 'l'},   {"socket-dir", required_argument, NULL, 'S'},
        {"timeout", required_argument, NULL, 't'}, {"help", no_argument, NULL, 'h'},
        {"version", no_argument, NULL, 'V'},
        {NULL, 0, NULL, 0}};
    struct diff_options opt = {.format = FORMAT_TEXT, .timeout = 10};
    const char *socket_dir = NULL;
    int have_timeout = 0;
    unsigned long v;

    /* getopt keeps its state in global variables: opterr = 0 silences its own messages, and optind
       = 1 starts the scan after the subcommand's name. */
    opterr = 0;
    optind = 1;
    int c;
    char refused[3];
    /* The leading colon in ":h" makes getopt_long return ':' for a missing value, which tells it
       apart from the '?' of an unknown option; '?' ends in the default case. */
    while ((c = getopt_long(argc, argv, ":h", longopts, NULL)) != -1) {
        switch (c) {
        case 'a': opt.all = 1; break;
        case 'f':
            if (strcmp(optarg, "text") == 0)
                opt.format = FORMAT_TEXT;
            else if (strcmp(optarg, "csv") == 0)
                opt.format = FORMAT_CSV;
            else if (strcmp(optarg, "json") == 0)
                opt.format = FORMAT_JSON;
            else
                return usage_error("unknown format '%s' (text, csv or json)", optarg);
            break;
        case 'l':
            /* The upper limit keeps the value within a 32-bit signed process ID, and 0 is refused
               because it stands for "no --live". */
            if (grebe_tool_parse_number(optarg, INT32_MAX, &v) != 0 || v == 0) return usage_error("'%s' is not a process ID", optarg);
            opt.live_pid = (long)v;
            break;
        case 'S': socket_dir = optarg; break;
        case 't':
            if (grebe_tool_parse_number(optarg, 3600, &v) != 0 || v == 0)
                return usage_error("--timeout needs seconds from 1 to 3600, not '%s'", optarg);
            opt.timeout = (int)v;
            /* Remembered apart from the value, since "--timeout 10" equals the default and must
               still be refused without --live. */
            have_timeout = 1;
            break;
        case 'h': grebe_diff_usage(stdout); return GREBE_EXIT_OK;
        case 'V': return grebe_cli_version();
        case ':': return usage_error("%s needs a value", grebe_cli_refused_option(argc, argv, longopts, refused));
        default: return usage_error("unknown option: %s", grebe_cli_refused_option(argc, argv, longopts, refused));
        }
    }
    /* With --live the running program takes the place of NEW, so only OLD is left as an operand.
       After the options argv[optind] is OLD and argv[optind + 1], without --live, is NEW. */
    int want = opt.live_pid ? 1 : 2;
    if (argc - optind < want) return usage_error("%s", opt.live_pid ? "no OLD snapshot given" : "needs OLD and NEW");
    if (argc - optind > want) return usage_error("unexpected argument '%s'", argv[optind + want]);
    if (!opt.live_pid && (socket_dir || have_timeout))
        return usage_error("%s", "--socket-dir and --timeout go with --live");
    if (opt.live_pid) {
        if (socket_dir) {
            /* snprintf returns the length the whole name would need, so a name that was cut is
               noticed here too. */
            if ((size_t)snprintf(opt.dir, sizeof opt.dir, "%s", socket_dir) > GREBE_RUN_SOCKDIR_MAX)
                return usage_error("socket directory name too long: %s", socket_dir);
        } else if (grebe_run_default_sockdir(opt.dir, sizeof opt.dir) != 0) {
            grebe_tool_error("diff: the socket directory name is too long");
            return GREBE_EXIT_FAILURE;
        }
    }

    struct snapshot old = {.big = -1}, new = {.big = -1};
    int status = GREBE_EXIT_FAILURE;
    /* NEW is not loaded when OLD failed, so just the first problem is reported. */
    if (load_path(&old, argv[optind]) == 0 &&
        (opt.live_pid ? load_live(&new, &opt) : load_path(&new, argv[optind + 1])) == 0)
        status = compare(&old, &new, &opt);
    /* Also reached after a failed load: e is then NULL or holds the entries added so far, and free
       accepts both. */
    free(old.e);
    free(new.e);
    /* Output is buffered, so an error such as a full disk may first show when it is flushed.
       Checking here keeps a truncated listing from ending with status 0. */
    if (fflush(stdout) != 0 || ferror(stdout)) {
        grebe_tool_error("diff: cannot write the output: %s", strerror(errno));
        status = GREBE_EXIT_FAILURE;
    }
    return status;
}

/* The comparison of two snapshots given as bytes: OLD a dump file's,
 * NEW another dump file's or (new_is_live) a snapshot answer of a
 * program's helper without its answer header.  Prints what `grebe diff`
 * prints for them.  For the fuzz target of the comparison. */
int grebe_diff_buffers(const unsigned char *old_data, size_t old_len, const unsigned char *new_data,
                       size_t new_len, int new_is_live, int format, int all) {
    struct diff_options opt = {.format = format == 1 ? FORMAT_CSV : format == 2 ? FORMAT_JSON : FORMAT_TEXT,
                               .all = all};
    /* The labels stand in for paths in messages and output; live_label replaces the one of new. */
    struct snapshot old = {.big = -1, .label = "old"}, new = {.big = -1, .label = "new"};
    int status = GREBE_EXIT_FAILURE;
    if (add_records(&old, "old", old_data, old_len) == 0) {
        int loaded;
        if (new_is_live) {
            live_label(&new, 1);
            struct live_snapshot snap = {.pid = 1, .tracking = 1};
            char why[256];
            /* The rows point into the bytes: a copy of their own. */
            char *copy = malloc(new_len ? new_len : 1);
            /* malloc gets at least 1 because malloc(0) may return NULL, which would look like a
               lack of memory. */
            loaded = copy ? 0 : -1;
            if (copy) memcpy(copy, new_data, new_len);
            if (loaded == 0 && live_parse_rows(&snap, copy, new_len, why, sizeof why) == 0)
                loaded = add_live_rows(&new, &snap);
            else
                loaded = -1;
            /* The entries of new hold their own copies of the names, so rows and bytes can go
               before compare runs. The rows point into copy and must not be used after this. */
            free(snap.rows);
            free(copy);
        } else {
            loaded = add_records(&new, "new", new_data, new_len);
        }
        if (loaded == 0) status = compare(&old, &new, &opt);
    }
    free(old.e);
    free(new.e);
    /* Writes out what was printed before control goes back to the caller; unlike grebe_diff_main,
       the result does not affect the status. */
    fflush(stdout);
    return status;
}
