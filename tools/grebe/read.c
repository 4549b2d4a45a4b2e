/* grebe read FILE...: prints every record of statistics dump files.
 *
 * Each file is read whole into memory and its records are walked one by
 * one.  A record's length depends on its ntypes field: every record is
 * checked against the bytes actually read, and printed through the
 * library's printer that takes the record's length, so nothing past the
 * file's data is ever read. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <grebe/dumpfile.h>

#include "cli.h"
#include "commands.h"
#include "dumpread.h"

enum format { FORMAT_TEXT, FORMAT_CSV, FORMAT_JSON };

struct options {
    enum format format;
    int raw;
};

/* Where the output of all files stands: CSV has one header line, JSON one
 * array around the objects of all files. */
struct output {
    const struct options *opt;
    unsigned files_printed;
    unsigned objects;
};

/* The parts of a dump file's name; absent parts are NULL. */
struct name_parts {
    char *module, *realm, *app;
    int have_slot;
    unsigned long slot;
    char *storage;
};

/* No dump file is larger: one record of the largest handle for every dump
 * of that handle within one second, for a thousand and more dumps.  A
 * larger file is refused before anything of it is read. */
#define MAX_RECORDS_PER_FILE 1024u
#define MAX_FILE_SIZE ((uint64_t)MAX_RECORDS_PER_FILE * GREBE_DUMP_RECORD_SIZE(GREBE_MAX_TYPES))

void grebe_read_usage(FILE *out) {
    fputs("Usage: grebe read [--format text|csv|json] [--raw] FILE...\n"
          "\n"
          "Prints every record of each statistics dump file, below the parts of\n"
          "its name (module, realm, application). Dump files are written by\n"
          "grebe_dump_all_memstats_to_file, one per handle; files written on a\n"
          "big-endian machine are read too, without their type indices.\n"
          "\n"
          "Options:\n"
          "  --format text   the statistics tables (default)\n"
          "  --format csv    one row per memory type that has ever held a block (as\n"
          "                  in the tables), with a header line: file, module, realm,\n"
          "                  application, slot, record, byte_order, registry, libid,\n"
          "                  handle, type_index, type, live_blocks, peak_blocks,\n"
          "                  live_bytes, peak_bytes (the names of 'grebe stats')\n"
          "  --format json   one array with one object per row of the CSV\n"
          "  --raw           text only: keep the NUL byte that follows every line of\n"
          "                  a table, as the library writes it to sockets\n"
          "  -h, --help      this text\n"
          "  --version       the version, and the backend of this process\n"
          "\n"
          "A file that is missing, empty, truncated or not a dump file gives one\n"
          "error line on standard error; the other files are still printed.  So\n"
          "does anything that is not a regular file (a FIFO, a device, a\n"
          "directory), which is not opened for reading, and a file larger than\n"
          "any dump file can be (1024 records of the largest handle, 75 MB).\n"
          "\n"
          "Exit status: 0 all files printed, 1 a file could not be printed,\n"
          "2 wrong usage.\n",
          out);
}

static int usage_error(const char *fmt, const char *arg) {
    return grebe_tool_usage_error("read", grebe_read_usage, fmt, arg);
}

uint32_t load32(const unsigned char *p, int swap) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return swap ? __builtin_bswap32(v) : v;
}

/* ---- The file and its name ---- */

/* Reads the whole file into a buffer of exactly its length.  Returns 0, or
 * -1 after printing what is wrong. */
int load_file(const char *path, unsigned char **data, size_t *len) {
    *data = NULL;
    *len = 0;
    /* A FIFO, a device or a directory is refused by its type and never
     * opened: opening a FIFO lets a writer that waits for a reader go on,
     * opening a device runs its driver.  The open does not wait either, and
     * the type is checked again on the descriptor, for a file replaced in
     * between. */
    struct stat st;
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        grebe_tool_error("%s: not a dump file: not a regular file", path);
        return -1;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        grebe_tool_error("%s: cannot open: %s", path, strerror(errno));
        return -1;
    }
    if (fstat(fd, &st) != 0) {
        grebe_tool_error("%s: cannot read: %s", path, strerror(errno));
        close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        grebe_tool_error("%s: not a dump file: not a regular file", path);
        close(fd);
        return -1;
    }
    if ((uint64_t)st.st_size > MAX_FILE_SIZE) {
        grebe_tool_error("%s: not a dump file: %lld bytes is too large", path, (long long)st.st_size);
        close(fd);
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    /* Files such as those under /proc report the size 0 and still hold
     * data: they are read to their end, up to the largest dump file. */
    size_t want = (size_t)st.st_size;
    size_t cap = want ? want : 65536;
    unsigned char *buf = malloc(cap);
    if (!buf) {
        grebe_tool_error("%s: out of memory for %zu bytes", path, cap);
        close(fd);
        return -1;
    }
    /* A file that shrinks meanwhile is taken as far as it goes; one that
     * grows is taken up to the size it had. */
    size_t got = 0;
    for (;;) {
        if (got == cap) {
            if (want) break;
            if (cap > MAX_FILE_SIZE) {
                grebe_tool_error("%s: not a dump file: more than %llu bytes is too large", path,
                                 (unsigned long long)MAX_FILE_SIZE);
                free(buf);
                close(fd);
                return -1;
            }
            size_t grown = cap * 2 > MAX_FILE_SIZE + 1 ? (size_t)MAX_FILE_SIZE + 1 : cap * 2;
            unsigned char *bigger = realloc(buf, grown);
            if (!bigger) {
                grebe_tool_error("%s: out of memory for %zu bytes", path, grown);
                free(buf);
                close(fd);
                return -1;
            }
            buf = bigger;
            cap = grown;
        }
        ssize_t n = read(fd, buf + got, cap - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            grebe_tool_error("%s: cannot read: %s", path, strerror(errno));
            free(buf);
            close(fd);
            return -1;
        }
        if (n == 0) break;
        got += (size_t)n;
    }
    close(fd);
    if (got == 0) {
        grebe_tool_error("%s: empty file", path);
        free(buf);
        return -1;
    }
    *data = buf;
    *len = got;
    return 0;
}

/* Takes the base name of path apart.  The library's parser searches for the
 * first "module-", so only the base name is given to it, which keeps a
 * directory named "module-..." out; its buffers are as long as the name. */
static void parse_name(const char *path, struct name_parts *parts) {
    memset(parts, 0, sizeof *parts);
    const char *slash = strrchr(path, '/');
    const char *base = slash ? slash + 1 : path;
    size_t n = strlen(base) + 1;
    char *storage = calloc(3, n);
    if (!storage) return;
    char *module = storage, *realm = storage + n, *app = storage + 2 * n;
    parts->storage = storage;
    if (grebe_get_elems_from_grebe_filename(base, module, realm, app) != 0) return;
    parts->module = module;
    parts->realm = realm;
    parts->app = app;
    /* The slot follows the application: "_binary_grebe_libid_<slot>_".  The
     * parts are copies of the name, so their lengths locate the end of the
     * application in it. */
    static const char kLibid[] = "_binary_grebe_libid_";
    const char *at = strstr(base, "module-") + strlen("module-") + strlen(module) + strlen("_realm-") +
                     strlen(realm) + 1 + strlen(app);
    if (strncmp(at, kLibid, sizeof kLibid - 1) == 0) {
        const char *digits = at + sizeof kLibid - 1;
        char *end;
        errno = 0;
        unsigned long slot = strtoul(digits, &end, 10);
        if (end != digits && *digits >= '0' && *digits <= '9' && errno == 0 && (*end == '_' || *end == '\0')) {
            parts->have_slot = 1;
            parts->slot = slot;
        }
    }
}

/* ---- Checking a record ---- */

/* Checks the record at `off`.  Returns 0 with `rec` filled, or -1 after
 * printing what is wrong. */
int check_record(const char *path, const unsigned char *data, size_t len, size_t off,
                 unsigned index, struct record *rec) {
    size_t left = len - off;
    char where[64] = "";
    if (index > 1) snprintf(where, sizeof where, "record %u at byte %zu: ", index, off);
    if (left < GREBE_DUMP_HEAD_SIZE) {
        if (index == 1 && left < GREBE_DUMP_IMAGE_OFFSET)
            grebe_tool_error("%s: not a dump file: only %zu bytes", path, left);
        else
            grebe_tool_error("%s: %struncated inside a record: %zu bytes, a record has at least %u",
                             path, where, left, GREBE_DUMP_HEAD_SIZE);
        return -1;
    }
    const unsigned char *p = data + off;
    int swap = load32(p, 0) != 0;
    if (load32(p + GREBE_DUMP_MAGIC_OFFSET, swap) != GREBE_MAGIC_VALID) {
        /* The order word may have been damaged: say which order would fit. */
        int other = load32(p + GREBE_DUMP_MAGIC_OFFSET, !swap) == GREBE_MAGIC_VALID;
        grebe_tool_error("%s: %snot a dump file: %s", path, where,
                         other ? "the byte-order word does not match the handle image"
                               : "no valid handle mark");
        return -1;
    }
    uint32_t ntypes = load32(p + GREBE_DUMP_NTYPES_OFFSET, swap);
    uint64_t need = grebe_dump_record_size(ntypes);
    if (need > left) {
        grebe_tool_error("%s: %struncated inside a record: %u type entries need %llu bytes, "
                         "the file holds %zu",
                         path, where, ntypes, (unsigned long long)need, left);
        return -1;
    }
    /* The type index is 10 bits wide: no handle has more entries. */
    if (ntypes > GREBE_MAX_TYPES) {
        grebe_tool_error("%s: %snot a dump file: %u type entries, a handle has at most %u", path,
                         where, ntypes, GREBE_MAX_TYPES);
        return -1;
    }
    rec->data = p;
    rec->len = (size_t)need;
    rec->swap = swap;
    rec->ntypes = ntypes;
    return 0;
}

/* ---- Text ---- */

/* Writes text without NUL bytes and with control characters shown as '?',
 * so that names taken from the file cannot drive the terminal.  Line ends
 * are kept only where the library's table puts them (keep_line_ends); in a
 * name, a line end or a tab would forge lines or columns of the table. */
void write_text(const unsigned char *s, size_t n, int keep_line_ends) {
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = s[i];
        if (c == '\0') continue;
        if ((c < 0x20 && !(keep_line_ends && c == '\n')) || c == 0x7F) c = '?';
        putchar(c);
    }
}

static void write_name(const char *s) { write_text((const unsigned char *)s, strlen(s), 0); }

/* Replaces the control characters of a name field of an image with '?'. */
static void clean_field(unsigned char *s, size_t max) {
    for (size_t i = 0; i < max && s[i]; ++i)
        if (s[i] < 0x20 || s[i] == 0x7F) s[i] = '?';
}

/* Prints one record through grebe_parse_memstats_len.  The library writes
 * the table straight to descriptor 1, so unless the bytes are wanted raw,
 * the record's names are cleaned in a copy first, the descriptor is pointed
 * at a memory file meanwhile, and its content is printed afterwards. */
static int print_text_record(const char *path, const struct record *rec, int raw) {
    fflush(stdout);
    if (raw) {
        int rc = grebe_parse_memstats_len(rec->data, rec->len);
        fflush(stdout);
        return rc;
    }
    unsigned char *copy = malloc(rec->len);
    if (!copy) {
        grebe_tool_error("%s: out of memory for %zu bytes", path, rec->len);
        return -1;
    }
    memcpy(copy, rec->data, rec->len);
    clean_field(copy + GREBE_DUMP_NAME_OFFSET, GREBE_HDL_NAME_LEN);
    for (uint32_t i = 0; i < rec->ntypes; ++i)
        clean_field(copy + GREBE_DUMP_TYPES_OFFSET + (size_t)i * sizeof(grebe_type_entry) +
                        offsetof(grebe_type_entry, name),
                    GREBE_TYPE_NAME_LEN);
    int mem = memfd_create("grebe-read", MFD_CLOEXEC);
    int saved = mem < 0 ? -1 : dup(1);
    if (mem < 0 || saved < 0 || dup2(mem, 1) < 0) {
        grebe_tool_error("%s: cannot capture the table: %s", path, strerror(errno));
        if (mem >= 0) close(mem);
        if (saved >= 0) close(saved);
        free(copy);
        return -1;
    }
    int rc = grebe_parse_memstats_len(copy, rec->len);
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    free(copy);
    unsigned char chunk[4096];
    ssize_t n;
    off_t pos = 0;
    while ((n = pread(mem, chunk, sizeof chunk, pos)) > 0) {
        write_text(chunk, (size_t)n, 1);
        pos += n;
    }
    close(mem);
    return rc;
}

static void print_text_header(const char *path, const struct name_parts *parts, struct output *out) {
    if (out->files_printed) putchar('\n');
    fputs("File: ", stdout);
    write_name(path);
    if (parts->module) {
        fputs("\nModule: ", stdout);
        write_name(parts->module);
        fputs("  Realm: ", stdout);
        write_name(parts->realm);
        fputs("  Application: ", stdout);
        write_name(parts->app);
        /* The number after "libid_" in a dump file's name is the handle's
         * slot in its registry, not its library identifier (the UUID of
         * the table's title). */
        if (parts->have_slot) printf("  Slot: %lu", parts->slot);
        putchar('\n');
    } else {
        fputs("\nModule: ?  Realm: ?  Application: ?  (the name is not a dump-file name)\n", stdout);
    }
}

/* ---- CSV and JSON ---- */

/* A name field of the image: up to `max` bytes, ending at the first NUL. */
static size_t field_len(const unsigned char *s, size_t max) {
    const unsigned char *nul = memchr(s, '\0', max);
    return nul ? (size_t)(nul - s) : max;
}

void csv_string(const unsigned char *s, size_t n) {
    int quote = 0;
    for (size_t i = 0; i < n && !quote; ++i)
        quote = s[i] == ',' || s[i] == '"' || s[i] == '\n' || s[i] == '\r';
    if (!quote) {
        fwrite(s, 1, n, stdout);
        return;
    }
    putchar('"');
    for (size_t i = 0; i < n; ++i) {
        if (s[i] == '"') putchar('"');
        putchar(s[i]);
    }
    putchar('"');
}

static void csv_text(const char *s) {
    if (s) csv_string((const unsigned char *)s, strlen(s));
}

/* Length of the well-formed UTF-8 sequence at s (at most n bytes): 0 when
 * the bytes there are not one (a stray continuation byte, a cut or
 * overlong sequence, a surrogate, or a value past U+10FFFF). */
static size_t utf8_sequence(const unsigned char *s, size_t n) {
    unsigned char c = s[0];
    size_t len;
    uint32_t min, v;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2, min = 0x80, v = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3, min = 0x800, v = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4, min = 0x10000, v = c & 0x07u;
    } else {
        return 0;
    }
    if (len > n) return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        v = (v << 6) | (s[i] & 0x3Fu);
    }
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    return len;
}

/* JSON strings: escapes; well-formed UTF-8 passes through as it is, and a
 * byte that is not part of it is taken as Latin-1 and escaped, so that the
 * output is valid UTF-8 whatever the file holds. */
void json_string(const unsigned char *s, size_t n) {
    putchar('"');
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = s[i];
        size_t seq;
        if (c == '"' || c == '\\') {
            putchar('\\');
            putchar(c);
        } else if (c == '\n') {
            fputs("\\n", stdout);
        } else if (c == '\t') {
            fputs("\\t", stdout);
        } else if (c < 0x20 || c == 0x7F) {
            printf("\\u%04x", c);
        } else if (c < 0x80) {
            putchar(c);
        } else if ((seq = utf8_sequence(s + i, n - i)) != 0) {
            fwrite(s + i, 1, seq, stdout);
            i += seq - 1;
        } else {
            printf("\\u%04x", c);
        }
    }
    putchar('"');
}

static void json_text(const char *s) {
    if (s)
        json_string((const unsigned char *)s, strlen(s));
    else
        fputs("null", stdout);
}

/* The names of the columns and keys are those of `grebe stats --format`
 * and `grebe diff` (registry, libid, handle, type_index, type, live_blocks,
 * peak_blocks, live_bytes, peak_bytes), after the ones of the file.  Dump
 * files hold the process heap's handles only: the registry is "private". */
static const char kCsvHeader[] =
    "file,module,realm,application,slot,record,byte_order,registry,libid,handle,type_index,type,"
    "live_blocks,peak_blocks,live_bytes,peak_bytes\n";

static void print_rows(const char *path, const struct name_parts *parts, const struct record *rec,
                       unsigned index, struct output *out) {
    const unsigned char *p = rec->data;
    const unsigned char *hname = p + GREBE_DUMP_NAME_OFFSET;
    size_t hlen = field_len(hname, GREBE_HDL_NAME_LEN);
    uint32_t libid = load32(p + GREBE_DUMP_LIBID_OFFSET, rec->swap);
    const char *order = rec->swap ? "big" : "little";
    for (uint32_t i = 0; i < rec->ntypes; ++i) {
        const unsigned char *e = p + GREBE_DUMP_TYPES_OFFSET + (size_t)i * sizeof(grebe_type_entry);
        const unsigned char *tname = e + offsetof(grebe_type_entry, name);
        size_t tlen = field_len(tname, GREBE_TYPE_NAME_LEN);
        /* The index is a bit-field whose position depends on the writer's
         * compiler: known for little-endian writers only. */
        uint32_t type_index = load32(e + offsetof(grebe_type_entry, bits), 0) & 0x3FFu;
        uint32_t cur_allocs = load32(e + offsetof(grebe_type_entry, cur_allocs), rec->swap);
        uint32_t max_allocs = load32(e + offsetof(grebe_type_entry, max_allocs), rec->swap);
        uint32_t cur_bytes = load32(e + offsetof(grebe_type_entry, cur_bytes), rec->swap);
        uint32_t max_bytes = load32(e + offsetof(grebe_type_entry, max_bytes), rec->swap);
        /* As in the tables: a type that has never held a block is no row. */
        if (max_allocs == 0) continue;
        if (out->opt->format == FORMAT_CSV) {
            csv_text(path);
            putchar(',');
            csv_text(parts->module);
            putchar(',');
            csv_text(parts->realm);
            putchar(',');
            csv_text(parts->app);
            putchar(',');
            if (parts->have_slot) printf("%lu", parts->slot);
            printf(",%u,%s,private,%u,", index, order, libid);
            csv_string(hname, hlen);
            putchar(',');
            if (!rec->swap) printf("%u", type_index);
            putchar(',');
            csv_string(tname, tlen);
            printf(",%u,%u,%u,%u\n", cur_allocs, max_allocs, cur_bytes, max_bytes);
        } else {
            fputs(out->objects ? ",\n  {" : "\n  {", stdout);
            fputs("\"file\":", stdout);
            json_text(path);
            fputs(",\"module\":", stdout);
            json_text(parts->module);
            fputs(",\"realm\":", stdout);
            json_text(parts->realm);
            fputs(",\"application\":", stdout);
            json_text(parts->app);
            if (parts->have_slot)
                printf(",\"slot\":%lu", parts->slot);
            else
                fputs(",\"slot\":null", stdout);
            printf(",\"record\":%u,\"byte_order\":\"%s\",\"registry\":\"private\",\"libid\":%u,\"handle\":",
                   index, order, libid);
            json_string(hname, hlen);
            putchar(',');
            if (!rec->swap)
                printf("\"type_index\":%u", type_index);
            else
                fputs("\"type_index\":null", stdout);
            fputs(",\"type\":", stdout);
            json_string(tname, tlen);
            printf(",\"live_blocks\":%u,\"peak_blocks\":%u,\"live_bytes\":%u,\"peak_bytes\":%u}", cur_allocs,
                   max_allocs, cur_bytes, max_bytes);
            out->objects++;
        }
    }
}

/* ---- One file ---- */

static int read_file(const char *path, struct output *out) {
    unsigned char *data;
    size_t len;
    if (load_file(path, &data, &len) != 0) return -1;
    struct name_parts parts;
    parse_name(path, &parts);
    int result = 0;
    size_t off = 0;
    for (unsigned index = 1; off < len; ++index) {
        struct record rec;
        if (check_record(path, data, len, off, index, &rec) != 0) {
            result = -1;
            break;
        }
        if (out->opt->format == FORMAT_TEXT) {
            if (index == 1) print_text_header(path, &parts, out);
            if (print_text_record(path, &rec, out->opt->raw) != 0) {
                result = -1;
                break;
            }
        } else {
            print_rows(path, &parts, &rec, index, out);
        }
        if (index == 1) out->files_printed++;
        off += rec.len;
    }
    free(parts.storage);
    free(data);
    return result;
}

int grebe_read_main(int argc, char **argv) {
    struct options opt = {FORMAT_TEXT, 0};
    int first = argc;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (strcmp(a, "--") == 0) {
            first = i + 1;
            break;
        }
        if (a[0] != '-' || a[1] == '\0') {
            first = i;
            break;
        }
        if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
            grebe_read_usage(stdout);
            return GREBE_EXIT_OK;
        }
        if (strcmp(a, "--version") == 0) return grebe_cli_version();
        if (strcmp(a, "--raw") == 0) {
            opt.raw = 1;
            continue;
        }
        const char *value = NULL;
        if (strcmp(a, "--format") == 0) {
            if (i + 1 >= argc) return usage_error("--format needs a value", NULL);
            value = argv[++i];
        } else if (strncmp(a, "--format=", 9) == 0) {
            value = a + 9;
        } else {
            return usage_error("unknown option '%s'", a);
        }
        if (strcmp(value, "text") == 0)
            opt.format = FORMAT_TEXT;
        else if (strcmp(value, "csv") == 0)
            opt.format = FORMAT_CSV;
        else if (strcmp(value, "json") == 0)
            opt.format = FORMAT_JSON;
        else
            return usage_error("unknown format '%s' (text, csv or json)", value);
    }
    /* Options end at the first file name. */
    if (first >= argc) return usage_error("no dump file given", NULL);
    if (opt.raw && opt.format != FORMAT_TEXT) return usage_error("--raw applies to text output only", NULL);

    struct output out = {&opt, 0, 0};
    int status = GREBE_EXIT_OK;
    if (opt.format == FORMAT_CSV) fputs(kCsvHeader, stdout);
    if (opt.format == FORMAT_JSON) putchar('[');
    for (int i = first; i < argc; ++i) {
        if (read_file(argv[i], &out) != 0) status = GREBE_EXIT_FAILURE;
        fflush(stdout);
    }
    if (opt.format == FORMAT_JSON) fputs(out.objects ? "\n]\n" : "]\n", stdout);
    if (fflush(stdout) != 0 || ferror(stdout)) {
        grebe_tool_error("cannot write the output: %s", strerror(errno));
        status = GREBE_EXIT_FAILURE;
    }
    return status;
}
