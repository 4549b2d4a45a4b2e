// Allocation on behalf of a caller address, and resize.
#include <grebe/attrib.h>
#include <grebe/heap.h>

#include <pcmon.h>

#include "common/api.h"
#include "entry/backend.h"
#include "heap/caller.h"
#include "attrib/lookup.h"
#include "heap/core.h"
#include "heap/lock.h"

GREBE_DATA uint32_t type_failure_count;
GREBE_DATA uint32_t latest_type_failed_ip;

namespace grebe {

// True when this thread holds grebe_lock: a heap call made now is made on
// the library's behalf (GLib's tree nodes and slabs, libc's buffers while
// it scans the memory map or builds a listing), never by the program;
// except in the program's release hook, which runs with the lock held (a
// hold taken inside it is the library's again).
inline bool library_at_work() {
    if (__builtin_expect(
            __atomic_load_n(&grebe_lock.__data.__owner, __ATOMIC_RELAXED) != self_tid(), 1))
        return false;
    return grebe_lock.__data.__count > program_hold;
}

void *typed_alloc(uint32_t size, uint32_t align, uint32_t caller, uint32_t heap) {
    uint32_t side = heap ? 1 : 0;
    uint32_t loaded = side ? lib_sm_all_libs_loaded : lib_all_libs_loaded;
    if (!loaded) return alloc_early(size, align, heap);
    // The library's own memory is its own handle's, so that "Non grebe
    // users" shows only the program's.
    if (heap == 0 && library_at_work())
        return alloc_block_retry(GREBE_LIBID_GREBE, GR_MEM_GREBE_DEFAULT, size, align, 0);
    int t;
    if (alloc_hook_is_ours()) {
        // The lookup and the allocation in one hold of grebe_lock.  The
        // hook that alloc_block would call between them is our empty one,
        // so leaving it out changes nothing.  The process heap's raw
        // memory is obtained before the hold.
        char *raw = heap ? nullptr : process_raw(size, align);
        void *user;
        if (raw && !sole_user() && fast_typed_alloc(caller, size, align, raw, &user))
            return user;
        bool held = heap ? (sm_lock(), true) : counters_lock();
        t = tree_out_of_date(side) ? -1 : type_for_address_locked(caller, side);
        if (t >= 0) {
            void *p = alloc_block_locked(GREBE_LIBID_NON_GREBE, static_cast<uint32_t>(t), size,
                                         align, heap, raw, held);
            if (p || heap != 0) return p;
            return alloc_block_after_failure(GREBE_LIBID_NON_GREBE, static_cast<uint32_t>(t), size,
                                             align);
        }
        counters_unlock(held);
        // Nothing was accounted: the memory goes back, and the path below
        // allocates again once the caller has a type.
        if (raw) __libc_free(raw);
    } else {
        // A hook of the program's own sees each step as documented: lookup,
        // then the hook without the lock, then the allocation.
        t = tree_out_of_date(side) ? -1 : grebe_get_type_for_lib_ip(caller, side);
    }
    if (t < 0) {
        // Another thread's dlclose can date the tree again right after the
        // setup brought it up to date: a few more setups, then the tree's
        // answer as it stands, which for a caller still mapped is its own.
        for (int tries = 0; tries < 3; ++tries) {
            setup_for_caller(side, caller);
            if (!tree_out_of_date(side)) break;
        }
        t = grebe_get_type_for_lib_ip(caller, side);
    }
    if (t < 0) {
        __atomic_add_fetch(&type_failure_count, 1, __ATOMIC_RELAXED);
        latest_type_failed_ip = caller;
        return alloc_block_retry(GREBE_LIBID_GREBE, GR_MEM_OTHER, size, align, heap);
    }
    return alloc_block_retry(GREBE_LIBID_NON_GREBE, static_cast<uint32_t>(t), size, align, heap);
}

}  // namespace grebe

using namespace grebe;

GREBE_API void *grebe_malloc(uint32_t size, uint32_t alignment, uint32_t caller, uint32_t heap) {
    return typed_alloc(size, alignment, caller, heap);
}

GREBE_API void *grebe_int_realloc(void *ptr, uint32_t size, uint32_t heap) {
    if (!grebe_choose_backend() && heap == 0) return realloc_pc(ptr, size, GREBE_CALLER());
    // The system's own callers never pass null; a null from outside is a
    // new block of the process heap or shared-memory heap, as realloc does.
    if (!ptr) return heap ? sm_realloc(ptr, size, heap) : realloc(ptr, size);
    if (is_early(header_of(ptr))) return heap ? sm_realloc(ptr, size, heap) : realloc(ptr, size);
    return resize_tracked(ptr, size, heap);
}

GREBE_API void *grebe_int_nonuser_realloc(void *ptr, uint32_t size, uint32_t heap) {
    if (!ptr) return nullptr;
    return resize_early(ptr, size, heap);
}
