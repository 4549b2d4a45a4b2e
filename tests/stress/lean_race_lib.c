/* The heap calls of the lean-race program's other thread, from a library
 * of their own: their blocks are of this mapping's memory type. */
#define _GNU_SOURCE
#include <malloc.h>
#include <stdlib.h>

void *race_alloc(int kind, size_t n) {
    void *p = NULL;
    switch (kind) {
    case 1: p = calloc(1, n); break;
    case 2: p = memalign(16, n); break;
    case 3:
        if (posix_memalign(&p, 32, n) != 0) p = NULL;
        break;
    case 4: p = aligned_alloc(64, 64); break;
    default: p = malloc(n);
    }
    __asm__ volatile("" ::: "memory");
    return p;
}

void *race_realloc(void *p, size_t n) {
    void *q = realloc(p, n);
    __asm__ volatile("" ::: "memory");
    return q;
}

void race_free(void *p) {
    free(p);
    __asm__ volatile("" ::: "memory");
}
