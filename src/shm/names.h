// The whole names of the shared "Non grebe users" types.  A type entry
// holds 52 characters of its library's name; the name tree and the scan
// use the whole name.  So that a restart finds each library's own type
// again whatever its path, the state file keeps the whole names in an area
// of its own after the journal pages (readers that know nothing of it map
// only the records, or the records and the journal):
//
//   head      which half of the pool is in use and how much of it
//   index     one slot per type number: offset, length and hash of the
//             name in the pool, and the type number itself
//   pool      two halves; names are appended to the half in use, and when
//             it is full the names still in use are copied to the other
//             half, which then takes over
//
// The names are written only by the setups of the shared side, under
// grebe_lock taken through sm_lock: the head and every slot are saved in
// the undo journal before they change, a name is complete in the pool
// before a slot refers to it, and a copy never writes into the half that
// the journal would return to.  On restore a slot is used only when it is
// in bounds, its name has the stored hash, and the name agrees with the 52
// characters of the type entry it belongs to; otherwise the entry's own 52
// characters stand for the name, as in a file without the area.
#pragma once

#include <stdint.h>

#include <glib.h>

#include <grebe/types.h>

#include "shm/journal.h"

namespace grebe {

struct NamesHead {
    uint32_t half;  // 0 or 1: the half of the pool in use
    uint32_t used;  // bytes of that half taken by names
    uint32_t reserved[2];
};
static_assert(sizeof(NamesHead) == 16, "names head layout");

struct NameSlot {
    uint32_t offset;  // of the name in the pool (from the pool's start)
    uint32_t len;     // without its terminator; 0: no name stored
    uint32_t hash;    // of the name's bytes
    uint32_t type;    // the type number the slot belongs to
};
static_assert(sizeof(NameSlot) == 16, "name slot layout");

constexpr uint32_t kNameHalfBytes = 256u * 1024u;
// A longer name is not kept (its entry's 52 characters stand for it).
constexpr uint32_t kNameMaxLen = 8191u;

struct NamesArea {
    NamesHead head;
    NameSlot slots[GREBE_MAX_TYPES];
    char pool[2 * kNameHalfBytes];
};
static_assert(sizeof(NamesArea) == 16 + 16 * GREBE_MAX_TYPES + 2 * kNameHalfBytes, "names area layout");

constexpr uint32_t kNamesOffset = kStateFileBytes;
static_assert(kNamesOffset % 4096 == 0, "the names area starts on a page");
constexpr uint32_t kNamesBytes = (sizeof(NamesArea) + 4095u) & ~4095u;
// What a process maps of the state file, and its size.
constexpr uint32_t kStateMapBytes = kNamesOffset + kNamesBytes;
// The part of the area the journal saves: the head and the index.
constexpr uint32_t kNamesJournaledBytes = sizeof(NamesHead) + sizeof(NameSlot) * GREBE_MAX_TYPES;

// True when [where, where + len) of the file lies in the part of the names
// area that the journal saves.
inline bool names_journaled(uint32_t where, uint32_t len) {
    return where >= kNamesOffset && where - kNamesOffset <= kNamesJournaledBytes &&
           len <= kNamesJournaledBytes - (where - kNamesOffset);
}

// The whole name kept for type `t` whose entry holds `entry_name` (its 52
// stored characters), or null when the area holds none that can be
// trusted.  Points into the mapped file.
const char *state_name_of(uint32_t t, const char *entry_name);

// Keeps the whole name of every record of the shared name tree in the
// area, for the type entries of `h` (the shared "Non grebe users" handle).
// Only with a state file mapped; called with grebe_lock held through
// sm_lock.
void state_names_sync(GTree *names, const grebe_hdl *h);

}  // namespace grebe
