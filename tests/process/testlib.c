/* A shared object whose code allocates: the heap calls below come from its
 * own executable mapping, so they are accounted to its memory type.  Built
 * twice, under the prefixes pta_ (linked into the host) and ptb_ (loaded
 * by the host with dlopen). */
#include <stdlib.h>

#ifndef PREFIX
#error PREFIX must name the function prefix
#endif
#define CAT2(a, b) a##b
#define CAT(a, b) CAT2(a, b)
#define FN(name) CAT(PREFIX, name)

void *FN(alloc)(size_t n) {
    void *p = malloc(n);
    __asm__ volatile("" ::: "memory");
    return p;
}

void *FN(realloc)(void *p, size_t n) {
    void *q = realloc(p, n);
    __asm__ volatile("" ::: "memory");
    return q;
}

void FN(free)(void *p) {
    free(p);
    __asm__ volatile("" ::: "memory");
}
