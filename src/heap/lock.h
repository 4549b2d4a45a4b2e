// The one process-wide recursive lock and the guards that take it.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <sys/single_threaded.h>

#include <grebe/heap.h>
#include <grebe/shm.h>

namespace grebe {

// Threads that waited for grebe_lock past their spin (lock.cpp).
extern uint32_t lock_starving;

// The wait for grebe_lock when it is held by another thread, or left to a
// starving one.
void acquire_contended();

// Takes grebe_lock.  The first try also serves the holder's own nested
// acquisitions, which the recursive mutex grants without touching its lock
// word (the word is then not free, so a starving thread holds none of them
// up).
inline void lock_acquire() {
    if (__builtin_expect(__atomic_load_n(&lock_starving, __ATOMIC_RELAXED) != 0, 0) &&
        __atomic_load_n(&grebe_lock.__data.__lock, __ATOMIC_RELAXED) == 0) {
        acquire_contended();
        return;
    }
    if (pthread_mutex_trylock(&grebe_lock) == 0) return;
    acquire_contended();
}
inline void lock_release() { pthread_mutex_unlock(&grebe_lock); }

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

inline void sm_lock() {
    lock_acquire();
    ++sm_lock_depth;
    set_marker(0);
}
inline void sm_unlock() {
    if (sm_lock_depth && --sm_lock_depth == 0) set_marker(GREBE_MAGIC_VALID);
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
