/* A library that the stress program loads and unloads again and again
 * while its threads run: its code allocates, so its blocks are accounted to
 * its own mapping's memory type, and they outlive each unloading. */
#include <stdlib.h>

void *stress_dl_alloc(size_t n) {
    void *p = malloc(n);
    __asm__ volatile("" ::: "memory");
    return p;
}

void *stress_dl_realloc(void *p, size_t n) {
    void *q = realloc(p, n);
    __asm__ volatile("" ::: "memory");
    return q;
}
