/* Preloaded after libgrebe.so into a program nobody here wrote.  Its
 * constructor registers a library, which runs the first scan of the memory
 * map, so that from then on every block is accounted to the mapping of its
 * caller.  At exit it prints, on standard error, every memory type of the
 * "Non grebe users" handle whose name contains GREBE_SHOW_TYPES. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <grebe/heap.h>
#include <grebe/registry.h>

static const char *helper_types[] = {"SHOW_MEM_none"};

__attribute__((constructor)) static void show_start(void) {
    if (!grebe_int_init("Show helper", 901, helper_types, 1))
        fprintf(stderr, "show_types: registration failed\n");
}

__attribute__((destructor)) static void show_end(void) {
    const char *want = getenv("GREBE_SHOW_TYPES");
    if (!want) return;
    sm_lock_hdl(&grebe_lock);
    uint32_t slot = grebe_main_hdl.libid_slot[0];
    const grebe_hdl *h = slot == GREBE_NO_SLOT ? NULL : grebe_main_hdl.hdl_by_slot[slot];
    for (uint32_t i = 0; h && i < h->ntypes; ++i) {
        const grebe_type_entry *e = &h->types[i];
        char name[GREBE_TYPE_NAME_LEN + 1];
        memcpy(name, e->name, GREBE_TYPE_NAME_LEN);
        name[GREBE_TYPE_NAME_LEN] = '\0';
        if (strstr(name, want))
            fprintf(stderr, "type %s max_allocs %u max_bytes %u\n", name, e->max_allocs, e->max_bytes);
    }
    sm_unlock_hdl(&grebe_lock);
}
