#include "heap/lock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/api.h"
#include "heap/counters.h"

GREBE_DATA pthread_mutex_t grebe_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

namespace grebe {

// Written by every holder: on a line of its own, away from lock_starving,
// which every acquisition reads.
alignas(64) GREBE_HIDDEN uint32_t sm_lock_depth;

GREBE_HIDDEN __thread int lock_tid __attribute__((tls_model("initial-exec")));
GREBE_HIDDEN __thread unsigned program_hold __attribute__((tls_model("initial-exec")));

// Set and cleared by the state file (shm/journal.cpp).
GREBE_HIDDEN void (*update_open_hook)();
GREBE_HIDDEN void (*update_close_hook)();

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
// kSpinBudget pauses in all (a few microseconds) the holder is probably not
// about to release, and the thread sleeps in the kernel until a release
// wakes it, in the protocol of libc's own lock (the word says 2 while
// anybody may sleep).  A longer spin would burn a processor for every
// waiter while a holder that was preempted does not run.
constexpr uint32_t kFirstDelay = 4;
constexpr uint32_t kMaxDelay = 16;
constexpr uint32_t kSpinBudget = 64;

const pthread_mutex_t kFreshLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

// A child made without fork handlers (_Fork, a raw clone) inherits the
// lock as it was, perhaps held by a thread that the child does not have:
// the first thread of the child that finds it starts the lock afresh.  The
// counters are adopted later, by the first accounting under the lock.
void reset_in_child() {
    uint32_t *token = fork_token_word();
    uint32_t zero = 0;
    if (!token || !__atomic_compare_exchange_n(token, &zero, 2u, false, __ATOMIC_ACQ_REL,
                                               __ATOMIC_RELAXED))
        return;
    grebe_lock = kFreshLock;
    lock_tid = 0;
    sm_lock_depth = 0;
    __atomic_store_n(&lock_starving, 0u, __ATOMIC_RELEASE);
}

// The sleeping acquisition of the lock word, as libc's lock does it.
void sleep_for_word() {
    auto &m = grebe_lock.__data;
    while (__atomic_exchange_n(&m.__lock, 2, __ATOMIC_ACQUIRE) != 0)
        syscall(SYS_futex, &m.__lock, FUTEX_WAIT | FUTEX_PRIVATE_FLAG, 2, nullptr, nullptr, 0);
    __atomic_store_n(&m.__owner, self_tid(), __ATOMIC_RELAXED);
    m.__count = 1;
    ++m.__nusers;
}

}  // namespace

void acquire_contended() {
    if (__builtin_expect(in_new_process(), 0)) {
        reset_in_child();
        if (lock_try()) return;
    }
    if (!plain_recursive()) {
        pthread_mutex_lock(&grebe_lock);
        return;
    }
    uint32_t delay = kFirstDelay;
    for (uint32_t spent = 0; spent < kSpinBudget; spent += delay) {
        for (uint32_t k = 0; k < delay; ++k) __builtin_ia32_pause();
        if (looks_free() && !others_starve() && lock_try()) return;
        if (delay < kMaxDelay) delay *= 2;
    }
    // A nested hold refused at its count's limit: as libc refuses it.
    if (__atomic_load_n(&grebe_lock.__data.__owner, __ATOMIC_RELAXED) == self_tid()) {
        pthread_mutex_lock(&grebe_lock);
        return;
    }
    if (check_pid_changed()) {
        reset_in_child();
        if (lock_try()) return;
    }
    __atomic_add_fetch(&lock_starving, 1, __ATOMIC_RELAXED);
    sleep_for_word();
    __atomic_sub_fetch(&lock_starving, 1, __ATOMIC_RELAXED);
}

namespace {

// Taken like any other acquisition, so that threads spinning meanwhile do
// not keep the forking thread out; in an exclusive hold, so that no
// thread is half way through a count when the child's copy is made.
void fork_prepare() {
    lock_acquire();
    exclusive_begin();
}
void fork_parent() {
    exclusive_end();
    lock_release();
}
// The child's only thread has a new thread id, so the inherited owner of
// the recursive mutex is no longer this thread: start the lock afresh, and
// take the other threads' deltas into the counters.
void fork_child() {
    grebe_lock = kFreshLock;
    lock_tid = 0;
    sm_lock_depth = 0;
    lock_starving = 0;
    counters_after_fork();
    mark_adopted();
}

}  // namespace

void install_fork_handlers() {
    static int installed;
    if (__atomic_exchange_n(&installed, 1, __ATOMIC_ACQ_REL)) return;
    counters_start();
    pthread_atfork(fork_prepare, fork_parent, fork_child);
}

}  // namespace grebe

GREBE_API void sm_lock_hdl(pthread_mutex_t *mutex) {
    if (mutex == &grebe_lock) {
        // Whoever reads the counters under the lock reads them exact and
        // still: every delta collected, and no update moves a counter
        // until the hold ends.
        grebe::sm_lock();
        grebe::exclusive_begin();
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
        grebe::exclusive_end();
        grebe::sm_unlock();
        return;
    }
    grebe::set_marker(GREBE_MAGIC_VALID);
    pthread_mutex_unlock(mutex);
}
