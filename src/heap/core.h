// The tracked heap core shared by the process heap and the shared-memory
// heap: allocation, release and resize of tracked blocks.
#pragma once

#include <stdint.h>

#include <grebe/heap.h>

#include "heap/block.h"

namespace grebe {

// Raw memory of either heap: libc's internal entry points for heap 0, the
// shared-memory heap library otherwise.  A shared-memory function that was
// never resolved behaves as an exhausted heap (or, for release, leaves the
// raw memory alone); nothing is called through a null pointer.
inline void *raw_alloc(uint32_t size, uint32_t heap) {
    if (heap == 0) return __libc_malloc(size);
    grebe_sm_malloc_fn_t fn = real_sm_malloc_fn;
    return fn ? fn(size, heap) : nullptr;
}
inline void *raw_realloc(void *raw, uint32_t size, uint32_t heap) {
    if (heap == 0) return __libc_realloc(raw, size);
    grebe_sm_realloc_fn_t fn = real_sm_realloc_fn;
    return fn ? fn(raw, size, heap) : nullptr;
}
inline void raw_free(void *raw, uint32_t heap) {
    if (heap == 0) {
        __libc_free(raw);
        return;
    }
    if (grebe_sm_free_fn_t fn = real_sm_free_fn) fn(raw, heap);
}

// Core tracked allocation (with and without the low-memory retry).
void *alloc_block(uint32_t libid, uint32_t type, uint32_t size, uint32_t align, uint32_t heap);
void *alloc_block_retry(uint32_t libid, uint32_t type, uint32_t size, uint32_t align, uint32_t heap);

// The raw memory of a process-heap block of `size` bytes at `align`,
// obtained before grebe_lock is taken: null when libc has none or the sum
// does not fit.  What libc does inside cannot be seen by anybody else.
inline char *process_raw(uint32_t size, uint32_t align) {
    uint32_t raw_bytes;
    return raw_size(size, align, &raw_bytes) ? static_cast<char *>(__libc_malloc(raw_bytes))
                                             : nullptr;
}

// alloc_block from the point where it holds grebe_lock (`held`: taken
// through counters_lock or sm_lock, after the allocation hook): releases
// that hold on every path, also before ending the process.  On the
// process heap `raw` is the memory from process_raw (null when there was
// none, which fails only after every check has passed); the shared-memory
// heap allocates here, under the lock.
void *alloc_block_locked(uint32_t libid, uint32_t type, uint32_t size, uint32_t align,
                         uint32_t heap, char *raw, bool held);

// The delta path of a new process-heap block of `size` bytes at `align`
// in `raw`: true (block written, *out its user pointer) when the calling
// thread's leases took it; false: nothing changed, take the locked path.
bool fast_alloc(uint32_t libid, uint32_t type, uint32_t size, uint32_t align, char *raw, void **out);
// The same for a caller-typed block whose caller's type the thread
// remembers; and its second half, inside the update's mark.
bool fast_typed_alloc(uint32_t caller, uint32_t size, uint32_t align, char *raw, void **out);
struct ThreadCounters;
bool fast_alloc_open(ThreadCounters &tc, uint32_t libid, uint32_t type, uint32_t size, uint32_t align,
                     char *raw, void **out);

// The low-memory retry of the process heap after alloc_block gave null:
// the callback (if one is registered) and one more alloc_block.
void *alloc_block_after_failure(uint32_t libid, uint32_t type, uint32_t size, uint32_t align);

}  // namespace grebe

// The library's own definition of the allocation hook, under a name
// nothing can take the place of (core.cpp).
extern "C" void grebe_own_alloc_hook(uint32_t) __attribute__((visibility("hidden")));

namespace grebe {

// True when the allocation hook is the library's own empty definition, so
// that when it runs, or whether it runs at all, cannot be told apart: the
// exported name resolves to a definition earlier in the lookup order, if
// the program has one, and its address then differs from our own.
inline bool alloc_hook_is_ours() {
    void (*resolved)(uint32_t) = grebe_int_alloc_aligned_platform;
    return resolved == grebe_own_alloc_hook;
}

// Release of a block of either kind.  `caller` is recorded in the released
// header's size field (0: the call site inside the function that called
// release), `caller_up` in its offset field.
void release(void *ptr, uint32_t heap, uint32_t caller, uint32_t caller_up);

// Release of an early block: no lock, nothing counted.
void release_early(void *ptr, uint32_t heap, uint32_t caller, uint32_t caller_up);

// Resize of a tracked block (not early) and of an early block.
void *resize_tracked(void *ptr, uint32_t size, uint32_t heap);
void *resize_early(void *ptr, uint32_t size, uint32_t heap);

// An early block: header and trailer but no handle, counted nowhere.
void *alloc_early(uint32_t size, uint32_t align, uint32_t heap);

// Caller-typed allocation (the body of grebe_malloc).
void *typed_alloc(uint32_t size, uint32_t align, uint32_t caller, uint32_t heap);

}  // namespace grebe

extern "C" {
void *grebe_alloc_block(uint32_t libid, uint32_t type, uint32_t size, uint32_t align, uint32_t heap)
    __attribute__((visibility("hidden")));
void *grebe_alloc_block_retry(uint32_t libid, uint32_t type, uint32_t size, uint32_t align,
                              uint32_t heap) __attribute__((visibility("hidden")));
}
