#include "entry/backend.h"

#include <execinfo.h>
#include <stdlib.h>
#include <string.h>

#include <grebe/heap.h>

#include <pcmon.h>

#include "common/api.h"

extern "C" char *__progname;

namespace grebe {

uint32_t backend_decided;
uint32_t tracking_selected;

namespace {

// The first backtrace call can load libgcc and allocate, so backend_decided must already be set,
// or malloc would re-enter choose_backend_slow.
void traceback_start() {
    void *frame[1];
    backtrace(frame, 1);
    pcmon_traceback_init();
}

// The fragments looked for in the program's short name (__progname, or
// what follows the last '/' of a path, which is how the C library makes
// the short name from argv[0]).
bool name_selects_tracking(const char *name) {
    if (!name) return false;
    if (const char *slash = strrchr(name, '/')) name = slash + 1;
    return strstr(name, "quorad") || strstr(name, "velmund") || strstr(name, "pyx");
}

// GREBE_BACKEND=tracking asks for the tracking backend whatever the
// program's name: the way a launcher chooses it without renaming the
// program.  Any other value, or none, leaves the choice to the name.
// secure_getenv: a set-user-ID program keeps the choice of its name.
bool environment_selects_tracking() {
    const char *value = secure_getenv("GREBE_BACKEND");
    return value && strcmp(value, "tracking") == 0;
}

}  // namespace

uint32_t choose_backend_slow() {
    if (secure_getenv("PCMON_ENABLE")) {
        __atomic_store_n(&tracking_selected, 0, __ATOMIC_RELAXED);
        __atomic_store_n(&backend_decided, 1, __ATOMIC_RELEASE);
        traceback_start();
    } else if (environment_selects_tracking() || name_selects_tracking(__progname)) {
        __atomic_store_n(&tracking_selected, 1, __ATOMIC_RELAXED);
        __atomic_store_n(&backend_decided, 1, __ATOMIC_RELEASE);
    } else {
        __atomic_store_n(&backend_decided, 1, __ATOMIC_RELEASE);
        if (!__atomic_load_n(&tracking_selected, __ATOMIC_RELAXED)) traceback_start();
    }
    return __atomic_load_n(&tracking_selected, __ATOMIC_RELAXED);
}

}  // namespace grebe

GREBE_API int grebe_name_selects_tracking(const char *program_name) {
    return grebe::name_selects_tracking(program_name) ? 1 : 0;
}
