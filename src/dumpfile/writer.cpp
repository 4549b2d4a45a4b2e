// Dump files: one record per process-heap handle, appended to a file whose
// name carries module, realm, application, slot and the time of the dump.
#include "dumpfile/writer.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <grebe/bitset.h>
#include <grebe/registry.h>

#include "common/api.h"
#include "entry/backend.h"
#include "report/sinks.h"

namespace grebe {

DumpClock dump_clock = time;

void format_dump_name(char (&name)[GREBE_DUMP_NAME_MAX], const char *path, uint8_t module,
                      uint16_t realm, const char *app_name, uint32_t slot, time_t when) {
    struct tm local;
    char stamp[GREBE_DUMP_TIME_MAX] = "";
    if (localtime_r(&when, &local)) strftime(stamp, sizeof stamp, "%m_%d_%Y_%T", &local);
    snprintf(name, sizeof name, "%s/module-%d_realm-%d_%s_binary_grebe_libid_%d_%s", path,
             static_cast<int>(module) + 1, static_cast<int>(realm), app_name,
             static_cast<int>(slot), stamp);
}

}  // namespace grebe

using namespace grebe;

extern "C" int grebe_dump_memstats_to_file(const char *path, const grebe_hdl *hdl, uint16_t realm,
                                           uint8_t module, const char *app_name, uint32_t slot,
                                           uint32_t marker) {
    static const char kOp[] = "grebe_dump_memstats_to_file";
    if (!path) {
        printf("%s(%d) Path is NULL\n", kOp, __LINE__);
        return -1;
    }
    if (!hdl) {
        printf("%s(%d) mem_hdl is NULL\n", kOp, __LINE__);
        return -1;
    }
    if (!app_name) {
        printf("%s(%d) app_name is NULL\n", kOp, __LINE__);
        return -1;
    }
    char name[GREBE_DUMP_NAME_MAX];
    format_dump_name(name, path, module, realm, app_name, slot, dump_clock(nullptr));

    // Appends like fopen's "a+", through a descriptor so that no stream
    // buffer is allocated.  The name is predictable and the directory often
    // shared (/tmp): a symbolic link planted under it is not followed, and
    // the file is created writable by its owner only.
    int fd = open(name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        int err = errno;
        printf("%s(%d) Error opening file %s: %d(%s)\n", kOp, __LINE__, name, err, strerror(err));
        return err;
    }
    // The marker with its bytes in the reverse of this machine's order: a
    // reader on either kind of machine sees zero for a little-endian writer.
    uint32_t word = __builtin_bswap32(marker);
    ssize_t ignored = write(fd, &word, sizeof word);
    (void)ignored;
    uint32_t size = GREBE_HDL_SIZE(hdl->ntypes);
    ssize_t written = write(fd, hdl, size);
    if (written != static_cast<ssize_t>(size)) {
        printf("%s(%d) size to write (%d) NOT equal to bytes_written(%d)\n", kOp, __LINE__,
               static_cast<int>(size), static_cast<int>(written));
        close(fd);
        return -1;
    }
    close(fd);
    return 0;
}

GREBE_API int grebe_dump_all_memstats_to_file(const char *path, uint16_t realm, uint8_t module,
                                              const char *app_name, uint32_t marker) {
    static const char kOp[] = "grebe_dump_all_memstats_to_file";
    if (!grebe_choose_backend()) return 0;
    if (!path) {
        printf("%s(%d) path is NULL\n", kOp, __LINE__);
        return -1;
    }
    if (!lib_init_done) {
        printf("%s(%d) Grebe init not done\n", kOp, __LINE__);
        return -1;
    }
    // Each snapshot lies in the buffer that all reports share: no report
    // may take its own between our snapshot and its write.
    ReportGuard serial;
    const grebe_bitset *slots = &grebe_main_hdl.slot_set;
    for (int slot = grebe_bitset_first_bit(slots); slot >= 0; slot = grebe_bitset_next_bit(slots, slot)) {
        const grebe_hdl *snapshot = grebe_get_safe_hdl_for_libid(static_cast<uint32_t>(slot), 0);
        grebe_dump_memstats_to_file(path, snapshot, realm, module, app_name, static_cast<uint32_t>(slot),
                                    marker);
    }
    return 0;
}
