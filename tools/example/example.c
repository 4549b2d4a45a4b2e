/* A small program under libgrebe: registers a library with two memory
 * types, allocates and releases through the explicit interface and the
 * standard heap functions, and prints what the library accounted. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <grebe/heap.h>
#include <grebe/registry.h>

#define EXAMPLE_LIBID 700u

static const char *example_types[] = {"EX_MEM_buffers", "EX_MEM_nodes"};

static void print_handle(const grebe_hdl *h) {
    printf("handle \"%s\" (library %u), %u types:\n", h->name, h->libid, h->ntypes);
    for (uint32_t i = 0; i < h->ntypes; ++i) {
        const grebe_type_entry *e = &h->types[i];
        printf("  %-24.52s cur_allocs %-6u max_allocs %-6u cur_bytes %-8u max_bytes %u\n", e->name,
               e->cur_allocs, e->max_allocs, e->cur_bytes, e->max_bytes);
    }
}

int main(void) {
    grebe_hdl *h = grebe_int_init("Example Library", EXAMPLE_LIBID, example_types, 2);
    if (!h) {
        fprintf(stderr, "example: registration failed (is the program named for the tracking backend?)\n");
        return 1;
    }
    printf("registered \"%s\" as library %u\n", h->name, h->libid);

    void *buffers[8];
    for (int i = 0; i < 8; ++i) buffers[i] = grebe_int_alloc(EXAMPLE_LIBID, 0, 1024u * (i + 1), 0);
    void *nodes[3];
    for (int i = 0; i < 3; ++i) nodes[i] = grebe_int_alloc(EXAMPLE_LIBID, 1, 48, 0);
    printf("\nafter 8 buffers and 3 nodes:\n");
    print_handle(h);
    printf("total bytes %u, high-water mark %u\n", grebe_get_total_num_bytes(), grebe_get_hwm_bytes());

    for (int i = 0; i < 8; ++i) grebe_int_free(buffers[i], 0);
    grebe_int_free(nodes[0], 0);
    printf("\nafter releasing the buffers and one node:\n");
    print_handle(h);
    printf("total bytes %u, high-water mark %u\n", grebe_get_total_num_bytes(), grebe_get_hwm_bytes());

    /* Untyped allocations of this program go to its own memory type in the
     * "Non grebe users" handle (library 0). */
    char *text = malloc(200);
    snprintf(text, 200, "%s", "accounted to the program's own mapping");
    grebe_hdl *others = grebe_main_hdl.hdl_by_slot[grebe_main_hdl.libid_slot[0]];
    printf("\nmalloc(200) from main, in the handle of unregistered code:\n");
    for (uint32_t i = 0; others && i < others->ntypes; ++i)
        if (others->types[i].cur_allocs)
            printf("  %-52.52s cur_allocs %u cur_bytes %u\n", others->types[i].name,
                   others->types[i].cur_allocs, others->types[i].cur_bytes);
    printf("  (the block holds \"%s\")\n", text);
    free(text);
    grebe_int_free(nodes[1], 0);
    grebe_int_free(nodes[2], 0);
    return 0;
}
