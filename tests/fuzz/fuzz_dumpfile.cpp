// Fuzz target: a dump file's name and its first record, as a reader gets
// them from outside.  The input is the file name, a NUL byte, and the
// file's bytes.  The name goes to the name parser; the record, in a buffer
// exactly as long as the file, to the reader once it holds the length its
// type count claims (the check every reader makes first).
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <grebe/dumpfile.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The tables go to standard output; nobody reads them here.
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const uint8_t *nul = static_cast<const uint8_t *>(memchr(data, 0, size));
    size_t name_len = nul ? static_cast<size_t>(nul - data) : size;
    char *name = static_cast<char *>(malloc(name_len + 1));
    memcpy(name, data, name_len);
    name[name_len] = '\0';
    // Zero-filled buffers at least as long as the name.
    char *module = static_cast<char *>(calloc(name_len + 1, 1));
    char *realm = static_cast<char *>(calloc(name_len + 1, 1));
    char *app = static_cast<char *>(calloc(name_len + 1, 1));
    grebe_get_elems_from_grebe_filename(name, module, realm, app);
    free(module);
    free(realm);
    free(app);
    free(name);

    if (!nul) return 0;
    size_t len = size - name_len - 1;
    if (len < GREBE_DUMP_HEAD_SIZE) return 0;
    uint8_t *record = static_cast<uint8_t *>(malloc(len));
    memcpy(record, nul + 1, len);
    uint32_t order, ntypes;
    memcpy(&order, record, 4);
    memcpy(&ntypes, record + GREBE_DUMP_NTYPES_OFFSET, 4);
    if (order != 0) ntypes = __builtin_bswap32(ntypes);
    if (grebe_dump_record_size(ntypes) <= len) grebe_parse_memstats(record);
    free(record);
    return 0;
}
