// The "Non grebe users" handle of each side: one memory type per executable
// mapping, kept in step with the memory map by the setup, and the lookup of
// the type that belongs to a caller's address.
#include <errno.h>
#include <link.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <grebe/attrib.h>
#include <grebe/heap.h>
#include <grebe/registry.h>
#include <grebe/shm.h>

#include "attrib/loader.h"
#include "attrib/lookup.h"
#include "attrib/maps.h"
#include "heap/fail.h"
#include "common/api.h"
#include "heap/counters.h"
#include "heap/lock.h"
#include "registry/registry.h"
#include "shm/journal.h"
#include "shm/names.h"

GREBE_DATA uint32_t lib_all_libs_loaded;
GREBE_DATA uint32_t lib_sm_all_libs_loaded;
GREBE_DATA uint32_t install_lib_in_progress;

namespace grebe {

GREBE_HIDDEN __thread CallerCache caller_cache __attribute__((tls_model("initial-exec")));
GREBE_HIDDEN uint32_t attrib_gen = 1;

namespace {
// Every thread's remembered answers are out of date (under grebe_lock, in
// an exclusive hold: no update reads them meanwhile).
void forget_answers() { __atomic_add_fetch(&attrib_gen, 1u, __ATOMIC_RELEASE); }
}  // namespace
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

// The records of a name tree, or their names, by type number (numbers
// below `limit`).
struct ByType {
    grebe_info **recs;
    const char **names;
    uint32_t limit;
};

int collect_by_type(gpointer, gpointer value, gpointer data) {
    auto *rec = static_cast<grebe_info *>(value);
    auto *n = static_cast<ByType *>(data);
    if (rec->type < 0 || static_cast<uint32_t>(rec->type) >= n->limit) return 0;
    if (n->recs) n->recs[rec->type] = rec;
    if (n->names) n->names[rec->type] = rec->name;
    return 0;
}

void records_by_type(GTree *tree, grebe_info **recs, uint32_t limit) {
    ByType by_type{recs, nullptr, limit};
    if (tree) g_tree_foreach(tree, collect_by_type, &by_type);
}

void names_by_type(GTree *tree, const char **names, uint32_t limit) {
    ByType by_type{nullptr, names, limit};
    if (tree) g_tree_foreach(tree, collect_by_type, &by_type);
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
    names_by_type(name_tree, names, n);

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

// Gives the handle room for every taken type number (a failed growth is
// tried again here at the next setup) and names the entries it gained
// after their libraries.  Returns the handle in use.
grebe_hdl *make_room(const Side &s, grebe_hdl *h, GTree *name_tree) {
    int last = grebe_last_allocated_type(s.is_sm);
    uint32_t cap = last < 0 ? GREBE_MAX_TYPES : static_cast<uint32_t>(last);
    uint32_t before = hdl_capacity(h);
    if (cap > h->max_types && !in_state_file(h)) h = grow_non_user_hdl(s, h, cap);
    uint32_t capacity = hdl_capacity(h);
    if (capacity > before && name_tree) {
        // Entries past the old memory are new and zero: name those whose
        // libraries were given a number while the handle could not grow.
        const char *names[GREBE_MAX_TYPES] = {};
        names_by_type(name_tree, names, capacity);
        for (uint32_t t = before; t < capacity; ++t) {
            if (!names[t]) continue;
            copy_type_name(&h->types[t], names[t]);
            set_type_index(&h->types[t], t);
        }
        // ntypes never claims more entries than the memory holds.
        h->ntypes = cap < capacity ? cap : capacity;
    }
    return h;
}

// Brings an existing handle up to date with the libraries of `list`.
void update_non_user_hdl(const Side &s, grebe_hdl *h, const grebe_libmap_list &list) {
    h = make_room(s, h, *s.libname_tree);
    // A handle that could not grow keeps its size: entries past it are not
    // written; their libraries are accounted as unknown callers until a
    // later setup grows the handle.
    uint32_t capacity = hdl_capacity(h);
    for (uint32_t i = 0; i < list.count && i < GREBE_LIBMAP_MAX; ++i) {
        uint32_t t = static_cast<uint32_t>(list.infos[i]->type);
        if (t >= capacity) continue;
        grebe_type_entry &e = h->types[t];
        if (e.cur_allocs) die_noting("a type number given to a new library still counts live blocks");
        memset(e.name, 0, sizeof e.name);
        copy_type_name(&e, list.infos[i]->name);
        set_type_index(&e, t);
    }
    int last = grebe_last_allocated_type(s.is_sm);
    uint32_t cap = last < 0 ? GREBE_MAX_TYPES : static_cast<uint32_t>(last);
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

// A lookup's answer for the calling thread's memory of answers.
void cache_answer(const LastHit &c) {
    if (!c.valid) return;
    CallerCache &cc = caller_cache;
    uint32_t gen = __atomic_load_n(&attrib_gen, __ATOMIC_ACQUIRE);
    // An unloading since the lookup began: the answer may be of the
    // unloaded library (dlclose counts it before moving the generation).
    if (tree_out_of_date(0)) return;
    if (cc.gen != gen) {
        for (auto &x : cc.e) x = {0, 0, -1};
        cc.next = 0;
        cc.gen = gen;
    }
    auto &x = cc.e[cc.next++ & 3u];
    x.lo = c.lo;
    x.span = c.hi - c.lo;
    x.type = c.type;
}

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


// ---- what the setup remembers about the latest scan of each side ---------

// Puts errno back as it was when the setup started.
class ErrnoKeeper {
public:
    ErrnoKeeper() : saved_(errno) {}
    ~ErrnoKeeper() { errno = saved_; }
    ErrnoKeeper(const ErrnoKeeper &) = delete;
    ErrnoKeeper &operator=(const ErrnoKeeper &) = delete;

private:
    int saved_;
};

// The loader's counts of objects loaded and unloaded: one of them changes
// whenever a library comes or goes.
struct LoaderCount {
    unsigned long long adds, subs;
};

int read_counts(dl_phdr_info *info, size_t size, void *data) {
    if (size < offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) return -1;
    auto *c = static_cast<LoaderCount *>(data);
    c->adds = info->dlpi_adds;
    c->subs = info->dlpi_subs;
    return 1;
}

// Asked only without grebe_lock: the loader holds its own lock while it
// calls back, and another thread's callback may allocate.
bool loader_count(LoaderCount *c) {
    if (lock_held_here()) return false;
    return dl_iterate_phdr(read_counts, c) == 1;
}

// Blocks of 4 KiB (by their first address) in which nothing at all was
// mapped at the latest scan, among the addresses that asked for a type.
// Mappings start and end at page boundaries, so a block is either inside a
// mapping or wholly outside every one.  Each is checked again cheaply
// before a scan is skipped: once something is mapped there, the map has
// changed where it matters.  A block that held memory without code is not
// remembered: that memory can be made executable (mprotect) without
// anything cheap telling so, and its code must be found by the next scan.
constexpr uint32_t kUnmappedBlocks = 8;
constexpr uint32_t kBlockSize = 0x1000u;
constexpr uint32_t kBlockMask = ~(kBlockSize - 1);

struct ScanMemo {
    GTree *tree;        // the address tree that scan built; null: nothing known
    LoaderCount count;  // the loader's counts taken before that scan
    uint32_t blocks[kUnmappedBlocks];
    uint32_t nblocks, next;
};

ScanMemo scan_memo[2];

// A block holds no executable mapping if the address just after its first
// one lies in no record (a record may end on its first address).
bool block_unmapped(GTree *tree, uint32_t block) { return !find_by_address(tree, block + 1); }

// True when no page of the block is mapped at all.
bool block_is_gap(uint32_t block) {
    unsigned char vec[1];
    return mincore(reinterpret_cast<void *>(static_cast<uintptr_t>(block)), kBlockSize, vec) != 0 &&
           errno == ENOMEM;
}

// True when the latest scan found nothing mapped in `addr`'s block, the
// loader has loaded and unloaded nothing since, and the block is still a
// gap.
bool known_unmapped(const ScanMemo &m, GTree *tree, const LoaderCount *now, uint32_t addr) {
    if (!m.tree || m.tree != tree || !now || now->adds != m.count.adds || now->subs != m.count.subs)
        return false;
    for (uint32_t i = 0; i < m.nblocks; ++i)
        if (m.blocks[i] == (addr & kBlockMask)) return block_is_gap(m.blocks[i]);
    return false;
}

// After a scan that built `tree` with the loader's counts `now` (null:
// unknown): keeps the blocks that are still gaps the new tree leaves
// unmapped and adds the block of `addr` (when `probe`) if it is one too.
void remember_scan(ScanMemo &m, GTree *tree, const LoaderCount *now, bool probe, uint32_t addr) {
    if (!now) {
        m = ScanMemo{};
        return;
    }
    uint32_t kept = 0;
    for (uint32_t i = 0; i < m.nblocks; ++i)
        if (block_unmapped(tree, m.blocks[i]) && block_is_gap(m.blocks[i])) m.blocks[kept++] = m.blocks[i];
    m.nblocks = kept;
    if (m.next > kept) m.next = 0;
    uint32_t block = addr & kBlockMask;
    bool have = false;
    for (uint32_t i = 0; i < m.nblocks; ++i) have = have || m.blocks[i] == block;
    if (probe && !have && block_unmapped(tree, block) && !find_by_address(tree, addr) && block_is_gap(block)) {
        if (m.nblocks < kUnmappedBlocks) {
            m.blocks[m.nblocks++] = block;
        } else {
            m.blocks[m.next] = block;
            m.next = (m.next + 1) % kUnmappedBlocks;
        }
    }
    m.tree = tree;
    m.count = *now;
}

// ---- the setup -------------------------------------------------------------

struct AddContext {
    uint32_t side;
    grebe_libmap_list *list;
};

void add_new_type(uint32_t side, const grebe_info *r, grebe_libmap_list *l) {
    GTree *names = *side_of(side).libname_tree;
    auto *k = static_cast<grebe_info *>(g_tree_lookup(names, r->name));
    if (k) {
        k->start = r->start;
        k->end = r->end;
    } else {
        // The setup has made room for every library of the scan; a name
        // tree at its limit here means the map changed under the scan.
        if (tree_size(names) >= GREBE_MAX_KNOWN_LIBS) die_noting("too many mapped libraries");
        k = grebe_grebe_info_dup(r);
        if (!k) return;
        k->type = grebe_allocate_type(side);
        g_tree_insert(names, k->name, k);
        if (l->count < GREBE_LIBMAP_MAX) {
            l->names[l->count] = k->name;
            l->infos[l->count] = k;
            l->count++;
        }
    }
    if (!l->addr_tree) return;
    if (grebe_info *copy = grebe_grebe_info_dup(k)) g_tree_insert(l->addr_tree, copy, copy);
}

int add_new_type_cb(gpointer, gpointer value, gpointer data) {
    auto *c = static_cast<AddContext *>(data);
    add_new_type(c->side, static_cast<grebe_info *>(value), c->list);
    return 0;
}

}  // namespace

// Grows with every dlclose of the process (loader.cpp counts them).
uint32_t grebe::loader_unloads;

// The unloadings counted when the scan that built each side's address
// tree began: a tree is out of date once the count has moved past it.
GREBE_HIDDEN uint32_t grebe::tree_unloads[2];

namespace {

// The setup of `side`, with grebe_lock held.  `count`: the loader's counts
// taken before the lock (null: unknown); `probe`: `addr` is the caller
// address that asked for it.
void run_setup(uint32_t side, const LoaderCount *count, bool probe, uint32_t addr) {
    // A setup started inside a running one changes nothing, not even the
    // side the running one works on.
    if (install_lib_in_progress) return;
    // The tree and the types change with no delta pending or being made.
    ExclusiveGuard exclusive;
    install_lib_in_progress = 1;
    // Taken before the scan: an unloading during it leaves the tree out of
    // date.  Also a scan that fails counts as the try for this count, so
    // that the rescans stay one for each unloading.
    __atomic_store_n(&tree_unloads[side ? 1 : 0], unloads_now(), __ATOMIC_RELAXED);
    memswitch_flag = side ? 1 : 0;
    const Side &s = side_of(side);
    uint32_t si = side ? 1 : 0;
    // The shared "Non grebe users" record may be rewritten below.
    if (side) journal_save_record(non_user_hdl(s));

    grebe_libmap_list list;
    memset(&list, 0, sizeof list);
    MapScan scan;
    char path[40];
    int err = scan_map(side, &scan, &list, path);
    note_scan_result(err, path);
    if (err) {
        // The trees and the loaded flag stay as they were; a handle that
        // lacks room still gets it.
        if (grebe_hdl *h = non_user_hdl(s)) make_room(s, h, *s.libname_tree);
        install_lib_in_progress = 0;
        return;
    }

    if (tree_size(*s.libname_tree) + list.count > GREBE_MAX_KNOWN_LIBS) {
        grebe_prune_unused_types(scan.libs, side);
        if (tree_size(*s.libname_tree) + list.count > GREBE_MAX_KNOWN_LIBS)
            die_noting("too many mapped libraries (more than 1023 even after pruning)");
    }
    if (!*s.libname_tree) *s.libname_tree = g_tree_new(grebe_libname_compare_func);

    GTree *addr_tree = g_tree_new(grebe_key_compare_func);
    memset(&list, 0, sizeof list);
    AddContext add{si, &list};
    g_tree_foreach(scan.libs, add_new_type_cb, &add);
    add_pieces(scan.pieces, *s.libname_tree, addr_tree);

    grebe_hdl *h = non_user_hdl(s);
    if (!h) {
        // Also reached with no new library after an earlier registration
        // failed: the handle is then built for the numbers already taken.
        if (tree_size(*s.libname_tree) && !create_non_user_hdl(s, *s.libname_tree)) {
            destroy_scan(&scan);
            my_gtree_destroy(addr_tree);
            install_lib_in_progress = 0;
            return;
        }
    } else if (list.count) {
        update_non_user_hdl(s, h, list);
    } else {
        make_room(s, h, *s.libname_tree);
    }
    // The whole names of the shared types, for the next life of the state.
    if (side) state_names_sync(*s.libname_tree, non_user_hdl(s));

    destroy_scan(&scan);
    // The new tree is in place before the old one goes, so that a lookup
    // made while the old records are released finds a complete tree.
    GTree *old = *s.addr_tree;
    *s.addr_tree = addr_tree;
    last_hit[si] = LastHit{};
    forget_answers();
    remember_scan(scan_memo[si], addr_tree, count, probe, addr);
    my_gtree_destroy(old);
    *s.all_libs_loaded = 1;
    install_lib_in_progress = 0;
}

}  // namespace

namespace grebe {

namespace {

struct PieceContext {
    GTree *names;
    GTree *addr;
};

int add_piece_cb(gpointer, gpointer value, gpointer data) {
    auto *piece = static_cast<const grebe_info *>(value);
    auto *c = static_cast<PieceContext *>(data);
    auto *lib = static_cast<const grebe_info *>(g_tree_lookup(c->names, piece->name));
    if (!lib) return 0;  // its record could not be allocated, or it has none
    grebe_info tmpl{piece->start, piece->end, lib->type, lib->name};
    if (grebe_info *copy = grebe_grebe_info_dup(&tmpl)) g_tree_insert(c->addr, copy, copy);
    return 0;
}

}  // namespace

void add_pieces(GTree *pieces, GTree *names, GTree *addr) {
    PieceContext c{names, addr};
    if (pieces) g_tree_foreach(pieces, add_piece_cb, &c);
}

bool tree_out_of_date(uint32_t side) {
    return __builtin_expect(
        unloads_now() != __atomic_load_n(&tree_unloads[side ? 1 : 0], __ATOMIC_RELAXED), 0);
}

int type_for_address_locked(uint32_t addr, uint32_t side) {
    GTree *tree = *side_of(side).addr_tree;
    LastHit &c = last_hit[side ? 1 : 0];
    if (c.valid && tree == c.tree && addr - c.lo <= c.hi - c.lo) {
        // Also a single-threaded process's malloc and free take their
        // caller's type from the thread's answers (heap/lean.h).
        if (!side && cached_type(addr) < 0) cache_answer(c);
        return c.type;
    }
    if (!side) {
        int t = cached_type(addr);
        if (t >= 0) return t;
    }
    grebe_info *rec = find_by_address(tree, addr);
    if (!rec || rec->type < 0) return -1;
    // A number the handle's memory does not hold (its growth failed) is
    // no type: the caller is accounted like an unknown one.
    grebe_hdl *h = non_user_hdl(side_of(side));
    if (!h) return -1;
    // Only a handle of a mapped state file holds more than max_types.
    uint32_t entries = __atomic_load_n(&grebe_sm_state_hdr, __ATOMIC_RELAXED)
                           ? hdl_capacity(h)
                           : (h->max_types < GREBE_MAX_TYPES ? h->max_types : GREBE_MAX_TYPES);
    if (static_cast<uint32_t>(rec->type) >= entries) return -1;
    remember(c, tree, *rec);
    if (!side) cache_answer(c);
    return rec->type;
}

void forget_last_hit(uint32_t side) {
    forget_answers();
    last_hit[side ? 1 : 0] = LastHit{};
    scan_memo[side ? 1 : 0] = ScanMemo{};
}

void forget_tree(GTree *tree) {
    forget_answers();
    for (LastHit &c : last_hit)
        if (tree && c.tree == tree) c = LastHit{};
    for (ScanMemo &m : scan_memo)
        if (tree && m.tree == tree) m = ScanMemo{};
}

void setup_for_caller(uint32_t side, uint32_t addr) {
    // An allocation that succeeds leaves errno as it found it.
    ErrnoKeeper keep_errno;
    // A tree out of date is scanned again in any case: the loader's counts,
    // which only spare a scan, are not asked then.  (Asking takes the
    // loader's lock, which a forked child finds held for ever when another
    // thread of its parent was loading or unloading at the fork.)
    bool out_of_date = tree_out_of_date(side);
    LoaderCount now;
    bool known = !out_of_date && loader_count(&now);
    {
        SmLockGuard guard;
        const Side &s = side_of(side);
        bool scan = true;
        if (!install_lib_in_progress && *s.all_libs_loaded && !tree_out_of_date(side)) {
            if (grebe_info *rec = find_by_address(*s.addr_tree, addr)) {
                // The latest scan knows the caller's mapping: no scan can
                // tell more.  Its type may lie beyond the handle's memory,
                // or the handle may be missing; both are tried again.
                scan = false;
                if (grebe_hdl *h = non_user_hdl(s)) {
                    if (rec->type >= 0 && static_cast<uint32_t>(rec->type) >= hdl_capacity(h))
                        make_room(s, h, *s.libname_tree);
                } else if (*s.libname_tree) {
                    create_non_user_hdl(s, *s.libname_tree);
                }
            } else if (known_unmapped(scan_memo[side ? 1 : 0], *s.addr_tree, known ? &now : nullptr, addr)) {
                scan = false;
            }
        }
        if (scan) run_setup(side, known ? &now : nullptr, true, addr);
    }
    print_scan_message();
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
    die_noting("no free type number for a mapped library");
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
    ExclusiveGuard exclusive;
    const Side &s = side_of(side);
    grebe_hdl *h = non_user_hdl(s);
    GTree *names = *s.libname_tree;
    if (!h || !names || !h->ntypes) return;
    // Each library is found by its type number, so that a name longer than
    // a type entry holds is found as well as a short one.
    uint32_t capacity = hdl_capacity(h);
    grebe_info *recs[GREBE_MAX_TYPES] = {};
    records_by_type(names, recs, GREBE_MAX_TYPES);
    for (uint32_t t = 0; t < GREBE_MAX_TYPES; ++t) {
        grebe_info *rec = recs[t];
        if (!rec) continue;
        if (t < capacity && h->types[t].cur_allocs) continue;  // live blocks refer to it
        if (tmp_tree && g_tree_lookup(tmp_tree, rec->name)) continue;  // still mapped
        g_tree_remove(names, rec->name);
        grebe_free_type(rec->type, side);
        grebe_info_free(rec);
        if (t < capacity) memset(&h->types[t], 0, sizeof h->types[t]);
    }
    last_hit[side ? 1 : 0] = LastHit{};
    forget_answers();
}

GREBE_API int grebe_add_new_types(gpointer, gpointer value, gpointer list) {
    add_new_type(memswitch_flag, static_cast<grebe_info *>(value), static_cast<grebe_libmap_list *>(list));
    return 0;
}

GREBE_API void grebe_setup_non_grebe_user_info(uint32_t side) {
    ErrnoKeeper keep_errno;
    LoaderCount now;
    bool known = loader_count(&now);
    {
        SmLockGuard guard;
        run_setup(side, known ? &now : nullptr, false, 0);
    }
    print_scan_message();
}

GREBE_API int grebe_get_type_for_lib_ip(uint32_t addr, uint32_t side) {
    SmLockGuard guard;
    return type_for_address_locked(addr, side);
}
