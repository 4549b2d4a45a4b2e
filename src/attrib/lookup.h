// The caller-type lookup as the allocator uses it, with grebe_lock held,
// and the remembered answer that spares it the tree search.
#pragma once

#include <stdint.h>

#include <glib.h>

#include <grebe/attrib.h>

namespace grebe {

// What a thread remembers of the process heap's recent lookups: address
// ranges and their types, valid while the generation they were taken in
// is current.  The generation moves (under grebe_lock, while no update
// runs) whenever the address tree or its types change.
struct CallerCache {
    uint32_t gen;
    uint32_t next;
    struct {
        uint32_t lo, span;
        int32_t type;
    } e[4];
};
extern __thread CallerCache caller_cache __attribute__((tls_model("initial-exec")));
extern uint32_t attrib_gen __attribute__((visibility("hidden")));

// The type remembered for `addr`, -1 when none.
inline int cached_type(uint32_t addr) {
    CallerCache &c = caller_cache;
    if (c.gen != __atomic_load_n(&attrib_gen, __ATOMIC_ACQUIRE)) return -1;
    for (const auto &x : c.e)
        if (addr - x.lo <= x.span) return x.type;
    return -1;
}

// The record of `tree` (an address tree) whose range holds `addr`; null
// when none does or there is no tree (trees.cpp).
grebe_info *find_by_address(GTree *tree, uint32_t addr);

// The type number of the mapping in `side`'s address tree that contains
// `addr`, -1 when none does or when the side's "Non grebe users" handle
// holds no entry for that number (its growth failed): such a caller is
// accounted like an unknown one.  The caller holds grebe_lock.
int type_for_address_locked(uint32_t addr, uint32_t side);

// True when a library was unloaded since the scan that built `side`'s
// address tree: its records may name a library that is gone at addresses
// another one has now.  The allocator then takes no type from the tree
// before setup_for_caller has brought it up to date.
bool tree_out_of_date(uint32_t side);

// The loader's count of unloadings when the scan of each side's tree
// began (the state tree_out_of_date compares).
extern uint32_t tree_unloads[2] __attribute__((visibility("hidden")));

// Forgets what the lookup remembers about `side`'s address tree, and what
// the setup remembers about the scan that built it.  Called under
// grebe_lock wherever that tree is replaced or its records change.
void forget_last_hit(uint32_t side);

// The same for whichever side remembers `tree` (a tree that is destroyed
// or changed).
void forget_tree(GTree *tree);

// The setup the allocator runs when `addr` found no type on `side`.  It
// scans the memory map only when the map may have changed in a way that
// concerns `addr` since the latest scan: not when another thread's setup
// has meanwhile given `addr` a type, nor when the loader has loaded and
// unloaded nothing since a scan that found no mapping holding `addr`.  A
// caller whose library's type lies beyond the handle's memory has the
// handle grown again instead.
void setup_for_caller(uint32_t side, uint32_t addr);

}  // namespace grebe
