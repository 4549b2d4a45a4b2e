/* A program for the machine-readable statistics tests, started through
 * `grebe run`.  It registers one library whose handle and type names hold
 * a quote, a comma, a line break, UTF-8 and bytes that are not UTF-8,
 * makes a known set of blocks under it, loads the shared object named on
 * the command line (from a long directory) and lets it keep 7 blocks of
 * 1000 bytes, prints "ready" and waits for the end of standard input.
 *
 *   names_target LIB closefds FILE   first closes descriptors 3 to 1023, as
 *                                    daemons do, and opens FILE six times,
 *                                    writing "end\n" to each at the end
 *   names_target LIB fillfds TIMELINE  after "ready", opens descriptors
 *                                    until none is left, waits until the
 *                                    helper has failed to open TIMELINE,
 *                                    makes a block of a new library (77
 *                                    bytes of "late type") while the helper
 *                                    still fails, lets the descriptors go
 *                                    and prints "grew" once
 *                                    the timeline has grown again ("stuck"
 *                                    when it does not) */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <grebe/heap.h>
#include <grebe/registry.h>

#define NAMES_LIBID 901u

/* Kept in step with live_test.cpp. */
static const char kHandle[] = "Q\"u,o\nt\xff caf\xc3\xa9";
static const char *types[] = {"plain", "com,ma \"quote\"\nline\xfe\xff caf\xc3\xa9"};

/* The helper opens the timeline through open() or open64() (a build with
 * 64-bit file offsets): this program's own definitions (exported) see each
 * attempt and its result. */
static char timeline[PATH_MAX];
static int timeline_refused; /* attempts that found no free descriptor */

static int counted_open(const char *name, const char *path, int flags, mode_t mode) {
    int (*real)(const char *, int, ...) = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, name);
    int fd = real(path, flags, mode);
    if (fd < 0 && errno == EMFILE && timeline[0] && strcmp(path, timeline) == 0)
        __atomic_add_fetch(&timeline_refused, 1, __ATOMIC_SEQ_CST);
    return fd;
}

int open(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (mode_t)va_arg(ap, int);
    va_end(ap);
    return counted_open("open", path, flags, mode);
}

int open64(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (mode_t)va_arg(ap, int);
    va_end(ap);
    return counted_open("open64", path, flags, mode);
}

static off_t size_of(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 ? st.st_size : -1;
}

static void pause_a_little(void) {
    struct timespec ms = {0, 1000000};
    nanosleep(&ms, NULL);
}

/* Uses up every descriptor until the helper's sample could not open the
 * timeline, then frees them; bounded waits. */
static const char *fill_descriptors(void) {
    static int fds[1024];
    struct rlimit few = {256, 256};
    if (setrlimit(RLIMIT_NOFILE, &few) != 0) return "no limit";
    int n = 0;
    while (n < 1024 && (fds[n] = open("/dev/null", O_RDONLY)) >= 0) n++;
    for (int i = 0; i < 60000 && !__atomic_load_n(&timeline_refused, __ATOMIC_SEQ_CST); i++)
        pause_a_little();
    /* A library whose type first holds a block while no sample can be
     * written: two more refused attempts, so that one saw it. */
    static const char *late_types[] = {"late type"};
    int since = __atomic_load_n(&timeline_refused, __ATOMIC_SEQ_CST);
    if (since && grebe_int_init("late library", NAMES_LIBID + 1, late_types, 1))
        grebe_int_alloc(NAMES_LIBID + 1, 0, 77, 0);
    for (int i = 0; i < 60000 && __atomic_load_n(&timeline_refused, __ATOMIC_SEQ_CST) < since + 2; i++)
        pause_a_little();
    int refused = __atomic_load_n(&timeline_refused, __ATOMIC_SEQ_CST) >= since + 2;
    off_t before = size_of(timeline);
    for (int i = 0; i < n; i++) close(fds[i]);
    if (!refused) return "never refused";
    for (int i = 0; i < 60000; i++) {
        if (size_of(timeline) > before) return "grew";
        pause_a_little();
    }
    return "stuck";
}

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
    if (argc > 3 && strcmp(argv[2], "fillfds") == 0) {
        if (!realpath(argv[3], timeline)) return 6;
        printf("%s\n", fill_descriptors());
        fflush(stdout);
    }
    char buf[256];
    while (fread(buf, 1, sizeof buf, stdin) > 0) {
    }
    for (int i = 0; i < nfiles; i++)
        if (files[i] < 0 || write(files[i], "end\n", 4) != 4) return 5;
    (void)plain;
    return 0;
}
