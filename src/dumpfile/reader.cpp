// Prints the first record of a dump-file buffer as a statistics table.
#include <stdio.h>
#include <string.h>

#include <grebe/dumpfile.h>
#include <grebe/report.h>

#include "common/api.h"
#include "entry/backend.h"

GREBE_API void grebe_parse_memstats(const void *buffer) {
    if (!grebe_choose_backend()) return;
    if (!buffer) {
        printf("Buffer is NULL\n");
        return;
    }
    const auto *record = static_cast<const unsigned char *>(buffer);
    uint32_t word;
    memcpy(&word, record, sizeof word);
    // This reader runs on a little-endian machine: a zero word says the
    // image is in our byte order, anything else that it is reversed.
    const int swap = word != 0;
    if (!swap) {
        printf("Architecture: Little Endian\n");
    } else {
        printf("Architecture: Big Endian\n");
        printf("NOTE: Memory Types from Big-Endian Architectures will NOT be available due to "
               "non-portability of bit-fields in structures\n");
    }
    // The table goes to descriptor 1 with write(): flush what printf holds
    // so that the lines keep their order when standard output is a file.
    fflush(stdout);
    grebe_dump_stats(1, reinterpret_cast<const grebe_hdl *>(record + GREBE_DUMP_IMAGE_OFFSET), 1, swap);
}
