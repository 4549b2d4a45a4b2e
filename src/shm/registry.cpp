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

bool restored() { return grebe_sm_state_hdr && grebe_sm_status == kStatusRestored; }

}  // namespace

GREBE_API grebe_hdl *grebe_sm_init_with_hdl(const char *name, uint32_t libid, const char **type_names,
                                            uint32_t ntypes, uint32_t max_types, grebe_hdl *hdl) {
    if (!lib_sm_init_done) {
        registry_reset(kSm);
        if (grebe_sm_init_non_grebe_user_info() != 0) return nullptr;
        lib_sm_init_done = 1;
    }
    if (restored()) {
        SmLockGuard guard;
        uint32_t slot = slot_of(grebe_sm_main_hdl, libid);
        grebe_hdl *h = hdl_in_slot(grebe_sm_main_hdl, slot);
        if (h) return h;
        // No handle came back for this library: it is registered afresh in
        // a free slot and its (zeroed) record.
    }
    return register_handle(kSm, name, libid, type_names, ntypes, max_types, hdl);
}

GREBE_API grebe_hdl *grebe_sm_int_init(const char *name, uint32_t libid, const char **type_names,
                                       uint32_t ntypes) {
    if (!lib_sm_init_done) {
        grebe_global_init(1);
        if (!lib_sm_init_done) return nullptr;
    }
    if (!lib_sm_all_libs_loaded) {
        grebe_setup_non_grebe_user_info(1);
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
    if (h != block) free(block);
    return h;
}

GREBE_API void grebe_sm_int_uninit(uint32_t libid) {
    if (!grebe_choose_backend()) return;
    SmLockGuard guard;
    grebe_registry &r = grebe_sm_main_hdl;
    uint32_t slot = slot_of(r, libid);
    grebe_hdl *h = hdl_in_slot(r, slot);
    if (!h) return;
    grebe_bitset_clear_bit(&r.slot_set, static_cast<int>(slot));
    r.nhdls--;
    if (in_state_file(h)) {
        // The record is cleared so that a later restart does not bring the
        // library back and a later registration finds it zero.
        memset(h, 0, GREBE_STATE_RECORD_SIZE);
    } else if (reinterpret_cast<uint8_t *>(h) != grebe_sm_buf_for_default_handle) {
        grebe_int_free(h, 0);
    }
    r.libid_slot[libid] = GREBE_NO_SLOT;
    r.hdl_by_slot[slot] = nullptr;
}

GREBE_API uint32_t grebe_sm_int_sizeof(uint32_t n) { return n + GREBE_BLK_OVERHEAD; }

GREBE_API int32_t grebe_get_sm_status(void) { return grebe_sm_status; }
