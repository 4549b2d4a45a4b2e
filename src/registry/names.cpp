// Work on registered private handles: naming a type later, checking that a
// block belongs to a library (and type), removing a handle, and the snapshot
// copy through which every report reads a handle.
#include <stdio.h>
#include <string.h>

#include <grebe/bitset.h>
#include <grebe/heap.h>
#include <grebe/registry.h>

#include "common/api.h"
#include "entry/backend.h"
#include "heap/block.h"
#include "heap/fail.h"
#include "heap/counters.h"
#include "heap/lock.h"
#include "registry/registry.h"

// The snapshot buffer: a tracked block of the built-in handle (type
// "GR_MEM_grebe_hdl") that only grows.  Every snapshot overwrites the last.
GREBE_DATA grebe_hdl *dump_hdl;
GREBE_DATA uint32_t dump_hdl_size;

using namespace grebe;

namespace {

// The handle a block's header names in the private registry, or null for
// an early block and for a slot whose handle has been removed (also while
// it waits there, retired, for its last blocks).
const grebe_hdl *owner_of(void *ptr) {
    const grebe_blk_hdr *hdr = header_of(ptr);
    if (is_early(hdr)) return nullptr;
    return registered_in_slot(grebe_main_hdl, hdr_slot(hdr));
}

// The system's own handles stay for the life of the process: the built-in
// handle lives in a static buffer and accounts the system's own memory, and
// the "Non grebe users" handle is what every untyped allocation is
// accounted to; removing either would end the process at its next
// allocation.
bool is_system_handle(uint32_t libid, const grebe_hdl *h) {
    return libid == GREBE_LIBID_GREBE || libid == GREBE_LIBID_NON_GREBE ||
           reinterpret_cast<const uint8_t *>(h) == grebe_buf_for_default_handle;
}

}  // namespace

GREBE_API int grebe_int_add_memtypename(uint32_t libid, const char *name, uint32_t type) {
    if (!grebe_choose_backend()) return 0;
    sm_lock();
    grebe_registry &r = grebe_main_hdl;
    uint32_t slot = slot_of(r, libid);
    if (slot == GREBE_NO_SLOT) {
        sm_unlock();
        die("UUID 0x%x is trying to add mem_type_name beforememory init. Lib id %d\n", libid, -1);
    }
    grebe_hdl *h = hdl_in_slot(r, slot);
    if (!h || h->magic != GREBE_MAGIC_VALID) {
        sm_unlock();
        die_silently();
    }
    if (type < h->ntypes && type < GREBE_MAX_TYPES && name) {
        grebe_type_entry *e = &h->types[type];
        copy_type_name(e, name);
        set_type_index(e, type);
        sm_unlock();
        return 0;
    }
    sm_unlock();
    printf("UUID 0x%x: Either invalid mem_type(%d) or NULL mem_type_name(%p) is passed", libid,
           static_cast<int>(type), static_cast<const void *>(name));
    return -1;
}

GREBE_API int grebe_validate_uuid(void *ptr, uint32_t libid) {
    if (!grebe_choose_backend()) return 1;
    const grebe_hdl *h = owner_of(ptr);
    return h && h->libid == libid;
}

GREBE_API int grebe_validate_uuid_and_type(void *ptr, uint32_t libid, uint32_t type) {
    if (!grebe_choose_backend()) return 1;
    const grebe_hdl *h = owner_of(ptr);
    return h && h->libid == libid && hdr_type(header_of(ptr)) == type;
}

GREBE_API void grebe_int_uninit(uint32_t libid) {
    if (!grebe_choose_backend()) return;
    ExclusiveGuard guard;
    grebe_registry &r = grebe_main_hdl;
    uint32_t slot = slot_of(r, libid);
    grebe_hdl *h = hdl_in_slot(r, slot);
    // An identifier without a handle names no slot: nothing to remove.
    if (!h || is_system_handle(libid, h)) return;
    // A handle whose blocks are not all released yet stays retired in its
    // slot until they are; its memory is released then.
    if (!unregister_slot(r, libid, slot)) grebe_int_free(h, 0);
}

GREBE_API grebe_hdl *grebe_get_safe_hdl_for_libid(uint32_t slot, uint32_t is_sm) {
    SmLockGuard guard;
    const grebe_hdl *h = registered_in_slot(registry_of(is_sm), slot);
    if (!h) return nullptr;
    uint32_t ntypes = h->ntypes < GREBE_MAX_TYPES ? h->ntypes : GREBE_MAX_TYPES;
    uint32_t size = GREBE_HDL_SIZE(ntypes);
    if (size > dump_hdl_size) {
        void *fresh = grebe_int_alloc(GREBE_LIBID_GREBE, GR_MEM_GREBE_HDL, size, 0);
        // Without a buffer that holds the copy there is no snapshot; a
        // smaller old buffer is kept for later, smaller handles.
        if (!fresh) return nullptr;
        if (dump_hdl) grebe_int_free(dump_hdl, 0);
        dump_hdl = static_cast<grebe_hdl *>(fresh);
        dump_hdl_size = size;
    }
    // The copy shows every counter exact at this instant.
    if (!is_sm) exclusive_begin();
    const uint32_t *src = reinterpret_cast<const uint32_t *>(h);
    uint32_t *dst = reinterpret_cast<uint32_t *>(dump_hdl);
    for (uint32_t i = 0; i < size / 4; ++i) dst[i] = src[i];
    if (!is_sm) exclusive_end();
    return dump_hdl;
}
