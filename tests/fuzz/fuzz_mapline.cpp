// Fuzz target: lines of a process's memory map.  The input is parsed as one
// line, and scanned as a whole map (lines of any length, read in pieces),
// into the records of a scan that are then destroyed.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <grebe/attrib.h>

#include "attrib/maps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    char *line = static_cast<char *>(malloc(size + 1));
    memcpy(line, data, size);
    line[size] = '\0';
    grebe::MapLine out;
    if (grebe::parse_map_line(line, size, &out)) {
        // A kept mapping has a path inside the line or the range buffer,
        // and the permission field stays in its buffer.
        const char *p = out.path;
        bool in_line = p >= line && p + out.path_len <= line + size;
        bool in_range = p >= out.range && p + out.path_len <= out.range + sizeof out.range;
        if (!out.path_len || !(in_line || in_range) || strnlen(out.perm, sizeof out.perm) == sizeof out.perm)
            abort();
    }
    free(line);

    if (size == 0) return 0;
    int fd = memfd_create("map", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (write(fd, data, size) == static_cast<ssize_t>(size) && lseek(fd, 0, SEEK_SET) == 0) {
        grebe::MapScan scan;
        grebe_libmap_list list;
        memset(&list, 0, sizeof list);
        if (grebe::scan_map_fd(fd, nullptr, &scan, &list) == 0) grebe::destroy_scan(&scan);
    }
    close(fd);
    return 0;
}
