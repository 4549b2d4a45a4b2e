/* How the helper starts a thread of its own (the helper thread of the live
 * socket, a relay thread of a report): with every signal blocked, so that
 * the program's signals keep reaching the program's own threads
 * (helper_thread.c). */
#ifndef GREBE_RUN_HELPER_THREAD_H
#define GREBE_RUN_HELPER_THREAD_H

#include <pthread.h>
#include <stddef.h>

/* Starts fn(arg) on a joinable thread with a stack of `stack` bytes.
 * Returns 0, or -1 when no thread could be started. */
int start_thread(pthread_t *t, void *(*fn)(void *), void *arg, size_t stack);

#endif
