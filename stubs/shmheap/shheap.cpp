// A small shared-memory heap: one file per heap number, mapped shared at a
// fixed address, holding a robust process-shared mutex and a list of blocks
// laid end to end.  See include/shheap.h for the heap-argument convention.
//
// Block list.  The arena is tiled by blocks; each starts with an 8-byte
// header whose first word is the block's total size (a multiple of 8, at
// least 16) with bit 0 set while the block is allocated.  Every change is
// one aligned word store that leaves the tiling valid:
//   split:    write the free tail's header inside the block, then shrink
//             the block's own size word;
//   release:  clear bit 0 (and absorb free successors in the same store);
//   merge:    raise a free block's size over the free blocks after it.
// A process killed anywhere therefore leaves a list that the next locker
// can use as it is, which is what makes the robust mutex's recovery sound.
#include "shheap.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#define API extern "C" __attribute__((visibility("default")))

namespace {

constexpr uint32_t kMagic = 0x53484850;  // "PHHS"
constexpr uint32_t kVersion = 1;
constexpr uint32_t kArenaOffset = 4096;
constexpr uint32_t kBlockHeader = 8;
constexpr uint32_t kMinBlock = 16;
constexpr uint32_t kUsed = 1;

struct SegHeader {
    uint32_t magic;  // written last by the initialisation
    uint32_t version;
    uint32_t size;
    uint32_t base;
    pthread_mutex_t lock;
};
static_assert(sizeof(SegHeader) <= kArenaOffset, "segment header fits its page");

SegHeader *g_segments[SHHEAP_MAX_HEAPS];
pthread_mutex_t g_open_lock = PTHREAD_MUTEX_INITIALIZER;

inline char *arena_start(SegHeader *s) { return reinterpret_cast<char *>(s) + kArenaOffset; }
inline char *arena_end(SegHeader *s) { return reinterpret_cast<char *>(s) + SHHEAP_SEGMENT_SIZE; }

inline uint32_t load_word(const char *blk) {
    return __atomic_load_n(reinterpret_cast<const uint32_t *>(blk), __ATOMIC_ACQUIRE);
}
inline void store_word(char *blk, uint32_t w) {
    __atomic_store_n(reinterpret_cast<uint32_t *>(blk), w, __ATOMIC_RELEASE);
}
inline uint32_t block_size(uint32_t w) { return w & ~7u; }

// A header word that describes a block lying wholly inside the arena.
inline bool sane(SegHeader *s, const char *blk, uint32_t w) {
    uint32_t sz = block_size(w);
    return sz >= kMinBlock && sz <= static_cast<uint32_t>(arena_end(s) - blk);
}

bool heap_lock(SegHeader *s) {
    int rc = pthread_mutex_lock(&s->lock);
    if (rc == EOWNERDEAD) {
        // The holder died; the block list is consistent after any of its
        // single-word steps, so the heap is used as it stands.
        pthread_mutex_consistent(&s->lock);
        return true;
    }
    return rc == 0;
}
inline void heap_unlock(SegHeader *s) { pthread_mutex_unlock(&s->lock); }

// Appends `text` to `buf` (capacity `cap`, always terminated); false when
// it does not fit.
bool append(char *buf, size_t cap, const char *text) {
    size_t used = strlen(buf);
    size_t n = strlen(text);
    if (used + n + 1 > cap) return false;
    memcpy(buf + used, text, n + 1);
    return true;
}

void format_uint(uint32_t v, char out[11]) {
    char tmp[11];
    int n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    for (int i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
    out[n] = '\0';
}

bool segment_path(uint32_t heap, char *buf, size_t cap) {
    const char *dir = getenv("SHHEAP_DIR");
    if (!dir || dir[0] != '/' || strlen(dir) > 200) dir = "/dev/shm";
    char num[11];
    buf[0] = '\0';
    if (!append(buf, cap, dir) || !append(buf, cap, "/shheap-u")) return false;
    format_uint(static_cast<uint32_t>(geteuid()), num);
    if (!append(buf, cap, num) || !append(buf, cap, "-")) return false;
    format_uint(heap, num);
    return append(buf, cap, num);
}

void init_segment(SegHeader *s, uint32_t base) {
    s->magic = 0;
    s->version = kVersion;
    s->size = SHHEAP_SEGMENT_SIZE;
    s->base = base;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&s->lock, &attr);
    pthread_mutexattr_destroy(&attr);
    store_word(arena_start(s), SHHEAP_SEGMENT_SIZE - kArenaOffset);
    __atomic_store_n(&s->magic, kMagic, __ATOMIC_RELEASE);
}

SegHeader *map_segment(uint32_t heap) {
    char path[256];
    if (!segment_path(heap, path, sizeof path)) return nullptr;
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    SegHeader *seg = nullptr;
    uint32_t base = SHHEAP_BASE + (heap - 1) * SHHEAP_SEGMENT_SIZE;
    struct stat st;
    // The file lock orders the first-time initialisation between processes
    // that open a new heap at the same time.
    if (flock(fd, LOCK_EX) == 0) {
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
            (st.st_size >= static_cast<off_t>(SHHEAP_SEGMENT_SIZE) ||
             ftruncate(fd, SHHEAP_SEGMENT_SIZE) == 0)) {
            void *want = reinterpret_cast<void *>(static_cast<uintptr_t>(base));
            void *got = mmap(want, SHHEAP_SEGMENT_SIZE, PROT_READ | PROT_WRITE,
                             MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
            if (got == want) {
                seg = static_cast<SegHeader *>(got);
                if (__atomic_load_n(&seg->magic, __ATOMIC_ACQUIRE) != kMagic) {
                    init_segment(seg, base);
                } else if (seg->version != kVersion || seg->size != SHHEAP_SEGMENT_SIZE ||
                           seg->base != base) {
                    munmap(got, SHHEAP_SEGMENT_SIZE);
                    seg = nullptr;
                }
            } else if (got != MAP_FAILED) {
                // An old kernel took the address as a hint only.
                munmap(got, SHHEAP_SEGMENT_SIZE);
            }
        }
        flock(fd, LOCK_UN);
    }
    close(fd);
    return seg;
}

SegHeader *segment(uint32_t heap) {
    if (heap == 0 || heap > SHHEAP_MAX_HEAPS) return nullptr;
    SegHeader *s = __atomic_load_n(&g_segments[heap - 1], __ATOMIC_ACQUIRE);
    if (s) return s;
    pthread_mutex_lock(&g_open_lock);
    s = g_segments[heap - 1];
    if (!s) {
        s = map_segment(heap);
        if (s) __atomic_store_n(&g_segments[heap - 1], s, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&g_open_lock);
    return s;
}

// Total block size for `size` usable bytes; false when it cannot fit.
bool block_need(uint32_t size, uint32_t *need) {
    if (size > SHHEAP_SEGMENT_SIZE) return false;
    uint32_t n = (size + kBlockHeader + 7u) & ~7u;
    *need = n < kMinBlock ? kMinBlock : n;
    return true;
}

// Size of the free run starting at `blk` (a free block and the free blocks
// after it); 0 when the list is damaged.
uint32_t free_run(SegHeader *s, char *blk) {
    char *end = arena_end(s);
    uint32_t total = 0;
    char *p = blk;
    while (p < end) {
        uint32_t w = load_word(p);
        if (w & kUsed) break;
        if (!sane(s, p, w)) return 0;
        total += block_size(w);
        p = blk + total;
    }
    return total;
}

// Cuts an allocated block at `blk` of `avail` bytes down to `need` bytes,
// leaving the rest as a free block.
void take(char *blk, uint32_t avail, uint32_t need) {
    if (avail - need >= kMinBlock) {
        store_word(blk + need, avail - need);
        store_word(blk, need | kUsed);
    } else {
        store_word(blk, avail | kUsed);
    }
}

char *alloc_locked(SegHeader *s, uint32_t need) {
    char *end = arena_end(s);
    char *p = arena_start(s);
    while (p < end) {
        uint32_t w = load_word(p);
        if (!sane(s, p, w)) return nullptr;
        if (w & kUsed) {
            p += block_size(w);
            continue;
        }
        uint32_t run = free_run(s, p);
        if (!run) return nullptr;
        if (run != block_size(w)) store_word(p, run);  // merge the run
        if (run >= need) {
            take(p, run, need);
            return p + kBlockHeader;
        }
        p += run;
    }
    return nullptr;
}

// The allocated block whose usable bytes start at `raw`, or null.
char *block_of(SegHeader *s, void *raw) {
    char *blk = static_cast<char *>(raw) - kBlockHeader;
    if (blk < arena_start(s) || blk >= arena_end(s)) return nullptr;
    if ((reinterpret_cast<uintptr_t>(blk) & 7u) != 0) return nullptr;
    uint32_t w = load_word(blk);
    if (!(w & kUsed) || !sane(s, blk, w)) return nullptr;
    return blk;
}

void release_locked(SegHeader *s, char *blk) {
    uint32_t sz = block_size(load_word(blk));
    char *next = blk + sz;
    uint32_t after = next < arena_end(s) ? free_run(s, next) : 0;
    store_word(blk, sz + after);
}

}  // namespace

API void *__libshheap_sm_malloc(uint32_t size, uint32_t heap) {
    SegHeader *s = segment(heap);
    uint32_t need;
    if (!s || !block_need(size, &need)) return nullptr;
    if (!heap_lock(s)) return nullptr;
    char *p = alloc_locked(s, need);
    heap_unlock(s);
    return p;
}

API int __libshheap_sm_free(void *raw, uint32_t heap) {
    SegHeader *s = segment(heap);
    if (!s || !raw) return -1;
    if (!heap_lock(s)) return -1;
    char *blk = block_of(s, raw);
    if (blk) release_locked(s, blk);
    heap_unlock(s);
    return blk ? 0 : -1;
}

API void *__libshheap_sm_realloc(void *raw, uint32_t size, uint32_t heap) {
    if (!raw) return __libshheap_sm_malloc(size, heap);
    SegHeader *s = segment(heap);
    uint32_t need;
    if (!s || !block_need(size, &need)) return nullptr;
    if (!heap_lock(s)) return nullptr;
    char *result = nullptr;
    char *blk = block_of(s, raw);
    if (blk) {
        uint32_t have = block_size(load_word(blk));
        char *next = blk + have;
        uint32_t after = 0;
        if (need > have && next < arena_end(s) && !(load_word(next) & kUsed))
            after = free_run(s, next);
        if (need <= have + after) {
            // In place: shrink, or grow over the free blocks that follow.
            take(blk, have + after, need);
            result = blk + kBlockHeader;
        } else if (char *moved = alloc_locked(s, need)) {
            memcpy(moved, blk + kBlockHeader, have - kBlockHeader);
            release_locked(s, blk);
            result = moved;
        }
    }
    heap_unlock(s);
    return result;
}

API int shheap_attach(uint32_t heap) { return segment(heap) ? 0 : -1; }

API int shheap_walk(uint32_t heap, shheap_walk_fn fn, void *ctx) {
    SegHeader *s = segment(heap);
    if (!s || !heap_lock(s)) return -1;
    int count = 0;
    char *end = arena_end(s);
    char *p = arena_start(s);
    while (p < end) {
        uint32_t w = load_word(p);
        if (!sane(s, p, w)) {
            count = -1;
            break;
        }
        if (w & kUsed) {
            ++count;
            if (fn && fn(p + kBlockHeader, block_size(w) - kBlockHeader, ctx)) break;
        }
        p += block_size(w);
    }
    heap_unlock(s);
    return count;
}

API int shheap_hold_lock(uint32_t heap) {
    SegHeader *s = segment(heap);
    return s && heap_lock(s) ? 0 : -1;
}
