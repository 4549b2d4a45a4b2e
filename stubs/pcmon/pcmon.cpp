// Stand-in for the platform's traceback library: forwards every heap call
// to libc's internal entry points and records it by caller address.
//
// It runs inside the process's heap functions, so it never calls malloc
// (which is libgrebe's) while it holds its lock, and takes its memory from
// __libc_malloc/__libc_realloc/__libc_free only.  __libc_memalign is not
// used: libgrebe exports that name too, so alignment is done here by hand.
#include "pcmon.h"

#include <errno.h>
#include <stdarg.h>
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

extern "C" {
void *__libc_malloc(size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
}

#define PCMON_API extern "C" __attribute__((visibility("default")))

namespace {

// ---- block format ---------------------------------------------------------

// Directly in front of every user pointer.  `offset` is the distance from
// the raw allocation to the user pointer (16 without alignment).
struct BlockHdr {
    uint32_t magic;
    uint32_t size;
    uint32_t site;
    uint32_t offset;
};
static_assert(sizeof(BlockHdr) == 16, "block header is 16 bytes");

constexpr uint32_t kMagicLive = 0x6E6D6370u;  // "pcmn"
constexpr uint32_t kMagicFreed = 0x65657266u; // "free"
constexpr uint32_t kHdr = sizeof(BlockHdr);

inline BlockHdr *hdr_of(void *user) { return static_cast<BlockHdr *>(user) - 1; }
inline bool ours(void *user) { return user && hdr_of(user)->magic == kMagicLive; }

// ---- call sites -------------------------------------------------------------

// A site's entry in a report: its caller and the sums of its counts.
struct Site {
    uint32_t caller;
    uint32_t used;
    uint32_t live_blocks;
    uint32_t live_bytes;
    uint32_t allocs;
    uint64_t bytes;
};

constexpr uint32_t kSites = 4096;  // entry 0 holds the sites that found no room
constexpr uint32_t kMaxProbe = 64;

enum Call { kMalloc, kFree, kCalloc, kRealloc, kValloc, kMemalign, kPosixMemalign, kCalls };

// The table of call sites: which caller has which entry.  An entry is
// claimed once, without a lock, by writing its caller into a free (zero)
// word, and never changes afterwards.  Caller 0 goes to entry 0, whose
// caller is 0.
uint32_t site_caller[kSites];
uint32_t entry0_used;
uint32_t nsites;

// The counts of every site, kept per thread: each thread moves only its
// own (plain loads and stores, no locked instruction, no shared cache
// line), and a report adds up all of them.  Every count only grows: what
// was made (blocks, and bytes allocated or grown) and what went (blocks
// released, bytes released or shrunk away), each on the thread that did
// it.  A site's live counts are the difference of the sums.  A report
// reads everything that went before everything that was made, so each
// release it sees comes with the allocation before it (made on whichever
// thread): a sum taken while threads go on may count a block made
// meanwhile, but never reads below zero.
struct Counts {
    uint32_t allocs;
    uint32_t releases;
    uint32_t bytes_out;  // modulo 2^32: only the live difference needs it
    uint32_t reserved;
    alignas(8) uint64_t bytes_in;  // stored whole (one 8-byte store)
};
static_assert(sizeof(Counts) == 24, "one site's counts");
struct ThreadCounts {
    Counts sites[kSites];
    uint32_t calls[kCalls];
    // Held by the thread that has the table, for as long as it has it: a
    // robust mutex, so that a thread that ends without handing its table
    // back (its first heap call came after its thread-specific destructors
    // had run) leaves it marked, and the table is taken back (see
    // take_back_ended).  Guarded by table_mu, like the fields below.
    pthread_mutex_t owner;
    uint32_t in_use;
    ThreadCounts *next;  // all tables ever made
    ThreadCounts *next_free;
};

// Everything below is guarded by table_mu, statically initialised so that
// the first heap call of the process (before any constructor) finds it.
// `retired` holds the counts of threads that ended (their tables are
// added in and reused) and of calls made while a thread has no table.
pthread_mutex_t table_mu = PTHREAD_MUTEX_INITIALIZER;
ThreadCounts *all_tables;
ThreadCounts *free_tables;
ThreadCounts retired;
uint32_t init_count;
int req_count = 10;

// Reports share one snapshot; report_mu keeps them apart.
pthread_mutex_t report_mu = PTHREAD_MUTEX_INITIALIZER;
Site snapshot[kSites];
__thread int in_report;

class TableLock {
public:
    TableLock() { pthread_mutex_lock(&table_mu); }
    ~TableLock() { pthread_mutex_unlock(&table_mu); }
    TableLock(const TableLock &) = delete;
    TableLock &operator=(const TableLock &) = delete;
};

// Each count has one writer; its stores are plain moves here, ordered as
// the thread made them.
template <typename T> inline T load(const T &w) { return __atomic_load_n(&w, __ATOMIC_ACQUIRE); }
template <typename T> inline void bump(T &w, T v) {
    __atomic_store_n(&w, __atomic_load_n(&w, __ATOMIC_RELAXED) + v, __ATOMIC_RELEASE);
}
inline void bump(uint32_t &w, uint32_t v) { bump<uint32_t>(w, v); }
// The 8-byte total, as a type whose alignment tells every compiler that one
// 8-byte move reads or writes it whole (an i386 uint64_t alone is only
// 4-aligned, and clang would call out to libatomic for it).
typedef uint64_t aligned_u64 __attribute__((aligned(8)));
inline uint64_t load(const uint64_t &w) {
    return __atomic_load_n(reinterpret_cast<const aligned_u64 *>(&w), __ATOMIC_ACQUIRE);
}
inline void bump(uint64_t &w, uint64_t v) {
    auto *p = reinterpret_cast<aligned_u64 *>(&w);
    __atomic_store_n(p, __atomic_load_n(p, __ATOMIC_RELAXED) + v, __ATOMIC_RELEASE);
}
inline void add_in(Counts &c, uint32_t v) { bump(c.bytes_in, uint64_t{v}); }

// The entry of `caller`, claimed on first use; entry 0 when the table is
// full.
uint32_t site_index(uint32_t caller) {
    uint32_t h = (caller * 2654435761u) >> 20;  // 12 bits
    for (uint32_t i = 0; caller && i < kMaxProbe; ++i) {
        uint32_t k = (h + i) & (kSites - 1);
        if (k == 0) continue;
        uint32_t found = __atomic_load_n(&site_caller[k], __ATOMIC_RELAXED);
        if (found == caller) return k;
        if (found) continue;
        if (__atomic_compare_exchange_n(&site_caller[k], &found, caller, false, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED)) {
            __atomic_add_fetch(&nsites, 1, __ATOMIC_RELAXED);
            return k;
        }
        if (found == caller) return k;  // another thread claimed it for the same caller
    }
    if (!__atomic_load_n(&entry0_used, __ATOMIC_RELAXED) &&
        !__atomic_exchange_n(&entry0_used, 1, __ATOMIC_RELAXED))
        __atomic_add_fetch(&nsites, 1, __ATOMIC_RELAXED);
    return 0;
}

// ---- per-thread tables ----------------------------------------------------------

// The calling thread's table: null before its first call, kRetiredTable
// while it is being given one and after it ended (its counts then go to
// `retired` under the lock).
ThreadCounts *const kRetiredTable = &retired;
__thread ThreadCounts *my_table __attribute__((tls_model("initial-exec")));

pthread_key_t table_key;
pthread_once_t key_once = PTHREAD_ONCE_INIT;

void add_into(ThreadCounts &to, ThreadCounts &from) {
    for (uint32_t k = 0; k < kSites; ++k) {
        Counts &t = to.sites[k];
        const Counts &f = from.sites[k];
        bump(t.allocs, load(f.allocs));
        bump(t.releases, load(f.releases));
        bump(t.bytes_out, load(f.bytes_out));
        bump(t.bytes_in, load(f.bytes_in));
    }
    for (uint32_t c = 0; c < kCalls; ++c) to.calls[c] += load(from.calls[c]);
}

void clear_counts(ThreadCounts *t) {
    memset(t->sites, 0, sizeof t->sites);
    memset(t->calls, 0, sizeof t->calls);
}

// A thread that ends adds its counts to `retired`; its table, cleared,
// goes to the next new thread.  A value that is not the thread's own table
// is one left in a reused thread descriptor by a thread that set it after
// its destructors had run (see take_back_ended): that table is not this
// thread's to hand back.
void retire_table(void *arg) {
    auto *t = static_cast<ThreadCounts *>(arg);
    ThreadCounts *mine = my_table;
    my_table = kRetiredTable;
    if (t != mine) return;
    TableLock lock;
    add_into(retired, *t);
    clear_counts(t);
    t->in_use = 0;
    pthread_mutex_unlock(&t->owner);
    t->next_free = free_tables;
    free_tables = t;
}

// glibc releases a thread's own buffers after the thread-specific
// destructors have run, through free: a thread whose first heap call is
// that one is given a table that no destructor hands back.  Its owner
// mutex tells when such a thread has ended; the table's counts are then
// added to `retired` and the table is the caller's, its mutex held.
// Without this every such thread would keep a table (96 KiB) for good: a
// program that starts threads which end without allocating grows without
// bound.  The caller holds table_mu.
ThreadCounts *take_back_ended() {
    for (ThreadCounts *t = all_tables; t; t = t->next) {
        if (!t->in_use || pthread_mutex_trylock(&t->owner) != EOWNERDEAD) continue;
        pthread_mutex_consistent(&t->owner);
        add_into(retired, *t);
        clear_counts(t);
        return t;
    }
    return nullptr;
}

bool init_owner(pthread_mutex_t *mu) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return false;
    bool ok = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutex_init(mu, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
}

void make_key() { pthread_key_create(&table_key, retire_table); }

ThreadCounts *attach_table() {
    my_table = kRetiredTable;  // calls made meanwhile count under the lock
    pthread_once(&key_once, make_key);
    ThreadCounts *t;
    {
        TableLock lock;
        // A free table's mutex is free; one that is not (which would be a
        // fault here) is left to take_back_ended rather than waited for.
        while ((t = free_tables)) {
            free_tables = t->next_free;
            if (pthread_mutex_trylock(&t->owner) == 0) break;
            t->in_use = 1;
        }
        if (!t && !(t = take_back_ended())) {
            void *m = mmap(nullptr, sizeof(ThreadCounts), PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (m == MAP_FAILED) return kRetiredTable;
            t = static_cast<ThreadCounts *>(m);
            if (!init_owner(&t->owner)) {
                munmap(m, sizeof(ThreadCounts));
                return kRetiredTable;
            }
            pthread_mutex_lock(&t->owner);
            t->next = all_tables;
            all_tables = t;
        }
        t->in_use = 1;
    }
    if (pthread_setspecific(table_key, t) != 0) {
        // Without the key the table is not handed back when the thread
        // ends, but taken back after (its owner mutex is held); this
        // thread counts under the lock.
        return kRetiredTable;
    }
    my_table = t;
    return t;
}

// Runs `update` on the calling thread's table, or on `retired` under the
// lock while it has none.
template <typename Update>
inline void with_counts(Update update) {
    ThreadCounts *t = my_table;
    if (__builtin_expect(t == nullptr, 0)) t = attach_table();
    if (__builtin_expect(t == kRetiredTable, 0)) {
        TableLock lock;
        update(retired);
        return;
    }
    update(*t);
}

void count_alloc(BlockHdr *h, uint32_t size, uint32_t caller, Call call) {
    uint32_t k = site_index(caller);
    with_counts([&](ThreadCounts &t) {
        Counts &s = t.sites[k];
        bump(s.allocs, 1);
        add_in(s, size);
        bump(t.calls[call], 1);
    });
    h->magic = kMagicLive;
    h->size = size;
    h->site = k;
}

void count_free(const BlockHdr *h) {
    uint32_t k = h->site < kSites ? h->site : 0;
    uint32_t size = h->size;
    with_counts([&](ThreadCounts &t) {
        Counts &s = t.sites[k];
        bump(s.releases, 1);
        bump(s.bytes_out, size);
        bump(t.calls[kFree], 1);
    });
}

void count_call(Call call) {
    with_counts([&](ThreadCounts &t) { bump(t.calls[call], 1); });
}

// The sums over every table: into `out` (kSites entries, indexed by entry)
// and the call counts into `calls`.  The caller holds table_mu.
void sum_counts(Site *out, uint32_t *calls) {
    for (uint32_t k = 0; k < kSites; ++k) {
        uint32_t caller = load(site_caller[k]);
        uint32_t used = k ? caller != 0 : load(entry0_used);
        out[k] = Site{caller, used, 0, 0, 0, 0};
    }
    for (uint32_t c = 0; c < kCalls; ++c) calls[c] = 0;
    // What went first, from every table, then what was made.
    auto went = [&](const ThreadCounts &t) {
        for (uint32_t k = 0; k < kSites; ++k) {
            out[k].live_blocks -= load(t.sites[k].releases);
            out[k].live_bytes -= load(t.sites[k].bytes_out);
        }
        for (uint32_t c = 0; c < kCalls; ++c) calls[c] += load(t.calls[c]);
    };
    auto made = [&](const ThreadCounts &t) {
        for (uint32_t k = 0; k < kSites; ++k) {
            uint32_t allocs = load(t.sites[k].allocs);
            uint64_t bytes = load(t.sites[k].bytes_in);
            out[k].live_blocks += allocs;
            out[k].allocs += allocs;
            out[k].live_bytes += static_cast<uint32_t>(bytes);
            out[k].bytes += bytes;
        }
    };
    went(retired);
    for (ThreadCounts *t = all_tables; t; t = t->next) went(*t);
    made(retired);
    for (ThreadCounts *t = all_tables; t; t = t->next) made(*t);
}

// A block of `size` bytes whose user pointer is a multiple of `align` (a
// power of two; 0 or up to 16 needs no slack, since libc's blocks are
// already 16-byte aligned on this platform and the header is 16 bytes).
void *alloc(uint32_t size, uint32_t align, uint32_t caller, Call call) {
    uint32_t slack = align > kHdr ? align - 1 : 0;
    uint32_t total;
    if (__builtin_add_overflow(size, kHdr, &total) || __builtin_add_overflow(total, slack, &total)) {
        errno = ENOMEM;
        return nullptr;
    }
    char *raw = static_cast<char *>(__libc_malloc(total));
    if (!raw) return nullptr;
    char *user = raw + kHdr;
    if (slack) {
        uintptr_t u = (reinterpret_cast<uintptr_t>(raw) + kHdr + slack) & ~static_cast<uintptr_t>(align - 1);
        user = reinterpret_cast<char *>(u);
    }
    BlockHdr *h = hdr_of(user);
    h->offset = static_cast<uint32_t>(user - raw);
    count_alloc(h, size, caller, call);
    return user;
}

void release(void *user) {
    BlockHdr *h = hdr_of(user);
    count_free(h);
    h->magic = kMagicFreed;
    __libc_free(reinterpret_cast<char *>(user) - h->offset);
}

// Alignment as glibc treats it: a power of two, raised when it is not.
bool round_alignment(uint32_t a, uint32_t *out) {
    if ((a & (a - 1)) == 0) {
        *out = a;
        return true;
    }
    if (a > 0x80000000u) return false;
    *out = 1u << (32 - __builtin_clz(a));
    return true;
}

// ---- fork --------------------------------------------------------------------

// A child must not inherit a lock held by a thread that does not exist in
// it: both locks are taken across fork, in a fixed order.
void fork_prepare() {
    pthread_mutex_lock(&report_mu);
    pthread_mutex_lock(&table_mu);
}
void fork_parent() {
    pthread_mutex_unlock(&table_mu);
    pthread_mutex_unlock(&report_mu);
}
void fork_child() {
    pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
    table_mu = fresh;
    report_mu = fresh;
    // Only the forking thread goes on: the tables of the others are added
    // to `retired` and free.  Its own table's mutex is made anew and held
    // again, since the child's list of held robust mutexes starts empty.
    for (ThreadCounts *t = all_tables; t; t = t->next) {
        if (!t->in_use) continue;
        init_owner(&t->owner);
        if (t == my_table) {
            pthread_mutex_lock(&t->owner);
            continue;
        }
        add_into(retired, *t);
        clear_counts(t);
        t->in_use = 0;  // a table in use is in no free list
        t->next_free = free_tables;
        free_tables = t;
    }
}

__attribute__((constructor)) void install_fork_handlers() {
    pthread_atfork(fork_prepare, fork_parent, fork_child);
}

// ---- reports -----------------------------------------------------------------

struct Sink {
    FILE *stream;
    pcmon_print_fn print;

    void line(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
};

void Sink::line(const char *fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (stream)
        fputs(buf, stream);
    else if (print)
        print(buf);
}

// The snapshot of the used sites, and the totals, taken under the lock.
struct Totals {
    uint32_t nsites;
    uint32_t live_blocks;
    uint32_t live_bytes;
    uint32_t calls[kCalls];
    uint32_t init_count;
    int req_count;
};

// The sums of the used sites into `snapshot`, and the totals.  Threads go
// on counting meanwhile: each count is one a thread wrote, not necessarily
// all at the same moment.
uint32_t take_snapshot(Totals *t) {
    TableLock lock;
    sum_counts(snapshot, t->calls);
    uint32_t n = 0;
    t->live_blocks = 0;
    t->live_bytes = 0;
    for (uint32_t k = 0; k < kSites; ++k) {
        if (!snapshot[k].used) continue;
        snapshot[n++] = snapshot[k];
        t->live_blocks += snapshot[k].live_blocks;
        t->live_bytes += snapshot[k].live_bytes;
    }
    t->nsites = __atomic_load_n(&nsites, __ATOMIC_RELAXED);
    t->init_count = init_count;
    t->req_count = req_count;
    return n;
}

// Heap sort of the snapshot by caller address (no allocation).
void sift(Site *a, uint32_t root, uint32_t n) {
    for (;;) {
        uint32_t c = 2 * root + 1;
        if (c >= n) return;
        if (c + 1 < n && a[c + 1].caller > a[c].caller) c++;
        if (a[root].caller >= a[c].caller) return;
        Site t = a[root];
        a[root] = a[c];
        a[c] = t;
        root = c;
    }
}
void sort_by_caller(Site *a, uint32_t n) {
    for (uint32_t i = n / 2; i-- > 0;) sift(a, i, n);
    for (uint32_t end = n; end-- > 1;) {
        Site t = a[0];
        a[0] = a[end];
        a[end] = t;
        sift(a, 0, end);
    }
}

void site_line(Sink &out, const Site &s) {
    out.line("  site 0x%08x live %u blocks %u bytes, total %u allocs %llu bytes\n", s.caller,
             s.live_blocks, s.live_bytes, s.allocs, static_cast<unsigned long long>(s.bytes));
}

// Runs `body` with the snapshot taken, the opening line written and the
// report lock held; nested reports from inside a print function are refused.
template <typename Body>
void report(FILE *stream, pcmon_print_fn print, Body body) {
    if (in_report) return;
    in_report = 1;
    pthread_mutex_lock(&report_mu);
    Totals t;
    uint32_t n = take_snapshot(&t);
    Sink out{stream, print};
    out.line("pcmon: %u call sites, %u live blocks, %u live bytes\n", t.nsites, t.live_blocks,
             t.live_bytes);
    body(out, t, n);
    if (stream) fflush(stream);
    pthread_mutex_unlock(&report_mu);
    in_report = 0;
}

}  // namespace

// ---- heap entry points ----------------------------------------------------------

PCMON_API void pcmon_traceback_init(void) {
    TableLock lock;
    init_count++;
}

PCMON_API void *malloc_pc(uint32_t size, uint32_t caller) { return alloc(size, 0, caller, kMalloc); }

PCMON_API void free_pc(void *ptr, uint32_t) {
    if (!ptr) {
        count_call(kFree);
        return;
    }
    if (!ours(ptr)) {
        // Not one of ours: a block of libc's own heap.
        __libc_free(ptr);
        return;
    }
    release(ptr);
}

PCMON_API void *calloc_pc(uint32_t count, uint32_t size, uint32_t caller) {
    uint32_t total;
    if (__builtin_mul_overflow(count, size, &total)) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = alloc(total, 0, caller, kCalloc);
    if (p) memset(p, 0, total);
    return p;
}

PCMON_API void *realloc_pc(void *ptr, uint32_t size, uint32_t caller) {
    if (!ptr) return alloc(size, 0, caller, kRealloc);
    if (!ours(ptr)) return __libc_realloc(ptr, size);
    if (size == 0) {
        release(ptr);
        return nullptr;
    }
    BlockHdr *h = hdr_of(ptr);
    uint32_t off = h->offset;
    uint32_t old_size = h->size;
    uint32_t total;
    if (__builtin_add_overflow(size, off, &total)) {
        errno = ENOMEM;
        return nullptr;
    }
    char *raw = static_cast<char *>(__libc_realloc(static_cast<char *>(ptr) - off, total));
    if (!raw) return nullptr;
    char *user = raw + off;
    BlockHdr *nh = hdr_of(user);
    uint32_t k = nh->site < kSites ? nh->site : 0;
    with_counts([&](ThreadCounts &t) {
        Counts &s = t.sites[k];
        if (size > old_size)
            add_in(s, size - old_size);
        else
            bump(s.bytes_out, old_size - size);
        bump(t.calls[kRealloc], 1);
    });
    nh->size = size;
    return user;
}

PCMON_API void *valloc_qv_pc(uint32_t size, uint32_t caller) {
    return alloc(size, static_cast<uint32_t>(getpagesize()), caller, kValloc);
}

PCMON_API void *memalign_qv_pc(uint32_t alignment, uint32_t size, uint32_t caller) {
    uint32_t a;
    if (!round_alignment(alignment, &a)) {
        errno = EINVAL;
        return nullptr;
    }
    return alloc(size, a, caller, kMemalign);
}

PCMON_API int posix_memalign_qv(void **result, uint32_t alignment, uint32_t size) {
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0) return EINVAL;
    uint32_t caller = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
    void *p = alloc(size, alignment, caller, kPosixMemalign);
    if (!p) return ENOMEM;
    *result = p;
    return 0;
}

PCMON_API uint32_t pcmon_usable_size(void *ptr) { return ours(ptr) ? hdr_of(ptr)->size : 0; }

// ---- reports and settings -------------------------------------------------------

PCMON_API void pcmon_get_allocs(int mode, FILE *stream, pcmon_print_fn print) {
    report(stream, print, [mode](Sink &out, const Totals &t, uint32_t n) {
        switch (mode) {
        case 0:
        case 2:
            sort_by_caller(snapshot, n);
            for (uint32_t i = 0; i < n; ++i)
                if (mode == 0 ? snapshot[i].allocs != 0 : snapshot[i].live_blocks != 0)
                    site_line(out, snapshot[i]);
            break;
        case 1:
            out.line("  calls malloc %u free %u calloc %u realloc %u valloc %u memalign %u "
                     "posix_memalign %u\n",
                     t.calls[kMalloc], t.calls[kFree], t.calls[kCalloc], t.calls[kRealloc],
                     t.calls[kValloc], t.calls[kMemalign], t.calls[kPosixMemalign]);
            break;
        case 4:
            // Selection of the largest remaining site, count times; a site
            // once listed gets its `used` mark cleared in the snapshot.
            for (int listed = 0; listed < t.req_count; ++listed) {
                Site *best = nullptr;
                for (uint32_t i = 0; i < n; ++i)
                    if (snapshot[i].used && snapshot[i].live_blocks &&
                        (!best || snapshot[i].live_bytes > best->live_bytes))
                        best = &snapshot[i];
                if (!best) break;
                site_line(out, *best);
                best->used = 0;
            }
            break;
        default:
            out.line("pcmon: unknown report mode %d\n", mode);
            break;
        }
    });
}

PCMON_API void pcmon_get_trcbk_cnt(FILE *stream, pcmon_print_fn print) {
    report(stream, print, [](Sink &out, const Totals &t, uint32_t) {
        out.line("  traceback init %u, requested count %d\n", t.init_count, t.req_count);
    });
}

PCMON_API void pcmon_set_tb_req_count(int count) {
    TableLock lock;
    req_count = count;
}

PCMON_API uint32_t pcmon_traceback_init_count(void) {
    TableLock lock;
    return init_count;
}

PCMON_API void pcmon_range_counts(uint32_t lo, uint32_t hi, uint32_t *live_blocks,
                                  uint32_t *live_bytes) {
    // Reports and range counts share the snapshot.
    pthread_mutex_lock(&report_mu);
    uint32_t blocks = 0, bytes = 0;
    {
        TableLock lock;
        uint32_t calls[kCalls];
        sum_counts(snapshot, calls);
    }
    for (const Site &s : snapshot)
        if (s.used && s.caller >= lo && s.caller < hi) {
            blocks += s.live_blocks;
            bytes += s.live_bytes;
        }
    pthread_mutex_unlock(&report_mu);
    if (live_blocks) *live_blocks = blocks;
    if (live_bytes) *live_bytes = bytes;
}
