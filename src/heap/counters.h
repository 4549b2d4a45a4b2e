// The process heap's counters without a shared cache line per operation.
//
// Every thread keeps small signed deltas of the counters it touches (the
// live blocks and bytes of a handle's type, and the process's live bytes)
// in a record of its own, and may let a delta grow only within a lease: an
// amount of headroom below the counter's high-water mark that it was given
// under grebe_lock.  The leases of a counter never add up to more than the
// distance between its shared value and its mark, so that the real value
// (shared value plus every pending delta) cannot pass the mark while the
// deltas are pending: the marks stay the exact maxima of the real values.
//
// An operation that would leave its lease (a new peak is near) takes the
// lock.  Where the remaining headroom cannot cover it, every thread's
// deltas are collected into the shared counters and the process counts
// exactly under the lock, as it would without deltas, until the peak is
// behind it.  Listings, dumps, registrations, type changes and forks
// collect the deltas first, so that they read every counter exact at the
// instant of the collection.
//
// A collection must not run while a thread is half way through a delta:
// each thread marks its update in its own record (in_op) and reads the
// mode word after the mark; the collector sets the mode word, makes every
// running thread pass a full barrier (membarrier, or a locked exchange in
// every update where the system has none) and waits until no record is
// marked.  The updates themselves touch only the thread's own record.
#pragma once

#include <stdint.h>
#include <sys/single_threaded.h>

#include <grebe/types.h>

namespace grebe {

constexpr uint32_t kPendingEntries = 16;
// Larger blocks are counted under the lock.
constexpr uint32_t kMaxDeltaBytes = 1u << 24;

// One counter pair of one (slot, type) of the process heap.
struct PendingEntry {
    uint32_t key;  // slot + 64 * type, plus 1; 0: empty
    int32_t d_allocs, d_bytes;
    uint32_t l_allocs, l_bytes;
};

enum : uint32_t { kRecordUnlinked = 0, kRecordLinked = 1, kRecordGone = 2 };

struct ThreadCounters {
    uint32_t in_op;
    uint32_t state;
    int32_t d_total;
    uint32_t l_total;
    PendingEntry e[kPendingEntries];
    ThreadCounters *next, *prev;
};

extern __thread ThreadCounters thread_counters __attribute__((tls_model("initial-exec")));

// 0 while deltas may be kept; kModeCollecting while a collection runs or a
// registry or type change is made, kModeExact while the process counts
// exactly near a peak.
enum : uint32_t { kModeCollecting = 1, kModeExact = 2 };
extern uint32_t counters_mode __attribute__((visibility("hidden")));
// Set when updates must fence their mark themselves (no membarrier).
extern uint32_t counters_fence;
// Records linked: while there are none, no delta is pending anywhere.
extern uint32_t counters_linked __attribute__((visibility("hidden")));

inline uint32_t entry_index(uint32_t slot_type) {
    return (slot_type ^ (slot_type >> 6) ^ (slot_type >> 10)) & (kPendingEntries - 1);
}

// The mark of an update, and its end.  Returns false (mark taken back)
// while a collection or an exclusive hold asks for the locked path.
inline bool update_begin(ThreadCounters &tc) {
    if (__builtin_expect(__atomic_load_n(&counters_fence, __ATOMIC_RELAXED) != 0, 0))
        __atomic_exchange_n(&tc.in_op, 1u, __ATOMIC_SEQ_CST);
    else {
        __atomic_store_n(&tc.in_op, 1u, __ATOMIC_RELAXED);
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
    }
    if (__builtin_expect((__atomic_load_n(&counters_mode, __ATOMIC_SEQ_CST) & kModeCollecting) != 0, 0)) {
        __atomic_store_n(&tc.in_op, 0u, __ATOMIC_RELEASE);
        return false;
    }
    return true;
}
inline void update_end(ThreadCounters &tc) { __atomic_store_n(&tc.in_op, 0u, __ATOMIC_RELEASE); }

// The heap's sole user.  The thread that started the library keeps the
// single-threaded accounting (the lean path, the counters moved directly,
// no delta) after other threads exist, for as long as none of them takes
// grebe_lock: threads that wait on a socket or for a signal (a preloaded
// helper's) never touch the counters.  Every other thread takes the lock
// before it can change or read a counter (its first heap call, which has
// no lease yet; a listing, snapshot, reset or registry change), and the
// first one to take it shuts that state for good: it sets lean_shut, makes
// every running thread pass a full barrier and waits until the sole user
// has left the update it marked (lean_in_op, set around each lean update
// made while other threads exist).  From then on the process counts as
// any threaded one; the sole user's counts are all in the shared counters.
enum : uint32_t { kLeanOpen = 0, kLeanShutting = 1, kLeanShut = 2 };
extern uint32_t lean_shut __attribute__((visibility("hidden")));
extern uint32_t lean_in_op __attribute__((visibility("hidden")));
extern __thread uint32_t lean_owner __attribute__((tls_model("initial-exec")));

// No other thread makes heap calls or holds grebe_lock (as the general
// path asks it: deltas or direct counts).
inline bool sole_user() {
    return __libc_single_threaded ||
           (lean_owner && __atomic_load_n(&lean_shut, __ATOMIC_RELAXED) == kLeanOpen);
}

// The mark of a lean update: false (nothing marked) where the lean path
// cannot be taken.  A process with one thread needs no mark: no other
// thread exists to shut the state, and only this one could start one.
inline bool lean_enter() {
    if (__libc_single_threaded) return true;
    if (!lean_owner) return false;
    if (__builtin_expect(__atomic_load_n(&counters_fence, __ATOMIC_RELAXED) != 0, 0))
        __atomic_exchange_n(&lean_in_op, 1u, __ATOMIC_SEQ_CST);
    else {
        __atomic_store_n(&lean_in_op, 1u, __ATOMIC_RELAXED);
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
    }
    if (__builtin_expect(__atomic_load_n(&lean_shut, __ATOMIC_SEQ_CST) != kLeanOpen, 0)) {
        __atomic_store_n(&lean_in_op, 0u, __ATOMIC_RELEASE);
        return false;
    }
    return true;
}
inline void lean_leave() { __atomic_store_n(&lean_in_op, 0u, __ATOMIC_RELEASE); }

// Shuts the sole user's state; called by a thread other than the sole
// user before it takes grebe_lock (counters.cpp).
void lean_shut_now();
inline void lean_shut_check() {
    if (__builtin_expect(__atomic_load_n(&lean_shut, __ATOMIC_ACQUIRE) != kLeanShut, 0) &&
        !lean_owner && !__libc_single_threaded)
        lean_shut_now();
}

// Adds a delta to the calling thread's record when its entry for
// `slot_type` exists and the leases cover it; between update_begin and
// update_end.  False: nothing changed, take the locked path.
inline bool add_pending(ThreadCounters &tc, uint32_t slot_type, int32_t d_allocs, int32_t d_bytes) {
    PendingEntry &e = tc.e[entry_index(slot_type)];
    if (__atomic_load_n(&e.key, __ATOMIC_RELAXED) != slot_type + 1) return false;
    // Atomic (plain moves here) because a collection reads and clears them.
    int64_t na = static_cast<int64_t>(__atomic_load_n(&e.d_allocs, __ATOMIC_RELAXED)) + d_allocs;
    int64_t nb = static_cast<int64_t>(__atomic_load_n(&e.d_bytes, __ATOMIC_RELAXED)) + d_bytes;
    int64_t nt = static_cast<int64_t>(__atomic_load_n(&tc.d_total, __ATOMIC_RELAXED)) + d_bytes;
    uint32_t la = __atomic_load_n(&e.l_allocs, __ATOMIC_RELAXED);
    uint32_t lb = __atomic_load_n(&e.l_bytes, __ATOMIC_RELAXED);
    uint32_t lt = __atomic_load_n(&tc.l_total, __ATOMIC_RELAXED);
    // Far below zero a delta is folded: it holds back the others' leases.
    constexpr int64_t kLowAllocs = -256, kLowBytes = -(int64_t(1) << 16);
    if (na > la || nb > lb || nt > lt || na < kLowAllocs || nb < kLowBytes ||
        nt < kLowBytes)
        return false;
    __atomic_store_n(&e.d_allocs, static_cast<int32_t>(na), __ATOMIC_RELAXED);
    __atomic_store_n(&e.d_bytes, static_cast<int32_t>(nb), __ATOMIC_RELAXED);
    __atomic_store_n(&tc.d_total, static_cast<int32_t>(nt), __ATOMIC_RELAXED);
    return true;
}

// In the exact mode no delta is kept anywhere: an update inside its mark
// moves the shared counters of `h`'s type in `slot_type` (inside the
// handle's memory) by atomics.  Returns true when the exact mode may end
// (leave_exact, after the mark).
bool add_exact(grebe_hdl *h, uint32_t slot_type, int32_t d_allocs, int32_t d_bytes);
void leave_exact();

// One block operation inside an open mark, on `h`'s type in `slot_type`
// (inside the handle's memory): the calling thread's delta within its
// leases, or in the exact mode the shared counters.  Closes the mark.
// False: nothing changed, take the locked path.
inline bool add_in_mark(ThreadCounters &tc, grebe_hdl *h, uint32_t slot_type, int32_t d_allocs,
                        int32_t d_bytes) {
    if (__builtin_expect((__atomic_load_n(&counters_mode, __ATOMIC_RELAXED) & kModeExact) != 0, 0)) {
        // Only a linked thread: collections wait for linked threads' marks.
        if (__atomic_load_n(&tc.state, __ATOMIC_RELAXED) != kRecordLinked) {
            update_end(tc);
            return false;
        }
        bool leave = add_exact(h, slot_type, d_allocs, d_bytes);
        update_end(tc);
        if (leave) leave_exact();
        return true;
    }
    bool done = add_pending(tc, slot_type, d_allocs, d_bytes);
    update_end(tc);
    return done;
}

// The counters of one block operation on a handle's type, with grebe_lock
// held (or single-threaded): `slot_type` of the block, `h` the handle of
// its slot (null: none), `counted` whether the type lies inside the
// handle's memory.  Allocation: +1 block, +size; release: -1, -size;
// resize: 0 blocks, the change of bytes.  Moves the process's live bytes
// and their mark too.
void account_locked(grebe_hdl *h, uint32_t slot_type, bool counted, int32_t d_allocs,
                    int64_t d_bytes);

// The process's live bytes and their mark (guarded by grebe_lock; exact
// only together with every delta).
extern uint32_t total_bytes __attribute__((visibility("hidden")));
extern uint32_t hwm_bytes __attribute__((visibility("hidden")));

// True when the counters may move directly: a single-threaded process
// (no lock taken: `held` false) that never kept a delta.
inline bool counts_directly(bool held) {
    return !held && __atomic_load_n(&counters_linked, __ATOMIC_RELAXED) == 0;
}

// The process's live bytes and their mark, exact now (takes the lock).
uint32_t process_total_bytes();
uint32_t process_hwm_bytes();

// Folds every pending delta into the shared counters and takes every
// lease back, with grebe_lock held.  Between exclusive_begin and
// exclusive_end no thread keeps a delta: a change of the registry or of
// the types in use sees and leaves exact counters.  They nest.
void counters_collect();
void exclusive_begin();
void exclusive_end();

class ExclusiveGuard {
public:
    ExclusiveGuard();
    ~ExclusiveGuard();
    ExclusiveGuard(const ExclusiveGuard &) = delete;
    ExclusiveGuard &operator=(const ExclusiveGuard &) = delete;
};

// Start-up: the thread-end key and the barrier's registration.
void counters_start();

// A forked child's only thread: every record folded and unlinked, the
// mode and the leases afresh (lock held or the lock being reset).
void counters_after_fork();

// True when the process is not the one the library started in (a child
// made without fork handlers); cheap: one load.
bool in_new_process();

// The child's counters and lock are its own now (fork_child).
void mark_adopted();

// The word that tells a child apart (null before start-up), and the check
// by process id where the kernel keeps the word in a child: true (and the
// word cleared) when the process id changed.
uint32_t *fork_token_word();
bool check_pid_changed();

}  // namespace grebe
