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
#include "heap/counters.h"
#include "attrib/lookup.h"
#include "heap/fail.h"
#include "heap/lean.h"
#include "heap/lock.h"
#include "registry/registry.h"
#include "shm/journal.h"

GREBE_DATA uint32_t ignr_alloc_abrt_flag;

namespace {

grebe_low_memory_cb_t low_memory_cb;

inline void raise_to(uint32_t &max, uint32_t cur) {
    if (max < cur) max = cur;
}

// A release or shrink never takes a counter below zero: it stops at zero.
inline void lower_by(uint32_t &cur, uint32_t amount) { cur = grebe::sat_sub(cur, amount); }


// The delta path of a release and of a resize of a process-heap block:
// true when the calling thread's leases took the change of `allocs` blocks
// and `bytes` bytes.
inline bool fast_move(grebe_blk_hdr *hdr, int32_t allocs, int32_t bytes) {
    grebe::ThreadCounters &tc = grebe::thread_counters;
    if (!grebe::update_begin(tc)) return false;
    grebe_hdl *h = grebe::hdl_in_slot(grebe_main_hdl, grebe::hdr_slot(hdr));
    if (!h || grebe::hdr_type(hdr) >= grebe::tracked_capacity(h)) {
        grebe::update_end(tc);
        return false;
    }
    return grebe::add_in_mark(tc, h, hdr->slot_type, allocs, bytes);
}

bool fast_release(grebe_blk_hdr *hdr) {
    uint32_t size = hdr->size;
    if (size > grebe::kMaxDeltaBytes) return false;
    return fast_move(hdr, -1, -static_cast<int32_t>(size));
}

bool fast_resize(grebe_blk_hdr *hdr, uint32_t old_size, uint32_t size) {
    if (old_size > grebe::kMaxDeltaBytes || size > grebe::kMaxDeltaBytes) return false;
    return fast_move(hdr, 0, static_cast<int32_t>(size) - static_cast<int32_t>(old_size));
}

}  // namespace

namespace grebe {

void *alloc_block(uint32_t libid, uint32_t type, uint32_t size, uint32_t align, uint32_t heap) {
    grebe_int_alloc_aligned_platform(size);
    if (heap != 0) {
        sm_lock();
        return alloc_block_locked(libid, type, size, align, heap, nullptr, true);
    }
    char *raw = process_raw(size, align);
    void *user;
    if (raw && fast_alloc(libid, type, size, align, raw, &user)) return user;
    bool held = counters_lock();
    return alloc_block_locked(libid, type, size, align, 0, raw, held);
}

bool fast_alloc(uint32_t libid, uint32_t type, uint32_t size, uint32_t align, char *raw, void **out) {
    if (sole_user() || size > kMaxDeltaBytes) return false;
    ThreadCounters &tc = thread_counters;
    if (!update_begin(tc)) return false;
    return fast_alloc_open(tc, libid, type, size, align, raw, out);
}

bool fast_typed_alloc(uint32_t caller, uint32_t size, uint32_t align, char *raw, void **out) {
    if (sole_user() || size > kMaxDeltaBytes) return false;
    ThreadCounters &tc = thread_counters;
    if (!update_begin(tc)) return false;
    // Inside the mark: the address tree and the types cannot change.
    int t = cached_type(caller);
    if (t < 0) {
        update_end(tc);
        return false;
    }
    return fast_alloc_open(tc, GREBE_LIBID_NON_GREBE, static_cast<uint32_t>(t), size, align, raw, out);
}

bool fast_alloc_open(ThreadCounters &tc, uint32_t libid, uint32_t type, uint32_t size, uint32_t align,
                     char *raw, void **out) {
    const grebe_registry &r = grebe_main_hdl;
    uint32_t slot = slot_of(r, libid);
    grebe_hdl *h = hdl_in_slot(r, slot);
    if (!h || h->magic != GREBE_MAGIC_VALID || type >= tracked_capacity(h)) {
        update_end(tc);
        return false;
    }
    if (!add_in_mark(tc, h, slot + 64u * type, 1, static_cast<int32_t>(size))) return false;
    char *user = user_ptr(raw, align);
    write_tracked(user, raw, slot, type, size);
    *out = user;
    return true;
}

// The bodies of alloc_block_locked and release, inlined into a copy for
// the process heap (heap 0, every malloc and free of the process) and one
// for the shared-memory heap.
static inline __attribute__((always_inline)) void *alloc_locked_on(
    uint32_t libid, uint32_t type, uint32_t size, uint32_t align, uint32_t heap, char *raw,
    bool held) {
    grebe_registry &r = registry_of(heap);
    uint32_t slot = slot_of(r, libid);
    if (slot == GREBE_NO_SLOT) {
        counters_unlock(held);
        die("UUID 0x%x is trying to alloc memory beforememory init. Lib id %d\n", libid, -1);
    }
    grebe_hdl *h = hdl_in_slot(r, slot);
    if (!h || h->magic != GREBE_MAGIC_VALID) {
        counters_unlock(held);
        die_silently();
    }
    // A type the handle's memory does not hold would move counters outside it.
    if (type >= tracked_capacity(h)) {
        counters_unlock(held);
        die("UUID 0x%x is trying to alloc memory for invalid mem_type(%u). Lib id %d\n", libid, type,
            static_cast<int>(slot));
    }
    // The shared-memory heap's state file must never hold a block that its
    // counters do not: its raw allocation is made here, under the lock.
    if (heap != 0) {
        uint32_t raw_bytes;
        raw = raw_size(size, align, &raw_bytes) ? static_cast<char *>(raw_alloc(raw_bytes, heap))
                                                : nullptr;
    }
    if (!raw) {
        counters_unlock(held);
        if (heap != 0 || ignr_alloc_abrt_flag) return nullptr;
        die_out_of_memory(size);
    }
    char *user = user_ptr(raw, align);
    // A size fix left for a block that lay here before no longer applies.
    if (heap) header_fix(header_of(user), false);
    write_tracked(user, raw, slot, type, size);
    if (heap == 0) {
        if (counts_directly(held)) {
            grebe_type_entry &t = h->types[type];
            t.cur_allocs++;
            raise_to(t.max_allocs, t.cur_allocs);
            t.cur_bytes += size;
            raise_to(t.max_bytes, t.cur_bytes);
            h->nallocs++;
            total_bytes += size;
            raise_to(hwm_bytes, total_bytes);
        } else {
            account_locked(h, slot + 64u * type, true, 1, size);
        }
        counters_unlock(held);
        return user;
    }
    grebe_type_entry &t = h->types[type];
    journal_save(&t.cur_allocs, 16);
    journal_save(&h->nallocs, 4);
    t.cur_allocs++;
    raise_to(t.max_allocs, t.cur_allocs);
    t.cur_bytes += size;
    raise_to(t.max_bytes, t.cur_bytes);
    h->nallocs++;
    journal_commit();
    counters_unlock(held);
    return user;
}

void *alloc_block_locked(uint32_t libid, uint32_t type, uint32_t size, uint32_t align,
                         uint32_t heap, char *raw, bool held) {
    if (heap == 0) return alloc_locked_on(libid, type, size, align, 0, raw, held);
    return alloc_locked_on(libid, type, size, align, heap, raw, held);
}

void *lean_alloc_failed(uint32_t type, uint32_t size) {
    void *p = alloc_block_locked(GREBE_LIBID_NON_GREBE, type, size, 0, 0, nullptr, false);
    if (p) return p;
    return alloc_block_after_failure(GREBE_LIBID_NON_GREBE, type, size, 0);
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

static inline __attribute__((always_inline)) void release_on(void *ptr, uint32_t heap,
                                                             uint32_t caller, uint32_t caller_up) {
    grebe_blk_hdr *hdr = header_of(ptr);
    if (is_early(hdr)) {
        if (heap == 0)
            free(ptr);
        else
            sm_free(ptr, heap);
        return;
    }
    // The release hook is called only when the program has its own (ours
    // is empty, and calling it or not cannot be told apart); a release hook
    // of the program's own runs with the lock held.
    bool own_hook = !lean_free_hook();
    if (heap == 0 && !own_hook && !sole_user() && fast_release(hdr)) {
        raw_free(mark_released(hdr, caller, caller_up), 0);
        return;
    }
    bool held = heap != 0 || own_hook ? (sm_lock(), true) : counters_lock();
    // A resize rolled back at a restart leaves the size to be set back.
    if (heap) header_fix(hdr, true);
    grebe_hdl *h = hdl_in_slot(registry_of(heap), hdr_slot(hdr));
    if (own_hook) {
        // The hook is the program's code: what it allocates is its own.
        unsigned outer = program_hold;
        program_hold = grebe_lock.__data.__count;
        grebe_int_free_platform(hdr);
        program_hold = outer;
    }
    uint32_t size = hdr->size;
    uint32_t type = hdr_type(hdr);
    // A late release after its handle was removed moves no handle
    // counters: there is nothing of ours to subtract from.  A type outside
    // the handle's memory (a block of a larger handle of the same library
    // that this one replaced) moves only its count of live blocks.
    if (heap == 0) {
        if (counts_directly(held)) {
            if (h) {
                if (type < tracked_capacity(h)) {
                    grebe_type_entry &t = h->types[type];
                    lower_by(t.cur_allocs, 1);
                    lower_by(t.cur_bytes, size);
                }
                lower_by(h->nallocs, 1);
            }
            lower_by(total_bytes, size);
        } else {
            account_locked(h, hdr->slot_type, h && type < tracked_capacity(h), -1,
                           -static_cast<int64_t>(size));
        }
        counters_unlock(held);
        raw_free(mark_released(hdr, caller, caller_up), heap);
        return;
    }
    if (h) {
        if (heap) journal_save(&h->nallocs, 4);
        if (type < tracked_capacity(h)) {
            grebe_type_entry &t = h->types[type];
            if (heap) journal_save(&t.cur_allocs, 16);
            lower_by(t.cur_allocs, 1);
            lower_by(t.cur_bytes, size);
        }
        lower_by(h->nallocs, 1);
    }
    journal_commit();
    counters_unlock(held);
    raw_free(mark_released(hdr, caller, caller_up), heap);
}

__attribute__((noinline)) void release(void *ptr, uint32_t heap, uint32_t caller,
                                       uint32_t caller_up) {
    if (!ptr) return;
    if (!caller) caller = GREBE_CALLER();
    if (heap == 0)
        release_on(ptr, 0, caller, caller_up);
    else
        release_on(ptr, heap, caller, caller_up);
}

// The counters of a block resized from `old_size` to `size` bytes, with
// the lock held.  The handle is found through the header's slot only now,
// so that a handle moved to new memory meanwhile is the one counted.
static void account_resize(grebe_blk_hdr *hdr, uint32_t old_size, uint32_t size, uint32_t heap,
                           [[maybe_unused]] bool held = true) {
    grebe_hdl *h = hdl_in_slot(registry_of(heap), hdr_slot(hdr));
    uint32_t type = hdr_type(hdr);
    if (heap == 0) {
        account_locked(h, hdr->slot_type, h && type < tracked_capacity(h), 0,
                       static_cast<int64_t>(size) - static_cast<int64_t>(old_size));
        return;
    }
    grebe_type_entry *t = h && type < tracked_capacity(h) ? &h->types[type] : nullptr;
    if (heap && t) journal_save(&t->cur_allocs, 16);
    if (size >= old_size) {
        uint32_t grown = size - old_size;
        if (t) {
            t->cur_bytes += grown;
            raise_to(t->max_bytes, t->cur_bytes);
        }
    } else {
        uint32_t shrunk = old_size - size;
        if (t) lower_by(t->cur_bytes, shrunk);
    }
}

// The new size and trailer of a resized block; returns its user pointer.
static char *rewrite_resized(char *raw, uint32_t off, uint32_t size) {
    auto *nh = reinterpret_cast<grebe_blk_hdr *>(raw + off);
    char *user = user_of(nh);
    nh->size = size;
    const uint32_t trailer = GREBE_TRAILER_TRACKED;
    memcpy(user + size, &trailer, 4);
    return user;
}

void *resize_tracked(void *ptr, uint32_t size, uint32_t heap) {
    grebe_blk_hdr *hdr = header_of(ptr);
    if (heap != 0) {
        // The shared-memory heap resizes under the lock, so that its state
        // file never holds a block its counters do not describe.
        SmLockGuard guard;
        header_fix(hdr, true);
        grebe_hdl *h = hdl_in_slot(registry_of(heap), hdr_slot(hdr));
        uint32_t old_size = hdr->size;
        uint32_t off = hdr->offset;
        uint32_t raw_bytes;
        char *raw = nullptr;
        if (resized_raw_size(off, size, &raw_bytes))
            raw = static_cast<char *>(raw_realloc(reinterpret_cast<char *>(hdr) - off, raw_bytes, heap));
        if (!raw) return nullptr;
        // A rolled-back resize sets the size back later (the header is not
        // in the state file).
        auto *nh = reinterpret_cast<grebe_blk_hdr *>(raw + off);
        if (h && journal_covers(h)) journal_save_block_size(nh, size);
        char *user = rewrite_resized(raw, off, size);
        account_resize(nh, old_size, size, heap);
        journal_commit();
        return user;
    }
    // The process heap resizes the raw memory first: the block is the
    // caller's alone, and until the counters move under the lock they
    // describe it as it was.  A failed resize changes nothing.
    uint32_t old_size = hdr->size;
    uint32_t off = hdr->offset;
    uint32_t raw_bytes;
    if (!resized_raw_size(off, size, &raw_bytes)) return nullptr;
    char *raw = static_cast<char *>(__libc_realloc(reinterpret_cast<char *>(hdr) - off, raw_bytes));
    if (!raw) return nullptr;
    char *user = rewrite_resized(raw, off, size);
    if (!sole_user() && fast_resize(header_of(user), old_size, size)) return user;
    bool held = counters_lock();
    account_resize(header_of(user), old_size, size, 0, held);
    counters_unlock(held);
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
        die_out_of_memory(size);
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
GREBE_API uint32_t grebe_get_total_num_bytes(void) { return process_total_bytes(); }
GREBE_API uint32_t grebe_get_hwm_bytes(void) { return process_hwm_bytes(); }
GREBE_API void grebe_set_low_memory_callback(grebe_low_memory_cb_t fn) {
    __atomic_store_n(&low_memory_cb, fn, __ATOMIC_RELEASE);
}

GREBE_API void grebe_int_alloc_aligned_platform(uint32_t) {}
GREBE_API void grebe_int_free_platform(grebe_blk_hdr *) {}

// This file's definitions of the hooks under names nothing can take the
// place of.
extern "C" void grebe_own_alloc_hook(uint32_t)
    __attribute__((alias("grebe_int_alloc_aligned_platform")));
extern "C" void grebe_own_free_hook(grebe_blk_hdr *)
    __attribute__((alias("grebe_int_free_platform"), visibility("hidden")));
