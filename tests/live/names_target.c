/* A program for the machine-readable statistics tests, started through
 * `grebe run`.  It registers one library whose handle and type names hold
 * a quote, a comma, a line break, UTF-8 and bytes that are not UTF-8,
 * makes a known set of blocks under it, loads the shared object named on
 * the command line (from a long directory) and lets it keep 7 blocks of
 * 1000 bytes, prints "ready" and waits for the end of standard input.
 *
 *   names_target LIB closefds FILE   first closes descriptors 3 to 1023, as
 *                                    daemons do, and opens FILE six times,
 *                                    writing "end\n" to each at the end */
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <grebe/heap.h>
#include <grebe/registry.h>

#define NAMES_LIBID 901u

/* Kept in step with live_test.cpp. */
static const char kHandle[] = "Q\"u,o\nt\xff caf\xc3\xa9";
static const char *types[] = {"plain", "com,ma \"quote\"\nline\xfe\xff caf\xc3\xa9"};

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    if (!grebe_int_init(kHandle, NAMES_LIBID, types, 2)) {
        puts("no tracking backend");
        return 3;
    }
    void *plain[3];
    for (int i = 0; i < 3; i++) plain[i] = grebe_int_alloc(NAMES_LIBID, 0, 100, 0);
    void *odd[2];
    for (int i = 0; i < 2; i++) odd[i] = grebe_int_alloc(NAMES_LIBID, 1, 50, 0);
    grebe_int_free(odd[1], 0); /* type 1: 1 live block of 50 bytes, peak 2 and 100 */

    void *lib = dlopen(argv[1], RTLD_NOW);
    void (*keep)(int, unsigned) = lib ? (void (*)(int, unsigned))dlsym(lib, "names_keep") : NULL;
    if (!keep) {
        printf("cannot load %s: %s\n", argv[1], dlerror());
        return 4;
    }
    keep(7, 1000);
    int files[6], nfiles = 0;
    if (argc > 3 && strcmp(argv[2], "closefds") == 0) {
        for (int fd = 3; fd < 1024; fd++) close(fd);
        for (; nfiles < 6; nfiles++) files[nfiles] = open(argv[3], O_WRONLY | O_APPEND | O_CREAT, 0644);
    }
    printf("ready\n");
    fflush(stdout);
    char buf[256];
    while (fread(buf, 1, sizeof buf, stdin) > 0) {
    }
    for (int i = 0; i < nfiles; i++)
        if (files[i] < 0 || write(files[i], "end\n", 4) != 4) return 5;
    (void)plain;
    return 0;
}
