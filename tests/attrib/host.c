/* Host of the attribution tests, linked against libgrebe.so and started
 * by the runner from a directory whose path is long and holds a blank.
 * Checks made inside print "FAIL <what>" lines; every command ends with
 * "done <command> failures=N".
 *
 * The host defines functions that libgrebe.so calls by name and so reach
 * here first: printf (to see that no message is printed while grebe_lock
 * is held), g_tree_new (to allocate from inside a running setup) and
 * libc's raw-memory functions (to make one allocation fail). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <glib.h>

#include <grebe/attrib.h>
#include <grebe/heap.h>
#include <grebe/registry.h>
#include <grebe/shm.h>

#include <shheap.h>

#include "../common/host_checks.h"

/* ---- the interposed functions ---------------------------------------------- */

static int lock_held_here(void) { return grebe_lock.__data.__owner == (int)gettid(); }

/* Messages of failed scans, and those printed while grebe_lock was held. */
static int scan_messages, printed_under_lock;
static char last_message[256];

int printf(const char *fmt, ...) {
    if (lock_held_here()) printed_under_lock++;
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (strncmp(text, "Error ", 6) == 0) {
        scan_messages++;
        snprintf(last_message, sizeof last_message, "%s", text);
    }
    fputs(text, stdout);
    return n;
}

/* While armed, every tree the system makes first allocates from a caller
 * no mapping holds, so that the type lookup asks for a setup while one
 * runs. */
static int nest_armed, nested_calls;

GTree *g_tree_new(GCompareFunc compare) {
    static GTree *(*real)(GCompareFunc);
    if (!real) real = (GTree * (*)(GCompareFunc)) dlsym(RTLD_NEXT, "g_tree_new");
    if (nest_armed) {
        nested_calls++;
        free(grebe_malloc(8, 0, 0x7010, 0));
    }
    return real(compare);
}

/* libc's raw memory.  Until the real functions are found, requests are
 * served from a small static area that is never given back.  A request
 * of exactly fail_size bytes fails while that is set. */
static void *(*real_malloc)(size_t);
static void *(*real_realloc)(void *, size_t);
static void (*real_free)(void *);
static char boot[1 << 16] __attribute__((aligned(16)));
static size_t boot_used;
static int resolving;
static volatile size_t fail_size;
static int failed_requests;

static int in_boot(const void *p) { return (const char *)p >= boot && (const char *)p < boot + sizeof boot; }

static void *boot_alloc(size_t n) {
    size_t at = (boot_used + 15) & ~(size_t)15;
    if (at + n > sizeof boot) return NULL;
    boot_used = at + n;
    return boot + at;
}

static int resolve(void) {
    if (real_malloc) return 1;
    if (resolving) return 0;
    resolving = 1;
    real_malloc = (void *(*)(size_t))dlsym(RTLD_NEXT, "__libc_malloc");
    real_realloc = (void *(*)(void *, size_t))dlsym(RTLD_NEXT, "__libc_realloc");
    real_free = (void (*)(void *))dlsym(RTLD_NEXT, "__libc_free");
    resolving = 0;
    return real_malloc != NULL;
}

void *__libc_malloc(size_t n) {
    if (!resolve()) return boot_alloc(n);
    if (fail_size && n == fail_size) {
        failed_requests++;
        return NULL;
    }
    return real_malloc(n);
}

void *__libc_realloc(void *p, size_t n) {
    if (!resolve()) return NULL;
    if (p && in_boot(p)) {
        void *q = real_malloc(n);
        size_t left = (size_t)(boot + sizeof boot - (char *)p);
        if (q) memcpy(q, p, n < left ? n : left);
        return q;
    }
    return real_realloc(p, n);
}

void __libc_free(void *p) {
    if (!p || in_boot(p) || !resolve()) return;
    real_free(p);
}

/* ---- helpers -------------------------------------------------------------- */

static const char *host_types[] = {"AT_MEM_a"};

static grebe_hdl *handle_of(const grebe_registry *r, uint32_t libid) {
    uint32_t slot = r->libid_slot[libid];
    return slot == GREBE_NO_SLOT ? NULL : r->hdl_by_slot[slot];
}

static int register_as(const char *name, uint32_t libid) {
    return grebe_int_init(name, libid, host_types, 1) != NULL;
}

__attribute__((noinline)) static void *alloc_here(size_t n) {
    void *p = malloc(n);
    __asm__ volatile("" ::: "memory");
    return p;
}

__attribute__((noinline)) static void *sm_alloc_here(size_t n) {
    void *p = sm_malloc(n, 1);
    __asm__ volatile("" ::: "memory");
    return p;
}

static int type_of(const void *fn) { return grebe_get_type_for_lib_ip(addr(fn), 0); }

typedef struct {
    char path[PATH_MAX];
    void *(*first)(size_t);
    int (*gap)(int);
    void *(*second)(size_t);
    void (*release)(void *);
} Lib;

static int open_lib(const char *path, const char *prefix, Lib *l) {
    void *h = dlopen(path, RTLD_NOW);
    CHECK(h != NULL);
    if (!h) return 0;
    char sym[64];
    snprintf(sym, sizeof sym, "%sfirst", prefix);
    l->first = (void *(*)(size_t))dlsym(h, sym);
    snprintf(sym, sizeof sym, "%sgap", prefix);
    l->gap = (int (*)(int))dlsym(h, sym);
    snprintf(sym, sizeof sym, "%ssecond", prefix);
    l->second = (void *(*)(size_t))dlsym(h, sym);
    snprintf(sym, sizeof sym, "%srelease", prefix);
    l->release = (void (*)(void *))dlsym(h, sym);
    CHECK(realpath(path, l->path) != NULL);
    return l->first && l->gap && l->second && l->release;
}

/* The block's accounting, from its header. */
static int is_other(const void *p) {
    const grebe_blk_hdr *h = (const grebe_blk_hdr *)p - 1;
    return (h->slot_type & 63u) == grebe_main_hdl.libid_slot[GREBE_LIBID_GREBE] &&
           (h->slot_type >> 6) == GR_MEM_OTHER;
}

static int has_type(const void *p, int type) {
    const grebe_blk_hdr *h = (const grebe_blk_hdr *)p - 1;
    return (h->slot_type & 63u) == grebe_main_hdl.libid_slot[0] && (int)(h->slot_type >> 6) == type;
}

/* The record of `path`'s executable mapping in the name tree. */
static const grebe_info *record_of(const char *path) {
    char name[PATH_MAX + 8];
    snprintf(name, sizeof name, "[r-xp]%s", path);
    sm_lock_hdl(&grebe_lock);
    const grebe_info *r = grebe_libname_lookup_tree ? g_tree_lookup(grebe_libname_lookup_tree, name) : NULL;
    sm_unlock_hdl(&grebe_lock);
    return r;
}

/* Entry `t` is named after `path`, cut to the 52 bytes of a type name. */
static int entry_named(const grebe_hdl *h, int t, const char *path) {
    char want[PATH_MAX + 8];
    snprintf(want, sizeof want, "[r-xp]%s", path);
    return strncmp(h->types[t].name, want, GREBE_TYPE_NAME_LEN) == 0;
}

static int count_type(gpointer key, gpointer value, gpointer data) {
    (void)key;
    int *c = data; /* {type, count} */
    if (((const grebe_info *)value)->type == c[0]) c[1]++;
    return 0;
}

/* Records of the process heap's address tree that carry type t. */
static int ranges_of_type(int t) {
    int c[2] = {t, 0};
    sm_lock_hdl(&grebe_lock);
    if (grebe_addr_lookup_tree) g_tree_foreach(grebe_addr_lookup_tree, count_type, c);
    sm_unlock_hdl(&grebe_lock);
    return c[1];
}

/* Executable lines of the map that name `path`. */
static int exec_lines_of(const char *path) {
    FILE *f = fopen("/proc/self/maps", "r");
    if (!f) return -1;
    char *line = NULL;
    size_t cap = 0;
    int n = 0;
    while (getline(&line, &cap, f) > 0) {
        char perm[8] = "";
        if (sscanf(line, "%*x-%*x %7s", perm) != 1 || perm[2] != 'x') continue;
        size_t len = strlen(line), plen = strlen(path);
        if (len > plen && strncmp(line + len - plen - 1, path, plen) == 0) n++;
    }
    free(line);
    fclose(f);
    return n;
}

/* Takes every free descriptor (the limit is lowered first). */
static int held[256], nheld;

static void exhaust_descriptors(void) {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > 128)) {
        rl.rlim_cur = 128;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    int fd;
    while (nheld < 256 && (fd = dup(0)) >= 0) held[nheld++] = fd;
    CHECK(nheld < 256 && errno == EMFILE);
}

static void release_descriptors(void) {
    while (nheld > 0) close(held[--nheld]);
}

/* ---- the cases ------------------------------------------------------------- */

/* A program and two libraries in one long directory: three types. */
static int cmd_names(const char *a, const char *b) {
    Lib la, lb;
    if (!open_lib(a, "ata_", &la)) return 1;
    CHECK(register_as("Attrib host", 910));
    if (!open_lib(b, "atb_", &lb)) return 1;
    uint32_t failures0 = type_failure_count;
    void *pa = la.first(10), *pb = lb.first(20);
    int th = type_of((void *)alloc_here), ta = type_of((void *)la.first), tb = type_of((void *)lb.first);
    CHECK(th >= 0 && ta >= 0 && tb >= 0);
    CHECK(th != ta && th != tb && ta != tb);
    grebe_hdl *h = handle_of(&grebe_main_hdl, 0);
    uint32_t host_allocs = h->types[th].cur_allocs, host_bytes = h->types[th].cur_bytes;
    void *ph = alloc_here(30);
    h = handle_of(&grebe_main_hdl, 0);
    CHECK(has_type(pa, ta) && has_type(pb, tb) && has_type(ph, th));
    CHECK(h->types[ta].cur_allocs == 1 && h->types[ta].cur_bytes == 10);
    CHECK(h->types[tb].cur_allocs == 1 && h->types[tb].cur_bytes == 20);
    CHECK(h->types[th].cur_allocs == host_allocs + 1 && h->types[th].cur_bytes == host_bytes + 30);

    char exe[PATH_MAX];
    CHECK(realpath("/proc/self/exe", exe) != NULL);
    const char *paths[] = {exe, la.path, lb.path};
    int types[] = {th, ta, tb};
    for (int i = 0; i < 3; i++) {
        const grebe_info *r = record_of(paths[i]);
        CHECK(r != NULL);
        CHECK(r && r->type == types[i]);
        CHECK(entry_named(h, types[i], paths[i]));
    }
    printf("path_length=%zu\n", strlen(la.path));
    la.release(pa);
    lb.release(pb);
    free(ph);
    CHECK(h->types[ta].cur_allocs == 0 && h->types[tb].cur_allocs == 0);
    CHECK(type_failure_count == failures0);
    return 0;
}

/* A library whose code is split into two executable mappings. */
static int cmd_split(const char *a) {
    Lib la;
    if (!open_lib(a, "ata_", &la)) return 1;
    CHECK(addr((void *)la.first) < addr((void *)la.gap) && addr((void *)la.gap) < addr((void *)la.second));
    CHECK(mprotect((void *)(uintptr_t)(addr((void *)la.gap) & ~4095u), 4096, PROT_READ) == 0);
    CHECK(exec_lines_of(la.path) == 2);
    CHECK(register_as("Attrib host", 910));

    uint32_t scans = grebe_mmap_scan_count, failures0 = type_failure_count;
    int t1 = type_of((void *)la.first), t2 = type_of((void *)la.second);
    CHECK(t1 >= 0 && t1 == t2);
    CHECK(ranges_of_type(t1) == 2);
    grebe_hdl *h = handle_of(&grebe_main_hdl, 0);
    void *p1 = la.first(8), *p2 = la.second(8);
    CHECK(has_type(p1, t1) && has_type(p2, t1));
    CHECK(h->types[t1].cur_allocs == 2 && h->types[t1].cur_bytes == 16);
    for (int i = 0; i < 10000; i++) {
        la.release(la.first(16));
        la.release(la.second(16));
    }
    CHECK(h->types[t1].cur_allocs == 2 && h->types[t1].max_allocs == 3);
    CHECK(grebe_mmap_scan_count == scans);
    CHECK(type_failure_count == failures0);
    la.release(p1);
    la.release(p2);
    return 0;
}

/* A library one of whose code pages a hooking tool made writable: the
 * file's lines differ in their permission fields, its type stays one,
 * whether the page was changed before the first scan or after it. */
static int cmd_hooked(const char *a) {
    Lib la;
    if (!open_lib(a, "ata_", &la)) return 1;
    const int rwx = PROT_READ | PROT_WRITE | PROT_EXEC;
    CHECK(mprotect((void *)(uintptr_t)(addr((void *)la.first) & ~4095u), 4096, rwx) == 0);
    CHECK(register_as("Attrib host", 910));
    int t = type_of((void *)la.first);
    CHECK(t >= 0 && type_of((void *)la.second) == t);

    CHECK(mprotect((void *)(uintptr_t)(addr((void *)la.second) & ~4095u), 4096, rwx) == 0);
    grebe_setup_non_grebe_user_info(0);
    CHECK(type_of((void *)la.first) == t && type_of((void *)la.second) == t);
    void *p1 = la.first(8), *p2 = la.second(8);
    CHECK(has_type(p1, t) && has_type(p2, t));
    la.release(p1);
    la.release(p2);
    return 0;
}

static const char *expected_message(void) {
    static char m[128];
    snprintf(m, sizeof m, "Error %s opening file /proc/%d/maps.\n", strerror(EMFILE), (int)getpid());
    return m;
}

/* Failed scans: no descriptor left for the map. */
static int cmd_fds(const char *b) {
    /* Before the first setup: the registration goes on, the map stays
     * unscanned and blocks stay early ones until a scan succeeds. */
    exhaust_descriptors();
    CHECK(register_as("Attrib host", 910));
    CHECK(lib_all_libs_loaded == 0);
    CHECK(grebe_mmap_scan_count == 0);
    void *e = alloc_here(5);
    CHECK(((const grebe_blk_hdr *)e - 1)->magic == 0x4E55);
    free(e);
    release_descriptors();
    CHECK(scan_messages == 1 && strcmp(last_message, expected_message()) == 0);
    CHECK(register_as("Attrib second", 911));
    CHECK(lib_all_libs_loaded == 1);

    /* After it: the trees stay, known callers keep their types. */
    Lib lb;
    if (!open_lib(b, "atb_", &lb)) return 1;
    int th = type_of((void *)alloc_here);
    CHECK(th >= 0);
    exhaust_descriptors();
    uint32_t scans = grebe_mmap_scan_count, failures0 = type_failure_count;
    for (int i = 0; i < 5; i++) {
        void *p = lb.first(16);
        CHECK(p && is_other(p));
        lb.release(p);
        grebe_hdl *h = handle_of(&grebe_main_hdl, 0);
        uint32_t before = h->types[th].cur_allocs;
        void *q = alloc_here(7);
        CHECK(has_type(q, th) && h->types[th].cur_allocs == before + 1);
        free(q);
    }
    CHECK(grebe_mmap_scan_count == scans);
    CHECK(type_failure_count == failures0 + 5);
    CHECK(lib_all_libs_loaded == 1);
    CHECK(type_of((void *)alloc_here) == th);
    release_descriptors();
    CHECK(scan_messages == 2);

    void *p = lb.first(16);
    int tb = type_of((void *)lb.first);
    CHECK(tb >= 0 && tb != th && has_type(p, tb));
    CHECK(grebe_mmap_scan_count == scans + 1);
    lb.release(p);

    /* A new run of failures prints its message once again. */
    exhaust_descriptors();
    free(grebe_malloc(8, 0, 0x7010, 0));
    free(grebe_malloc(8, 0, 0x7010, 0));
    release_descriptors();
    CHECK(scan_messages == 3);
    CHECK(printed_under_lock == 0);
    return 0;
}

/* A process-heap allocation that asks for a setup while a shared-memory
 * setup runs. */
static int cmd_nested(void) {
    CHECK(register_as("Attrib host", 910));
    CHECK(lib_sm_init_done == 1);
    CHECK(shheap_attach(1) == 0);
    int names0 = g_tree_nnodes(grebe_libname_lookup_tree);
    nest_armed = 1;
    grebe_hdl *s = grebe_sm_int_init("Attrib shm", 912, host_types, 1);
    nest_armed = 0;
    CHECK(s != NULL);
    CHECK(nested_calls > 0);
    CHECK(memswitch_flag == 1);
    CHECK(g_tree_nnodes(grebe_libname_lookup_tree) == names0);
    CHECK(grebe_sm_libname_lookup_tree && g_tree_nnodes(grebe_sm_libname_lookup_tree) > 0);
    int t = grebe_get_type_for_lib_ip(addr((void *)sm_alloc_here), 1);
    CHECK(t >= 0);
    void *p = sm_alloc_here(24);
    CHECK(p != NULL);
    grebe_hdl *h = handle_of(&grebe_sm_main_hdl, 0);
    CHECK(h != NULL);
    if (p && h && t >= 0) {
        CHECK(h->types[t].cur_allocs == 1 && h->types[t].cur_bytes == 24);
        sm_free(p, 1);
        CHECK(h->types[t].cur_allocs == 0);
    }
    return 0;
}

/* The handle cannot grow for a new library while allocation failures are
 * ignored. */
static int cmd_growth(const char *b) {
    CHECK(register_as("Attrib host", 910));
    Lib lb;
    if (!open_lib(b, "atb_", &lb)) return 1;
    grebe_hdl *h = handle_of(&grebe_main_hdl, 0);
    uint32_t cap0 = h->max_types;
    CHECK(h->ntypes == cap0 && grebe_last_allocated_type(0) == (int)cap0);
    grebe_int_ignore_alloc_abort(1);
    fail_size = GREBE_HDL_SIZE(cap0 + 1) + GREBE_BLK_OVERHEAD;

    void *p = lb.first(16);
    CHECK(failed_requests == 1);
    CHECK(p && is_other(p));
    const grebe_info *r = record_of(lb.path);
    CHECK(r && r->type == (int)cap0);
    h = handle_of(&grebe_main_hdl, 0);
    CHECK(h->max_types == cap0 && h->ntypes == cap0);
    CHECK(type_of((void *)lb.first) == -1);
    uint32_t scans = grebe_mmap_scan_count;
    void *q = lb.second(16);  /* the growth is tried again, and fails again */
    CHECK(failed_requests == 2);
    CHECK(q && is_other(q));
    CHECK(grebe_mmap_scan_count == scans);

    fail_size = 0;
    void *g = lb.first(32);  /* now it grows */
    h = handle_of(&grebe_main_hdl, 0);
    CHECK(h->max_types == cap0 + 1 && h->ntypes == cap0 + 1);
    int t = type_of((void *)lb.first);
    CHECK(t == (int)cap0);
    CHECK(g && has_type(g, t));
    CHECK(h->types[cap0].cur_allocs == 1 && h->types[cap0].cur_bytes == 32);
    CHECK((h->types[cap0].bits & 0x3FFu) == cap0);
    CHECK(entry_named(h, (int)cap0, lb.path));
    CHECK(grebe_mmap_scan_count == scans);
    lb.release(p);
    lb.release(q);
    lb.release(g);
    CHECK(h->types[cap0].cur_allocs == 0);
    grebe_int_ignore_alloc_abort(0);
    return 0;
}

int main(int argc, char **argv) {
    setvbuf(stdout, NULL, _IONBF, 0);
    const char *cmd = argc > 1 ? argv[1] : "";
    const char *a = argc > 2 ? argv[2] : "", *b = argc > 3 ? argv[3] : "";
    int rc = 2;
    if (strcmp(cmd, "names") == 0) rc = cmd_names(a, b);
    else if (strcmp(cmd, "split") == 0) rc = cmd_split(a);
    else if (strcmp(cmd, "hooked") == 0) rc = cmd_hooked(a);
    else if (strcmp(cmd, "fds") == 0) rc = cmd_fds(a);
    else if (strcmp(cmd, "nested") == 0) rc = cmd_nested();
    else if (strcmp(cmd, "growth") == 0) rc = cmd_growth(a);
    return host_done(cmd, rc);
}
