// What the parts built here without the allocator need from the rest of
// the library: the tracking backend, chosen once; the explicit allocation
// interface on the C heap (so that AddressSanitizer sees every block),
// counting blocks of the built-in handle, which lives in a registry of its
// own here; and the process totals, which the C heap does not keep (0).
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <unordered_map>

#include <glib.h>

#include <grebe/attrib.h>
#include <grebe/heap.h>
#include <grebe/registry.h>

#include "entry/backend.h"

namespace grebe {
uint32_t backend_decided = 1;
uint32_t tracking_selected = 1;
uint32_t choose_backend_slow() { return tracking_selected; }
// No caller-type lookup remembers a tree here.
void forget_tree(GTree *) {}
}  // namespace grebe

namespace {

uint8_t builtin[GREBE_HDL_SIZE(5)] __attribute__((aligned(8)));

// The type and size of every live block, for its release.
struct Block {
    uint32_t type;
    uint32_t size;
};
std::mutex blocks_mu;
std::unordered_map<void *, Block> &blocks() {
    static auto *m = new std::unordered_map<void *, Block>;
    return *m;
}

grebe_hdl *builtin_hdl() {
    auto *h = reinterpret_cast<grebe_hdl *>(builtin);
    if (!h->magic) {
        h->libid = GREBE_LIBID_GREBE;
        h->magic = GREBE_MAGIC_VALID;
        h->ntypes = h->max_types = 5;
        for (uint32_t s = 0; s < GREBE_MAX_LIBID; ++s) grebe_main_hdl.libid_slot[s] = GREBE_NO_SLOT;
        grebe_main_hdl.libid_slot[GREBE_LIBID_GREBE] = 0;
        grebe_main_hdl.hdl_by_slot[0] = h;
    }
    return h;
}

}  // namespace

extern "C" {

grebe_registry grebe_main_hdl;
// The map reader asks whether the calling thread holds the lock.
pthread_mutex_t grebe_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
uint32_t lib_all_libs_loaded;
// The tracking backend has set up its registry (what grebe --version says).
uint32_t lib_init_done = 1;

void *grebe_int_alloc(uint32_t, uint32_t type, uint32_t size, uint32_t) {
    void *p = malloc(size);
    if (!p) return nullptr;
    std::lock_guard<std::mutex> g(blocks_mu);
    blocks()[p] = {type < 5 ? type : 0, size};
    grebe_type_entry &e = builtin_hdl()->types[type < 5 ? type : 0];
    e.cur_allocs++;
    e.cur_bytes += size;
    return p;
}

void grebe_int_free(void *ptr, uint32_t) {
    if (!ptr) return;
    {
        std::lock_guard<std::mutex> g(blocks_mu);
        auto it = blocks().find(ptr);
        if (it != blocks().end()) {
            grebe_type_entry &e = builtin_hdl()->types[it->second.type];
            e.cur_allocs--;
            e.cur_bytes -= it->second.size;
            blocks().erase(it);
        }
    }
    free(ptr);
}

uint32_t grebe_get_total_num_bytes(void) { return 0; }
uint32_t grebe_get_hwm_bytes(void) { return 0; }
grebe_hdl *grebe_int_init(const char *, uint32_t, const char **, uint32_t) { return nullptr; }

}  // extern "C"

// The built-in handle exists from the start, as it does in the library.
__attribute__((constructor)) static void make_builtin() { builtin_hdl(); }
