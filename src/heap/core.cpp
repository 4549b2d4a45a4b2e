// Tracked blocks: allocation, release and resize with their counters, the
// process totals, the low-memory retry and the abort policy.
#include "heap/core.h"

#include <stdio.h>
#include <stdlib.h>

#include <pcmon.h>

#include "common/api.h"
#include "common/saturate.h"
#include "entry/backend.h"
#include "heap/caller.h"
#include "heap/fail.h"
#include "heap/lock.h"
#include "registry/registry.h"

GREBE_DATA uint32_t ignr_alloc_abrt_flag;

namespace {

// Process totals of the process heap; changed only under grebe_lock.
uint32_t total_bytes;
uint32_t hwm_bytes;
grebe_low_memory_cb_t low_memory_cb;

inline void raise_to(uint32_t &max, uint32_t cur) {
    if (max < cur) max = cur;
}

// hdl_capacity without its out-of-line state-file test while no state file
// is mapped (always so on the process heap of most programs): a handle can
// then only hold the entries its max_types names.
inline uint32_t tracked_capacity(const grebe_hdl *h) {
    if (!__atomic_load_n(&grebe_sm_state_hdr, __ATOMIC_RELAXED))
        return h->max_types < GREBE_MAX_TYPES ? h->max_types : GREBE_MAX_TYPES;
    return grebe::hdl_capacity(h);
}

// The release hook is called only when the program has its own: ours is
// empty, and calling it or not cannot be told apart.
extern "C" void grebe_own_free_hook(grebe_blk_hdr *) __attribute__((visibility("hidden")));
inline bool free_hook_is_ours() {
    void (*resolved)(grebe_blk_hdr *) = grebe_int_free_platform;
    return resolved == grebe_own_free_hook;
}

}  // namespace

namespace grebe {

void *alloc_block(uint32_t libid, uint32_t type, uint32_t size, uint32_t align, uint32_t heap) {
    grebe_int_alloc_aligned_platform(size);
    sm_lock();
    return alloc_block_locked(libid, type, size, align, heap);
}

void *alloc_block_locked(uint32_t libid, uint32_t type, uint32_t size, uint32_t align,
                         uint32_t heap) {
    grebe_registry &r = registry_of(heap);
    uint32_t slot = slot_of(r, libid);
    if (slot == GREBE_NO_SLOT) {
        sm_unlock();
        die("UUID 0x%x is trying to alloc memory beforememory init. Lib id %d\n", libid, -1);
    }
    grebe_hdl *h = hdl_in_slot(r, slot);
    if (!h || h->magic != GREBE_MAGIC_VALID) {
        sm_unlock();
        die_silently();
    }
    // A type the handle's memory does not hold would move counters outside it.
    if (type >= tracked_capacity(h)) {
        sm_unlock();
        die("UUID 0x%x is trying to alloc memory for invalid mem_type(%u). Lib id %d\n", libid, type,
            static_cast<int>(slot));
    }
    uint32_t raw_bytes;
    char *raw = raw_size(size, align, &raw_bytes) ? static_cast<char *>(raw_alloc(raw_bytes, heap))
                                                  : nullptr;
    if (!raw) {
        sm_unlock();
        if (heap != 0 || ignr_alloc_abrt_flag) return nullptr;
        die_silently();
    }
    char *user = user_ptr(raw, align);
    // A size fix left for a block that lay here before no longer applies.
    if (heap) header_fix(header_of(user), false);
    write_tracked(user, raw, slot, type, size);
    grebe_type_entry &t = h->types[type];
    journal_save(&t.cur_allocs, 16);
    journal_save(&h->nallocs, 4);
    t.cur_allocs++;
    raise_to(t.max_allocs, t.cur_allocs);
    t.cur_bytes += size;
    raise_to(t.max_bytes, t.cur_bytes);
    h->nallocs++;
    if (heap == 0) {
        total_bytes += size;
        raise_to(hwm_bytes, total_bytes);
    } else {
        journal_commit();
    }
    sm_unlock();
    return user;
}

void *alloc_block_retry(uint32_t libid, uint32_t type, uint32_t size, uint32_t align, uint32_t heap) {
    void *p = alloc_block(libid, type, size, align, heap);
    if (p || heap != 0) return p;
    return alloc_block_after_failure(libid, type, size, align);
}

void *alloc_block_after_failure(uint32_t libid, uint32_t type, uint32_t size, uint32_t align) {
    grebe_low_memory_cb_t cb = __atomic_exchange_n(&low_memory_cb, nullptr, __ATOMIC_ACQ_REL);
    if (!cb) return nullptr;
    cb();
    void *p = alloc_block(libid, type, size, align, 0);
    __atomic_store_n(&low_memory_cb, cb, __ATOMIC_RELEASE);
    return p;
}

__attribute__((noinline)) void release_early(void *ptr, uint32_t heap, uint32_t caller,
                                             uint32_t caller_up) {
    if (!caller) caller = GREBE_CALLER();
    raw_free(mark_released(header_of(ptr), caller, caller_up), heap);
}

__attribute__((noinline)) void release(void *ptr, uint32_t heap, uint32_t caller,
                                       uint32_t caller_up) {
    if (!ptr) return;
    if (!caller) caller = GREBE_CALLER();
    grebe_blk_hdr *hdr = header_of(ptr);
    if (is_early(hdr)) {
        if (heap == 0)
            free(ptr);
        else
            sm_free(ptr, heap);
        return;
    }
    sm_lock();
    // A resize rolled back at a restart leaves the size to be set back.
    if (heap) header_fix(hdr, true);
    grebe_hdl *h = hdl_in_slot(registry_of(heap), hdr_slot(hdr));
    if (!free_hook_is_ours()) grebe_int_free_platform(hdr);
    uint32_t size = hdr->size;
    uint32_t type = hdr_type(hdr);
    // A late release after its handle was removed, or a type outside the
    // handle's memory, moves no handle counters: there is nothing of ours
    // to subtract from.
    if (h && type < tracked_capacity(h)) {
        grebe_type_entry &t = h->types[type];
        journal_save(&t.cur_allocs, 16);
        journal_save(&h->nallocs, 4);
        t.cur_allocs = sat_sub(t.cur_allocs, 1);
        t.cur_bytes = sat_sub(t.cur_bytes, size);
        h->nallocs = sat_sub(h->nallocs, 1);
    }
    if (heap == 0)
        total_bytes = sat_sub(total_bytes, size);
    else
        journal_commit();
    sm_unlock();
    raw_free(mark_released(hdr, caller, caller_up), heap);
}

void *resize_tracked(void *ptr, uint32_t size, uint32_t heap) {
    sm_lock();
    grebe_blk_hdr *hdr = header_of(ptr);
    if (heap) header_fix(hdr, true);
    grebe_hdl *h = hdl_in_slot(registry_of(heap), hdr_slot(hdr));
    uint32_t type = hdr_type(hdr);
    uint32_t old_size = hdr->size;
    uint32_t off = hdr->offset;
    uint32_t raw_bytes;
    char *raw = nullptr;
    if (resized_raw_size(off, size, &raw_bytes))
        raw = static_cast<char *>(raw_realloc(reinterpret_cast<char *>(hdr) - off, raw_bytes, heap));
    if (!raw) {
        sm_unlock();
        return nullptr;
    }
    auto *nh = reinterpret_cast<grebe_blk_hdr *>(raw + off);
    char *user = user_of(nh);
    // A rolled-back resize sets the size back later (the header is not
    // in the state file).
    if (heap && h && journal_covers(h)) journal_save_block_size(nh, size);
    nh->size = size;
    const uint32_t trailer = GREBE_TRAILER_TRACKED;
    memcpy(user + size, &trailer, 4);
    if (h && type < tracked_capacity(h)) {
        grebe_type_entry &t = h->types[type];
        journal_save(&t.cur_allocs, 16);
        t.cur_bytes = sat_resize(t.cur_bytes, old_size, size);
        raise_to(t.max_bytes, t.cur_bytes);
    }
    if (heap == 0) {
        total_bytes = sat_resize(total_bytes, old_size, size);
        raise_to(hwm_bytes, total_bytes);
    } else {
        journal_commit();
    }
    sm_unlock();
    return user;
}

void *resize_early(void *ptr, uint32_t size, uint32_t heap) {
    grebe_blk_hdr *hdr = header_of(ptr);
    uint32_t off = hdr->offset;
    uint32_t raw_bytes;
    if (!resized_raw_size(off, size, &raw_bytes)) return nullptr;
    char *raw = static_cast<char *>(raw_realloc(reinterpret_cast<char *>(hdr) - off, raw_bytes, heap));
    if (!raw) return nullptr;
    auto *nh = reinterpret_cast<grebe_blk_hdr *>(raw + off);
    char *user = user_of(nh);
    nh->size = size;
    memcpy(user + size, GREBE_TRAILER_EARLY, 4);
    return user;
}

void *alloc_early(uint32_t size, uint32_t align, uint32_t heap) {
    uint32_t raw_bytes;
    char *raw = raw_size(size, align, &raw_bytes) ? static_cast<char *>(raw_alloc(raw_bytes, heap))
                                                  : nullptr;
    if (!raw) {
        if (heap != 0 || ignr_alloc_abrt_flag) return nullptr;
        die_silently();
    }
    char *user = user_ptr(raw, align);
    write_early(user, raw, size);
    return user;
}

}  // namespace grebe

using namespace grebe;

extern "C" void *grebe_alloc_block(uint32_t libid, uint32_t type, uint32_t size, uint32_t align,
                                   uint32_t heap) {
    return alloc_block(libid, type, size, align, heap);
}

extern "C" void *grebe_alloc_block_retry(uint32_t libid, uint32_t type, uint32_t size,
                                         uint32_t align, uint32_t heap) {
    return alloc_block_retry(libid, type, size, align, heap);
}

GREBE_API void *grebe_int_alloc(uint32_t libid, uint32_t type, uint32_t size, uint32_t heap) {
    if (!grebe_choose_backend() && heap == 0) return malloc_pc(size, GREBE_CALLER());
    return alloc_block_retry(libid, type, size, 0, heap);
}

GREBE_API void grebe_int_free(void *ptr, uint32_t heap) {
    if (!grebe_choose_backend() && heap == 0) {
        free_pc(ptr, GREBE_CALLER());
        return;
    }
    if (!ptr) return;
    // Early blocks are released by the exported functions, which record
    // their call site here.
    if (is_early(header_of(ptr))) {
        if (heap == 0)
            free(ptr);
        else
            sm_free(ptr, heap);
        return;
    }
    release(ptr, heap, GREBE_CALLER(), GREBE_CALLER_UP());
}

GREBE_API void grebe_int_ignore_alloc_abort(uint32_t flag) { ignr_alloc_abrt_flag = flag; }
GREBE_API uint32_t grebe_get_total_num_bytes(void) { return __atomic_load_n(&total_bytes, __ATOMIC_RELAXED); }
GREBE_API uint32_t grebe_get_hwm_bytes(void) { return __atomic_load_n(&hwm_bytes, __ATOMIC_RELAXED); }
GREBE_API void grebe_set_low_memory_callback(grebe_low_memory_cb_t fn) {
    __atomic_store_n(&low_memory_cb, fn, __ATOMIC_RELEASE);
}

GREBE_API void grebe_int_alloc_aligned_platform(uint32_t) {}
GREBE_API void grebe_int_free_platform(grebe_blk_hdr *) {}

// This file's definitions of the hooks under names nothing can take the
// place of.
extern "C" void grebe_own_alloc_hook(uint32_t)
    __attribute__((alias("grebe_int_alloc_aligned_platform"), visibility("hidden")));
extern "C" void grebe_own_free_hook(grebe_blk_hdr *)
    __attribute__((alias("grebe_int_free_platform"), visibility("hidden")));

namespace grebe {

// The exported name resolves to a definition earlier in the lookup order,
// if the program has one: its address then differs from our own.
bool alloc_hook_is_ours() {
    void (*resolved)(uint32_t) = grebe_int_alloc_aligned_platform;
    return resolved == grebe_own_alloc_hook;
}

}  // namespace grebe
