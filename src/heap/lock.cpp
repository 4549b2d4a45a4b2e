#include "heap/lock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/api.h"

GREBE_DATA pthread_mutex_t grebe_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

namespace grebe {

// Written by every holder: on a line of its own, away from lock_starving,
// which every acquisition reads.
alignas(64) GREBE_HIDDEN uint32_t sm_lock_depth;

GREBE_HIDDEN __thread int lock_tid __attribute__((tls_model("initial-exec")));
GREBE_HIDDEN __thread unsigned program_hold __attribute__((tls_model("initial-exec")));

int fetch_tid() {
    lock_tid = static_cast<int>(syscall(SYS_gettid));
    return lock_tid;
}

// A release found sleepers (lock word 2): wake one, as libc's unlock does.
void wake_waiter() {
    syscall(SYS_futex, &grebe_lock.__data.__lock, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, nullptr,
            nullptr, 0);
}

// Threads that waited past their spin budget.  While there are any, the
// others leave a free lock to them instead of taking it first, so that a
// thread that went to sleep is not overtaken for ever by ones that keep
// spinning (a fork's prepare handler is such a thread).  On a line of its
// own: everybody reads it on every acquisition.
alignas(64) GREBE_HIDDEN uint32_t lock_starving;

namespace {

// The mutex's lock word: 0 while nobody holds it.  Waiting threads read it
// with plain loads, which leave the cache line shared, and try the lock
// (a locked read-modify-write that takes the line away from the holder)
// only when it reads free.
static_assert(__builtin_offsetof(pthread_mutex_t, __data.__lock) == 0, "lock word first");
inline bool looks_free() {
    return __atomic_load_n(&grebe_lock.__data.__lock, __ATOMIC_RELAXED) == 0;
}

inline bool others_starve() { return __atomic_load_n(&lock_starving, __ATOMIC_RELAXED) != 0; }

// Pause rounds between polls double from kFirstDelay up to kMaxDelay; after
// kSpinBudget pauses in all the holder is probably not running, and the
// thread queues in the kernel.  (A pause takes some 10 to 40 ns: the waits
// are a few microseconds, the budget some hundreds.)  Waiting long against
// holds of some 50 ns is deliberate: a waiter that stays away lets the
// holder run a burst of allocations with the lock's, the counters' and the
// handle's cache lines at hand, where handing the lock over after each one
// would move all of them between cores every time.  The longest wait stays
// short enough to catch the lock in the pauses of a long holder (a setup
// that runs again and again).
constexpr uint32_t kFirstDelay = 256;
constexpr uint32_t kMaxDelay = 512;
constexpr uint32_t kSpinBudget = 16384;

}  // namespace

void acquire_contended() {
    uint32_t delay = kFirstDelay;
    for (uint32_t spent = 0; spent < kSpinBudget; spent += delay) {
        for (uint32_t k = 0; k < delay; ++k) __builtin_ia32_pause();
        if (looks_free() && !others_starve() && lock_try()) return;
        if (delay < kMaxDelay) delay *= 2;
    }
    __atomic_add_fetch(&lock_starving, 1, __ATOMIC_RELAXED);
    pthread_mutex_lock(&grebe_lock);
    __atomic_sub_fetch(&lock_starving, 1, __ATOMIC_RELAXED);
}

namespace {

// Taken like any other acquisition, so that threads spinning meanwhile do
// not keep the forking thread out.
void fork_prepare() { lock_acquire(); }
void fork_parent() { lock_release(); }
// The child's only thread has a new thread id, so the inherited owner of
// the recursive mutex is no longer this thread: start the lock afresh.
void fork_child() {
    static const pthread_mutex_t fresh = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    grebe_lock = fresh;
    lock_tid = 0;
    sm_lock_depth = 0;
    lock_starving = 0;
}

}  // namespace

void install_fork_handlers() {
    static int installed;
    if (__atomic_exchange_n(&installed, 1, __ATOMIC_ACQ_REL)) return;
    pthread_atfork(fork_prepare, fork_parent, fork_child);
}

}  // namespace grebe

GREBE_API void sm_lock_hdl(pthread_mutex_t *mutex) {
    if (mutex == &grebe_lock) {
        grebe::sm_lock();
        return;
    }
    pthread_mutex_lock(mutex);
    grebe::set_marker(0);
}

GREBE_API void sm_unlock_hdl(pthread_mutex_t *mutex) {
    if (mutex == &grebe_lock) {
        // A thread that holds nothing releases nothing, as the recursive
        // mutex refuses it: the inline release would take the holder's
        // hold away, and the marker-keeping depth is the holder's.
        if (__atomic_load_n(&grebe_lock.__data.__owner, __ATOMIC_RELAXED) != grebe::self_tid())
            return;
        grebe::sm_unlock();
        return;
    }
    grebe::set_marker(GREBE_MAGIC_VALID);
    pthread_mutex_unlock(mutex);
}
