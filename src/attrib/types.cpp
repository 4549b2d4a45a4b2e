// The "Non grebe users" handle of each side: one memory type per executable
// mapping, kept in step with the memory map by the setup, and the lookup of
// the type that belongs to a caller's address.
#include <stdlib.h>
#include <string.h>

#include <grebe/attrib.h>
#include <grebe/heap.h>
#include <grebe/registry.h>
#include <grebe/shm.h>

#include "attrib/lookup.h"
#include "common/api.h"
#include "heap/lock.h"
#include "registry/registry.h"

GREBE_DATA uint32_t lib_all_libs_loaded;
GREBE_DATA uint32_t lib_sm_all_libs_loaded;
GREBE_DATA uint32_t install_lib_in_progress;

namespace grebe {
grebe_info *find_by_address(GTree *tree, uint32_t addr);
}

using namespace grebe;

namespace {

constexpr uint32_t kTypeBits = 2048;
constexpr uint32_t kTypeWords = kTypeBits / 32;
constexpr const char *kNonUserName = "Non grebe users";

inline uint32_t type_word(const grebe_bitset2048 *set, uint32_t w) {
    const uint8_t *p = set->bytes + 4 * w;
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

// The side's "Non grebe users" handle, or null before it exists.
grebe_hdl *non_user_hdl(const Side &s) {
    return hdl_in_slot(*s.reg, slot_of(*s.reg, 0));
}

// Entry names are up to 52 bytes without a terminator; lookups need one.
void entry_name(const grebe_type_entry &e, char out[GREBE_TYPE_NAME_LEN + 1]) {
    memcpy(out, e.name, GREBE_TYPE_NAME_LEN);
    out[GREBE_TYPE_NAME_LEN] = '\0';
}

// Collects the names of the name tree by type number.
struct NamesByType {
    const char **names;
    uint32_t limit;
};

int collect_by_type(gpointer, gpointer value, gpointer data) {
    auto *rec = static_cast<grebe_info *>(value);
    auto *n = static_cast<NamesByType *>(data);
    if (rec->type >= 0 && static_cast<uint32_t>(rec->type) < n->limit) n->names[rec->type] = rec->name;
    return 0;
}

// Creates the side's handle with one entry per type number up to the
// highest taken one, each named after the library holding that number.  On
// the first setup these are exactly the new libraries in name order, which
// received the numbers 0, 1, 2, ...; after an earlier failed registration
// the handle is still complete.  Returns false when it could not be built.
bool create_non_user_hdl(const Side &s, GTree *name_tree) {
    int last = grebe_last_allocated_type(s.is_sm);
    uint32_t n = last < 0 ? GREBE_MAX_TYPES : static_cast<uint32_t>(last);
    if (n > GREBE_MAX_TYPES) n = GREBE_MAX_TYPES;
    uint32_t size = GREBE_HDL_SIZE(n);
    void *block = grebe_int_alloc(GREBE_LIBID_GREBE, GR_MEM_GREBE_HDL, size, 0);
    if (!block) return false;
    memset(block, 0, size);

    const char *names[GREBE_MAX_TYPES] = {};
    NamesByType by_type{names, n};
    g_tree_foreach(name_tree, collect_by_type, &by_type);

    auto *blk = static_cast<grebe_hdl *>(block);
    grebe_hdl *h = s.is_sm ? grebe_sm_init_with_hdl(kNonUserName, 0, names, n, n, blk)
                           : grebe_int_init_with_hdl(kNonUserName, 0, names, n, n, blk);
    if (!h) {
        free(block);
        return false;
    }
    if (h != blk) free(block);
    return true;
}

// Moves the handle to a block of `cap` entries; returns the handle in use.
grebe_hdl *grow_non_user_hdl(const Side &s, grebe_hdl *h, uint32_t cap) {
    uint32_t old_entries = h->max_types < GREBE_MAX_TYPES ? h->max_types : GREBE_MAX_TYPES;
    void *block = grebe_int_alloc(GREBE_LIBID_GREBE, GR_MEM_GREBE_HDL, GREBE_HDL_SIZE(cap), 0);
    if (!block) return h;
    memcpy(block, h, GREBE_HDL_SIZE(old_entries));
    memset(static_cast<char *>(block) + GREBE_HDL_SIZE(old_entries), 0,
           GREBE_HDL_SIZE(cap) - GREBE_HDL_SIZE(old_entries));
    auto *grown = static_cast<grebe_hdl *>(block);
    grown->max_types = cap;
    s.reg->hdl_by_slot[slot_of(*s.reg, 0)] = grown;
    grebe_int_free(h, 0);
    return grown;
}

// Brings an existing handle up to date with the libraries of `list`.
void update_non_user_hdl(const Side &s, grebe_hdl *h, const grebe_libmap_list &list) {
    int last = grebe_last_allocated_type(s.is_sm);
    uint32_t cap = last < 0 ? GREBE_MAX_TYPES : static_cast<uint32_t>(last);
    if (cap > h->max_types && !in_state_file(h)) h = grow_non_user_hdl(s, h, cap);
    // A handle that could not grow keeps its size: entries past it are not
    // written, and ntypes never claims more entries than the memory holds.
    uint32_t capacity = hdl_capacity(h);
    for (uint32_t i = 0; i < list.count; ++i) {
        uint32_t t = static_cast<uint32_t>(list.infos[i]->type);
        if (t >= capacity) continue;
        grebe_type_entry &e = h->types[t];
        if (e.cur_allocs) abort();
        memset(e.name, 0, sizeof e.name);
        copy_type_name(&e, list.infos[i]->name);
        set_type_index(&e, t);
    }
    h->ntypes = cap < capacity ? cap : capacity;
}

uint32_t tree_size(GTree *t) { return t ? static_cast<uint32_t>(g_tree_nnodes(t)) : 0; }

// How the records of an address tree lie, in key (start) order.
enum class Shape : uint8_t {
    disjoint,     // each starts after every earlier one ends
    touching,     // a record may start where an earlier one ends
    overlapping,  // anything else
};

int classify_record(gpointer, gpointer value, gpointer data) {
    auto *r = static_cast<const grebe_info *>(value);
    auto *st = static_cast<uint32_t *>(data);  // {shape, seen, highest end}
    if (st[1]) {
        if (r->start == st[2]) {
            st[0] = static_cast<uint32_t>(Shape::touching);
        } else if (r->start < st[2]) {
            st[0] = static_cast<uint32_t>(Shape::overlapping);
            return 1;
        }
    }
    if (!st[1] || r->end > st[2]) st[2] = r->end;
    st[1] = 1;
    return 0;
}

Shape classify(GTree *tree) {
    uint32_t st[3] = {static_cast<uint32_t>(Shape::disjoint), 0, 0};
    g_tree_foreach(tree, classify_record, st);
    return static_cast<Shape>(st[0]);
}

// The answer of the latest successful search of a side, kept under
// grebe_lock.  An address in [lo, hi] finds the same record by search:
// in a disjoint tree no other record contains any address of the found
// record's range; in a touching one no other record contains its inner
// addresses (its two ends may be shared with neighbours, and there the
// search's answer depends on the tree's shape); in an overlapping tree
// nothing is remembered.
struct LastHit {
    GTree *tree;  // the tree shape, lo, hi and type belong to; null: none
    Shape shape;
    bool valid;   // lo, hi and type hold an answer
    uint32_t lo, hi;
    int32_t type;
};

LastHit last_hit[2];

void remember(LastHit &c, GTree *tree, const grebe_info &rec) {
    if (c.tree != tree) {
        c.tree = tree;
        c.shape = classify(tree);
    }
    c.valid = false;
    c.type = rec.type;
    switch (c.shape) {
    case Shape::disjoint:
        c.lo = rec.start;
        c.hi = rec.end;
        c.valid = true;
        break;
    case Shape::touching:
        // The record was found, so start <= end.
        if (rec.end - rec.start >= 2) {
            c.lo = rec.start + 1;
            c.hi = rec.end - 1;
            c.valid = true;
        }
        break;
    case Shape::overlapping:
        break;
    }
}

}  // namespace

namespace grebe {

int type_for_address_locked(uint32_t addr, uint32_t side) {
    GTree *tree = *side_of(side).addr_tree;
    LastHit &c = last_hit[side ? 1 : 0];
    if (c.valid && tree == c.tree && addr - c.lo <= c.hi - c.lo) return c.type;
    grebe_info *rec = find_by_address(tree, addr);
    if (!rec) return -1;
    remember(c, tree, *rec);
    return rec->type;
}

void forget_last_hit(uint32_t side) { last_hit[side ? 1 : 0] = LastHit{}; }

void forget_tree(GTree *tree) {
    for (LastHit &c : last_hit)
        if (tree && c.tree == tree) c = LastHit{};
}

}  // namespace grebe

GREBE_API int grebe_allocate_type(uint32_t side) {
    grebe_bitset2048 *set = side_of(side).free_types;
    for (uint32_t w = 0; w < kTypeWords; ++w) {
        uint32_t free_bits = ~type_word(set, w);
        if (!free_bits) continue;
        uint32_t bit = 32 * w + static_cast<uint32_t>(__builtin_clz(free_bits));
        set->bytes[bit / 8] |= static_cast<uint8_t>(0x80u >> (bit % 8));
        return static_cast<int>(bit);
    }
    abort();
}

GREBE_API void grebe_free_type(int type, uint32_t side) {
    if (type < 0 || static_cast<uint32_t>(type) >= kTypeBits) return;
    side_of(side).free_types->bytes[type / 8] &= static_cast<uint8_t>(~(0x80u >> (type % 8)));
}

GREBE_API int grebe_last_allocated_type(uint32_t side) {
    const grebe_bitset2048 *set = side_of(side).free_types;
    for (uint32_t w = kTypeWords; w-- > 0;) {
        uint32_t taken = type_word(set, w);
        if (!taken) continue;
        uint32_t highest = 32 * w + 31 - static_cast<uint32_t>(__builtin_ctz(taken));
        return highest == kTypeBits - 1 ? -1 : static_cast<int>(highest + 1);
    }
    return 0;
}

GREBE_API void grebe_prune_unused_types(GTree *tmp_tree, uint32_t side) {
    const Side &s = side_of(side);
    grebe_hdl *h = non_user_hdl(s);
    GTree *names = *s.libname_tree;
    if (!h || !names || !h->ntypes) return;
    uint32_t n = h->ntypes < hdl_capacity(h) ? h->ntypes : hdl_capacity(h);
    for (uint32_t i = 0; i < n; ++i) {
        grebe_type_entry &e = h->types[i];
        if (e.cur_allocs) continue;
        char name[GREBE_TYPE_NAME_LEN + 1];
        entry_name(e, name);
        if (tmp_tree && g_tree_lookup(tmp_tree, name)) continue;
        auto *rec = static_cast<grebe_info *>(g_tree_lookup(names, name));
        if (!rec) continue;
        g_tree_remove(names, rec->name);
        grebe_free_type(rec->type, side);
        grebe_info_free(rec);
        memset(&e, 0, sizeof e);
    }
    forget_last_hit(side);
}

GREBE_API int grebe_add_new_types(gpointer, gpointer value, gpointer list) {
    auto *r = static_cast<grebe_info *>(value);
    auto *l = static_cast<grebe_libmap_list *>(list);
    GTree *names = memswitch_flag ? grebe_sm_libname_lookup_tree : grebe_libname_lookup_tree;
    auto *k = static_cast<grebe_info *>(g_tree_lookup(names, r->name));
    if (k) {
        k->start = r->start;
        k->end = r->end;
    } else {
        // The setup has made room for every library of the scan; a name
        // tree at its limit here means the map changed under the scan.
        if (tree_size(names) >= GREBE_MAX_KNOWN_LIBS) abort();
        k = grebe_grebe_info_dup(r);
        if (!k) return 0;
        k->type = grebe_allocate_type(memswitch_flag);
        g_tree_insert(names, k->name, k);
        if (l->count < GREBE_LIBMAP_MAX) {
            l->names[l->count] = k->name;
            l->infos[l->count] = k;
            l->count++;
        }
    }
    if (grebe_info *copy = grebe_grebe_info_dup(k)) g_tree_insert(l->addr_tree, copy, copy);
    return 0;
}

GREBE_API void grebe_setup_non_grebe_user_info(uint32_t side) {
    SmLockGuard guard;
    memswitch_flag = side ? 1 : 0;
    const Side &s = side_of(side);
    if (install_lib_in_progress) return;
    install_lib_in_progress = 1;
    // The shared "Non grebe users" record may be rewritten below.
    if (side) journal_save_record(non_user_hdl(s));

    grebe_libmap_list list;
    memset(&list, 0, sizeof list);
    GTree *tmp = nullptr;
    grebe_scan_mmap_gen_libname_tree(&tmp, &list);

    if (tree_size(*s.libname_tree) + list.count > GREBE_MAX_KNOWN_LIBS) {
        grebe_prune_unused_types(tmp, side);
        if (tree_size(*s.libname_tree) + list.count > GREBE_MAX_KNOWN_LIBS) abort();
    }
    if (!*s.libname_tree) *s.libname_tree = g_tree_new(grebe_libname_compare_func);

    GTree *addr = g_tree_new(grebe_key_compare_func);
    memset(&list, 0, sizeof list);
    list.addr_tree = addr;
    if (tmp) g_tree_foreach(tmp, grebe_add_new_types, &list);

    grebe_hdl *h = non_user_hdl(s);
    if (!h) {
        // Also reached with no new library after an earlier registration
        // failed: the handle is then built for the numbers already taken.
        if (tree_size(*s.libname_tree) && !create_non_user_hdl(s, *s.libname_tree)) {
            my_gtree_destroy(tmp);
            my_gtree_destroy(addr);
            install_lib_in_progress = 0;
            return;
        }
    } else if (list.count) {
        update_non_user_hdl(s, h, list);
    }

    my_gtree_destroy(tmp);
    // The new tree is in place before the old one goes, so that a lookup
    // made while the old records are released finds a complete tree.
    GTree *old = *s.addr_tree;
    *s.addr_tree = addr;
    forget_last_hit(side);
    my_gtree_destroy(old);
    *s.all_libs_loaded = 1;
    install_lib_in_progress = 0;
}

GREBE_API int grebe_get_type_for_lib_ip(uint32_t addr, uint32_t side) {
    SmLockGuard guard;
    return type_for_address_locked(addr, side);
}
