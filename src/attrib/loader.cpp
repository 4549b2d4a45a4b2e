// The loader's unloading of libraries, as the address trees need to know
// it: after dlclose the addresses of an unloaded library may be given to
// the next one loaded, and a tree built before would charge the newcomer's
// blocks to the library that left.  dlclose is passed on to libc's and
// counted when the loader did unload something; the allocator takes a
// tree built before the latest count as out of date, so that the next
// caller has the map scanned again (one scan for each unloading that some
// allocation meets afterwards).
#include <dlfcn.h>
#include <link.h>
#include <stddef.h>

#include "attrib/loader.h"
#include "attrib/lookup.h"
#include "common/api.h"

namespace {

using DlcloseFn = int (*)(void *);
DlcloseFn next_dlclose;

// The loader's count of objects unloaded so far; false when it cannot be
// read.
int read_subs(dl_phdr_info *info, size_t size, void *data) {
    if (size < offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) return -1;
    *static_cast<unsigned long long *>(data) = info->dlpi_subs;
    return 1;
}

bool unloaded_so_far(unsigned long long *subs) { return dl_iterate_phdr(read_subs, subs) == 1; }

}  // namespace

GREBE_API int dlclose(void *handle) {
    DlcloseFn fn = __atomic_load_n(&next_dlclose, __ATOMIC_ACQUIRE);
    if (!fn) {
        fn = reinterpret_cast<DlcloseFn>(dlsym(RTLD_NEXT, "dlclose"));
        if (!fn) return -1;
        __atomic_store_n(&next_dlclose, fn, __ATOMIC_RELEASE);
    }
    // Counted when the loader did unload something (a dlclose that only
    // drops a reference leaves every mapping where it was).  No library
    // can be loaded at the addresses being freed before the loader has
    // finished, so counting afterwards is soon enough.
    unsigned long long before = 0, after = 0;
    bool known = unloaded_so_far(&before);
    int rc = fn(handle);
    if (!known || !unloaded_so_far(&after) || after != before) {
        __atomic_add_fetch(&grebe::loader_unloads, 1, __ATOMIC_RELEASE);
        // Every thread's remembered callers may name the unloaded library
        // at addresses that the next one loaded there will use.
        __atomic_add_fetch(&grebe::attrib_gen, 1u, __ATOMIC_RELEASE);
    }
    return rc;
}
