// The shared-memory heap functions: tracked on both backends.
#include <grebe/heap.h>

#include "common/api.h"
#include "heap/block.h"
#include "heap/caller.h"
#include "heap/core.h"

using namespace grebe;

// Each entry point settles null or zero arguments, then picks a path by the block's header: blocks
// that is_early accepts take the early routines, others the tracked ones, with the heap argument
// passed along.
GREBE_DATA grebe_sm_malloc_fn_t real_sm_malloc_fn;
GREBE_DATA grebe_sm_free_fn_t real_sm_free_fn;
GREBE_DATA grebe_sm_realloc_fn_t real_sm_realloc_fn;

GREBE_API void *sm_malloc(uint32_t size, uint32_t heap) {
    if (size == 0) return nullptr;
    return typed_alloc(size, 0, GREBE_CALLER(), heap);
}

// Null returns first, because the header is found from the pointer.
GREBE_API void sm_free(void *ptr, uint32_t heap) {
    if (!ptr) return;
    if (is_early(header_of(ptr))) {
        release_early(ptr, heap, GREBE_CALLER(), GREBE_CALLER_UP());
        return;
    }
    release(ptr, heap, 0, GREBE_CALLER());
}

GREBE_API void *sm_realloc(void *ptr, uint32_t size, uint32_t heap) {
    // Unlike sm_malloc, a zero size is not turned away here and reaches typed_alloc.
    if (!ptr) return typed_alloc(size, 0, GREBE_CALLER(), heap);
    if (is_early(header_of(ptr))) return resize_early(ptr, size, heap);
    return resize_tracked(ptr, size, heap);
}
