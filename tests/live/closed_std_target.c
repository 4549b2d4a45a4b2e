/* Started through `grebe run --timeline`: closes its standard input,
 * output and error, as some daemons do, and watches every write() of the
 * process (its own definition is exported, so the helper's calls come
 * here).  A write of a timeline sample to descriptor 0, 1 or 2 would land
 * where the program (or anything it later opens there) expects its own
 * data.  After enough samples it writes "low=N samples=M" to RESULT_FILE:
 * N is the number of timeline writes made to 0, 1 or 2.
 *
 *   closed_std_target TIMELINE RESULT_FILE */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static char timeline[PATH_MAX];
static int low_writes, samples;

static int is_timeline(int fd) {
    char link[64], target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return 0;
    target[n] = '\0';
    return timeline[0] && strcmp(target, timeline) == 0;
}

ssize_t write(int fd, const void *buf, size_t n) {
    static ssize_t (*real)(int, const void *, size_t);
    if (!real) real = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    if (is_timeline(fd)) {
        if (fd <= 2) __atomic_add_fetch(&low_writes, 1, __ATOMIC_SEQ_CST);
        __atomic_add_fetch(&samples, 1, __ATOMIC_SEQ_CST);
    }
    return real(fd, buf, n);
}

int main(int argc, char **argv) {
    if (argc != 3 || !realpath(argv[1], timeline)) return 2;
    close(0);
    close(1);
    close(2);
    /* Blocks that come and go, so that every sample has something new;
     * bounded: 20 s at most. */
    for (int i = 0; i < 20000 && __atomic_load_n(&samples, __ATOMIC_SEQ_CST) < 20; i++) {
        void *volatile p = malloc(100 + (size_t)(i % 50));
        struct timespec ms = {0, 1000000};
        nanosleep(&ms, NULL);
        free(p);
    }
    int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 3;
    char line[64];
    int len = snprintf(line, sizeof line, "low=%d samples=%d\n", low_writes, samples);
    write(fd, line, (size_t)len);
    close(fd);
    return 0;
}
