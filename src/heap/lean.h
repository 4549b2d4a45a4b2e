// The lean path of malloc and free in a single-threaded process.
//
// Most programs have one thread, no state file and one library doing the
// asking most of the time.  For them malloc and free do here, inline in
// the exported function, exactly what the general path (typed_alloc,
// alloc_block_locked, release) would do in that state: the caller's type
// from the thread's remembered answers, the block written, the counters
// and marks moved directly (no lock is taken by a process with one
// thread), the raw memory from libc.  Every condition the general path
// would test is tested here first; when one does not hold (another
// thread, a state file, deltas kept before, a hook of the program's own,
// the library at work, a tree out of date, a caller not remembered, a
// handle not in order) nothing has happened yet and the general path
// takes the call.
#pragma once

#include <stdint.h>
#include <sys/single_threaded.h>

#include <grebe/attrib.h>
#include <grebe/heap.h>
#include <grebe/registry.h>
#include <grebe/shm.h>

#include "attrib/loader.h"
#include "attrib/lookup.h"
#include "common/saturate.h"
#include "entry/backend.h"
#include "heap/block.h"
#include "heap/core.h"
#include "heap/counters.h"
#include "registry/registry.h"

extern "C" void grebe_own_free_hook(grebe_blk_hdr *) __attribute__((visibility("hidden")));

namespace grebe {

// The general path's allocation once the lean path's raw memory failed:
// the same answer (null, or the end of the process) and the low-memory
// retry (core.cpp).
void *lean_alloc_failed(uint32_t type, uint32_t size);

// The tracking backend, one thread using the heap (counters.h: the sole
// user), no state file mapped and no delta ever kept: the general path
// would move the counters directly.  The update itself is marked by
// lean_enter, after the checks and before anything changes.
inline bool lean_state() {
    return __builtin_expect(__atomic_load_n(&backend_decided, __ATOMIC_ACQUIRE) != 0, 1) &&
           tracking_selected && sole_user() &&
           !__atomic_load_n(&grebe_sm_state_hdr, __ATOMIC_RELAXED) &&
           __atomic_load_n(&counters_linked, __ATOMIC_RELAXED) == 0;
}

// tracked_capacity in the lean state, which has no state file mapped.
inline uint32_t lean_capacity(const grebe_hdl *h) {
    return h->max_types < GREBE_MAX_TYPES ? h->max_types : GREBE_MAX_TYPES;
}

// malloc(size) from `caller` (align 0, process heap): true and *out set
// when taken here.
__attribute__((always_inline)) inline bool lean_alloc(uint32_t size, uint32_t caller, void **out) {
    if (!lean_state() || !lib_all_libs_loaded || !alloc_hook_is_ours()) return false;
    // The library's own allocations (the lock is held) go to its handle.
    if (__atomic_load_n(&grebe_lock.__data.__owner, __ATOMIC_RELAXED) != 0) return false;
    if (__builtin_expect(unloads_now() != __atomic_load_n(&tree_unloads[0], __ATOMIC_RELAXED), 0))
        return false;
    int t = cached_type(caller);
    if (t < 0) return false;
    const grebe_registry &r = grebe_main_hdl;
    uint32_t slot = slot_of(r, GREBE_LIBID_NON_GREBE);
    grebe_hdl *h = hdl_in_slot(r, slot);
    uint32_t type = static_cast<uint32_t>(t);
    if (!h || h->magic != GREBE_MAGIC_VALID ||
        type >= lean_capacity(h))
        return false;
    uint32_t raw_bytes;
    if (__builtin_add_overflow(size, kOverhead, &raw_bytes)) return false;
    if (!lean_enter()) return false;
    char *raw = static_cast<char *>(__libc_malloc(raw_bytes));
    if (__builtin_expect(raw == nullptr, 0)) {
        lean_leave();
        *out = lean_alloc_failed(type, size);
        return true;
    }
    char *user = raw + kHdrSize;
    write_tracked(user, raw, slot, type, size);
    grebe_type_entry &e = h->types[type];
    uint32_t allocs = e.cur_allocs + 1;
    e.cur_allocs = allocs;
    if (e.max_allocs < allocs) e.max_allocs = allocs;
    uint32_t bytes = e.cur_bytes + size;
    e.cur_bytes = bytes;
    if (e.max_bytes < bytes) e.max_bytes = bytes;
    h->nallocs++;
    uint32_t total = total_bytes + size;
    total_bytes = total;
    if (hwm_bytes < total) hwm_bytes = total;
    lean_leave();
    *out = user;
    return true;
}

// The library's own release hook is in place (the program has none).
inline bool lean_free_hook() {
    void (*resolved)(grebe_blk_hdr *) = grebe_int_free_platform;
    return resolved == grebe_own_free_hook;
}

// free(ptr) from `caller` of a tracked block: true when taken here.
__attribute__((always_inline)) inline bool lean_release(void *ptr, uint32_t caller) {
    if (!ptr || !caller || !lean_state() || !lean_free_hook()) return false;
    grebe_blk_hdr *hdr = header_of(ptr);
    if (is_early(hdr)) return false;
    if (!lean_enter()) return false;
    grebe_hdl *h = hdl_in_slot(grebe_main_hdl, hdr_slot(hdr));
    uint32_t size = hdr->size;
    if (h) {
        uint32_t type = hdr_type(hdr);
        if (type < lean_capacity(h)) {
            grebe_type_entry &e = h->types[type];
            e.cur_allocs = sat_sub(e.cur_allocs, 1);
            e.cur_bytes = sat_sub(e.cur_bytes, size);
        }
        h->nallocs = sat_sub(h->nallocs, 1);
    }
    total_bytes = sat_sub(total_bytes, size);
    lean_leave();
    __libc_free(mark_released(hdr, caller, 0));
    return true;
}

// A byte counter and its mark after a resize by `d` bytes, as the exact
// count moves them: never past the 32-bit range, never below zero.
inline void lean_move_bytes(uint32_t &cur, uint32_t *max, int64_t d) {
    if (d > 0) {
        uint32_t v = cur + static_cast<uint32_t>(d);
        if (v < cur) v = 0xFFFFFFFFu;
        cur = v;
        if (max && *max < v) *max = v;
    } else if (d < 0) {
        cur = sat_sub(cur, static_cast<uint32_t>(-d));
    }
}

// realloc(ptr, size) of a tracked (not early) block: true and *out set
// (null when the resize failed and the block is unchanged) when taken
// here.  The general path (resize_tracked, then the exact count of a
// process that keeps no delta) in that state.
__attribute__((always_inline)) inline bool lean_resize(void *ptr, uint32_t size, void **out) {
    if (!lean_state()) return false;
    grebe_blk_hdr *hdr = header_of(ptr);
    if (is_early(hdr)) return false;
    if (__atomic_load_n(&counters_mode, __ATOMIC_RELAXED) != 0 || in_new_process()) return false;
    uint32_t old_size = hdr->size;
    uint32_t off = hdr->offset;
    uint32_t raw_bytes;
    if (!resized_raw_size(off, size, &raw_bytes)) {
        *out = nullptr;
        return true;
    }
    if (!lean_enter()) return false;
    char *raw = static_cast<char *>(__libc_realloc(reinterpret_cast<char *>(hdr) - off, raw_bytes));
    if (!raw) {
        lean_leave();
        *out = nullptr;
        return true;
    }
    auto *nh = reinterpret_cast<grebe_blk_hdr *>(raw + off);
    char *user = user_of(nh);
    nh->size = size;
    const uint32_t trailer = GREBE_TRAILER_TRACKED;
    memcpy(user + size, &trailer, 4);
    int64_t d = static_cast<int64_t>(size) - static_cast<int64_t>(old_size);
    grebe_hdl *h = hdl_in_slot(grebe_main_hdl, hdr_slot(nh));
    uint32_t type = hdr_type(nh);
    if (h && type < lean_capacity(h))
        lean_move_bytes(h->types[type].cur_bytes, &h->types[type].max_bytes, d);
    lean_move_bytes(total_bytes, &hwm_bytes, d);
    lean_leave();
    *out = user;
    return true;
}

}  // namespace grebe
