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
 *   descriptors_target forkrelay FILE [N]
 *                                    registers N memory types as below (if
 *                                    N is given) and forks when the helper makes the socket
 *                                    pair of its first report, as another
 *                                    thread of the program might at that
 *                                    moment, and writes the child's PID into
 *                                    FILE; the child keeps every descriptor
 *                                    but its standard ones and ends when
 *                                    FILE.release appears, or after 30 s,
 *                                    then creating FILE.timeout; prints
 *                                    "ready", waits for the end of standard
 *                                    input and exits 0
 *   descriptors_target forks N       registers N memory types as below, prints
 *                                    "ready", then for each line of standard
 *                                    input forks a child that ends at once,
 *                                    waits for it and prints "forked"; exits
 *                                    0 at the end of standard input
 *   descriptors_target types N       registers libraries with N memory types
 *                                    in all (1000 in each) and one block in
 *                                    each (a long listing),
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

/* forkrelay: where the PID of the child goes, until the fork is done. */
static const char *fork_note;

int socketpair(int domain, int type, int protocol, int sv[2]) {
    int (*real)(int, int, int, int *) = (int (*)(int, int, int, int *))dlsym(RTLD_NEXT, "socketpair");
    int rc = real(domain, type, protocol, sv);
    const char *note = fork_note;
    if (rc != 0 || !note) return rc;
    fork_note = NULL;
    pid_t child = fork();
    if (child == 0) {
        char release[4096], timeout[4096];
        snprintf(release, sizeof release, "%s.release", note);
        snprintf(timeout, sizeof timeout, "%s.timeout", note);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        for (int i = 0; i < 300 && access(release, F_OK) != 0; i++) usleep(100000);
        if (access(release, F_OK) != 0) close(open(timeout, O_WRONLY | O_CREAT, 0600));
        _exit(0);
    }
    int fd = open(note, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        dprintf(fd, "%d\n", (int)child);
        close(fd);
    }
    return rc;
}

/* Registers libraries with n memory types in all (1000 in each, libids
 * from 2001 on) and one block in each type. */
static int register_types(unsigned n) {
    /* Found at run time: the library is preloaded by grebe run. */
    void *(*init)(const char *, uint32_t, const char **, uint32_t) =
        (void *(*)(const char *, uint32_t, const char **, uint32_t))dlsym(RTLD_DEFAULT, "grebe_int_init");
    void *(*alloc)(uint32_t, uint32_t, uint32_t, uint32_t) =
        (void *(*)(uint32_t, uint32_t, uint32_t, uint32_t))dlsym(RTLD_DEFAULT, "grebe_int_alloc");
    const char **names = calloc(1000, sizeof *names);
    if (!init || !alloc || !names) return 6;
    for (unsigned i = 0; i < 1000; i++) {
        char name[32];
        snprintf(name, sizeof name, "MT_type_%u", i);
        names[i] = strdup(name);
    }
    for (uint32_t libid = 2001; n > 0; libid++) {
        unsigned here = n < 1000 ? n : 1000;
        if (!init("Many Types", libid, names, here)) return 7;
        for (unsigned i = 0; i < here; i++)
            if (!alloc(libid, i, 8, 0)) return 8;
        n -= here;
    }
    return 0;
}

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
    if (strcmp(mode, "forkrelay") == 0) {
        char buf[256];
        int rc = argc > 3 ? register_types((unsigned)strtoul(argv[3], NULL, 10)) : 0;
        if (rc != 0) return rc;
        fork_note = argv[2];
        printf("ready\n");
        fflush(stdout);
        while (fread(buf, 1, sizeof buf, stdin) > 0) {
        }
        return 0;
    }
    if (strcmp(mode, "reuse2") == 0) {
        close(2);
        int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd != 2) return 5;
        return write_text(fd, "data\n");
    }
    if (strcmp(mode, "forks") == 0) {
        char line[64];
        int rc = register_types((unsigned)strtoul(argv[2], NULL, 10));
        if (rc != 0) return rc;
        printf("ready\n");
        fflush(stdout);
        while (fgets(line, sizeof line, stdin)) {
            pid_t child = fork();
            if (child == 0) _exit(0);
            if (child < 0 || waitpid(child, NULL, 0) != child) return 12;
            printf("forked\n");
            fflush(stdout);
        }
        return 0;
    }
    if (strcmp(mode, "types") == 0) {
        int rc = register_types((unsigned)strtoul(argv[2], NULL, 10));
        if (rc != 0) return rc;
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
