// Fuzz target: lines of a process's memory map.  The input is parsed as one
// line, and scanned as a whole map (lines of any length, read in pieces),
// into a tree of records that is then destroyed.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <grebe/attrib.h>

#include "attrib/maps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    char *line = static_cast<char *>(malloc(size + 1));
    memcpy(line, data, size);
    line[size] = '\0';
    grebe::MapLine out;
    if (grebe::parse_map_line(line, &out)) {
        // A kept mapping has a path, and both fields stay in their buffers.
        if (!out.path[0] || strnlen(out.perm, sizeof out.perm) == sizeof out.perm ||
            strnlen(out.path, sizeof out.path) == sizeof out.path)
            abort();
    }
    free(line);

    if (size == 0) return 0;
    FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (!f) return 0;
    GTree *tree = nullptr;
    grebe_libmap_list list;
    memset(&list, 0, sizeof list);
    grebe::scan_map_stream(f, nullptr, &tree, &list);
    fclose(f);
    my_gtree_destroy(tree);
    return 0;
}
