/* A program for the grebe run tests that does with its descriptors what
 * daemons and services do, started through `grebe run`:
 *
 *   descriptors_target closefds DIR  prints "ready", reads a line from
 *                                    standard input, closes
 *                                    descriptors 3 to 1023, opens and writes
 *                                    the files DIR/f0 to DIR/f5 (left open),
 *                                    prints "done" and exits 0
 *   descriptors_target reuse2 FILE   closes descriptor 2, opens FILE (which
 *                                    becomes 2), writes "data\n" to it and
 *                                    exits 0
 *   descriptors_target closepipes -  closes the read end of every pipe above
 *                                    descriptor 2 (it opened none itself),
 *                                    prints "done" and exits 0
 *   descriptors_target reopen FILE   closes descriptors 3 to 1023, opens FILE
 *                                    (its standard error's file) as four
 *                                    append streams, which get descriptors 3
 *                                    to 6; a forked child writes "child N"
 *                                    through each descriptor and ends; then
 *                                    one buffered line "parent N" goes into
 *                                    each stream, which the exit flushes
 *   descriptors_target types N       registers a library with N memory types
 *                                    and one block in each (a long listing),
 *                                    prints "ready", waits for the end of
 *                                    standard input and exits 0 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

static int write_text(int fd, const char *text) {
    return write(fd, text, strlen(text)) == (ssize_t)strlen(text) ? 0 : 1;
}

int main(int argc, char **argv) {
    const char *mode = argc > 2 ? argv[1] : "";
    if (strcmp(mode, "closefds") == 0) {
        char line[64];
        printf("ready\n");
        fflush(stdout);
        if (!fgets(line, sizeof line, stdin)) return 3;
        for (int fd = 3; fd < 1024; fd++) close(fd);
        for (int i = 0; i < 6; i++) {
            char path[4096], text[32];
            snprintf(path, sizeof path, "%s/f%d", argv[2], i);
            snprintf(text, sizeof text, "file %d\n", i);
            int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || write_text(fd, text) != 0) return 4;
        }
        printf("done\n");
        return 0;
    }
    if (strcmp(mode, "closepipes") == 0) {
        for (int fd = 3; fd < 1024; fd++) {
            struct stat st;
            int flags = fcntl(fd, F_GETFL);
            if (flags != -1 && (flags & O_ACCMODE) == O_RDONLY && fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode))
                close(fd);
        }
        printf("done\n");
        return 0;
    }
    if (strcmp(mode, "reopen") == 0) {
        FILE *streams[4];
        for (int fd = 3; fd < 1024; fd++) close(fd);
        for (int i = 0; i < 4; i++)
            if (!(streams[i] = fopen(argv[2], "a")) || fileno(streams[i]) != 3 + i) return 9;
        pid_t child = fork();
        if (child == 0) {
            for (int i = 0; i < 4; i++) {
                char text[32];
                snprintf(text, sizeof text, "child %d\n", i);
                if (write_text(3 + i, text) != 0) _exit(10);
            }
            _exit(0);
        }
        int status;
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return 11;
        for (int i = 0; i < 4; i++) fprintf(streams[i], "parent %d\n", i);
        return 0;
    }
    if (strcmp(mode, "reuse2") == 0) {
        close(2);
        int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd != 2) return 5;
        return write_text(fd, "data\n");
    }
    if (strcmp(mode, "types") == 0) {
        /* Found at run time: the library is preloaded by grebe run. */
        void *(*init)(const char *, uint32_t, const char **, uint32_t) =
            (void *(*)(const char *, uint32_t, const char **, uint32_t))dlsym(RTLD_DEFAULT, "grebe_int_init");
        void *(*alloc)(uint32_t, uint32_t, uint32_t, uint32_t) =
            (void *(*)(uint32_t, uint32_t, uint32_t, uint32_t))dlsym(RTLD_DEFAULT, "grebe_int_alloc");
        unsigned n = (unsigned)strtoul(argv[2], NULL, 10);
        const char **names = calloc(n, sizeof *names);
        if (!init || !alloc || !names) return 6;
        for (unsigned i = 0; i < n; i++) {
            char name[32];
            snprintf(name, sizeof name, "MT_type_%u", i);
            names[i] = strdup(name);
        }
        if (!init("Many Types", 2001, names, n)) return 7;
        for (unsigned i = 0; i < n; i++)
            if (!alloc(2001, i, 8, 0)) return 8;
        printf("ready\n");
        fflush(stdout);
        char buf[256];
        while (fread(buf, 1, sizeof buf, stdin) > 0) {
        }
        return 0;
    }
    fprintf(stderr, "descriptors_target: unknown mode '%s'\n", mode);
    return 2;
}
