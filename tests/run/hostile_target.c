/* A program for the tests of what grebe diff, stats and run refuse,
 * started through `grebe run`.
 *
 *   hostile_target libs N LIB...  loads each LIB in the order given and
 *                                 has it keep N blocks of 64 bytes (the
 *                                 i-th library N*i blocks), prints "ready"
 *                                 and exits 0
 *   hostile_target libs-wait N LIB...  the same, then waits for the end of
 *                                 its standard input before it exits */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv) {
    int wait = argc > 1 && strcmp(argv[1], "libs-wait") == 0;
    if (argc > 3 && (wait || strcmp(argv[1], "libs") == 0)) {
        int n = atoi(argv[2]);
        for (int i = 3; i < argc; i++) {
            void *lib = dlopen(argv[i], RTLD_NOW | RTLD_LOCAL);
            int (*keep)(int, int) = lib ? (int (*)(int, int))dlsym(lib, "keep_blocks") : NULL;
            if (!keep) {
                fprintf(stderr, "hostile_target: %s: %s\n", argv[i], dlerror());
                return 3;
            }
            keep(n * (i - 2), 64);
        }
        printf("ready\n");
        fflush(stdout);
        char buf[256];
        while (wait && fread(buf, 1, sizeof buf, stdin) > 0) {
        }
        return 0;
    }
    fprintf(stderr, "hostile_target: unknown mode\n");
    return 2;
}
