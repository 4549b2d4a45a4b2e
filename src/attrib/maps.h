// Reading the process's memory map into records of executable mappings.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <glib.h>

#include <grebe/attrib.h>

namespace grebe {

// One line of the map, as far as the attribution uses it.
struct MapLine {
    uint32_t start;
    uint32_t end;
    char perm[11];     // up to 10 characters
    const char *path;  // the whole path field, without a " (deleted)" mark
    size_t path_len;
    char range[24];    // "0x%x-0x%x", the path of a mapping without one
};

// Parses one line of `len` bytes (no newline).  Returns true for an
// executable mapping; its path is then never empty (a mapping without a
// path gets its range written as "0x%x-0x%x").  `out->path` points into
// `line` or into `out->range`.
bool parse_map_line(const char *line, size_t len, MapLine *out);

// What one scan found: the temporary tree (one record per name, with the
// range of the name's last executable line) and every executable piece
// keyed by start address.  A piece is a record whose name is borrowed
// from the record of its name in `libs`.
struct MapScan {
    GTree *libs;
    GTree *pieces;
};

// Scans the map read from `fd` into `out`; `list` counts (and names) the
// distinct names that `known` (may be null) lacks.  Returns 0, or the
// errno of a failed read, in which case nothing is left in `out`.
int scan_map_fd(int fd, GTree *known, MapScan *out, grebe_libmap_list *list);

// Opens /proc/<pid>/maps (its name is written to `path`) and scans it for
// `side`, comparing with that side's name tree.  Returns 0, or the errno
// of the failed open or read; the scan counter counts successful scans.
int scan_map(uint32_t side, MapScan *out, grebe_libmap_list *list, char path[40]);

// Releases what a scan built.
void destroy_scan(MapScan *scan);
void destroy_pieces(GTree *pieces);

// Puts a copy of every piece of a scan whose file has a record in the name
// tree `names` into the address tree `addr`, with that record's type: one
// range per piece, one type per file however many pieces it has.
void add_pieces(GTree *pieces, GTree *names, GTree *addr);

// A new record for `line`, with its name block; null when either
// allocation fails (allocation failures set to be ignored).
grebe_info *make_record(const MapLine &line);

// A failed scan's message, "Error %s opening file %s.", is printed once
// per run of failed scans (a successful scan ends the run), and never
// while this thread holds grebe_lock: it waits until a later call of
// print_scan_message made without the lock.
void note_scan_result(int err, const char *path);
void print_scan_message();

// True when the calling thread holds grebe_lock.
bool lock_held_here();

}  // namespace grebe
