// Dump files: one record per process-heap handle, appended to a file whose
// name carries module, realm, application, slot and the time of the dump.
#include "dumpfile/writer.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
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
    // The application's name is one part of the file's name: a '/' in it
    // ("../../x") would put the file in another directory.
    int at = snprintf(nullptr, 0, "%s/module-%d_realm-%d_", path, static_cast<int>(module) + 1,
                      static_cast<int>(realm));
    for (size_t i = at > 0 ? static_cast<size_t>(at) : sizeof name, left = strlen(app_name);
         left > 0 && i < sizeof name && name[i] != '\0'; ++i, --left)
        if (name[i] == '/') name[i] = '_';
}

}  // namespace grebe

using namespace grebe;

namespace {

// Opens the dump file `name` for appending, as fopen's "a+" would, through
// a descriptor so that no stream buffer is allocated.  The name is
// predictable and the directory often shared (/tmp), so what is found there
// is not trusted: a symbolic link is not followed, a FIFO or device is not
// waited on, and only a regular file of this user with no other name is
// written to; a new file is writable by its owner only.  Returns the
// descriptor, or -1 after a message with *err set to the errno of a failed
// open, or to 0 when the file found was refused.
int open_dump_file(const char *name, const char *op, int *err) {
    *err = 0;
    int fd = open(name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) {
        *err = errno;
        printf("%s(%d) Error opening file %s: %d(%s)\n", op, __LINE__, name, *err, strerror(*err));
        return -1;
    }
    struct stat st;
    const char *why = nullptr;
    if (fstat(fd, &st) != 0)
        why = strerror(errno);
    else if (!S_ISREG(st.st_mode))
        why = "not a regular file";
    else if (st.st_uid != geteuid())
        why = "owned by another user";
    else if (st.st_nlink != 1)
        why = "has more than one name (hard link)";
    if (why) {
        printf("%s(%d) Refusing file %s: %s\n", op, __LINE__, name, why);
        close(fd);
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

}  // namespace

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

    int open_err;
    int fd = open_dump_file(name, kOp, &open_err);
    if (fd < 0) return open_err ? open_err : -1;
    // The marker with its bytes in the reverse of this machine's order: a
    // reader on either kind of machine sees zero for a little-endian writer.
    uint32_t word = __builtin_bswap32(marker);
    const uint32_t size = GREBE_HDL_SIZE(hdl->ntypes);
    // What the file held before this record: a record that is not written
    // whole is cut off again, so that the file keeps only whole records.
    struct stat st;
    const off_t before = fstat(fd, &st) == 0 ? st.st_size : -1;
    ssize_t written = write(fd, &word, sizeof word);
    uint32_t expected = sizeof word;
    if (written == static_cast<ssize_t>(sizeof word)) {
        written = write(fd, hdl, size);
        expected = size;
    }
    if (written != static_cast<ssize_t>(expected)) {
        printf("%s(%d) size to write (%d) NOT equal to bytes_written(%d)\n", kOp, __LINE__,
               static_cast<int>(expected), static_cast<int>(written));
        if (before >= 0 && ftruncate(fd, before) != 0) {
            // Nothing more can be done: the message above names the file's fault.
        }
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
    // A failure for one handle does not stop the others, and is the result.
    int result = 0;
    const grebe_bitset *slots = &grebe_main_hdl.slot_set;
    for (int slot = grebe_bitset_first_bit(slots); slot >= 0; slot = grebe_bitset_next_bit(slots, slot)) {
        const grebe_hdl *snapshot = grebe_get_safe_hdl_for_libid(static_cast<uint32_t>(slot), 0);
        if (grebe_dump_memstats_to_file(path, snapshot, realm, module, app_name, static_cast<uint32_t>(slot),
                                        marker) != 0)
            result = -1;
    }
    return result;
}
