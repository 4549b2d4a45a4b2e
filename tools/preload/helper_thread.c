/* Threads of the helper's own (see helper_thread.h). */
#define _GNU_SOURCE
#include "helper_thread.h"

#include <signal.h>

int start_thread(pthread_t *t, void *(*fn)(void *), void *arg, size_t stack) {
    pthread_attr_t attr;
    sigset_t all, old;
    if (pthread_attr_init(&attr) != 0) return -1;
    pthread_attr_setstacksize(&attr, stack);
    sigfillset(&all);
    /* A new thread inherits its creator's mask, so blocking comes before pthread_create; blocking
       inside fn would leave a moment when a signal could land there. */
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int rc = pthread_create(t, &attr, fn, arg);
    /* Restored on failure too, so the caller keeps its own mask. */
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    pthread_attr_destroy(&attr);
    return rc == 0 ? 0 : -1;
}
