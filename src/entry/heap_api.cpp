// The standard heap functions.  Each applies the backend choice and then
// forwards to the traceback library with its caller address, or serves the
// call from the tracking backend.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <grebe/heap.h>

#include <pcmon.h>

#include "common/api.h"
#include "entry/backend.h"
#include "entry/cxx_caller.h"
#include "heap/block.h"
#include "heap/caller.h"
#include "heap/core.h"
#include "heap/lean.h"

using namespace grebe;

namespace {

inline uint32_t page_size() { return static_cast<uint32_t>(getpagesize()); }

// Alignment for the tracking backend, as libc's memalign takes it: 0 or a
// power of two is used as it stands; anything else is raised to the next
// power of two, which still holds the block.  One that cannot be raised
// within 32 bits is invalid (EINVAL, as libc answers).
inline uint32_t usable_alignment(uint32_t a) {
    if ((a & (a - 1)) == 0) return a;
    if (a > 0x80000000u) return 0xFFFFFFFFu;
    return 1u << (32 - __builtin_clz(a));
}

// A non-power-of-two that could not be raised: no block can satisfy it.
inline bool alignment_refused(uint32_t a) { return a == 0xFFFFFFFFu; }

// A failed request leaves errno as libc's own allocator does: ENOMEM for a
// size or alignment that cannot be met.
inline void *or_enomem(void *p) {
    if (__builtin_expect(p == nullptr, 0)) errno = ENOMEM;
    return p;
}

inline void *aligned_block(size_t alignment, size_t size, uint32_t caller) {
    uint32_t a = usable_alignment(static_cast<uint32_t>(alignment));
    if (alignment_refused(a)) {
        errno = EINVAL;
        return nullptr;
    }
    return or_enomem(typed_alloc(static_cast<uint32_t>(size), a, caller, 0));
}

// memalign, __libc_memalign and aligned_alloc called from `own`.
inline void *aligned_entry(size_t alignment, size_t size, uint32_t own) {
    uint32_t caller = caller_or_cxx(own);
    if (!grebe_choose_backend())
        return kept_for_retry(memalign_qv_pc(alignment, size, caller), caller, own);
    return kept_for_retry(aligned_block(alignment, size, caller), caller, own);
}

}  // namespace

GREBE_API void *malloc(size_t size) {
    uint32_t own = GREBE_CALLER();
    uint32_t caller = caller_or_cxx(own);
    void *lean;
    if (lean_alloc(size, caller, &lean)) return kept_for_retry(or_enomem(lean), caller, own);
    if (!grebe_choose_backend()) return kept_for_retry(malloc_pc(size, caller), caller, own);
    return kept_for_retry(or_enomem(typed_alloc(size, 0, caller, 0)), caller, own);
}

GREBE_API void free(void *ptr) {
    uint32_t caller = release_caller_or_cxx(GREBE_CALLER());
    if (lean_release(ptr, caller)) return;
    if (!grebe_choose_backend()) {
        free_pc(ptr, caller);
        return;
    }
    if (!ptr) return;
    grebe_blk_hdr *hdr = header_of(ptr);
    if (is_early(hdr)) {
        release_early(ptr, 0, caller, GREBE_CALLER_UP());
        return;
    }
    // Recorded like a release through grebe_int_free called from here: the
    // call site inside free, then the call site of free (of operator
    // delete, for the C++ runtime's release on its behalf).
    release(ptr, 0, 0, caller);
}

GREBE_API void *calloc(size_t count, size_t size) {
    if (!grebe_choose_backend()) return calloc_pc(count, size, GREBE_CALLER());
    uint32_t total;
    if (__builtin_mul_overflow(static_cast<uint32_t>(count), static_cast<uint32_t>(size), &total)) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p;
    if (!lean_alloc(total, GREBE_CALLER(), &p)) p = typed_alloc(total, 0, GREBE_CALLER(), 0);
    p = or_enomem(p);
    if (p) memset(p, 0, total);
    return p;
}

GREBE_API void *realloc(void *ptr, size_t size) {
    if (!grebe_choose_backend()) return realloc_pc(ptr, size, GREBE_CALLER());
    if (!ptr) {
        void *p;
        if (lean_alloc(size, GREBE_CALLER(), &p)) return or_enomem(p);
        return or_enomem(typed_alloc(size, 0, GREBE_CALLER(), 0));
    }
    if (is_early(header_of(ptr))) return or_enomem(resize_early(ptr, size, 0));
    void *p;
    if (lean_resize(ptr, size, &p)) return or_enomem(p);
    return or_enomem(resize_tracked(ptr, size, 0));
}

GREBE_API void *valloc(size_t size) {
    if (!grebe_choose_backend()) return valloc_qv_pc(size, GREBE_CALLER());
    return or_enomem(typed_alloc(size, page_size(), GREBE_CALLER(), 0));
}

GREBE_API void *pvalloc(size_t size) {
    uint32_t page = page_size();
    uint32_t rounded;
    // Rounding past the 32-bit range would hand out a block smaller than
    // the request: such a request is refused.
    if (__builtin_add_overflow(static_cast<uint32_t>(size), page - 1, &rounded)) {
        errno = ENOMEM;
        return nullptr;
    }
    rounded &= ~(page - 1);
    if (!grebe_choose_backend()) return valloc_qv_pc(rounded, GREBE_CALLER());
    return or_enomem(typed_alloc(rounded, page, GREBE_CALLER(), 0));
}

GREBE_API void *memalign(size_t alignment, size_t size) {
    return aligned_entry(alignment, size, GREBE_CALLER());
}

GREBE_API void *__libc_memalign(size_t alignment, size_t size) {
    return aligned_entry(alignment, size, GREBE_CALLER());
}

GREBE_API int posix_memalign(void **result, size_t alignment, size_t size) {
    if (!grebe_choose_backend()) return posix_memalign_qv(result, alignment, size);
    if (alignment < 4 || ((alignment - 1) | alignment) + 1 != 2 * alignment) return EINVAL;
    void *p = __libc_memalign(alignment, size);
    *result = p;
    return p ? 0 : ENOMEM;
}

GREBE_API void *aligned_alloc(size_t alignment, size_t size) {
    return aligned_entry(alignment, size, GREBE_CALLER());
}

GREBE_API size_t malloc_usable_size(void *ptr) {
    if (!grebe_choose_backend()) return pcmon_usable_size(ptr);
    if (!ptr) return 0;
    return header_of(ptr)->size;
}
