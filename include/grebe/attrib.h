/* libgrebe: attribution of code that never registered, by the executable
 * mapping that holds the caller's address. */
#ifndef GREBE_ATTRIB_H
#define GREBE_ATTRIB_H

#include <stdint.h>

#include <glib.h>

#include <grebe/types.h>

GREBE_BEGIN_DECLS

/* One executable mapping of the process. */
typedef struct grebe_info {
    uint32_t start;
    uint32_t end; /* inclusive for the address search */
    int32_t type; /* type index in the "Non grebe users" handle */
    char *name;   /* "[perm]path", owned by the record */
} grebe_info;

#define GREBE_LIBMAP_MAX 1024u
#define GREBE_MAX_KNOWN_LIBS 1023u

typedef struct grebe_libmap_list {
    uint32_t count;
    GTree *addr_tree;
    char *names[GREBE_LIBMAP_MAX];
    grebe_info *infos[GREBE_LIBMAP_MAX];
} grebe_libmap_list;

#if defined(__i386__)
GREBE_STATIC_ASSERT(sizeof(grebe_info) == 16, "mapped-library record is 16 bytes");
GREBE_STATIC_ASSERT(sizeof(grebe_libmap_list) == 8200, "collection list is 8200 bytes");
#endif

/* Trees: by name and by address, one pair per side. */
extern GTree *grebe_libname_lookup_tree;
extern GTree *grebe_addr_lookup_tree;
extern GTree *grebe_sm_libname_lookup_tree;
extern GTree *grebe_sm_addr_lookup_tree;
extern uint32_t memswitch_flag;
extern uint32_t grebe_mmap_scan_count;

/* Per-side state of the per-library types. */
extern uint32_t lib_all_libs_loaded;
extern uint32_t lib_sm_all_libs_loaded;
extern uint32_t install_lib_in_progress;

void grebe_scan_mmap_gen_libname_tree(GTree **out, grebe_libmap_list *list);
int grebe_libname_compare_func(gconstpointer a, gconstpointer b);
int grebe_key_compare_func(gconstpointer a, gconstpointer b);
int grebe_addr_search_func(gconstpointer key, gconstpointer query);
int grebe_libmap_info(gpointer key, gpointer value, gpointer list);
grebe_info *grebe_grebe_info_dup(const grebe_info *rec);
void grebe_info_free(grebe_info *rec);
void my_gtree_destroy(GTree *tree);
int grebe_gen_addr_tree(gpointer key, gpointer value, gpointer tree);

void grebe_setup_non_grebe_user_info(uint32_t side);
int grebe_get_type_for_lib_ip(uint32_t addr, uint32_t side);
int grebe_add_new_types(gpointer key, gpointer value, gpointer list);
int grebe_allocate_type(uint32_t side);
void grebe_free_type(int type, uint32_t side);
int grebe_last_allocated_type(uint32_t side);
void grebe_prune_unused_types(GTree *tmp_tree, uint32_t side);

GREBE_END_DECLS

#endif
