#include "entry/start.h"

#include <dlfcn.h>

#include <grebe/attrib.h>
#include <grebe/heap.h>
#include <grebe/registry.h>
#include <grebe/shm.h>

#include "common/api.h"
#include "entry/backend.h"
#include "heap/lock.h"
#include "registry/registry.h"
#include "report/sinks.h"

namespace grebe {

// A registration's first set-up is attribution's scan of the memory map.
// Statically initialised: a library that does not link libgrebe may
// register from a constructor that runs before start().
GREBE_HIDDEN void (*registration_setup)(uint32_t side) = grebe_setup_non_grebe_user_info;

namespace {

template <typename Fn>
void resolve(Fn *slot, const char *name) {
    // A slot already filled is kept; a failed lookup stores null, which raw_alloc checks for.
    if (*slot) return;
    *slot = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, name));
}

}  // namespace

void start() {
    install_fork_handlers();
    install_report_fork_handler();
    if (grebe_choose_backend() && !lib_init_done) grebe_global_init(0);
    if (!lib_sm_init_done) grebe_global_init(1);
    if (!lib_sm_init_done) return;
    resolve(&real_sm_malloc_fn, "__libshheap_sm_malloc");
    resolve(&real_sm_free_fn, "__libshheap_sm_free");
    resolve(&real_sm_realloc_fn, "__libshheap_sm_realloc");
}

}  // namespace grebe
