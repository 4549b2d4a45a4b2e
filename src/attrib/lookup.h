// The caller-type lookup as the allocator uses it, with grebe_lock held,
// and the remembered answer that spares it the tree search.
#pragma once

#include <stdint.h>

#include <glib.h>

namespace grebe {

// The type number of the mapping in `side`'s address tree that contains
// `addr`, -1 when none does: the same answer as the tree search.  The
// caller holds grebe_lock.
int type_for_address_locked(uint32_t addr, uint32_t side);

// Forgets what the lookup remembers about `side`'s address tree.  Called
// under grebe_lock wherever that tree is replaced or its records change.
void forget_last_hit(uint32_t side);

// The same for whichever side remembers `tree` (a tree that is destroyed
// or changed).
void forget_tree(GTree *tree);

}  // namespace grebe
