// The private registry, the built-in handle and registration.
#include "registry/registry.h"

#include <string.h>

#include <grebe/bitset.h>
#include <grebe/heap.h>

#include "common/api.h"
#include "entry/backend.h"
#include "heap/counters.h"
#include "heap/lock.h"
#include "shm/journal.h"

GREBE_DATA grebe_registry grebe_main_hdl;
GREBE_DATA uint32_t lib_init_done;
GREBE_DATA grebe_bitset2048 grebe_free_libtype_bitset;
GREBE_DATA uint8_t grebe_buf_for_default_handle[GREBE_HDL_SIZE(5)] __attribute__((aligned(8)));
GREBE_DATA const char *defaulttype[5] = {
    "GR_MEM_other", "GR_MEM_grebe_default", "GR_MEM_grebe_hdl", "GR_MEM_grebe_info",
    "GR_MEM_grebe_lib_name",
};

namespace grebe {

namespace {

// Every removable private handle is a process-heap block.
void drop_private_retired(uint32_t, grebe_hdl *h) { grebe_int_free(h, 0); }

// The live counts a registration takes over from a retired handle of its
// own identifier; guarded by grebe_lock.
uint32_t carried_allocs[GREBE_MAX_TYPES];
uint32_t carried_bytes[GREBE_MAX_TYPES];

// The slot a registration of `libid` takes: a slot in which a retired
// handle of the same identifier waits, else the lowest free slot that no
// retired handle with live blocks still holds; -1 when there is none.
int pick_slot(const grebe_registry &r, uint32_t libid) {
    int lowest = -1;
    for (uint32_t s = 0; s < GREBE_MAX_HDLS; ++s) {
        if (grebe_bitset_is_bit_set(&r.slot_set, static_cast<int>(s))) continue;
        const grebe_hdl *h = r.hdl_by_slot[s];
        if (h && h->libid == libid) return static_cast<int>(s);
        if (lowest < 0 && (!h || h->nallocs == 0)) lowest = static_cast<int>(s);
    }
    return lowest;
}

// Keeps the live counts of a retired handle of the registering identifier
// for the entries both handles hold; returns how many entries were kept.
uint32_t keep_live_counts(const grebe_hdl *old, uint32_t libid, uint32_t capacity) {
    if (!old || old->libid != libid || old->nallocs == 0) return 0;
    uint32_t n = hdl_capacity(old) < capacity ? hdl_capacity(old) : capacity;
    for (uint32_t i = 0; i < n; ++i) {
        carried_allocs[i] = old->types[i].cur_allocs;
        carried_bytes[i] = old->types[i].cur_bytes;
    }
    return n;
}

}  // namespace

const Side kSides[2] = {
    {0, &grebe_main_hdl, &grebe_free_libtype_bitset, &grebe_libname_lookup_tree,
     &grebe_addr_lookup_tree, &lib_all_libs_loaded, &lib_init_done, drop_private_retired},
    {1, &grebe_sm_main_hdl, &grebe_sm_free_libtype_bitset, &grebe_sm_libname_lookup_tree,
     &grebe_sm_addr_lookup_tree, &lib_sm_all_libs_loaded, &lib_sm_init_done, drop_sm_retired},
};

bool in_state_file(const void *p) {
    const char *base = static_cast<const char *>(grebe_sm_state_hdr);
    const char *q = static_cast<const char *>(p);
    return base && q >= base && q < base + GREBE_STATE_FILE_SIZE;
}

void registry_reset(const Side &s) {
    memset(s.reg, 0, sizeof *s.reg);
    grebe_bitset_init(&s.reg->slot_set);
    for (uint32_t &e : s.reg->libid_slot) e = GREBE_NO_SLOT;
    s.free_types->nbytes = sizeof s.free_types->bytes;
    memset(s.free_types->bytes, 0, sizeof s.free_types->bytes);
}

void copy_type_name(grebe_type_entry *e, const char *name) {
    size_t n = strlen(name) + 1;
    memcpy(e->name, name, n < GREBE_TYPE_NAME_LEN ? n : GREBE_TYPE_NAME_LEN);
}

bool unregister_slot(grebe_registry &r, uint32_t libid, uint32_t slot) {
    grebe_bitset_clear_bit(&r.slot_set, static_cast<int>(slot));
    r.nhdls--;
    r.libid_slot[libid] = GREBE_NO_SLOT;
    grebe_hdl *h = r.hdl_by_slot[slot];
    if (h && h->nallocs != 0) {
        h->magic = 0;
        h->ntypes = 0;
        return true;
    }
    r.hdl_by_slot[slot] = nullptr;
    return false;
}

grebe_hdl *register_handle(const Side &s, const char *name, uint32_t libid, const char **type_names,
                           uint32_t ntypes, uint32_t max_types, grebe_hdl *hdl) {
    grebe_registry &r = *s.reg;
    // Identifiers past the table and more types than the index field holds
    // would write outside the registry or the handle.
    if (libid >= GREBE_MAX_LIBID || ntypes > GREBE_MAX_TYPES) return nullptr;
    // The slots' live counts are read exact, and no delta is made while
    // a slot changes hands.
    ExclusiveGuard guard;
    int slot = pick_slot(r, libid);
    if (slot < 0) return nullptr;
    bool in_file = s.is_sm && grebe_sm_state_hdr;
    uint32_t capacity = in_file ? GREBE_MAX_TYPES : (max_types < GREBE_MAX_TYPES ? max_types : GREBE_MAX_TYPES);
    uint32_t carried = 0, carried_blocks = 0;
    if (grebe_hdl *old = r.hdl_by_slot[slot]) {
        journal_save_record(old);  // a state-file record is rewritten below
        carried = keep_live_counts(old, libid, capacity);
        // All its live blocks, also those of types this handle does not
        // hold: the slot stays this library's until they are released.
        if (old->libid == libid) carried_blocks = old->nallocs;
        r.hdl_by_slot[slot] = nullptr;
        s.drop_retired(static_cast<uint32_t>(slot), old);
    }
    if (in_file) {
        // The record reads as zero whatever an earlier handle, an earlier
        // process or a damaged file left in it.
        hdl = state_record(static_cast<uint32_t>(slot));
        journal_save_record(hdl);
        memset(hdl, 0, GREBE_STATE_RECORD_SIZE);
    }
    r.libid_slot[libid] = static_cast<uint32_t>(slot);
    grebe_bitset_set_bit(&r.slot_set, slot);
    r.nhdls++;
    strncpy(hdl->name, name ? name : "", GREBE_HDL_NAME_LEN);
    hdl->libid = libid;
    hdl->ntypes = ntypes;
    hdl->magic = GREBE_MAGIC_VALID;
    hdl->max_types = max_types;
    for (uint32_t i = 0; i < ntypes; ++i) {
        if (type_names && type_names[i]) copy_type_name(&hdl->types[i], type_names[i]);
        set_type_index(&hdl->types[i], i);
    }
    // The blocks of the handle this one replaces are released against it.
    for (uint32_t i = 0; i < carried; ++i) {
        grebe_type_entry &e = hdl->types[i];
        e.cur_allocs = e.max_allocs = carried_allocs[i];
        e.cur_bytes = e.max_bytes = carried_bytes[i];
    }
    hdl->nallocs = carried_blocks;
    if (s.is_sm) hdl->slot = static_cast<uint8_t>((hdl->slot & 0xC0u) | static_cast<uint32_t>(slot));
    r.hdl_by_slot[slot] = hdl;
    return hdl;
}

}  // namespace grebe

using namespace grebe;

GREBE_API grebe_hdl *grebe_int_init_with_hdl(const char *name, uint32_t libid, const char **type_names,
                                             uint32_t ntypes, uint32_t max_types, grebe_hdl *hdl) {
    if (!lib_init_done) {
        registry_reset(kSides[0]);
        lib_init_done = 1;
    }
    return register_handle(kSides[0], name, libid, type_names, ntypes, max_types, hdl);
}

GREBE_API grebe_hdl *grebe_global_init(uint32_t is_sm) {
    auto *buf = reinterpret_cast<grebe_hdl *>(is_sm ? grebe_sm_buf_for_default_handle
                                                    : grebe_buf_for_default_handle);
    if (is_sm) return grebe_sm_init_with_hdl("Grebe Library", GREBE_LIBID_GREBE, defaulttype, 5, 5, buf);
    return grebe_int_init_with_hdl("Grebe Library", GREBE_LIBID_GREBE, defaulttype, 5, 5, buf);
}

GREBE_API grebe_hdl *grebe_int_init(const char *name, uint32_t libid, const char **type_names,
                                    uint32_t ntypes) {
    if (!grebe_choose_backend()) return nullptr;
    if (!lib_init_done) grebe_global_init(0);
    if (!lib_all_libs_loaded) registration_setup(0);
    if (grebe_main_hdl.nhdls > 63) return nullptr;
    if (libid >= GREBE_MAX_LIBID || ntypes > GREBE_MAX_TYPES) return nullptr;
    if (grebe_main_hdl.libid_slot[libid] != GREBE_NO_SLOT) return nullptr;
    uint32_t size = GREBE_HDL_SIZE(ntypes);
    void *block = grebe_int_alloc(GREBE_LIBID_GREBE, GR_MEM_GREBE_HDL, size, 0);
    if (!block) return nullptr;
    memset(block, 0, size);
    grebe_hdl *h = grebe_int_init_with_hdl(name, libid, type_names, ntypes, ntypes,
                                           static_cast<grebe_hdl *>(block));
    if (!h) {
        free(block);
        return nullptr;
    }
    return h;
}
