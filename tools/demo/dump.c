/* The demo service's dumps: every private handle into a folder, the files
 * listed, and one of them read back by the grebe tool. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <grebe/dumpfile.h>
#include <grebe/registry.h>

#include "service.h"

/* The application name in the dump files' names. */
#define APP_NAME "demo"

/* The grebe tool: next to this program once installed, in the sibling
 * folder of the build tree otherwise. */
static int find_tool(char *buf, size_t len) {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return -1;
    self[n] = 0;
    char *slash = strrchr(self, '/');
    if (!slash) return -1;
    *slash = 0;
    static const char *candidates[] = {"%s/grebe", "%s/../grebe/grebe"};
    for (unsigned i = 0; i < 2; ++i) {
        snprintf(buf, len, candidates[i], self);
        if (access(buf, X_OK) == 0) return 0;
    }
    return -1;
}

int demo_grebe_read(const char *file) {
    char tool[PATH_MAX + 32];
    if (find_tool(tool, sizeof tool) != 0) {
        printf("demo: the grebe tool was not found next to this program\n");
        return -1;
    }
    int fds[2];
    if (pipe(fds) != 0) return -1;
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        char *args[] = {tool, "read", (char *)file, NULL};
        execv(tool, args);
        _exit(127);
    }
    close(fds[1]);
    char buf[4096];
    ssize_t got;
    while ((got = read(fds[0], buf, sizeof buf)) > 0 || (got < 0 && errno == EINTR))
        for (ssize_t i = 0; i < got; ++i)
            if (buf[i]) putchar(buf[i]);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    fflush(stdout);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

static int name_order(const void *a, const void *b) {
    return strcmp(*(char *const *)a, *(char *const *)b);
}

int demo_dump_to(const char *dir, long realm, uint32_t slot, char *pick, size_t pick_len) {
    /* Only the files this dump wrote are listed, not those of earlier
     * dumps into the same folder. */
    time_t started = time(NULL);
    if (grebe_dump_all_memstats_to_file(dir, (uint16_t)realm, 0, APP_NAME, 0) != 0) return -1;
    DIR *d = opendir(dir);
    if (!d) {
        printf("demo: cannot list %s: %s\n", dir, strerror(errno));
        return -1;
    }
    char *names[GREBE_MAX_HDLS * 4];
    unsigned count = 0;
    struct dirent *e;
    struct stat st;
    while ((e = readdir(d)) && count < sizeof names / sizeof names[0])
        if (strstr(e->d_name, "_binary_grebe_libid_") &&
            fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_mtime >= started)
            names[count++] = strdup(e->d_name);
    closedir(d);
    qsort(names, count, sizeof names[0], name_order);
    char want[32];
    snprintf(want, sizeof want, "_libid_%u_", slot);
    if (pick) pick[0] = 0;
    printf("%u files in %s:\n", count, dir);
    for (unsigned i = 0; i < count; ++i) {
        printf("  %s\n", names[i]);
        if (pick && !pick[0] && strstr(names[i], want)) snprintf(pick, pick_len, "%s/%s", dir, names[i]);
        free(names[i]);
    }
    return count ? 0 : -1;
}
