#include "heap/lock.h"

#include "common/api.h"

GREBE_DATA pthread_mutex_t grebe_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

namespace grebe {

GREBE_HIDDEN uint32_t sm_lock_depth;

void lock_acquire() {
    for (int i = 0; i < 64; ++i) {
        if (pthread_mutex_trylock(&grebe_lock) == 0) return;
        __builtin_ia32_pause();
    }
    pthread_mutex_lock(&grebe_lock);
}

namespace {

void fork_prepare() { pthread_mutex_lock(&grebe_lock); }
void fork_parent() { pthread_mutex_unlock(&grebe_lock); }
// The child's only thread has a new thread id, so the inherited owner of
// the recursive mutex is no longer this thread: start the lock afresh.
void fork_child() {
    static const pthread_mutex_t fresh = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    grebe_lock = fresh;
    sm_lock_depth = 0;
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
        grebe::sm_unlock();
        return;
    }
    grebe::set_marker(GREBE_MAGIC_VALID);
    pthread_mutex_unlock(mutex);
}
