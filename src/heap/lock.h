// The one process-wide recursive lock and the guards that take it.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <sys/single_threaded.h>

#include <grebe/heap.h>
#include <grebe/shm.h>

#include "heap/counters.h"

namespace grebe {

// Threads that waited for grebe_lock past their spin (lock.cpp).
extern uint32_t lock_starving;

// The wait for grebe_lock when it is held by another thread, or left to a
// starving one.
void acquire_contended();

// The uncontended acquisition and the release of grebe_lock inline, in
// the protocol of libc's own recursive mutex, so that they mix with every
// pthread_mutex_lock and pthread_mutex_unlock of the same mutex (the host's,
// the contended wait, the fork handlers): the lock word goes from 0 to 1
// by a compare-exchange, the owner's thread id, the recursion count and the
// user count are written by the holder, and the release that ends the
// outermost hold exchanges the word back to 0 and wakes a sleeper when
// the word said there were any.  Only while the mutex is of the plain
// recursive kind it was initialised as; anything else goes through libc.
static_assert(sizeof(pthread_mutex_t) == 24, "i386 mutex layout");
static_assert(__builtin_offsetof(pthread_mutex_t, __data.__lock) == 0, "lock word");
static_assert(__builtin_offsetof(pthread_mutex_t, __data.__count) == 4, "recursion count");
static_assert(__builtin_offsetof(pthread_mutex_t, __data.__owner) == 8, "owner");
static_assert(__builtin_offsetof(pthread_mutex_t, __data.__kind) == 12, "kind");
static_assert(__builtin_offsetof(pthread_mutex_t, __data.__nusers) == 16, "user count");

// The calling thread's id as the mutex records its owner; 0 until asked
// (and in a forked child, whose one thread has a new id).
extern __thread int lock_tid __attribute__((tls_model("initial-exec")));
int fetch_tid();
inline int self_tid() {
    int tid = lock_tid;
    return __builtin_expect(tid != 0, 1) ? tid : fetch_tid();
}

// The recursion count of grebe_lock at which this thread runs code of the
// program's own (its release hook) while holding the lock; 0 otherwise.
// What that code allocates is the program's, not the library's.
extern __thread unsigned program_hold __attribute__((tls_model("initial-exec")));

inline bool plain_recursive() {
    return __atomic_load_n(&grebe_lock.__data.__kind, __ATOMIC_RELAXED) == PTHREAD_MUTEX_RECURSIVE_NP;
}

// One try: true when this thread holds the lock afterwards.
inline bool lock_try() {
    if (__builtin_expect(!plain_recursive(), 0)) return pthread_mutex_trylock(&grebe_lock) == 0;
    int tid = self_tid();
    auto &m = grebe_lock.__data;
    if (__atomic_load_n(&m.__owner, __ATOMIC_RELAXED) == tid) {
        // A nested hold; a count at its limit is refused, as libc does.
        if (m.__count + 1 == 0) return false;
        ++m.__count;
        return true;
    }
    int expected = 0;
    if (!__atomic_compare_exchange_n(&m.__lock, &expected, 1, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED))
        return false;
    __atomic_store_n(&m.__owner, tid, __ATOMIC_RELAXED);
    m.__count = 1;
    ++m.__nusers;
    return true;
}

// The release of a sleeping waiter's wake-up (lock.cpp).
void wake_waiter();

// Takes grebe_lock.  The first try also serves the holder's own nested
// acquisitions, which the recursive mutex grants without touching its lock
// word (the word is then not free, so a starving thread holds none of them
// up).
inline void lock_acquire() {
    // Another thread than the heap's sole user first shuts its state.
    lean_shut_check();
    if (__builtin_expect(__atomic_load_n(&lock_starving, __ATOMIC_RELAXED) != 0, 0) &&
        __atomic_load_n(&grebe_lock.__data.__lock, __ATOMIC_RELAXED) == 0) {
        acquire_contended();
        return;
    }
    if (lock_try()) return;
    acquire_contended();
}
inline void lock_release() {
    if (__builtin_expect(!plain_recursive(), 0)) {
        pthread_mutex_unlock(&grebe_lock);
        return;
    }
    auto &m = grebe_lock.__data;
    if (--m.__count != 0) return;
    __atomic_store_n(&m.__owner, 0, __ATOMIC_RELAXED);
    --m.__nusers;
    if (__atomic_exchange_n(&m.__lock, 0, __ATOMIC_RELEASE) > 1) wake_waiter();
}

// Writes the state file's marker word when a state file is mapped.
inline void set_marker(uint32_t value) {
    if (void *hdr = __atomic_load_n(&grebe_sm_state_hdr, __ATOMIC_RELAXED))
        __atomic_store_n(static_cast<volatile uint32_t *>(hdr), value, __ATOMIC_RELEASE);
}

// Acquisitions of grebe_lock through the marker-keeping operations that
// are still open, guarded by the lock itself.  Only the outermost release
// writes the mark, so that an update which nests others (a setup allocates
// while it rewrites a handle) reads as in progress until it is complete.
extern uint32_t sm_lock_depth;

// What a mapped state file does at the edges of an update, the outermost
// marker-keeping hold: the first runs before the marker word goes to 0,
// the second once it is back.  Installed by the state file while one is
// mapped (its undo journal), null otherwise: a process without one pays a
// load and a branch that is not taken.
extern void (*update_open_hook)();
extern void (*update_close_hook)();

inline void sm_lock() {
    lock_acquire();
    if (sm_lock_depth++ == 0) {
        if (void (*open)() = __atomic_load_n(&update_open_hook, __ATOMIC_RELAXED)) open();
    }
    set_marker(0);
}
inline void sm_unlock() {
    if (sm_lock_depth && --sm_lock_depth == 0) {
        set_marker(GREBE_MAGIC_VALID);
        if (void (*close)() = __atomic_load_n(&update_close_hook, __ATOMIC_RELAXED)) close();
    }
    lock_release();
}

// The hold of grebe_lock around the accounting of one process-heap block.
// While the process has a single thread and no state file is mapped,
// nothing but this thread can hold the lock, wait for it or see its marker
// word, and the recursive lock would let this thread in whatever it holds:
// the hold is then left out, as libc's own allocator leaves out its arena
// locks.  A process that starts a second thread clears the flag before
// the thread exists.  Returns whether the lock was taken.
inline bool counters_lock() {
    if (__libc_single_threaded && !__atomic_load_n(&grebe_sm_state_hdr, __ATOMIC_RELAXED))
        return false;
    sm_lock();
    return true;
}
inline void counters_unlock(bool held) {
    if (held) sm_unlock();
}

// Held across an accounting update: the marker word reads 0 meanwhile.
class SmLockGuard {
public:
    SmLockGuard() { sm_lock(); }
    ~SmLockGuard() { sm_unlock(); }
    SmLockGuard(const SmLockGuard &) = delete;
    SmLockGuard &operator=(const SmLockGuard &) = delete;
};

// A plain acquisition that leaves the marker word alone (registration).
class PlainLockGuard {
public:
    PlainLockGuard() { lock_acquire(); }
    ~PlainLockGuard() { lock_release(); }
    PlainLockGuard(const PlainLockGuard &) = delete;
    PlainLockGuard &operator=(const PlainLockGuard &) = delete;
};

// Registers the fork handlers that keep a child from inheriting the lock
// held by another thread.
void install_fork_handlers();

}  // namespace grebe
