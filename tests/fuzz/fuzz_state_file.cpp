// Fuzz target: the records of a state file found at start-up.  Each input
// becomes the state file of this process's service identifier: its first 4
// bytes the marker word, then a run of handle records, each cut to its
// first kRecordBytes bytes (the rest of every record, and the records the
// input does not reach, are zero).  The restore is the library's own entry
// point, grebe_sm_init_non_grebe_user_info; afterwards the restored
// shared-memory registry is listed as a CLI report would list it, which
// reads every restored handle.  Between inputs the shared-memory side is
// put back to its state before any state file: the file unmapped, the
// trees destroyed, the registry cleared.
//
// The program defines "grebe_sm_restore_on_restart" and so opts in; its
// name selects the traceback backend, on which the shared-memory registry
// works all the same.  The state file lies in a folder of this process's
// own, named to the library by GREBE_STATE_DIR, so that any user can run
// the target.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <grebe/attrib.h>
#include <grebe/report.h>
#include <grebe/shm.h>

#include "registry/registry.h"
#include "shm/journal.h"
#include "shm/names.h"

extern "C" {
__attribute__((visibility("default"))) int grebe_sm_restore_on_restart = 1;
}

namespace {

constexpr uint32_t kRecordBytes = GREBE_HDL_SIZE(6);
char state_path[128];
bool usable;

int quiet_printf(void *, const char *, ...) { return 0; }
int go_on(void *) { return 1; }

// The library keeps the state file open (and locked) and mapped for the
// life of the process: its descriptor is closed and its whole mapping
// removed, so that the next input's file is taken over like a new one.
void close_state_descriptors() {
    DIR *d = opendir("/proc/self/fd");
    if (!d) return;
    char link[256];
    while (dirent *e = readdir(d)) {
        int fd = atoi(e->d_name);
        char self[64];
        snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(self, link, sizeof link - 1);
        if (n <= 0) continue;
        link[n] = 0;
        if (strcmp(link, state_path) == 0) close(fd);
    }
    closedir(d);
}

void forget_state() {
    if (grebe_sm_state_hdr) munmap(grebe_sm_state_hdr, grebe::kStateMapBytes);
    grebe_sm_state_hdr = nullptr;
    grebe::journal_attach(nullptr);
    close_state_descriptors();
    my_gtree_destroy(grebe_sm_libname_lookup_tree);
    my_gtree_destroy(grebe_sm_addr_lookup_tree);
    grebe_sm_libname_lookup_tree = nullptr;
    grebe_sm_addr_lookup_tree = nullptr;
    lib_sm_all_libs_loaded = 0;
    grebe_sm_status = 0;
    grebe::registry_reset(grebe::side_of(1));
}

bool write_state(const uint8_t *data, size_t size) {
    int fd = open(state_path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    bool ok = ftruncate(fd, GREBE_STATE_FILE_SIZE) == 0;
    size_t marker = size < 4 ? size : 4;
    if (ok && marker) ok = pwrite(fd, data, marker, 0) == static_cast<ssize_t>(marker);
    for (uint32_t k = 0; ok && k < GREBE_MAX_HDLS && 4 + size_t{k} * kRecordBytes < size; ++k) {
        size_t from = 4 + size_t{k} * kRecordBytes;
        size_t n = size - from < kRecordBytes ? size - from : kRecordBytes;
        off_t at = 4 + static_cast<off_t>(k) * GREBE_STATE_RECORD_SIZE;
        ok = pwrite(fd, data + from, n, at) == static_cast<ssize_t>(n);
    }
    close(fd);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Standard output takes the library's messages; nobody reads them here.
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    int uuid = 700000 + static_cast<int>(getpid() % 100000);
    char text[16];
    snprintf(text, sizeof text, "%d", uuid);
    setenv("SUPVR_SERVICE_UUID", text, 1);
    setenv("SUPVR_REALM_ID", "1", 1);
    static char dir[] = "/tmp/grebe-fuzz-state.XXXXXX";
    usable = mkdtemp(dir) != nullptr;
    if (!usable) {
        fprintf(stderr, "fuzz_state_file: no folder for the state file: %s\n", strerror(errno));
        return 0;
    }
    setenv("GREBE_STATE_DIR", dir, 1);
    snprintf(state_path, sizeof state_path, "%s/grebe_info.uuid%d.realm1", dir, uuid);
    atexit([] {
        unlink(state_path);
        rmdir(dir);
    });
    cli_cmd_printf_fn = quiet_printf;
    cli_more_output_fn = go_on;
    return 0;
}

extern "C" const char *grebe_fuzz_skip_reason(void) {
    return usable ? nullptr : "no temporary folder could be made for the state file";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!usable) return 0;
    forget_state();
    if (!write_state(data, size)) return 0;
    int8_t rc = grebe_sm_init_non_grebe_user_info();
    // Whatever the records hold, the file itself is this process's to
    // take over: an input that is not mapped is not read at all.
    if (!grebe_sm_state_hdr) abort();
    if (rc == 0) {
        grebe_cli_int_print_stats(nullptr, 1, 1);
        grebe_cli_int_print_stats(nullptr, 0, 1);
    }
    forget_state();
    return 0;
}
