/* What the subcommands that read dump files share (read.c): loading a
 * file, checking its records against the bytes read, and writing names
 * taken from files as plain text, CSV fields and JSON strings. */
#ifndef GREBE_TOOL_DUMPREAD_H
#define GREBE_TOOL_DUMPREAD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One checked record of a dump file. */
struct record {
    const unsigned char *data;
    size_t len;
    int swap; /* written by a big-endian machine */
    uint32_t ntypes;
};

/* A 32-bit field of a record, byte-reversed when `swap` is set. */
uint32_t load32(const unsigned char *p, int swap);

/* Reads the whole file into a buffer of exactly its length (the caller
 * frees it).  Returns 0, or -1 after printing what is wrong. */
int load_file(const char *path, unsigned char **data, size_t *len);

/* Checks the record that starts at byte `off` (its number `index` counts
 * from 1, for the messages).  Returns 0 with `rec` filled, or -1 after
 * printing what is wrong. */
int check_record(const char *path, const unsigned char *data, size_t len, size_t off,
                 unsigned index, struct record *rec);

/* On standard output: text with control characters shown as '?' (NUL
 * bytes left out), a CSV field (quoted where needed), a JSON string. */
void write_text(const unsigned char *s, size_t n, int keep_line_ends);
void csv_string(const unsigned char *s, size_t n);
void json_string(const unsigned char *s, size_t n);

#ifdef __cplusplus
}
#endif

#endif
