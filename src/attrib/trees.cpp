// The library trees: compare and search functions, record copies, and
// destruction of a tree with its records.
#include <string.h>

#include <grebe/attrib.h>
#include <grebe/heap.h>

#include "attrib/lookup.h"
#include "common/api.h"

GREBE_DATA GTree *grebe_libname_lookup_tree;
GREBE_DATA GTree *grebe_addr_lookup_tree;
GREBE_DATA GTree *grebe_sm_libname_lookup_tree;
GREBE_DATA GTree *grebe_sm_addr_lookup_tree;

namespace {

// The query of the address search: the address sought and the record found.
struct AddrQuery {
    uint32_t addr;
    grebe_info *found;
};

int free_record(gpointer, gpointer value, gpointer) {
    grebe_info_free(static_cast<grebe_info *>(value));
    return 0;
}

}  // namespace

GREBE_API int grebe_libname_compare_func(gconstpointer a, gconstpointer b) {
    return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

GREBE_API int grebe_key_compare_func(gconstpointer a, gconstpointer b) {
    uint32_t x = static_cast<const grebe_info *>(a)->start;
    uint32_t y = static_cast<const grebe_info *>(b)->start;
    return x < y ? -1 : x > y ? 1 : 0;
}

GREBE_API int grebe_addr_search_func(gconstpointer key, gconstpointer query) {
    auto *r = static_cast<const grebe_info *>(key);
    auto *q = static_cast<AddrQuery *>(const_cast<gpointer>(query));
    if (q->addr < r->start) return -1;
    if (q->addr <= r->end) {
        q->found = const_cast<grebe_info *>(r);
        return 0;
    }
    return 1;
}

GREBE_API int grebe_libmap_info(gpointer, gpointer value, gpointer list) {
    auto *l = static_cast<grebe_libmap_list *>(list);
    auto *rec = static_cast<grebe_info *>(value);
    if (l->count < GREBE_LIBMAP_MAX) {
        l->names[l->count] = rec->name;
        l->infos[l->count] = rec;
        l->count++;
    }
    return 0;
}

GREBE_API grebe_info *grebe_grebe_info_dup(const grebe_info *rec) {
    auto *copy = static_cast<grebe_info *>(grebe_int_alloc(GREBE_LIBID_GREBE, GR_MEM_GREBE_INFO,
                                                           sizeof(grebe_info), 0));
    if (!copy) return nullptr;
    *copy = *rec;
    size_t len = strlen(rec->name) + 1;
    auto *name = static_cast<char *>(
        grebe_int_alloc(GREBE_LIBID_GREBE, GR_MEM_GREBE_LIB_NAME, static_cast<uint32_t>(len), 0));
    if (!name) {
        grebe_int_free(copy, 0);
        return nullptr;
    }
    memcpy(name, rec->name, len);
    copy->name = name;
    return copy;
}

GREBE_API void grebe_info_free(grebe_info *rec) {
    if (!rec) return;
    grebe_int_free(rec->name, 0);
    grebe_int_free(rec, 0);
}

// The records are freed during the in-order walk itself: neither the walk
// nor g_tree_destroy (the trees have no destroy functions) reads a key, so
// no tree of any size needs a collection list here.
GREBE_API void my_gtree_destroy(GTree *tree) {
    if (!tree) return;
    grebe::forget_tree(tree);
    g_tree_foreach(tree, free_record, nullptr);
    g_tree_destroy(tree);
}

GREBE_API int grebe_gen_addr_tree(gpointer, gpointer value, gpointer tree) {
    grebe::forget_tree(static_cast<GTree *>(tree));
    if (grebe_info *copy = grebe_grebe_info_dup(static_cast<grebe_info *>(value)))
        g_tree_insert(static_cast<GTree *>(tree), copy, copy);
    return 0;
}

namespace grebe {

// Used by the type lookup: the record of the mapping holding `addr`.
grebe_info *find_by_address(GTree *tree, uint32_t addr) {
    if (!tree) return nullptr;
    AddrQuery q{addr, nullptr};
    g_tree_search(tree, grebe_addr_search_func, &q);
    return q.found;
}

}  // namespace grebe
