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

// alloc_block from the point where it holds grebe_lock (taken through
// sm_lock, after the allocation hook): releases that acquisition on every
// path, also before ending the process.
void *alloc_block_locked(uint32_t libid, uint32_t type, uint32_t size, uint32_t align,
                         uint32_t heap);

// The low-memory retry of the process heap after alloc_block gave null:
// the callback (if one is registered) and one more alloc_block.
void *alloc_block_after_failure(uint32_t libid, uint32_t type, uint32_t size, uint32_t align);

// True when the allocation hook is the library's own empty definition, so
// that when it runs, or whether it runs at all, cannot be told apart.
bool alloc_hook_is_ours();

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
