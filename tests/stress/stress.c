/* Threaded stress of the tracked heap.
 *
 *   grebe_pyx_stress ROUNDS FORKS DL_PATH [THREADS]
 *
 * Eight threads (or THREADS, at most 16) each run ROUNDS random operations over their own slots of
 * blocks: every heap function of the process heap (malloc, calloc, realloc
 * growing and shrinking, valloc, pvalloc, memalign, __libc_memalign,
 * posix_memalign, free, and the explicit grebe_int_alloc,
 * grebe_int_realloc, grebe_int_free) and of the shared-memory heap
 * (sm_malloc, sm_realloc, sm_free, grebe_int_alloc on heap 1), blocks
 * handed between threads and released by another one, a library loaded
 * with dlopen that allocates and is closed again while its blocks live on,
 * and FORKS forks whose children allocate and check the counters; and
 * meanwhile a reader takes listings, each of which must be consistent (every
 * handle's block count and the process total the sums of its types, no
 * counter above its mark).
 *
 * Every block's memory type is known when it is made.  At the end the
 * counters of every type the program allocates from, on both heaps, must
 * equal what was there before the threads started plus what the surviving
 * blocks need, exactly; the records of the system's own trees must be
 * exactly what the built-in handle counts; and every handle's block count
 * and the process total must be the sums of its types.  Prints
 * "stress_ok=1" and ends with 0 when all of that holds, and names every
 * difference otherwise.  SHHEAP_DIR must name a directory for the
 * shared-memory heap's segment. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <glib.h>
#include <malloc.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grebe/attrib.h>
#include <grebe/heap.h>
#include <grebe/registry.h>
#include <grebe/shm.h>
#include <shheap.h>

void *__libc_memalign(size_t alignment, size_t size);

#define CHECK(c)                                                                  \
    do {                                                                          \
        if (!(c)) {                                                               \
            fprintf(stderr, "stress: %s:%d: %s\n", __FILE__, __LINE__, #c);      \
            __atomic_add_fetch(&failures, 1, __ATOMIC_RELAXED);                   \
        }                                                                         \
    } while (0)

enum { kThreads = 16, kSlots = 48, kExchange = 16, kMaxSize = 3000 };
static int nthreads = 8;
static int stop_reader;
static uint32_t listings_taken;
enum { kHeapShm = 1, kLibProc = 1500, kLibShm = 1501, kProcTypes = 3, kShmTypes = 2 };

static int failures;

/* Where a block is accounted: side (0 process heap, 1 shared memory), the
 * library identifier of its handle and its type there. */
typedef struct {
    uint8_t side;
    uint16_t libid;
    uint16_t type;
} Key;

/* How a block is resized and released. */
enum Via { kViaStd, kViaInt, kViaShm, kViaShmInt };

typedef struct {
    unsigned char *p;
    uint32_t size;
    uint8_t via;
    uint8_t tag;
    Key key;
} Block;

/* The memory types of the callers, found once the maps are scanned. */
static Key key_main, key_grebe, key_shm_main, key_dl;
static int dl_type = -1;
static const char *dl_path;

static Block exchange[kExchange];
static pthread_mutex_t exchange_mu = PTHREAD_MUTEX_INITIALIZER;

static uint32_t addr(const void *p) { return (uint32_t)(uintptr_t)p; }

static uint32_t next(uint32_t *s) {
    uint32_t x = *s;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return *s = x;
}

static void stamp(Block *b) {
    if (b->size) {
        b->p[0] = b->tag;
        b->p[b->size - 1] = b->tag;
    }
}

static void check_stamp(const Block *b, uint32_t upto) {
    if (upto) CHECK(b->p[0] == b->tag);
    if (upto == b->size && upto) CHECK(b->p[upto - 1] == b->tag);
    CHECK(((const grebe_blk_hdr *)b->p - 1)->size == b->size);
}

static Key key(uint8_t side, uint16_t libid, uint16_t type) {
    Key k = {side, libid, type};
    return k;
}

/* A new block made by operation `op`; false when the call gave nothing. */
static int make(Block *b, uint32_t op, uint32_t *s) {
    uint32_t size = next(s) % kMaxSize;
    b->size = size;
    b->tag = (unsigned char)(next(s) | 1);
    b->via = kViaStd;
    b->key = key_main;
    void *p = NULL;
    switch (op % 13) {
    case 0: case 1: case 2: p = malloc(size); break;
    case 3:
        p = calloc(size / 4 + 1, 4);
        b->size = size = (size / 4 + 1) * 4;
        if (p) for (uint32_t i = 0; i < size; ++i) CHECK(((unsigned char *)p)[i] == 0);
        break;
    case 4: p = realloc(NULL, size); break;
    case 5:
        p = valloc(size);
        CHECK(((uintptr_t)p & 4095) == 0);
        break;
    case 6:
        p = pvalloc(size);
        b->size = size = (size + 4095) & ~4095u;
        CHECK(((uintptr_t)p & 4095) == 0);
        break;
    case 7:
        p = memalign(64, size);
        CHECK(((uintptr_t)p & 63) == 0);
        break;
    case 8:
        p = __libc_memalign(32, size);
        CHECK(((uintptr_t)p & 31) == 0);
        break;
    case 9:
        /* Accounted to the call site inside the library, as the exported
         * __libc_memalign is called from there. */
        CHECK(posix_memalign(&p, 16, size) == 0);
        b->key = key_grebe;
        break;
    case 10: {
        uint32_t t = next(s) % kProcTypes;
        p = grebe_int_alloc(kLibProc, t, size, 0);
        b->via = kViaInt;
        b->key = key(0, kLibProc, (uint16_t)t);
        break;
    }
    case 11:
        p = sm_malloc(size, kHeapShm);
        b->via = kViaShm;
        b->key = key_shm_main;
        break;
    case 12: {
        uint32_t t = next(s) % kShmTypes;
        p = grebe_int_alloc(kLibShm, t, size, kHeapShm);
        b->via = kViaShmInt;
        b->key = key(1, kLibShm, (uint16_t)t);
        break;
    }
    }
    b->p = p;
    if (!p) return 0;
    CHECK(malloc_usable_size(p) == b->size || b->key.side == 1);
    stamp(b);
    return 1;
}

static void resize(Block *b, uint32_t *s) {
    /* Half grow, half shrink (0 included). */
    uint32_t size = (next(s) & 1) ? b->size + next(s) % 2000 : (b->size ? next(s) % b->size : 0);
    uint32_t keep = size < b->size ? size : b->size;
    check_stamp(b, keep);
    void *q = NULL;
    switch (b->via) {
    case kViaStd: q = (next(s) & 1) ? realloc(b->p, size) : grebe_int_realloc(b->p, size, 0); break;
    case kViaInt: q = grebe_int_realloc(b->p, size, 0); break;
    case kViaShm: q = sm_realloc(b->p, size, kHeapShm); break;
    case kViaShmInt: q = (next(s) & 1) ? sm_realloc(b->p, size, kHeapShm) : grebe_int_realloc(b->p, size, kHeapShm); break;
    }
    if (!q) {
        /* Only the shared-memory heap may run out; the block is unchanged. */
        CHECK(b->key.side == 1);
        check_stamp(b, b->size);
        return;
    }
    b->p = q;
    if (keep) CHECK(b->p[0] == b->tag);
    b->size = size;
    stamp(b);
}

static void release(Block *b) {
    check_stamp(b, b->size);
    switch (b->via) {
    case kViaStd: free(b->p); break;
    case kViaInt: grebe_int_free(b->p, 0); break;
    case kViaShm: sm_free(b->p, kHeapShm); break;
    case kViaShmInt: grebe_int_free(b->p, kHeapShm); break;
    }
    b->p = NULL;
}

/* Loads the library, makes blocks through its code into free slots and
 * unloads it again: the blocks stay, accounted to its type. */
static void dl_round(Block *slots, uint32_t *s) {
    void *lib = dlopen(dl_path, RTLD_NOW);
    CHECK(lib != NULL);
    if (!lib) return;
    void *(*dl_alloc)(size_t) = (void *(*)(size_t))dlsym(lib, "stress_dl_alloc");
    void *(*dl_realloc)(void *, size_t) = (void *(*)(void *, size_t))dlsym(lib, "stress_dl_realloc");
    CHECK(dl_alloc && dl_realloc);
    if (dl_alloc && dl_realloc) {
        for (int n = 0; n < 3; ++n) {
            Block *b = &slots[next(s) % kSlots];
            if (b->p) release(b);
            b->size = next(s) % kMaxSize;
            b->tag = (unsigned char)(next(s) | 1);
            b->via = kViaStd;
            b->p = dl_alloc(b->size);
            CHECK(b->p != NULL);
            if (!b->p) continue;
            /* The library's type, the same in every loading. */
            int t = grebe_get_type_for_lib_ip(addr((const void *)dl_alloc), 0);
            CHECK(t >= 0);
            int expected = -1;
            if (!__atomic_compare_exchange_n(&dl_type, &expected, t, 0, __ATOMIC_ACQ_REL,
                                             __ATOMIC_ACQUIRE))
                CHECK(expected == t);
            b->key = key(0, 0, (uint16_t)t);
            stamp(b);
            if (next(s) & 1) {
                uint32_t size = next(s) % kMaxSize;
                uint32_t keep = size < b->size ? size : b->size;
                unsigned char *q = dl_realloc(b->p, size);
                CHECK(q != NULL);
                if (q) {
                    b->p = q;
                    if (keep) CHECK(b->p[0] == b->tag);
                    b->size = size;
                    stamp(b);
                }
            }
        }
    }
    CHECK(dlclose(lib) == 0);
}

/* Every handle's block count and the process total are the sums of the
 * types; checked under the lock. */
static int sums_consistent(void) {
    int ok = 1;
    sm_lock_hdl(&grebe_lock);
    for (int side = 0; side < 2; ++side) {
        const grebe_registry *r = side ? &grebe_sm_main_hdl : &grebe_main_hdl;
        uint32_t total = 0;
        for (uint32_t slot = 0; slot < GREBE_MAX_HDLS; ++slot) {
            const grebe_hdl *h = r->hdl_by_slot[slot];
            if (!h) continue;
            uint32_t blocks = 0;
            uint32_t n = h->ntypes < h->max_types ? h->ntypes : h->max_types;
            if (side) n = h->ntypes < GREBE_MAX_TYPES ? h->ntypes : GREBE_MAX_TYPES;
            for (uint32_t t = 0; t < n; ++t) {
                blocks += h->types[t].cur_allocs;
                total += h->types[t].cur_bytes;
                if (h->types[t].cur_allocs > h->types[t].max_allocs ||
                    h->types[t].cur_bytes > h->types[t].max_bytes)
                    ok = 0;
            }
            if (blocks != h->nallocs) ok = 0;
        }
        if (!side && (total != grebe_get_total_num_bytes() || total > grebe_get_hwm_bytes())) ok = 0;
    }
    sm_unlock_hdl(&grebe_lock);
    return ok;
}

static void fork_round(void) {
    pid_t pid = fork();
    if (pid == 0) {
        /* The child's only thread: the heap works, the sums hold. */
        int ok = sums_consistent();
        void *a = malloc(100);
        a = realloc(a, 5000);
        void *b = sm_malloc(64, kHeapShm);
        void *c = grebe_int_alloc(kLibProc, 1, 10, 0);
        ok = ok && a && c && sums_consistent();
        free(a);
        sm_free(b, kHeapShm);
        grebe_int_free(c, 0);
        _exit(ok && sums_consistent() ? 0 : 1);
    }
    CHECK(pid > 0);
    int status = 0;
    CHECK(waitpid(pid, &status, 0) == pid);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

typedef struct {
    uint32_t seed;
    uint32_t rounds;
    uint32_t forks;
    Block slots[kSlots];
} Worker;

/* Listings while the threads run. */
static void *read_listings(void *arg) {
    (void)arg;
    uint32_t taken = 0;
    while (!__atomic_load_n(&stop_reader, __ATOMIC_ACQUIRE)) {
        if (!sums_consistent()) {
            fprintf(stderr, "stress: listing %u while the threads run is not consistent\n", taken);
            __atomic_add_fetch(&failures, 1, __ATOMIC_RELAXED);
        }
        ++taken;
        usleep(200);
    }
    listings_taken = taken;
    return NULL;
}

static void *run(void *arg) {
    Worker *w = arg;
    uint32_t s = w->seed;
    uint32_t fork_every = w->forks ? w->rounds / (w->forks + 1) + 1 : 0;
    for (uint32_t i = 0; i < w->rounds; ++i) {
        Block *b = &w->slots[next(&s) % kSlots];
        uint32_t op = next(&s);
        if (fork_every && i % fork_every == fork_every - 1) {
            fork_round();
        } else if (op % 1500 == 0) {
            dl_round(w->slots, &s);
        } else if (op % 23 == 0) {
            /* Hand the block to whichever thread takes this entry next. */
            pthread_mutex_lock(&exchange_mu);
            Block *x = &exchange[op / 23 % kExchange];
            Block t = *x;
            *x = *b;
            *b = t;
            pthread_mutex_unlock(&exchange_mu);
        } else if (!b->p) {
            make(b, next(&s), &s);
        } else if (op & 1) {
            resize(b, &s);
        } else {
            release(b);
        }
    }
    return NULL;
}

/* ---- the counters at the end -------------------------------------------------- */

/* One counter of interest: where, what was there before, what the blocks
 * add. */
typedef struct {
    Key key;
    uint32_t base_allocs, base_bytes;
    uint32_t want_allocs, want_bytes;
} Expect;

enum { kMaxExpect = 16 };
static Expect expects[kMaxExpect];
static int nexpect;

static grebe_type_entry *entry_of(Key k) {
    const grebe_registry *r = k.side ? &grebe_sm_main_hdl : &grebe_main_hdl;
    uint32_t slot = r->libid_slot[k.libid];
    if (slot >= GREBE_MAX_HDLS || !r->hdl_by_slot[slot]) return NULL;
    return &r->hdl_by_slot[slot]->types[k.type];
}

static int same(Key a, Key b) { return a.side == b.side && a.libid == b.libid && a.type == b.type; }

static void expect_key(Key k) {
    for (int i = 0; i < nexpect; ++i)
        if (same(expects[i].key, k)) return;
    if (nexpect == kMaxExpect) return;
    grebe_type_entry *e = entry_of(k);
    Expect *x = &expects[nexpect++];
    x->key = k;
    x->base_allocs = e ? e->cur_allocs : 0;
    x->base_bytes = e ? e->cur_bytes : 0;
}

static void count_block(const Block *b) {
    if (!b->p) return;
    for (int i = 0; i < nexpect; ++i)
        if (same(expects[i].key, b->key)) {
            expects[i].want_allocs++;
            expects[i].want_bytes += b->size;
            return;
        }
    fprintf(stderr, "stress: block of an unexpected type side %u libid %u type %u\n", b->key.side,
            b->key.libid, b->key.type);
    failures++;
}

/* The system's own records: one type-3 block per record of each tree, one
 * type-4 block per record's name. */
typedef struct {
    uint32_t records, name_bytes;
} Records;

static gboolean count_record(gpointer k, gpointer value, gpointer data) {
    (void)k;
    const grebe_info *r = value;
    Records *c = data;
    c->records++;
    c->name_bytes += (uint32_t)strlen(r->name) + 1;
    return FALSE;
}

static void own_records(Records *c) {
    memset(c, 0, sizeof *c);
    GTree *trees[] = {grebe_libname_lookup_tree, grebe_addr_lookup_tree, grebe_sm_libname_lookup_tree,
                      grebe_sm_addr_lookup_tree};
    for (unsigned i = 0; i < sizeof trees / sizeof trees[0]; ++i)
        if (trees[i]) g_tree_foreach(trees[i], count_record, c);
}

static void check_own_records(void) {
    Records c;
    own_records(&c);
    grebe_type_entry *info = entry_of(key(0, GREBE_LIBID_GREBE, GR_MEM_GREBE_INFO));
    grebe_type_entry *names = entry_of(key(0, GREBE_LIBID_GREBE, GR_MEM_GREBE_LIB_NAME));
    CHECK(info && names);
    if (!info || !names) return;
    if (info->cur_allocs != c.records || info->cur_bytes != c.records * sizeof(grebe_info) ||
        names->cur_allocs != c.records || names->cur_bytes != c.name_bytes) {
        fprintf(stderr, "stress: own records %u (%u name bytes), counted %u/%u and %u/%u\n", c.records,
                c.name_bytes, info->cur_allocs, info->cur_bytes, names->cur_allocs, names->cur_bytes);
        failures++;
    }
}

static const char *types_p[] = {"STRESS_a", "STRESS_b", "STRESS_c"};
static const char *types_s[] = {"STRESS_SM_a", "STRESS_SM_b"};

static void *sample_alloc(size_t n) { return malloc(n); }

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s ROUNDS FORKS DL_PATH [THREADS]\n", argv[0]);
        return 2;
    }
    uint32_t rounds = (uint32_t)strtoul(argv[1], NULL, 0);
    uint32_t forks = (uint32_t)strtoul(argv[2], NULL, 0);
    dl_path = argv[3];
    if (argc > 4) nthreads = atoi(argv[4]);
    if (nthreads < 1 || nthreads > kThreads) return 2;
    setvbuf(stdout, NULL, _IONBF, 0);
    setvbuf(stderr, NULL, _IONBF, 0);

    if (shheap_attach(kHeapShm) != 0) {
        fprintf(stderr, "stress: no shared-memory heap\n");
        return 1;
    }
    if (!grebe_int_init("Stress", kLibProc, types_p, kProcTypes) ||
        !grebe_sm_int_init("Stress shm", kLibShm, types_s, kShmTypes)) {
        fprintf(stderr, "stress: registration failed\n");
        return 1;
    }
    /* Both sides' maps scanned, the shared-memory heap attached. */
    free(sample_alloc(1));
    sm_free(sm_malloc(1, kHeapShm), kHeapShm);
    if (!lib_all_libs_loaded || !lib_sm_all_libs_loaded || !real_sm_malloc_fn) {
        fprintf(stderr, "stress: not set up (loaded %u/%u, shm heap %d)\n", lib_all_libs_loaded,
                lib_sm_all_libs_loaded, real_sm_malloc_fn != NULL);
        return 1;
    }
    int tm = grebe_get_type_for_lib_ip(addr((const void *)sample_alloc), 0);
    int tg = grebe_get_type_for_lib_ip(addr(dlsym(RTLD_DEFAULT, "posix_memalign")), 0);
    int ts = grebe_get_type_for_lib_ip(addr((const void *)sample_alloc), 1);
    if (tm < 0 || tg < 0 || ts < 0) {
        fprintf(stderr, "stress: no caller types (%d %d %d)\n", tm, tg, ts);
        return 1;
    }
    key_main = key(0, 0, (uint16_t)tm);
    key_grebe = key(0, 0, (uint16_t)tg);
    key_shm_main = key(1, 0, (uint16_t)ts);

    /* The library once, to learn its type before the counts are taken;
     * its blocks of this round are released again. */
    {
        Block probe[kSlots];
        memset(probe, 0, sizeof probe);
        uint32_t s = 99;
        dl_round(probe, &s);
        for (int i = 0; i < kSlots; ++i)
            if (probe[i].p) release(&probe[i]);
        if (dl_type < 0) return 1;
        key_dl = key(0, 0, (uint16_t)dl_type);
    }

    sm_lock_hdl(&grebe_lock);
    expect_key(key_main);
    expect_key(key_grebe);
    expect_key(key_shm_main);
    expect_key(key_dl);
    for (uint16_t t = 0; t < kProcTypes; ++t) expect_key(key(0, kLibProc, t));
    for (uint16_t t = 0; t < kShmTypes; ++t) expect_key(key(1, kLibShm, t));
    sm_unlock_hdl(&grebe_lock);

    static Worker workers[kThreads];
    pthread_t tid[kThreads];
    pthread_t reader;
    if (pthread_create(&reader, NULL, read_listings, NULL) != 0) return 1;
    for (int i = 0; i < nthreads; ++i) {
        workers[i].seed = 2463534242u + 7919u * (uint32_t)i;
        workers[i].rounds = rounds;
        workers[i].forks = i == 0 ? forks : 0;
        if (pthread_create(&tid[i], NULL, run, &workers[i]) != 0) return 1;
    }
    for (int i = 0; i < nthreads; ++i) pthread_join(tid[i], NULL);
    __atomic_store_n(&stop_reader, 1, __ATOMIC_RELEASE);
    pthread_join(reader, NULL);
    printf("listings while the threads ran: %u\n", listings_taken);

    sm_lock_hdl(&grebe_lock);
    for (int i = 0; i < nthreads; ++i)
        for (int k = 0; k < kSlots; ++k) count_block(&workers[i].slots[k]);
    for (int k = 0; k < kExchange; ++k) count_block(&exchange[k]);
    for (int i = 0; i < nexpect; ++i) {
        Expect *x = &expects[i];
        grebe_type_entry *e = entry_of(x->key);
        uint32_t allocs = e ? e->cur_allocs : 0, bytes = e ? e->cur_bytes : 0;
        uint32_t want_allocs = x->base_allocs + x->want_allocs, want_bytes = x->base_bytes + x->want_bytes;
        printf("type side=%u libid=%u type=%u blocks=%u bytes=%u want=%u/%u\n", x->key.side, x->key.libid,
               x->key.type, allocs, bytes, want_allocs, want_bytes);
        if (allocs != want_allocs || bytes != want_bytes) failures++;
    }
    check_own_records();
    sm_unlock_hdl(&grebe_lock);
    CHECK(sums_consistent());

    /* Everything released: back to where it started. */
    for (int i = 0; i < nthreads; ++i)
        for (int k = 0; k < kSlots; ++k)
            if (workers[i].slots[k].p) release(&workers[i].slots[k]);
    for (int k = 0; k < kExchange; ++k)
        if (exchange[k].p) release(&exchange[k]);
    sm_lock_hdl(&grebe_lock);
    for (int i = 0; i < nexpect; ++i) {
        grebe_type_entry *e = entry_of(expects[i].key);
        if (!e || e->cur_allocs != expects[i].base_allocs || e->cur_bytes != expects[i].base_bytes) {
            fprintf(stderr, "stress: type side %u libid %u type %u not back at its start\n",
                    expects[i].key.side, expects[i].key.libid, expects[i].key.type);
            failures++;
        }
    }
    sm_unlock_hdl(&grebe_lock);
    CHECK(sums_consistent());

    printf("stress_ok=%d\n", failures == 0);
    return failures == 0 ? 0 : 1;
}
