/* Reference heaps for the benchmark, preloaded in place of libgrebe.so:
 * the same block format (a 12-byte header in front, a 4-byte trailer
 * behind, glibc's internal allocator underneath) with three ways of
 * counting, so that the table shows what the format alone costs and what
 * each way of keeping exact counters adds.
 *
 *   PEER_MODE 0  header and trailer, no counters (the floor)
 *   PEER_MODE 1  one process-wide recursive mutex around exact counters
 *                (live blocks and bytes, and their high-water marks)
 *   PEER_MODE 2  the same counters by atomic add and compare-and-swap
 *                maximum, no lock
 *
 * Only for timing: no caller types, no registry, no reports. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#ifndef PEER_MODE
#define PEER_MODE 0
#endif

void *__libc_malloc(size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);

typedef struct {
    uint16_t magic;
    uint16_t pad;
    uint32_t size;
    uint32_t offset;
} hdr_t;

enum { kHdr = sizeof(hdr_t), kOverhead = kHdr + 4, kMagic = 0x4153 };

#if PEER_MODE == 1
static pthread_mutex_t lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
#endif
static uint32_t live_blocks __attribute__((unused)), max_blocks __attribute__((unused));
static uint32_t live_bytes __attribute__((unused)), max_bytes __attribute__((unused));

static inline void raise_max(uint32_t *max, uint32_t v) {
#if PEER_MODE == 2
    uint32_t m = __atomic_load_n(max, __ATOMIC_RELAXED);
    while (m < v && !__atomic_compare_exchange_n(max, &m, v, 1, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
#else
    if (*max < v) *max = v;
#endif
}

static inline void count(int32_t blocks, int32_t bytes) {
#if PEER_MODE == 1
    pthread_mutex_lock(&lock);
    live_blocks += (uint32_t)blocks;
    live_bytes += (uint32_t)bytes;
    raise_max(&max_blocks, live_blocks);
    raise_max(&max_bytes, live_bytes);
    pthread_mutex_unlock(&lock);
#elif PEER_MODE == 2
    uint32_t b = __atomic_add_fetch(&live_blocks, (uint32_t)blocks, __ATOMIC_RELAXED);
    uint32_t n = __atomic_add_fetch(&live_bytes, (uint32_t)bytes, __ATOMIC_RELAXED);
    if (blocks > 0) raise_max(&max_blocks, b);
    if (bytes > 0) raise_max(&max_bytes, n);
#else
    (void)blocks;
    (void)bytes;
#endif
}

static void *make(size_t size, size_t align) {
    size_t total = size + kOverhead + (align ? 2 * align : 0);
    if (total < size) return NULL;
    char *raw = __libc_malloc(total);
    if (!raw) return NULL;
    char *user = align ? (char *)(((uintptr_t)raw + kHdr + align) & ~(uintptr_t)(align - 1)) : raw + kHdr;
    hdr_t *h = (hdr_t *)(user - kHdr);
    h->magic = kMagic;
    h->size = (uint32_t)size;
    h->offset = (uint32_t)((char *)h - raw);
    memcpy(user + size, "EFAC", 4);
    count(1, (int32_t)size);
    return user;
}

void *malloc(size_t n) { return make(n, 0); }
void *calloc(size_t a, size_t b) {
    size_t n;
    if (__builtin_mul_overflow(a, b, &n)) return NULL;
    void *p = make(n, 0);
    if (p) memset(p, 0, n);
    return p;
}
void free(void *p) {
    if (!p) return;
    hdr_t *h = (hdr_t *)((char *)p - kHdr);
    count(-1, -(int32_t)h->size);
    h->magic = 0;
    __libc_free((char *)h - h->offset);
}
void *realloc(void *p, size_t n) {
    if (!p) return make(n, 0);
    hdr_t *h = (hdr_t *)((char *)p - kHdr);
    uint32_t old = h->size, off = h->offset;
    char *raw = __libc_realloc((char *)h - off, n + kOverhead + off);
    if (!raw) return NULL;
    h = (hdr_t *)(raw + off);
    h->size = (uint32_t)n;
    memcpy((char *)h + kHdr + n, "EFAC", 4);
    count(0, (int32_t)n - (int32_t)old);
    return (char *)h + kHdr;
}
void *memalign(size_t a, size_t n) { return make(n, a > 8 ? a : 0); }
void *aligned_alloc(size_t a, size_t n) { return memalign(a, n); }
void *valloc(size_t n) { return memalign((size_t)getpagesize(), n); }
void *pvalloc(size_t n) {
    size_t pg = (size_t)getpagesize();
    return memalign(pg, (n + pg - 1) & ~(pg - 1));
}
int posix_memalign(void **out, size_t a, size_t n) {
    if (a < sizeof(void *) || (a & (a - 1))) return EINVAL;
    void *p = memalign(a, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
size_t malloc_usable_size(void *p) { return p ? ((hdr_t *)((char *)p - kHdr))->size : 0; }
