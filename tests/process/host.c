/* Test host linked against libgrebe.so.  The process tests start it with a
 * chosen argv[0] (which selects the backend), environment and command, and
 * check its output and how it ended.  Checks made inside print
 * "FAIL <what>" lines; every command ends with "done <command>" when it got
 * to its end.
 *
 * The host defines two functions that libgrebe.so calls by name and so
 * reaches here first: backtrace (the traceback start calls it once before
 * pcmon_traceback_init) and __libc_free (to look at a released header just
 * before its memory goes back to libc). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/single_threaded.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grebe/attrib.h>
#include <grebe/heap.h>
#include <grebe/registry.h>
#include <grebe/shm.h>

#include <pcmon.h>

#include "../common/host_checks.h"

void *__libc_malloc(size_t n);
void *pta_alloc(size_t n);
void *pta_realloc(void *p, size_t n);
void pta_free(void *p);

/* A size no 32-bit process gets, and a sink the compiler cannot drop. */
static volatile size_t huge_size = 0xF0000000u;
static void *volatile keep_alive;

/* ---- the two interposed functions ------------------------------------------ */

static unsigned backtrace_calls;
static unsigned init_seen_at_backtrace = 99;

int backtrace(void **buffer, int size) {
    (void)buffer;
    (void)size;
    if (backtrace_calls++ == 0) init_seen_at_backtrace = pcmon_traceback_init_count();
    return 0;
}

/* Not static: free() is declared a leaf function, so the compiler may
 * assume it leaves this file's own variables alone. */
static void (*real_libc_free)(void *);
void *volatile watch_raw;
const grebe_blk_hdr *volatile watch_hdr;
grebe_blk_hdr seen_hdr;
volatile int seen;

/* Until main has resolved libc's function, raw memory is not given back. */
void __libc_free(void *p) {
    if (watch_raw && p == watch_raw) {
        memcpy(&seen_hdr, watch_hdr, sizeof seen_hdr);
        seen = 1;
        watch_raw = NULL;
    }
    if (real_libc_free) real_libc_free(p);
}

static void watch(void *user) {
    watch_hdr = (const grebe_blk_hdr *)((uintptr_t)user - sizeof(grebe_blk_hdr));
    watch_raw = (char *)watch_hdr - watch_hdr->offset;
    seen = 0;
}

/* The platform hooks: the allocation hook runs before grebe_lock is taken,
 * the release hook while it is held. */
volatile uint32_t marker_at_alloc_hook = 1, marker_at_free_hook = 1;

static uint32_t marker_now(void) {
    const volatile uint32_t *m = grebe_sm_state_hdr;
    return m ? *m : 1;
}

void grebe_int_alloc_aligned_platform(uint32_t size) {
    (void)size;
    marker_at_alloc_hook = marker_now();
}

void grebe_int_free_platform(grebe_blk_hdr *hdr) {
    (void)hdr;
    marker_at_free_hook = marker_now();
}

/* Name of the function that holds a code address ("" when none). */
static const char *function_at(uint32_t a) {
    Dl_info info;
    if (!a || !dladdr((void *)(uintptr_t)a, &info) || !info.dli_sname) return "";
    return info.dli_sname;
}

/* ---- helpers -------------------------------------------------------------- */

static const char *host_types[] = {"HOST_MEM_a", "HOST_MEM_b"};

static grebe_hdl *handle_of(uint32_t libid) {
    uint32_t slot = grebe_main_hdl.libid_slot[libid];
    return slot == GREBE_NO_SLOT ? NULL : grebe_main_hdl.hdl_by_slot[slot];
}

static int register_host(void) { return grebe_int_init("Test host", 900, host_types, 2) != NULL; }

/* The entry name with a terminator. */
static void entry_name(const grebe_type_entry *e, char out[GREBE_TYPE_NAME_LEN + 1]) {
    memcpy(out, e->name, GREBE_TYPE_NAME_LEN);
    out[GREBE_TYPE_NAME_LEN] = '\0';
}

/* "[r-xp]" and the real path of the object holding `fn`, cut as a type
 * name is cut. */
static void expected_type_name(const void *fn, char out[GREBE_TYPE_NAME_LEN + 1]) {
    Dl_info info;
    char real[4096] = "";
    if (dladdr(fn, &info) && info.dli_fname) {
        char *r = realpath(info.dli_fname, NULL);
        if (r) {
            snprintf(real, sizeof real, "%s", r);
            free(r);
        }
    }
    char full[4200];
    snprintf(full, sizeof full, "[r-xp]%s", real);
    memcpy(out, full, GREBE_TYPE_NAME_LEN);
    out[GREBE_TYPE_NAME_LEN] = '\0';
}

__attribute__((noinline)) static void *alloc_here(size_t n) {
    void *p = malloc(n);
    __asm__ volatile("" ::: "memory");
    return p;
}

/* ---- backend: which backend, and what reached the traceback library ------- */

int cmd_backend(void) {
    printf("lib_init_done=%u builtin_slot=%d\n", lib_init_done,
           lib_init_done ? (int)grebe_main_hdl.libid_slot[GREBE_LIBID_GREBE] : -1);
    printf("pcmon_init=%u backtrace=%u init_at_backtrace=%u\n", pcmon_traceback_init_count(),
           backtrace_calls, init_seen_at_backtrace);
    printf("sm_builtin_slot=%d\n", lib_sm_init_done ? (int)grebe_sm_main_hdl.libid_slot[GREBE_LIBID_GREBE] : -1);

    uint32_t lo = addr((void *)alloc_here), hi = lo + 64, blocks = 0, bytes = 0;
    void *p = alloc_here(100);
    pcmon_range_counts(lo, hi, &blocks, &bytes);
    printf("traceback_site=%u/%u usable=%u\n", blocks, bytes, (unsigned)malloc_usable_size(p));
    if (lib_init_done) {
        const grebe_blk_hdr *h = (const grebe_blk_hdr *)p - 1;
        printf("mark=%.2s\n", (const char *)&h->magic);
    }
    free(p);
    pcmon_range_counts(lo, hi, &blocks, &bytes);
    printf("after_free=%u/%u\n", blocks, bytes);
    printf("registered=%d\n", register_host());
    return 0;
}

/* ---- early: blocks before the first registration --------------------------- */

static void check_early(const char *p, uint32_t size) {
    const grebe_blk_hdr *h = (const grebe_blk_hdr *)p - 1;
    CHECK(memcmp(&h->magic, "UN", 2) == 0);
    CHECK(h->slot_type == 0xFFFF);
    CHECK(h->size == size);
    CHECK(memcmp(p + size, "PNUM", 4) == 0);
}

int cmd_early(void) {
    CHECK(lib_all_libs_loaded == 0);
    char *p = malloc(10);
    check_early(p, 10);
    CHECK(grebe_get_total_num_bytes() == 0);
    p = realloc(p, 100);
    check_early(p, 100);
    memset(p, 'x', 100);
    CHECK(grebe_get_total_num_bytes() == 0);

    CHECK(register_host());
    CHECK(lib_all_libs_loaded == 1);
    uint32_t total = grebe_get_total_num_bytes();
    grebe_hdl *others = handle_of(0);
    CHECK(others != NULL);
    int host_type = grebe_get_type_for_lib_ip(addr((void *)cmd_early), 0);
    CHECK(host_type >= 0);
    uint32_t host_allocs = others->types[host_type].cur_allocs;
    uint32_t host_bytes = others->types[host_type].cur_bytes;

    /* After the scan an early block stays early and uncounted. */
    p = realloc(p, 1000);
    check_early(p, 1000);
    CHECK(p[99] == 'x');
    CHECK(grebe_get_total_num_bytes() == total);
    CHECK(others->types[host_type].cur_allocs == host_allocs);
    CHECK(others->types[host_type].cur_bytes == host_bytes);

    /* Released early block: "RF", the call site of free here, and 0 for
     * the caller's caller, which is never read from an outside frame. */
    watch(p);
    free(p);
    CHECK(seen);
    CHECK(memcmp(&seen_hdr.magic, "RF", 2) == 0);
    CHECK(seen_hdr.slot_type == 0xFFFF);
    CHECK(strcmp(function_at(seen_hdr.size), "cmd_early") == 0);
    CHECK(seen_hdr.offset == 0);
    CHECK(grebe_get_total_num_bytes() == total);

    /* A tracked block released through free: the call site inside free and
     * the call site of free here. */
    char *q = alloc_here(20);
    const grebe_blk_hdr *qh = (const grebe_blk_hdr *)q - 1;
    CHECK(memcmp(&qh->magic, "SA", 2) == 0);
    uint16_t slot_type = qh->slot_type;
    watch(q);
    free(q);
    CHECK(seen);
    CHECK(memcmp(&seen_hdr.magic, "RF", 2) == 0);
    CHECK(seen_hdr.slot_type == slot_type);
    CHECK(strcmp(function_at(seen_hdr.size), "free") == 0);
    CHECK(strcmp(function_at(seen_hdr.offset), "cmd_early") == 0);

    /* Released through the explicit interface: its call site here. */
    void *r = grebe_int_alloc(900, 1, 30, 0);
    watch(r);
    grebe_int_free(r, 0);
    CHECK(seen);
    CHECK(memcmp(&seen_hdr.magic, "RF", 2) == 0);
    CHECK(strcmp(function_at(seen_hdr.size), "cmd_early") == 0);
    CHECK(seen_hdr.offset == 0);

    /* posix_memalign goes through the exported __libc_memalign, so its
     * block belongs to the mapping of the library itself. */
    void *m = NULL;
    CHECK(posix_memalign(&m, 64, 10) == 0);
    const grebe_blk_hdr *mh = (const grebe_blk_hdr *)m - 1;
    CHECK((mh->slot_type & 63u) == grebe_main_hdl.libid_slot[0]);
    char name[GREBE_TYPE_NAME_LEN + 1];
    entry_name(&handle_of(0)->types[mh->slot_type >> 6], name);
    char want[GREBE_TYPE_NAME_LEN + 1];
    expected_type_name(dlsym(RTLD_DEFAULT, "grebe_int_alloc"), want);
    CHECK(strcmp(name, want) == 0);
    free(m);
    return 0;
}

/* ---- abort paths ----------------------------------------------------------- */

int cmd_abort(const char *what) {
    CHECK(register_host());
    printf("before\n");
    if (strcmp(what, "unregistered") == 0) {
        grebe_int_ignore_alloc_abort(1); /* does not apply here */
        grebe_int_alloc(0x1234, 0, 10, 0);
    } else if (strcmp(what, "libid") == 0) {
        grebe_int_alloc(3000, 0, 10, 0);
    } else if (strcmp(what, "type") == 0) {
        grebe_int_alloc(900, 1024, 10, 0);
    } else if (strcmp(what, "exhausted") == 0) {
        keep_alive = malloc(huge_size);
    } else if (strcmp(what, "wrap") == 0) {
        grebe_int_alloc(900, 0, 0xFFFFFFF8u, 0);
    }
    printf("not reached\n");
    return 0;
}

/* ---- marker: the state file's marker word around the lock ---------------- */

int cmd_marker(void) {
    CHECK(register_host());
    void *map = mmap(NULL, GREBE_STATE_FILE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK(map != MAP_FAILED);
    if (map == MAP_FAILED) return 1;
    volatile uint32_t *marker = map;
    *marker = GREBE_MAGIC_VALID;
    grebe_sm_state_hdr = map;
    void *p = grebe_int_alloc(900, 0, 10, 0);
    CHECK(marker_at_alloc_hook == GREBE_MAGIC_VALID);
    CHECK(*marker == GREBE_MAGIC_VALID);
    grebe_int_free(p, 0);
    CHECK(marker_at_free_hook == 0);
    CHECK(*marker == GREBE_MAGIC_VALID);
    void *q = malloc(20);
    free(q);
    CHECK(*marker == GREBE_MAGIC_VALID);
    grebe_sm_state_hdr = NULL;
    munmap(map, GREBE_STATE_FILE_SIZE);
    return 0;
}

/* ---- dlopen: a library loaded after the first setup ------------------------ */

/* Types whose counters a setup may move: the loader, libc and GLib
 * allocate for it, and GLib's slabs come through posix_memalign, whose
 * blocks belong to the mapping of libgrebe itself (found by address: its
 * entry name may be cut before the file name). */
static int skip_counters(const char *name, uint32_t type) {
    return strstr(name, "/libc.so") || strstr(name, "/libglib") || strstr(name, "/ld-linux") ||
           (int)type == grebe_get_type_for_lib_ip(addr((void *)grebe_int_init), 0);
}

int cmd_dlopen(const char *path) {
    CHECK(register_host());
    void *keep[3];
    for (int i = 0; i < 3; ++i) keep[i] = alloc_here(40 + i);

    grebe_hdl *old = handle_of(0);
    uint32_t n = old->ntypes;
    CHECK(n == old->max_types);
    CHECK((int)n == grebe_last_allocated_type(0));
    grebe_type_entry *before = __libc_malloc(sizeof(grebe_type_entry) * n);
    memcpy(before, old->types, sizeof(grebe_type_entry) * n);
    grebe_hdl *builtin = handle_of(GREBE_LIBID_GREBE);
    uint32_t hdl_blocks = builtin->types[GR_MEM_GREBE_HDL].cur_allocs;
    uint32_t scans = grebe_mmap_scan_count;

    void *lib = dlopen(path, RTLD_NOW);
    CHECK(lib != NULL);
    if (!lib) return 1;
    void *(*b_alloc)(size_t) = (void *(*)(size_t))dlsym(lib, "ptb_alloc");
    void (*b_free)(void *) = (void (*)(void *))dlsym(lib, "ptb_free");
    void *p = b_alloc(123);

    CHECK(grebe_mmap_scan_count == scans + 1);
    grebe_hdl *h = handle_of(0);
    CHECK(h != old);
    CHECK(h->ntypes == n + 1);
    CHECK(h->max_types == n + 1);
    CHECK(builtin->types[GR_MEM_GREBE_HDL].cur_allocs == hdl_blocks);
    int t = grebe_get_type_for_lib_ip(addr((void *)b_alloc), 0);
    CHECK(t == (int)n);
    const grebe_blk_hdr *ph = (const grebe_blk_hdr *)p - 1;
    CHECK((uint32_t)(ph->slot_type >> 6) == n);
    char name[GREBE_TYPE_NAME_LEN + 1], want[GREBE_TYPE_NAME_LEN + 1];
    entry_name(&h->types[n], name);
    expected_type_name((void *)b_alloc, want);
    CHECK(strcmp(name, want) == 0);
    CHECK((h->types[n].bits & 0x3FFu) == n);
    CHECK(h->types[n].cur_allocs == 1);
    CHECK(h->types[n].cur_bytes == 123);
    for (uint32_t i = 0; i < n; ++i) {
        entry_name(&before[i], want);
        entry_name(&h->types[i], name);
        CHECK(strcmp(name, want) == 0);
        CHECK(h->types[i].bits == before[i].bits);
        if (skip_counters(name, i)) continue;
        CHECK(h->types[i].cur_allocs == before[i].cur_allocs);
        CHECK(h->types[i].max_allocs == before[i].max_allocs);
        CHECK(h->types[i].cur_bytes == before[i].cur_bytes);
        CHECK(h->types[i].max_bytes == before[i].max_bytes);
    }
    int host_type = grebe_get_type_for_lib_ip(addr((void *)alloc_here), 0);
    CHECK(host_type >= 0 && h->types[host_type].cur_allocs >= 3);

    b_free(p);
    CHECK(h->types[n].cur_allocs == 0);
    CHECK(h->types[n].cur_bytes == 0);
    for (int i = 0; i < 3; ++i) free(keep[i]);
    __libc_free(before);
    return 0;
}

/* ---- stress: threads over several objects, dlopen while they run ----------- */

typedef struct {
    void *(*alloc)(size_t);
    void *(*resize)(void *, size_t);
    void (*release)(void *);
} Ops;

static void *host_resize(void *p, size_t n) { return realloc(p, n); }
static void host_release(void *p) { free(p); }

static Ops ops_a = {pta_alloc, pta_realloc, pta_free};
static Ops ops_host = {alloc_here, host_resize, host_release};
static Ops ops_b; /* filled in once the library is loaded */
static int b_ready;

enum { kIterations = 100000, kSlots = 32 };

static void *stress_thread(void *arg) {
    unsigned seed = (unsigned)(uintptr_t)arg;
    void *slots[kSlots] = {0};
    const Ops *owner[kSlots] = {0};
    for (int i = 0; i < kIterations; ++i) {
        seed = seed * 1103515245u + 12345u;
        unsigned k = (seed >> 8) % kSlots;
        const Ops *ops = &ops_host;
        switch ((seed >> 16) % 3) {
        case 0: ops = &ops_a; break;
        case 1: ops = __atomic_load_n(&b_ready, __ATOMIC_ACQUIRE) ? &ops_b : &ops_host; break;
        }
        size_t size = (seed >> 4) % 700;
        if (!slots[k]) {
            slots[k] = ops->alloc(size);
            owner[k] = ops;
        } else if ((seed >> 20) & 1) {
            slots[k] = ops->resize(slots[k], size);
        } else {
            owner[k]->release(slots[k]);
            slots[k] = NULL;
        }
        if (i % 2000 == 0) {
            void *x = grebe_int_alloc(900, i % 2, 64, 0);
            grebe_int_free(x, 0);
        }
    }
    for (int k = 0; k < kSlots; ++k)
        if (slots[k]) owner[k]->release(slots[k]);
    return NULL;
}

/* Sums every type of every handle of the process heap. */
static void sum_all(uint32_t *bytes, int *consistent) {
    sm_lock_hdl(&grebe_lock);
    uint32_t total = 0;
    *consistent = 1;
    for (uint32_t s = 0; s < GREBE_MAX_HDLS; ++s) {
        const grebe_hdl *h = grebe_main_hdl.hdl_by_slot[s];
        if (!h) continue;
        uint32_t blocks = 0;
        for (uint32_t i = 0; i < h->ntypes; ++i) {
            total += h->types[i].cur_bytes;
            blocks += h->types[i].cur_allocs;
        }
        if (blocks != h->nallocs) *consistent = 0;
    }
    if (total != grebe_get_total_num_bytes()) *consistent = 0;
    sm_unlock_hdl(&grebe_lock);
    *bytes = total;
}

int cmd_stress(const char *path) {
    CHECK(register_host());
    /* Warm the objects the threads use and note where they start. */
    pta_free(pta_alloc(1));
    free(alloc_here(1));
    int type_a = grebe_get_type_for_lib_ip(addr(dlsym(RTLD_DEFAULT, "pta_alloc")), 0);
    int type_host = grebe_get_type_for_lib_ip(addr((void *)alloc_here), 0);
    CHECK(type_a >= 0 && type_host >= 0);
    grebe_hdl *h = handle_of(0);
    uint32_t a0 = h->types[type_a].cur_allocs, a0b = h->types[type_a].cur_bytes;
    uint32_t h0 = h->types[type_host].cur_allocs, h0b = h->types[type_host].cur_bytes;
    grebe_hdl *mine = handle_of(900);
    uint32_t sum0;
    int consistent;
    sum_all(&sum0, &consistent);
    CHECK(consistent);

    enum { kThreads = 4 };
    pthread_t threads[kThreads];
    for (int i = 0; i < kThreads; ++i)
        pthread_create(&threads[i], NULL, stress_thread, (void *)(uintptr_t)(i * 7919 + 1));
    void *lib = dlopen(path, RTLD_NOW);
    CHECK(lib != NULL);
    if (lib) {
        ops_b.alloc = (void *(*)(size_t))dlsym(lib, "ptb_alloc");
        ops_b.resize = (void *(*)(void *, size_t))dlsym(lib, "ptb_realloc");
        ops_b.release = (void (*)(void *))dlsym(lib, "ptb_free");
        __atomic_store_n(&b_ready, 1, __ATOMIC_RELEASE);
    }
    stress_thread((void *)(uintptr_t)4242);
    for (int i = 0; i < kThreads; ++i) pthread_join(threads[i], NULL);

    h = handle_of(0);
    CHECK(h->types[type_a].cur_allocs == a0);
    CHECK(h->types[type_a].cur_bytes == a0b);
    CHECK(h->types[type_host].cur_allocs == h0);
    CHECK(h->types[type_host].cur_bytes == h0b);
    CHECK(mine->types[0].cur_allocs == 0 && mine->types[1].cur_allocs == 0);
    if (lib) {
        int type_b = grebe_get_type_for_lib_ip(addr((void *)ops_b.alloc), 0);
        CHECK(type_b >= 0);
        if (type_b >= 0) {
            CHECK(h->types[type_b].max_allocs > 0);
            CHECK(h->types[type_b].cur_allocs == 0);
            CHECK(h->types[type_b].cur_bytes == 0);
        }
    }
    uint32_t sum1;
    sum_all(&sum1, &consistent);
    CHECK(consistent);
    printf("types_sum_consistent=%d\n", consistent);
    return 0;
}

/* ---- fork while other threads are inside the allocator ---------------------- */

static int stop_hammer;

static void *hammer(void *arg) {
    unsigned seed = (unsigned)(uintptr_t)arg;
    void *slots[16] = {0};
    while (!__atomic_load_n(&stop_hammer, __ATOMIC_ACQUIRE)) {
        seed = seed * 1103515245u + 12345u;
        unsigned k = (seed >> 8) % 16;
        if (slots[k]) {
            if (seed & 1) {
                slots[k] = realloc(slots[k], (seed >> 12) % 300);
            } else {
                free(slots[k]);
                slots[k] = NULL;
            }
        } else {
            slots[k] = ((seed >> 10) & 1) ? pta_alloc((seed >> 12) % 500) : malloc((seed >> 12) % 500);
        }
    }
    for (int k = 0; k < 16; ++k) free(slots[k]);
    return NULL;
}

/* Keeps a setup (which holds grebe_lock while it reads the map) running. */
static void *rescan(void *arg) {
    (void)arg;
    while (!__atomic_load_n(&stop_hammer, __ATOMIC_ACQUIRE)) {
        grebe_setup_non_grebe_user_info(0);
        sched_yield(); /* the lock is not fair: let the forking thread in */
    }
    return NULL;
}

int cmd_fork(int forks) {
    int tracking = register_host();
    enum { kThreads = 4 };
    pthread_t threads[kThreads + 1];
    for (int i = 0; i < kThreads; ++i) pthread_create(&threads[i], NULL, hammer, (void *)(uintptr_t)(i + 1));
    if (tracking) pthread_create(&threads[kThreads], NULL, rescan, NULL);
    int ok = 0;
    for (int i = 0; i < forks; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            void *p = malloc(100);
            p = realloc(p, 1000);
            void *q = pta_alloc(10);
            free(p);
            pta_free(q);
            _exit(0);
        }
        int status = 0;
        if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) ok++;
    }
    __atomic_store_n(&stop_hammer, 1, __ATOMIC_RELEASE);
    for (int i = 0; i < kThreads; ++i) pthread_join(threads[i], NULL);
    if (tracking) pthread_join(threads[kThreads], NULL);
    printf("children_ok=%d of %d\n", ok, forks);
    return 0;
}

/* Children made by _Fork (no fork handlers run) while eight threads
 * allocate: the lock may be held, and a thread may be half way through a
 * count, by threads that the child does not have.  Each child makes its
 * heap calls and reads the counters as a listing does; a child that hangs
 * is ended by its alarm and counted as failed. */
/* Holds grebe_lock as a listing does, again and again, a little while. */
static void *hold_lock(void *arg) {
    (void)arg;
    while (!__atomic_load_n(&stop_hammer, __ATOMIC_ACQUIRE)) {
        sm_lock_hdl(&grebe_lock);
        for (volatile int k = 0; k < 20000; ++k) {
        }
        sm_unlock_hdl(&grebe_lock);
        sched_yield();
    }
    return NULL;
}

int cmd_raw_fork(int forks) {
    int tracking = register_host();
    enum { kThreads = 8 };
    pthread_t threads[kThreads + 2];
    for (int i = 0; i < kThreads; ++i) pthread_create(&threads[i], NULL, hammer, (void *)(uintptr_t)(i + 1));
    if (tracking) pthread_create(&threads[kThreads], NULL, rescan, NULL);
    pthread_create(&threads[kThreads + 1], NULL, hold_lock, NULL);
    int ok = 0, held_at_fork = 0;
    for (int i = 0; i < forks; ++i) {
        pid_t pid = _Fork();
        if (pid == 0) {
            alarm(60);
            int held = __atomic_load_n(&grebe_lock.__data.__lock, __ATOMIC_RELAXED) != 0;
            int fine = 1;
            if (tracking) {
                sm_lock_hdl(&grebe_lock);
                fine = grebe_get_total_num_bytes() <= grebe_get_hwm_bytes();
                sm_unlock_hdl(&grebe_lock);
            }
            void *p = malloc(100);
            p = realloc(p, 1000);
            void *c = calloc(10, 10);
            void *q = pta_alloc(10);
            fine = fine && p && c && q;
            free(p);
            free(c);
            pta_free(q);
            _exit(fine ? (held ? 3 : 0) : 1);
        }
        int status = 0;
        if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
            (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3)) {
            ok++;
            held_at_fork += WEXITSTATUS(status) == 3;
        }
    }
    __atomic_store_n(&stop_hammer, 1, __ATOMIC_RELEASE);
    for (int i = 0; i < kThreads; ++i) pthread_join(threads[i], NULL);
    if (tracking) pthread_join(threads[kThreads], NULL);
    pthread_join(threads[kThreads + 1], NULL);
    printf("children_ok=%d of %d\n", ok, forks);
    printf("lock_held_at_fork=%d\n", held_at_fork > 0);
    return 0;
}

/* ---- lua: the Lua library loaded into a tracking process -------------------- */

typedef struct lua_State lua_State;

int cmd_lua(const char *path) {
    CHECK(register_host());
    void *lib = dlopen(path, RTLD_NOW);
    CHECK(lib != NULL);
    if (!lib) return 1;
    lua_State *(*newstate)(void) = (lua_State * (*)(void)) dlsym(lib, "luaL_newstate");
    void (*openlibs)(lua_State *) = (void (*)(lua_State *))dlsym(lib, "luaL_openlibs");
    int (*loadstring)(lua_State *, const char *) = (int (*)(lua_State *, const char *))dlsym(lib, "luaL_loadstring");
    int (*pcallk)(lua_State *, int, int, int, intptr_t, void *) =
        (int (*)(lua_State *, int, int, int, intptr_t, void *))dlsym(lib, "lua_pcallk");
    void (*close_state)(lua_State *) = (void (*)(lua_State *))dlsym(lib, "lua_close");
    CHECK(newstate && openlibs && loadstring && pcallk && close_state);
    if (!(newstate && openlibs && loadstring && pcallk && close_state)) return 1;

    lua_State *L = newstate();
    openlibs(L);
    CHECK(loadstring(L, "t = {} for i = 1, 2000 do t[i] = string.rep('x', i % 50) .. i end "
                        "table.sort(t) s = table.concat(t, ',')") == 0);
    CHECK(pcallk(L, 0, 0, 0, 0, NULL) == 0);

    int type = grebe_get_type_for_lib_ip(addr((void *)newstate), 0);
    CHECK(type >= 0);
    if (type < 0) return 1;
    grebe_hdl *h = handle_of(0);
    char name[GREBE_TYPE_NAME_LEN + 1], want[GREBE_TYPE_NAME_LEN + 1];
    entry_name(&h->types[type], name);
    expected_type_name((void *)newstate, want);
    CHECK(strcmp(name, want) == 0);
    printf("lua_type=%s\n", name);
    uint32_t live = h->types[type].cur_allocs, bytes = h->types[type].cur_bytes;
    CHECK(live > 100);
    CHECK(bytes > 20000);
    close_state(L);
    h = handle_of(0);
    CHECK(h->types[type].cur_allocs == 0);
    CHECK(h->types[type].cur_bytes == 0);
    CHECK(h->types[type].max_allocs >= live);
    return 0;
}

/* ---- malloc, calloc, realloc and free of the program, counted ------------- */

/* What one round of the program's own heap calls must do to its type's
 * counters, the process's live bytes and their marks: a model moved step
 * by step next to the real calls, read the way a listing reads them. */
struct lean_model {
    grebe_hdl *h;
    int type;
    uint32_t allocs, bytes, max_allocs, max_bytes, total, hwm;
    int whole; /* the process's live bytes checked too: nothing else allocates */
};

static void lean_read(struct lean_model *m, grebe_type_entry *e, uint32_t *total, uint32_t *hwm) {
    *total = grebe_get_total_num_bytes();
    *hwm = grebe_get_hwm_bytes();
    sm_lock_hdl(&grebe_lock);
    *e = m->h->types[m->type];
    sm_unlock_hdl(&grebe_lock);
}

static void lean_start(struct lean_model *m) {
    grebe_type_entry e;
    lean_read(m, &e, &m->total, &m->hwm);
    m->allocs = e.cur_allocs;
    m->bytes = e.cur_bytes;
    m->max_allocs = e.max_allocs;
    m->max_bytes = e.max_bytes;
}

static void lean_step(struct lean_model *m, int d_allocs, int d_bytes, const char *what) {
    m->allocs += d_allocs;
    m->bytes += d_bytes;
    m->total += d_bytes;
    if (m->allocs > m->max_allocs) m->max_allocs = m->allocs;
    if (m->bytes > m->max_bytes) m->max_bytes = m->bytes;
    if (m->total > m->hwm) m->hwm = m->total;
    grebe_type_entry e;
    uint32_t total, hwm;
    lean_read(m, &e, &total, &hwm);
    if (e.cur_allocs != m->allocs || e.cur_bytes != m->bytes || e.max_allocs != m->max_allocs ||
        e.max_bytes != m->max_bytes || (m->whole && (total != m->total || hwm != m->hwm))) {
        printf("FAIL %s: allocs %u/%u bytes %u/%u max %u/%u %u/%u total %u/%u hwm %u/%u\n", what,
               e.cur_allocs, m->allocs, e.cur_bytes, m->bytes, e.max_allocs, m->max_allocs,
               e.max_bytes, m->max_bytes, total, m->total, hwm, m->hwm);
        ++failures;
    }
}

static void check_tracked(const void *p, uint32_t size) {
    const grebe_blk_hdr *h = (const grebe_blk_hdr *)p - 1;
    CHECK(h->magic == GREBE_BLK_TRACKED);
    CHECK(h->size == size);
    uint32_t trailer;
    memcpy(&trailer, (const char *)p + size, 4);
    CHECK(trailer == GREBE_TRAILER_TRACKED);
}

/* One round: growth to a new peak, shrink, release; every step checked. */
static void lean_round(struct lean_model *m) {
    char *a = malloc(100);
    CHECK(a != NULL);
    check_tracked(a, 100);
    lean_step(m, 1, 100, "malloc");
    char *b = calloc(10, 30);
    CHECK(b != NULL);
    check_tracked(b, 300);
    int zero = 1;
    for (int i = 0; i < 300; ++i) zero &= b[i] == 0;
    CHECK(zero);
    lean_step(m, 1, 300, "calloc");
    char *c = realloc(NULL, 50);
    CHECK(c != NULL);
    check_tracked(c, 50);
    lean_step(m, 1, 50, "realloc of null");
    memset(a, 7, 100);
    a = realloc(a, 5000);
    CHECK(a != NULL && a[99] == 7);
    check_tracked(a, 5000);
    lean_step(m, 0, 4900, "growing realloc");
    a = realloc(a, 10);
    CHECK(a != NULL && a[9] == 7);
    check_tracked(a, 10);
    lean_step(m, 0, -4990, "shrinking realloc");
    errno = 0;
    CHECK(realloc(a, huge_size) == NULL && errno == ENOMEM);
    lean_step(m, 0, 0, "failed realloc");
    errno = 0;
    CHECK(malloc(huge_size) == NULL && errno == ENOMEM);
    lean_step(m, 0, 0, "failed malloc");
    free(a);
    lean_step(m, -1, -10, "free");
    free(b);
    lean_step(m, -1, -300, "free");
    free(c);
    lean_step(m, -1, -50, "free");
    free(NULL);
    lean_step(m, 0, 0, "free of null");
}

static void *lean_thread(void *arg) {
    lean_start(arg); /* after the thread's own start-up allocations */
    lean_round(arg);
    return NULL;
}

/* The program's own heap calls counted alike with one thread (no lock,
 * the counters moved directly) and with several. */
static int cmd_lean(void) {
    CHECK(register_host()); /* attribution by caller address starts */
    grebe_int_ignore_alloc_abort(1); /* an exhausted heap answers null */
    free(malloc(8));        /* the caller's type found once */
    struct lean_model m = {0};
    m.h = handle_of(0);
    m.type = grebe_get_type_for_lib_ip(addr((void *)lean_round), 0);
    CHECK(m.h != NULL && m.type >= 0);
    if (!m.h || m.type < 0) return 1;
    CHECK(__libc_single_threaded);
    printf("single_threaded=%d\n", (int)__libc_single_threaded);
    /* The first round also meets the library's and stdio's first
     * allocations of their own; the later ones nothing but the round's. */
    for (int i = 0; i < 3; ++i) {
        lean_start(&m);
        lean_round(&m);
        m.whole = 1;
    }
    pthread_t t;
    CHECK(pthread_create(&t, NULL, lean_thread, &m) == 0);
    pthread_join(t, NULL);
    lean_start(&m);
    lean_round(&m);
    return 0;
}

/* ---- a second thread that waits, then reads, then allocates ------------------
 *
 * The thread that started the library keeps the single-threaded counting
 * while another thread exists but neither allocates nor takes the lock (a
 * preloaded helper's threads).  Its rounds are counted exactly then; the
 * other thread's listings, read while the first one allocates, show every
 * counter at or below its mark and every mark at or below the known peak;
 * once the other thread allocates too, the counts stay exact. */
enum { kSoleBlocks = 64, kSoleSize = 48, kSoleRepeats = 3000 };
static volatile int sole_phase; /* 0 wait, 1 read while main allocates, 2 stop reading, 3 allocate */
static struct lean_model sole_model;
static uint32_t sole_peak_allocs, sole_peak_bytes;
static unsigned sole_reads;

/* Rounds of kSoleBlocks blocks taken and given back. */
static void sole_churn(void) {
    void *blocks[kSoleBlocks];
    for (int r = 0; r < kSoleRepeats; ++r) {
        for (int i = 0; i < kSoleBlocks; ++i) blocks[i] = malloc(kSoleSize);
        for (int i = 0; i < kSoleBlocks; ++i) free(blocks[i]);
    }
}

static void *sole_thread(void *arg) {
    (void)arg;
    while (__atomic_load_n(&sole_phase, __ATOMIC_ACQUIRE) == 0) sched_yield();
    /* A listing now and then, as a client asks for one. */
    while (__atomic_load_n(&sole_phase, __ATOMIC_ACQUIRE) == 1) {
        sm_lock_hdl(&grebe_lock);
        grebe_type_entry e = sole_model.h->types[sole_model.type];
        sm_unlock_hdl(&grebe_lock);
        if (e.cur_allocs > e.max_allocs || e.cur_bytes > e.max_bytes ||
            e.max_allocs > sole_peak_allocs || e.max_bytes > sole_peak_bytes) {
            printf("FAIL listing while the first thread counts: allocs %u max %u (peak %u) bytes %u max %u (peak %u)\n",
                   e.cur_allocs, e.max_allocs, sole_peak_allocs, e.cur_bytes, e.max_bytes,
                   sole_peak_bytes);
            ++failures;
            break;
        }
        __atomic_add_fetch(&sole_reads, 1, __ATOMIC_RELEASE);
        for (int i = 0; i < 20; ++i) sched_yield();
    }
    while (__atomic_load_n(&sole_phase, __ATOMIC_ACQUIRE) != 3) sched_yield();
    sole_churn();
    return NULL;
}

static int cmd_sole(void) {
    CHECK(register_host());
    grebe_int_ignore_alloc_abort(1);
    free(malloc(8));
    struct lean_model *m = &sole_model;
    m->h = handle_of(0);
    m->type = grebe_get_type_for_lib_ip(addr((void *)lean_round), 0);
    CHECK(m->h != NULL && m->type >= 0);
    if (!m->h || m->type < 0) return 1;
    pthread_t t;
    CHECK(pthread_create(&t, NULL, sole_thread, NULL) == 0);
    CHECK(!__libc_single_threaded);
    /* The other thread exists and waits: rounds counted exactly. */
    for (int i = 0; i < 3; ++i) {
        lean_start(m);
        lean_round(m);
        m->whole = 1;
    }
    /* Rounds of a known peak while the other thread reads listings. */
    lean_start(m);
    sole_peak_allocs = m->max_allocs > m->allocs + kSoleBlocks ? m->max_allocs : m->allocs + kSoleBlocks;
    sole_peak_bytes = m->max_bytes > m->bytes + kSoleBlocks * kSoleSize
                          ? m->max_bytes
                          : m->bytes + kSoleBlocks * kSoleSize;
    __atomic_store_n(&sole_phase, 1, __ATOMIC_RELEASE);
    sole_churn();
    while (__atomic_load_n(&sole_reads, __ATOMIC_ACQUIRE) == 0) sched_yield();
    __atomic_store_n(&sole_phase, 2, __ATOMIC_RELEASE);
    /* Back where the rounds began, with the peak a serial replay gives. */
    grebe_type_entry e;
    uint32_t total, hwm;
    lean_read(m, &e, &total, &hwm);
    CHECK(e.cur_allocs == m->allocs && e.cur_bytes == m->bytes);
    CHECK(e.max_allocs == sole_peak_allocs && e.max_bytes == sole_peak_bytes);
    CHECK(total == m->total);
    /* Both threads allocate at once: every count comes back, no mark
     * passes what the two threads' blocks together can reach. */
    __atomic_store_n(&sole_phase, 3, __ATOMIC_RELEASE);
    sole_churn();
    pthread_join(t, NULL);
    lean_read(m, &e, &total, &hwm);
    CHECK(e.cur_allocs == m->allocs && e.cur_bytes == m->bytes);
    CHECK(total == m->total);
    CHECK(e.max_allocs <= m->allocs + 2 * kSoleBlocks && e.max_bytes <= m->bytes + 2 * kSoleBlocks * kSoleSize);
    CHECK(e.max_allocs >= sole_peak_allocs && e.max_bytes >= sole_peak_bytes);
    lean_start(m);
    lean_round(m);
    return 0;
}

int main(int argc, char **argv) {
    real_libc_free = (void (*)(void *))dlsym(RTLD_NEXT, "__libc_free");
    if (argc < 2) {
        fprintf(stderr, "usage: %s command [argument]\n", argv[0]);
        return 2;
    }
    const char *cmd = argv[1];
    const char *arg = argc > 2 ? argv[2] : "";
    int rc = 2;
    if (strcmp(cmd, "backend") == 0) rc = cmd_backend();
    else if (strcmp(cmd, "early") == 0) rc = cmd_early();
    else if (strcmp(cmd, "abort") == 0) rc = cmd_abort(arg);
    else if (strcmp(cmd, "early-exhausted") == 0) {
        printf("before\n");
        keep_alive = malloc(huge_size);
        printf("not reached\n");
        rc = 0;
    } else if (strcmp(cmd, "marker") == 0) rc = cmd_marker();
    else if (strcmp(cmd, "dlopen") == 0) rc = cmd_dlopen(arg);
    else if (strcmp(cmd, "stress") == 0) rc = cmd_stress(arg);
    else if (strcmp(cmd, "fork") == 0) rc = cmd_fork(atoi(arg));
    else if (strcmp(cmd, "raw_fork") == 0) rc = cmd_raw_fork(atoi(arg));
    else if (strcmp(cmd, "lua") == 0) rc = cmd_lua(arg);
    else if (strcmp(cmd, "lean") == 0) rc = cmd_lean();
    else if (strcmp(cmd, "sole") == 0) rc = cmd_sole();
    else fprintf(stderr, "unknown command %s\n", cmd);
    return host_done(cmd, rc);
}
