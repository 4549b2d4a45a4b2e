// The shared-memory registry: registration in every process, whatever the
// backend, with handles in the mapped state file when one is in use.
#include <string.h>

#include <grebe/attrib.h>
#include <grebe/bitset.h>
#include <grebe/heap.h>
#include <grebe/registry.h>
#include <grebe/shm.h>

#include "common/api.h"
#include "entry/backend.h"
#include "heap/lock.h"
#include "registry/registry.h"
#include "shm/journal.h"
#include "shm/state.h"

GREBE_DATA grebe_registry grebe_sm_main_hdl;
GREBE_DATA uint32_t lib_sm_init_done;
GREBE_DATA grebe_bitset2048 grebe_sm_free_libtype_bitset;
GREBE_DATA uint8_t grebe_sm_buf_for_default_handle[GREBE_HDL_SIZE(5)] __attribute__((aligned(8)));
GREBE_DATA void *grebe_sm_state_hdr;
GREBE_DATA int32_t grebe_sm_status;

using namespace grebe;

namespace {

constexpr const Side &kSm = kSides[1];

// Slots whose handle memory is a process-heap block that grebe_sm_int_init
// allocated; only those are given back when the library is removed.
// Changed under grebe_lock.
uint64_t heap_owned_slots;

// Where a retired handle goes when no block can be had for its copy: its
// header alone, with room for no type entry, so that the slot stays out of
// another library's reach until its blocks are released (their releases
// then move only its count of live blocks).
uint8_t lost_hdls[GREBE_MAX_HDLS][GREBE_HDL_SIZE(0)] __attribute__((aligned(8)));

bool restored() { return grebe_sm_state_hdr && grebe_sm_status == kStatusRestored; }

// Registers in the state file inside a marker-keeping hold of grebe_lock,
// so that the registration's record writes are journaled (the
// registration journals and clears the record of the slot it takes).
grebe_hdl *register_in_file(const char *name, uint32_t libid, const char **type_names,
                            uint32_t ntypes, uint32_t max_types, grebe_hdl *hdl) {
    SmLockGuard guard;
    return register_handle(kSm, name, libid, type_names, ntypes, max_types, hdl);
}

// Handle memory the system allocated: the heap block of a registration, or
// the "Non grebe users" handle of the setup.  A caller's own memory
// (grebe_sm_init_with_hdl) and the built-in handle's static buffer are not.
bool heap_block_of_ours(uint32_t slot, const grebe_hdl *h) {
    return (heap_owned_slots & (uint64_t{1} << slot)) ||
           (h->libid == GREBE_LIBID_NON_GREBE &&
            reinterpret_cast<const uint8_t *>(h) != grebe_sm_buf_for_default_handle);
}

}  // namespace

GREBE_API grebe_hdl *grebe_sm_init_with_hdl(const char *name, uint32_t libid, const char **type_names,
                                            uint32_t ntypes, uint32_t max_types, grebe_hdl *hdl) {
    if (!lib_sm_init_done) {
        registry_reset(kSm);
        heap_owned_slots = 0;
        if (grebe_sm_init_non_grebe_user_info() != 0) return nullptr;
        lib_sm_init_done = 1;
    }
    if (restored()) {
        grebe_hdl *h;
        {
            SmLockGuard guard;
            h = hdl_in_slot(grebe_sm_main_hdl, slot_of(grebe_sm_main_hdl, libid));
        }
        if (h) return h;
        // No handle came back for this library: it is registered afresh in
        // a free slot and its record.
    }
    if (grebe_sm_state_hdr) return register_in_file(name, libid, type_names, ntypes, max_types, hdl);
    return register_handle(kSm, name, libid, type_names, ntypes, max_types, hdl);
}

GREBE_API grebe_hdl *grebe_sm_int_init(const char *name, uint32_t libid, const char **type_names,
                                       uint32_t ntypes) {
    if (!lib_sm_init_done) {
        grebe_global_init(1);
        if (!lib_sm_init_done) return nullptr;
    }
    if (!lib_sm_all_libs_loaded) {
        registration_setup(1);
        if (!lib_sm_all_libs_loaded) return nullptr;
    }
    if (grebe_sm_main_hdl.nhdls > 63) return nullptr;
    if (libid >= GREBE_MAX_LIBID || ntypes > GREBE_MAX_TYPES) return nullptr;
    if (grebe_sm_main_hdl.libid_slot[libid] != GREBE_NO_SLOT && !grebe_sm_state_hdr) return nullptr;
    uint32_t size = GREBE_HDL_SIZE(ntypes);
    void *block = grebe_int_alloc(GREBE_LIBID_GREBE, GR_MEM_GREBE_HDL, size, 0);
    if (!block) return nullptr;
    memset(block, 0, size);
    grebe_hdl *h = grebe_sm_init_with_hdl(name, libid, type_names, ntypes, ntypes,
                                          static_cast<grebe_hdl *>(block));
    if (h != block) {
        free(block);
        return h;
    }
    PlainLockGuard guard;
    uint32_t slot = slot_of(grebe_sm_main_hdl, libid);
    if (slot < GREBE_MAX_HDLS && grebe_sm_main_hdl.hdl_by_slot[slot] == h)
        heap_owned_slots |= uint64_t{1} << slot;
    return h;
}

namespace grebe {

// Gives back the memory of a shared-memory handle that is no longer in
// its slot.
void drop_sm_retired(uint32_t slot, grebe_hdl *h) {
    if (in_state_file(h)) {
        // The record is cleared so that a later restart does not bring the
        // library back and a later registration finds it zero.
        journal_save_record(h);
        memset(h, 0, GREBE_STATE_RECORD_SIZE);
    } else if (heap_block_of_ours(slot, h)) {
        grebe_int_free(h, 0);
    }
    heap_owned_slots &= ~(uint64_t{1} << slot);
}

}  // namespace grebe

GREBE_API void grebe_sm_int_uninit(uint32_t libid) {
    if (!grebe_choose_backend()) return;
    // The system's own handles stay, as on the process heap: every untyped
    // block is accounted to the "Non grebe users" handle, and without it
    // the next one would end the process.
    if (libid == GREBE_LIBID_NON_GREBE || libid == GREBE_LIBID_GREBE) return;
    SmLockGuard guard;
    grebe_registry &r = grebe_sm_main_hdl;
    uint32_t slot = slot_of(r, libid);
    grebe_hdl *h = hdl_in_slot(r, slot);
    if (!h) return;
    // The removal rewrites the record (retired, or cleared below).
    journal_save_record(h);
    if (!unregister_slot(r, libid, slot)) {
        drop_sm_retired(slot, h);
        return;
    }
    // Retired with live blocks.  A caller's own memory may be reused once
    // the library is removed, so the retired handle moves to a block of
    // the system's own; without one only its header is kept.
    if (in_state_file(h) || heap_block_of_ours(slot, h) ||
        reinterpret_cast<uint8_t *>(h) == grebe_sm_buf_for_default_handle)
        return;
    uint32_t size = GREBE_HDL_SIZE(hdl_capacity(h));
    void *copy = grebe_int_alloc(GREBE_LIBID_GREBE, GR_MEM_GREBE_HDL, size, 0);
    if (copy) {
        memcpy(copy, h, size);
        heap_owned_slots |= uint64_t{1} << slot;
    } else {
        copy = lost_hdls[slot];
        memcpy(copy, h, GREBE_HDL_SIZE(0));
        static_cast<grebe_hdl *>(copy)->max_types = 0;
    }
    r.hdl_by_slot[slot] = static_cast<grebe_hdl *>(copy);
}

GREBE_API uint32_t grebe_sm_int_sizeof(uint32_t n) { return n + GREBE_BLK_OVERHEAD; }

GREBE_API int32_t grebe_get_sm_status(void) { return grebe_sm_status; }
