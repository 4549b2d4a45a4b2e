// Prints the first record of a dump-file buffer as a statistics table.
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <grebe/dumpfile.h>
#include <grebe/report.h>

#include "common/api.h"
#include "entry/backend.h"

namespace {

// This reader runs on a little-endian machine: a zero byte-order word says
// the image is in our byte order, anything else that it is reversed.
bool record_is_reversed(const unsigned char *record) {
    uint32_t word;
    memcpy(&word, record, sizeof word);
    return word != 0;
}

void print_record(const unsigned char *record) {
    const int swap = record_is_reversed(record);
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

}  // namespace

GREBE_API void grebe_parse_memstats(const void *buffer) {
    if (!grebe_choose_backend()) return;
    if (!buffer) {
        printf("Buffer is NULL\n");
        return;
    }
    print_record(static_cast<const unsigned char *>(buffer));
}

GREBE_API int grebe_parse_memstats_len(const void *buffer, size_t len) {
    if (!grebe_choose_backend()) return -1;
    if (!buffer) {
        printf("Buffer is NULL\n");
        return -1;
    }
    const auto *record = static_cast<const unsigned char *>(buffer);
    if (len < GREBE_DUMP_HEAD_SIZE) {
        printf("Record does not fit in the buffer: %zu bytes, a record has at least %u\n", len,
               GREBE_DUMP_HEAD_SIZE);
        return -1;
    }
    uint32_t ntypes;
    memcpy(&ntypes, record + GREBE_DUMP_NTYPES_OFFSET, sizeof ntypes);
    if (record_is_reversed(record)) ntypes = __builtin_bswap32(ntypes);
    if (ntypes > GREBE_MAX_TYPES) {
        printf("Not a dump record: %u type entries, a handle has at most %u\n", ntypes, GREBE_MAX_TYPES);
        return -1;
    }
    const uint64_t need = grebe_dump_record_size(ntypes);
    if (need > len) {
        printf("Record does not fit in the buffer: %u type entries need %llu bytes, the buffer holds %zu\n",
               ntypes, static_cast<unsigned long long>(need), len);
        return -1;
    }
    print_record(record);
    return 0;
}
