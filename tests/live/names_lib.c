/* Loaded by names_target from a long directory: its blocks are accounted
 * to its own mapping in "Non grebe users", whose whole name is longer than
 * a type entry holds. */
#include <stdlib.h>

/* Exported, so that the compiler keeps the blocks. */
void *names_kept[64];

void names_keep(int n, unsigned size) {
    for (int i = 0; i < n && i < 64; i++) names_kept[i] = malloc(size);
}
