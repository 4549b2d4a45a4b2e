/* The starting thread's single-threaded accounting beside other threads,
 * shut at a random moment by the first other thread that uses the heap.
 *
 *   grebe_pyx_lean_race TRIALS
 *
 * Every trial runs in a child forked from this process, which never makes
 * a thread: each child starts with the starting thread alone.  The child
 * makes one other thread that waits for a random number of the starting
 * thread's operations and then makes its first heap call of one kind
 * (malloc, calloc, realloc, aligned allocations, a free of the starting
 * thread's block, a listing, a fork, a fork without the fork handlers
 * (_Fork), or its heap calls while the starting thread ends by
 * pthread_exit; from a library of its own, so that its blocks are of
 * another memory type), and goes on with a few more
 * while the starting thread goes on with its own loop: blocks of one size
 * allocated (by malloc, calloc, realloc) up to a fixed count and released
 * again.  Afterwards every counter of the starting thread's type and the
 * process's live bytes are back where they started, less what the other
 * thread released; the marks of the starting thread's type equal the
 * serial replay's (its start plus its fixed count of blocks) wherever the
 * other thread did not touch the type; and a forked child's copy is
 * consistent (as many bytes as blocks of the one size).  Prints
 * "lean_race_ok=1" when every trial held. */
#define _GNU_SOURCE
#include <malloc.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grebe/heap.h>
#include <grebe/registry.h>
#include <grebe/types.h>

/* The other thread's heap calls (lean_race_lib.c). */
void *race_alloc(int kind, size_t n);
void *race_realloc(void *p, size_t n);
void race_free(void *p);

enum { kLib = 1701, kSize = 40, kBlocks = 48, kLoops = 400 };
enum {
    kOpMalloc,
    kOpCalloc,
    kOpMemalign,
    kOpPosixMemalign,
    kOpAlignedAlloc,
    kOpFreeOwners,
    kOpReallocOwners,
    kOpListing,
    kOpFork,
    kOpOwnerExits,
    kOpUnhandledFork,
    kOpCount
};

static const char *type_names[1] = {"RACE"};

typedef struct {
    uint32_t cur_allocs, max_allocs, cur_bytes, max_bytes, total, hwm, sum;
} Counts;

#ifdef LEAN_RACE_NO_WIPEONFORK
#include <errno.h>
#include <sys/mman.h>
#include <sys/syscall.h>
/* A kernel that keeps every page in a child (older than 4.14, or one
 * that refuses the advice): the library then tells a child by its
 * process id alone. */
int madvise(void *addr, size_t len, int advice) {
    if (advice == MADV_WIPEONFORK) {
        errno = EINVAL;
        return -1;
    }
    return (int)syscall(SYS_madvise, addr, len, advice);
}
#endif

static uint32_t next_rand(uint32_t *s) {
    *s ^= *s << 13;
    *s ^= *s >> 17;
    *s ^= *s << 5;
    return *s;
}

static volatile uint32_t owner_ops;
static volatile int go;

typedef struct {
    int op;
    uint32_t after;
    void *handed;
    uint32_t slot, type;
    Counts base;
    int fork_bad;
    pthread_t owner;
} Other;

static int check(Other *o);

static Counts read_counts(uint32_t slot, uint32_t type) {
    Counts c;
    sm_lock_hdl(&grebe_lock);
    const grebe_type_entry *e = &grebe_main_hdl.hdl_by_slot[slot]->types[type];
    c.cur_allocs = e->cur_allocs;
    c.max_allocs = e->max_allocs;
    c.cur_bytes = e->cur_bytes;
    c.max_bytes = e->max_bytes;
    c.total = grebe_get_total_num_bytes();
    c.hwm = grebe_get_hwm_bytes();
    /* The live bytes are the sum of every type's. */
    c.sum = 0;
    for (uint32_t s = 0; s < GREBE_MAX_HDLS; ++s) {
        const grebe_hdl *h = grebe_main_hdl.hdl_by_slot[s];
        if (!h) continue;
        uint32_t n = h->ntypes < h->max_types ? h->ntypes : h->max_types;
        for (uint32_t t = 0; t < n && t < GREBE_MAX_TYPES; ++t) c.sum += h->types[t].cur_bytes;
    }
    sm_unlock_hdl(&grebe_lock);
    return c;
}

static void *other(void *arg) {
    Other *o = arg;
    while (!go) {
    }
    while (owner_ops < o->after) {
    }
    void *p = NULL;
    for (int i = 0; i < 20; ++i) {
        switch (o->op) {
        case kOpFreeOwners:
            if (i == 0) race_free(o->handed);
            break;
        case kOpReallocOwners:
            if (i == 0) {
                o->handed = race_realloc(o->handed, 3 * kSize);
                race_free(o->handed);
            }
            break;
        case kOpListing:
            if (!grebe_get_total_num_bytes()) abort();
            break;
        case kOpFork:
            if (i == 0) {
                pid_t pid = fork();
                if (pid == 0) {
                    /* The starting thread is not here: its type must hold
                     * whole blocks of the one size (one of them perhaps
                     * still at the half size it has before its realloc),
                     * and the live bytes the sum of every type's. */
                    Counts c = read_counts(o->slot, o->type);
                    uint32_t whole = (c.cur_allocs - o->base.cur_allocs) * kSize;
                    uint32_t got = c.cur_bytes - o->base.cur_bytes;
                    int bad = (got != whole && got != whole - kSize / 2) || c.total != c.sum;
                    if (bad)
                        fprintf(stderr, "lean_race: forked copy: %u blocks, %u bytes, %u live, %u in types (start %u %u)\n",
                                c.cur_allocs, c.cur_bytes, c.total, c.sum, o->base.cur_allocs, o->base.cur_bytes);
                    _exit(bad ? 1 : 0);
                }
                int st = 0;
                if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
                    o->fork_bad = 1;
            }
            break;
        case kOpUnhandledFork:
            /* A child made without fork handlers, perhaps while the
             * starting thread was inside an update that it will never
             * finish there: first while its lean accounting is open, then
             * once it keeps deltas.  The child's heap calls and listings
             * must go on (its counters may show the update half made). */
            if (i == 0 || i == 10) {
                pid_t pid = _Fork();
                if (pid == 0) {
                    if (!grebe_get_total_num_bytes()) _exit(1);
                    void *q = race_alloc(0, 64);
                    if (!q) _exit(1);
                    race_free(q);
                    _exit(0);
                }
                int st = 0;
                if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
                    o->fork_bad = 1;
                break;
            }
            /* fall through */
        default:
            p = race_alloc(o->op, 24 + (uint32_t)i * 8);
            if (!p) abort();
            p = race_realloc(p, 200);
            race_free(p);
        }
    }
    if (o->op == kOpOwnerExits) {
        /* The starting thread ends by pthread_exit; this one checks. */
        pthread_join(o->owner, NULL);
        free(o->handed);
        _exit(check(o));
    }
    return NULL;
}

/* One trial, in a child with this thread alone; 0 when it held. */
static int trial(int op, uint32_t seed) {
    void *warm[kBlocks];
    /* The call sites' answers remembered, so that the lean path takes them. */
    for (int r = 0; r < 4; ++r) {
        for (int i = 0; i < kBlocks; ++i) warm[i] = malloc(kSize);
        for (int i = 0; i < kBlocks; ++i) free(warm[i]);
    }
    void *handed = malloc(kSize);
    grebe_blk_hdr *hdr;
    memcpy(&hdr, &handed, sizeof hdr);
    --hdr;
    static Other o;
    o = (Other){.op = op, .handed = handed, .slot = hdr->slot_type & 63u, .type = hdr->slot_type >> 6u,
                .owner = pthread_self()};
    o.after = next_rand(&seed) % (kLoops * kBlocks);
    o.base = read_counts(o.slot, o.type);
    pthread_t tid;
    if (pthread_create(&tid, NULL, other, &o) != 0) return 1;
    go = 1;
    void *b[kBlocks];
    for (uint32_t loop = 0; loop < kLoops; ++loop) {
        for (int i = 0; i < kBlocks; ++i) {
            uint32_t r = next_rand(&seed);
            if (r % 5 == 0) {
                b[i] = calloc(1, kSize);
            } else if (r % 5 == 1) {
                b[i] = malloc(kSize / 2);
                if (b[i]) b[i] = realloc(b[i], kSize);
            } else {
                b[i] = malloc(kSize);
            }
            if (!b[i]) abort();
            owner_ops = owner_ops + 1;
        }
        for (int i = 0; i < kBlocks; ++i) {
            free(b[i]);
            owner_ops = owner_ops + 1;
        }
    }
    if (op == kOpOwnerExits) pthread_exit(NULL);
    pthread_join(tid, NULL);
    int handed_gone = op == kOpFreeOwners || op == kOpReallocOwners;
    if (!handed_gone) free(handed);
    return check(&o);
}

/* The counters after the trial against its serial replay; 0 when they
 * agree. */
static int check(Other *po) {
    Other o = *po;
    int op = o.op;
    Counts c = read_counts(o.slot, o.type);
    /* The serial replay: the base counts hold the handed block. */
    uint32_t want_allocs = o.base.cur_allocs - 1, want_bytes = o.base.cur_bytes - kSize;
    uint32_t peak_allocs = o.base.cur_allocs + kBlocks, peak_bytes = o.base.cur_bytes + kBlocks * kSize;
    uint32_t want_max_allocs = o.base.max_allocs > peak_allocs ? o.base.max_allocs : peak_allocs;
    uint32_t want_max_bytes = o.base.max_bytes > peak_bytes ? o.base.max_bytes : peak_bytes;
    int bad = 0;
    if (c.cur_allocs != want_allocs || c.cur_bytes != want_bytes || c.total != c.sum || o.base.total != o.base.sum) {
        fprintf(stderr, "lean_race: op %d after %u: %u blocks, %u bytes, %u live, %u in types; want %u, %u (start %u %u)\n",
                op, o.after, c.cur_allocs, c.cur_bytes, c.total, c.sum, want_allocs, want_bytes, o.base.total,
                o.base.sum);
        bad = 1;
    }
    /* The realloc of the handed block may raise the type's byte mark by
     * what it added, whenever it came. */
    uint32_t slack = op == kOpReallocOwners ? 2 * kSize : 0;
    if (c.max_allocs != want_max_allocs || c.max_bytes < want_max_bytes || c.max_bytes > want_max_bytes + slack) {
        fprintf(stderr, "lean_race: op %d after %u: marks %u blocks, %u bytes; want %u, %u (+%u)\n", op, o.after,
                c.max_allocs, c.max_bytes, want_max_allocs, want_max_bytes, slack);
        bad = 1;
    }
    /* The process's mark: at least the replay's peak, at most that plus
     * what the other thread can hold at once. */
    uint32_t low = o.base.total + kBlocks * kSize;
    if (o.base.hwm > low) low = o.base.hwm;
    if (c.hwm < low || c.hwm > low + 8192) {
        fprintf(stderr, "lean_race: op %d after %u: process mark %u, want %u..%u\n", op, o.after, c.hwm, low,
                low + 8192);
        bad = 1;
    }
    if (o.fork_bad) {
        fprintf(stderr, "lean_race: op %d after %u: the forked copy was torn\n", op, o.after);
        bad = 1;
    }
    return bad;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s TRIALS\n", argv[0]);
        return 2;
    }
    int trials = atoi(argv[1]);
    setvbuf(stdout, NULL, _IONBF, 0);
    setvbuf(stderr, NULL, _IONBF, 0);
    /* A registration: the memory map is scanned and the lean path opens. */
    if (!grebe_int_init("LeanRace", kLib, type_names, 1)) {
        fprintf(stderr, "lean_race: registration failed\n");
        return 1;
    }
    int failures = 0;
    uint32_t seed = 0x2545F491u ^ (uint32_t)getpid();
    for (int t = 0; t < trials; ++t) {
        int op = t % kOpCount;
        uint32_t s = next_rand(&seed) | 1u;
        pid_t pid = fork();
        if (pid < 0) return 1;
        if (pid == 0) _exit(trial(op, s));
        int st = 0;
        if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            if (!WIFEXITED(st)) fprintf(stderr, "lean_race: trial %d (op %d) ended by status 0x%x\n", t, op, st);
            ++failures;
        }
    }
    printf("lean_race: %d of %d trials failed\n", failures, trials);
    printf("lean_race_ok=%d\n", failures == 0);
    return failures == 0 ? 0 : 1;
}
