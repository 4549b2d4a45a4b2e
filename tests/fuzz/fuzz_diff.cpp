// Fuzz target: grebe diff's comparison of two snapshots, OLD a dump
// file's bytes and NEW either another dump file's bytes or a snapshot
// answer of a program's helper (what `grebe diff --live` reads).  The
// input is one byte of choices (bit 0: NEW is a live answer, bits 1-2: the
// output format, bit 3: --all), OLD's length as 4 bytes (little-endian),
// OLD's bytes and NEW's bytes.  Each part goes in a buffer of exactly its
// length, so that a read past it is seen.
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "cli.h"

extern "C" int grebe_diff_buffers(const unsigned char *old_data, size_t old_len, const unsigned char *new_data,
                                  size_t new_len, int new_is_live, int format, int all);

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The tables go to standard output; nobody reads them here.
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    // The tool's messages (through its own cli code) go to a stream of
    // their own on /dev/null, not to the descriptor where the fuzzer and
    // the sanitizers report.
    if (FILE *quiet = fopen("/dev/null", "w")) stderr = quiet;
    grebe_cli_command = "diff";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 5) return 0;
    uint8_t choice = data[0];
    uint32_t old_len;
    memcpy(&old_len, data + 1, 4);
    size_t rest = size - 5;
    if (old_len > rest) old_len = static_cast<uint32_t>(rest);
    size_t new_len = rest - old_len;
    unsigned char *old_part = static_cast<unsigned char *>(malloc(old_len ? old_len : 1));
    unsigned char *new_part = static_cast<unsigned char *>(malloc(new_len ? new_len : 1));
    memcpy(old_part, data + 5, old_len);
    memcpy(new_part, data + 5 + old_len, new_len);
    grebe_diff_buffers(old_part, old_len, new_part, new_len, choice & 1, (choice >> 1) & 3,
                       (choice >> 3) & 1);
    free(old_part);
    free(new_part);
    return 0;
}
