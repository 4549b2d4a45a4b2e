/* A shared object whose code allocates from three pages of its text: the
 * first and the last allocate, the middle one can be made read-only to
 * split the file's code into two executable mappings.  Built twice, under
 * the prefixes ata_ and atb_. */
#include <stdlib.h>

#ifndef PREFIX
#error PREFIX must name the function prefix
#endif
#define CAT2(a, b) a##b
#define CAT(a, b) CAT2(a, b)
#define FN(name) CAT(PREFIX, name)

__attribute__((aligned(4096), noinline)) void *FN(first)(size_t n) {
    void *p = malloc(n);
    __asm__ volatile("" ::: "memory");
    return p;
}

__attribute__((aligned(4096), noinline)) int FN(gap)(int x) { return x + 1; }

__attribute__((aligned(4096), noinline)) void *FN(second)(size_t n) {
    void *p = malloc(n);
    __asm__ volatile("" ::: "memory");
    return p;
}

void FN(release)(void *p) {
    free(p);
    __asm__ volatile("" ::: "memory");
}
