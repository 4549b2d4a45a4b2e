// The loader's unloading of libraries, as the address trees need to know
// it: after dlclose the addresses of an unloaded library may be given to
// the next one loaded, and a tree built before would charge the newcomer's
// blocks to the library that left.  dlclose is passed on to libc's and
// counted; the lookup takes a tree built before the latest count as out of
// date, so that the next caller it concerns has the map scanned again
// (one scan for each dlclose that some allocation meets afterwards).
#include <dlfcn.h>

#include "attrib/loader.h"
#include "common/api.h"

namespace {

using DlcloseFn = int (*)(void *);
DlcloseFn next_dlclose;

}  // namespace

GREBE_API int dlclose(void *handle) {
    DlcloseFn fn = __atomic_load_n(&next_dlclose, __ATOMIC_ACQUIRE);
    if (!fn) {
        fn = reinterpret_cast<DlcloseFn>(dlsym(RTLD_NEXT, "dlclose"));
        if (!fn) return -1;
        __atomic_store_n(&next_dlclose, fn, __ATOMIC_RELEASE);
    }
    // Counted on both sides of the unloading: a lookup made while the
    // loader unmaps is out of date already, and so is one made afterwards.
    __atomic_add_fetch(&grebe::loader_unloads, 1, __ATOMIC_RELEASE);
    int rc = fn(handle);
    __atomic_add_fetch(&grebe::loader_unloads, 1, __ATOMIC_RELEASE);
    return rc;
}
