/* reload_target DIR ROUNDS [threads]: loads DIR/liba.so, keeps a block of 1000 bytes
 * it allocates, unloads it, loads DIR/libb.so and keeps a block of 3000
 * bytes from it; ROUNDS times, each plugin unloaded before the other is
 * loaded.  Prints "same address" when the loader placed both at the same
 * address every time, then exits 0 (the blocks stay live).  With
 * "threads", a second thread waits meanwhile (the process is not
 * single-threaded, and each thread remembers its recent callers).
 * reload_target DIR 1 cancel: a thread whose cancellation is pending
 * loads liba.so and allocates from it (heap calls are no cancellation
 * points), then ends at pthread_testcancel; main allocates afterwards and
 * prints "cancelled after its allocation". */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>
#include <stdio.h>
#include <stdlib.h>

static int threads_mode;

static void *load_and_keep(const char *dir, const char *name, size_t n, ElfW(Addr) *base) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        fprintf(stderr, "%s\n", dlerror());
        exit(2);
    }
    struct link_map *map;
    if (dlinfo(h, RTLD_DI_LINKMAP, &map) != 0) exit(2);
    *base = map->l_addr;
    void *(*alloc)(size_t) = (void *(*)(size_t))dlsym(h, "plugin_alloc");
    if (!alloc) exit(2);
    void *p = alloc(n);
    /* A failed load: the loader allocates its message, and a thread
     * that remembers its callers now knows the loader's. */
    if (threads_mode && !dlopen("/nonexistent/grebe-reload.so", RTLD_NOW)) (void)dlerror();
    dlclose(h);
    return p;
}

static int wake[2];
static void *wait_for_end(void *arg) {
    char c;
    (void)arg;
    while (read(wake[0], &c, 1) < 0) {
    }
    return NULL;
}

static void *cancelled_loader(void *dir) {
    ElfW(Addr) a;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, NULL);
    pthread_cancel(pthread_self());
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, NULL);
    if (!load_and_keep(dir, "liba.so", 1000, &a)) exit(2);
    pthread_testcancel();
    return NULL;
}

int main(int argc, char **argv) {
    if (argc < 3) return 2;
    if (argc > 3 && strcmp(argv[3], "cancel") == 0) {
        pthread_t t;
        void *ret = NULL;
        if (pthread_create(&t, NULL, cancelled_loader, argv[1]) != 0 || pthread_join(t, &ret) != 0)
            return 2;
        void *p = malloc(100);
        printf("%s\n", ret == PTHREAD_CANCELED && p ? "cancelled after its allocation" : "not cancelled");
        return 0;
    }
    pthread_t waiter;
    int threads = argc > 3 && strcmp(argv[3], "threads") == 0;
    threads_mode = threads;
    if (threads && (pipe(wake) != 0 || pthread_create(&waiter, NULL, wait_for_end, NULL) != 0))
        return 2;
    int rounds = atoi(argv[2]), same = 1;
    for (int i = 0; i < rounds; i++) {
        ElfW(Addr) a, b;
        if (!load_and_keep(argv[1], "liba.so", 1000, &a)) return 2;
        if (!load_and_keep(argv[1], "libb.so", 3000, &b)) return 2;
        same = same && a == b;
    }
    if (threads) {
        close(wake[1]);
        pthread_join(waiter, NULL);
    }
    printf("%s\n", same ? "same address" : "other addresses");
    return 0;
}
