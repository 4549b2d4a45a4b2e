/* Threads that take turns by a barrier, so that every high-water mark is
 * known exactly.
 *
 *   grebe_pyx_peaks THREADS ROUNDS
 *
 * In each round every thread draws a budget of bytes and a type, fills the
 * budget with blocks of its own library's type (the last one grown to its
 * size by realloc), and meanwhile churns: allocations released again at
 * once, resizes up and down, never above the room its budget still has.
 * So a thread never holds more than its budget, and at the barrier that
 * ends the filling every thread holds all of it: the real peak of the
 * round is the start plus the budgets, per type and for the process.
 * Then every thread releases its blocks (churning again) and the counters
 * are back at the start.  While the threads run, a reader takes listings
 * and checks that no counter passes its mark nor the round's bound.
 *
 * After every phase the main thread checks, while the threads wait:
 * current blocks and bytes of every type and the process's live bytes
 * equal the serial replay, and every high-water mark equals the maximum
 * of the replay's values so far.  Prints "peaks_ok=1" when all held. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <grebe/heap.h>
#include <grebe/registry.h>

enum { kMaxThreads = 32, kTypes = 4, kLib = 1700, kMaxBlocks = 64 };

static const char *type_names[kTypes] = {"PEAK_a", "PEAK_b", "PEAK_c", "PEAK_d"};

static int nthreads;
static uint32_t rounds;
static pthread_barrier_t barrier;
static int failures;
static int stop_reader;

typedef struct {
    uint32_t seed;
    uint32_t budget;
    uint32_t type;
    uint32_t nblocks;
    void *blocks[kMaxBlocks];
    uint32_t sizes[kMaxBlocks];
} Worker;

static Worker workers[kMaxThreads];

static uint32_t next_rand(uint32_t *s) {
    *s ^= *s << 13;
    *s ^= *s >> 17;
    *s ^= *s << 5;
    return *s;
}

static void fail(const char *what, uint32_t round, uint32_t got, uint32_t want) {
    fprintf(stderr, "peaks: round %u: %s %u, want %u\n", round, what, got, want);
    __atomic_add_fetch(&failures, 1, __ATOMIC_RELAXED);
}

static grebe_hdl *own_hdl(void) {
    uint32_t slot = grebe_main_hdl.libid_slot[kLib];
    return slot < GREBE_MAX_HDLS ? grebe_main_hdl.hdl_by_slot[slot] : NULL;
}

/* Transient bytes within `room`: with `blocks_free` a block allocated and
 * released again, or resized up and down first (only after a release of
 * the thread's own, so that no more blocks live than at the peak); else
 * the block `p` grown and shrunk back.  Returns `p` where it is now. */
static void *churn(Worker *w, void *p, uint32_t size, uint32_t room, int blocks_free, int times) {
    for (int i = 0; i < times; ++i) {
        uint32_t r = next_rand(&w->seed);
        uint32_t n = room ? r % (room < 4096 ? room + 1 : 4097) : 0;
        if (blocks_free) {
            void *q = grebe_int_alloc(kLib, w->type, n / 2, 0);
            if (!q) abort();
            if (r & 0x10000) q = grebe_int_realloc(q, n, 0);
            if (!q) abort();
            grebe_int_free(q, 0);
        } else if (p) {
            p = grebe_int_realloc(p, size + n, 0);
            if (!p) abort();
            p = grebe_int_realloc(p, size, 0);
            if (!p) abort();
        }
    }
    return p;
}

static void *run(void *arg) {
    Worker *w = arg;
    for (uint32_t round = 0; round < rounds; ++round) {
        pthread_barrier_wait(&barrier); /* budgets drawn by main */
        uint32_t held = 0;
        w->nblocks = 0;
        while (held < w->budget && w->nblocks < kMaxBlocks) {
            uint32_t left = w->budget - held;
            uint32_t n = w->nblocks == kMaxBlocks - 1 || left <= 8192 ? left : 1 + next_rand(&w->seed) % 8192;
            int last = n == left;
            /* The last block reaches its size by a growing realloc. */
            void *p = grebe_int_alloc(kLib, w->type, last ? n / 3 : n, 0);
            if (!p) abort();
            uint32_t first = last ? n / 3 : n;
            p = churn(w, p, first, left - first, 0, 3);
            if (last) {
                p = grebe_int_realloc(p, n, 0);
                if (!p) abort();
            }
            w->blocks[w->nblocks] = p;
            w->sizes[w->nblocks++] = n;
            held += n;
        }
        pthread_barrier_wait(&barrier); /* main checks the peak */
        pthread_barrier_wait(&barrier);
        uint32_t freed = 0;
        for (uint32_t i = 0; i < w->nblocks; ++i) {
            grebe_int_free(w->blocks[i], 0);
            freed += w->sizes[i];
            churn(w, NULL, 0, freed, 1, 2);
        }
        pthread_barrier_wait(&barrier); /* main checks the way back */
    }
    return NULL;
}

/* Listings while the threads run: no counter passes its mark. */
static void *read_listings(void *arg) {
    (void)arg;
    while (!__atomic_load_n(&stop_reader, __ATOMIC_ACQUIRE)) {
        sm_lock_hdl(&grebe_lock);
        grebe_hdl *h = own_hdl();
        uint32_t total = grebe_get_total_num_bytes(), hwm = grebe_get_hwm_bytes();
        if (total > hwm) fail("listing: live bytes above their mark", 0, total, hwm);
        for (int t = 0; h && t < kTypes; ++t) {
            const grebe_type_entry *e = &h->types[t];
            if (e->cur_allocs > e->max_allocs) fail("listing: blocks above their mark", 0, e->cur_allocs, e->max_allocs);
            if (e->cur_bytes > e->max_bytes) fail("listing: bytes above their mark", 0, e->cur_bytes, e->max_bytes);
        }
        sm_unlock_hdl(&grebe_lock);
    }
    return NULL;
}

typedef struct {
    uint32_t cur_allocs, max_allocs, cur_bytes, max_bytes;
} Replay;

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s THREADS ROUNDS\n", argv[0]);
        return 2;
    }
    nthreads = atoi(argv[1]);
    rounds = (uint32_t)strtoul(argv[2], NULL, 0);
    if (nthreads < 1 || nthreads > kMaxThreads) return 2;
    setvbuf(stdout, NULL, _IONBF, 0);
    setvbuf(stderr, NULL, _IONBF, 0);
    if (!grebe_int_init("Peaks", kLib, type_names, kTypes)) {
        fprintf(stderr, "peaks: registration failed\n");
        return 1;
    }
    pthread_barrier_init(&barrier, NULL, (unsigned)nthreads + 1);
    pthread_t tid[kMaxThreads], reader;
    for (int i = 0; i < nthreads; ++i) {
        workers[i].seed = 0x9E3779B9u * (uint32_t)(i + 1);
        if (pthread_create(&tid[i], NULL, run, &workers[i]) != 0) return 1;
    }
    if (pthread_create(&reader, NULL, read_listings, NULL) != 0) return 1;

    /* The start, with every thread made: nothing else allocates from now on
     * but the threads and the reader's listings, which give back what they
     * take before they return. */
    sm_lock_hdl(&grebe_lock);
    grebe_hdl *h = own_hdl();
    uint32_t base_total = grebe_get_total_num_bytes();
    uint32_t hwm = grebe_get_hwm_bytes();
    Replay rp[kTypes];
    for (int t = 0; t < kTypes; ++t) {
        rp[t].cur_allocs = h->types[t].cur_allocs;
        rp[t].max_allocs = h->types[t].max_allocs;
        rp[t].cur_bytes = h->types[t].cur_bytes;
        rp[t].max_bytes = h->types[t].max_bytes;
    }
    sm_unlock_hdl(&grebe_lock);
    uint32_t draw = 12345;
    for (uint32_t round = 0; round < rounds; ++round) {
        uint32_t add_allocs[kTypes] = {0}, add_bytes[kTypes] = {0}, sum = 0;
        for (int i = 0; i < nthreads; ++i) {
            Worker *w = &workers[i];
            /* Mostly below the earlier peaks, now and then above them. */
            uint32_t r = next_rand(&draw);
            w->budget = 1 + r % ((r & 7) == 0 ? 400000 : 150000);
            w->type = (r >> 20) % kTypes;
            sum += w->budget;
        }
        pthread_barrier_wait(&barrier);
        pthread_barrier_wait(&barrier); /* every thread holds its budget */
        for (int i = 0; i < nthreads; ++i) {
            add_allocs[workers[i].type] += workers[i].nblocks;
            add_bytes[workers[i].type] += workers[i].budget;
        }
        sm_lock_hdl(&grebe_lock);
        /* The reader's listing may hold its buffer: not counted here. */
        uint32_t total = grebe_get_total_num_bytes();
        if (base_total + sum > hwm) hwm = base_total + sum;
        if (total != base_total + sum) fail("live bytes at the peak", round, total, base_total + sum);
        if (grebe_get_hwm_bytes() != hwm) fail("high-water mark", round, grebe_get_hwm_bytes(), hwm);
        for (int t = 0; t < kTypes; ++t) {
            const grebe_type_entry *e = &h->types[t];
            uint32_t ca = rp[t].cur_allocs + add_allocs[t], cb = rp[t].cur_bytes + add_bytes[t];
            if (ca > rp[t].max_allocs) rp[t].max_allocs = ca;
            if (cb > rp[t].max_bytes) rp[t].max_bytes = cb;
            if (e->cur_allocs != ca) fail("blocks at the peak", round, e->cur_allocs, ca);
            if (e->cur_bytes != cb) fail("bytes at the peak", round, e->cur_bytes, cb);
            if (e->max_allocs != rp[t].max_allocs) fail("blocks' mark", round, e->max_allocs, rp[t].max_allocs);
            if (e->max_bytes != rp[t].max_bytes) fail("bytes' mark", round, e->max_bytes, rp[t].max_bytes);
        }
        sm_unlock_hdl(&grebe_lock);
        pthread_barrier_wait(&barrier);
        pthread_barrier_wait(&barrier); /* every block released */
        sm_lock_hdl(&grebe_lock);
        total = grebe_get_total_num_bytes();
        if (total != base_total) fail("live bytes after the round", round, total, base_total);
        if (grebe_get_hwm_bytes() != hwm) fail("high-water mark after the round", round, grebe_get_hwm_bytes(), hwm);
        for (int t = 0; t < kTypes; ++t) {
            const grebe_type_entry *e = &h->types[t];
            if (e->cur_allocs != rp[t].cur_allocs || e->cur_bytes != rp[t].cur_bytes)
                fail("type back at its start (blocks)", round, e->cur_allocs, rp[t].cur_allocs);
            if (e->max_allocs != rp[t].max_allocs || e->max_bytes != rp[t].max_bytes)
                fail("type's marks after the round (bytes)", round, e->max_bytes, rp[t].max_bytes);
        }
        sm_unlock_hdl(&grebe_lock);
    }
    __atomic_store_n(&stop_reader, 1, __ATOMIC_RELEASE);
    pthread_join(reader, NULL);
    for (int i = 0; i < nthreads; ++i) pthread_join(tid[i], NULL);
    printf("peaks_ok=%d\n", failures == 0);
    return failures == 0 ? 0 : 1;
}
