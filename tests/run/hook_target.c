/* A program with a release hook of its own that allocates: the blocks the
 * hook asks for are the program's, although the hook runs while libgrebe
 * holds its lock.  Prints "kept N" when the hook has made its N blocks. */
#include <stdio.h>
#include <stdlib.h>

#define KEPT 4

static void *kept[KEPT];
/* volatile: libc declares malloc and free as never calling back here. */
static volatile int armed, made, in_hook;

/* Takes the place of libgrebe's empty release hook (exported by -rdynamic). */
void grebe_int_free_platform(void *hdr) {
    (void)hdr;
    if (!armed || in_hook || made >= KEPT) return;
    in_hook = 1;
    kept[made++] = malloc(7777);
    in_hook = 0;
}

int main(void) {
    /* Only the program's own releases: the library's start-up releases
     * blocks of its own too.  Early blocks, made before the first scan,
     * do not call the hook. */
    armed = 1;
    for (int i = 0; i < 10000 && made < KEPT; i++) free(malloc(100));
    printf("kept %d\n", made);
    return 0;
}
