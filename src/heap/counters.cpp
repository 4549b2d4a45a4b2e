// Per-thread deltas of the process heap's counters, their leases, and the
// collections that make them exact (counters.h tells the protocol).
#include "heap/counters.h"

#include <linux/membarrier.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "common/saturate.h"
#ifdef GREBE_COUNTERS_ENV
// The ThreadSanitizer test's registry and lock.
#include GREBE_COUNTERS_ENV
#else
#include <grebe/heap.h>

#include "common/api.h"
#include "heap/lock.h"
#include "registry/registry.h"
#endif

namespace grebe {

GREBE_HIDDEN __thread ThreadCounters thread_counters __attribute__((tls_model("initial-exec")));

// Read by every update: on a line of their own, written rarely.
alignas(64) GREBE_HIDDEN uint32_t counters_mode;
GREBE_HIDDEN uint32_t counters_fence = 1;
GREBE_HIDDEN uint32_t counters_linked;
// The process's live bytes of the process heap and their mark.
GREBE_HIDDEN uint32_t total_bytes;
GREBE_HIDDEN uint32_t hwm_bytes;
// The sole user's state (counters.h).
alignas(64) GREBE_HIDDEN uint32_t lean_shut;
GREBE_HIDDEN uint32_t lean_in_op;
GREBE_HIDDEN __thread uint32_t lean_owner __attribute__((tls_model("initial-exec")));

namespace {

// Everything below is guarded by grebe_lock.
alignas(64) ThreadCounters *records;
// Sums of the leases out, per counter.
uint32_t leased_total;
uint32_t leased_allocs[GREBE_MAX_HDLS * GREBE_MAX_TYPES];
uint32_t leased_bytes[GREBE_MAX_HDLS * GREBE_MAX_TYPES];
uint32_t exclusive_depth;
// Operations counted exactly since a mark last rose, and how many make the
// process try deltas again.
uint32_t exact_ops;
constexpr uint32_t exact_budget = 1024;

pthread_key_t thread_end_key;
bool have_key;

// A word on a page the kernel clears in every child (wipe on fork): 1 in
// the process that mapped it, 0 in a child until the child adopts its
// counters and its lock; 2 while the lock is reset and the counters not
// yet (lock.cpp).  Where the kernel cannot wipe the page, the process id
// tells instead.
uint32_t *fork_token;
pid_t token_pid;

constexpr uint32_t kLeaseAllocs = 256;
constexpr uint32_t kLeaseBytes = 1u << 18;
constexpr uint32_t kLeaseTotal = 1u << 20;

inline uint32_t ld(const uint32_t &v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }
inline int32_t ld(const int32_t &v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }
template <typename T>
inline void st(T &v, T x) {
    __atomic_store_n(&v, x, __ATOMIC_RELAXED);
}

inline uint32_t add_signed(uint32_t cur, int64_t d) {
    if (d >= 0) {
        uint64_t s = static_cast<uint64_t>(cur) + static_cast<uint64_t>(d);
        return s > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(s);
    }
    return sat_sub(cur, static_cast<uint32_t>(-d > 0xFFFFFFFFll ? 0xFFFFFFFFu : -d));
}

// A counter moved by the lock holder while no update can move it: atomic
// accesses all the same (plain moves here), as the exact mode's updates
// move the same words atomically at other times.
// Nothing is written for no change: in the exact mode a thread's end folds
// its empty record while updates move the same counters.
inline void move_by(uint32_t &v, int64_t d) {
    if (d != 0) st(v, add_signed(ld(v), d));
}

grebe_type_entry *entry_of(uint32_t slot_type, grebe_hdl **hout) {
    grebe_hdl *h = hdl_in_slot(grebe_main_hdl, slot_type & 63u);
    *hout = h;
    uint32_t type = slot_type >> 6;
    if (!h) return nullptr;
    uint32_t cap = h->max_types < GREBE_MAX_TYPES ? h->max_types : GREBE_MAX_TYPES;
    if (__atomic_load_n(&grebe_sm_state_hdr, __ATOMIC_RELAXED)) cap = hdl_capacity(h);
    return type < cap ? &h->types[type] : nullptr;
}

// Folds an entry of a record into the shared counters and takes its
// leases back; the record's owner is not inside an update.
void fold_entry(PendingEntry &e) {
    uint32_t key = ld(e.key);
    if (!key) return;
    uint32_t st_key = key - 1;
    int32_t da = ld(e.d_allocs), db = ld(e.d_bytes);
    grebe_hdl *h;
    if (grebe_type_entry *t = entry_of(st_key, &h)) {
        move_by(t->cur_allocs, da);
        move_by(t->cur_bytes, db);
    }
    if (h) move_by(h->nallocs, da);
    leased_allocs[st_key] -= ld(e.l_allocs);
    leased_bytes[st_key] -= ld(e.l_bytes);
    st(e.d_allocs, 0);
    st(e.d_bytes, 0);
    st(e.l_allocs, 0u);
    st(e.l_bytes, 0u);
}

void fold_total(ThreadCounters &tc) {
    move_by(total_bytes, ld(tc.d_total));
    leased_total -= ld(tc.l_total);
    st(tc.d_total, 0);
    st(tc.l_total, 0u);
}

void fold_record(ThreadCounters &tc) {
    for (PendingEntry &e : tc.e) fold_entry(e);
    fold_total(tc);
}

// A thread may release blocks whose allocation is still another thread's
// delta: its own delta then goes further below zero than the shared
// count.  Folded alone, it would stop at zero and the other's delta would
// later leave phantom blocks.  Such a record is folded only together with
// every other, the deltas above zero first.
inline bool short_of(uint32_t cur, int32_t d) {
    return d < 0 && static_cast<uint32_t>(-static_cast<int64_t>(d)) > cur;
}
bool entry_short(const PendingEntry &e) {
    uint32_t key = ld(e.key);
    if (!key) return false;
    grebe_hdl *h;
    grebe_type_entry *t = entry_of(key - 1, &h);
    int32_t da = ld(e.d_allocs), db = ld(e.d_bytes);
    return (t && (short_of(ld(t->cur_allocs), da) || short_of(ld(t->cur_bytes), db))) ||
           (h && short_of(ld(h->nallocs), da));
}
bool total_short(const ThreadCounters &tc) { return short_of(ld(total_bytes), ld(tc.d_total)); }
bool record_short(const ThreadCounters &tc) {
    for (const PendingEntry &e : tc.e)
        if (entry_short(e)) return true;
    return total_short(tc);
}

// The deltas above zero of a record (the first pass of a collection).
void fold_gains(ThreadCounters &tc) {
    for (PendingEntry &e : tc.e) {
        uint32_t key = ld(e.key);
        if (!key) continue;
        grebe_hdl *h;
        grebe_type_entry *t = entry_of(key - 1, &h);
        int32_t da = ld(e.d_allocs), db = ld(e.d_bytes);
        if (da > 0) {
            if (t) move_by(t->cur_allocs, da);
            if (h) move_by(h->nallocs, da);
            st(e.d_allocs, 0);
        }
        if (db > 0) {
            if (t) move_by(t->cur_bytes, db);
            st(e.d_bytes, 0);
        }
    }
    int32_t dt = ld(tc.d_total);
    if (dt > 0) {
        move_by(total_bytes, dt);
        st(tc.d_total, 0);
    }
}

// Waits until the record's owner has left its update: a few pauses, then
// the processor goes to others, then short sleeps.
void wait_unmarked(uint32_t &mark) {
    // A read-modify-write of the mark (it changes nothing): ordered with
    // the owner's own exchange of it, so that either the owner's update is
    // seen finished or the owner sees this collection's mode word.
    for (uint32_t round = 0; __atomic_fetch_or(&mark, 0u, __ATOMIC_SEQ_CST); ++round) {
        if (round < 64) {
            __builtin_ia32_pause();
        } else if (round < 80) {
            sched_yield();
        } else {
            // A wait this long may be for a thread this process does not
            // have: a child made without fork handlers where the kernel
            // kept the fork token's page holds a copy of the mark that
            // nothing clears.  Its process id tells it apart.
            if (round == 80 && check_pid_changed()) {
                __atomic_store_n(&mark, 0u, __ATOMIC_RELEASE);
                return;
            }
            // By the system call itself: nanosleep is a cancellation
            // point, and a collector cancelled here would end holding
            // grebe_lock with every update shut out.
            struct timespec ts = {0, 50000};
            syscall(SYS_nanosleep, &ts, nullptr);
        }
    }
}

void wait_outside(const ThreadCounters &tc) { wait_unmarked(const_cast<uint32_t &>(tc.in_op)); }

// Every running thread passes a full barrier: the mode word written
// before is seen by every update that starts afterwards, and every mark
// set before is seen here.
void barrier_all() {
    // Fenced updates: their exchange of the mark, the mode word's
    // sequentially consistent store before this and the loads of the marks
    // after it order themselves.
    if (ld(counters_fence)) return;
    if (syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0) {
        // Cannot happen once registered; updates fence themselves from now
        // on, and one that did not yet is waited for by its mark's round.
        __atomic_store_n(&counters_fence, 1u, __ATOMIC_SEQ_CST);
        struct timespec ts = {0, 1000000};
        syscall(SYS_nanosleep, &ts, nullptr);
    }
}

// A record out of the list keeps no entry: a release after the thread's
// end (a later thread-specific destructor) or in a forked child would
// otherwise find its entry and leave a delta that nobody folds.
void forget_entries(ThreadCounters &tc) {
    for (PendingEntry &e : tc.e) st(e.key, 0u);
}

void unlink_record(ThreadCounters &tc) {
    if (tc.prev)
        tc.prev->next = tc.next;
    else
        records = tc.next;
    if (tc.next) tc.next->prev = tc.prev;
    tc.next = tc.prev = nullptr;
    --counters_linked;
}

void link_record(ThreadCounters &tc) {
    if (!have_key || pthread_setspecific(thread_end_key, &tc) != 0) return;
    tc.prev = nullptr;
    tc.next = records;
    if (records) records->prev = &tc;
    records = &tc;
    ++counters_linked;
    st(tc.state, static_cast<uint32_t>(kRecordLinked));
}

// The thread's end: its deltas go into the shared counters.  Heap calls
// of later destructors count directly.
void thread_end(void *) {
    ThreadCounters &tc = thread_counters;
    bool held = counters_lock();
    if (tc.state == kRecordLinked) {
        if (record_short(tc)) counters_collect();
        fold_record(tc);
        forget_entries(tc);
        unlink_record(tc);
    }
    tc.state = kRecordGone;
    counters_unlock(held);
}

void adopt_if_new_process() {
    if (__builtin_expect(in_new_process(), 0)) {
        counters_after_fork();
        lock_starving = 0;
        mark_adopted();
    }
}

// Collects with the mode word already saying so.
void collect_all() {
    barrier_all();
    ThreadCounters &self = thread_counters;
    for (ThreadCounters *r = records; r; r = r->next) {
        if (r != &self) wait_outside(*r);
        fold_gains(*r);
    }
    for (ThreadCounters *r = records; r; r = r->next) fold_record(*r);
}

// The shared counters move by atomics wherever the exact mode may be on:
// updates inside their marks move them then without the lock.
inline uint32_t add_atomic(uint32_t &v, uint32_t d) {
    uint32_t cur = __atomic_load_n(&v, __ATOMIC_RELAXED), next;
    do {
        next = cur + d < cur ? 0xFFFFFFFFu : cur + d;
    } while (!__atomic_compare_exchange_n(&v, &cur, next, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
    return next;
}
inline void sub_atomic(uint32_t &v, uint32_t d) {
    uint32_t cur = __atomic_load_n(&v, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(&v, &cur, cur > d ? cur - d : 0, true, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED)) {
    }
}
// True when the mark rose.
inline bool raise_atomic(uint32_t &max, uint32_t v) {
    uint32_t m = __atomic_load_n(&max, __ATOMIC_RELAXED);
    while (m < v)
        if (__atomic_compare_exchange_n(&max, &m, v, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) return true;
    return false;
}
inline bool move_atomic(uint32_t &cur, uint32_t *max, int64_t d) {
    if (d > 0) {
        uint32_t v = add_atomic(cur, d > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(d));
        return max && raise_atomic(*max, v);
    }
    if (d < 0) sub_atomic(cur, -d > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(-d));
    return false;
}

// Returns true when a mark rose.
bool apply_exact(grebe_hdl *h, grebe_type_entry *t, int32_t da, int64_t db) {
    bool rose = false;
    if (t) {
        rose = move_atomic(t->cur_allocs, &t->max_allocs, da);
        rose = move_atomic(t->cur_bytes, &t->max_bytes, db) || rose;
    }
    if (h) move_atomic(h->nallocs, nullptr, da);
    return move_atomic(total_bytes, &hwm_bytes, db) || rose;
}

// Counts an operation of the exact mode: true when enough of them ran
// without raising a mark that the process no longer grows, and deltas
// are worth their leases again (exactly one operation sees it).
inline bool count_exact_op(bool rose) {
    if (rose) {
        __atomic_store_n(&exact_ops, 0u, __ATOMIC_RELAXED);
        return false;
    }
    return __atomic_add_fetch(&exact_ops, 1u, __ATOMIC_RELAXED) == exact_budget;
}

// Ends the exact mode, lock held: in an exclusive hold, so that no update
// counts exactly while deltas start again.
void leave_exact_locked() {
    exclusive_begin();
    if (__atomic_load_n(&exact_ops, __ATOMIC_RELAXED) >= exact_budget)
        __atomic_store_n(&counters_mode, ld(counters_mode) & ~kModeExact, __ATOMIC_RELEASE);
    exclusive_end();
}

// Marks that rose one after the other: a process that grows.
uint32_t peak_streak;

inline uint32_t share_of(uint32_t cur, uint32_t max, uint32_t leased, uint32_t cap) {
    uint64_t used = static_cast<uint64_t>(cur) + leased;
    if (used >= max) return 0;
    uint32_t gap = static_cast<uint32_t>(max - used);
    // Half the headroom stays with the locked path: an operation there
    // passes a mark only where it really is near one.
    uint32_t share = gap / (2 * (ld(counters_linked) + 1));
    return share < cap ? share : cap;
}

}  // namespace

bool add_exact(grebe_hdl *h, uint32_t slot_type, int32_t d_allocs, int32_t d_bytes) {
    grebe_type_entry *t = &h->types[slot_type >> 6];
    return count_exact_op(apply_exact(h, t, d_allocs, d_bytes));
}

void leave_exact() {
    bool held = counters_lock();
    if (ld(counters_mode) & kModeExact) leave_exact_locked();
    counters_unlock(held);
}

bool in_new_process() {
    uint32_t *t = fork_token;
    return t && __atomic_load_n(t, __ATOMIC_ACQUIRE) != 1;
}

void account_locked(grebe_hdl *h, uint32_t slot_type, bool counted, int32_t d_allocs,
                    int64_t d_bytes) {
    adopt_if_new_process();
    ThreadCounters &tc = thread_counters;
    grebe_type_entry *t = h && counted ? &h->types[slot_type >> 6] : nullptr;
    uint32_t mode = ld(counters_mode);
    // Linked in any mode: the exact mode's updates, too, are made only by
    // threads whose marks a collection waits for.
    if (tc.state == kRecordUnlinked && !sole_user()) link_record(tc);
    if (mode != 0 || ld(counters_linked) == 0) {
        bool rose = apply_exact(h, t, d_allocs, d_bytes);
        if ((mode & kModeExact) && count_exact_op(rose)) leave_exact_locked();
        return;
    }
    PendingEntry *e = nullptr;
    if (tc.state == kRecordLinked) {
        if (total_short(tc) || (t && entry_short(tc.e[entry_index(slot_type)])))
            counters_collect();
        fold_total(tc);
        if (t) {
            e = &tc.e[entry_index(slot_type)];
            fold_entry(*e);
            st(e->key, slot_type + 1);
        }
    }
    // Would the real value pass a mark while the others' leases are out?
    bool peak = false;
    if (d_bytes > 0) {
        peak = static_cast<uint64_t>(ld(total_bytes)) + d_bytes + leased_total > ld(hwm_bytes);
        if (t)
            peak = peak ||
                   static_cast<uint64_t>(ld(t->cur_bytes)) + d_bytes + leased_bytes[slot_type] > ld(t->max_bytes);
    }
    if (d_allocs > 0 && t)
        peak = peak ||
               static_cast<uint64_t>(ld(t->cur_allocs)) + d_allocs + leased_allocs[slot_type] > ld(t->max_allocs);
    if (peak) {
        // Perhaps a new peak: every delta collected, the operation counted
        // exactly with no other update in between.  Where marks keep
        // rising, the process counts exactly for a while: collecting for
        // every operation of a growing process would cost more.
        exclusive_begin();
        bool rose = apply_exact(h, t, d_allocs, d_bytes);
        peak_streak = rose ? peak_streak + 1 : 0;
        if (peak_streak >= 4) {
            peak_streak = 0;
            __atomic_store_n(&exact_ops, 0u, __ATOMIC_RELAXED);
            __atomic_store_n(&counters_mode, ld(counters_mode) | kModeExact, __ATOMIC_RELEASE);
        }
        exclusive_end();
        return;
    }
    // Below every mark with room for the leases: the marks stay.
    if (t) {
        move_by(t->cur_allocs, d_allocs);
        move_by(t->cur_bytes, d_bytes);
    }
    if (h) move_by(h->nallocs, d_allocs);
    move_by(total_bytes, d_bytes);
    if (tc.state != kRecordLinked) return;
    uint32_t lt = share_of(ld(total_bytes), ld(hwm_bytes), leased_total, kLeaseTotal);
    leased_total += lt;
    st(tc.l_total, lt);
    if (e) {
        uint32_t la = share_of(ld(t->cur_allocs), ld(t->max_allocs), leased_allocs[slot_type], kLeaseAllocs);
        uint32_t lb = share_of(ld(t->cur_bytes), ld(t->max_bytes), leased_bytes[slot_type], kLeaseBytes);
        leased_allocs[slot_type] += la;
        leased_bytes[slot_type] += lb;
        st(e->l_allocs, la);
        st(e->l_bytes, lb);
    }
}

void counters_collect() {
    adopt_if_new_process();
    if (ld(counters_linked) == 0) return;
    uint32_t mode = ld(counters_mode);
    __atomic_store_n(&counters_mode, mode | kModeCollecting, __ATOMIC_SEQ_CST);
    collect_all();
    __atomic_store_n(&counters_mode, mode, __ATOMIC_RELEASE);
}

void exclusive_begin() {
    adopt_if_new_process();
    if (exclusive_depth++ != 0) return;
    __atomic_store_n(&counters_mode, ld(counters_mode) | kModeCollecting, __ATOMIC_SEQ_CST);
    if (ld(counters_linked) != 0) collect_all();
}

void exclusive_end() {
    if (exclusive_depth == 0 || --exclusive_depth != 0) return;
    __atomic_store_n(&counters_mode, ld(counters_mode) & ~kModeCollecting, __ATOMIC_RELEASE);
}

ExclusiveGuard::ExclusiveGuard() {
    lock_acquire();
    exclusive_begin();
}
ExclusiveGuard::~ExclusiveGuard() {
    exclusive_end();
    lock_release();
}

namespace {
// A process counter read while every update is held out.
template <class Counter>
uint32_t exact_value(const Counter &c) {
    bool held = counters_lock();
    exclusive_begin();
    uint32_t v = ld(c);
    exclusive_end();
    counters_unlock(held);
    return v;
}
}  // namespace

uint32_t process_total_bytes() { return exact_value(total_bytes); }

uint32_t process_hwm_bytes() { return exact_value(hwm_bytes); }

void counters_after_fork() {
    // The sole user, if it was not the forking thread, is not in the child.
    st(lean_in_op, 0u);
    for (ThreadCounters *g = records; g; g = g->next) fold_gains(*g);
    ThreadCounters *r = records;
    while (r) {
        ThreadCounters *next = r->next;
        fold_record(*r);
        forget_entries(*r);
        st(r->in_op, 0u);
        r->next = r->prev = nullptr;
        r = next;
    }
    records = nullptr;
    counters_linked = 0;
    exclusive_depth = 0;
    ThreadCounters &self = thread_counters;
    if (self.state == kRecordLinked) self.state = kRecordUnlinked;
    __atomic_store_n(&counters_mode, 0u, __ATOMIC_RELEASE);
    __atomic_store_n(&exact_ops, 0u, __ATOMIC_RELAXED);
}

void lean_shut_now() {
    uint32_t open = kLeanOpen;
    __atomic_compare_exchange_n(&lean_shut, &open, kLeanShutting, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    barrier_all();
    // A child whose forking thread was not the sole user has no thread
    // inside a lean update: a mark it inherited is stale.
    if (in_new_process())
        st(lean_in_op, 0u);
    else
        wait_unmarked(lean_in_op);
    __atomic_store_n(&lean_shut, kLeanShut, __ATOMIC_RELEASE);
}

void counters_start() {
    // The starting thread is the heap's sole user until another thread
    // takes grebe_lock.
    lean_owner = 1;
    if (!fork_token) {
        void *p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED) {
#ifdef MADV_WIPEONFORK
            madvise(p, 4096, MADV_WIPEONFORK);
#endif
            token_pid = static_cast<pid_t>(syscall(SYS_getpid));
            __atomic_store_n(static_cast<uint32_t *>(p), 1u, __ATOMIC_RELEASE);
            fork_token = static_cast<uint32_t *>(p);
        }
    }
    if (!have_key) have_key = pthread_key_create(&thread_end_key, thread_end) == 0;
#ifndef GREBE_COUNTERS_FENCED
    if (syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0)
        __atomic_store_n(&counters_fence, 0u, __ATOMIC_RELEASE);
#endif
}

// Where the kernel does not wipe the token page, a different process id
// tells a child apart (asked only where a wait is long anyway).
bool check_pid_changed() {
    if (!fork_token) return false;
    if (static_cast<pid_t>(syscall(SYS_getpid)) == token_pid) return false;
    uint32_t one = 1;
    __atomic_compare_exchange_n(fork_token, &one, 0u, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
    return true;
}

uint32_t *fork_token_word() { return fork_token; }

void mark_adopted() {
    if (!fork_token) return;
    token_pid = static_cast<pid_t>(syscall(SYS_getpid));
    __atomic_store_n(fork_token, 1u, __ATOMIC_RELEASE);
}

}  // namespace grebe

#ifndef GREBE_COUNTERS_ENV
// Whether the calling thread is inside an accounting update it marked
// without grebe_lock (the sole user's lean update, or a delta of its own).
// Another thread that takes the lock waits until the update is left; a
// signal handler that stopped the update and waits for such a thread must
// return instead.  Async-signal-safe: two loads.
GREBE_API int grebe_int_update_open(void) {
    using namespace grebe;
    return (lean_owner && __atomic_load_n(&lean_in_op, __ATOMIC_RELAXED) != 0) ||
           __atomic_load_n(&thread_counters.in_op, __ATOMIC_RELAXED) != 0;
}
#endif
