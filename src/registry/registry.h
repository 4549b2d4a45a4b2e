// Internal view of the two registries: one side descriptor per heap, so
// that the process heap and the shared-memory heap share one implementation.
#pragma once

#include <stdint.h>

#include <glib.h>

#include <grebe/attrib.h>
#include <grebe/bitset.h>
#include <grebe/registry.h>
#include <grebe/shm.h>

namespace grebe {

struct Side {
    uint32_t is_sm;
    grebe_registry *reg;
    grebe_bitset2048 *free_types;
    GTree **libname_tree;
    GTree **addr_tree;
    uint32_t *all_libs_loaded;
    uint32_t *init_done;
    // Gives back the memory of a retired handle (below) once its slot is
    // handed out again; the caller holds grebe_lock.
    void (*drop_retired)(uint32_t slot, grebe_hdl *h);
};

extern const Side kSides[2];
inline const Side &side_of(uint32_t is_sm) { return kSides[is_sm ? 1 : 0]; }
inline grebe_registry &registry_of(uint32_t heap) { return heap ? grebe_sm_main_hdl : grebe_main_hdl; }

// The shared-memory side's drop_retired (shm/registry.cpp).
void drop_sm_retired(uint32_t slot, grebe_hdl *h);

// First-time initialisation of a side's registry and type-number set.
void registry_reset(const Side &s);

// What a registration runs first while its side's memory map has not been
// scanned (its all_libs_loaded flag still 0): the set-up that gives every
// mapping a memory type and creates the "Non grebe users" handle.  So
// nothing is scanned before the first library registers.  Wired to
// attribution by the library's start-up (entry/start.cpp), in a static
// initialiser, so that it is in place before any code of the process runs.
extern void (*registration_setup)(uint32_t side);

// The handle in `slot`, or null for an empty or out-of-range slot.
inline grebe_hdl *hdl_in_slot(const grebe_registry &r, uint32_t slot) {
    return slot < GREBE_MAX_HDLS ? r.hdl_by_slot[slot] : nullptr;
}

// The slot of `libid`; GREBE_NO_SLOT also for identifiers past the table.
inline uint32_t slot_of(const grebe_registry &r, uint32_t libid) {
    return libid < GREBE_MAX_LIBID ? r.libid_slot[libid] : GREBE_NO_SLOT;
}

// True when `p` lies inside the mapped state file.
bool in_state_file(const void *p);

// Type entries the handle's memory really holds: a handle record of the
// state file has room for 1024 whatever its max_types says.
inline uint32_t hdl_capacity(const grebe_hdl *h) {
    if (in_state_file(h)) return GREBE_MAX_TYPES;
    return h->max_types < GREBE_MAX_TYPES ? h->max_types : GREBE_MAX_TYPES;
}

// hdl_capacity without its out-of-line state-file test while no state file
// is mapped (always so on the process heap of most programs): a handle can
// then only hold the entries its max_types names.
inline uint32_t tracked_capacity(const grebe_hdl *h) {
    if (!__atomic_load_n(&grebe_sm_state_hdr, __ATOMIC_RELAXED))
        return h->max_types < GREBE_MAX_TYPES ? h->max_types : GREBE_MAX_TYPES;
    return hdl_capacity(h);
}

// Sets the index field of an entry's bits, keeping bits 10-31.
inline void set_type_index(grebe_type_entry *e, uint32_t index) {
    e->bits = (e->bits & ~0x3FFu) | (index & 0x3FFu);
}

// Copies min(strlen + 1, 52) bytes of a type name; bytes beyond stay.
void copy_type_name(grebe_type_entry *e, const char *name);

// The handle record of `slot` in the mapped state file.
inline grebe_hdl *state_record(uint32_t slot) {
    auto *f = static_cast<grebe_state_file *>(grebe_sm_state_hdr);
    return reinterpret_cast<grebe_hdl *>(f->records[slot]);
}

// A removed handle whose blocks are not all released yet is retired: its
// slot bit is clear and its identifier unregistered, but the slot's
// hdl_by_slot entry still names it, with magic and ntypes 0, so that the
// late releases of its blocks are subtracted from its own counters and
// from nobody else's.  Nothing allocates, validates, reports or restores
// through it.  The slot is handed out again once its blocks are all
// released, or at once to a later registration of the same identifier,
// which takes over the live counts.
inline bool is_retired(const grebe_registry &r, uint32_t slot) {
    return slot < GREBE_MAX_HDLS && r.hdl_by_slot[slot] &&
           !grebe_bitset_is_bit_set(&r.slot_set, static_cast<int>(slot));
}

// A registered handle in `slot`: null for an empty, retired or
// out-of-range slot.
inline grebe_hdl *registered_in_slot(const grebe_registry &r, uint32_t slot) {
    return is_retired(r, slot) ? nullptr : hdl_in_slot(r, slot);
}

// Takes the handle of `libid` in `slot` out of registry `r`: the slot is
// free and the identifier unregistered afterwards.  Returns true when the
// handle still has live blocks and stays retired in the slot: its memory
// must then be kept until the side's drop_retired gives it back.  The
// caller holds grebe_lock and otherwise deals with the handle's memory.
bool unregister_slot(grebe_registry &r, uint32_t libid, uint32_t slot);

// Registers a handle in a side's registry: the steps both registrations
// share.  On the shared-memory side with a state file mapped the handle is
// built in the slot's record (cleared first) instead of `hdl`, and the slot
// byte is written.  Returns the registered handle, or null when no slot is
// free.

grebe_hdl *register_handle(const Side &s, const char *name, uint32_t libid, const char **type_names,
                           uint32_t ntypes, uint32_t max_types, grebe_hdl *hdl);

}  // namespace grebe
