// Reading the process's memory map into records of executable mappings.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <glib.h>

#include <grebe/attrib.h>

namespace grebe {

// One line of the map, as far as the attribution uses it.
struct MapLine {
    uint32_t start;
    uint32_t end;
    char perm[11];  // up to 10 characters
    char path[81];  // up to 80 characters, cut at the first blank
};

// Parses one line (or piece of a line).  Returns true for an executable
// mapping; its path is then never empty (a mapping without a path gets
// its range written as "0x%x-0x%x").
bool parse_map_line(const char *line, MapLine *out);

// Scans an open map into a new temporary tree stored through `out`,
// counting in `list` the kept lines whose name `known` (may be null) lacks.
void scan_map_stream(FILE *f, GTree *known, GTree **out, grebe_libmap_list *list);

// A new record for `line`, with its name block; null when either
// allocation fails (allocation failures set to be ignored).
grebe_info *make_record(const MapLine &line);

}  // namespace grebe
