/* A library of a program whose constructor replaces the program, as a
 * start-up shim does: it runs before the constructors of the preloaded
 * libraries.  With TREE_EARLY_EXEC=PROG it execs "PROG names" (once: the
 * variable goes first); an exec that fails says why and ends with 9. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

__attribute__((constructor)) static void tree_early_start(void) {
    const char *prog = getenv("TREE_EARLY_EXEC");
    if (!prog) return;
    char path[4096];
    snprintf(path, sizeof path, "%s", prog);
    unsetenv("TREE_EARLY_EXEC");
    char *argv[] = {path, "names", NULL};
    execv(path, argv);
    fprintf(stderr, "early exec: %s\n", strerror(errno));
    _exit(9);
}
