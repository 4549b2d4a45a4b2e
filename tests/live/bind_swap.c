/* Preloaded into `grebe export` by a test: stands in for a local user who,
 * the moment the exporter has made its Unix socket, moves it aside and puts
 * a symbolic link to $GREBE_TEST_LINK_TO at its name. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int bind(int fd, const struct sockaddr *addr, socklen_t len) {
    int (*real)(int, const struct sockaddr *, socklen_t) =
        (int (*)(int, const struct sockaddr *, socklen_t))dlsym(RTLD_NEXT, "bind");
    int rc = real(fd, addr, len);
    const char *to = getenv("GREBE_TEST_LINK_TO");
    if (rc == 0 && to && addr->sa_family == AF_UNIX) {
        const char *path = ((const struct sockaddr_un *)addr)->sun_path;
        char moved[sizeof ((const struct sockaddr_un *)addr)->sun_path + 8];
        snprintf(moved, sizeof moved, "%s.moved", path);
        if (rename(path, moved) == 0 && symlink(to, path) != 0) perror("symlink");
    }
    return rc;
}

/* The same for a file the tools check and then name by its resolved path:
 * when realpath is asked for $GREBE_TEST_SWAP_NAME or its folder, the file
 * is moved aside first and a link to $GREBE_TEST_LINK_TO put at its name. */
char *realpath(const char *path, char *resolved) {
    char *(*real)(const char *, char *) = (char *(*)(const char *, char *))dlsym(RTLD_NEXT, "realpath");
    const char *name = getenv("GREBE_TEST_SWAP_NAME"), *to = getenv("GREBE_TEST_LINK_TO");
    static int swapped;
    if (name && to && !swapped) {
        size_t n = strlen(path);
        const char *slash = strrchr(name, '/');
        if (strcmp(path, name) == 0 || (slash && (size_t)(slash - name) == n && strncmp(path, name, n) == 0)) {
            char moved[4096];
            snprintf(moved, sizeof moved, "%s.moved", name);
            if (rename(name, moved) == 0 && symlink(to, name) == 0) swapped = 1;
        }
    }
    return real(path, resolved);
}
