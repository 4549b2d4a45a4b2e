/* A loadable library whose code allocates: blocks made by keep_blocks()
 * are accounted to this library's own memory type.  Built three times
 * under different names (libkeep_a.so, ...), each its own type. */
#include <stdlib.h>

static void *kept[4096];

int keep_blocks(int n, int size) {
    int made = 0;
    for (int i = 0; i < n && i < 4096; i++)
        if ((kept[i] = malloc((size_t)size))) made++;
    __asm__ volatile("" ::: "memory");
    return made;
}
