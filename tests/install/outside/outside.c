/* A service outside the libgrebe tree: registers a library, allocates
 * under its two memory types and prints its table.  Its name contains
 * "pyx", so libgrebe runs its tracking backend. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <grebe/heap.h>
#include <grebe/registry.h>
#include <grebe/report.h>

static const char *types[] = {"OUT_MEM_requests", "OUT_MEM_replies"};

int main(void) {
    grebe_hdl *h = grebe_int_init("Outside Library", 901, types, 2);
    if (!h) {
        printf("outside: registration failed\n");
        return 1;
    }
    printf("outside: registered %s as UUID %u\n", h->name, h->libid);
    void *req[3];
    for (int i = 0; i < 3; ++i) req[i] = grebe_int_alloc(901, 0, 100, 0);
    void *rep = grebe_int_alloc(901, 1, 2000, 0);
    grebe_int_free(req[0], 0);
    fflush(stdout);
    grebe_int_print_stats_uuid(1, 901, 1);
    int ok = h->types[0].cur_allocs == 2 && h->types[0].max_allocs == 3 &&
             h->types[0].cur_bytes == 200 && h->types[1].cur_bytes == 2000 && h->nallocs == 3;
    printf("\noutside: counters %s\n", ok ? "right" : "WRONG");
    grebe_int_free(req[1], 0);
    grebe_int_free(req[2], 0);
    grebe_int_free(rep, 0);
    return ok ? 0 : 1;
}
